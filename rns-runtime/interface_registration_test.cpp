/*
 * Runs the registration coroutines against a real bounded inbox and real tables, with no transport
 * at the far end. A test registers an interface, takes the resulting command back out of the inbox
 * and compares its record, and often the tables' entries, with what went in. The fixture keeps the
 * receiving end, so records stay queued until next_record pops them, in the order of registration.
 * Tests about a listener's peers send handles through a channel to register_child_interfaces; the
 * peers' drivers just wait on a shutdown signal, which stands for an open connection.
 */
#include "rns-runtime/interface_registration.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "rns-transport/ingress.hpp"

namespace interface_registration_test {

using namespace rns::runtime;
using rns::transport::InterfaceRole;
using rns::transport::TransportCommand;
namespace cmd = rns::transport::cmd;

class InterfaceRegistrationTest : public ::testing::Test {
 protected:
  // Delegates so that the two ends of one channel can be moved into different members, the
  // receiver into inbox_rx_ and the sender into ctx_. A capacity of 16 leaves room for the four
  // records that the children's test lets pile up before it reads them.
  InterfaceRegistrationTest() : InterfaceRegistrationTest(base::channel<TransportCommand>(16)) {}
  explicit InterfaceRegistrationTest(std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> inbox)
      : inbox_rx_(std::move(inbox.second)), ctx_{std::move(inbox.first), std::make_shared<InterfaceTables>()} {}

  // The bitrate of 10000000 given here is what a record shows when no setting replaces it. Only
  // the handle leaves this function; whatever else new_interface_handle made is destroyed on
  // return.
  static rns::iface::InterfaceHandle handle(uint64_t id, bool can_transmit = true,
                                            rns::iface::InterfaceMode mode = rns::iface::InterfaceMode::Full) {
    auto made = rns::iface::new_interface_handle("iface " + std::to_string(id), id, {10000000, 500, mode}, 4);
    made.handle.can_transmit = can_transmit;
    return std::move(made.handle);
  }

  // The task must be able to finish by itself: a registration does once the inbox has room, and
  // register_child_interfaces once its channel is closed and drained.
  void run(asio::awaitable<void> task) { base::async_test::run_to_end(io_, std::move(task)); }

  // The record of the next RegisterInterface on the inbox.
  rns::transport::InterfaceHandle next_record() {
    // Does not wait, so the registration must have run before. An empty inbox fails the
    // expectation and yields a dummy record with id 0.
    auto command = inbox_rx_->try_recv();
    EXPECT_TRUE(command.has_value());
    if (!command) return rns::transport::InterfaceHandle(0, "", base::channel<base::Bytes>(1).first);
    auto* registration = std::get_if<cmd::RegisterInterface>(&*command);
    EXPECT_NE(registration, nullptr);
    return std::move(*registration->handle);
  }

  asio::io_context io_;
  // Optional so that a test can drop the receiver and thereby close the inbox under ctx_.
  std::optional<base::Receiver<TransportCommand>> inbox_rx_;
  RegistrationContext ctx_;
};

// Each case edits default settings, registers a handle with them and checks the record that comes
// out, then the controls kept in the tables.
TEST_F(InterfaceRegistrationTest, ConfiguredSettingsShapeTheRecord) {
  struct Case {
    const char* what;
    bool can_transmit;
    // Applied to freshly constructed settings, so a case states only what differs from the
    // defaults.
    std::function<void(CommonInterfaceSettings&)> edit;
    std::function<void(const rns::transport::InterfaceHandle&)> check;
  };
  // Built with the context's own clock, as the reference for values that an override must leave
  // alone.
  const rns::transport::IngressControl defaults = rns::transport::new_ingress_control(*ctx_.clock);
  const std::vector<Case> cases = {
      {"defaults", true, [](auto&) {},
       [&](const auto& r) {
         // The settings hold no bitrate here, so the handle's own is kept.
         EXPECT_EQ(r.bitrate, 10000000u);
         EXPECT_DOUBLE_EQ(r.announce_cap, 0.02);
         EXPECT_TRUE(r.outbound);
         EXPECT_EQ(r.ifac_size, 8u);
         EXPECT_FALSE(r.announce_rate_target);
         EXPECT_FALSE(r.recursive_prs);
         EXPECT_TRUE(r.announces_from_internal);
         EXPECT_TRUE(r.ingress.ingress_control);
         EXPECT_FALSE(r.ingress.egress_control);
         EXPECT_EQ(r.ingress.ic_max_held_announces, 256u);
         EXPECT_EQ(r.role, InterfaceRole::Normal);
       }},
      {"configured bitrate, cap and rates", true,
       [](auto& s) {
         s.bitrate = 9600;
         s.announce_cap = 0.05;
         s.announce_rate.target = 60;
         // Zero is a written value, so it has to arrive as 0.0 and not as an absent penalty.
         s.announce_rate.penalty = 0;
         s.announce_rate.grace = 3;
         s.recursive_prs = true;
         s.announces_from_internal = false;
       },
       [](const auto& r) {
         EXPECT_EQ(r.bitrate, 9600u);
         EXPECT_DOUBLE_EQ(r.announce_cap, 0.05);
         EXPECT_EQ(r.announce_rate_target, 60.0);
         EXPECT_EQ(r.announce_rate_penalty, 0.0);
         EXPECT_EQ(r.announce_rate_grace, 3u);
         EXPECT_TRUE(r.recursive_prs);
         EXPECT_FALSE(r.announces_from_internal);
       }},
      {"one override changes only its value", true, [](auto& s) { s.ingress.ic_burst_hold = 30.0; },
       [&](const auto& r) {
         // Only the hold moves, to 30.0; penalty and frequency still equal those of the untouched
         // controller, and control stays on.
         EXPECT_DOUBLE_EQ(r.ingress.ic_burst_hold, 30.0);
         EXPECT_DOUBLE_EQ(r.ingress.ic_burst_penalty, defaults.ic_burst_penalty);
         EXPECT_DOUBLE_EQ(r.ingress.ic_burst_freq, defaults.ic_burst_freq);
         EXPECT_TRUE(r.ingress.ingress_control);
       }},
      {"a listener placeholder never transmits", false, [](auto& s) { s.outgoing = true; },
       [](const auto& r) { EXPECT_FALSE(r.outbound); }},
      {"outgoing off", true, [](auto& s) { s.outgoing = false; }, [](const auto& r) { EXPECT_FALSE(r.outbound); }},
  };
  // A new id for each case keeps the table entries apart: five cases use ids 1 to 5, which the
  // final count relies on, since an id used twice would replace its entry.
  uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommonInterfaceSettings settings;
    c.edit(settings);
    run(register_configured_interface(handle(id, c.can_transmit), settings, std::nullopt, ctx_));
    auto record = next_record();
    EXPECT_EQ(record.id, id);
    c.check(record);
    // The controls stay behind after the registration, so that a listener's later peers can copy
    // them.
    auto controls = ctx_.tables->controls(id);
    ASSERT_TRUE(controls);
    EXPECT_EQ(controls->role, InterfaceRole::Normal);
    EXPECT_EQ(controls->ifac_size, settings.ifac_size);
    ++id;
  }
  EXPECT_EQ(ctx_.tables->task_ids().size(), cases.size());
}

// The two mode enumerations are separate types, so the pairs are matched by name and not by
// number. All runs reuse id 7, which is allowed because a second entry replaces the first.
TEST_F(InterfaceRegistrationTest, ModesReachTheTransportInItsNumbering) {
  using Mode = rns::iface::InterfaceMode;
  using TMode = rns::transport::InterfaceMode;
  const std::vector<std::pair<Mode, TMode>> cases = {{Mode::Full, TMode::Full},
                                                     {Mode::Gateway, TMode::Gateway},
                                                     {Mode::AccessPoint, TMode::AccessPoint},
                                                     {Mode::Internal, TMode::Internal}};
  for (const auto& [mode, expected] : cases) {
    run(register_interface(handle(7, true, mode), std::nullopt, InterfaceRole::Normal, 0, std::nullopt, ctx_));
    EXPECT_EQ(next_record().mode, expected);
  }
}

// For these two roles the ingress controller has to ignore the overrides altogether, not merely be
// switched off.
TEST_F(InterfaceRegistrationTest, LocalClientsAndSharedInstancePeersRunWithoutIngressControl) {
  IngressOverrides overrides;
  overrides.ic_burst_hold = 99.0;
  for (InterfaceRole role : {InterfaceRole::LocalClient, InterfaceRole::SharedInstancePeer}) {
    run(register_interface(handle(3), overrides, role, 0, std::nullopt, ctx_));
    auto record = next_record();
    EXPECT_EQ(record.role, role);
    EXPECT_FALSE(record.ingress.ingress_control);
    // 99.0 went in and 15.0 comes out, so the override was not applied even to a value that is
    // unused while control is off.
    EXPECT_DOUBLE_EQ(record.ingress.ic_burst_hold, 15.0);
  }
}

// Covers four kinds of parent: one with a key and settings, a shared server, one without an entry
// in the tables, and none at all.
TEST_F(InterfaceRegistrationTest, ChildrenInheritTheirListenersControls) {
  rns::transport::IfacKey key;
  key.fill(0x5a);
  // A hub's own figures, as its subsection wrote them.
  SectionTransportSettings hub;
  hub.bitrate = 4000;
  hub.announce_cap = 0.1;
  hub.announce_rate = {.target = 3600, .penalty = 60, .grace = 5};
  hub.written_announce_rate = hub.announce_rate;  // as its own section wrote them
  hub.recursive_prs = true;
  // The listeners themselves are never registered; their controls are enough, because a child
  // finds them through its parent_id.
  ctx_.tables->put_controls(10, InterfaceControls{{}, 16, key, InterfaceRole::Normal, hub});
  ctx_.tables->put_controls(20, InterfaceControls{{}, 0, std::nullopt, InterfaceRole::SharedServer, std::nullopt});

  auto [tx, rx] = base::channel<rns::iface::InterfaceHandle>(8);
  struct Case {
    std::optional<uint64_t> parent;
    uint64_t ifac_size;
    bool keyed;
    InterfaceRole role;
    bool hub_settings;
  };
  // Id 30 has no controls in the tables, so its child gets the same plain registration as a child
  // without a parent. The child of the shared server 20 changes role and becomes a local client.
  const std::vector<Case> cases = {
      {10, 16, true, InterfaceRole::Normal, true},
      {20, 0, false, InterfaceRole::LocalClient, false},
      {30, 0, false, InterfaceRole::Normal, false},  // parent already gone
      {std::nullopt, 0, false, InterfaceRole::Normal, false},
  };
  const ShutdownSignal never = new_shutdown_signal();
  uint64_t id = 100;
  for (const auto& c : cases) {
    auto child = handle(id++);
    child.parent_id = c.parent;
    // The driver has to stay alive through the test, since a peer whose driver ended is removed
    // from the tables and the lookup of its controls below would find nothing.
    child.driver_task = base::spawn(io_.get_executor(), never.wait(), "connected peer");
    ASSERT_TRUE(tx.try_send(std::move(child)).has_value());
  }
  // Overwriting tx destroys the channel's one sender. While it lived, the registry would wait for
  // more peers and the run below would not return.
  tx = base::channel<rns::iface::InterfaceHandle>(1).first;  // the last listener lets go
  run(register_child_interfaces(std::move(rx), ctx_));       // ends once the channel is drained

  // Peers are registered one at a time in queue order, so counting up from 100 again matches each
  // record to its case.
  id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(id);
    auto record = next_record();
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.ifac_size, c.ifac_size);
    EXPECT_EQ(record.ifac_key.has_value(), c.keyed);
    if (c.keyed) {
      EXPECT_EQ(*record.ifac_key, key);
    }
    EXPECT_EQ(record.role, c.role);
    EXPECT_EQ(ctx_.tables->controls(id)->role, c.role);
    EXPECT_EQ(record.bitrate, c.hub_settings ? 4000u : 10000000u);
    EXPECT_DOUBLE_EQ(record.announce_cap, c.hub_settings ? 0.1 : 0.02);
    // Comparing whole optionals checks absence as well: a child without the hub's settings must
    // have no target, not a target of zero.
    EXPECT_EQ(record.announce_rate_target, c.hub_settings ? std::optional<double>(3600.0) : std::nullopt);
    EXPECT_EQ(record.announce_rate_penalty, c.hub_settings ? std::optional<double>(60.0) : std::nullopt);
    EXPECT_EQ(record.announce_rate_grace, c.hub_settings ? std::optional<uint32_t>(5) : std::nullopt);
    EXPECT_EQ(record.recursive_prs, c.hub_settings);
    ++id;
  }
}

// Two peers are queued against a full inbox, so the abort meets one in the middle of its
// registration and one still in the channel.
TEST_F(InterfaceRegistrationTest, AbortedRegistryEndsTheDriversOfQueuedPeers) {
  // A full inbox holds the registry in the first peer's registration while the second waits.
  while (ctx_.inbox.try_send(cmd::Shutdown{}).has_value()) {
  }
  auto [tx, rx] = base::channel<rns::iface::InterfaceHandle>(8);
  const ShutdownSignal never = new_shutdown_signal();
  auto queued = handle(2);
  queued.driver_task = base::spawn(io_.get_executor(), never.wait(), "queued peer");
  // A second handle to the same task, because the original moves into the channel and the test
  // still has to watch it.
  const base::TaskHandle queued_driver = queued.driver_task;
  auto first = handle(1);
  first.driver_task = base::spawn(io_.get_executor(), never.wait(), "connected peer");
  ASSERT_TRUE(tx.try_send(std::move(first)).has_value());
  ASSERT_TRUE(tx.try_send(std::move(queued)).has_value());

  const base::TaskHandle registry = base::spawn(io_.get_executor(), register_child_interfaces(std::move(rx), ctx_));
  // The inbox stays full, so an entry in the tables shows that the registry stored peer 1 and is
  // now waiting to send its record.
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return !ctx_.tables->task_ids().empty(); }));
  registry.abort();
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return registry.is_finished(); }));
  // Peer 2 never reached the tables, so nobody could find its driver there; the ending registry
  // has to end it.
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return queued_driver.is_finished(); }));
  // Peer 1 keeps its entry although its record was never delivered, so a later stop can still end
  // its driver.
  EXPECT_EQ(ctx_.tables->task_ids(), std::vector<uint64_t>{1});
}

TEST_F(InterfaceRegistrationTest, APeerWhoseConnectionEndedLeavesTheTables) {
  auto [tx, rx] = base::channel<rns::iface::InterfaceHandle>(8);
  const ShutdownSignal hang_up = new_shutdown_signal();
  const ShutdownSignal never = new_shutdown_signal();
  for (uint64_t id : {1u, 2u}) {
    auto peer = handle(id);
    peer.parent_id = 10;
    // Peer 1's driver returns when hang_up is raised, while peer 2's keeps waiting.
    peer.driver_task = base::spawn(io_.get_executor(), (id == 1 ? hang_up : never).wait(), "connected peer");
    ASSERT_TRUE(tx.try_send(std::move(peer)).has_value());
  }
  const base::TaskHandle registry = base::spawn(io_.get_executor(), register_child_interfaces(std::move(rx), ctx_));
  // Both peers must be in before the hang-up, or a list holding one id could also mean that the
  // other had yet to be registered.
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return ctx_.tables->task_ids().size() == 2; }));
  trigger_shutdown(hang_up);  // peer 1's connection ends
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return ctx_.tables->task_ids() == std::vector<uint64_t>{2}; }));
  // The controls have to go together with the task entry, and only for the peer that ended.
  EXPECT_FALSE(ctx_.tables->controls(1));
  EXPECT_TRUE(ctx_.tables->controls(2));
  // tx is still open, so the registry would go on waiting for peers; only an abort ends it here.
  registry.abort();
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return registry.is_finished(); }));
}

TEST_F(InterfaceRegistrationTest, AStoppedTransportIsLoggedAndTheEntriesStay) {
  // Dropping the receiver closes the inbox, which is how a registration sees a transport that has
  // stopped.
  inbox_rx_.reset();
  base::log::Capture capture;
  for (uint64_t id : {5u, 6u}) {
    run(register_interface(handle(id), std::nullopt, InterfaceRole::Normal, 0, std::nullopt, ctx_));
  }
  EXPECT_EQ(capture.count("RegisterInterface failed — transport actor gone"), 2u);
  // The entries stay although nothing was delivered, so the drivers can still be found and ended.
  EXPECT_EQ(ctx_.tables->task_ids(), (std::vector<uint64_t>{5, 6}));
}

TEST_F(InterfaceRegistrationTest, SharedInstancePeerIsWatchedUntilShutdown) {
  base::ManualTimers timers;
  ShutdownSignal shutdown = new_shutdown_signal();
  auto peer = handle(9);
  // Set before the registration, so that the watch's very first look finds the connection up and
  // reports it.
  peer.online->store(true);
  run(register_shared_instance_peer(std::move(peer), ctx_, shutdown, timers));
  EXPECT_EQ(next_record().role, InterfaceRole::SharedInstancePeer);

  // A sleeper means that the watch has taken its first look, sent its command and now waits for a
  // tick, so the command must already be queued.
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return timers.sleepers() > 0; }));
  auto restored = inbox_rx_->try_recv();
  ASSERT_TRUE(restored.has_value());
  auto* command = std::get_if<cmd::SharedConnectionRestored>(&*restored);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->interface_id, 9u);

  trigger_shutdown(shutdown);
  // The local timers are destroyed before io_, so the watch has to be finished with them before
  // the test returns.
  ASSERT_TRUE(base::async_test::run_until(io_, [&] { return timers.sleepers() == 0 && io_.stopped(); }));
}

// Exercises the tables alone: a second put replaces the first, controls() leaves the entry in
// place, and a take removes it.
TEST_F(InterfaceRegistrationTest, TablesReplaceTakeAndAbort) {
  InterfaceTables tables;
  tables.put_controls(1, InterfaceControls{{}, 8, std::nullopt, InterfaceRole::Normal, std::nullopt});
  tables.put_controls(1, InterfaceControls{{}, 16, std::nullopt, InterfaceRole::Normal, std::nullopt});
  EXPECT_EQ(tables.controls(1)->ifac_size, 16u);
  EXPECT_EQ(tables.take_controls(1)->ifac_size, 16u);
  EXPECT_FALSE(tables.controls(1));

  // Handles without a task are enough for the bookkeeping, and abort_all_tasks has to cope with
  // the one left under id 2.
  tables.insert_task(1, base::TaskHandle());
  tables.insert_task(2, base::TaskHandle());
  EXPECT_TRUE(tables.take_task(1));
  EXPECT_FALSE(tables.take_task(1));
  tables.abort_all_tasks();
  EXPECT_TRUE(tables.task_ids().empty());
}

}  // namespace interface_registration_test
