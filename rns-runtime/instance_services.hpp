#pragma once
// The instance's long-lived tasks beside its interfaces: the shutdown forwarder, the
// background jobs, and the start of the services other modules provide.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"

namespace rns::runtime {

inline constexpr std::chrono::seconds kBackgroundJobsPeriod{300};
inline constexpr std::chrono::seconds kCacheCleanupInterval{900};
inline constexpr std::chrono::seconds kPersistNudgeInterval{43200};
inline constexpr double kCacheEntryMaxAge = 86400.0;  // seconds

// Waits for the signal, then hands Shutdown to the transport (waiting for room); a closed
// inbox is ignored.
asio::awaitable<void> relay_transport_shutdown(ShutdownSignal shutdown, transport::TransportInbox inbox);

// Deletes the regular files directly in `cache_dir` modified more than a day before `now`
// (seconds since the epoch); links, subdirectories and unreadable entries stay. Blocking.
size_t clean_cache_dir(const std::filesystem::path& cache_dir, double now);

struct BackgroundJobsContext {
  std::filesystem::path cache_dir;
  transport::TransportInbox inbox;
  ShutdownSignal shutdown;
  std::reference_wrapper<base::TimerSource> timers;
  std::shared_ptr<const base::Clock> clock;
  std::reference_wrapper<base::BlockingPool> blocking_pool;  // where the cache cleanup runs
};

// Every 300 s: the cache cleanup when 900 s have passed since the last, and a maintenance
// nudge to the transport when 12 hours have. Ends on shutdown.
asio::awaitable<void> run_background_jobs(BackgroundJobsContext ctx);

// The services and tasks that follow the interfaces, in their order; a client runs only the
// shutdown forwarder.
void start_instance_services(const ReticulumInstance& instance, const InstanceEnvironment& env,
                             const std::filesystem::path& cache_dir);

}  // namespace rns::runtime
