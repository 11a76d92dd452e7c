#pragma once
// A reader of the routing files in the form their writers produce, straight from the bytes:
// arrays, float64, unsigned integers, str, nil, booleans and byte strings (arrays of small
// integers, or bin). The generic readers first build msgpack objects for every byte of every
// blob, which made loading a large table slow. Anything else, and any damage, ends the read
// (`ok()` turns false) without saying why: the caller then decodes the same bytes with the
// generic reader, which accepts the other forms and gives the errors their texts. So a plain
// read may only accept what the generic reader accepts, with the same result.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace rns::transport {

class PlainRecordReader {
 public:
  explicit PlainRecordReader(base::ByteSpan data) : data_(data) {}

  // False once a read met anything outside the plain form; every later read fails too.
  bool ok() const { return ok_; }
  // Bytes left; every element takes at least one, so a count above it is damage.
  size_t remaining() const { return data_.size() - pos_; }

  // An array header: its element count, at most remaining().
  std::optional<size_t> array();
  // A float64.
  std::optional<double> f64();
  // An unsigned integer in any width, at most `max`.
  std::optional<uint64_t> uint(uint64_t max = UINT64_MAX);
  std::optional<bool> flag();
  // Consumes a nil when one comes next.
  bool skip_nil();
  // A byte string: an array of integers 0-255 or a bin.
  std::optional<base::ByteVec> bytes();
  // Nil as nothing, else a byte string.
  std::optional<std::optional<base::ByteVec>> optional_bytes();
  // Nil as nothing, else a str of valid UTF-8.
  std::optional<std::optional<std::string>> optional_text();
  // Nil as nothing, else a float64.
  std::optional<std::optional<double>> optional_f64();

 private:
  bool fail();
  // The next `n` bytes, or nothing when fewer are left.
  const uint8_t* take(size_t n);
  std::optional<uint64_t> big_endian(size_t n);
  // The length following a marker with `width` length bytes.
  std::optional<size_t> length(size_t width);

  base::ByteSpan data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A table [entries, version] in the written form, each entry read by `read_entry`
// (PlainRecordReader& -> optional<entry>), none taking fewer than `entry_min_bytes`;
// nothing for any other form.
template <typename Table, typename ReadEntry>
std::optional<Table> decode_plain_table(base::ByteSpan data, size_t entry_min_bytes, ReadEntry read_entry) {
  PlainRecordReader in(data);
  const auto fields = in.array();
  const auto count = in.array();
  if (fields != 2 || !count) return std::nullopt;
  Table table;
  table.entries.reserve(std::min(*count, in.remaining() / entry_min_bytes));
  for (size_t i = 0; i < *count; ++i) {
    auto entry = read_entry(in);
    if (!entry) return std::nullopt;
    table.entries.push_back(std::move(*entry));
  }
  const auto version = in.uint(0xFFFF'FFFF);
  if (!version) return std::nullopt;
  table.version = static_cast<uint32_t>(*version);
  return table;
}

}  // namespace rns::transport
