#include "rns-transport/actor/maintenance.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/mod.hpp"

namespace rns::transport {
namespace {

using std::chrono::milliseconds;
using testing::hash16;
using testing::kStart;
using testing::make_packet;
using testing::PacketSpec;

const Hash16 kDest = hash16(0xD1);
constexpr uint64_t kFastBitrate = 1'000'000'000;

base::ByteVec announce_packet(const Hash16& dest, uint8_t hops, size_t length = 167, uint8_t fill = 0x33) {
  PacketSpec spec;
  spec.type = wire::PacketType::ANNOUNCE;
  spec.dest = dest;
  spec.hops = hops;
  spec.payload = base::ByteVec(length - wire::kHeader1Size, fill);
  return make_packet(spec);
}

class MaintenancePassTest : public testing::ActorTest {
 protected:
  // Runs a pass every 250 ms for `duration`, the way the actor's ticks do.
  void run_passes(milliseconds duration) {
    for (milliseconds elapsed{0}; elapsed < duration; elapsed += milliseconds(250)) {
      clock->advance(milliseconds(250));
      run_maintenance_pass(state);
    }
  }

  double now() const { return clock->now_timestamp(); }

  // Frames sent on `id` while passes run every 250 ms for `duration`, with their send times.
  std::vector<std::pair<double, base::ByteVec>> sends_during(uint64_t id, milliseconds duration) {
    std::vector<std::pair<double, base::ByteVec>> out;
    for (milliseconds elapsed{0}; elapsed < duration; elapsed += milliseconds(250)) {
      clock->advance(milliseconds(250));
      run_maintenance_pass(state);
      for (auto& frame : sent(id)) out.emplace_back(now(), std::move(frame));
    }
    return out;
  }

  AnnounceEntry& file_announce(const base::ByteVec& packet, uint64_t received_on, uint8_t retries = 0) {
    AnnounceEntry entry;
    entry.packet = base::Bytes(packet);
    entry.received_on = received_on;
    entry.timestamp = now();
    entry.retransmit_at = now();
    entry.retries = retries;
    return state.announce_table.insert_or_assign(kDest, entry).first->second;
  }
};

TEST_F(MaintenancePassTest, AnnounceIsRebroadcastTwiceAboutFiveSecondsApartAndThenForgotten) {
  add(1).bitrate = kFastBitrate;
  add(2).bitrate = kFastBitrate;
  add_path(kDest, 1);
  const base::ByteVec packet = announce_packet(kDest, 2);
  file_announce(packet, 1);

  // The table job files it on the queues and the queue service sends it in the same pass.
  run_maintenance_pass(state);
  EXPECT_EQ(sent(2), std::vector<base::ByteVec>{packet});
  EXPECT_TRUE(sent(1).empty());  // not back to where it came from
  const AnnounceEntry& entry = state.announce_table.at(kDest);
  EXPECT_EQ(entry.retries, 1);
  EXPECT_GE(entry.retransmit_at, kStart + 5.0);
  EXPECT_LT(entry.retransmit_at, kStart + 5.5);

  auto later = sends_during(2, milliseconds(20'000));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].second, packet);
  EXPECT_GE(later[0].first, kStart + 5.0);
  EXPECT_LE(later[0].first, kStart + 6.0);  // the job runs once a second
  EXPECT_FALSE(state.announce_table.contains(kDest));
  EXPECT_TRUE(sent(1).empty());
}

TEST_F(MaintenancePassTest, AnnounceFromALocalClientIsRebroadcastOnce) {
  add(1, InterfaceRole::LocalClient).bitrate = kFastBitrate;
  add(2).bitrate = kFastBitrate;
  add_path(kDest, 1);
  file_announce(announce_packet(kDest, 1), 1, /*retries=*/1);
  run_maintenance_pass(state);
  EXPECT_EQ(sent(2).size(), 1u);
  EXPECT_FALSE(state.announce_table.contains(kDest));
  EXPECT_TRUE(sends_during(2, milliseconds(10'000)).empty());
}

TEST_F(MaintenancePassTest, PathResponseIsSentOnceOnItsInterfaceAndTheHeldAnnounceReturns) {
  add(1).bitrate = kFastBitrate;
  add(2).bitrate = kFastBitrate;
  add(3).bitrate = kFastBitrate;
  add_path(kDest, 1);
  const base::ByteVec response = announce_packet(kDest, 2, 167, 0x01);
  AnnounceEntry& entry = file_announce(response, 1);
  entry.received_on.reset();
  entry.attached_interface = 2;
  entry.block_rebroadcasts = true;
  entry.retransmit_at = kStart + 0.4;
  AnnounceEntry held;
  held.packet = base::Bytes(announce_packet(kDest, 2, 167, 0x02));
  held.retransmit_at = kStart + 100.0;
  state.held_announces.insert_or_assign(kDest, held);
  // An entry blocked from rebroadcast and not meant for any interface is never sent here.
  AnnounceEntry blocked;
  blocked.packet = base::Bytes(announce_packet(hash16(0xB1), 1));
  blocked.block_rebroadcasts = true;
  state.announce_table.insert_or_assign(hash16(0xB1), blocked);
  add_path(hash16(0xB1), 1);

  run_maintenance_pass(state);
  EXPECT_TRUE(sent(2).empty());  // its grace has not passed

  auto sends = sends_during(2, milliseconds(10'000));
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].first, kStart + 1.0);
  EXPECT_EQ(sends[0].second, response);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_TRUE(sent(3).empty());
  EXPECT_EQ(state.announce_table.at(kDest).packet.to_vec(), held.packet.to_vec());
  EXPECT_TRUE(state.held_announces.empty());
  EXPECT_TRUE(state.announce_table.contains(hash16(0xB1)));
}

TEST_F(MaintenancePassTest, QueuedAnnouncesGoFewestHopsFirstPacedByBitrateAndCap) {
  InterfaceHandle& iface = add(1);
  iface.bitrate = 1000;
  iface.announce_cap = 0.02;
  auto queued = [&](uint8_t hops, double queued_at, uint8_t fill) {
    base::ByteVec packet = announce_packet(hash16(fill), hops, 167, fill);
    iface.announce_queue.push_back(QueuedAnnounce{base::Bytes(packet), hash16(fill), queued_at, hops});
    return packet;
  };
  const base::ByteVec far = queued(3, kStart - 10, 0xA1);
  const base::ByteVec near_first = queued(1, kStart - 5, 0xA2);
  const base::ByteVec near_second = queued(1, kStart - 5, 0xA3);

  run_maintenance_pass(state);
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{near_first});
  // 167 bytes at 1 kbit/s with a 2 % cap: 66.8 s until the next one.
  EXPECT_NEAR(state.interfaces.at(1).announce_allowed_at, kStart + 66.8, 1e-6);
  clock->advance(milliseconds(66'700));
  run_maintenance_pass(state);
  EXPECT_TRUE(sent(1).empty());
  clock->advance(milliseconds(200));
  run_maintenance_pass(state);
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{near_second});
  clock->advance(milliseconds(66'900));
  run_maintenance_pass(state);
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{far});
  EXPECT_TRUE(state.interfaces.at(1).announce_queue.empty());
}

TEST_F(MaintenancePassTest, QueuesArePrunedByAgeAndSizeAndSilentInterfacesKeepTheirs) {
  InterfaceHandle& silent = add(1);
  silent.outbound = false;
  silent.announce_queue.push_back(QueuedAnnounce{base::Bytes(announce_packet(kDest, 1)), kDest, kStart - 86'400, 1});
  silent.announce_queue.push_back(QueuedAnnounce{base::Bytes(announce_packet(kDest, 1)), kDest, kStart - 86'399, 1});
  run_maintenance_pass(state);
  EXPECT_EQ(state.interfaces.at(1).announce_queue.size(), 1u);
  EXPECT_TRUE(sent(1).empty());

  // Replaying onto a full queue pushes the oldest out.
  InterfaceHandle& full = add(2);
  full.announce_allowed_at = kStart + 1000;
  for (size_t i = 0; i < kMaxQueuedAnnounces; ++i) {
    full.announce_queue.push_back(QueuedAnnounce{base::Bytes(base::ByteVec{1}), kDest, kStart - 1.0 - i * 1e-3, 0});
  }
  state.local_destinations.insert(kDest);
  replay_announce(state, announce_packet(kDest, 4), std::nullopt);
  auto& queue = state.interfaces.at(2).announce_queue;
  ASSERT_EQ(queue.size(), kMaxQueuedAnnounces);
  EXPECT_EQ(queue.front().queued_at, kStart - 1.0 - 1e-3);
  EXPECT_EQ(queue.back().hops, 4);
  EXPECT_EQ(queue.back().destination_hash, kDest);
  EXPECT_EQ(state.interfaces.at(1).announce_queue.size(), 1u);  // not outbound: not admitted
}

TEST_F(MaintenancePassTest, FirstPassRunsEveryDueJobAndLaterPassesOnlyTheCheapOnes) {
  state.first_interface_at = kStart - 10;
  run_maintenance_pass(state);
  EXPECT_TRUE(state.startup_grace_done);
  EXPECT_EQ(logs.count("startup grace period complete, cache cleaning enabled"), 1u);
  EXPECT_EQ(state.last_announce_retransmit_at, kStart);
  EXPECT_EQ(state.last_held_release_at, kStart);

  run_passes(milliseconds(750));
  EXPECT_EQ(state.last_announce_retransmit_at, kStart);
  EXPECT_EQ(state.last_held_release_at, kStart);
  run_passes(milliseconds(250));
  EXPECT_EQ(state.last_announce_retransmit_at, kStart + 1.0);
  EXPECT_EQ(state.last_held_release_at, kStart);

  // A job late by many periods runs once and takes the pass time as its stamp.
  clock->advance(milliseconds(12'300));
  run_maintenance_pass(state);
  EXPECT_DOUBLE_EQ(state.last_announce_retransmit_at, kStart + 13.3);
  EXPECT_DOUBLE_EQ(state.last_held_release_at, kStart + 13.3);
  EXPECT_EQ(logs.count("startup grace period complete, cache cleaning enabled"), 1u);
}

TEST_F(MaintenancePassTest, GraceEndsThreeSecondsAfterTheFirstInterfaceAndNeverWithoutOne) {
  run_passes(milliseconds(100'000));
  EXPECT_FALSE(state.startup_grace_done);

  handle_message(state, cmd::RegisterInterface{make_handle(1), 1});
  EXPECT_EQ(state.first_interface_at, now());
  run_passes(milliseconds(2'750));
  EXPECT_FALSE(state.startup_grace_done);
  run_passes(milliseconds(250));
  EXPECT_TRUE(state.startup_grace_done);
}

TEST_F(MaintenancePassTest, ResumeMakesEveryPeriodicJobDueInTheSamePass) {
  bool last_active = true;
  handle_tick(state, last_active);
  EXPECT_EQ(state.last_announce_retransmit_at, kStart);

  state.active->store(false);
  clock->advance(milliseconds(250));
  handle_tick(state, last_active);
  EXPECT_FALSE(last_active);
  EXPECT_EQ(state.last_announce_retransmit_at, kStart);

  state.active->store(true);
  clock->advance(milliseconds(250));
  handle_tick(state, last_active);
  EXPECT_TRUE(last_active);
  EXPECT_EQ(logs.count("transport actor resume — forcing maintenance pass"), 1u);
  EXPECT_EQ(state.last_announce_retransmit_at, kStart + 0.5);
  EXPECT_EQ(state.last_held_release_at, kStart + 0.5);
}

TEST_F(MaintenancePassTest, PathRequestBookkeepingIsAgedEveryPass) {
  auto tag = [](uint32_t i) {
    base::ByteVec key(20, 0);
    key[16] = static_cast<uint8_t>(i >> 16);
    key[17] = static_cast<uint8_t>(i >> 8);
    key[18] = static_cast<uint8_t>(i);
    return key;
  };
  state.path_request_times.insert_or_assign(hash16(1), kStart - 120.0);
  state.path_request_times.insert_or_assign(hash16(2), kStart - 119.0);
  state.discovery_requests.insert_or_assign(hash16(1), DiscoveryRequest{1, kStart});
  state.discovery_requests.insert_or_assign(hash16(2), DiscoveryRequest{1, kStart + 1.0});
  state.path_request_tags.insert_or_assign(tag(0), kStart - 120.0);
  for (uint32_t i = 1; i <= 32'500; ++i) {
    state.path_request_tags.insert_or_assign(tag(i), kStart - 100.0 + i * 1e-3);
  }
  run_maintenance_pass(state);
  EXPECT_FALSE(state.path_request_times.contains(hash16(1)));
  EXPECT_TRUE(state.path_request_times.contains(hash16(2)));
  EXPECT_FALSE(state.discovery_requests.contains(hash16(1)));
  EXPECT_TRUE(state.discovery_requests.contains(hash16(2)));
  EXPECT_EQ(state.path_request_tags.size(), 32'000u);
  EXPECT_FALSE(state.path_request_tags.contains(tag(0)));
  EXPECT_FALSE(state.path_request_tags.contains(tag(500)));
  EXPECT_TRUE(state.path_request_tags.contains(tag(501)));
}

// A real announce received by a transport node: learnt, then rebroadcast by the pass with
// this node's transport id, twice, on the other interface only.
TEST_F(MaintenancePassTest, ReceivedAnnounceIsRebroadcastOnSchedule) {
  state.transport_enabled = true;
  state.transport_identity_hash = hash16(0x7F);
  add(1).bitrate = kFastBitrate;
  add(2).bitrate = kFastBitrate;
  const identity::Identity origin = identity::identity_generate();
  auto data = identity::build_announce(origin, "corvanta.test", std::nullopt, std::nullopt, *clock);
  ASSERT_TRUE(data);
  PacketSpec spec;
  spec.type = wire::PacketType::ANNOUNCE;
  spec.dest = identity::destination_hash("corvanta.test", origin.hash());
  spec.payload = identity::pack_announce_data(*data);
  InboundFrame frame;
  frame.raw = base::Bytes(make_packet(spec));
  frame.interface_id = 1;
  process_inbound_packet(state, std::move(frame));
  ASSERT_TRUE(state.path_table.contains(spec.dest));

  auto sends = sends_during(2, milliseconds(15'000));
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_LE(sends[0].first, kStart + 1.25);  // the first pass is 250 ms in
  EXPECT_GE(sends[1].first - sends[0].first, 5.0);
  EXPECT_LE(sends[1].first - sends[0].first, 6.0);
  for (const auto& [time, raw] : sends) {
    auto parsed = wire::parse_packet_header(raw);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.transport_id, hash16(0x7F));
    EXPECT_EQ(parsed->header.hops, 1);
  }
  EXPECT_TRUE(sent(1).empty());
  EXPECT_FALSE(state.announce_table.contains(spec.dest));
}

}  // namespace
}  // namespace rns::transport
