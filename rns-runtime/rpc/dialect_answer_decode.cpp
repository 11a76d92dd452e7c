// Reading a shared instance's answer by the operation that was asked.

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "rns-runtime/rpc/dialect.hpp"
#include "rns-runtime/rpc/dialect_ops.hpp"

namespace rns::runtime {

namespace {

using Shape = RpcAnswerShape;
template <typename T>
using RpcResult = std::expected<T, RpcError>;

RpcError rpc_answer_error(std::string text) { return RpcError::deserialization(std::move(text)); }

RpcValue* rpc_find(RpcValue& map, std::string_view key) { return const_cast<RpcValue*>(map.find(key)); }

std::optional<double> rpc_number(const RpcValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<RpcInt>(&value->v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value->v)) return *d;
  return std::nullopt;
}

std::optional<RpcInt> rpc_int_within(const RpcValue* value, RpcInt low, RpcInt high) {
  if (value == nullptr) return std::nullopt;
  const auto* i = std::get_if<RpcInt>(&value->v);
  if (i == nullptr || *i < low || *i > high) return std::nullopt;
  return *i;
}

std::optional<uint64_t> rpc_count(const RpcValue* value) {
  auto i = rpc_int_within(value, 0, std::numeric_limits<uint64_t>::max());
  if (!i) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

std::optional<uint32_t> rpc_u32(const RpcValue* value) {
  auto i = rpc_int_within(value, 0, std::numeric_limits<uint32_t>::max());
  if (!i) return std::nullopt;
  return static_cast<uint32_t>(*i);
}

std::optional<bool> rpc_bool(const RpcValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&value->v)) return *b;
  return std::nullopt;
}

std::optional<std::string> rpc_take_text(RpcValue* value) {
  if (value == nullptr) return std::nullopt;
  if (auto* t = std::get_if<std::string>(&value->v)) return std::move(*t);
  return std::nullopt;
}

std::optional<base::ByteVec> rpc_take_bytes(RpcValue* value) {
  if (value == nullptr) return std::nullopt;
  if (auto* b = std::get_if<base::ByteVec>(&value->v)) return std::move(*b);
  return std::nullopt;
}

RpcResult<base::ByteVec> rpc_required_hash(RpcValue& map, std::string_view key) {
  RpcValue* value = rpc_find(map, key);
  if (value == nullptr) return std::unexpected(rpc_answer_error(fmt::format("missing {}", key)));
  auto bytes = rpc_take_bytes(value);
  if (!bytes) return std::unexpected(rpc_answer_error(fmt::format("{} is not bytes", key)));
  return std::move(*bytes);
}

std::string rpc_int_text(RpcInt value) {
  const bool negative = value < 0;
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

// An Integer answer: Bool or an Integer within signed 64 bits; Nil only where `nil` is given.
RpcResult<int64_t> rpc_integer_answer(const RpcValue& value, std::optional<int64_t> nil) {
  if (value.kind() == RpcValue::Kind::Nil && nil) return *nil;
  if (const auto* b = std::get_if<bool>(&value.v)) return *b ? 1 : 0;
  const auto* i = std::get_if<RpcInt>(&value.v);
  if (i == nullptr) return std::unexpected(rpc_answer_error("expected integer"));
  if (*i < std::numeric_limits<int64_t>::min() || *i > std::numeric_limits<int64_t>::max())
    return std::unexpected(rpc_answer_error("integer out of range: " + rpc_int_text(*i)));
  return static_cast<int64_t>(*i);
}

// ---- Rows ----

RpcResult<DictPathRow> rpc_path_row(RpcValue& item) {
  if (item.kind() != RpcValue::Kind::Map) return std::unexpected(rpc_answer_error("expected dictionary"));
  auto hash = rpc_required_hash(item, "hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  DictPathRow row;
  row.hash = std::move(*hash);
  row.timestamp = rpc_number(item.find("timestamp")).value_or(0.0);
  row.expires = rpc_number(item.find("expires")).value_or(0.0);
  row.via = rpc_take_bytes(rpc_find(item, "via"));
  row.hops = static_cast<uint8_t>(rpc_int_within(item.find("hops"), 0, 255).value_or(0));
  row.interface = rpc_take_text(rpc_find(item, "interface")).value_or(std::string());
  return row;
}

RpcResult<DictRateRow> rpc_rate_row(RpcValue& item) {
  if (item.kind() != RpcValue::Kind::Map) return std::unexpected(rpc_answer_error("expected dictionary"));
  auto hash = rpc_required_hash(item, "hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  DictRateRow row;
  row.hash = std::move(*hash);
  row.rate = rpc_number(item.find("rate")).value_or(0.0);
  row.last = rpc_number(item.find("last")).value_or(0.0);
  row.blocked_until = rpc_number(item.find("blocked_until")).value_or(0.0);
  row.rate_violations = rpc_u32(item.find("rate_violations")).value_or(0);
  if (const RpcValue* stamps = item.find("timestamps")) {
    if (const auto* list = std::get_if<RpcValue::Array>(&stamps->v)) {
      for (const auto& t : *list) {
        if (auto n = rpc_number(&t)) row.timestamps.push_back(*n);
      }
    }
  }
  return row;
}

// The key's value, or the alternative key's when the key is absent altogether.
RpcValue* rpc_find_either(RpcValue& map, std::string_view key, std::string_view alternative) {
  RpcValue* value = rpc_find(map, key);
  return value != nullptr ? value : rpc_find(map, alternative);
}

std::string rpc_mode_name(RpcValue* value) {
  static constexpr std::string_view kNames[] = {"PointToPoint", "AccessPoint", "Roaming",
                                                "Boundary",     "Gateway",     "Internal"};
  if (auto text = rpc_take_text(value)) return std::move(*text);
  if (auto code = rpc_int_within(value, 2, 7)) return std::string(kNames[static_cast<size_t>(*code - 2)]);
  return "Full";
}

RpcResult<transport::InterfaceStatRpcEntry> rpc_interface_row(RpcValue& item, size_t position) {
  if (item.kind() != RpcValue::Kind::Map) return std::unexpected(rpc_answer_error("expected dictionary"));
  transport::InterfaceStatRpcEntry row;
  row.id = rpc_count(item.find("id")).value_or(position);
  row.name = rpc_take_text(rpc_find(item, "name")).value_or(std::string());
  row.rx_bytes = rpc_count(rpc_find_either(item, "rxb", "rx_bytes")).value_or(0);
  row.tx_bytes = rpc_count(rpc_find_either(item, "txb", "tx_bytes")).value_or(0);
  row.rx_rate = rpc_count(item.find("rxs")).value_or(0);
  row.tx_rate = rpc_count(item.find("txs")).value_or(0);
  row.online = rpc_bool(rpc_find_either(item, "status", "online")).value_or(false);
  row.bitrate = rpc_count(item.find("bitrate")).value_or(0);
  row.mtu = rpc_u32(item.find("mtu")).value_or(0);
  row.mode = rpc_mode_name(rpc_find(item, "mode"));
  row.role = rpc_take_text(rpc_find_either(item, "role", "type")).value_or("normal");
  row.announce_queue = rpc_count(item.find("announce_queue"));
  row.held_announces = rpc_count(item.find("held_announces")).value_or(0);
  row.incoming_announce_frequency = rpc_number(item.find("incoming_announce_frequency")).value_or(0.0);
  row.outgoing_announce_frequency = rpc_number(item.find("outgoing_announce_frequency")).value_or(0.0);
  row.incoming_pr_frequency = rpc_number(item.find("incoming_pr_frequency")).value_or(0.0);
  row.outgoing_pr_frequency = rpc_number(item.find("outgoing_pr_frequency")).value_or(0.0);
  row.burst_active = rpc_bool(item.find("burst_active")).value_or(false);
  row.burst_activated = rpc_number(item.find("burst_activated")).value_or(0.0);
  row.pr_burst_active = rpc_bool(item.find("pr_burst_active")).value_or(false);
  row.pr_burst_activated = rpc_number(item.find("pr_burst_activated")).value_or(0.0);
  row.clients = rpc_count(item.find("clients"));
  row.announce_rate_target = rpc_number(item.find("announce_rate_target"));
  row.announce_rate_grace = rpc_u32(item.find("announce_rate_grace"));
  row.announce_rate_penalty = rpc_number(item.find("announce_rate_penalty"));
  row.announce_cap = rpc_number(item.find("announce_cap")).value_or(0.0);
  row.ifac_size = rpc_count(item.find("ifac_size")).value_or(0);
  row.tx_drops = rpc_count(item.find("tx_drops")).value_or(0);
  return row;
}

// "source", "until" and "reason" of a blackhole row, list or map form.
RpcResult<DictBlackholeRow> rpc_blackhole_details(RpcValue& item, base::ByteVec identity) {
  if (item.kind() != RpcValue::Kind::Map) return std::unexpected(rpc_answer_error("expected dictionary"));
  DictBlackholeRow row;
  row.identity = std::move(identity);
  row.source = rpc_take_bytes(rpc_find(item, "source"));
  row.until = rpc_number(item.find("until"));
  row.reason = rpc_take_text(rpc_find(item, "reason"));
  return row;
}

// The hexadecimal decoder's account of a bad key.
std::optional<std::string> rpc_hex_fault(std::string_view text) {
  if (text.size() % 2 != 0) return "Odd number of digits";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c) != 0) continue;
    const std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c))
                                                    : fmt::format("\\u{{{:x}}}", c);
    return fmt::format("Invalid character '{}' at position {}", shown, i);
  }
  return std::nullopt;
}

RpcResult<base::ByteVec> rpc_blackhole_key(const RpcValue::Entry& entry) {
  if (entry.key_kind == RpcValue::KeyKind::Bytes) return base::ByteVec(entry.key.begin(), entry.key.end());
  if (auto fault = rpc_hex_fault(entry.key))
    return std::unexpected(rpc_answer_error("invalid blackhole identity hash key: " + *fault));
  return *base::from_hex(entry.key);
}

// ---- Answers ----

template <typename Row, typename ReadRow>
RpcResult<std::vector<Row>> rpc_rows(RpcValue::Array& items, ReadRow read_row) {
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto row = read_row(items[i], i + 1);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

RpcResult<RpcDictAnswer> rpc_interface_stats(RpcValue& value) {
  RpcValue::Array none;
  RpcValue::Array* items = std::get_if<RpcValue::Array>(&value.v);
  if (items == nullptr && value.kind() == RpcValue::Kind::Map) {
    RpcValue* listed = rpc_find(value, "interfaces");
    items = listed != nullptr ? std::get_if<RpcValue::Array>(&listed->v) : nullptr;
    if (items == nullptr) items = &none;
  }
  if (items == nullptr) return std::unexpected(rpc_answer_error("expected interface stats dictionary"));
  auto rows = rpc_rows<transport::InterfaceStatRpcEntry>(*items, rpc_interface_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return dict_answer::InterfaceStats{std::move(*rows)};
}

RpcResult<RpcDictAnswer> rpc_blackholes(RpcValue& value) {
  std::vector<DictBlackholeRow> rows;
  if (auto* items = std::get_if<RpcValue::Array>(&value.v)) {
    for (auto& item : *items) {
      if (item.kind() != RpcValue::Kind::Map) return std::unexpected(rpc_answer_error("expected dictionary"));
      auto identity = rpc_required_hash(item, "identity_hash");
      if (!identity) return std::unexpected(std::move(identity.error()));
      auto row = rpc_blackhole_details(item, std::move(*identity));
      rows.push_back(std::move(*row));
    }
    return dict_answer::Blackholes{std::move(rows)};
  }
  auto* entries = std::get_if<RpcValue::Map>(&value.v);
  if (entries == nullptr) return std::unexpected(rpc_answer_error("expected blackhole list or dictionary"));
  for (auto& entry : *entries) {
    auto identity = rpc_blackhole_key(entry);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto row = rpc_blackhole_details(entry.value, std::move(*identity));
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return dict_answer::Blackholes{std::move(rows)};
}

RpcResult<RpcDictAnswer> rpc_path_rows(RpcValue& value) {
  auto* items = std::get_if<RpcValue::Array>(&value.v);
  if (items == nullptr) return std::unexpected(rpc_answer_error("expected path table list"));
  auto rows = rpc_rows<DictPathRow>(*items, [](RpcValue& item, size_t) { return rpc_path_row(item); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return dict_answer::PathRows{std::move(*rows)};
}

RpcResult<RpcDictAnswer> rpc_rate_rows(RpcValue& value) {
  auto* items = std::get_if<RpcValue::Array>(&value.v);
  if (items == nullptr) return std::unexpected(rpc_answer_error("expected rate table list"));
  auto rows = rpc_rows<DictRateRow>(*items, [](RpcValue& item, size_t) { return rpc_rate_row(item); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return dict_answer::RateRows{std::move(*rows)};
}

RpcResult<RpcDictAnswer> rpc_optional_answer(RpcValue& value, Shape shape) {
  const bool nil = value.kind() == RpcValue::Kind::Nil;
  switch (shape) {
    case Shape::OptionalText:
      if (nil) return dict_answer::OptionalText{};
      if (auto text = rpc_take_text(&value)) return dict_answer::OptionalText{std::move(*text)};
      return std::unexpected(rpc_answer_error("expected optional string"));
    case Shape::OptionalHash:
      if (nil) return dict_answer::OptionalHash{};
      if (auto bytes = rpc_take_bytes(&value)) return dict_answer::OptionalHash{std::move(*bytes)};
      return std::unexpected(rpc_answer_error("expected optional bytes"));
    default:
      if (nil) return dict_answer::OptionalFloat{};
      if (auto n = rpc_number(&value)) return dict_answer::OptionalFloat{*n};
      return std::unexpected(rpc_answer_error("expected optional float"));
  }
}

RpcResult<RpcDictAnswer> rpc_shaped_answer(RpcValue& value, Shape shape) {
  switch (shape) {
    case Shape::PathRows:
      return rpc_path_rows(value);
    case Shape::InterfaceStats:
      return rpc_interface_stats(value);
    case Shape::RateRows:
      return rpc_rate_rows(value);
    case Shape::OptionalText:
    case Shape::OptionalHash:
    case Shape::OptionalFloat:
      return rpc_optional_answer(value, shape);
    case Shape::Integer: {
      auto n = rpc_integer_answer(value, std::nullopt);
      if (!n) return std::unexpected(std::move(n.error()));
      return dict_answer::Integer{*n};
    }
    case Shape::Flag: {
      auto n = rpc_integer_answer(value, 0);
      if (!n) return std::unexpected(std::move(n.error()));
      return dict_answer::Flag{*n != 0};
    }
    case Shape::Blackholes:
      return rpc_blackholes(value);
    case Shape::Done:
      break;
  }
  return dict_answer::Done{};
}

// A list of rows read one item at a time, so that a long table never exists as a whole
// value. The outcome is that of reading the whole list first: a read failure anywhere wins
// over a row's shape failure.
template <typename Row, typename ReadRow>
RpcResult<std::vector<Row>> rpc_streamed_rows(base::ByteSpan payload, size_t pos, uint64_t count,
                                              ReadRow read_row) {
  std::vector<Row> rows;
  rows.reserve(std::min<uint64_t>(count, 1024));
  std::optional<RpcError> shape_error;
  for (uint64_t i = 0; i < count; ++i) {
    auto item = read_rpc_value(payload, pos, 1);
    if (!item) return std::unexpected(std::move(item.error()));
    if (shape_error) continue;
    auto row = read_row(*item);
    if (!row) {
      shape_error = std::move(row.error());
    } else {
      rows.push_back(std::move(*row));
    }
  }
  if (shape_error) return std::unexpected(std::move(*shape_error));
  return rows;
}

// Path and rate tables, the long answers, when the payload is a list.
std::optional<RpcResult<RpcDictAnswer>> rpc_streamed_table(base::ByteSpan payload, Shape shape) {
  if (shape != Shape::PathRows && shape != Shape::RateRows) return std::nullopt;
  size_t pos = 0;
  auto count = read_rpc_array_header(payload, pos);
  if (!count) return std::nullopt;
  if (shape == Shape::PathRows) {
    auto rows = rpc_streamed_rows<DictPathRow>(payload, pos, *count, rpc_path_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return dict_answer::PathRows{std::move(*rows)};
  }
  auto rows = rpc_streamed_rows<DictRateRow>(payload, pos, *count, rpc_rate_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return dict_answer::RateRows{std::move(*rows)};
}

}  // namespace

std::expected<RpcDictAnswer, RpcError> decode_dict_answer(const RpcDictRequest& sent, base::ByteSpan payload) {
  const Shape shape = kDictOps[sent.index()].shape;
  if (auto streamed = rpc_streamed_table(payload, shape)) return std::move(*streamed);
  size_t pos = 0;
  auto value = read_rpc_value(payload, pos, 0);
  if (!value) return std::unexpected(std::move(value.error()));
  return rpc_shaped_answer(*value, shape);
}

}  // namespace rns::runtime
