// Child processes on Windows: CreateProcessW with a Unicode environment block and a handle
// list that lets the child inherit its three standard handles and nothing else. Our ends of
// the pipes are overlapped named pipes, so that a blocked read can be cancelled.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "platform/process.hpp"

namespace tessaryn::platform {

namespace {

using std::chrono::milliseconds;

// Two calls, size then data. MB_ERR_INVALID_CHARS makes invalid UTF-8 fail rather than become
// replacement characters. Empty input returns early because a count of 0 would read as failure.
Result<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                              nullptr, 0);
  if (n <= 0) return fail("The text is not valid UTF-8.");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// SecureZeroMemory is not removed by the optimizer; used on environment values.
void wipe(std::wstring& s) {
  if (!s.empty()) SecureZeroMemory(s.data(), s.size() * sizeof(wchar_t));
  s.clear();
}

// Asks the system for the message, trims trailing spaces, line breaks and periods and lowers the
// first letter, so it fits inside "could not be started: ...". A code with no text gives "error
// N".
std::string system_message(DWORD error) {
  char* buffer = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? std::string(buffer, n) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(error);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Owns one handle. Some creation calls fail with null and others with INVALID_HANDLE_VALUE; both
// are stored as null, so operator bool tests either kind.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Reads our overlapped end of a named pipe. io_ signals each read's completion; cancel_ is a
// manual-reset event that cancel sets and nothing resets, so cancelling is final.
class PipeReadStream final : public ReadStream {
 public:
  explicit PipeReadStream(UniqueHandle pipe)
      : pipe_(std::move(pipe)),
        io_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    if (!io_ || !cancel_) return fail("The output of the child process could not be read.");
    // One read asks for at most 1 MiB, which also keeps the count inside a DWORD.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20));
    for (;;) {
      if (WaitForSingleObject(cancel_.get(), 0) == WAIT_OBJECT_0)
        return fail("Reading from the child process was cancelled.");
      OVERLAPPED ov{};
      ov.hEvent = io_.get();
      ResetEvent(io_.get());
      DWORD got = 0;
      // An overlapped ReadFile either finishes at once or is pending; both go on to
      // GetOverlappedResult.
      if (!ReadFile(pipe_.get(), buffer.data(), size, nullptr, &ov)) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return finish_error(error);
        HANDLE waits[2] = {io_.get(), cancel_.get()};
        // Wakes on the finished read or on cancel; anything but the read's event, a failed wait
        // included, is handled as cancellation.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          // The pending read is cancelled and then waited for, so the system has stopped using ov
          // and buffer, both on this stack frame, before returning.
          CancelIoEx(pipe_.get(), &ov);
          GetOverlappedResult(pipe_.get(), &ov, &got, TRUE);
          return fail("Reading from the child process was cancelled.");
        }
      }
      if (!GetOverlappedResult(pipe_.get(), &ov, &got, TRUE)) return finish_error(GetLastError());
      // A zero-length write reaches us as a zero-length read; only a broken pipe is the end.
      if (got > 0) return static_cast<std::size_t>(got);
    }
  }

  void cancel() override {
    if (cancel_) SetEvent(cancel_.get());
  }

 private:
  // A broken or unconnected pipe means the child closed its end: end of output, answered as 0
  // bytes.
  static Result<std::size_t> finish_error(DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED)
      return std::size_t{0};
    return fail("The output of the child process could not be read.");
  }

  UniqueHandle pipe_;
  UniqueHandle io_;
  UniqueHandle cancel_;
};

class PipeWriteStream final : public WriteStream {
 public:
  explicit PipeWriteStream(UniqueHandle pipe)
      : pipe_(std::move(pipe)), io_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  // Writes chunks of at most 1 MiB and waits for each to complete before the next, so the bytes go
  // out in order; stops at the first failure.
  Status write(std::string_view bytes) override {
    if (!pipe_) return fail("The standard input of the child process is closed.");
    while (!bytes.empty()) {
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      OVERLAPPED ov{};
      ov.hEvent = io_.get();
      ResetEvent(io_.get());
      DWORD done = 0;
      BOOL ok = WriteFile(pipe_.get(), bytes.data(), size, nullptr, &ov);
      DWORD error = ok ? ERROR_SUCCESS : GetLastError();
      if (ok || error == ERROR_IO_PENDING) {
        if (GetOverlappedResult(pipe_.get(), &ov, &done, TRUE)) {
          bytes.remove_prefix(done);
          continue;
        }
        error = GetLastError();
      }
      // These three mean the child's end is closed or closing.
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
        return fail("The child process closed its standard input.");
      return fail("The standard input of the child process could not be written.");
    }
    return {};
  }

  void close() override { pipe_.reset(); }

 private:
  UniqueHandle pipe_;
  UniqueHandle io_;
};

// Keeps the process handle, which keeps the exit code readable after the child ends, and the job
// when there is one.
class WindowsChild final : public ChildProcess::Backend {
 public:
  // `job`, when given, is the child's kill-on-close job: closing it with this handle ends the child.
  WindowsChild(UniqueHandle process, DWORD pid, UniqueHandle job = UniqueHandle())
      : process_(std::move(process)), pid_(pid), job_(std::move(job)) {}

  std::uint32_t pid() const override { return pid_; }

  Result<std::optional<ExitStatus>> try_wait() override { return wait_ms(0); }

  Result<std::optional<ExitStatus>> wait_for(std::optional<milliseconds> timeout) override {
    if (!timeout) return wait_ms(INFINITE);
    // INFINITE would wait forever, so a finite timeout is capped one below it; negative counts
    // become 0, a single check.
    auto ms = std::clamp<long long>(timeout->count(), 0, INFINITE - 1);
    return wait_ms(static_cast<DWORD>(ms));
  }

  Status kill() override {
    // The child ends with exit code 1; the call returns without waiting for the end.
    if (TerminateProcess(process_.get(), 1)) return {};
    // Refused when the process has already ended, which is no failure.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    return fail("The child process could not be stopped.");
  }

 private:
  // WAIT_OBJECT_0 means the process ended; its code is reported as an ordinary exit, so a killed
  // child shows exit code 1.
  Result<std::optional<ExitStatus>> wait_ms(DWORD ms) {
    DWORD r = WaitForSingleObject(process_.get(), ms);
    if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    DWORD code = 0;
    if (r != WAIT_OBJECT_0 || !GetExitCodeProcess(process_.get(), &code))
      return fail("The state of the child process could not be read.");
    return std::optional<ExitStatus>(ExitStatus::exited(static_cast<std::int32_t>(code)));
  }

  UniqueHandle process_;
  DWORD pid_;
  UniqueHandle job_;
};

// A job whose processes end when its last handle closes: ours, held with the child's handle. The
// system closes it when this process ends however it ends.
Result<UniqueHandle> make_kill_on_close_job() {
  // Null on failure, which UniqueHandle's operator bool catches.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail("A job object for the child process could not be made: " + system_message(GetLastError()) + ".");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail("A job object for the child process could not be made: " + system_message(GetLastError()) + ".");
  return job;
}

// A named pipe with our end overlapped and the child's end synchronous, both not inheritable.
Status make_pipe(bool we_read, UniqueHandle& ours, UniqueHandle& theirs) {
  // Names join our process id, a per-process counter and a random number, so each differs from
  // earlier ones and is hard to predict.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned long long nonce = 0;
    BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&nonce), sizeof nonce, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    std::wstring name = L"\\\\.\\pipe\\tessaryn-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter++) + L"-" + std::to_wstring(nonce);
    // FILE_FLAG_FIRST_PIPE_INSTANCE with one instance allowed makes creation fail when the name
    // exists, instead of joining another pipe; remote clients are refused.
    UniqueHandle server(CreateNamedPipeW(
        name.c_str(),
        (we_read ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
    // Up to 4 names are tried when one is taken; any other failure ends the attempts.
    if (!server) {
      if (GetLastError() == ERROR_ACCESS_DENIED) continue;  // the name is taken
      break;
    }
    // The child may change its end's mode (runtimes do), hence the attribute rights.
    DWORD access = we_read ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
    // Opened without FILE_FLAG_OVERLAPPED and with no sharing: the child gets an ordinary
    // synchronous handle, and it fills the pipe's single client slot.
    UniqueHandle client(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!client) break;
    ours = std::move(server);
    theirs = std::move(client);
    return {};
  }
  return fail("A pipe for the child process could not be made.");
}

// ':' counts so a drive-relative name like "C:tool" is not searched.
bool has_separator(const std::wstring& s) { return s.find_first_of(L"\\/:") != std::wstring::npos; }

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::wstring> resolve_program(const SpawnOptions& options) {
  const std::wstring program = options.program.native();
  const std::string shown = path_to_utf8_lossy(options.program);
  if (program.empty()) return fail("No program was given to start.");
  // A quote is refused because command_line wraps the program in quotes.
  if (program.find(L'\0') != std::wstring::npos || program.find(L'"') != std::wstring::npos)
    return fail("The program path " + shown + " is not valid.");
  if (options.search_path && !has_separator(program)) {
    // The system folders, then PATH; never the current folder or our own folder.
    std::vector<std::wstring> dirs;
    wchar_t buffer[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    // n above MAX_PATH means the buffer was too small; that folder is left out.
    if (n > 0 && n <= MAX_PATH) dirs.emplace_back(buffer, n);
    n = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) dirs.emplace_back(buffer, n);
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size > 0) {
      std::wstring path(size, L'\0');
      size = GetEnvironmentVariableW(L"PATH", path.data(), size);
      path.resize(size);
      std::size_t start = 0;
      // The <= lets a trailing ';' give one more, empty, entry, which is skipped; the loop ends
      // once start passes the end.
      while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        // A quoted entry such as "C:\Tools" loses its quotes. Empty and relative entries are
        // skipped, as they would search the current folder.
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty() && std::filesystem::path(dir).is_absolute()) dirs.push_back(dir);
        start = end + 1;
      }
    }
    const bool has_extension = std::filesystem::path(program).has_extension();
    for (const auto& dir : dirs) {
      std::wstring candidate = dir;
      if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
      candidate += program;
      // .exe is added only to a name without extension: "git" tries git.exe, while "setup.cmd" is
      // tried as is.
      if (!has_extension) candidate += L".exe";
      if (is_file(candidate)) return candidate;
    }
    return fail("The program " + shown + " was not found.");
  }
  if (!options.program.is_absolute()) return fail("The program path " + shown + " is not absolute.");
  return program;
}

// Quoting that the C runtime's argument parser undoes exactly: backslashes are literal
// unless they precede a quote, so those (and the ones before the closing quote) are doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  // A non-empty argument without spaces, tabs, line breaks or quotes goes as is; an empty one is
  // quoted as "" so it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // n backslashes before a quote become 2n+1, then the quote: a\"b is written as "a\\\"b".
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += c;
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

Result<std::wstring> command_line(const std::wstring& program, const SpawnOptions& options) {
  // The program is always quoted, which is why a quote in its path was refused.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : options.args) {
    if (arg.find('\0') != std::string::npos)
      return fail("An argument for " + path_to_utf8_lossy(options.program) + " contains a NUL character.");
    auto wide = to_wide(arg);
    if (!wide) return fail("An argument for " + path_to_utf8_lossy(options.program) + " is not valid UTF-8 text.");
    line += L' ';
    append_argument(line, *wide);
  }
  // 32767 characters, terminator included, is the system limit for a command line.
  if (line.size() >= 32767) return fail("The command line for " + path_to_utf8_lossy(options.program) + " is too long.");
  return line;
}

// Ordinal comparison ignoring case, so Path and PATH count as one variable.
bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

struct EnvEntry {
  std::wstring name;
  std::wstring value;
};

// Builds the Unicode environment block: inherited variables, then options.environment overriding
// by case-insensitive name, sorted, each written as name=value with a NUL, and one more NUL at the
// end. Values in entries are wiped on every return path.
Result<std::wstring> environment_block(const SpawnOptions& options) {
  std::vector<EnvEntry> entries;
  struct WipeEntries {
    std::vector<EnvEntry>& e;
    ~WipeEntries() {
      for (auto& x : e) wipe(x.value);
    }
  } wipe_entries{entries};
  if (options.inherit_environment) {
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        // Names may begin with "=" (the per-drive folders), so the separator is searched from 1.
        std::size_t eq = entry.find(L'=', 1);
        // Entries without a separator are dropped.
        if (eq == std::wstring::npos) continue;
        entries.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
        // The temporary copy of the entry is zeroed as well.
        wipe(entry);
      }
      FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      return fail("The environment variable name \"" + name + "\" is not valid.");
    auto wide_name = to_wide(name);
    auto wide_value = to_wide(value);
    if (!wide_name) return fail("The environment variable name \"" + name + "\" is not valid.");
    if (!wide_value || value.find('\0') != std::string::npos)
      return fail("The value of the environment variable " + name + " is not valid.");
    auto same = std::find_if(entries.begin(), entries.end(), [&](const EnvEntry& e) { return same_name(e.name, *wide_name); });
    if (same != entries.end()) {
      wipe(same->value);
      same->value = std::move(*wide_value);
    } else {
      entries.push_back({std::move(*wide_name), std::move(*wide_value)});
    }
  }
  // The system expects the block sorted by name, case-insensitively.
  std::stable_sort(entries.begin(), entries.end(), [](const EnvEntry& a, const EnvEntry& b) {
    return CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()), b.name.data(),
                                static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
  });
  // Reserved at its final size: values may be secrets, and a block that grew would leave its
  // earlier copies behind.
  std::size_t size = 2;
  // Each entry needs its '=' and NUL; the 2 covers the closing NULs. Example: A=1 and BB=22
  // reserve 2 + 4 + 6 = 12, and the block is 4 + 6 + 1 = 11 characters.
  for (const auto& e : entries) size += e.name.size() + e.value.size() + 2;
  std::wstring block;
  block.reserve(size);
  for (const auto& e : entries) {
    block += e.name;
    block += L'=';
    block += e.value;
    block += L'\0';
  }
  // An empty block must still be two NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A one-entry attribute list carrying the handle list. get() stays null if initialising or
// updating failed, which spawn reports. The list refers to the handles' storage, so the vector
// must outlive it.
class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    // This call only reports the size needed; its failure is expected.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return;
    list_ = list;
  }
  ~AttributeList() {
    if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Inheritable handles exist only while this lock is held, so that two of our spawns never
// pick up each other's.
std::mutex spawn_mutex;

}  // namespace

// Resolves the program, builds the command line, checks the folder and builds the environment,
// then opens pipes or NUL for the standard handles. Under spawn_mutex the child's three handles
// are duplicated as inheritable and the child starts with a handle list naming only those. With
// kill_with_parent it starts suspended, joins the job and only then resumes.
Result<ChildProcess> spawn(const SpawnOptions& options) {
  auto program = resolve_program(options);
  if (!program) return fail(program.error());
  const std::string shown = path_to_utf8_lossy(std::filesystem::path(*program));
  auto line = command_line(*program, options);
  if (!line) return fail(line.error());
  std::optional<std::wstring> cwd;
  if (options.working_directory) {
    // Links followed: a junction to a folder is a folder, a link to nothing is not.
    auto folder = read_followed_metadata(*options.working_directory);
    if (!folder || !is_directory(*folder))
      return fail("The working directory " + path_to_utf8_lossy(*options.working_directory) + " does not exist.");
    cwd = options.working_directory->native();
  }
  auto env = environment_block(options);
  if (!env) return fail(env.error());
  struct WipeBlock {
    std::wstring& b;
    ~WipeBlock() { wipe(b); }
  } wipe_block{*env};

  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  UniqueHandle ours[3], theirs[3];
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Pipe) {
      if (auto made = make_pipe(i != 0, ours[i], theirs[i]); !made) return fail(made.error());
    } else if (modes[i] == StdioMode::Null) {
      // NUL is the null device: reads give end of file and writes are discarded.
      theirs[i] = UniqueHandle(CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
      if (!theirs[i]) return fail("The null device could not be opened for the child process.");
    }
  }

  UniqueHandle job;
  if (options.kill_with_parent) {
    auto made = make_kill_on_close_job();
    if (!made) return fail(made.error());
    job = std::move(*made);
  }

  PROCESS_INFORMATION pi{};
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard lock(spawn_mutex);
    UniqueHandle inherited[3];
    for (int i = 0; i < 3; ++i) {
      // Inherit passes our own standard handle; a process without one gives none, and the child's
      // slot stays empty.
      HANDLE source = modes[i] == StdioMode::Inherit ? GetStdHandle(std_ids[i]) : theirs[i].get();
      if (!source || source == INVALID_HANDLE_VALUE) continue;
      HANDLE copy = nullptr;
      // Inheritable copies exist only inside the lock and close when inherited leaves this scope,
      // after CreateProcessW has given the child its own.
      if (DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        inherited[i] = UniqueHandle(copy);
    }
    std::vector<HANDLE> handles;
    for (auto& h : inherited)
      if (h) handles.push_back(h.get());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inherited[0].get();
    si.StartupInfo.hStdOutput = inherited[1].get();
    si.StartupInfo.hStdError = inherited[2].get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (options.hide_console) flags |= CREATE_NO_WINDOW;
    // Into the job before its first instruction: it runs only once it is there.
    if (job) flags |= CREATE_SUSPENDED;
    std::optional<AttributeList> attributes;
    if (!handles.empty()) {
      attributes.emplace(handles);
      // Returning here releases the lock and closes the copies through their destructors.
      if (!attributes->get()) return fail("The program " + shown + " could not be started: " + system_message(GetLastError()) + ".");
      si.lpAttributeList = attributes->get();
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // Inheritance is asked for only when there are handles, and the attribute list then limits it
    // to those.
    if (!CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, handles.empty() ? FALSE : TRUE, flags,
                        env->data(), cwd ? cwd->c_str() : nullptr, &si.StartupInfo, &pi))
      error = GetLastError();
  }
  // The child holds its own copies now; closing ours lets the reader see end of file once the
  // child exits.
  for (auto& t : theirs) t.reset();
  // Both codes mean the program or its folder is missing.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return fail("The program " + shown + " was not found.");
  if (error != ERROR_SUCCESS)
    return fail("The program " + shown + " could not be started: " + system_message(error) + ".");
  UniqueHandle thread(pi.hThread);
  UniqueHandle process(pi.hProcess);
  if (job) {
    // A child that cannot join the job or resume is ended and waited for, so no suspended process
    // outside the job is left behind.
    if (!AssignProcessToJobObject(job.get(), process.get()) || ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const DWORD assign_error = GetLastError();
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return fail("The program " + shown + " could not be started: " + system_message(assign_error) + ".");
    }
  }
  // The thread handle is not needed once the child runs.
  thread.reset();

  // The job moves into the child object and lives as long as it does.
  auto backend = std::make_unique<WindowsChild>(std::move(process), pi.dwProcessId, std::move(job));
  PipeWriter in;
  PipeReader out, err;
  if (ours[0]) in = PipeWriter(std::make_unique<PipeWriteStream>(std::move(ours[0])));
  if (ours[1]) out = PipeReader(std::make_unique<PipeReadStream>(std::move(ours[1])));
  if (ours[2]) err = PipeReader(std::make_unique<PipeReadStream>(std::move(ours[2])));
  return ChildProcess(std::move(backend), std::move(in), std::move(out), std::move(err));
}

}  // namespace tessaryn::platform
