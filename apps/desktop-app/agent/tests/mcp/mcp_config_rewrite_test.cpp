#include "mcp/mcp_config_rewrite.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "platform/file_info.hpp"
#include "mcp_test_support.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using tessaryn::testing::write_file;
using tessaryn::testing::read_file;

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view exe = R"(\\?\C:\Program Files\Tessaryn\tessaryn-desktop.exe)";
constexpr std::string_view exe_literal = R"('\\?\C:\Program Files\Tessaryn\tessaryn-desktop.exe')";

// A profile and roaming folder of one test, with the executable at a fixed path.
struct ClientHome {
  explicit ClientHome(std::string_view name) : root(testing::scratch_dir(name)) {
    sources.folders = McpClientFolders{root / "home", root / "roaming", std::nullopt};
    sources.files = &platform::system_file_info();
    sources.replace = &platform::system_replace_file_ops();
    sources.executable_path = [this]() -> Result<std::string> { return executable; };
    sources.count_cache = &cache;
  }
  fs::path home() const { return root / "home"; }
  fs::path codex() const { return home() / ".codex/config.toml"; }
  fs::path cursor() const { return home() / ".cursor/mcp.json"; }
  Result<McpManagementResult> enable() { return apply_mcp_client_protection(true, sources); }
  Result<McpManagementResult> disable() { return apply_mcp_client_protection(false, sources); }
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

McpManagementResult counts(std::uint64_t files, std::uint64_t managed, std::uint64_t skipped) {
  return McpManagementResult{files, managed, skipped};
}

// ---- the Codex file, edited in place ----

struct CodexGolden {
  std::string name;
  std::string original;
  std::string enabled;
  bool disable_restores_bytes = true;
};

std::string managed_args(std::string_view key, std::string_view upstream) {
  return R"(["--mcp-proxy", "--server-name=codex:)" + std::string(key) + R"(", "--", )" + std::string(upstream) + "]";
}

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
    write_file(home.codex(), golden.original);
    auto enabled = home.enable();
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(enabled->files_updated, 1u);
    EXPECT_EQ(read_file(home.codex()), golden.enabled);

    auto again = home.enable();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, counts(0, 0, 0));

    auto disabled = home.disable();
    ASSERT_TRUE(disabled) << disabled.error();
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
    EXPECT_EQ(read_file(home.codex()), c.text);
  }
}

TEST(CodexRewrite, AnInvalidCodexFileIsSkippedAfterTheJsonFiles) {
  ClientHome home("codex-invalid");
  write_file(home.cursor(), R"({"mcpServers":{"a":{"command":"npx"}}})");
  write_file(home.codex(), "[mcp_servers.a\ncommand = 1\n");
  EXPECT_EQ(home.enable(), counts(1, 1, 1));
}

// ---- JSON client files ----

TEST(JsonRewrite, WritesTheManagedFormSortedAndRestoresIt) {
  ClientHome home("json-basic");
  const std::string original =
      R"({"zeta":1,"mcpServers":{"fs":{"command":"npx","args":["-y","@fs/server"],"env":{"K":"v"}},)"
      R"("remote":{"url":"https://h"},"bare":{"command":"uvx"}},"projects":{"/p":{"mcpServers":{"p":{"command":"node"}}}}})";
  write_file(home.cursor(), original);
  auto enabled = home.enable();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(*enabled, counts(1, 3, 0));
  const std::string text = read_file(home.cursor());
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
  EXPECT_EQ(home.enable(), counts(1, 3, 0));
  EXPECT_EQ(json::parse(read_file(home.cursor()))["mcpServers"]["fs"]["args"][1], "--server-name=cursor:fs");

  EXPECT_EQ(home.disable(), counts(1, 3, 0));
  EXPECT_EQ(json::parse(read_file(home.cursor())), json::parse(original));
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
    EXPECT_EQ(home.enable(), c.managed ? counts(1, 1, 0) : counts(0, 0, 1));
  }
}

TEST(JsonRewrite, FilesThatCannotBeRewrittenSafelyAreSkipped) {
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
  for (std::string_view text : {"1e2", "100.0", "-0", "0.1", "1.5E+3", "3.141592653589793", "12345678901234567890"}) {
    EXPECT_TRUE(json_numbers_survive_rewrite("{\"n\":" + std::string(text) + "}")) << text;
  }
}

TEST(ManagedServerName, DropsControlsAndFitsTheProxysByteLimit) {
  EXPECT_EQ(format_managed_server_name("cursor", "a\x01" "b\tc"), "cursor:abc");
  EXPECT_EQ(format_managed_server_name("c", std::string(300, 'k')).size(), 200u);
  // 2-byte characters: 200 characters would be 402 bytes; the cut keeps whole characters.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "é";
  const std::string name = format_managed_server_name("c", wide);
  EXPECT_LE(name.size(), 220u);
  EXPECT_TRUE(is_valid_utf8(name));
  EXPECT_EQ(name.size(), 2u + 109u * 2u);
}

// ---- a realistic corpus over every location ----

TEST(McpRewriteCorpus, EnableThenDisableRestoresEveryClient) {
  ClientHome home("corpus");
  const fs::path h = home.home();
  const fs::path r = home.root / "roaming";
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
  EXPECT_EQ(*enabled, counts(11, 11, 1));  // zed's command is an object: skipped
  auto disabled = home.disable();
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->servers_managed, 11u);
  for (const auto& [path, text] : files) {
    SCOPED_TRACE(path.string());
    const std::string now = read_file(path);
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
  home.cache.lock()->counted_at = SteadyTime{};
  home.cache.lock()->count = 7;
  ASSERT_TRUE(home.enable());
  EXPECT_FALSE(home.cache.lock()->counted_at.has_value());

  home.cache.lock()->counted_at = SteadyTime{};
  home.sources.executable_path = []() -> Result<std::string> { return fail("The Tessaryn executable path is unavailable."); };
  EXPECT_EQ(home.enable(), Result<McpManagementResult>(fail("The Tessaryn executable path is unavailable.")));
  EXPECT_TRUE(home.cache.lock()->counted_at.has_value());
}

TEST(McpRewriteCredential, EnableWithoutTheMcpCredentialTouchesNothing) {
  ClientHome home("no-credential");
  write_file(home.cursor(), R"({"mcpServers":{"a":{"command":"npx"}}})");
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
