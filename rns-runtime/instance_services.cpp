/*
 * Starts what runs beside an instance's interfaces and holds the coroutines it spawns.
 * start_instance_services decides from the mode, the settings and the hooks that are set which
 * parts start. The background loop wakes on a timer, compares elapsed times, and then either
 * sweeps the cache on the blocking pool or sends a Tick to the transport inbox. The loop and the
 * shutdown forwarder take their signal from the same instance, so one shutdown ends the loop and
 * also reaches the transport as a command.
 */
#include "rns-runtime/instance_services.hpp"

#include <sys/stat.h>

#include <system_error>
#include <variant>

#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "base/sync/task.hpp"

namespace rns::runtime {

namespace {

// Uses lstat, so a symbolic link is judged as a link and yields nothing, whatever it points to.
// Seconds and nanoseconds are joined into one number: 10 s and 500000000 ns give 10.5.
std::optional<double> modification_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

asio::awaitable<void> run_cache_cleanup(const BackgroundJobsContext& ctx) {
  BASE_LOG(debug, kReticulumTarget, "running cache cleanup");
  // The time is read before the job is queued, so a wait for a free pool thread does not move the
  // age limit.
  const double now = ctx.clock->now_timestamp();
  auto cleanup = [dir = ctx.cache_dir, now] { return clean_cache_dir(dir, now); };
  co_await base::run_blocking(ctx.blocking_pool.get(), std::move(cleanup));
}

asio::awaitable<void> nudge_persist(const BackgroundJobsContext& ctx) {
  BASE_LOG(debug, kReticulumTarget, "persisting data");
  transport::TransportCommand tick = transport::cmd::Tick{};
  co_await ctx.inbox.send(std::move(tick));
}

}  // namespace

asio::awaitable<void> relay_transport_shutdown(ShutdownSignal shutdown, transport::TransportInbox inbox) {
  co_await shutdown.wait();
  transport::TransportCommand command = transport::cmd::Shutdown{};
  co_await inbox.send(std::move(command));
}

size_t clean_cache_dir(const std::filesystem::path& cache_dir, double now) {
  std::error_code error;
  std::filesystem::directory_iterator entries(cache_dir, error);
  if (error) return 0;
  size_t removed = 0;
  for (const auto& entry : entries) {
    const auto path = entry.path();
    const auto modified = modification_time(path);
    // The limit itself still counts as fresh: with `now` at 100000, a file modified at 13600 is
    // exactly 86400 s old and stays, while one from 13599 goes. A file stamped later than `now`
    // stays too.
    if (!modified || *modified > now || now - *modified <= kCacheEntryMaxAge) continue;
    if (std::filesystem::remove(path, error) && !error) {
      ++removed;
      BASE_LOG(trace, kReticulumTarget, "cleaned cache entry: " + path.string());
    }
  }
  return removed;
}

asio::awaitable<void> run_background_jobs(BackgroundJobsContext ctx) {
  base::TimerSource& timers = ctx.timers.get();
  base::Interval interval(timers, kBackgroundJobsPeriod);
  // Both marks start at the current time, so neither job is due until its full interval has passed
  // after the start.
  base::MonoInstant last_cleanup = timers.now();
  base::MonoInstant last_persist = last_cleanup;
  for (;;) {
    auto event = co_await base::select(base::tick_of(interval), base::on_shutdown(ctx.shutdown));
    // Index 1 is the second operand of the select, the shutdown.
    if (event.index() == 1) {
      BASE_LOG(info, kReticulumTarget, "background jobs shutting down");
      co_return;
    }
    const base::MonoInstant now = timers.now();
    // The order test comes before the subtraction, so a reading earlier than the last run counts
    // as not due. At 600 s after the last cleanup nothing happens, at 900 s it runs.
    const bool cleanup = now >= last_cleanup && now - last_cleanup >= kCacheCleanupInterval;
    const bool persist = now >= last_persist && now - last_persist >= kPersistNudgeInterval;
    if (cleanup) {
      // The mark is set before the await, so the time the cleanup takes does not lengthen the next
      // interval.
      last_cleanup = now;
      co_await run_cache_cleanup(ctx);
    }
    if (persist) {
      last_persist = now;
      co_await nudge_persist(ctx);
    }
  }
}

void start_instance_services(const ReticulumInstance& instance, const InstanceEnvironment& env,
                             const std::filesystem::path& cache_dir) {
  const bool client = instance.mode == InstanceMode::Client;
  const InstanceSettings& settings = instance.settings;
  const InstanceServices& services = env.services;
  if (!client && settings.publish_blackhole && services.blackhole_publisher) services.blackhole_publisher(instance);
  if (!client && !settings.blackhole_sources.empty()) {
    // The flag is read and set within one call, and its old value decides: a later start that
    // finds it set skips the subscriber.
    const bool started = instance.discovery->blackhole_subscriber_started.with([](bool& flag) {
      const bool was = flag;
      flag = true;
      return was;
    });
    if (!started) {
      if (auto private_identity = signing_identity_copy(*instance.identity)) {
        if (services.blackhole_subscriber) services.blackhole_subscriber(instance, *private_identity);
      } else {
        BASE_LOG(warn, kReticulumTarget, "blackhole subscriber requires a local identity with private keys");
      }
    }
  }
  base::spawn(env.executor, relay_transport_shutdown(instance.shutdown, instance.inbox), "shutdown forwarder");
  if (!client) {
    BackgroundJobsContext jobs{cache_dir, instance.inbox, instance.shutdown, env.timers, env.clock,
                               env.blocking_pool};
    base::spawn(env.executor, run_background_jobs(std::move(jobs)), "background jobs");
  }
  if (instance.mode == InstanceMode::Shared && settings.rpc_key && services.rpc_server) services.rpc_server(instance);
  if (!client && settings.enable_remote_management && services.remote_management)
    services.remote_management(instance);
  if (!client && settings.respond_to_probes && services.probe_responder) services.probe_responder(instance);
}

}  // namespace rns::runtime
