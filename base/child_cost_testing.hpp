#pragma once
// What one piece of work costs in memory and CPU, measured in a child process so that nothing
// the test did before (a high-water mark, freed memory the allocator keeps) hides its peak.
//
//   const auto cost = base::testing::cost_in_child([&] { (void)decode(hostile); });
//   EXPECT_LT(cost.peak_growth_bytes, 8u << 20);
//
// Under AddressSanitizer or ThreadSanitizer the peak is of the live heap, counted by allocator
// hooks: freed memory waits in the sanitizer's quarantine and every touched page grows shadow
// memory, so the resident size would count far more than the work holds. Otherwise it is the
// peak resident size, which also counts the code pages the child runs for the first time.
//
// Only the calling thread exists in the child: work that waits on threads the parent started
// (a blocking pool, a runtime's workers) never ends there.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "base/cpu_time_testing.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BASE_CHILD_COST_HEAP_HOOKS 1
#endif

#if defined(BASE_CHILD_COST_HEAP_HOOKS)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace base::testing {

struct WorkCost {
  uint64_t peak_growth_bytes = 0;  // the peak while working, over the memory in use before
  std::chrono::nanoseconds cpu{};  // CPU time the work used
};

inline uint64_t peak_resident_bytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) throw std::runtime_error("getrusage failed");
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

#if defined(BASE_CHILD_COST_HEAP_HOOKS)
namespace child_heap {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};
inline void on_malloc(const volatile void*, size_t size) {
  const int64_t now = live += static_cast<int64_t>(size);
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
inline void on_free(const volatile void* p) { live -= static_cast<int64_t>(__sanitizer_get_allocated_size(p)); }
}  // namespace child_heap
#endif

// Runs `work` in a forked child; throws when the child does not report.
inline WorkCost cost_in_child(const std::function<void()>& work) {
  std::fflush(nullptr);  // the child must not write the parent's buffered output again
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
#if defined(BASE_CHILD_COST_HEAP_HOOKS)
    __sanitizer_install_malloc_and_free_hooks(child_heap::on_malloc, child_heap::on_free);
    const auto peak_growth = [] { return static_cast<uint64_t>(child_heap::peak.load()); };
#else
    // A forked child's high-water mark starts at its resident size.
    const uint64_t before = peak_resident_bytes();
    const auto peak_growth = [before] { return peak_resident_bytes() - before; };
#endif
    const auto cpu_before = thread_cpu_time();
    try {
      work();
    } catch (...) {
      ::_exit(2);  // never back into the test runner's code in the child
    }
    const auto cpu = thread_cpu_time() - cpu_before;
    const std::array<int64_t, 2> report{static_cast<int64_t>(peak_growth()), static_cast<int64_t>(cpu.count())};
    const bool sent = ::write(fds[1], report.data(), sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<int64_t, 2> report{};
  const ssize_t got = ::read(fds[0], report.data(), sizeof report);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof report) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the measured child did not report");
  }
  return WorkCost{static_cast<uint64_t>(report[0]), std::chrono::nanoseconds(report[1])};
}

}  // namespace base::testing
