#pragma once
// The dictionary dialect of the local RPC: one MessagePack request map from the client, one
// plain MessagePack answer from the server, in the key names of the reference tools. Values
// go through base's MessagePack reader and writer, with the dialect's own value type, limits
// and error texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "rns-runtime/rpc/local_rpc.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::runtime {

// Holds every MessagePack integer, int64 and uint64 alike, exactly.
using RpcInt = __int128;

// One MessagePack value.
struct RpcValue {
  enum class Kind : uint8_t { Nil, Bool, Integer, Float, Bytes, Text, Array, Map };
  enum class KeyKind : uint8_t { Text, Bytes };
  struct Entry;
  using Array = std::vector<RpcValue>;
  using Map = std::vector<Entry>;  // in read or build order; a repeated key is a second entry

  std::variant<std::monostate, bool, RpcInt, double, base::ByteVec, std::string, Array, Map> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The first entry with a Text key equal to `key`; Bytes keys never match.
  const RpcValue* find(std::string_view key) const;

  // Defined below, once Entry is complete: a vector of an incomplete type cannot be built here.
  static RpcValue nil();
  static RpcValue boolean(bool b);
  static RpcValue integer(RpcInt i);
  static RpcValue real(double d);
  static RpcValue bytes(base::ByteVec b);
  static RpcValue text(std::string s);
  static RpcValue array(Array items);
  static RpcValue map(Map entries);
};

struct RpcValue::Entry {
  KeyKind key_kind = KeyKind::Text;
  std::string key;  // the key's bytes
  RpcValue value;
};

inline RpcValue RpcValue::nil() { return {}; }
inline RpcValue RpcValue::boolean(bool b) { return {b}; }
inline RpcValue RpcValue::integer(RpcInt i) { return {i}; }
inline RpcValue RpcValue::real(double d) { return {d}; }
inline RpcValue RpcValue::bytes(base::ByteVec b) { return {std::move(b)}; }
inline RpcValue RpcValue::text(std::string s) { return {std::move(s)}; }
inline RpcValue RpcValue::array(Array items) { return {std::move(items)}; }
inline RpcValue RpcValue::map(Map entries) { return {std::move(entries)}; }

bool operator==(const RpcValue& a, const RpcValue& b);
bool operator==(const RpcValue::Entry& a, const RpcValue::Entry& b);

// Deepest nesting the reader accepts: the top-level value is at depth 0.
inline constexpr size_t kRpcMaxDepth = 128;

// Reads one value at `pos` (at nesting `depth`) and advances `pos` past it.
std::expected<RpcValue, RpcError> read_rpc_value(base::ByteSpan bytes, size_t& pos, size_t depth = 0);
// Appends the shortest MessagePack form of `value` to `out` (floats as float64); on failure
// `out` is left as it was.
std::expected<void, RpcError> write_rpc_value(const RpcValue& value, base::ByteVec& out);

// ---- Requests ----

namespace dict_request {

struct GetPathTable {
  std::optional<uint8_t> max_hops;
  friend bool operator==(const GetPathTable&, const GetPathTable&) = default;
};
struct GetInterfaceStats {
  friend bool operator==(const GetInterfaceStats&, const GetInterfaceStats&) = default;
};
struct GetRateTable {
  friend bool operator==(const GetRateTable&, const GetRateTable&) = default;
};
struct GetNextHopIfName {
  base::ByteVec destination_hash;
  friend bool operator==(const GetNextHopIfName&, const GetNextHopIfName&) = default;
};
struct GetNextHop {
  base::ByteVec destination_hash;
  friend bool operator==(const GetNextHop&, const GetNextHop&) = default;
};
struct RequestPath {
  base::ByteVec destination_hash;
  std::optional<double> timeout;  // seconds
  friend bool operator==(const RequestPath&, const RequestPath&) = default;
};
struct GetFirstHopTimeout {
  base::ByteVec destination_hash;
  friend bool operator==(const GetFirstHopTimeout&, const GetFirstHopTimeout&) = default;
};
struct GetLinkCount {
  friend bool operator==(const GetLinkCount&, const GetLinkCount&) = default;
};
struct GetPacketRssi {
  base::ByteVec packet_hash;
  friend bool operator==(const GetPacketRssi&, const GetPacketRssi&) = default;
};
struct GetPacketSnr {
  base::ByteVec packet_hash;
  friend bool operator==(const GetPacketSnr&, const GetPacketSnr&) = default;
};
struct GetPacketQ {
  base::ByteVec packet_hash;
  friend bool operator==(const GetPacketQ&, const GetPacketQ&) = default;
};
struct GetBlackholedIdentities {
  friend bool operator==(const GetBlackholedIdentities&, const GetBlackholedIdentities&) = default;
};
struct GetIsBlackholed {
  base::ByteVec identity_hash;
  friend bool operator==(const GetIsBlackholed&, const GetIsBlackholed&) = default;
};
struct DropPath {
  base::ByteVec destination_hash;
  friend bool operator==(const DropPath&, const DropPath&) = default;
};
struct DropAllVia {
  base::ByteVec destination_hash;
  friend bool operator==(const DropAllVia&, const DropAllVia&) = default;
};
struct DropPathTable {
  friend bool operator==(const DropPathTable&, const DropPathTable&) = default;
};
struct DropRecentAnnounces {
  friend bool operator==(const DropRecentAnnounces&, const DropRecentAnnounces&) = default;
};
struct DropAnnounceQueues {
  friend bool operator==(const DropAnnounceQueues&, const DropAnnounceQueues&) = default;
};
struct BlackholeIdentity {
  base::ByteVec identity_hash;
  std::optional<double> until;  // seconds since the epoch
  std::optional<std::string> reason;
  friend bool operator==(const BlackholeIdentity&, const BlackholeIdentity&) = default;
};
struct UnblackholeIdentity {
  base::ByteVec identity_hash;
  friend bool operator==(const UnblackholeIdentity&, const UnblackholeIdentity&) = default;
};
struct DestinationUsed {
  base::ByteVec destination_hash;
  friend bool operator==(const DestinationUsed&, const DestinationUsed&) = default;
};
struct DestinationRetain {
  base::ByteVec destination_hash;
  friend bool operator==(const DestinationRetain&, const DestinationRetain&) = default;
};
struct IdentityRetain {
  base::ByteVec identity_hash;
  friend bool operator==(const IdentityRetain&, const IdentityRetain&) = default;
};
struct DestinationUnretain {
  base::ByteVec destination_hash;
  friend bool operator==(const DestinationUnretain&, const DestinationUnretain&) = default;
};

}  // namespace dict_request

// One request of the dialect; hashes are carried at whatever length the peer sent.
using RpcDictRequest = std::variant<
    dict_request::GetPathTable, dict_request::GetInterfaceStats, dict_request::GetRateTable,
    dict_request::GetNextHopIfName, dict_request::GetNextHop, dict_request::RequestPath,
    dict_request::GetFirstHopTimeout, dict_request::GetLinkCount, dict_request::GetPacketRssi,
    dict_request::GetPacketSnr, dict_request::GetPacketQ, dict_request::GetBlackholedIdentities,
    dict_request::GetIsBlackholed, dict_request::DropPath, dict_request::DropAllVia, dict_request::DropPathTable,
    dict_request::DropRecentAnnounces, dict_request::DropAnnounceQueues, dict_request::BlackholeIdentity,
    dict_request::UnblackholeIdentity, dict_request::DestinationUsed, dict_request::DestinationRetain,
    dict_request::IdentityRetain, dict_request::DestinationUnretain>;

// ---- Answers ----

struct DictPathRow {
  base::ByteVec hash;
  std::string interface;
  std::optional<base::ByteVec> via;
  double timestamp = 0.0;
  double expires = 0.0;
  uint8_t hops = 0;
  friend bool operator==(const DictPathRow&, const DictPathRow&) = default;
};

struct DictRateRow {
  base::ByteVec hash;
  std::vector<double> timestamps;
  double rate = 0.0;
  double last = 0.0;
  double blocked_until = 0.0;
  uint32_t rate_violations = 0;
  friend bool operator==(const DictRateRow&, const DictRateRow&) = default;
};

struct DictBlackholeRow {
  base::ByteVec identity;
  std::optional<double> until;  // seconds since the epoch
  std::optional<base::ByteVec> source;
  std::optional<std::string> reason;
  friend bool operator==(const DictBlackholeRow&, const DictBlackholeRow&) = default;
};

namespace dict_answer {

struct PathRows {
  std::vector<DictPathRow> rows;
  friend bool operator==(const PathRows&, const PathRows&) = default;
};
struct InterfaceStats {
  std::vector<transport::InterfaceStatRpcEntry> rows;
  friend bool operator==(const InterfaceStats&, const InterfaceStats&) = default;
};
struct RateRows {
  std::vector<DictRateRow> rows;
  friend bool operator==(const RateRows&, const RateRows&) = default;
};
struct OptionalText {
  std::optional<std::string> value;
  friend bool operator==(const OptionalText&, const OptionalText&) = default;
};
struct OptionalHash {
  std::optional<base::ByteVec> value;
  friend bool operator==(const OptionalHash&, const OptionalHash&) = default;
};
struct OptionalFloat {
  std::optional<double> value;
  friend bool operator==(const OptionalFloat&, const OptionalFloat&) = default;
};
struct Integer {
  int64_t value = 0;
  friend bool operator==(const Integer&, const Integer&) = default;
};
struct Flag {
  bool value = false;
  friend bool operator==(const Flag&, const Flag&) = default;
};
struct Blackholes {
  std::vector<DictBlackholeRow> rows;
  friend bool operator==(const Blackholes&, const Blackholes&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace dict_answer

// One answer of the dialect; its payload does not say which case it is.
using RpcDictAnswer =
    std::variant<dict_answer::PathRows, dict_answer::InterfaceStats, dict_answer::RateRows,
                 dict_answer::OptionalText, dict_answer::OptionalHash, dict_answer::OptionalFloat,
                 dict_answer::Integer, dict_answer::Flag, dict_answer::Blackholes, dict_answer::Done,
                 dict_answer::Error>;

// ---- The four operations ----

// Server side: the request dictionary from a client's payload.
std::expected<RpcDictRequest, RpcError> decode_dict_request(base::ByteSpan payload);
// Server side: the answer payload.
std::expected<base::ByteVec, RpcError> encode_dict_answer(const RpcDictAnswer& answer);
// Client side: the request payload.
std::expected<base::ByteVec, RpcError> encode_dict_request(const RpcDictRequest& request);
// Client side: the answer payload read as the answer to `sent` (only its case matters).
std::expected<RpcDictAnswer, RpcError> decode_dict_answer(const RpcDictRequest& sent, base::ByteSpan payload);

}  // namespace rns::runtime
