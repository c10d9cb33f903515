/*
 * Keeps one instance per user and session on Windows with a named mutex and a named pipe, both
 * named from the given name and the user's SID. The launch whose CreateMutexW creates the mutex
 * builds a one-instance overlapped duplex pipe open only to that SID and hands a shared Listener
 * to ListeningInstance. That thread waits for a client against a manual-reset stop event, reads a
 * 4-byte length and a JSON body, answers with one accepted byte, waits for the client to close,
 * disconnects and passes the launch to the handler. A later launch closes its mutex handle and
 * opens the pipe to send its framed message, retrying with 20 ms pauses until acknowledged or out
 * of time. The mutex exists, and so holds the name, while the primary keeps its handle.
 */
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/single_instance.hpp"
#include "platform/wide_string_win.hpp"
#include "platform/user_sid_win.hpp"

namespace tessaryn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One deadline per client covers header, body, answer and the wait for the client to close.
constexpr auto connection_time_limit = std::chrono::seconds(2);
constexpr DWORD retry_pause_ms = 20;
// Written back only after the body decoded; `forward` counts a launch as delivered on this byte
// alone.
constexpr char accepted_byte = 'A';

// Move-only owner of a handle; INVALID_HANDLE_VALUE from CreateFileW and CreateNamedPipeW is
// stored as null, so one null test covers those and CreateEventW or CreateMutexW failures.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Clamped at 0, so a wait past the deadline only checks the objects and times out at once.
DWORD remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

// One overlapped read or write, waited for until the deadline or until `stop` is set.
bool transfer(HANDLE pipe, bool write, char* data, DWORD size, DWORD& done, HANDLE event,
              HANDLE stop, Clock::time_point deadline) {
  // The event is manual-reset and shared between operations, so it is reset first, else an old
  // signal would pass for this completion.
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ResetEvent(event);
  // The byte count is left null as overlapped I/O requires and is read from GetOverlappedResult
  // instead.
  const BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                        : ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  const std::array<HANDLE, 2> handles{event, stop};
  // With no stop handle only the completion event and the deadline end the wait.
  const DWORD waited =
      WaitForMultipleObjects(stop != nullptr ? 2 : 1, handles.data(), FALSE, remaining_ms(deadline));
  // Stop, time-out or failure cancel the I/O and wait for it to finish, because the OVERLAPPED and
  // buffer on this stack must not be used by the system after returning.
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != FALSE;
}

bool read_exact(HANDLE pipe, char* data, std::size_t size, HANDLE event, HANDLE stop,
                Clock::time_point deadline) {
  while (size > 0) {
    DWORD done = 0;
    // A transfer of zero bytes counts as failure, so the loop cannot spin without progress.
    if (!transfer(pipe, false, data, static_cast<DWORD>(size), done, event, stop, deadline) ||
        done == 0) {
      return false;
    }
    data += done;
    size -= done;
  }
  return true;
}

bool write_all(HANDLE pipe, std::string_view bytes, HANDLE event, HANDLE stop,
               Clock::time_point deadline) {
  // Copied because `transfer` takes a writable buffer for both directions.
  std::string copy(bytes);
  std::size_t offset = 0;
  while (offset < copy.size()) {
    DWORD done = 0;
    if (!transfer(pipe, true, copy.data() + offset, static_cast<DWORD>(copy.size() - offset), done,
                  event, stop, deadline) ||
        done == 0) {
      return false;
    }
    offset += done;
  }
  return true;
}

// The listening state, shared by the hold and its thread: when the hold is released from inside
// the handler, the thread outlives the hold and ends the state itself.
class Listener {
 public:
  // `mutex` holds the name, `pipe` is the single pipe instance, `stop` is the manual-reset stop
  // event and `io_event` the completion event shared by all pipe I/O.
  Listener(Handle mutex, Handle pipe, Handle stop, Handle io_event, ForwardedLaunchHandler handler)
      : mutex_(std::move(mutex)),
        pipe_(std::move(pipe)),
        stop_(std::move(stop)),
        io_event_(std::move(io_event)),
        handler_(std::move(handler)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ~Listener() {
    // The pipe goes before the mutex, so a newer first instance can create its own.
    pipe_.reset();
    mutex_.reset();
  }

  // The event is manual-reset and never reset, so every later wait on it returns at once.
  void stop() { SetEvent(stop_.get()); }

  void listen() {
    for (;;) {
      // After a failed wait the pipe is disconnected to reset it, and the pause is itself a wait
      // on the stop event, so stopping still ends it promptly.
      if (!wait_for_client()) {
        if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
        DisconnectNamedPipe(pipe_.get());
        // A failed connection is not retried at full speed.
        if (WaitForSingleObject(stop_.get(), retry_pause_ms) == WAIT_OBJECT_0) return;
        continue;
      }
      auto launch = receive();
      // Disconnecting lets the single pipe instance accept the next client; until then other
      // senders get ERROR_PIPE_BUSY.
      DisconnectNamedPipe(pipe_.get());
      if (launch) {
        try {
          handler_(std::move(*launch));
        } catch (...) {
          // A failing handler must not end listening for later launches.
        }
      }
      // Checked after the handler, so a stop requested during it ends the loop before another
      // client is awaited.
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  // ERROR_PIPE_CONNECTED means a client connected before the call and counts as success; the wait
  // has no time-out, so only a client or the stop event ends it.
  bool wait_for_client() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_event_.get();
    ResetEvent(io_event_.get());
    if (ConnectNamedPipe(pipe_.get(), &overlapped)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    const std::array<HANDLE, 2> handles{io_event_.get(), stop_.get()};
    const DWORD waited = WaitForMultipleObjects(2, handles.data(), FALSE, INFINITE);
    DWORD ignored = 0;
    if (waited != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.get(), &overlapped);
      GetOverlappedResult(pipe_.get(), &overlapped, &ignored, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe_.get(), &overlapped, &ignored, FALSE) != FALSE;
  }

  // Same frame and acknowledgement as on Linux; a malformed or over-limit message gets no answer.
  std::optional<ForwardedLaunch> receive() {
    const auto deadline = Clock::now() + connection_time_limit;
    HANDLE pipe = pipe_.get();
    HANDLE event = io_event_.get();
    HANDLE stop = stop_.get();
    std::array<char, 4> header{};
    if (!read_exact(pipe, header.data(), header.size(), event, stop, deadline)) return std::nullopt;
    const auto size = forwarded_message_size(header);
    if (!size) return std::nullopt;
    std::string body(*size, '\0');
    if (!read_exact(pipe, body.data(), body.size(), event, stop, deadline)) return std::nullopt;
    auto launch = decode_forwarded_launch(body);
    if (!launch) return std::nullopt;
    if (!write_all(pipe, std::string_view(&accepted_byte, 1), event, stop, deadline)) return std::nullopt;
    // Disconnecting throws away what the client has not read yet: wait for it to close first.
    char rest = 0;
    // The result is ignored: the client's close, the deadline or the stop all lead to the return
    // below.
    read_exact(pipe, &rest, 1, event, stop, deadline);
    return std::move(*launch);
  }

  Handle mutex_;
  Handle pipe_;
  Handle stop_;
  Handle io_event_;
  ForwardedLaunchHandler handler_;
};

std::unique_ptr<SingleInstance> listening_instance(const std::shared_ptr<Listener>& listener) {
  return std::make_unique<ListeningInstance>([listener] { listener->listen(); }, [listener] { listener->stop(); });
}

Result<Handle> create_pipe(const std::wstring& pipe_name, const std::wstring& sid) {
  // Only this user may open it (and the pipe flag keeps other machines out).
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return fail("The instance pipe's access list could not be built (error " +
                std::to_string(GetLastError()) + ").");
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // FILE_FLAG_FIRST_PIPE_INSTANCE fails when the name already exists, and the in-buffer holds a
  // whole framed message of limit plus 4 bytes.
  Handle pipe(CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
      static_cast<DWORD>(single_instance_message_limit + 4), 0, &attributes));
  // Read before LocalFree, which may change the last error.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!pipe) return fail("The instance pipe could not be created (error " + std::to_string(error) + ").");
  return pipe;
}

enum class Forward { delivered, retry };

// SECURITY_IDENTIFICATION limits the pipe's server to identifying this client rather than acting
// as it.
Forward forward(const std::wstring& pipe_name, std::string_view message, Clock::time_point deadline) {
  Handle pipe(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                          nullptr));
  if (!pipe) {
    // Busy means the one instance is serving another client; WaitNamedPipeW waits at most 500 ms
    // and at least 1 ms, since 0 asks for the pipe's default time-out: 3200 ms left gives 500,
    // none left gives 1.
    if (GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe_name.c_str(), std::max<DWORD>(1, std::min<DWORD>(remaining_ms(deadline), 500)));
    }
    return Forward::retry;
  }
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Forward::retry;
  // No stop event: only the deadline ends the writes and the read of the answer.
  if (!write_all(pipe.get(), message, event.get(), nullptr, deadline)) return Forward::retry;
  char answer = 0;
  if (!read_exact(pipe.get(), &answer, 1, event.get(), nullptr, deadline) || answer != accepted_byte) {
    return Forward::retry;
  }
  return Forward::delivered;
}

}  // namespace

Result<SingleInstanceClaim> claim_single_instance(std::string_view name,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& cwd,
                                                  ForwardedLaunchHandler on_forwarded,
                                                  std::chrono::milliseconds answer_wait) {
  if (!is_usable_single_instance_name(name)) return fail("The single-instance name is not usable.");
  const std::wstring sid = current_user_sid();
  if (sid.empty()) return fail("The current user's identity could not be read.");
  const std::wstring suffix = to_wide(name) + L"." + sid;
  const std::wstring mutex_name = L"Local\\" + suffix;
  const std::wstring pipe_name = L"\\\\.\\pipe\\" + suffix;

  const FittedLaunch fitted = fit_forwarded_launch(ForwardedLaunch{arguments, cwd});
  const std::string message = frame_forwarded_message(fitted.message);
  const auto deadline = Clock::now() + answer_wait;
  // The first instance may hold the mutex before its pipe is up, or be ending: try both until
  // one works.
  for (;;) {
    // CreateMutexW opens the mutex when it exists, and the last error, read right away, tells
    // whether it did.
    Handle mutex(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    const DWORD error = GetLastError();
    if (!mutex) {
      return fail("The single-instance mutex could not be opened (error " + std::to_string(error) + ").");
    }
    // The process that created the mutex is the primary; its handle moves into the Listener and
    // keeps the name held.
    if (error != ERROR_ALREADY_EXISTS) {
      auto pipe = create_pipe(pipe_name, sid);
      // Returning here closes the mutex handle, so the name is free again unless another handle is
      // open.
      if (!pipe) return fail(pipe.error());
      Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      Handle io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!stop || !io_event) return fail("The single-instance events could not be created.");
      SingleInstanceClaim claim;
      claim.primary = listening_instance(std::make_shared<Listener>(
          std::move(mutex), std::move(*pipe), std::move(stop), std::move(io_event), std::move(on_forwarded)));
      return claim;
    }
    // Closed before forwarding, so once the primary ends the mutex can vanish and a later round
    // can create it.
    mutex.reset();
    // Only one agent runs: from here on this launch ends, whatever reaches the running one.
    SingleInstanceClaim claim;
    claim.forwarded = true;
    if (forward(pipe_name, message, deadline) == Forward::delivered) {
      claim.handover_problem = fitted.problem;
      return claim;
    }
    // Tested after an attempt, so even a zero `answer_wait` tries the handover once.
    if (Clock::now() >= deadline) {
      claim.handover_problem = single_instance_no_answer;
      return claim;
    }
    // Pauses between rounds so a starting or ending primary is not polled at full speed.
    Sleep(retry_pause_ms);
  }
}

}  // namespace tessaryn::platform
