#pragma once
// Query and control requests that reach the transport actor through the `Rpc` command, and
// their answers. Plain in-process values: whoever carries them across a process boundary
// converts them into its own format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/interface_handle.hpp"

namespace rns::transport {

using base::Hash16;
using base::Hash32;

// Whether a path answers; the value kept in `path_states`.
enum class PathState : uint8_t { Unknown = 0, Unresponsive = 1, Responsive = 2 };

// Why an identity is blackholed; anything but Manual was added by the system itself.
enum class BlackholeReason : uint8_t { Manual, Malformed, RateLimit, ProtocolViolation };
// The fixed label of a reason, as blackhole lists carry it.
std::string blackhole_reason_label(BlackholeReason reason);
// The reason a label names, in any case; Manual for text it does not know.
BlackholeReason parse_blackhole_reason(std::string_view text);

namespace request {

struct GetPathTable {};
struct GetInterfaceStats {};
struct GetRateTable {};
struct GetLinkCount {};
struct GetRecentAnnounces {};
struct GetNextHop { Hash16 dest{}; };
struct GetNextHopIfName { Hash16 dest{}; };
struct GetNextHopBitrate { Hash16 dest{}; };
struct GetNextHopInterfaceId { Hash16 dest{}; };
struct GetPacketRssi { Hash32 packet_hash{}; };
struct GetPacketSnr { Hash32 packet_hash{}; };
struct GetPacketQ { Hash32 packet_hash{}; };
struct FirstHopTimeout { Hash16 dest{}; };
struct ExtraLinkProofTimeout { uint64_t interface_id = 0; };
struct DropPath { Hash16 dest{}; };
struct SuppressPathInterface {
  Hash16 dest{};
  uint64_t interface_id = 0;
  double duration = 0.0;  // seconds
};
struct SuppressCurrentPathInterface {
  Hash16 dest{};
  double duration = 0.0;  // seconds
};
struct DropAnnounceQueues {};
struct GetBlackholedIdentities {};
struct BlackholeIdentity {
  Hash16 hash{};
  std::optional<double> ttl;  // seconds; absent: without end
  BlackholeReason reason = BlackholeReason::Manual;
  std::optional<std::string> reason_label;
};
struct UnblackholeIdentity { Hash16 hash{}; };
struct IsBlackholed { Hash16 hash{}; };
struct ClearSystemBlackholes {};
struct BuildBlackholeManifest { Hash16 publisher{}; };
// `publisher` is the node the manifest was asked from; entries naming another source are refused.
struct ApplyBlackholeManifest {
  base::ByteVec payload;
  Hash16 publisher{};
};
struct HaltInterface { uint64_t id = 0; };
struct ResumeInterface { uint64_t id = 0; };
struct DropAllVia { Hash16 next_hop{}; };
struct DropPathTable {};
struct DropRecentAnnounces {};
struct RemoteStatus { bool include_link_count = false; };
struct RemotePath {
  std::optional<Hash16> destination;
  std::optional<uint8_t> max_hops;
};
struct SetPathState {
  Hash16 dest{};
  PathState state = PathState::Unknown;
};
struct GetPathState { Hash16 dest{}; };
struct PathIsUnresponsive { Hash16 dest{}; };
struct RetainDestination { Hash16 dest{}; };
struct RetainIdentity { Hash16 identity_hash{}; };
struct UseDestination { Hash16 dest{}; };
struct UnretainDestination { Hash16 dest{}; };
struct CleanKnownDestinations {};
struct ResolveIdentityHash { Hash16 input{}; };
struct FilterBlackholedDests { std::vector<Hash16> dests; };
struct PurgeUnverifiedBlackholes {};
// The 64-byte public key of a destination from its cached announce; no bytes when unknown.
struct RecallPublicKey { Hash16 dest{}; };

}  // namespace request

// The alternatives of RpcRequest.
using RpcRequestVariant = std::variant<
    request::GetPathTable, request::GetInterfaceStats, request::GetRateTable, request::GetLinkCount,
    request::GetRecentAnnounces, request::GetNextHop, request::GetNextHopIfName, request::GetNextHopBitrate,
    request::GetNextHopInterfaceId, request::GetPacketRssi, request::GetPacketSnr, request::GetPacketQ,
    request::FirstHopTimeout, request::ExtraLinkProofTimeout, request::DropPath, request::SuppressPathInterface,
    request::SuppressCurrentPathInterface, request::DropAnnounceQueues, request::GetBlackholedIdentities,
    request::BlackholeIdentity, request::UnblackholeIdentity, request::IsBlackholed, request::ClearSystemBlackholes,
    request::BuildBlackholeManifest, request::ApplyBlackholeManifest, request::HaltInterface,
    request::ResumeInterface, request::DropAllVia, request::DropPathTable, request::DropRecentAnnounces,
    request::RemoteStatus, request::RemotePath, request::SetPathState, request::GetPathState,
    request::PathIsUnresponsive, request::RetainDestination, request::RetainIdentity, request::UseDestination,
    request::UnretainDestination, request::CleanKnownDestinations, request::ResolveIdentityHash,
    request::FilterBlackholedDests, request::PurgeUnverifiedBlackholes, request::RecallPublicKey>;

// A query or control request. A class over its variant rather than an alias, so that copying,
// moving and destroying it are compiled once (rpc.cpp) and not in every file that includes this
// one; std::visit, std::get, std::get_if and std::holds_alternative take it as the variant.
struct RpcRequest : RpcRequestVariant {
  using RpcRequestVariant::RpcRequestVariant;
  using RpcRequestVariant::operator=;
  RpcRequest() = default;
  RpcRequest(const RpcRequest& other);
  RpcRequest(RpcRequest&& other) noexcept;
  RpcRequest& operator=(const RpcRequest& other);
  RpcRequest& operator=(RpcRequest&& other) noexcept;
  ~RpcRequest();
};

// "Full", "PointToPoint", "Gateway", "AccessPoint", "Roaming", "Boundary", "Internal".
std::string_view interface_mode_name(InterfaceMode mode);

// The variant name of a request, for log fields.
inline std::string_view rpc_request_name(const RpcRequest& request) {
  static constexpr std::string_view kNames[] = {
      "GetPathTable",
      "GetInterfaceStats",
      "GetRateTable",
      "GetLinkCount",
      "GetRecentAnnounces",
      "GetNextHop",
      "GetNextHopIfName",
      "GetNextHopBitrate",
      "GetNextHopInterfaceId",
      "GetPacketRssi",
      "GetPacketSnr",
      "GetPacketQ",
      "FirstHopTimeout",
      "ExtraLinkProofTimeout",
      "DropPath",
      "SuppressPathInterface",
      "SuppressCurrentPathInterface",
      "DropAnnounceQueues",
      "GetBlackholedIdentities",
      "BlackholeIdentity",
      "UnblackholeIdentity",
      "IsBlackholed",
      "ClearSystemBlackholes",
      "BuildBlackholeManifest",
      "ApplyBlackholeManifest",
      "HaltInterface",
      "ResumeInterface",
      "DropAllVia",
      "DropPathTable",
      "DropRecentAnnounces",
      "RemoteStatus",
      "RemotePath",
      "SetPathState",
      "GetPathState",
      "PathIsUnresponsive",
      "RetainDestination",
      "RetainIdentity",
      "UseDestination",
      "UnretainDestination",
      "CleanKnownDestinations",
      "ResolveIdentityHash",
      "FilterBlackholedDests",
      "PurgeUnverifiedBlackholes",
      "RecallPublicKey",
  };
  static_assert(std::size(kNames) == std::variant_size_v<RpcRequestVariant>);
  return kNames[request.index()];
}

// ---- Rows of the answers ----

struct PathTableRpcEntry {
  Hash16 hash{};
  double timestamp = 0.0;
  std::optional<Hash16> via;  // absent for a direct neighbour
  uint8_t hops = 0;
  double expires = 0.0;
  std::string interface;
  uint64_t interface_id = 0;
  InterfaceMode interface_mode = InterfaceMode::Full;
  InterfaceRole interface_role = InterfaceRole::Normal;
  friend bool operator==(const PathTableRpcEntry&, const PathTableRpcEntry&) = default;
};

struct InterfaceStatRpcEntry {
  uint64_t id = 0;
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_rate = 0;  // always 0
  uint64_t tx_rate = 0;  // always 0
  bool online = true;
  uint64_t bitrate = 0;
  uint32_t mtu = 0;
  std::string mode;
  std::string role;
  std::optional<uint64_t> announce_queue;
  uint64_t held_announces = 0;
  double incoming_announce_frequency = 0.0;
  double outgoing_announce_frequency = 0.0;
  double incoming_pr_frequency = 0.0;
  double outgoing_pr_frequency = 0.0;
  bool burst_active = false;
  double burst_activated = 0.0;
  bool pr_burst_active = false;
  double pr_burst_activated = 0.0;
  std::optional<uint64_t> clients;  // always absent
  std::optional<double> announce_rate_target;
  std::optional<uint32_t> announce_rate_grace;
  std::optional<double> announce_rate_penalty;
  double announce_cap = 0.0;
  uint64_t ifac_size = 0;
  uint64_t tx_drops = 0;
  friend bool operator==(const InterfaceStatRpcEntry&, const InterfaceStatRpcEntry&) = default;
};

struct RateTableRpcEntry {
  Hash16 hash{};
  double rate = 0.0;
  double last = 0.0;
  uint32_t rate_violations = 0;
  double blocked_until = 0.0;
  std::vector<double> timestamps;
  friend bool operator==(const RateTableRpcEntry&, const RateTableRpcEntry&) = default;
};

struct AnnounceRpcEntry {
  Hash16 dest_hash{};
  uint8_t hops = 0;
  std::optional<base::ByteVec> app_data;
  double timestamp = 0.0;
  std::optional<PublicKey> public_key;
  std::optional<Key32> ratchet;
  NameHash name_hash{};
  bool is_path_response = false;
  bool retained = false;
  friend bool operator==(const AnnounceRpcEntry&, const AnnounceRpcEntry&) = default;
};

struct BlackholeRpcEntry {
  Hash16 identity_hash{};
  std::optional<Hash16> source;
  double created = 0.0;
  std::optional<double> ttl;
  BlackholeReason reason = BlackholeReason::Manual;
  std::optional<std::string> reason_label;
  bool verified = false;
  friend bool operator==(const BlackholeRpcEntry&, const BlackholeRpcEntry&) = default;
};

namespace response {

struct PathTable { std::vector<PathTableRpcEntry> rows; };
struct InterfaceStats { std::vector<InterfaceStatRpcEntry> rows; };
struct RateTable { std::vector<RateTableRpcEntry> rows; };
struct Announces { std::vector<AnnounceRpcEntry> rows; };
struct IntResult { int64_t value = 0; };
struct FloatResult { std::optional<double> value; };
struct StringResult { std::optional<std::string> value; };
struct HashResult { std::optional<Hash16> value; };
struct BoolResult { bool value = false; };
struct PathStateResult { PathState value = PathState::Unknown; };
struct BlackholeList { std::vector<BlackholeRpcEntry> rows; };
struct BlackholedDests { std::vector<Hash16> dests; };
struct Data { base::ByteVec bytes; };
struct Ok {};
struct Error { std::string text; };

}  // namespace response

// The alternatives of RpcResponse.
using RpcResponseVariant =
    std::variant<response::PathTable, response::InterfaceStats, response::RateTable, response::Announces,
                 response::IntResult, response::FloatResult, response::StringResult, response::HashResult,
                 response::BoolResult, response::PathStateResult, response::BlackholeList,
                 response::BlackholedDests, response::Data, response::Ok, response::Error>;

// The answer to one RpcRequest; a class over its variant for the same reason as RpcRequest.
struct RpcResponse : RpcResponseVariant {
  using RpcResponseVariant::RpcResponseVariant;
  using RpcResponseVariant::operator=;
  RpcResponse() = default;
  RpcResponse(const RpcResponse& other);
  RpcResponse(RpcResponse&& other) noexcept;
  RpcResponse& operator=(const RpcResponse& other);
  RpcResponse& operator=(RpcResponse&& other) noexcept;
  ~RpcResponse();
};

// The variant or record name followed by its named fields, for logs and test failures.
std::string debug_text(const RpcRequest& request);
std::string debug_text(const RpcResponse& response);
std::string debug_text(const PathTableRpcEntry& row);
std::string debug_text(const InterfaceStatRpcEntry& row);
std::string debug_text(const RateTableRpcEntry& row);
std::string debug_text(const AnnounceRpcEntry& row);
std::string debug_text(const BlackholeRpcEntry& row);

}  // namespace rns::transport
