/*
 * Tests the lower layer of MCP client handling: where each client's configuration file lives, the
 * strict readers for JSON and TOML files with their size, link and nesting limits, detection and
 * counting of entries already in the proxy form, and the lock that holds a cached managed count.
 * Readers return a result or a fixed error sentence, and error_or turns either into a string so
 * each table of cases compares in one line. FakeFileInfo in pass-through mode reads real files but
 * lets a test override a path's metadata, make it a reparse point or make it fail.
 */
#include "mcp/mcp_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fakes/fake_file_info.hpp"
#include "platform/file_info.hpp"
#include "mcp_test_support.hpp"
#include "testing/support/test_support.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using tessaryn::testing::write_file;
using tessaryn::testing::can_make_symlinks;

namespace fs = std::filesystem;
using nlohmann::json;

template <class T>
std::string error_or(const Result<T>& result, std::string_view otherwise = "ok") {
  return result ? std::string(otherwise) : result.error();
}

// ---- the files ----

TEST(McpConfigFiles, ListsTheThirteenUserJsonFilesAndTheCodexFile) {
  // The folders are the home, roaming and third paths; all JSON locations come from the first two.
  const McpClientFolders folders{fs::path("/h"), fs::path("/r"), fs::path("/p")};
  const auto files = list_user_mcp_config_files(folders);
  std::vector<std::string_view> clients;
  for (const auto& f : files) clients.push_back(f.client);
  EXPECT_EQ(clients, (std::vector<std::string_view>{"cursor", "windsurf", "claude-code", "gemini-cli", "kiro", "zed",
                                                    "cline", "github-copilot", "amazon-q", "amazon-q-legacy",
                                                    "claude-desktop", "vscode", "vscode-insiders"}));
  EXPECT_EQ(files[2].path, fs::path("/h") / ".claude.json");
  // The first listed files live under the home folder; the last entry is under the roaming folder.
  EXPECT_EQ(files[12].path, fs::path("/r") / "Code - Insiders/User/mcp.json");
  EXPECT_EQ(resolve_codex_config_path(folders), fs::path("/h") / ".codex/config.toml");

  const McpClientFolders no_profile{std::nullopt, fs::path("/r"), fs::path("/p")};
  // Without a home folder, nothing is listed and there is no TOML path, even though the other
  // folders are set.
  EXPECT_TRUE(list_user_mcp_config_files(no_profile).empty());
  EXPECT_EQ(resolve_codex_config_path(no_profile), std::nullopt);
}

// ---- the readers ----

TEST(McpConfigReaders, ReadAPlainJsonObjectOrSayWhyNot) {
  const fs::path dir = testing::scratch_dir("mcp-config-json");
  const std::string inspect = "An MCP client configuration could not be inspected.";
  const std::string unsafe = "An MCP client configuration is unsafe or too large.";
  const std::string invalid = "An MCP client configuration is not valid JSON.";
  const std::string not_object = "An MCP client configuration must contain a JSON object.";
  // deep_128 has 127 arrays around an object, 128 levels, so the reader parses it and then refuses
  // it only for not being an object. deep_129 nests one level deeper and sits inside a further
  // object, so the reader refuses it as invalid JSON.
  const std::string deep_129 = std::string(128, '[') + "{}" + std::string(128, ']');
  const std::string deep_128 = std::string(127, '[') + "{}" + std::string(127, ']');

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: nothing at the path
    std::string expected;                // "ok" or the sentence
  };
  const std::vector<Case> cases = {
      {"object", R"({"mcpServers":{"a":{"command":"x"}}})", "ok"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "ok"},
      {"member twice keeps the last", R"({"a":1,"a":2})", "ok"},
      {"absent", std::nullopt, inspect},
      {"empty", "", unsafe},
      {"over 2 MiB", "{}" + std::string(2'097'151, ' '), unsafe},
      {"exactly 2 MiB", "{}" + std::string(2'097'150, ' '), "ok"},
      {"comment", "{} // x", invalid},
      {"trailing comma", R"({"a":1,})", invalid},
      {"trailing text", "{} {}", invalid},
      {"not UTF-8", "{\"a\":\"\xC0\xAF\"}", invalid},
      {"129 levels", "{\"a\":" + deep_129 + "}", invalid},
      {"array", "[]", not_object},
      {"128 levels is not an object", deep_128, not_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".json");
    if (c.content) write_file(file, *c.content);
    auto read = read_json_mcp_client_config(file);
    EXPECT_EQ(error_or(read), c.expected);
    if (read) {
      EXPECT_TRUE(read->object.is_object());
    }
  }
  // A member given twice keeps its last value.
  auto twice = read_json_mcp_client_config(dir / "member twice keeps the last.json");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->object["a"], 2);

  // A directory and a symlink at the path are refused as unsafe rather than followed.
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(error_or(read_json_mcp_client_config(dir / "folder.json")), unsafe);
  if (can_make_symlinks(dir)) {
    fs::create_symlink(dir / "object.json", dir / "link.json");
    EXPECT_EQ(error_or(read_json_mcp_client_config(dir / "link.json")), unsafe);
  }
}

TEST(McpConfigReaders, HandOnTheFileAttributesAndReadOtherReparsePoints) {
  const fs::path dir = testing::scratch_dir("mcp-config-attributes");
  const fs::path file = dir / "mcp.json";
  write_file(file, "{}");
  platform::FakeFileInfo files(/*pass_through=*/true);
  FileMetadata metadata;
  metadata.attributes = file_attribute_reparse_point | file_attribute_hidden;
  // The test's own comment says this reparse tag has no name surrogate; such a file is read, and
  // its attributes pass through unchanged.
  metadata.reparse_tag = 0x8000001B;  // no name surrogate
  metadata.size = 2;
  files.set_metadata(file, metadata);
  auto read = read_json_mcp_client_config(file, files);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->attributes, metadata.attributes);

  // A mount-point or symlink reparse point is refused as unsafe, and an access-denied failure
  // gives the "could not be inspected" sentence instead.
  files.set_reparse_point(file, reparse_tag_mount_point, /*directory=*/true);
  EXPECT_EQ(error_or(read_json_mcp_client_config(file, files)), "An MCP client configuration is unsafe or too large.");
  files.set_reparse_point(file, reparse_tag_symlink);
  EXPECT_EQ(error_or(read_codex_config_document(file, files)), "The Codex MCP configuration is unsafe or too large.");
  files.fail(file, FileError{FileErrorKind::access_denied, 5, "Access is denied."});
  EXPECT_EQ(error_or(read_codex_config_document(file, files)), "The Codex MCP configuration could not be inspected.");
}

TEST(McpConfigReaders, ReadTheCodexDocumentWithItsText) {
  const fs::path dir = testing::scratch_dir("mcp-config-toml");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string expected;
  };
  // "a = 1" plus 2,097,148 line feeds is 2,097,153 bytes, one over the limit. Bad UTF-8 has its
  // own "could not be read" sentence, apart from invalid TOML.
  const std::vector<Case> cases = {
      {"valid", "# mine\n[mcp_servers.a]\ncommand = \"x\"\n", "ok"},
      {"absent", std::nullopt, "The Codex MCP configuration could not be inspected."},
      {"empty", "", "The Codex MCP configuration is unsafe or too large."},
      {"over 2 MiB", "a = 1" + std::string(2'097'148, '\n'), "The Codex MCP configuration is unsafe or too large."},
      {"not UTF-8", "a = \"\xFF\"\n", "The Codex MCP configuration could not be read."},
      {"not TOML", "[mcp_servers\n", "The Codex MCP configuration is not valid TOML."},
      {"key twice", "a = 1\na = 2\n", "The Codex MCP configuration is not valid TOML."},
      // Texts that trip toml++'s own checks or reach undefined behaviour inside it.
      {"bracket and line feed", "[\n", "The Codex MCP configuration is not valid TOML."},
      {"bracket and comment", "[#", "The Codex MCP configuration is not valid TOML."},
      {"time without minutes", "x=1979-05-27T:", "The Codex MCP configuration is not valid TOML."},
      {"one letter beyond ASCII", "\xC3\xA9", "The Codex MCP configuration is not valid TOML."},
      {"letters beyond ASCII after a value", "a = 1 \xC3\xA9\n", "The Codex MCP configuration is not valid TOML."},
      {"letters beyond ASCII in a comment and a string", "# caf\xC3\xA9\na = \"\xC3\xA9\"\n", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".toml");
    if (c.content) write_file(file, *c.content);
    auto read = read_codex_config_document(file);
    EXPECT_EQ(error_or(read), c.expected);
    if (read) {
      // A document that was read keeps the file's exact text next to its parsed form.
      EXPECT_EQ(read->text, *c.content);
    }
  }
}

TEST(McpConfigReaders, TakeTheMemoryAFileNeedsNotTheLimit) {
  const fs::path dir = testing::scratch_dir("mcp-config-small");
  write_file(dir / "mcp.json", R"({"mcpServers":{}})");
  write_file(dir / "config.toml", "a = 1\n");
  platform::FakeFileInfo files(/*pass_through=*/true);
  auto json_file = read_mcp_config_file(dir / "mcp.json", 1, files);
  ASSERT_TRUE(json_file);
  EXPECT_EQ(json_file->bytes, R"({"mcpServers":{}})");
  // A capacity below 4096 shows the buffer is sized to the small file and not to the 2 MiB limit.
  EXPECT_LT(json_file->bytes.capacity(), 4096u);
  auto codex = read_codex_config_document(dir / "config.toml");
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_LT(codex->text.capacity(), 4096u);
}

TEST(McpConfigReaders, ListCodexEntriesInDocumentOrder) {
  const auto document = toml::parse(R"(
mcp_servers.zeta.command = "z"
mcp_servers.zeta.args = ["a"]

[mcp_servers.beta]
command = "b"

[mcp_servers.alpha]
command = "a"

[mcp_servers.alpha.env]
KEY = "v"

[mcp_servers.mid]
inline = { command = "m" }
)");
  std::vector<std::string_view> keys;
  for (const auto& entry : codex_mcp_server_entries(document)) keys.push_back(entry.key);
  // Entries come in document order, not key order. Dotted keys count, and mid counts even though
  // its command is in an inline subtable.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"zeta", "beta", "alpha", "mid"}));

  std::string many;
  for (int i = 300; i > 0; --i) many += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"x\"\n";
  const auto big = toml::parse(many);
  const auto entries = codex_mcp_server_entries(big);
  // 300 entries written from s300 down to s1 are capped at the first 250 in the text, s300 through
  // s51.
  ASSERT_EQ(entries.size(), 250u);
  EXPECT_EQ(entries.front().key, "s300");
  EXPECT_EQ(entries.back().key, "s51");

  // A non-table mcp_servers or a missing one gives no entries, while an inline table gives its two
  // entries.
  EXPECT_TRUE(codex_mcp_server_entries(toml::parse("mcp_servers = 3")).empty());
  EXPECT_TRUE(codex_mcp_server_entries(toml::parse("[other]\na = 1")).empty());
  EXPECT_EQ(codex_mcp_server_entries(toml::parse("mcp_servers = { b = {}, a = {} }")).size(), 2u);
}

// ---- the managed form ----

TEST(McpManagedForm, AcceptsOnlyTheProxyForm) {
  struct Case {
    const char* name;
    std::optional<std::string> command;
    std::vector<std::string> args;
    bool managed;
  };
  // The managed form needs a non-empty command, any path. Its arguments must be exactly
  // --mcp-proxy, then --server-name= with any name (even empty), optional options, then the first
  // "--", followed by a non-empty upstream command.
  const std::vector<Case> cases = {
      {"managed", "C:\\agent.exe", {"--mcp-proxy", "--server-name=cursor:fs", "--", "npx", "-y"}, true},
      {"upstream command only", "x", {"--mcp-proxy", "--server-name=a", "--", "npx"}, true},
      {"empty server name", "x", {"--mcp-proxy", "--server-name=", "--", "npx"}, true},
      {"options before the separator", "x", {"--mcp-proxy", "--server-name=a", "--verbose", "--", "npx"}, true},
      {"any executable", "/usr/bin/other", {"--mcp-proxy", "--server-name=a", "--", "npx"}, true},
      {"no command", std::nullopt, {"--mcp-proxy", "--server-name=a", "--", "npx"}, false},
      {"empty command", "", {"--mcp-proxy", "--server-name=a", "--", "npx"}, false},
      {"no args", "x", {}, false},
      {"one arg", "x", {"--mcp-proxy"}, false},
      {"first arg differs", "x", {"--mcp-proxy=1", "--server-name=a", "--", "npx"}, false},
      {"second arg differs", "x", {"--mcp-proxy", "--name=a", "--", "npx"}, false},
      {"no separator", "x", {"--mcp-proxy", "--server-name=a", "npx"}, false},
      {"nothing after the separator", "x", {"--mcp-proxy", "--server-name=a", "--"}, false},
      {"empty after the separator", "x", {"--mcp-proxy", "--server-name=a", "--", ""}, false},
      {"first separator decides", "x", {"--mcp-proxy", "--server-name=a", "--", "", "--", "npx"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_managed_toml_entry(c.command, c.args), c.managed);
    json entry = json::object();
    if (c.command) entry["command"] = *c.command;
    entry["args"] = c.args;
    std::uint64_t counter = 7;
    // The JSON counter adds one exactly when the TOML check accepts the same command and
    // arguments.
    count_managed_entry(counter, entry);
    EXPECT_EQ(counter, c.managed ? 8u : 7u);
  }

  // JSON-only shapes: the members' types.
  const json managed_args = {"--mcp-proxy", "--server-name=a", "--", "npx"};
  // For JSON the types matter too: a number as command or argument, or args missing or a string,
  // means the entry is not managed.
  const std::vector<std::pair<const char*, json>> json_cases = {
      {"command a number", {{"command", 1}, {"args", managed_args}}},
      {"args absent", {{"command", "x"}}},
      {"args a string", {{"command", "x"}, {"args", "--mcp-proxy"}}},
      {"args holding a number", {{"command", "x"}, {"args", {"--mcp-proxy", "--server-name=a", "--", "npx", 1}}}},
      {"not an object", managed_args},
  };
  for (const auto& [name, entry] : json_cases) {
    SCOPED_TRACE(name);
    std::uint64_t counter = 0;
    count_managed_entry(counter, entry);
    EXPECT_EQ(counter, 0u);
    EXPECT_FALSE(is_managed_json_entry(entry));
  }
}

TEST(McpManagedForm, CountsManagedEntriesOfAJsonFile) {
  const json managed = {{"command", "agent"}, {"args", {"--mcp-proxy", "--server-name=a", "--", "npx"}}};
  const json plain = {{"command", "npx"}};
  json config = {
      {"mcpServers", {{"a", managed}, {"b", plain}}},
      {"servers", {{"a", managed}}},
      {"context_servers", {{"c", managed}, {"d", "text"}}},
      {"projects",
       {{"/one", {{"mcpServers", {{"p", managed}}}, {"servers", {{"ignored", managed}}}}},
        {"/two", "not an object"}}},
  };
  // Managed entries are counted under mcpServers, servers, context_servers and each project's
  // mcpServers: a, a, c and p, which is 4. A project's servers map and non-object values are not
  // counted.
  EXPECT_EQ(count_managed_json_servers(config), 4u);

  // Only the 250 smallest keys of a map count.
  json big = json::object();
  // Keys run from s1000 to s1299 with managed entries from s1249 on; only the 250 smallest keys,
  // s1000 to s1249, count, so the result is 1.
  for (int i = 0; i < 300; ++i) big["mcpServers"]["s" + std::to_string(1000 + i)] = i >= 249 ? managed : plain;
  EXPECT_EQ(count_managed_json_servers(big), 1u);
  EXPECT_EQ(count_managed_json_servers(json::array()), 0u);
}

TEST(McpManagedForm, CountsManagedCodexEntriesAmongTheFirst250InDocumentOrder) {
  const auto document = toml::parse(R"(
[mcp_servers.table]
command = "agent"
args = ["--mcp-proxy", "--server-name=codex:table", "--", "npx"]

[mcp_servers.plain]
command = "npx"

[mcp_servers.holder]
inline_ignored = 1

[mcp_servers.mixed]
command = "agent"
args = ["--mcp-proxy", "--server-name=codex:mixed", "--", "npx", 3]
)"
                                    R"(
[other]
mcp_servers = 1
)");
  // Only `table` counts: mixed has a number among its arguments, and holder has no command.
  EXPECT_EQ(count_managed_codex_servers(document), 1u);

  const auto inline_form = toml::parse(
      R"(mcp_servers = { a = { command = "agent", args = ["--mcp-proxy", "--server-name=codex:a", "--", "x"] } })");
  // The rewrite passes inline tables over, so the status does not count them (a switch it could
  // not turn off); a disable names the file instead.
  EXPECT_EQ(count_managed_codex_servers(inline_form), 0u);
  // With passed_over, the counter counts exactly the inline entries a disable cannot restore.
  EXPECT_EQ(count_managed_codex_servers(inline_form, CodexEntries::passed_over), 1u);
  const auto inline_entry = toml::parse(
      "[mcp_servers]\na = { command = \"agent\", args = [\"--mcp-proxy\", \"--server-name=codex:a\", \"--\", \"x\"] }\n");
  EXPECT_EQ(count_managed_codex_servers(inline_entry), 0u);
  EXPECT_EQ(count_managed_codex_servers(inline_entry, CodexEntries::passed_over), 1u);

  // 300 entries written from s300 down to s1, only s1 managed: it stands last in the text and
  // is not among the first 250 even though its key would sort early.
  std::string many;
  for (int i = 300; i > 0; --i) {
    many += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"agent\"\n";
    // s1 and s51 are managed; the first 250 in document order run from s300 to s51.
    if (i == 1 || i == 51) many += "args = [\"--mcp-proxy\", \"--server-name=x\", \"--\", \"npx\"]\n";
  }
  EXPECT_EQ(count_managed_codex_servers(toml::parse(many)), 1u);  // s51 is the 250th
}

// ---- the lock ----

TEST(McpConfigLock, ReusesACountUpTo29WholeSecondsAndForgetsItWhenMarkedStale) {
  McpConfigLock lock;
  const SteadyTime t0{};
  EXPECT_EQ(reusable_managed_count(*lock.lock(), t0), std::nullopt);
  {
    auto guard = lock.lock();
    guard->counted_at = t0;
    guard->count = 3;
  }
  // A count is reused while less than 30 seconds old, so 29.999 seconds is reused and exactly 30
  // seconds is not.
  EXPECT_EQ(reusable_managed_count(*lock.lock(), t0 + 29s + 999ms), 3u);
  EXPECT_EQ(reusable_managed_count(*lock.lock(), t0 + 30s), std::nullopt);
  // mark_stale clears only counted_at; the stored count of 3 stays but is no longer handed out.
  lock.mark_stale();
  EXPECT_EQ(reusable_managed_count(*lock.lock(), t0 + 1s), std::nullopt);
  EXPECT_EQ(lock.lock()->count, 3u);
}

TEST(McpConfigLock, IsOneLockForTheProcess) {
  // init_mcp_config_lock always gives the same object, and lock_mcp_config_files locks that same
  // object, so a count set through one is read through the other.
  EXPECT_EQ(&init_mcp_config_lock(), &init_mcp_config_lock());
  {
    auto guard = lock_mcp_config_files();
    guard->counted_at = SteadyTime{} + 5s;
    guard->count = 42;
  }
  EXPECT_EQ(reusable_managed_count(*init_mcp_config_lock().lock(), SteadyTime{} + 6s), 42u);
  init_mcp_config_lock().mark_stale();
  EXPECT_EQ(lock_mcp_config_files()->counted_at, std::nullopt);
}

}  // namespace
}  // namespace tessaryn
