// The Offline Inbox choice on a messenger runtime: runtime A (real corvanta.db) on node a of the
// in-process network with its transport answering path and interface queries, propagation nodes
// N1 (two hops) and N2 (one hop) whose announces reach A's propagation announce handler, all on the
// manual clock. The tick task's Offline Inbox steps are called the way the tick calls them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/announce/propagation.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/propagation/upkeep.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/local_query.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace offline_inbox_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::NodeRuntime;
namespace rt = corvanta::runtime;
namespace pt = corvanta::runtime::propagation_testing;
using nlohmann::json;

// A propagation node's identity and address.
struct PnNode {
  rns::identity::Identity identity = rns::identity::identity_generate();
  base::Hash16 hash = rns::identity::destination_hash("lxmf.propagation", identity.hash());

};

class OfflineInboxRuntime : public ::testing::Test {
 protected:
  explicit OfflineInboxRuntime(std::vector<corvanta::db::StaticPropNode> statics = {})
      : statics_(std::move(statics)) {
    net_.connect(a_, t_);
    net_.connect(t_, n1_);
    net_.connect(a_, n2_);
    ra_.emplace(net_, a_, corvanta::harness::NodeRuntimeOptions{.settings = {{"auto_announce_interval", "0"}}});
    ra_->start();
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->propagation_enabled = true;
  }

  rt::RuntimeState& state() { return ra_->state(); }
  const std::shared_ptr<rt::RuntimeState>& state_ptr() { return ra_->fx().state_ptr(); }
  // Runs a step on the network's loop to its end, as the tick task would await it.
  template <typename T>
  T drive(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto body = [](asio::awaitable<T> step, std::shared_ptr<std::optional<T>> into) -> asio::awaitable<void> {
      *into = co_await std::move(step);
    };
    base::spawn(net_.executor(), body(std::move(task), out), "test step");
    EXPECT_TRUE(corvanta::harness::drive_network(net_, [&] { return out->has_value(); }));
    return std::move(**out);
  }
  void drive(asio::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    auto body = [](asio::awaitable<void> step, std::shared_ptr<bool> flag) -> asio::awaitable<void> {
      co_await std::move(step);
      *flag = true;
    };
    base::spawn(net_.executor(), body(std::move(task), done), "test step");
    EXPECT_TRUE(corvanta::harness::drive_network(net_, [&] { return *done; }));
  }
  // Hands the node's announce to A's propagation announce handler as the transport would.
  void announce(const PnNode& pn, uint8_t hops) {
    lxmf::PropagationAnnounceInputs inputs;
    inputs.propagation_destination_hash = pn.hash;
    inputs.propagation_enabled = true;
    inputs.stamp_cost = 8;
    rns::transport::ReceivedAnnounce received;
    received.destination_hash = pn.hash;
    received.identity_hash = pn.identity.hash();
    received.public_key = pn.identity.public_key();
    received.app_data = lxmf::build_propagation_app_data(inputs, net_.now());
    received.hops = hops;
    drive(rt::handle_propagation_announce(state_ptr(), std::move(received)));
  }
  // N's own announce, sent from its node through the network: A's transport learns the path and
  // hands the announce to A's propagation announce handler. The node serves the destination, as
  // a propagation node does; a node does not pass on announces of destinations it neither serves
  // nor has a path to. The handler goes on after the record (the choice reads the database on the
  // blocking pool), so the caller names what shows that it ended.
  void announce_from(rns::harness::Node& node, const PnNode& pn, const std::function<bool()>& handled,
                     uint8_t stamp_cost = 8) {
    (void)node.client().try_register_destination("lxmf.propagation", pn.hash, std::nullopt);
    lxmf::PropagationAnnounceInputs inputs;
    inputs.propagation_destination_hash = pn.hash;
    inputs.propagation_enabled = true;
    inputs.stamp_cost = stamp_cost;
    auto packet = lxmf::build_propagation_announce(pn.identity, inputs, *net_.clock());
    ASSERT_TRUE(packet);
    const double before = last_seen(pn);
    node.send_packet(*packet);
    ASSERT_TRUE(corvanta::harness::drive_network(net_, [&] { return last_seen(pn) > before && handled(); }));
    net_.advance(1s);  // the next announce is a newer one
  }
  // A Propagated message in the router queue, not due for an hour: the tick leaves it waiting
  // while the network runs.
  void queue_waiting_propagated_message() {
    std::lock_guard lock(state().lxmf.mutex);
    auto message =
        lxmf::new_lxmf_message(pt::node(0x0A), ra_->delivery_hash(), "", "hi", lxmf::DeliveryMethod::Propagated);
    message.next_attempt_at = net_.now() + 3600;
    state().lxmf.value->router.pending_outbound.push_back(std::move(message));
  }
  double last_seen(const PnNode& pn) {
    std::lock_guard lock(state().discovered_propagation_nodes.mutex);
    const auto& nodes = state().discovered_propagation_nodes.value;
    const auto found = nodes.find(base::to_hex(pn.hash));
    if (found == nodes.end()) return -1.0;
    const auto seen = found->second.find("last_seen");
    return seen != found->second.end() && seen->is_number() ? seen->get<double>() : -1.0;
  }
  json record(const PnNode& pn) {
    std::lock_guard lock(state().discovered_propagation_nodes.mutex);
    return state().discovered_propagation_nodes.value.at(base::to_hex(pn.hash));
  }
  std::optional<base::Hash16> relay() {
    std::shared_lock lock(state().auto_active_node.mutex);
    return state().auto_active_node.value;
  }
  void drop_path(const base::Hash16& hash) {
    auto query = rns::transport::query_local_transport(a_.inbox(), rns::transport::request::DropPath{hash},
                                                       net_.clock(), net_.timers());
    (void)drive(std::move(query));
  }
  size_t events(std::string_view name) { return ra_->fx().emitter().count(name); }

  pt::ScopedStaticList statics_;
  rns::harness::TestNetwork net_;
  rns::harness::Node& a_ = net_.add_node("a");
  rns::harness::Node& t_ = net_.add_node("t", {.transport_enabled = true});
  rns::harness::Node& n1_ = net_.add_node("n1");
  rns::harness::Node& n2_ = net_.add_node("n2");
  std::optional<NodeRuntime> ra_;
  PnNode n1, n2;
};

TEST_F(OfflineInboxRuntime, AnnouncesAreMergedAndTheBestNodeIsAppliedAfterPendingSends) {
  base::log::Capture logs;
  announce(n1, 2);
  const auto r1 = record(n1);
  EXPECT_EQ(r1["stamp_cost"], 8);
  EXPECT_EQ(r1["node_state"], "enabled");
  EXPECT_EQ(r1["static"], false);
  EXPECT_EQ(r1["display_name"], "Inbox " + base::to_hex(n1.hash).substr(0, 8));
  EXPECT_EQ(r1["path_status"], "reachable");
  EXPECT_EQ(relay(), n1.hash);
  {
    std::lock_guard lock(state().lxmf.mutex);
    const auto& manager = *state().lxmf.value;
    EXPECT_TRUE(manager.router.outbound_stamp_costs.contains(n1.hash));
    EXPECT_TRUE(rt::is_identity_known(manager, base::to_hex(n1.hash)));
    EXPECT_EQ(manager.propagation_node, n1.hash);
    ASSERT_TRUE(manager.propagation_client);
    EXPECT_EQ(manager.propagation_client->node_hash, n1.hash);
    EXPECT_TRUE(manager.propagation_sync);
  }
  EXPECT_GE(events("propagation_update"), 1u);
  EXPECT_EQ(logs.count("auto-selected propagation node"), 1u);

  // A Propagated message waits in the router queue: N2, one hop nearer, must wait for it.
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.pending_outbound.push_back(
        lxmf::new_lxmf_message(pt::node(0x0A), ra_->delivery_hash(), "", "hi", lxmf::DeliveryMethod::Propagated));
  }
  const size_t updates = events("propagation_update");
  announce(n2, 1);
  EXPECT_EQ(relay(), n1.hash);
  EXPECT_EQ(logs.count("deferred auto propagation relay change until pending propagated send finishes"), 1u);
  EXPECT_EQ(events("propagation_update"), updates + 1);
  EXPECT_EQ(logs.count("auto-selected propagation node"), 1u);

  // The send finished: the re-selection after the deposit applies N2.
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.pending_outbound.clear();
  }
  rt::OfflineInboxOutcomes outcomes;
  outcomes.deposits_accepted.push_back(n1.hash);
  drive(rt::process_offline_inbox_outcomes(state_ptr(), outcomes, true));
  EXPECT_EQ(relay(), n2.hash);
  EXPECT_EQ(record(n1)["transaction_status"], "deposit_ok");
  std::lock_guard lock(state().lxmf.mutex);
  EXPECT_EQ(state().lxmf.value->propagation_node, n2.hash);
}

TEST_F(OfflineInboxRuntime, DepositBackoffSurvivesTheNextAnnounceAPathFailureDoesNot) {
  announce(n1, 2);
  base::log::Capture logs;
  rt::OfflineInboxOutcomes offline;
  offline.deposits_failed.push_back({n1.hash, "rejected"});
  offline.syncs_failed.push_back({n1.hash, "timeout"});
  drive(rt::process_offline_inbox_outcomes(state_ptr(), offline, false));
  EXPECT_EQ(record(n1)["failure_count"], 0);
  EXPECT_EQ(logs.count("propagation deposit failed while offline; not penalizing relay"), 1u);
  EXPECT_EQ(logs.count("propagation sync failed while offline; not penalizing relay"), 1u);

  // Online the failure counts; the health check after it finds no path to N1 here and adds its
  // own failure, so the deposit refusal is recorded last as the tick would see it alone.
  rt::OfflineInboxOutcomes online;
  online.deposits_failed.push_back({n1.hash, "rejected"});
  drive(rt::process_offline_inbox_outcomes(state_ptr(), online, true));
  EXPECT_EQ(record(n1)["failure_count"], 2);
  rt::record_propagation_failure(state(), n1.hash, "rejected");
  EXPECT_EQ(record(n1)["failure_count"], 3);
  announce(n1, 2);
  EXPECT_EQ(record(n1)["failure_count"], 3);
  EXPECT_FALSE(record(n1)["backoff_until"].is_null());
  EXPECT_EQ(record(n1)["last_failure_reason"], "rejected");

  rt::record_propagation_success(state(), n1.hash, "deposit_ok");
  rt::record_propagation_failure(state(), n1.hash, rt::kReasonRelayPathMissing);
  announce(n1, 2);
  EXPECT_EQ(record(n1)["failure_count"], 0);
  EXPECT_TRUE(record(n1)["backoff_until"].is_null());
}

TEST_F(OfflineInboxRuntime, HealthCheckRecordsAMissingPathAndClearsTheRelay) {
  announce(n1, 2);
  ASSERT_EQ(relay(), n1.hash);
  // A's transport knows no path to N1: recorded, asked for, and with no other node the relay goes.
  drive(rt::run_offline_inbox_housekeeping(state_ptr()));
  EXPECT_EQ(record(n1)["last_failure_reason"], "active_relay_path_missing");
  EXPECT_EQ(record(n1)["path_status"], "failed");
  EXPECT_EQ(record(n1)["failure_count"], 1);
  EXPECT_FALSE(relay());
  std::lock_guard lock(state().lxmf.mutex);
  EXPECT_FALSE(state().lxmf.value->propagation_node);
}

TEST_F(OfflineInboxRuntime, HealthCheckKeepsTheRelayWhileAPropagatedSendNeedsIt) {
  announce(n1, 2);
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.pending_outbound.push_back(
        lxmf::new_lxmf_message(pt::node(0x0A), ra_->delivery_hash(), "", "hi", lxmf::DeliveryMethod::Propagated));
  }
  drive(rt::check_active_propagation_relay(state_ptr()));
  EXPECT_EQ(record(n1)["last_failure_reason"], "active_relay_path_missing");
  EXPECT_EQ(relay(), n1.hash);
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.pending_outbound.clear();
  }
  drive(rt::check_active_propagation_relay(state_ptr()));
  EXPECT_FALSE(relay());
}

TEST_F(OfflineInboxRuntime, DownloadGateWithoutAPathWaits30Seconds) {
  announce(n1, 2);
  ASSERT_EQ(relay(), n1.hash);
  const double wall = net_.now();
  const base::MonoInstant now = state().clock->now_mono();
  const base::MonoInstant never{};
  EXPECT_TRUE(rt::relay_metadata_known(state(), n1.hash));
  // Not due, or before the next probe: nothing probed, nothing changed.
  EXPECT_EQ(drive(rt::probe_relay_before_download(state_ptr(), false, now, never)), (rt::RelayProbeStep{false, never}));
  EXPECT_EQ(drive(rt::probe_relay_before_download(state_ptr(), true, now, now + 5s)),
            (rt::RelayProbeStep{false, now + 5s}));
  // Due, but A's transport has no path to the relay.
  EXPECT_EQ(drive(rt::probe_relay_before_download(state_ptr(), true, now, never)),
            (rt::RelayProbeStep{false, now + 30s}));
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.outbound_stamp_costs.at(n1.hash).recorded_at = wall - 46 * 86400.0;
  }
  EXPECT_FALSE(rt::relay_metadata_known(state(), n1.hash));
  EXPECT_EQ(drive(rt::await_relay_metadata(state_ptr(), n1.hash)), rt::RelayReadiness::Waiting);
  ra_->fx().exec("UPDATE identities SET propagation_mode = 'off'");
  EXPECT_EQ(drive(rt::probe_relay_before_download(state_ptr(), true, now, never)),
            (rt::RelayProbeStep{false, now + 30s}));
}

TEST_F(OfflineInboxRuntime, ReadinessPerMode) {
  announce(n1, 2);
  struct Case {
    std::string sql;
    rt::RelayReadiness want;
  };
  // Without a path to N1 nothing is Ready.
  const std::vector<Case> cases = {
      {"UPDATE identities SET propagation_mode = 'off'", rt::RelayReadiness::Unavailable},
      {"UPDATE identities SET propagation_mode = 'manual'", rt::RelayReadiness::Waiting},
      {"UPDATE identities SET propagation_mode = 'auto'", rt::RelayReadiness::Waiting},
      // The automatic check above cleared the relay: Manual mode has no node now.
      {"UPDATE identities SET propagation_mode = 'manual'", rt::RelayReadiness::Unavailable},
  };
  for (const auto& c : cases) {
    ra_->fx().exec(c.sql);
    EXPECT_EQ(drive(rt::ensure_propagation_relay_ready(state_ptr())), c.want) << c.sql;
  }
}

TEST_F(OfflineInboxRuntime, UserRefreshIsThrottledAndInManualModeAsksForEveryUsableNode) {
  announce(n1, 2);
  ra_->fx().exec("UPDATE identities SET propagation_mode = 'manual'");
  std::vector<corvanta::db::StaticPropNode> many;
  for (uint8_t i = 1; i <= 12; ++i) many.push_back(pt::static_node(i, 100));
  rt::set_static_node_list_for_testing(rt::StaticNodeList::of(many));
  EXPECT_EQ(drive(rt::run_propagation_refresh(state_ptr(), false)), (rt::RefreshOutcome{rt::RefreshOutcome::Kind::Sent, 11}));
  EXPECT_EQ(ra_->fx().emitter().named("propagation_refresh_started").back().payload, (json{{"count", 11}}));
  net_.advance(5s);
  EXPECT_EQ(drive(rt::run_propagation_refresh(state_ptr(), false)).kind, rt::RefreshOutcome::Kind::Throttled);
  EXPECT_EQ(drive(rt::run_propagation_refresh(state_ptr(), true)).kind, rt::RefreshOutcome::Kind::Sent);
  net_.advance(6s);
  EXPECT_EQ(drive(rt::run_propagation_refresh(state_ptr(), false)).kind, rt::RefreshOutcome::Kind::Sent);
}

// The same choice with the announces on the real way: N1 and N2 announce from their nodes, A's
// transport learns their paths, and the health check, the relay probe and the back-off rules
// see what the network knows.
TEST_F(OfflineInboxRuntime, AnnouncedNodesOverTheNetworkAreMergedChosenAndDeferred) {
  base::log::Capture logs;
  const auto n1_applied = [&] { return relay() == n1.hash; };
  announce_from(n1_, n1, n1_applied);
  const auto r1 = record(n1);
  EXPECT_EQ(r1["hops"], 2);
  EXPECT_EQ(r1["stamp_cost"], 8);
  EXPECT_EQ(r1["node_state"], "enabled");
  EXPECT_EQ(r1["path_status"], "reachable");
  EXPECT_EQ(relay(), n1.hash);
  EXPECT_EQ(logs.count("auto-selected propagation node"), 1u);
  {
    std::lock_guard lock(state().lxmf.mutex);
    const auto& manager = *state().lxmf.value;
    EXPECT_EQ(manager.router.outbound_stamp_costs.at(n1.hash).cost, 8);
    ASSERT_TRUE(manager.propagation_client);
    EXPECT_EQ(manager.propagation_client->node_hash, n1.hash);
  }

  // A deposit refusal keeps its back-off through N1's next announce.
  rt::record_propagation_failure(state(), n1.hash, "rejected");
  announce_from(n1_, n1, n1_applied, 9);
  EXPECT_EQ(record(n1)["stamp_cost"], 9);
  EXPECT_EQ(record(n1)["failure_count"], 1);
  EXPECT_EQ(record(n1)["last_failure_reason"], "rejected");
  EXPECT_FALSE(record(n1)["backoff_until"].is_null());
  rt::record_propagation_success(state(), n1.hash, "deposit_ok");

  // N2, one hop away, waits while a Propagated message is queued, and is applied after it left.
  const auto deferred = [&] {
    return logs.count("deferred auto propagation relay change until pending propagated send finishes") == 1;
  };
  queue_waiting_propagated_message();
  announce_from(n2_, n2, deferred);
  EXPECT_EQ(record(n2)["hops"], 1);
  EXPECT_EQ(relay(), n1.hash);
  EXPECT_EQ(logs.count("deferred auto propagation relay change until pending propagated send finishes"), 1u);
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.pending_outbound.clear();
  }
  rt::OfflineInboxOutcomes outcomes;
  outcomes.deposits_accepted.push_back(n1.hash);
  drive(rt::process_offline_inbox_outcomes(state_ptr(), outcomes, true));
  EXPECT_EQ(relay(), n2.hash);
}

TEST_F(OfflineInboxRuntime, HealthCheckOverTheNetworkKeepsARelayWithAPathAndReplacesOneWithout) {
  base::log::Capture logs;
  announce_from(n1_, n1, [&] { return relay() == n1.hash; });
  // N2 is announced while a Propagated message waits, so N1 stays the relay.
  queue_waiting_propagated_message();
  announce_from(n2_, n2, [&] {
    return logs.count("deferred auto propagation relay change until pending propagated send finishes") == 1;
  });
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.pending_outbound.clear();
  }
  ASSERT_EQ(relay(), n1.hash);
  // The 60th pass with the send gone and N1's path known: nothing is recorded against N1, and
  // the deferred change to N2 is made.
  drive(rt::run_offline_inbox_housekeeping(state_ptr()));
  EXPECT_FALSE(record(n1).value("last_failure_reason", json()).is_string());
  EXPECT_EQ(relay(), n2.hash);

  // N2's path is gone: N1, whose path A still has, takes over.
  drop_path(n2.hash);
  drive(rt::run_offline_inbox_housekeeping(state_ptr()));
  EXPECT_EQ(relay(), n1.hash);
  std::lock_guard lock(state().lxmf.mutex);
  EXPECT_EQ(state().lxmf.value->propagation_node, n1.hash);
}

TEST_F(OfflineInboxRuntime, DownloadGateOverTheNetworkNeedsAPathAndFreshMetadata) {
  announce_from(n1_, n1, [&] { return relay() == n1.hash; });
  const double wall = net_.now();
  const base::MonoInstant now = state().clock->now_mono();
  const base::MonoInstant never{};
  EXPECT_EQ(drive(rt::probe_relay_before_download(state_ptr(), true, now, never)), (rt::RelayProbeStep{true, never}));
  {
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->router.outbound_stamp_costs.at(n1.hash).recorded_at = wall - 46 * 86400.0;
  }
  EXPECT_EQ(drive(rt::probe_relay_before_download(state_ptr(), true, now, never)),
            (rt::RelayProbeStep{false, now + 30s}));
}

// Peers' app data and damaged records: mutated announces go to the handler, and records whose
// keys hold null, text, floats, huge integers or arrays, or whose hash is no 32-digit hex, go
// through choice, probes, status and prune. Each is skipped or read as absent; nothing crashes.
TEST_F(OfflineInboxRuntime, MutatedAppDataAndDamagedRecordsAreSkippedOrDefaulted) {
  std::mt19937 rng(4242);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<json> odd_values = {nullptr,       "text",        1.5,  json(18446744073709551615ull),
                                        json(-9223372036854775807ll), json::array({1, 2}), json::object(), true, 1e308};
  const std::vector<std::string> keys = {"hash", "hops", "stamp_cost", "last_seen", "node_state", "path_status",
                                         "static", "priority", "failure_count", "backoff_until", "last_probe",
                                         "static_status", "sync_failures", "display_name", "transfer_limit_kb"};
  const std::vector<std::string> odd_hashes = {"", "zz", std::string(32, 'g'), std::string(31, 'a'),
                                               std::string(33, 'b'), "ABCDEF0123456789ABCDEF0123456789"};
  lxmf::PropagationAnnounceInputs inputs;
  inputs.propagation_destination_hash = n1.hash;
  inputs.propagation_enabled = true;
  const base::ByteVec good = lxmf::build_propagation_app_data(inputs, net_.now());
  const auto failures_before = state().pn_parse_failures.load();
  size_t dropped = 0;
  for (int round = 0; round < 200; ++round) {
    base::ByteVec data = good;
    for (size_t flips = 1 + pick(4); flips > 0 && !data.empty(); --flips) {
      switch (pick(3)) {
        case 0: data[pick(data.size())] = static_cast<uint8_t>(rng()); break;
        case 1: data.resize(pick(data.size())); break;
        default: data.insert(data.begin() + static_cast<long>(pick(data.size() + 1)), static_cast<uint8_t>(rng()));
      }
    }
    if (!lxmf::parse_pn_announce_app_data(data)) ++dropped;
    rns::transport::ReceivedAnnounce received;
    received.destination_hash = n1.hash;
    received.identity_hash = n1.identity.hash();
    received.public_key = n1.identity.public_key();
    received.app_data = data;
    received.hops = static_cast<uint8_t>(pick(256));
    drive(rt::handle_propagation_announce(state_ptr(), std::move(received)));

    // A few damaged records beside the good ones.
    {
      std::lock_guard lock(state().discovered_propagation_nodes.mutex);
      auto& nodes = state().discovered_propagation_nodes.value;
      const std::string hex = pick(3) == 0 ? odd_hashes[pick(odd_hashes.size())]
                                           : base::to_hex(pt::node(static_cast<uint8_t>(pick(256))));
      json record = pt::eligible_record(1, net_.now());
      record["hash"] = hex;
      for (size_t k = 1 + pick(4); k > 0; --k) record[keys[pick(keys.size())]] = odd_values[pick(odd_values.size())];
      nodes[hex] = pick(10) == 0 ? json(odd_values[pick(odd_values.size())]) : record;
    }
    const bool favor = pick(2) == 0;
    (void)rt::choose_auto_propagation_node(state(), favor);
    const rt::PropagationModeSetting mode{pick(2) == 0 ? rt::PropagationMode::Auto : rt::PropagationMode::Manual,
                                          favor};
    const auto targets = rt::select_static_probe_targets(state(), mode, pick(2) == 0, net_.now());
    rt::mark_static_probes_started(state(), targets, net_.now());
    rt::expire_static_probes(state(), net_.now() + 30);
    const json payload = rt::build_propagation_status_payload(state(), rt::PropagationSettings{mode, std::nullopt});
    EXPECT_TRUE(payload.is_object());
    (void)payload.dump();
    rt::prune_stale_propagation_nodes(state());
  }
  EXPECT_EQ(state().pn_parse_failures.load() - failures_before, dropped);
}

class StaticProbeRuntime : public OfflineInboxRuntime {
 protected:
  StaticProbeRuntime() : OfflineInboxRuntime({pt::static_node(0x51, 0, "Hub")}) {}
  json hub() {
    std::lock_guard lock(state().discovered_propagation_nodes.mutex);
    return state().discovered_propagation_nodes.value.at(pt::hex(0x51));
  }
};

TEST_F(StaticProbeRuntime, StaticProbesExpireBackOffAndRunAtMostEvery45Seconds) {
  // The start's automatic refresh probed the hub, which never answers.
  EXPECT_EQ(hub()["static_status"], "probing");
  const double first_probe = hub()["last_probe"].get<double>();
  net_.advance(21s);
  drive(rt::run_offline_inbox_housekeeping(state_ptr()));
  EXPECT_EQ(hub()["static_status"], "failed");
  EXPECT_EQ(hub()["path_status"], "missing");
  EXPECT_EQ(hub()["last_failure_reason"], "path_probe_timeout");
  EXPECT_NEAR(hub()["backoff_until"].get<double>() - net_.now(), 60.0, 1.0);
  // Within 45 s of the last one, and then still in back-off: no probe.
  net_.advance(30s);
  drive(rt::run_offline_inbox_housekeeping(state_ptr()));
  net_.advance(20s);
  drive(rt::run_offline_inbox_housekeeping(state_ptr()));
  EXPECT_EQ(hub()["last_probe"].get<double>(), first_probe);
  EXPECT_EQ(hub()["static_status"], "failed");
  net_.advance(45s);
  drive(rt::run_offline_inbox_housekeeping(state_ptr()));
  EXPECT_EQ(hub()["static_status"], "probing");
  EXPECT_GT(hub()["last_probe"].get<double>(), first_probe);
}

}  // namespace
}  // namespace offline_inbox_runtime_test
