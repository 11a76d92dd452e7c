// Two messenger runtimes joined over loopback TCP: A sends B an opportunistic message the way
// the send chain does; B stores and shows it and proves it, and A's row turns "delivered".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace inbound_runtime_test {
namespace {

using corvanta::harness::LoopbackRuntime;
using corvanta::harness::run_both_until;
using corvanta::harness::RuntimeFixture;

// Runs two runtimes in one process and checks what the inbound side does with what it receives.
// message_state reads a message row as "state/rtt", with -1 for a missing round-trip time and an
// empty string when no row is found, so a test can poll it. run_both_until drives both runtimes
// until a condition holds or its time is up. One test follows a message from A to B and the proof
// back to A; the other follows a path request and B's answer. Both repeat their sending in rounds,
// since the connection may not be up yet.
std::string message_state(RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT state || '/' || IFNULL(rtt_ms, -1) FROM messages WHERE id = ?1");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

TEST(InboundRuntime, OpportunisticMessageIsStoredAtBAndItsProofMarksItDeliveredAtA) {
  const uint16_t port = corvanta::harness::free_port();
  auto a = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_server("A", port));
  auto b = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_client("B", port));
  a->fx->start_runtime();
  b->fx->start_runtime();
  ASSERT_EQ(corvanta::runtime::system_status(a->fx->state()), "ready");
  ASSERT_EQ(corvanta::runtime::system_status(b->fx->state()), "ready");
  corvanta::runtime::enable_network_log(a->fx->state(), true);
  // Start-up events are dropped here, so the names and counts checked below come from what happens
  // after this point.
  a->fx->emitter().clear();
  b->fx->emitter().clear();

  // A's row as the send chain writes it, and the packet it sends.
  auto message = lxmf::new_lxmf_message(b->delivery, a->delivery, "", "hello B", lxmf::DeliveryMethod::Opportunistic);
  ASSERT_TRUE(lxmf::sign_lxmf_message(message, *a->identity.signing_key()));
  const std::string id = base::to_hex(*message.message_id);
  ASSERT_TRUE(corvanta::db::save_message(a->fx->db(), {.id = id, .source = base::to_hex(a->delivery),
                                                       .destination = base::to_hex(b->delivery),
                                                       .content = "hello B", .timestamp = 1.0, .state = "sent",
                                                       .direction = "outbound", .identity_id = a->hash(),
                                                       .delivery_method = "opportunistic"}));
  // Ties the row's id to the id the client knows; the lxmf_step event must carry "client-1" back
  // when the proof arrives.
  a->fx->state().client_msg_ids.value[id] = "client-1";
  auto packet = lxmf::build_opportunistic_packet(
      message, rns::identity::identity_from_verified_public_key(b->identity.public_key()));
  ASSERT_TRUE(packet) << packet.error().message();

  // Sent once the connection is up; resent while B has not heard it (the first may go out
  // before the link between the two is there).
  for (int attempt = 0; attempt < 6 && message_state(*b->fx, id).empty(); ++attempt) {
    {
      // The lock ends with this block, before both runtimes are run, so a task that takes the same
      // mutex can go on.
      std::lock_guard lock(a->fx->state().lxmf.mutex);
      ASSERT_TRUE(lxmf::send_opportunistic_packet(a->fx->state().lxmf.value->router, message, *packet));
    }
    // A round lasts 5 seconds at most, so six rounds give B up to 30 seconds to store the message.
    run_both_until(*a->fx, *b->fx, [&] { return !message_state(*b->fx, id).empty(); }, std::chrono::seconds(5));
  }
  // B is the receiver and has no round trip to measure, so its rtt_ms is null and reads as -1.
  ASSERT_EQ(message_state(*b->fx, id), "received/-1");
  // The stored row can be seen before the events are out; unread_total is the last of the three,
  // so waiting for it covers the others.
  ASSERT_TRUE(run_both_until(*a->fx, *b->fx, [&] { return b->fx->emitter().count("unread_total") > 0; }));
  // The state task adds "peers_updated" of its own for A's announces; the message's come in order.
  std::vector<std::string> names;
  for (const auto& e : b->fx->emitter().events()) {
    if (e.name == "lxmf_message" || e.name == "contacts_update" || e.name == "unread_total") {
      names.push_back(e.name);
    }
  }
  // Comparing the whole list checks the order and also that a resent packet did not announce the
  // message twice.
  EXPECT_EQ(names, (std::vector<std::string>{"lxmf_message", "contacts_update", "unread_total"}));
  EXPECT_GT(b->fx->emitter().count("peers_updated"), 0u);
  EXPECT_EQ(b->fx->emitter().named("lxmf_message").at(0).payload["content"], "hello B");

  auto delivered_event = [&] {
    for (const auto& e : a->fx->emitter().named("network_event")) {
      if (e.payload["message"].get<std::string>().starts_with("Message delivered (")) return true;
    }
    return false;
  };
  ASSERT_TRUE(run_both_until(*a->fx, *b->fx, delivered_event));
  // Just the prefix is compared, because the measured time after the slash differs from run to
  // run.
  EXPECT_TRUE(message_state(*a->fx, id).starts_with("delivered/"));
  const auto steps = a->fx->emitter().named("lxmf_step");
  // Exactly one step: a second proof for a resent packet must not report the delivery again.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].payload["client_msg_id"], "client-1");
  EXPECT_TRUE(steps[0].payload["rtt_ms"].is_number());
  bool network_event = false;
  for (const auto& e : a->fx->emitter().named("network_event")) {
    const auto text = e.payload["message"].get<std::string>();
    network_event |= text.starts_with("Message delivered (") && text.ends_with("ms RTT)");
  }
  EXPECT_TRUE(network_event);

  b->fx->shutdown_runtime();
  a->fx->shutdown_runtime();
}

TEST(InboundRuntime, PathRequestForTheDeliveryDestinationIsAnsweredOnTheInterfaceItCameFrom) {
  const uint16_t port = corvanta::harness::free_port();
  auto a = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_server("A", port));
  auto b = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_client("B", port));
  // No start-up announce of B gives A its path first: only B's answer to the request may.
  b->fx->state().auto_announce_interval.send(0);
  a->fx->start_runtime();
  b->fx->start_runtime();
  // B's answer is judged by its log record, so debug level and the capture must be in place before
  // the first request goes out.
  base::log::ScopedLevel level("corvanta_runtime", base::log::Level::debug);
  base::log::Capture logs;
  std::optional<rns::transport::TransportInbox> inbox;
  {
    std::shared_lock lock(a->fx->state().rns.mutex);
    // The inbox is copied out under the lock, so the rounds below can send without holding it.
    inbox = a->fx->state().rns.value->inbox;
  }
  // Until B's client connection is up, a request has nowhere to go: ask again each round.
  std::optional<bool> known;
  // An empty `known` and a false one both differ from true, so no answer and a negative answer
  // each lead to another round.
  for (int attempt = 0; attempt < 8 && known != true; ++attempt) {
    // The sending half is moved into AwaitPath, so a new pair is needed in each round.
    auto [reply_tx, reply_rx] = base::oneshot<bool>();
    ASSERT_TRUE(inbox->try_send(rns::transport::cmd::RequestPath{b->delivery}));
    ASSERT_TRUE(inbox->try_send(rns::transport::cmd::AwaitPath{b->delivery, std::move(reply_tx)}));
    // Without the reset, a false from the round before would satisfy the wait at once.
    known.reset();
    run_both_until(*a->fx, *b->fx, [&] {
      if (auto answer = reply_rx.try_recv()) known = *answer;
      return known.has_value();
    }, std::chrono::seconds(10));
  }
  EXPECT_EQ(known, true);
  bool attached = false;
  for (const auto& record : logs.records()) {
    if (record.message != "answered LXMF path request with path-response announce") continue;
    // One answer with an interface is enough; B may have logged others without one.
    attached |= record.text.find("attached_interface=none") == std::string::npos;
  }
  EXPECT_TRUE(attached) << "answered on the interface the request came in on";
  b->fx->shutdown_runtime();
  a->fx->shutdown_runtime();
}

}  // namespace
}  // namespace inbound_runtime_test
