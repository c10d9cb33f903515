#include "mcp/mcp_scanner.hpp"

#include <gtest/gtest.h>

#include "mcp_test_support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/toml.hpp"

#include "core/app_state.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "platform/fakes/fake_file_info.hpp"
#include "platform/fakes/fake_known_folders.hpp"
#include "platform/file_info.hpp"
#include "core/status_signal.hpp"
#include "testing/support/test_support.hpp"
#include "agent/tests/support/core_app_state.hpp"
#include "testing/support/virtual_clock.hpp"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using tessaryn::testing::write_file;
using tessaryn::testing::can_make_symlinks;

namespace fs = std::filesystem;

constexpr std::string_view target = "tessaryn_desktop_lib::services::mcp_scanner";

// Captures the scanner's log lines (every level) for one test.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<MemorySink>()) {
    install_logger(std::make_shared<Logger>(LogFilter::parse("trace"), sink_));
  }
  ~LogCapture() { install_logger(nullptr); }

  // "LEVEL message" for each line of the scanner's target.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string marker = " " + std::string(target) + ": ";
    for (const std::string& line : sink_->lines()) {
      auto at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string level = line.substr(line.find('Z') + 2, 5);
      while (!level.empty() && level.front() == ' ') level.erase(0, 1);
      std::string message = line.substr(at + marker.size());
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(level + " " + message);
    }
    return out;
  }

 private:
  std::shared_ptr<MemorySink> sink_;
};

using tessaryn::testing::server;

std::string describe(const std::vector<DiscoveredServer>& servers) {
  return encode_discovered_servers(servers).value_or("<unencodable>");
}

// A profile, a roaming folder and a Program Files folder in a scratch directory.
struct TempProfile {
  fs::path root = testing::scratch_dir("mcp-scan");
  McpClientFolders folders{root / "home", root / "roaming", root / "programs"};

  fs::path home(std::string_view relative) const { return *folders.profile / relative; }
  fs::path roaming(std::string_view relative) const { return *folders.appdata / relative; }

  std::vector<DiscoveredServer> scan() const {
    return scan_mcp_client_configs(folders, platform::system_file_info());
  }
};

std::string one_server_json(std::string_view command) {
  return nlohmann::json{{"mcpServers", {{"srv", {{"command", command}}}}}}.dump();
}

// ---- the client table ----

TEST(McpClientTable, ListsFifteenRowsBelowTheirBasesInOrder) {
  const McpClientFolders folders{fs::path("/h"), fs::path("/r"), fs::path("/p")};
  const std::vector<McpClientConfigFile> expected = {
      {"/h/.cursor/mcp.json", "cursor", "user", false},
      {"/h/.codeium/windsurf/mcp_config.json", "windsurf", "user", false},
      {"/h/.claude.json", "claude-code", "user", false},
      {"/h/.gemini/settings.json", "gemini-cli", "user", false},
      {"/h/.kiro/settings/mcp.json", "kiro", "user", false},
      {"/h/.config/zed/settings.json", "zed", "user", false},
      {"/h/.cline/data/settings/cline_mcp_settings.json", "cline", "user", false},
      {"/h/.copilot/mcp-config.json", "github-copilot", "user", false},
      {"/h/.aws/amazonq/default.json", "amazon-q", "user", false},
      {"/h/.aws/amazonq/mcp.json", "amazon-q-legacy", "user", false},
      {"/h/.codex/config.toml", "codex", "user", true},
      {"/r/Claude/claude_desktop_config.json", "claude-desktop", "user", false},
      {"/r/Code/User/mcp.json", "vscode", "user", false},
      {"/r/Code - Insiders/User/mcp.json", "vscode-insiders", "user", false},
      {"/p/ClaudeCode/managed-mcp.json", "claude-code-managed", "managed", false},
  };
  const auto rows = list_mcp_client_config_files(folders);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].path, fs::path("/") / expected[i].path.relative_path()) << i;
    EXPECT_EQ(rows[i].client, expected[i].client) << i;
    EXPECT_EQ(rows[i].scope, expected[i].scope) << i;
    EXPECT_EQ(rows[i].is_toml, expected[i].is_toml) << i;
  }

  // Without APPDATA the roaming rows lie below the profile; without ProgramFiles there is no
  // managed row; without a profile there is nothing.
  const auto without = list_mcp_client_config_files({fs::path("/h"), std::nullopt, std::nullopt});
  ASSERT_EQ(without.size(), 14u);
  EXPECT_EQ(without[11].path, fs::path("/h") / "AppData/Roaming" / "Claude/claude_desktop_config.json");
  EXPECT_EQ(without[13].path, fs::path("/h") / "AppData/Roaming" / "Code - Insiders/User/mcp.json");
  EXPECT_TRUE(list_mcp_client_config_files({std::nullopt, fs::path("/r"), fs::path("/p")}).empty());
}

TEST(McpClientTable, TakesTheProfileFromKnownFoldersAndTheOthersFromTheEnvironment) {
  platform::FakeKnownFolders known;
  const fs::path profile = fs::temp_directory_path() / "profile";
  const fs::path roaming = fs::temp_directory_path() / "roaming";
  known.set(platform::KnownFolder::profile, profile);
  known.set(platform::KnownFolder::roaming_app_data, fs::temp_directory_path() / "not-used");

  auto folders = mcp_client_folders(
      known, platform::fake_environment({{"APPDATA", roaming.string()}, {"ProgramFiles", profile.string()}}));
  EXPECT_EQ(folders.profile, profile);
  EXPECT_EQ(folders.appdata, roaming);
  EXPECT_EQ(folders.program_files, profile);

  // Empty and relative values would name files below the working folder: they count as unset.
  folders = mcp_client_folders(known, platform::fake_environment({{"APPDATA", ""}, {"ProgramFiles", "Programs"}}));
  EXPECT_EQ(folders.appdata, std::nullopt);
  EXPECT_EQ(folders.program_files, std::nullopt);

  known.unset(platform::KnownFolder::profile);
  EXPECT_EQ(mcp_client_folders(known, platform::fake_environment({})).profile, std::nullopt);
}

#if defined(_WIN32)
TEST(McpClientTable, KeepsAnAppDataThatUtf8CannotHold) {
  // An unpaired surrogate in the folder's name: the process's own APPDATA, read as a path.
  std::wstring saved(32768, L'\0');
  saved.resize(GetEnvironmentVariableW(L"APPDATA", saved.data(), static_cast<DWORD>(saved.size())));
  const std::wstring roaming = (fs::temp_directory_path() / L"r\xD800oaming").native();
  SetEnvironmentVariableW(L"APPDATA", roaming.c_str());
  const McpClientFolders folders = system_mcp_client_folders();
  SetEnvironmentVariableW(L"APPDATA", saved.empty() ? nullptr : saved.c_str());
  ASSERT_TRUE(folders.appdata);
  EXPECT_EQ(folders.appdata->native(), roaming);
  const auto rows = list_mcp_client_config_files(folders);
  ASSERT_GT(rows.size(), 11u);
  EXPECT_EQ(rows[11].path, fs::path(roaming) / "Claude/claude_desktop_config.json");
}
#endif

// ---- the scan over real files ----

TEST(McpScan, ReadsEveryFileOfTheTableInTableOrder) {
  TempProfile p;
  const auto rows = list_mcp_client_config_files(p.folders);
  ASSERT_EQ(rows.size(), 15u);
  std::vector<DiscoveredServer> expected;
  for (const McpClientConfigFile& row : rows) {
    const std::string tool = std::string(row.client) + ".exe";
    if (row.is_toml) {
      write_file(row.path, "[mcp_servers.srv]\ncommand = 'C:\\tools\\" + tool + "'\n");
    } else {
      write_file(row.path, one_server_json("C:\\tools\\" + tool));
    }
    expected.push_back(server("srv", std::string(row.client), tool, std::nullopt, std::string(row.scope)));
  }
  LogCapture log;
  EXPECT_EQ(describe(p.scan()), describe(expected));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO Discovered 15 local MCP server(s) across IDEs and coding clients"});
}

TEST(McpScan, ChecksEveryFileOfTheTableBeforeReadingIt) {
  // Each of the fifteen rows in one of five states, in turn: valid, invalid, oversized, a link
  // to a valid file, a directory.
  TempProfile p;
  const bool real_links = can_make_symlinks(p.root);
  platform::FakeFileInfo files(/*pass_through=*/true);
  const auto rows = list_mcp_client_config_files(p.folders);
  ASSERT_EQ(rows.size(), 15u);
  std::vector<DiscoveredServer> expected;
  std::vector<std::string> expected_log;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const McpClientConfigFile& row = rows[i];
    const std::string valid = row.is_toml ? "[mcp_servers.srv]\ncommand = \"tool\"\n" : one_server_json("tool");
    const fs::path target = p.root / ("target-" + std::to_string(i));
    switch (i % 5) {
      case 0:
        write_file(row.path, valid);
        expected.push_back(server("srv", std::string(row.client), "tool", std::nullopt, std::string(row.scope)));
        break;
      case 1:
        write_file(row.path, row.is_toml ? "[mcp_servers.srv\n" : "{\"mcpServers\": {,}}");
        break;
      case 2: {
        std::string big = valid;
        big.resize(2'097'153, row.is_toml ? '\n' : ' ');
        write_file(row.path, big);
        expected_log.push_back("DEBUG Skipped unsafe or oversized MCP configuration: " + row.path.string());
        break;
      }
      case 3:
        write_file(target, valid);
        fs::create_directories(row.path.parent_path());
        if (real_links) {
          fs::create_symlink(target, row.path);
        } else {
          // Where links cannot be made, the entry is described as Windows reports one.
          write_file(row.path, valid);
          files.set_reparse_point(row.path, reparse_tag_symlink);
        }
        expected_log.push_back("DEBUG Skipped unsafe or oversized MCP configuration: " + row.path.string());
        break;
      case 4:
        fs::create_directories(row.path);
        expected_log.push_back("DEBUG Skipped unsafe or oversized MCP configuration: " + row.path.string());
        break;
    }
  }
  expected_log.push_back("INFO Discovered 3 local MCP server(s) across IDEs and coding clients");
  LogCapture log;
  EXPECT_EQ(describe(scan_mcp_client_configs(p.folders, files)), describe(expected));
  EXPECT_EQ(log.lines(), expected_log);
}

TEST(McpScan, PassesOverFilesThatAreUnsafeOversizedOrUnreadable) {
  const std::string limit_json = [] {
    std::string text = one_server_json("tool");
    text.resize(2'097'152, ' ');
    return text;
  }();
  const std::string skipped = "DEBUG Skipped unsafe or oversized MCP configuration: ";
  const std::string found_none = "INFO Discovered 0 local MCP server(s) across IDEs and coding clients";
  const std::string found_one = "INFO Discovered 1 local MCP server(s) across IDEs and coding clients";

  struct Case {
    const char* name;
    std::function<void(const fs::path& path)> make;  // puts something at the cursor row's path
    bool found;
    bool logged_unsafe;
  };
  const std::vector<Case> cases = {
      {"valid", [](const fs::path& f) { write_file(f, one_server_json("tool")); }, true, false},
      {"byte-order mark", [](const fs::path& f) { write_file(f, "\xEF\xBB\xBF" + one_server_json("tool")); }, true, false},
      {"exactly 2 MiB", [&](const fs::path& f) { write_file(f, limit_json); }, true, false},
      {"one byte over 2 MiB", [&](const fs::path& f) { write_file(f, limit_json + " "); }, false, true},
      {"comment", [](const fs::path& f) { write_file(f, "// mine\n" + one_server_json("tool")); }, false, false},
      {"trailing comma", [](const fs::path& f) { write_file(f, R"({"mcpServers":{"a":{"command":"x"},}})"); }, false, false},
      {"not UTF-8", [](const fs::path& f) { write_file(f, "{\"mcpServers\":{\"a\xFF\":{\"command\":\"x\"}}}"); }, false, false},
      {"not an object", [](const fs::path& f) { write_file(f, R"([{"mcpServers":{"a":{"command":"x"}}}])"); }, false, false},
      {"directory", [](const fs::path& f) { fs::create_directories(f); }, false, true},
      {"absent", [](const fs::path&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProfile p;
    const fs::path file = p.home(".cursor/mcp.json");
    fs::create_directories(file.parent_path());
    c.make(file);
    LogCapture log;
    const auto servers = p.scan();
    EXPECT_EQ(servers.size(), c.found ? 1u : 0u);
    std::vector<std::string> expected_log;
    if (c.logged_unsafe) expected_log.push_back(skipped + file.string());
    expected_log.push_back(c.found ? found_one : found_none);
    EXPECT_EQ(log.lines(), expected_log);
  }
}

TEST(McpScan, SkipsALinkEvenToAValidFile) {
  TempProfile p;
  const fs::path real = p.root / "elsewhere.json";
  write_file(real, one_server_json("tool"));
  const fs::path file = p.home(".cursor/mcp.json");
  fs::create_directories(file.parent_path());
  if (!can_make_symlinks(p.root)) GTEST_SKIP() << "this system makes no symbolic links";
  fs::create_symlink(real, file);
  LogCapture log;
  EXPECT_TRUE(p.scan().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG Skipped unsafe or oversized MCP configuration: " + file.string(),
                             "INFO Discovered 0 local MCP server(s) across IDEs and coding clients"}));
}

TEST(McpScan, JudgesEntriesByTheirNoFollowMetadata) {
  // Junctions, other reparse tags and special files as Windows and Linux report them, laid
  // over a real valid file: only a reparse point that is no name surrogate is read.
  struct Case {
    const char* name;
    std::uint32_t attributes;
    std::uint32_t tag;
    bool read;
  };
  const std::vector<Case> cases = {
      {"symbolic link", file_attribute_reparse_point, reparse_tag_symlink, false},
      {"junction", file_attribute_reparse_point | file_attribute_directory, reparse_tag_mount_point, false},
      {"other reparse point", file_attribute_reparse_point | file_attribute_archive, 0x8000001B, true},
      {"pipe", file_attribute_reparse_point, reparse_tag_lx_fifo, false},
      {"directory", file_attribute_directory, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProfile p;
    const fs::path file = p.home(".cursor/mcp.json");
    write_file(file, one_server_json("tool"));
    platform::FakeFileInfo files(/*pass_through=*/true);
    FileMetadata metadata;
    metadata.attributes = c.attributes;
    metadata.reparse_tag = c.tag;
    metadata.size = fs::file_size(file);
    files.set_metadata(file, metadata);
    LogCapture log;
    EXPECT_EQ(scan_mcp_client_configs(p.folders, files).size(), c.read ? 1u : 0u);
    EXPECT_EQ(log.lines().size(), c.read ? 1u : 2u);
  }
}

TEST(McpScan, FindsServersUnderEveryMapAndUnderProjects) {
  TempProfile p;
  write_file(p.home(".claude.json"), R"({
    "mcpServers": {"same": {"command": "npx"}, "remote": {"url": "https://mcp.example.com/sse"}},
    "servers": {"same": {"command": "npx"}, "other": {"command": "uvx"}},
    "context_servers": {"ctx": {"command": "/usr/bin/ctx"}},
    "projects": {
      "/b": {"mcpServers": {"p2": {"command": "p2"}}},
      "/a": {"mcpServers": {"p1": {"command": "p1"}}, "servers": {"p1s": {"serverUrl": "http://127.0.0.1:9000/x"}}},
      "/c": "not an object"
    }
  })");
  // A server whose host is written beyond ASCII is listed by its ASCII origin.
  write_file(p.home(".cursor/mcp.json"),
             "{\"mcpServers\": {\"same\": {\"command\": \"npx\"}, \"intl\": {\"url\": \"https://B\xC3\xBC" "cher.example/mcp\"}}}");
  write_file(p.home(".codex/config.toml"), R"(
[mcp_servers.docs]
url = "https://docs.example.com/mcp"
httpUrl = "https://ignored.example.com"

[mcp_servers.fetch]
httpUrl = "https://only-http-url.example.com"

[projects."/x".mcp_servers.hidden]
command = "hidden"
)");
  write_file(p.folders.program_files.value() / "ClaudeCode/managed-mcp.json",
             R"({"mcpServers": {"corp": {"command": "corp"}}, "projects": {"/m": {"mcpServers": {"mp": {"command": "mp"}}}}})");

  const std::vector<DiscoveredServer> expected = {
      server("intl", "cursor", std::nullopt, "https://xn--bcher-kva.example"),
      server("same", "cursor", "npx", std::nullopt),
      server("remote", "claude-code", std::nullopt, "https://mcp.example.com"),
      server("same", "claude-code", "npx", std::nullopt),
      server("other", "claude-code", "uvx", std::nullopt),
      server("ctx", "claude-code", "ctx", std::nullopt),
      server("p1", "claude-code", "p1", std::nullopt, "project"),
      server("p1s", "claude-code", std::nullopt, "http://127.0.0.1:9000", "project"),
      server("p2", "claude-code", "p2", std::nullopt, "project"),
      server("docs", "codex", std::nullopt, "https://docs.example.com"),
      server("corp", "claude-code-managed", "corp", std::nullopt, "managed"),
      server("mp", "claude-code-managed", "mp", std::nullopt, "project"),
  };
  EXPECT_EQ(describe(p.scan()), describe(expected));
}

TEST(McpScan, StopsReadingFilesAtFiveHundredRecords) {
  TempProfile p;
  nlohmann::json config;
  for (std::string_view map : {"mcpServers", "servers", "context_servers"}) {
    for (int i = 0; i < 250; ++i) {
      config[std::string(map)][std::string(map) + std::to_string(1000 + i)] = {{"command", "tool"}};
    }
  }
  write_file(p.home(".cursor/mcp.json"), config.dump());
  write_file(p.home(".claude.json"), one_server_json("tool"));
  platform::FakeFileInfo files(/*pass_through=*/true);
  const auto servers = scan_mcp_client_configs(p.folders, files);
  ASSERT_EQ(servers.size(), 500u);
  EXPECT_EQ(servers.front().name, "mcpServers1000");
  EXPECT_EQ(servers[249].name, "mcpServers1249");
  EXPECT_EQ(servers[250].name, "servers1000");
  EXPECT_EQ(servers.back().name, "servers1249");
  // Nothing after the first file was even looked at.
  const auto calls = files.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, p.home(".cursor/mcp.json"));
}

TEST(McpScan, CountsDuplicatesTowardsTheStopButKeepsUniqueRecords) {
  // 600 records of which 599 are duplicates: the count that stops the scan includes them.
  TempProfile p;
  nlohmann::json config;
  for (int project = 0; project < 200; ++project) {
    config["projects"]["/p" + std::to_string(project)]["mcpServers"]["same"] = {{"command", "tool"}};
    config["projects"]["/p" + std::to_string(project)]["servers"]["same"] = {{"command", "tool"}};
    config["projects"]["/p" + std::to_string(project)]["context_servers"]["same"] = {{"command", "tool"}};
  }
  write_file(p.home(".cursor/mcp.json"), config.dump());
  write_file(p.home(".claude.json"), one_server_json("tool"));
  EXPECT_EQ(describe(p.scan()), describe({server("same", "cursor", "tool", std::nullopt, "project")}));
}

TEST(McpScan, FindsNothingAndLogsNothingWithoutAProfile) {
  LogCapture log;
  EXPECT_TRUE(scan_mcp_client_configs({std::nullopt, fs::path("/r"), fs::path("/p")}, platform::system_file_info()).empty());
  EXPECT_TRUE(log.lines().empty());
}

// ---- one server map ----

TEST(McpScan, TurnsEntriesIntoRecordsByTheirMembers) {
  struct Case {
    const char* name;
    nlohmann::json entry;
    std::optional<std::string> command;
    std::optional<std::string> url;
  };
  const std::string long_command = "C:\\" + std::string(1021, 'a');  // 1024 bytes
  const std::vector<Case> cases = {
      {"command path", {{"command", "C:\\Program Files\\nodejs\\npx.cmd"}}, "npx.cmd", std::nullopt},
      {"bare command", {{"command", "  uvx\t"}}, "uvx", std::nullopt},
      {"only httpUrl", {{"httpUrl", "https://h.example.com/mcp"}}, std::nullopt, "https://h.example.com"},
      {"ftp url blocks httpUrl", {{"url", "ftp://f.example.com"}, {"httpUrl", "https://h.example.com"}}, std::nullopt, std::nullopt},
      {"numeric url falls through", {{"url", 8080}, {"httpUrl", "https://h.example.com"}}, std::nullopt, "https://h.example.com"},
      {"serverUrl last", {{"serverUrl", "http://s.example.com"}}, std::nullopt, "http://s.example.com"},
      {"url wins over serverUrl", {{"url", "http://u.example.com"}, {"serverUrl", "http://s.example.com"}}, std::nullopt, "http://u.example.com"},
      {"both", {{"command", "node"}, {"url", "https://b.example.com"}}, "node", "https://b.example.com"},
      {"blank command with url", {{"command", " \t "}, {"url", "https://b.example.com"}}, std::nullopt, "https://b.example.com"},
      {"1024-byte command", {{"command", long_command}}, std::string(256, 'a'), std::nullopt},
      {"1025-byte command with url", {{"command", long_command + "b"}, {"url", "https://b.example.com"}}, std::nullopt, "https://b.example.com"},
      {"command not a string", {{"command", {"npx"}}, {"url", "https://b.example.com"}}, std::nullopt, "https://b.example.com"},
      {"neither", {{"command", "C:\\"}, {"url", "mailto:x@example.com"}}, std::nullopt, std::nullopt},
      {"not an object", "npx", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveredServerList records;
    collect_json_mcp_servers({{"mcpServers", {{"s", c.entry}}}}, "cursor", "user", records);
    if (!c.command && !c.url) {
      EXPECT_TRUE(records.records().empty()) << describe(records.records());
    } else {
      EXPECT_EQ(describe(records.records()), describe({server("s", "cursor", c.command, c.url)}));
    }
  }
}

TEST(McpScan, NamesServersBySanitisedKeysAndVisitsTheSmallest250) {
  DiscoveredServerList records;
  nlohmann::json map;
  map[" \x01\t "] = {{"command", "x"}};          // nothing left of the key
  map["a\x01\x7f  b\xC2\x85 c"] = {{"command", "x"}};  // controls and white space runs
  map[std::string(200, 'k')] = {{"command", "x"}};
  collect_json_mcp_servers({{"servers", map}}, "zed", "user", records);
  std::vector<std::string> names;
  for (const auto& r : records.records()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a b c", std::string(128, 'k')}));

  // 260 entries: those with the 250 smallest keys (byte order).
  nlohmann::json many;
  for (int i = 0; i < 260; ++i) many["s" + std::to_string(100 + i)] = {{"command", "x"}};
  DiscoveredServerList capped;
  collect_json_mcp_servers({{"mcpServers", many}}, "zed", "user", capped);
  ASSERT_EQ(capped.records().size(), 250u);
  EXPECT_EQ(capped.records().front().name, "s100");
  EXPECT_EQ(capped.records().back().name, "s349");
}

TEST(McpScan, ReadsCodexEntriesByTheirCommandAndUrlOnly) {
  const auto document = toml::parse(R"(
mcp_servers.plain = "not a table"
[mcp_servers.local]
command = "C:/tools/run.exe"
[mcp_servers.inline_remote]
url = "https://user:pw@r.example.com:8443/path?q#f"
[mcp_servers.http_only]
httpUrl = "https://h.example.com"
[mcp_servers."   "]
command = "x"
)");
  DiscoveredServerList records;
  collect_toml_mcp_servers(document, records);
  EXPECT_EQ(describe(records.records()), describe({
                                             server("inline_remote", "codex", std::nullopt, "https://r.example.com:8443"),
                                             server("local", "codex", "run.exe", std::nullopt),
                                         }));
}

// ---- the text rules ----

TEST(McpScanText, SanitisesNamesAndCutsAfterJoining) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  hello   world  ", 128, "hello world"},
      {std::string("a\0b", 3), 128, "a b"},
      {"tab\tnew\nline", 128, "tab new line"},
      {"\xC2\x9F" "x\xE2\x80\x83y\xE3\x80\x80", 128, "x y"},  // C1 control, em space, ideographic space
      {"ab cd", 3, "ab "},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {"\x01\x02 \x7F", 128, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_scanned_text(c.in, c.max), c.out) << c.in;
}

TEST(McpScanText, SummarisesCommandsAsWindowsFileNames) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"npx", "npx"},
      {"C:\\Program Files\\nodejs\\npx.cmd", "npx.cmd"},
      {"/usr/local/bin/uvx", "uvx"},
      {"C:\\tools\\server\\", "server"},
      {"C:\\tools\\..", std::nullopt},
      {"tools/.", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\\\server\\share\\bin\\tool.exe", "tool.exe"},
      {"D:tool.exe", "tool.exe"},
      {"C:\\my  tools\\a\tb.exe", "a b.exe"},
      {"   ", std::nullopt},
      {std::string(1025, 'x'), std::nullopt},
      {"  " + std::string(1024, 'x') + "  ", std::string(256, 'x')},
  };
  for (const auto& [in, out] : cases) {
    std::optional<std::string_view> view;
    if (in) view = *in;
    EXPECT_EQ(summarize_server_command(view), out) << in.value_or("<none>");
  }
}

TEST(McpScanText, SummarisesUrlsAsTheirOrigins) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://user:secret@mcp.example.com:8443/v1/sse?token=x#frag", "https://mcp.example.com:8443"},
      {"https://mcp.example.com:443/", "https://mcp.example.com"},
      {"  HTTP://MCP.Example.COM:80/a  ", "http://mcp.example.com"},
      {"http://[::1]:3000/mcp", "http://[::1]:3000"},
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC" "cher.example/mcp", "https://xn--bcher-kva.example"},
      {"https://B\xC3\x9C" "CHER\xEF\xBC\x8E" "Example:8443/mcp", "https://xn--bcher-kva.example:8443"},
      {"https://xn--abc-.example/mcp", std::nullopt},
      {"ftp://files.example.com", std::nullopt},
      {"file:///C:/mcp", std::nullopt},
      {"mcp.example.com/sse", std::nullopt},
      {"https://", std::nullopt},
      {"https://h.example.com/" + std::string(4096 - 22, 'p'), "https://h.example.com"},  // 4096 bytes
      {"https://h.example.com/" + std::string(4097 - 22, 'p'), std::nullopt},
      {" https://h.example.com/" + std::string(4096 - 22, 'p'), std::nullopt},  // measured before trimming
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(summarize_server_url(in), out) << in.substr(0, 80);
  EXPECT_EQ(summarize_server_url(std::nullopt), std::nullopt);
}

// ---- the cache ----

TEST(McpInventoryCache, EncodesRecordsInTheirFixedForm) {
  EXPECT_EQ(encode_discovered_servers({}), "[]");
  EXPECT_EQ(encode_discovered_servers(std::vector{server("a", "cursor", "npx", std::nullopt),
                                                  server("b\"", "vscode", std::nullopt, "https://x.example", "project")}),
            R"([{"name":"a","client":"cursor","command":"npx","url":null,"scope":"user"},)"
            R"({"name":"b\"","client":"vscode","command":null,"url":"https://x.example","scope":"project"}])");
}

TEST(McpInventoryCache, RaisesTheSignalOnlyWhenTheListChanged) {
  const SteadyTime t0{};
  const std::vector<DiscoveredServer> ab = {server("a", "cursor", "npx", std::nullopt),
                                            server("b", "cursor", std::nullopt, "https://b.example")};
  const std::vector<DiscoveredServer> ba = {ab[1], ab[0]};
  std::vector<DiscoveredServer> ab_moved = ab;
  ab_moved[1].url = "https://b.example:8443";

  McpInventoryCell cell;
  struct Step {
    const char* name;
    std::vector<DiscoveredServer> servers;
    bool raises;
  };
  const std::vector<Step> steps = {
      {"first store, nothing found", {}, true},
      {"still nothing", {}, false},
      {"two servers", ab, true},
      {"the same two", ab, false},
      {"swapped", ba, true},
      {"swapped back", ab, true},
      {"one origin changed", ab_moved, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    const SteadyTime now = t0 + std::chrono::seconds(60 * i);
    StatusChangeNotifier signal;
    update_mcp_inventory_cache(cell, steps[i].servers, now, signal);
    EXPECT_EQ(signal.notifier.has_pending_wakeup(), steps[i].raises);
    const auto cached = cell.get();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->scanned_at, now);  // renewed on every store
    EXPECT_EQ(describe(cached->servers), describe(steps[i].servers));
  }
}

// ---- the scanner task on the virtual clock ----

struct ScannerHarness {
  std::unique_ptr<Runtime> rt = Runtime::current_thread(1).value();
  VirtualClock clock;
  SteadyTime start = clock.steady_now();
  McpInventoryCell cell;

  std::atomic<int> scans{0};
  std::function<std::vector<DiscoveredServer>(int)> scan_body = [](int) { return std::vector<DiscoveredServer>{}; };
  struct Store {
    std::chrono::seconds at;
    bool raised;
  };
  std::vector<Store> stores;

  ScannerHarness() { clock.set_settle([this] { rt->run_until_idle(); }); }

  void spawn() {
    spawn_detached(*rt, run_mcp_inventory_scanner(McpInventoryScanner{
                            .clock = clock,
                            .scan = [this] { return scan_body(++scans); },
                            .store =
                                [this](std::vector<DiscoveredServer> servers) {
                                  StatusChangeNotifier signal;
                                  update_mcp_inventory_cache(cell, std::move(servers), clock.steady_now(), signal);
                                  stores.push_back({elapsed(), signal.notifier.has_pending_wakeup()});
                                },
                        }));
  }

  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start);
  }

  // Runs the runtime until `done` holds; the scan itself runs on the blocking pool's thread.
  void pump_until(const std::function<bool()>& done) { ASSERT_TRUE(testing::pump_until(*rt, done)); }
};

TEST(McpInventoryScanner, ScansAtOnceThenEveryMinuteAndSignalsOnlyChanges) {
  ScannerHarness h;
  h.scan_body = [](int n) {
    std::vector<DiscoveredServer> servers;
    if (n >= 3) servers.push_back(server("a", "cursor", "npx", std::nullopt));
    return servers;
  };
  h.spawn();
  h.pump_until([&] { return h.stores.size() == 1; });
  h.clock.advance(59s);
  h.rt->run_until_idle();
  EXPECT_EQ(h.scans.load(), 1);
  for (int i = 2; i <= 4; ++i) {
    h.clock.advance(i == 2 ? 1s : 60s);
    h.pump_until([&] { return h.stores.size() == static_cast<std::size_t>(i); });
  }
  ASSERT_EQ(h.stores.size(), 4u);
  EXPECT_EQ(h.stores[0].at, 0s);
  EXPECT_EQ(h.stores[1].at, 60s);
  EXPECT_EQ(h.stores[2].at, 120s);
  EXPECT_EQ(h.stores[3].at, 180s);
  // Empty at first (a change from nothing), empty again, one server, the same server.
  EXPECT_TRUE(h.stores[0].raised);
  EXPECT_FALSE(h.stores[1].raised);
  EXPECT_TRUE(h.stores[2].raised);
  EXPECT_FALSE(h.stores[3].raised);
  EXPECT_EQ(h.cell.get()->scanned_at, h.start + 180s);
}

TEST(McpInventoryScanner, WaitsForASlowScanAndThenTicksAtOnce) {
  ScannerHarness h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h.scan_body = [released](int n) {
    if (n == 2) released.wait();
    return std::vector<DiscoveredServer>{};
  };
  h.spawn();
  h.pump_until([&] { return h.stores.size() == 1; });
  h.clock.advance(60s);
  h.pump_until([&] { return h.scans.load() == 2; });
  // The scan runs past two more due ticks: no second scan starts meanwhile.
  h.clock.advance(100s);
  h.rt->run_until_idle();
  EXPECT_EQ(h.scans.load(), 2);
  release.set_value();
  // The late tick fires as soon as the scan is stored, and the next one a full period later.
  h.pump_until([&] { return h.stores.size() == 3; });
  EXPECT_EQ(h.stores[1].at, 160s);
  EXPECT_EQ(h.stores[2].at, 160s);
  h.clock.advance(59s);
  h.rt->run_until_idle();
  EXPECT_EQ(h.scans.load(), 3);
  h.clock.advance(1s);
  h.pump_until([&] { return h.stores.size() == 4; });
  EXPECT_EQ(h.stores[3].at, 220s);
}

TEST(McpInventoryScanner, KeepsTheCacheWhenAScanFails) {
  ScannerHarness h;
  h.scan_body = [](int n) -> std::vector<DiscoveredServer> {
    if (n == 2) throw std::runtime_error("the disk went away");
    return {server("a", "cursor", "npx", std::nullopt)};
  };
  LogCapture log;
  h.spawn();
  h.pump_until([&] { return h.stores.size() == 1; });
  h.clock.advance(60s);
  h.pump_until([&] { return h.scans.load() == 2; });
  h.pump_until([&] { return !log.lines().empty(); });
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN MCP inventory scan did not complete: the disk went away"});
  EXPECT_EQ(h.stores.size(), 1u);
  EXPECT_EQ(h.cell.get()->scanned_at, h.start);
  // The next tick scans again; the same list renews the time without a signal.
  h.clock.advance(60s);
  h.pump_until([&] { return h.stores.size() == 2; });
  EXPECT_EQ(h.stores[1].at, 120s);
  EXPECT_FALSE(h.stores[1].raised);
  EXPECT_EQ(h.cell.get()->scanned_at, h.start + 120s);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(McpInventoryScanner, FillsTheApplicationStateOfTheShellAndRaisesTheProcessSignal) {
  auto shell = testing::FakeShell::create();
  AppState cells = testing::core_app_state();
  cells.mcp_inventory = std::make_shared<Locked<std::optional<McpInventoryCache>>>();
  manage_app_state(*shell, cells);
  const AppState& state = get_app_state(shell);
  ASSERT_FALSE(init_status_change_notifier().notifier.has_pending_wakeup());

  spawn_detached(shell->runtime(), run_mcp_inventory_scanner(shell->handle()));
  // The first pass scans this machine's own client files (read only) at once.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!state.mcp_inventory->get() && std::chrono::steady_clock::now() < give_up) {
    shell->settle();
    std::this_thread::yield();
  }
  const auto cached = state.mcp_inventory->get();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->scanned_at, shell->clock().steady_now());
  EXPECT_LE(cached->servers.size(), 500u);
  EXPECT_TRUE(init_status_change_notifier().notifier.has_pending_wakeup());
}

}  // namespace
}  // namespace tessaryn
