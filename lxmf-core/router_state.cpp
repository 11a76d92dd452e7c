/*
 * Turns the router's five persisted collections into MessagePack bytes and back, one file for
 * each. A save encodes all of them before it writes the first; a load reads them in the same order
 * and applies expiry after the last. Decoding goes from single fields to records to whole maps or
 * lists, and the first bad element fails its file, so a file is taken whole or not at all. A file
 * that does not exist gives an empty collection, while one that cannot be decoded gives an
 * invalid-data error with the reader's text.
 */
#include "lxmf-core/router_state.hpp"

#include <system_error>

#include "base/file.hpp"
#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"
#include "lxmf-core/message.hpp"

namespace lxmf {
namespace {

using base::RecordError;

// The order is part of the file format: it gives each field its place in the array form, and the
// readers below pick fields by these indexes. The encoders must write in the same order.
constexpr base::RecordField kRouterStateCostFields[] = {{"cost"}, {"recorded_at"}};
constexpr base::RecordLayout kRouterStateCostLayout{"StampCostEntry", kRouterStateCostFields};
constexpr base::RecordField kRouterStateTicketFields[] = {
    {"token"}, {"destination_hash"}, {"expires"}, {"used"}};
constexpr base::RecordLayout kRouterStateTicketLayout{"Ticket", kRouterStateTicketFields};

// The fields of a record given as an array or a map; every field is required here, and a bin
// is not a record.
std::expected<std::vector<msgpack::object>, RecordError> router_state_record(const msgpack::object& value,
                                                                             const base::RecordLayout& layout) {
  if (value.type == msgpack::type::BIN) {
    return std::unexpected(base::invalid_type_error(value, "struct " + std::string(layout.name)));
  }
  // The result follows the layout's order, not the input's: a map that holds `recorded_at` before
  // `cost` still gives the cost at index 0.
  auto fields = base::read_record_fields(value, layout);
  if (!fields) return std::unexpected(fields.error());
  // Copying a msgpack object is shallow: arrays and strings still point into the parsed value,
  // which has to outlive this vector.
  std::vector<msgpack::object> out;
  out.reserve(fields->size());
  for (const auto& field : *fields) out.push_back(*field);  // Required: always present
  return out;
}

std::expected<StampCostEntry, RecordError> router_state_cost(const msgpack::object& value) {
  auto fields = router_state_record(value, kRouterStateCostLayout);
  if (!fields) return std::unexpected(fields.error());
  // The bound makes the cast below lossless: a cost of 300 is refused instead of wrapping to 44.
  auto cost = base::read_uint_at_most((*fields)[0], 255, "u8");
  if (!cost) return std::unexpected(cost.error());
  auto recorded_at = base::read_f64((*fields)[1]);
  if (!recorded_at) return std::unexpected(recorded_at.error());
  return StampCostEntry{static_cast<uint8_t>(*cost), *recorded_at};
}

std::expected<Ticket, RecordError> router_state_ticket(const msgpack::object& value) {
  auto fields = router_state_record(value, kRouterStateTicketLayout);
  if (!fields) return std::unexpected(fields.error());
  auto token = base::read_leading_bytes<16>((*fields)[0]);
  if (!token) return std::unexpected(token.error());
  auto destination = base::read_leading_bytes<16>((*fields)[1]);
  if (!destination) return std::unexpected(destination.error());
  auto expires = base::read_f64((*fields)[2]);
  if (!expires) return std::unexpected(expires.error());
  auto used = base::read_flag((*fields)[3]);
  if (!used) return std::unexpected(used.error());
  return Ticket{*token, *destination, *expires, *used};
}

// Reads a map of hash keys; a repeated key replaces the earlier entry.
template <typename Map, typename ReadValue>
std::expected<Map, RecordError> router_state_hash_map(base::ByteSpan data, ReadValue read_value) {
  // Taken from the map type: 16 bytes for stamp costs, 32 for the timestamp maps.
  constexpr size_t kKeySize = std::tuple_size_v<typename Map::key_type>;
  auto decoded = base::DecodedValue::parse(data, kLxmfMaxDepth);
  if (!decoded) return std::unexpected(decoded.error());
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::MAP) return std::unexpected(base::invalid_type_error(root, "a map"));
  Map out;
  for (const auto& kv : std::span(root.via.map.ptr, root.via.map.size)) {
    // A longer key is cut to its front, so two long keys with equal fronts fall on one entry; a
    // shorter key fails the file.
    auto key = base::read_leading_bytes<kKeySize>(kv.key);
    if (!key) return std::unexpected(key.error());
    auto value = read_value(kv.val);
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(*key, *value);
  }
  return out;
}

// Reads a whole file; nothing when it does not exist.
std::expected<std::optional<base::ByteVec>, base::IoError> router_state_read(const std::filesystem::path& path) {
  // Maps of hashes to a time or a ticket, trimmed by age rather than by count.
  constexpr size_t kMaxRouterStateFileSize = size_t{256} << 20;
  auto bytes = base::read_own_file(path, kMaxRouterStateFileSize);
  if (bytes) return std::optional(std::move(*bytes));
  // Only this kind may pass as "nothing". If another read error did, the collection would look
  // empty and the next save would write that over the real file.
  if (bytes.error().kind == base::IoError::Kind::NotFound) return std::nullopt;
  return std::unexpected(bytes.error());
}

// Reads and decodes one file into `target`, which a missing file empties.
template <typename T, typename Decode>
std::expected<void, base::IoError> router_state_load_file(const std::filesystem::path& path, T& target,
                                                          Decode decode) {
  auto bytes = router_state_read(path);
  if (!bytes) return std::unexpected(bytes.error());
  // A file of zero bytes is not a missing one: it goes to the decoder, which refuses it.
  if (!*bytes) {
    target = T{};
    return {};
  }
  auto decoded = decode(**bytes);
  if (!decoded) return std::unexpected(base::IoError::invalid_data(decoded.error().text));
  // Assigned only after the whole file decoded, so a damaged file leaves the target as it was.
  target = std::move(*decoded);
  return {};
}

// The grace of 432,000 seconds is 5 days: a ticket that expired 4 days ago stays, one that expired
// exactly 5 days ago goes, and a used one goes whatever its time. Issued tickets and both
// timestamp maps are not trimmed here.
void router_state_expire(RouterState& state, double now) {
  // Written as negated comparisons so that a NaN time removes its entry.
  std::erase_if(state.available_tickets,
                [now](const Ticket& t) { return t.used || !(t.expires + kTicketGraceSeconds > now); });
  // A cost recorded in the future has a negative age and is kept.
  std::erase_if(state.outbound_stamp_costs,
                [now](const auto& kv) { return !(now - kv.second.recorded_at < kStampCostExpirySeconds); });
}

}  // namespace

base::ByteVec encode_outbound_stamp_costs(const StampCostMap& costs) {
  base::RecordWriter w;
  // An empty table still gets its map header; without it the file would hold zero bytes and fail
  // to load.
  w.map(costs.size());
  for (const auto& [hash, entry] : costs) w.bytes(hash).array(2).u64(entry.cost).f64(entry.recorded_at);
  return w.take();
}

base::ByteVec encode_available_tickets(const std::vector<Ticket>& tickets) {
  base::RecordWriter w;
  w.array(tickets.size());
  // The 4 must equal the number of values chained after it, or the reader would take the next
  // ticket's bytes for this one's.
  for (const auto& t : tickets) w.array(4).bytes(t.token).bytes(t.destination_hash).f64(t.expires).boolean(t.used);
  return w.take();
}

base::ByteVec encode_timestamp_map(const TimestampMap& map) {
  base::RecordWriter w;
  w.map(map.size());
  // The map is unordered, so two saves of equal tables may list their entries in different orders.
  for (const auto& [hash, time] : map) w.bytes(hash).f64(time);
  return w.take();
}

std::expected<StampCostMap, RecordError> decode_outbound_stamp_costs(base::ByteSpan data) {
  return router_state_hash_map<StampCostMap>(data, router_state_cost);
}

std::expected<std::vector<Ticket>, RecordError> decode_available_tickets(base::ByteSpan data) {
  auto decoded = base::DecodedValue::parse(data, kLxmfMaxDepth);
  if (!decoded) return std::unexpected(decoded.error());
  const msgpack::object& root = decoded->root();
  std::vector<Ticket> out;
  // An empty bin is taken as an empty list; a bin with content falls through to the array reader
  // and is refused.
  if (root.type == msgpack::type::BIN && root.via.bin.size == 0) return out;
  auto items = base::read_array(root);
  if (!items) return std::unexpected(items.error());
  out.reserve(items->size());  // each element took at least one input byte
  for (const auto& item : *items) {
    auto ticket = router_state_ticket(item);
    if (!ticket) return std::unexpected(ticket.error());
    out.push_back(*ticket);
  }
  return out;
}

std::expected<TimestampMap, RecordError> decode_timestamp_map(base::ByteSpan data) {
  return router_state_hash_map<TimestampMap>(data, base::read_f64);
}

// Keeps "no file" apart from "empty map" for its callers; the router load below treats both as
// empty.
std::expected<std::optional<TimestampMap>, base::IoError> load_timestamp_map(const std::filesystem::path& path) {
  auto bytes = router_state_read(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto decoded = decode_timestamp_map(**bytes);
  if (!decoded) return std::unexpected(base::IoError::invalid_data(decoded.error().text));
  return std::optional(std::move(*decoded));
}

std::expected<void, base::IoError> load_router_state(RouterState& state, const std::filesystem::path& dir,
                                                     const base::Clock& clock) {
  auto costs = router_state_load_file(dir / kStampCostsFile, state.outbound_stamp_costs, decode_outbound_stamp_costs);
  if (!costs) return costs;
  auto tickets = router_state_load_file(dir / kTicketsFile, state.available_tickets, decode_available_tickets);
  if (!tickets) return tickets;
  // The pairs hold pointers so that the loop fills the fields of `state` itself, not copies.
  for (auto [name, target] : {std::pair{kLocalDeliveriesFile, &state.local_deliveries},
                              std::pair{kLocallyProcessedFile, &state.locally_processed}}) {
    auto map = load_timestamp_map(dir / name);
    if (!map) return std::unexpected(map.error());
    *target = *map ? std::move(**map) : TimestampMap{};
  }
  auto issued = router_state_load_file(dir / kIssuedTicketsFile, state.issued_tickets, decode_available_tickets);
  if (!issued) return issued;
  // Reached only when no file failed, so after a failed load the replaced collections still hold
  // their expired entries.
  router_state_expire(state, clock.now_timestamp());
  return {};
}

std::expected<void, base::IoError> save_router_record_map(const std::filesystem::path& dir, std::string_view name,
                                                          base::ByteSpan bytes) {
  std::error_code ec;
  // The error-code form does not throw, and a directory that already exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  return base::write_private_file(dir / name, bytes);
}

std::expected<void, base::IoError> save_router_state(const RouterState& state, const std::filesystem::path& dir) {
  // Everything is encoded before the first write. The files are then replaced one by one: if the
  // third write fails, the first two are new and the other three as they were.
  const std::pair<std::string_view, base::ByteVec> files[] = {
      {kStampCostsFile, encode_outbound_stamp_costs(state.outbound_stamp_costs)},
      {kTicketsFile, encode_available_tickets(state.available_tickets)},
      {kLocalDeliveriesFile, encode_timestamp_map(state.local_deliveries)},
      {kLocallyProcessedFile, encode_timestamp_map(state.locally_processed)},
      {kIssuedTicketsFile, encode_available_tickets(state.issued_tickets)},
  };
  for (const auto& [name, bytes] : files) {
    auto written = save_router_record_map(dir, name, bytes);
    if (!written) return written;
  }
  return {};
}

}  // namespace lxmf
