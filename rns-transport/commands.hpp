#pragma once
// The transport actor's single way in: a bounded inbox of TransportCommand. Here are the
// commands, the frames and packets they carry, and the inbox's capacity.
//
// Most callers go through TransportClient (transport_client.hpp), which builds the commands.
// Interface drivers keep a plain sender of the inbox (TransportInbox) and send Inbound frames
// and their own deregistration.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/sync/oneshot.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/interface_handle.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::transport {

struct PersistedRoutingState;  // the actor's own (actor/persistence.hpp)

inline constexpr size_t kInboxCapacity = 4096;

// ---- Frames and packets ----

// One received frame.
struct InboundFrame {
  std::optional<float> rssi;
  std::optional<float> snr;
  std::optional<float> q;
  base::Bytes raw;  // as received, still carrying the access code if the interface uses one
  uint64_t interface_id = 0;
  // Set only for announces released from an ingress hold: their access code was checked
  // (and removed) and their arrival counted when they first came, so neither happens again,
  // and the burst that held them does not hold them once more.
  bool released_from_hold = false;
};

// A complete packet (header included, no access code) and the destination it is for.
struct OutboundPacket {
  base::Bytes raw;
  Hash16 destination_hash{};
};

// ---- Commands ----

// The inbox messages, in declaration order. The variant's name is what the actor logs.
namespace cmd {

struct Inbound {
  InboundFrame frame;
};
struct Outbound {
  OutboundPacket packet;
};
struct OutboundAttached {
  OutboundPacket packet;
  uint64_t interface_id = 0;
};
struct Tick {};
struct Rpc {
  RpcRequest request;
  base::OneshotSender<RpcResponse> reply;
};
struct RegisterDestination {
  std::string app_name;
  Hash16 destination_hash{};
  std::optional<base::Sender<DestinationEvent>> channel;
};
struct DeregisterDestination {
  Hash16 destination_hash{};
};
struct RegisterAnnounceHandler {
  std::optional<std::string> aspect_filter;
  base::Sender<ReceivedAnnounce> channel;
  bool receive_path_responses = false;
};
struct DeregisterAnnounceHandler {
  std::optional<std::string> aspect_filter;
};
struct CacheRequest {
  Hash32 packet_hash{};
  Hash16 destination_hash{};
};
struct RequestPath {
  Hash16 destination_hash{};
};
// The handle is boxed: it is large, and every slot of the inbox is as large as its largest
// command, while nearly all commands are frames.
struct RegisterInterface {
  RegisterInterface(InterfaceHandle registered, uint64_t id)
      : handle(std::make_unique<InterfaceHandle>(std::move(registered))), interface_id(id) {}

  std::unique_ptr<InterfaceHandle> handle;  // never null
  uint64_t interface_id = 0;
};
struct DeregisterInterface {
  uint64_t interface_id = 0;
};
struct SetStoragePaths {
  std::filesystem::path storage_dir;
};
struct SetTransportEnabled {
  bool enabled = false;
};
struct SetTransportIdentity {
  Hash16 identity_hash{};
};
struct SetBlackholeSources {
  std::vector<Hash16> sources;
};
struct SharedConnectionLost {};
struct SharedConnectionRestored {
  uint64_t interface_id = 0;
};
struct SynthesizeTunnel {
  base::Bytes raw;
  uint64_t interface_id = 0;
};
struct RegisterReceipt {
  std::optional<base::ByteVec> msg_id;
  std::optional<base::MonoDuration> timeout;
  Hash16 truncated_hash{};
  Hash32 packet_hash{};
  // The recipient's Ed25519 key (boxed, as it is rare): when given, only a proof made with it
  // resolves the receipt.
  std::unique_ptr<const crypto::Key32> recipient_key;
};
struct RegisterLink {
  Hash16 link_id{};
  Hash16 destination_hash{};
  uint64_t interface_id = 0;
  uint8_t remaining_hops = 0;
  uint8_t hops = 0;
  bool initiator = false;
};
struct ActivateLink {
  Hash16 link_id{};
};
struct AwaitPath {
  Hash16 destination_hash{};
  base::OneshotSender<bool> reply;
};
// The actor's own: a cached announce read for it on the blocking pool; nothing when there
// was no readable file.
struct CachedAnnounceLoaded {
  Hash32 packet_hash{};
  std::optional<base::Bytes> raw;
};
// The actor's own: the routing tables read for it on the blocking pool from `storage_dir`.
struct RoutingStateLoaded {
  std::filesystem::path storage_dir;
  std::shared_ptr<PersistedRoutingState> tables;
};
struct Shutdown {};

}  // namespace cmd

using TransportCommand =
    std::variant<cmd::Inbound, cmd::Outbound, cmd::OutboundAttached, cmd::Tick, cmd::Rpc,
                 cmd::RegisterDestination, cmd::DeregisterDestination, cmd::RegisterAnnounceHandler,
                 cmd::DeregisterAnnounceHandler, cmd::CacheRequest, cmd::RequestPath,
                 cmd::RegisterInterface, cmd::DeregisterInterface, cmd::SetStoragePaths,
                 cmd::SetTransportEnabled, cmd::SetTransportIdentity, cmd::SetBlackholeSources,
                 cmd::SharedConnectionLost, cmd::SharedConnectionRestored, cmd::SynthesizeTunnel,
                 cmd::RegisterReceipt, cmd::RegisterLink, cmd::ActivateLink, cmd::AwaitPath,
                 cmd::CachedAnnounceLoaded, cmd::RoutingStateLoaded, cmd::Shutdown>;

// Frames and packets must stay cheap to queue: large, rare commands box their contents.
static_assert(sizeof(TransportCommand) <= 128);

// A plain sender of the inbox, as interface drivers hold it.
using TransportInbox = base::Sender<TransportCommand>;

// The variant's name ("Inbound", "RegisterInterface", ...).
std::string_view command_name(const TransportCommand& command);

}  // namespace rns::transport
