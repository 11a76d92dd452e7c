#pragma once
// The operations of the dictionary dialect, one row per `RpcDictRequest` case in its order:
// the keys that carry each and the shape of its answer.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-runtime/rpc/dialect.hpp"

namespace rns::runtime {

// The `RpcDictAnswer` case an operation is answered with (the answer's index).
enum class RpcAnswerShape : size_t {
  PathRows, InterfaceStats, RateRows, OptionalText, OptionalHash, OptionalFloat, Integer, Flag, Blackholes, Done
};

struct RpcDictOp {
  size_t index;               // the RpcDictRequest case
  std::string_view op_key;    // "get", "drop", ...
  std::string_view name;      // the operation's text; empty when the key's value is the hash itself
  std::string_view hash_key;  // the required hash argument, if any
  RpcAnswerShape shape;
};

inline constexpr std::array<RpcDictOp, std::variant_size_v<RpcDictRequest>> kDictOps = {{
    {0, "get", "path_table", "", RpcAnswerShape::PathRows},
    {1, "get", "interface_stats", "", RpcAnswerShape::InterfaceStats},
    {2, "get", "rate_table", "", RpcAnswerShape::RateRows},
    {3, "get", "next_hop_if_name", "destination_hash", RpcAnswerShape::OptionalText},
    {4, "get", "next_hop", "destination_hash", RpcAnswerShape::OptionalHash},
    {5, "request", "path", "destination_hash", RpcAnswerShape::Flag},
    {6, "get", "first_hop_timeout", "destination_hash", RpcAnswerShape::OptionalFloat},
    {7, "get", "link_count", "", RpcAnswerShape::Integer},
    {8, "get", "packet_rssi", "packet_hash", RpcAnswerShape::OptionalFloat},
    {9, "get", "packet_snr", "packet_hash", RpcAnswerShape::OptionalFloat},
    {10, "get", "packet_q", "packet_hash", RpcAnswerShape::OptionalFloat},
    {11, "get", "blackholed_identities", "", RpcAnswerShape::Blackholes},
    {12, "get", "is_blackholed", "identity_hash", RpcAnswerShape::Flag},
    {13, "drop", "path", "destination_hash", RpcAnswerShape::Done},
    {14, "drop", "all_via", "destination_hash", RpcAnswerShape::Integer},
    {15, "drop", "path_table", "", RpcAnswerShape::Integer},
    {16, "drop", "recent_announces", "", RpcAnswerShape::Integer},
    {17, "drop", "announce_queues", "", RpcAnswerShape::Done},
    {18, "blackhole_identity", "", "", RpcAnswerShape::Done},
    {19, "unblackhole_identity", "", "", RpcAnswerShape::Done},
    {20, "destination_data", "used", "destination_hash", RpcAnswerShape::Flag},
    {21, "destination_data", "retain", "destination_hash", RpcAnswerShape::Flag},
    {22, "identity_data", "retain", "identity_hash", RpcAnswerShape::Flag},
    {23, "destination_data", "unretain", "destination_hash", RpcAnswerShape::Flag},
}};

// The operation keys of a request, in the order they are looked for.
inline constexpr std::array<std::string_view, 7> kDictOperationKeys = {
    "get", "drop", "request", "blackhole_identity", "unblackhole_identity", "destination_data", "identity_data"};

// The payload `out` wrote, or the serialization error of the first value it could not write.
std::expected<base::ByteVec, RpcError> finish_rpc_payload(base::RecordWriter&& out);

// An optional value, or Nil.
inline void rpc_f64_or_nil(base::RecordWriter& out, const std::optional<double>& value) {
  value ? out.f64(*value) : out.nil();
}
inline void rpc_text_or_nil(base::RecordWriter& out, const std::optional<std::string>& value) {
  value ? out.text(*value) : out.nil();
}
inline void rpc_bin_or_nil(base::RecordWriter& out, const std::optional<base::ByteVec>& value) {
  value ? out.bin(*value) : out.nil();
}

// The item count when the value at `pos` is an Array, and `pos` moved past its header; else
// nothing and `pos` unchanged.
std::optional<uint64_t> read_rpc_array_header(base::ByteSpan bytes, size_t& pos);

// The row of `op_key` with `name`; nothing when the pair names no operation.
inline const RpcDictOp* find_dict_op(std::string_view op_key, std::string_view name) {
  for (const auto& op : kDictOps) {
    if (op.op_key == op_key && op.name == name) return &op;
  }
  return nullptr;
}

}  // namespace rns::runtime
