#include "rns-runtime/services/management_services.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-link-service/probe.hpp"
#include "rns-runtime/config/directory.hpp"

namespace rns::runtime::remote_management_start_test {
namespace {

using StartResult = std::expected<ReticulumInstance, ReticulumError>;

asio::awaitable<std::optional<StartResult>> rms_start(InstanceEnvironment env, std::filesystem::path dir) {
  co_return co_await start_reticulum_instance(env, dir, std::nullopt, new_shutdown_signal(),
                                              std::make_shared<std::atomic<bool>>(true));
}

// The text of the one record whose message is `message`.
std::string record_text(const base::log::Capture& capture, std::string_view message) {
  for (const auto& record : capture.records()) {
    if (record.message == message) return record.text;
  }
  return {};
}

class InstanceRig {
 public:
  explicit InstanceRig(const std::string& reticulum) {
    std::ofstream(dir.path() / "config") << "[reticulum]\n  share_instance = No\n" << reticulum;
  }

  // Starts, waits until `services` have said they started, stops.
  void start_and_stop(const base::log::Capture& capture, size_t services) {
    InstanceEnvironment env{.executor = io.get_executor(), .blocking_pool = pool};
    auto pending = base::async_test::start(io, rms_start(env, dir.path()));
    ASSERT_TRUE(base::async_test::run_until(io, [&] { return pending.ready(); }));
    auto instance = *pending.get();
    ASSERT_TRUE(instance.has_value()) << instance.error().text();
    auto started = [&] {
      return capture.count("remote management started") + capture.count("probe responder started");
    };
    EXPECT_TRUE(base::async_test::run_until(io, [&] { return started() >= services; }));
    base::async_test::run_ready(io);
    auto stopped = base::async_test::start(io, stop_reticulum_instance(*instance));
    ASSERT_TRUE(base::async_test::run_until(io, [&] { return stopped.ready(); }));
  }

  std::filesystem::path storage() const { return instance_paths(dir.path()).storage_dir; }

  base::TempDir dir{"remote_management_start_test"};
  asio::io_context io;
  base::BlockingPool pool{2};
};

TEST(RemoteManagementStartTest, InstanceStartsBothServicesWithIdentitiesThatLast) {
  const std::string allowed(32, 'a');
  InstanceRig rig("  enable_remote_management = Yes\n  respond_to_probes = Yes\n  remote_management_allowed = " +
                  allowed + "\n");
  std::string first_probe_log;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    base::log::Capture capture;
    rig.start_and_stop(capture, 2);
    EXPECT_EQ(capture.count("remote management destination registered"), 1u);
    EXPECT_EQ(capture.count("remote management started"), 1u);
    EXPECT_EQ(capture.count("probe responder registered"), 1u);
    EXPECT_EQ(capture.count("probe responder started"), 1u);
    EXPECT_EQ(capture.count("remote management enabled with an empty allow-list; all remote management requests "
                            "will be denied"),
              0u);
    auto probe = identity::load_identity_file(rig.storage() / "probe_identity");
    auto management = identity::load_identity_file(rig.storage() / "remote_management_identity");
    ASSERT_TRUE(probe && management);
    const std::string dest =
        base::to_hex(identity::destination_hash(link_service::kProbeDestinationName, probe->hash()));
    const std::string probe_log = record_text(capture, "probe responder started");
    EXPECT_NE(probe_log.find(dest), std::string::npos) << probe_log;
    if (run == 1) {
      EXPECT_EQ(probe_log, first_probe_log);
    }
    first_probe_log = probe_log;
  }
}

TEST(RemoteManagementStartTest, ServicesStayOffUnlessConfiguredAndEmptyAllowListIsWarned) {
  struct Case {
    const char* name;
    std::string reticulum;
    bool management;
    bool probes;
    bool empty_list_warning;
  };
  const Case cases[] = {
      {"neither", "", false, false, false},
      {"management with no allow-list", "  enable_remote_management = Yes\n", true, false, true},
      {"probes only", "  respond_to_probes = Yes\n", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceRig rig(c.reticulum);
    base::log::Capture capture;
    rig.start_and_stop(capture, (c.management ? 1 : 0) + (c.probes ? 1 : 0));
    EXPECT_EQ(capture.count("remote management started"), c.management ? 1u : 0u);
    EXPECT_EQ(capture.count("probe responder started"), c.probes ? 1u : 0u);
    EXPECT_EQ(capture.count("remote management enabled with an empty allow-list; all remote management requests "
                            "will be denied"),
              c.empty_list_warning ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(rig.storage() / "remote_management_identity"), c.management);
    EXPECT_EQ(std::filesystem::exists(rig.storage() / "probe_identity"), c.probes);
  }
}

}  // namespace
}  // namespace rns::runtime::remote_management_start_test
