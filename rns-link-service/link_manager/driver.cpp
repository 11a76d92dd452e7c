/*
 * Runs a link manager as one coroutine that takes owner commands, transport events, request
 * answers, stored proofs and ticks in turn, and holds the send paths those commands use. A command
 * goes through handle_link_command to a send function, which checks the link, reserves or starts
 * the send and replies with a hash or a failure kind. All handlers change the same LinkManager
 * between the loop's waits, so they run one after another. The loop ends on shutdown or once the
 * command channel is closed and drained, and drive_delivery_link_manager then closes the links.
 */
#include "rns-link-service/link_manager/driver.hpp"

#include <vector>

#include <asio/this_coro.hpp>

#include "base/sync/notify.hpp"
#include "base/sync/select.hpp"
#include "rns-link-service/link_manager/channel.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link-service/link_manager/requests.hpp"
#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link-service/link_manager/tick.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-protocol/channel.hpp"

namespace rns::link_service {
namespace {

using link::LinkState;
using wire::PacketContext;
using wire::PacketType;
using SendKind = LinkSendFailure::Kind;
using ChannelKind = ChannelSendFailure::Kind;

// The slot is empty when the asker wants no answer, and a failed send is ignored because nothing
// here depends on the answer arriving. T is built from the value, so a send function's result can
// fill a wider reply type.
template <typename T, typename V>
void lmd_reply(ReplySlot<T>& slot, V value) {
  if (slot) (void)slot->send(T(std::move(value)));
}

// Hands a counted link packet to a reserved inbox slot; gives its packet hash.
Hash32 lmd_send_reserved(LinkManager& manager, LinkEntry& entry, base::Permit<transport::TransportCommand>& permit,
                         PacketContext context, ByteSpan payload) {
  // The caller reserves the permit first, so this step has no failure to report. The hash is taken
  // before raw is moved into the packet, and it is what the peer's proof will later name. tx_bytes
  // counts the payload without the header.
  base::Bytes raw(build_link_packet(entry.link.link_id, PacketType::DATA, context, payload));
  const Hash32 hash = wire::packet_hash(raw.span(), wire::HeaderType::Header1);
  entry.link.tx_bytes += payload.size();
  entry.link.tx_packets += 1;
  entry.link.last_outbound = manager.clock->now_mono();
  transport::OutboundPacket packet{std::move(raw), entry.link.link_id};
  permit.send(transport::cmd::OutboundAttached{std::move(packet), entry.interface_id});
  return hash;
}

std::expected<ChannelMessageSent, ChannelSendFailure> lmd_send_channel_message(LinkManager& manager,
                                                                              const Hash16& link_id,
                                                                              const ChannelMessage& message) {
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return std::unexpected(ChannelSendFailure{ChannelKind::UnknownLink, {}});
  LinkEntry& entry = it->second;
  // A Stale link may still carry channel messages, unlike send_link_data and send_link_resource,
  // which ask for Active.
  if (entry.link.state != LinkState::Active && entry.link.state != LinkState::Stale) {
    return std::unexpected(ChannelSendFailure{ChannelKind::LinkNotActive, {}});
  }
  // Transport room is reserved before channel_send hands out a sequence. The other way round, a
  // full transport would leave the channel with a message that was never queued.
  auto permit = manager.transport_tx.try_reserve(1);
  if (!permit) return std::unexpected(ChannelSendFailure{ChannelKind::TransportFull, {}});
  protocol::Channel* channel = ensure_link_channel(entry);
  if (!channel) return std::unexpected(ChannelSendFailure{ChannelKind::NoSessionKey, {}});
  auto sent = protocol::channel_send(*channel, message.message_type, message.payload, manager.clock->now_mono());
  if (!sent) return std::unexpected(ChannelSendFailure{ChannelKind::Channel, sent.error()});
  const Hash32 hash = lmd_send_reserved(manager, entry, *permit, PacketContext::Channel, sent->packet_payload);
  // Ties the packet hash to its sequence so that handle_link_packet_proof can mark the message
  // delivered. It has to follow the send, which is where the hash is made.
  protocol::track_channel_packet(*channel, hash, sent->sequence);
  return ChannelMessageSent{hash, link_id, sent->sequence};
}

LinkSendOutcome lmd_send(LinkManager& manager, const Hash16& link_id, ByteVec data, bool compress) {
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return {LinkSendOutcome::SendFailed{{SendKind::UnknownLink}}};
  if (it->second.link.state != LinkState::Active) return {LinkSendOutcome::SendFailed{{SendKind::LinkNotActive}}};
  // The limit is inclusive: with an mdu of 400, 400 bytes go as one packet and 401 start a
  // resource. Empty data goes as a packet, and compress matters only for a resource.
  if (data.size() <= it->second.link.mdu) {
    auto sent = send_link_data(manager, link_id, data);
    if (!sent) return {LinkSendOutcome::SendFailed{sent.error()}};
    return {LinkSendOutcome::SentAsPacket{sent->packet_hash, sent->link_id}};
  }
  auto started = send_link_resource(manager, link_id, std::move(data), compress);
  if (!started) return {LinkSendOutcome::SendFailed{started.error()}};
  return {LinkSendOutcome::SentAsResource{started->resource_hash, started->link_id}};
}

}  // namespace

std::string LinkSendFailure::message() const {
  switch (kind) {
    case Kind::UnknownLink:
      return "UnknownLink";
    case Kind::LinkNotActive:
      return "LinkNotActive";
    case Kind::NoSessionKey:
      return "NoSessionKey";
    case Kind::TransportFull:
      return "TransportFull";
    case Kind::ResourceNotStarted:
      return "ResourceNotStarted";
  }
  // Reached only by a value outside the enum, since each listed kind returns above.
  return "UnknownLink";
}

std::string ChannelSendFailure::message() const {
  switch (kind) {
    case Kind::Channel:
      // The channel's own error text is used when there is one; the fixed text covers a failure
      // built without it.
      return channel_error ? channel_error->message() : "channel is closed";
    case Kind::UnknownLink:
      return "UnknownLink";
    case Kind::LinkNotActive:
      return "LinkNotActive";
    case Kind::NoSessionKey:
      return "NoSessionKey";
    case Kind::TransportFull:
      return "TransportFull";
  }
  return "UnknownLink";
}

std::expected<LinkPacketSent, LinkSendFailure> send_link_data(LinkManager& manager, const Hash16& link_id,
                                                             ByteSpan data) {
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return std::unexpected(LinkSendFailure{SendKind::UnknownLink});
  LinkEntry& entry = it->second;
  if (entry.link.state != LinkState::Active) return std::unexpected(LinkSendFailure{SendKind::LinkNotActive});
  if (!entry.link.derived_key) return std::unexpected(LinkSendFailure{SendKind::NoSessionKey});
  // Encryption comes before the reservation, so a failure here takes no transport room. It is
  // reported as NoSessionKey, the same as a missing key.
  auto token = link::link_encrypt(*entry.link.derived_key, data);
  if (!token) return std::unexpected(LinkSendFailure{SendKind::NoSessionKey});
  auto permit = manager.transport_tx.try_reserve(1);
  if (!permit) return std::unexpected(LinkSendFailure{SendKind::TransportFull});
  return LinkPacketSent{lmd_send_reserved(manager, entry, *permit, PacketContext::None, *token), link_id};
}

std::expected<LinkResourceStarted, LinkSendFailure> send_link_resource(LinkManager& manager, const Hash16& link_id,
                                                                       ByteVec data, bool compress) {
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return std::unexpected(LinkSendFailure{SendKind::UnknownLink});
  if (it->second.link.state != LinkState::Active) return std::unexpected(LinkSendFailure{SendKind::LinkNotActive});
  if (!it->second.link.derived_key) return std::unexpected(LinkSendFailure{SendKind::NoSessionKey});
  // The checks above give the caller a precise reason; whatever goes wrong from here on is
  // reported as ResourceNotStarted.
  auto hash = start_link_resource(manager, link_id, ResourceSendSpec{.data = std::move(data), .compress = compress});
  if (!hash) return std::unexpected(LinkSendFailure{SendKind::ResourceNotStarted});
  return LinkResourceStarted{*hash, link_id};
}

// Picks the handler by the command's type at compile time. The last branch takes every type not
// named before it and runs the announce hook if one is set, so a new command type needs its own
// branch above that one.
void handle_link_command(LinkManager& manager, LinkCommand command) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LinkCommand::SendChannelMessage>) {
          lmd_reply(c.reply, lmd_send_channel_message(manager, c.link_id, c.message));
        } else if constexpr (std::is_same_v<C, LinkCommand::SendPacket>) {
          lmd_reply(c.reply, send_link_data(manager, c.link_id, c.data));
        } else if constexpr (std::is_same_v<C, LinkCommand::SendResource>) {
          lmd_reply(c.reply, send_link_resource(manager, c.link_id, std::move(c.data), c.compress));
        } else if constexpr (std::is_same_v<C, LinkCommand::Send>) {
          lmd_reply(c.reply, lmd_send(manager, c.link_id, std::move(c.data), c.compress));
        } else if constexpr (std::is_same_v<C, LinkCommand::CloseLink>) {
          (void)remove_link(manager, c.link_id, c.reason, c.send_close);
        } else if (manager.announce_hook) {
          (*manager.announce_hook)();
        }
      },
      command.command);
}

namespace {

// The transport's event channel as a select source that, once closed and drained, never
// wakes the loop again: a closed channel is always ready and would keep the loop spinning.
struct LmdEventSource {
  using Output = std::optional<transport::DestinationEvent>;
  base::Receiver<transport::DestinationEvent>* rx;
  // Points at the loop's events_open flag, so a close seen here also stops the loop from draining
  // events, and the other way round.
  bool* open;
  const base::Notify* never;  // never notified: waiting on it ends only when select cancels it

  // The outer optional says whether anything was taken. A close is recorded in the flag and not
  // handed out as a result, so the select goes on waiting for its other sources.
  std::optional<Output> try_take() {
    if (!*open) return std::nullopt;
    auto taken = rx->try_recv();
    if (taken) return Output(std::move(*taken));
    if (taken.error().is_closed()) *open = false;
    return std::nullopt;
  }
  // The flag is read when the wait is set up: while open it waits on the receiver, afterwards on
  // the notify that never fires.
  asio::awaitable<void> ready() { return *open ? rx->ready() : never->ready(); }
  base::detail::Armed arm(base::detail::SelectArms& arms) { return *open ? rx->arm(arms) : never->arm(arms); }
};

}  // namespace

// Waits for a command, a transport event, a ready answer, a stored proof, the tick or shutdown;
// every wake handles all that is waiting, commands first.
asio::awaitable<void> run_link_command_loop(LinkManager& manager, base::Receiver<LinkCommand>& commands,
                                            base::TimerSource& timers, base::ShutdownSignal shutdown) {
  // One slot is enough, because a single wake makes the next round collect all the ready answers.
  // The channel and the executor are set before any command or event is handled, so a handler can
  // rely on both.
  manager.answer_wake.emplace(base::channel<uint8_t>(1));
  manager.answer_executor = co_await asio::this_coro::executor;
  // A first tick runs at once and does not depend on when the interval first fires.
  link_manager_tick(manager);
  base::Interval interval(timers, kLinkManagerTickPeriod);
  bool commands_open = true;
  bool events_open = true;
  const base::Notify never;
  for (;;) {
    // Checked at the top of each round, so after shutdown the commands still queued are not
    // handled.
    if (shutdown.is_triggered()) co_return;
    while (auto command = commands.try_recv()) handle_link_command(manager, std::move(*command));
    // Empties the queue before waiting. An error ends the drain either way, but only a closed
    // channel clears events_open for good.
    while (events_open) {
      auto event = manager.inbound_rx.try_recv();
      if (!event) {
        events_open = !event.error().is_closed();
        break;
      }
      handle_link_event(manager, std::move(*event));
    }
    collect_request_answers(manager);
    send_stored_proofs(manager);
    // With the senders gone and the queue empty no command can come any more, so the loop ends
    // even if transport events continue. The flag below covers a close that the select itself
    // reported.
    if (commands.is_closed() && commands.len() == 0) co_return;
    if (!commands_open) co_return;
    // Built anew each round from pointers to this coroutine's locals, which live as long as the
    // loop does.
    const LmdEventSource events{&manager.inbound_rx, &events_open, &never};
    auto next = co_await base::select(base::recv_from(commands), events,
                                      base::recv_from(manager.answer_wake->second), base::tick_of(interval),
                                      base::on_shutdown(shutdown), base::recv_from(manager.stored_proofs.second));
    // The index follows the order of the select arguments: 0 command, 1 event, 2 answer wake, 3
    // tick, 4 shutdown, 5 stored proof. Moving an argument means renumbering the cases.
    switch (next.index()) {
      case 0:
        if (auto& command = std::get<0>(next)) {
          handle_link_command(manager, std::move(*command));
        } else {
          commands_open = false;
        }
        break;
      case 1:
        if (auto& event = std::get<1>(next)) handle_link_event(manager, std::move(*event));
        break;
      case 3:
        link_manager_tick(manager);
        break;
      case 4:
        co_return;
      case 5:
        // The select has already taken this proof out of its channel, so it is sent here and not
        // left to send_stored_proofs at the top.
        if (auto& proof = std::get<5>(next)) send_stored_proof(manager, std::move(*proof));
        break;
      default:
        break;  // a ready answer: collected at the top
    }
  }
}

// The manager and the command receiver are taken by value and live in this coroutine's frame,
// while the loop only borrows them; timers is a reference and must outlive the coroutine.
// close_all_links comes after the loop has returned, when no handler can add or use a link any
// more.
asio::awaitable<void> drive_delivery_link_manager(LinkManager manager, base::Receiver<LinkCommand> commands,
                                                  base::ShutdownSignal shutdown, base::TimerSource& timers) {
  auto loop = run_link_command_loop(manager, commands, timers, std::move(shutdown));
  co_await std::move(loop);
  close_all_links(manager);
}

}  // namespace rns::link_service
