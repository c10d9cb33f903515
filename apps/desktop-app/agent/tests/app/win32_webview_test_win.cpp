// The Windows shell's web view: the loader's search of the registry, the window's line when no
// runtime is installed, and the whole page path against a fake runtime library of our own
// (testing/fake_webview2), registered in this Wine prefix as an installed runtime so the real
// loader finds, loads and calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "platform/known_folders.hpp"
#include "shell/app_pages.hpp"
#include "shell/win32_shell_win.hpp"
#include "shell/win32_webview2_loader_win.hpp"
#include "shell/win32_webview_win.hpp"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

// ---- registrations in this prefix ----

constexpr std::size_t stable = 0;
// Channel indexes into win32::webview2_channels. The search cases use stable and beta to choose
// which channel key a registration is written under and which channel name the loader should
// report.
constexpr std::size_t beta = 1;

// Appends the channel's name to the client-state key prefix. Reads, writes and deletes of test
// registrations all build their key here, so each lands on the key the loader searches.
std::wstring channel_key(std::size_t channel) {
  return std::wstring(win32::webview2_client_state_key) + std::wstring(win32::webview2_channels[channel]);
}

HKEY root_of(bool per_user) { return per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Returns the EBWebView string held by one channel's key under the chosen root, or nullopt when
// the key or the value is absent. foreign_runtime uses it to tell this test's registrations from
// any others.
std::optional<std::wstring> registered_value(bool per_user, std::size_t channel) {
  HKEY key = nullptr;
  // KEY_WOW64_32KEY opens the 32-bit registry view. Registration writes in the same view, and
  // TheMachineRegistrationIsReadInThe32BitView shows the loader reads the per-machine value there
  // too.
  if (RegOpenKeyExW(root_of(per_user), channel_key(channel).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The buffer starts zeroed and the size handed to the query leaves its last wchar_t unused. A
  // value stored without a terminating null therefore still ends in one when it is turned into a
  // wstring.
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  const LSTATUS status = RegQueryValueExW(key, L"EBWebView", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes);
  // The key is closed before the status is checked, so a failed query does not leave it open.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer);
}

// One registration, removed again with its key.
class Registration {
 public:
  // Creates or opens the channel key in the 32-bit view and stores the folder as REG_SZ. ok_ is
  // true only when both steps succeed, which is why every test asserts ok() before searching.
  Registration(bool per_user, std::size_t channel, const std::wstring& folder) : per_user_(per_user), channel_(channel) {
    HKEY key = nullptr;
    ok_ = RegCreateKeyExW(root_of(per_user), channel_key(channel).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                          nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (!ok_) return;
    // The byte count includes the terminating null. A folder of 10 characters is stored as (10 +
    // 1) * 2 = 22 bytes.
    ok_ = RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                         static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Deletes the channel key whether or not construction succeeded. Once a Registration goes out of
  // scope, the next case starts without that channel registered under that root.
  ~Registration() { RegDeleteKeyExW(root_of(per_user_), channel_key(channel_).c_str(), KEY_WOW64_32KEY, 0); }
  bool ok() const { return ok_; }

 private:
  bool per_user_;
  std::size_t channel_;
  // Defaults to false, so an early return after a failed create still reports failure.
  bool ok_ = false;
};

// Folders shaped as the runtime installs itself: <root>\<version>\EBWebView\<arch>\the library,
// the library being our fake. One set per test process: a loaded library stays loaded.
struct RuntimeFolders {
  fs::path root;
  fs::path x64;        // holds EBWebView\x64\EmbeddedBrowserWebView.dll
  fs::path x86_only;   // holds only EBWebView\x86\...
  fs::path missing;    // does not exist
  // True only when the copies succeeded and the x64 library is present. SKIP_UNLESS_CLEAN_PREFIX
  // skips the test when it is false.
  bool ready = false;
};

// Returns the directory of the running test executable. The fake runtime library is expected to
// sit beside it, and it is copied from there.
fs::path own_folder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

const RuntimeFolders& runtime_folders() {
  // A function-local static, so the lambda runs once, on the first call, and every later test
  // receives the same folders.
  static const RuntimeFolders folders = [] {
    RuntimeFolders made;
    // Each filesystem call clears error on success and sets it on failure. `!error` therefore
    // reflects only the last copy, and the exists check covers the x64 copy separately.
    std::error_code error;
    // The process id keeps concurrent runs apart. The fixed prefix is the marker foreign_runtime
    // uses to recognise registrations left behind by earlier runs.
    made.root = fs::temp_directory_path(error) / ("tessaryn-webview2-test-" + std::to_string(GetCurrentProcessId()));
    made.x64 = made.root / "120.0.2210.91";
    made.x86_only = made.root / "119.0.2151.44";
    // This folder is never created, so a registration naming it points at no folder on disk.
    made.missing = made.root / "118.0.0.0";
    const fs::path library = own_folder() / "EmbeddedBrowserWebView.dll";
    fs::create_directories(made.x64 / "EBWebView" / "x64", error);
    // Only the x86 architecture folder is made under x86_only. A search asking for x64 finds no
    // library in that version folder, while a search asking for x86 does.
    fs::create_directories(made.x86_only / "EBWebView" / "x86", error);
    fs::copy_file(library, made.x64 / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  fs::copy_options::overwrite_existing, error);
    fs::copy_file(library, made.x86_only / "EBWebView" / "x86" / "EmbeddedBrowserWebView.dll",
                  fs::copy_options::overwrite_existing, error);
    made.ready = !error && fs::exists(made.x64 / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    return made;
  }();
  return folders;
}

// A runtime registered here that is not ours would be touched by these tests: they skip instead.
// Registrations left by an earlier run of this test (its folders are gone) are removed.
std::optional<std::string> foreign_runtime() {
  // Checks every channel, per machine first and then per user. Stale test entries are deleted and
  // the scan goes on. The first value without the marker stops the scan and becomes the skip
  // reason.
  for (std::size_t channel = 0; channel < win32::webview2_channels.size(); ++channel) {
    for (bool per_user : {false, true}) {
      auto value = registered_value(per_user, channel);
      if (!value) continue;
      // Any value containing the marker came from a run of this test. No Registration of the
      // current run is alive at this point, so deleting the key touches only leftovers.
      if (value->find(L"tessaryn-webview2-test-") != std::wstring::npos) {
        RegDeleteKeyExW(root_of(per_user), channel_key(channel).c_str(), KEY_WOW64_32KEY, 0);
        continue;
      }
      return "A WebView2 runtime is registered on this system; the test leaves it alone.";
    }
  }
  return std::nullopt;
}

// This is a macro rather than a function because GTEST_SKIP returns from the function that invokes
// it, here the test body or SetUp. The do/while(false) wrapper makes it act as a single statement
// after an if.
#define SKIP_UNLESS_CLEAN_PREFIX()                                              \
  do {                                                                          \
    if (auto foreign = foreign_runtime()) GTEST_SKIP() << *foreign;             \
    if (!runtime_folders().ready) GTEST_SKIP() << "The runtime folders could not be made."; \
  } while (false)

// One registration to write: the root, the channel index and the folder stored as its value.
struct SearchEntry {
  bool per_user;
  std::size_t channel;
  std::wstring folder;
};
// The result a case expects. The channel index is compared against the channel name the loader
// returns.
struct SearchFound {
  std::wstring folder;
  bool per_user;
  std::size_t channel;
};
struct SearchCase {
  const char* name;
  std::vector<SearchEntry> registered;
  // nullopt means the search must find no runtime at all.
  std::optional<SearchFound> found;
};

// Registers each case's entries, searches with `registrations`, and removes them again.
void expect_search(const std::vector<SearchCase>& cases, win32::RuntimeRegistrations registrations) {
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The registrations are held by unique_ptr because Registration cannot be copied. The vector
    // is destroyed at the end of each iteration, so the keys are deleted before the next case
    // registers its own.
    std::vector<std::unique_ptr<Registration>> registered;
    for (const SearchEntry& entry : c.registered) {
      registered.push_back(std::make_unique<Registration>(entry.per_user, entry.channel, entry.folder));
      // A failed assertion returns from expect_search and skips the remaining cases, but the
      // registrations already made are still removed by their destructors.
      ASSERT_TRUE(registered.back()->ok());
    }
    // Called without an architecture. The library path expected below shows this default resolves
    // to the x64 folder.
    auto runtime = win32::find_webview2_runtime(registrations);
    ASSERT_EQ(runtime.has_value(), c.found.has_value());
    // Both sides are empty here, so a case that expects nothing has already passed.
    if (!runtime) continue;
    EXPECT_EQ(runtime->version_folder.wstring(), c.found->folder);
    EXPECT_EQ(runtime->per_user, c.found->per_user);
    EXPECT_EQ(runtime->channel, win32::webview2_channels[c.found->channel]);
    // The library is derived from the version folder:
    // <version>\EBWebView\x64\EmbeddedBrowserWebView.dll.
    EXPECT_EQ(runtime->library, fs::path(c.found->folder) / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  }
}

TEST(WebView2Loader, SearchesChannelsMachineThenUserForTheProcessArchitecture) {
  SKIP_UNLESS_CLEAN_PREFIX();
  const auto& folders = runtime_folders();
  const std::wstring x64 = folders.x64.wstring();
  const std::wstring x86_only = folders.x86_only.wstring();
  const std::wstring missing = folders.missing.wstring();
  // Reading the cases: a missing or relative folder, an empty value, or a folder holding only x86
  // is passed over. A user stable entry beats a machine beta entry, so channel order outranks
  // machine-before-user. A beta entry is used only when no stable entry qualifies.
  expect_search(
      {
          {"nothing registered", {}, std::nullopt},
          {"per machine", {{false, stable, x64}}, SearchFound{x64, false, stable}},
          {"per user", {{true, stable, x64}}, SearchFound{x64, true, stable}},
          {"machine before user", {{true, stable, x86_only}, {false, stable, x64}}, SearchFound{x64, false, stable}},
          {"a value naming no folder falls through to the user's",
           {{false, stable, missing}, {true, stable, x64}},
           SearchFound{x64, true, stable}},
          {"a value naming no folder", {{false, stable, missing}}, std::nullopt},
          {"a relative value", {{false, stable, L"120.0.2210.91"}}, std::nullopt},
          {"an empty value", {{true, stable, L""}}, std::nullopt},
          {"only another architecture's folder", {{false, stable, x86_only}}, std::nullopt},
          {"a preview channel when the runtime is missing", {{true, beta, x64}}, SearchFound{x64, true, beta}},
          {"the runtime before a preview channel",
           {{false, beta, x64}, {true, stable, x64}},
           SearchFound{x64, true, stable}},
      },
      win32::RuntimeRegistrations::machine_then_user);

  // The folder follows the architecture asked for.
  Registration x86(false, stable, x86_only);
  // Registers only the x86-only folder per machine, to show that the explicit architecture
  // argument picks the EBWebView subfolder.
  ASSERT_TRUE(x86.ok());
  EXPECT_FALSE(win32::find_webview2_runtime(win32::RuntimeRegistrations::machine_then_user, L"x64"));
  auto found = win32::find_webview2_runtime(win32::RuntimeRegistrations::machine_then_user, L"x86");
  ASSERT_TRUE(found);
  // Asking for x86 yields the library under EBWebView\x86 of the same version folder.
  EXPECT_EQ(found->library, folders.x86_only / "EBWebView" / "x86" / "EmbeddedBrowserWebView.dll");
}

// machine_only never reads the per-user root. A machine entry naming a missing folder ends the
// search instead of falling back to a user entry, yet a machine beta entry is still found.
TEST(WebView2Loader, AnElevatedProcessTakesPerMachineRegistrationsOnly) {
  SKIP_UNLESS_CLEAN_PREFIX();
  const auto& folders = runtime_folders();
  const std::wstring x64 = folders.x64.wstring();
  const std::wstring missing = folders.missing.wstring();
  expect_search(
      {
          {"per user only", {{true, stable, x64}}, std::nullopt},
          {"machine and user", {{true, stable, x64}, {false, stable, x64}}, SearchFound{x64, false, stable}},
          {"a machine value naming no folder does not fall through to the user's",
           {{false, stable, missing}, {true, stable, x64}},
           std::nullopt},
          {"a preview channel per machine before the runtime per user",
           {{true, stable, x64}, {false, beta, x64}},
           SearchFound{x64, false, beta}},
      },
      win32::RuntimeRegistrations::machine_only);
}

TEST(WebView2Loader, TheMachineRegistrationIsReadInThe32BitView) {
  SKIP_UNLESS_CLEAN_PREFIX();
  // Where a 64-bit system keeps the per-machine registration of the 32-bit installer.
  const std::wstring physical = L"Software\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\" +
                                std::wstring(win32::webview2_channels[stable]);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, physical.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring folder = runtime_folders().x64.wstring();
  RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  // Uses the default mode and architecture. The key is deleted before any assertion, so a failing
  // check leaves no registration behind.
  auto runtime = win32::find_webview2_runtime();
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, physical.c_str(), KEY_WOW64_64KEY, 0);
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->per_user);
  EXPECT_EQ(runtime->version_folder.wstring(), folder);
}

// ---- the shell with and without a runtime ----

bool webview_windows_available() {
  // Tries once to create a small top-level window and caches whether that worked. Tests that need
  // real windows skip on hosts where creation fails.
  static const bool available = [] {
    return static_cast<bool>(win32::Win32Window::create(WindowSpec{"probe", "index.html", "probe", 10, 10}, nullptr, {}));
  }();
  return available;
}

const AppContext& context() {
  // Built once and shared by every test. A test that needs a changed context copies it, as the
  // throwing-asset case does.
  static const AppContext made = build_app_context();
  return made;
}

// A creation failure is reported through EXPECT_TRUE with the shell's error text, while the caller
// receives nullptr and asserts on it. Single-instance handling is switched off in the options.
std::shared_ptr<Win32Shell> make_webview_shell(ShellBuilder builder, const AppContext& app_context = context()) {
  auto created = Win32Shell::create(std::move(builder), app_context,
                                    Win32ShellOptions{{"tessaryn-desktop.exe"}, /*single_instance=*/false, {}});
  EXPECT_TRUE(created) << (created ? "" : created.error());
  return created ? created->shell : nullptr;
}

// Runs the thread's messages (the shell's loop work and the runtime's completions) until `done`.
bool pump_webview_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // Checked after draining, so a completion delivered in this round is seen before the time
    // limit is tested.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

// Drains the queue three times without waiting, so messages posted by handlers during an earlier
// round are also dispatched. Work that arrives later is not run.
void pump_pending() {
  MSG message{};
  for (int round = 0; round < 3; ++round) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

// Registers nothing and asserts the loader finds no runtime. Setup still runs once, every window
// shows the missing-runtime line, and emit, navigate and hide still succeed while the window URL
// follows the navigation.
TEST(Win32WebView, WithoutARuntimeTheWindowShowsOneLineAndTheShellRuns) {
  if (auto foreign = foreign_runtime()) GTEST_SKIP() << *foreign;
  if (!webview_windows_available()) GTEST_SKIP() << "Top-level windows cannot be created here.";
  ASSERT_FALSE(win32::find_webview2_runtime());
  int setups = 0;
  ShellBuilder builder;
  builder.setup = [&](const AppHandle&) -> Status {
    ++setups;
    return {};
  };
  auto shell = make_webview_shell(std::move(builder));
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->start({}));
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(shell->window_placeholder("main"), std::string(win32::webview_runtime_missing_line));
  EXPECT_EQ(win32::webview_runtime_missing_line, "The dashboard needs the Microsoft Edge WebView2 Runtime.");
  // Windows still show, hide and navigate; events and replies have no page to reach.
  EXPECT_TRUE(shell->create_window(WindowSpec{"blocked-app", "index.html?view=blocked", "Blocked", 300, 200}));
  EXPECT_EQ(shell->window_placeholder("blocked-app"), std::string(win32::webview_runtime_missing_line));
  EXPECT_TRUE(shell->emit("app-status", {{"a", 1}}));
  EXPECT_TRUE(shell->navigate_window("main", "index.html?view=blocked"));
  EXPECT_TRUE(shell->hide_window("main"));
  pump_pending();
  EXPECT_EQ(shell->window_url("main"), "index.html?view=blocked");
}

// The fake library's controls, reached in the copy the shell loaded.
struct FakeRuntime {
  // Each pointer is bound by load to one export of the fake library. A FakeRuntime returned by
  // load has every pointer set.
  int (*log)(char*, int) = nullptr;
  void (*reset)(HRESULT) = nullptr;
  int (*controller_for)(HWND) = nullptr;
  HRESULT (*page_message)(int, const wchar_t*, const wchar_t*, const wchar_t*) = nullptr;
  int (*navigation)(int, const wchar_t*, int) = nullptr;
  int (*new_window)(int, const wchar_t*) = nullptr;
  int (*request)(int, const wchar_t*, char*, int) = nullptr;
  void (*fail_responses)(int) = nullptr;

  static std::optional<FakeRuntime> load() {
    const fs::path library = runtime_folders().x64 / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    // LoadLibraryW on a path whose module is already loaded returns that module. The controls
    // therefore act on the same state the shell's loader uses rather than on a second copy.
    HMODULE module = LoadLibraryW(library.c_str());  // the shell's copy once it is loaded
    if (module == nullptr) return std::nullopt;
    FakeRuntime fake;
    auto find = [&](auto& slot, const char* name) {
      // Casting through void* converts the FARPROC to the exact function-pointer type of the slot,
      // taken from the slot's own declared type.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void*>(GetProcAddress(module, name)));
      return slot != nullptr;
    };
    // Any missing export makes load fail, so a test never holds a partly bound fake.
    if (!find(fake.log, "fake_webview2_log") || !find(fake.reset, "fake_webview2_reset") ||
        !find(fake.controller_for, "fake_webview2_controller_for") ||
        !find(fake.page_message, "fake_webview2_page_message") || !find(fake.navigation, "fake_webview2_navigation") ||
        !find(fake.new_window, "fake_webview2_new_window") || !find(fake.request, "fake_webview2_request") ||
        !find(fake.fail_responses, "fake_webview2_fail_responses")) {
      return std::nullopt;
    }
    return fake;
  }

  std::vector<std::string> lines() const {
    // A two-call pattern. The first call, with no buffer, gives the length the code reserves plus
    // one. The second fills the buffer, and its result trims the string, for example a
    // 40-character log into 41 slots resized to 40.
    std::string text(static_cast<std::size_t>(log(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<std::size_t>(log(text.data(), static_cast<int>(text.size()))));
    std::vector<std::string> out;
    std::istringstream stream(text);
    // Each newline-separated log entry becomes one element. has, starting and last all search this
    // list.
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // The newest line that starts with `prefix`, empty when there is none.
  std::string last(const std::string& prefix) const {
    auto all = starting(prefix);
    return all.empty() ? std::string() : all.back();
  }
  // Passes a 1 MiB buffer. A negative result means the shell did not answer the request, as
  // happens for URIs off the origin. The count is clamped to one less than the buffer size before
  // resizing.
  std::optional<std::string> serve(int controller, const std::wstring& uri) const {
    std::string buffer(1 << 20, '\0');
    const int n = request(controller, uri.c_str(), buffer.data(), static_cast<int>(buffer.size()));
    if (n < 0) return std::nullopt;
    buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size() - 1));
    return buffer;
  }
};

class Win32WebViewWithRuntime : public ::testing::Test {
 protected:
  // A test body runs only after these checks pass. The per-machine stable registration points the
  // shell's loader at the fake, and reset gives the fake a clean state with a success result. The
  // failing-environment test passes E_FAIL there instead.
  void SetUp() override {
    SKIP_UNLESS_CLEAN_PREFIX();
    if (!webview_windows_available()) GTEST_SKIP() << "Top-level windows cannot be created here.";
    registration_ = std::make_unique<Registration>(false, stable, runtime_folders().x64.wstring());
    ASSERT_TRUE(registration_->ok());
    fake_ = FakeRuntime::load();
    ASSERT_TRUE(fake_) << "The fake runtime library could not be loaded.";
    fake_->reset(S_OK);
  }

  // A shell whose main window's page is up; commands are answered by `invoke`.
  std::shared_ptr<Win32Shell> start_shell(InvokeHandler invoke = {}, WindowEventHandler window_event = {},
                                          const AppContext& app_context = context()) {
    ShellBuilder builder;
    builder.invoke = std::move(invoke);
    builder.window_event = std::move(window_event);
    auto shell = make_webview_shell(std::move(builder), app_context);
    if (!shell || !shell->start({})) return nullptr;
    return shell;
  }

  // Waits until the fake has a controller for the window's handle and that controller has logged a
  // navigate line. It returns the last id seen, which is 0 when no controller appeared within the
  // time limit.
  int controller_of(Win32Shell& shell, std::string_view label) {
    HWND window = shell.window_handle(label);
    int id = 0;
    pump_webview_until([&] {
      id = fake_->controller_for(window);
      // Log lines for a controller begin with "c<id> ", so controller 3's navigation lines start
      // with "c3 navigate ".
      return id != 0 && !fake_->starting("c" + std::to_string(id) + " navigate ").empty();
    });
    return id;
  }

  std::unique_ptr<Registration> registration_;
  std::optional<FakeRuntime> fake_;
};

TEST_F(Win32WebViewWithRuntime, TheLoaderCreatesTheEnvironmentAndTheShellConfiguresThePage) {
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  const int main = controller_of(*shell, "main");
  ASSERT_NE(main, 0) << ::testing::PrintToString(fake_->lines());
  // The prefix selects this controller's lines, keeping them apart from the lines of windows
  // created later.
  const std::string c = "c" + std::to_string(main) + " ";

  auto local = platform::known_folder(platform::KnownFolder::local_app_data);
  ASSERT_TRUE(local);
  const std::string folder = (*local / "com.tessaryn.desktop" / "WebView2").string();
  // The environment's user-data folder is expected under local app data, in
  // com.tessaryn.desktop\WebView2.
  EXPECT_TRUE(fake_->has("environment check=1 kind=0 options=null apartment=sta folder=" + folder))
      << ::testing::PrintToString(fake_->lines());
  EXPECT_EQ(shell->window_placeholder("main"), std::nullopt);

  for (const char* setting : {"setting IsScriptEnabled 1", "setting IsWebMessageEnabled 1",
                              "setting AreDefaultContextMenusEnabled 0", "setting AreDevToolsEnabled 0",
                              "setting IsStatusBarEnabled 0", "setting IsZoomControlEnabled 0"}) {
    EXPECT_TRUE(fake_->has(setting)) << setting;
  }
  EXPECT_TRUE(fake_->has(c + "filter http://tessaryn-app.localhost/* 0"));
  EXPECT_TRUE(fake_->has(c + "navigate http://tessaryn-app.localhost/index.html"));
  RECT client{};
  GetClientRect(shell->window_handle("main"), &client);
  // The controller's bounds must match the window's client rectangle, origin included.
  EXPECT_TRUE(fake_->has(c + "bounds 0 0 " + std::to_string(client.right) + " " + std::to_string(client.bottom)));
  EXPECT_FALSE(fake_->starting(c + "visible ").empty());
  // Lines starting with "unexpected " stay empty only while the shell uses the fake as these tests
  // expect. The list is printed when the check fails.
  EXPECT_TRUE(fake_->starting("unexpected ").empty()) << ::testing::PrintToString(fake_->starting("unexpected "));

  // Window calls reach the controller; a navigation asked by the agent goes to the http form.
  ASSERT_TRUE(shell->hide_window("main"));
  // The relative URL is turned into the http origin form with its query kept verbatim. %20 is not
  // decoded.
  ASSERT_TRUE(shell->navigate_window("main", "index.html?view=blocked&app=A%20B"));
  pump_pending();
  // last is used because earlier visible lines from showing the window stay in the log.
  EXPECT_EQ(fake_->last(c + "visible "), c + "visible 0");
  EXPECT_TRUE(fake_->has(c + "navigate http://tessaryn-app.localhost/index.html?view=blocked&app=A%20B"));
}

TEST_F(Win32WebViewWithRuntime, FilesAreServedFromMemoryWithTheirTypeAndThePagePolicy) {
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  const int main = controller_of(*shell, "main");
  ASSERT_NE(main, 0);

  // A request for "/" is answered with the entry page and the policy computed for the "/" path.
  // Headers end at the first blank line.
  auto entry = fake_->serve(main, L"http://tessaryn-app.localhost/");
  ASSERT_TRUE(entry);
  const std::string entry_head = "200 OK\nContent-Type: text/html; charset=utf-8\nContent-Security-Policy: " +
                                 page_content_security_policy(context(), "/") +
                                 "\nX-Content-Type-Options: nosniff\n\n";
  ASSERT_TRUE(entry->starts_with(entry_head)) << entry->substr(0, 400);
  EXPECT_NE(entry->find("<div id=\"root\"></div>"), std::string::npos);

  std::size_t scripts = 0;
  for (const EmbeddedAsset& asset : context().assets) {
    if (!asset.path.ends_with(".js")) continue;
    ++scripts;
    // The ?v=1 query is added to show that a query string does not stop the asset from being
    // found.
    auto script = fake_->serve(main, L"http://tessaryn-app.localhost" + std::wstring(asset.path.begin(), asset.path.end()) +
                                         L"?v=1");
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->starts_with("200 OK\nContent-Type: text/javascript; charset=utf-8\n")) << asset.path;
    EXPECT_NE(script->find("\nX-Content-Type-Options: nosniff\n\n"), std::string::npos);
    // The body begins after the first "\n\n", so its length is the total size minus that position
    // minus 2. It must equal the asset's stored size.
    EXPECT_EQ(script->size() - script->find("\n\n") - 2, asset.size) << asset.path;
  }
  // The check relies on the embedded assets holding exactly one script.
  EXPECT_EQ(scripts, 1u);

  auto missing = fake_->serve(main, L"http://tessaryn-app.localhost/nothing-here.js");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("404 Not Found\nContent-Type: text/plain\nContent-Security-Policy: "));
  EXPECT_NE(missing->find("X-Content-Type-Options: nosniff"), std::string::npos);
  // Requests off the origin are not ours to answer.
  EXPECT_EQ(fake_->serve(main, L"http://tessaryn-app.localhost:8080/index.html"), std::nullopt);
  EXPECT_EQ(fake_->serve(main, L"https://example.com/index.html"), std::nullopt);
}

TEST_F(Win32WebViewWithRuntime, ARequestOnTheOriginThatCannotBeServedGetsTheErrorAnswer) {
  // The fixed error answer, with a policy of default-src 'none' and an empty body.
  const std::string failed = "500 Internal Server Error\nContent-Type: text/plain\nContent-Security-Policy: "
                             "default-src 'none'\nX-Content-Type-Options: nosniff\n\n";
  // The page's answer cannot be made: the error answer made beforehand goes instead, and the
  // next request is served again.
  {
    auto shell = start_shell();
    ASSERT_TRUE(shell);
    const int main = controller_of(*shell, "main");
    ASSERT_NE(main, 0);
    // fail_responses(1) makes one response creation fail. That request gets the error answer, and
    // the following request is served normally again.
    fake_->fail_responses(1);
    EXPECT_EQ(fake_->serve(main, L"http://tessaryn-app.localhost/index.html"), failed);
    auto served = fake_->serve(main, L"http://tessaryn-app.localhost/index.html");
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->starts_with("200 OK\n")) << served->substr(0, 200);
  }
  // Serving the file throws.
  {
    AppContext throwing = context();
    // The decoder throws instead of returning an error, and the request must still get the error
    // answer.
    throwing.decode_asset = [](const EmbeddedAsset&) -> Result<std::string> {
      throw std::runtime_error("the asset table is broken");
    };
    auto shell = start_shell({}, {}, throwing);
    ASSERT_TRUE(shell);
    const int main = controller_of(*shell, "main");
    ASSERT_NE(main, 0);
    EXPECT_EQ(fake_->serve(main, L"http://tessaryn-app.localhost/index.html"), failed);
  }
  // Without its error answer a page is not shown at all.
  {
    // Set before the shell starts, so the failure hits the shell's first response creation. The
    // main window then ends up showing webview_failed_line instead of a page.
    fake_->fail_responses(1);
    auto shell = start_shell();
    ASSERT_TRUE(shell);
    ASSERT_TRUE(pump_webview_until([&] { return shell->window_placeholder("main").has_value(); }));
    EXPECT_EQ(shell->window_placeholder("main"), std::string(win32::webview_failed_line));
  }
}

TEST_F(Win32WebViewWithRuntime, TheBridgeAnswersEachCommandOnceOnTheWindowItCameFrom) {
  std::vector<std::pair<std::string, std::string>> invoked;  // command, window
  // Records each command with the label of the window it came from. Only check_status is handled.
  // Returning false for any other command still produces exactly one error reply.
  InvokeHandler invoke = [&](const AppHandle&, Invocation& invocation) {
    invoked.emplace_back(invocation.command, invocation.window_label);
    if (invocation.command != "check_status") return false;
    invocation.responder.resolve({{"configured", false}});
    invocation.responder.resolve({{"configured", true}});  // a second answer is dropped
    return true;
  };
  auto shell = start_shell(invoke);
  ASSERT_TRUE(shell);
  const int main = controller_of(*shell, "main");
  ASSERT_NE(main, 0);
  ASSERT_TRUE(shell->create_window(WindowSpec{"blocked-app", "index.html?view=blocked&app=X", "Blocked", 300, 200}));
  const int blocked = controller_of(*shell, "blocked-app");
  ASSERT_NE(blocked, 0);
  ASSERT_NE(blocked, main);
  const std::string cm = "c" + std::to_string(main) + " ";
  const std::string cb = "c" + std::to_string(blocked) + " ";
  EXPECT_TRUE(fake_->has(cb + "navigate http://tessaryn-app.localhost/index.html?view=blocked&app=X"));

  const wchar_t* page = L"http://tessaryn-app.localhost/index.html";
  auto send = [&](int controller, const wchar_t* text) {
    EXPECT_EQ(fake_->page_message(controller, page, text, nullptr), S_OK);
    pump_pending();
  };

  // A page message is a JSON object carrying an id, a command and its arguments. The reply is
  // posted only to the sending controller, with the same id.
  send(main, LR"({"id":1,"cmd":"check_status","args":{}})");
  EXPECT_EQ(invoked, (std::vector<std::pair<std::string, std::string>>{{"check_status", "main"}}));
  EXPECT_EQ(fake_->starting(cm + "post "),
            std::vector<std::string>{cm + R"(post {"id":1,"ok":true,"value":{"configured":false}})"});
  EXPECT_TRUE(fake_->starting(cb + "post ").empty());

  send(blocked, LR"({"id":2,"cmd":"nonexistent","args":{}})");
  ASSERT_EQ(invoked.size(), 2u);
  EXPECT_EQ(invoked.back(), (std::pair<std::string, std::string>{"nonexistent", "blocked-app"}));
  EXPECT_EQ(fake_->starting(cb + "post ").size(), 1u);

  // Built-ins follow the grants of the window the message arrived on, whatever it claims.
  send(blocked, LR"({"id":3,"cmd":"shell:listen","args":{"event":"app-status"},"window":"main"})");
  EXPECT_EQ(fake_->last(cb + "post "),
            cb + R"(post {"id":3,"ok":false,"error":"The window blocked-app may not call shell:listen."})");
  send(main, LR"({"id":4,"cmd":"shell:listen","args":{"event":"app-status"}})");
  EXPECT_TRUE(fake_->last(cm + "post ").starts_with(cm + R"(post {"id":4,"ok":true,"value":)"));
  // Only main listened, so the event reaches main alone. Blocked-app still has just its two
  // replies, for ids 2 and 3.
  ASSERT_TRUE(shell->emit("app-status", {{"configured", true}}));
  pump_pending();
  EXPECT_EQ(fake_->last(cm + "post "), cm + R"(post {"event":"app-status","payload":{"configured":true}})");
  EXPECT_EQ(fake_->starting(cb + "post ").size(), 2u);

  // Messages from another document, or that are not text, reach nobody and get no answer.
  const std::size_t before = fake_->starting("c").size();
  EXPECT_EQ(fake_->page_message(main, L"https://example.com/", LR"({"id":5,"cmd":"check_status"})", nullptr), S_OK);
  // The text argument is null and the message arrives only through the fourth argument. It is not
  // text and is ignored like the wrong-origin one.
  EXPECT_EQ(fake_->page_message(main, page, nullptr, LR"({"id":6,"cmd":"check_status"})"), S_OK);
  pump_pending();
  EXPECT_EQ(fake_->starting("c").size(), before);
  EXPECT_EQ(invoked.size(), 2u);

  // The notice closes itself: its web view ends after the callback, then its window.
  send(blocked, LR"({"id":7,"cmd":"shell:close_window","args":{}})");
  pump_pending();
  EXPECT_FALSE(shell->has_window("blocked-app"));
  EXPECT_TRUE(fake_->has(cb + "close"));
  EXPECT_FALSE(fake_->has(cm + "close"));
}

TEST_F(Win32WebViewWithRuntime, NavigationsOffTheOriginAndNewWindowsAreRefused) {
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  const int main = controller_of(*shell, "main");
  ASSERT_NE(main, 0);
  struct Case {
    const wchar_t* uri;
    // 1 marks a navigation inside a frame. cancelled is the value the fake reports back, 1 when
    // the shell refused the navigation.
    int frame;
    int cancelled;
  };
  for (const Case& c : std::vector<Case>{{L"http://tessaryn-app.localhost/index.html?view=blocked", 0, 0},
                                         {L"https://example.com/", 0, 1},
                                         {L"http://tessaryn-app.localhost.example.com/", 0, 1},
                                         {L"http://tessaryn-app.localhost:8080/index.html", 0, 1},
                                         {L"tessaryn-app://localhost/index.html", 0, 1},
                                         {L"file:///C:/Windows/win.ini", 0, 1},
                                         {L"about:blank", 0, 1},
                                         {L"https://example.com/frame", 1, 1},
                                         {L"http://tessaryn-app.localhost/frame.html", 1, 0}}) {
    EXPECT_EQ(fake_->navigation(main, c.uri, c.frame), c.cancelled) << std::string(c.uri, c.uri + wcslen(c.uri));
  }
  // New windows are refused whatever the target, even on the page's own origin.
  EXPECT_EQ(fake_->new_window(main, L"https://example.com/"), 1);
  EXPECT_EQ(fake_->new_window(main, L"http://tessaryn-app.localhost/index.html"), 1);
}

TEST_F(Win32WebViewWithRuntime, AnEnvironmentThatFailsLeavesALineInEveryWindow) {
  // Makes environment creation fail for this shell. SetUp has already reset the fake to success,
  // so the failing result applies only from here on.
  fake_->reset(E_FAIL);
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(pump_webview_until([&] { return shell->window_placeholder("main").has_value(); }));
  EXPECT_EQ(shell->window_placeholder("main"), std::string(win32::webview_failed_line));
  // A window created after the failure is given the same failed line straight away.
  ASSERT_TRUE(shell->create_window(WindowSpec{"blocked-app", "index.html?view=blocked", "Blocked", 300, 200}));
  EXPECT_EQ(shell->window_placeholder("blocked-app"), std::string(win32::webview_failed_line));
  // No controller was ever made, so no "c" lines appear in the log.
  EXPECT_TRUE(fake_->starting("c").empty());
  // Restores the success result in the fake's state, which stays loaded for later tests.
  fake_->reset(S_OK);
}

}  // namespace
}  // namespace tessaryn
