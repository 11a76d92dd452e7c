#include "rns-runtime/rpc/dialect_convert.hpp"

#include <algorithm>
#include <utility>

namespace rns::runtime {

namespace {

namespace request = transport::request;
namespace response = transport::response;

base::ByteVec convert_vec(base::ByteSpan bytes) { return base::ByteVec(bytes.begin(), bytes.end()); }

// The first 16 bytes of an optional hash; nothing when there are fewer.
std::optional<base::Hash16> convert_hash16(const std::optional<base::ByteVec>& bytes) {
  if (!bytes) return std::nullopt;
  return base::to_array<16>(*bytes);
}

struct DictRequestBuilder {
  double now;

  std::optional<RpcDictRequest> operator()(const request::GetPathTable&) const {
    return dict_request::GetPathTable{};
  }
  std::optional<RpcDictRequest> operator()(const request::GetInterfaceStats&) const {
    return dict_request::GetInterfaceStats{};
  }
  std::optional<RpcDictRequest> operator()(const request::GetRateTable&) const {
    return dict_request::GetRateTable{};
  }
  std::optional<RpcDictRequest> operator()(const request::GetLinkCount&) const {
    return dict_request::GetLinkCount{};
  }
  std::optional<RpcDictRequest> operator()(const request::GetNextHop& r) const {
    return dict_request::GetNextHop{convert_vec(r.dest)};
  }
  std::optional<RpcDictRequest> operator()(const request::GetNextHopIfName& r) const {
    return dict_request::GetNextHopIfName{convert_vec(r.dest)};
  }
  std::optional<RpcDictRequest> operator()(const request::GetPacketRssi& r) const {
    return dict_request::GetPacketRssi{convert_vec(r.packet_hash)};
  }
  std::optional<RpcDictRequest> operator()(const request::GetPacketSnr& r) const {
    return dict_request::GetPacketSnr{convert_vec(r.packet_hash)};
  }
  std::optional<RpcDictRequest> operator()(const request::GetPacketQ& r) const {
    return dict_request::GetPacketQ{convert_vec(r.packet_hash)};
  }
  std::optional<RpcDictRequest> operator()(const request::FirstHopTimeout& r) const {
    return dict_request::GetFirstHopTimeout{convert_vec(r.dest)};
  }
  std::optional<RpcDictRequest> operator()(const request::GetBlackholedIdentities&) const {
    return dict_request::GetBlackholedIdentities{};
  }
  std::optional<RpcDictRequest> operator()(const request::IsBlackholed& r) const {
    return dict_request::GetIsBlackholed{convert_vec(r.hash)};
  }
  std::optional<RpcDictRequest> operator()(const request::DropPath& r) const {
    return dict_request::DropPath{convert_vec(r.dest)};
  }
  std::optional<RpcDictRequest> operator()(const request::DropAllVia& r) const {
    return dict_request::DropAllVia{convert_vec(r.next_hop)};
  }
  std::optional<RpcDictRequest> operator()(const request::DropPathTable&) const {
    return dict_request::DropPathTable{};
  }
  std::optional<RpcDictRequest> operator()(const request::DropRecentAnnounces&) const {
    return dict_request::DropRecentAnnounces{};
  }
  std::optional<RpcDictRequest> operator()(const request::DropAnnounceQueues&) const {
    return dict_request::DropAnnounceQueues{};
  }
  std::optional<RpcDictRequest> operator()(const request::BlackholeIdentity& r) const {
    dict_request::BlackholeIdentity out{convert_vec(r.hash)};
    if (r.ttl) out.until = now + *r.ttl;
    out.reason = r.reason_label ? *r.reason_label : transport::blackhole_reason_label(r.reason);
    return out;
  }
  std::optional<RpcDictRequest> operator()(const request::UnblackholeIdentity& r) const {
    return dict_request::UnblackholeIdentity{convert_vec(r.hash)};
  }
  std::optional<RpcDictRequest> operator()(const request::UseDestination& r) const {
    return dict_request::DestinationUsed{convert_vec(r.dest)};
  }
  std::optional<RpcDictRequest> operator()(const request::RetainDestination& r) const {
    return dict_request::DestinationRetain{convert_vec(r.dest)};
  }
  std::optional<RpcDictRequest> operator()(const request::RetainIdentity& r) const {
    return dict_request::IdentityRetain{convert_vec(r.identity_hash)};
  }
  std::optional<RpcDictRequest> operator()(const request::UnretainDestination& r) const {
    return dict_request::DestinationUnretain{convert_vec(r.dest)};
  }
  // Every other request has no dictionary form.
  template <typename Other>
  std::optional<RpcDictRequest> operator()(const Other&) const {
    return std::nullopt;
  }
};

struct RpcResponseBuilder {
  double now;

  transport::RpcResponse operator()(dict_answer::PathRows& a) const {
    response::PathTable out;
    for (auto& row : a.rows) {
      auto hash = base::to_array<16>(row.hash);
      if (!hash) continue;
      transport::PathTableRpcEntry entry;
      entry.hash = *hash;
      entry.timestamp = row.timestamp;
      entry.via = convert_hash16(row.via);
      entry.hops = row.hops;
      entry.expires = row.expires;
      entry.interface = std::move(row.interface);
      out.rows.push_back(std::move(entry));
    }
    return out;
  }
  transport::RpcResponse operator()(dict_answer::InterfaceStats& a) const {
    return response::InterfaceStats{std::move(a.rows)};
  }
  transport::RpcResponse operator()(dict_answer::RateRows& a) const {
    response::RateTable out;
    for (auto& row : a.rows) {
      auto hash = base::to_array<16>(row.hash);
      if (!hash) continue;
      out.rows.push_back({*hash, row.rate, row.last, row.rate_violations, row.blocked_until,
                          std::move(row.timestamps)});
    }
    return out;
  }
  transport::RpcResponse operator()(dict_answer::OptionalText& a) const {
    return response::StringResult{std::move(a.value)};
  }
  transport::RpcResponse operator()(dict_answer::OptionalHash& a) const {
    return response::HashResult{convert_hash16(a.value)};
  }
  transport::RpcResponse operator()(dict_answer::OptionalFloat& a) const { return response::FloatResult{a.value}; }
  transport::RpcResponse operator()(dict_answer::Integer& a) const { return response::IntResult{a.value}; }
  transport::RpcResponse operator()(dict_answer::Flag& a) const { return response::BoolResult{a.value}; }
  transport::RpcResponse operator()(dict_answer::Blackholes& a) const {
    response::BlackholeList out;
    for (auto& row : a.rows) {
      auto identity = base::to_array<16>(row.identity);
      if (!identity) continue;
      transport::BlackholeRpcEntry entry;
      entry.identity_hash = *identity;
      entry.source = convert_hash16(row.source);
      entry.created = now;
      if (row.until) entry.ttl = std::max(*row.until - now, 0.0);
      entry.reason = row.reason ? transport::parse_blackhole_reason(*row.reason) : transport::BlackholeReason::Manual;
      entry.reason_label = std::move(row.reason);
      out.rows.push_back(std::move(entry));
    }
    return out;
  }
  transport::RpcResponse operator()(dict_answer::Done&) const { return response::Ok{}; }
  transport::RpcResponse operator()(dict_answer::Error& a) const { return response::Error{std::move(a.text)}; }
};

}  // namespace

std::optional<RpcDictRequest> to_dict_request(const transport::RpcRequest& request, double now) {
  return std::visit(DictRequestBuilder{now}, request);
}

transport::RpcResponse to_rpc_response(RpcDictAnswer answer, double now) {
  return std::visit(RpcResponseBuilder{now}, answer);
}

}  // namespace rns::runtime
