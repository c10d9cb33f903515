// A second launch's message to the first instance: what the reader takes is strict JSON and
// reads back the same once written again; what the writer makes from valid UTF-8 reads back
// unchanged; the frame announces the message's own length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "platform/single_instance.hpp"

namespace {

using tessaryn::platform::ForwardedLaunch;

void check_frame(const std::string& message) {
  const std::string framed = tessaryn::platform::frame_forwarded_message(message);
  FUZZ_CHECK(framed.size() == message.size() + 4 && framed.ends_with(message));
  std::array<char, 4> header{framed[0], framed[1], framed[2], framed[3]};
  FUZZ_CHECK(tessaryn::platform::forwarded_message_size(header) == message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  if (auto launch = tessaryn::platform::decode_forwarded_launch(text)) {
    // Only what the strict reader takes: no byte-order mark, member twice or text after a NUL.
    FUZZ_CHECK(tessaryn::parse_json_strict(text).has_value());
    const std::string again = tessaryn::platform::encode_forwarded_launch(*launch);
    auto reread = tessaryn::platform::decode_forwarded_launch(again);
    FUZZ_CHECK(reread.has_value() && *reread == *launch);
    check_frame(again);
  }

  // The input as arguments split at NUL bytes, the last piece as the folder.
  if (tessaryn::is_valid_utf8(text)) {
    ForwardedLaunch launch;
    std::string_view rest = text;
    for (auto nul = rest.find('\0'); nul != std::string_view::npos; nul = rest.find('\0')) {
      launch.arguments.emplace_back(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
    launch.cwd = std::string(rest);
    const std::string message = tessaryn::platform::encode_forwarded_launch(launch);
    if (message.size() <= tessaryn::platform::single_instance_message_limit) {
      auto decoded = tessaryn::platform::decode_forwarded_launch(message);
      FUZZ_CHECK(decoded.has_value() && *decoded == launch);
      check_frame(message);
    }
  }
  return 0;
}
