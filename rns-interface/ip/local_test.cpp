/*
 * Runs real servers and clients over Unix sockets and checks their handles, the bytes on the wire,
 * the packets that arrive and the log. Tests use either two interfaces facing each other or one
 * interface facing a raw socket, which lets them send broken frames and close at a chosen moment.
 * The server and client helpers keep their handles in the fixture, which aborts the tasks at the
 * end; a peer taken with next_peer belongs to the test. Waiting on a driver task before reading
 * its flags and logs makes those checks independent of timing.
 */
#include "rns-interface/ip/local.hpp"

#include "base/temp_dir_testing.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace rns::iface {
namespace local_test {

using base::ByteVec;
using rns::transport::cmd::DeregisterInterface;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Endpoint = asio::local::stream_protocol::endpoint;
using namespace std::chrono_literals;

// A fresh abstract socket name; `length` pads the part after the NUL to that many bytes.
std::string abstract_name(size_t length = 0) {
  // Seeded once per process, so names differ between calls and, in practice, between test runs
  // going on at the same time.
  static std::mt19937_64 rng{std::random_device{}()};
  std::string name = "corvanta-local-test-" + std::to_string(rng());
  // resize would also cut a longer name. The fixed text has 20 characters and the number at most
  // 20, so the lengths of 107 and 108 used here only pad.
  if (length) name.resize(length, 'x');
  return std::string(1, '\0') + name;
}

// Leaves a socket file at `path` with nobody listening on it.
void make_stale_socket_file(const std::string& path) {
  // Closing a bound Unix socket does not remove its file, and as listen is never called a connect
  // to it is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating NUL as well. The path has to be shorter than sun_path, which is not
  // checked here.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// Holds what a server needs besides the socket name: the inbox of the base fixture and both ends
// of a handle registry.
class LocalTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  LocalTest() {
    // Kept in optionals so that a test can drop the receiving end and play a registry that has
    // gone away.
    auto [tx, rx] = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
    registry_tx.emplace(std::move(tx));
    registry_rx.emplace(std::move(rx));
  }

  void TearDown() override {
    // Covers only the handles in started. Tests abort the peers they received themselves, or wait
    // for them to end.
    for (auto& h : started) h.driver_task.abort();
  }

  std::expected<InterfaceHandle, InterfaceError> try_server(const std::string& path,
                                                            uint64_t next_id = 1) {
    // Each server gets a counter of its own that starts at next_id, so a test knows the id of the
    // first accepted peer.
    return start_local_server(runtime.executor(),
                              LocalServerConfig{path, "SharedInstanceServer",
                                                std::make_shared<std::atomic<uint64_t>>(next_id),
                                                *inbox, *registry_tx});
  }

  InterfaceHandle* server(const std::string& path, uint64_t next_id = 1) {
    auto started_server = try_server(path, next_id);
    // The streamed error is evaluated only when the check fails, so a successful start never calls
    // error().
    EXPECT_TRUE(started_server) << started_server.error().message();
    if (!started_server) return nullptr;
    started.push_back(std::move(*started_server));
    return &started.back();
  }

  std::expected<InterfaceHandle, InterfaceError> try_client(const std::string& path, uint64_t id) {
    return start_local_client(runtime.executor(),
                              LocalClientConfig{path, "SharedInstanceClient", *inbox, id});
  }

  InterfaceHandle* client(const std::string& path, uint64_t id) {
    auto connected = try_client(path, id);
    EXPECT_TRUE(connected) << connected.error().message();
    if (!connected) return nullptr;
    started.push_back(std::move(*connected));
    return &started.back();
  }

  // The next accepted peer handed to the registry.
  std::optional<InterfaceHandle> next_peer() { return testing::receive_within(*registry_rx); }

  // A client without framing or tasks, so that tests decide on each byte sent.
  Socket raw_connect(const std::string& path) {
    Socket socket(test_io);
    socket.connect(Endpoint(path));
    return socket;
  }

  // Pads the file name until the whole path has the given length. The length must exceed that of
  // the directory and its slash, or the path would be cut.
  std::string path_in_dir(size_t total_length) {
    std::string path = dir + "/";
    path.resize(total_length, 's');
    return path;
  }

  base::TempDir temp{"corvanta-local"};
  // Initialized from temp, so it has to be declared after it.
  std::string dir = temp.path().string();
  std::optional<HandleRegistry> registry_tx;
  std::optional<base::Receiver<InterfaceHandle>> registry_rx;
  // A deque, because server and client return pointers into it and push_back leaves existing
  // elements in place; a vector could move them.
  std::deque<InterfaceHandle> started;
};

void write_all(Socket& socket, const ByteVec& bytes) {
  // In non-blocking mode a large write would fail with would_block once the socket buffer is full,
  // instead of waiting for the reader.
  socket.non_blocking(false);
  asio::write(socket, asio::buffer(bytes));
}

// True when the socket reads end-of-stream, with nothing before it.
bool reads_eof(Socket& socket) {
  ByteVec buffer(64);
  return testing::read_within(socket, buffer, testing::event_deadline()).first == asio::error::eof;
}

// The messages of `wanted` in the order they were logged.
std::vector<std::string> logged(const base::log::Capture& logs, std::vector<std::string> wanted) {
  // Repeated messages are kept, so a message logged twice makes a comparison with the expected
  // list fail.
  std::vector<std::string> order;
  for (const auto& r : logs.records())
    if (std::find(wanted.begin(), wanted.end(), r.message) != wanted.end()) order.push_back(r.message);
  return order;
}

TEST(LocalSocketName, ShowsAbstractNamesWithBackslashZeroAndPathsUnchanged) {
  const std::string abstract_default = std::string(1, '\0') + "rns/default";
  EXPECT_EQ(local_socket_name(abstract_default), "\\0rns/default");
  // Two characters for the shown "\0" and 11 for "rns/default".
  EXPECT_EQ(local_socket_name(abstract_default).size(), 13u);
  EXPECT_EQ(local_socket_name("/run/rns/default.sock"), "/run/rns/default.sock");
}

// The length counts the bytes after the leading NUL: 107 and the NUL fill the 108 bytes of
// sun_path, and 108 would need one more.
TEST_F(LocalTest, AbstractNameOf107BytesBindsAnd108Fails) {
  const std::string longest = abstract_name(107);
  ASSERT_TRUE(server(longest));
  ASSERT_TRUE(client(longest, 40));
  EXPECT_TRUE(next_peer());

  const std::string too_long = abstract_name(108);
  for (auto result : {try_server(too_long), try_client(too_long, 41)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "I/O error: abstract socket name must be shorter than SUN_LEN");
  }
  // The refused attempts add nothing to either count, as the address check fails before these
  // messages are logged.
  EXPECT_EQ(logs.count("local server listening"), 1u);
  EXPECT_EQ(logs.count("local client connected"), 2u);  // the server's and the client's of the first pair
}

TEST_F(LocalTest, PathsThatCannotFormAnAddressFail) {
  ASSERT_FALSE(dir.empty());
  // With its terminating NUL this path fills sun_path exactly.
  const std::string fits = path_in_dir(107);
  ASSERT_TRUE(server(fits));
  ASSERT_TRUE(client(fits, 3));

  struct Case {
    std::string path;
    std::string message;
  };
  // The explicit length of 4 keeps the embedded NUL; without it the string would end at "/a".
  const std::vector<Case> cases{
      {path_in_dir(108), "I/O error: path must be shorter than SUN_LEN"},
      {dir + std::string("/a\0b", 4), "I/O error: paths must not contain interior null bytes"},
  };
  for (const auto& c : cases) {
    for (auto result : {try_server(c.path), try_client(c.path, 4)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// A name without a listener and a file without one are both refused by the kernel, while a missing
// file is a different error. One call gives one error, with no waiting for a server to appear.
TEST_F(LocalTest, ClientWithoutListeningServerFailsOnce) {
  ASSERT_FALSE(dir.empty());
  const std::string stale = dir + "/stale.sock";
  make_stale_socket_file(stale);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases{
      {abstract_name(), "I/O error: Connection refused"},
      {stale, "I/O error: Connection refused"},
      {dir + "/missing.sock", "I/O error: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto result = try_client(c.path, 9);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(logs.count("local client connected"), 0u);
}

// The first server keeps running when the second starts: its socket file is unlinked and a new one
// is bound at the same path. The counters start at 10 and 20, so a peer's id tells which server
// accepted it.
TEST_F(LocalTest, ServerReplacesAStaleOrEarlierSocketFile) {
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/shared.sock";
  make_stale_socket_file(path);
  ASSERT_TRUE(server(path, 10));
  ASSERT_TRUE(client(path, 1));
  auto first_peer = next_peer();
  ASSERT_TRUE(first_peer);
  EXPECT_EQ(first_peer->id, 10u);

  // A second server on the path takes it over; later clients reach the second one.
  ASSERT_TRUE(server(path, 20));
  ASSERT_TRUE(client(path, 2));
  auto second_peer = next_peer();
  ASSERT_TRUE(second_peer);
  EXPECT_EQ(second_peer->id, 20u);
  first_peer->driver_task.abort();
  second_peer->driver_task.abort();
}

TEST_F(LocalTest, ServerLeavesARegularFileAtItsPathAlone) {
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/notes.txt";
  { std::ofstream(path) << "keep me"; }
  // The file is not a socket and so is not removed, which leaves the bind to fail on the existing
  // path.
  auto result = try_server(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "I/O error: Address already in use");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// Unlike a path, an abstract name has no file that could be unlinked, so the kernel holds it for
// the first server as long as that one is bound.
TEST_F(LocalTest, SecondServerOnTheSameAbstractNameIsAddressInUse) {
  const std::string name = abstract_name();
  ASSERT_TRUE(server(name));
  auto second = try_server(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "I/O error: Address already in use");
}

TEST_F(LocalTest, ListenerIsAPlaceholderAndPeersTakeIdsFromTheCounter) {
  const std::string name = abstract_name();
  InterfaceHandle* listener = server(name, 5);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->id, 0u);
  EXPECT_EQ(listener->name, "SharedInstanceServer");
  EXPECT_FALSE(listener->parent_id);
  EXPECT_FALSE(listener->can_transmit);
  EXPECT_TRUE(listener->online->load());
  EXPECT_EQ(listener->mtu, 524288u);
  EXPECT_EQ(listener->bitrate, 1000000000u);
  // The listener's handle cannot carry packets: its transmit channel is closed from the start,
  // which matches can_transmit being false.
  auto refused = listener->transmit.try_send(base::Bytes(ByteVec{1}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_closed());

  // Both sockets stay in scope to the end of the test, so the peers are still online when their
  // flags are read.
  auto a = raw_connect(name);
  auto b = raw_connect(name);
  // Ids are handed out in the order of acceptance, starting at the counter's 5.
  for (uint64_t id : {5u, 6u}) {
    auto peer = next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->id, id);
    EXPECT_EQ(peer->name, "SharedInstanceServer/client_" + std::to_string(id));
    // The parent is the listener's id 0, which is not the same as having no parent.
    EXPECT_EQ(peer->parent_id, std::optional<uint64_t>(0));
    EXPECT_TRUE(peer->can_transmit);
    EXPECT_TRUE(peer->online->load());
    EXPECT_EQ(peer->mtu, 524288u);
    EXPECT_EQ(peer->bitrate, 1000000000u);
    peer->driver_task.abort();
  }
}

TEST_F(LocalTest, ServerServesSeveralClientsAtOnce) {
  const std::string name = abstract_name();
  ASSERT_TRUE(server(name, 5));
  std::vector<InterfaceHandle*> clients;
  std::vector<InterfaceHandle> peers;
  for (uint64_t id : {100u, 101u, 102u}) {
    auto* c = client(name, id);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->parent_id);
    EXPECT_EQ(c->name, "SharedInstanceClient");
    clients.push_back(c);
    // Taking the peer before the next client connects makes sure that it was accepted.
    auto peer = next_peer();
    ASSERT_TRUE(peer);
    peers.push_back(std::move(*peer));
  }
  // Every client speaks first; the peer id it arrives under names its server side.
  std::map<uint8_t, uint64_t> peer_of_client;
  // The payload is the client's index, so a packet tells who sent it.
  for (uint8_t i = 0; i < 3; ++i)
    ASSERT_TRUE(clients[i]->transmit.try_send(base::Bytes(ByteVec{i})));
  // Packets of different connections may arrive in any order, so they are matched by payload and
  // not by position.
  for (int i = 0; i < 3; ++i) {
    auto got = next_inbound();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->first.size(), 1u);
    peer_of_client[got->first[0]] = got->second;
  }
  ASSERT_EQ(peer_of_client.size(), 3u);
  std::map<uint64_t, InterfaceHandle*> peer_by_id;
  for (auto& p : peers) peer_by_id[p.id] = &p;
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer_by_id.count(peer_of_client[i]));
    // Replies start at 0x10, which keeps them apart from the indexes 0 to 2 sent before.
    ASSERT_TRUE(peer_by_id[peer_of_client[i]]->transmit.try_send(base::Bytes(ByteVec{uint8_t(0x10 + i)})));
    auto got = next_inbound();
    ASSERT_TRUE(got);
    // The reply has to arrive under the client's own id, 100 to 102, which shows that each peer
    // writes to the client it was matched with.
    EXPECT_EQ(*got, (std::pair{ByteVec{uint8_t(0x10 + i)}, clients[i]->id}));
  }
  for (auto& p : peers) p.driver_task.abort();
}

TEST_F(LocalTest, PeerDeframesOneWriteAndFramesQueuedPackets) {
  const std::string name = abstract_name();
  ASSERT_TRUE(server(name, 3));
  auto raw = raw_connect(name);
  auto peer = next_peer();
  ASSERT_TRUE(peer);

  // Seven bytes in one write hold two frames. The two flags in the middle enclose nothing, and no
  // packet comes of that.
  write_all(raw, {0x7E, 0x01, 0x02, 0x7E, 0x7E, 0x03, 0x7E});
  auto first = next_inbound();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair{ByteVec{0x01, 0x02}, uint64_t{3}}));
  auto second = next_inbound();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::pair{ByteVec{0x03}, uint64_t{3}}));
  // Counts bytes on the wire, flags included, and not just the three payload bytes.
  EXPECT_EQ(peer->rx_bytes->load(), 7u);

  ASSERT_TRUE(peer->transmit.try_send(base::Bytes(ByteVec{0x7E, 0x01})));
  // A 0x7E in the payload would end the frame, so it is sent as 0x7D followed by 0x7E xor 0x20,
  // which is 0x5E. With the two flags, two payload bytes become five.
  EXPECT_EQ(read_bytes(raw, 5), (ByteVec{0x7E, 0x7D, 0x5E, 0x01, 0x7E}));
  EXPECT_EQ(peer->tx_bytes->load(), 5u);  // counted before the write
  peer->driver_task.abort();
}

TEST_F(LocalTest, GarbageAndAnEndlessFrameDoNotEndTheConnection) {
  const std::string name = abstract_name();
  ASSERT_TRUE(server(name, 3));
  auto raw = raw_connect(name);
  auto peer = next_peer();
  ASSERT_TRUE(peer);

  // Begins with bytes outside any frame and an escape byte directly before a flag.
  ByteVec hostile{0x00, 0x41, 0x7D, 0x7E};
  // A frame that runs 4096 bytes past the limit for a partial frame before its closing flag comes.
  hostile.insert(hostile.end(), kMaxPartialFrame + 4096, 0x41);
  hostile.insert(hostile.end(), {0x7E, 0x7E, 0x05, 0x7E});
  write_all(raw, hostile);
  auto got = next_inbound();
  ASSERT_TRUE(got);
  // The first packet to arrive is the short frame at the end, so nothing before it was delivered,
  // and the reader found its way back to a frame boundary.
  EXPECT_EQ(*got, (std::pair{ByteVec{0x05}, uint64_t{3}}));
  // Discarded bytes count as received too.
  EXPECT_EQ(peer->rx_bytes->load(), hostile.size());
  EXPECT_TRUE(peer->online->load());
  EXPECT_FALSE(peer->driver_task.is_finished());
  peer->driver_task.abort();
}

TEST_F(LocalTest, PeerThatClosesIsDeregisteredOnce) {
  const std::string name = abstract_name();
  ASSERT_TRUE(server(name, 8));
  auto raw = raw_connect(name);
  auto peer = next_peer();
  ASSERT_TRUE(peer);

  raw.close();
  auto command = next_command();
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<DeregisterInterface>(*command));
  EXPECT_EQ(std::get<DeregisterInterface>(*command).interface_id, 8u);
  // Once the task has finished, the flag and the log lines checked below no longer change.
  EXPECT_TRUE(peer->driver_task.wait_for(10s).has_value());
  EXPECT_FALSE(peer->online->load());
  EXPECT_EQ(logged(logs, {"local read: EOF", "local client disconnected"}),
            (std::vector<std::string>{"local read: EOF", "local client disconnected"}));
  // Nothing further in the inbox: the deregistration was sent a single time.
  EXPECT_FALSE(inbox_rx->try_recv());
}

TEST_F(LocalTest, PeerEndsWhenTheTransportIsGone) {
  const std::string name = abstract_name();
  ASSERT_TRUE(server(name, 8));
  auto raw = raw_connect(name);
  auto peer = next_peer();
  ASSERT_TRUE(peer);
  // The peer is not told of this; it finds out when it tries to deliver the next packet.
  inbox_rx.reset();

  write_all(raw, {0x7E, 0x01, 0x7E, 0x02, 0x7E});
  EXPECT_TRUE(peer->driver_task.wait_for(10s).has_value());
  // The write holds two frames, yet the message is logged once, as the first failed delivery ends
  // the reading.
  EXPECT_EQ(logs.count("transport channel closed"), 1u);
  EXPECT_EQ(logs.count("local client disconnected"), 1u);
  EXPECT_FALSE(peer->online->load());
}

// The test itself plays the server here, with a plain acceptor in place of the interface's
// listener.
TEST_F(LocalTest, ClientSeesTheServerCloseAndSendsNothing) {
  const std::string name = abstract_name();
  Acceptor acceptor(test_io, Endpoint(name));
  InterfaceHandle* c = client(name, 12);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->online->load());
  // The client is connected before this call: the kernel completes the connect while the
  // connection waits in the backlog.
  Socket far_end = acceptor.accept();

  far_end.close();
  EXPECT_TRUE(c->driver_task.wait_for(10s).has_value());
  EXPECT_FALSE(c->online->load());
  EXPECT_EQ(logs.count("local read: EOF"), 1u);
  // This message belongs to accepted peers. A client that loses its server logs the end of the
  // stream and sends no deregistration.
  EXPECT_EQ(logs.count("local client disconnected"), 0u);
  EXPECT_FALSE(inbox_rx->try_recv());
}

TEST_F(LocalTest, DroppingTheLastTransmitSenderShutsDownOnlyTheSendingSide) {
  const std::string name = abstract_name();
  Acceptor acceptor(test_io, Endpoint(name));
  InterfaceHandle* c = client(name, 12);
  ASSERT_TRUE(c);
  Socket far_end = acceptor.accept();

  { auto dropped = std::move(c->transmit); }
  // The far end reads end-of-stream although the client's socket is still open, because only its
  // sending direction was shut.
  EXPECT_TRUE(reads_eof(far_end));
  EXPECT_FALSE(c->online->load());  // cleared before the sending side was shut

  // The reading side still delivers until the far end closes.
  write_all(far_end, {0x7E, 0x09, 0x7E});
  auto got = next_inbound();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair{ByteVec{0x09}, uint64_t{12}}));
  // Without a sender the task still runs, as the reader has not ended yet.
  EXPECT_FALSE(c->driver_task.is_finished());
  far_end.close();
  EXPECT_TRUE(c->driver_task.wait_for(10s).has_value());
  EXPECT_EQ(logs.count("local read: EOF"), 1u);
}

TEST_F(LocalTest, PeerAboveTheConfiguredCapIsRefused) {
  const std::string name = abstract_name();
  LocalServerConfig config{name, "SharedInstanceServer", new_interface_id_counter(), *inbox, *registry_tx};
  // The default cap is checked before it is lowered to 1.
  EXPECT_EQ(config.max_peers, kMaxListenerPeers);
  config.max_peers = 1;
  auto listener = start_local_server(runtime.executor(), std::move(config));
  ASSERT_TRUE(listener);
  started.push_back(std::move(*listener));
  // Stays connected so that it occupies the single place while the next connection is tried.
  auto served = raw_connect(name);
  auto peer = next_peer();
  ASSERT_TRUE(peer);
  // Stored so that TearDown aborts this peer as well; until then it has to live for the cap to be
  // reached.
  started.push_back(std::move(*peer));
  expect_refused_above_cap(Endpoint(name), "SharedInstanceServer", 1, "rns_interface::local::platform");
}

TEST_F(LocalTest, ClosedRegistryStopsTheAcceptLoop) {
  const std::string name = abstract_name();
  InterfaceHandle* listener = server(name);
  ASSERT_TRUE(listener);
  // The accept loop does not notice this until it has a peer to hand over, so the connection below
  // is what ends it.
  registry_rx.reset();

  auto raw = raw_connect(name);
  EXPECT_TRUE(listener->driver_task.wait_for(10s).has_value());
  EXPECT_FALSE(listener->online->load());
  EXPECT_EQ(logs.count("local handle registry closed"), 1u);
  // The peer nobody registered is closed rather than left reading: the socket hangs up (a
  // poll for no event returns only then) and writes fail.
  EXPECT_TRUE(testing::poll_until(raw.native_handle(), 0, testing::event_deadline()));
  asio::error_code write_error;
  raw.write_some(asio::buffer(ByteVec{0x7E, 0x01, 0x7E}), write_error);
  // Which of the two errors a write to the closed peer gives is left open.
  EXPECT_TRUE(write_error == asio::error::broken_pipe || write_error == asio::error::connection_reset)
      << write_error.message();
  Socket late(test_io);
  asio::error_code error;
  late.connect(Endpoint(name), error);
  // The listening socket is closed too, and an abstract name disappears with its socket, so a
  // later connect finds nobody.
  EXPECT_EQ(error, asio::error::connection_refused);
}

}  // namespace local_test
}  // namespace rns::iface
