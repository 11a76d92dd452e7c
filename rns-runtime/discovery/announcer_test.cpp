/*
 * Runs the announcer on manual time, with a fake stamp scheme and an inbox that the test itself
 * empties in place of a transport. The rig starts the loop, moves time forward and collects the
 * queued packets, which the tests pass to the discovery receiver to show that both sides agree on
 * the format. The record encoding and the stamper also have tests of their own. The loop must be
 * waiting on its timer before the inbox is read, or packets of the current tick could be missed.
 */
#include "rns-runtime/discovery/announcer.hpp"
#include "rns-runtime/discovery/testing.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "base/async_testing.hpp"
#include "base/blocking_pool.hpp"
#include "base/sync/channel.hpp"
#include "base/msgpack/reader.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/discovery/receiver.hpp"
#include "rns-wire/packet.hpp"

namespace rns::runtime {
namespace discovery_announcer_test {

using namespace std::chrono_literals;
using transport::discovery::DiscoveredInterface;
using transport::discovery::kDiscoveryAspect;

using discovery_testing::HashStamps;
using discovery_testing::kFakeStampValue;
using discovery_testing::received_from;

// Settings that are announced and accepted as they stand; the tests change one property to make an
// entry fail. The stamp cost equals the value the rig's receiver requires.
InterfaceDiscoverySettings tcp_server(std::string name, uint16_t port) {
  InterfaceDiscoverySettings s;
  s.interface_type = "TCPServerInterface";
  s.name = std::move(name);
  s.reachable_on = "192.0.2.10";
  s.port = port;
  s.stamp_value = kFakeStampValue;
  s.latitude = 52.5;
  return s;
}

class AnnouncerRig : public ::testing::Test {
 protected:
  // The clock is taken from the timers, so one advance moves both the loop's wake-up and the time
  // against which intervals are measured.
  DiscoveryAnnouncerContext context(SharedIdentity network = nullptr) {
    return DiscoveryAnnouncerContext{.inbox = inbox_tx,
                                     .shutdown = shutdown,
                                     .identity = instance,
                                     .network_identity = std::move(network),
                                     .stamper = std::make_shared<DiscoveryStamper>(stamps, pool),
                                     .timers = &timers,
                                     .clock = timers.clock()};
  }
  // Starts the announcer and runs it until it waits for its next tick.
  base::async_test::Pending<void> start(std::vector<std::pair<InterfaceDiscoverySettings, uint64_t>> registrations,
                                        SharedIdentity network = nullptr) {
    auto task = base::async_test::start(ctx, run_discovery_announcer(context(std::move(network)), std::move(registrations)));
    EXPECT_TRUE(settle());
    return task;
  }
  // The single sleeper is the loop's deadline between ticks, so once it is there the tick's
  // packets are all queued. Anything else sleeping on these timers would break this test for
  // idleness.
  bool settle() {
    return base::async_test::run_until(ctx, [&] { return timers.sleepers() == 1; });
  }
  // A jump across many periods gives one tick, not several, because the loop sets its next
  // deadline only after it has woken and done its work.
  void advance(base::MonoDuration d) {
    timers.advance(d);
    EXPECT_TRUE(settle());
  }
  // Empties the inbox without waiting. Registrations go to the registered list and packets are
  // returned, so a second call gives only what was queued since the first.
  std::vector<transport::OutboundPacket> sent() {
    std::vector<transport::OutboundPacket> out;
    while (auto command = inbox_rx.try_recv()) {
      if (auto* registration = std::get_if<transport::cmd::RegisterDestination>(&*command)) {
        registered.push_back(registration->destination_hash);
        continue;
      }
      // Any command other than a registration or an outbound packet throws here and fails the
      // test.
      out.push_back(std::get<transport::cmd::Outbound>(*command).packet);
    }
    return out;
  }
  transport::discovery::DiscoveryReceiverConfig receiver(SharedIdentity network = nullptr) {
    transport::discovery::DiscoveryReceiverConfig config;
    // The receiver checks stamps with the same scheme that made them; with another one the
    // announces would be refused.
    config.stamp_provider = stamps;
    config.store_dir = store.path();
    config.network_identity = std::move(network);
    config.required_value = kFakeStampValue;
    config.clock = timers.clock();
    return config;
  }

  asio::io_context ctx;
  base::BlockingPool pool{1};
  base::ManualTimers timers;
  base::ShutdownSignal shutdown;
  std::shared_ptr<HashStamps> stamps = std::make_shared<HashStamps>();
  SharedIdentity instance = std::make_shared<const identity::Identity>(identity::identity_generate());
  base::TempDir store{"discovery_announcer_test"};
  std::pair<transport::TransportInbox, base::Receiver<transport::TransportCommand>> inbox =
      base::channel<transport::TransportCommand>(64);
  // Names for the two halves of the pair, since a class member cannot be a structured binding.
  // They must be declared after the pair they refer to.
  transport::TransportInbox& inbox_tx = inbox.first;
  base::Receiver<transport::TransportCommand>& inbox_rx = inbox.second;
  std::vector<base::Hash16> registered;  // destinations the announcer registered, in order

  // Runs before any member is destroyed, so no job on the pool can outlive the stamps it uses.
  ~AnnouncerRig() override { pool.join(); }
};

TEST(DiscoveryRecord, KeysComeInTheReceiversOrderAndDecodeBack) {
  const base::Hash16 transport_id = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  InterfaceDiscoverySettings bare;
  bare.interface_type = "BackboneInterface";
  bare.name = "bare";
  InterfaceDiscoverySettings full = bare;
  full.interface_type = "RNodeInterface";
  full.reachable_on = "node.example";
  full.port = 4242;
  full.ifac_netname = "net";
  full.ifac_netkey = "key";
  full.frequency = 868'000'000;
  full.bandwidth = 125'000;
  full.spreading_factor = 8;
  full.coding_rate = 5;
  full.modulation = "lora";
  full.channel = 3;
  struct Case {
    const char* label;
    InterfaceDiscoverySettings settings;
    std::vector<uint64_t> keys;
    // The first bytes of the record. Seven entries fit the one-byte map header, 0x80 | 7 = 0x87.
    // All ten optional values make 17, above the limit of 15, so the header becomes 0xDE with the
    // 16-bit count 0x0011.
    std::vector<uint8_t> header;
  };
  const std::vector<Case> cases = {
      {"no optional values", bare, {0, 1, 254, 255, 3, 4, 5}, {0x87}},
      {"every optional value", full, {0, 1, 254, 255, 3, 4, 5, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {0xDE, 0x00, 0x11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::ByteVec record = encode_discovery_record(c.settings, transport_id);
    ASSERT_TRUE(std::equal(c.header.begin(), c.header.end(), record.begin()));

    auto decoded = base::DecodedValue::parse(record);
    ASSERT_TRUE(decoded);
    const auto& map = decoded->root().via.map;
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < map.size; ++i) keys.push_back(map.ptr[i].key.via.u64);
    EXPECT_EQ(keys, c.keys);
    // Whole-number coordinates stay float 64.
    EXPECT_EQ(map.ptr[4].val.type, msgpack::type::FLOAT64);

    // Key 254 is above 127 and needs the uint 8 form, 0xCC 0xFE. The value is binary, 0xC4, with
    // length 0x10 for 16 bytes, followed by the id itself.
    base::ByteVec id_entry = {0xCC, 0xFE, 0xC4, 0x10};
    id_entry.insert(id_entry.end(), transport_id.begin(), transport_id.end());
    EXPECT_NE(std::search(record.begin(), record.end(), id_entry.begin(), id_entry.end()), record.end());

    auto info = transport::discovery::decode_discovery_info(record);
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->type, c.settings.interface_type);
    EXPECT_EQ(info->transport_id, transport_id);
    // These compare optionals, so the bare case also shows that values left out come back unset.
    EXPECT_EQ(info->reachable_on, c.settings.reachable_on);
    EXPECT_EQ(info->port, c.settings.port);
    EXPECT_EQ(info->ifac_netkey, c.settings.ifac_netkey);
    EXPECT_EQ(info->sf, c.settings.spreading_factor);
    EXPECT_EQ(info->channel, c.settings.channel);
  }
}

TEST_F(AnnouncerRig, StamperSearchesOnTheBlockingPool) {
  DiscoveryStamper stamper(stamps, pool);
  const base::Hash32 info_hash = crypto::full_hash(base::as_span(std::string_view("record")));

  auto free_stamp = base::async_test::run_to_end(ctx, stamper.generate(info_hash, 0));
  EXPECT_EQ(free_stamp, base::ByteVec(32, 0));
  EXPECT_EQ(stamps->searches, 0);

  auto stamp = base::async_test::run_to_end(ctx, stamper.generate(info_hash, 8));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamps->searches, 1);
  // The test thread is the one running the io context, so a different thread id shows that the
  // search did not block it.
  EXPECT_NE(stamps->search_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(base::async_test::run_to_end(ctx, stamper.value(info_hash, *stamp)), kFakeStampValue);
  EXPECT_EQ(base::async_test::run_to_end(ctx, stamper.value(info_hash, base::ByteVec(31, 0))), 0);
  EXPECT_TRUE(stamper.validate(info_hash, *stamp, 8));
  // The stamp that has just passed fails once its last byte is cut off, while at cost 0 not even
  // an empty one is refused.
  EXPECT_FALSE(stamper.validate(info_hash, base::ByteSpan(*stamp).first(31), 8));
  EXPECT_TRUE(stamper.validate(info_hash, {}, 0));
}

TEST_F(AnnouncerRig, EachInterfaceIsAnnouncedOncePerIntervalAndAcceptedByTheReceiver) {
  InterfaceDiscoverySettings auto_iface = tcp_server("auto", 1);
  auto_iface.interface_type = "AutoInterface";
  InterfaceDiscoverySettings disabled = tcp_server("off", 2);
  disabled.enabled = false;
  // Five registrations make four entries, because the second one with id 2 replaces the first. The
  // AutoInterface type and the disabled entry are skipped, which leaves two announces.
  auto task = start({{tcp_server("first", 4242), 1},
                     {tcp_server("replaced", 1), 2},
                     {tcp_server("second", 4243), 2},
                     {auto_iface, 3},
                     {disabled, 4}});

  auto first = sent();
  ASSERT_EQ(first.size(), 2u);
  const base::Hash16 destination = identity::destination_hash(kDiscoveryAspect, instance->hash());
  auto config = receiver();
  std::vector<std::string> names;
  for (const auto& packet : first) {
    auto announce = received_from(packet);
    EXPECT_EQ(packet.destination_hash, destination);
    // The leading flags byte is zero when neither encryption nor the runtime flag is asked for.
    ASSERT_EQ(announce.app_data->at(0), 0x00);
    ASSERT_TRUE(transport::discovery::process_discovery_announce(config, announce));
  }
  auto stored = transport::discovery::load_discovered_interfaces(store.path(), std::nullopt, *timers.clock());
  ASSERT_TRUE(stored);
  for (const auto& record : *stored) {
    names.push_back(record.name);
    EXPECT_EQ(record.transport_id, instance->hash());
    EXPECT_EQ(record.value, kFakeStampValue);
  }
  // Sorted so that the check does not depend on the order in which the store lists its records.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));

  advance(kDiscoveryAnnouncerPeriod);
  EXPECT_TRUE(sent().empty());
  // Together with the period above this adds up to exactly one interval since the first announce.
  // An entry is held back only while the interval is greater than the time passed, so equality
  // makes it due.
  advance(std::chrono::seconds(kDefaultDiscoveryAnnounceInterval) - kDiscoveryAnnouncerPeriod);
  EXPECT_EQ(sent().size(), 2u);
  // The unchanged records reuse their stamps.
  EXPECT_EQ(stamps->searches, 2);

  // The loop is asleep here, so it has to end through the shutdown branch of its wait; manual time
  // does not move again.
  shutdown.trigger();
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return task.ready(); }));
  task.get();
}

TEST_F(AnnouncerRig, NetworkIdentitySignsAndEncryptionNeedsIt) {
  auto network = std::make_shared<const identity::Identity>(identity::identity_generate());
  struct Case {
    const char* label;
    bool with_network;
    bool encrypt;
    std::optional<uint8_t> flags;  // nothing: never announced
  };
  const std::vector<Case> cases = {
      {"plain, instance identity", false, false, 0x00},
      {"plain, network identity", true, false, 0x00},
      {"encrypted to the network identity", true, true, 0x02},
      {"encryption without a network identity", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous case triggered its signal, and a loop given that one would stop after its first
    // tick. Each case therefore starts with a new signal in the rig.
    base::ShutdownSignal fresh;
    shutdown = fresh;
    InterfaceDiscoverySettings settings = tcp_server("node", 4242);
    settings.encrypt = c.encrypt;
    SharedIdentity net = c.with_network ? network : nullptr;
    auto task = start({{settings, 7}}, net);
    advance(kDiscoveryAnnouncerPeriod);  // a second tick retries what failed

    // Must come before sent(), which fills the list again; otherwise hashes from earlier cases
    // would remain in it.
    registered.clear();
    auto packets = sent();
    // The transport broadcasts the announces only of a destination registered as its own.
    const auto& signer = c.with_network ? *network : *instance;
    // One hash after two ticks: registration happens once, ahead of the loop, and also when no
    // announce can be made.
    EXPECT_EQ(registered, std::vector<base::Hash16>{identity::destination_hash(kDiscoveryAspect, signer.hash())});
    if (!c.flags) {
      EXPECT_TRUE(packets.empty());
    } else {
      // The second tick adds no packet, since the entry was announced in the first and its
      // interval has not passed.
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0].destination_hash, identity::destination_hash(kDiscoveryAspect, signer.hash()));
      auto announce = received_from(packets[0]);
      EXPECT_EQ(announce.app_data->at(0), *c.flags);
      auto config = receiver(net);
      ASSERT_TRUE(transport::discovery::process_discovery_announce(config, announce));
    }
    // This loop has to finish before the next case starts, because settle() expects exactly one
    // sleeper.
    shutdown.trigger();
    ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return task.ready(); }));
  }
}

TEST_F(AnnouncerRig, ShortStampFailsPreparationInEveryTick) {
  // One byte short of a full stamp, so the search succeeds but prepare() rejects its result.
  stamps->stamp_size = 31;
  auto task = start({{tcp_server("node", 4242), 1}});
  advance(kDiscoveryAnnouncerPeriod);
  EXPECT_TRUE(sent().empty());
  // One search for each of the two ticks: a rejected stamp is not cached, so nothing can be
  // reused.
  EXPECT_EQ(stamps->searches, 2);

  // Once stamps come out right the entry is announced at the next tick, not an interval later.
  stamps->stamp_size.reset();
  advance(kDiscoveryAnnouncerPeriod);
  EXPECT_EQ(sent().size(), 1u);
  shutdown.trigger();
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return task.ready(); }));
}

}  // namespace discovery_announcer_test
}  // namespace rns::runtime
