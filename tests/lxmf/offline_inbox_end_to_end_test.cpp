// The Offline Inbox from deposit to download: runtimes A, C and N (N hosting a propagation node
// with its store in its own data directory), each a TCP client of one corvanta-node transport;
// and on the in-process network with its manual clock, the elevation of an automatic send to
// the inbox and a deposit refused while N does not host.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/announce.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_fixture.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace offline_inbox_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::knows;
using corvanta::harness::NodeRuntime;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace fs = std::filesystem;
namespace rt = corvanta::runtime;

std::string scalar(RuntimeFixture& fx, const std::string& sql, const std::string& arg) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  stmt->bind(1, arg);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("NULL");
}

// The names of the steps reported for the message `id`, in order.
std::vector<std::string> step_names(RuntimeFixture& fx, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : fx.emitter().named("lxmf_step")) {
    if (e.payload["msg_id"] == id) out.push_back(e.payload["step"].get<std::string>());
  }
  return out;
}

std::optional<base::Hash16> relay_of(RuntimeFixture& fx) {
  std::shared_lock lock(fx.state().auto_active_node.mutex);
  return fx.state().auto_active_node.value;
}

void announce(RuntimeFixture& fx) { (void)fx.run(rt::send_announces(fx.state_ptr(), false)); }

// The hosted node's index size and the message files in its folder.
struct HostedStore {
  size_t entries = 0;
  size_t files = 0;
};

HostedStore hosted_store(RuntimeFixture& fx) {
  std::shared_ptr<lxmf::SharedPropagationNode> node;
  {
    std::lock_guard lock(fx.state().propagation_node.mutex);
    node = fx.state().propagation_node.value;
  }
  HostedStore out;
  if (!node) return out;
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(node->mutex);
    out.entries = node->node.messages.size();
    dir = node->node.storage_path;
  }
  std::error_code ec;
  if (dir) {
    for (const auto& file : fs::directory_iterator(*dir, ec)) out.files += file.is_regular_file() ? 1 : 0;
  }
  return out;
}

TEST(OfflineInboxEndToEnd, AMessageForAnAbsentPeerIsKeptAcrossANodeRestartAndFetchedOnItsReturn) {
  // No built-in static nodes: the only node anyone can choose is N.
  corvanta::runtime::propagation_testing::ScopedStaticList statics({});
  corvanta::harness::LoopbackHub hub;
  const std::map<std::string, std::string> quiet = {{"auto_announce_interval", "0"}};
  std::map<std::string, std::string> hosting = quiet;
  hosting["propagation_node_hosting_enabled"] = "1";
  hosting["propagation_node_stamp_cost"] = "8";
  auto& a = hub.add("A", {.settings = quiet});
  auto& c = hub.add("C", {.settings = quiet});
  auto& n = hub.add("N", {.settings = hosting});
  const base::Hash16 inbox = rns::identity::destination_hash("lxmf.propagation", n.identity.hash());
  RuntimeFixture& fa = *a.fx;
  RuntimeFixture& fc = *c.fx;
  RuntimeFixture& fn = *n.fx;
  const auto start = [&](corvanta::harness::CommandRuntime& runtime) {
    ASSERT_NO_FATAL_FAILURE(hub.start({&runtime}));
    ASSERT_EQ(rt::system_status(runtime.fx->state()), "ready");
  };
  const auto run_until = [&](const std::function<bool()>& done) { return hub.run_until(done, 120s); };

  ASSERT_NO_FATAL_FAILURE(start(n));
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_NO_FATAL_FAILURE(start(c));
  hub.report_online(a);

  // C announces and goes away; A hears N and chooses it.
  announce(fc);
  ASSERT_TRUE(run_until([&] { return knows(fa, c.delivery_hex()); })) << hub.log();
  hub.stop(c);
  announce(fn);
  ASSERT_TRUE(run_until([&] { return relay_of(fa) == inbox; })) << hub.log();

  // A sends to the absent C through N.
  rt::OutboundLxmfRequest request;
  request.destination = c.delivery_hex();
  request.content = "kept for you while you were away";
  request.identity_id = a.hash();
  request.db = fa.db_handle();
  request.method = rt::kMethodPropagated;
  request.requested_method = rt::kMethodPropagated;
  const auto id = rt::queue_outbound_lxmf(fa.state().lxmf, std::move(request));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_until([&] {
    const auto steps = step_names(fa, *id);
    return !steps.empty() && (steps.back() == "propagated" || steps.back() == "failed");
  })) << hub.log();
  EXPECT_EQ(step_names(fa, *id), (std::vector<std::string>{"propagating", "propagated"}));
  EXPECT_EQ(scalar(fa, "SELECT state FROM messages WHERE id = ?1", *id), "propagated");
  EXPECT_EQ(scalar(fa, "SELECT delivery_method FROM messages WHERE id = ?1", *id), "propagated");
  ASSERT_TRUE(run_until([&] { return hosted_store(fn).entries == 1; }));

  // N restarts from its folder and still holds the message.
  hub.stop(n);
  ASSERT_NO_FATAL_FAILURE(start(n));
  const HostedStore reloaded = hosted_store(fn);
  EXPECT_EQ(reloaded.entries, 1u);
  EXPECT_EQ(reloaded.files, 1u);

  // C returns, hears N, chooses it, and its automatic download fetches the message.
  base::log::Capture logs;
  ASSERT_NO_FATAL_FAILURE(start(c));
  hub.report_online(c);
  announce(fn);
  ASSERT_TRUE(run_until([&] { return relay_of(fc) == inbox; })) << hub.log();
  ASSERT_TRUE(run_until([&] { return fc.emitter().count("lxmf_message") > 0; })) << hub.log();
  EXPECT_EQ(scalar(fc, "SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'", *id),
            "kept for you while you were away");
  EXPECT_EQ(fc.emitter().named("lxmf_message").front().payload["source"], a.delivery_hex());
  size_t propagated = 0;
  for (const auto& record : logs.records()) {
    propagated += record.message == "inbound LXMF message received" &&
                  record.text.find("source=propagated") != std::string::npos;
  }
  EXPECT_EQ(propagated, 1u);
  // The download's acknowledgement empties N's store, index and folder.
  ASSERT_TRUE(run_until([&] {
    const HostedStore now = hosted_store(fn);
    return now.entries == 0 && now.files == 0;
  }));
}

// A - T - N and C - T on the manual clock. C announced and went away; N hosts (cost 8) and A
// chose it from its announce.
class InboxOnNetwork : public ::testing::Test {
 protected:
  InboxOnNetwork() {
    net_.connect(a_, t_);
    net_.connect(t_, n_);
    net_.connect(t_, c_);
    ra_.start();
    rn_.start();
    rc_.start();
    auto destination = rns::identity::Destination::create(rc_.identity(), "lxmf.delivery");
    c_.send_packet(*rns::identity::destination_announce(destination, rc_.identity(), false, std::nullopt, net_.now()));
    EXPECT_TRUE(drive([&] { return knows(ra_.fx(), rc_.delivery_hex()); }));
    rc_.shutdown();
    spawn_announce(rn_);
    EXPECT_TRUE(drive([&] { return relay_of(ra_.fx()) == inbox_; }));
  }
  bool drive(const std::function<bool()>& done) { return corvanta::harness::drive_network(net_, done, 60s); }
  void spawn_announce(NodeRuntime& runtime) {
    auto sent = std::make_shared<bool>(false);
    base::spawn(net_.executor(), [state = runtime.fx().state_ptr(), sent]() -> asio::awaitable<void> {
      (void)co_await rt::send_announces(state, false);
      *sent = true;
    }, "test announce");
    EXPECT_TRUE(drive([&] { return *sent; }));
  }
  std::string send_to_c(uint8_t method, uint8_t requested) {
    rt::OutboundLxmfRequest request;
    request.destination = rc_.delivery_hex();
    request.content = "for C, wherever it is";
    request.identity_id = ra_.identity_hex();
    request.db = ra_.fx().db_handle();
    request.method = method;
    request.requested_method = requested;
    return rt::queue_outbound_lxmf(ra_.state().lxmf, std::move(request)).value_or("");
  }
  // Moves the manual time on in half-second steps until `done` or `seconds` of it passed.
  bool run_for(double seconds, const std::function<bool()>& done) {
    const double end = net_.now() + seconds;
    while (net_.now() < end) {
      net_.advance(500ms);
      net_.run_until(done, 5ms);
      if (done()) return true;
    }
    return false;
  }
  json inbox_record() {
    std::lock_guard lock(ra_.state().discovered_propagation_nodes.mutex);
    return ra_.state().discovered_propagation_nodes.value.at(base::to_hex(inbox_));
  }

  rns::harness::TestNetwork net_;
  rns::harness::Node& a_ = net_.add_node("a");
  rns::harness::Node& t_ = net_.add_node("t", {.transport_enabled = true});
  rns::harness::Node& n_ = net_.add_node("n");
  rns::harness::Node& c_ = net_.add_node("c");
  corvanta::runtime::propagation_testing::ScopedStaticList statics_{{}};
  NodeRuntime ra_{net_, a_, {.settings = {{"auto_announce_interval", "0"}}}};
  NodeRuntime rn_{net_, n_,
                  {.settings = {{"auto_announce_interval", "0"},
                                {"propagation_node_hosting_enabled", "1"},
                                {"propagation_node_stamp_cost", "8"}}}};
  NodeRuntime rc_{net_, c_, {.settings = {{"auto_announce_interval", "0"}}}};
  base::Hash16 inbox_ = rns::identity::destination_hash("lxmf.propagation", rn_.identity().hash());
};

TEST_F(InboxOnNetwork, AnAutomaticSendToTheAbsentPeerFailsDirectAndIsDepositedAfter45Seconds) {
  base::log::Capture logs;
  const double sent = net_.now();
  const std::string id = send_to_c(rt::kMethodDirect, rt::kMethodAutomatic);
  ASSERT_FALSE(id.empty());
  const auto elevated = [&] {
    return logs.count("direct link retry window exceeded; elevating Auto send to propagation") > 0;
  };
  ASSERT_FALSE(run_for(44, elevated)) << "elevated before 45 s";
  EXPECT_NE(scalar(ra_.fx(), "SELECT state FROM messages WHERE id = ?1", id), "propagated");
  // The row is written before its step is reported: wait for the report.
  ASSERT_TRUE(run_for(60, [&] {
    const auto steps = step_names(ra_.fx(), id);
    return !steps.empty() && steps.back() == "propagated";
  })) << scalar(ra_.fx(), "SELECT state FROM messages WHERE id = ?1", id);
  EXPECT_EQ(scalar(ra_.fx(), "SELECT state FROM messages WHERE id = ?1", id), "propagated");
  EXPECT_EQ(logs.count("direct link retry window exceeded; elevating Auto send to propagation"), 1u);
  EXPECT_GE(net_.now() - sent, 45.0);
  EXPECT_EQ(scalar(ra_.fx(), "SELECT delivery_method FROM messages WHERE id = ?1", id), "propagated");
  const auto steps = step_names(ra_.fx(), id);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[steps.size() - 2], "propagating");
  // The node stores a deposit on its blocking pool, outside the lock this look takes.
  EXPECT_TRUE(net_.run_until([&] { return hosted_store(rn_.fx()).entries == 1u; }, 10s));
}

TEST_F(InboxOnNetwork, ADepositWhileTheNodeDoesNotHostIsRefusedAndRecordedAsAFailedDeposit) {
  // N stops hosting after its announce; its destination stays registered.
  rn_.state().propagation_hosting_enabled.store(false);
  base::log::Capture logs;
  const std::string id = send_to_c(rt::kMethodPropagated, rt::kMethodPropagated);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(run_for(600, [&] {
    const auto steps = step_names(ra_.fx(), id);
    return !steps.empty() && steps.back() == "failed";
  })) << inbox_record().dump();
  EXPECT_GE(inbox_record()["failure_count"].get<int>(), 1);
  // Which of the two ends the unproven deposit first depends on timing.
  const auto reason = inbox_record()["last_failure_reason"];
  EXPECT_TRUE(reason == "link closed" || reason == "delivery timeout") << reason.dump();
  EXPECT_EQ(scalar(ra_.fx(), "SELECT state FROM messages WHERE id = ?1", id), "failed");
  const auto steps = step_names(ra_.fx(), id);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "propagated"), 0);
  EXPECT_NE(scalar(ra_.fx(), "SELECT state FROM messages WHERE id = ?1", id), "propagated");
  EXPECT_EQ(hosted_store(rn_.fx()).entries, 0u);
}

}  // namespace
}  // namespace offline_inbox_end_to_end_test
