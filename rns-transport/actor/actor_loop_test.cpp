/*
 * Drives the transport actor at two levels and checks what it leaves in its state, on its
 * interfaces and in its logs. Tests of single commands pass them straight to handle_message, then
 * read the tables, the frames queued per interface and the captured log lines; time moves when the
 * test advances the manual clock, and timeouts take effect in the next maintenance pass. Tests of
 * the loop queue commands in the inbox and run the real coroutine, on runtime threads or on an
 * io_context polled by hand. For those, the order in which commands are queued, and whether they
 * are queued before the spawn, is part of what is tested.
 */
#include "rns-transport/actor/actor_loop.hpp"

#include <gtest/gtest.h>

#include "base/async_testing.hpp"
#include "base/runtime.hpp"
#include "base/timers.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {
namespace actor_loop_test {

using testing::ActorTest;
using testing::hash16;
using testing::hash32;
using testing::make_packet;
using testing::PacketSpec;

// Persisted entries hold hashes as byte vectors of any length, unlike the fixed-size live types,
// so a test can shorten one afterwards to make a malformed entry.
base::ByteVec bytes_of(const Hash16& h) { return base::ByteVec(h.begin(), h.end()); }

// ---- Registration ----

using RegisterInterfaceTest = ActorTest;

TEST_F(RegisterInterfaceTest, LocalClientAlreadyOfflineIsNotRegistered) {
  InterfaceHandle handle = make_handle(7);
  handle.role = InterfaceRole::LocalClient;
  // The flag is already false when the command arrives, as when a client leaves before its
  // registration is handled. The handle must then leave no trace, not even the time of the first
  // interface.
  handle.online = std::make_shared<std::atomic<bool>>(false);
  handle_message(state, cmd::RegisterInterface{std::move(handle), 7});
  EXPECT_TRUE(state.interfaces.empty());
  EXPECT_EQ(state.first_interface_at, 0.0);
  EXPECT_EQ(logs.count("skipping registration for interface already marked offline"), 1u);
}

// The size limit applies to handles that carry a key: 0 and 65 are refused, 1 and 64 are the
// accepted ends of the range, and the same 0 without a key registers.
TEST_F(RegisterInterfaceTest, AccessCodeSizeOutsideOneTo64IsRefused) {
  struct Case {
    bool has_key;
    size_t ifac_size;
    bool registered;
  };
  const Case cases[] = {
      {true, 0, false}, {true, 65, false}, {true, 1, true}, {true, 64, true}, {false, 0, true}};
  // Each case takes a fresh id, so an interface registered by an earlier case cannot be mistaken
  // for the result of a later one.
  uint64_t id = 1;
  for (const Case& c : cases) {
    InterfaceHandle handle = make_handle(id);
    if (c.has_key) handle.ifac_key = IfacKey{};
    handle.ifac_size = c.ifac_size;
    handle_message(state, cmd::RegisterInterface{std::move(handle), id});
    EXPECT_EQ(state.interfaces.contains(id), c.registered) << "ifac_size " << c.ifac_size;
    ++id;
  }
  // Two of the five cases are refused, sizes 0 and 65 with a key, and each logs once.
  EXPECT_EQ(logs.count("refusing interface registration: ifac_size must be 1..=64"), 2u);
}

TEST_F(RegisterInterfaceTest, StagedEntriesForTheInterfaceAreBoundToIt) {
  // Builds a stored path that is still valid at the test's time: saved 10 s ago, expiring in 1000
  // s. The interface it belongs to is given by name or by hash, and either one alone must be
  // enough to bind it.
  auto staged_path = [](uint8_t dest, std::optional<std::string> name, std::optional<base::ByteVec> hash) {
    PersistedPathEntry e;
    e.destination_hash = bytes_of(hash16(dest));
    e.timestamp = testing::kStart - 10;
    e.expires = testing::kStart + 1000;
    e.hops = 3;
    e.interface_name = std::move(name);
    e.interface_hash = std::move(hash);
    return e;
  };
  // An interface's hash is the full hash of its name, so the entry for 0xA2, which has no name,
  // still matches "if1".
  const Hash32 name_hash = crypto::full_hash(base::as_span("if1"));
  PersistedPathEntry by_name = staged_path(0xA1, "if1", std::nullopt);
  by_name.next_hop = bytes_of(hash16(0xEE));
  // A random blob must be 10 bytes long. The 9-byte one is dropped on its own and the path is
  // kept, hence one blob in the promoted entry.
  by_name.random_blobs = {base::ByteVec(10, 1), base::ByteVec(9, 2)};
  by_name.packet_hash = base::ByteVec(31, 3);  // wrong length: not taken
  state.staged_path_entries.push_back(by_name);
  state.staged_path_entries.push_back(
      staged_path(0xA2, std::nullopt, base::ByteVec(name_hash.begin(), name_hash.end())));
  state.staged_path_entries.push_back(staged_path(0xA3, "other", std::nullopt));
  // A destination hash of 15 bytes cannot become a table key. The entry is removed from staging
  // without making a path, or it would be tried again at every registration.
  PersistedPathEntry short_dest = staged_path(0xA4, "if1", std::nullopt);
  short_dest.destination_hash.pop_back();
  state.staged_path_entries.push_back(short_dest);
  state.staged_path_entries.push_back(staged_path(0xA5, "if1", std::nullopt));
  add_path(hash16(0xA5), 9, 1);  // a live path wins over the stored one

  PersistedTunnelEntry tunnel;
  tunnel.tunnel_id = base::ByteVec(32, 0x77);
  tunnel.interface_name = "if1";
  state.staged_tunnel_entries.push_back(tunnel);
  // push_back copied the entry, so the same object can be shortened to 31 bytes and staged again
  // as a malformed twin. Both leave the staging list, but one tunnel reaches the table.
  tunnel.tunnel_id.pop_back();
  state.staged_tunnel_entries.push_back(tunnel);

  // The waiter is in place before the registration, so promoting a stored path has to answer it
  // just as a newly heard path would.
  auto [waiter_tx, waiter_rx] = base::oneshot<bool>();
  state.path_waiters[hash16(0xA1)].push_back(PathWaiter{std::move(waiter_tx), testing::kStart});

  // make_handle(1) names the interface "if1", the name the staged entries refer to.
  handle_message(state, cmd::RegisterInterface{make_handle(1), 1});

  const PathEntry& promoted = state.path_table.at(hash16(0xA1));
  EXPECT_EQ(promoted.interface_id, 1u);
  EXPECT_EQ(promoted.hops, 3);
  EXPECT_EQ(promoted.next_hop, hash16(0xEE));
  EXPECT_EQ(promoted.random_blobs.size(), 1u);
  EXPECT_FALSE(promoted.packet_hash);
  // Bound by the hash alone.
  EXPECT_EQ(state.path_table.at(hash16(0xA2)).interface_id, 1u);
  // The live path keeps interface 9, while the stored entry for the same destination is used up.
  EXPECT_EQ(state.path_table.at(hash16(0xA5)).interface_id, 9u);
  EXPECT_FALSE(state.path_table.contains(hash16(0xA4)));
  // Of five staged paths, 0xA1 and 0xA2 were promoted, 0xA4 was malformed and 0xA5 gave way to a
  // live path. The one for "other" has to stay until an interface of that name registers.
  ASSERT_EQ(state.staged_path_entries.size(), 1u);
  EXPECT_EQ(state.staged_path_entries[0].interface_name, "other");
  EXPECT_EQ(state.tunnel_table.size(), 1u);
  EXPECT_EQ(state.tunnel_table.at(hash32(0x77)).interface_id, 1u);
  EXPECT_TRUE(state.staged_tunnel_entries.empty());
  EXPECT_EQ(waiter_rx.try_recv(), true);
  EXPECT_EQ(state.first_interface_at, testing::kStart);

  // Re-registering replaces the handle; nothing matches any more, so nothing is logged again.
  InterfaceHandle again = make_handle(1);
  again.name = "if1";
  again.bitrate = 9600;
  // Moves the clock so that a second write of first_interface_at would show as kStart + 5.
  clock->advance_seconds(5);
  handle_message(state, cmd::RegisterInterface{std::move(again), 1});
  EXPECT_EQ(state.interfaces.at(1).bitrate, 9600u);
  EXPECT_EQ(state.first_interface_at, testing::kStart);
  EXPECT_EQ(logs.count("rebound persisted path entries to live interface"), 1u);
  EXPECT_EQ(logs.count("rebound persisted tunnel entries to live interface"), 1u);
}

// A restarted hub hands the names of its accepted connections out anew, in the order its
// clients come back: a path saved under one belongs to whoever held the name before.
TEST_F(RegisterInterfaceTest, AcceptedPeerTakesNoStagedPathSavedUnderItsName) {
  PersistedPathEntry saved;
  saved.destination_hash = bytes_of(hash16(0xB1));
  saved.timestamp = testing::kStart - 10;
  saved.expires = testing::kStart + 1000;
  saved.hops = 1;
  saved.interface_name = "Hub/client_2";
  state.staged_path_entries.push_back(saved);

  InterfaceHandle peer = make_handle(2);
  peer.name = "Hub/client_2";
  // Apart from the id, this flag is all that sets the handle apart from the configured one below,
  // so it alone decides whether the saved path is taken.
  peer.accepted_peer = true;
  handle_message(state, cmd::RegisterInterface{std::move(peer), 2});
  EXPECT_FALSE(state.path_table.contains(hash16(0xB1)));
  // The path is passed over, not discarded: it stays staged so that a configured interface of that
  // name can still claim it.
  EXPECT_EQ(state.staged_path_entries.size(), 1u);

  InterfaceHandle configured = make_handle(3);
  configured.name = "Hub/client_2";
  handle_message(state, cmd::RegisterInterface{std::move(configured), 3});
  EXPECT_EQ(state.path_table.at(hash16(0xB1)).interface_id, 3u) << "a configured interface keeps its saved paths";
}

// ---- Other commands ----

using CommandTest = ActorTest;

TEST_F(CommandTest, RegisterDestinationAnnouncesOnlyWhenConnectedToASharedInstance) {
  const Hash16 dest = hash16(0xD1);
  // Without a channel the destination still becomes local, but there is nowhere to deliver events,
  // so no channel entry is made.
  handle_message(state, cmd::RegisterDestination{"app", dest, std::nullopt});
  EXPECT_TRUE(state.local_destinations.contains(dest));
  EXPECT_FALSE(state.destination_channels.contains(dest));

  auto [first_tx, first_rx] = base::channel<DestinationEvent>(4);
  auto [second_tx, second_rx] = base::channel<DestinationEvent>(4);
  handle_message(state, cmd::RegisterDestination{"app", dest, first_tx});
  // The channel is registered now, but with no shared instance connected there is nobody to
  // announce to.
  EXPECT_FALSE(first_rx.try_recv());

  state.connected_to_shared_instance = true;
  // Registering the same hash again replaces its channel and application name. The request
  // therefore goes to the second channel with "app.x", and the first stays silent.
  handle_message(state, cmd::RegisterDestination{"app.x", dest, second_tx});
  EXPECT_FALSE(first_rx.try_recv());
  auto event = second_rx.try_recv();
  ASSERT_TRUE(event);
  const auto& requested = std::get<AnnounceRequested>(*event);
  EXPECT_EQ(requested.app_name, "app.x");
  EXPECT_FALSE(requested.attached_interface);
  EXPECT_FALSE(requested.path_response);
  EXPECT_EQ(state.local_destinations.size(), 1u);
  EXPECT_EQ(logs.count("auto-announce triggered for shared instance registration"), 1u);
}

TEST_F(CommandTest, DeregisterAnnounceHandlerRemovesClosedAndMatchingHandlers) {
  auto [a_tx, a_rx] = base::channel<ReceivedAnnounce>(1);
  auto [b_tx, b_rx] = base::channel<ReceivedAnnounce>(1);
  auto [c_tx, c_rx] = base::channel<ReceivedAnnounce>(1);
  auto [d_tx, d_rx] = base::channel<ReceivedAnnounce>(1);
  handle_message(state, cmd::RegisterAnnounceHandler{"lxmf.delivery", a_tx, false});
  handle_message(state, cmd::RegisterAnnounceHandler{std::nullopt, b_tx, true});
  handle_message(state, cmd::RegisterAnnounceHandler{"lxmf.delivery", c_tx, false});
  handle_message(state, cmd::RegisterAnnounceHandler{"nomad", d_tx, false});
  { auto gone = std::move(b_rx); }

  // Takes the list from four handlers to three: the one that goes has no filter, and its receiver
  // was just destroyed.
  handle_message(state, cmd::DeregisterAnnounceHandler{std::nullopt});
  EXPECT_EQ(state.announce_handlers.size(), 3u);
  // Removes every handler with this filter, here two, although their channels are still open.
  handle_message(state, cmd::DeregisterAnnounceHandler{"lxmf.delivery"});
  ASSERT_EQ(state.announce_handlers.size(), 1u);
  EXPECT_EQ(state.announce_handlers[0].aspect_filter, "nomad");
}

TEST_F(CommandTest, RegisterReceiptDefaultsTo180SecondsAndRestartsOnReregistration) {
  wire::PacketReceipt old;
  // Fails the test if it runs: replacing a receipt must discard the old one without reporting an
  // outcome for it.
  old.delivery_callback = [](wire::PacketReceipt&) { FAIL() << "callback of a replaced receipt ran"; };
  old.status = wire::ReceiptStatus::Delivered;
  state.receipts.insert_or_assign(hash16(1), std::move(old));
  // Separates the new receipt's send time from the fixture's start time, so a timestamp that was
  // not refreshed would be noticed.
  clock->advance_seconds(3);
  handle_message(state, cmd::RegisterReceipt{base::ByteVec{9}, std::nullopt, hash16(1), hash32(1)});
  const wire::PacketReceipt& receipt = state.receipts.at(hash16(1));
  EXPECT_EQ(receipt.timeout, std::chrono::seconds(180));
  EXPECT_EQ(receipt.sent_at, clock->now_mono());
  EXPECT_EQ(receipt.status, wire::ReceiptStatus::Sent);
  EXPECT_FALSE(receipt.delivery_callback);
  EXPECT_EQ(receipt.hash, hash32(1));
  EXPECT_EQ(state.receipts.message_id(hash16(1)), base::ByteVec{9});

  // A given timeout takes the place of the 180 s default, and registering without a message id
  // also clears the 9 stored by the previous registration.
  handle_message(state, cmd::RegisterReceipt{std::nullopt, std::chrono::seconds(5), hash16(1), hash32(1)});
  EXPECT_EQ(state.receipts.at(hash16(1)).timeout, std::chrono::seconds(5));
  EXPECT_FALSE(state.receipts.message_id(hash16(1)));
}

TEST_F(CommandTest, AwaitPathAnswersAtOnceWithAPathAndOtherwiseWaitsUpTo15Seconds) {
  // The interface is needed for its transmit queue, which shows whether a path request went out.
  add(1);
  add_path(hash16(0xA1), 1);
  auto [known_tx, known_rx] = base::oneshot<bool>();
  handle_message(state, cmd::AwaitPath{hash16(0xA1), std::move(known_tx)});
  EXPECT_EQ(known_rx.try_recv(), true);
  EXPECT_TRUE(state.path_waiters.empty());
  // A known path is answered from the table, without asking the network.
  EXPECT_TRUE(sent(1).empty());

  auto [wait_tx, wait_rx] = base::oneshot<bool>();
  handle_message(state, cmd::AwaitPath{hash16(0xA2), std::move(wait_tx)});
  EXPECT_EQ(sent(1).size(), 1u);  // the path request
  clock->advance(std::chrono::milliseconds(14'900));
  run_maintenance_pass(state);
  // An empty channel, as opposed to a closed one, means the waiter is still held and unanswered at
  // 14.9 s.
  EXPECT_TRUE(wait_rx.try_recv().error().is_empty());
  // Brings the wait to exactly 15 s. The limit is inclusive: the pass at that instant answers
  // false and removes the waiter.
  clock->advance(std::chrono::milliseconds(100));
  run_maintenance_pass(state);
  EXPECT_EQ(wait_rx.try_recv(), false);
  EXPECT_TRUE(state.path_waiters.empty());
}

TEST_F(CommandTest, LinksAreRegisteredWithTheirDestinationsChannelAndActivated) {
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(4);
  handle_message(state, cmd::RegisterDestination{"app", hash16(0xD1), events_tx});
  // The link's own hash is entered as a local destination and given the channel of 0xD1, so
  // traffic addressed to the link reaches the owner of that destination.
  handle_message(state, cmd::RegisterLink{hash16(0x11), hash16(0xD1), 3, 2, 1, /*initiator=*/true});
  const LinkEntry& link = state.link_table.at(hash16(0x11));
  EXPECT_FALSE(link.validated);
  EXPECT_EQ(link.proof_deadline, testing::kStart + 60.0);
  EXPECT_EQ(link.outbound_interface, 3u);
  EXPECT_EQ(link.remaining_hops, 2);
  EXPECT_EQ(link.taken_hops, 1);
  EXPECT_TRUE(state.local_destinations.contains(hash16(0x11)));
  EXPECT_TRUE(state.destination_channels.contains(hash16(0x11)));

  handle_message(state, cmd::ActivateLink{hash16(0x11)});
  EXPECT_TRUE(state.link_table.at(hash16(0x11)).validated);
  // Activating an unknown link is logged and must not create an entry for it.
  handle_message(state, cmd::ActivateLink{hash16(0x12)});
  EXPECT_EQ(logs.count("attempted to activate link not in pending table"), 1u);
  EXPECT_FALSE(state.link_table.contains(hash16(0x12)));

  // The destination goes; its link keeps its channel.
  handle_message(state, cmd::DeregisterDestination{hash16(0xD1)});
  EXPECT_FALSE(state.destination_channels.contains(hash16(0xD1)));
  EXPECT_TRUE(state.destination_channels.contains(hash16(0x11)));
}

TEST_F(CommandTest, SharedInstanceReconnectAsksEveryDestinationAndLinkToAnnounce) {
  std::vector<base::Receiver<DestinationEvent>> receivers;
  for (uint8_t d : {0xD1, 0xD2, 0xD3}) {
    auto [tx, rx] = base::channel<DestinationEvent>(4);
    handle_message(state, cmd::RegisterDestination{"app", hash16(d), tx});
    // The receivers outlive the loop because a channel whose receiver is gone could not take the
    // events sent later.
    receivers.push_back(std::move(rx));
  }
  handle_message(state, cmd::RegisterLink{hash16(0x11), hash16(0xD1), 3, 1, 1, false});
  add_path(hash16(0xA1), 3);

  handle_message(state, cmd::SharedConnectionRestored{3});
  size_t events = 0;
  for (auto& rx : receivers) {
    while (auto event = rx.try_recv()) {
      EXPECT_EQ(std::get<AnnounceRequested>(*event).app_name, "");
      ++events;
    }
  }
  // Three destinations and one link make four requests. The link shares the channel of 0xD1, so
  // that receiver gets two of them.
  EXPECT_EQ(events, 4u);
  EXPECT_TRUE(state.connected_to_shared_instance);
  EXPECT_TRUE(state.shared_instance_client);
  // Paths learnt before the connection came back are dropped, including the one through the very
  // interface that was restored.
  EXPECT_TRUE(state.path_table.empty());

  handle_message(state, cmd::SharedConnectionLost{});
  EXPECT_FALSE(state.connected_to_shared_instance);
  // Losing the connection clears the connected flag but not the role: the node remains a client of
  // a shared instance and can reconnect.
  EXPECT_TRUE(state.shared_instance_client);
}

TEST_F(CommandTest, TransportDisabledSwitchesToAnEphemeralIdentityOnce) {
  handle_message(state, cmd::SetTransportEnabled{false});
  EXPECT_FALSE(state.transport_identity_hash);  // nothing configured yet

  // With transport disabled, the configured identity is remembered but not used: the active one is
  // an ephemeral identity, made at this point because there is now something to replace.
  handle_message(state, cmd::SetTransportIdentity{hash16(0x44)});
  ASSERT_TRUE(state.transport_identity_hash);
  EXPECT_NE(*state.transport_identity_hash, hash16(0x44));
  EXPECT_EQ(state.transport_identity_hash, state.ephemeral_transport_identity);
  // Disabling again keeps the ephemeral identity; a new one would log a second time.
  handle_message(state, cmd::SetTransportEnabled{false});
  EXPECT_EQ(logs.count("initialized ephemeral transport identity"), 1u);

  // Enabling brings back 0x44, so the configured hash must have been kept while the ephemeral one
  // was active.
  handle_message(state, cmd::SetTransportEnabled{true});
  EXPECT_EQ(state.transport_identity_hash, hash16(0x44));
}

TEST_F(CommandTest, CacheRequestMissQueriesTheNetworkOnlyWithTransport) {
  add(1);
  handle_message(state, cmd::CacheRequest{hash32(0xCC), hash16(0xD1)});
  // The packet is not cached and transport is off, so the request ends here without a frame.
  EXPECT_TRUE(sent(1).empty());

  state.transport_enabled = true;
  handle_message(state, cmd::CacheRequest{hash32(0xCC), hash16(0xD1)});
  auto frames = sent(1);
  ASSERT_EQ(frames.size(), 1u);
  auto parsed = wire::parse_packet_header(frames[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.context, wire::PacketContext::CacheRequest);
  EXPECT_EQ(parsed->header.destination_type, wire::DestinationType::SINGLE);
  EXPECT_EQ(parsed->header.dest_hash, hash16(0xD1));
  // The header takes 19 bytes; what follows is the 32-byte hash of the wanted packet and nothing
  // else.
  EXPECT_EQ(base::ByteVec(frames[0].begin() + 19, frames[0].end()), base::ByteVec(32, 0xCC));
}

TEST_F(CommandTest, RpcIsAnsweredAndTunnelSynthesisIsSentAsIs) {
  auto [reply_tx, reply_rx] = base::oneshot<RpcResponse>();
  handle_message(state, cmd::Rpc{request::GetLinkCount{}, std::move(reply_tx)});
  auto response = reply_rx.try_recv();
  ASSERT_TRUE(response);
  EXPECT_TRUE(std::holds_alternative<response::IntResult>(*response));

  add(1);
  // These bytes are not built as a packet by this test, so receiving them unchanged shows that the
  // frame is passed on without being parsed or given a new header.
  base::Bytes raw(base::ByteVec(200, 0x01));
  handle_message(state, cmd::SynthesizeTunnel{raw, 1});
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{raw.to_vec()});
}

// ---- Maintenance ----

using MaintenanceTest = ActorTest;

TEST_F(MaintenanceTest, HeldAnnounceIsReleasedOncePerIntervalAndReprocessed) {
  InterfaceHandle& iface = add(1);
  PacketSpec announce;
  announce.type = wire::PacketType::ANNOUNCE;
  for (uint8_t d : {0xA1, 0xA2}) {
    announce.dest = hash16(d);
    // Puts the announces on hold directly, bypassing the burst detection. 0xA1 has 3 hops and 0xA2
    // has 1, so the order of release can be told from which one is left.
    hold_announce(iface.ingress, HeldAnnounce{base::Bytes(make_packet(announce)), hash16(d), 1,
                                              d == 0xA1 ? uint8_t(3) : uint8_t(1)});
  }
  run_maintenance_pass(state);
  EXPECT_EQ(logs.count("releasing held announce"), 1u);
  ASSERT_EQ(state.interfaces.at(1).ingress.ingress_held.size(), 1u);
  EXPECT_TRUE(state.interfaces.at(1).ingress.ingress_held.contains(hash16(0xA1)));  // fewest hops went first
  // A released announce counts as received traffic. One of the two equally long frames has been
  // released, so the counter equals one frame.
  EXPECT_EQ(state.interface_traffic[1].rx_bytes, make_packet(announce).size());

  // At 4.9 s after the first release nothing more may go; the further 0.1 s completes the 5 s
  // interval and frees the second.
  clock->advance_seconds(4.9);
  run_maintenance_pass(state);
  EXPECT_EQ(logs.count("releasing held announce"), 1u);
  clock->advance_seconds(0.1);
  run_maintenance_pass(state);
  EXPECT_EQ(logs.count("releasing held announce"), 2u);
}

// ---- The loop ----

TEST(TransportActor, ShutdownBehindCommandsStopsAfterThemAndDropsTheRest) {
  base::Runtime runtime;
  runtime.start();
  auto [state, inbox] = new_transport_state();
  std::vector<base::OneshotReceiver<RpcResponse>> replies;
  // Makes a request and keeps its reply receiver in `replies`, so index i there belongs to the
  // i-th request queued.
  auto rpc = [&] {
    auto [tx, rx] = base::oneshot<RpcResponse>();
    replies.push_back(std::move(rx));
    return cmd::Rpc{request::GetLinkCount{}, std::move(tx)};
  };
  // Everything is queued before the actor exists, which fixes the order it sees: two requests, the
  // shutdown, then one more request.
  ASSERT_TRUE(inbox.try_send(rpc()));
  ASSERT_TRUE(inbox.try_send(rpc()));
  ASSERT_TRUE(inbox.try_send(cmd::Shutdown{}));
  ASSERT_TRUE(inbox.try_send(rpc()));

  auto actor = runtime.spawn(run_transport_actor(std::move(state)), "transport actor");
  EXPECT_EQ(actor.wait_for(std::chrono::seconds(10)), base::TaskEnd::Completed);
  EXPECT_TRUE(replies[0].blocking_recv_for(std::chrono::seconds(1)));
  EXPECT_TRUE(replies[1].blocking_recv_for(std::chrono::seconds(1)));
  // The third request is destroyed together with its reply sender, so its receiver reports a
  // closed channel at once instead of running into the timeout.
  auto dropped = replies[2].blocking_recv_for(std::chrono::seconds(5));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is_closed());  // dropped unhandled
  runtime.stop();
  runtime.join();
}

TEST(TransportActor, DroppingEverySenderStopsTheActor) {
  base::Runtime runtime;
  runtime.start();
  auto [state, inbox] = new_transport_state();
  auto [tx, rx] = base::oneshot<RpcResponse>();
  // Queued before the last sender goes. Closing the inbox must not lose commands already in it.
  ASSERT_TRUE(inbox.try_send(cmd::Rpc{request::GetLinkCount{}, std::move(tx)}));
  auto actor = runtime.spawn(run_transport_actor(std::move(state)), "transport actor");
  { auto last = std::move(inbox); }
  EXPECT_EQ(actor.wait_for(std::chrono::seconds(10)), base::TaskEnd::Completed);
  // No waiting is needed here: the actor has finished, so a reply it gave is already in the
  // channel.
  EXPECT_TRUE(rx.try_recv());  // handled before the actor saw the closed inbox
  runtime.stop();
  runtime.join();
}

// Frames of one batch are hashed a few frames ahead of their turn. An access code that an
// interface takes on in between still applies, and a frame's hash is the one of its packet,
// not of the masked bytes it came in.
TEST_F(CommandTest, ABatchHashedAheadKeepsAccessCodesAndDuplicatesAsFrameByFrame) {
  // A state of its own for the actor, on the fixture's clock; the fixture's `state` is not used in
  // this test.
  auto [actor_state, inbox] = new_transport_state(clock);
  auto [events_tx, events] = base::channel<DestinationEvent>(16);
  // The fill byte is all that differs between packets, so equal fills give equal packet hashes and
  // count as duplicates. The default destination is 0xD0, the one registered below.
  auto packet = [](uint8_t fill) {
    PacketSpec spec;
    spec.payload = base::ByteVec(8, fill);
    return make_packet(spec);
  };
  auto inbound = [](const base::ByteVec& raw) { return cmd::Inbound{InboundFrame{{}, {}, {}, base::Bytes(raw), 2, false}}; };
  IfacKey key{};
  key.fill(0x5C);
  InterfaceHandle masked = make_handle(2);
  masked.ifac_key = key;

  std::vector<TransportCommand> commands;
  commands.emplace_back(cmd::RegisterDestination{"app", hash16(0xD0), events_tx});
  commands.emplace_back(cmd::RegisterInterface{make_handle(2), 2});
  commands.emplace_back(inbound(packet(1)));
  commands.emplace_back(inbound(packet(1)));  // a duplicate
  commands.emplace_back(inbound(packet(2)));
  // Replaces interface 2 by one with a key in the middle of the queue. Frames behind it may
  // already have been hashed, yet they have to be judged by the new key.
  commands.emplace_back(cmd::RegisterInterface{std::move(masked), 2});
  commands.emplace_back(inbound(packet(3)));                                        // no access code: refused
  commands.emplace_back(inbound(*apply_ifac(key, kDefaultIfacSize, packet(1))));  // the same packet again
  commands.emplace_back(inbound(*apply_ifac(key, kDefaultIfacSize, packet(4))));
  commands.emplace_back(cmd::Shutdown{});
  for (auto& command : commands) ASSERT_TRUE(inbox.try_send(std::move(command)));

  asio::io_context io;
  base::ManualTimers timers(clock);
  auto actor = base::spawn(io.get_executor(), run_transport_actor(std::move(actor_state), timers), "transport actor");
  // poll does nothing on a stopped context, hence the restart in each round. The bound turns an
  // actor that never ends into a failed assertion instead of a hang.
  for (int round = 0; round < 10'000 && !actor.is_finished(); ++round) {
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(actor.is_finished());
  std::vector<base::ByteVec> delivered;
  while (auto event = events.try_recv()) {
    if (auto* in = std::get_if<InboundPacket>(&*event)) delivered.emplace_back(in->raw.begin(), in->raw.end());
  }
  // Packet 1 arrives three times, the last time masked, and is delivered once. Packet 3 lacks the
  // access code. Packet 4 is delivered without its mask, equal to the bytes before apply_ifac.
  EXPECT_EQ(delivered, (std::vector<base::ByteVec>{packet(1), packet(2), packet(4)}));
}

// Counts the waits started on a manual timer source.
class CountingTimers final : public base::TimerSource {
 public:
  explicit CountingTimers(base::ManualTimers& inner) : inner_(inner) {}
  base::MonoInstant now() const override { return inner_.now(); }
  // Not a coroutine itself: the wait is counted at the call, and the inner source's awaitable is
  // handed on.
  asio::awaitable<void> sleep_until(base::MonoInstant deadline) override {
    ++waits;
    return inner_.sleep_until(deadline);
  }
  size_t waits = 0;

 private:
  // Held by reference, so the manual timers must outlive this object.
  base::ManualTimers& inner_;
};

// The waits of the actor's ticker over the minute after it settles, with `state` (on `clock`).
template <typename Inbox>
size_t quiet_waits_in_a_minute(TransportState state, Inbox& inbox, const std::shared_ptr<base::ManualClock>& clock) {
  asio::io_context io;
  base::ManualTimers timers(clock);
  CountingTimers counting(timers);
  auto actor = base::spawn(io.get_executor(), run_transport_actor(std::move(state), counting), "transport actor");
  // Runs handlers until a poll finds none ready, so the actor has reacted fully before the clock
  // moves again.
  auto settle = [&] {
    for (int round = 0; round < 10'000 && io.poll() > 0; ++round) io.restart();
  };
  auto advance = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      timers.advance(kTickPeriod);
      settle();
    }
  };
  settle();
  // Two seconds of ticks let the waits of the start-up pass before counting begins.
  advance(8);
  const size_t before = counting.waits;
  // 240 ticks of 250 ms are one minute.
  advance(240);
  const size_t waits = counting.waits - before;
  // The actor uses the local context and timers, so it is ended before they go out of scope.
  EXPECT_TRUE(inbox.try_send(cmd::Shutdown{}));
  settle();
  EXPECT_TRUE(actor.is_finished());
  return waits;
}

// An idle node with empty tables wakes only for its minute-long jobs; a table the cull walks
// brings back its 5 s period.
TEST(TransportActor, AnIdleActorWithEmptyTablesWakesOnlyForItsLongJobs) {
  auto clock = std::make_shared<base::ManualClock>();
  auto [empty, empty_inbox] = new_transport_state(clock);
  EXPECT_LE(quiet_waits_in_a_minute(std::move(empty), empty_inbox, clock), 4u);

  auto [held, held_inbox] = new_transport_state(clock);
  const Hash32 tunnel = hash32(0x7E);
  // Expires a day from now, so the cull finds it alive throughout the minute and the table stays
  // occupied.
  held.tunnel_table.insert_or_assign(tunnel, TunnelEntry{tunnel, 1, {}, now_timestamp(held) + 86'400.0});
  const size_t waits = quiet_waits_in_a_minute(std::move(held), held_inbox, clock);
  // A 5 s period gives 60 / 5 = 12 passes; the bound of 10 leaves room for where the minute starts
  // within a period.
  EXPECT_GE(waits, 10u) << "the cull of a 5 s period still runs";
  EXPECT_LT(waits, 60u) << "a pass every 250 ms would wait 240 times";
}

TEST(TransportActor, AQuietActorSleepsUntilItsNextDeadlineAndACommandWakesIt) {
  asio::io_context io;
  auto clock = std::make_shared<base::ManualClock>();
  base::ManualTimers timers(clock);
  CountingTimers counting(timers);
  auto [state, inbox] = new_transport_state(clock);
  auto actor = base::spawn(io.get_executor(), run_transport_actor(std::move(state), counting), "transport actor");
  auto settle = [&] {
    for (int round = 0; round < 10'000; ++round) {
      io.restart();
      if (io.poll() == 0) return;
    }
    // Reached when handlers are still running after 10,000 rounds, which would make the counts and
    // timings below meaningless.
    ADD_FAILURE() << "the actor did not settle";
  };
  auto advance = [&](base::MonoDuration d, int steps) {
    for (int i = 0; i < steps; ++i) {
      timers.advance(d);
      settle();
    }
  };
  settle();
  advance(kTickPeriod, 8);

  const size_t before = counting.waits;
  advance(kTickPeriod, 240);  // a minute
  EXPECT_LT(counting.waits - before, 60u) << "a pass every 250 ms would wait 240 times";

  // A path waiter ends the quiet, and times out on time.
  auto [reply_tx, reply] = base::oneshot<bool>();
  ASSERT_TRUE(inbox.try_send(cmd::AwaitPath{hash16(0x5A), std::move(reply_tx)}));
  // No time passes here, so the command itself has to wake the sleeping ticker and make it plan
  // for the new deadline.
  settle();
  advance(kTickPeriod, 59);  // 14.75 s
  // The outer result says whether an answer has come, its value whether a path was found, so an
  // early "false" would also fail here.
  EXPECT_FALSE(reply.try_recv()) << "answered early";
  // Two more ticks reach 15.25 s, which allows the answer to come up to one tick after the
  // deadline. A ticker still asleep until its next long job would miss this.
  advance(kTickPeriod, 2);
  auto answer = reply.try_recv();
  ASSERT_TRUE(answer) << "not answered within a tick of its 15 s";
  EXPECT_FALSE(*answer);

  ASSERT_TRUE(inbox.try_send(cmd::Shutdown{}));
  settle();
  EXPECT_TRUE(actor.is_finished());
}

}  // namespace actor_loop_test
}  // namespace rns::transport
