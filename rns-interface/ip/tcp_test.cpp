/*
 * Runs the TCP client and server against real loopback sockets while the test moves the clock for
 * the client's timeouts and back-off. Packets go in through a handle's transmit channel and come
 * out at a raw peer socket; received frames arrive at the inbox with the id of their interface,
 * and the end of an interface shows as a DeregisterInterface command. Accepted connections reach a
 * test as handles through the registry channel. The log capture serves for checks and also for
 * finding the port a listener was given. Before moving the clock, a test must wait until the
 * client sleeps.
 */
#include "rns-interface/ip/tcp.hpp"

#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/ip/socket_tuning.hpp"
#include "rns-interface/kiss.hpp"

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

namespace rns::iface {
namespace tcp_test {

using asio::ip::tcp;
using base::ByteVec;
using rns::transport::cmd::DeregisterInterface;
using namespace std::chrono_literals;

std::vector<ByteVec> frames_of(ByteVec one) { return {std::move(one)}; }

// Keeps the handles a test starts so that their tasks can be stopped when it ends. The fixture
// base, which holds the runtime and the inbox, is destroyed after started.
class TcpTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  // Runs before any member is destroyed, also after a failed ASSERT, so the tasks are aborted
  // while the fixture they use still exists. Handles that were never put into started must be
  // aborted by the test itself.
  void TearDown() override {
    for (auto& h : started) h.driver_task.abort();
  }

  // The returned reference points into started, so a later push_back may leave it dangling. A test
  // that keeps it must not add another handle afterwards.
  InterfaceHandle& start_client(TcpClientConfig config, uint64_t id) {
    started.push_back(start_tcp_client(runtime.executor(), std::move(config), *inbox, id, timers));
    return started.back();
  }

  // Waits until the client sleeps in its back-off, after `failures` failed connects.
  bool backing_off_after(size_t failures, const base::log::Capture& capture) {
    return sleeping_after("TCP connect failed", failures, capture);
  }

  std::vector<InterfaceHandle> started;
};

TEST_F(TcpTest, ClientSendsQueuedPacketsFirstAndDeliversReceivedFrames) {
  auto acceptor = listen_loopback();
  auto config = new_tcp_client_config("c", "127.0.0.1", acceptor.local_endpoint().port());
  auto& handle = start_client(config, 7);
  EXPECT_FALSE(handle.online->load());
  EXPECT_EQ(handle.mtu, 8192u);
  // 0x7E is the HDLC flag and 0x7D the escape byte, so both payloads need escaping on the wire,
  // and read_frames must give them back unchanged.
  const ByteVec a{0x01, 0x7E, 0x02}, b{0x7D};
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(a)));
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(b)));

  auto peer = accept_within(acceptor);
  EXPECT_EQ(read_frames(peer, 2), (std::vector<ByteVec>{a, b}));
  EXPECT_TRUE(handle.online->load());  // set before the queued packets were written
  // Three bytes plus one: the payload is counted, not the flags and escapes around it.
  EXPECT_EQ(handle.tx_bytes->load(), 4u);

  // 0x55 0x66 comes before any flag and is discarded. The second flag both ends the frame 0x0A
  // 0x02 and opens the frame 0x03, so two frames with three payload bytes arrive.
  send_all(peer, {0x55, 0x66, 0x7E, 0x0A, 0x02, 0x7E, 0x03, 0x7E});
  auto first = next_inbound();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair{ByteVec{0x0A, 0x02}, uint64_t{7}}));
  auto second = next_inbound();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, ByteVec{0x03});
  EXPECT_EQ(handle.rx_bytes->load(), 3u);

  // Losing the link resets to the first back-off step.
  peer.close();
  ASSERT_TRUE(logs.wait_for("reconnecting in 5s", 1));
  EXPECT_EQ(logs.count("TCP read: EOF"), 1u);
  EXPECT_FALSE(handle.online->load());
}

TEST_F(TcpTest, ClientReconnectsAfterBackOffAndKeepsTheTransmitChannel) {
  auto acceptor = listen_loopback();
  auto& handle = start_client(new_tcp_client_config("c", "127.0.0.1", acceptor.local_endpoint().port()), 3);
  accept_within(acceptor).close();
  // The sleep must have begun before the clock moves, or the 5 s would pass before there was a
  // timer to wake.
  ASSERT_TRUE(sleeping_after("reconnecting in 5s", 1, logs));
  // Queued while there is no connection. It can only leave over the second one, which shows that
  // the channel outlives the link.
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x42})));
  timers.advance(5s);
  auto peer = accept_within(acceptor);
  EXPECT_EQ(read_frames(peer, 1), frames_of(ByteVec{0x42}));
  // One line per connection, naming the client and where it went.
  ASSERT_EQ(logs.count("TCP client connected"), 2u);
  const std::string where = "name=c peer=127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  for (const auto& record : logs.records()) {
    if (record.message == "TCP client connected") {
      EXPECT_NE(record.text.find(where), std::string::npos) << record.text;
    }
  }
}

TEST_F(TcpTest, ClientKissModeDeliversOnlyNonEmptyDataFrames) {
  auto acceptor = listen_loopback();
  auto config = new_tcp_client_config("k", "127.0.0.1", acceptor.local_endpoint().port());
  config.kiss_framing = true;
  auto& handle = start_client(config, 4);
  auto peer = accept_within(acceptor);
  // Five frames follow: command 0x00 with data, 0x10 with data for another port number, 0x06 which
  // is no data command, 0x00 with nothing after it, and 0x00 with 0x09. The third and fourth must
  // be dropped, so three packets arrive.
  send_all(peer, {0xC0, 0x00, 0x01, 0x02, 0xC0, 0xC0, 0x10, 0x01, 0x02, 0xC0, 0xC0, 0x06, 0x01,
                   0xC0, 0xC0, 0x00, 0xC0, 0xC0, 0x00, 0x09, 0xC0});
  for (const ByteVec& want : {ByteVec{0x01, 0x02}, ByteVec{0x01, 0x02}, ByteVec{0x09}}) {
    auto got = next_inbound();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, want);
  }
  // Both bytes are special in KISS, the frame end and the escape, so this also tests escaping on
  // the way out.
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0xC0, 0xDB})));
  EXPECT_EQ(read_frames(peer, 1, /*kiss=*/true), frames_of(ByteVec{0xC0, 0xDB}));
}

TEST_F(TcpTest, ClientGivesUpAfterMaxReconnectTries) {
  struct Case {
    uint64_t max_tries;
    std::vector<int> delays;  // seconds between the failed attempts
  };
  // Zero tries still makes one attempt, and three tries make three attempts with two waits between
  // them, 5 s and 10 s. That is why the expected count below is at least 1.
  for (const Case& c : {Case{0, {}}, Case{3, {5, 10}}}) {
    base::log::Capture local;
    auto config = new_tcp_client_config("gone", "127.0.0.1", refused_port());
    config.max_reconnect_tries = c.max_tries;
    start_client(config, 11);
    size_t failures = 1;
    for (int delay : c.delays) {
      ASSERT_TRUE(backing_off_after(failures, local));
      timers.advance(std::chrono::seconds(delay));
      ++failures;
    }
    auto command = next_command();
    ASSERT_TRUE(command);
    auto* deregister = std::get_if<DeregisterInterface>(&*command);
    ASSERT_NE(deregister, nullptr);
    EXPECT_EQ(deregister->interface_id, 11u);
    EXPECT_EQ(local.count("TCP connect failed"), std::max<size_t>(1, c.max_tries));
    EXPECT_EQ(local.count("max reconnect tries reached"), 1u);
  }
}

TEST_F(TcpTest, ConnectThatHangsTimesOutAfterConnectTimeout) {
  // A listener whose accept queue is full drops further SYNs: a connect to it hangs.
  tcp::acceptor full(test_io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // filler takes the place in the queue and nothing accepts it, so the client's connect gets
  // neither a success nor a refusal.
  full.listen(0);
  tcp::socket filler(test_io);
  filler.connect(full.local_endpoint());

  auto config = new_tcp_client_config("slow", "127.0.0.1", full.local_endpoint().port());
  config.connect_timeout = 3;
  start_client(config, 1);
  ASSERT_TRUE(timers.wait_for_sleepers(1));  // the time limit
  timers.advance(2s);
  EXPECT_EQ(logs.count("TCP connect timed out"), 0u);
  timers.advance(1s);
  // Zero failures, because a timeout logs its own message and not the one this helper counts; what
  // matters is that the client then sleeps in its back-off.
  EXPECT_TRUE(backing_off_after(0, logs));
  EXPECT_EQ(logs.count("TCP connect timed out"), 1u);
  EXPECT_EQ(logs.count("TCP connect failed"), 0u);
}

TEST_F(TcpTest, ClientBackOffDoublesUpToFiveMinutes) {
  start_client(new_tcp_client_config("retry", "127.0.0.1", refused_port()), 1);
  size_t failures = 1;
  // Doubling from 160 would give 320, so the delay is held at 300, and the second 300 shows that
  // it stays there.
  for (int delay : {5, 10, 20, 40, 80, 160, 300, 300}) {
    ASSERT_TRUE(backing_off_after(failures, logs)) << "delay " << delay;
    // One second short of the delay the same sleeper must still be there with no new attempt; the
    // last second wakes it and adds one failure.
    timers.advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(timers.sleepers(), 1u) << "woke before " << delay << "s";
    EXPECT_EQ(logs.count("TCP connect failed"), failures);
    timers.advance(1s);
    ++failures;
  }
  EXPECT_TRUE(backing_off_after(failures, logs));
}

// The port a listener reports in its "TCP server listening" log.
uint16_t listening_port(const base::log::Capture& logs) {
  for (const auto& r : logs.records()) {
    // The first such record wins, so a capture that holds two listeners gives the port of the
    // earlier one.
    if (r.message != "TCP server listening") continue;
    auto addr = r.text.find("addr=");
    // The last colon is the one before the port, since an IPv6 address has colons of its own. stoi
    // stops at the first character that is no digit.
    auto colon = r.text.rfind(':');
    if (addr != std::string::npos && colon != std::string::npos)
      return static_cast<uint16_t>(std::stoi(r.text.substr(colon + 1)));
  }
  return 0;
}

TEST_F(TcpTest, ServerPeerCarriesTrafficAndRemovesItselfWhenTheConnectionEnds) {
  // The counter gives the first accepted peer id 7, which also appears in its name; the 2 passed
  // below is the listener's own id and becomes the peer's parent_id.
  auto ids = std::make_shared<std::atomic<uint64_t>>(7);
  auto [registry_tx, registry_rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  auto listener = start_tcp_server(runtime.executor(), new_tcp_server_config("Main", "127.0.0.1", 0),
                                   ids, *inbox, registry_tx, 2);
  ASSERT_TRUE(listener) << listener.error().message();
  started.push_back(std::move(*listener));
  const auto& placeholder = started.back();
  EXPECT_FALSE(placeholder.can_transmit);
  EXPECT_TRUE(placeholder.online->load());
  // The listener's handle stands for the listening socket, not a link, so its channel is closed
  // from the start.
  auto refused = placeholder.transmit.try_send(base::Bytes(ByteVec{1}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().error.is_closed());

  tcp::socket client(test_io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listening_port(logs)));
  auto peer = testing::receive_within(registry_rx);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "Main/client_7");
  EXPECT_EQ(peer->id, 7u);
  EXPECT_EQ(peer->parent_id, std::optional<uint64_t>(2));
  EXPECT_TRUE(peer->can_transmit);
  EXPECT_EQ(logs.count("accepted TCP connection"), 1u);

  // An endless frame is dropped without ending the connection; the next frame still arrives.
  ByteVec hostile{0x7E};
  hostile.insert(hostile.end(), kMaxPartialFrame + 4096, 0x41);
  // The first flag ends the overlong run, and the last two enclose 0x05, the only payload expected
  // at the inbox.
  hostile.insert(hostile.end(), {0x7E, 0x7E, 0x05, 0x7E});
  send_all(client, hostile);
  auto got = next_inbound();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair{ByteVec{0x05}, uint64_t{7}}));

  ASSERT_TRUE(peer->transmit.try_send(base::Bytes(ByteVec{0x7E})));
  EXPECT_EQ(read_frames(client, 1), frames_of(ByteVec{0x7E}));

  client.close();
  auto command = next_command();
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<DeregisterInterface>(*command));
  EXPECT_EQ(std::get<DeregisterInterface>(*command).interface_id, 7u);
  EXPECT_FALSE(peer->online->load());
  std::vector<std::string> order;
  for (const auto& r : logs.records())
    if (r.message == "TCP read: EOF" || r.message == "accepted TCP client disconnected")
      order.push_back(r.message);
  EXPECT_EQ(order, (std::vector<std::string>{"TCP read: EOF", "accepted TCP client disconnected"}));
  // peer was not moved into started, so TearDown would not reach its task.
  peer->driver_task.abort();
}

TEST_F(TcpTest, ServerStopsAcceptingWhenTheRegistryIsClosed) {
  // Taking only the sender destroys the receiver at the end of this statement, so the registry is
  // closed before the first connection arrives.
  auto registry_tx = base::channel<InterfaceHandle>(kHandleRegistryCapacity).first;
  auto listener = start_tcp_server(runtime.executor(), new_tcp_server_config("L", "127.0.0.1", 0),
                                   new_interface_id_counter(), *inbox, registry_tx, 1);
  ASSERT_TRUE(listener);
  started.push_back(std::move(*listener));
  tcp::socket client(test_io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listening_port(logs)));
  EXPECT_TRUE(started.back().driver_task.wait_for(testing::kEventLimit).has_value());
  EXPECT_FALSE(started.back().online->load());
  EXPECT_EQ(logs.count("handle registry channel closed, stopping accept loop"), 1u);
}

TEST_F(TcpTest, ServerRefusesPeersAboveItsCapUntilOneDisconnects) {
  auto [registry_tx, registry_rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  auto config = new_tcp_server_config("Capped", "127.0.0.1", 0);
  EXPECT_EQ(config.max_peers, kMaxListenerPeers);
  config.max_peers = 2;
  auto listener = start_tcp_server(runtime.executor(), config, new_interface_id_counter(), *inbox, registry_tx, 1);
  ASSERT_TRUE(listener);
  started.push_back(std::move(*listener));
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), listening_port(logs));

  std::vector<tcp::socket> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back(test_io).connect(server);
    auto peer = testing::receive_within(registry_rx);
    ASSERT_TRUE(peer);
    started.push_back(std::move(*peer));
  }
  expect_refused_above_cap(server, "Capped", 2, "rns_interface::tcp");

  // Once a peer's connection has ended, the next one is served.
  clients[0].close();
  auto command = next_command();
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<DeregisterInterface>(*command));
  // started[0] is the listener, so index 1 is the peer of clients[0]. Its task must have ended
  // before the next connect, as the deregister command alone does not show that.
  ASSERT_TRUE(started[1].driver_task.wait_for(testing::kEventLimit).has_value());
  tcp::socket next(test_io);
  next.connect(server);
  auto served = testing::receive_within(registry_rx);
  ASSERT_TRUE(served);
  started.push_back(std::move(*served));
  EXPECT_EQ(logs.count("refusing connection: too many peers"), 1u);
}

// Connections from distinct loopback addresses stand for distinct hosts: one host fills its
// share and is refused more, another still gets in until the listener is full.
TEST_F(TcpTest, ServerGivesOneHostAtMostItsShareOfThePeers) {
  auto [registry_tx, registry_rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  auto config = new_tcp_server_config("Shared", "127.0.0.1", 0);
  config.max_peers = 40;  // one host's share: the least share, 32
  auto listener = start_tcp_server(runtime.executor(), config, new_interface_id_counter(), *inbox, registry_tx, 1);
  ASSERT_TRUE(listener);
  started.push_back(std::move(*listener));
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), listening_port(logs));
  std::vector<tcp::socket> clients;
  // Binding the client end to a chosen loopback address sets the remote host the server sees; port
  // 0 lets the system pick the port. The reference holds until the next emplace_back.
  const auto connect_from = [&](const char* address) -> tcp::socket& {
    tcp::socket& client = clients.emplace_back(test_io);
    client.open(tcp::v4());
    client.bind(tcp::endpoint(asio::ip::make_address(address), 0));
    client.connect(server);
    return client;
  };
  // An ASSERT in this lambda leaves only the lambda, and the test goes on.
  const auto served_from = [&](const char* address, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      connect_from(address);
      auto peer = testing::receive_within(registry_rx);
      ASSERT_TRUE(peer) << address << " " << i;
      EXPECT_EQ(peer->remote_host, address);
      started.push_back(std::move(*peer));
    }
  };
  const auto refused_from = [&](const char* address, const char* message, const std::string& text) {
    const size_t before = logs.count(message);
    EXPECT_TRUE(sees_end_of_stream(connect_from(address))) << address;
    ASSERT_TRUE(logs.wait_for(message, before + 1));
    std::vector<std::string> texts;
    for (const auto& r : logs.records())
      if (r.message == message) texts.push_back(r.text);
    EXPECT_EQ(texts.back(), text);
  };

  served_from("127.0.0.2", 32);
  refused_from("127.0.0.2", "refusing connection: too many peers from one host",
               "refusing connection: too many peers from one host name=Shared host=127.0.0.2 limit=32");
  served_from("127.0.0.3", 8);
  refused_from("127.0.0.4", "refusing connection: too many peers",
               "refusing connection: too many peers name=Shared limit=40");
}

// A peer that never reads: its writer waits on a full socket and its transmit channel fills,
// so the transport's sends to it fail at once as full; another peer of the same listener gets
// every packet all the while.
TEST_F(TcpTest, APeerThatNeverReadsHoldsUpNoOtherPeer) {
  auto [registry_tx, registry_rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  auto listener = start_tcp_server(runtime.executor(), new_tcp_server_config("Hub", "127.0.0.1", 0),
                                   new_interface_id_counter(), *inbox, registry_tx, 1);
  ASSERT_TRUE(listener);
  started.push_back(std::move(*listener));
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), listening_port(logs));
  tcp::socket stuck(test_io);
  stuck.open(tcp::v4());
  // Set before connecting, a small receive buffer makes the server's writer block after less data.
  stuck.set_option(asio::socket_base::receive_buffer_size(4096));
  stuck.connect(server);
  auto stuck_peer = testing::receive_within(registry_rx);
  ASSERT_TRUE(stuck_peer);
  tcp::socket reader(test_io);
  reader.connect(server);
  auto reading_peer = testing::receive_within(registry_rx);
  ASSERT_TRUE(reading_peer);

  const base::Bytes packet(ByteVec(1000, 0x42));
  size_t full = 0;
  for (size_t i = 0; i < 4 * kStreamTxCapacity; ++i) {
    auto sent = stuck_peer->transmit.try_send(packet);
    if (!sent) {
      // The refusal has to mean a full queue; a closed one would mean the peer had been dropped.
      ASSERT_FALSE(sent.error().error.is_closed());
      ++full;
    }
  }
  EXPECT_GT(full, 0u) << "the never-reading peer's queue is bounded";
  constexpr size_t kPackets = 500;
  // None of these may be refused, so the queue must hold what the writer has not yet taken out.
  for (size_t i = 0; i < kPackets; ++i) ASSERT_TRUE(reading_peer->transmit.try_send(packet));
  EXPECT_EQ(read_frames(reader, kPackets).size(), kPackets);
  EXPECT_TRUE(stuck_peer->online->load());
  started.push_back(std::move(*stuck_peer));
  started.push_back(std::move(*reading_peer));
}

TEST_F(TcpTest, ServerStartFailuresAreReportedToTheCaller) {
  auto taken = listen_loopback();
  auto in_use = new_tcp_server_config("busy", "127.0.0.1", taken.local_endpoint().port());
  auto no_device = new_tcp_server_config("dev", "0.0.0.0", 0);
  no_device.device = "no-such-dev0";
  struct Case {
    TcpServerConfig config;
    std::string prefix;
  };
  for (const auto& c : {Case{no_device, "send failed: no usable address on device 'no-such-dev0'"},
                        Case{in_use, "I/O error: "}}) {
    auto registry = base::channel<InterfaceHandle>(kHandleRegistryCapacity).first;
    auto result = start_tcp_server(runtime.executor(), c.config, new_interface_id_counter(), *inbox,
                                   registry, 1);
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix; for the port in use, the text after it comes from
    // the system and varies.
    EXPECT_EQ(result.error().message().rfind(c.prefix, 0), 0u) << result.error().message();
  }
}

TEST_F(TcpTest, ClientAndServerPeerTalkAndRemovingTheClientEndsThePeer) {
  auto [registry_tx, registry_rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  auto ids = std::make_shared<std::atomic<uint64_t>>(20);
  auto listener = start_tcp_server(runtime.executor(), new_tcp_server_config("S", "127.0.0.1", 0), ids,
                                   *inbox, registry_tx, 2);
  ASSERT_TRUE(listener);
  started.push_back(std::move(*listener));
  auto& client = start_client(new_tcp_client_config("C", "127.0.0.1", listening_port(logs)), 9);
  auto peer = testing::receive_within(registry_rx);
  ASSERT_TRUE(peer);

  ASSERT_TRUE(client.transmit.try_send(base::Bytes(ByteVec{0x7D, 0x01})));
  auto at_server = next_inbound();
  ASSERT_TRUE(at_server);
  // Both ends share one inbox, so the id tells which side received: 20 is the server's peer, 9 the
  // client.
  EXPECT_EQ(*at_server, (std::pair{ByteVec{0x7D, 0x01}, uint64_t{20}}));
  EXPECT_TRUE(client.online->load());
  ASSERT_TRUE(peer->transmit.try_send(base::Bytes(ByteVec{0x7E})));
  auto at_client = next_inbound();
  ASSERT_TRUE(at_client);
  EXPECT_EQ(*at_client, (std::pair{ByteVec{0x7E}, uint64_t{9}}));

  // Removing the client closes its connection, so the server's peer removes itself.
  client.driver_task.abort();
  auto command = next_command();
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<DeregisterInterface>(*command));
  EXPECT_EQ(std::get<DeregisterInterface>(*command).interface_id, 20u);
  // peer is kept out of started, where a push_back could have moved the handle that client refers
  // to, so it is aborted here.
  peer->driver_task.abort();
}

TEST_F(TcpTest, ServerOnDeviceBindsItsPreferredAddress) {
  auto addresses = host_interface_addresses();
  ASSERT_TRUE(addresses);
  bool lo_has_v6 = false;
  for (const auto& a : *addresses) lo_has_v6 |= a.interface_name == "lo" && a.address.is_v6();
  if (!lo_has_v6) GTEST_SKIP() << "no IPv6 on loopback";
  for (bool prefer_ipv6 : {false, true}) {
    // A new capture per round makes the first record the one of this listener.
    base::log::Capture local;
    auto config = new_tcp_server_config("dev", "0.0.0.0", 0);
    config.device = "lo";
    config.prefer_ipv6 = prefer_ipv6;
    auto registry = base::channel<InterfaceHandle>(kHandleRegistryCapacity).first;
    auto listener = start_tcp_server(runtime.executor(), config, new_interface_id_counter(), *inbox,
                                     registry, 1);
    ASSERT_TRUE(listener) << listener.error().message();
    started.push_back(std::move(*listener));
    const auto records = local.records();
    ASSERT_FALSE(records.empty());
    const std::string text = records.front().text;
    EXPECT_NE(text.find(prefer_ipv6 ? "addr=[::1]:" : "addr=127.0.0.1:"), std::string::npos) << text;
  }
}

}  // namespace tcp_test
}  // namespace rns::iface
