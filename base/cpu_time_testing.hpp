#pragma once
// CPU time, for tests that must tell a thread that works from one that waits, whatever else
// the machine runs. Wall-clock samples of "is a thread running" count the load of other
// programs and of the sanitizers' own threads; CPU time counts only what this process did.
//
//   const auto share = base::testing::others_cpu_while_running(200ms);
//   EXPECT_LT(share.others, share.own / 10);   // the rest of the process was idle

#include <chrono>
#include <stdexcept>

#include <time.h>

namespace base::testing {

inline std::chrono::nanoseconds cpu_clock_time(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) throw std::runtime_error("clock_gettime failed");
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// CPU time the calling thread has used.
inline std::chrono::nanoseconds thread_cpu_time() { return cpu_clock_time(CLOCK_THREAD_CPUTIME_ID); }

// CPU time every thread of this process has used, the ended ones included.
inline std::chrono::nanoseconds process_cpu_time() { return cpu_clock_time(CLOCK_PROCESS_CPUTIME_ID); }

struct CpuShare {
  std::chrono::nanoseconds own{};     // the calling thread's
  std::chrono::nanoseconds others{};  // every other thread's, over the same stretch
};

// Keeps the calling thread running until it has used `own` of CPU time, and gives what the
// process's other threads used meanwhile. The scheduler shares a busy machine fairly between
// runnable threads, so a thread that spins beside this one gets a share like this one's, however
// loaded the machine is, while a waiting thread gets next to none: the ratio of the two tells
// them apart where a wall-clock interval cannot.
inline CpuShare others_cpu_while_running(std::chrono::nanoseconds own) {
  const auto process_start = process_cpu_time();
  const auto thread_start = thread_cpu_time();
  auto thread_now = thread_start;
  while (thread_now - thread_start < own) thread_now = thread_cpu_time();
  const auto process_now = process_cpu_time();
  const auto used = thread_now - thread_start;
  return CpuShare{used, (process_now - process_start) - used};
}

}  // namespace base::testing
