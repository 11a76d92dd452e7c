#pragma once
// The task runtime: one io_context run by a few worker threads, the shutdown signal its
// long-lived tasks wait on, and the blocking pool.
//
//   base::Runtime rt;                        // two workers
//   rt.start();
//   rt.spawn(transport_actor(rt.shutdown_signal(), ...), "transport actor");
//   ...
//   rt.stop();                               // triggers the shutdown signal
//   if (!rt.join_for(std::chrono::seconds(5))) { /* tasks that did not end were dropped */ }
//
// Two workers by default: on the packet path a hand-off between sleeping threads costs more
// than the work itself. Measured between two nodes on loopback, one worker could not keep up
// a steady 200,000 packets/s and four or more carried fewer packets at a higher latency than
// two. Nothing that blocks runs here: that is the blocking pool's job.

#include "base/blocking_pool.hpp"
#include "base/clock.hpp"
#include "base/sync/shutdown.hpp"
#include "base/sync/task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {

class Runtime {
 public:
  explicit Runtime(size_t worker_threads = default_worker_threads(),
                   size_t blocking_threads = kDefaultBlockingThreads);
  // Stops, drops the tasks still pending without resuming them, and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads (once).
  void start();
  // Triggers the shutdown signal; the workers exit once no task is left.
  void stop();
  // Waits up to `timeout` for the workers to exit. If they have not by then, stops the
  // io_context (pending tasks are never resumed) and waits for them. True when they had ended.
  bool join_for(MonoDuration timeout);
  // Waits for the workers to exit, however long that takes.
  void join();

  // Starts a task on a strand of this runtime (see base::spawn).
  template <typename Task>
  TaskHandle spawn(Task&& task, std::string name = "task") {
    return base::spawn(executor(), std::forward<Task>(task), std::move(name));
  }

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  const ShutdownSignal& shutdown_signal() const { return shutdown_; }
  BlockingPool& blocking_pool() { return blocking_; }
  size_t worker_threads() const { return worker_count_; }

  // Two.
  static size_t default_worker_threads();

 private:
  void run_worker();
  void join_threads();

  const size_t worker_count_;
  asio::io_context context_;  // destroyed after everything that may hold its executors
  BlockingPool blocking_;
  ShutdownSignal shutdown_;

  std::mutex mu_;
  std::condition_variable workers_done_;
  // Guarded by mu_:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  size_t running_ = 0;
  bool started_ = false;
};

}  // namespace base
