// The runtime state task in running programs: runtimes A and B reach each other through a
// corvanta-node transport node T over loopback TCP, and A's state task turns B's announce into
// peers, events and statistics.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace state_task_runtime_test {
namespace {

using corvanta::harness::LoopbackRuntime;
using corvanta::harness::RuntimeFixture;
using namespace std::chrono_literals;

bool has_event(RuntimeFixture& fx, const std::string& name, const std::function<bool(const nlohmann::json&)>& match) {
  for (const auto& event : fx.emitter().named(name)) {
    if (match(event.payload)) return true;
  }
  return false;
}

// An announce of B's destination `name` (its voice service sends "lxst.telephony" this way).
void announce_destination(LoopbackRuntime& b, const std::string& name) {
  const auto dest = rns::identity::destination_hash(name, b.identity.hash());
  std::optional<rns::transport::TransportInbox> inbox;
  {
    std::shared_lock lock(b.fx->state().rns.mutex);
    inbox = b.fx->state().rns.value->inbox;
  }
  (void)rns::transport::TransportClient(*inbox).try_register_destination(name, dest, std::nullopt);
  auto announce = rns::identity::build_announce(b.identity, name, std::nullopt, std::nullopt, b.fx->clock());
  ASSERT_TRUE(announce);
  rns::wire::PacketHeader header;
  header.packet_type = rns::wire::PacketType::ANNOUNCE;
  header.dest_hash = dest;
  base::ByteVec packet = rns::wire::pack_packet_header(header);
  base::append(packet, rns::identity::pack_announce_data(*announce));
  ASSERT_TRUE(inbox->try_send(rns::transport::cmd::Outbound{{base::Bytes(std::move(packet)), dest}}));
}

// Calls `announce` and runs both runtimes until `done` holds, announcing again every 10 s of real
// time: the first may leave before B's connection is up, and the node holds announces of a burst
// back for a while. False after `limit`.
bool announce_until(LoopbackRuntime& a, LoopbackRuntime& b, const std::function<void()>& announce,
                    const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    announce();
    (void)corvanta::harness::run_both_until(*a.fx, *b.fx, done, 10s);
  }
  return done();
}

TEST(StateTaskRuntime, AnnounceOfBBecomesEventsPeersAndStatisticsAtAThroughANode) {
  // Without ingress control at T: B's few announces within a second on its new connection would
  // start a burst there, and T holds the announces of unknown destinations until the burst ends,
  // which a trickle of later announces can put off for minutes.
  corvanta::harness::LoopbackHub hub({.server_lines = "    ingress_control = No\n"});
  // A shares its instance under a name of its own, so its statistics count as connected.
  auto& a = hub.add("A", {.sharing = corvanta::harness::InstanceSharing::OwnName});
  // B announces only when the test says so: a start-up announce could reach A before A's first
  // pass, which seeds what it sees without reporting it.
  auto& b = hub.add("B", {.settings = {{"auto_announce_interval", "0"}}});
  corvanta::runtime::enable_network_log(a.fx->state(), true);
  ASSERT_NO_FATAL_FAILURE(hub.start({&a, &b}));

  // A's first recorded announce only seeds what it has seen.
  const std::string telephony_hex =
      base::to_hex(rns::identity::destination_hash("lxst.telephony", b.identity.hash()));
  auto cached = [&](const std::string& hex) {
    std::shared_lock lock(a.fx->state().announce_cache.mutex);
    return a.fx->state().announce_cache.value.find(hex) != nullptr;
  };
  int sent = 0;
  ASSERT_TRUE(announce_until(
      a, b, [&] {
        ++sent;
        announce_destination(b, "lxst.telephony");
      }, [&] { return cached(telephony_hex); }))
      << hub.log();
  // A resent announce may arrive after the seeding pass and be reported as it should.
  if (sent == 1) {
    EXPECT_FALSE(has_event(*a.fx, "announce_received", [](const auto&) { return true; }));
  }

  // The delivery and Offline Inbox announce handlers learn B's keys before any pass does, so
  // the pass names a new destination of B that no handler watches.
  const std::string b_other =
      base::to_hex(rns::identity::destination_hash("corvanta.unwatched", b.identity.hash()));
  const std::string b_dest = b.delivery_hex();
  auto heard = [&] {
    return has_event(*a.fx, "announce_received", [&](const auto& p) { return p["hash"] == b_dest; }) &&
           has_event(*a.fx, "network_event", [&](const auto& p) {
             return p["message"] == "New identity discovered: " + b_other.substr(0, 8) + "...";
           });
  };
  (void)announce_until(a, b, [&] {
    (void)b.fx->run(corvanta::runtime::send_announces(b.fx->state_ptr(), false));
    announce_destination(b, "corvanta.unwatched");
  }, heard);
  ASSERT_TRUE(heard()) << hub.log();
  EXPECT_TRUE(has_event(*a.fx, "peers_updated", [&](const auto& p) {
    for (const auto& peer : p["peers"]) {
      if (peer["hash"] == b_dest) return true;
    }
    return false;
  }));
  auto stats_show_link = [&] {
    return has_event(*a.fx, "stats_update", [](const auto& p) {
      if (p["connected"] != true) return false;
      for (const auto& iface : p["interface_stats"]["interfaces"]) {
        if (iface["name"].template get<std::string>().find("Hub A") != std::string::npos && iface["online"] == true) {
          return true;
        }
      }
      return false;
    });
  };
  EXPECT_TRUE(corvanta::harness::run_both_until(*a.fx, *b.fx, stats_show_link, 10s));
  {
    std::lock_guard lock(a.fx->state().lxmf.mutex);
    EXPECT_TRUE(corvanta::runtime::is_identity_known(*a.fx->state().lxmf.value, b_dest));
  }
}

// A - T - B on the in-process network: the runtime start spawns the state task and wakes it,
// and each period brings one pass.
TEST(StateTaskRuntime, TheStartedRuntimePublishesStatisticsEveryPeriod) {
  rns::harness::TestNetwork net;
  auto& a = net.add_node("a");
  auto& t = net.add_node("t", {.transport_enabled = true});
  net.connect(a, t);
  corvanta::harness::NodeRuntime ra(net, a);
  ra.start();
  auto passes = [&] { return ra.fx().emitter().count("stats_update"); };
  ASSERT_TRUE(corvanta::harness::drive_network(net, [&] { return passes() >= 1; }));
  const size_t after_start = passes();
  EXPECT_LE(after_start, 2u) << "the start's wake, its first tick and the 200 ms pass";
  net.advance(std::chrono::milliseconds(2500));
  EXPECT_TRUE(corvanta::harness::drive_network(net, [&] { return passes() > after_start; }));
  EXPECT_EQ(corvanta::runtime::any_interface_online(ra.state()), true);
  ra.shutdown();
}

}  // namespace
}  // namespace state_task_runtime_test
