// A small child program for process tests: behaviour chosen by the first argument.
//   echo-args ARGS...     print each argument on its own line to stdout
//   echo-args0 ARGS...    print each argument followed by a NUL byte (exact round trips)
//   echo-env NAME...      print NAME=value (or NAME unset) for each name
//   env-names             print the names of the environment variables, one a line
//   cat                   copy stdin to stdout
//   stderr TEXT           write TEXT to stderr
//   both OUT ERR CODE     write OUT to stdout and ERR to stderr, exit with CODE
//   spew N                write N bytes to stdout and N to stderr, alternating in small pieces
//   exit CODE             exit with CODE (any 32-bit value on Windows)
//   sleep MS              sleep, then exit 0
//   pwd                   print the current folder
//   count-fds             print the open descriptors (Linux), space-separated
//   read-handle VALUE     read from the handle VALUE (decimal, Windows) and print what it gave
//   hold-stdout MS        start "sleep MS" sharing our stdout and stderr, then exit 0
//   copy-text TEXT        (Windows) put TEXT on the clipboard as CF_UNICODETEXT, as an editor would
//   copy-files PATH...    (Windows) put the paths on the clipboard as CF_HDROP
// Windows: arguments, variables and paths travel as UTF-16 and are printed as UTF-8; the
// standard streams are binary.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shlobj.h>
#include <cstring>
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, int* startinfo);
#else
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void put(std::string_view s, std::FILE* f = stdout) { std::fwrite(s.data(), 1, s.size(), f); }

#ifdef _WIN32
std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}
#endif

#ifdef _WIN32
// Opens the clipboard as an ordinary program does (retrying while another holds it).
int copy_to_clipboard(UINT format, const std::wstring& data) {
  const SIZE_T bytes = data.size() * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return 70;
  std::memcpy(GlobalLock(block), data.data(), bytes);
  GlobalUnlock(block);
  // EmptyClipboard needs an owner window for SetClipboardData to be accepted.
  HWND owner = CreateWindowExW(0, L"STATIC", L"child", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (OpenClipboard(owner)) {
      EmptyClipboard();
      const bool ok = SetClipboardData(format, block) != nullptr;
      CloseClipboard();
      DestroyWindow(owner);
      return ok ? 0 : 71;
    }
    Sleep(20);
  }
  return 72;
}
#endif

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int wargc = 0;
  wchar_t** wargv = nullptr;
  wchar_t** wenv = nullptr;
  int startinfo = 0;
  __wgetmainargs(&wargc, &wargv, &wenv, 0, &startinfo);
  for (int i = 0; i < wargc; ++i) out.push_back(utf8(wargv[i]));
#else
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

std::string getenv_utf8(const std::string& name) {
#ifdef _WIN32
  const wchar_t* v = _wgetenv(wide(name).c_str());
  return v ? utf8(v) + "\x01" : std::string();
#else
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) + "\x01" : std::string();
#endif
}

int hold_stdout(const std::string& ms) {
#ifdef _WIN32
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" sleep " + wide(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 70;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 70;
  self[n] = '\0';
  std::string sleep_arg = "sleep", ms_arg = ms;
  char* args[] = {self, sleep_arg.data(), ms_arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0) return 70;
#endif
  put("started\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return 64;
  const std::string& mode = args[1];
  if (mode == "echo-args") {
    for (size_t i = 2; i < args.size(); ++i) put(args[i] + "\n");
    return 0;
  }
  if (mode == "echo-args0") {
    for (size_t i = 2; i < args.size(); ++i) put(std::string_view(args[i].c_str(), args[i].size() + 1));
    return 0;
  }
  if (mode == "echo-env") {
    for (size_t i = 2; i < args.size(); ++i) {
      std::string v = getenv_utf8(args[i]);
      if (!v.empty()) put(args[i] + "=" + v.substr(0, v.size() - 1) + "\n");
      else put(args[i] + " unset\n");
    }
    return 0;
  }
  if (mode == "env-names") {
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::string entry = utf8(p);
      put(entry.substr(0, entry.find('=', 1)) + "\n");
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      put(entry.substr(0, entry.find('=')) + "\n");
    }
#endif
    return 0;
  }
  if (mode == "cat") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (mode == "stderr" && args.size() > 2) {
    put(args[2], stderr);
    return 0;
  }
  if (mode == "both" && args.size() > 4) {
    put(args[2]);
    put(args[3], stderr);
    return static_cast<int>(std::strtoll(args[4].c_str(), nullptr, 10));
  }
  if (mode == "spew" && args.size() > 2) {
    long long left = std::strtoll(args[2].c_str(), nullptr, 10);
    std::string out(4096, 'o'), err(4096, 'e');
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<long long>(left, 4096));
      std::fwrite(out.data(), 1, n, stdout);
      std::fwrite(err.data(), 1, n, stderr);
      left -= static_cast<long long>(n);
    }
    return 0;
  }
  if (mode == "exit" && args.size() > 2)
    return static_cast<int>(std::strtoll(args[2].c_str(), nullptr, 10));
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "pwd") {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetCurrentDirectoryW(32768, buf);
    put(utf8(std::wstring(buf, n).c_str()) + "\n");
#else
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 70;
    put(std::string(buf) + "\n");
#endif
    return 0;
  }
  if (mode == "count-fds") {
#ifdef _WIN32
    return 69;
#else
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 70;
    std::vector<int> fds;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != dirfd(d)) fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    std::string line;
    for (int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
    put(line + "\n");
    return 0;
#endif
  }
  if (mode == "read-handle" && args.size() > 2) {
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(args[2].c_str(), nullptr, 10)));
    char buf[256];
    DWORD got = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (ReadFile(h, buf, sizeof buf, &got, nullptr)) put(std::string_view(buf, got));
    put("\n");
    return 0;
#else
    return 69;
#endif
  }
  if (mode == "hold-stdout" && args.size() > 2) return hold_stdout(args[2]);
#ifdef _WIN32
  if (mode == "copy-text" && args.size() > 2) return copy_to_clipboard(CF_UNICODETEXT, wide(args[2]) + L'\0');
  if (mode == "copy-files" && args.size() > 2) {
    std::wstring list;
    for (std::size_t i = 2; i < args.size(); ++i) list += wide(args[i]) + L'\0';
    list += L'\0';
    DROPFILES head{};
    head.pFiles = sizeof(DROPFILES);
    head.fWide = TRUE;
    std::wstring block(sizeof(DROPFILES) / sizeof(wchar_t), L'\0');
    std::memcpy(block.data(), &head, sizeof head);
    return copy_to_clipboard(CF_HDROP, block + list);
  }
#endif
  return 64;
}
