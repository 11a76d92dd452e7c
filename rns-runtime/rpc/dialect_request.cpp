// Request dictionaries: decoding on the server, building on the client.

#include <array>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/msgpack/writer.hpp"
#include "rns-runtime/rpc/dialect.hpp"
#include "rns-runtime/rpc/dialect_ops.hpp"

namespace rns::runtime {

namespace {

RpcError rpc_request_error(std::string text) { return RpcError::deserialization(std::move(text)); }

// Fetches a mandatory argument as a copy. The length is not checked here, so an empty or 3-byte
// value passes and is judged by whoever uses the request.
std::expected<base::ByteVec, RpcError> rpc_required_bytes(const RpcValue& map, std::string_view key) {
  const RpcValue* value = map.find(key);
  if (value == nullptr) return std::unexpected(rpc_request_error(fmt::format("missing {}", key)));
  const auto* bytes = std::get_if<base::ByteVec>(&value->v);
  if (bytes == nullptr) return std::unexpected(rpc_request_error(fmt::format("{} is not bytes", key)));
  return *bytes;
}

// An Integer or Float under `key` as seconds; nothing for anything else.
std::optional<double> rpc_optional_seconds(const RpcValue& map, std::string_view key) {
  const RpcValue* value = map.find(key);
  if (value == nullptr) return std::nullopt;
  // An integer is accepted where a float is expected, so a timeout of 7 reads as 7.0.
  if (const auto* i = std::get_if<RpcInt>(&value->v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value->v)) return *d;
  return std::nullopt;
}

// A value of another kind or outside 0 to 255 counts as absent and does not fail the request. The
// range check must come before the cast, which would turn 300 into 44. Zero is a real limit and
// differs from no limit.
std::optional<uint8_t> rpc_optional_max_hops(const RpcValue& map) {
  const RpcValue* value = map.find("max_hops");
  if (value == nullptr) return std::nullopt;
  const auto* i = std::get_if<RpcInt>(&value->v);
  if (i == nullptr || *i < 0 || *i > 255) return std::nullopt;
  return static_cast<uint8_t>(*i);
}

std::optional<std::string> rpc_optional_text(const RpcValue& map, std::string_view key) {
  const RpcValue* value = map.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* t = std::get_if<std::string>(&value->v)) return *t;
  return std::nullopt;
}

// Builds case `Index` of the request from its hash; the optional arguments are filled after.
template <size_t Index>
RpcDictRequest rpc_make_request(base::ByteVec hash) {
  using Case = std::variant_alternative_t<Index, RpcDictRequest>;
  // Value-initialised, so the optional arguments are absent until rpc_fill_optionals sets them.
  Case request{};
  // A case may have just one of these three fields, because the hash is moved into the first that
  // exists and a second would receive an emptied vector. A case with none drops the hash.
  if constexpr (requires { request.destination_hash; }) request.destination_hash = std::move(hash);
  if constexpr (requires { request.packet_hash; }) request.packet_hash = std::move(hash);
  if constexpr (requires { request.identity_hash; }) request.identity_hash = std::move(hash);
  return request;
}

using RpcRequestMaker = RpcDictRequest (*)(base::ByteVec);

template <size_t... I>
constexpr std::array<RpcRequestMaker, sizeof...(I)> rpc_request_makers(std::index_sequence<I...>) {
  return {&rpc_make_request<I>...};
}

// Indexed with RpcDictOp::index, so the index column of kDictOps must follow the order of the
// RpcDictRequest cases; a row out of step would build another request.
constexpr auto kRpcRequestMakers = rpc_request_makers(std::make_index_sequence<std::variant_size_v<RpcDictRequest>>());

// Changes the three cases that have optional arguments and leaves the rest as built. Arguments
// that do not belong to the operation are ignored.
void rpc_fill_optionals(RpcDictRequest& request, const RpcValue& map) {
  if (auto* r = std::get_if<dict_request::GetPathTable>(&request)) r->max_hops = rpc_optional_max_hops(map);
  if (auto* r = std::get_if<dict_request::RequestPath>(&request)) r->timeout = rpc_optional_seconds(map, "timeout");
  if (auto* r = std::get_if<dict_request::BlackholeIdentity>(&request)) {
    r->until = rpc_optional_seconds(map, "until");
    r->reason = rpc_optional_text(map, "reason");
  }
}

// The operation named `name` under the text-valued key `op_key`.
std::expected<RpcDictRequest, RpcError> rpc_named_operation(const RpcValue& map, std::string_view op_key,
                                                            std::string_view name) {
  const RpcDictOp* op = find_dict_op(op_key, name);
  // destination_data and identity_data fetch their hash before they look at the name.
  const bool hash_first = op_key == "destination_data" || op_key == "identity_data";
  // An unknown get, drop or request is refused here, before its hash is looked at.
  if (op == nullptr && !hash_first)
    return std::unexpected(rpc_request_error(fmt::format("unknown Python RPC {} path: {}", op_key, name)));
  // With no row to name the hash key, it follows from the operation key, so an unknown
  // destination_data name without a hash is reported as "missing destination_hash".
  std::string_view hash_key = op != nullptr ? op->hash_key : (op_key == "identity_data" ? "identity_hash"
                                                                                          : "destination_hash");
  base::ByteVec hash;
  // Operations without a hash pass an empty vector to their maker.
  if (!hash_key.empty()) {
    auto fetched = rpc_required_bytes(map, hash_key);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    hash = std::move(*fetched);
  }
  // Reached with an unknown name whose hash was present and of the right kind.
  if (op == nullptr)
    return std::unexpected(rpc_request_error(fmt::format("unknown Python RPC {} operation: {}", op_key, name)));
  RpcDictRequest request = kRpcRequestMakers[op->index](std::move(hash));
  rpc_fill_optionals(request, map);
  return request;
}

// blackhole_identity and unblackhole_identity: the hash is the operation key's own value.
RpcDictRequest rpc_hash_operation(const RpcValue& map, std::string_view op_key, const base::ByteVec& hash) {
  // The lookup result is used without a null check: op_key must be one of the two keys whose row
  // has an empty name.
  RpcDictRequest request = kRpcRequestMakers[find_dict_op(op_key, "")->index](hash);
  rpc_fill_optionals(request, map);
  return request;
}

// The pointer refers into `request` and is valid only as long as that object; it is null for a
// case without a hash field.
const base::ByteVec* rpc_hash_of(const RpcDictRequest& request) {
  return std::visit(
      [](const auto& r) -> const base::ByteVec* {
        if constexpr (requires { r.destination_hash; }) return &r.destination_hash;
        if constexpr (requires { r.packet_hash; }) return &r.packet_hash;
        if constexpr (requires { r.identity_hash; }) return &r.identity_hash;
        return nullptr;
      },
      request);
}

}  // namespace

// Reads one value and ignores whatever follows it in the payload.
std::expected<RpcDictRequest, RpcError> decode_dict_request(base::ByteSpan payload) {
  size_t pos = 0;
  auto value = read_rpc_value(payload, pos, 0);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind() != RpcValue::Kind::Map) return std::unexpected(rpc_request_error("expected dictionary"));
  // The priority is that of kDictOperationKeys, not the order in the map: with both "drop" and
  // "get" present, "get" is taken.
  for (std::string_view op_key : kDictOperationKeys) {
    const RpcValue* op = value->find(op_key);
    if (op == nullptr) continue;
    const bool takes_bytes = op_key == "blackhole_identity" || op_key == "unblackhole_identity";
    if (takes_bytes) {
      // A value of the wrong kind does not end the search; the loop goes on to the next key. A
      // text value does end it, even when its name turns out to be unknown.
      if (const auto* hash = std::get_if<base::ByteVec>(&op->v)) return rpc_hash_operation(*value, op_key, *hash);
    } else if (const auto* name = std::get_if<std::string>(&op->v)) {
      return rpc_named_operation(*value, op_key, *name);
    }
  }
  return std::unexpected(rpc_request_error("Python RPC request dictionary has no known operation"));
}

// Writes the operation first, then its hash, then the optional arguments.
std::expected<base::ByteVec, RpcError> encode_dict_request(const RpcDictRequest& request) {
  const RpcDictOp& op = kDictOps[request.index()];
  const base::ByteVec* hash = rpc_hash_of(request);
  const auto* path_table = std::get_if<dict_request::GetPathTable>(&request);
  const auto* path = std::get_if<dict_request::RequestPath>(&request);
  const auto* blackhole = std::get_if<dict_request::BlackholeIdentity>(&request);
  const bool hash_is_op = op.name.empty();
  // The map header precedes the entries, so this count must match what is written below. Path
  // table: 1 + 0 + 1 = 2. Path request: 1 + 1 + 1 = 3. Blackhole: 1 + 0 + 2 = 3, since its hash is
  // the operation's own value.
  size_t entries = 1 + (hash != nullptr && !hash_is_op ? 1 : 0);
  if (path_table != nullptr || path != nullptr) entries += 1;
  if (blackhole != nullptr) entries += 2;

  base::RecordWriter out;
  out.map(entries);
  out.text(op.op_key);
  if (hash_is_op) {
    out.bin(*hash);
  } else {
    out.text(op.name);
    // The comma keeps key before value; the two calls must stay in this order.
    if (hash != nullptr) out.text(op.hash_key), out.bin(*hash);
  }
  // An absent argument is written as Nil and not left out, which keeps the entry count independent
  // of its value. The decoder reads Nil as absent again.
  if (path_table != nullptr) {
    out.text("max_hops");
    path_table->max_hops ? out.integer(*path_table->max_hops) : out.nil();
  }
  if (path != nullptr) out.text("timeout"), rpc_f64_or_nil(out, path->timeout);
  if (blackhole != nullptr) {
    out.text("until"), rpc_f64_or_nil(out, blackhole->until);
    out.text("reason"), rpc_text_or_nil(out, blackhole->reason);
  }
  return finish_rpc_payload(std::move(out));
}

}  // namespace rns::runtime
