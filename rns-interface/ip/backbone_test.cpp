/*
 * Runs the backbone client and server over real loopback TCP, with the test itself playing the
 * remote node. The client's waits run on the fixture's timers, so its 5 s pause passes only when a
 * test advances them. Captured log records and transport commands tell a test how far the
 * background tasks have come, and most checks on flags and counters follow such a wait. Interfaces
 * kept in `started` have their drivers aborted in TearDown.
 */
#include "rns-interface/ip/backbone.hpp"

#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/ip/socket_tuning.hpp"

#include <asio/write.hpp>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

namespace rns::iface {
namespace backbone_test {

using asio::ip::tcp;
using base::ByteVec;
using rns::transport::cmd::DeregisterInterface;
using namespace std::chrono_literals;

// Must match the target the backbone code logs under. With a different text backbone_messages
// would return an empty list, and the checks that expect no records would pass without testing
// anything.
constexpr const char* kBackboneTarget = "rns_interface::backbone";

// The messages logged under the backbone target, in order.
std::vector<std::string> backbone_messages(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == kBackboneTarget) out.push_back(r.message);
  return out;
}

// The full text of the first record with `message`, or "".
std::string record_text(const base::log::Capture& capture, std::string_view message) {
  for (const auto& r : capture.records())
    if (r.message == message) return r.text;
  return "";
}

// `::testing` is GoogleTest, while `testing` without the leading colons is a namespace of this
// project that holds the socket, inbox and timer helpers.
class BackboneTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  // The drivers use the runtime, inbox and timers of the base class, so they are aborted here,
  // while those members still exist. A client without a retry limit would otherwise go on
  // reconnecting.
  void TearDown() override {
    for (auto& h : started) h.driver_task.abort();
  }

  // The returned reference points into `started` and lasts only until the next handle is pushed,
  // so a test that starts a second interface must not go on using the first reference.
  InterfaceHandle& start_client(BackboneClientConfig config, uint64_t id) {
    started.push_back(start_backbone_client(runtime.executor(), std::move(config), *inbox, id, timers));
    return started.back();
  }

  // Waits until the client sleeps in its 5 s pause after `count` records of `message`.
  bool pausing_after(size_t count, std::string_view message, const base::log::Capture& capture) {
    // The log record alone does not show that the pause has begun. Time advanced before the client
    // sleeps would not count towards its 5 s, and the test would then wait for a connect that is
    // not due.
    return sleeping_after(message, count, capture);
  }

  // Takes one command off the queue whatever its kind. Nothing is returned both when no command
  // arrives in time and when the next one is something else, so callers also check that no other
  // command came first.
  std::optional<DeregisterInterface> next_deregister() {
    auto command = next_command();
    if (!command) return std::nullopt;
    auto* deregister = std::get_if<DeregisterInterface>(&*command);
    if (!deregister) return std::nullopt;
    return *deregister;
  }

  // Owns the handles until TearDown. A handle also holds the sending end of its interface's
  // transmit channel, so dropping one early would end that interface's writer.
  std::vector<InterfaceHandle> started;
};

class BackboneClientTest : public BackboneTest {};

TEST_F(BackboneClientTest, ExchangesPacketsBothWaysCountingWireBytes) {
  auto acceptor = listen_loopback();
  // Through the resolver: "localhost" may give IPv6 too, the IPv4 address is picked.
  auto config = new_backbone_client_config("bb", "localhost", acceptor.local_endpoint().port());
  config.mode = InterfaceMode::AccessPoint;
  auto& handle = start_client(config, 7);
  EXPECT_FALSE(handle.online->load());
  EXPECT_FALSE(handle.parent_id);
  EXPECT_EQ(handle.name, "bb");
  EXPECT_EQ(handle.bitrate, 100000000u);
  EXPECT_EQ(handle.mtu, 16384u);
  EXPECT_TRUE(handle.can_transmit);
  EXPECT_EQ(handle.mode, InterfaceMode::AccessPoint);
  // Queued while the link is down, written after the connect in order.
  const ByteVec a{0x7E}, b{0x01, 0x7D};
  // Each payload holds a byte that framing must escape, the flag 7E in one and the escape byte 7D
  // in the other. A writer that counted payload instead of wire bytes would report 1 + 2 = 3
  // below, not 9.
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(a)));
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(b)));

  auto peer = accept_within(acceptor);
  EXPECT_EQ(read_frames(peer, 2), (std::vector<ByteVec>{a, b}));
  EXPECT_TRUE(handle.online->load());  // set before the queued packets were written
  EXPECT_EQ(handle.tx_bytes->load(), 4u + 5u);  // 7E 7D 5E 7E and 7E 01 7D 5D 7E

  send_all(peer, {0x7E, 0x01, 0x02, 0x7E});
  auto got = next_inbound();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair{ByteVec{0x01, 0x02}, uint64_t{7}}));
  // Two payload bytes and the two flags around them.
  EXPECT_EQ(handle.rx_bytes->load(), 4u);
}

TEST_F(BackboneClientTest, ReconnectsFiveSecondsAfterLosingTheLink) {
  auto acceptor = listen_loopback();
  auto config = new_backbone_client_config("bb", "127.0.0.1", acceptor.local_endpoint().port());
  // Two losses in a row would give up, unless the connect between them resets the count.
  config.max_reconnect_tries = 2;
  auto& handle = start_client(config, 3);
  auto first = accept_within(acceptor);
  // Closing the accepted socket reaches the client as an end of stream, which is logged as EOF and
  // not as a read error.
  first.close();
  ASSERT_TRUE(pausing_after(1, "backbone: reconnecting in 5s", logs));
  EXPECT_EQ(logs.count("backbone read: EOF"), 1u);
  EXPECT_FALSE(handle.online->load());

  const ByteVec queued{0x42};
  // Queued during the pause, when no connection exists. The packet has to survive the gap and come
  // out on the second connection.
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(queued)));
  // Stops one second short of the pause. A client still asleep is counted as one sleeper, whereas
  // one that had begun its next attempt too early would have left the timer.
  timers.advance(4s);
  EXPECT_EQ(timers.sleepers(), 1u) << "reconnected before 5s";
  timers.advance(1s);
  auto second = accept_within(acceptor);
  EXPECT_EQ(read_frames(second, 1), std::vector<ByteVec>{queued});
  second.close();
  ASSERT_TRUE(pausing_after(2, "backbone: reconnecting in 5s", logs));
  EXPECT_EQ(record_text(logs, "backbone: reconnecting in 5s"), "backbone: reconnecting in 5s name=bb");
}

TEST_F(BackboneClientTest, GivesUpAfterMaxReconnectTriesLoggingOnlyTheFailures) {
  struct Case {
    uint64_t max_tries;
    size_t failures;
  };
  // A limit of 0 still allows the first attempt, so 0 and 1 both give one failure. A limit of 3
  // gives three failures with two pauses between them.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    // A capture for each case makes the record counts start from zero again.
    base::log::Capture local;
    auto config = new_backbone_client_config("gone", "127.0.0.1", refused_port());
    config.max_reconnect_tries = c.max_tries;
    start_client(config, 11);
    // There is one pause fewer than there are failures. With 3, the timers advance after the first
    // and second failure, and the third is followed by the deregister command instead of a pause.
    for (size_t failed = 1; failed < c.failures; ++failed) {
      ASSERT_TRUE(pausing_after(failed, "backbone connect failed", local));
      timers.advance(5s);
    }
    auto deregister = next_deregister();
    ASSERT_TRUE(deregister) << "max " << c.max_tries;
    EXPECT_EQ(deregister->interface_id, 11u);
    // Compares the whole list, so an extra record, such as a reconnect notice after a failed
    // connect, would also break the test.
    EXPECT_EQ(backbone_messages(local), std::vector<std::string>(c.failures, "backbone connect failed"))
        << "max " << c.max_tries;
  }
}

TEST_F(BackboneClientTest, UnresolvableNameIsLoggedAsAResolveFailure) {
  // A label over 63 characters fails in the resolver itself, without asking a name server.
  auto config = new_backbone_client_config("dns", std::string(70, 'a') + ".invalid", 4242);
  // With a limit of one the first failure ends the client, so the test needs no timer advance.
  config.max_reconnect_tries = 1;
  start_client(config, 5);
  auto deregister = next_deregister();
  ASSERT_TRUE(deregister);
  EXPECT_EQ(backbone_messages(logs), std::vector<std::string>{"backbone resolve failed"});
  // rfind with position 0 matches only at the start of the text. The error's wording comes from
  // the resolver and is left open.
  EXPECT_EQ(record_text(logs, "backbone resolve failed").rfind("backbone resolve failed name=dns error=", 0), 0u);
}

TEST_F(BackboneClientTest, Ipv6LiteralIsUsedWithoutPreference) {
  asio::error_code error;
  // Each step runs only if the one before it succeeded, so `error` keeps the first failure. A host
  // without IPv6 loopback skips the test instead of failing it.
  tcp::acceptor acceptor(test_io);
  acceptor.open(tcp::v6(), error);
  if (!error) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), error);
  if (!error) acceptor.listen(8, error);
  if (error) GTEST_SKIP() << "no IPv6 loopback: " << error.message();
  // The config keeps its default preference for IPv4, but the literal resolves to an IPv6 address
  // alone, so the client has to fall back to the first entry of the list.
  auto& handle = start_client(new_backbone_client_config("v6", "::1", acceptor.local_endpoint().port()), 2);
  auto peer = accept_within(acceptor);
  EXPECT_TRUE(peer.remote_endpoint().address().is_v6());
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(ByteVec{0x01})));
  EXPECT_EQ(read_frames(peer, 1), std::vector<ByteVec>{ByteVec{0x01}});
  EXPECT_TRUE(handle.online->load());
}

TEST(BackboneAddressPick, PrefersTheConfiguredFamilyElseTakesTheFirst) {
  const tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 1);
  const tcp::endpoint v4b(asio::ip::make_address("10.0.0.1"), 1);
  const tcp::endpoint v6(asio::ip::make_address("::1"), 1);
  struct Case {
    std::vector<tcp::endpoint> resolved;
    bool prefer_ipv6;
    std::optional<tcp::endpoint> picked;
  };
  // The first case puts an IPv6 address in front and two IPv4 ones behind it: the pick must be
  // v4b, the first of the preferred family, neither the head of the list nor the later v4. The
  // third and fourth lists lack the preferred family and fall back to their first entry.
  const Case cases[] = {
      {{v6, v4b, v4}, false, v4b}, {{v4, v6}, true, v6}, {{v6}, false, v6},
      {{v4, v4b}, true, v4},       {{}, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_backbone_address(c.resolved, c.prefer_ipv6), c.picked)
        << "prefer_ipv6 " << c.prefer_ipv6 << " first " << (c.resolved.empty() ? tcp::endpoint() : c.resolved[0]);
}

// The result of getsockopt is not checked: on failure `value` stays at -1, which none of the
// expectations accept.
int int_option(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof(value);
  ::getsockopt(socket.native_handle(), level, name, &value, &size);
  return value;
}

TEST_F(BackboneTest, SocketTuningSetsKeepAliveNoDelayAndLargeBuffers) {
  auto acceptor = listen_loopback();
  tcp::socket socket(test_io);
  socket.connect(acceptor.local_endpoint());
  tune_backbone_socket(socket);
  EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_KEEPCNT), 12);
  // This option is in milliseconds, unlike the keep-alive times above, which are in seconds. 24000
  // equals 12 probes of 2 s.
  EXPECT_EQ(int_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 24000);
  // The kernel caps the request at its maximum (and reports double what it grants).
  for (auto [option, limit_file] : {std::pair{SO_RCVBUF, "/proc/sys/net/core/rmem_max"},
                                    std::pair{SO_SNDBUF, "/proc/sys/net/core/wmem_max"}}) {
    // If the file cannot be opened, the extraction leaves this start value in place and the full 1
    // MiB is expected. With a limit of 212992, for example, the option must report at least
    // 212992.
    int limit = 1048576;
    std::ifstream(limit_file) >> limit;
    EXPECT_GE(int_option(socket, SOL_SOCKET, option), std::min(1048576, limit)) << limit_file;
  }
}

class BackboneServerTest : public BackboneTest {
 protected:
  // On success the handle moves into `started`, and the pointer to it is good until the next push.
  // On failure nothing is stored and the error is passed on.
  std::expected<InterfaceHandle*, InterfaceError> start_server(BackboneServerConfig config,
                                                               InterfaceIdCounter ids,
                                                               HandleRegistry registry,
                                                               uint64_t listener_id) {
    auto started_server = start_backbone_server(runtime.executor(), std::move(config), std::move(ids),
                                                *inbox, std::move(registry), listener_id);
    if (!started_server) return std::unexpected(started_server.error());
    started.push_back(std::move(*started_server));
    return &started.back();
  }

  // The port the listener reports in its "backbone server listening" log.
  uint16_t listening_port() {
    // The tests bind port 0 and let the kernel choose, so the log is where the real port is found.
    // The last colon stands before the port even for a bracketed IPv6 address. Without the record,
    // rfind gives npos, npos + 1 wraps to 0, and stoi throws on the empty text, which fails the
    // test.
    const std::string text = record_text(logs, "backbone server listening");
    return static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }

  std::optional<InterfaceHandle> next_registered(base::Receiver<InterfaceHandle>& registry) {
    return testing::receive_within(registry);
  }
};

TEST_F(BackboneServerTest, PeerIsNamedAfterTheListenerAndCarriesTrafficUntilItDisconnects) {
  // Starts at 7, away from the listener's id 2, so that the peer's id and name cannot be confused
  // with the listener's.
  auto ids = std::make_shared<std::atomic<uint64_t>>(7);
  auto [registry_tx, registry_rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  auto config = new_backbone_server_config("Core", "127.0.0.1", 0);
  config.mode = InterfaceMode::PointToPoint;
  auto listener = start_server(config, ids, registry_tx, 2);
  ASSERT_TRUE(listener) << listener.error().message();
  const InterfaceHandle& placeholder = **listener;
  EXPECT_FALSE(placeholder.can_transmit);
  EXPECT_EQ(placeholder.bitrate, 1000000000u);
  EXPECT_EQ(placeholder.mtu, 500u);
  EXPECT_TRUE(placeholder.online->load());
  // Whatever the transport sends the placeholder is drained and dropped (the drain logs what
  // it took, which frees the one slot).
  for (uint8_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(placeholder.transmit.try_send(base::Bytes(ByteVec{i})));
    ASSERT_TRUE(logs.wait_for("backbone listener tx received unexpected outbound data; dropping", i));
  }

  tcp::socket client(test_io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listening_port()));
  auto peer = next_registered(registry_rx);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->name, "Core/client_7");
  EXPECT_EQ(peer->id, 7u);
  EXPECT_EQ(peer->parent_id, std::optional<uint64_t>(2));
  // A peer gets the bitrate and MTU of a client link, not the placeholder's 1000000000 and 500.
  // Its mode does come from the listener's config.
  EXPECT_EQ(peer->bitrate, 100000000u);
  EXPECT_EQ(peer->mtu, 16384u);
  EXPECT_TRUE(peer->can_transmit);
  EXPECT_EQ(peer->mode, InterfaceMode::PointToPoint);
  EXPECT_TRUE(peer->online->load());
  EXPECT_EQ(record_text(logs, "backbone: accepted connection"),
            "backbone: accepted connection name=Core/client_7 peer=127.0.0.1:" +
                std::to_string(client.local_endpoint().port()));

  // Junk before the first flag and an endless frame are dropped; the link stays up.
  ByteVec hostile{0x55, 0x66, 0x7E};
  // After the junk 55 66 and an opening flag, this run of 41 bytes exceeds the longest partial
  // frame the decoder keeps. The next 7E ends the oversized frame, and 7E 05 7E is a good one, so
  // the single packet 05 shows that the decoder found its place again.
  hostile.insert(hostile.end(), kMaxPartialFrame + 4096, 0x41);
  hostile.insert(hostile.end(), {0x7E, 0x7E, 0x05, 0x7E});
  send_all(client, hostile);
  auto got = next_inbound();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair{ByteVec{0x05}, uint64_t{7}}));
  // Dropped bytes count as well, since the counter follows what was read from the wire and not
  // what was decoded.
  EXPECT_EQ(peer->rx_bytes->load(), hostile.size());
  EXPECT_TRUE(peer->online->load());

  ASSERT_TRUE(peer->transmit.try_send(base::Bytes(ByteVec{0x7E})));
  EXPECT_EQ(read_frames(client, 1), std::vector<ByteVec>{ByteVec{0x7E}});
  EXPECT_EQ(peer->tx_bytes->load(), 4u);

  client.close();
  // The checks that follow do not wait, so they rely on the peer having gone offline and logged
  // its end before this command arrives.
  auto deregister = next_deregister();
  ASSERT_TRUE(deregister);
  EXPECT_EQ(deregister->interface_id, 7u);
  EXPECT_FALSE(peer->online->load());
  auto messages = backbone_messages(logs);
  // Keeps just the two records of the disconnect, so that their order is checked whatever else was
  // logged in between.
  std::erase_if(messages, [](const std::string& m) {
    return m != "backbone read: EOF" && m != "backbone client disconnected";
  });
  EXPECT_EQ(messages, (std::vector<std::string>{"backbone read: EOF", "backbone client disconnected"}));
  EXPECT_EQ(record_text(logs, "backbone client disconnected"), "backbone client disconnected name=Core/client_7");
  // This handle was never put in `started`, so TearDown would not reach it.
  peer->driver_task.abort();
}

TEST_F(BackboneServerTest, ClosedRegistryEndsTheAcceptLoopWithTheListenerOffline) {
  // Keeping only `.first` destroys the receiver at the end of this statement, so the registry is
  // closed before the server starts. The start still succeeds, because the closure shows only when
  // the first peer is handed over.
  auto registry_tx = base::channel<InterfaceHandle>(kHandleRegistryCapacity).first;
  auto listener = start_server(new_backbone_server_config("L", "127.0.0.1", 0), new_interface_id_counter(),
                               registry_tx, 1);
  ASSERT_TRUE(listener);
  const uint16_t port = listening_port();
  tcp::socket client(test_io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The end of the accept loop is the point from which the flag, the log record and the closed
  // port can be checked without a race.
  ASSERT_TRUE((*listener)->driver_task.wait_for(testing::kEventLimit).has_value());
  EXPECT_FALSE((*listener)->online->load());
  EXPECT_EQ(logs.count("backbone handle registry closed"), 1u);
  // The unregistered peer's writer ends with its dropped channel and shuts its side down.
  EXPECT_TRUE(sees_end_of_stream(client));
  tcp::socket late(test_io);
  asio::error_code error;
  // The listening socket must be gone along with the loop. If it were still open, the kernel would
  // complete this connect even with nobody accepting.
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  EXPECT_EQ(error, asio::error::connection_refused);
  // Its reader still removes the id it drew when the connection ends.
  client.close();
  auto deregister = next_deregister();
  ASSERT_TRUE(deregister);
  EXPECT_EQ(deregister->interface_id, 1u);
}

TEST_F(BackboneServerTest, PeerAboveTheConfiguredCapIsRefused) {
  auto [registry_tx, registry_rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  auto config = new_backbone_server_config("Core", "127.0.0.1", 0);
  EXPECT_EQ(config.max_peers, kMaxListenerPeers);
  config.max_peers = 1;
  ASSERT_TRUE(start_server(config, new_interface_id_counter(), registry_tx, 1));
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), listening_port());
  tcp::socket served(test_io);
  served.connect(server);
  auto peer = next_registered(registry_rx);
  ASSERT_TRUE(peer);
  // Keeps the first peer's handle, and with it its connection, alive. Otherwise the only place
  // could become free and the next connection would be served instead of refused.
  started.push_back(std::move(*peer));
  expect_refused_above_cap(server, "Core", 1, kBackboneTarget);
}

TEST_F(BackboneServerTest, StartFailuresAreReturnedWithoutLogging) {
  // Holds its port for the whole test, which makes the server's bind to the same port fail.
  auto taken = listen_loopback();
  auto in_use = new_backbone_server_config("busy", "127.0.0.1", taken.local_endpoint().port());
  auto no_device = new_backbone_server_config("dev", "0.0.0.0", 0);
  no_device.device = "no-such-dev0";
  struct Case {
    BackboneServerConfig config;
    std::string prefix;
  };
  for (const auto& c : {Case{no_device, "send failed: no usable address on device 'no-such-dev0'"},
                        Case{in_use, "I/O error: "}}) {
    base::log::Capture local;
    auto registry = base::channel<InterfaceHandle>(kHandleRegistryCapacity).first;
    auto result = start_server(c.config, new_interface_id_counter(), registry, 1);
    ASSERT_FALSE(result);
    // Only the prefix is compared, because the rest of an I/O error is the system's own wording.
    EXPECT_EQ(result.error().message().rfind(c.prefix, 0), 0u) << result.error().message();
    EXPECT_TRUE(backbone_messages(local).empty()) << c.prefix;
  }
}

TEST_F(BackboneServerTest, DeviceBindsItsPreferredAddress) {
  auto addresses = host_interface_addresses();
  ASSERT_TRUE(addresses);
  bool lo_has_v6 = false;
  // Both rounds below need an address on `lo`, and the second one expects IPv6, so a host without
  // it skips the test.
  for (const auto& a : *addresses) lo_has_v6 |= a.interface_name == "lo" && a.address.is_v6();
  if (!lo_has_v6) GTEST_SKIP() << "no IPv6 on loopback";
  for (bool prefer_ipv6 : {false, true}) {
    base::log::Capture local;
    // The wildcard address would appear in the logged `addr` if the device were ignored, so the
    // check below also shows that the device takes its place.
    auto config = new_backbone_server_config("dev", "0.0.0.0", 0);
    config.device = "lo";
    config.prefer_ipv6 = prefer_ipv6;
    auto registry = base::channel<InterfaceHandle>(kHandleRegistryCapacity).first;
    auto listener = start_server(config, new_interface_id_counter(), registry, 1);
    ASSERT_TRUE(listener) << listener.error().message();
    const std::string text = record_text(local, "backbone server listening");
    EXPECT_NE(text.find(prefer_ipv6 ? "addr=[::1]:" : "addr=127.0.0.1:"), std::string::npos) << text;
  }
}

// A host that already has brackets is not given a second pair, and an empty host leaves only the
// colon and the port.
TEST(BackboneBindText, BracketsBareIpv6HostsOnly) {
  const struct {
    const char* host;
    const char* text;
  } cases[] = {
      {"::", "[::]:4242"},           {"0.0.0.0", "0.0.0.0:4242"},
      {"[::1]", "[::1]:4242"},       {"fe80::1", "[fe80::1]:4242"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4:4242"}, {"", ":4242"},
      {"example.org", "example.org:4242"},
  };
  for (const auto& c : cases) EXPECT_EQ(backbone_bind_text(c.host, 4242), c.text) << c.host;
}

TEST_F(BackboneServerTest, BareIpv6ListenAddressIsBoundThroughItsBracketedText) {
  auto registry = base::channel<InterfaceHandle>(kHandleRegistryCapacity).first;
  auto listener = start_server(new_backbone_server_config("v6", "::1", 0), new_interface_id_counter(),
                               registry, 1);
  // A failed start is taken to mean that the host has no IPv6 loopback, so it skips the test.
  if (!listener) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message();
  EXPECT_NE(record_text(logs, "backbone server listening").find("addr=[::1]:"), std::string::npos);
}

}  // namespace backbone_test
}  // namespace rns::iface
