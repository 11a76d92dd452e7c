/*
 * Runs one io_context on several threads and ends it in two ways: by letting the tasks finish, or
 * by stopping the context under them. The work guard keeps idle workers inside run(), and running_
 * counts those still there, so both joins can wait on it before joining the threads.
 */
#include "base/runtime.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace base {

Runtime::Runtime(size_t worker_threads, size_t blocking_threads)
    : worker_count_(std::max<size_t>(1, worker_threads)),
      context_(static_cast<int>(worker_count_)),
      blocking_(std::max<size_t>(1, blocking_threads)) {}

Runtime::~Runtime() {
  stop();
  context_.stop();
  join_threads();
  blocking_.stop();
  blocking_.join();
}

size_t Runtime::default_worker_threads() {
  return 2;
}

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // Set before the first thread starts: run() returns at once when the context has no work.
  work_.emplace(context_.get_executor());
  running_ = worker_count_;
  for (size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { run_worker(); });
}

void Runtime::stop() {
  shutdown_.trigger();
  std::lock_guard lock(mu_);
  work_.reset();
}

bool Runtime::join_for(MonoDuration timeout) {
  bool ended;
  {
    std::unique_lock lock(mu_);
    ended = workers_done_.wait_for(lock, timeout, [this] { return running_ == 0; });
  }
  if (!ended) context_.stop();
  join_threads();
  return ended;
}

void Runtime::join() {
  {
    std::unique_lock lock(mu_);
    workers_done_.wait(lock, [this] { return running_ == 0; });
  }
  join_threads();
}

void Runtime::run_worker() {
  for (;;) {
    try {
      // An exception leaves run() without stopping the context, so the loop enters it again and
      // the worker survives.
      context_.run();
      break;
    } catch (const std::exception& e) {
      BASE_LOG(error, "base::runtime", "runtime worker caught an exception", {"error", e.what()});
    }
  }
  std::lock_guard lock(mu_);
  if (--running_ == 0) workers_done_.notify_all();
}

void Runtime::join_threads() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the joins hold no lock, since exiting workers need mu_, and a repeated
    // call finds nothing to join.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

}  // namespace base
