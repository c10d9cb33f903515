#pragma once
// The task runtime: an Asio I/O context run by worker threads (or by the calling thread in
// the single-threaded form), a pool for blocking work, detached tasks that can never take the
// process down, and run_blocking() to move a blocking call off the I/O threads.
//
// Compiler trap (g++ 12, both targets): a temporary of aggregate type with a non-trivial
// destructor inside a co_await expression is destroyed twice. That covers lambdas that capture
// strings, pointers with ownership and the like, and braced records:
//   co_await run_blocking([path] { return scan(path); });   // double destruction
//   auto scan_it = [path] { return scan(path); };
//   co_await run_blocking(scan_it);                          // fine
// Bind such values to a named local first. Constructor calls (std::string(x)) are not affected.
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_waiter.hpp"
#include "base/result.hpp"

namespace tessaryn {

using Executor = asio::any_io_executor;

class Runtime {
 public:
  // Worker threads run the I/O context; `blocking_threads` threads serve run_blocking().
  static Result<std::unique_ptr<Runtime>> multi_thread(std::size_t worker_threads, std::size_t blocking_threads);
  // Nothing runs until the owning thread calls block_on() or run_until_idle().
  static Result<std::unique_ptr<Runtime>> current_thread(std::size_t blocking_threads);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown()

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  asio::thread_pool& blocking_pool() { return *pool_; }
  bool is_multi_thread() const { return !workers_.empty(); }

  // Runs `task` to its end and returns its result or rethrows its exception. On the
  // single-threaded form the calling thread drives the runtime meanwhile; on the
  // multi-threaded form it waits, and must not be one of the runtime's own threads.
  template <class T>
  T block_on(Task<T> task);

  // Single-threaded form only: runs every handler that is ready, including those that become
  // ready while it runs, and returns how many ran. Blocking-pool work is not waited for.
  std::size_t run_until_idle();

  // Stops the I/O threads and the blocking pool and joins them (a blocking call in progress is
  // waited for). Unfinished tasks are destroyed with the runtime. Idempotent.
  void shutdown();

 private:
  Runtime(std::size_t worker_threads, std::size_t blocking_threads);
  void worker_loop();
  void run_one_guarded();
  std::size_t poll_guarded();
  void check_can_block(const char* what);

  asio::io_context io_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

namespace runtime_detail {

void log_task_failure(std::string_view target, std::exception_ptr error);
// The blocking pool of the runtime that owns `ex`'s I/O context; throws std::logic_error
// when the executor belongs to no Runtime.
asio::thread_pool& blocking_pool_of(const Executor& ex);

template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R>
struct BlockingCall {
  using Handler = async_detail::ErasedHandler<void(std::exception_ptr, std::optional<Stored<R>>)>;
  explicit BlockingCall(Executor ex) : executor(std::move(ex)) {}
  Executor executor;  // where the awaiting task resumes
  std::mutex mutex;
  Handler handler;  // empty once completed or abandoned

  Handler take() {
    std::lock_guard lock(mutex);
    return std::move(handler);
  }
  void finish(Handler handler, std::exception_ptr error, std::optional<Stored<R>> value) {
    asio::post(executor, [handler = std::move(handler), error = std::move(error), value = std::move(value)]() mutable {
      handler(std::move(error), std::move(value));
    });
  }
};

}  // namespace runtime_detail

// Starts `task` on `ex` and forgets it. Nobody awaits the task; an exception that ends it is
// logged at ERROR under `target` and goes no further.
template <class T>
void spawn_detached(const Executor& ex, Task<T> task, std::string_view target = "tessaryn_desktop_lib") {
  asio::co_spawn(ex, std::move(task), [target = std::string(target)](std::exception_ptr error, auto&&...) {
    if (error) runtime_detail::log_task_failure(target, error);
  });
}

template <class T>
void spawn_detached(Runtime& runtime, Task<T> task, std::string_view target = "tessaryn_desktop_lib") {
  spawn_detached(runtime.executor(), std::move(task), target);
}

// Runs `fn` on the blocking pool of the runtime the calling task runs on, and resumes the task
// on its own executor with fn's result (or rethrows fn's exception). When the task is
// cancelled while fn runs (for example by with_timeout), the task resumes at once with
// boost::system::system_error (operation_aborted); fn runs on and its result is dropped.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Call = runtime_detail::BlockingCall<R>;
  using Value = std::optional<runtime_detail::Stored<R>>;

  const Executor ex = co_await asio::this_coro::executor;
  asio::thread_pool& pool = runtime_detail::blocking_pool_of(ex);

  // Named, not a temporary inside co_await: g++ 12 destroys aggregate temporaries (closures
  // with captures among them) of a co_await expression twice.
  auto initiation = [&pool, ex](auto handler, F work) {
    auto call = std::make_shared<Call>(ex);
    call->handler = typename Call::Handler(std::move(handler));
    auto slot = call->handler.cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto strong = weak.lock()) {
          if (auto h = strong->take()) {
            strong->finish(std::move(h),
                           std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                           std::nullopt);
          }
        }
      });
    }
    // The work guard keeps a single-threaded runtime's block_on() waiting for the result.
    asio::post(pool, [call, work = std::move(work), guard = asio::make_work_guard(ex)]() mutable {
      std::exception_ptr failure;
      Value result;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          result.emplace();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (auto h = call->take()) call->finish(std::move(h), failure, std::move(result));
    });
  };
  Value value = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
      std::move(initiation), asio::use_awaitable, std::move(fn));

  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  check_can_block("block_on");
  using Value = runtime_detail::Stored<T>;
  if (is_multi_thread()) {
    std::promise<Value> promise;
    std::future<Value> future = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr error, auto... value) {
      // Value() is the monostate of a task without a result. One expression that depends on the
      // handler's arguments: clang checks a branch that does not at once, and the monostate
      // branch fits no Value of a task with a result.
      if (error) {
        promise.set_exception(error);
      } else {
        promise.set_value(Value(std::move(value)...));
      }
    });
    if constexpr (std::is_void_v<T>) {
      future.get();
      return;
    } else {
      return future.get();
    }
  } else {
    bool done = false;
    std::exception_ptr failure;
    std::optional<Value> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr error, auto... value) {
      done = true;
      failure = error;
      if constexpr (sizeof...(value) == 0) {
        result.emplace();
      } else {
        result.emplace(std::move(value)...);
      }
    });
    io_.restart();
    auto guard = asio::make_work_guard(io_);
    while (!done) run_one_guarded();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
}

}  // namespace tessaryn
