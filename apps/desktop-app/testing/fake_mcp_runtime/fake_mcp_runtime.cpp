// The packaged JavaScript runtime as the MCP proxy starts it, for tests and benchmarks. It
// records what it was given and exits; all behaviour comes from its environment, which the
// proxy hands on:
//   FAKE_MCP_RUNTIME_STAMP   file: write the monotonic time (ns) at entry first, then go on
//   FAKE_MCP_RUNTIME_RECORD  file: write {"args":[...],"env":{...},"connected":bool} as JSON
//   FAKE_MCP_RUNTIME_EXIT    the exit code (decimal, default 0)
//   FAKE_MCP_RUNTIME_SIGN    a body hash: ask the signer to sign POST /v1/mcp with it, using
//                            TESSARYN_DATA_PLANE_PROOF_TOKEN, and record its reply as "signed"
//   FAKE_MCP_RUNTIME_SAY     text written to standard output (as MCP messages would be)
// The record's "console_window" says whether the process has a console window (Windows).
// "connected" says whether a TCP connection to 127.0.0.1:TESSARYN_DATA_PLANE_PROOF_PORT was
// accepted. Arguments and variables travel as UTF-16 on Windows and are written as UTF-8.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <arpa/inet.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* text, int length = -1) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  if (length == -1 && !out.empty()) out.pop_back();
  return out;
}
#endif

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::string entry = utf8(p);
    const auto equals = entry.find('=', 1);  // "=C:=C:\" entries start with "="
    if (equals != std::string::npos) out[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string entry = *p;
    const auto equals = entry.find('=');
    if (equals != std::string::npos) out[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
#endif
  return out;
}

// Connects to the signer; with a request, writes it, half-closes and reads the reply to its end
// (at most 5 s between reads).
bool connect_loopback(int port, const std::string& request, std::string& reply) {
#ifdef _WIN32
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  const DWORD limit = 5000;
  const int send_side = SD_SEND;
#else
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  const timeval limit{5, 0};
  const int send_side = SHUT_WR;
#endif
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ok && !request.empty()) {
    send(s, request.data(), static_cast<int>(request.size()), 0);
    shutdown(s, send_side);
    char chunk[4096];
    for (;;) {
      const auto n = recv(s, chunk, static_cast<int>(sizeof chunk), 0);
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
  return ok;
}

void write_text(const std::string& path, const std::string& text) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto entered = std::chrono::steady_clock::now().time_since_epoch();
  if (const char* stamp = std::getenv("FAKE_MCP_RUNTIME_STAMP")) {
    write_text(stamp, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(entered).count()));
  }
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) args.push_back(utf8(wide[i]));
  LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
#endif
  const auto env = environment();
  if (auto record = env.find("FAKE_MCP_RUNTIME_RECORD"); record != env.end()) {
    bool connected = false;
    std::string request, signed_reply;
    if (auto hash = env.find("FAKE_MCP_RUNTIME_SIGN"); hash != env.end() && !hash->second.empty()) {
      auto token = env.find("TESSARYN_DATA_PLANE_PROOF_TOKEN");
      request = nlohmann::json{{"schemaVersion", 1},
                               {"token", token != env.end() ? token->second : std::string()},
                               {"method", "POST"},
                               {"path", "/v1/mcp"},
                               {"bodyHash", hash->second}}
                    .dump();
    }
    if (auto port = env.find("TESSARYN_DATA_PLANE_PROOF_PORT"); port != env.end()) {
      connected = connect_loopback(std::atoi(port->second.c_str()), request, signed_reply);
    }
#ifdef _WIN32
    const bool console_window = GetConsoleWindow() != nullptr;
#else
    const bool console_window = false;
#endif
    nlohmann::json out{{"args", args}, {"env", env}, {"connected", connected}, {"console_window", console_window}};
    if (!request.empty()) out["signed"] = signed_reply;
    write_text(record->second, out.dump());
  }
  if (const char* say = std::getenv("FAKE_MCP_RUNTIME_SAY")) {
    std::fwrite(say, 1, std::strlen(say), stdout);
    std::fflush(stdout);
  }
  const char* code = std::getenv("FAKE_MCP_RUNTIME_EXIT");
  return code ? std::atoi(code) : 0;
}
