// Randomized traffic, from a fixed seed: valid announces, link requests (some racing the
// expiry of their path), link proofs, proofs and data, often mutated, some behind an access
// code, on every kind of interface, on a clock that moves at every reading. Run under the
// sanitizers it finds memory faults; the checks below keep every table within its bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "rns-transport/actor/data.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {
namespace inbound_fuzz_test {

using testing::Announcer;
using testing::AnnounceSpec;
using testing::hash16;
using testing::kStart;

constexpr int kIterations = 4000;
constexpr int kLoggedIterations = 300;  // the rest runs quietly
// Far below the 40 announces of one flood, so the store can fill and its limit is put to the test.
constexpr size_t kHeldLimit = 8;
constexpr base::MonoDuration kClockStep = std::chrono::milliseconds(1);

// Holds a transport state with one interface of each tested kind, generators that draw random
// traffic against the tables' current contents, and the bounds check run after each iteration. The
// generators look into the state so that later packets refer to links and paths which earlier ones
// created.
class InboundFuzzTest : public testing::InboundTest {
 protected:
  InboundFuzzTest() {
    // The key must be filled before it is assigned to interface 2, as frame_for and announce_flood
    // mask with the same bytes.
    for (auto& byte : key) byte = static_cast<uint8_t>(rng());
    add(1).ingress.ic_max_held_announces = kHeldLimit;
    add(2).ifac_key = key;
    add(3, InterfaceRole::LocalClient);
    add(4, InterfaceRole::Normal, InterfaceMode::Roaming);
    add(5, InterfaceRole::SharedInstancePeer);
    enable_transport();
    state.local_hops_delta = 3;
    // Kept small so that the run fills generations: hashlist_insert_if_new rotates once the
    // current one reaches half of max_entries().
    state.packet_hashlist = PacketHashlist(512);
    // Every reading of the time moves it on, so a handler that reads it twice sees two times.
    state.clock = std::make_shared<testing::AdvancingClock>(clock, kClockStep);

    // Both receivers stay alive as members but are not read here, so the small channels, 4 and 2,
    // run out of room. The test ends by expecting dropped events.
    local_channel.emplace(register_destination(hash16(0xC0), 4));
    auto [tx, rx] = base::channel<ReceivedAnnounce>(2);
    state.announce_handlers.push_back(AnnounceHandler{std::nullopt, std::move(tx), true});
    handler_rx.emplace(std::move(rx));
  }

  // n must not be zero, as it is the divisor; callers drawing from a table or buffer test for
  // empty first.
  size_t pick(size_t n) { return static_cast<size_t>(rng() % n); }
  uint8_t byte() { return static_cast<uint8_t>(rng()); }
  // True about once in one_in draws: coin(4) for a quarter of them, coin(50) for 2%.
  bool coin(int one_in) { return pick(one_in) == 0; }

  Hash16 random_destination() {
    switch (pick(4)) {
      case 0:
        return announcers[pick(announcers.size())].dest;
      case 1:
        return hash16(0xC0);
      case 2:
        if (!state.link_table.empty()) {
          auto it = state.link_table.begin();
          std::advance(it, pick(state.link_table.size()));
          return it->first;
        }
        [[fallthrough]];
      default:
        return hash16(byte());
    }
  }

  // A destination whose path runs out within the next few readings of the clock.
  Hash16 expiring_destination() {
    if (state.path_table.empty()) return random_destination();
    auto it = state.path_table.begin();
    std::advance(it, pick(state.path_table.size()));
    const double step = std::chrono::duration<double>(kClockStep).count();
    // The draw gives 0 to 5.999 clock steps. With 2500 it is 2.5 steps, 2.5 ms ahead, so a path
    // can be live at a handler's first reading of the time and expired at a later one.
    it->second.expires = clock->now_timestamp() + static_cast<double>(pick(6000)) / 1000.0 * step;
    return it->first;
  }

  base::ByteVec announce(int iteration) {
    const Announcer& a = announcers[pick(announcers.size())];
    AnnounceSpec spec;
    spec.hops = coin(20) ? byte() : static_cast<uint8_t>(pick(6));
    if (coin(2)) spec.transport_id = hash16(byte());
    spec.path_response = coin(5);
    spec.ratchet = coin(3);
    if (coin(4)) spec.app_data.reset();
    // The time lies 50 seconds before to 49 after kStart + iteration. At iteration 100 that is
    // kStart + 50 to kStart + 149, so an announcer's later announce can carry an older time than
    // its previous one.
    return a.announce(kStart + iteration + static_cast<double>(pick(100)) - 50.0, spec);
  }

  base::ByteVec link_proof() {
    if (state.link_table.empty() || coin(4)) return testing::link_proof(announcers[0].id, hash16(byte()));
    auto it = state.link_table.begin();
    std::advance(it, pick(state.link_table.size()));
    // Looks for the announcer that owns the link's destination, because only its identity can sign
    // a proof that fits. If none does, the proof below is signed by an unrelated identity.
    for (const Announcer& a : announcers) {
      if (a.dest == it->second.destination_hash) {
        return testing::link_proof(a.id, it->first, coin(2), static_cast<uint8_t>(pick(4)));
      }
    }
    return testing::link_proof(announcers[0].id, it->first, coin(2), static_cast<uint8_t>(pick(4)));
  }

  base::ByteVec other_packet(wire::PacketType type) {
    testing::PacketSpec spec;
    spec.type = type;
    spec.destination_type = static_cast<wire::DestinationType>(pick(4));
    spec.dest = random_destination();
    // A third of the packets go to the two control destinations, which a random hash would
    // practically never hit.
    if (coin(3)) spec.dest = coin(2) ? path_request_destination() : tunnel_synthesize_destination();
    if (coin(2)) spec.transport_id = coin(2) ? hash16(0xEE) : hash16(byte());
    spec.context = wire::context_from_byte(coin(2) ? 0 : byte());
    spec.hops = static_cast<uint8_t>(pick(5));
    spec.payload.resize(pick(120));
    for (auto& b : spec.payload) b = byte();
    return testing::make_packet(spec);
  }

  base::ByteVec valid_packet(int iteration) {
    // Of eight draws, three give announces, two data, and one each a link request, a link proof
    // and another proof. Announces lead because they fill the path table the other kinds draw on.
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        return announce(iteration);
      case 3:
        return testing::link_request(coin(4) ? expiring_destination() : random_destination(),
                                     coin(2) ? std::optional(hash16(0xEE)) : std::nullopt,
                                     static_cast<uint8_t>(pick(4)), byte());
      case 4:
        return link_proof();
      case 5:
        return other_packet(wire::PacketType::PROOF);
      default:
        return other_packet(wire::PacketType::DATA);
    }
  }

  // Applies one to four edits in a row. An earlier one may cut the frame to nothing, so each edit
  // that indexes a byte checks the size again. Bytes 0 and 1 have cases of their own, since a
  // random bit flip in a long frame seldom lands there.
  void mutate(base::ByteVec& raw) {
    for (size_t n = 1 + pick(4); n > 0; --n) {
      switch (pick(5)) {
        case 0:
          if (!raw.empty()) raw[pick(raw.size())] ^= static_cast<uint8_t>(1u << pick(8));
          break;
        case 1:
          raw.resize(pick(raw.size() + 1));
          break;
        case 2:
          for (size_t i = pick(40); i > 0; --i) raw.push_back(byte());
          break;
        case 3:
          if (raw.size() > 1) raw[1] = byte();
          break;
        default:
          if (!raw.empty()) raw[0] = byte();
          break;
      }
    }
  }

  InboundFrame frame_for(base::ByteVec raw) {
    InboundFrame frame;
    frame.interface_id = pick(7);  // 0 and 6 are not registered
    // Masking comes after mutation, so damaged packets pass the access-code check and reach the
    // parser. One frame in four for this interface stays unmasked and exercises the refusal.
    if (frame.interface_id == 2 && !coin(4)) {
      if (auto masked = apply_ifac(key, kDefaultIfacSize, raw)) raw = std::move(*masked);
    }
    frame.released_from_hold = coin(50);
    if (coin(2)) frame.rssi = -static_cast<float>(pick(120));
    if (coin(3)) frame.snr = static_cast<float>(pick(20));
    frame.raw = base::Bytes(std::move(raw));
    return frame;
  }

  // A flood of announces from new destinations on one interface: starts a burst and fills
  // the held store.
  void announce_flood(uint64_t interface_id) {
    // Each pass builds a new Announcer and thus a new destination. At 10 ms apart, the 40
    // announces span about 0.4 seconds of the clock.
    for (int n = 0; n < 40; ++n) {
      base::ByteVec raw = Announcer().announce(clock->now_timestamp());
      if (interface_id == 2) raw = *apply_ifac(key, kDefaultIfacSize, raw);
      InboundFrame frame;
      frame.raw = base::Bytes(std::move(raw));
      frame.interface_id = interface_id;
      process_inbound_packet(state, std::move(frame));
      clock->advance_seconds(0.01);
    }
  }

  // Releases at most one announce per call, from the first interface in iteration order that has a
  // candidate.
  void release_held_announces() {
    for (auto& [id, iface] : state.interfaces) {
      auto held = take_release_candidate(iface.ingress, *clock);
      if (!held) continue;
      InboundFrame frame;
      frame.raw = held->raw;
      frame.interface_id = held->interface_id;
      frame.released_from_hold = true;
      process_inbound_packet(state, std::move(frame));
      return;  // the pass may have changed the registry
    }
  }

  // A failing ASSERT leaves only this function, so the caller has to ask for HasFatalFailure to
  // stop the run.
  void expect_within_bounds() {
    const PacketSignalCache& cache = state.packet_signal_cache;
    ASSERT_LE(cache.readings.size(), kSignalCacheCapacity);
    // remember_signal queues a hash only when it is new; queueing overwrites as well would make
    // the order longer than the map.
    ASSERT_EQ(cache.readings.size(), cache.order.size());
    for (const auto& [id, iface] : state.interfaces) {
      ASSERT_LE(iface.ingress.ingress_held.size(), iface.ingress.ic_max_held_announces);
    }
    for (const auto& [dest, path] : state.path_table) ASSERT_LE(path.random_blobs.size(), kMaxRandomBlobs);
    for (const auto& [dest, tunnel] : state.tunnel_table) {
      for (const auto& [d, path] : tunnel.paths) ASSERT_LE(path.random_blobs.size(), kMaxRandomBlobs);
    }
    const PacketHashlist& hashes = state.packet_hashlist;
    // A full current generation is rotated before the next insert, so neither exceeds half the
    // limit and both together stay within it.
    ASSERT_LE(hashes.current.size(), hashes.max_entries() / 2);
    ASSERT_LE(hashes.current.size() + hashes.previous.size(), hashes.max_entries());
    for (const auto& [dest, known] : state.known_destinations) ASSERT_TRUE(known.public_key.has_value());
  }

  // The fixture's draws share this engine, so adding or reordering one changes the traffic after
  // it, and with it what the coverage checks at the end see.
  std::mt19937_64 rng{0x5eed'c0ffee};
  IfacKey key{};
  std::vector<Announcer> announcers = std::vector<Announcer>(24);
  std::optional<base::Receiver<DestinationEvent>> local_channel;
  std::optional<base::Receiver<ReceivedAnnounce>> handler_rx;
};

TEST_F(InboundFuzzTest, MutatedTrafficKeepsEveryTableWithinItsBounds) {
  // Placed by hand, so that tunnel coverage does not depend on random payloads forming a valid
  // tunnel request.
  state.tunnel_table[testing::hash32(0x71)] = TunnelEntry{testing::hash32(0x71), 4, {}, 0.0};
  uint64_t fed_bytes = 0;
  size_t most_held = 0;
  for (int i = 0; i < kIterations; ++i) {
    if (i == kLoggedIterations) base::log::set_level("", base::log::Level::off);
    base::ByteVec raw = valid_packet(i);
    if (coin(2)) mutate(raw);
    InboundFrame frame = frame_for(std::move(raw));
    // Read before the move and after masking, matching the pipeline, which counts a frame's bytes
    // before taking off the access code.
    fed_bytes += frame.raw.size();
    process_inbound_packet(state, std::move(frame));

    // Floods come at i = 250, 750, 1250 and so on, eight in all, alternating between interface 1
    // (250 / 500 = 0) and interface 2 (750 / 500 = 1).
    if (i % 500 == 250) announce_flood(1 + (i / 500) % 2);
    if (i % 10 == 9) {
      clock->advance_seconds(static_cast<double>(pick(30)) / 10.0);
      for (auto& [id, queue] : queues) sent(id);
      release_held_announces();
    }
    // Sampled in the same iteration as a flood: 250 % 10 is 0, so no release runs between the
    // flood and this reading.
    if (auto it = state.interfaces.find(1); it != state.interfaces.end()) {
      most_held = std::max(most_held, it->second.ingress.ingress_held.size());
    }
    expect_within_bounds();
    if (::testing::Test::HasFatalFailure()) FAIL() << "iteration " << i;
  }
  // Logging was switched off through a free function, not a fixture member, so it is turned on
  // again for whatever runs next.
  base::log::set_level("", base::log::Level::info);

  uint64_t counted = 0;
  for (const auto& [id, traffic] : state.interface_traffic) counted += traffic.rx_bytes;
  // Flood frames are counted by the pipeline too but not added to fed_bytes, another reason for a
  // lower bound instead of equality.
  EXPECT_GE(counted, fed_bytes);  // released announces are counted once more
  // The run reached the interesting states.
  EXPECT_EQ(state.packet_signal_cache.readings.size(), kSignalCacheCapacity);
  // These checks fail when the generators drift into traffic that is merely refused, which would
  // leave the bounds above trivially satisfied.
  EXPECT_GT(state.path_table.size(), 10u);
  EXPECT_FALSE(state.link_table.empty());
  EXPECT_EQ(most_held, kHeldLimit);
  EXPECT_GT(state.dropped_events, 0u);
}

}  // namespace inbound_fuzz_test
}  // namespace rns::transport
