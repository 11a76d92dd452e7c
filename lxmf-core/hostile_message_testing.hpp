#pragma once
// Packed messages whose few bytes cost a careless decoder far more: millions of one-byte items
// (each one an object of its own once decoded) and containers that claim 2^32 - 1 items. For
// the tests and benchmarks of decoding budgets.
//
//   const auto packed = lxmf::testing::packed_with_payload(lxmf::testing::payload_with_field(1, nils));

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace lxmf::testing {

// 1700000000.25 as a float64.
inline base::ByteVec timestamp_bytes() { return {0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0x10, 0x00, 0x00}; }

// A head with a 32-bit count or length: array, map, bin.
inline base::ByteVec container32(uint8_t marker, uint32_t count) {
  return {marker, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

// An array of `count` nils.
inline base::ByteVec nil_array(uint32_t count) {
  base::ByteVec out = container32(0xDD, count);
  out.resize(out.size() + count, 0xC0);
  return out;
}

// A map of `pairs` nil keys to nil values.
inline base::ByteVec nil_map(uint32_t pairs) {
  base::ByteVec out = container32(0xDF, pairs);
  out.resize(out.size() + 2 * size_t{pairs}, 0xC0);
  return out;
}

// [timestamp, "", content, {key: value}], `value` given encoded.
inline base::ByteVec payload_with_field(uint8_t key, base::ByteSpan value, const std::string& content = "") {
  base::ByteVec out = {0x94};
  base::append(out, timestamp_bytes());
  out.insert(out.end(), {0xC4, 0x00});
  base::append(out, container32(0xC6, static_cast<uint32_t>(content.size())));  // bin 32: marker, length
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), {0x81, key});
  base::append(out, value);
  return out;
}

// The message's four elements and then `extra` nils, in one array.
inline base::ByteVec payload_with_trailing_nils(uint32_t extra) {
  base::ByteVec out = container32(0xDD, 4 + extra);
  base::append(out, timestamp_bytes());
  out.insert(out.end(), {0xC4, 0x00, 0xC4, 0x00, 0x80});
  out.resize(out.size() + extra, 0xC0);
  return out;
}

// The 96-byte head (fixed hashes, a zero signature), then `payload`.
inline base::ByteVec packed_with_payload(base::ByteSpan payload) {
  base::ByteVec out(16, 0xD1);
  out.resize(32, 0x51);
  out.resize(96, 0);
  base::append(out, payload);
  return out;
}

}  // namespace lxmf::testing
