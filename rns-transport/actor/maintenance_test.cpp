/*
 * Drives the actor's maintenance pass with a hand-moved clock and checks what each job removes,
 * sends, stamps or leaves for later. Tests put entries straight into the actor state, move the
 * clock, run a pass, then read the tables, the log and the frames waiting on each interface. The
 * first fixture covers announces, schedules, bookkeeping and save triggers; one built on it starts
 * with all periodic stamps set, so the next routing-table cull falls exactly 5 s later. A second
 * one runs two nodes with equal tables, one on a small budget per pass, and compares the results.
 * Times are written relative to the pass that will judge them, so many checks sit right on a
 * limit.
 */
#include "rns-transport/actor/maintenance.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/announce_queues.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"

namespace rns::transport {
namespace maintenance_test {

using std::chrono::milliseconds;
using testing::announce_packet;
using testing::hash16;
using testing::hash32;
using testing::kStart;
using testing::make_packet;
using testing::PacketSpec;

const Hash16 kDest = hash16(0xD1);
constexpr uint64_t kFastBitrate = 1'000'000'000;

// State and clock come from the base fixture. Both helpers that repeat passes move the clock
// before each one, so a test that wants a pass at kStart itself must run it directly first.
class MaintenancePassTest : public testing::ActorTest {
 protected:
  // Runs a pass every 250 ms for `duration`, the way the actor's ticks do.
  void run_passes(milliseconds duration) {
    // A duration of 1000 ms gives passes at +250, +500, +750 and +1000 ms: none at the starting
    // time, and one exactly at the end. A duration that is no multiple of 250 ms is rounded up to
    // the next pass.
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
      // Reading the frames empties what was waiting on the interface, so each frame gets the time
      // of the pass that sent it. Frames left unread before the call would be counted under the
      // first pass here.
      for (auto& frame : sent(id)) out.emplace_back(now(), std::move(frame));
    }
    return out;
  }

  // Files the packet under kDest, whatever destination the packet itself names, and due at once.
  // `retries` counts the sends already made: 0 leaves two rebroadcasts, 1 leaves one. The returned
  // reference points into the announce table, so use it before a pass can erase the entry.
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

// The first send happens at kStart and sets the next one 5.0 to 5.5 s later. The job itself runs
// on whole seconds here, so an entry due at +5.3 s goes out at +6.0 s; hence the wider range
// allowed for the second send.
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
  // Read only before the further passes below, which erase the entry and leave this reference
  // dangling.
  const AnnounceEntry& entry = state.announce_table.at(kDest);
  EXPECT_EQ(entry.retries, 1);
  EXPECT_GE(entry.retransmit_at, kStart + 5.0);
  EXPECT_LT(entry.retransmit_at, kStart + 5.5);

  // Twenty seconds is far beyond the second send, so a third rebroadcast would show up in the
  // count, and the entry has had time to be dropped.
  auto later = sends_during(2, milliseconds(20'000));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].second, packet);
  EXPECT_GE(later[0].first, kStart + 5.0);
  EXPECT_LE(later[0].first, kStart + 6.0);  // the job runs once a second
  EXPECT_FALSE(state.announce_table.contains(kDest));
  EXPECT_TRUE(sent(1).empty());
}

// The entry starts with one retry counted, so the single send of the first pass uses it up and the
// entry leaves the table in that same pass, instead of waiting for a further run.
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

// An entry with an attached interface is a directed answer: it goes out once, on that interface
// alone, even though rebroadcast is blocked. Once it is sent, the announce held back under the
// same destination takes its place in the announce table.
TEST_F(MaintenancePassTest, PathResponseIsSentOnceOnItsInterfaceAndTheHeldAnnounceReturns) {
  add(1).bitrate = kFastBitrate;
  add(2).bitrate = kFastBitrate;
  add(3).bitrate = kFastBitrate;
  add_path(kDest, 1);
  // The last argument differs from the held packet's, so the two packets differ in their bytes and
  // the check at the end can tell which one is in the table.
  const base::ByteVec response = announce_packet(kDest, 2, 167, 0x01);
  AnnounceEntry& entry = file_announce(response, 1);
  entry.received_on.reset();
  entry.attached_interface = 2;
  entry.block_rebroadcasts = true;
  entry.retransmit_at = kStart + 0.4;
  AnnounceEntry held;
  held.packet = base::Bytes(announce_packet(kDest, 2, 167, 0x02));
  // Due long after the ten seconds watched below, so the held announce adds no send of its own and
  // must still be in the table at the end.
  held.retransmit_at = kStart + 100.0;
  state.held_announces.insert_or_assign(kDest, HeldAnnounces{{}, held});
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
  // The grace ends at +0.4 s, but the announce job ran at kStart and next runs a full second
  // later. The answer therefore leaves at +1.0 s and not with the pass at +0.5 s.
  EXPECT_EQ(sends[0].first, kStart + 1.0);
  EXPECT_EQ(sends[0].second, response);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_TRUE(sent(3).empty());
  EXPECT_EQ(state.announce_table.at(kDest).packet.to_vec(), held.packet.to_vec());
  EXPECT_TRUE(state.held_announces.empty());
  EXPECT_TRUE(state.announce_table.contains(hash16(0xB1)));
}

// The fixture's clock, but each reading of the monotonic clock finds 20 ms more gone, as on
// an actor busy with a crowd's rebroadcasts.
class BusyActorClock final : public base::Clock {
 public:
  // Wraps the fixture's own clock instead of copying it, so advancing that clock in a test also
  // moves the time seen here.
  explicit BusyActorClock(std::shared_ptr<base::ManualClock> inner) : inner_(std::move(inner)) {}
  double now_timestamp() const override { return inner_->now_timestamp(); }
  base::MonoInstant now_mono() const override {
    // The extra time adds up over all readings and is not taken back, so code that compares two
    // readings sees at least 20 ms gone. The wall clock is passed through unchanged, which keeps
    // the job stamps exact. The counter is mutable because reading a clock is a const operation.
    busy_ += milliseconds(20);
    return inner_->now_mono() + busy_;
  }
  void sleep_for(base::MonoDuration d) const override { inner_->sleep_for(d); }

 private:
  std::shared_ptr<base::ManualClock> inner_;
  mutable base::MonoDuration busy_{0};
};

// A run of the announce table that has spent its time on rebroadcasts leaves the rest due and
// goes on with them at the next pass, a quarter second later, rather than at the next run a
// second later; the path responses due go out first, in the run's first pass.
TEST_F(MaintenancePassTest, RebroadcastsPastARunsTimeGoOnInTheNextPassAfterTheDueAnswers) {
  add(1).bitrate = kFastBitrate;
  add(2).bitrate = kFastBitrate;
  // Enough entries that a run whose every clock reading costs 20 ms cannot send them all in one
  // pass, which the check after the first pass relies on.
  constexpr uint8_t kWave = 12;
  for (uint8_t i = 0; i < kWave; ++i) {
    const Hash16 destination = hash16(static_cast<uint8_t>(0x40 + i));
    add_path(destination, 1);
    AnnounceEntry entry;
    entry.packet = base::Bytes(announce_packet(destination, 2, 167, i));
    entry.received_on = 1;
    entry.timestamp = now();
    entry.retransmit_at = now();
    state.announce_table.insert_or_assign(destination, entry);
  }
  const base::ByteVec response = announce_packet(kDest, 2, 167, 0xEE);
  add_path(kDest, 1);
  AnnounceEntry answer;
  answer.packet = base::Bytes(response);
  answer.timestamp = now();
  answer.retransmit_at = now();
  answer.attached_interface = 2;
  answer.block_rebroadcasts = true;
  state.announce_table.insert_or_assign(kDest, answer);
  // Only the state sees the busy clock; the fixture's now() still reads the inner one. The stamps
  // compared below thus stay exact quarter seconds after kStart.
  state.clock = std::make_shared<BusyActorClock>(clock);

  // Counts wave entries sent exactly once. An entry's second send is due 5 s after its first at
  // the earliest, while the loop below ends by its 20th pass at +4.75 s, so no entry moves on to
  // two retries and drops out of the count.
  auto rebroadcast = [&] {
    return std::count_if(state.announce_table.begin(), state.announce_table.end(),
                         [](const auto& kv) { return kv.second.retries == 1; });
  };
  run_maintenance_pass(state);
  const std::vector<base::ByteVec> first = sent(2);
  EXPECT_NE(std::find(first.begin(), first.end(), response), first.end()) << "the answer waited for the wave";
  const auto after_first = rebroadcast();
  EXPECT_GT(after_first, 0);
  EXPECT_LT(after_first, kWave);
  // Leaving the old stamp in place is what makes the job due again at the very next pass. Stamped
  // now, the rest of the wave would wait a whole second.
  EXPECT_LT(state.last_announce_retransmit_at, kStart) << "an unfinished run is not stamped";

  int passes = 1;
  while (rebroadcast() < kWave && passes < 20) {
    clock->advance(milliseconds(250));
    run_maintenance_pass(state);
    ++passes;
  }
  EXPECT_EQ(rebroadcast(), kWave);
  // One pass for the start plus one for each entry is the slowest progress allowed: even a run
  // short of time must send at least one rebroadcast per pass.
  EXPECT_LE(passes, 1 + kWave) << "each pass goes on with the wave";
  // The first pass runs at kStart and each later one 0.25 s after the one before, so pass number n
  // is at kStart + 0.25 * (n - 1). If the wave took four passes, the stamp is kStart + 0.75.
  EXPECT_EQ(state.last_announce_retransmit_at, kStart + 0.25 * (passes - 1)) << "stamped when it finished";
}

// Hops decide before age: the three-hop announce has waited longest and still goes last. The two
// one-hop announces share the same queueing time, so between them the order in which they were
// queued decides.
TEST_F(MaintenancePassTest, QueuedAnnouncesGoFewestHopsFirstPacedByBitrateAndCap) {
  InterfaceHandle& iface = add(1);
  iface.bitrate = 1000;
  iface.announce_cap = 0.02;
  auto queued = [&](uint8_t hops, double queued_at, uint8_t fill) {
    base::ByteVec packet = announce_packet(hash16(fill), hops, 167, fill);
    iface.announce_queue.push_back(QueuedAnnounce{base::Bytes(packet), hash16(fill), queued_at, hops},
                                  state.queued_announce_sources);
    return packet;
  };
  const base::ByteVec far = queued(3, kStart - 10, 0xA1);
  const base::ByteVec near_first = queued(1, kStart - 5, 0xA2);
  const base::ByteVec near_second = queued(1, kStart - 5, 0xA3);

  run_maintenance_pass(state);
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{near_first});
  // 167 bytes at 1 kbit/s with a 2 % cap: 66.8 s until the next one.
  EXPECT_NEAR(state.interfaces.at(1).announce_allowed_at, kStart + 66.8, 1e-6);
  // The first send blocks the interface until +66.8 s. At +66.7 s nothing may go, at +66.9 s the
  // second announce does and blocks it until +133.7 s, and the last step reaches +133.8 s, just
  // past that.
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

// An announce exactly 86,400 s old is dropped and one a second younger stays. Pruning covers the
// queue of an interface with outbound switched off too, though nothing is sent from it.
TEST_F(MaintenancePassTest, QueuesArePrunedByAgeAndSizeAndSilentInterfacesKeepTheirs) {
  InterfaceHandle& silent = add(1);
  silent.outbound = false;
  for (double age : {86'400.0, 86'399.0}) {
    silent.announce_queue.push_back(QueuedAnnounce{base::Bytes(announce_packet(kDest, 1)), kDest, kStart - age, 1},
                                    state.queued_announce_sources);
  }
  run_maintenance_pass(state);
  EXPECT_EQ(state.interfaces.at(1).announce_queue.size(), 1u);
  EXPECT_TRUE(sent(1).empty());

  // Replaying onto a full queue pushes the oldest out.
  InterfaceHandle& full = add(2);
  // Keeps the interface from being allowed to send, so the replayed announce has to enter the
  // queue that is already at its limit.
  full.announce_allowed_at = kStart + 1000;
  for (size_t i = 0; i < kMaxQueuedAnnounces; ++i) {
    // The stamps run backwards: the entry pushed first has the latest one. After the replay the
    // front is the entry made with i = 1, so the one given up is the one at the front of the
    // queue, not the one with the smallest time.
    full.announce_queue.push_back(QueuedAnnounce{base::Bytes(base::ByteVec{1}), kDest, kStart - 1.0 - i * 1e-3, 0},
                                  state.queued_announce_sources);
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

// Ingress control's held announces have a node-wide bound too: the interface holding the most
// gives up its announces with the most hops, and a quiet interface keeps what it holds.
TEST_F(MaintenancePassTest, HeldAnnouncesPastTheNodeBoundLeaveTheLoudestInterfaceMostHopsFirst) {
  // The bound covers all interfaces together. 5 + 96 = 101 held announces exceed 100, and trimming
  // goes down to 90, below the bound, so ten more fit before it has to cut again. All eleven
  // removed come from interface 1, which holds the most.
  state.held_announce_budget = 100;
  auto hold = [&](uint64_t id, uint8_t first, int count, uint8_t hops_from) {
    for (int i = 0; i < count; ++i) {
      Hash16 dest{};
      dest[0] = first;
      dest[1] = static_cast<uint8_t>(i);
      // Announce number i carries hops_from + i hops. For interface 1 that is 1 to 96, so the
      // eleven trimmed are those with 86 to 96 hops, the ones with i from 85 up.
      state.interfaces.at(id).ingress.ingress_held.hold(
          HeldAnnounce{base::Bytes(base::ByteVec{first}), dest, id, static_cast<uint8_t>(hops_from + i)}, 1000);
    }
  };
  add(1);
  add(2);
  hold(2, 2, 5, 1);
  hold(1, 1, 96, 1);  // 101 held: past the bound
  trim_held_announces(state);
  const auto& loud = state.interfaces.at(1).ingress.ingress_held;
  EXPECT_EQ(state.interfaces.at(2).ingress.ingress_held.size(), 5u);
  EXPECT_EQ(loud.size(), 85u);
  for (uint8_t i = 0; i < 96; ++i) {
    Hash16 dest{};
    dest[0] = 1;
    dest[1] = i;
    EXPECT_EQ(loud.contains(dest), i < 85) << "the fewest hops stay";
  }

  state.held_announce_budget = 0;  // no bound
  // A different first byte gives 200 new destinations beside the 85 left over, so 285 must remain
  // when the bound is switched off.
  hold(1, 3, 200, 1);
  trim_held_announces(state);
  EXPECT_EQ(loud.size(), 285u);
}

// The stamps start at zero, so every period has long passed at the first pass. The first interface
// is set ten seconds back so that the startup grace ends in this pass as well, and its message
// must be logged only once.
TEST_F(MaintenancePassTest, FirstPassRunsEveryDueJobAndLaterPassesOnlyTheCheapOnes) {
  state.first_interface_at = kStart - 10;
  run_maintenance_pass(state);
  EXPECT_TRUE(state.startup_grace_done);
  EXPECT_EQ(logs.count("startup grace period complete, cache cleaning enabled"), 1u);
  EXPECT_EQ(state.last_announce_retransmit_at, kStart);
  EXPECT_EQ(state.last_held_release_at, kStart);

  // Passes at +0.25, +0.5 and +0.75 s run neither job. The one at +1.0 s runs the announce job
  // with its 1 s period, while the held release waits for its 5 s.
  run_passes(milliseconds(750));
  EXPECT_EQ(state.last_announce_retransmit_at, kStart);
  EXPECT_EQ(state.last_held_release_at, kStart);
  run_passes(milliseconds(250));
  EXPECT_EQ(state.last_announce_retransmit_at, kStart + 1.0);
  EXPECT_EQ(state.last_held_release_at, kStart);

  // A job late by many periods runs once and takes the pass time as its stamp.
  clock->advance(milliseconds(12'300));
  // The pass falls 12.3 s after the last announce run. The job does not make up for the missed
  // runs, and its next run counts from +13.3 s, not from a grid of whole seconds.
  run_maintenance_pass(state);
  EXPECT_DOUBLE_EQ(state.last_announce_retransmit_at, kStart + 13.3);
  EXPECT_DOUBLE_EQ(state.last_held_release_at, kStart + 13.3);
  EXPECT_EQ(logs.count("startup grace period complete, cache cleaning enabled"), 1u);
}

TEST_F(MaintenancePassTest, GraceEndsThreeSecondsAfterTheFirstInterfaceAndNeverWithoutOne) {
  run_passes(milliseconds(100'000));
  EXPECT_FALSE(state.startup_grace_done);

  // Registering through the actor's message handler is what records the time of the first
  // interface, from which the grace is counted. A hundred seconds of passes before that do not
  // shorten it.
  handle_message(state, cmd::RegisterInterface{make_handle(1), 1});
  EXPECT_EQ(state.first_interface_at, now());
  run_passes(milliseconds(2'750));
  EXPECT_FALSE(state.startup_grace_done);
  run_passes(milliseconds(250));
  EXPECT_TRUE(state.startup_grace_done);
}

// Resuming comes only 0.5 s after the first pass, less than either job's period. The new stamps
// can therefore only come from the stamps being zeroed on resume. `last_active` carries the
// previous tick's activity between calls, so the test must pass the same variable each time.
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
  // A 20-byte key with the number in bytes 16 to 18, so all the numbers used here give distinct
  // tags.
  auto tag = [](uint32_t i) {
    base::ByteVec key(20, 0);
    key[16] = static_cast<uint8_t>(i >> 16);
    key[17] = static_cast<uint8_t>(i >> 8);
    key[18] = static_cast<uint8_t>(i);
    return key;
  };
  // Both limits include the boundary: a request time exactly 120 s old goes, and a discovery
  // request whose end is the current time goes too.
  state.path_request_times.insert_or_assign(hash16(1), kStart - 120.0);
  state.path_request_times.insert_or_assign(hash16(2), kStart - 119.0);
  state.discovery_requests.insert_or_assign(hash16(1), DiscoveryRequest{1, kStart});
  state.discovery_requests.insert_or_assign(hash16(2), DiscoveryRequest{1, kStart + 1.0});
  state.path_request_tags.insert_or_assign(tag(0), kStart - 120.0);
  // With tag 0 there are 32,501 tags, one more than 500 above the cap of 32,000. Their stamps rise
  // with their number, so the 501 oldest are tags 0 to 500, and tag 501 is the first that must
  // stay.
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
  // The announce takes the receive path instead of being placed in the table by hand, so the
  // entry's due time and retry count are the ones the node gives itself.
  process_inbound_packet(state, std::move(frame));
  ASSERT_TRUE(state.path_table.contains(spec.dest));

  auto sends = sends_during(2, milliseconds(15'000));
  ASSERT_EQ(sends.size(), 2u);
  // The announce job first runs at +0.25 s and next at +1.25 s. The first send may miss the first
  // run if the entry is not yet due, but it must catch the second.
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

// ---- Routing-table cull ----

class CullTest : public MaintenancePassTest {
 protected:
  // Entries whose interface is not registered are culled at once, so the interfaces 1 and 2 that
  // the helpers use must exist before any entry is filed. Anything on another number counts as
  // belonging to a gone interface.
  CullTest() {
    add(1);
    add(2);
    run_maintenance_pass(state);  // stamps every periodic job at kStart
  }

  // Runs the pass at the next cull, 5 s on.
  void next_cull() {
    // Exactly one cull period, so the cull is due in this very pass. Tests therefore write their
    // limits against now() + 5.0, the time by which the cull judges them. While a cull is still
    // under way, the call only carries that run on.
    clock->advance_seconds(5.0);
    run_maintenance_pass(state);
  }

  // The number fills the first two bytes, so keys are distinct up to 65,535; larger numbers would
  // repeat.
  static Hash16 numbered(uint32_t i) {
    Hash16 h{};
    h[0] = static_cast<uint8_t>(i >> 8);
    h[1] = static_cast<uint8_t>(i);
    h[15] = 0xEE;
    return h;
  }

  // Writes the emission time into bytes 5 to 9, highest byte first. For 1000, which is 0x3E8, byte
  // 9 is 0xE8 and byte 8 is 0x03. The cull compares these times to tell which of two paths to a
  // destination is newer.
  static RandomBlob blob_emitted_at(uint64_t seconds) {
    RandomBlob blob{};
    for (int i = 0; i < 5; ++i) blob[9 - i] = static_cast<uint8_t>(seconds >> (8 * i));
    return blob;
  }

  // The link comes in on interface 1 and leaves on 2. Which time counts depends on `validated`: a
  // validated link is judged by its idle time since `timestamp`, an unvalidated one by
  // `proof_deadline` alone.
  LinkEntry& add_link(const Hash16& link_id, const Hash16& destination, bool validated, double timestamp,
                      double proof_deadline, uint8_t taken_hops = 0) {
    LinkEntry link;
    link.destination_hash = destination;
    link.timestamp = timestamp;
    link.proof_deadline = proof_deadline;
    link.receiving_interface = 1;
    link.outbound_interface = 2;
    link.taken_hops = taken_hops;
    link.validated = validated;
    return state.link_table.insert_or_assign(link_id, link).first->second;
  }
};

// Paths and tunnels leave a capped number per run; expired reverse entries all go at once,
// since a flood leaves one for every forwarded packet.
TEST_F(CullTest, ExpiredEntriesLeaveAtMostACapPerRun) {
  const double next = now() + 5.0;
  for (uint32_t i = 0; i < 250; ++i) {
    add_path(numbered(i), 1).expires = next - 1.0;
    state.path_states.insert_or_assign(numbered(i), kPathStateUnresponsive);
    state.reverse_table.insert_or_assign(numbered(i), ReverseEntry{1, 2, next - 480.0, 1});
  }
  for (uint32_t i = 0; i < 120; ++i) {
    Hash32 id{};
    id[0] = static_cast<uint8_t>(i);
    state.tunnel_table.insert_or_assign(id, TunnelEntry{id, 1, {}, next});
  }
  struct Expect {
    size_t paths, reverse, tunnels;
  };
  // A run takes at most 100 expired paths and 50 tunnels: 250 paths become 150, 50 and 0, and 120
  // tunnels become 70, 20 and 0. A path's state leaves together with its path, so the two counts
  // stay equal.
  for (const Expect& e : {Expect{150, 0, 70}, Expect{50, 0, 20}, Expect{0, 0, 0}}) {
    next_cull();
    EXPECT_EQ(state.path_table.size(), e.paths);
    EXPECT_EQ(state.path_states.size(), e.paths);
    EXPECT_EQ(state.reverse_table.size(), e.reverse);
    EXPECT_EQ(state.tunnel_table.size(), e.tunnels);
    EXPECT_TRUE(state.routing_state_dirty);
  }
}

// After a flood the table gives its buckets back as its entries expire, and keeps the ones
// still within their lifetime for their proofs.
TEST_F(CullTest, ReverseTableShrinksAsAFloodExpires) {
  const double next = now() + 5.0;
  constexpr uint32_t kFlood = 60'000;
  auto key = [](uint32_t i) {
    Hash16 h{};
    std::memcpy(h.data(), &i, sizeof i);
    return h;
  };
  // The last ten forwarded recently, and one of the old ones again since.
  for (uint32_t i = kFlood; i-- > 0;) {
    // Counting down files the highest key first and the ten recent ones last. The very first key
    // is then stamped anew below, so an entry's age has to come from its current stamp and not
    // from when its key first entered the table.
    state.reverse_table.insert_or_assign(key(i), ReverseEntry{1, 2, i < 10 ? next : next - 480.0, 1});
  }
  state.reverse_table.insert_or_assign(key(kFlood - 1), ReverseEntry{1, 2, next, 1});
  const size_t flood_slots = state.reverse_table.capacity();
  next_cull();
  // 60,000 entries at 8192 steps a pass do not fit into one pass. Later passes move the clock by 5
  // s each, yet the run keeps judging by the time it began, so the eleven recent entries do not
  // age out while it goes on.
  for (int i = 0; i < 100 && state.maintenance.cull.running; ++i) next_cull();
  EXPECT_FALSE(state.maintenance.cull.running) << "the walk of a large table ends within its passes";
  EXPECT_EQ(state.reverse_table.size(), 11u);
  EXPECT_TRUE(state.reverse_table.contains(key(kFlood - 1)));
  for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(state.reverse_table.contains(key(i)));
  EXPECT_LT(state.reverse_table.capacity() * 100, flood_slots);
}

// Millions of entries held after a flood: the walk of the reverse table ends within a bounded
// number of passes and the next waits, so the node rests between walks; expired entries
// leave within a walk of being due, and those of a gone interface after the rest.
TEST_F(CullTest, TheReverseTableWalkRestsBetweenWalksOfALargeTable) {
  // At 64 entries a pass, 20,001 entries would need over 300 passes. The limit of 81 below thus
  // shows that the walk takes more than this budget when the table is large, so that its length
  // stays bounded.
  state.maintenance.steps_per_pass = 64;
  add(5);
  constexpr uint32_t kHeld = 20'000;
  auto key = [](uint32_t i) {
    Hash16 h{};
    std::memcpy(h.data(), &i, sizeof i);
    return h;
  };
  // A tenth due to expire 30 s on, the rest long after the test.
  for (uint32_t i = 0; i < kHeld; ++i) {
    const double stamp = i < kHeld / 10 ? now() - 450.0 : now();
    state.reverse_table.insert_or_assign(key(i), ReverseEntry{1, 2, stamp, 1});
  }
  const Hash16 via_gone = hash16(0xAB);
  state.reverse_table.insert_or_assign(via_gone, ReverseEntry{5, 2, now(), 1});

  const double start = now();
  size_t busy = 0, passes = 0, first_walk = 0;
  double expired_gone_at = 0.0, via_gone_left_at = 0.0;
  while (now() - start < 300.0) {
    clock->advance(milliseconds(250));
    run_maintenance_pass(state);
    ++passes;
    const bool walking = state.maintenance.cull.running;
    busy += walking;
    // Counts the passes that left the first walk unfinished. Interface 5 goes only once that walk
    // has ended, so its entry cannot leave until the next walk, after the rest.
    if (first_walk == 0 && !walking && busy > 0) {
      first_walk = busy;
      state.interfaces.erase(5);
    }
    // The extra one allows for the entry of the gone interface, which may still be there when the
    // last of the 2,000 expired ones has left.
    if (expired_gone_at == 0.0 && state.reverse_table.size() <= kHeld - kHeld / 10 + 1) expired_gone_at = now();
    if (via_gone_left_at == 0.0 && !state.reverse_table.contains(via_gone)) via_gone_left_at = now();
  }
  EXPECT_GT(first_walk, 5u);
  EXPECT_LE(first_walk, 81u);
  // Over the 1,200 passes of the 300 s, at most a quarter may be spent walking.
  EXPECT_LE(busy * 4, passes) << busy << " of " << passes << " passes walking";
  // The first walk, its rest, the next cull and its walk.
  const double walk = 0.25 * static_cast<double>(first_walk);
  ASSERT_GT(expired_gone_at, 0.0);
  EXPECT_GE(expired_gone_at - start, 30.0);
  EXPECT_LE(expired_gone_at - start, 30.0 + 5.0 + walk + 1.0);
  ASSERT_GT(via_gone_left_at, 0.0);
  EXPECT_LE(via_gone_left_at - start, 10.0 + 11.0 * walk + 1.0);
  EXPECT_EQ(state.reverse_table.size(), kHeld - kHeld / 10);
}

TEST_F(CullTest, EachTableExpiresAtItsBoundary) {
  // The lambdas below capture it by reference and run only after the loop has set it. Using it
  // directly in the case list would read zero.
  double t = 0.0;  // the time of the next cull, set per case
  const Hash16 key = hash16(0xC1);
  const Hash32 tunnel_id = hash32(0x7E);
  auto tunnel_with_path = [&](double timestamp, uint64_t emitted) {
    TunnelPath path;
    path.destination_hash = key;
    path.timestamp = timestamp;
    path.expires = t + 1000;
    path.random_blobs = {blob_emitted_at(emitted)};
    TunnelEntry tunnel{tunnel_id, 1, {}, t + 1000};
    tunnel.paths.insert_or_assign(key, path);
    state.tunnel_table.insert_or_assign(tunnel_id, tunnel);
  };
  auto live_path_emitted_at = [&](uint64_t emitted, double expires) {
    PathEntry& path = add_path(key, 1);
    path.random_blobs = {blob_emitted_at(emitted)};
    path.expires = expires;
  };
  auto has_tunnel_path = [&] {
    auto it = state.tunnel_table.find(tunnel_id);
    return it != state.tunnel_table.end() && it->second.paths.contains(key);
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<bool()> present;
    bool expect_present;
  };
  // Not all limits work alike. Reverse entries, tunnels, suppressions and idle validated links
  // leave when their limit is reached; tunnel paths and unvalidated links only when it is passed.
  // An entry exactly on its limit therefore appears in this list as gone for some tables and as
  // kept for others.
  const std::vector<Case> cases = {
      {"reverse entry 480 s old", [&] { state.reverse_table.insert_or_assign(key, ReverseEntry{1, 1, t - 480.0, 0}); },
       [&] { return state.reverse_table.contains(key); }, false},
      {"reverse entry 479.9 s old", [&] { state.reverse_table.insert_or_assign(key, ReverseEntry{1, 1, t - 479.9, 0}); },
       [&] { return state.reverse_table.contains(key); }, true},
      {"tunnel expiring now", [&] { state.tunnel_table[tunnel_id] = TunnelEntry{tunnel_id, 1, {}, t}; },
       [&] { return state.tunnel_table.contains(tunnel_id); }, false},
      {"tunnel expiring later", [&] { state.tunnel_table[tunnel_id] = TunnelEntry{tunnel_id, 1, {}, t + 0.5}; },
       [&] { return state.tunnel_table.contains(tunnel_id); }, true},
      {"tunnel path 8 h old", [&] { tunnel_with_path(t - 28'800.0, 1000); }, has_tunnel_path, true},
      {"tunnel path over 8 h old", [&] { tunnel_with_path(t - 28'800.5, 1000); }, has_tunnel_path, false},
      {"tunnel path older than the live path",
       [&] {
         // The tunnel path was stored just now, but its announce was emitted at 1000, before the
         // live path's at 1001. Emission time decides, so it counts as stale.
         tunnel_with_path(t, 1000);
         live_path_emitted_at(1001, t + 100);
       },
       has_tunnel_path, false},
      {"tunnel path as new as the live path",
       [&] {
         tunnel_with_path(t, 1001);
         live_path_emitted_at(1001, t + 100);
       },
       has_tunnel_path, true},
      {"tunnel path older than an expired path",
       [&] {
         // The same emission times as in the stale case, but the newer path has itself expired.
         // Tunnel paths are walked before paths, so it is still in the table at that point and has
         // to be passed over by its expiry.
         tunnel_with_path(t, 1000);
         live_path_emitted_at(1001, t - 100);
       },
       has_tunnel_path, true},
      {"suppression ending now", [&] { state.suppressed_path_interfaces[{key, 1}] = t; },
       [&] { return state.suppressed_path_interfaces.contains({key, 1}); }, false},
      {"suppression ending later", [&] { state.suppressed_path_interfaces[{key, 1}] = t + 0.5; },
       [&] { return state.suppressed_path_interfaces.contains({key, 1}); }, true},
      {"validated link idle 900 s", [&] { add_link(key, kDest, true, t - 900.0, t - 1000.0); },
       [&] { return state.link_table.contains(key); }, false},
      {"validated link idle 899 s", [&] { add_link(key, kDest, true, t - 899.0, t - 1000.0); },
       [&] { return state.link_table.contains(key); }, true},
      {"unvalidated link at its deadline", [&] { add_link(key, kDest, false, t - 2000.0, t); },
       [&] { return state.link_table.contains(key); }, true},
      {"unvalidated link past its deadline", [&] { add_link(key, kDest, false, t, t - 0.1); },
       [&] { return state.link_table.contains(key); }, false},
  };
  for (const Case& c : cases) {
    state.path_table.clear();
    state.reverse_table.clear();
    state.tunnel_table.clear();
    state.suppressed_path_interfaces.clear();
    state.link_table.clear();
    t = now() + 5.0;
    c.setup();
    next_cull();
    EXPECT_EQ(c.present(), c.expect_present) << c.name;
  }
  // Two cases lose a tunnel path on its own: the one over 8 h old and the one older than the live
  // path. The tunnel that expires as a whole holds no paths and adds no message.
  EXPECT_EQ(logs.count("removed stale tunnel path"), 2u);
}

TEST_F(CullTest, EntriesOfDeregisteredInterfacesGoInTheNextRun) {
  add_path(hash16(1), 1);
  state.path_states.insert_or_assign(hash16(1), kPathStateUnresponsive);
  add_path(hash16(2), 2);
  state.reverse_table.insert_or_assign(hash16(3), ReverseEntry{2, 1, now(), 0});
  state.reverse_table.insert_or_assign(hash16(4), ReverseEntry{1, 1, now(), 0});
  // Its times lie in the future and it is validated, so neither idling nor a missed proof can
  // remove it. Only the loss of its outbound interface does.
  add_link(hash16(5), kDest, true, now() + 100, now() + 100);
  state.interfaces.erase(2);
  next_cull();
  EXPECT_TRUE(state.path_table.contains(hash16(1)));
  EXPECT_FALSE(state.path_table.contains(hash16(2)));
  EXPECT_EQ(state.reverse_table.size(), 1u);
  EXPECT_TRUE(state.link_table.empty());
  EXPECT_TRUE(state.rediscovery_queue.empty());  // validated: no re-discovery

  state.interfaces.clear();
  next_cull();
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_TRUE(state.path_states.empty());
  EXPECT_TRUE(state.reverse_table.empty());
}

// ---- Link re-discovery ----

TEST_F(CullTest, UnansweredLinkLeadsToANewPathRequestOnSchedule) {
  state.transport_enabled = true;
  add(3);
  add_path(kDest, 2, /*hops=*/2);
  // The proof deadline falls between this moment and the cull at +5 s. With one hop taken, the
  // interface the link came in on is left out of the new request, and the path is marked
  // unresponsive.
  add_link(hash16(0x11), kDest, false, now(), now() + 2.0, /*taken_hops=*/1);

  next_cull();
  EXPECT_FALSE(state.link_table.contains(hash16(0x11)));
  ASSERT_EQ(state.rediscovery_queue.size(), 1u);
  EXPECT_EQ(state.rediscovery_queue.front().blocked_interface, 1u);
  EXPECT_EQ(state.path_states.at(kDest), kPathStateUnresponsive);
  EXPECT_EQ(logs.count("unvalidated link expired -- queued re-discovery"), 1u);

  // Nothing for the first 0.5 s; then one request on every interface but the blocked one,
  // each with its own tag.
  run_passes(milliseconds(250));
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(sent(id).empty());
  run_passes(milliseconds(250));
  EXPECT_TRUE(sent(1).empty());
  base::ByteVec tags[2];
  int i = 0;
  for (uint64_t id : {2, 3}) {
    auto frames = sent(id);
    ASSERT_EQ(frames.size(), 1u) << id;
    auto parsed = wire::parse_packet_header(frames[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.dest_hash, path_request_destination());
    // The request's payload opens with the wanted destination and ends with its 16-byte tag. With
    // an interface left out, each of the others gets its own tag, unlike a request for all
    // interfaces, which carries one tag everywhere.
    base::ByteSpan payload = base::ByteSpan(frames[0]).subspan(parsed->header_len);
    EXPECT_TRUE(std::equal(kDest.begin(), kDest.end(), payload.begin()));
    tags[i++] = base::ByteVec(payload.end() - 16, payload.end());
  }
  EXPECT_NE(tags[0], tags[1]);
  EXPECT_TRUE(state.rediscovery_queue.empty());
}

// The interface of relayed links goes down: the paths of their destinations are asked for at
// once on the other interfaces, once for the change; an unproved link, a path elsewhere and an
// interface that stays up ask nothing.
TEST_F(CullTest, LinksOfAnInterfaceThatGoesDownAskForTheirPathsElsewhereOnce) {
  state.transport_enabled = true;
  add(3);
  const Hash16 elsewhere = hash16(0xD2), unproved = hash16(0xD3);
  add_path(kDest, 2, 3);
  add_path(elsewhere, 3, 3);
  add_path(unproved, 2, 3);
  add_link(hash16(0x11), kDest, true, now(), now() + 2.0);
  add_link(hash16(0x12), kDest, true, now(), now() + 2.0);
  add_link(hash16(0x13), elsewhere, true, now(), now() + 2.0);
  // Its deadline lies a minute ahead, so it does not expire during the test and cause a request
  // that way.
  add_link(hash16(0x14), unproved, false, now(), now() + 60.0);
  auto online = std::make_shared<std::atomic<bool>>(true);
  // The flag is shared with the state, so the test can switch the interface off later without a
  // message to the actor.
  state.interfaces.at(2).online = online;
  run_passes(milliseconds(1000));
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(sent(id).empty());

  online->store(false);
  std::map<uint64_t, size_t> requests;
  // Five seconds of passes, enough for a repeated request to show. Two links lead to kDest, yet
  // one change of the interface must give one queued request for it.
  for (int pass = 0; pass < 20; ++pass) {
    run_passes(milliseconds(250));
    for (uint64_t id : {1, 2, 3}) requests[id] += sent(id).size();
  }
  EXPECT_EQ(logs.count("interface of a relayed link went down -- queued re-discovery"), 1u);
  EXPECT_EQ(requests[1], 1u);
  EXPECT_EQ(requests[2], 0u) << "not into the interface that is down";
  EXPECT_EQ(requests[3], 1u);

  // The passes between the two switches let the actor see the interface up again. The next drop
  // then counts as a new change and is queued a second time.
  online->store(true);
  run_passes(milliseconds(500));
  online->store(false);
  run_passes(milliseconds(1000));
  EXPECT_EQ(logs.count("interface of a relayed link went down -- queued re-discovery"), 2u) << "down again";
}

TEST_F(CullTest, RediscoveryDependsOnHopsThrottleAndTransportMode) {
  struct Case {
    std::string name;
    uint8_t taken_hops;
    std::optional<uint8_t> path_hops;  // absent: no path
    bool transport_enabled = true;
    bool recent_request = false;
    InterfaceMode receiving_mode = InterfaceMode::Full;
    bool queued;
    std::optional<uint64_t> blocked;
    bool unresponsive;
    bool path_kept;
  };
  // With no hops taken, a request is queued and no interface is blocked. With one hop, the
  // receiving interface is blocked. Farther links ask only if the path is one hop long or absent.
  // A boundary interface keeps the path from being marked unresponsive; with transport disabled
  // the path is dropped instead of marked.
  const std::vector<Case> cases = {
      {"request sent 10 s ago", 1, 1, true, true, InterfaceMode::Full, false, std::nullopt, false, true},
      {"link from a neighbour's neighbour", 0, 3, true, false, InterfaceMode::Full, true, std::nullopt, false, true},
      {"one hop taken", 1, 3, true, false, InterfaceMode::Full, true, 1, true, true},
      {"one hop taken on a boundary", 1, 3, true, false, InterfaceMode::Boundary, true, 1, false, true},
      {"far link over a one-hop path", 2, 1, true, false, InterfaceMode::Full, true, 1, true, true},
      {"far link over a far path", 2, 3, true, false, InterfaceMode::Full, false, std::nullopt, false, true},
      {"no path", 2, std::nullopt, true, false, InterfaceMode::Full, true, std::nullopt, false, false},
      {"transport disabled", 0, 3, false, false, InterfaceMode::Full, true, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    state.path_table.clear();
    state.path_states.clear();
    state.path_request_times.clear();
    // No pass between the cases sends the queued request, so without this the next case would
    // count the previous one's.
    state.rediscovery_queue.clear();
    state.transport_enabled = c.transport_enabled;
    state.interfaces.at(1).mode = c.receiving_mode;
    if (c.path_hops) add_path(kDest, 2, *c.path_hops);
    // The cull comes 5 s after this moment, so at that time the last request is exactly 10 s old.
    if (c.recent_request) state.path_request_times[kDest] = now() + 5.0 - 10.0;
    add_link(hash16(0x22), kDest, false, now(), now() + 1.0, c.taken_hops);
    next_cull();
    ASSERT_EQ(state.rediscovery_queue.size(), c.queued ? 1u : 0u) << c.name;
    if (c.queued) {
      EXPECT_EQ(state.rediscovery_queue.front().blocked_interface, c.blocked) << c.name;
    }
    EXPECT_EQ(state.path_states.contains(kDest), c.unresponsive) << c.name;
    EXPECT_EQ(state.path_table.contains(kDest), c.path_kept) << c.name;
  }
}

TEST_F(CullTest, RediscoveryQueueHoldsOneRequestPerDestinationAndAtMost32) {
  for (uint32_t i = 0; i < 40; ++i) add_link(numbered(1000 + i), numbered(i), false, now(), now() + 1.0);
  add_link(numbered(2000), numbered(0), false, now(), now() + 1.0);  // same destination again
  // The 41 links name 40 destinations. One link finds its destination queued already, 32 requests
  // fill the queue and 8 are dropped, while the expiry itself is logged for all 41.
  next_cull();
  EXPECT_EQ(logs.count("unvalidated link expired -- queued re-discovery"), 41u);
  EXPECT_EQ(logs.count("dropping queued discovery path request because queue is full"), 8u);
  EXPECT_EQ(state.rediscovery_queue.size(), 32u);

  // One request leaves the queue every 0.5 s, with one tag on every interface.
  run_passes(milliseconds(4'000));
  EXPECT_EQ(state.rediscovery_queue.size(), 24u);
  auto on_1 = sent(1);
  auto on_2 = sent(2);
  ASSERT_EQ(on_1.size(), 8u);
  // These destinations have no path, so no interface is blocked. The frames are then equal byte
  // for byte, tag included.
  EXPECT_EQ(on_1, on_2);
}

// ---- Bookkeeping ----

TEST_F(MaintenancePassTest, BlackholeEntriesWithATtlExpireOnTheFirstRunAfterIt) {
  // The first entry ends 60 s after kStart, just when the job's 60 s period brings its second run.
  // The other has no lifetime and stays, though it is a million seconds old.
  state.blackhole_table.insert_or_assign(hash16(1), BlackholeEntry{kStart, 60.0, BlackholeReason::RateLimit, {}});
  state.blackhole_table.insert_or_assign(hash16(2), BlackholeEntry{kStart - 1e6, std::nullopt, BlackholeReason::Manual, {}});
  live_blackhole_entries(state);
  run_maintenance_pass(state);
  EXPECT_TRUE(state.routing_state_dirty);
  clock->advance(milliseconds(59'900));
  run_maintenance_pass(state);
  // Rebuilding the set at +59.9 s shows the entry still counts as live just before its end. After
  // the last pass the test does not rebuild the set itself, so the pass must have done so.
  live_blackhole_entries(state);
  EXPECT_TRUE(state.blackholed_identities->hashes.contains(hash16(1)));
  clock->advance(milliseconds(100));
  run_maintenance_pass(state);
  EXPECT_FALSE(state.blackhole_table.contains(hash16(1)));
  EXPECT_FALSE(state.blackholed_identities->hashes.contains(hash16(1)));
  EXPECT_TRUE(state.blackholed_identities->hashes.contains(hash16(2)));
}

TEST_F(MaintenancePassTest, RateEntriesGoAfterAnHourAndTrafficRatesArePerRun) {
  // An hour exactly is too old; a second less is not.
  state.rate_table[hash16(1)].last = kStart - 3600.0;
  state.rate_table[hash16(2)].last = kStart - 3599.0;
  add(1);
  InterfaceTraffic& traffic = traffic_record(state, 1);
  traffic.rx_bytes = 500;
  traffic.tx_bytes = 200;
  traffic_record(state, 9).rx_bytes = 40;  // a frame counted after its interface was forgotten
  run_maintenance_pass(state);
  EXPECT_FALSE(state.interface_traffic.contains(9));
  EXPECT_FALSE(state.rate_table.contains(hash16(1)));
  EXPECT_TRUE(state.rate_table.contains(hash16(2)));
  // The rate is the number of bytes counted since the previous run, not divided by the time since
  // the stamp, which is still zero here. With one run a second it reads as bytes per second: 500
  // at first, then 30 after 30 more bytes, and 0 for a direction with no new traffic.
  EXPECT_EQ(state.interface_traffic.at(1).rx_rate, 500.0);
  EXPECT_EQ(state.interface_traffic.at(1).tx_rate, 200.0);

  state.interface_traffic.at(1).rx_bytes += 30;
  run_passes(milliseconds(1'000));
  EXPECT_EQ(state.interface_traffic.at(1).rx_rate, 30.0);
  EXPECT_EQ(state.interface_traffic.at(1).tx_rate, 0.0);
}

TEST_F(MaintenancePassTest, SentReceiptsFailAfterTheirTimeoutAndConcludedOnesLeave) {
  int timeouts = 0;
  int deliveries = 0;
  auto receipt = [&](uint8_t fill, wire::ReceiptStatus status) {
    wire::PacketReceipt r = wire::make_receipt(hash32(fill), clock->now_mono(), std::chrono::seconds(5));
    r.status = status;
    // The status must already say failed when the callback runs, since the callback may read it.
    r.timeout_callback = [&](wire::PacketReceipt& failed) {
      ++timeouts;
      EXPECT_EQ(failed.status, wire::ReceiptStatus::Failed);
    };
    r.delivery_callback = [&](wire::PacketReceipt&) { ++deliveries; };
    state.receipts.insert_or_assign(hash16(fill), std::move(r), base::ByteVec{fill});
  };
  receipt(1, wire::ReceiptStatus::Sent);
  receipt(2, wire::ReceiptStatus::Delivered);
  run_maintenance_pass(state);
  EXPECT_FALSE(state.receipts.contains(hash16(2)));

  clock->advance(milliseconds(5'000));
  // Zeroing the stamp makes the check run in this pass whatever its 1 s period says. The step of
  // only 100 ms further down would otherwise fall between two checks.
  state.last_receipt_check_at = 0.0;
  run_maintenance_pass(state);
  // A receipt exactly 5 s old is still waiting; it fails only once its timeout has passed, as at
  // 5.1 s. The delivered one left earlier without calling any callback.
  EXPECT_EQ(state.receipts.at(hash16(1)).status, wire::ReceiptStatus::Sent);

  clock->advance(milliseconds(100));
  state.last_receipt_check_at = 0.0;
  run_maintenance_pass(state);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(deliveries, 0);
  EXPECT_TRUE(state.receipts.empty());
}

TEST_F(MaintenancePassTest, PendingReceiptsAreCappedOldestFirstWithoutCallbacks) {
  int callbacks = 0;
  for (uint32_t i = 0; i < 1100; ++i) {
    Hash16 key{};
    key[0] = static_cast<uint8_t>(i >> 8);
    key[1] = static_cast<uint8_t>(i);
    wire::PacketReceipt r = wire::make_receipt(Hash32{}, clock->now_mono(), std::nullopt);
    r.timeout_callback = [&](wire::PacketReceipt&) { ++callbacks; };
    state.receipts.insert_or_assign(key, std::move(r));
    // One millisecond apart, so the order of age is clear. 1100 receipts exceed the cap of 1024 by
    // 76, which removes numbers 0 to 75 and makes number 76 the oldest one left.
    clock->advance(milliseconds(1));
  }
  run_maintenance_pass(state);
  ASSERT_EQ(state.receipts.size(), 1024u);
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(state.receipts.contains(Hash16{0, 75}));
  EXPECT_TRUE(state.receipts.contains(Hash16{0, 76}));
}

TEST_F(MaintenancePassTest, HashlistRotatesAndKnownDestinationsAreSweptOnlyAfterTheGrace) {
  const Hash32 seen = hash32(0x5E);
  state.packet_hashlist.current.insert(seen);
  struct Case {
    uint8_t fill;
    double heard_ago;
    std::optional<double> used_ago;
    bool retained = false;
    bool live_path = false;
    bool kept;
  };
  // An entry that has no use recorded goes once it was heard over six minutes ago, unless it is
  // retained or has a live path. A recorded use counts instead of the hearing: 756,000 s ago is
  // still kept, one second more is not.
  const std::vector<Case> cases = {
      {1, 361, std::nullopt, false, false, false},    {2, 361, std::nullopt, true, false, true},
      {3, 361, std::nullopt, false, true, true},      {4, 359, std::nullopt, false, false, true},
      {5, 800'000, 756'000, false, false, true},      {6, 800'000, 756'001, false, false, false},
  };
  // With no interface ever registered the job never runs.
  clock->advance_seconds(400.0);
  auto fill_known = [&] {
    add(1);
    for (const Case& c : cases) {
      KnownDestination known;
      known.timestamp = now() - c.heard_ago;
      if (c.used_ago) known.last_used = now() - *c.used_ago;
      known.retained = c.retained;
      state.known_destinations.insert_or_assign(hash16(c.fill), known);
      if (c.live_path) add_path(hash16(c.fill), 1);
    }
  };
  fill_known();
  run_passes(milliseconds(1'000));
  EXPECT_TRUE(state.packet_hashlist.current.contains(seen));
  EXPECT_EQ(state.known_destinations.size(), cases.size());

  // Starts the 3 s grace. The passes up to +2.75 s must leave both tables alone, although the hash
  // list's rotation is long overdue.
  state.first_interface_at = now();
  run_passes(milliseconds(2'750));
  EXPECT_TRUE(state.packet_hashlist.current.contains(seen));
  EXPECT_EQ(state.known_destinations.size(), cases.size());
  clock->advance(milliseconds(250));
  fill_known();  // the ages are exact at the sweep
  run_maintenance_pass(state);
  EXPECT_TRUE(state.startup_grace_done);
  EXPECT_FALSE(state.packet_hashlist.current.contains(seen));
  // Rotation moves the current hashes to the previous list instead of dropping them, so a packet
  // seen just before can still be recognised.
  EXPECT_TRUE(state.packet_hashlist.previous.contains(seen));
  for (const Case& c : cases) {
    EXPECT_EQ(state.known_destinations.contains(hash16(c.fill)), c.kept) << int(c.fill);
  }
  EXPECT_EQ(logs.count("known-destinations cleanup swept pathless entries"), 1u);
}

// ---- Persistence triggers ----

TEST_F(MaintenancePassTest, RoutingStateSaveWaitsForItsPeriodAndForASaveInFlight) {
  state.storage_dir = "/nonexistent/corvanta-storage";
  // The trigger runs before the cull that dirties the state, so the first pass saves nothing.
  run_maintenance_pass(state);
  EXPECT_EQ(state.last_routing_save_at, 0.0);
  EXPECT_TRUE(state.routing_state_dirty);

  // Makes the last save 29 s old, so this pass does nothing and one a second later, at the 30 s
  // period, saves.
  state.last_routing_save_at = now() - 29.0;
  run_maintenance_pass(state);
  EXPECT_EQ(state.last_routing_save_at, kStart - 29.0);
  clock->advance_seconds(1.0);
  run_maintenance_pass(state);
  EXPECT_EQ(state.last_routing_save_at, now());
  EXPECT_FALSE(state.routing_save_in_flight->load());

  state.routing_save_in_flight->store(true);
  state.routing_state_dirty = true;
  clock->advance_seconds(30.0);
  // Both passes find a save under way and leave the stamp as it is. The trigger thus stays due,
  // and the first pass after the flag clears saves at once instead of waiting another 30 s.
  run_passes(milliseconds(500));
  EXPECT_EQ(logs.count("routing-state save already in flight; retry next interval"), 2u);
  EXPECT_EQ(state.last_routing_save_at, kStart + 1.0);
  state.routing_save_in_flight->store(false);
  run_passes(milliseconds(250));
  EXPECT_EQ(state.last_routing_save_at, now());
}

// The stamp moves only when a sweep really begins, not when one is skipped because this node is a
// client or because another sweep is in flight.
TEST_F(MaintenancePassTest, CacheSweepRetriesEveryPassWhileOneIsInFlight) {
  state.shared_instance_client = true;
  state.storage_dir = "/nonexistent/corvanta-storage";
  run_maintenance_pass(state);
  EXPECT_EQ(state.last_cache_sweep_at, 0.0);  // clients keep no cache

  state.shared_instance_client = false;
  state.cache_sweep_in_flight->store(true);
  run_passes(milliseconds(500));
  EXPECT_EQ(logs.count("announce-cache sweep already in flight; retry next pass"), 2u);
  EXPECT_EQ(state.last_cache_sweep_at, 0.0);
  state.cache_sweep_in_flight->store(false);
  run_passes(milliseconds(250));
  EXPECT_EQ(state.last_cache_sweep_at, now());
  EXPECT_FALSE(state.cache_sweep_in_flight->load());
  // The sweep ran at +0.75 s and its period is 900 s. These passes end at +900.5 s, a quarter
  // second too early, and the next one at +900.75 s is due.
  run_passes(milliseconds(899'750));
  EXPECT_DOUBLE_EQ(state.last_cache_sweep_at, kStart + 0.75);
  run_passes(milliseconds(250));
  EXPECT_DOUBLE_EQ(state.last_cache_sweep_at, kStart + 900.75);
}

TEST_F(MaintenancePassTest, TurningInactiveSavesAndSkipsAHashlistSaveStillInFlight) {
  state.storage_dir = "/nonexistent/corvanta-storage";
  state.routing_state_dirty = true;
  bool last_active = true;
  state.active->store(false);
  // The change from active to inactive is what triggers the saves, so `last_active` must still be
  // true here. The dirty routing state is saved at once, without waiting for its period.
  handle_tick(state, last_active);
  EXPECT_EQ(state.last_routing_save_at, kStart);
  EXPECT_FALSE(state.hashlist_save_in_flight->load());  // the job cleared it

  // Inactive again while the first hash-list save still runs.
  state.hashlist_save_in_flight->store(true);
  state.active->store(true);
  handle_tick(state, last_active);
  state.active->store(false);
  handle_tick(state, last_active);
  EXPECT_EQ(logs.count("hashlist save already in flight; skipping"), 1u);
  // The skipped save must not clear the flag: it belongs to the save still running, and clearing
  // it would let a second one start beside it.
  EXPECT_TRUE(state.hashlist_save_in_flight->load());
}

// ---- Schedule ----

TEST_F(MaintenancePassTest, PeriodicJobsRunOnTheirOwnPeriods) {
  state.first_interface_at = kStart - 10;
  struct Job {
    const char* name;
    // Pointers to the stamp members let one loop check all the jobs.
    double TransportState::*stamp;
    double period;
  };
  const std::vector<Job> jobs = {
      {"table cull", &TransportState::last_table_cull_at, 5.0},
      {"announce table", &TransportState::last_announce_retransmit_at, 1.0},
      {"held release", &TransportState::last_held_release_at, 5.0},
      {"blackholes", &TransportState::last_blackhole_expiry_at, 60.0},
      {"rates", &TransportState::last_rate_expiry_at, 60.0},
      {"traffic", &TransportState::last_interface_rate_at, 1.0},
      {"receipts", &TransportState::last_receipt_check_at, 1.0},
      {"hash list", &TransportState::last_hashlist_rotation_at, 300.0},
  };
  std::vector<double> expected(jobs.size(), 0.0);
  milliseconds at{0};
  // The times lie just before, on and after the periods, and some runs come late. The cull runs at
  // 0 and 5 s, then at 59 s; at 60 s it is not due again, because its period counts from the late
  // run.
  for (int ms : {0, 500, 1'000, 4'750, 5'000, 59'000, 60'000, 299'000, 300'000, 300'500}) {
    const milliseconds elapsed(ms);
    clock->advance(elapsed - at);
    at = elapsed;
    const double t = now();
    run_maintenance_pass(state);
    for (size_t i = 0; i < jobs.size(); ++i) {
      // The same rule the jobs follow, kept apart from the state: due when a full period has
      // passed since the last run, and stamped with the pass time. The stamps start at zero, so
      // the first pass runs them all.
      if (t - expected[i] >= jobs[i].period) expected[i] = t;
      EXPECT_EQ(state.*jobs[i].stamp, expected[i]) << jobs[i].name << " at +" << elapsed.count() << " ms";
    }
  }
}

// ---- Work per pass ----

// Two nodes with the same big tables: one walks them a small budget per pass, the other
// without a limit. Every walking job is due at the first pass.
class SlicedWalkTest : public MaintenancePassTest {
 protected:
  // Gives the cull 128 steps a pass, the tags 32 and each slow job 16. A walk over 100 known
  // destinations thus needs seven passes, which makes it certain that jobs stop and go on.
  static constexpr size_t kSteps = 128;

  SlicedWalkTest() {
    // Both nodes are wired by hand with the same interfaces and tables, so any difference at the
    // end comes from the budget alone. The receiving ends are kept in the fixture for as long as
    // the senders are in use.
    for (TransportState* s : {&state, &twin}) {
      for (uint64_t id : {1, 2}) {
        auto [tx, rx] = base::channel<base::Bytes>(1024);
        receivers.push_back(std::move(rx));
        InterfaceHandle handle(id, "if" + std::to_string(id), std::move(tx));
        handle.ingress = new_ingress_control(*clock);
        s->interfaces.insert_or_assign(id, std::move(handle));
      }
      // The hash-list and known-destination work waits for the startup grace, so it has to be over
      // for every walk to begin at the first pass.
      s->startup_grace_done = true;
      fill(*s);
    }
    state.maintenance.steps_per_pass = kSteps;
    twin.maintenance.steps_per_pass = 1'000'000;
  }

  static Hash16 key(uint32_t i) {
    Hash16 h{};
    std::memcpy(h.data(), &i, sizeof(i));
    return h;
  }
  static Hash32 packet_hash(uint32_t i) {
    Hash32 h{};
    std::memcpy(h.data() + 8, &i, sizeof(i));
    return h;
  }

  // About half of each table is due to go; more expired paths than one cull takes. Only
  // entries that stay carry packet hashes.
  void fill(TransportState& s) {
    const double now = kStart;
    const uint64_t gone = 9;  // not registered
    for (uint32_t i = 0; i < 300; ++i) {
      PathEntry path;
      path.timestamp = now;
      // Of 300 paths, 150 have expired and 50 of the rest belong to the gone interface. That
      // leaves 100 with a packet hash, the ones whose cached announces must be kept.
      path.expires = i % 2 == 0 ? now - 1.0 : now + 1000.0;
      path.interface_id = i % 3 == 0 ? gone : 1;
      if (i % 2 != 0 && i % 3 != 0) path.packet_hash = packet_hash(i);
      s.path_table.insert_or_assign(key(i), path);
      if (i % 5 == 0) s.path_states.insert_or_assign(key(i), kPathStateUnresponsive);
      // States under keys that have no path, so the cull also has to find states left behind on
      // their own.
      if (i % 7 == 0) s.path_states.insert_or_assign(key(10'000 + i), kPathStateUnresponsive);
      s.reverse_table.insert_or_assign(key(i), ReverseEntry{i % 3 == 0 ? gone : 1, 2, i % 2 == 0 ? now - 480.0 : now, 0});
      s.suppressed_path_interfaces.insert_or_assign(DestinationInterface{key(i), 1}, i % 2 == 0 ? now : now + 10.0);
      base::ByteVec tag(32, 0);
      std::memcpy(tag.data(), &i, sizeof(i));
      s.path_request_tags.insert_or_assign(tag, i % 2 == 0 ? now - 200.0 : now - 10.0);
    }
    for (uint32_t i = 0; i < 100; ++i) {
      s.rate_table[key(20'000 + i)].last = i % 2 == 0 ? now - 3600.0 : now;
      KnownDestination known;
      // Half are 400 s old and past their limit, but every tenth entry is retained. So 40 go and
      // 60 stay.
      known.timestamp = i % 2 == 0 ? now - 400.0 : now;
      known.retained = i % 10 == 0;
      known.packet_hash = packet_hash(20'000 + i);
      s.known_destinations.insert_or_assign(key(20'000 + i), known);
    }
    for (uint32_t i = 0; i < 60; ++i) {
      LinkEntry link;
      link.destination_hash = key(30'000 + i);
      link.receiving_interface = i % 3 == 0 ? gone : 1;
      link.outbound_interface = 2;
      link.validated = i % 2 == 0;
      // All links have been idle for 1000 s, so the validated ones go. Of the others, half are
      // past their deadline and a third of the rest are on the gone interface, which leaves 10 of
      // 60.
      link.timestamp = now - 1000.0;
      link.proof_deadline = i % 4 < 2 ? now - 1.0 : now + 100.0;
      s.link_table.insert_or_assign(key(40'000 + i), link);
    }
    for (uint32_t t = 0; t < 2; ++t) {
      TunnelEntry tunnel{hash32(static_cast<uint8_t>(0x70 + t)), 1, {}, now + 1000.0};
      for (uint32_t i = 0; i < 150; ++i) {
        TunnelPath path;
        path.destination_hash = key(50'000 + 1000 * t + i);
        // 30,000 s is over the 8 h limit of 28,800 s, so 75 of each tunnel's 150 paths go. The
        // walk has to cross from one tunnel to the next between passes.
        path.timestamp = i % 2 == 0 ? now - 30'000.0 : now;
        if (i % 2 != 0) path.packet_hash = packet_hash(50'000 + 1000 * t + i);
        tunnel.paths.insert_or_assign(path.destination_hash, path);
      }
      s.tunnel_table.insert_or_assign(tunnel.tunnel_id, tunnel);
    }
  }

  bool walking(const TransportState& s) const {
    // The walk of the path-request tags is left out: it starts over again and again, so a loop
    // that waited for it would have no end to wait for.
    const MaintenanceProgress& m = s.maintenance;
    return m.cull.running || m.rate_expiry.running || m.known_destination_sweep.running ||
           m.cache_sweep_gather.running;
  }

  // Path states are left out: the cull takes one with its path in a single step.
  size_t entries(const TransportState& s) const {
    size_t n = s.path_table.size() + s.reverse_table.size() +
               s.suppressed_path_interfaces.size() + s.path_request_tags.size() + s.rate_table.size() +
               s.known_destinations.size() + s.link_table.size();
    for (const auto& [id, tunnel] : s.tunnel_table) n += tunnel.paths.size();
    return n;
  }

  template <typename Table>
  static auto keys(const Table& table) {
    std::vector<typename Table::key_type> out;
    // The reverse table is read through its own visitor, the others through iterators. Sorting
    // removes differences in walk order, so two tables with the same keys compare equal.
    if constexpr (std::is_same_v<Table, ReverseTable>) {
      table.for_each([&](const Hash16& k, const ReverseEntry&) { out.push_back(k); });
    } else {
      for (const auto& [k, v] : table) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Shares the fixture's clock, so both nodes judge their entries by the same times.
  TransportState twin = new_transport_state(clock).first;
  std::vector<base::Receiver<base::Bytes>> receivers;
};

TEST_F(SlicedWalkTest, EachPassStaysWithinItsBudgetAndTheFinishedWalksEqualOneUnboundedPass) {
  run_maintenance_pass(twin);
  ASSERT_FALSE(walking(twin));
  // Noted right after the twin's first pass, because its later passes send queued requests and
  // shorten the queue.
  const size_t twin_rediscoveries = twin.rediscovery_queue.size();
  EXPECT_GT(twin_rediscoveries, 0u);

  // Every job walks at most its budget a pass (and one bucket's chain over it): the cull's, a
  // quarter for the tags and an eighth for each slow job; the announce cache's collection
  // erases nothing.
  const size_t per_pass = kSteps + kSteps / 4 + 2 * (kSteps / 8) + 4 * 4;
  size_t passes = 0;
  size_t before = entries(state);
  run_maintenance_pass(state);
  EXPECT_TRUE(state.maintenance.cull.running);
  EXPECT_TRUE(state.maintenance.rate_expiry.running);
  EXPECT_TRUE(state.maintenance.known_destination_sweep.running);
  // Nineteen passes reach +4.5 s, short of the next cull at +5 s. A second cull would remove more
  // of the expired paths and spoil the comparison.
  for (++passes; walking(state) && passes < 19; ++passes) {
    const size_t removed = before - entries(state);
    EXPECT_LE(removed, per_pass) << "pass " << passes;
    // Unanswered links are collected during the walk and handed over only when the cull ends, so a
    // cull under way has queued nothing yet.
    EXPECT_TRUE(state.rediscovery_queue.empty()) << "queued before the cull ended";
    before = entries(state);
    clock->advance(milliseconds(250));
    // The twin gets the same number of passes at the same times, so jobs that act on every pass
    // age its tables equally far.
    run_maintenance_pass(twin);
    run_maintenance_pass(state);
  }
  ASSERT_FALSE(walking(state)) << "after " << passes << " passes";
  EXPECT_GT(passes, 5u);

  EXPECT_EQ(keys(state.path_table), keys(twin.path_table));
  EXPECT_EQ(keys(state.path_states), keys(twin.path_states));
  EXPECT_EQ(keys(state.reverse_table), keys(twin.reverse_table));
  EXPECT_EQ(state.suppressed_path_interfaces.size(), twin.suppressed_path_interfaces.size());
  EXPECT_EQ(keys(state.link_table), keys(twin.link_table));
  EXPECT_EQ(keys(state.rate_table), keys(twin.rate_table));
  EXPECT_EQ(keys(state.known_destinations), keys(twin.known_destinations));
  EXPECT_EQ(keys(state.path_request_tags), keys(twin.path_request_tags));
  ASSERT_EQ(keys(state.tunnel_table), keys(twin.tunnel_table));
  for (const auto& [id, tunnel] : state.tunnel_table) {
    EXPECT_EQ(keys(tunnel.paths), keys(twin.tunnel_table.at(id).paths));
  }
  EXPECT_EQ(state.rediscovery_queue.size(), twin_rediscoveries);
  // One cull takes at most 100 expired paths, so some wait for the next; expired reverse
  // entries all go.
  EXPECT_TRUE(std::any_of(state.path_table.begin(), state.path_table.end(),
                          [](const auto& kv) { return kv.second.expires < kStart; }));
  state.reverse_table.for_each(
      [](const Hash16&, const ReverseEntry& entry) { EXPECT_GT(entry.timestamp, kStart - 480.0); });
}

TEST_F(SlicedWalkTest, TheAnnounceCacheSweepKeepsEveryReferencedFileWhenCollectedInSlices) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("sliced_walk_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::vector<Hash32> referenced;
  // Collected before the first pass, as the walks start erasing entries then. This works because
  // only paths that stay carry a hash.
  for (const auto& [destination, path] : state.path_table) {
    if (path.packet_hash) referenced.push_back(*path.packet_hash);
  }
  for (const auto& [id, tunnel] : state.tunnel_table) {
    for (const auto& [destination, path] : tunnel.paths) {
      if (path.packet_hash) referenced.push_back(*path.packet_hash);
    }
  }
  for (const auto& [destination, known] : state.known_destinations) {
    // Among the known destinations only the retained ones keep their cached announce; the hash of
    // one that merely stays in the table protects nothing.
    if (known.retained) referenced.push_back(*known.packet_hash);
  }
  std::vector<Hash32> unreferenced;
  for (uint32_t i = 0; i < 20; ++i) unreferenced.push_back(packet_hash(90'000 + i));
  std::sort(referenced.begin(), referenced.end());
  for (TransportState* s : {&state, &twin}) {
    // Each node sweeps a directory of its own with the same files, so neither can delete a file
    // the other is checked for.
    s->storage_dir = root / (s == &state ? "sliced" : "unbounded");
    const fs::path dir = cached_announce_dir(*s->storage_dir);
    fs::create_directories(dir);
    for (const auto* hashes : {&referenced, &unreferenced}) {
      for (const Hash32& hash : *hashes) {
        std::ofstream(dir / base::to_hex(hash)) << "x";
        fs::last_write_time(dir / base::to_hex(hash), fs::file_time_type::clock::now() - std::chrono::hours(1));
      }
    }
  }
  auto survivors = [](const TransportState& s) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cached_announce_dir(*s.storage_dir))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> expected;
  for (const Hash32& hash : referenced) expected.push_back(base::to_hex(hash));
  std::sort(expected.begin(), expected.end());

  run_maintenance_pass(twin);
  run_maintenance_pass(state);
  // Shows that the collection really was cut short by the budget. Had it finished in one pass, the
  // test would say nothing about hashes gathered over several.
  EXPECT_TRUE(state.maintenance.cache_sweep_gather.running);
  for (int pass = 1; pass < 19 && walking(state); ++pass) {
    clock->advance(milliseconds(250));
    run_maintenance_pass(state);
  }
  // The sweep that follows the collection must have ended before the files are listed, or the
  // comparison could see it half done.
  EXPECT_FALSE(state.cache_sweep_in_flight->load());
  EXPECT_EQ(survivors(twin), expected);
  EXPECT_EQ(survivors(state), expected);
  fs::remove_all(root);
}

}  // namespace maintenance_test
}  // namespace rns::transport
