/*
 * Checks registration against a running transport and against an inbox that cannot take the
 * command. The first test sends a packet through the transport and expects it on the returned
 * channel. The second expects exactly one warning and a receiver that reports its channel closed.
 */
#include "rns-runtime/destination_registration.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <optional>
#include <string>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/timers.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"

namespace rns::runtime {
namespace destination_registration_test {

using base::async_test::run_to_end;
using transport::Hash16;

constexpr Hash16 kDestination{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                              0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};

TEST(DestinationRegistrationTest, PacketsForTheDestinationArriveOnTheReturnedChannel) {
  asio::io_context io;
  auto clock = std::make_shared<base::ManualClock>();
  base::ManualTimers timers{clock};
  transport::TransportOptions options;
  options.clock = clock;
  options.timers = timers;
  auto running = transport::start_transport(io.get_executor(), std::move(options));
  const auto& client = running.client;

  // The call does not wait for the transport to act; it is made before the frame is delivered, so
  // the destination is known when the packet comes in.
  auto events = register_destination_with_transport(client.inbox(), kDestination, "rnstransport.remote.management");
  auto [tx, tx_rx] = base::channel<base::Bytes>(8);
  transport::InterfaceHandle handle(1, "if1", std::move(tx));
  handle.ingress = transport::new_ingress_control(*clock);
  ASSERT_TRUE(run_to_end(io, client.register_interface(std::move(handle))));
  wire::PacketHeader header;
  header.dest_hash = kDestination;
  base::ByteVec raw = wire::pack_packet_header(header);
  raw.resize(raw.size() + 8, 0x42);
  transport::InboundFrame frame;
  frame.raw = base::Bytes(raw);
  // The same id as the handle registered above, so the frame comes from an interface the transport
  // knows.
  frame.interface_id = 1;
  ASSERT_TRUE(run_to_end(io, client.deliver_frame(std::move(frame))));

  ASSERT_TRUE(base::async_test::run_until(io, [&] { return events.len() > 0; }));
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<transport::InboundPacket>(*event));

  ASSERT_TRUE(client.try_shutdown());
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return running.task.is_finished(); }));
}

TEST(DestinationRegistrationTest, AnUndeliverableRegistrationIsLoggedAndItsChannelStaysEmpty) {
  struct Case {
    const char* what;
    bool close_inbox;
    std::string err;
  };
  for (const auto& c : {Case{"full inbox", false, "\"channel full\""}, Case{"closed inbox", true, "\"channel closed\""}}) {
    SCOPED_TRACE(c.what);
    base::log::Capture logs;
    auto [inbox, inbox_rx] = base::channel<transport::TransportCommand>(1);
    // The inbox holds one command, so this Tick fills it and the registration finds no room.
    ASSERT_TRUE(inbox.try_send(transport::cmd::Tick{}));
    // Held in an optional so that the closed case can destroy the receiver early. In the full case
    // it must stay alive, or the inbox would report closed instead of full. The closed case still
    // has the Tick queued, and expects the closed error to win.
    std::optional<base::Receiver<transport::TransportCommand>> kept(std::move(inbox_rx));
    if (c.close_inbox) kept.reset();

    auto events = register_destination_with_transport(inbox, kDestination, "rnstransport.info.blackhole");

    const std::string message = "failed to register destination with transport; packets will not be delivered";
    ASSERT_EQ(logs.count(message), 1u);
    for (const auto& r : logs.records()) {
      if (r.message != message) continue;
      EXPECT_EQ(r.level, base::log::Level::warn);
      EXPECT_EQ(r.target, "rns_runtime::link_manager");
      EXPECT_EQ(r.text, message + " dest=0a1b2c3d4e5f60718293a4b5c6d7e8f9 err=" + c.err);
    }
    // The channel's only sender went down with the dropped command.
    auto nothing = events.try_recv();
    // A channel that is open but empty would fail the next check: a caller has to be able to tell
    // that no packet can come any more.
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().is_closed());
  }
}

}  // namespace destination_registration_test
}  // namespace rns::runtime
