/*
 * Exercises the routing choice, the router task and the link manager driver on a local io_context
 * that the tests step by hand. Nothing runs between those steps, so a test can fill channels first
 * and then look at what the tasks did with them. Channel ends serve as probes: a closed channel
 * shows that the task holding the other end has let go of it.
 */
#include "corvanta-runtime/delivery_events.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "base/async_testing.hpp"
#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"

namespace corvanta::runtime {
namespace {

using rns::transport::DestinationEvent;

// The two addresses differ from the first byte on, so a packet for one can't match the other.
constexpr base::Hash16 kDelivery{0xd1, 0xd2, 0xd3};
constexpr base::Hash16 kLinkId{0x11, 0x12, 0x13};

// Builds a raw packet from a packed header and three bytes of body. The router only reads the
// header, so the body's content does not matter here.
base::Bytes packet_to(const base::Hash16& destination, rns::wire::PacketType type) {
  rns::wire::PacketHeader header;
  header.packet_type = type;
  header.dest_hash = destination;
  auto raw = rns::wire::pack_packet_header(header);
  raw.insert(raw.end(), {1, 2, 3});
  return base::Bytes(std::move(raw));
}

TEST(DeliveryEventRoute, SplitsEventsBetweenInboundLoopAndLinkManager) {
  struct Case {
    const char* name;
    DestinationEvent event;
    DeliveryRoute route;
  };
  // The link request carries the delivery hash and still goes to the link side, which shows that
  // the event's type wins over its address. The ten bytes are fewer than one 16-byte hash, so no
  // header can be parsed from them, although each byte equals the first byte of the delivery hash.
  const std::vector<Case> cases = {
      {"data to the delivery hash", rns::transport::InboundPacket{packet_to(kDelivery, rns::wire::PacketType::DATA)},
       DeliveryRoute::Inbound},
      {"data to a link id", rns::transport::InboundPacket{packet_to(kLinkId, rns::wire::PacketType::DATA)},
       DeliveryRoute::Link},
      {"link request to the delivery hash",
       rns::transport::LinkRequest{packet_to(kDelivery, rns::wire::PacketType::LINKREQUEST)}, DeliveryRoute::Link},
      {"delivery proof", rns::transport::DeliveryProof{}, DeliveryRoute::Inbound},
      {"announce request", rns::transport::AnnounceRequested{}, DeliveryRoute::Inbound},
      {"10 bytes", rns::transport::InboundPacket{base::Bytes(base::ByteVec(10, 0xd1))}, DeliveryRoute::Link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delivery_route(c.event, kDelivery), c.route);
  }
}

TEST(DeliveryEventRoute, RouterForwardsInOrderSurvivesAGoneReaderAndClosesBothSidesOnShutdown) {
  asio::io_context io;
  // Eight places are enough for the three events below, which are queued before the router gets
  // its first turn.
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(8);
  auto [link_tx, link_rx] = base::channel<DestinationEvent>(kDeliveryChannelCapacity);
  auto [inbound_tx, inbound_rx] = base::channel<DestinationEvent>(kDeliveryChannelCapacity);
  base::ShutdownSignal shutdown;
  // Both senders move into the router, so the test keeps none and the channels can close when the
  // router ends.
  auto router = base::spawn(io.get_executor(),
                            route_delivery_destination_events(shutdown, std::move(events_rx), std::move(link_tx),
                                                              std::move(inbound_tx), kDelivery),
                            "router");
  {
    // The link side's reader goes away: its events are dropped, the inbound side still served.
    auto gone = std::move(link_rx);
  }
  // Sent first on purpose: its reader is already gone, so the two proofs behind it arrive only if
  // the failed send did not stop the loop.
  ASSERT_TRUE(events_tx.try_send(rns::transport::LinkRequest{packet_to(kDelivery, rns::wire::PacketType::LINKREQUEST)}));
  ASSERT_TRUE(events_tx.try_send(rns::transport::DeliveryProof{.msg_id = {1}}));
  ASSERT_TRUE(events_tx.try_send(rns::transport::DeliveryProof{.msg_id = {2}}));
  base::async_test::run_ready(io);
  // Reading 1 and then 2 shows both that the proofs survived and that their order was kept.
  for (uint8_t id : {1, 2}) {
    auto got = inbound_rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<rns::transport::DeliveryProof>(*got).msg_id, base::ByteVec{id});
  }
  shutdown.trigger();
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return router.is_finished(); }));
  // The two proofs were taken out above, so nothing is left to read and the error tells a closed
  // channel from one that is merely empty.
  auto after = inbound_rx.try_recv();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is_closed()) << "both senders dropped";
}

// Two full fast windows of resource parts arrive while the link manager is busy: the
// transport's channel and the link manager's hold them all, in order.
TEST(DeliveryEventRoute, TwoFullResourceWindowsWaitForABusyLinkManager) {
  // Gives 150 parts, which fit in a single channel of kDeliveryPacketCapacity (256) places.
  constexpr size_t kParts = 2 * 75;
  asio::io_context io;
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(kDeliveryPacketCapacity);
  auto [link_tx, link_rx] = base::channel<DestinationEvent>(kDeliveryPacketCapacity);
  auto [inbound_tx, inbound_rx] = base::channel<DestinationEvent>(kDeliveryChannelCapacity);
  base::ShutdownSignal shutdown;
  auto router = base::spawn(io.get_executor(),
                            route_delivery_destination_events(shutdown, std::move(events_rx), std::move(link_tx),
                                                              std::move(inbound_tx), kDelivery),
                            "router");
  // Nobody reads link_rx during this loop, which stands for the busy link manager. The packets are
  // addressed to a link id, so the router sends them to the link side.
  for (size_t i = 0; i < kParts; ++i) {
    rns::wire::PacketHeader header;
    header.dest_hash = kLinkId;
    header.context = rns::wire::PacketContext::Resource;
    auto raw = rns::wire::pack_packet_header(header);
    // The part's number is its last byte; 0 to 149 fit in a uint8_t without wrapping, so each part
    // can be told apart.
    raw.push_back(static_cast<uint8_t>(i));
    ASSERT_TRUE(events_tx.try_send(rns::transport::InboundPacket{base::Bytes(std::move(raw))})) << i;
    // Gives the router a turn after each part, so parts move on to the link channel while more are
    // still arriving.
    base::async_test::run_ready(io);
  }
  for (size_t i = 0; i < kParts; ++i) {
    auto got = link_rx.try_recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(std::get<rns::transport::InboundPacket>(*got).raw.span().back(), static_cast<uint8_t>(i));
  }
  // Lets the router finish before the io_context it runs on is destroyed.
  shutdown.trigger();
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return router.is_finished(); }));
}

// The manager owns events_rx and the driver owns the manager, so the state of events_tx shows
// whether the manager still exists.
TEST(PropagationLinkDriver, ShutdownDropsTheLinkManager) {
  asio::io_context io;
  base::ManualTimers timers;
  auto [inbox_tx, inbox_rx] = base::channel<rns::transport::TransportCommand>(64);
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(8);
  // Fixed key bytes give the same identity on every run.
  const auto identity = rns::identity::identity_from_private_key(base::ByteVec(64, 7)).value();
  auto manager = rns::link_service::LinkManager::create(inbox_tx, std::move(events_rx), identity, "lxmf.propagation");
  base::ShutdownSignal shutdown;
  auto driver = base::spawn(io.get_executor(), drive_link_manager(std::move(manager), shutdown, timers), "driver");
  // Lets the driver start waiting first. The checks after it show that it does not end by itself,
  // so the later end is due to the signal.
  base::async_test::run_ready(io);
  EXPECT_FALSE(driver.is_finished());
  EXPECT_FALSE(events_tx.is_closed());
  shutdown.trigger();
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return driver.is_finished(); }));
  EXPECT_TRUE(events_tx.is_closed()) << "the manager and its event receiver are gone";
}

}  // namespace
}  // namespace corvanta::runtime
