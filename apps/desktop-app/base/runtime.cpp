/*
 * Runs an Asio I/O context on worker threads or on the calling thread, next to a pool for blocking
 * work. The constructor attaches the pool to the context as a service, which is how run_blocking()
 * gets from a task's executor to the pool. Workers and the guarded run and poll helpers log
 * whatever a handler throws, then carry on. Shutdown drops the work guard, stops the context and
 * joins the workers, and only then stops and joins the pool.
 */
#include "base/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "base/logging.hpp"

namespace tessaryn {

namespace {

// Ties an I/O context to the blocking pool of the Runtime that owns it, so run_blocking()
// finds the pool from the executor its task runs on.
class BlockingPoolService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& context) : service(context) {}
  BlockingPoolService(asio::execution_context& context, asio::thread_pool* pool) : service(context), pool(pool) {}

  asio::thread_pool* pool = nullptr;

 private:
  // Nothing to release: the pool belongs to the Runtime, not to this service.
  void shutdown() override {}
};

constexpr std::string_view runtime_target = "tessaryn_desktop_lib::runtime";

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace runtime_detail {

void log_task_failure(std::string_view target, std::exception_ptr error) {
  try {
    log_error(target, "A background task ended with an exception", {{"error", describe(error)}});
  } catch (...) {
    // Logging must not be the thing that takes the process down.
  }
}

asio::thread_pool& blocking_pool_of(const Executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  // has_service is checked first because use_service would otherwise add a pool-less service to a
  // context that belongs to no Runtime.
  if (asio::has_service<BlockingPoolService>(context)) {
    if (asio::thread_pool* pool = asio::use_service<BlockingPoolService>(context).pool) return *pool;
  }
  throw std::logic_error("run_blocking needs a task running on a Runtime");
}

}  // namespace runtime_detail

Result<std::unique_ptr<Runtime>> Runtime::multi_thread(std::size_t worker_threads, std::size_t blocking_threads) {
  try {
    // Zero is raised to one here; passed through, it would build the single-threaded form, because
    // is_multi_thread() tests workers_.
    return std::unique_ptr<Runtime>(new Runtime(worker_threads == 0 ? 1 : worker_threads, blocking_threads));
  } catch (const std::exception& e) {
    return fail(std::string("The task runtime could not be started (") + e.what() + ").");
  }
}

Result<std::unique_ptr<Runtime>> Runtime::current_thread(std::size_t blocking_threads) {
  try {
    return std::unique_ptr<Runtime>(new Runtime(0, blocking_threads));
  } catch (const std::exception& e) {
    return fail(std::string("The task runtime could not be started (") + e.what() + ").");
  }
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(worker_threads == 0 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
  pool_ = std::make_unique<asio::thread_pool>(blocking_threads == 0 ? 1 : blocking_threads);
  asio::make_service<BlockingPoolService>(io_, pool_.get());
  if (worker_threads == 0) return;
  // Keeps the workers' io_.run() from returning when no work is queued. The single-threaded form
  // has no guard, so its poll comes back.
  keep_alive_.emplace(io_.get_executor());
  try {
    workers_.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    keep_alive_.reset();
    io_.stop();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    pool_->stop();
    pool_->join();
    throw;
  }
}

Runtime::~Runtime() {
  try {
    // shutdown() throws when called on a worker thread; the destructor must not let that out.
    shutdown();
  } catch (...) {
  }
  // The pool's abandoned work holds suspended tasks; they are destroyed while the I/O context
  // they belong to still exists.
  pool_.reset();
}

void Runtime::worker_loop() {
  for (;;) {
    try {
      // Returns once the context is stopped. A throw leaves the context runnable, so run() is
      // entered again after logging.
      io_.run();
      return;
    } catch (...) {
      // A plain handler (not a task) threw; the context resumes where it stopped.
      runtime_detail::log_task_failure(runtime_target, std::current_exception());
    }
  }
}

void Runtime::run_one_guarded() {
  try {
    io_.run_one();
  } catch (...) {
    runtime_detail::log_task_failure(runtime_target, std::current_exception());
  }
}

std::size_t Runtime::poll_guarded() {
  std::size_t count = 0;
  for (;;) {
    try {
      count += io_.poll();
      return count;
    } catch (...) {
      // The handler that threw counts as one that ran.
      ++count;
      runtime_detail::log_task_failure(runtime_target, std::current_exception());
    }
  }
}

void Runtime::check_can_block(const char* what) {
  if (stopped_) throw std::logic_error(std::string(what) + " on a runtime that was shut down");
  if (io_.get_executor().running_in_this_thread()) {
    throw std::logic_error(std::string(what) + " called from one of the runtime's own tasks");
  }
}

std::size_t Runtime::run_until_idle() {
  if (is_multi_thread()) throw std::logic_error("run_until_idle needs a single-threaded runtime");
  check_can_block("run_until_idle");
  // A context that ran out of work stays stopped until restarted; without this, a second call
  // would run nothing.
  io_.restart();
  return poll_guarded();
}

void Runtime::shutdown() {
  if (stopped_) return;
  for (const std::thread& worker : workers_) {
    // A thread cannot join itself, so this call is refused before any state changes; a later call
    // from another thread can still shut down.
    if (worker.get_id() == std::this_thread::get_id()) {
      throw std::logic_error("shutdown called from one of the runtime's own threads");
    }
  }
  stopped_ = true;
  keep_alive_.reset();
  io_.stop();
  for (std::thread& worker : workers_) worker.join();
  // The pool stops only after the workers, and join() waits for a blocking call already running.
  pool_->stop();
  pool_->join();
}

}  // namespace tessaryn
