/*
 * Drives run_ble_peer_link against a fake device on hand-moved time and checks what a link leaves
 * behind. The fixture first makes the entries that the clean-up must later remove, then start()
 * launches the coroutine and lets it open its notification stream. Tests feed that stream through
 * notify(), move the clock with ble.pass(), and read the outcome from the inbox, the event
 * channel, the captured log and the device's recorded writes. The link and the fixture share
 * `alive`, `tables` and `mesh`, so a test can end a link from outside by changing them.
 */
#include "rns-interface/ble/peer/peer_link.hpp"

#include "base/log.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/peer/fragment.hpp"
#include "rns-interface/ble/peer/mesh_testing.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/rnode/fake_ble_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;

constexpr const char* kLinkTestAddress = "AA:BB:CC:DD:EE:01";
// The writers table is keyed by this prefixed form, while the registry, reconnect, identity and
// echo entries use the bare address; mixing the two would make a lookup miss.
constexpr const char* kLinkTestKey = "central:AA:BB:CC:DD:EE:01";

// A signed announce of a fresh identity, and its destination in hexadecimal.
std::pair<base::ByteVec, std::string> link_test_announce() {
  // A new identity per call gives each call another destination, so two announces from here can
  // stand for two different nodes.
  const auto id = rns::identity::identity_generate();
  return {testing::mesh_test_announce(id), testing::mesh_test_destination_hex(id)};
}

// One central-side link to a fake peer, with the entries the central makes at link-up.
struct PeerLinkFixture {
  testing::BleFixture ble;  // first: its io_context goes last
  MeshContext mesh{{}, ble.timers};
  MeshTablesPtr tables = std::make_shared<MeshTables>(ble.timers);
  std::shared_ptr<FakeDevice> device = ble.world.add();
  BlePeripheralPtr handle = std::make_shared<testing::FakePeripheral>(&ble.world, device);
  SharedFlag alive = new_flag(true);
  // Holds 64 commands, so a test that sends more must drain it with delivered() along the way.
  std::pair<base::Sender<transport::TransportCommand>, base::Receiver<transport::TransportCommand>> inbox =
      base::channel<transport::TransportCommand>(64);
  std::pair<base::Sender<BlePeerEvent>, base::Receiver<BlePeerEvent>> events = base::channel<BlePeerEvent>(64);
  std::pair<base::Sender<base::Bytes>, base::Receiver<base::Bytes>> writer = base::channel<base::Bytes>(4);
  base::log::Capture logs;
  std::optional<base::async_test::Pending<void>> link;

  // Puts in place the state of a link that is already up: a running mesh, a writer entry, a
  // registered handle and a link-up stamp. The clean-up tests measure against these entries, and
  // the stamp is what a link's length is counted from.
  PeerLinkFixture() {
    device->rx_uuid = kMeshRxA;
    device->connected = true;
    mesh.set_running(true);
    mesh.install_event_sender(events.first);
    tables->writers.insert(kLinkTestKey, writer.first);
    mesh.add_connected_peripheral(kLinkTestAddress, handle);
    mesh.link_stability().link_up(kLinkTestAddress);
  }
  // Ends a link that is still running before the members go, because its context holds a plain
  // pointer to `mesh`. Clearing the flags does not wake the link; it looks at them after its
  // current wait, so time moves on by 16 s, one more than the longest wait of 15 s.
  ~PeerLinkFixture() {
    mesh.set_running(false);
    alive->store(false);
    if (link && !link->ready()) ble.pass(kBleKeepaliveInterval + 1s);
  }

  void start() {
    BlePeerLinkContext context{.address = kLinkTestAddress,
                               .peripheral = handle,
                               .rx = {.uuid = kMeshRxA, .service = kMeshServiceA},
                               .tx = {.uuid = kMeshTxA, .service = kMeshServiceA},
                               .writer_key = kLinkTestKey,
                               .alive = alive,
                               .interface_id = 9,
                               .inbox = inbox.first,
                               .rx_bytes = new_counter(),
                               .tables = tables,
                               .mesh = &mesh};
    link = ble.start(run_ble_peer_link(std::move(context)));
    // Lets the coroutine run up to its first wait, so the device's notify sender exists before a
    // test calls notify().
    base::async_test::run_ready(ble.io);
  }
  // The assertions end this helper, not the calling test: after a failure here the test goes on,
  // already marked as failed.
  void notify(base::ByteVec value, const Uuid& uuid = kMeshTxA) {
    ASSERT_TRUE(device->notify);
    ASSERT_TRUE(device->notify->try_send(BleNotification{uuid, std::move(value)}));
    base::async_test::run_ready(ble.io);
  }
  void notify_packet(const base::ByteVec& packet) {
    for (auto& frame : fragment_ble_packet(packet, kBleWriteFrame)) notify(std::move(frame));
  }
  // Empties the inbox: a second call returns just what came since the first, and commands other
  // than Inbound are dropped.
  std::vector<base::ByteVec> delivered() {
    std::vector<base::ByteVec> out;
    while (auto command = inbox.second.try_recv())
      if (auto* inbound = std::get_if<transport::cmd::Inbound>(&*command)) out.push_back(inbound->frame.raw.to_vec());
    return out;
  }
  std::vector<BlePeerEvent> taken_events() {
    std::vector<BlePeerEvent> out;
    while (auto event = events.second.try_recv()) out.push_back(std::move(*event));
    return out;
  }
  // Counts writes that are exactly the one keepalive byte. Comparing the result with the number of
  // all writes shows whether anything else was sent.
  size_t keepalives() const {
    return std::ranges::count(device->writes, base::ByteVec{kBleKeepalive});
  }
  // Selects by the exact message but returns the full text, where fields such as "missed=1" can be
  // searched.
  std::vector<std::string> lines(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.message == message) out.push_back(r.text);
    return out;
  }
  bool ended() { return link && link->ready(); }
};

TEST(BlePeerLinkTest, KeepalivesGoOnlyToASilentPeer) {
  struct Case {
    const char* name;
    base::MonoDuration notify_every;  // zero: silent
    size_t keepalives;
  };
  for (const Case& c : {Case{"talking every 5 s", 5s, 0}, Case{"talking every 14.9 s", 14900ms, 0},
                        Case{"silent", 0s, 4}}) {
    PeerLinkFixture f;
    f.start();
    if (c.notify_every > 0s) {
      // Six rounds of 14.9 s make 89.4 s, far beyond one interval, yet no keepalive is due because
      // each notification restarts the 15 s wait. The peer's own keepalive byte is enough to do
      // so.
      for (int i = 0; i < 6; ++i) {
        f.ble.pass(c.notify_every);
        f.notify({kBleKeepalive});
      }
    } else {
      f.ble.pass(60s);  // writes at 15, 30, 45 and 60 s
    }
    EXPECT_EQ(f.keepalives(), c.keepalives) << c.name;
    EXPECT_EQ(f.device->writes.size(), c.keepalives) << c.name;
    EXPECT_FALSE(f.ended()) << c.name;
    EXPECT_TRUE(f.alive->load()) << c.name;
  }
}

TEST(BlePeerLinkTest, ThreeFailedKeepalivesEndTheLinkWithItsCleanUp) {
  PeerLinkFixture f;
  f.device->writes_before_failure = 0;
  f.start();
  // Failures fall at 15 s and 30 s, so 44 s shows two; the further 2 s cross 45 s, where the third
  // one ends the link.
  f.ble.pass(44s);
  EXPECT_FALSE(f.ended());
  EXPECT_EQ(f.lines("keepalive write failed").size(), 2u);
  f.ble.pass(2s);
  ASSERT_TRUE(f.ended());
  const auto failed = f.lines("keepalive write failed");
  ASSERT_EQ(failed.size(), 3u);
  for (size_t i = 0; i < failed.size(); ++i)
    EXPECT_NE(failed[i].find("missed=" + std::to_string(i + 1)), std::string::npos) << failed[i];
  EXPECT_EQ(f.lines("BLE mesh peer keepalive timeout, disconnecting").size(), 1u);
  EXPECT_FALSE(f.alive->load());
  // Clean-up: disconnected, out of the registries, stamped for reconnection, reported.
  EXPECT_FALSE(f.device->connected);
  EXPECT_TRUE(f.mesh.take_connected_peripherals().empty());
  EXPECT_EQ(f.tables->writers.size(), 0u);
  {
    std::lock_guard lock(f.tables->reconnect_mutex);
    ASSERT_TRUE(f.tables->reconnect.contains(kLinkTestAddress));
    // The clock stands at 46 s and the link ended at 45 s, hence the one second of difference: the
    // stamp is the time of the end, not of the check.
    EXPECT_EQ(f.tables->reconnect[kLinkTestAddress].time, f.ble.timers.now() - 1s);
    EXPECT_EQ(f.tables->reconnect[kLinkTestAddress].count, 0u);
  }
  const auto events = f.taken_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* gone = std::get_if<peer_event::Disconnected>(&events[0]);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->address, kLinkTestAddress);
  EXPECT_EQ(gone->reason, "central disconnect");
  EXPECT_EQ(f.lines("BLE mesh peer disconnected and cleaned up").size(), 1u);
}

TEST(BlePeerLinkTest, AnyNotificationClearsTheMissedCount) {
  PeerLinkFixture f;
  f.device->writes_before_failure = 0;
  f.start();
  f.ble.pass(31s);
  ASSERT_EQ(f.lines("keepalive write failed").size(), 2u);
  // Arrives at 31 s, after misses at 15 s and 30 s. The next keepalive is then due at 46 s, and
  // its failure counts as the first again; without the reset it would be the third and end the
  // link.
  f.notify({kBleKeepalive});
  f.ble.pass(15s);
  const auto failed = f.lines("keepalive write failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_NE(failed[2].find("missed=1"), std::string::npos) << failed[2];
  // A successful keepalive after a miss is logged as recovered.
  f.device->writes_before_failure = -1;
  f.ble.pass(15s);
  EXPECT_EQ(f.lines("keepalive recovered after misses").size(), 1u);
  EXPECT_FALSE(f.ended());
}

TEST(BlePeerLinkTest, InboundFramesReachTheTransportAndTheFirstOwnAnnounceNamesThePeer) {
  PeerLinkFixture f;
  f.start();
  const auto [announce, destination] = link_test_announce();
  const auto [second, second_destination] = link_test_announce();
  const auto far = rns::identity::identity_generate();
  const base::ByteVec relayed = testing::mesh_test_announce(far, 1);
  const base::ByteVec unparsable{0xFF};
  f.notify({kBleKeepalive});
  f.notify({});
  f.notify({0x42, 0x42}, kMeshTxB);  // another characteristic
  // Sent ahead of the peer's own announce on purpose of the check: were a relayed announce able to
  // name the peer, the single event below would carry the wrong destination.
  f.notify_packet(relayed);          // a far node's, passed on by the peer
  f.notify_packet(announce);
  f.notify_packet(second);
  f.notify(unparsable);
  const auto packets = f.delivered();
  // Seven steps give four packets: the keepalive, the empty value and the other characteristic's
  // value are swallowed, while the unparsable byte is passed on unchanged.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0], relayed);
  EXPECT_EQ(packets[1], announce);
  EXPECT_EQ(packets[2], second);
  EXPECT_EQ(packets[3], unparsable);
  const auto events = f.taken_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* resolved = std::get_if<peer_event::IdentityResolved>(&events[0]);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->address, kLinkTestAddress);
  EXPECT_EQ(resolved->identity, destination);
  EXPECT_FALSE(resolved->confirmed) << "an announce proves nothing of who passed it on";
  {
    std::shared_lock lock(f.tables->identities_mutex);
    EXPECT_EQ(f.tables->identities.at(kLinkTestAddress), destination);
  }
  // Recorded as the peer's, so the writers never send them back to it.
  EXPECT_TRUE(f.tables->sources.is_echo(kLinkTestAddress, announce));
  // Echo records are kept per address, so the same announce is no echo for another peer.
  EXPECT_FALSE(f.tables->sources.is_echo("AA:BB:CC:DD:EE:02", announce));
}

TEST(BlePeerLinkTest, EndsAndItsLengthsCountInTheStabilityTable) {
  enum class End { StreamEnds, RunningCleared, AliveCleared };
  struct Case {
    End end;
    base::MonoDuration after;
    uint32_t short_links;
  };
  for (const Case& c : {Case{End::StreamEnds, 10s, 1}, Case{End::StreamEnds, 60s, 0},
                        Case{End::RunningCleared, 10s, 1}, Case{End::AliveCleared, 60s, 0}}) {
    PeerLinkFixture f;
    f.start();
    f.ble.pass(c.after);
    if (c.end == End::StreamEnds) {
      // Dropping the sender closes the stream, which wakes the link at once; 50 ms suffice, with
      // no keepalive in between.
      f.device->notify.reset();
      f.ble.pass(50ms);
    } else {
      (c.end == End::RunningCleared ? f.mesh.set_running(false) : f.alive->store(false));
      // With `alive` cleared at 60 s, four keepalives have gone out and the fifth at 75 s precedes
      // the end. With running cleared at 10 s, the first one at 15 s does.
      const size_t before = f.keepalives();
      f.ble.run_until([&] { return f.ended(); }, kBleKeepaliveInterval + 1s);
      // Found at the check that follows the next keepalive.
      EXPECT_EQ(f.keepalives(), before + 1);
    }
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(f.mesh.link_stability().entry(kLinkTestAddress)->short_link_count, c.short_links);
    EXPECT_EQ(f.tables->writers.size(), 0u);
    EXPECT_EQ(f.taken_events().size(), 1u);
  }
}

TEST(BlePeerLinkTest, NotificationsAtOneKilohertzKeepTheLinkQuietAndTheMemoryBounded) {
  PeerLinkFixture f;
  f.start();
  // Forty seconds of a notification every millisecond, taken ten at a time: mostly whole packets,
  // every tenth the first fragment of a packet whose rest never comes.
  size_t sent = 0, delivered = 0, most_sources = 0;
  for (uint32_t ms = 0; ms < 40'000; ++ms) {
    if (ms % 10 == 9) {
      // Totals run from 2 to 64, so none describes a packet complete in a single frame: ms 9 gives
      // 11, ms 69 gives 8.
      const uint16_t total = static_cast<uint16_t>(2 + ms % 63);
      ASSERT_TRUE(f.device->notify->try_send(BleNotification{
          kMeshTxA, {static_cast<uint8_t>(BleFragmentKind::Start), 0, 0, static_cast<uint8_t>(total >> 8),
                     static_cast<uint8_t>(total), 0xEE}}));
      // Runs the link after every tenth notification, so at most nine packets wait in the 64-slot
      // inbox before they are drained.
      base::async_test::run_ready(f.ble.io);
      delivered += f.delivered().size();
      most_sources = std::max(most_sources, f.tables->sources.size());
      f.ble.timers.advance(10ms);
    } else {
      base::ByteVec packet{0x10, 0, 0, 0, 0, 0x42};
      // Writes the counter into bytes 1 to 4, which makes every packet different; equal packets
      // would not show how the source table grows. The byte order does not matter here.
      std::memcpy(packet.data() + 1, &ms, sizeof ms);
      ASSERT_TRUE(f.device->notify->try_send(BleNotification{kMeshTxA, std::move(packet)}));
      ++sent;
    }
  }
  base::async_test::run_ready(f.ble.io);
  delivered += f.delivered().size();
  EXPECT_EQ(delivered, sent);
  EXPECT_EQ(f.keepalives(), 0u);
  EXPECT_FALSE(f.ended());
  EXPECT_TRUE(f.alive->load());
  // What arrived in the last 30 s (900 packets a second), and at most a second more before a sweep.
  EXPECT_GE(most_sources, 30u * 900 - 10);
  // The bounds are 26,990 and 27,910 entries. As 36,000 packets are sent in total, staying under
  // the upper one proves that old entries are dropped.
  EXPECT_LE(most_sources, 31u * 900 + 10);
}

TEST(BlePeerLinkTest, ALinkSupersededByANewerOneLeavesItsEntriesAlone) {
  PeerLinkFixture f;
  f.start();
  // A second handle on the same device: if the old link disconnected its peripheral on the way
  // out, the newer link would lose its connection too.
  auto newer = std::make_shared<testing::FakePeripheral>(&f.ble.world, f.device);
  f.mesh.add_connected_peripheral(kLinkTestAddress, newer);
  f.device->notify.reset();
  f.ble.pass(50ms);
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.lines("BLE mesh peer link superseded by a newer link").size(), 1u);
  EXPECT_TRUE(f.device->connected);
  EXPECT_EQ(f.mesh.connected_peripheral(kLinkTestAddress), newer);
  EXPECT_EQ(f.tables->writers.size(), 1u);
  EXPECT_TRUE(f.taken_events().empty());
}

TEST(BlePeerLinkTest, AStreamThatCannotOpenClearsAliveWithoutCleanUp) {
  PeerLinkFixture f;
  // Must be set before start(), which is when the link opens its stream.
  f.device->stream_error = "Not connected";
  f.start();
  ASSERT_TRUE(f.ended());
  EXPECT_FALSE(f.alive->load());
  EXPECT_EQ(f.tables->writers.size(), 1u);
  EXPECT_TRUE(f.taken_events().empty());
  EXPECT_EQ(f.lines("BLE mesh notification stream failed").size(), 1u);
}

}  // namespace
}  // namespace rns::iface::ble::peer
