#include <windows.h>

#include <cstdio>

#include "service_host.hpp"

namespace tessaryn::observer {
namespace {

wchar_t g_service_name[] = L"TessarynFileObserver";
// The dispatcher calls back through plain functions; they find the host and the loop here.
ServiceHost* g_host = nullptr;
const RunLoopDependencies* g_loop = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;

void WINAPI observer_service_main(DWORD, LPWSTR*) { run_observer_service(*g_host, *g_loop); }

void WINAPI observer_control_handler(DWORD control) { handle_observer_service_control(*g_host, control); }

class WinServiceHost final : public ServiceHost {
 public:
  explicit WinServiceHost(const RunLoopDependencies& loop) : loop_(loop) {
    g_host = this;
    g_loop = &loop_;
  }

  bool start_dispatcher() override {
    SERVICE_TABLE_ENTRYW table[] = {{g_service_name, observer_service_main}, {nullptr, nullptr}};
    const BOOL ran = StartServiceCtrlDispatcherW(table);
    last_error_ = ran ? 0 : GetLastError();
    return ran != FALSE;
  }

  std::uint32_t last_error() override { return last_error_; }

  bool register_control_handler() override {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(g_service_name, observer_control_handler);
    if (handle == nullptr || handle == reinterpret_cast<SERVICE_STATUS_HANDLE>(~std::uintptr_t{0})) return false;
    g_status_handle = handle;
    return true;
  }

  void set_status(const ServiceStatusRecord& record) override {
    if (g_status_handle == nullptr) return;
    SERVICE_STATUS status{record.service_type,  record.current_state,
                          record.controls_accepted, record.win32_exit_code,
                          record.service_specific_exit_code, record.check_point,
                          record.wait_hint};
    SetServiceStatus(g_status_handle, &status);
  }

  void write_error_line(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  [[noreturn]] void exit_process(int code) override { ExitProcess(static_cast<UINT>(code)); }

 private:
  RunLoopDependencies loop_;
  DWORD last_error_ = 0;
};

}  // namespace

std::unique_ptr<ServiceHost> make_system_service_host(const RunLoopDependencies& loop) {
  return std::make_unique<WinServiceHost>(loop);
}

}  // namespace tessaryn::observer
