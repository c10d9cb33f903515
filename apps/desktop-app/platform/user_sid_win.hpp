#pragma once
// The current user's SID as text, for names that must differ per user (internal header).
#include <windows.h>
#include <sddl.h>

#include <string>

namespace tessaryn::platform {

// "S-1-5-21-..."; empty when the token cannot be read.
inline std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring text;
  if (size > 0) {
    std::string buffer(size, '\0');
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
      wchar_t* sid = nullptr;
      if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
      }
    }
  }
  CloseHandle(token);
  return text;
}

}  // namespace tessaryn::platform
