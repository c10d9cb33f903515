/*
 * Tests the pass that rewrites MCP client configuration files so each eligible server runs through
 * the program's executable with a proxy option, and the disable pass that puts the upstream
 * commands back. Each test builds a ClientHome: a scratch root with home and roaming folders, the
 * real file-info and replace operations, an executable-path callback that returns its `executable`
 * field, and its own McpConfigLock as the count cache. enable() and disable() pass those sources
 * to apply_mcp_client_protection. Tests then compare bytes, parsed values and McpManagementResult
 * counts. Where a test needs a concurrent save, Windows rename rules or a failing step, it swaps
 * in FaultyReplaceOps, and leftovers() checks that no temporary or backup file stays behind.
 */
#include "mcp/mcp_config_rewrite.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "mcp/mcp_safe_replace.hpp"
#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "mcp_test_support.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using tessaryn::testing::write_file;
using tessaryn::testing::read_file;

namespace fs = std::filesystem;
using nlohmann::json;

// The executable path every ClientHome reports unless a test changes it; the extended-length
// prefix, backslashes and space make its quoting visible in the written files.
constexpr std::string_view exe = R"(\\?\C:\Program Files\Tessaryn\tessaryn-desktop.exe)";
// How exe appears in rewritten TOML: a single-quoted literal string, because the path holds
// backslashes but no quote (a path with a quote is covered by
// APathWithAQuoteIsWrittenAsABasicString).
constexpr std::string_view exe_literal = R"('\\?\C:\Program Files\Tessaryn\tessaryn-desktop.exe')";

// A profile and roaming folder of one test, with the executable at a fixed path.
struct ClientHome {
  // The third folder stays unset. The lambda captures `this`, so a ClientHome must stay where it
  // was built, and a change to `executable` between passes changes what the next pass writes.
  explicit ClientHome(std::string_view name) : root(testing::scratch_dir(name)) {
    sources.folders = McpClientFolders{root / "home", root / "roaming", std::nullopt};
    sources.files = &platform::system_file_info();
    sources.replace = &platform::system_replace_file_ops();
    sources.executable_path = [this]() -> Result<std::string> { return executable; };
    // The pass gets this home's own lock as its count cache, so a test can set and inspect
    // counted_at around a pass.
    sources.count_cache = &cache;
  }
  fs::path home() const { return root / "home"; }
  fs::path codex() const { return home() / ".codex/config.toml"; }
  fs::path cursor() const { return home() / ".cursor/mcp.json"; }
  Result<McpManagementResult> enable() { return apply_mcp_client_protection(true, sources); }
  Result<McpManagementResult> disable() { return apply_mcp_client_protection(false, sources); }
  // Walks the whole scratch root and collects every name holding the marker substring the pass
  // gives its temporary and backup files. An empty result after a pass means none survived.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tessaryn-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  fs::path root;
  std::string executable{exe};
  McpConfigLock cache;
  McpRewriteSources sources;
};

// Builds an expected result in field order: files updated, servers managed, servers skipped.
McpManagementResult counts(std::uint64_t files, std::uint64_t managed, std::uint64_t skipped) {
  return McpManagementResult{files, managed, skipped};
}

// ---- the Codex file, edited in place ----

struct CodexGolden {
  std::string name;
  // The exact bytes written before enable; enabled holds the exact bytes expected after it.
  std::string original;
  std::string enabled;
  // False where disable yields an equivalent file but not the original bytes; then only the parsed
  // mcp_servers tables are compared.
  bool disable_restores_bytes = true;
};

// Builds the args array the pass writes: the proxy option, the server name made of the prefix and
// key, the separator, then the upstream command and arguments already in TOML form. For example,
// managed_args("a", "\"node\"") gives ["--mcp-proxy", "--server-name=codex:a", "--", "node"].
std::string managed_args(std::string_view key, std::string_view upstream) {
  return R"(["--mcp-proxy", "--server-name=codex:)" + std::string(key) + R"(", "--", )" + std::string(upstream) + "]";
}

// Where an entry already has args, only the value is replaced and the upstream arguments follow
// the old command. Otherwise, a new args line follows the entry's last key with the same indent
// and spacing around "=" (b.command='y' gets b.args=). Comments after values, CRLF, the byte-order
// mark and a missing final line feed all stay as they were.
std::vector<CodexGolden> codex_goldens() {
  const std::string command = std::string(exe_literal);
  return {
      {"headers, comments, an env subtable after the entry",
       "# Codex settings\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"npx\" # launcher\nargs = [\"-y\", \"@docs/server\"]\n\n"
       "[mcp_servers.docs.env]\nTOKEN = \"x\"\n\n[mcp_servers.files]\ncommand = \"uvx\"\nenv = { A = \"1\" }\n\n# end\n",
       "# Codex settings\nmodel = \"o3\"\n\n[mcp_servers.docs]\ncommand = " + command + " # launcher\nargs = " +
           managed_args("docs", R"("npx", "-y", "@docs/server")") +
           "\n\n[mcp_servers.docs.env]\nTOKEN = \"x\"\n\n[mcp_servers.files]\ncommand = " + command +
           "\nenv = { A = \"1\" }\nargs = " + managed_args("files", R"("uvx")") + "\n\n# end\n"},
      {"CRLF, a byte-order mark, dotted keys and no final line feed",
       "\xEF\xBB\xBF# c\r\nmcp_servers.a.command = \"node\"\r\nmcp_servers.a.env.X = \"1\"",
       "\xEF\xBB\xBF# c\r\nmcp_servers.a.command = " + command + "\r\nmcp_servers.a.env.X = \"1\"\r\nmcp_servers.a.args = " +
           managed_args("a", R"("node")")},
      {"a byte-order mark before a first line that is a dotted entry without args",
       "\xEF\xBB\xBFmcp_servers.a.command = \"node\"\nmcp_servers.a.env.X = \"1\"\n",
       "\xEF\xBB\xBFmcp_servers.a.command = " + command + "\nmcp_servers.a.env.X = \"1\"\nmcp_servers.a.args = " +
           managed_args("a", R"("node")") + "\n"},
      {"dotted entries inside [mcp_servers], indented, with an env table header before the next entry",
       "[mcp_servers]\n  a.command = \"x\"   # keep\n  a.args = [\"1\"]\n  b.command='y'\n\n[mcp_servers.b.env]\nK = \"v\"\n",
       "[mcp_servers]\n  a.command = " + command + "   # keep\n  a.args = " + managed_args("a", R"("x", "1")") +
           "\n  b.command=" + command + "\n  b.args=" + managed_args("b", R"("y")") + "\n\n[mcp_servers.b.env]\nK = \"v\"\n",
       false},
      {"an entry table after another table's keys, with a multi-line array",
       "[mcp_servers.m]\ncommand = \"srv\"\nargs = [\n  \"--port\",\n  \"80\",\n]\n[other]\nx = 1\n",
       "[mcp_servers.m]\ncommand = " + command + "\nargs = " + managed_args("m", R"("srv", "--port", "80")") +
           "\n[other]\nx = 1\n",
       false},
      {"non-ASCII, quotes and backslashes in the command and arguments",
       "[mcp_servers.\"ünï\"]\ncommand = \"C:\\\\Tools\\\\srv.exe\"\nargs = [\"say \\\"hi\\\"\", \"日本\"]\n",
       "[mcp_servers.\"ünï\"]\ncommand = " + command + "\nargs = " +
           managed_args("ünï", R"("C:\\Tools\\srv.exe", "say \"hi\"", "日本")") + "\n"},
  };
}

TEST(CodexRewrite, EditsOnlyTheValuesAndDisableRestoresTheBytes) {
  for (const CodexGolden& golden : codex_goldens()) {
    SCOPED_TRACE(golden.name);
    ClientHome home("codex-golden");
    // Each golden starts from a fresh scratch home, so the cases share no files.
    write_file(home.codex(), golden.original);
    auto enabled = home.enable();
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(enabled->files_updated, 1u);
    EXPECT_EQ(read_file(home.codex()), golden.enabled);

    // A second enable finds every entry already managed and writes nothing, so all three counts
    // are zero.
    auto again = home.enable();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, counts(0, 0, 0));

    auto disabled = home.disable();
    ASSERT_TRUE(disabled) << disabled.error();
    // Disable must restore as many servers as enable managed.
    EXPECT_EQ(disabled->servers_managed, enabled->servers_managed);
    const std::string restored = read_file(home.codex());
    if (golden.disable_restores_bytes) {
      EXPECT_EQ(restored, golden.original);
    }
    // Whatever the layout, the servers read back with their own commands and arguments.
    auto before = parse_codex_toml(golden.original);
    auto after = parse_codex_toml(restored);
    ASSERT_TRUE(before && after);
    const toml::table* a = before->get_as<toml::table>("mcp_servers");
    const toml::table* b = after->get_as<toml::table>("mcp_servers");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(home.leftovers().empty());
  }
}

TEST(CodexRewrite, LeavesInlineTablesAndStrangeArgsAloneAndCountsThem) {
  // Inline tables are neither rewritten nor counted as skipped; the odd text mixes an inline
  // entry, a string args, a url-only entry and a 1025-byte command.
  const std::string inline_servers = "mcp_servers = { a = { command = \"x\" }, b.command = \"y\" }\n";
  const std::string odd =
      "[mcp_servers]\nin = { command = \"x\" }\n[mcp_servers.s]\ncommand = \"x\"\nargs = \"not a list\"\n"
      "[mcp_servers.url]\nurl = \"https://h\"\n[mcp_servers.long]\ncommand = \"" + std::string(1025, 'c') + "\"\n";
  struct Case {
    std::string text;
    McpManagementResult enable;
    McpManagementResult disable;
  };
  for (const Case& c : {Case{inline_servers, counts(0, 0, 0), counts(0, 0, 0)},
                        Case{odd, counts(0, 0, 2), counts(0, 0, 1)}}) {
    ClientHome home("codex-odd");
    write_file(home.codex(), c.text);
    EXPECT_EQ(home.enable(), c.enable);
    EXPECT_EQ(home.disable(), c.disable);
    // Whatever the counts, neither pass changes a byte of these files.
    EXPECT_EQ(read_file(home.codex()), c.text);
  }
}

TEST(CodexRewrite, AnInvalidCodexFileIsSkippedAfterTheJsonFiles) {
  ClientHome home("codex-invalid");
  write_file(home.cursor(), R"({"mcpServers":{"a":{"command":"npx"}}})");
  write_file(home.codex(), "[mcp_servers.a\ncommand = 1\n");
  // The broken TOML counts as one skipped file after the JSON file is still updated, so one bad
  // file does not stop the pass: counts(1, 1, 1).
  EXPECT_EQ(home.enable(), counts(1, 1, 1));
}

// ---- JSON client files ----

TEST(JsonRewrite, WritesTheManagedFormSortedAndRestoresIt) {
  ClientHome home("json-basic");
  // The input has keys out of order, a url-only entry, an entry with a bare command and a
  // project-level server. Three entries are managed (fs, bare and p), and the url entry is not
  // counted as skipped.
  const std::string original =
      R"({"zeta":1,"mcpServers":{"fs":{"command":"npx","args":["-y","@fs/server"],"env":{"K":"v"}},)"
      R"("remote":{"url":"https://h"},"bare":{"command":"uvx"}},"projects":{"/p":{"mcpServers":{"p":{"command":"node"}}}}})";
  write_file(home.cursor(), original);
  auto enabled = home.enable();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(*enabled, counts(1, 3, 0));
  const std::string text = read_file(home.cursor());
  // The written file is pretty-printed with two-space indents and sorted keys, so "bare" is the
  // first entry and its args come before its command.
  EXPECT_TRUE(text.starts_with("{\n  \"mcpServers\": {\n    \"bare\": {\n      \"args\": [\n        \"--mcp-proxy\",\n"));
  EXPECT_TRUE(text.ends_with("}\n"));
  auto written = json::parse(text);
  EXPECT_EQ(written["mcpServers"]["fs"]["command"], exe);
  EXPECT_EQ(written["mcpServers"]["fs"]["args"],
            json::parse(R"(["--mcp-proxy","--server-name=cursor:fs","--","npx","-y","@fs/server"])"));
  EXPECT_EQ(written["projects"]["/p"]["mcpServers"]["p"]["args"][1], "--server-name=cursor:p");

  EXPECT_EQ(home.enable(), counts(0, 0, 0));
  // After the program moved, enable re-points the managed entries only.
  home.executable = "/elsewhere/tessaryn-desktop";
  // Every managed entry is re-pointed to the new path, and the server names written before are
  // kept.
  EXPECT_EQ(home.enable(), counts(1, 3, 0));
  EXPECT_EQ(json::parse(read_file(home.cursor()))["mcpServers"]["fs"]["args"][1], "--server-name=cursor:fs");

  EXPECT_EQ(home.disable(), counts(1, 3, 0));
  // Disable restores the parsed value, not the bytes, because enable re-sorted and re-indented the
  // file.
  EXPECT_EQ(json::parse(read_file(home.cursor())), json::parse(original));
  // A second disable finds no managed entry and counts all three plain entries as skipped.
  EXPECT_EQ(home.disable(), counts(0, 0, 3));
}

TEST(JsonRewrite, EligibilityLimits) {
  struct Case {
    std::string name;
    json entry;
    bool managed;
  };
  // Each limit at its edge on its own: all of them at once would make a file over 2 MiB.
  std::vector<std::string> too_many(257, "a");
  // Each limit is tested just inside and just outside: a command up to 1024 bytes, up to 256
  // arguments, and each argument up to 8192 bytes. Non-string arguments and blank or non-string
  // commands are refused.
  const std::vector<Case> cases{
      {"command of 1024 bytes", {{"command", std::string(1024, 'c')}}, true},
      {"256 arguments", {{"command", "c"}, {"args", std::vector<std::string>(256, "a")}}, true},
      {"an argument of 8192 bytes", {{"command", "c"}, {"args", {std::string(8192, 'a')}}}, true},
      {"command of 1025 bytes", {{"command", std::string(1025, 'c')}}, false},
      {"257 arguments", {{"command", "c"}, {"args", too_many}}, false},
      {"an argument of 8193 bytes", {{"command", "c"}, {"args", {std::string(8193, 'a')}}}, false},
      {"a number among the arguments", {{"command", "c"}, {"args", {"a", 1}}}, false},
      {"a blank command", {{"command", " \t "}}, false},
      {"a command that is a number", {{"command", 5}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHome home("json-limits");
    write_file(home.cursor(), json{{"mcpServers", {{"s", c.entry}}}}.dump());
    // An eligible entry updates one file and manages one server; a refused one writes nothing and
    // counts one skipped.
    EXPECT_EQ(home.enable(), c.managed ? counts(1, 1, 0) : counts(0, 0, 1));
  }
}

TEST(JsonRewrite, FilesThatCannotBeRewrittenSafelyAreSkipped) {
  // Each of these texts would change if it were parsed and written again, or it is not an object
  // at all. Examples are a 30-digit integer beyond 64 bits, a fraction finer than a double, and a
  // comment. The file is skipped and keeps its bytes.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a 30-digit integer", R"({"n":123456789012345678901234567890,"mcpServers":{"a":{"command":"x"}}})"},
      {"a fraction beyond a double", R"({"n":0.10000000000000000001,"mcpServers":{"a":{"command":"x"}}})"},
      {"a comment", "{// c\n\"mcpServers\":{\"a\":{\"command\":\"x\"}}}"},
      {"an array at the top", "[1]"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ClientHome home("json-unsafe");
    write_file(home.cursor(), text);
    EXPECT_EQ(home.enable(), counts(0, 0, 1));
    EXPECT_EQ(read_file(home.cursor()), text);
  }
  // These numbers survive a rewrite; 12345678901234567890 still fits an unsigned 64-bit integer,
  // whose maximum is 18446744073709551615.
  for (std::string_view text : {"1e2", "100.0", "-0", "0.1", "1.5E+3", "3.141592653589793", "12345678901234567890"}) {
    EXPECT_TRUE(json_numbers_survive_rewrite("{\"n\":" + std::string(text) + "}")) << text;
  }
}

TEST(ManagedServerName, DropsControlsAndFitsTheProxysByteLimit) {
  // The control characters \x01 and tab are dropped from the key, not replaced.
  EXPECT_EQ(format_managed_server_name("cursor", "a\x01" "b\tc"), "cursor:abc");
  // A 300-byte ASCII key is cut so the whole name, prefix included, is 200 bytes.
  EXPECT_EQ(format_managed_server_name("c", std::string(300, 'k')).size(), 200u);
  // 2-byte characters: 200 characters would be 402 bytes; the cut keeps whole characters.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "é";
  const std::string name = format_managed_server_name("c", wide);
  EXPECT_LE(name.size(), 220u);
  EXPECT_TRUE(is_valid_utf8(name));
  // 150 two-byte characters are 300 bytes. The result is the two bytes "c:" plus 109 whole
  // characters, 220 bytes, and no character is split.
  EXPECT_EQ(name.size(), 2u + 109u * 2u);
}

// ---- a realistic corpus over every location ----

TEST(McpRewriteCorpus, EnableThenDisableRestoresEveryClient) {
  ClientHome home("corpus");
  const fs::path h = home.home();
  const fs::path r = home.root / "roaming";
  // One file per listed client location, mixing managed candidates, url-only entries, an empty
  // server map, a byte-order mark, CRLF TOML and an entry whose command is an object.
  const std::vector<std::pair<fs::path, std::string>> files{
      {h / ".cursor/mcp.json", R"({"mcpServers":{"github":{"command":"npx","args":["-y","@modelcontextprotocol/server-github"],"env":{"GITHUB_TOKEN":"t"}}}})"},
      {h / ".codeium/windsurf/mcp_config.json", R"({"mcpServers":{"w":{"serverUrl":"https://w.example/mcp"}}})"},
      {h / ".claude.json", R"({"numStartups":12,"projects":{"C:\\src":{"mcpServers":{"db":{"type":"stdio","command":"uvx","args":["db-mcp"]}}}},"mcpServers":{}})"},
      {h / ".gemini/settings.json", "{\n  \"theme\": \"Dark\",\n  \"mcpServers\": {\"g\": {\"command\": \"python\", \"args\": [\"-m\", \"g\"], \"cwd\": \"C:\\\\g\"}}\n}\n"},
      {h / ".kiro/settings/mcp.json", R"({"mcpServers":{"k":{"command":"docker","args":["run","-i","--rm","img"],"disabled":false,"autoApprove":[]}}})"},
      {h / ".config/zed/settings.json", R"({"context_servers":{"z":{"command":{"path":"node"},"settings":{}}},"ui_font_size":16})"},
      {h / ".cline/data/settings/cline_mcp_settings.json", R"({"mcpServers":{"c":{"command":"node","args":["C:\\c\\index.js"],"alwaysAllow":[]}}})"},
      {h / ".copilot/mcp-config.json", R"({"mcpServers":{"p":{"type":"local","command":"npx","args":["p"],"tools":["*"]}}})"},
      {h / ".aws/amazonq/default.json", R"({"mcpServers":{}})"},
      {h / ".aws/amazonq/mcp.json", "\xEF\xBB\xBF{\"mcpServers\":{\"q\":{\"command\":\"q.exe\",\"timeout\":60000}}}"},
      {h / ".codex/config.toml", "# codex\r\n[mcp_servers.ctx]\r\ncommand = \"npx\"\r\nargs = [\"-y\", \"ctx\"]\r\n\r\n[mcp_servers.ctx.env]\r\nX = \"1\"\r\n"},
      {r / "Claude/claude_desktop_config.json", R"({"mcpServers":{"fs":{"command":"npx","args":["-y","fs","C:\\Users\\me\\Desktop"]}},"globalShortcut":""})"},
      {r / "Code/User/mcp.json", R"({"servers":{"v":{"type":"stdio","command":"node","args":["v.js"]},"remote":{"type":"http","url":"https://r"}},"inputs":[]})"},
      {r / "Code - Insiders/User/mcp.json", R"({"servers":{"i":{"command":"uvx","args":["--from","x","i"]}}})"},
  };
  for (const auto& [path, text] : files) write_file(path, text);

  auto enabled = home.enable();
  ASSERT_TRUE(enabled) << enabled.error();
  // Eleven files carry one eligible server each. The url-only file and the empty map are not
  // touched or counted, and the object command is the single skipped entry.
  EXPECT_EQ(*enabled, counts(11, 11, 1));  // zed's command is an object: skipped
  auto disabled = home.disable();
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->servers_managed, 11u);
  for (const auto& [path, text] : files) {
    SCOPED_TRACE(path.string());
    const std::string now = read_file(path);
    // TOML is edited in place and must come back byte for byte; the JSON files are reformatted on
    // write, so only their parsed values are compared, with the byte-order mark removed first.
    if (path.extension() == ".toml") {
      EXPECT_EQ(now, text);
    } else {
      EXPECT_EQ(parse_json_strict(strip_utf8_bom(now)).value(), parse_json_strict(strip_utf8_bom(text)).value());
    }
  }
  EXPECT_TRUE(home.leftovers().empty());
}

TEST(McpRewriteCounts, APassEmptiesTheCountCacheAndNeedsTheExecutable) {
  ClientHome home("count-cache");
  // Makes the cache look freshly counted with a count of 7; a pass must clear counted_at so the
  // next status recounts.
  home.cache.lock()->counted_at = SteadyTime{};
  home.cache.lock()->count = 7;
  ASSERT_TRUE(home.enable());
  EXPECT_FALSE(home.cache.lock()->counted_at.has_value());

  home.cache.lock()->counted_at = SteadyTime{};
  // When the executable path cannot be had, enable returns that error, and counted_at stays set,
  // so the pass fails before it touches the cache.
  home.sources.executable_path = []() -> Result<std::string> { return fail("The Tessaryn executable path is unavailable."); };
  EXPECT_EQ(home.enable(), Result<McpManagementResult>(fail("The Tessaryn executable path is unavailable.")));
  EXPECT_TRUE(home.cache.lock()->counted_at.has_value());
}

TEST(McpRewriteCredential, EnableWithoutTheMcpCredentialTouchesNothing) {
  ClientHome home("no-credential");
  write_file(home.cursor(), R"({"mcpServers":{"a":{"command":"npx"}}})");
  // The callback answers whether a service credential exists; false makes enable fail with that
  // sentence and leave the file as written.
  auto result = enable_mcp_client_protection(home.sources, [] { return false; });
  EXPECT_EQ(result, Result<McpManagementResult>(fail("This device does not have an active MCP service credential.")));
  EXPECT_EQ(read_file(home.cursor()), R"({"mcpServers":{"a":{"command":"npx"}}})");
}

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

TEST(CodexRewrite, APathWithAQuoteIsWrittenAsABasicString) {
  ClientHome home("codex-quote");
  // A path holding an apostrophe cannot be a single-quoted TOML literal, so it is written as a
  // basic string with doubled backslashes; parsing it back gives the exact path.
  home.executable = R"(C:\Users\O'Brien\Tessaryn\tessaryn-desktop.exe)";
  write_file(home.codex(), "[mcp_servers.a]\ncommand = \"x\"\n");
  ASSERT_EQ(home.enable(), counts(1, 1, 0));
  EXPECT_EQ(read_file(home.codex()),
            "[mcp_servers.a]\ncommand = \"C:\\\\Users\\\\O'Brien\\\\Tessaryn\\\\tessaryn-desktop.exe\"\nargs = " +
                managed_args("a", R"("x")") + "\n");
  auto table = parse_codex_toml(read_file(home.codex()));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at_path("mcp_servers.a.command").value<std::string>(), home.executable);
}

#ifndef _WIN32
// Symlinks are made only off Windows. The link and the directory are each counted skipped, the
// dangling .gemini link adds nothing, and the link target is never written.
TEST(JsonRewrite, LinksDirectoriesAndMissingFilesAreNotFollowed) {
  ClientHome home("json-links");
  const fs::path target = home.root / "elsewhere.json";
  write_file(target, R"({"mcpServers":{"a":{"command":"npx"}}})");
  fs::create_directories(home.cursor().parent_path());
  fs::create_symlink(target, home.cursor());                              // a link: skipped
  fs::create_directories(home.home() / ".claude.json");                   // a directory: skipped
  fs::create_symlink(home.root / "missing", home.home() / ".gemini");     // dangling: nothing
  EXPECT_EQ(home.enable(), counts(0, 0, 2));
  EXPECT_EQ(read_file(target), R"({"mcpServers":{"a":{"command":"npx"}}})");
}
#endif

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

using testing::FaultyReplaceOps;
using testing::ReplaceStep;

// Reads metadata without following links and tests the read-only attribute bit; a path whose
// metadata cannot be read counts as not read-only.
bool is_readonly(const fs::path& path) {
  auto metadata = platform::read_symlink_metadata(path);
  return metadata && (metadata->attributes & file_attribute_readonly) != 0;
}

// Another program saves the client file while the pass rewrites it, held by the file-operations
// seam just after the pass wrote its temporary file: in place, or through a file of its own and a
// rename, as editors do. Its save is kept and rewritten; a file that keeps changing is left as that
// program wrote it and counted as skipped.
TEST(McpRewriteConcurrentSave, AnotherProgramsSaveIsKeptAndRewritten) {
  struct Case {
    std::string name;
    bool codex;
    bool through_rename;
    // With 3 saves every attempt of the pass sees a change, the pass gives up, and the file counts
    // as skipped.
    int saves;  // how many of the pass's attempts see a save
    bool same_content = false;
    McpManagementResult expected;
  };
  const std::vector<Case> cases{
      {"JSON saved in place", false, false, 1, false, counts(1, 2, 0)},
      {"JSON saved through a rename", false, true, 1, false, counts(1, 2, 0)},
      {"JSON replaced by a file of the same content", false, true, 1, true, counts(1, 1, 0)},
      {"Codex saved in place", true, false, 1, false, counts(1, 2, 0)},
      {"Codex saved through a rename", true, true, 2, false, counts(1, 2, 0)},
      {"JSON that keeps changing", false, false, 3, false, counts(0, 0, 1)},
      {"Codex that keeps changing", true, true, 3, false, counts(0, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHome home("concurrent-save");
    const fs::path file = c.codex ? home.codex() : home.cursor();
    // A later save holds theme N and a second server b, so a rewrite of the latest save shows up
    // as two managed servers and that theme. The same-content case gives the original text back,
    // so only a is managed.
    auto other_program_text = [&](int save) {
      if (c.same_content) return std::string(R"({"mcpServers":{"a":{"command":"npx"}}})");
      const std::string theme = "theme" + std::to_string(save);
      if (c.codex) return "model = \"" + theme + "\"\n[mcp_servers.a]\ncommand = \"npx\"\n[mcp_servers.b]\ncommand = \"uvx\"\n";
      return R"({"theme":")" + theme + R"(","mcpServers":{"a":{"command":"npx"},"b":{"command":"uvx"}}})";
    };
    write_file(file, c.codex ? std::string("[mcp_servers.a]\ncommand = \"npx\"\n")
                             : std::string(R"({"mcpServers":{"a":{"command":"npx"}}})"));
    FaultyReplaceOps ops;
    home.sources.replace = &ops;
    int saved = 0;
    std::string last;
    // The hook runs after each step of the replace seam. Right after the pass flushes its
    // temporary file, it simulates the other program's next save, until `saved` reaches the case's
    // count.
    ops.after = [&](ReplaceStep step, const fs::path&) {
      if (step != ReplaceStep::flush || saved == c.saves) return;
      last = other_program_text(++saved);
      if (c.through_rename) {
        const fs::path own = file.parent_path() / "client-save.tmp";
        write_file(own, last);
        fs::rename(own, file);
      } else {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << last;
      }
    };
    EXPECT_EQ(home.enable(), c.expected);
    const std::string now = read_file(file);
    if (c.expected.files_updated == 0) {
      // After giving up, the file holds exactly the other program's last save.
      EXPECT_EQ(now, last);
    } else if (c.codex) {
      // The theme of the last save proves the pass rewrote the final version rather than writing
      // over it.
      EXPECT_TRUE(now.starts_with("model = \"theme" + std::to_string(c.saves) + "\"\n")) << now;
      EXPECT_EQ(parse_codex_toml(now)->at_path("mcp_servers.b.command").value<std::string>(), exe);
    } else {
      const json written = json::parse(now);
      if (!c.same_content) {
        EXPECT_EQ(written.value("theme", std::string()), "theme" + std::to_string(c.saves));
        EXPECT_TRUE(written.at("mcpServers").contains("b"));
      }
      for (const auto& [key, entry] : written.at("mcpServers").items()) EXPECT_EQ(entry.at("command"), exe) << key;
    }
    EXPECT_TRUE(home.leftovers().empty());
  }
}

// Windows refuses to rename a file onto a read-only one (Wine and Linux allow it); the seam refuses
// it as Windows does. Enable, disable and a failed rename keep the file's read-only bit.
TEST(JsonRewrite, AReadOnlyClientFileIsRewrittenUnderWindowsRenameRules) {
  ClientHome home("readonly-windows-rules");
  const std::string original = R"({"mcpServers":{"a":{"command":"npx"}}})";
  write_file(home.cursor(), original);
  // Sets the read-only bit with the real operations before the seam with Windows rename rules
  // takes over.
  ASSERT_TRUE(platform::system_replace_file_ops().set_readonly(home.cursor(), true));
  FaultyReplaceOps ops;
  ops.windows_rules = true;
  home.sources.replace = &ops;
  EXPECT_EQ(home.enable(), counts(1, 1, 0));
  // The read-only bit is set again on the rewritten file after enable and after disable.
  EXPECT_TRUE(is_readonly(home.cursor()));
  EXPECT_EQ(json::parse(read_file(home.cursor()))["mcpServers"]["a"]["command"], exe);
  EXPECT_EQ(home.disable(), counts(1, 1, 0));
  EXPECT_TRUE(is_readonly(home.cursor()));
  EXPECT_EQ(json::parse(read_file(home.cursor())), json::parse(original));
  EXPECT_TRUE(home.leftovers().empty());

  // A failed move makes enable fail, and the file keeps its content, its read-only bit and no
  // leftover beside it.
  ops.fail_at = ReplaceStep::move;
  EXPECT_FALSE(home.enable());
  EXPECT_TRUE(is_readonly(home.cursor()));
  EXPECT_EQ(json::parse(read_file(home.cursor())), json::parse(original));
  EXPECT_TRUE(home.leftovers().empty());
  (void)platform::system_replace_file_ops().set_readonly(home.cursor(), false);
}

// A disable that leaves managed entries behind says which file holds them, instead of answering
// success (sign-out would then remove the credential those servers need). The status counts only
// what a disable can restore.
TEST(McpRewriteDisable, ManagedEntriesItCannotRestoreAreNamed) {
  // One entry already in the managed form, pointing at another executable.
  const std::string managed =
      R"({"mcpServers":{"a":{"command":"C:\\t.exe","args":["--mcp-proxy","--server-name=cursor:a","--","npx"]}})";
  struct Case {
    std::string name;
    bool codex;
    std::string text;
    bool remain;
  };
  const std::vector<Case> cases{
      {"a comment added", false, "// mine\n" + managed, true},
      {"grown past the read limit", false,
       R"({"pad":")" + std::string(2'100'000, 'p') + R"(",)" + managed.substr(1), true},
      {"a number that would change", false, R"({"n":123456789012345678901234567890,)" + managed.substr(1), true},
      {"a Codex entry written as an inline table", true,
       "[mcp_servers]\na = { command = 'C:\\t.exe', args = [\"--mcp-proxy\", \"--server-name=codex:a\", \"--\", \"npx\"] }\n",
       true},
      {"an inline mcp_servers", true,
       "mcp_servers = { a = { command = 'x', args = [\"--mcp-proxy\", \"--server-name=codex:a\", \"--\", \"npx\"] } }\n",
       true},
      {"invalid TOML holding a managed entry", true,
       "[mcp_servers.a\ncommand = 'x'\nargs = [\"--mcp-proxy\", \"--server-name=codex:a\", \"--\", \"npx\"]\n", true},
      {"a comment but no managed entry", false, "// mine\n{\"mcpServers\":{\"a\":{\"command\":\"npx\"}}}", false},
      {"the option only inside a longer text", false,
       "// \"run with --mcp-proxy\"\n{\"mcpServers\":{\"a\":{\"command\":\"npx\"}}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHome home("disable-remains");
    const fs::path file = c.codex ? home.codex() : home.cursor();
    write_file(file, c.text);
    // A file that can be restored is restored all the same.
    const fs::path other = home.root / "roaming" / "Code/User/mcp.json";
    // A second file with a restorable managed entry shows that the pass restores it even when the
    // disable as a whole fails.
    write_file(other, R"({"servers":{"v":{"command":"C:\\t.exe","args":["--mcp-proxy","--server-name=vscode:v","--","node"]}}})");
    auto disabled = home.disable();
    if (c.remain) {
      EXPECT_EQ(disabled, Result<McpManagementResult>(fail("Managed MCP servers remain in " +
                                                           platform::path_to_utf8_lossy(file) +
                                                           " and could not be restored safely.")));
    } else {
      // Here the unreadable file holds nothing managed: the other file is updated with one server
      // restored, and the unreadable one counts as one skipped.
      EXPECT_EQ(disabled, counts(1, 1, 1));
    }
    // The file that cannot be restored is never written, whichever answer disable gives.
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_EQ(json::parse(read_file(other))["servers"]["v"]["command"], "node");
  }
}

// What a killed pass left beside the clients' files is removed by the next pass; files that only
// look alike are left alone.
TEST(McpRewriteLeftovers, TheNextPassRemovesOnlyOurOwnLeftovers) {
  ClientHome home("leftovers");
  write_file(home.cursor(), R"({"mcpServers":{"a":{"command":"npx"}}})");
  const fs::path dir = home.cursor().parent_path();
  const std::string uuid = "0b3a4d6e-2f1c-4a8b-9c7d-5e6f7a8b9c0d";
  // Only names made of the client file's own name, the marker, a lower-case version-4 UUID, and
  // .tmp or .bak count as the pass's own.
  const std::vector<std::string> ours{".mcp.json.tessaryn-" + uuid + ".tmp", ".mcp.json.tessaryn-" + uuid + ".bak"};
  const std::vector<std::string> not_ours{
      ".mcp.json.tmp",                                               // the client's own
      ".mcp.json.tessaryn-not-a-uuid.tmp",                           // not our name
      ".mcp.json.tessaryn-0b3a4d6e-2f1c-1a8b-9c7d-5e6f7a8b9c0d.tmp",  // not a version-4 UUID
      ".mcp.json.tessaryn-2B3A4D6E-2F1C-4A8B-9C7D-5E6F7A8B9C0D.tmp",  // not our lower-case form
      ".other.json.tessaryn-" + uuid + ".tmp",                       // beside another file
      ".mcp.json.tessaryn-" + uuid + ".tmp.keep",
      "mcp.json.tessaryn-" + uuid + ".tmp",
  };
  for (const std::string& name : ours) write_file(dir / name, "{\"env\":{\"TOKEN\":\"secret\"}}");
  for (const std::string& name : not_ours) write_file(dir / name, "theirs");
  // A directory whose name matches the pattern is kept, because only files are removed.
  fs::create_directory(dir / (".mcp.json.tessaryn-" + std::string("1b3a4d6e-2f1c-4a8b-9c7d-5e6f7a8b9c0d") + ".tmp"));
  EXPECT_EQ(home.enable(), counts(1, 1, 0));
  for (const std::string& name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : not_ours) EXPECT_EQ(read_file(dir / name), "theirs") << name;
  EXPECT_TRUE(fs::is_directory(dir / ".mcp.json.tessaryn-1b3a4d6e-2f1c-4a8b-9c7d-5e6f7a8b9c0d.tmp"));

  // A backup beside a file that is gone holds the only copy: it stays.
  fs::remove(home.cursor());
  // With the client file gone, its backup is the only copy, so removal leaves it in place.
  write_file(dir / ours[1], "the only copy");
  remove_mcp_config_leftovers(home.cursor(), platform::system_replace_file_ops());
  EXPECT_EQ(read_file(dir / ours[1]), "the only copy");
}

// The temporary file holds the whole configuration, tokens included: it has the original's
// permissions from the moment it exists, before a byte is written.
TEST(McpRewriteLeftovers, TheTemporaryFileHasTheOriginalsPermissionsFromTheStart) {
  ClientHome home("temporary-permissions");
  write_file(home.cursor(), R"({"mcpServers":{"a":{"command":"npx"}}})");
#ifndef _WIN32
  // Off Windows the file gets a distinct mode (owner read/write, group read) so that a copied mode
  // can be told apart from a default one.
  fs::permissions(home.cursor(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
  const auto original = platform::read_symlink_metadata(home.cursor());
  ASSERT_TRUE(original);
  FaultyReplaceOps ops;
  home.sources.replace = &ops;
  std::optional<FileMetadata> at_creation;
  ops.after = [&](ReplaceStep step, const fs::path& path) {
    // Records the temporary file's metadata right after creation, before any content is written to
    // it.
    if (step == ReplaceStep::create) at_creation = platform::read_symlink_metadata(path).value();
  };
  EXPECT_EQ(home.enable(), counts(1, 1, 0));
  ASSERT_TRUE(at_creation);
  // The temporary file has the original's mode from creation on, and so does the final file.
  EXPECT_EQ(at_creation->posix_mode, original->posix_mode);
  EXPECT_EQ(platform::read_symlink_metadata(home.cursor())->posix_mode, original->posix_mode);
}

}  // namespace
}  // namespace tessaryn
