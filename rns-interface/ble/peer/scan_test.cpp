/*
 * Checks the family cache, the scan cycle, the link-stability table and the reconnect tests
 * against fake BLE devices and a manual clock. Tests move time with advance(), and a scan that
 * gets past its start adds its 3 s window, which the expected ages include. The table-driven tests
 * build a new ScanBookkeeping for each row, so no cache entry or link count carries over. Limits
 * are probed from both sides, such as 59 s and 60 s for the cache.
 */
#include "rns-interface/ble/peer/scan.hpp"

#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/fake_ble_testing.hpp"

#include <gtest/gtest.h>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;
using testing::BleFixture;
using testing::FakeDevice;

constexpr const char* kScanTestAddress = "AA:BB:CC:DD:EE:01";

// `services` go into the advertised list and `data_keys` only into the service data, so a test can
// put a family in either place. An empty `rssi` makes a device without a signal strength.
std::shared_ptr<FakeDevice> scan_test_device(std::vector<Uuid> services, std::vector<Uuid> data_keys,
                                             std::optional<int16_t> rssi = -60) {
  auto device = std::make_shared<FakeDevice>();
  BlePeripheralProperties props{.local_name = "node", .services = std::move(services), .rssi = rssi};
  for (const auto& key : data_keys) props.service_data[key] = {0x01};
  device->properties = props;
  return device;
}

struct ScanBookkeeping : BleFixture {
  // This and the two tables below use the fixture's clock, so one advance() ages the cache, the
  // links and the reconnect records together.
  BleServiceFamilyCache cache{timers};
  LinkStabilityTable stability{timers};
  MeshTables tables{timers};

  // Runs one cycle to its end on an adapter made for this call. Devices and injected errors sit in
  // `world`, so they last from one scan to the next.
  MeshScanResult scan() {
    auto adapter = std::make_shared<testing::FakeAdapter>(&world);
    auto pending = start(scan_ble_mesh_cycle(*adapter, 3, cache, timers));
    return finish(pending);
  }
};

TEST(BleMeshScanTest, ServiceFamilyCacheHoldsAFamilyUnderSixtySeconds) {
  struct Case {
    base::MonoDuration age;
    uint8_t read;
    size_t left_after_expiry;
  };
  for (const Case& c : {Case{0s, kMeshFamilyB, 1}, Case{59s, kMeshFamilyB, 1}, Case{60s, kMeshFamilyUnknown, 0},
                        Case{600s, kMeshFamilyUnknown, 0}}) {
    ScanBookkeeping f;
    EXPECT_EQ(f.cache.cached("never"), kMeshFamilyUnknown);
    f.cache.store("K", kMeshFamilyB);
    f.timers.advance(c.age);
    // At 60 s the entry already reads as unknown although it is still in the map; only the
    // expire() below brings the size to 0.
    EXPECT_EQ(f.cache.cached("K"), c.read) << c.age.count();
    f.cache.expire();
    EXPECT_EQ(f.cache.size(), c.left_after_expiry) << c.age.count();
  }
}

TEST(BleMeshScanTest, ScanCycleClassifiesAdvertisementsByFamily) {
  struct Case {
    const char* name;
    std::vector<Uuid> services;
    std::vector<Uuid> data_keys;
    std::optional<int16_t> rssi;
    std::optional<ScannedMeshPeer> peer;
    uint8_t cached;
  };
  // With both families present the result is A even though B is listed first, so the order of the
  // services has no effect.
  const std::vector<Case> cases{
      {"family A listed", {kMeshServiceA}, {}, -50, ScannedMeshPeer{kScanTestAddress, -50, 0}, kMeshFamilyA},
      {"family B only in service data", {}, {kMeshServiceB}, -70, ScannedMeshPeer{kScanTestAddress, -70, 1},
       kMeshFamilyB},
      {"both families", {kMeshServiceB, kMeshServiceA}, {}, -40, ScannedMeshPeer{kScanTestAddress, -40, 0},
       kMeshFamilyA},
      {"no signal strength", {kMeshServiceA}, {}, std::nullopt, ScannedMeshPeer{kScanTestAddress, kNoRssi, 0},
       kMeshFamilyA},
      {"not a mesh node", {kNusService}, {kNusService}, -40, std::nullopt, kMeshFamilyUnknown},
  };
  for (const Case& c : cases) {
    ScanBookkeeping f;
    f.world.add(scan_test_device(c.services, c.data_keys, c.rssi));
    const auto scanned = f.scan();
    ASSERT_TRUE(scanned) << c.name;
    if (c.peer) {
      ASSERT_EQ(scanned->size(), 1u) << c.name;
      EXPECT_EQ(scanned->front(), *c.peer) << c.name;
    } else {
      EXPECT_TRUE(scanned->empty()) << c.name;
    }
    // The cache has to agree with the result, and stays unknown for a device that is no mesh node,
    // because the cycle stores only mesh families.
    EXPECT_EQ(f.cache.cached(kScanTestAddress), c.cached) << c.name;
  }
}

TEST(BleMeshScanTest, CachedFamilyCarriesASilentAdvertisementForSixtySeconds) {
  ScanBookkeeping f;
  auto device = f.world.add(scan_test_device({kMeshServiceB}, {}));
  ASSERT_EQ(f.scan()->size(), 1u);  // at 3 s
  // The device stays listed but names no service from here on, so only the cache can classify it.
  device->properties->services.clear();
  f.timers.advance(53s);  // this scan lists at 59 s
  // The window ends at 3 + 53 + 3 = 59 s, when the entry is 56 s old.
  auto later = f.scan();
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ(later->front().protocol, kMeshFamilyB);
  f.timers.advance(1s);  // 63 s: the entry of 3 s is gone
  // The entry is now 63 - 3 = 60 s old. Had the cache hit of the scan before renewed it, it would
  // be only 4 s old and the device would still be listed.
  EXPECT_TRUE(f.scan()->empty());
  EXPECT_EQ(f.cache.size(), 0u);
  // Family A after B replaces it.
  device->properties->services = {kMeshServiceA};
  EXPECT_EQ(f.scan()->front().protocol, kMeshFamilyA);
}

TEST(BleMeshScanTest, FailedScanStepsGiveTheirTextsAndLeaveTheCache) {
  ScanBookkeeping f;
  // Stored by hand, as the device advertises nothing, to show that neither failed step removes it.
  f.cache.store(kScanTestAddress, kMeshFamilyB);
  auto device = f.world.add(scan_test_device({}, {}));
  f.world.scan_error = "org.bluez.Error.NotReady";
  EXPECT_EQ(f.scan().error(), "Scan failed: org.bluez.Error.NotReady");
  f.world.scan_error.clear();
  f.world.list_error = "no objects";
  EXPECT_EQ(f.scan().error(), "Peripheral list failed: no objects");
  EXPECT_EQ(f.cache.cached(kScanTestAddress), kMeshFamilyB);
  // A peripheral whose properties cannot be read is skipped.
  f.world.list_error.clear();
  // The family stored above is still fresh, but a device that cannot be read is skipped before the
  // cache is asked.
  device->properties_fail = true;
  EXPECT_TRUE(f.scan()->empty());
}

TEST(BleMeshScanTest, BackoffAndReconnectInterestFollowCountsAndAges) {
  enum class Source { ShortLinks, Failures };
  struct Case {
    Source source;
    uint32_t count;
    base::MonoDuration age;
    bool backoff;
    bool wanted;
  };
  // `wanted` looks at the reconnect records alone, so it is false in the ShortLinks rows. In the
  // Failures rows it needs an age under 600 s and no backoff: three failures are held back at 299
  // s and wanted again at 300 s.
  const std::vector<Case> cases{
      {Source::ShortLinks, 3, 299s, true, false},  {Source::ShortLinks, 3, 300s, false, false},
      {Source::ShortLinks, 2, 1s, false, false},   {Source::Failures, 3, 299s, true, false},
      {Source::Failures, 3, 300s, false, true},    {Source::Failures, 2, 1s, false, true},
      {Source::Failures, 2, 600s, false, false},   {Source::Failures, 5, 450s, false, true},
      {Source::Failures, 5, 100s, true, false},    {Source::Failures, 0, 599s, false, true},
      {Source::Failures, 0, 600s, false, false},
  };
  for (const Case& c : cases) {
    ScanBookkeeping f;
    if (c.source == Source::ShortLinks) {
      for (uint32_t i = 0; i < c.count; ++i) {
        f.stability.link_up(kScanTestAddress);
        // One second is under the 20 s limit, so each round adds one short link. The age of the
        // row then runs from the last link_end().
        f.timers.advance(1s);
        f.stability.link_end(kScanTestAddress);
      }
    } else {
      f.tables.reconnect[kScanTestAddress] = ReconnectRecord{f.timers.now(), c.count};
    }
    f.timers.advance(c.age);
    const std::string row = std::to_string(c.count) + " at " + std::to_string(c.age.count());
    EXPECT_EQ(is_in_reconnect_backoff(f.stability, f.tables, kScanTestAddress, f.timers.now()), c.backoff) << row;
    // Backoff belongs to one address, so an address without any record stays free.
    EXPECT_FALSE(is_in_reconnect_backoff(f.stability, f.tables, "AA:BB:CC:DD:EE:02", f.timers.now()));
    EXPECT_EQ(has_wanted_reconnects(f.tables, f.timers.now()), c.wanted) << row;
  }
}

TEST(BleMeshScanTest, LinkEndsUnderTwentySecondsCountAsShort) {
  struct Case {
    base::MonoDuration lasted;
    uint32_t count_after;
  };
  for (const Case& c : {Case{0ms, 3}, Case{19900ms, 3}, Case{20s, 0}, Case{60s, 0}}) {
    ScanBookkeeping f;
    // Two links of no length bring the count to 2, so the third one decides: 19.9 s raises it to
    // 3, while 20 s clears it to 0.
    for (int i = 0; i < 2; ++i) {
      f.stability.link_up(kScanTestAddress);
      f.stability.link_end(kScanTestAddress);
    }
    f.stability.link_up(kScanTestAddress);
    f.timers.advance(c.lasted);
    f.stability.link_end(kScanTestAddress);
    auto entry = f.stability.entry(kScanTestAddress);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->short_link_count, c.count_after) << c.lasted.count();
    EXPECT_FALSE(entry->connected_since);
    EXPECT_EQ(entry->last_change, f.timers.now());
  }
  // An end without a recorded start resets; one for an unknown address adds nothing.
  ScanBookkeeping f;
  f.stability.link_up(kScanTestAddress);
  f.stability.link_end(kScanTestAddress);
  // The end before left a count of 1 and no start, so this one takes the branch that resets.
  f.stability.link_end(kScanTestAddress);
  EXPECT_EQ(f.stability.entry(kScanTestAddress)->short_link_count, 0u);
  f.stability.link_end("AA:BB:CC:DD:EE:09");
  EXPECT_EQ(f.stability.size(), 1u);
  // The age runs from the last link_end(): at 599 s the entry stays, and one second more reaches
  // the limit of 600 s.
  f.timers.advance(599s);
  f.stability.prune();
  EXPECT_EQ(f.stability.size(), 1u);
  f.timers.advance(1s);
  f.stability.prune();
  EXPECT_EQ(f.stability.size(), 0u);
}

}  // namespace
}  // namespace rns::iface::ble::peer
