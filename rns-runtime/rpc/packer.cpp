/*
 * Writes MessagePack values one after another into a single buffer, picking the shortest code that
 * holds each integer or length. Strings, arrays and maps share one header routine, and multi-byte
 * numbers go through one big-endian writer. A value that is too large sets the error, which
 * finish() returns in place of the buffer.
 */
#include "rns-runtime/rpc/packer.hpp"

#include <bit>
#include <string>

namespace rns::runtime {

// Keeps the first failure; later ones do not replace it.
void RpcPacker::fail(std::string_view text) {
  if (!error_) error_ = RpcError::serialization(std::string(text));
}

// Highest byte first: 300 in 2 bytes is shifted by 8 and then 0, giving 0x01 0x2C.
void RpcPacker::be(uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(value >> shift));
}

// RpcInt is wider than 64 bits, so the limits can be compared directly. 127 takes one byte, 128
// becomes 0xCC 0x80.
void RpcPacker::integer(RpcInt value) {
  if (value >= 0) {
    if (value < 128) return out_.push_back(static_cast<uint8_t>(value));
    if (value < 256) return out_.push_back(0xCC), be(static_cast<uint64_t>(value), 1);
    if (value < 65536) return out_.push_back(0xCD), be(static_cast<uint64_t>(value), 2);
    if (value < (RpcInt{1} << 32)) return out_.push_back(0xCE), be(static_cast<uint64_t>(value), 4);
    if (value < (RpcInt{1} << 64)) return out_.push_back(0xCF), be(static_cast<uint64_t>(value), 8);
    return fail("huge unsigned int");
  }
  // -33 gives a low byte of 0xDF and is written as 0xD0 0xDF; -32 fits the one-byte form 0xE0.
  const auto raw = static_cast<uint64_t>(static_cast<int64_t>(value));  // two's complement, when in range
  if (value >= -32) return out_.push_back(static_cast<uint8_t>(raw));
  if (value >= -128) return out_.push_back(0xD0), be(raw, 1);
  if (value >= -32768) return out_.push_back(0xD1), be(raw, 2);
  if (value >= -(RpcInt{1} << 31)) return out_.push_back(0xD2), be(raw, 4);
  if (value >= -(RpcInt{1} << 63)) return out_.push_back(0xD3), be(raw, 8);
  fail("huge signed int");
}

void RpcPacker::real(double value) {
  out_.push_back(0xCB);
  be(std::bit_cast<uint64_t>(value), 8);
}

// Lengths of Bytes, Text, Array and Map: a fix form when the kind has one, then 8, 16 or 32 bits.
void RpcPacker::header(size_t length, uint8_t fix_base, size_t fix_limit, uint8_t code8, uint8_t code16,
                       uint8_t code32, std::string_view huge) {
  // A limit of 0 turns the fix form off, as for byte strings. A zero code8 skips the 8-bit form,
  // so an array of 16 items goes straight to 0xDC 0x00 0x10.
  if (length < fix_limit) return out_.push_back(static_cast<uint8_t>(fix_base | length));
  if (code8 != 0 && length < 256) return out_.push_back(code8), be(length, 1);
  if (length < 65536) return out_.push_back(code16), be(length, 2);
  if (length <= 0xFFFF'FFFFu) return out_.push_back(code32), be(length, 4);
  fail(huge);
}

void RpcPacker::bytes(base::ByteSpan value) {
  header(value.size(), 0, 0, 0xC4, 0xC5, 0xC6, "huge binary string");
  // After a failed header the content, over 4 GiB, is not copied.
  if (!error_) base::append(out_, value);
}

void RpcPacker::text(std::string_view value) {
  header(value.size(), 0xA0, 32, 0xD9, 0xDA, 0xDB, "huge string");
  if (!error_) base::append(out_, base::as_span(value));
}

void RpcPacker::array(size_t count) { header(count, 0x90, 16, 0, 0xDC, 0xDD, "huge array"); }

void RpcPacker::map(size_t count) { header(count, 0x80, 16, 0, 0xDE, 0xDF, "huge map"); }

std::expected<base::ByteVec, RpcError> RpcPacker::finish() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace rns::runtime
