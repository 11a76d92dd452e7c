#include "rns-runtime/services/blackhole_services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "base/async_testing.hpp"
#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"

namespace rns::runtime::blackhole_services_test {
namespace {

using namespace std::chrono_literals;

TEST(BlackholeServicesTest, InstanceStartsPublisherAndSubscriberFromItsSettings) {
  base::log::Capture capture;
  base::log::set_level(kReticulumTarget, base::log::Level::debug);
  base::TempDir dir("blackhole_exchange_test");
  std::ofstream(dir.path() / "config") << "[reticulum]\n  share_instance = No\n  publish_blackhole = Yes\n"
                                       << "  blackhole_sources = 0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a\n[interfaces]\n";
  asio::io_context io;
  base::BlockingPool pool{1};
  auto timers = std::make_shared<base::ManualTimers>();
  InstanceEnvironment env{.executor = io.get_executor(), .blocking_pool = pool, .timers = *timers};
  auto start = [](InstanceEnvironment e, std::filesystem::path d)
      -> asio::awaitable<std::optional<std::expected<ReticulumInstance, ReticulumError>>> {
    co_return co_await start_reticulum_instance(e, d, std::nullopt, new_shutdown_signal(),
                                                std::make_shared<std::atomic<bool>>(true));
  };
  auto pending = base::async_test::start(io, start(env, dir.path()));
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return pending.ready(); }));
  auto instance = *pending.get();
  ASSERT_TRUE(instance.has_value());
  EXPECT_EQ(capture.count("blackhole publisher started"), 1u);
  // The subscriber's first pass begins after 20 s; the source is nowhere, so its pull times out.
  for (int second = 0; second < 50; ++second) {
    timers->advance(1s);
    base::async_test::run_ready(io);
  }
  EXPECT_EQ(capture.count("blackhole manifest pull failed"), 1u);
  auto stopping = base::async_test::start(io, stop_reticulum_instance(*instance));
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return stopping.ready(); }));
  base::log::set_level(kReticulumTarget, base::log::Level::info);
}

}  // namespace
}  // namespace rns::runtime::blackhole_services_test
