#pragma once
// The transport's front door: TransportClient builds the inbox commands for the layers above
// (instance, links, LXMF, RPC, messenger runtime), and start_transport starts the actor.
//
//   auto transport = rns::transport::start_transport(rt.executor(), {.clock = clock});
//   co_await transport.client.register_interface(std::move(handle));
//   auto announces = co_await transport.client.subscribe_announces("lxmf.delivery");
//   co_await transport.client.send_packet({raw, destination});
//   auto known = co_await transport.client.await_path(destination, std::chrono::seconds(20));
//
// Every command has two forms, as base::Sender sends: `x(...)` waits for room in the inbox
// (an awaitable), `try_x(...)` never waits and reports a full inbox. Both report Closed once
// the actor has stopped, and a send that did not go through hands its command back.
// Interface drivers keep a plain inbox sender (TransportInbox, from inbox()) and hand their
// frames over with deliver_frame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-transport/blackholed_identities.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/interface_handle.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::transport {

// What a send says: done, or Full / Closed with the command handed back.
using SendResult = std::expected<void, base::SendError<TransportCommand>>;

// Room of the channel that subscribe_announces opens, unless the caller says otherwise.
inline constexpr size_t kDefaultAnnounceChannelCapacity = 1024;

// Hands a received frame to the transport, waiting for room (the interface drivers' back-pressure).
asio::awaitable<SendResult> deliver_frame(const TransportInbox& inbox, InboundFrame frame);
// The same without waiting: Full when the inbox has no room.
SendResult try_deliver_frame(const TransportInbox& inbox, InboundFrame frame);

class TransportClient {
 public:
  explicit TransportClient(TransportInbox inbox) : inbox_(std::move(inbox)) {}

  // A plain sender of the inbox, for interface drivers and other senders of raw commands.
  const TransportInbox& inbox() const { return inbox_; }

  // Any command, as base::Sender sends it.
  asio::awaitable<SendResult> send(TransportCommand command) const;
  SendResult try_send(TransportCommand command) const;
  // send() for plain threads (never on a runtime worker: it blocks the thread).
  SendResult blocking_send(TransportCommand command) const;

  // ---- Interfaces ----

  // Registers the interface under `handle.id` (RegisterInterface).
  asio::awaitable<SendResult> register_interface(InterfaceHandle handle) const;
  SendResult try_register_interface(InterfaceHandle handle) const;
  // Forgets the interface and every path through it (DeregisterInterface).
  asio::awaitable<SendResult> deregister_interface(uint64_t interface_id) const;
  SendResult try_deregister_interface(uint64_t interface_id) const;
  // A frame received on an interface (Inbound).
  asio::awaitable<SendResult> deliver_frame(InboundFrame frame) const;
  SendResult try_deliver_frame(InboundFrame frame) const;

  // ---- Destinations and announces ----

  // Makes `destination` local; its packets, link requests, proofs and announce requests go to
  // `events` when given (RegisterDestination). `app_name` may be empty.
  asio::awaitable<SendResult> register_destination(std::string app_name, Hash16 destination,
                                                   std::optional<base::Sender<DestinationEvent>> events) const;
  SendResult try_register_destination(std::string app_name, Hash16 destination,
                                      std::optional<base::Sender<DestinationEvent>> events) const;
  asio::awaitable<SendResult> deregister_destination(Hash16 destination) const;
  SendResult try_deregister_destination(Hash16 destination) const;

  // Announces of destinations named `aspect_filter` ("app.aspect...", every announce when
  // absent) go to `announces` without waiting: a full channel misses them
  // (RegisterAnnounceHandler). Path responses too with `receive_path_responses`.
  asio::awaitable<SendResult> register_announce_handler(std::optional<std::string> aspect_filter,
                                                        base::Sender<ReceivedAnnounce> announces,
                                                        bool receive_path_responses = false) const;
  SendResult try_register_announce_handler(std::optional<std::string> aspect_filter,
                                           base::Sender<ReceivedAnnounce> announces,
                                           bool receive_path_responses = false) const;
  // Removes every handler whose channel has closed and, when `aspect_filter` is given, every
  // handler registered with that filter (DeregisterAnnounceHandler).
  asio::awaitable<SendResult> deregister_announce_handler(std::optional<std::string> aspect_filter) const;
  SendResult try_deregister_announce_handler(std::optional<std::string> aspect_filter) const;

  // register_announce_handler on a new channel of `capacity`: its receiver, or why the
  // registration did not go through. Once the receiver is dropped the handler gets nothing;
  // the next deregister_announce_handler removes it.
  asio::awaitable<std::expected<base::Receiver<ReceivedAnnounce>, base::ChannelError>> subscribe_announces(
      std::optional<std::string> aspect_filter = std::nullopt, bool receive_path_responses = false,
      size_t capacity = kDefaultAnnounceChannelCapacity) const;
  std::expected<base::Receiver<ReceivedAnnounce>, base::ChannelError> try_subscribe_announces(
      std::optional<std::string> aspect_filter = std::nullopt, bool receive_path_responses = false,
      size_t capacity = kDefaultAnnounceChannelCapacity) const;

  // ---- Packets ----

  // A complete packet this node sends: along a live path, else broadcast (Outbound).
  asio::awaitable<SendResult> send_packet(OutboundPacket packet) const;
  SendResult try_send_packet(OutboundPacket packet) const;
  // A complete packet sent on the one interface named (OutboundAttached).
  asio::awaitable<SendResult> send_packet_on(uint64_t interface_id, OutboundPacket packet) const;
  SendResult try_send_packet_on(uint64_t interface_id, OutboundPacket packet) const;
  // Watches for the proof of a sent packet; `msg_id` goes with the DeliveryProof event, the
  // timeout is 180 s when not given (RegisterReceipt).
  asio::awaitable<SendResult> register_receipt(Hash32 packet_hash, Hash16 truncated_hash,
                                               std::optional<base::ByteVec> msg_id = std::nullopt,
                                               std::optional<base::MonoDuration> timeout = std::nullopt) const;
  SendResult try_register_receipt(Hash32 packet_hash, Hash16 truncated_hash,
                                  std::optional<base::ByteVec> msg_id = std::nullopt,
                                  std::optional<base::MonoDuration> timeout = std::nullopt) const;
  // Replays a cached announce, or asks the network for it (CacheRequest).
  asio::awaitable<SendResult> request_cached_announce(Hash32 packet_hash, Hash16 destination) const;
  SendResult try_request_cached_announce(Hash32 packet_hash, Hash16 destination) const;
  // Sends a tunnel synthesis packet, unchanged, on one interface (SynthesizeTunnel).
  asio::awaitable<SendResult> synthesize_tunnel(uint64_t interface_id, base::Bytes raw) const;
  SendResult try_synthesize_tunnel(uint64_t interface_id, base::Bytes raw) const;

  // ---- Links ----

  // A link this node set up or accepted; it shares its destination's event channel (RegisterLink).
  asio::awaitable<SendResult> register_link(cmd::RegisterLink link) const;
  SendResult try_register_link(cmd::RegisterLink link) const;
  asio::awaitable<SendResult> activate_link(Hash16 link_id) const;
  SendResult try_activate_link(Hash16 link_id) const;

  // ---- Paths ----

  // Asks the network for a path (RequestPath).
  asio::awaitable<SendResult> request_path(Hash16 destination) const;
  SendResult try_request_path(Hash16 destination) const;
  // Waits for a path (AwaitPath, which requests one when none is known): true once one is
  // known; false when the actor gives up (15 s); Timeout after `timeout` of `timers` time;
  // Closed when the actor has stopped. Await it on a strand (base::spawn tasks run on one) or on
  // an io_context run by one thread.
  asio::awaitable<std::expected<bool, base::ChannelError>> await_path(
      Hash16 destination, base::MonoDuration timeout, base::TimerSource& timers = base::steady_timers()) const;
  // AwaitPath without waiting: the receiver of the answer.
  std::expected<base::OneshotReceiver<bool>, base::ChannelError> try_await_path(Hash16 destination) const;

  // ---- Queries ----

  // Runs a query or control request (Rpc) and waits for its answer; Closed when the actor has
  // stopped.
  asio::awaitable<std::expected<RpcResponse, base::ChannelError>> query(RpcRequest request) const;
  // Rpc without waiting: the receiver of the answer.
  std::expected<base::OneshotReceiver<RpcResponse>, base::ChannelError> try_query(RpcRequest request) const;

  // ---- Settings ----

  // Sets where routing files and the announce cache live, and loads them (SetStoragePaths).
  asio::awaitable<SendResult> set_storage_paths(std::filesystem::path storage_dir) const;
  SendResult try_set_storage_paths(std::filesystem::path storage_dir) const;
  asio::awaitable<SendResult> set_transport_enabled(bool enabled) const;
  SendResult try_set_transport_enabled(bool enabled) const;
  asio::awaitable<SendResult> set_transport_identity(Hash16 identity_hash) const;
  SendResult try_set_transport_identity(Hash16 identity_hash) const;
  asio::awaitable<SendResult> set_blackhole_sources(std::vector<Hash16> sources) const;
  SendResult try_set_blackhole_sources(std::vector<Hash16> sources) const;

  // ---- Shared instance and lifetime ----

  // The connection to the shared instance is gone: the learnt routing is dropped.
  asio::awaitable<SendResult> shared_connection_lost() const;
  SendResult try_shared_connection_lost() const;
  // The connection is back on `interface_id`: every local destination is asked to announce.
  asio::awaitable<SendResult> shared_connection_restored(uint64_t interface_id) const;
  SendResult try_shared_connection_restored(uint64_t interface_id) const;
  // Stops the actor after the commands queued before; those queued after are dropped.
  asio::awaitable<SendResult> shutdown() const;
  SendResult try_shutdown() const;

 private:
  TransportInbox inbox_;
};

// What the owner sets before the actor starts.
struct TransportOptions {
  // All wall and monotonic time of the actor is read here.
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  // The 250 ms tick. Must outlive the actor.
  std::reference_wrapper<base::TimerSource> timers = base::steady_timers();
  // Where file jobs run (the runtime's blocking pool); unset, on the actor's task. A job may
  // run on another thread.
  std::function<void(std::function<void()>)> blocking_runner;
  // Shared with the owner, who clears it while the node is inactive; null: a new flag, set.
  std::shared_ptr<std::atomic<bool>> active;
  bool transport_enabled = false;
  // Keep the configured identity even while transport is off.
  bool static_transport_identity = false;
  // The configured transport identity hash; without transport the actor uses an ephemeral one.
  std::optional<Hash16> transport_identity;
  uint8_t local_hops_delta = 0;  // 0 = off, else 2..7
  // Routing files and the announce cache; the stored tables are loaded before the actor starts.
  std::optional<std::filesystem::path> storage_dir;
  // Names the actor's task in the log.
  std::string task_name = "transport actor";
  // Destinations each routing table keeps at most; unset: kDestinationBudget.
  std::optional<size_t> destination_budget;
};

// A started actor and what its owner shares with it.
struct RunningTransport {
  TransportClient client;
  base::TaskHandle task;
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<const BlackholedIdentities> blackholed_identities;
  // The transport identity in use when the actor started: the configured one, or the
  // ephemeral one when transport is off; absent when none was configured.
  std::optional<Hash16> transport_identity;
};

// Builds the actor's state from `options` and spawns the actor on a strand of `executor`.
RunningTransport start_transport(const asio::any_io_executor& executor, TransportOptions options = {});

}  // namespace rns::transport
