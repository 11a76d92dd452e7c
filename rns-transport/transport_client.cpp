#include "rns-transport/transport_client.hpp"

#include <utility>

#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

namespace {

cmd::Inbound inbound(InboundFrame frame) { return cmd::Inbound{std::move(frame)}; }

// The coroutines take everything by value: they may run after the client that started them is gone.

asio::awaitable<std::expected<base::Receiver<ReceivedAnnounce>, base::ChannelError>> subscribe_impl(
    TransportInbox inbox, std::optional<std::string> aspect_filter, bool receive_path_responses, size_t capacity) {
  auto [tx, rx] = base::channel<ReceivedAnnounce>(capacity);
  // Built before the co_await: g++ 12 mishandles temporaries inside a co_await expression.
  TransportCommand command = cmd::RegisterAnnounceHandler{std::move(aspect_filter), std::move(tx), receive_path_responses};
  auto sent = co_await inbox.send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error().error);
  co_return std::move(rx);
}

asio::awaitable<std::expected<bool, base::ChannelError>> await_path_impl(TransportInbox inbox, Hash16 destination,
                                                                         base::MonoDuration timeout,
                                                                         base::TimerSource& timers) {
  auto [tx, rx] = base::oneshot<bool>();
  TransportCommand command = cmd::AwaitPath{destination, std::move(tx)};
  auto sent = co_await inbox.send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error().error);
  co_return co_await rx.recv_for(timeout, timers);
}

asio::awaitable<std::expected<RpcResponse, base::ChannelError>> query_impl(TransportInbox inbox, RpcRequest request) {
  auto [tx, rx] = base::oneshot<RpcResponse>();
  TransportCommand command = cmd::Rpc{std::move(request), std::move(tx)};
  auto sent = co_await inbox.send(std::move(command));
  if (!sent) co_return std::unexpected(sent.error().error);
  co_return co_await rx.recv();
}

}  // namespace

asio::awaitable<SendResult> deliver_frame(const TransportInbox& inbox, InboundFrame frame) {
  return inbox.send(inbound(std::move(frame)));
}

SendResult try_deliver_frame(const TransportInbox& inbox, InboundFrame frame) {
  return inbox.try_send(inbound(std::move(frame)));
}

// ---- TransportClient ----

asio::awaitable<SendResult> TransportClient::send(TransportCommand command) const {
  return inbox_.send(std::move(command));
}
SendResult TransportClient::try_send(TransportCommand command) const { return inbox_.try_send(std::move(command)); }
SendResult TransportClient::blocking_send(TransportCommand command) const {
  return inbox_.blocking_send(std::move(command));
}

asio::awaitable<SendResult> TransportClient::register_interface(InterfaceHandle handle) const {
  const uint64_t id = handle.id;
  return inbox_.send(cmd::RegisterInterface{std::move(handle), id});
}
SendResult TransportClient::try_register_interface(InterfaceHandle handle) const {
  const uint64_t id = handle.id;
  return inbox_.try_send(cmd::RegisterInterface{std::move(handle), id});
}
asio::awaitable<SendResult> TransportClient::deregister_interface(uint64_t interface_id) const {
  return inbox_.send(cmd::DeregisterInterface{interface_id});
}
SendResult TransportClient::try_deregister_interface(uint64_t interface_id) const {
  return inbox_.try_send(cmd::DeregisterInterface{interface_id});
}
asio::awaitable<SendResult> TransportClient::deliver_frame(InboundFrame frame) const {
  return transport::deliver_frame(inbox_, std::move(frame));
}
SendResult TransportClient::try_deliver_frame(InboundFrame frame) const {
  return transport::try_deliver_frame(inbox_, std::move(frame));
}

asio::awaitable<SendResult> TransportClient::register_destination(
    std::string app_name, Hash16 destination, std::optional<base::Sender<DestinationEvent>> events) const {
  return inbox_.send(cmd::RegisterDestination{std::move(app_name), destination, std::move(events)});
}
SendResult TransportClient::try_register_destination(std::string app_name, Hash16 destination,
                                                     std::optional<base::Sender<DestinationEvent>> events) const {
  return inbox_.try_send(cmd::RegisterDestination{std::move(app_name), destination, std::move(events)});
}
asio::awaitable<SendResult> TransportClient::deregister_destination(Hash16 destination) const {
  return inbox_.send(cmd::DeregisterDestination{destination});
}
SendResult TransportClient::try_deregister_destination(Hash16 destination) const {
  return inbox_.try_send(cmd::DeregisterDestination{destination});
}

asio::awaitable<SendResult> TransportClient::register_announce_handler(std::optional<std::string> aspect_filter,
                                                                       base::Sender<ReceivedAnnounce> announces,
                                                                       bool receive_path_responses) const {
  return inbox_.send(cmd::RegisterAnnounceHandler{std::move(aspect_filter), std::move(announces), receive_path_responses});
}
SendResult TransportClient::try_register_announce_handler(std::optional<std::string> aspect_filter,
                                                          base::Sender<ReceivedAnnounce> announces,
                                                          bool receive_path_responses) const {
  return inbox_.try_send(
      cmd::RegisterAnnounceHandler{std::move(aspect_filter), std::move(announces), receive_path_responses});
}
asio::awaitable<SendResult> TransportClient::deregister_announce_handler(std::optional<std::string> aspect_filter) const {
  return inbox_.send(cmd::DeregisterAnnounceHandler{std::move(aspect_filter)});
}
SendResult TransportClient::try_deregister_announce_handler(std::optional<std::string> aspect_filter) const {
  return inbox_.try_send(cmd::DeregisterAnnounceHandler{std::move(aspect_filter)});
}

asio::awaitable<std::expected<base::Receiver<ReceivedAnnounce>, base::ChannelError>>
TransportClient::subscribe_announces(std::optional<std::string> aspect_filter, bool receive_path_responses,
                                     size_t capacity) const {
  return subscribe_impl(inbox_, std::move(aspect_filter), receive_path_responses, capacity);
}
std::expected<base::Receiver<ReceivedAnnounce>, base::ChannelError> TransportClient::try_subscribe_announces(
    std::optional<std::string> aspect_filter, bool receive_path_responses, size_t capacity) const {
  auto [tx, rx] = base::channel<ReceivedAnnounce>(capacity);
  auto sent = try_register_announce_handler(std::move(aspect_filter), std::move(tx), receive_path_responses);
  if (!sent) return std::unexpected(sent.error().error);
  return std::move(rx);
}

asio::awaitable<SendResult> TransportClient::send_packet(OutboundPacket packet) const {
  return inbox_.send(cmd::Outbound{std::move(packet)});
}
SendResult TransportClient::try_send_packet(OutboundPacket packet) const {
  return inbox_.try_send(cmd::Outbound{std::move(packet)});
}
asio::awaitable<SendResult> TransportClient::send_packet_on(uint64_t interface_id, OutboundPacket packet) const {
  return inbox_.send(cmd::OutboundAttached{std::move(packet), interface_id});
}
SendResult TransportClient::try_send_packet_on(uint64_t interface_id, OutboundPacket packet) const {
  return inbox_.try_send(cmd::OutboundAttached{std::move(packet), interface_id});
}
asio::awaitable<SendResult> TransportClient::register_receipt(Hash32 packet_hash, Hash16 truncated_hash,
                                                              std::optional<base::ByteVec> msg_id,
                                                              std::optional<base::MonoDuration> timeout) const {
  return inbox_.send(cmd::RegisterReceipt{std::move(msg_id), timeout, truncated_hash, packet_hash});
}
SendResult TransportClient::try_register_receipt(Hash32 packet_hash, Hash16 truncated_hash,
                                                 std::optional<base::ByteVec> msg_id,
                                                 std::optional<base::MonoDuration> timeout) const {
  return inbox_.try_send(cmd::RegisterReceipt{std::move(msg_id), timeout, truncated_hash, packet_hash});
}
asio::awaitable<SendResult> TransportClient::request_cached_announce(Hash32 packet_hash, Hash16 destination) const {
  return inbox_.send(cmd::CacheRequest{packet_hash, destination});
}
SendResult TransportClient::try_request_cached_announce(Hash32 packet_hash, Hash16 destination) const {
  return inbox_.try_send(cmd::CacheRequest{packet_hash, destination});
}
asio::awaitable<SendResult> TransportClient::synthesize_tunnel(uint64_t interface_id, base::Bytes raw) const {
  return inbox_.send(cmd::SynthesizeTunnel{std::move(raw), interface_id});
}
SendResult TransportClient::try_synthesize_tunnel(uint64_t interface_id, base::Bytes raw) const {
  return inbox_.try_send(cmd::SynthesizeTunnel{std::move(raw), interface_id});
}

asio::awaitable<SendResult> TransportClient::register_link(cmd::RegisterLink link) const {
  return inbox_.send(std::move(link));
}
SendResult TransportClient::try_register_link(cmd::RegisterLink link) const { return inbox_.try_send(std::move(link)); }
asio::awaitable<SendResult> TransportClient::activate_link(Hash16 link_id) const {
  return inbox_.send(cmd::ActivateLink{link_id});
}
SendResult TransportClient::try_activate_link(Hash16 link_id) const { return inbox_.try_send(cmd::ActivateLink{link_id}); }

asio::awaitable<SendResult> TransportClient::request_path(Hash16 destination) const {
  return inbox_.send(cmd::RequestPath{destination});
}
SendResult TransportClient::try_request_path(Hash16 destination) const {
  return inbox_.try_send(cmd::RequestPath{destination});
}
asio::awaitable<std::expected<bool, base::ChannelError>> TransportClient::await_path(Hash16 destination,
                                                                                    base::MonoDuration timeout,
                                                                                    base::TimerSource& timers) const {
  return await_path_impl(inbox_, destination, timeout, timers);
}
std::expected<base::OneshotReceiver<bool>, base::ChannelError> TransportClient::try_await_path(
    Hash16 destination) const {
  auto [tx, rx] = base::oneshot<bool>();
  auto sent = inbox_.try_send(cmd::AwaitPath{destination, std::move(tx)});
  if (!sent) return std::unexpected(sent.error().error);
  return std::move(rx);
}

asio::awaitable<std::expected<RpcResponse, base::ChannelError>> TransportClient::query(RpcRequest request) const {
  return query_impl(inbox_, std::move(request));
}
std::expected<base::OneshotReceiver<RpcResponse>, base::ChannelError> TransportClient::try_query(
    RpcRequest request) const {
  auto [tx, rx] = base::oneshot<RpcResponse>();
  auto sent = inbox_.try_send(cmd::Rpc{std::move(request), std::move(tx)});
  if (!sent) return std::unexpected(sent.error().error);
  return std::move(rx);
}

asio::awaitable<SendResult> TransportClient::set_storage_paths(std::filesystem::path storage_dir) const {
  return inbox_.send(cmd::SetStoragePaths{std::move(storage_dir)});
}
SendResult TransportClient::try_set_storage_paths(std::filesystem::path storage_dir) const {
  return inbox_.try_send(cmd::SetStoragePaths{std::move(storage_dir)});
}
asio::awaitable<SendResult> TransportClient::set_transport_enabled(bool enabled) const {
  return inbox_.send(cmd::SetTransportEnabled{enabled});
}
SendResult TransportClient::try_set_transport_enabled(bool enabled) const {
  return inbox_.try_send(cmd::SetTransportEnabled{enabled});
}
asio::awaitable<SendResult> TransportClient::set_transport_identity(Hash16 identity_hash) const {
  return inbox_.send(cmd::SetTransportIdentity{identity_hash});
}
SendResult TransportClient::try_set_transport_identity(Hash16 identity_hash) const {
  return inbox_.try_send(cmd::SetTransportIdentity{identity_hash});
}
asio::awaitable<SendResult> TransportClient::set_blackhole_sources(std::vector<Hash16> sources) const {
  return inbox_.send(cmd::SetBlackholeSources{std::move(sources)});
}
SendResult TransportClient::try_set_blackhole_sources(std::vector<Hash16> sources) const {
  return inbox_.try_send(cmd::SetBlackholeSources{std::move(sources)});
}

asio::awaitable<SendResult> TransportClient::shared_connection_lost() const {
  return inbox_.send(cmd::SharedConnectionLost{});
}
SendResult TransportClient::try_shared_connection_lost() const { return inbox_.try_send(cmd::SharedConnectionLost{}); }
asio::awaitable<SendResult> TransportClient::shared_connection_restored(uint64_t interface_id) const {
  return inbox_.send(cmd::SharedConnectionRestored{interface_id});
}
SendResult TransportClient::try_shared_connection_restored(uint64_t interface_id) const {
  return inbox_.try_send(cmd::SharedConnectionRestored{interface_id});
}
asio::awaitable<SendResult> TransportClient::shutdown() const { return inbox_.send(cmd::Shutdown{}); }
SendResult TransportClient::try_shutdown() const { return inbox_.try_send(cmd::Shutdown{}); }

// ---- Starting the actor ----

RunningTransport start_transport(const asio::any_io_executor& executor, TransportOptions options) {
  auto [state, inbox] = new_transport_state(std::move(options.clock));
  if (options.active) state.active = std::move(options.active);
  state.transport_enabled = options.transport_enabled;
  state.static_transport_identity = options.static_transport_identity;
  if (options.transport_identity) {
    state.configured_transport_identity = options.transport_identity;
    refresh_transport_identity(state);
  }
  state.local_hops_delta = options.local_hops_delta;
  if (options.destination_budget) state.destination_budget = *options.destination_budget;
  if (options.blocking_runner) state.blocking_runner = std::move(options.blocking_runner);
  if (options.storage_dir) {
    // Read on the blocking pool while the node already serves; stored paths join the table
    // when the read is done.
    state.storage_dir = *options.storage_dir;
    load_persisted_state(state);
  }

  RunningTransport running{TransportClient(std::move(inbox)), base::TaskHandle(), state.active,
                           state.blackholed_identities, state.transport_identity_hash};
  running.task = base::spawn(executor, run_transport_actor(std::move(state), options.timers.get()),
                             std::move(options.task_name));
  return running;
}

}  // namespace rns::transport
