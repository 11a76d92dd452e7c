#include "rns-transport/actor/deregistration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/outbound.hpp"

namespace rns::transport {
namespace deregistration_test {

using testing::ActorTest;
using testing::hash16;
using testing::hash32;
using testing::link_request;
using testing::make_packet;
using testing::PacketSpec;

// ---- Deregistration ----

using ForgetInterfaceTest = ActorTest;

TEST_F(ForgetInterfaceTest, DropsExactlyThePathsAndRequestsThroughIt) {
  add(1);
  add(2);
  add(3);
  add_path(hash16(0xA1), 1);
  add_path(hash16(0xA2), 1);
  add_path(hash16(0xA3), 2);
  state.suppressed_path_interfaces[{hash16(0xA3), 1}] = testing::kStart + 60;
  state.suppressed_path_interfaces[{hash16(0xA3), 2}] = testing::kStart + 60;
  state.local_client_path_requests[hash16(0xA4)] = 1;
  state.discovery_requests[hash16(0xA5)] = DiscoveryRequest{1, testing::kStart + 15};
  state.discovery_requests[hash16(0xA6)] = DiscoveryRequest{2, testing::kStart + 15};
  for (uint64_t id : {0, 1, 2}) state.interface_traffic[id].rx_bytes = 100;

  handle_message(state, cmd::DeregisterInterface{1});
  EXPECT_FALSE(state.interfaces.contains(1));
  EXPECT_FALSE(state.interface_traffic.contains(1));
  EXPECT_TRUE(state.interface_traffic.contains(0));  // every interface's together
  EXPECT_TRUE(state.interface_traffic.contains(2));
  EXPECT_EQ(state.path_table.size(), 1u);
  EXPECT_TRUE(state.path_table.contains(hash16(0xA3)));
  EXPECT_EQ(state.suppressed_path_interfaces.size(), 1u);
  EXPECT_TRUE(state.local_client_path_requests.empty());
  EXPECT_EQ(state.discovery_requests.size(), 1u);
  auto records = logs.records();
  auto it = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "dropped paths via deregistered interface";
  });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->text, "dropped paths via deregistered interface id=1 dropped=2");

  handle_message(state, cmd::DeregisterInterface{3});
  EXPECT_EQ(logs.count("dropped paths via deregistered interface"), 1u);
}

TEST_F(ForgetInterfaceTest, TunnelsOnTheInterfaceAreVoidedAndTheirLocalDestinationsReannounced) {
  add(1);
  add(2);
  const Hash16 local = hash16(0xA1), remote = hash16(0xA2);
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(1);  // room for one of two requests
  state.local_destinations.insert(local);
  state.destination_channels.insert_or_assign(local, events_tx);
  add_path(local, 1);
  add_path(remote, 2);  // on another interface, still dropped with the tunnel
  for (uint8_t t : {0x31, 0x32}) {
    TunnelEntry tunnel;
    tunnel.tunnel_id = hash32(t);
    tunnel.interface_id = 1;
    tunnel.paths[local].destination_hash = local;
    if (t == 0x31) tunnel.paths[remote].destination_hash = remote;
    state.tunnel_table.insert_or_assign(tunnel.tunnel_id, std::move(tunnel));
  }

  forget_interface(state, 1);
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_TRUE(state.routing_state_dirty);
  for (const auto& [id, tunnel] : state.tunnel_table) {
    EXPECT_EQ(tunnel.interface_id, 0u);
    EXPECT_FALSE(tunnel.paths.empty());
  }
  EXPECT_EQ(logs.count("voided tunnel interface"), 2u);
  auto event = events_rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<AnnounceRequested>(*event));
  EXPECT_EQ(state.dropped_events, 1u);
  EXPECT_EQ(logs.count("failed to send re-announce after tunnel void (channel full)"), 1u);
}

TEST_F(ForgetInterfaceTest, UnregisteredIdStillVoidsTunnelsAndDropsPaths) {
  add_path(hash16(0xA1), 5);
  TunnelEntry tunnel;
  tunnel.tunnel_id = hash32(1);
  tunnel.interface_id = 5;
  state.tunnel_table.insert_or_assign(tunnel.tunnel_id, tunnel);
  forget_interface(state, 5);
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_EQ(state.tunnel_table.at(hash32(1)).interface_id, 0u);
}

TEST_F(ForgetInterfaceTest, LosingTheSharedInstancePeerClearsLearntRouting) {
  add(1, InterfaceRole::SharedInstancePeer);
  add(2);
  state.connected_to_shared_instance = true;
  add_path(hash16(0xA1), 2);
  state.link_table[hash16(0xB1)] = LinkEntry{};
  state.announce_table[hash16(0xA1)] = AnnounceEntry{};
  state.tunnel_table[hash32(1)] = TunnelEntry{};
  state.path_request_times[hash16(0xA1)] = testing::kStart;
  state.last_rediscovery_sent_at = 5.0;
  handle_message(state, cmd::DeregisterInterface{1});
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_TRUE(state.link_table.empty());
  EXPECT_TRUE(state.announce_table.empty());
  EXPECT_TRUE(state.tunnel_table.empty());
  EXPECT_TRUE(state.path_request_times.empty());
  EXPECT_EQ(state.last_rediscovery_sent_at, 0.0);
  EXPECT_FALSE(state.connected_to_shared_instance);
  EXPECT_TRUE(state.shared_instance_client);
  EXPECT_TRUE(state.interfaces.contains(2));
  EXPECT_EQ(logs.count("shared instance peer interface deregistered — clearing shared routing state"), 1u);
}

// ---- Deferred deregistration ----

using DeferredDeregistrationTest = testing::InboundTest;

// One command, two broadcasts (the packet, then the path request for its unknown destination):
// the interface found gone gets nothing from either, is reported once and is forgotten, with
// its paths, when the command ends.
TEST_F(DeferredDeregistrationTest, AnInterfaceFoundGoneInACommandIsForgottenWhenItEnds) {
  struct Case {
    const char* name;
    InterfaceRole role;
    bool close_queue;
    bool online;
    const char* event;
  };
  const Case cases[] = {
      {"transmit channel closed", InterfaceRole::Normal, true, true,
       "interface TX channel closed (downstream task exited); auto-deregistering"},
      {"local client marked offline", InterfaceRole::LocalClient, false, false,
       "interface marked offline; auto-deregistering"},
  };
  uint8_t unknown = 0xD0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t events_before = logs.count(c.event);
    const size_t dropped_before = logs.count("dropped paths via deregistered interface");
    for (uint64_t id : {1, 2, 3}) {
      InterfaceHandle handle = make_handle(id);
      if (id == 2) {
        handle.role = c.role;
        handle.online = std::make_shared<std::atomic<bool>>(c.online);
      }
      add(std::move(handle));
    }
    if (c.close_queue) queues.erase(2);
    state.path_table.clear();
    add_path(hash16(0xA1), 1);
    add_path(hash16(0xA2), 2);

    PacketSpec data;
    data.dest = hash16(++unknown);  // no path: broadcast, then a path request
    handle_message(state, cmd::Outbound{testing::outbound(data)});

    for (uint64_t id : {1, 3}) {
      auto frames = sent(id);
      ASSERT_EQ(frames.size(), 2u) << "interface " << id;
      EXPECT_EQ(frames[0], make_packet(data));
    }
    EXPECT_TRUE(sent(2).empty());
    EXPECT_EQ(logs.count(c.event), events_before + 1);
    EXPECT_FALSE(state.interfaces.contains(2));
    EXPECT_TRUE(state.pending_deregistrations.empty());
    EXPECT_TRUE(state.path_table.contains(hash16(0xA1)));
    EXPECT_FALSE(state.path_table.contains(hash16(0xA2)));
    EXPECT_EQ(logs.count("dropped paths via deregistered interface"), dropped_before + 1);
  }
}

// A link request relayed towards the shared instance, whose transmit channel has closed.
// Losing the shared-instance peer empties the learnt routing; that now happens after the relay
// step has finished, so its link entry goes with the rest instead of surviving the reset.
TEST_F(DeferredDeregistrationTest, LosingTheSharedInstancePeerWaitsForTheCommandsEnd) {
  InterfaceHandle peer = make_handle(1);
  peer.role = InterfaceRole::SharedInstancePeer;
  add(std::move(peer));
  queues.erase(1);  // the peer's writer task has ended
  add(2);
  enable_transport();
  state.connected_to_shared_instance = true;
  const Hash16 dest = hash16(0xD1);
  add_path(dest, 1, /*hops=*/2, hash16(0xAB));

  InboundFrame frame;
  frame.raw = base::Bytes(link_request(dest, hash16(0xEE)));
  frame.interface_id = 2;
  handle_message(state, cmd::Inbound{std::move(frame)});

  EXPECT_EQ(logs.count("interface TX channel closed (downstream task exited); auto-deregistering"), 1u);
  EXPECT_EQ(logs.count("shared instance peer interface deregistered — clearing shared routing state"), 1u);
  EXPECT_FALSE(state.interfaces.contains(1));
  EXPECT_TRUE(state.interfaces.contains(2));
  EXPECT_FALSE(state.connected_to_shared_instance);
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_TRUE(state.link_table.empty());  // the relay entry was cleared with everything else

  // The relay step ran to its end on the tables as they were; the reset came after it.
  auto records = logs.records();
  auto position = [&](std::string_view message) {
    return std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; });
  };
  auto relayed = position("link table relay entry created");
  auto reset = position("shared instance peer interface deregistered — clearing shared routing state");
  ASSERT_NE(relayed, records.end());
  ASSERT_NE(reset, records.end());
  EXPECT_LT(relayed, reset);
  EXPECT_NE(relayed->text.find("remaining_hops=2"), std::string::npos);
}


// ---- Failover when an interface goes away ----

class LostPathTest : public testing::InboundTest {
 protected:
  double now() const { return clock->now_timestamp(); }

  // The path requests for `dest` each interface sends while passes run every 250 ms for `duration`.
  std::map<uint64_t, size_t> requests_during(const Hash16& dest, std::chrono::milliseconds duration) {
    std::map<uint64_t, size_t> requests;
    for (std::chrono::milliseconds t{0}; t < duration; t += std::chrono::milliseconds(250)) {
      clock->advance(std::chrono::milliseconds(250));
      run_maintenance_pass(state);
      for (const auto& [id, queue] : queues) {
        for (const auto& frame : sent(id)) {
          auto parsed = wire::parse_packet_header(frame);
          if (!parsed || parsed->header.dest_hash != path_request_destination()) continue;
          const base::ByteSpan payload = base::ByteSpan(frame).subspan(parsed->header_len);
          requests[id] += std::equal(dest.begin(), dest.end(), payload.begin());
        }
      }
    }
    return requests;
  }

  LinkEntry& add_link(const Hash16& link_id, const Hash16& dest, uint64_t outbound, double timestamp) {
    LinkEntry link;
    link.destination_hash = dest;
    link.timestamp = timestamp;
    link.proof_deadline = timestamp;
    link.receiving_interface = 3;
    link.outbound_interface = outbound;
    link.validated = true;
    return state.link_table.insert_or_assign(link_id, link).first->second;
  }
};

// A path out of interface 1, which either goes away (an accepted connection, deregistered) or
// goes down (a configured client reconnecting): the other interfaces are asked for its
// destination at once when the path was in use, and nothing is asked otherwise.
TEST_F(LostPathTest, APathInUseIsAskedForOverTheOtherInterfacesWhicheverWayItsInterfaceGoes) {
  enum class Loss { Deregistered, WentDown };
  struct Case {
    const char* name;
    Loss loss;
    std::optional<double> used_ago;  // absent: never used
    std::optional<double> link_ago;  // a relayed link over it, last heard this long ago
    bool transport = true;
    bool asked;
  };
  const Case cases[] = {
      {"accepted, traffic 30 s ago", Loss::Deregistered, 30.0, std::nullopt, true, true},
      {"accepted, a link heard 5 s ago over an idle path", Loss::Deregistered, 3600.0, 5.0, true, true},
      {"accepted, idle for an hour", Loss::Deregistered, 3600.0, std::nullopt, true, false},
      {"accepted, never used", Loss::Deregistered, std::nullopt, std::nullopt, true, false},
      {"accepted, transport off", Loss::Deregistered, 30.0, std::nullopt, false, false},
      {"configured, a link heard 5 s ago", Loss::WentDown, 3600.0, 5.0, true, true},
      {"configured, idle", Loss::WentDown, 3600.0, std::nullopt, true, false},
  };
  uint8_t fill = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = new_transport_state(clock).first;
    queues.clear();
    state.transport_enabled = c.transport;
    auto online = std::make_shared<std::atomic<bool>>(true);
    for (uint64_t id : {1, 2, 3}) add(id).online = id == 1 ? online : nullptr;
    const Hash16 dest = hash16(++fill);
    PathEntry& path = add_path(dest, 1, 3, hash16(0x51));
    if (c.used_ago) path.last_used = now() - *c.used_ago;
    if (c.link_ago) add_link(hash16(fill), dest, 1, now() - *c.link_ago);

    if (c.loss == Loss::Deregistered) {
      handle_message(state, cmd::DeregisterInterface{1});
    } else {
      online->store(false);
    }
    auto requests = requests_during(dest, std::chrono::milliseconds(1000));
    EXPECT_EQ(requests[1], 0u);
    EXPECT_EQ(requests[2], c.asked ? 1u : 0u);
    EXPECT_EQ(requests[3], c.asked ? 1u : 0u);
  }
}

// A hub's connection to a relay goes away with a link relayed over it: the next link request
// from the same initiator, after another route has answered, leaves over that route.
TEST_F(LostPathTest, TheNextLinkRequestTakesTheRouteThatAnsweredForTheLostOne) {
  enable_transport();
  for (uint64_t id : {1, 2, 3}) add(id).ingress.ingress_control = false;
  const testing::Announcer b;
  const base::ByteVec raw = b.announce(testing::kStart - 10, {.hops = 1, .transport_id = hash16(0x51)});
  receive(raw, 1);
  ASSERT_EQ(state.path_table.at(b.dest).interface_id, 1u);
  receive(link_request(b.dest, hash16(0xEE), 0, 0x21), 3);
  ASSERT_EQ(sent(1).size(), 1u) << "relayed over the relay";
  (void)sent(2);

  handle_message(state, cmd::DeregisterInterface{1});
  EXPECT_FALSE(state.path_table.contains(b.dest));
  EXPECT_EQ(logs.count("path of a lost interface was in use -- queued re-discovery"), 1u);
  auto requests = requests_during(b.dest, std::chrono::milliseconds(500));
  EXPECT_EQ(requests[2], 1u);

  // The other route's answer: the same emission, two hops longer.
  receive(testing::relayed_copy(raw, 3, hash16(0x61)), 2);
  ASSERT_TRUE(state.path_table.contains(b.dest));
  EXPECT_EQ(state.path_table.at(b.dest).interface_id, 2u);
  (void)sent(2);
  (void)sent(3);
  receive(link_request(b.dest, hash16(0xEE), 0, 0x22), 3);
  auto frames = sent(2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(wire::parse_packet_header(frames[0])->header.packet_type, wire::PacketType::LINKREQUEST);
}

// A peer that draws traffic over many paths and drops, again and again: each loss queues at
// most half of the paced re-discovery queue (the most recently used first, so link
// re-discovery keeps its room), and a destination asked for lately is not asked again.
TEST_F(LostPathTest, LostPathRequestsAreBoundedAndPaced) {
  state.transport_enabled = true;
  add(2);
  std::vector<Hash16> dests;
  for (uint8_t i = 0; i < 40; ++i) dests.push_back(hash16(static_cast<uint8_t>(0x80 + i)));
  const auto lose = [&](uint64_t id) {
    add(id);
    for (size_t i = 0; i < dests.size(); ++i) add_path(dests[i], id, 2).last_used = now() - 100.0 + double(i);
    handle_message(state, cmd::DeregisterInterface{id});
  };

  lose(1);
  ASSERT_EQ(state.rediscovery_queue.size(), kMaxRediscoveryRequests / 2);
  EXPECT_EQ(state.rediscovery_queue.front().destination, dests.back()) << "the most recently used first";
  // Paced: one request each 0.5 s.
  size_t sent_requests = 0;
  for (int pass = 0; pass < 4; ++pass) {
    clock->advance(std::chrono::milliseconds(250));
    run_maintenance_pass(state);
    sent_requests += sent(2).size();
  }
  EXPECT_EQ(sent_requests, 2u);

  // The same peer again within 20 s: only destinations not asked for meanwhile are queued.
  const size_t before = state.rediscovery_queue.size();
  lose(5);
  EXPECT_EQ(state.rediscovery_queue.size(), kMaxRediscoveryRequests / 2);
  for (const auto& request : std::vector(state.rediscovery_queue.begin() + before, state.rediscovery_queue.end())) {
    EXPECT_FALSE(state.path_request_times.contains(request.destination));
  }
  std::vector<Hash16> queued;
  for (const auto& request : state.rediscovery_queue) queued.push_back(request.destination);
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(std::adjacent_find(queued.begin(), queued.end()), queued.end()) << "each destination once";
}

}  // namespace deregistration_test
}  // namespace rns::transport
