/*
 * Checks how received path requests are split, recognised as duplicates, answered or passed on.
 * Fixture tests turn a payload into a packet, hand it to the handler or the receive pipeline, and
 * then read what it left behind: entries in the state's tables, captured log records, events on
 * destination channels and frames queued per interface. An answer from the path table is only
 * filed in `announce_table`; it reaches an interface when a maintenance pass runs, so tests that
 * want to see it leave step the clock and run passes. The clock moves only when a test advances
 * it, which is why deadlines can be compared with exact times. The parser and the burst detector
 * are also called directly.
 */
#include "rns-transport/actor/path_requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/actor/path_answers.hpp"

namespace rns::transport {
namespace path_requests_test {

using base::log::Level;
using testing::hash16;
using testing::hash32;
using testing::make_packet;
using testing::PacketSpec;

const Hash16 kDest = hash16(0xD1);
const Hash32 kAnnounceHash = hash32(0xA7);
// Eight bytes keep the payload unambiguous: 16 + 8 = 24 bytes parse as destination and tag, and
// with a requester 16 + 16 + 8 = 40 bytes parse as all three fields.
const base::ByteVec kTag(8, 0x7A);
constexpr uint64_t kFastBitrate = 1'000'000'000;

base::ByteVec bytes_of(const Hash16& h) { return base::ByteVec(h.begin(), h.end()); }

// The fields carry no length marks, so the parser tells them apart by total size alone. A tag of
// more than 16 bytes without a requester would have its first 16 bytes read as the requester.
base::ByteVec request_payload(const Hash16& dest, const base::ByteVec& tag,
                              std::optional<Hash16> requester = std::nullopt) {
  base::ByteVec payload = bytes_of(dest);
  if (requester) base::append(payload, *requester);
  base::append(payload, tag);
  return payload;
}

base::ByteVec request_packet(base::ByteVec payload) {
  PacketSpec spec;
  spec.destination_type = wire::DestinationType::PLAIN;
  spec.dest = path_request_destination();
  spec.payload = std::move(payload);
  return make_packet(spec);
}

// The payload is filler, enough for an announce that is put straight into the cache. Tests that
// send an announce through the receive pipeline take theirs from `testing::Announcer` instead.
base::ByteVec announce_packet(const Hash16& dest, uint8_t hops) {
  PacketSpec spec;
  spec.type = wire::PacketType::ANNOUNCE;
  spec.dest = dest;
  spec.hops = hops;
  spec.payload = base::ByteVec(150, 0x33);
  return make_packet(spec);
}

// Whether a sent path request carries `tag` (it ends the packet).
bool carries_tag(const base::ByteVec& frame, const base::ByteVec& tag) {
  // The size check comes first so that the iterator never steps back past the start of a short
  // frame.
  return frame.size() >= tag.size() && std::equal(tag.begin(), tag.end(), frame.end() - std::ssize(tag));
}

class PathRequestTest : public testing::ActorTest {
 protected:
  // Calls the handler directly, past the receive pipeline. The announce memory is rebuilt from
  // `cache` before each request, so a test decides what is cached by editing `cache`; anything put
  // into `in_memory` by hand or by an earlier packet is gone by the time the request is handled.
  void receive(uint64_t interface_id, const base::ByteVec& payload) {
    const base::ByteVec raw = request_packet(payload);
    auto parsed = wire::parse_packet_header(raw);
    ASSERT_TRUE(parsed);
    state.announce_cache.in_memory.clear();
    for (const auto& [hash, announce] : cache) state.announce_cache.in_memory.emplace(hash, announce);
    handle_path_request(state, base::Bytes(raw), parsed->header, interface_id);
  }
  void receive(uint64_t interface_id, const Hash16& dest, const base::ByteVec& tag,
               std::optional<Hash16> requester = std::nullopt) {
    receive(interface_id, request_payload(dest, tag, requester));
  }

  // A path to kDest over `interface_id` whose announce is in the cache.
  PathEntry& add_cached_path(uint64_t interface_id, uint8_t hops = 2) {
    // The path refers to its announce by hash alone, so both must use `kAnnounceHash`. Changing
    // the cached packet under that hash, or dropping it, leaves the path itself in place.
    cache.insert_or_assign(kAnnounceHash, base::Bytes(announce_packet(kDest, hops)));
    // `hash16(0xE1)` becomes the path's next hop; a request that names it as requester is refused
    // an answer.
    return add_path(kDest, interface_id, hops, hash16(0xE1), kAnnounceHash);
  }

  // Gives a table-driven case a fresh state on the same clock. The log records are not cleared, so
  // such tests count an event before and after the request and compare the difference.
  void reset() {
    state = new_transport_state(clock).first;
    queues.clear();
    cache.clear();
  }

  std::vector<base::log::Record> records_of(std::string_view message) const {
    std::vector<base::log::Record> out;
    for (auto& r : logs.records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  // Announces by packet hash, copied into the announce memory ahead of each request.
  std::map<Hash32, base::Bytes> cache;
};

TEST(ParsePathRequest, PayloadIsSplitByItsLength) {
  struct Case {
    size_t length;
    bool parses;
    bool has_requester;
    size_t tag_length;
  };
  // The boundary lies between 32 and 33 bytes. At 32 the 16 bytes after the destination are all
  // tag; at 33 there are 17, so 16 become the requester and 1 is left as tag. At 70 the requester
  // takes 16 of the remaining 54 and the tag is cut from 38 to 16.
  const Case cases[] = {{0, false, false, 0},  {15, false, false, 0}, {16, true, false, 0},
                        {17, true, false, 1},  {32, true, false, 16}, {33, true, true, 1},
                        {40, true, true, 8},   {48, true, true, 16},  {70, true, true, 16}};
  for (const Case& c : cases) {
    base::ByteVec payload(c.length);
    // Each byte holds its own offset, so the first byte of a field shows where the parser took it
    // from: 0 for the destination, 16 for the requester, and 16 or 32 for the tag.
    for (size_t i = 0; i < c.length; ++i) payload[i] = static_cast<uint8_t>(i);
    auto request = parse_path_request(payload);
    ASSERT_EQ(request.has_value(), c.parses) << c.length;
    if (!request) continue;
    EXPECT_EQ(request->destination[0], 0) << c.length;
    EXPECT_EQ(request->requester.has_value(), c.has_requester) << c.length;
    if (request->requester) {
      EXPECT_EQ((*request->requester)[0], 16) << c.length;
    }
    ASSERT_EQ(request->tag.size(), c.tag_length) << c.length;
    if (c.tag_length > 0) {
      EXPECT_EQ(request->tag[0], c.has_requester ? 32 : 16) << c.length;
    }
  }
}

TEST_F(PathRequestTest, ShortAndTaglessRequestsHaveNoEffect) {
  add(1);
  // Payloads under 16 bytes hold no whole destination and are dropped before anything is logged.
  receive(1, base::ByteVec(15, 0xD1));
  receive(1, base::ByteVec{});
  EXPECT_TRUE(logs.records().empty());

  // A bare destination parses, but with an empty tag. It is logged at trace while transport is off
  // and at debug once it is on.
  receive(1, bytes_of(kDest));
  state.transport_enabled = true;
  receive(1, bytes_of(kDest));
  auto tagless = records_of("ignoring tagless path request");
  ASSERT_EQ(tagless.size(), 2u);
  EXPECT_EQ(tagless[0].level, Level::trace);
  EXPECT_EQ(tagless[1].level, Level::debug);
  // The tagless check stands before the bookkeeping, so such a request neither marks a tag as seen
  // nor counts towards a burst.
  EXPECT_TRUE(state.path_request_tags.empty());
  EXPECT_TRUE(state.interfaces.at(1).ingress.path_request_arrivals.empty());
}

TEST_F(PathRequestTest, SameTagIsIgnoredFor120Seconds) {
  add(1);
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(16);
  state.local_destinations.insert(kDest);
  state.destination_channels.insert_or_assign(kDest, events_tx);
  // Drains the channel, so each call counts the events since the previous one.
  auto answered = [&] {
    size_t n = 0;
    while (events_rx.try_recv()) ++n;
    return n;
  };

  receive(1, kDest, kTag);
  receive(1, kDest, kTag);
  EXPECT_EQ(answered(), 1u);
  EXPECT_EQ(logs.count("ignoring duplicate path request"), 1u);

  // Destination and tag together identify a request, so neither of these two is a duplicate. Only
  // the first is answered, because the second destination is not local.
  receive(1, kDest, base::ByteVec(8, 0x01));  // another tag
  receive(1, hash16(0xD2), kTag);             // the same tag for another destination
  EXPECT_EQ(answered(), 1u);
  EXPECT_EQ(logs.count("answering path request — destination is local"), 2u);

  // A duplicate does not renew the stamp: the window still runs from the first request. At 119.9 s
  // the tag counts as seen; at 120.0 s it no longer does, the request is answered and the stamp
  // moves to that moment.
  clock->advance_seconds(119.9);
  receive(1, kDest, kTag);
  EXPECT_EQ(answered(), 0u);
  clock->advance_seconds(0.1);
  receive(1, kDest, kTag);
  EXPECT_EQ(answered(), 1u);
  base::ByteVec unique = bytes_of(kDest);
  base::append(unique, kTag);
  EXPECT_EQ(state.path_request_tags.at(unique), testing::kStart + 120.0);
  // All six requests with this interface's id count as arrivals, the two duplicates among them,
  // because the arrival is noted before the duplicate check.
  EXPECT_EQ(state.interfaces.at(1).ingress.path_request_arrivals.size(), 6u);
}

TEST_F(PathRequestTest, LocalDestinationIsAskedToAnnounceOnTheAskingInterface) {
  add(1);
  add(3);
  state.local_destinations.insert(kDest);
  auto [waiter_tx, waiter_rx] = base::oneshot<bool>();
  // A waiter for a path to this destination; a request that finds the destination local fires it.
  state.path_waiters[kDest].push_back(PathWaiter{std::move(waiter_tx), testing::kStart});

  // Without a channel the waiters still learn that the destination is here.
  receive(3, kDest, kTag);
  EXPECT_EQ(waiter_rx.try_recv(), true);

  // Capacity for one event, so that a single unread event is enough to make the next send fail.
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(1);
  state.destination_channels.insert_or_assign(kDest, events_tx);
  // A 16-byte tag is the longest that fits without a requester: the payload is 32 bytes, one short
  // of the length at which a requester is read.
  receive(3, kDest, base::ByteVec(16, 0x02));
  auto event = events_rx.try_recv();
  ASSERT_TRUE(event);
  const auto& requested = std::get<AnnounceRequested>(*event);
  EXPECT_EQ(requested.attached_interface, 3u);
  EXPECT_EQ(requested.app_name, "");
  EXPECT_EQ(requested.tag, base::ByteVec(16, 0x02));
  // The event marks the wanted announce as a path response and carries the asker's interface and
  // tag, which tie it to this request.
  EXPECT_TRUE(requested.path_response);

  ASSERT_TRUE(events_tx.try_send(ReceiverSignal{}));  // the channel is full now
  receive(3, kDest, base::ByteVec(16, 0x03));
  // The failed send is counted and logged as a warning with the running total; the handler does
  // not retry.
  EXPECT_EQ(state.dropped_events, 1u);
  auto failed = records_of("failed to send AnnounceRequested for local path request");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::warn);
  EXPECT_NE(failed[0].text.find("drops=1"), std::string::npos);
  // The handler sends nothing itself for a local destination; it only asks over the channel for an
  // announce.
  EXPECT_TRUE(sent(1).empty());
  EXPECT_TRUE(sent(3).empty());
}

TEST_F(PathRequestTest, TransportNodeQueuesAPathResponseAndHoldsThePendingRebroadcast) {
  state.transport_enabled = true;
  state.transport_identity_hash = hash16(0x7F);
  add(1);
  add(2);
  add_cached_path(1, 3);
  // A rebroadcast already due at 3.0 s when the request comes. The table has one entry per
  // destination, so the response has to take its place and set it aside.
  AnnounceEntry pending;
  pending.packet = base::Bytes(base::ByteVec(40, 0x44));
  pending.retransmit_at = testing::kStart + 3.0;
  state.announce_table.insert_or_assign(kDest, pending);

  receive(2, kDest, kTag, hash16(0x55));
  auto answered = records_of("answering path request — path is known, queueing path response");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].level, Level::debug);
  EXPECT_NE(answered[0].text.find("hops=3"), std::string::npos);

  ASSERT_TRUE(state.held_announces.contains(kDest));
  const HeldAnnounces& held = state.held_announces.at(kDest);
  // The response went straight into the table, so no answer is waiting; only the displaced
  // rebroadcast is held.
  EXPECT_TRUE(held.answers.empty());
  ASSERT_TRUE(held.displaced);
  EXPECT_EQ(held.displaced->packet.to_vec(), pending.packet.to_vec());
  const AnnounceEntry& response = state.announce_table.at(kDest);
  EXPECT_EQ(response.attached_interface, 2u);
  EXPECT_FALSE(response.received_on);
  EXPECT_TRUE(response.block_rebroadcasts);
  EXPECT_EQ(response.retries, 0);
  EXPECT_EQ(response.hops, 3);
  EXPECT_EQ(response.timestamp, testing::kStart);
  // The asking interface is not roaming and no local client is involved, so the shorter grace of
  // 0.4 s applies.
  EXPECT_EQ(response.retransmit_at, testing::kStart + 0.4);
  // The requester's id is kept as the entry's `received_from`; a request without one would leave
  // it all zero.
  EXPECT_EQ(response.received_from, hash16(0x55));
  auto parsed = wire::parse_packet_header(response.packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.context, wire::PacketContext::PathResponse);
  EXPECT_EQ(parsed->header.transport_id, hash16(0x7F));
  EXPECT_EQ(parsed->header.hops, 3);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_TRUE(sent(2).empty());  // it leaves with the maintenance pass

  // Copied before the passes run, because they replace the table entry that `response` refers to.
  const base::ByteVec response_packet = response.packet.to_vec();
  std::vector<base::ByteVec> on_asking;
  // The passes run at 0, 0.25 and so on up to 2.75 s. That covers the response, due at 0.4 s, and
  // stops short of the rebroadcast, due at 3.0 s, which must therefore be back in the table
  // unsent.
  for (int tick = 0; tick < 12; ++tick) {  // 3 s of passes
    run_maintenance_pass(state);
    for (auto& frame : sent(2)) on_asking.push_back(std::move(frame));
    clock->advance(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(on_asking, std::vector<base::ByteVec>{response_packet});
  EXPECT_TRUE(sent(1).empty());
  EXPECT_EQ(state.announce_table.at(kDest).packet.to_vec(), pending.packet.to_vec());
  EXPECT_TRUE(state.held_announces.empty());
}

// Requests from two interfaces within the grace, one asked twice, and a newer emission that
// comes meanwhile: each interface gets one response, and the newest announce is rebroadcast.
TEST_F(PathRequestTest, ResponsesWithinTheGraceKeepWhatTheFirstSetAside) {
  state.transport_enabled = true;
  state.transport_identity_hash = hash16(0x7F);
  for (uint64_t id : {1, 2, 3}) add(id);
  const testing::Announcer announcer;
  // Sends an announce through the receive pipeline on interface 1, then files it in `cache` under
  // the hash the path now holds. Without the second step the requests below would find the path
  // but not its announce.
  const auto arrive = [&](const base::ByteVec& raw) {
    InboundFrame frame;
    frame.raw = base::Bytes(raw);
    frame.interface_id = 1;
    process_inbound_packet(state, std::move(frame));
    cache.insert_or_assign(*state.path_table.at(announcer.dest).packet_hash, base::Bytes(raw));
  };
  arrive(announcer.announce(testing::kStart - 10, {.hops = 2, .transport_id = hash16(0xE1)}));
  ASSERT_TRUE(state.announce_table.contains(announcer.dest));

  // The clock stands still across the three requests, so all fall within the grace. The first
  // answer takes the table entry and displaces the announce, the one for interface 3 waits, and
  // the repeat from interface 2 adds none. Its new tag gets it past the duplicate check, so it is
  // the filing that has to merge it.
  receive(2, announcer.dest, base::ByteVec(16, 0x01));
  receive(3, announcer.dest, base::ByteVec(16, 0x02));
  receive(2, announcer.dest, base::ByteVec(16, 0x03));
  const HeldAnnounces& held = state.held_announces.at(announcer.dest);
  ASSERT_EQ(held.answers.size(), 1u) << "the response for interface 3";
  EXPECT_EQ(held.answers.front().entry.attached_interface, std::optional<uint64_t>(3));
  ASSERT_TRUE(held.displaced) << "the announce";

  // A newer emission arrives while an answer occupies the table. It must replace the displaced
  // announce, not the answers, or the outdated one would be rebroadcast later.
  arrive(announcer.announce(testing::kStart, {.hops = 2, .transport_id = hash16(0xE1)}));
  ASSERT_EQ(held.answers.size(), 1u);
  ASSERT_TRUE(held.displaced) << "the newer announce in the older one's place";
  const base::ByteVec newest = held.displaced->packet.to_vec();

  // The rebroadcast it displaced leaves when it is due, whether or not the responses have gone.
  std::map<uint64_t, size_t> responses;
  std::vector<base::ByteVec> rebroadcasts;
  for (int tick = 0; tick < 12; ++tick) {  // 3 s of passes
    run_maintenance_pass(state);
    for (uint64_t id : {1, 2, 3}) {
      for (auto& frame : sent(id)) {
        auto parsed = wire::parse_packet_header(frame);
        ASSERT_TRUE(parsed);
        if (parsed->header.context == wire::PacketContext::PathResponse) {
          ++responses[id];
        } else {
          rebroadcasts.push_back(std::move(frame));
        }
      }
    }
    clock->advance(std::chrono::milliseconds(250));
  }
  // Interface 1, where the path was learnt and nobody asked, gets no response.
  EXPECT_EQ(responses, (std::map<uint64_t, size_t>{{2, 1}, {3, 1}}));
  EXPECT_TRUE(state.held_announces.empty());
  EXPECT_NE(std::find(rebroadcasts.begin(), rebroadcasts.end(), newest), rebroadcasts.end());
}

// Uses `process_inbound_packet` instead of the fixture's `receive`, so it also covers recognising
// the path-request destination and handing the packet to the handler.
TEST_F(PathRequestTest, RequestThroughTheReceivePipelineReachesTheLocalDestination) {
  add(4);
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(4);
  state.local_destinations.insert(kDest);
  state.destination_channels.insert_or_assign(kDest, events_tx);
  InboundFrame frame;
  frame.raw = base::Bytes(request_packet(request_payload(kDest, kTag)));
  frame.interface_id = 4;
  process_inbound_packet(state, std::move(frame));
  auto event = events_rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<AnnounceRequested>(*event).attached_interface, 4u);
  EXPECT_EQ(std::get<AnnounceRequested>(*event).tag, kTag);
}

TEST_F(PathRequestTest, WhoIsAnsweredFromThePathTable) {
  constexpr uint64_t kAsking = 2;
  constexpr uint64_t kOther = 1;
  // The defaults describe a request that is answered, and each case changes what it is about. An
  // empty `grace` means that no response may be filed. A case with neither `grace` nor `event`
  // ends silently, as the one past the hop limit does: its response cannot be built, and the
  // handler then returns without passing the request on.
  struct Case {
    const char* name;
    bool transport_enabled = true;
    InterfaceRole asking_role = InterfaceRole::Normal;
    InterfaceMode asking_mode = InterfaceMode::Full;
    uint64_t path_interface = kOther;
    InterfaceRole path_role = InterfaceRole::Normal;
    std::optional<Hash16> requester;
    bool packet_hash = true;
    bool cached = true;
    uint8_t cached_hops = 2;
    std::optional<double> grace;  // answered with this delay
    const char* event = nullptr;  // the refusal's event
  };
  const Case cases[] = {
      {.name = "transport node", .grace = 0.4},
      {.name = "transport off", .transport_enabled = false,
       .event = "ignoring unknown path request on non-discovery interface"},
      {.name = "transport off, local client asks", .transport_enabled = false,
       .asking_role = InterfaceRole::LocalClient, .grace = 0.0},
      {.name = "path behind a local client", .path_role = InterfaceRole::LocalClient, .grace = 0.0},
      {.name = "requester is the next hop", .requester = hash16(0xE1),
       .event = "not answering path request — requester is our next hop"},
      {.name = "another requester", .requester = hash16(0xE2), .grace = 0.4},
      {.name = "roaming, learnt on the asking interface", .asking_mode = InterfaceMode::Roaming,
       .path_interface = kAsking,
       .event = "not answering path request on roaming interface learned from same interface"},
      {.name = "roaming, learnt elsewhere", .asking_mode = InterfaceMode::Roaming, .grace = 1.9},
      {.name = "path without announce hash", .packet_hash = false,
       .event = "ignoring unknown path request on non-discovery interface"},
      {.name = "announce not cached", .cached = false,
       .event = "ignoring unknown path request on non-discovery interface"},
      {.name = "cached announce past the hop limit", .cached_hops = 128},
  };
  for (const Case& c : cases) {
    reset();
    state.transport_enabled = c.transport_enabled;
    // `path_role` belongs to the interface the path leads over, so it is applied here only if that
    // is `kOther`. Otherwise the path runs over the asking interface, which has its own role.
    add(kOther, c.path_interface == kOther ? c.path_role : InterfaceRole::Normal);
    add(kAsking, c.asking_role, c.asking_mode);
    PathEntry& path = add_cached_path(c.path_interface);
    if (!c.packet_hash) path.packet_hash.reset();
    if (!c.cached) cache.clear();
    // Replaces the announce alone; the path keeps its 2 hops, so what is refused is the cached
    // packet's hop count.
    if (c.cached_hops != 2) cache.insert_or_assign(kAnnounceHash, base::Bytes(announce_packet(kDest, c.cached_hops)));
    const size_t events_before = c.event ? logs.count(c.event) : 0;

    receive(kAsking, kDest, kTag, c.requester);

    auto entry = state.announce_table.find(kDest);
    ASSERT_EQ(entry != state.announce_table.end(), c.grace.has_value()) << c.name;
    if (c.grace) {
      EXPECT_EQ(entry->second.retransmit_at, testing::kStart + *c.grace) << c.name;
      EXPECT_EQ(entry->second.attached_interface, kAsking) << c.name;
    }
    if (c.event) {
      EXPECT_EQ(logs.count(c.event), events_before + 1) << c.name;
    }
    // No pass has run, so even a filed response, including one with a grace of 0, is still in the
    // table.
    EXPECT_TRUE(sent(kOther).empty()) << c.name;
    EXPECT_TRUE(sent(kAsking).empty()) << c.name;
  }
}

// A path into an interface that is down (a client reconnecting), asked for on a plain
// interface: the request goes on over the other routes, and the answer of one stands in for
// the path and reaches the asker.
TEST_F(PathRequestTest, RequestForAPathIntoAnInterfaceThatIsDownGoesOnToTheOtherRoutes) {
  constexpr uint64_t kDown = 1, kAsking = 2, kOther = 3;
  state.transport_enabled = true;
  state.transport_identity_hash = hash16(0x7F);
  for (uint64_t id : {kDown, kAsking, kOther}) add(id).bitrate = kFastBitrate;
  // The flag is shared with the interface handle, so the test can take the interface down later
  // without touching the state.
  auto online = std::make_shared<std::atomic<bool>>(true);
  state.interfaces.at(kDown).online = online;
  const testing::Announcer announcer;
  const base::ByteVec raw = announcer.announce(testing::kStart - 60, {.hops = 1, .transport_id = hash16(0xE1)});
  const auto arrive = [&](const base::ByteVec& packet, uint64_t interface_id) {
    InboundFrame frame;
    frame.raw = base::Bytes(packet);
    frame.interface_id = interface_id;
    process_inbound_packet(state, std::move(frame));
  };
  arrive(raw, kDown);
  cache.insert_or_assign(*state.path_table.at(announcer.dest).packet_hash, base::Bytes(raw));
  // Removes the rebroadcast and drains the queues, so that every frame seen from here on comes
  // from the request or its answer.
  state.announce_table.clear();
  for (uint64_t id : {kDown, kAsking, kOther}) (void)sent(id);

  online->store(false);
  // The asking interface has the plain default mode, on which an unknown request would be ignored.
  // That the path's interface is down is what lets this one be passed on as a discovery request.
  receive(kAsking, announcer.dest, kTag);
  EXPECT_EQ(logs.count("ignoring unknown path request on non-discovery interface"), 0u);
  EXPECT_EQ(logs.count("forwarding path request on other interfaces"), 1u);
  ASSERT_EQ(sent(kOther).size(), 1u);
  EXPECT_TRUE(sent(kAsking).empty());
  ASSERT_TRUE(state.discovery_requests.contains(announcer.dest));

  // The other route's answer: the same emission, one hop further.
  wire::PacketHeader header = wire::parse_packet_header(raw)->header;
  // Only the header changes. The signed announce after it stays byte for byte the same, so this is
  // the same emission arriving by another route.
  header.context = wire::PacketContext::PathResponse;
  header.transport_id = hash16(0xE3);
  header.hops = 2;
  base::ByteVec copy = wire::pack_packet_header(header);
  base::append(copy, base::ByteSpan(raw).subspan(wire::parse_packet_header(raw)->header_len));
  arrive(copy, kOther);
  // Receipt adds a hop, so the new path has 3 against the 2 of the one held. It is taken although
  // it is longer, because the shorter one leads into the interface that is down.
  EXPECT_EQ(state.path_table.at(announcer.dest).interface_id, kOther);
  EXPECT_EQ(state.path_table.at(announcer.dest).hops, 3);
  auto relayed = sent(kAsking);
  // The recorded discovery request names `kAsking`, so the answer is relayed there as it arrives,
  // without a maintenance pass.
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(wire::parse_packet_header(relayed.front())->header.context, wire::PacketContext::PathResponse);
}

TEST_F(PathRequestTest, RequestForADestinationBehindALocalClientIsRemembered) {
  add(1);
  add(5, InterfaceRole::LocalClient);
  add(6, InterfaceRole::LocalClient);
  add_path(kDest, 5);
  receive(1, kDest, kTag);
  EXPECT_EQ(state.local_client_path_requests.at(kDest), 1u);

  state.local_client_path_requests.clear();
  // These requests carry different tags on purpose. A repeated tag from the same destination would
  // be dropped as a duplicate, and the map would be empty for the wrong reason.
  receive(6, kDest, base::ByteVec(4, 1));  // a local client's own request is not remembered
  EXPECT_TRUE(state.local_client_path_requests.empty());
  // The path now leads over an ordinary interface, so there is no client whose answer would have
  // to be sent back.
  add_path(kDest, 1);
  receive(1, kDest, base::ByteVec(4, 2));
  EXPECT_TRUE(state.local_client_path_requests.empty());
}

TEST_F(PathRequestTest, UnknownRequestOnADiscoveryInterfaceIsPassedOnOnce) {
  state.transport_enabled = true;
  add(1);
  add(2, InterfaceRole::Normal, InterfaceMode::Gateway).bitrate = 1'000'000;
  add(3).bitrate = 1'000'000;
  // An interface that does not send must be left out when the request is passed on.
  add(4).outbound = false;

  receive(2, kDest, kTag);
  EXPECT_EQ(logs.count("forwarding path request on other interfaces"), 1u);
  const DiscoveryRequest& waiting = state.discovery_requests.at(kDest);
  EXPECT_EQ(waiting.interface_id, 2u);
  EXPECT_EQ(waiting.deadline, testing::kStart + 15.0);
  EXPECT_TRUE(sent(2).empty());
  EXPECT_TRUE(sent(4).empty());
  for (uint64_t id : {1, 3}) {
    auto frames = sent(id);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(carries_tag(frames[0], kTag)) << "passed on with the asker's tag";
  }
  EXPECT_GT(state.interfaces.at(3).announce_allowed_at, testing::kStart);  // sent as recursive

  // A new tag gets past the duplicate check, but the destination already has a discovery request
  // waiting, so nothing more is sent and the first asker stays recorded.
  receive(2, kDest, base::ByteVec(8, 0x01));
  EXPECT_EQ(logs.count("not forwarding path request — discovery request is already waiting"), 1u);
  EXPECT_TRUE(sent(1).empty());
}

TEST_F(PathRequestTest, HowUnknownRequestsArePassedOn) {
  // `same_tag` tells the two ways of forwarding apart: a broadcast to other interfaces repeats the
  // asker's tag, while a request to a local client is sent without passing that tag along.
  struct Case {
    const char* name;
    bool transport_enabled;
    InterfaceRole asking_role;
    InterfaceMode asking_mode;
    bool recursive_prs;
    bool with_local_client;
    const char* event;
    std::vector<uint64_t> receivers;  // interfaces that get a request
    bool same_tag;
  };
  constexpr uint64_t kAsking = 1;
  // Being a discovery interface counts only with transport enabled and an asker that is not a
  // local client. A local client's request is broadcast even from a Gateway interface, and the
  // rest go to local clients or, if there are none, are ignored.
  const Case cases[] = {
      {"recursive_prs makes a discovery interface", true, InterfaceRole::Normal, InterfaceMode::Full, true, false,
       "forwarding path request on other interfaces", {2}, true},
      {"discovery interface without transport", false, InterfaceRole::Normal, InterfaceMode::Roaming, false,
       false, "ignoring unknown path request on non-discovery interface", {}, false},
      {"discovery interface without transport, local client", false, InterfaceRole::Normal,
       InterfaceMode::AccessPoint, false, true, "forwarding path request to local shared clients", {5}, false},
      {"from a local client", true, InterfaceRole::LocalClient, InterfaceMode::Gateway, false, false,
       "forwarding path request from local shared client", {2}, true},
      {"normal interface with a local client", true, InterfaceRole::Normal, InterfaceMode::Full, false, true,
       "forwarding path request to local shared clients", {5}, false},
      {"normal interface", true, InterfaceRole::Normal, InterfaceMode::Full, false, false,
       "ignoring unknown path request on non-discovery interface", {}, false},
  };
  for (const Case& c : cases) {
    reset();
    state.transport_enabled = c.transport_enabled;
    add(kAsking, c.asking_role, c.asking_mode).recursive_prs = c.recursive_prs;
    add(2).bitrate = 1'000'000;
    if (c.with_local_client) add(5, InterfaceRole::LocalClient);
    const size_t before = logs.count(c.event);

    receive(kAsking, kDest, kTag);

    EXPECT_EQ(logs.count(c.event), before + 1) << c.name;
    EXPECT_TRUE(sent(kAsking).empty()) << c.name;
    for (uint64_t id : {2, 5}) {
      auto frames = sent(id);
      const bool expected = std::find(c.receivers.begin(), c.receivers.end(), id) != c.receivers.end();
      ASSERT_EQ(frames.size(), expected ? 1u : 0u) << c.name << " interface " << id;
      if (!expected) continue;
      EXPECT_EQ(carries_tag(frames[0], kTag), c.same_tag) << c.name;
    }
  }
}

TEST_F(PathRequestTest, EgressLimitStopsTheSeventhRecursiveRequestWithinASecond) {
  state.transport_enabled = true;
  // Seven requests in 0.6 s would also trip the burst check on the asking interface. It is
  // switched off here so that the limit on the outgoing side is what stops the seventh.
  add(1, InterfaceRole::Normal, InterfaceMode::Gateway).ingress.ingress_control = false;
  InterfaceHandle& out = add(2);
  out.bitrate = kFastBitrate;
  out.ingress.egress_control = true;
  for (uint8_t i = 0; i < 7; ++i) {
    // Each request names another destination, since a second one for the same destination would be
    // held back by the waiting discovery request.
    receive(1, hash16(static_cast<uint8_t>(0x10 + i)), kTag);
    clock->advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(sent(2).size(), 6u);
  EXPECT_EQ(logs.count("skipping recursive path request — egress PR limit active"), 1u);
}

TEST_F(PathRequestTest, PathRequestBurstOnTheAskingInterfaceStopsPassingOn) {
  state.transport_enabled = true;
  add(1, InterfaceRole::Normal, InterfaceMode::Gateway);
  add(2).bitrate = 1'000'000;
  for (uint8_t i = 0; i < 5; ++i) {
    receive(1, hash16(static_cast<uint8_t>(0x10 + i)), kTag);
    clock->advance(std::chrono::milliseconds(100));
  }
  // Each request counts itself before the check. The first two are passed on, the third starts the
  // burst, and the last two fall within the hold time and are refused as well.
  EXPECT_EQ(logs.count("not forwarding recursive path request — ingress PR burst active"), 3u);
  EXPECT_TRUE(state.interfaces.at(1).ingress.pr_burst_active);
}

TEST_F(PathRequestTest, BurstStartsAboveTheThresholdAndEndsAfterTheHoldTime) {
  // The detector is driven directly, so the test pushes the arrivals that the handler would
  // otherwise note.
  IngressControl ic = new_ingress_control(*clock);
  auto arrivals = [&](int n, double spacing) {
    for (int i = 0; i < n; ++i) {
      ic.path_request_arrivals.push(clock->now_mono());
      clock->advance_seconds(spacing);
    }
  };
  arrivals(4, 0.25);  // 4 in 1 s on a new interface, above 3 per second
  EXPECT_TRUE(path_request_burst_active(ic, *clock));
  EXPECT_TRUE(ic.pr_burst_active);

  // The burst began when the check above ran, so 14.0 s have been held here and 15.1 s at the next
  // check. A low rate alone does not end a burst; the hold time must have passed too.
  clock->advance_seconds(14.0);
  EXPECT_TRUE(path_request_burst_active(ic, *clock));  // quiet, but not yet held for 15 s
  EXPECT_TRUE(ic.pr_burst_active);
  clock->advance_seconds(1.1);
  EXPECT_TRUE(path_request_burst_active(ic, *clock));  // the request that ends it is refused too
  EXPECT_FALSE(ic.pr_burst_active);
  EXPECT_FALSE(path_request_burst_active(ic, *clock));

  // `old` keeps its creation time while the clock moves on two hours, so it is judged by the
  // threshold for established interfaces. Assigning it also replaces the earlier arrivals and
  // burst state.
  IngressControl old = new_ingress_control(*clock);
  clock->advance_seconds(7200.0);
  ic = old;
  arrivals(5, 0.2);  // 5 per second: a burst only for a new interface
  EXPECT_FALSE(path_request_burst_active(ic, *clock));
  // With the control off the check returns before looking at the rate, so even arrivals 10 ms
  // apart start no burst.
  ic.ingress_control = false;
  arrivals(40, 0.01);
  EXPECT_FALSE(path_request_burst_active(ic, *clock));
}

}  // namespace path_requests_test
}  // namespace rns::transport
