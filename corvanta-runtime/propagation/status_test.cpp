/*
 * Checks the status payload against a runtime fixture whose state each test sets by hand. Two
 * tests compare the whole object, one walks the relay shown per mode, and the last goes through
 * the database and the emitter. Manager fields are changed in short locked blocks that close
 * before the payload is built, since the builder locks the same mutex.
 */
#include "corvanta-runtime/propagation/status.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

using namespace propagation_testing;
using nlohmann::json;

class StatusPayloadTest : public ::testing::Test {
 protected:
  // The two stamp costs differ, so a payload that swapped the hosting cost with the required cost
  // would not match.
  StatusPayloadTest() : statics_({static_node(0x50, 0)}) {
    fx_.state().propagation_stamp_cost = 16;
    fx_.state().required_stamp_cost = 4;
  }
  json payload(PropagationSettings settings) { return build_propagation_status_payload(fx_.state(), settings); }
  // The first id byte tells the messages apart, which gives distinct keys for up to 256 messages.
  // After that the byte repeats and entries overwrite each other, so the count would come out too
  // low.
  void host_node(size_t messages, uint8_t stamp_cost) {
    auto shared = std::make_shared<lxmf::SharedPropagationNode>();
    shared->node.config.stamp_cost = stamp_cost;
    for (size_t i = 0; i < messages; ++i) {
      base::Hash32 id{};
      id[0] = static_cast<uint8_t>(i + 1);
      shared->node.messages[id] = lxmf::PropagationEntry{};
    }
    fx_.state().propagation_node.value = shared;
    fx_.state().propagation_hosting_enabled = true;
  }
  // Needs an installed manager, because the value is dereferenced without a check.
  std::string local_hash() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return base::to_hex(fx_.state().lxmf.value->propagation_destination_hash);
  }

  // Declared before the runtime fixture, so the static list is in place when the fixture is built
  // and is removed only after the fixture is gone.
  ScopedStaticList statics_;
  harness::RuntimeFixture fx_;
};

TEST_F(StatusPayloadTest, WithoutManagerOrRelayAutoModeAwaitsDiscovery) {
  // Leaves out sync_state and client_state, which exist only with a manager. The stamp cost of 16
  // is the setting from the constructor, as no node is hosted.
  const json want = {{"auto_active_node", nullptr},  {"awaiting_discovery", true},
                     {"connected", false},          {"enabled", false},
                     {"enforce_stamps", false},     {"favor_static", true},
                     {"hosting_enabled", false},    {"local_node_hash", nullptr},
                     {"local_node_message_count", 0}, {"local_node_stamp_cost", 16},
                     {"message_count", 0},          {"mode", "auto"},
                     {"node_hash", nullptr},        {"pn_parse_failures", 0},
                     {"propagation_node", nullptr}, {"required_stamp_cost", 4},
                     {"static_nodes_known", 1}};
  // The default json object sorts its keys, so the order of insertion does not matter. Comparing
  // text also catches a missing or extra key and a number of another type, such as 0.0 for 0,
  // which json equality would accept.
  EXPECT_EQ(payload({}).dump(), want.dump());
}

TEST_F(StatusPayloadTest, AutoModeWithRelayManagerAndHostedNode) {
  fx_.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  // The cost of 20 must replace the setting of 16, and the two messages must appear in both count
  // fields.
  host_node(2, 20);
  fx_.state().auto_active_node.value = node(0x01);
  fx_.state().pn_parse_failures = 3;
  {
    // The block ends before payload is called, because locking this mutex again on the same thread
    // would be an error.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    auto& manager = *fx_.state().lxmf.value;
    manager.propagation_enabled = true;
    manager.propagation_node = node(0x01);
    manager.propagation_client.emplace();
    manager.propagation_client->download_step = lxmf::DownloadStep::GetRequested;
  }
  const json want = {{"auto_active_node", hex(0x01)},  {"awaiting_discovery", false},
                     {"client_state", "GetRequested"}, {"connected", true},
                     {"enabled", true},                {"enforce_stamps", false},
                     {"favor_static", false},          {"hosting_enabled", true},
                     {"local_node_hash", local_hash()}, {"local_node_message_count", 2},
                     {"local_node_stamp_cost", 20},    {"message_count", 2},
                     {"mode", "auto"},                 {"node_hash", hex(0x01)},
                     {"pn_parse_failures", 3},         {"propagation_node", hex(0x01)},
                     {"required_stamp_cost", 4},       {"static_nodes_known", 1},
                     {"sync_state", "disabled"}};
  EXPECT_EQ(payload({{PropagationMode::Auto, false}, std::nullopt}).dump(), want.dump());
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->propagation_client->download_step = lxmf::DownloadStep::LinkEstablishing;
  }
  // A link still being set up does not count as connected, though the client exists and the relay
  // is unchanged.
  EXPECT_EQ(payload({}).at("connected"), false);
}

TEST_F(StatusPayloadTest, RelayInUsePerMode) {
  fx_.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  fx_.state().auto_active_node.value = node(0x01);
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    // The active relay is 0x01, the manager's node 0x02 and the saved manual node 0x03, so the
    // hash in the result shows which source was used.
    fx_.state().lxmf.value->propagation_node = node(0x02);
  }
  struct Case {
    PropagationSettings settings;
    json relay;
    bool awaiting;
  };
  // The Off row still expects the active relay, and the last row expects the manager's node
  // because no manual node is saved.
  const std::vector<Case> cases = {
      {{{PropagationMode::Off, true}, std::nullopt}, hex(0x01), false},
      {{{PropagationMode::Auto, true}, std::nullopt}, hex(0x01), false},
      {{{PropagationMode::Manual, true}, hex(0x03)}, hex(0x03), false},
      {{{PropagationMode::Manual, true}, std::nullopt}, hex(0x02), false},
  };
  for (const auto& c : cases) {
    const auto p = payload(c.settings);
    EXPECT_EQ(p["node_hash"], c.relay) << p.dump();
    EXPECT_EQ(p["propagation_node"], c.relay);
    EXPECT_EQ(p["auto_active_node"], hex(0x01));
    EXPECT_EQ(p["awaiting_discovery"], c.awaiting);
    EXPECT_EQ(p["sync_state"], "disabled");
    EXPECT_EQ(p["client_state"], "none");
  }
  // Manual mode without any node.
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->propagation_node.reset();
  }
  // The active relay 0x01 is still set here, so a null proves that Manual mode does not fall back
  // to it.
  EXPECT_TRUE(payload({{PropagationMode::Manual, true}, std::nullopt})["node_hash"].is_null());
}

TEST_F(StatusPayloadTest, EmittedPayloadReadsTheIdentityRow) {
  fx_.activate_identity("11111111111111111111111111111111", "22222222222222222222222222222222");
  // There is no WHERE clause, so the update changes every identity row. It runs after the
  // activation, which leaves the emit below to read these values from the database.
  fx_.exec("UPDATE identities SET propagation_mode = 'manual', propagation_node = '" + hex(0x07) + "'");
  fx_.run(emit_propagation_update(fx_.state_ptr()));
  const auto updates = fx_.emitter().named("propagation_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].payload["mode"], "manual");
  EXPECT_EQ(updates[0].payload["node_hash"], hex(0x07));
}

}  // namespace
}  // namespace corvanta::runtime
