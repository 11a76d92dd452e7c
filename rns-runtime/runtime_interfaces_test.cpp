/*
 * Drives the run-time spawn and deregister operations over real loopback sockets and checks what
 * they leave in the interface tables, the id counter, the transport's inbox and the log. A test
 * either reads the commands itself from the fixture's inbox or calls use_real_transport() and
 * observes a running actor through its path table. Operations run to their end on the runtime
 * through finish_on, while the test thread plays the remote peer with blocking sockets. Time for
 * the transport and the reconnect waits is manual, so it moves only when a test advances it.
 */
#include "rns-runtime/runtime_interfaces.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime {
namespace runtime_interfaces_test {

using namespace std::chrono_literals;
using iface::InterfaceHandle;
using transport::TransportCommand;

using iface::testing::finish_on;

// The instance side of the operations: an inbox (the fixture's stand-in for the transport, or
// a real actor), the tables and the handle registry with its registration task.
class RuntimeInterfacesTest : public ::testing::Test, public iface::testing::InterfaceFixture {
 protected:
  // The tests take log messages as evidence that a step happened, so both sources are opened to
  // debug level before anything runs.
  RuntimeInterfacesTest() {
    base::log::set_level("rns_runtime::reticulum", base::log::Level::debug);
    base::log::set_level("rns_transport::actor", base::log::Level::debug);
  }
  // The body runs before the members are destroyed, so the tables and the transport still exist
  // here. Drivers a test left running are aborted first, then a real transport is asked to shut
  // down; the result of that request is of no interest during teardown.
  ~RuntimeInterfacesTest() override {
    tables->abort_all_tasks();
    if (transport) (void)transport->client.try_shutdown();
  }

  // Later operations go to a real transport actor, on the fixture's manual time.
  void use_real_transport() {
    // Must be called before the first context(): the child registration task made there keeps the
    // inbox chosen at that moment and would go on feeding the fixture's inbox. The actor shares
    // the fixture's clock and timers, which lets path_is_gone() run out its waiters by hand.
    transport::TransportOptions options;
    options.clock = timers.clock();
    options.timers = timers;
    transport.emplace(transport::start_transport(runtime.executor(), std::move(options)));
  }

  // The first call creates the handle registry and the task that registers accepted peers; later
  // calls hand out the same registry. A test that fills the registry beforehand gets no such task
  // and decides itself when the peers' handles are read.
  RuntimeInterfaceContext context() {
    if (!registry) {
      auto [tx, rx] = base::channel<InterfaceHandle>(iface::kHandleRegistryCapacity);
      registry.emplace(std::move(tx));
      runtime.spawn(register_child_interfaces(std::move(rx), registration()), "handle registry");
    }
    // The counter is shared rather than copied by value, so a test sees through its own handle
    // which ids an operation has drawn.
    return {.io = runtime.executor(), .next_interface_id = ids, .registry = *registry,
            .registration = registration(), .timers = timers};
  }

  RegistrationContext registration() {
    // Chosen anew on each call: the real actor's inbox once it has been started, otherwise the
    // fixture's, which next_command() reads.
    return {.inbox = transport ? transport->client.inbox() : *inbox, .tables = tables, .clock = timers.clock()};
  }

  // Sends a fresh announce over `socket`; true once the transport knows the path it makes.
  template <typename Socket>
  std::optional<transport::Hash16> announce_through(Socket& socket) {
    // A new identity gives a destination the transport cannot know yet, so a path to it can only
    // come from this announce.
    auto identity = identity::identity_generate();
    auto destination = identity::Destination::create(identity, "corvanta.runtime.test");
    auto packet =
        identity::destination_announce(destination, identity, false, std::nullopt, timers.clock()->now_timestamp());
    if (!packet) return std::nullopt;
    // The stream carries HDLC frames, so the bare packet has to be framed before the interface at
    // the other end can pick it out.
    send_all(socket, iface::hdlc_frame(*packet));
    auto known = transport->client.try_await_path(destination.hash);
    if (!known) return std::nullopt;
    auto answer = known->blocking_recv_for(iface::testing::kEventLimit);
    // Two ways to fail: no answer within the limit, or an answer of false because the transport
    // gave up on the path.
    if (!answer || !*answer) return std::nullopt;
    return destination.hash;
  }

  // True when the transport, asked now, has no path to `destination` and gives up on it.
  bool path_is_gone(const transport::Hash16& destination) {
    // Counted before asking, because announce_through() may already have left such a message. With
    // one in the log, the wait below is for the second, which belongs to this request.
    const size_t waiters = logs.count("registered path waiter");
    auto known = transport->client.try_await_path(destination);
    if (!known) return false;
    // The actor gives up on a waiter 15 s after it took it in.
    if (!logs.wait_for("registered path waiter", waiters + 1)) return false;
    // Moves just past the 15 s. Done before the actor had taken the waiter in, the advance would
    // be lost: the waiter's time would start at the later clock value and no answer would come.
    timers.advance(16s);
    auto answer = known->blocking_recv_for(iface::testing::kEventLimit);
    // Only an explicit false counts as gone; silence up to the limit makes the check fail.
    return answer && !*answer;
  }

  // The driver task registered for `id`, left in the table.
  base::TaskHandle driver_of(uint64_t id) {
    // Taking removes the entry, so it is put back below; otherwise a later deregister_interface()
    // would find no driver to abort.
    auto task = tables->take_task(id);
    EXPECT_TRUE(task);
    if (!task) return {};
    tables->insert_task(id, *task);
    return *task;
  }

  iface::InterfaceIdCounter ids = iface::new_interface_id_counter();
  SharedInterfaceTables tables = std::make_shared<InterfaceTables>();
  // Empty until context() fills it, or a test that wants to hold back the registration of peers.
  std::optional<iface::HandleRegistry> registry;
  // Empty means that the fixture's inbox stands in and nothing acts on the commands.
  std::optional<transport::RunningTransport> transport;
};

TEST_F(RuntimeInterfacesTest, AddedTcpServerCarriesPeersToTheTransportAndStopsListeningWhenRemoved) {
  use_real_transport();
  // A fixed number instead of 0, since the test has to connect to the listener and later bind the
  // same port again.
  const uint16_t port = refused_port();
  auto id = finish_on(runtime, spawn_runtime_tcp_server_interface(context(), {.name = "Hub", .listen_ip = "127.0.0.1",
                                                                              .listen_port = port}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(logs.count("runtime TCP server interface spawned"), 1u);
  const asio::ip::tcp::endpoint listener(asio::ip::make_address("127.0.0.1"), port);
  asio::ip::tcp::socket peer(test_io);
  peer.connect(listener);
  // Succeeds only if the accepted peer went through the handle registry and was registered, as the
  // transport learns paths from its interfaces.
  EXPECT_TRUE(announce_through(peer));

  // Fetched before the removal, which takes the entry out of the table.
  base::TaskHandle accept_loop = driver_of(*id);
  finish_on(runtime, deregister_interface(registration(), *id));
  EXPECT_TRUE(accept_loop.is_finished()) << "the removal waits for the listener to close";
  asio::ip::tcp::socket late(test_io);
  // The error code form is needed because refusal is the expected outcome; the other overload
  // would throw.
  asio::error_code refused;
  late.connect(listener, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  EXPECT_FALSE(tables->controls(*id));

  // The address is free the moment the removal returns: a restart of the listener binds it.
  auto again = finish_on(runtime, spawn_runtime_tcp_server_interface(
                                      context(), {.name = "Hub", .listen_ip = "127.0.0.1", .listen_port = port}));
  ASSERT_TRUE(again) << again.error();
  finish_on(runtime, deregister_interface(registration(), *again));
}

TEST_F(RuntimeInterfacesTest, APeerThatHangsUpBeforeItsRegistrationIsRemovedAfterIt) {
  // The handle registry is read only once the peer has gone, so its removal reaches the
  // transport before its registration does.
  auto [to_registry, from_listener] = base::channel<InterfaceHandle>(iface::kHandleRegistryCapacity);
  // With the registry already set, context() starts no reading task, and the accepted peer's
  // handle stays in the channel until the test starts one.
  registry.emplace(std::move(to_registry));
  const uint16_t port = refused_port();
  auto id = finish_on(runtime, spawn_runtime_tcp_server_interface(context(), {.name = "Hub", .listen_ip = "127.0.0.1",
                                                                              .listen_port = port}));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(next_command());  // the listener's registration
  {
    // The inner scope closes the socket at its end, which is the hang-up.
    asio::ip::tcp::socket peer(test_io);
    peer.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // The peer's removal comes first, for an interface the transport has not been told of yet. The
  // whole order for the peer is removal, registration, removal.
  auto early = next_command();
  ASSERT_TRUE(early);
  const auto* gone = std::get_if<transport::cmd::DeregisterInterface>(&*early);
  ASSERT_NE(gone, nullptr);
  const uint64_t peer_id = gone->interface_id;

  // Only now is the waiting handle read, although its peer is long gone.
  runtime.spawn(register_child_interfaces(std::move(from_listener), registration()), "handle registry");
  auto registered = next_command();
  ASSERT_TRUE(registered);
  EXPECT_TRUE(std::holds_alternative<transport::cmd::RegisterInterface>(*registered));
  // The first removal had nothing to act on, so a second must follow the late registration.
  auto removed = next_command();
  ASSERT_TRUE(removed) << "the transport would list the peer for good";
  const auto* again = std::get_if<transport::cmd::DeregisterInterface>(&*removed);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->interface_id, peer_id);
  EXPECT_FALSE(tables->controls(peer_id));
  finish_on(runtime, deregister_interface(registration(), *id));
}

TEST_F(RuntimeInterfacesTest, AddedAutoInterfaceRegistersUnderItsNameOrReportsItsBindError) {
  // Holds a port picked by the system for the whole test, so the data socket's bind is sure to
  // collide with it.
  asio::ip::udp::socket taken(test_io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));  // no address reuse
  const uint16_t busy = taken.local_endpoint().port();
  iface::AutoInterfaceConfig refused = iface::auto_interface_default_config();
  refused.name = "Local Network";
  refused.data_port = busy;
  auto failed = finish_on(runtime, spawn_runtime_auto_interface(context(), refused, iface::new_flag(true)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Auto interface spawn failed: I/O error: data socket bind (" + std::to_string(busy) + "): Address already in use");
  // A failed start must not leave a driver behind.
  EXPECT_TRUE(tables->task_ids().empty());

  asio::ip::udp::socket probe(test_io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
  iface::AutoInterfaceConfig config = iface::auto_interface_default_config();
  config.name = "Local Network";
  // Port 0 lets the system choose, which keeps the test independent of other programs using the
  // discovery port.
  config.discovery_port = 0;
  config.data_port = probe.local_endpoint().port();
  config.devices = std::vector<std::string>{};  // no NIC: the sockets alone
  // The probe only finds a free port number. Left open, it would make the bind fail just as in the
  // first half.
  probe.close();
  auto id = finish_on(runtime, spawn_runtime_auto_interface(context(), config, iface::new_flag(true)));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(logs.count("runtime Auto interface spawned"), 1u);
  auto command = next_command();
  ASSERT_TRUE(command);
  auto* registered = std::get_if<transport::cmd::RegisterInterface>(&*command);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->interface_id, *id);
  EXPECT_EQ(registered->handle->name, "Local Network");
  finish_on(runtime, deregister_interface(registration(), *id));
  EXPECT_TRUE(tables->task_ids().empty());
}

TEST_F(RuntimeInterfacesTest, RemovingAnAddedTcpClientClosesItsConnectionAndItsPathsGo) {
  use_real_transport();
  auto remote = listen_loopback();
  auto id = finish_on(runtime, spawn_runtime_tcp_client_interface(
                                   context(), {.name = "Uplink", .target_host = "127.0.0.1",
                                               .target_port = remote.local_endpoint().port()}));
  ASSERT_TRUE(id) << id.error();
  auto socket = accept_within(remote);
  // The path must exist first, or its absence after the removal would prove nothing.
  auto destination = announce_through(socket);
  ASSERT_TRUE(destination);

  finish_on(runtime, deregister_interface(registration(), *id));
  // Seen from the remote end, this shows that the connection itself was closed and not just
  // dropped from the tables.
  EXPECT_TRUE(sees_end_of_stream(socket));
  EXPECT_TRUE(path_is_gone(*destination));
  EXPECT_TRUE(tables->task_ids().empty());
}

TEST_F(RuntimeInterfacesTest, RefusedRequestsStartAndRegisterNothing) {
  // Stays open through the loop and serves two purposes: the servers collide with it, while the
  // clients with a bad access code size have a reachable target, so their failure can only come
  // from the size.
  auto taken = listen_loopback();
  const uint16_t port = taken.local_endpoint().port();
  RuntimeIfacInput size_zero{.ifac_size = 0, .network_name = "mesh"};
  const uint16_t refused = refused_port();
  struct Case {
    const char* what;
    // A factory instead of a ready awaitable, so that each operation is created inside the loop,
    // after the counter has been read.
    std::function<asio::awaitable<RuntimeSpawnResult>()> spawn;
    std::string prefix;
  };
  const Case cases[] = {
      {"tcp server on a taken port",
       [&] { return spawn_runtime_tcp_server_interface(context(), {"Busy", "127.0.0.1", port, std::nullopt}); },
       "TCP server spawn failed: I/O error: "},
      {"backbone server on a taken port",
       [&] {
         return spawn_runtime_backbone_server_interface(context(),
                                                        {.name = "Busy", .listen_ip = "127.0.0.1", .port = port});
       },
       "Backbone server spawn failed: I/O error: "},
      {"tcp client with IFAC size 0",
       [&] { return spawn_runtime_tcp_client_interface(context(), {"Bad", "127.0.0.1", port, size_zero}); },
       "Invalid IFAC size 0; expected 1..=64 bytes"},
      {"backbone client with IFAC size 0",
       [&] {
         return spawn_runtime_backbone_client_interface(
             context(), {.name = "Bad", .target_host = "127.0.0.1", .port = port, .ifac = size_zero});
       },
       "Invalid IFAC size 0; expected 1..=64 bytes"},
      {"rnode on a missing serial device",
       [&] { return spawn_runtime_rnode_interface(context(), {.name = "Radio", .port = "/nonexistent/ttyRNode"}); },
       "RNode spawn failed: rnode serial open: "},
      {"rnode on a refused tcp port",
       [&] {
         return spawn_runtime_rnode_interface(
             context(), {.name = "Radio", .port = "tcp://127.0.0.1:" + std::to_string(refused)});
       },
       "RNode spawn failed: rnode tcp connect: Connection refused"},
      {"rnode with a bad tcp address",
       [&] { return spawn_runtime_rnode_interface(context(), {.name = "Radio", .port = "tcp://[fe80::1"}); },
       "RNode spawn failed: rnode port parse: missing closing ']' in IPv6 TCP host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t next_before = ids->load();
    auto result = finish_on(runtime, c.spawn());
    ASSERT_FALSE(result);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows in most cases is the system's own error text.
    EXPECT_EQ(result.error().rfind(c.prefix, 0), 0u) << result.error();
    // The id is drawn before the request is checked: a counter at 7 stands at 8 after the refusal,
    // and 7 is not given out again.
    EXPECT_EQ(ids->load(), next_before + 1) << "a refused request uses up its id";
  }
  EXPECT_TRUE(tables->task_ids().empty());
  // No registration may have been sent for an interface that never started.
  EXPECT_FALSE(inbox_rx->try_recv());
}

TEST_F(RuntimeInterfacesTest, BluetoothRNodeIsRegisteredAtOnceAndStopsByItsFlag) {
  // The counter holds the next id to be given out, so this is the one the spawn must return.
  const uint64_t next = ids->load();
  auto spawned = finish_on(runtime, spawn_runtime_ble_rnode_interface(context(), {{.name = "Blue", .port = "ble://"}}));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->id, next);
  EXPECT_FALSE(spawned->online->load());
  EXPECT_EQ(tables->task_ids(), std::vector<uint64_t>{next});
  // True shows that a running interface was found under this id. The table entry remains until the
  // deregistration below.
  EXPECT_TRUE(iface::ble::stop_ble_rnode_interface(next));
  finish_on(runtime, deregister_interface(context().registration, next));
  EXPECT_TRUE(tables->task_ids().empty());
}

TEST_F(RuntimeInterfacesTest, AccessCodeInputRegistersLikeAConfiguredInterface) {
  auto remote = listen_loopback();
  const uint16_t port = remote.local_endpoint().port();
  struct Case {
    const char* what;
    std::optional<RuntimeIfacInput> ifac;
    // The size expected in the controls: the default when the input names none, the given 4 when
    // it does, and 0 without any input.
    uint64_t ifac_size;
    bool keyed;
  };
  for (const auto& c : {Case{"network name", RuntimeIfacInput{.network_name = "mesh"}, kRuntimeIfacSize, true},
                        Case{"explicit size", RuntimeIfacInput{.ifac_size = 4, .passphrase = "pw"}, 4, true},
                        Case{"no input", std::nullopt, 0, false}}) {
    SCOPED_TRACE(c.what);
    auto id = finish_on(runtime, spawn_runtime_backbone_client_interface(
                                     context(), {.name = "Spine", .target_host = "127.0.0.1", .port = port,
                                                 .ifac = c.ifac}));
    ASSERT_TRUE(id) << id.error();
    auto controls = tables->controls(*id);
    ASSERT_TRUE(controls);
    EXPECT_EQ(controls->ifac_size, c.ifac_size);
    EXPECT_EQ(controls->ifac_key.has_value(), c.keyed);
    // Interfaces of earlier rounds are not removed, so comparing the ids shows that this command
    // belongs to the current round.
    auto command = next_command();
    ASSERT_TRUE(command);
    auto* registered = std::get_if<transport::cmd::RegisterInterface>(&*command);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->interface_id, *id);
    EXPECT_EQ(registered->handle->name, "Spine");
  }
}

TEST_F(RuntimeInterfacesTest, DeregisteringTwiceAbortsOnceAndTellsTheTransportBothTimes) {
  auto remote = listen_loopback();
  auto id = finish_on(runtime, spawn_runtime_tcp_client_interface(
                                   context(), {"Uplink", "127.0.0.1", remote.local_endpoint().port(), std::nullopt}));
  ASSERT_TRUE(id);
  // Read away so that the loop's first command is the removal.
  ASSERT_TRUE(next_command());  // its registration
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    finish_on(runtime, deregister_interface(registration(), *id));
    auto command = next_command();
    ASSERT_TRUE(command);
    auto* removed = std::get_if<transport::cmd::DeregisterInterface>(&*command);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->interface_id, *id);
    // Stays at 1 in the second round, as the first has already taken the task out of the table.
    // The transport is told regardless.
    EXPECT_EQ(logs.count("interface driver task aborted"), 1u);
    EXPECT_EQ(logs.count("interface deregistered"), static_cast<size_t>(round));
  }
  EXPECT_FALSE(tables->controls(*id));
}

TEST_F(RuntimeInterfacesTest, DeregisteringAfterTheTransportStoppedStillCleansTheTables) {
  // Sleeps on manual time that nobody advances, so this task can end only by being aborted.
  tables->insert_task(5, runtime.spawn(timers.sleep_for(1h), "idle driver"));
  tables->put_controls(5, InterfaceControls{});
  // Dropping the receiver closes the channel; the deregistration must then still return and finish
  // its local cleanup.
  inbox_rx.reset();  // the transport actor has ended
  finish_on(runtime, deregister_interface(registration(), 5));
  EXPECT_TRUE(tables->task_ids().empty());
  EXPECT_FALSE(tables->controls(5));
  EXPECT_EQ(logs.count("interface driver task aborted"), 1u);
  EXPECT_EQ(logs.count("interface deregistered"), 1u);
}

}  // namespace runtime_interfaces_test
}  // namespace rns::runtime
