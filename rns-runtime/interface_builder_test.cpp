/*
 * Runs the interface builder against real loopback sockets, socket files, pseudo-terminals and a
 * child process, and checks both the handles it returns and the exact error texts. The fixture
 * owns a build context whose inbox, timers and registry the tests can watch or drive. Most tests
 * start a kind, act as its remote end, and look for the packet in the inbox under the expected id.
 * Failure tests compare the prefix of the kind and, for serial devices, also check that no
 * descriptor stays open. Handles kept in the fixture have their drivers aborted at teardown; tests
 * that take handles elsewhere end those drivers themselves.
 */
#include "rns-runtime/interface_builder.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/temp_dir_testing.hpp"
#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/serial/pty_testing.hpp"
#include "rns-interface/serial/rnode/multi.hpp"
#include "rns-interface/unique_fd.hpp"

namespace rns::runtime {
namespace interface_builder_test {

using base::ByteVec;
using iface::InterfaceHandle;

// Joins the gtest fixture with the shared interface fixture, which supplies the runtime, the
// inbox, the timers, the log capture and the loopback helpers used below.
class InterfaceBuilderTest : public ::testing::Test, public iface::testing::InterfaceFixture {
 protected:
  InterfaceBuilderTest() {
    // The two ends of the channel are created together: the sender goes into the build context and
    // the receiver stays with the test. That is why both members are optionals, filled in the
    // constructor body.
    auto [tx, rx] = base::channel<InterfaceHandle>(iface::kHandleRegistryCapacity);
    registry_rx.emplace(std::move(rx));
    // The context takes the fixture's own timers instead of the default steady ones, so a test can
    // advance a wait without real time passing.
    context.emplace(InterfaceBuildContext{.io = runtime.executor(),
                                          .local_socket_dir = dir.path(),
                                          .inbox = *inbox,
                                          .next_interface_id = iface::new_interface_id_counter(),
                                          .registry = std::move(tx),
                                          .timers = timers,
                                          .blocking_pool = &runtime.blocking_pool()});
  }
  ~InterfaceBuilderTest() override {
    // The destructor body runs before the members and the fixture base are destroyed, so the
    // drivers are told to stop while the runtime and the inbox still exist.
    for (auto& handle : started) handle.driver_task.abort();
  }

  // The one handle of a kind that must start.
  InterfaceHandle& spawn_one(uint64_t id, const InterfaceConfig& config) {
    auto spawned = spawn_interface(*context, id, config);
    EXPECT_TRUE(spawned) << spawned.error();
    // A function that returns a reference cannot use ASSERT, which needs a void return. The
    // exception stops the test instead, and gtest reports it as a failure.
    if (!spawned) throw std::runtime_error("spawn failed");
    EXPECT_EQ(spawned->size(), 1u);
    started.push_back(std::move(spawned->front()));
    // The reference points into the vector, and a later spawn_one may move the elements. Finish
    // with one handle before starting the next, or keep a copy of its id.
    return started.back();
  }

  // Yields the error text of a start that should fail. If it succeeds after all, the drivers are
  // aborted and "started" comes back, so the caller's comparison fails with a readable value.
  std::string spawn_error(const InterfaceConfig& config) {
    auto spawned = spawn_interface(*context, 9, config);
    if (spawned) {
      for (auto& handle : *spawned) handle.driver_task.abort();
      return "started";
    }
    return spawned.error();
  }

  // The test end sends one framed packet; it must reach the inbox under `id`.
  template <typename Socket>
  void expect_frame_delivered(Socket& socket, uint64_t id) {
    // Three arbitrary bytes are enough: the packet must come out without its framing, and the id
    // shows which interface delivered it.
    const ByteVec packet{0x01, 0x02, 0x03};
    send_all(socket, iface::hdlc_frame(packet));
    auto inbound = next_inbound();
    // ASSERT leaves only this helper, not the calling test; it prevents the access to an empty
    // result below.
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->first, packet);
    EXPECT_EQ(inbound->second, id);
  }

  base::TempDir dir{"corvanta-builder"};
  std::optional<base::Receiver<InterfaceHandle>> registry_rx;
  std::optional<InterfaceBuildContext> context;
  std::vector<InterfaceHandle> started;
};

// Covers the two kinds that connect over TCP, with different modes, so that a mode dropped or
// swapped on its way to the handle would show.
TEST_F(InterfaceBuilderTest, ConnectingKindsConnectAndDeliverUnderTheirIdAndMode) {
  auto listener = listen_loopback();
  const uint16_t port = listener.local_endpoint().port();
  auto tcp = iface::new_tcp_client_config("Uplink", "127.0.0.1", port);
  tcp.mode = iface::InterfaceMode::Gateway;
  BackboneSettings backbone{.name = "Spine", .mode = iface::InterfaceMode::Boundary, .target_host = "127.0.0.1",
                            .port = port};
  struct Case {
    const char* name;
    InterfaceConfig config;
    iface::InterfaceMode mode;
  };
  uint64_t id = 40;
  for (const auto& c : {Case{"Uplink", tcp, iface::InterfaceMode::Gateway},
                        Case{"Spine", backbone, iface::InterfaceMode::Boundary}}) {
    SCOPED_TRACE(c.name);
    // The id is raised before use, so the cases run as 41 and 42 and a packet can be told apart by
    // its source.
    auto& handle = spawn_one(++id, c.config);
    EXPECT_EQ(handle.name, c.name);
    EXPECT_EQ(handle.id, id);
    EXPECT_EQ(handle.mode, c.mode);
    // The start does not wait for the connection, so the accept is the point at which the connect
    // is known to have happened.
    auto socket = accept_within(listener);
    expect_frame_delivered(socket, id);
  }
}

// A listener of the test holds the port, so a bind by the builder's listeners must fail. The text
// after the prefix comes from deeper layers and is left unchecked.
TEST_F(InterfaceBuilderTest, ListenerStartFailuresCarryTheKindPrefix) {
  auto taken = listen_loopback();
  const uint16_t port = taken.local_endpoint().port();
  struct Case {
    const char* what;
    InterfaceConfig config;
    std::string prefix;
  };
  const Case cases[] = {
      {"tcp server", iface::new_tcp_server_config("Busy", "127.0.0.1", port), "TCP server: I/O error: "},
      {"backbone on loopback", BackboneSettings{.name = "Busy", .listen_on = "127.0.0.1", .port = port},
       "Backbone server: I/O error: "},
      // Without a listen address the listener takes the wildcard, which covers the loopback port.
      {"backbone default", BackboneSettings{.name = "Busy", .port = port}, "Backbone server: I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = spawn_error(c.config);
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with the prefix.
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
  }
}

TEST_F(InterfaceBuilderTest, AutoInterfaceStartsWithItsSettingsOrReportsItsBindError) {
  // Port 0 lets the system pick a free port, and the open socket then keeps it occupied for the
  // expected bind error.
  asio::ip::udp::socket taken(test_io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));  // no address reuse
  const uint16_t port = taken.local_endpoint().port();
  const std::string expected =
      "Auto: I/O error: data socket bind (" + std::to_string(port) + "): Address already in use";
  EXPECT_EQ(spawn_error(AutoSettings{.name = "Auto", .data_port = port}), expected);

  // A second socket finds a port that is free and is closed again at once, so that the interface
  // can bind it itself.
  asio::ip::udp::socket free_probe(test_io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
  const uint16_t data_port = free_probe.local_endpoint().port();
  free_probe.close();
  // The device list names an interface that should not exist, so the result does not hang on the
  // network cards of the machine. It also takes the branch that copies a list that is not empty.
  auto& handle = spawn_one(12, AutoSettings{.name = "Link", .mode = iface::InterfaceMode::Roaming,
                                            .discovery_port = 0, .data_port = data_port,
                                            .devices = {"corvanta-no-such-nic"}, .configured_bitrate = 5000});
  handle.online->store(false);
  EXPECT_EQ(handle.name, "Link");
  EXPECT_EQ(handle.mode, iface::InterfaceMode::Roaming);
  // The bitrate must be the configured 5000, which shows that the setting reaches the handle.
  EXPECT_EQ(handle.bitrate, 5000u);
  EXPECT_EQ(handle.mtu, 1196u);
}

// Follows an accepted peer through the registry: the listener keeps id 7, and the child names it
// as its parent but has an id of its own.
TEST_F(InterfaceBuilderTest, TcpServerHandsAcceptedPeersToTheRegistry) {
  const uint16_t port = refused_port();
  auto& listener = spawn_one(7, iface::new_tcp_server_config("Hub", "127.0.0.1", port));
  EXPECT_EQ(listener.id, 7u);
  asio::ip::tcp::socket peer(test_io);
  peer.connect({asio::ip::make_address("127.0.0.1"), port});
  // The child's handle arrives through the channel created in the fixture's constructor, not as a
  // result of the spawn.
  auto child = iface::testing::receive_within(*registry_rx);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent_id, std::optional<uint64_t>(7));
  EXPECT_NE(child->id, 7u);
  // The packet must carry the child's id; the listener's own id would hide which peer sent it.
  expect_frame_delivered(peer, child->id);
  // The child was never added to `started`, so the teardown does not know it and its driver is
  // aborted here.
  child->driver_task.abort();
}

TEST_F(InterfaceBuilderTest, BackboneWithI2pTunnelIsRefusedBeforeAnyConnect) {
  auto listener = listen_loopback();
  const uint16_t port = listener.local_endpoint().port();
  // The listener is live and the target correct, so a client that ignored the tunnel setting would
  // really connect. The two calls differ only in target_host and listen_on, which select the role
  // in the prefix.
  EXPECT_EQ(spawn_error(BackboneSettings{.name = "Hidden", .target_host = "127.0.0.1", .port = port,
                                         .i2p_tunneled = true}),
            "Backbone client: i2p_tunneled is not supported by this build yet; refusing to connect outside I2P");
  EXPECT_EQ(spawn_error(BackboneSettings{.name = "Hidden", .listen_on = "127.0.0.1", .port = port,
                                         .i2p_tunneled = true}),
            "Backbone server: i2p_tunneled is not supported by this build yet; refusing to connect outside I2P");
  // A direct client started now would be the first to reach the listener; none came before it.
  auto& direct = spawn_one(3, BackboneSettings{.name = "Direct", .target_host = "127.0.0.1", .port = port});
  // Connections are accepted in the order they arrived. If a refused client had connected earlier,
  // this socket would be that one, and the frame sent over it would not come in under the id of
  // the direct client.
  auto socket = accept_within(listener);
  expect_frame_delivered(socket, direct.id);
}

TEST_F(InterfaceBuilderTest, LocalInterfaceConnectsToItsSocketFileInTheSocketDirectory) {
  using Local = asio::local::stream_protocol;
  const auto path = dir.path() / "tarnsock_Gateway.sock";
  // The socket file must exist before the start, since the local client connects to the path built
  // from the directory and the name.
  Local::acceptor acceptor(test_io, Local::endpoint(path.string()));
  // The configured port has no effect: spawn_local finds its peer by name alone.
  auto& handle = spawn_one(12, LocalSettings{.name = "Gateway", .mode = iface::InterfaceMode::AccessPoint,
                                              .port = 1});
  EXPECT_EQ(handle.mode, iface::InterfaceMode::AccessPoint);
  Local::socket socket(test_io);
  // The accept below blocks, so the test first polls with a deadline; a client that never connects
  // then fails the test instead of hanging it.
  ASSERT_TRUE(iface::testing::poll_until(acceptor.native_handle(), POLLIN, iface::testing::event_deadline()));
  acceptor.accept(socket);
  expect_frame_delivered(socket, 12);
}

TEST_F(InterfaceBuilderTest, LocalInterfaceFailuresCarryTheKindPrefix) {
  // No socket file bears this name, so the connect fails. The second case is refused before any
  // connect, which its differing text shows.
  EXPECT_EQ(spawn_error(LocalSettings{.name = "Missing"}).rfind("Local: I/O error: ", 0), 0u);
  EXPECT_EQ(spawn_error(LocalSettings{.name = "../escape"}),
            "Local: the interface name '../escape' cannot name a socket file");
  EXPECT_EQ(local_interface_socket_path("/tmp", "Gateway"), std::filesystem::path("/tmp/tarnsock_Gateway.sock"));
}

TEST_F(InterfaceBuilderTest, UdpInterfaceDeliversDatagramsUnderItsId) {
  asio::ip::udp::socket probe(test_io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = probe.local_endpoint().port();
  // Until the probe is closed the interface could not bind the same address and port.
  probe.close();  // frees the port for the interface
  auto& handle = spawn_one(21, UdpSettings{.name = "Lan", .listen_ip = "127.0.0.1", .listen_port = port,
                                           .forward_ip = "127.0.0.1", .forward_port = port});
  EXPECT_EQ(handle.name, "Lan");
  // A separate socket with its own port plays the remote end, and the datagram carries the packet
  // without any framing.
  asio::ip::udp::socket sender(test_io, {asio::ip::make_address("127.0.0.1"), 0});
  const ByteVec packet{0x09, 0x08};
  sender.send_to(asio::buffer(packet), {asio::ip::make_address("127.0.0.1"), port});
  auto inbound = next_inbound();
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->first, packet);
  EXPECT_EQ(inbound->second, 21u);
}

TEST_F(InterfaceBuilderTest, PipeInterfaceRunsItsCommand) {
  // cat returns what it reads, so a packet handed to the interface must come back as an inbound
  // one.
  auto& handle = spawn_one(30, PipeSettings{.name = "Echo", .command = "cat"});
  // 0x7e and 0x7d are the flag and escape bytes of HDLC, so the packet survives the round trip
  // only if such bytes are carried correctly.
  const ByteVec packet{0x51, 0x7e, 0x7d};
  ASSERT_TRUE(handle.transmit.try_send(base::Bytes(packet)));
  auto inbound = next_inbound();
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->first, packet);
  EXPECT_EQ(inbound->second, 30u);
}

// One line the node wrote to the stand-in bridge, without its line feed.
template <typename Socket>
std::string read_line(Socket& socket) {
  std::string line;
  ByteVec byte(1);
  // The deadline is fixed once for the whole line, so a peer that sends single bytes slowly cannot
  // extend the wait.
  const auto deadline = iface::testing::event_deadline();
  for (;;) {
    auto [error, n] = iface::testing::read_within(socket, byte, deadline);
    // On an error or at the end of the stream the part read so far is returned, and the comparison
    // in the test then shows what is missing.
    if (error || n == 0 || byte[0] == '\n') return line;
    line.push_back(static_cast<char>(byte[0]));
  }
}

TEST_F(InterfaceBuilderTest, I2PEntriesBecomeAServerOrAClientOfTheFirstPeer) {
  auto bridge = listen_loopback();
  const uint16_t port = bridge.local_endpoint().port();
  // The entry is connectable and also lists a peer; it must become a server, and the peer is
  // ignored.
  auto& server = spawn_one(40, I2PSettings{.name = "Hidden", .connectable = true, .peers = {"ignored.b32.i2p"},
                                           .i2p_sam_port = port});
  EXPECT_FALSE(server.can_transmit);
  EXPECT_FALSE(server.online->load());
  EXPECT_EQ(server.mtu, 1064u);
  EXPECT_EQ(server.bitrate, 256000u);
  // The server handle itself takes no packets, in line with can_transmit being false.
  EXPECT_FALSE(server.transmit.try_send(base::Bytes(ByteVec{1})));
  auto server_control = accept_within(bridge);
  EXPECT_EQ(read_line(server_control), "HELLO VERSION MIN=3.1 MAX=3.1");
  // Ends the server before the client starts, so that the connection accepted next is the
  // client's.
  server.driver_task.abort();

  // Three peers are given, and the connect line checked further down must name the first of them.
  auto& client = spawn_one(41, I2PSettings{.name = "Out",
                                           .peers = {"first.b32.i2p", "second.b32.i2p", "third.b32.i2p"},
                                           .i2p_sam_port = port});
  EXPECT_TRUE(client.can_transmit);
  EXPECT_FALSE(client.online->load());
  EXPECT_EQ(client.mtu, 1064u);
  auto control = accept_within(bridge);
  EXPECT_EQ(read_line(control), "HELLO VERSION MIN=3.1 MAX=3.1");
  const std::string hello_ok = "HELLO REPLY RESULT=OK\n";
  // The test answers as the bridge would; the client sends its next command only after the reply
  // to the previous one.
  send_all(control, ByteVec(hello_ok.begin(), hello_ok.end()));
  const std::string create = read_line(control);
  EXPECT_EQ(create.rfind("SESSION CREATE STYLE=STREAM ID=reticulum_", 0), 0u) << create;
  const std::string session_ok = "SESSION STATUS RESULT=OK DESTINATION=x\n";
  send_all(control, ByteVec(session_ok.begin(), session_ok.end()));
  // The stream uses a second connection with a greeting of its own, while the first one stays open
  // as the control connection of the session.
  auto stream = accept_within(bridge);
  EXPECT_EQ(read_line(stream), "HELLO VERSION MIN=3.1 MAX=3.1");
  send_all(stream, ByteVec(hello_ok.begin(), hello_ok.end()));
  const std::string connect = read_line(stream);
  EXPECT_NE(connect.find(" DESTINATION=first.b32.i2p SILENT=false"), std::string::npos) << connect;

  // A line feed inside the peer name would end the command line early and begin another command,
  // so the start must refuse the name.
  EXPECT_EQ(spawn_error(I2PSettings{.name = "Bad", .peers = {"x.b32.i2p\nSTREAM ACCEPT"}}).rfind(
                "I2P: the peer destination contains white space", 0),
            0u);
}

// Descriptors this process has open.
size_t open_descriptors() {
  // The count includes the descriptor that the directory iterator opens itself. It is there in
  // every call, so differences between two counts are still exact.
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator()));
}

TEST_F(InterfaceBuilderTest, SerialStartsOnATerminalWithItsLineSettings) {
  auto pty = iface::testing::open_test_pty();
  ASSERT_TRUE(pty);
  // The values are chosen so that a setting that is not passed on would show: 250000 is not among
  // the fixed termios speeds, and two stop bits set a flag that can be read back.
  SerialSettings settings{.name = "Line", .mode = InterfaceMode::Gateway, .port = pty->path, .speed = 250000,
                          .databits = 7, .parity = "e", .stopbits = 2};
  InterfaceHandle& handle = spawn_one(9, settings);
  EXPECT_EQ(handle.id, 9u);
  EXPECT_EQ(handle.bitrate, 250000u);
  EXPECT_EQ(handle.mtu, 564u);
  EXPECT_EQ(handle.mode, InterfaceMode::Gateway);
  // On Linux the master end reports the line settings made on the terminal end, so the test sees
  // what the driver really set.
  auto seen = iface::read_serial_termios(pty->master.get());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ospeed, 250000u);
  EXPECT_NE(seen->cflag & CSTOPB, 0u);

  // Writing to the master plays the attached device: the bytes reach the driver as serial input.
  ASSERT_TRUE(iface::testing::write_master(pty->master.get(), iface::hdlc_frame(base::ByteVec{0x51, 0x52})));
  auto inbound = next_inbound();
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->first, (base::ByteVec{0x51, 0x52}));
  EXPECT_EQ(inbound->second, 9u);
}

TEST_F(InterfaceBuilderTest, SerialStartFailuresLeaveNothingRunning) {
  auto pty = iface::testing::open_test_pty();
  ASSERT_TRUE(pty);
  // An ordinary file can be opened but is no terminal, which gives an error other than the one for
  // a missing path.
  std::ofstream(dir.path() / "plain") << "x";
  struct Case {
    std::string port;
    uint32_t speed;
    std::string error;
  };
  // The last case uses a real terminal, so its failure can come only from the speed; in the first
  // three the path is at fault.
  const Case cases[] = {
      {(dir.path() / "ttyMissing").string(), 9600, "Serial: send failed: serial open: No such file or directory"},
      {(dir.path() / "plain").string(), 9600,
       "Serial: send failed: serial open: not a terminal: " + (dir.path() / "plain").string()},
      {dir.path().string(), 9600, "Serial: send failed: serial open: Is a directory"},
      {pty->path, 0, "Serial: send failed: serial open: invalid speed 0 (a terminal takes speed 0 as a hang-up)"},
  };
  // Counted after the pseudo-terminal has been opened, so its own descriptors belong to the
  // baseline.
  const size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(spawn_error(SerialSettings{.name = "S", .port = c.port, .speed = c.speed}), c.error);
    EXPECT_EQ(open_descriptors(), descriptors) << "the device is not left open";
  }
  EXPECT_EQ(logs.count("serial interface opened"), 0u);

  // Comes last because it changes the shared context: from here on no serial kind can start in
  // this test. The port is valid, so the missing pool is the only cause.
  context->blocking_pool = nullptr;
  EXPECT_EQ(spawn_error(SerialSettings{.name = "S", .port = pty->path}),
            "Serial: no blocking pool for the serial port");
}

// Both modem kinds must write their set-up commands to the port as soon as they start, and the
// test compares these bytes in full.
TEST_F(InterfaceBuilderTest, KissModemsStartWithTheirSetUpBlockAndLineSettings) {
  struct Case {
    InterfaceConfig config;
    base::ByteVec setup;
    uint64_t bitrate;
  };
  auto kiss_pty = iface::testing::open_test_pty();
  auto ax25_pty = iface::testing::open_test_pty();
  ASSERT_TRUE(kiss_pty && ax25_pty);
  // A preamble of 5000 is beyond what a byte can carry and appears as 0xFF. The persistence 192 is
  // 0xC0, the KISS frame delimiter itself, so the expected block holds the escape pair 0xDB 0xDC
  // in its place. Both ports run at 115200, yet the AX.25 handle must report a bitrate of 1200.
  const Case cases[] = {
      {KissSettings{.name = "K", .port = kiss_pty->path, .speed = 115200, .stopbits = 2, .preamble = 5000,
                    .persistence = 192},
       {0xC0, 0x01, 0xFF, 0xC0, 0xC0, 0x02, 0xDB, 0xDC, 0xC0, 0xC0, 0x03, 0x02, 0xC0, 0xC0, 0x04, 0x02, 0xC0},
       115200},
      {AX25KissSettings{.name = "A", .port = ax25_pty->path, .callsign = "n0call", .speed = 115200, .ssid = 7,
                        .stopbits = 2},
       {0xC0, 0x01, 0x23, 0xC0, 0xC0, 0x04, 0x02, 0xC0, 0xC0, 0x02, 0x40, 0xC0, 0xC0, 0x03, 0x02, 0xC0, 0xC0, 0x0F,
        0x01, 0xC0},
       1200},
  };
  int master = kiss_pty->master.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitrate);
    InterfaceHandle& handle = spawn_one(9, c.config);
    EXPECT_EQ(handle.bitrate, c.bitrate);
    EXPECT_EQ(handle.mtu, 564u);
    // The block must be read before the final packet is sent, otherwise its bytes would stand in
    // front of the frame compared at the end.
    EXPECT_EQ(iface::testing::read_master(master, c.setup.size()), c.setup);
    auto seen = iface::read_serial_termios(master);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ospeed, 115200u);
    EXPECT_NE(seen->cflag & CSTOPB, 0u);
    // Switches to the second terminal after the first case. It stays selected after the loop,
    // where the AX.25 frame is read from it.
    master = ax25_pty->master.get();
  }
  // The record upper-cased the callsign: N0CALL with SSID 7 heads every frame.
  ASSERT_TRUE(started.back().transmit.try_send(base::Bytes(base::ByteVec{0x41, 0x42})));
  const base::ByteVec frame = {0xC0, 0x00, 0x82, 0xA0, 0xB4, 0xA4, 0x9C, 0xA6, 0x60, 0x9C, 0x60, 0x86,
                               0x82, 0x98, 0x98, 0x6F, 0x03, 0xF0, 0x41, 0x42, 0xC0};
  EXPECT_EQ(iface::testing::read_master(master, frame.size()), frame);
}

TEST_F(InterfaceBuilderTest, KissModemStartFailuresLeaveNothingRunning) {
  auto pty = iface::testing::open_test_pty();
  ASSERT_TRUE(pty);
  const std::string missing = (dir.path() / "ttyMissing").string();
  struct Case {
    InterfaceConfig config;
    std::string error;
  };
  // The callsigns have two and seven characters, one outside either end of the allowed 3 to 6, and
  // the SSID 16 is the first beyond 15. These cases name a terminal that exists, so the error must
  // come from the configuration and not from opening the port.
  const Case cases[] = {
      {KissSettings{.name = "K", .port = missing}, "KISS: send failed: kiss serial open: No such file or directory"},
      {KissSettings{.name = "K", .port = pty->path, .speed = 0},
       "KISS: send failed: kiss serial open: invalid speed 0 (a terminal takes speed 0 as a hang-up)"},
      {AX25KissSettings{.name = "A", .port = missing, .callsign = "N0CALL"},
       "AX25KISS: send failed: ax25kiss serial open: No such file or directory"},
      {AX25KissSettings{.name = "A", .port = pty->path, .callsign = "N0"},
       "AX25KISS: send failed: ax25kiss config: Invalid callsign 'N0': must be 3-6 characters"},
      {AX25KissSettings{.name = "A", .port = pty->path, .callsign = "N0CALLS"},
       "AX25KISS: send failed: ax25kiss config: Invalid callsign 'N0CALLS': must be 3-6 characters"},
      {AX25KissSettings{.name = "A", .port = pty->path, .callsign = "N0CALL", .ssid = 16},
       "AX25KISS: send failed: ax25kiss config: Invalid SSID 16: must be 0-15"},
  };
  const size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(spawn_error(c.config), c.error);
    // Checked inside the loop, so a leaked descriptor is blamed on the case that caused it.
    EXPECT_EQ(open_descriptors(), descriptors) << "the device is not left open";
  }
  EXPECT_EQ(logs.count("KISS interface opened"), 0u);
  EXPECT_EQ(logs.count("AX.25 KISS interface opened"), 0u);
}

TEST_F(InterfaceBuilderTest, RNodeStartFailuresCarryTheKindPrefix) {
  struct Case {
    std::string port;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const uint16_t refused = refused_port();
  // The cases range from a missing device and a refused connection to malformed addresses. 70000
  // is refused because a TCP port ends at 65535. The first text ends in ": ", so only its
  // beginning is compared and the system's own wording may follow.
  const Case cases[] = {
      {"/nonexistent/ttyRNode", "RNode: send failed: rnode serial open: "},
      {"tcp://127.0.0.1:" + std::to_string(refused), "RNode: send failed: rnode tcp connect: Connection refused"},
      {"tcp://", "RNode: send failed: rnode port parse: missing TCP host"},
      {"tcp://:4000", "RNode: send failed: rnode port parse: missing TCP host"},
      {"tcp://[fe80::1", "RNode: send failed: rnode port parse: missing closing ']' in IPv6 TCP host"},
      {"tcp://[fe80::1]x", "RNode: send failed: rnode port parse: unexpected text after bracketed TCP host"},
      {"tcp://10.0.0.5:", "RNode: send failed: rnode port parse: missing TCP port"},
      {"tcp://10.0.0.5:70000", "RNode: send failed: rnode port parse: invalid TCP port: 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    RNodeSettings settings{.name = "Radio", .port = c.port};
    // RNode starts are coroutines, so the test runs them to the end on the fixture's runtime and
    // then looks at the result.
    auto spawned = iface::testing::finish_on(runtime, spawn_interface_awaiting(*context, 9, settings));
    ASSERT_FALSE(spawned);
    if (c.error.ends_with(": "))
      EXPECT_EQ(spawned.error().rfind(c.error, 0), 0u) << spawned.error();
    else
      EXPECT_EQ(spawned.error(), c.error);
  }
}

// A loopback listener that never accepts: with a backlog of 0 and one connection waiting in
// its queue, the kernel drops every further SYN, so a connect stays pending until it gives up.
struct RNodeStuckListener {
  asio::ip::tcp::acceptor acceptor;
  // Must stay open during the test: this waiting connection is what keeps the accept queue full.
  asio::ip::tcp::socket queued;
};

TEST_F(InterfaceBuilderTest, RNodeNeverAcceptingEndpointFailsAfterFiveSecondsAndLeavesNothingBehind) {
  RNodeStuckListener stuck{asio::ip::tcp::acceptor(test_io), asio::ip::tcp::socket(test_io)};
  const asio::ip::tcp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
  stuck.acceptor.open(any_port.protocol());
  stuck.acceptor.bind(any_port);
  stuck.acceptor.listen(0);
  const auto target = stuck.acceptor.local_endpoint();
  // Takes the only place in the queue; no accept follows, so the place is never freed.
  stuck.queued.connect(target);
  // asio's own connect waits for the outcome even on a non-blocking socket (for minutes here).
  const iface::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_GE(probe.get(), 0);
  (void)::connect(probe.get(), target.data(), static_cast<socklen_t>(target.size()));
  const auto probe_limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // If the probe becomes writable within 300 ms, its connect has finished and the listener does
  // not block as needed. The test is then skipped, since the timeout could not be observed.
  if (iface::testing::poll_until(probe.get(), POLLOUT, probe_limit))
    GTEST_SKIP() << "this kernel completes connects beyond a full accept queue";

  const std::string address = "tcp://127.0.0.1:" + std::to_string(target.port());
  const InterfaceConfig settings = RNodeSettings{.name = "Radio", .port = address};
  // The result leaves the coroutine through this channel, which leaves the test thread free to
  // move the timers while the start is still waiting.
  auto [tx, rx] = base::oneshot<SpawnedInterfaces>();
  auto spawning = spawn_interface_awaiting(*context, 9, settings);
  base::spawn(runtime.executor(),
              [task = std::move(spawning), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                SpawnedInterfaces spawned = co_await std::move(task);
                (void)tx.send(std::move(spawned));
              });
  // The clock may be moved only once the start is asleep on its timer. Moved earlier, the five
  // seconds would be counted from the later time and the steps below would fall short.
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  // The two steps add up to exactly 5000 ms, with no answer allowed after the first 4999.
  timers.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(rx.try_recv()) << "gave up before 5 s";
  timers.advance(std::chrono::milliseconds(1));
  // The abandoned connect is cancelled, not left to the kernel's SYN retries (minutes on
  // loopback): the answer comes within the event limit, however loaded the machine.
  auto spawned = rx.blocking_recv_for(iface::testing::kEventLimit);
  ASSERT_TRUE(spawned);
  ASSERT_FALSE(*spawned);
  EXPECT_EQ(spawned->error(), "RNode: send failed: rnode tcp connect: Connection timed out");
  // No timer may be left waiting after the failure.
  EXPECT_EQ(timers.sleepers(), 0u);
}

TEST_F(InterfaceBuilderTest, BluetoothRNodeStartsOfflineWithoutWaitingForTheRadio) {
  // Calls the plain spawn_interface: a Bluetooth RNode needs no await, and the handle comes back
  // before any radio has been found.
  auto spawned = spawn_interface(*context, 9, BleRNodeSettings{{.name = "Blue", .port = "ble://RNode A"}});
  ASSERT_TRUE(spawned);
  ASSERT_EQ(spawned->size(), 1u);
  auto& handle = spawned->front();
  EXPECT_EQ(handle.id, 9u);
  EXPECT_EQ(handle.name, "Blue");
  EXPECT_FALSE(handle.online->load());
  EXPECT_EQ(handle.mtu, 508u);
  // The interface is stopped through its id and not through the handle, so the id must have been
  // registered by the start.
  EXPECT_TRUE(iface::ble::stop_ble_rnode_interface(9));
  // The second stop can return false only after the driver has ended, hence the wait in between.
  ASSERT_TRUE(handle.driver_task.wait_for(std::chrono::seconds(20)));
  EXPECT_FALSE(iface::ble::stop_ble_rnode_interface(9));
}

TEST_F(InterfaceBuilderTest, KindsWithoutADriverAreRefusedByName) {
  struct Case {
    InterfaceConfig config;
    std::string error;
  };
  // Neither entry has anything to run: one lacks both a role and peers, the other has no radios.
  // The texts quote the configured name so that a user can find the entry.
  const Case cases[] = {
      {I2PSettings{.name = "Lost"}, "I2PInterface 'Lost': requires 'connectable' or 'peers'"},
      {RNodeMultiSettings{.name = "Empty"}, "RNodeMultiInterface 'Empty': no sub-interfaces configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(spawn_error(c.config), c.error);
  }
}

// Builds a valid radio in which only the name and the virtual port vary. At spreading factor 7,
// 125 kHz and coding rate 4/5 the LoRa bitrate is 7 * 125000 / 128 * 4 / 5 = 5468.75, which the
// handles report as 5468.
RNodeSubinterfaceSettings lora_radio(std::string name, uint8_t vport) {
  return {.name = std::move(name),
          .vport = vport,
          .radio = {
              .frequency = 868000000, .bandwidth = 125000, .spreading_factor = 7, .coding_rate = 5, .txpower = 14}};
}

TEST_F(InterfaceBuilderTest, RNodeMultiGivesOneHandlePerRadioWithTheFirstIdThenFreshOnes) {
  auto pty = iface::testing::open_test_pty();
  ASSERT_TRUE(pty);
  RNodeMultiSettings multi{.name = "Multi",
                           .port = pty->path,
                           .subinterfaces = {lora_radio("A", 0), lora_radio("B", 1), lora_radio("C", 2)}};
  // Drawing an id shows where the counter stands. If it gives 5, the builder draws 6 for radio B
  // and 7 for C, while A keeps the id passed in.
  const uint64_t fresh = iface::next_interface_id(*context->next_interface_id) + 1;
  auto spawned = iface::testing::finish_on(runtime, spawn_interface_awaiting(*context, 9, multi));
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_EQ(spawned->size(), 3u);
  const std::pair<std::string, uint64_t> want[] = {{"Multi[A]", 9}, {"Multi[B]", fresh}, {"Multi[C]", fresh + 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*spawned)[i].name, want[i].first);
    EXPECT_EQ((*spawned)[i].id, want[i].second);
    EXPECT_EQ((*spawned)[i].bitrate, 5468u);
  }
  const size_t start_bytes = iface::rnode_multi_detect_frames().size() + 3 * 34;
  EXPECT_EQ(iface::testing::read_master(pty->master.get(), start_bytes).size(), start_bytes);
  // Moved into the fixture's list so that the teardown aborts the drivers. The values above must
  // be compared first, since the handles are moved from here.
  for (auto& handle : *spawned) started.push_back(std::move(handle));
}

TEST_F(InterfaceBuilderTest, RNodeMultiStartErrorsCarryTheKindPrefix) {
  RNodeMultiSettings twelve{.name = "Multi", .port = "/nonexistent/corvanta-multi"};
  // Twelve radios are one more than the limit of 11 named in the error.
  twelve.subinterfaces.assign(12, lora_radio("R", 0));
  RNodeMultiSettings missing{
      .name = "Multi", .port = "/nonexistent/corvanta-multi", .subinterfaces = {lora_radio("A", 0)}};
  RNodeMultiSettings loud = missing;
  // Changes a single value in an otherwise valid radio. The device path is still missing, so the
  // expected text also shows that the radio settings are checked before the port is opened.
  loud.subinterfaces[0].radio.txpower = 38;
  struct Case {
    RNodeMultiSettings settings;
    std::string error;
  };
  const Case cases[] = {
      {twelve, "RNodeMulti: send failed: RNodeMulti: 12 sub-interfaces exceeds max 11"},
      {missing, "RNodeMulti: send failed: RNodeMulti open: No such file or directory"},
      {loud, "RNodeMulti: send failed: RNodeMulti config: Invalid TX power 38 for sub-interface A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto spawned = iface::testing::finish_on(runtime, spawn_interface_awaiting(*context, 9, c.settings));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), c.error);
  }
  // The same settings through the plain call give the advice to await instead of an open error, so
  // the device was not tried.
  EXPECT_EQ(spawn_error(missing), "RNodeMulti: the start must be awaited");
}

}  // namespace interface_builder_test
}  // namespace rns::runtime
