#include "rns-runtime/discovery/auto_connect.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/async_testing.hpp"
#include "base/blocking_pool.hpp"
#include "base/file.hpp"
#include "base/loopback_port_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-interface/ip/backbone.hpp"
#include "rns-runtime/config/access_codes.hpp"
#include "rns-runtime/discovery/announcer.hpp"
#include "rns-runtime/discovery/testing.hpp"
#include "rns-transport/discovery/receiver.hpp"

namespace rns::runtime {
namespace auto_connect_test {

using asio::ip::make_address;

// The transport id is fixed, so two records differ in discovery id just when their names differ.
// The default host is a documentation address that passes vetting and is never dialled, because
// the fixture's connector only records.
DiscoveredInterface backbone(std::string name, std::string host = "192.0.2.7", uint16_t port = 4242) {
  DiscoveredInterface record;
  record.type = "BackboneInterface";
  record.name = std::move(name);
  record.transport_id = {0x5A, 1, 2, 3};
  record.reachable_on = std::move(host);
  record.port = port;
  return record;
}

TEST(AddressRefusal, LoopbackUnspecifiedMulticastAndOwnListenersAreRefused) {
  const std::vector<asio::ip::address> local = {make_address("192.0.2.50"), make_address("fe80::1")};
  const AutoConnectAddressPolicy strict{.own_listening_ports = {4965}};
  // Differs from the strict policy in the loopback flag alone, so rows that use it show what the
  // flag lifts and what it leaves in force.
  const AutoConnectAddressPolicy relaxed{.allow_loopback = true, .own_listening_ports = {4965}};
  struct Case {
    const char* address;
    uint16_t port;
    const AutoConnectAddressPolicy* policy;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 4242, &strict, "loopback address"},
      {"127.3.2.1", 4242, &strict, "loopback address"},
      {"::1", 4242, &strict, "loopback address"},
      {"::ffff:127.0.0.1", 4242, &strict, "loopback address"},
      {"0.0.0.0", 4242, &strict, "unspecified address"},
      {"::", 4242, &relaxed, "unspecified address"},
      {"224.0.0.251", 4242, &strict, "multicast address"},
      {"ff02::1", 4242, &relaxed, "multicast address"},
      {"192.0.2.50", 4965, &strict, "own listener"},
      {"fe80::1", 4965, &strict, "own listener"},
      {"127.0.0.1", 4965, &relaxed, "own listener"},
      {"192.0.2.50", 4242, &strict, std::nullopt},
      {"192.0.2.7", 4965, &strict, std::nullopt},
      {"2001:db8::1", 4242, &strict, std::nullopt},
      {"127.0.0.1", 4242, &relaxed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
    EXPECT_EQ(address_refusal(make_address(c.address), c.port, *c.policy, local), c.refusal);
  }
}

TEST(OwnListeningPorts, ServersAndTheTcpSharedInstanceAreListed) {
  TcpServerConfig tcp;
  tcp.listen_port = 4242;
  BackboneSettings listener{.name = "in", .listen_on = "0.0.0.0", .port = 4965};
  // Has a target host, so its port 5000 must be missing from both expected lists.
  BackboneSettings client{.name = "out", .target_host = "192.0.2.7", .port = 5000};
  const std::vector<InterfaceConfig> interfaces = {tcp, listener, client};
  InstanceSettings settings;
  // With the default settings the shared instance is not served over TCP, so just the two servers
  // are listed.
  EXPECT_EQ(own_listening_ports(interfaces, settings), (std::vector<uint16_t>{4242, 4965}));
  settings.shared_instance_type = SharedInstanceType::Tcp;
  // The test sets no shared-instance ports, so the last two values are the defaults of
  // InstanceSettings, in the order shared instance, then control.
  EXPECT_EQ(own_listening_ports(interfaces, settings), (std::vector<uint16_t>{4242, 4965, 37428, 37429}));
}

// Runs the connect routine against a connector and a deregistrar that write to vectors, so nothing
// is dialled. The address policy keeps its defaults: loopback is refused and no own ports are
// known.
class AutoConnectRig : public ::testing::Test {
 protected:
  AutoConnectRig() {
    // The limit of 2 lets a test see the state below the count, at it and beyond it. Ids 5 and 6
    // stand for bootstrap interfaces waiting to be dropped.
    settings->autoconnect_discovered_interfaces = 2;
    discovery->bootstrap_interfaces.set({5, 6});
  }

  // Every call builds a new context, but the discovery state and the settings are shared pointers,
  // so successive offers see the same map and the current settings.
  AutoConnectContext context() {
    AutoConnectContext c;
    c.io = ctx.get_executor();
    c.shutdown = shutdown;
    c.discovery = discovery;
    c.settings = settings;
    c.connect = [this](DiscoveredConnection connection) -> asio::awaitable<uint64_t> {
      connections.push_back(std::move(connection));
      // The size is read after the push, so the first connection gets id 101 and the second 102.
      co_return 100 + connections.size();
    };
    c.deregister = [this](uint64_t id) -> asio::awaitable<void> {
      deregistered.push_back(id);
      co_return;
    };
    c.pool = &pool;
    c.timers = &timers;
    c.clock = timers.clock();
    return c;
  }
  void offer(const DiscoveredInterface& record) {
    // The routine takes the record and the context by reference. Running it to its end within this
    // one expression keeps the temporary context alive for the whole run.
    base::async_test::run_to_end(ctx, autoconnect_discovered_interface(record, context()));
  }

  // Declared first and therefore destroyed last, after the members below it.
  asio::io_context ctx;
  base::BlockingPool pool{1};
  base::ManualTimers timers;
  base::ShutdownSignal shutdown;
  std::shared_ptr<InstanceSettings> settings = std::make_shared<InstanceSettings>();
  std::shared_ptr<InterfaceDiscoveryState> discovery = new_interface_discovery_state();
  std::vector<DiscoveredConnection> connections;
  std::vector<uint64_t> deregistered;
};

TEST_F(AutoConnectRig, ConnectsUpToTheLimitThenDropsTheBootstrapInterfaces) {
  offer(backbone("alpha/east"));
  // One of two slots is taken, so the bootstrap interfaces must still be there.
  EXPECT_TRUE(deregistered.empty());
  offer(backbone("alpha/east"));  // announced again
  // The repeat before this took no slot, so beta is the second entry: it reaches the limit and
  // triggers the removal of 5 and 6.
  offer(backbone("beta", "2001:db8::1"));
  // Finds the map full and is skipped before its address is looked at, which is why two
  // connections are expected below.
  offer(backbone("gamma"));

  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].name, "Discovered/alpha_east");
  EXPECT_EQ(connections[0].host, "192.0.2.7");
  EXPECT_EQ(connections[0].port, 4242);
  EXPECT_EQ(connections[1].host, "2001:db8::1");
  // The ids appear once each, in their stored order.
  EXPECT_EQ(deregistered, (std::vector<uint64_t>{5, 6}));
  EXPECT_TRUE(discovery->bootstrap_interfaces.get().empty());

  auto connected = discovery->autoconnected.get();
  ASSERT_EQ(connected.size(), 2u);
  const auto alpha = backbone("alpha/east");
  // 101 is the id the connector returned, so the in-progress placeholder has been replaced.
  EXPECT_EQ(connected.at(transport::discovery::discovered_interface_id(alpha.transport_id, base::as_span(alpha.name))),
            101u);
}

// An empty map after an offer shows that the record was dropped before a slot was reserved, not
// merely that no connect was made.
TEST_F(AutoConnectRig, RecordsThatDoNotQualifyAreSkipped) {
  auto of_type = [](std::string type) {
    auto record = backbone("node");
    record.type = std::move(type);
    return record;
  };
  auto without_port = backbone("node");
  without_port.port.reset();
  auto without_host = backbone("node");
  without_host.reachable_on.reset();
  struct Case {
    const char* label;
    DiscoveredInterface record;
  };
  // The rows stop at different points: type, missing host, missing port and Yggdrasil before any
  // address work, the literals in vetting, and the two host names after a real lookup. The
  // .invalid domain is reserved and does not resolve.
  const std::vector<Case> cases = {
      {"TCP client", of_type("TCPClientInterface")},
      {"I2P", of_type("I2PInterface")},
      {"no reachable_on", without_host},
      {"no port", without_port},
      {"Yggdrasil", backbone("node", "200:1234::1")},
      {"loopback literal", backbone("node", "127.0.0.1")},
      {"host name of the loopback", backbone("node", "localhost")},
      {"unspecified", backbone("node", "0.0.0.0")},
      {"multicast", backbone("node", "239.1.2.3")},
      {"unresolvable name", backbone("node", "no-such-host.invalid")},
  };
  // The rows share one fixture, so a slot wrongly kept by one row would also fail the rows after
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    offer(c.record);
    EXPECT_TRUE(connections.empty());
    EXPECT_TRUE(discovery->autoconnected.get().empty());
  }
  // The same record would connect under the limit of 2, so the zero alone accounts for the skip.
  settings->autoconnect_discovered_interfaces = 0;
  offer(backbone("node"));
  EXPECT_TRUE(connections.empty());
}

TEST_F(AutoConnectRig, ModeAndAccessCodeFollowTheInstanceAndTheAnnounce) {
  auto published = backbone("with code");
  published.ifac_netname = "mesh";
  published.ifac_netkey = "secret";
  // Changing the flag between the two offers works because the context points at these settings
  // and the mode is worked out anew for each connection.
  settings->enable_transport = true;
  offer(published);
  settings->enable_transport = false;
  offer(backbone("open"));

  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].mode, iface::InterfaceMode::Gateway);
  EXPECT_EQ(connections[0].common.ifac_size, 16u);
  EXPECT_EQ(connections[0].common.network_name, "mesh");
  // The expected key is derived separately from the same network name and passphrase, which shows
  // that both announced values reached the derivation.
  CommonInterfaceSettings same;
  same.network_name = "mesh";
  same.passphrase = "secret";
  auto expected_key = derive_ifac_key(same);
  ASSERT_TRUE(connections[0].ifac_key && expected_key);
  EXPECT_TRUE(std::equal(connections[0].ifac_key->begin(), connections[0].ifac_key->end(), expected_key->begin()));
  EXPECT_EQ(connections[1].mode, iface::InterfaceMode::Full);
  // This record publishes no network name or passphrase, so no key may be derived for it.
  EXPECT_FALSE(connections[1].ifac_key);
}

TEST_F(AutoConnectRig, TaskConnectsStoredInterfacesFirstThenOffersUntilShutdown) {
  base::TempDir storage("auto_connect_test");
  discovery->storage_dir.set(std::make_shared<const std::filesystem::path>(storage.path()));
  auto stored = backbone("stored");
  // The loader is given the same manual clock, so the record counts as heard at this very moment.
  stored.last_heard = static_cast<uint64_t>(timers.clock()->now_timestamp());
  // The store holds a record in a file named after the hex form of its discovery id, so the test
  // writes it under that name.
  const auto file = storage.path() / base::to_hex(transport::discovery::discovered_interface_id(
                                         stored.transport_id, base::as_span(stored.name)));
  ASSERT_TRUE(base::write_private_file(file, transport::discovery::encode_discovered_interface(stored)));

  auto [tx, rx] = base::channel<DiscoveredInterface>(transport::discovery::kSinkChannelCapacity);
  auto task = base::async_test::start(ctx, run_discovered_interface_autoconnect(context(), std::move(rx)));
  // Nothing has been sent on the channel yet, so this connection can come from the stored record
  // alone.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return connections.size() == 1; }));
  EXPECT_EQ(connections[0].name, "Discovered/stored");

  ASSERT_TRUE(tx.try_send(backbone("offered")));
  // This second connection fills the limit of 2.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return connections.size() == 2; }));
  EXPECT_EQ(connections[1].name, "Discovered/offered");

  // A closed channel leaves the task waiting for the shutdown alone.
  { auto dropped = std::move(tx); }
  base::async_test::run_ready(ctx);
  // The task must neither end nor spin once the channel has closed; run_ready returning with the
  // task still pending shows both.
  EXPECT_FALSE(task.ready());
  shutdown.trigger();
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return task.ready(); }));
  task.get();
}


// Node A announces its backbone server; node B's receiver takes the announce, and B's
// auto-connect dials the server. Both nodes share this host, so B's policy allows loopback.
TEST(AutoConnectEndToEnd, AnnouncedBackboneServerIsDialledAndRegistered) {
  asio::io_context ctx;
  base::BlockingPool pool{1};
  base::ManualTimers timers;
  base::ShutdownSignal shutdown;
  base::TempDir store("auto_connect_e2e");
  // Announcer and receiver share this object, so a stamp made by node A is checked by node B with
  // the same rules.
  auto stamps = std::make_shared<discovery_testing::HashStamps>();

  // Node A.
  const uint16_t port = base::reserved_loopback_port();
  auto [a_inbox, a_inbox_rx] = base::channel<transport::TransportCommand>(64);
  // The server hands each accepted peer to this registry, which is how the test later sees that B
  // really dialled.
  auto [a_registry, a_accepted] = base::channel<iface::InterfaceHandle>(iface::kHandleRegistryCapacity);
  auto server = iface::start_backbone_server(ctx.get_executor(), iface::new_backbone_server_config("Core", "127.0.0.1", port),
                                             iface::new_interface_id_counter(), a_inbox, a_registry, 1);
  ASSERT_TRUE(server) << server.error().message();
  InterfaceDiscoverySettings announced;
  announced.interface_type = "BackboneInterface";
  // Differs from the server's own name, so the registered name checked at the end must have come
  // from the announce.
  announced.name = "Core/east";
  announced.reachable_on = "127.0.0.1";
  announced.port = port;
  announced.stamp_value = discovery_testing::kFakeStampValue;
  DiscoveryAnnouncer announcer(
      DiscoveryAnnouncerContext{.inbox = a_inbox,
                                .shutdown = shutdown,
                                .identity = std::make_shared<const identity::Identity>(identity::identity_generate()),
                                .stamper = std::make_shared<DiscoveryStamper>(stamps, pool),
                                .timers = &timers,
                                .clock = timers.clock()},
      {{announced, 1}});
  // prepare_tick works out what is due and send puts it into A's inbox as an outbound command.
  auto due = base::async_test::run_to_end(ctx, announcer.prepare_tick());
  base::async_test::run_to_end(ctx, announcer.send(due));
  // The packet is taken from the inbox and passed to B's receiver directly, so the announce itself
  // crosses no network.
  auto outbound = a_inbox_rx.try_recv();
  ASSERT_TRUE(outbound);

  // Node B.
  auto [b_inbox, b_inbox_rx] = base::channel<transport::TransportCommand>(64);
  auto [b_registry, b_registry_rx] = base::channel<iface::InterfaceHandle>(iface::kHandleRegistryCapacity);
  auto [discovered_tx, discovered_rx] = base::channel<DiscoveredInterface>(transport::discovery::kSinkChannelCapacity);
  transport::discovery::DiscoveryReceiverConfig receiver;
  receiver.stamp_provider = stamps;
  receiver.store_dir = store.path();
  receiver.sink = discovered_tx;
  // Equal to the value announced by node A, so the stamp just meets the requirement.
  receiver.required_value = discovery_testing::kFakeStampValue;
  receiver.clock = timers.clock();
  auto announce = discovery_testing::received_from(std::get<transport::cmd::Outbound>(*outbound).packet);
  // Processing the announce puts the record into the sink, where it waits until the task starts
  // receiving.
  ASSERT_TRUE(transport::discovery::process_discovery_announce(receiver, announce));

  auto settings = std::make_shared<InstanceSettings>();
  // With a limit of 1, this single connection reaches the count and sets off the bootstrap
  // removal.
  settings->autoconnect_discovered_interfaces = 1;
  settings->enable_transport = true;
  auto tables = std::make_shared<InterfaceTables>();
  // Shared by the connector and the deregistrar, so both kinds of command arrive in B's inbox.
  const RegistrationContext registration{b_inbox, tables, timers.clock()};
  AutoConnectContext b;
  b.io = ctx.get_executor();
  b.shutdown = shutdown;
  b.discovery = new_interface_discovery_state();
  b.settings = settings;
  b.connect = backbone_connector(InterfaceBuildContext{.io = ctx.get_executor(),
                                                       .local_socket_dir = store.path(),
                                                       .inbox = b_inbox,
                                                       .next_interface_id = iface::new_interface_id_counter(),
                                                       .registry = b_registry,
                                                       .timers = timers},
                                 registration);
  b.deregister = registration_deregistrar(registration);
  b.discovery->bootstrap_interfaces.set({42});
  // The announced host is 127.0.0.1. No own ports are set, so the own-listener rule cannot refuse
  // it either.
  b.address_policy.allow_loopback = true;
  b.pool = &pool;
  b.timers = &timers;
  b.clock = timers.clock();
  auto task = base::async_test::start(ctx, run_discovered_interface_autoconnect(b, std::move(discovered_rx)));

  std::optional<iface::InterfaceHandle> accepted;
  // Polls while the loop is driven; an accepted peer on A's side shows that the connection was
  // made.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] {
    if (auto peer = a_accepted.try_recv()) accepted = std::move(*peer);
    return accepted.has_value();
  }));
  auto registered = b_inbox_rx.try_recv();
  ASSERT_TRUE(registered);
  const auto& record = *std::get<transport::cmd::RegisterInterface>(*registered).handle;
  // The slash in the announced name has become an underscore.
  EXPECT_EQ(record.name, "Discovered/Core_east");
  EXPECT_EQ(record.mode, transport::InterfaceMode::Gateway);
  EXPECT_EQ(b.discovery->autoconnected.get().size(), 1u);
  EXPECT_EQ(tables->task_ids().size(), 1u);
  // The count is reached: the bootstrap interface goes.
  std::optional<transport::TransportCommand> removal;
  // The registration was taken from the inbox above, so the next command must be the removal.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] {
    if (auto command = b_inbox_rx.try_recv()) removal = std::move(*command);
    return removal.has_value();
  }));
  ASSERT_TRUE(std::holds_alternative<transport::cmd::DeregisterInterface>(*removal));
  EXPECT_EQ(std::get<transport::cmd::DeregisterInterface>(*removal).interface_id, 42u);
  EXPECT_TRUE(b.discovery->bootstrap_interfaces.get().empty());

  // Shutdown ends the auto-connect task; the interface drivers are aborted separately below.
  shutdown.trigger();
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return task.ready(); }));
  tables->abort_all_tasks();
  accepted->driver_task.abort();
  server->driver_task.abort();
  // Lets the aborted drivers unwind while the io_context and the objects they use still exist.
  base::async_test::run_ready(ctx);
  pool.join();
}

}  // namespace auto_connect_test
}  // namespace rns::runtime
