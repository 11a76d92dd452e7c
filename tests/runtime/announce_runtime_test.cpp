// Two messenger runtimes joined over loopback TCP: B's own announces reach A's announce
// handlers through the real transports, and A records B as a peer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace announce_runtime_test {
namespace {

using corvanta::harness::LoopbackRuntime;
using corvanta::harness::run_both_until;
using corvanta::harness::RuntimeFixture;
using namespace std::chrono_literals;

// The stored row's columns as text, "" without a row.
std::string activity(RuntimeFixture& fx, const std::string& dest, const std::string& columns) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT " + columns + " FROM identity_activity WHERE dest_hash = ?1");
  stmt->bind(1, dest);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

std::string scalar(RuntimeFixture& fx, const std::string& sql) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

// Announces B until A has heard it (the first may leave before the connection is up).
// The services of B's delivery announce, which its voice service's telephony announce may precede.
constexpr std::string_view kDeliveryServices = "lxmf.delivery,corvanta.client,corvanta.games,corvanta.chat";
bool delivery_heard(corvanta::harness::RuntimeFixture& fx, const std::string& dest) {
  return activity(fx, dest, "services").find("lxmf.delivery") != std::string::npos;
}

void announce_until(LoopbackRuntime& from, LoopbackRuntime& to, const std::function<bool()>& heard,
                    const std::function<void()>& announce) {
  for (int attempt = 0; attempt < 6 && !heard(); ++attempt) {
    announce();
    run_both_until(*to.fx, *from.fx, heard, 5s);
  }
}

struct Pair {
  uint16_t port = corvanta::harness::free_port();
  std::unique_ptr<LoopbackRuntime> a = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_server("A", port));
  std::unique_ptr<LoopbackRuntime> b = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_client("B", port));

  void start() {
    a->fx->start_runtime();
    b->fx->start_runtime();
    ASSERT_EQ(corvanta::runtime::system_status(a->fx->state()), "ready");
    ASSERT_EQ(corvanta::runtime::system_status(b->fx->state()), "ready");
  }
  void stop() {
    b->fx->shutdown_runtime();
    a->fx->shutdown_runtime();
  }
};

TEST(AnnounceRuntime, DeliveryAnnounceOfBBecomesItsPeerRowRouterStateAndEventsAtA) {
  Pair p;
  p.start();
  auto& a = *p.a;
  auto& b = *p.b;
  const std::string b_dest = base::to_hex(b.delivery);
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    auto& manager = *b.fx->state().lxmf.value;
    manager.display_name = "Bob";
    manager.status_text = "away";
    manager.router.config.inbound_stamp_cost = 9;
  }
  // Two messages A has queued for B, not due for an hour.
  const double now = a.fx->clock().now_timestamp();
  {
    std::lock_guard lock(a.fx->state().lxmf.mutex);
    auto& router = a.fx->state().lxmf.value->router;
    for (const char* text : {"one", "two"}) {
      auto message = lxmf::new_lxmf_message(b.delivery, a.delivery, "", text, lxmf::DeliveryMethod::Opportunistic);
      message.next_attempt_at = now + 3600;
      router.pending_outbound.push_back(std::move(message));
    }
  }
  a.fx->exec("INSERT INTO pending_blackholes (dest_hash, identity_id, reason_label, ttl_seconds, queued_at) VALUES ('" +
             b_dest + "', '" + a.hash() + "', 'spam', NULL, 1.0)");
  (void)a.fx->state().tick_wakeup.try_notified();
  a.fx->emitter().clear();

  // B's voice service announces its telephony destination as well: wait for the delivery one.
  announce_until(b, a, [&] { return delivery_heard(*a.fx, b_dest); }, [&] {
    (void)b.fx->run(corvanta::runtime::send_announces(b.fx->state_ptr(), false));
  });
  ASSERT_GT(a.fx->emitter().count("peers_updated"), 0u);

  EXPECT_TRUE(activity(*a.fx, b_dest, "services").ends_with(kDeliveryServices)) << activity(*a.fx, b_dest, "services");
  EXPECT_EQ(activity(*a.fx, b_dest, "display_name"), "Bob");
  EXPECT_EQ(activity(*a.fx, b_dest, "status"), "away");
  EXPECT_EQ(activity(*a.fx, b_dest, "lxmf_compression_support"), "supported");
  EXPECT_EQ(activity(*a.fx, b_dest, "identity_hash"), b.hash());
  const auto peers = a.fx->emitter().named("peers_updated").at(0).payload["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["hash"], b_dest);

  {
    std::lock_guard lock(a.fx->state().lxmf.mutex);
    auto& manager = *a.fx->state().lxmf.value;
    EXPECT_TRUE(corvanta::runtime::is_identity_known(manager, b_dest));
    auto cost = manager.router.outbound_stamp_costs.find(b.delivery);
    ASSERT_NE(cost, manager.router.outbound_stamp_costs.end());
    EXPECT_EQ(cost->second.cost, 9);
    for (const auto& message : manager.router.pending_outbound) {
      EXPECT_LE(message.next_attempt_at, a.fx->clock().now_timestamp()) << "due now";
    }
  }
  // The tick task's wake-up is not checked here: B's telephony announce, which may arrive after
  // the delivery announce, wakes it again.

  ASSERT_EQ(a.fx->emitter().count("blackhole_promoted"), 1u);
  const auto promoted = a.fx->emitter().named("blackhole_promoted")[0].payload;
  EXPECT_EQ(promoted, (nlohmann::json{{"dest_hash", b_dest}, {"identity_hash", b.hash()}, {"identity_id", a.hash()}}));
  ASSERT_EQ(a.fx->emitter().count("blackhole_update"), 1u);
  EXPECT_EQ(a.fx->emitter().named("blackhole_update")[0].payload, (nlohmann::json{{"promoted", b_dest}}));
  EXPECT_EQ(scalar(*a.fx, "SELECT CAST(COUNT(*) AS TEXT) FROM pending_blackholes"), "0");
  p.stop();
}

// B's "lxst.telephony" announce, signed by B's identity, as the voice service would send it.
base::Bytes telephony_announce(const LoopbackRuntime& b, const base::Clock& clock) {
  auto announce = rns::identity::build_announce(b.identity, "lxst.telephony", std::nullopt, std::nullopt, clock);
  EXPECT_TRUE(announce);
  rns::wire::PacketHeader header;
  header.packet_type = rns::wire::PacketType::ANNOUNCE;
  header.dest_hash = rns::identity::destination_hash("lxst.telephony", b.identity.hash());
  base::ByteVec packet = rns::wire::pack_packet_header(header);
  base::append(packet, rns::identity::pack_announce_data(*announce));
  return base::Bytes(std::move(packet));
}

TEST(AnnounceRuntime, TelephonyAnnounceOfBIsStoredUnderItsLxmfHash) {
  Pair p;
  p.start();
  auto& a = *p.a;
  auto& b = *p.b;
  const std::string b_dest = base::to_hex(b.delivery);
  const auto telephony = rns::identity::destination_hash("lxst.telephony", b.identity.hash());
  a.fx->emitter().clear();
  std::optional<rns::transport::TransportInbox> inbox;
  {
    std::shared_lock lock(b.fx->state().rns.mutex);
    inbox = b.fx->state().rns.value->inbox;
  }
  // B's node sends announces only of its own destinations, as the voice service's would be.
  ASSERT_TRUE(rns::transport::TransportClient(*inbox).try_register_destination("lxst.telephony", telephony,
                                                                                std::nullopt));
  announce_until(b, a, [&] { return a.fx->emitter().count("peers_updated") > 0; }, [&] {
    ASSERT_TRUE(inbox->try_send(rns::transport::cmd::Outbound{{telephony_announce(b, b.fx->clock()), telephony}}));
  });
  ASSERT_GT(a.fx->emitter().count("peers_updated"), 0u);
  EXPECT_EQ(activity(*a.fx, b_dest, "services"), "lxst.telephony");
  EXPECT_EQ(activity(*a.fx, base::to_hex(telephony), "services"), "") << "never under the telephony hash";
  const auto peers = a.fx->emitter().named("peers_updated").at(0).payload["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["hash"], b_dest);
  EXPECT_EQ(peers[0]["telephony_hash"], base::to_hex(telephony));

  // A later delivery announce adds messaging and keeps the telephony service.
  a.fx->emitter().clear();
  announce_until(b, a, [&] { return a.fx->emitter().count("peers_updated") > 0; }, [&] {
    (void)b.fx->run(corvanta::runtime::send_announces(b.fx->state_ptr(), false));
  });
  EXPECT_EQ(activity(*a.fx, b_dest, "services"),
            "lxst.telephony,lxmf.delivery,corvanta.client,corvanta.games,corvanta.chat");
  p.stop();
}

TEST(AnnounceRuntime, StartupAnnounceOfBReachesAThroughATransportNode) {
  corvanta::harness::LoopbackHub hub;
  auto& a = hub.add("A");
  auto& b = hub.add("B");
  ASSERT_NO_FATAL_FAILURE(hub.start({&a, &b}));
  // B's statistics now show its interface online, as its state task would report it.
  hub.report_online(b);
  const std::string b_dest = base::to_hex(b.delivery);
  EXPECT_TRUE(hub.run_until([&] { return delivery_heard(*a.fx, b_dest); }, 30s)) << hub.log();
  EXPECT_TRUE(activity(*a.fx, b_dest, "services").ends_with(kDeliveryServices)) << activity(*a.fx, b_dest, "services");
  EXPECT_EQ(activity(*a.fx, b_dest, "identity_hash"), b.hash());
}

// A - T - B on the in-process network and its manual clock: B's startup and periodic announces
// pass T, and A records B at each.
TEST(AnnounceRuntime, AnnouncesOfBCrossATransportNodeOnTheManualClock) {
  rns::harness::TestNetwork net;
  auto& a = net.add_node("a");
  auto& t = net.add_node("t", {.transport_enabled = true});
  auto& b = net.add_node("b");
  net.connect(a, t);
  net.connect(t, b);
  corvanta::harness::NodeRuntime ra(net, a);
  corvanta::harness::NodeRuntime rb(net, b, {.settings = {{"auto_announce_interval", "600"}}});
  ra.start();
  // B's interface is online from the start, as its state task would report it.
  corvanta::runtime::store_interface_stats_snapshot(
      rb.state(), nlohmann::json{{"interface_stats", {{"interfaces", {{{"name", "t"}, {"online", true}}}}}}});
  rb.start();
  const std::string b_dest = rb.delivery_hex();
  auto announce_count = [&] { return activity(ra.fx(), b_dest, "CAST(announce_count AS TEXT)"); };
  ASSERT_TRUE(corvanta::harness::drive_network(net, [&] { return delivery_heard(ra.fx(), b_dest); }));
  EXPECT_TRUE(activity(ra.fx(), b_dest, "services").ends_with(kDeliveryServices)) << activity(ra.fx(), b_dest, "services");
  EXPECT_EQ(activity(ra.fx(), b_dest, "identity_hash"), rb.identity_hex());
  EXPECT_GT(rb.state().last_delivery_announce_ms.load(), 0u);
  // The periodic announce, 600 s after B's start, reaches A as a newer announce of B. (A's state
  // task records B's announces as well, so the count alone does not tell them apart.)
  auto announced_at = [&]() -> double {
    std::shared_lock lock(ra.state().announce_cache.mutex);
    const auto* entry = ra.state().announce_cache.value.find(b_dest);
    return entry && (*entry)["timestamp"].is_number() ? (*entry)["timestamp"].get<double>() : 0.0;
  };
  ASSERT_TRUE(corvanta::harness::drive_network(net, [&] { return announced_at() > 0; }));
  const double first = announced_at();
  const int count_before = std::stoi(announce_count());
  net.advance(std::chrono::seconds(600));
  EXPECT_TRUE(corvanta::harness::drive_network(net, [&] { return announced_at() > first; }));
  EXPECT_TRUE(corvanta::harness::drive_network(net, [&] { return std::stoi(announce_count()) > count_before; }));
  rb.shutdown();
  ra.shutdown();
}

}  // namespace
}  // namespace announce_runtime_test
