// A small stand-in for the desktop agent's end of the observation pipe, for the file observer's
// tests (copied beside the service as tessaryn-desktop, or elsewhere to be refused).
//   read N MS [SOCKET [TEXT]] connect, print each line received ("<keep-alive>" for an empty
//                             one) until N lines or MS milliseconds; "connect failed" otherwise.
//                             With TEXT only the lines holding it are printed and counted.
//   connect-drop N [SOCKET]   connect and close at once, N times
//   stall MS [SOCKET]         connect and read nothing for MS milliseconds
//   reconnect-loop MS [SOCKET] for MS milliseconds: connect, wait until the server closes the
//                             connection, connect again at once (a hostile local user); prints
//                             how many connections it made
//   open-and-wait FILE MS     open FILE for reading, then wait MS milliseconds (Linux)
// SOCKET is the Unix socket's path on Linux; Windows always uses the named pipe.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#endif

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Connection = HANDLE;
const Connection kNone = INVALID_HANDLE_VALUE;

Connection open_connection(const char*) {
  return CreateFileW(L"\\\\.\\pipe\\tessaryn-file-observer", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}
void close_connection(Connection c) { CloseHandle(c); }
// Blocks; the caller's deadline is checked between reads (the service writes keep-alives).
int read_some(Connection c, char* buffer, int size, int) {
  DWORD n = 0;
  if (!ReadFile(c, buffer, static_cast<DWORD>(size), &n, nullptr)) return -1;
  return static_cast<int>(n);
}
#else
using Connection = int;
const Connection kNone = -1;

Connection open_connection(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
void close_connection(Connection c) { ::close(c); }
int read_some(Connection c, char* buffer, int size, int wait_ms) {
  pollfd fd{c, POLLIN, 0};
  const int ready = ::poll(&fd, 1, wait_ms);
  if (ready == 0) return -2;
  if (ready < 0) return -1;
  return static_cast<int>(::read(c, buffer, static_cast<std::size_t>(size)));
}
#endif

int read_lines(int count, int ms, const char* path, std::string_view match) {
  Connection c = open_connection(path);
  if (c == kNone) {
    std::puts("connect failed");
    return 2;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string pending;
  int lines = 0;
  char buffer[4096];
  while (lines < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int n = read_some(c, buffer, sizeof buffer, static_cast<int>(left));
    if (n == -2) break;
    if (n <= 0) {
      std::puts("<closed>");
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while (lines < count && (end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!match.empty() && line.find(match) == std::string::npos) continue;
      std::puts(line.empty() ? "<keep-alive>" : line.c_str());
      std::fflush(stdout);
      ++lines;
    }
  }
  close_connection(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view mode = argv[1];
  const char* socket = "";
  if (mode == "read" && argc >= 4) {
    if (argc >= 5) socket = argv[4];
    return read_lines(std::atoi(argv[2]), std::atoi(argv[3]), socket, argc >= 6 ? argv[5] : "");
  }
  if (mode == "connect-drop" && argc >= 3) {
    if (argc >= 4) socket = argv[3];
    const int count = std::atoi(argv[2]);
    int connected = 0;
    for (int i = 0; i < count; ++i) {
      Connection c = open_connection(socket);
      if (c != kNone) {
        ++connected;
        close_connection(c);
      }
    }
    std::printf("%d\n", connected);
    return 0;
  }
  if (mode == "reconnect-loop" && argc >= 3) {
    if (argc >= 4) socket = argv[3];
    const auto end = Clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    int connected = 0;
    char buffer[4096];
    while (Clock::now() < end) {
      Connection c = open_connection(socket);
      if (c == kNone) continue;
      ++connected;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        const int n = read_some(c, buffer, sizeof buffer, static_cast<int>(std::min<long long>(left, 200)));
        if (n == -2) continue;
        if (n <= 0) break;
      }
      close_connection(c);
    }
    std::printf("%d\n", connected);
    return 0;
  }
  if (mode == "stall" && argc >= 3) {
    if (argc >= 4) socket = argv[3];
    Connection c = open_connection(socket);
    if (c == kNone) return 2;
    std::puts("connected");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    close_connection(c);
    return 0;
  }
#ifndef _WIN32
  if (mode == "open-and-wait" && argc >= 4) {
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    ::close(fd);
    return 0;
  }
#endif
  return 64;
}
