#pragma once
// The messenger's delivery link manager: one task that carries out the messenger's commands
// (data back over links peers opened, channel messages, closes) besides the manager's own
// events and its tick.
//
//   auto [commands_tx, commands_rx] = base::channel<LinkCommand>(kLinkCommandCapacity);
//   base::spawn(executor, drive_delivery_link_manager(std::move(manager), std::move(commands_rx), shutdown),
//               "delivery link manager");

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/sync/channel.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link/link.hpp"
#include "rns-protocol/channel_envelope.hpp"

namespace rns::link_service {

inline constexpr size_t kLinkCommandCapacity = 64;

struct LinkSendFailure {
  enum class Kind { UnknownLink, LinkNotActive, NoSessionKey, TransportFull, ResourceNotStarted };
  Kind kind;
  // The case name.
  std::string message() const;
  friend bool operator==(const LinkSendFailure&, const LinkSendFailure&) = default;
};

struct ChannelSendFailure {
  enum class Kind { Channel, UnknownLink, LinkNotActive, NoSessionKey, TransportFull };
  Kind kind;
  std::optional<protocol::ChannelError> channel_error;  // Kind::Channel only
  // The channel's own text, else the case name.
  std::string message() const;
};

struct LinkPacketSent {
  Hash32 packet_hash{};
  Hash16 link_id{};
};
struct LinkResourceStarted {
  Hash32 resource_hash{};  // the original hash of a split resource
  Hash16 link_id{};
};
struct ChannelMessageSent {
  Hash32 packet_hash{};
  Hash16 link_id{};
  uint16_t sequence = 0;
};

struct LinkSendOutcome {
  struct SentAsPacket {
    Hash32 packet_hash{};
    Hash16 link_id{};
  };
  struct SentAsResource {
    Hash32 resource_hash{};
    Hash16 link_id{};
  };
  struct SendFailed {
    LinkSendFailure failure;
  };
  std::variant<SentAsPacket, SentAsResource, SendFailed> value = SendFailed{{LinkSendFailure::Kind::UnknownLink}};
};

// A message for a link's channel: its type and packed payload.
struct ChannelMessage {
  uint16_t message_type = 0;
  ByteVec payload;
};

template <typename T>
using ReplySlot = std::optional<base::OneshotSender<T>>;

struct LinkCommand {
  struct SendChannelMessage {
    Hash16 link_id{};
    ChannelMessage message;
    ReplySlot<std::expected<ChannelMessageSent, ChannelSendFailure>> reply;
  };
  struct SendPacket {
    Hash16 link_id{};
    ByteVec data;
    ReplySlot<std::expected<LinkPacketSent, LinkSendFailure>> reply;
  };
  struct SendResource {
    bool compress = false;
    Hash16 link_id{};
    ByteVec data;
    ReplySlot<std::expected<LinkResourceStarted, LinkSendFailure>> reply;
  };
  // The messenger's send: one packet when it fits the link's MDU, else a resource.
  struct Send {
    bool compress = false;  // the flag byte of the messenger's command
    Hash16 link_id{};
    ByteVec data;
    ReplySlot<LinkSendOutcome> reply;
  };
  struct CloseLink {
    Hash16 link_id{};
    link::LinkCloseReason reason = link::LinkCloseReason::DestinationClosed;
    bool send_close = false;
  };
  struct Announce {};
  std::variant<SendChannelMessage, SendPacket, SendResource, Send, CloseLink, Announce> command;
};

// Encrypts `data` and sends it as one link packet; its packet hash, or why not.
std::expected<LinkPacketSent, LinkSendFailure> send_link_data(LinkManager& manager, const Hash16& link_id,
                                                             ByteSpan data);
// Starts `data` as a resource on the link; the hash it will be reported under, or why not.
std::expected<LinkResourceStarted, LinkSendFailure> send_link_resource(LinkManager& manager, const Hash16& link_id,
                                                                       ByteVec data, bool compress);
// Carries out one command and answers on its reply slot.
void handle_link_command(LinkManager& manager, LinkCommand command);

// Waits for commands, transport events, ready answers, stored proofs and the 1 s tick, handling
// each as it comes, until every command sender is gone or `shutdown` fires. The first tick is at start.
asio::awaitable<void> run_link_command_loop(LinkManager& manager, base::Receiver<LinkCommand>& commands,
                                            base::TimerSource& timers,
                                            base::ShutdownSignal shutdown = base::ShutdownSignal());

// The task body; at its end every link is closed with a LINKCLOSE to its peer.
asio::awaitable<void> drive_delivery_link_manager(LinkManager manager, base::Receiver<LinkCommand> commands,
                                                  base::ShutdownSignal shutdown,
                                                  base::TimerSource& timers = base::steady_timers());

}  // namespace rns::link_service
