/*
 * Drives a running transport actor from a single thread and checks what comes out of it. A test
 * queues a command through the client, calls settle() so the actor can handle it, then reads the
 * effect from the channel it holds: destination events, announces, query answers or an interface's
 * transmit queue. Nothing runs between these steps, so a check made without settling first sees
 * the state from before the command. Where a command has no visible effect of its own, the actor's
 * debug log serves as evidence that it arrived.
 */
#include "rns-transport/transport_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <unistd.h>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/timers.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {
namespace transport_client_test {

using base::async_test::run_to_end;

// A data packet for `destination` whose payload is `fill` repeated.
base::ByteVec data_packet(const Hash16& destination, uint8_t fill) {
  // Only the destination is set; every other header field keeps its default. The payload is 16
  // bytes of `fill` after the packed header, so two calls with different fills give packets that a
  // test can tell apart.
  wire::PacketHeader header;
  header.dest_hash = destination;
  base::ByteVec raw = wire::pack_packet_header(header);
  raw.resize(raw.size() + 16, fill);
  return raw;
}

// A real actor on a manual clock, run by an io_context on the test's thread, reached only
// through its client.
class TransportClientTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the log capture is already in place when the
  // actor starts. The debug level is what the command-counting test depends on: it looks for the
  // actor's handle_message records. The closing settle() takes the actor through its start-up, so
  // each test begins with an idle actor.
  TransportClientTest() {
    base::log::set_level("rns_transport::actor", base::log::Level::debug);
    TransportOptions options;
    options.clock = clock;
    // Held by reference, not copied: the fixture's timers have to live as long as the actor's
    // state does.
    options.timers = timers;
    running.emplace(start_transport(io.get_executor(), std::move(options)));
    settle();
  }

  // The result of the shutdown is dropped on purpose: a test that already stopped the actor gets
  // Closed here, and that is fine. Either way the task must have run to its end after settling, so
  // an actor that hangs on shutdown fails whichever test was running.
  ~TransportClientTest() override {
    (void)client().try_shutdown();
    settle();
    EXPECT_TRUE(running->task.is_finished());
  }

  const TransportClient& client() const { return running->client; }

  // Runs the actor (and the test's own tasks) until nothing is ready.
  void settle() {
    // An io_context that has run out of work is stopped, and poll() on a stopped context returns 0
    // without running anything; restart() before each round prevents that from looking like
    // idleness. The loop ends on the first round that ran no handler, so a quiet actor costs one
    // round. The bound counts rounds, not handlers, and turns endless activity across rounds into
    // a test failure.
    for (int round = 0; round < 10'000; ++round) {
      io.restart();
      if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the actor did not settle";
  }

  // Moving the time only makes waits due; the settle() afterwards lets the tasks behind them run
  // before the caller checks anything.
  void advance(base::MonoDuration d) {
    timers.advance(d);
    settle();
  }

  // Registers interface `id` through the client; sent() reads its transmit queue.
  void add_interface(uint64_t id) {
    // The receiver is stored before the interface is registered, so frames sent as soon as the
    // actor knows the interface have somewhere to go. Up to 64 frames stay queued until sent()
    // takes them. Adding the same id again replaces the stored receiver, and the frames left in
    // the old one are gone.
    auto [tx, rx] = base::channel<base::Bytes>(64);
    queues.insert_or_assign(id, std::move(rx));
    InterfaceHandle handle(id, "if" + std::to_string(id), std::move(tx));
    // Built on the manual clock, like the actor itself, so that both follow the time the test
    // sets.
    handle.ingress = new_ingress_control(*clock);
    ASSERT_TRUE(run_to_end(io, client().register_interface(std::move(handle))));
    settle();
  }

  // Takes the frames out of the queue: a second call returns only what was sent since the first.
  // It does not run the actor, so settle() comes before it. The id must have been added with
  // add_interface, otherwise at() throws.
  std::vector<base::ByteVec> sent(uint64_t id) {
    std::vector<base::ByteVec> out;
    while (auto frame = queues.at(id).try_recv()) out.push_back(frame->to_vec());
    return out;
  }

  static InboundFrame frame_on(uint64_t interface_id, base::ByteSpan raw) {
    InboundFrame frame;
    frame.raw = base::Bytes(raw);
    frame.interface_id = interface_id;
    return frame;
  }

  // Declared first: destroyed last, after everything holding its executor.
  asio::io_context io;
  // Shared by the actor, the timers and the packets that carry a timestamp. It comes before
  // `timers`, which is built from it.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::ManualTimers timers{clock};
  // Empty until the constructor body has filled in the options. Declared after `timers`, so it is
  // destroyed before the timers that the actor refers to.
  std::optional<RunningTransport> running;
  // The receiving ends of the interfaces' transmit channels, by interface id.
  std::map<uint64_t, base::Receiver<base::Bytes>> queues;
  // Collects log records from construction on, including those of the actor's start.
  base::log::Capture logs;
};

TEST_F(TransportClientTest, FramesHandedOverInEveryWayReachARegisteredDestination) {
  add_interface(1);
  const Hash16 dest = identity::destination_hash("client.test", identity::identity_generate().hash());
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(16);
  ASSERT_TRUE(run_to_end(io, client().register_destination("client.test", dest, events_tx)));

  struct Case {
    const char* name;
    std::function<SendResult(InboundFrame)> hand_over;
  };
  // The waiting forms are coroutines and do nothing until run_to_end drives them; the others
  // return their result directly. The unqualified calls in the last two are the free functions
  // that drivers use with a plain inbox.
  const Case cases[] = {
      {"client, waiting", [&](InboundFrame f) { return run_to_end(io, client().deliver_frame(std::move(f))); }},
      {"client, not waiting", [&](InboundFrame f) { return client().try_deliver_frame(std::move(f)); }},
      {"driver's inbox, waiting",
       [&](InboundFrame f) { return run_to_end(io, deliver_frame(client().inbox(), std::move(f))); }},
      {"driver's inbox, not waiting", [&](InboundFrame f) { return try_deliver_frame(client().inbox(), std::move(f)); }},
  };
  uint8_t fill = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fills are 1, 2, 3 and 4, so each case sends a different packet, and an event left over
    // from an earlier case could not pass the comparison below.
    const base::ByteVec packet = data_packet(dest, ++fill);
    ASSERT_TRUE(c.hand_over(frame_on(1, packet)));
    settle();
    // One frame must give exactly one event: the first try_recv takes it, and the one at the end
    // of the loop must find nothing more.
    auto event = events_rx.try_recv();
    ASSERT_TRUE(event);
    const auto* inbound = std::get_if<InboundPacket>(&*event);
    ASSERT_NE(inbound, nullptr);
    EXPECT_EQ(inbound->raw.to_vec(), packet);
    EXPECT_EQ(inbound->interface_id, 1u);
    EXPECT_FALSE(events_rx.try_recv());
  }

  // Gone from the table: a frame for it is not delivered any more.
  ASSERT_TRUE(client().try_deregister_destination(dest));
  // Queued behind the deregistration, with both handled in the same settle(), so this relies on
  // the actor taking commands in order. Fill 0x77 was not used above, so the silence cannot come
  // from the packet being a repeat.
  ASSERT_TRUE(client().try_deliver_frame(frame_on(1, data_packet(dest, 0x77))));
  settle();
  EXPECT_FALSE(events_rx.try_recv());
}

TEST_F(TransportClientTest, PacketsLeaveOnTheInterfaceTheClientNames) {
  add_interface(1);
  add_interface(2);
  const Hash16 remote = identity::destination_hash("client.remote", identity::identity_generate().hash());
  const base::ByteVec broadcast = data_packet(remote, 0x01);
  const base::ByteVec attached = data_packet(remote, 0x02);

  // No path: the packet is broadcast, then a path is asked for.
  ASSERT_TRUE(run_to_end(io, client().send_packet(OutboundPacket{base::Bytes(broadcast), remote})));
  settle();
  // Only the first frame is compared, since the path request may follow it. sent() also empties
  // both queues here, which the exact checks below depend on.
  for (uint64_t id : {1, 2}) {
    auto frames = sent(id);
    ASSERT_FALSE(frames.empty()) << "interface " << id;
    EXPECT_EQ(frames.front(), broadcast);
  }
  ASSERT_TRUE(client().try_send_packet_on(2, OutboundPacket{base::Bytes(attached), remote}));
  settle();
  // Interface 1 must stay silent and interface 2 must carry this one packet and nothing else, so
  // neither a broadcast nor another path request went out.
  EXPECT_TRUE(sent(1).empty());
  EXPECT_EQ(sent(2), std::vector<base::ByteVec>{attached});
}

TEST_F(TransportClientTest, AwaitedPathIsResolvedByAnAnnounceAndOtherwiseTimesOut) {
  add_interface(1);
  identity::Identity owner = identity::identity_generate();
  identity::Destination announced = identity::Destination::create(owner, "client.echo");
  const Hash16 silent = identity::destination_hash("client.silent", identity::identity_generate().hash());
  // co_spawn wants a default-constructible result, so the subscription is taken inside a task.
  std::optional<base::Receiver<ReceivedAnnounce>> announces;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto subscribed = co_await client().subscribe_announces("client.echo");
    if (subscribed) announces.emplace(std::move(*subscribed));
  }());
  ASSERT_TRUE(announces);

  // Nobody answers for `silent`: the caller's own time-out ends the wait first.
  auto timed_out = base::async_test::start(io, client().await_path(silent, std::chrono::seconds(2), timers));
  // The two limits are chosen around the step below: after 2 s the first wait is over while this
  // one has 8 s left. Both are shorter than the actor's own 15 s, so the first ends with a Timeout
  // error and not with false.
  auto resolved = base::async_test::start(io, client().await_path(announced.hash, std::chrono::seconds(10), timers));
  settle();
  EXPECT_EQ(sent(1).size(), 2u);  // a path request for each
  EXPECT_FALSE(timed_out.ready());
  EXPECT_FALSE(resolved.ready());
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(timed_out.ready());
  auto no_answer = timed_out.get();
  ASSERT_FALSE(no_answer);
  EXPECT_TRUE(no_answer.error().is_timeout());
  EXPECT_FALSE(resolved.ready());

  // The announce comes in on interface 1: the waiter gets true, the subscriber the announce.
  auto packet = identity::destination_announce(announced, owner, false, std::nullopt, clock->now_timestamp());
  // Stamped from the manual clock, so the announce is as old as the actor's own time says.
  ASSERT_TRUE(packet);
  ASSERT_TRUE(client().try_deliver_frame(frame_on(1, *packet)));
  settle();
  ASSERT_TRUE(resolved.ready());
  EXPECT_EQ(resolved.get(), true);
  auto heard = announces->try_recv();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->destination_hash, announced.hash);
  EXPECT_EQ(heard->identity_hash, owner.hash());

  // Known now: answered at once, without a request; the non-waiting form hands the receiver back.
  EXPECT_EQ(run_to_end(io, client().await_path(announced.hash, std::chrono::seconds(1), timers)), true);
  auto answer = client().try_await_path(announced.hash);
  ASSERT_TRUE(answer);
  settle();
  EXPECT_EQ(answer->try_recv(), true);
  // The two path requests were drained earlier, so an empty queue shows that neither of the later
  // waits asked the network again.
  EXPECT_TRUE(sent(1).empty());

  // Once the actor has stopped, every request says Closed.
  ASSERT_TRUE(run_to_end(io, client().shutdown()));
  settle();
  EXPECT_TRUE(running->task.is_finished());
  // No time is advanced here, so the answer cannot come from the 1 s limit; it has to come from
  // the closed inbox.
  auto stopped = run_to_end(io, client().await_path(silent, std::chrono::seconds(1), timers));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_closed());
  auto refused = client().try_request_path(silent);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_closed());
  EXPECT_TRUE(std::holds_alternative<cmd::RequestPath>(refused.error().value));  // handed back
}

TEST_F(TransportClientTest, QueryIsAnsweredByTheActor) {
  struct Case {
    const char* name;
    std::function<std::expected<RpcResponse, base::ChannelError>(RpcRequest)> ask;
  };
  // No interface is registered in this test, so the actor has to answer with an error that names
  // id 42. Both forms are brought to the same result type so that one set of checks covers them.
  const Case cases[] = {
      {"waiting", [&](RpcRequest r) { return run_to_end(io, client().query(std::move(r))); }},
      {"not waiting",
       [&](RpcRequest r) -> std::expected<RpcResponse, base::ChannelError> {
         // This only queues the request. The answer exists once settle() has let the actor run, so
         // reading the receiver any earlier would find it empty.
         auto reply = client().try_query(std::move(r));
         if (!reply) return std::unexpected(reply.error());
         settle();
         return reply->try_recv();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = c.ask(request::HaltInterface{42});
    ASSERT_TRUE(response);
    // A refused request is still an answer: the expected holds a value, and the error is one of
    // the response alternatives. A ChannelError would mean that no answer came at all.
    const auto* error = std::get_if<response::Error>(&*response);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text, "interface 42 not found");
  }
}

TEST_F(TransportClientTest, EveryMethodSendsItsCommandInBothForms) {
  add_interface(1);
  const Hash16 h = identity::destination_hash("client.any", identity::identity_generate().hash());
  Hash32 packet_hash{};
  packet_hash.fill(0x3C);
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path storage =
      std::filesystem::temp_directory_path() / ("corvanta-client-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(storage);
  auto [announces_tx, announces_rx] = base::channel<ReceivedAnnounce>(4);
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(4);
  const TransportClient& c = client();

  // `waiting` makes a new awaitable on each call, because an awaitable can be run only once and
  // sends nothing until it is driven.
  struct Case {
    const char* command;
    std::function<asio::awaitable<SendResult>()> waiting;
    std::function<SendResult()> now;
  };
  // The order matters: all the cases share one actor, and each leaves its state to the next.
  // Registrations precede their removals, and interface 1 goes last because earlier cases send on
  // it. Where the two forms differ in arguments, as in RegisterReceipt, one takes the defaults and
  // the other passes its own values.
  const Case cases[] = {
      {"RegisterDestination", [&] { return c.register_destination("client.any", h, events_tx); },
       [&] { return c.try_register_destination("client.any", h, events_tx); }},
      {"RegisterAnnounceHandler", [&] { return c.register_announce_handler("client.any", announces_tx); },
       [&] { return c.try_register_announce_handler("client.any", announces_tx); }},
      {"DeregisterAnnounceHandler", [&] { return c.deregister_announce_handler("client.any"); },
       [&] { return c.try_deregister_announce_handler("client.any"); }},
      {"Outbound", [&] { return c.send_packet({base::Bytes(data_packet(h, 1)), h}); },
       [&] { return c.try_send_packet({base::Bytes(data_packet(h, 2)), h}); }},
      {"OutboundAttached", [&] { return c.send_packet_on(1, {base::Bytes(data_packet(h, 3)), h}); },
       [&] { return c.try_send_packet_on(1, {base::Bytes(data_packet(h, 4)), h}); }},
      {"RegisterReceipt", [&] { return c.register_receipt(packet_hash, h); },
       [&] { return c.try_register_receipt(packet_hash, h, base::ByteVec{1}, std::chrono::seconds(5)); }},
      {"CacheRequest", [&] { return c.request_cached_announce(packet_hash, h); },
       [&] { return c.try_request_cached_announce(packet_hash, h); }},
      {"SynthesizeTunnel", [&] { return c.synthesize_tunnel(1, base::Bytes(data_packet(h, 5))); },
       [&] { return c.try_synthesize_tunnel(1, base::Bytes(data_packet(h, 6))); }},
      {"RegisterLink", [&] { return c.register_link(cmd::RegisterLink{h, h, 1, 1, 1, true}); },
       [&] { return c.try_register_link(cmd::RegisterLink{h, h, 1, 1, 1, true}); }},
      {"ActivateLink", [&] { return c.activate_link(h); }, [&] { return c.try_activate_link(h); }},
      {"RequestPath", [&] { return c.request_path(h); }, [&] { return c.try_request_path(h); }},
      {"SetStoragePaths", [&] { return c.set_storage_paths(storage); }, [&] { return c.try_set_storage_paths(storage); }},
      {"SetTransportEnabled", [&] { return c.set_transport_enabled(true); },
       [&] { return c.try_set_transport_enabled(false); }},
      {"SetTransportIdentity", [&] { return c.set_transport_identity(h); },
       [&] { return c.try_set_transport_identity(h); }},
      {"SetBlackholeSources", [&] { return c.set_blackhole_sources({h}); },
       [&] { return c.try_set_blackhole_sources({}); }},
      {"SharedConnectionRestored", [&] { return c.shared_connection_restored(1); },
       [&] { return c.try_shared_connection_restored(1); }},
      {"SharedConnectionLost", [&] { return c.shared_connection_lost(); },
       [&] { return c.try_shared_connection_lost(); }},
      {"DeregisterDestination", [&] { return c.deregister_destination(h); },
       [&] { return c.try_deregister_destination(h); }},
      {"DeregisterInterface", [&] { return c.deregister_interface(1); }, [&] { return c.try_deregister_interface(1); }},
  };
  // Counts the log records for one command. Matching "msg=" plus the name at the end of the text
  // keeps similar names apart: "Outbound" does not count a record ending in
  // "msg=OutboundAttached", and "RegisterLink" needs the name to start right after the equals
  // sign.
  auto handled = [&](const char* command) {
    size_t n = 0;
    for (const auto& record : logs.records()) {
      if (record.message == "actor.handle_message" && record.text.ends_with(std::string("msg=") + command)) ++n;
    }
    return n;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    // Counting from here makes each case independent of what was handled before: with 0 records so
    // far, the waiting form must bring it to 1 and the other to 2. This shows that the right
    // command reached the actor, once per call, not what the actor did with it.
    const size_t before = handled(k.command);
    ASSERT_TRUE(run_to_end(io, k.waiting()));
    settle();
    EXPECT_EQ(handled(k.command), before + 1);
    ASSERT_TRUE(k.now());
    settle();
    EXPECT_EQ(handled(k.command), before + 2);
  }
  ASSERT_TRUE(c.try_shutdown());  // it saves into the storage directory as it stops
  settle();
  // Removed only after the actor has settled into its stop; removing it earlier would take the
  // directory away from under that last save.
  std::filesystem::remove_all(storage);
}

TEST_F(TransportClientTest, StartOptionsReachTheActor) {
  auto active = std::make_shared<std::atomic<bool>>(true);
  const Hash16 configured = identity::identity_generate().hash();
  struct Case {
    const char* name;
    bool transport_enabled;
    bool ephemeral;  // the identity in use is not the configured one
  };
  // Both cases configure the same identity and leave static_transport_identity off. With transport
  // enabled, that identity is the one in use; with transport off, the actor must report a
  // different one.
  const Case cases[] = {{"transport enabled", true, false}, {"transport off", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TransportOptions options;
    options.clock = clock;
    options.timers = timers;
    options.active = active;
    options.transport_enabled = k.transport_enabled;
    options.transport_identity = configured;
    options.task_name = "second actor";
    // Runs beside the fixture's own actor on the same io_context, clock and timers, so settle()
    // drives both. Each has its own inbox, and the shutdown below stops only this one.
    RunningTransport second = start_transport(io.get_executor(), std::move(options));
    // Compares the pointers, not the values: the owner's flag itself has to be handed back, or
    // clearing it would not reach the actor.
    EXPECT_EQ(second.active, active);
    ASSERT_NE(second.blackholed_identities, nullptr);
    EXPECT_FALSE(second.blackholed_identities->contains(configured));
    ASSERT_TRUE(second.transport_identity);
    EXPECT_EQ(*second.transport_identity != configured, k.ephemeral);
    settle();
    // The actor has run and is now waiting for commands. This makes the finished check below
    // meaningful: the shutdown ended the task, not an early exit.
    EXPECT_FALSE(second.task.is_finished());
    ASSERT_TRUE(second.client.try_shutdown());
    settle();
    EXPECT_TRUE(second.task.is_finished());
  }
  TransportOptions plain;
  plain.clock = clock;
  plain.timers = timers;
  // With neither an identity nor a flag given, the identity stays absent, with no ephemeral one
  // made up although transport is off, and a new flag is created already set to true.
  RunningTransport third = start_transport(io.get_executor(), std::move(plain));
  EXPECT_FALSE(third.transport_identity);
  ASSERT_NE(third.active, nullptr);
  EXPECT_TRUE(third.active->load());
  ASSERT_TRUE(third.client.try_shutdown());
  settle();
  EXPECT_TRUE(third.task.is_finished());
}

}  // namespace transport_client_test
}  // namespace rns::transport
