/*
 * Jobs wait in one queue under mu_ and run on threads that post starts on demand. A thread stays
 * in run_thread until a stop, an idle timeout or a join that finds the queue empty, then moves its
 * own handle to finished_, where a later post or join collects it. Jobs run with mu_ released, so
 * they may post again.
 */
#include "base/blocking_pool.hpp"

#include <algorithm>

namespace base {

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
  // Destroyed after the lock is released: a job whose captures call back into the pool would
  // otherwise deadlock on mu_.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
}

void BlockingPool::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  work_ready_.notify_all();
}

void BlockingPool::join() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    joining_ = true;
    work_ready_.notify_all();
    threads_done_.wait(lock, [&] { return threads_.empty(); });
    joining_ = false;
    ended.swap(finished_);
  }
  for (std::thread& thread : ended) thread.join();
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BlockingPool::post(Job job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (stopped_) return;
    // With one idle thread, a first job gives 1 > 1 and only wakes it; a second one posted before
    // it wakes gives 2 > 1 and starts another.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      // The new thread takes mu_ before it touches its own entry, so it is in place by then.
      auto self = threads_.emplace(threads_.end());
      *self = std::thread([this, self] { run_thread(self); });
      ended.swap(finished_);
    } else {
      work_ready_.notify_one();
    }
  }
  // They have left run_thread already; joining only collects them.
  for (std::thread& thread : ended) thread.join();
}

void BlockingPool::run_thread(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds is released outside the lock
      lock.lock();
      continue;
    }
    if (joining_) break;
    ++idle_;
    const bool woken = work_ready_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopped_ || joining_; });
    --idle_;
    if (!woken) break;
  }
  // Destroying a joinable std::thread terminates the program, so the handle moves out before its
  // entry is erased.
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  if (threads_.empty()) threads_done_.notify_all();
}

// `error` must not be null, as rethrowing a null exception_ptr is undefined.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base
