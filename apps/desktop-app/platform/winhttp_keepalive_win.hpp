#pragma once
// TCP keep-alive of the WinHTTP transport, apart so that tests can hand it a recording setter.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>

namespace tessaryn::winhttp {

#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif

struct KeepAlive {  // struct tcp_keepalive of mstcpip.h
  ULONG onoff;
  ULONG keepalivetime;      // milliseconds without traffic before the first probe
  ULONG keepaliveinterval;  // milliseconds between probes
};

using SetOption = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

// Turns keep-alive on for every connection of the session: WinHTTP takes the option on the
// session handle only and ignores it on a request. Where the system lacks the option the
// connections keep the system's default; that is logged once per `logged` flag (once per
// process by default). False when the option was refused.
bool enable_session_keepalive(HINTERNET session, std::chrono::seconds idle, SetOption set_option = WinHttpSetOption);
bool enable_session_keepalive(HINTERNET session, std::chrono::seconds idle, SetOption set_option,
                              std::atomic<bool>& logged);

}  // namespace tessaryn::winhttp
