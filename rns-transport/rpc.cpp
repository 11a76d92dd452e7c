#include "rns-transport/rpc.hpp"

#include <cstdio>
#include <type_traits>

namespace rns::transport {

// The header promises moves that cannot throw: every alternative must keep that true.
static_assert(std::is_nothrow_move_constructible_v<RpcRequestVariant> &&
              std::is_nothrow_move_assignable_v<RpcRequestVariant>);
static_assert(std::is_nothrow_move_constructible_v<RpcResponseVariant> &&
              std::is_nothrow_move_assignable_v<RpcResponseVariant>);

RpcRequest::RpcRequest(const RpcRequest& other) = default;
RpcRequest::RpcRequest(RpcRequest&& other) noexcept = default;
RpcRequest& RpcRequest::operator=(const RpcRequest& other) = default;
RpcRequest& RpcRequest::operator=(RpcRequest&& other) noexcept = default;
RpcRequest::~RpcRequest() = default;

RpcResponse::RpcResponse(const RpcResponse& other) = default;
RpcResponse::RpcResponse(RpcResponse&& other) noexcept = default;
RpcResponse& RpcResponse::operator=(const RpcResponse& other) = default;
RpcResponse& RpcResponse::operator=(RpcResponse&& other) noexcept = default;
RpcResponse::~RpcResponse() = default;

namespace {

std::string_view rpc_reason_name(BlackholeReason reason) {
  switch (reason) {
    case BlackholeReason::Manual:
      return "Manual";
    case BlackholeReason::Malformed:
      return "Malformed";
    case BlackholeReason::RateLimit:
      return "RateLimit";
    case BlackholeReason::ProtocolViolation:
      return "ProtocolViolation";
  }
  return "Manual";
}

std::string_view rpc_path_state_name(PathState state) {
  switch (state) {
    case PathState::Unknown:
      return "Unknown";
    case PathState::Unresponsive:
      return "Unresponsive";
    case PathState::Responsive:
      return "Responsive";
  }
  return "Unknown";
}

// Builds "Name { field: value, ... }", or "Name" alone for a value without fields.
class RpcDebugText {
 public:
  explicit RpcDebugText(std::string_view name) : out_(name) {}

  template <typename T>
  RpcDebugText& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(value);
    return *this;
  }
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  template <typename T>
  void put(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      out_ += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.17g", value);
      out_ += buffer;
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(+value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out_ += '"' + value + '"';
    } else if constexpr (std::is_same_v<T, InterfaceMode>) {
      out_ += interface_mode_name(value);
    } else if constexpr (std::is_same_v<T, InterfaceRole>) {
      out_ += role_name(value);
    } else if constexpr (std::is_same_v<T, BlackholeReason>) {
      out_ += rpc_reason_name(value);
    } else if constexpr (std::is_same_v<T, PathState>) {
      out_ += rpc_path_state_name(value);
    } else {
      put_compound(value);
    }
  }
  template <typename T>
  void put_compound(const std::optional<T>& value) {
    if (!value) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    put(*value);
    out_ += ')';
  }
  template <size_t N>
  void put_compound(const std::array<uint8_t, N>& value) {
    out_ += base::to_hex(value);
  }
  void put_compound(const base::ByteVec& value) { out_ += base::to_hex(value); }
  template <typename T>
  void put_compound(const std::vector<T>& values) {
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ", ";
      if constexpr (std::is_same_v<T, double> || std::is_same_v<T, Hash16>) {
        put(values[i]);
      } else {
        out_ += debug_text(values[i]);  // a row
      }
    }
    out_ += ']';
  }

  std::string out_;
  bool first_ = true;
};

// Fields of the requests; variants without fields add none.
void rpc_fields(RpcDebugText&, const auto&) {}
void rpc_fields(RpcDebugText& d, const request::GetNextHop& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::GetNextHopIfName& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::GetNextHopBitrate& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::GetNextHopInterfaceId& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::GetPacketRssi& r) { d.field("packet_hash", r.packet_hash); }
void rpc_fields(RpcDebugText& d, const request::GetPacketSnr& r) { d.field("packet_hash", r.packet_hash); }
void rpc_fields(RpcDebugText& d, const request::GetPacketQ& r) { d.field("packet_hash", r.packet_hash); }
void rpc_fields(RpcDebugText& d, const request::FirstHopTimeout& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::ExtraLinkProofTimeout& r) { d.field("interface_id", r.interface_id); }
void rpc_fields(RpcDebugText& d, const request::DropPath& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::SuppressPathInterface& r) {
  d.field("dest", r.dest).field("interface_id", r.interface_id).field("duration", r.duration);
}
void rpc_fields(RpcDebugText& d, const request::SuppressCurrentPathInterface& r) {
  d.field("dest", r.dest).field("duration", r.duration);
}
void rpc_fields(RpcDebugText& d, const request::BlackholeIdentity& r) {
  d.field("hash", r.hash).field("ttl", r.ttl).field("reason", r.reason).field("reason_label", r.reason_label);
}
void rpc_fields(RpcDebugText& d, const request::UnblackholeIdentity& r) { d.field("hash", r.hash); }
void rpc_fields(RpcDebugText& d, const request::IsBlackholed& r) { d.field("hash", r.hash); }
void rpc_fields(RpcDebugText& d, const request::BuildBlackholeManifest& r) { d.field("publisher", r.publisher); }
void rpc_fields(RpcDebugText& d, const request::ApplyBlackholeManifest& r) {
  d.field("payload", r.payload).field("publisher", r.publisher);
}
void rpc_fields(RpcDebugText& d, const request::HaltInterface& r) { d.field("id", r.id); }
void rpc_fields(RpcDebugText& d, const request::ResumeInterface& r) { d.field("id", r.id); }
void rpc_fields(RpcDebugText& d, const request::DropAllVia& r) { d.field("next_hop", r.next_hop); }
void rpc_fields(RpcDebugText& d, const request::RemoteStatus& r) {
  d.field("include_link_count", r.include_link_count);
}
void rpc_fields(RpcDebugText& d, const request::RemotePath& r) {
  d.field("destination", r.destination).field("max_hops", r.max_hops);
}
void rpc_fields(RpcDebugText& d, const request::SetPathState& r) { d.field("dest", r.dest).field("state", r.state); }
void rpc_fields(RpcDebugText& d, const request::GetPathState& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::PathIsUnresponsive& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::RetainDestination& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::RetainIdentity& r) { d.field("identity_hash", r.identity_hash); }
void rpc_fields(RpcDebugText& d, const request::UseDestination& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::UnretainDestination& r) { d.field("dest", r.dest); }
void rpc_fields(RpcDebugText& d, const request::ResolveIdentityHash& r) { d.field("input", r.input); }
void rpc_fields(RpcDebugText& d, const request::FilterBlackholedDests& r) { d.field("dests", r.dests); }
void rpc_fields(RpcDebugText& d, const request::RecallPublicKey& r) { d.field("dest", r.dest); }

constexpr std::string_view kRpcResponseNames[] = {
    "PathTable", "InterfaceStats", "RateTable", "Announces", "IntResult", "FloatResult", "StringResult", "HashResult",
    "BoolResult", "PathStateResult", "BlackholeList", "BlackholedDests", "Data", "Ok", "Error"};
static_assert(std::size(kRpcResponseNames) == std::variant_size_v<RpcResponseVariant>);

void rpc_fields(RpcDebugText& d, const response::PathTable& r) { d.field("rows", r.rows); }
void rpc_fields(RpcDebugText& d, const response::InterfaceStats& r) { d.field("rows", r.rows); }
void rpc_fields(RpcDebugText& d, const response::RateTable& r) { d.field("rows", r.rows); }
void rpc_fields(RpcDebugText& d, const response::Announces& r) { d.field("rows", r.rows); }
void rpc_fields(RpcDebugText& d, const response::BlackholeList& r) { d.field("rows", r.rows); }
void rpc_fields(RpcDebugText& d, const response::BlackholedDests& r) { d.field("dests", r.dests); }
void rpc_fields(RpcDebugText& d, const response::Data& r) { d.field("bytes", r.bytes); }
void rpc_fields(RpcDebugText& d, const response::Error& r) { d.field("text", r.text); }
template <typename T>
  requires requires(T r) { r.value; }
void rpc_fields(RpcDebugText& d, const T& r) {
  d.field("value", r.value);
}

}  // namespace

std::string_view interface_mode_name(InterfaceMode mode) {
  switch (mode) {
    case InterfaceMode::Full:
      return "Full";
    case InterfaceMode::PointToPoint:
      return "PointToPoint";
    case InterfaceMode::Gateway:
      return "Gateway";
    case InterfaceMode::AccessPoint:
      return "AccessPoint";
    case InterfaceMode::Roaming:
      return "Roaming";
    case InterfaceMode::Boundary:
      return "Boundary";
    case InterfaceMode::Internal:
      return "Internal";
  }
  return "Full";
}

std::string debug_text(const RpcRequest& request) {
  RpcDebugText d(rpc_request_name(request));
  std::visit([&](const auto& r) { rpc_fields(d, r); }, request);
  return d.done();
}

std::string debug_text(const RpcResponse& response) {
  RpcDebugText d(kRpcResponseNames[response.index()]);
  std::visit([&](const auto& r) { rpc_fields(d, r); }, response);
  return d.done();
}

std::string debug_text(const PathTableRpcEntry& row) {
  return RpcDebugText("PathTableRpcEntry")
      .field("hash", row.hash)
      .field("timestamp", row.timestamp)
      .field("via", row.via)
      .field("hops", row.hops)
      .field("expires", row.expires)
      .field("interface", row.interface)
      .field("interface_id", row.interface_id)
      .field("interface_mode", row.interface_mode)
      .field("interface_role", row.interface_role)
      .done();
}

std::string debug_text(const InterfaceStatRpcEntry& row) {
  return RpcDebugText("InterfaceStatRpcEntry")
      .field("id", row.id)
      .field("name", row.name)
      .field("rx_bytes", row.rx_bytes)
      .field("tx_bytes", row.tx_bytes)
      .field("rx_rate", row.rx_rate)
      .field("tx_rate", row.tx_rate)
      .field("online", row.online)
      .field("bitrate", row.bitrate)
      .field("mtu", row.mtu)
      .field("mode", row.mode)
      .field("role", row.role)
      .field("announce_queue", row.announce_queue)
      .field("held_announces", row.held_announces)
      .field("incoming_announce_frequency", row.incoming_announce_frequency)
      .field("outgoing_announce_frequency", row.outgoing_announce_frequency)
      .field("incoming_pr_frequency", row.incoming_pr_frequency)
      .field("outgoing_pr_frequency", row.outgoing_pr_frequency)
      .field("burst_active", row.burst_active)
      .field("burst_activated", row.burst_activated)
      .field("pr_burst_active", row.pr_burst_active)
      .field("pr_burst_activated", row.pr_burst_activated)
      .field("clients", row.clients)
      .field("announce_rate_target", row.announce_rate_target)
      .field("announce_rate_grace", row.announce_rate_grace)
      .field("announce_rate_penalty", row.announce_rate_penalty)
      .field("announce_cap", row.announce_cap)
      .field("ifac_size", row.ifac_size)
      .field("tx_drops", row.tx_drops)
      .done();
}

std::string debug_text(const RateTableRpcEntry& row) {
  return RpcDebugText("RateTableRpcEntry")
      .field("hash", row.hash)
      .field("rate", row.rate)
      .field("last", row.last)
      .field("rate_violations", row.rate_violations)
      .field("blocked_until", row.blocked_until)
      .field("timestamps", row.timestamps)
      .done();
}

std::string debug_text(const AnnounceRpcEntry& row) {
  return RpcDebugText("AnnounceRpcEntry")
      .field("dest_hash", row.dest_hash)
      .field("hops", row.hops)
      .field("app_data", row.app_data)
      .field("timestamp", row.timestamp)
      .field("public_key", row.public_key)
      .field("ratchet", row.ratchet)
      .field("name_hash", row.name_hash)
      .field("is_path_response", row.is_path_response)
      .field("retained", row.retained)
      .done();
}

std::string debug_text(const BlackholeRpcEntry& row) {
  return RpcDebugText("BlackholeRpcEntry")
      .field("identity_hash", row.identity_hash)
      .field("source", row.source)
      .field("created", row.created)
      .field("ttl", row.ttl)
      .field("reason", row.reason)
      .field("reason_label", row.reason_label)
      .field("verified", row.verified)
      .done();
}

}  // namespace rns::transport
