// Outbound messages through the LXMF tick task of a running messenger runtime: two runtimes
// over loopback through a corvanta-node transport, and the same on the in-process network with
// its manual clock for the time-outs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_fixture.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace lxmf_delivery_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::NodeRuntime;
using corvanta::harness::reached;
using corvanta::harness::run_both_until;
using corvanta::harness::RuntimeFixture;
using corvanta::harness::steps_of;
using nlohmann::json;
namespace rt = corvanta::runtime;

// Binds `arg` as ?1 and gives the first column of the first row as text. No row, or a step that
// fails, gives "", while an SQL NULL gives the word "NULL", so a test can tell a missing row from
// an empty column. Numbers have to be cast to TEXT in the query.
std::string scalar(RuntimeFixture& fx, const std::string& sql, const std::string& arg) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  stmt->bind(1, arg);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("NULL");
}
// Gives "" when no row has this id, so a comparison with a state name fails for a message that was
// never stored.
std::string row_state(RuntimeFixture& fx, const std::string& id) {
  return scalar(fx, "SELECT state FROM messages WHERE id = ?1", id);
}

// What the send command does: the send chain, then the client's id for the events.
std::string send(RuntimeFixture& from, const std::string& identity_hex, const std::string& to, std::string content,
                 uint8_t method) {
  // The method is set as both the requested one and the one in use, so the request starts out with
  // no difference between the two. An empty result from this function means that nothing was
  // queued, which is why callers check the id first.
  rt::OutboundLxmfRequest request;
  request.destination = to;
  request.content = std::move(content);
  request.identity_id = identity_hex;
  request.db = from.db_handle();
  request.method = method;
  request.requested_method = method;
  auto id = rt::queue_outbound_lxmf(from.state().lxmf, std::move(request));
  if (!id) return "";
  // The id is known only after queueing, so the mapping follows it, under the map's own mutex.
  // Messages sent through this helper share the client id "c-1"; tests that queue several must
  // tell them apart by message id.
  std::lock_guard lock(from.state().client_msg_ids.mutex);
  from.state().client_msg_ids.value[*id] = "c-1";
  return *id;
}

// The path the state task would hand the manager.
void give_path(RuntimeFixture& fx, const base::Hash16& dest, double now) {
  // Two hops fit A - hub - B. Times are in seconds on the clock of the caller's runtime, and the
  // expiry lies a day ahead (86,400 s), far beyond what these tests run, so the path can't lapse
  // in the middle of one.
  rns::transport::PathTableRpcEntry path;
  path.hash = dest;
  path.hops = 2;
  path.timestamp = now;
  path.expires = now + 86'400;
  path.interface = "hub";
  std::vector<rns::transport::PathTableRpcEntry> entries{path};
  rt::refresh_hops_cache(fx.state(), entries);
}

// Two runtimes joined by a real loopback hub. The assertions in start() return from start() alone,
// so a test has to call it inside ASSERT_NO_FATAL_FAILURE or it would go on with runtimes that
// never came up.
struct ThroughHub {
  void start() {
    ASSERT_NO_FATAL_FAILURE(hub.start({&a, &b}, 30s));
    ASSERT_EQ(rt::system_status(a.fx->state()), "ready");
    ASSERT_EQ(rt::system_status(b.fx->state()), "ready");
    // Waits until the two have heard of one another. A message queued earlier could find no key or
    // path for its destination.
    ASSERT_NO_FATAL_FAILURE(hub.hear(a, b, 60s));
  }

  // The hub must stay the first member: `a` and `b` are references to what hub.add returns, so it
  // has to be built before them.
  corvanta::harness::LoopbackHub hub;
  corvanta::harness::CommandRuntime& a = hub.add("A");
  corvanta::harness::CommandRuntime& b = hub.add("B");
};

TEST(LxmfDeliveryRuntime, AMessageThroughATransportNodeIsSentThenDelivered) {
  ThroughHub p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  auto& a = *p.a.fx;
  auto& b = *p.b.fx;
  // Drops the events of the start-up, so that what is counted below belongs to this message.
  a.emitter().clear();
  const std::string id = send(a, p.a.hash(), p.b.delivery_hex(), "hello through the hub", rt::kMethodOpportunistic);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(row_state(a, id), "sending");

  // The proof may come back before the tick task has stored "sent": both steps are reported
  // once, and the row ends "delivered" either way.
  ASSERT_TRUE(run_both_until(a, b, [&] { return steps_of(a, id).size() == 2; }, 60s)) << row_state(a, id);
  EXPECT_EQ(row_state(a, id), "delivered");
  // Both databases use the same message id, so A's id finds B's inbound row.
  EXPECT_EQ(scalar(b, "SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'", id),
            "hello through the hub");
  // B proves the stored row before it reports it, so its event may still be on its way.
  EXPECT_TRUE(run_both_until(a, b, [&] { return b.emitter().count("lxmf_message") >= 1; }, 30s));
  // The round trip is stored. The runtimes' time moves in steps, so a proof that comes back
  // before the next step measures 0 ms.
  EXPECT_EQ(scalar(a, "SELECT typeof(rtt_ms) FROM messages WHERE id = ?1", id), "real");
  EXPECT_GE(std::stod(scalar(a, "SELECT CAST(rtt_ms AS TEXT) FROM messages WHERE id = ?1", id)), 0.0);
  // Keyed by step name because "sent" and "delivered" may be reported in either order. Two events
  // of one step would collapse into one key, and the size check below would then fail.
  std::map<std::string, json> by_step;
  for (const auto& s : steps_of(a, id)) by_step[s["step"].get<std::string>()] = s;
  ASSERT_EQ(by_step.size(), 2u);
  // The whole object is compared, so a missing or an extra field in the "sent" event fails the
  // test. For "delivered" only the client id is compared.
  EXPECT_EQ(by_step["sent"], (json{{"client_msg_id", "c-1"}, {"method", "opportunistic"}, {"msg_id", id}, {"step", "sent"}}));
  EXPECT_EQ(by_step["delivered"]["client_msg_id"], "c-1");
  {
    // Delivery has to take the message out of the proof wait; an entry left here would still be
    // open to the time-out. The braces end the lock right after the look.
    std::lock_guard lock(a.state().sent_awaiting_proof.mutex);
    EXPECT_EQ(a.state().sent_awaiting_proof.value.count(id), 0u);
  }
}

TEST(LxmfDeliveryRuntime, ALargeMessageGoesDirectAsAResourceWithItsProgress) {
  ThroughHub p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  auto& a = *p.a.fx;
  auto& b = *p.b.fx;
  // The link and transfer lines checked at the end are network log events, so the log is turned on
  // at the detailed level before anything is sent.
  rt::enable_network_log(a.state(), true);
  rt::set_network_log_level(a.state(), "detailed");
  give_path(a, p.b.delivery, a.clock().now_timestamp());
  a.emitter().clear();
  // 300,000 bytes, far too many for one packet, so the content must go as a resource. Every 97th
  // byte gets a letter that depends on its position: index 0 becomes 'a', 97 becomes 't' (97 % 26
  // = 19) and 194 becomes 'm'. Parts joined in the wrong order would therefore show in the
  // comparison with B's row.
  std::string content(300'000, 'x');
  for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
  const std::string id = send(a, p.a.hash(), p.b.delivery_hex(), content, rt::kMethodDirect);
  ASSERT_FALSE(id.empty());
  bool ever_awaiting_proof = false;
  // The condition also samples the proof-wait map each time it is evaluated, since a look after
  // the end would miss an entry that came and went. The map's lock is given up before the steps
  // are read.
  ASSERT_TRUE(run_both_until(a, b, [&] {
    {
      std::lock_guard lock(a.state().sent_awaiting_proof.mutex);
      ever_awaiting_proof |= a.state().sent_awaiting_proof.value.count(id) > 0;
    }
    const auto steps = steps_of(a, id);
    return !steps.empty() && steps.back()["step"] == "delivered";
  }, 120s)) << row_state(a, id);
  EXPECT_EQ(row_state(a, id), "delivered");
  // A message sent as a resource is settled by the link's own transfer proof, so it must not enter
  // the map that the 180 s time-out works on.
  EXPECT_FALSE(ever_awaiting_proof);
  EXPECT_EQ(scalar(b, "SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'", id), content);

  const auto progress = a.emitter().named("lxmf_delivery_progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().payload["step"], "link_establishing");
  bool waited_for_proof = false;
  for (const auto& e : progress) {
    waited_for_proof |= e.payload["step"] == "resource_waiting_for_proof";
    EXPECT_EQ(e.payload["client_msg_id"], "c-1");
    EXPECT_TRUE(e.payload["link_id"].is_string());
  }
  EXPECT_TRUE(waited_for_proof);
  std::set<std::string> lines;
  // Matches an optional percentage of one or two digits, the first eight characters of the message
  // id and eight hex digits of the link, as in "42% - 1a2b3c4d - link 0f9e8d7c". A detail that
  // starts with "100% - " does not match.
  const std::regex detail("^([0-9]{1,2}% - )?" + id.substr(0, 8) + " - link [0-9a-f]{8}$");
  for (const auto& e : a.emitter().named("network_event")) {
    const auto text = e.payload["message"].get<std::string>();
    // Other log lines may have details in another form, so the pattern is applied just to those
    // about the link and the resource.
    if (!text.starts_with("Direct link") && !text.starts_with("Resource")) continue;
    lines.insert(text);
    EXPECT_TRUE(std::regex_match(e.payload["details"].get<std::string>(), detail)) << e.payload["details"];
  }
  EXPECT_TRUE(lines.count("Direct link establishing"));
  EXPECT_TRUE(lines.count("Resource transfer waiting for proof"));
  const auto steps = steps_of(a, id);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back()["step"], "delivered");
}

// A queue of 500 Direct messages on one link: B stores each once, in the order A sent them (the
// link carries one message at a time, so the window is one), and A never reports one delivered
// before B has stored it, which is what its proof says.
TEST(LxmfDeliveryRuntime, AQueueOfFiveHundredOnOneLinkArrivesInOrderOnceAndOnlyThenIsDelivered) {
  // The count is also the number of "delivered" events waited for. The window is the distance from
  // its place at which a message already counts as out of order; with 1, the message at position 7
  // has to be q7.
  constexpr size_t kMessages = 500;
  constexpr size_t kWindow = 1;
  ThroughHub p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  auto& a = *p.a.fx;
  auto& b = *p.b.fx;
  give_path(a, p.b.delivery, a.clock().now_timestamp());
  a.emitter().clear();
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMessages; ++i) {
    ids.push_back(send(a, p.a.hash(), p.b.delivery_hex(), "q" + std::to_string(i), rt::kMethodDirect));
    ASSERT_FALSE(ids.back().empty());
  }
  // The direction is bound as the argument because scalar() always binds one value.
  const auto stored_at_b = [&] {
    return std::stoul(scalar(b, "SELECT CAST(count(*) AS TEXT) FROM messages WHERE direction = ?1", "inbound"));
  };
  const auto delivered_at_a = [&] {
    return a.emitter().count("lxmf_step", [](const json& s) { return s.value("step", "") == "delivered"; });
  };
  size_t worst_lead = 0;
  ASSERT_TRUE(run_both_until(a, b, [&] {
    // Read in this order: a "delivered" counted here was reported before the rows were counted.
    const size_t delivered = delivered_at_a();
    const size_t stored = stored_at_b();
    // The subtraction is unsigned, so it is made only when A is ahead. With 12 reported and 10
    // stored the lead is 2; the largest lead seen is kept, because a later evaluation may find
    // that B has caught up.
    if (delivered > stored) worst_lead = std::max(worst_lead, delivered - stored);
    return delivered == kMessages;
  }, 300s)) << delivered_at_a() << " delivered";
  EXPECT_EQ(worst_lead, 0u) << "delivered before the receiver stored it";
  EXPECT_EQ(a.emitter().count("lxmf_step", [](const json& s) { return s.value("step", "") == "failed"; }), 0u);

  // Each stored once, and in the order sent, give or take the window.
  auto conn = b.db().get();
  // Ordered by rowid, which follows the order of insertion here, so the loop's position is the
  // order in which B stored the messages.
  auto rows = (*conn)->prepare("SELECT id, content FROM messages WHERE direction = 'inbound' ORDER BY rowid");
  std::map<std::string, size_t> sent_at;
  for (size_t i = 0; i < ids.size(); ++i) sent_at[ids[i]] = i;
  std::set<std::string> seen;
  size_t position = 0;
  // The loop ends at the last row and also when a step fails. A read cut short is caught by the
  // count of ids after it.
  for (auto row = rows->step(); row && *row; row = rows->step(), ++position) {
    const std::string id = rows->column_text(0).value_or("");
    // Checked before the lookup below, since operator[] would add an unknown id with place 0 and
    // so pass it off as the first message.
    ASSERT_TRUE(sent_at.contains(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "stored twice: " << id;
    const size_t sent = sent_at[id];
    // The smaller value is taken from the larger because both are unsigned: 3 - 5 would wrap to a
    // huge number instead of giving a distance of 2.
    EXPECT_LT(sent > position ? sent - position : position - sent, kWindow) << "q" << sent << " stored at " << position;
    EXPECT_EQ(rows->column_text(1).value_or(""), "q" + std::to_string(sent));
  }
  EXPECT_EQ(seen.size(), kMessages);
  for (const auto& id : ids) EXPECT_EQ(row_state(a, id), "delivered") << id;
}

// A - T - B on the manual clock; A knows B's key and path.
struct OnNetwork {
  // The members depend on their order: nodes and connections are made from `net`, and the runtimes
  // from `net` and a node. Destruction runs the other way, so the runtimes go before the network
  // they run on.
  rns::harness::TestNetwork net;
  rns::harness::Node& a = net.add_node("a");
  rns::harness::Node& t = net.add_node("t", {.transport_enabled = true});
  rns::harness::Node& b = net.add_node("b");
  rns::harness::Connection& at = net.connect(a, t);
  rns::harness::Connection& tb = net.connect(t, b);
  NodeRuntime ra{net, a};
  NodeRuntime rb{net, b};

  void start() {
    ra.start();
    rb.start();
    auto destination = rns::identity::Destination::create(rb.identity(), "lxmf.delivery");
    // B's announce and the two seconds after it let T learn the way to B. A's manager is then
    // given the key and path directly, so the tests don't depend on when its own tasks would have
    // passed them on.
    b.send_packet(*rns::identity::destination_announce(destination, rb.identity(), false, std::nullopt, net.now()));
    net.advance(2s);
    {
      std::lock_guard lock(ra.state().lxmf.mutex);
      rt::remember_identity(*ra.state().lxmf.value, rb.delivery_hex(), rb.identity().public_key(), std::nullopt);
    }
    give_path(ra.fx(), rb.delivery_hash(), net.now());
  }
  // Clears A's events first, so the steps found later are those of this message. The result is ""
  // if queueing failed.
  std::string send_to_b() {
    ra.fx().emitter().clear();
    return send(ra.fx(), ra.identity_hex(), rb.delivery_hex(), "are you there?", rt::kMethodOpportunistic);
  }
  // Moves the time on in tick periods, letting each pass finish, until `done` or `limit` of
  // manual time; false at the limit.
  bool run_for(double seconds, const std::function<bool()>& done = [] { return false; }) {
    // The limit is in harness seconds, so run_for(10) is about twenty steps of 500 ms. `done` may
    // be evaluated several times in a step and must bear that. With the default condition the full
    // time passes and the result is false.
    const double end = net.now() + seconds;
    while (net.now() < end) {
      net.advance(500ms);
      net.run_until(done, 5ms);
      if (done()) return true;
    }
    return false;
  }
  // The time on record for the proof wait, on the harness clock, or nothing if the message is not
  // waiting: not sent yet, already proven, or failed.
  std::optional<double> sent_at(const std::string& id) {
    std::lock_guard lock(ra.state().sent_awaiting_proof.mutex);
    auto it = ra.state().sent_awaiting_proof.value.find(id);
    if (it == ra.state().sent_awaiting_proof.value.end()) return std::nullopt;
    return it->second;
  }
  bool stepped(const std::string& id, const std::string& step) { return reached(ra.fx(), id, step); }
};

TEST(LxmfDeliveryOnNetwork, ASentMessageWithoutProofFailsOnTheFirstHousekeepingAfter180s) {
  OnNetwork n;
  n.start();
  // With B's runtime gone nothing can prove the message, while T still takes it, so it reaches the
  // proof wait and stays there.
  n.rb.shutdown();
  rt::enable_network_log(n.ra.state(), true);
  const std::string id = n.send_to_b();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(n.run_for(10, [&] { return n.sent_at(id).has_value(); }));
  const double sent = *n.sent_at(id);
  ASSERT_TRUE(n.run_for(240, [&] { return n.stepped(id, "failed"); }));
  const double elapsed = n.net.now() - sent;
  // The wait itself is 180 s, but the failure comes from a periodic pass, so up to 31 s more are
  // allowed for that pass and the 500 ms steps: 180 + 31 = 211.
  EXPECT_GT(elapsed, 180.0);
  EXPECT_LE(elapsed, 211.0);
  EXPECT_EQ(steps_of(n.ra.fx(), id).back(), (json{{"client_msg_id", "c-1"}, {"method", "opportunistic"}, {"msg_id", id},
                                                  {"reason", "timeout"}, {"step", "failed"}}));
  EXPECT_EQ(row_state(n.ra.fx(), id), "failed");
  bool logged = false;
  for (const auto& e : n.ra.fx().emitter().named("network_event")) {
    logged |= e.payload["message"] == "Message delivery timed out after 180s";
  }
  EXPECT_TRUE(logged);
  n.ra.shutdown();
}

TEST(LxmfDeliveryOnNetwork, AReturnToTheForegroundRestartsTheProofWait) {
  OnNetwork n;
  n.start();
  n.rb.shutdown();
  rt::set_app_foreground(n.ra.state(), false);
  const std::string id = n.send_to_b();
  ASSERT_TRUE(n.run_for(10, [&] { return n.sent_at(id).has_value(); }));
  // The 150 s in the background are shorter than the time-out, so the message is still waiting
  // when the app returns.
  ASSERT_FALSE(n.run_for(150, [&] { return n.stepped(id, "failed"); }));
  rt::set_app_foreground(n.ra.state(), true);
  const double resumed = n.net.now();
  // Counted from the send, the wait would end some 30 s into this run. Lasting all 180 s therefore
  // shows that it started afresh at the return.
  ASSERT_FALSE(n.run_for(180, [&] { return n.stepped(id, "failed"); })) << "failed before 180 s after the resume";
  ASSERT_TRUE(n.run_for(31, [&] { return n.stepped(id, "failed"); }));
  EXPECT_LE(n.net.now() - resumed, 211.0);
  n.ra.shutdown();
}

TEST(LxmfDeliveryOnNetwork, AProofTwentySecondsLateStillDelivers) {
  OnNetwork n;
  n.start();
  // B's way back to T holds what B sends until it resumes.
  n.tb.from(n.b).pause();
  const std::string id = n.send_to_b();
  ASSERT_TRUE(n.run_for(10, [&] { return n.sent_at(id).has_value(); }));
  ASSERT_FALSE(n.run_for(20, [&] { return n.stepped(id, "delivered"); }));
  n.tb.from(n.b).resume();
  ASSERT_TRUE(n.run_for(10, [&] { return n.stepped(id, "delivered"); }));
  EXPECT_EQ(row_state(n.ra.fx(), id), "delivered");
  EXPECT_FALSE(n.sent_at(id).has_value());
  // Runs past the 180 s time-out to show that a delivered message is not failed afterwards.
  ASSERT_FALSE(n.run_for(200, [&] { return n.stepped(id, "failed"); }));
  n.rb.shutdown();
  n.ra.shutdown();
}

TEST(LxmfDeliveryOnNetwork, TheFirstHousekeepingBoundsTheTrackingMaps) {
  OnNetwork n;
  n.ra.start();
  auto& state = n.ra.state();
  {
    std::lock_guard lock(state.client_msg_ids.mutex);
    // The map has to end up empty, not cut back to a limit: the condition below waits until none
    // of the 1001 entries is left.
    for (int i = 0; i < 1001; ++i) state.client_msg_ids.value["m" + std::to_string(i)] = "c";
  }
  {
    std::lock_guard lock(state.pending_game_actions.mutex);
    // One action is 3601 s old, a second over an hour, and the other is new. The pass must drop
    // the first and keep the second, which is about half a minute old by then.
    state.pending_game_actions.value["old"] = rt::PendingGameAction{.session_id = "s", .queued_at = n.net.now() - 3601};
    state.pending_game_actions.value["new"] = rt::PendingGameAction{.session_id = "s", .queued_at = n.net.now()};
  }
  ASSERT_TRUE(n.run_for(31, [&] {
    std::lock_guard lock(state.client_msg_ids.mutex);
    return state.client_msg_ids.value.empty();
  }));
  // Declared after `n`, so the lock is released before the runtimes are torn down at the end of
  // the test.
  std::lock_guard lock(state.pending_game_actions.mutex);
  EXPECT_EQ(state.pending_game_actions.value.size(), 1u);
  EXPECT_EQ(state.pending_game_actions.value.count("new"), 1u);
}

}  // namespace
}  // namespace lxmf_delivery_runtime_test
