/*
 * Tests the I2P client and server interfaces end to end over real sockets to the simulated bridge.
 * The fixture stands in for the rest of the node: drivers put packets and commands in its inbox, a
 * server hands each new peer to its registry channel, and log records show which step a driver has
 * reached. Back-off is tested on a manual clock, which may be advanced only once the driver is
 * known to be asleep. Servers run in real time by default, so that the clock has the client as its
 * one sleeper. One test replaces the inbox with two running transports and checks that announces
 * cross the link.
 */
#include "rns-interface/ip/i2p.hpp"

#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/ip/i2p_sam_simulator_testing.hpp"
#include "rns-interface/registration.hpp"
#include "rns-transport/transport_client.hpp"

#include <gtest/gtest.h>

#include <map>

namespace rns::iface {
namespace i2p_test {

using namespace std::chrono_literals;
using base::ByteVec;
using testing::SamAnswer;
using testing::SamStep;

std::string text_of_bytes(const ByteVec& bytes) { return std::string(bytes.begin(), bytes.end()); }

class I2PTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  // The sending end is lent to servers and the receiving end stays with the test. Both sit in
  // optionals because the channel is made here, in the body, and because a test may drop the
  // receiver to close the channel.
  I2PTest() {
    auto [tx, rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
    registry.emplace(std::move(tx));
    registry_rx.emplace(std::move(rx));
    // A push_back beyond this capacity would move the handles and leave those references dangling.
    started.reserve(16);  // tests keep references to the handles
  }
  // Drivers use the inbox, timers and registry of the fixture, so they are told to stop before its
  // members are destroyed.
  void TearDown() override {
    for (auto& h : started) h.driver_task.abort();
  }

  I2PClientConfig client_config(std::string peer) {
    auto config = new_i2p_client_config("c", std::move(peer));
    config.sam_port = bridge.port();
    return config;
  }
  I2PServerConfig server_config() {
    auto config = new_i2p_server_config("srv");
    config.sam_port = bridge.port();
    return config;
  }

  // The client sleeps on the fixture's manual clock unless it is given timers of its own; those
  // must outlive its driver.
  InterfaceHandle& start_client(I2PClientConfig config, uint64_t id, base::TimerSource* client_timers = nullptr) {
    auto client = start_i2p_client(runtime.executor(), std::move(config), *inbox, id,
                                   client_timers ? *client_timers : timers);
    EXPECT_TRUE(client) << client.error();
    started.push_back(std::move(*client));
    return started.back();
  }
  // The server waits in real time unless given `server_timers`: the tests that drive the
  // client's clock then see only the client sleep.
  InterfaceHandle& start_server(I2PServerConfig config, uint64_t id, base::TimerSource& server_timers = base::steady_timers()) {
    // Peers take their interface ids from the shared counter, while id is the server's own and
    // becomes their parent_id.
    auto server = start_i2p_server(runtime.executor(), std::move(config), id, ids, *inbox, *registry, server_timers);
    EXPECT_TRUE(server) << server.error();
    started.push_back(std::move(*server));
    return started.back();
  }

  // The next command of `kind` in the inbox, skipping others.
  template <typename Command>
  std::optional<Command> next_of_kind() {
    // Skipped commands are gone for good, so a test has to ask for kinds in the order in which
    // they arrive.
    while (auto command = next_command())
      if (auto* wanted = std::get_if<Command>(&*command)) return std::move(*wanted);
    return std::nullopt;
  }

  // The next `count` inbound packets, by interface id, in arrival order.
  std::map<uint64_t, std::vector<ByteVec>> next_inbound_packets(size_t count) {
    std::map<uint64_t, std::vector<ByteVec>> by_interface;
    for (size_t i = 0; i < count; ++i) {
      // When too few packets come, the map is returned short and the caller's comparison fails.
      auto inbound = next_of_kind<rns::transport::cmd::Inbound>();
      if (!inbound) break;
      by_interface[inbound->frame.interface_id].push_back(inbound->frame.raw.to_vec());
    }
    return by_interface;
  }

  std::string text_of(std::string_view message) {
    auto record = record_of(message);
    return record ? record->text : "<not logged>";
  }

  // Advances the client's or server's clock through `delays`, checking that each wait lasts
  // exactly its seconds and ends in one more `message`.
  void expect_waits(std::initializer_list<int> delays, std::string_view message, size_t logged) {
    // logged is the number of messages already due before the first delay. With delay 15 and
    // logged 1, the clock moves 14 s and the driver must still sleep; one more second wakes it,
    // and its next failed attempt brings the count to 2.
    for (int delay : delays) {
      // Attempts run on real sockets in real time. Advancing before the driver sleeps would use up
      // the time before its wait has begun, and it would then sleep past the end.
      ASSERT_TRUE(sleeping_after(message, logged, logs)) << "delay " << delay;
      timers.advance(std::chrono::seconds(delay - 1));
      // Relies on the driver under test being the only sleeper on this clock.
      EXPECT_EQ(timers.sleepers(), 1u) << "woke before " << delay << "s";
      timers.advance(1s);
      ++logged;
    }
    // Confirms the attempt that follows the last delay, which no further turn of the loop would
    // check.
    EXPECT_TRUE(logs.wait_for(message, logged));
  }

  testing::SamBridgeSimulator bridge;
  InterfaceIdCounter ids = new_interface_id_counter();
  std::optional<HandleRegistry> registry;
  std::optional<base::Receiver<InterfaceHandle>> registry_rx;
  std::vector<InterfaceHandle> started;
};

TEST_F(I2PTest, ClientAndServerPeerCarryPacketsBothWaysAndThePeerLeavesWhenItsStreamEnds) {
  auto& server = start_server(server_config(), 100);
  // Yields the address for the client to dial, and also shows that the server's session is up, so
  // online can be checked without waiting.
  auto server_destination = bridge.wait_for_acceptor(1);
  ASSERT_TRUE(server_destination);
  EXPECT_TRUE(server.online->load());
  EXPECT_FALSE(server.can_transmit);
  EXPECT_FALSE(server.transmit.try_send(base::Bytes(ByteVec{1})));  // the placeholder carries nothing

  // Stream bytes that come with the dialogue's last line reach the deframer first.
  bridge.append_after(SamStep::StreamConnect, text_of_bytes(hdlc_frame(ByteVec{0xAA})));
  // Both additions must be in place before the client starts, because it connects at once.
  bridge.append_after(SamStep::AcceptedDestination, text_of_bytes(hdlc_frame(ByteVec{0xBB})));
  auto& client = start_client(client_config(*server_destination), 7);
  EXPECT_EQ(client.mtu, kI2PMtu);
  EXPECT_EQ(client.bitrate, kI2PBitrate);
  // Queued while offline; sent once the stream is up.
  for (const ByteVec& packet : {ByteVec{0x01, 0x7E, 0x02}, ByteVec{}, ByteVec{0x7E}})
    ASSERT_TRUE(client.transmit.try_send(base::Bytes(packet)));

  auto peer = testing::receive_within(*registry_rx);
  ASSERT_TRUE(peer);
  // The peer is an interface of its own: it points to the server through parent_id and takes the
  // first id from the counter.
  EXPECT_EQ(peer->parent_id, 100u);
  EXPECT_EQ(peer->id, 1u);
  const auto client_session = bridge.session_ids().back();
  // The private destination begins with the public one that the server sees, so the first 16
  // characters of both agree.
  const std::string client_destination = bridge.private_destination_of(client_session).substr(0, 16);
  EXPECT_EQ(peer->name, "srv/peer_" + client_destination + "...");
  EXPECT_EQ(peer->mtu, kI2PMtu);
  EXPECT_TRUE(peer->can_transmit);

  // Four packets: AA at the client, and BB and two of the three queued ones at the peer. The empty
  // packet goes out as 7E 7E and is dropped by the receiver.
  auto packets = next_inbound_packets(4);
  EXPECT_EQ(packets[7], (std::vector<ByteVec>{{0xAA}}));
  EXPECT_EQ(packets[peer->id], (std::vector<ByteVec>{{0xBB}, {0x01, 0x7E, 0x02}, {0x7E}}));
  ASSERT_TRUE(peer->transmit.try_send(base::Bytes(ByteVec{0x42})));
  EXPECT_EQ(next_inbound(), (std::pair{ByteVec{0x42}, uint64_t{7}}));
  EXPECT_TRUE(client.online->load());
  // Bytes on the wire: 7E 01 7D 5E 02 7E, 7E 7E, 7E 7D 5E 7E.
  EXPECT_EQ(client.tx_bytes->load(), 12u);
  // The client read two frames of 3 bytes, AA and 42. The peer read 3 bytes for BB and the
  // client's 12, so bytes that came along with the dialogue are counted too.
  EXPECT_EQ(client.rx_bytes->load(), 6u);
  EXPECT_EQ(peer->rx_bytes->load(), 15u);
  EXPECT_EQ(text_of("I2P client: stream connected"), "I2P client: stream connected name=c peer=" + *server_destination);

  // The client goes; its peer at the server notices the end of the stream and removes itself.
  client.driver_task.abort();
  auto gone = next_of_kind<rns::transport::cmd::DeregisterInterface>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->interface_id, peer->id);
  EXPECT_EQ(text_of("I2P server: peer disconnected"), "I2P server: peer disconnected name=" + peer->name);
  // The aborted client logs no end of stream; the one record is the peer's.
  EXPECT_EQ(logs.count("I2P read: EOF"), 1u);

  // The server goes on accepting; the next peer takes the next id.
  ASSERT_TRUE(bridge.wait_for_acceptor(2));
  start_client(client_config(*server_destination), 8);
  auto second = testing::receive_within(*registry_rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(second->parent_id, 100u);
}

TEST_F(I2PTest, TwoTransportsLearnEachOthersDestinationsOverTheBridge) {
  // The actors' own time, on a wall clock of today: announces carry it.
  base::ManualTimers node_timers(std::make_shared<base::ManualClock>(1'700'000'000.0));
  // Both nodes share one manual clock, apart from the clock on which the I2P client sleeps.
  auto start_node = [&] {
    rns::transport::TransportOptions options;
    options.clock = node_timers.clock();
    options.timers = node_timers;
    return rns::transport::start_transport(runtime.executor(), std::move(options));
  };
  auto a = start_node();
  auto b = start_node();
  auto register_on = [&](rns::transport::RunningTransport& node, const InterfaceHandle& handle) {
    auto record = registration_record(handle, rns::transport::new_ingress_control(*node_timers.clock()));
    EXPECT_TRUE(node.client.try_register_interface(std::move(record)));
  };

  // The server's peers hand what they read to node b.
  auto server = start_i2p_server(runtime.executor(), server_config(), 100, ids, b.client.inbox(), *registry);
  ASSERT_TRUE(server);
  started.push_back(std::move(*server));
  auto server_destination = bridge.wait_for_acceptor(1);
  ASSERT_TRUE(server_destination);
  // Started directly and not through start_client, which would deliver to the fixture's inbox
  // instead of node a's.
  auto client_started = start_i2p_client(runtime.executor(), client_config(*server_destination), a.client.inbox(), 7, timers);
  ASSERT_TRUE(client_started);
  started.push_back(std::move(*client_started));
  register_on(a, started.back());
  // Stand in for the instance's handle registry task: the peer registers with node b.
  auto peer = testing::receive_within(*registry_rx);
  ASSERT_TRUE(peer);
  auto peer_record = registration_record(*peer, rns::transport::new_ingress_control(*node_timers.clock()));
  ASSERT_TRUE(b.client.try_register_interface(std::move(peer_record)));
  // The stream has to be up before the first announce, or the limited number of ticks below could
  // run out during the connection set-up.
  ASSERT_TRUE(logs.wait_for("I2P client: stream connected", 1));

  // Each side announces a destination; the other learns a path to it over I2P.
  auto announce = [&](rns::transport::RunningTransport& from, rns::transport::RunningTransport& to) {
    auto identity = identity::identity_generate();
    auto destination = identity::Destination::create(identity, "corvanta.i2p.test");
    auto packet = identity::destination_announce(destination, identity, false, std::nullopt,
                                                 node_timers.clock()->now_timestamp());
    ASSERT_TRUE(packet);
    // The events are not read here; the receiver is merely kept so that the channel stays open
    // during the exchange.
    auto [delivered_tx, delivered_rx] = base::channel<rns::transport::DestinationEvent>(8);
    ASSERT_TRUE(from.client.try_register_destination("corvanta.i2p.test", destination.hash, std::move(delivered_tx)));
    ASSERT_TRUE(from.client.try_send_packet({base::Bytes(*packet), destination.hash}));
    // The other node is asked for the path before the clock moves, so the waiter is in place ahead
    // of the announce.
    auto known = to.client.try_await_path(destination.hash);
    ASSERT_TRUE(known);
    // Announces leave on the actor's tick: move its clock a tick at a time, well within the
    // 15 s after which the waiter gives up.
    for (int tick = 0; tick < 40; ++tick) {
      // 40 ticks of 250 ms make 10 s on the nodes' clock. In real time the loop gives each tick up
      // to 50 ms for the sockets and threads to catch up, 2 s in all.
      node_timers.advance(250ms);
      auto answer = known->blocking_recv_for(50ms);
      // An empty result means no answer yet. The inner value, checked next, tells whether a path
      // was found.
      if (!answer) continue;
      EXPECT_TRUE(*answer) << "no path learnt";
      return;
    }
    ADD_FAILURE() << "no answer";
  };
  // A failed ASSERT inside the lambda leaves only the lambda, so the opposite direction is tried
  // in either case.
  announce(a, b);
  announce(b, a);
  (void)a.client.try_shutdown();
  (void)b.client.try_shutdown();
  EXPECT_TRUE(a.task.wait_for(testing::kEventLimit));  // before their timers go
  EXPECT_TRUE(b.task.wait_for(testing::kEventLimit));
}

TEST_F(I2PTest, ClientBacksOffWhenTheBridgeGoesAwayAndStartsAgainAtFifteenAfterAStream) {
  start_server(server_config(), 100);
  auto server_destination = bridge.wait_for_acceptor(1);
  ASSERT_TRUE(server_destination);
  start_client(client_config(*server_destination), 7);
  ASSERT_TRUE(logs.wait_for("I2P client: stream connected", 1));
  bridge.stop();
  // The lost stream is followed by a wait of its own, before any new attempt has failed.
  ASSERT_TRUE(sleeping_after("I2P client: reconnecting", 1, logs));
  EXPECT_EQ(text_of("I2P client: reconnecting"), "I2P client: reconnecting name=c delay=15");
  timers.advance(14s);
  EXPECT_EQ(timers.sleepers(), 1u);
  timers.advance(1s);
  // The attempt after those 15 s is the first failure, hence the count of 1, and the delay has
  // doubled to 30 by then. After 240 the next doubling would give 480, which is held at 300.
  expect_waits({30, 60, 120, 240, 300, 300}, "I2P client: failed to connect to SAM bridge", 1);
  // This message belongs to the end of a stream; failed attempts log their own.
  EXPECT_EQ(logs.count("I2P client: reconnecting"), 1u);
}

TEST_F(I2PTest, ClientWithoutBridgeRetriesAfterFifteenDoublingToFiveMinutes) {
  auto config = client_config("peer.b32.i2p");
  config.sam_port = refused_port();
  auto& client = start_client(config, 7);
  // The first attempt is made without a wait, so one failure is already due. Compared with the
  // lost stream, the 15 s wait comes after a failure here.
  expect_waits({15, 30, 60, 120, 240, 300, 300}, "I2P client: failed to connect to SAM bridge", 1);
  EXPECT_FALSE(client.online->load());
  EXPECT_EQ(text_of("I2P client: failed to connect to SAM bridge").rfind(
                "I2P client: failed to connect to SAM bridge name=c error=\"SAM I/O error: ", 0),
            0u);
}

TEST_F(I2PTest, ClientLogsTheStepThatFailed) {
  struct Case {
    SamStep step;
    SamAnswer answer;
    std::string peer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SamStep::Hello, SamAnswer::line("HELLO REPLY RESULT=NOVERSION"), "p.b32.i2p",
       "I2P client: SAM HELLO failed name=c error=\"SAM handshake failed: HELLO RESULT=NOVERSION, expected OK\""},
      {SamStep::SessionCreate, SamAnswer::line("SESSION STATUS RESULT=DUPLICATED_ID"), "p.b32.i2p",
       "I2P client: SESSION CREATE failed name=c error=\"SAM session creation failed: SESSION RESULT=DUPLICATED_ID: "
       "no details\""},
      {SamStep::StreamConnect, SamAnswer::line("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=unreachable"), "p.b32.i2p",
       "I2P client: STREAM CONNECT failed name=c peer=p.b32.i2p error=\"SAM stream connect failed: STREAM CONNECT "
       "RESULT=CANT_REACH_PEER: unreachable\""},
  };
  for (const auto& c : cases) {
    // A capture and a clock for each case make both counts start from zero, untouched by the
    // clients of earlier cases.
    base::log::Capture capture;
    base::ManualTimers own_timers;
    bridge.script(c.step, c.answer);
    auto& client = start_client(client_config(c.peer), 7, &own_timers);
    // The message is the text in front of its fields, for example "I2P client: SAM HELLO failed".
    const std::string message = c.text.substr(0, c.text.find(" name="));
    ASSERT_TRUE(capture.wait_for(message, 1)) << message;
    // Waiting for the sleeper shows that the client backs off after this failure, whichever step
    // it was.
    ASSERT_TRUE(own_timers.wait_for_sleepers(1));
    for (const auto& r : capture.records()) {
      if (r.message != message) continue;
      EXPECT_EQ(r.text, c.text);
    }
    client.driver_task.abort();
    // The driver may still hold own_timers, which goes at the end of this turn, so its task has to
    // be over first.
    EXPECT_TRUE(client.driver_task.wait_for(testing::kEventLimit));
  }
}

TEST_F(I2PTest, ServerWithoutBridgeRetriesEveryFifteenSecondsOffline) {
  auto config = server_config();
  config.sam_port = refused_port();
  auto& server = start_server(config, 100, timers);
  // Unlike the client, the server keeps the same delay after each failure.
  expect_waits({15, 15, 15}, "I2P server: failed to connect to SAM bridge", 1);
  EXPECT_FALSE(server.online->load());
}

TEST_F(I2PTest, ServerRecreatesItsSessionAfterAFailedAcceptAndNeverLogsItsKey) {
  // The script covers one accept, so the second session gets the bridge's normal answer.
  bridge.script(SamStep::StreamAccept, SamAnswer::line("STREAM STATUS RESULT=INVALID_ID"));
  auto& server = start_server(server_config(), 100, timers);
  ASSERT_TRUE(sleeping_after("I2P server: session lost, recreating", 1, logs));
  EXPECT_FALSE(server.online->load());
  EXPECT_EQ(text_of("I2P server: STREAM ACCEPT failed"),
            "I2P server: STREAM ACCEPT failed name=srv error=\"SAM stream accept failed: STREAM ACCEPT "
            "RESULT=INVALID_ID: no details\"");
  EXPECT_EQ(text_of("I2P server: session lost, recreating"), "I2P server: session lost, recreating name=srv delay=15");
  const auto first = bridge.session_ids();
  ASSERT_EQ(first.size(), 1u);
  const std::string key = bridge.private_destination_of(first[0]);
  // The log gives the key's length in place of the key.
  EXPECT_EQ(text_of("I2P server: session created, accepting streams"),
            "I2P server: session created, accepting streams name=srv session=" + first[0] +
                " dest_len=" + std::to_string(key.size()));

  timers.advance(14s);
  EXPECT_EQ(timers.sleepers(), 1u);
  timers.advance(1s);
  // The refused accept never waited for a stream, so the first acceptor counted here belongs to
  // the second session.
  ASSERT_TRUE(bridge.wait_for_acceptor(1));
  const auto second = bridge.session_ids();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1], second[0]);
  EXPECT_TRUE(server.online->load());
  // The key's own part (after the public destination it begins with) is never logged.
  for (const auto& r : logs.records()) EXPECT_EQ(r.text.find(key.substr(key.size() - 40)), std::string::npos) << r.text;
}

TEST_F(I2PTest, ServerEndsWhenTheHandleRegistryIsClosed) {
  // Closes the channel before the server starts. The server still gets as far as accepting, and
  // ends when it has a peer to hand over.
  registry_rx.reset();
  auto& server = start_server(server_config(), 100);
  auto server_destination = bridge.wait_for_acceptor(1);
  ASSERT_TRUE(server_destination);
  start_client(client_config(*server_destination), 7);
  // Completed means that the driver returned by itself and was not aborted.
  EXPECT_EQ(server.driver_task.wait_for(testing::kEventLimit), base::TaskEnd::Completed);
  EXPECT_EQ(logs.count("I2P server: handle registry channel closed"), 1u);
  EXPECT_FALSE(server.online->load());
}

TEST_F(I2PTest, ConfiguredTextThatWouldAddSamOptionsIsRefused) {
  auto refused_client = [&](std::string peer, std::string host) {
    auto config = client_config(std::move(peer));
    config.sam_host = std::move(host);
    return start_i2p_client(runtime.executor(), std::move(config), *inbox, 7, timers);
  };
  // A blank would add an option and a newline a whole command to the line sent to the bridge.
  // Empty and quoted texts are refused as well.
  for (const char* peer : {"x.b32.i2p SILENT=true", "x.b32.i2p\nSTREAM ACCEPT ID=other", "", "\"quoted\""}) {
    auto started_client = refused_client(peer, "127.0.0.1");
    ASSERT_FALSE(started_client) << peer;
    EXPECT_EQ(started_client.error().rfind("the peer destination ", 0), 0u) << started_client.error();
  }
  // The host is checked too, not just the peer.
  EXPECT_FALSE(refused_client("x.b32.i2p", "127.0.0.1\nHELLO"));
  auto server = server_config();
  server.destination_key = "key DESTINATION=other";
  auto refused_server = start_i2p_server(runtime.executor(), server, 100, ids, *inbox, *registry, timers);
  ASSERT_FALSE(refused_server);
  EXPECT_EQ(refused_server.error().find("key DESTINATION"), std::string::npos);  // the key is not echoed
  // The refusals come before any SAM dialogue, so the bridge has not received a single line.
  EXPECT_TRUE(bridge.commands().empty());
}

TEST(I2PPeerLabel, CutsLongDestinationsAfterSixteenCharacters) {
  // Sixteen characters are still shown whole; from the seventeenth on the label is cut and gets
  // three dots, which makes 19 characters for any longer text.
  EXPECT_EQ(i2p_peer_label("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(i2p_peer_label("0123456789abcdefX"), "0123456789abcdef...");
  EXPECT_EQ(i2p_peer_label(std::string(516, 'A')).size(), 19u);
}

}  // namespace i2p_test
}  // namespace rns::iface
