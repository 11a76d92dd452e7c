#include "rns-transport/actor/cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rns-transport/actor/inbound_testing.hpp"

namespace rns::transport {
namespace cache_test {

using testing::Announcer;
using testing::hash16;
using testing::hash32;
using testing::kStart;
using testing::make_packet;
using testing::PacketSpec;

base::ByteVec cache_request(base::ByteVec payload, const Hash16& dest = hash16(0xCA)) {
  PacketSpec spec;
  spec.dest = dest;
  spec.context = wire::PacketContext::CacheRequest;
  spec.payload = std::move(payload);
  return make_packet(spec);
}

base::ByteVec bytes_of(const Hash32& h) { return base::ByteVec(h.begin(), h.end()); }

class CacheTest : public testing::InboundTest {
 protected:
  CacheTest() {
    add(1);
    add(2);
  }

  // Runs the handler with the test's announces in the cache's memory (there is no storage
  // folder to read others from).
  void request(const base::ByteVec& raw) {
    auto parsed = wire::parse_packet_header(raw);
    ASSERT_TRUE(parsed);
    state.announce_cache.in_memory.clear();
    for (const auto& [hash, announce] : cached) state.announce_cache.in_memory.emplace(hash, base::Bytes(announce));
    handle_cache_request(state, base::Bytes(raw), parsed->header);
  }

  size_t queued(uint64_t id) { return state.interfaces.at(id).announce_queue.size(); }

  // A path entry made by `announcer`'s announce, which the cache holds under `packet_hash`.
  PathEntry& cache_announce(const base::ByteVec& announce, uint8_t hops = 2) {
    cached.insert_or_assign(packet_hash, announce);
    return add_path(announcer.dest, 1, hops, std::nullopt, packet_hash);
  }

  Announcer announcer;
  Hash32 packet_hash = hash32(0xA5);
  std::map<Hash32, base::ByteVec> cached;
};

TEST_F(CacheTest, UnanswerableRequestsEndWithTheirTraceEvent) {
  const base::ByteVec too_many_hops = announcer.announce(kStart, {.hops = 128});
  struct Case {
    const char* name;
    base::ByteVec payload;
    bool path_entry;
    std::optional<base::ByteVec> cached_announce;
    const char* event;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"31 bytes", base::ByteVec(31, 0xA5), true, announcer.announce(kStart),
       "cache request: payload is not 32 bytes (expected packet hash), ignoring", "len=31"},
      {"33 bytes", base::ByteVec(33, 0xA5), true, announcer.announce(kStart),
       "cache request: payload is not 32 bytes (expected packet hash), ignoring", "len=33"},
      {"no path entry", bytes_of(packet_hash), false, announcer.announce(kStart),
       "cache request miss — no path entry with matching packet hash", "hash="},
      {"nothing cached", bytes_of(packet_hash), true, std::nullopt,
       "cache request: path entry found but no cached announce on disk", "dest="},
      {"cached with 128 hops", bytes_of(packet_hash), true, too_many_hops,
       "cache request: cached announce failed to parse, treating as miss", "dest="},
      {"cached garbage", bytes_of(packet_hash), true, base::ByteVec(5, 0x00),
       "cache request: cached announce failed to parse, treating as miss", "dest="},
  };
  enable_transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.path_table.clear();
    cached.clear();
    if (c.path_entry) add_path(announcer.dest, 1, 1, std::nullopt, packet_hash);
    if (c.cached_announce) cached.insert_or_assign(packet_hash, *c.cached_announce);
    const size_t before = logs.count(c.event);

    request(cache_request(c.payload));

    auto events = records(c.event);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_NE(events.back().text.find(c.field), std::string::npos) << events.back().text;
    EXPECT_EQ(logs.count("cache request hit — replaying cached announce"), 0u);
    EXPECT_EQ(queued(1) + queued(2), 0u);
  }
}

TEST_F(CacheTest, HitReplaysTheCachedAnnounceOnEveryAllowedInterface) {
  enable_transport();
  const base::ByteVec announce = announcer.announce(kStart, {.hops = 3});
  cache_announce(announce, 4);

  request(cache_request(bytes_of(packet_hash)));

  auto hits = records("cache request hit — replaying cached announce");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].level, base::log::Level::debug);
  EXPECT_NE(hits[0].text.find("hops=4"), std::string::npos) << hits[0].text;
  for (uint64_t id : {1u, 2u}) {
    const auto& queue = state.interfaces.at(id).announce_queue;
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().packet.to_vec(), announce);
    EXPECT_EQ(queue.front().destination_hash, announcer.dest);
    EXPECT_EQ(queue.front().hops, 3);
  }
}

TEST_F(CacheTest, ExpiredPathEntryStillCountsAsHit) {
  enable_transport();
  cache_announce(announcer.announce(kStart)).expires = kStart - 1;
  request(cache_request(bytes_of(packet_hash)));
  EXPECT_EQ(logs.count("cache request hit — replaying cached announce"), 1u);
}

TEST_F(CacheTest, HitWithTransportOffIsLoggedButNothingIsSent) {
  cache_announce(announcer.announce(kStart));
  request(cache_request(bytes_of(packet_hash)));
  EXPECT_EQ(logs.count("cache request hit — replaying cached announce"), 1u);
  EXPECT_EQ(queued(1) + queued(2), 0u);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_TRUE(sent(2).empty());
}

TEST_F(CacheTest, ReceivedMissWithTransportOffSendsNothing) {
  const Hash16 local = hash16(0xCA);
  auto rx = register_destination(local);
  receive(cache_request(bytes_of(packet_hash), local), 1);
  EXPECT_EQ(logs.count("cache request miss — no path entry with matching packet hash"), 1u);
  EXPECT_TRUE(events(rx).empty());  // not delivered as data either
  EXPECT_EQ(queued(1) + queued(2), 0u);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_TRUE(sent(2).empty());
}

}  // namespace cache_test
}  // namespace rns::transport
