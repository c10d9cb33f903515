// The Codex configuration rewrite over arbitrary text. Properties: an enabled text reads back
// as TOML; enabling it again changes nothing; disabling it gives TOML again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/mcp_config_rewrite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view exe = R"(\\?\C:\Program Files\Tessaryn\tessaryn-desktop.exe)";
  auto enabled = rewrite_codex_config_text(text, true, exe);
  if (!enabled || !enabled->text) return 0;
  if (!parse_codex_toml(*enabled->text)) std::abort();
  auto again = rewrite_codex_config_text(*enabled->text, true, exe);
  if (!again || again->text) std::abort();
  auto disabled = rewrite_codex_config_text(*enabled->text, false, exe);
  if (disabled && disabled->text && !parse_codex_toml(*disabled->text)) std::abort();
  return 0;
}
