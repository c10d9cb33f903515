// TCP keep-alive of the WinHTTP transport: set on the session, checked, a refusal logged once.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/logging.hpp"
#include "platform/http_transport.hpp"
#include "platform/winhttp_keepalive_win.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;

// One recorded call to the set-option function, with the keep-alive value it was given.
struct SetCall {
  HINTERNET handle;
  DWORD option;
  winhttp::KeepAlive value;
};

// These are globals because the stub is a plain function pointer with no context. SetUp clears
// calls, and each test sets answer.
std::vector<SetCall> calls;
BOOL answer = TRUE;

BOOL WINAPI recording_set_option(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  SetCall call{handle, option, {}};
  // The value is copied only when the length matches KeepAlive. Otherwise it stays zeroed, and the
  // value checks fail.
  if (length == sizeof call.value) call.value = *static_cast<const winhttp::KeepAlive*>(buffer);
  calls.push_back(call);
  // Sets the last error on refusal, as the real function would, so the caller can report it.
  if (!answer) SetLastError(ERROR_WINHTTP_INVALID_OPTION);
  return answer;
}

class KeepAliveOption : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    sink_ = std::make_shared<MemorySink>();
    // The logger filters at warn, so only warnings and above reach the sink. TearDown removes the
    // logger again.
    install_logger(std::make_shared<Logger>(LogFilter::parse("warn"), sink_));
  }
  void TearDown() override { install_logger(nullptr); }
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(KeepAliveOption, GoesOnTheSessionWithTheFirstProbeAfterTheIdleTime) {
  answer = TRUE;
  // The stub only compares the handle and never dereferences it.
  const auto session = reinterpret_cast<HINTERNET>(0x1234);
  std::atomic<bool> logged{false};
  EXPECT_TRUE(winhttp::enable_session_keepalive(session, 30s, recording_set_option, logged));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, session);
  EXPECT_EQ(calls[0].option, static_cast<DWORD>(WINHTTP_OPTION_TCP_KEEPALIVE));
  EXPECT_EQ(calls[0].value.onoff, 1u);
  // keepalivetime is in milliseconds, so 30s becomes 30000.
  EXPECT_EQ(calls[0].value.keepalivetime, 30000u);
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(KeepAliveOption, ARefusalIsReportedAndLoggedOnce) {
  answer = FALSE;
  std::atomic<bool> logged{false};
  const auto session = reinterpret_cast<HINTERNET>(0x1234);
  // Both calls share the logged flag. The first refusal sets it, so two failed calls produce only
  // one log line.
  EXPECT_FALSE(winhttp::enable_session_keepalive(session, 30s, recording_set_option, logged));
  EXPECT_FALSE(winhttp::enable_session_keepalive(session, 30s, recording_set_option, logged));
  EXPECT_EQ(calls.size(), 2u);
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TCP keep-alive could not be enabled"), std::string::npos) << lines[0];
  // The log line includes the error code that the stub set through SetLastError.
  EXPECT_NE(lines[0].find("error=12009"), std::string::npos) << lines[0];
}

// The real library: transports made one after another log a refusal at most once in all.
TEST_F(KeepAliveOption, TheSystemsTransportsLogARefusalAtMostOnce) {
  HttpClientSettings settings;
  settings.user_agent = "Tessaryn-Test/1";
  settings.tcp_keepalive = 30s;
  for (int i = 0; i < 3; ++i) {
    auto made = make_http_transport(settings);
    ASSERT_TRUE(made) << made.error();
  }
  // The system may accept the option, which logs nothing, or refuse it. LE 1 covers both cases
  // across the three transports.
  EXPECT_LE(sink_->lines().size(), 1u) << sink_->text();
}

}  // namespace
}  // namespace tessaryn
