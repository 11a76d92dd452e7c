// Readers of other nodes' announce data: any bytes give a value or nothing, never a fault.

#include <cmath>
#include <limits>

#include "base/msgpack/reader.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/message.hpp"

namespace lxmf {
namespace {

// A negative integer or float counts as 0 in these unsigned fields.
std::optional<uint64_t> pn_unsigned(const msgpack::object& value, uint64_t max) {
  // Floats are cut towards zero, so 1700000000.5 reads as 1700000000. A boolean, nil, string or
  // container gives nothing, which makes the caller refuse the whole announce.
  switch (value.type) {
    case msgpack::type::POSITIVE_INTEGER:
      return value.via.u64;
    case msgpack::type::NEGATIVE_INTEGER:
      return 0;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: {
      const double f = value.via.f64;
      // NaN compares false with everything, so it needs its own test or it would slip through to
      // the cast below.
      if (std::isnan(f) || f <= 0.0) return 0;
      // As doubles, the two maxima in use round up to 2^63 and 2^64. What gets past this test is
      // therefore below that power of two and fits the cast, which would be undefined for a float
      // like 1e30.
      if (f >= static_cast<double>(max)) return max;
      return static_cast<uint64_t>(f);
    }
    default:
      return std::nullopt;
  }
}

// Keeps the low eight bits of any integer: 300 gives 44 and -1 gives 255. A float is refused here,
// unlike in pn_unsigned.
std::optional<uint8_t> pn_low_byte(const msgpack::object& value) {
  if (value.type == msgpack::type::POSITIVE_INTEGER) return static_cast<uint8_t>(value.via.u64);
  if (value.type == msgpack::type::NEGATIVE_INTEGER) return static_cast<uint8_t>(value.via.i64);
  return std::nullopt;
}

bool pn_read_costs(const msgpack::object& value, PropagationAnnounce& out) {
  if (value.type != msgpack::type::ARRAY || value.via.array.size < 3) return false;
  auto stamp = pn_low_byte(value.via.array.ptr[0]);
  auto second = pn_low_byte(value.via.array.ptr[1]);
  auto peering = pn_low_byte(value.via.array.ptr[2]);
  // Nothing is written until all three have been read, so a refused list leaves `out` as it was.
  // Elements after the third are ignored.
  if (!stamp || !second || !peering) return false;
  out.stamp_cost = *stamp;
  out.second_cost = *second;
  out.peering_cost = *peering;
  return true;
}

void pn_read_metadata(const msgpack::object& value, PropagationAnnounce& out) {
  // Metadata cannot fail the announce: another type leaves the map empty, and an entry with an
  // unusable key or value is skipped alone.
  if (value.type != msgpack::type::MAP) return;
  for (uint32_t i = 0; i < value.via.map.size; ++i) {
    const msgpack::object_kv& entry = value.via.map.ptr[i];
    if (entry.key.type != msgpack::type::POSITIVE_INTEGER) continue;
    if (entry.val.type != msgpack::type::BIN && entry.val.type != msgpack::type::STR) continue;
    const ByteSpan bytes = base::string_or_binary_bytes(entry.val);
    // The key is cut to its low byte, so 300 is stored under 0x2C, and of keys that end up equal
    // the last one wins. The bytes are copied because `decoded` in the caller ends before the
    // result is used.
    out.metadata.insert_or_assign(static_cast<uint8_t>(entry.key.via.u64), ByteVec(bytes.begin(), bytes.end()));
  }
}

}  // namespace

// Element 0 is not looked at and elements after the seventh are ignored.
std::optional<PropagationAnnounce> parse_pn_announce_app_data(ByteSpan app_data) {
  auto decoded = base::DecodedValue::parse(app_data, kLxmfMaxDepth);
  if (!decoded) return std::nullopt;
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 7) return std::nullopt;
  const msgpack::object* items = root.via.array.ptr;
  PropagationAnnounce out;
  // The timebase saturates at the signed 64-bit maximum, the limits at the unsigned one.
  auto timebase = pn_unsigned(items[1], std::numeric_limits<int64_t>::max());
  auto transfer_limit = pn_unsigned(items[3], std::numeric_limits<uint64_t>::max());
  auto sync_limit = pn_unsigned(items[4], std::numeric_limits<uint64_t>::max());
  // The dereferences below rely on this test.
  if (!timebase || items[2].type != msgpack::type::BOOLEAN || !transfer_limit || !sync_limit) return std::nullopt;
  if (!pn_read_costs(items[5], out)) return std::nullopt;
  out.timebase = *timebase;
  out.node_state = items[2].via.boolean;
  out.transfer_limit = *transfer_limit;
  out.sync_limit = *sync_limit;
  pn_read_metadata(items[6], out);
  return out;
}

// Gives 0 when there is no list at element 2, 1 when the list lacks the integer 0, and 2 when it
// holds it: [1, 0] gives 2, an empty list gives 1.
uint8_t check_msgpack_app_data(ByteSpan app_data) {
  auto decoded = base::DecodedValue::parse(app_data, kLxmfMaxDepth);
  if (!decoded) return 0;
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 3) return 0;
  const msgpack::object& methods = root.via.array.ptr[2];
  if (methods.type != msgpack::type::ARRAY) return 0;
  for (uint32_t i = 0; i < methods.via.array.size; ++i) {
    const msgpack::object& item = methods.via.array.ptr[i];
    if (item.type == msgpack::type::POSITIVE_INTEGER && item.via.u64 == 0) return 2;
  }
  return 1;
}

}  // namespace lxmf
