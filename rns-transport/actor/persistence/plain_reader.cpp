/*
 * Decodes msgpack by moving one cursor over the bytes: a typed read takes a marker byte, picks the
 * form from it and then takes the payload. Bounds are checked in take() and length(), and a
 * mismatch goes through fail(), which makes later reads fail as well. The optional_ readers try
 * skip_nil() first, which leaves the cursor alone when no nil is there.
 */
#include "rns-transport/actor/persistence/plain_reader.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

#include "base/text/utf8.hpp"

namespace rns::transport {

bool PlainRecordReader::fail() {
  ok_ = false;
  return false;
}

const uint8_t* PlainRecordReader::take(size_t n) {
  // Compared with what is left, not as pos_ + n, which could overflow for a huge n.
  if (!ok_ || n > remaining()) {
    fail();
    return nullptr;
  }
  const uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

std::optional<uint64_t> PlainRecordReader::big_endian(size_t n) {
  const uint8_t* p = take(n);
  if (p == nullptr) return std::nullopt;
  uint64_t value = 0;
  // Bytes 01 2C give 1 * 256 + 44 = 300. Callers ask for at most 8 bytes, all that the value can
  // hold.
  for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

std::optional<size_t> PlainRecordReader::length(size_t width) {
  auto n = big_endian(width);
  // Checked before anyone allocates: a damaged four-byte length can claim almost 4 GiB. It also
  // lets bytes() use the result without another check.
  if (!n || *n > remaining()) {
    fail();
    return std::nullopt;
  }
  return static_cast<size_t>(*n);
}

std::optional<size_t> PlainRecordReader::array() {
  const uint8_t* marker = take(1);
  if (marker == nullptr) return std::nullopt;
  if ((*marker & 0xF0) == 0x90) {
    const size_t count = *marker & 0x0Fu;
    // 0x93 says three elements; with only two bytes left it falls through to fail().
    if (count <= remaining()) return count;
  } else if (*marker == 0xDC || *marker == 0xDD) {
    return length(*marker == 0xDC ? 2 : 4);
  }
  fail();
  return std::nullopt;
}

std::optional<double> PlainRecordReader::f64() {
  const uint8_t* marker = take(1);
  if (marker == nullptr) return std::nullopt;
  if (*marker != 0xCB) {
    fail();
    return std::nullopt;
  }
  auto bits = big_endian(8);
  if (!bits) return std::nullopt;
  return std::bit_cast<double>(*bits);
}

std::optional<uint64_t> PlainRecordReader::uint(uint64_t max) {
  const uint8_t* marker = take(1);
  if (marker == nullptr) return std::nullopt;
  std::optional<uint64_t> value;
  if (*marker < 0x80) {
    value = *marker;
  } else if (*marker >= 0xCC && *marker <= 0xCF) {
    // Markers CC to CF mean 1, 2, 4 or 8 bytes: CE gives 1 << 2 = 4. A number written wider than
    // needed is accepted, so CD 00 05 reads as 5.
    value = big_endian(size_t{1} << (*marker - 0xCC));
  }
  if (!value || *value > max) {
    fail();
    return std::nullopt;
  }
  return value;
}

std::optional<bool> PlainRecordReader::flag() {
  const uint8_t* marker = take(1);
  if (marker == nullptr) return std::nullopt;
  if (*marker == 0xC2 || *marker == 0xC3) return *marker == 0xC3;
  fail();
  return std::nullopt;
}

bool PlainRecordReader::skip_nil() {
  // Finding no nil is not damage: ok_ stays as it is and the caller reads a value from the same
  // place.
  if (!ok_ || remaining() == 0 || data_[pos_] != 0xC0) return false;
  ++pos_;
  return true;
}

std::optional<base::ByteVec> PlainRecordReader::bytes() {
  // Only peeks at the marker, since array() must still find it when this is not a bin.
  if (ok_ && remaining() > 0 && data_[pos_] >= 0xC4 && data_[pos_] <= 0xC6) {
    const size_t width = size_t{1} << (data_[pos_] - 0xC4);
    ++pos_;
    auto n = length(width);
    if (!n) return std::nullopt;
    const uint8_t* p = take(*n);
    return base::ByteVec(p, p + *n);
  }
  auto count = array();
  if (!count) return std::nullopt;
  base::ByteVec out(*count);
  const uint8_t* p = data_.data() + pos_;
  // The usual case: every byte a positive fixint, so the elements are the bytes themselves.
  if (std::all_of(p, p + *count, [](uint8_t b) { return b < 0x80; })) {
    std::copy(p, p + *count, out.begin());
    pos_ += *count;
    return out;
  }
  // Otherwise each byte is a fixint or a uint8 (0xCC and the byte); wider integers holding a
  // byte are rare enough to go through uint().
  for (uint8_t& b : out) {
    // For 92 05 CC F0 the scan above stops at CC; this loop reads 05 as it is and CC F0 as 240. A
    // CC with nothing after it goes to uint(), which fails.
    const uint8_t marker = remaining() > 0 ? data_[pos_] : 0xFF;  // 0xFF: uint() refuses the end
    if (marker < 0x80) {
      b = marker;
      ++pos_;
    } else if (marker == 0xCC && remaining() >= 2) {
      b = data_[pos_ + 1];
      pos_ += 2;
    } else {
      auto value = uint(0xFF);
      if (!value) return std::nullopt;
      b = static_cast<uint8_t>(*value);
    }
  }
  return out;
}

std::optional<std::optional<base::ByteVec>> PlainRecordReader::optional_bytes() {
  // The outer optional tells whether the read worked, the inner one whether there was a value: nil
  // is a success holding nothing.
  if (skip_nil()) return std::optional<base::ByteVec>();
  auto value = bytes();
  if (!value) return std::nullopt;
  return std::optional(std::move(*value));
}

std::optional<std::optional<std::string>> PlainRecordReader::optional_text() {
  if (skip_nil()) return std::optional<std::string>();
  const uint8_t* marker = take(1);
  if (marker == nullptr) return std::nullopt;
  std::optional<size_t> n;
  if ((*marker & 0xE0) == 0xA0) {
    // A4 is a str of 4 bytes. This short length is not yet checked against the bytes left; take()
    // does that.
    n = *marker & 0x1Fu;
  } else if (*marker >= 0xD9 && *marker <= 0xDB) {
    n = length(size_t{1} << (*marker - 0xD9));
  }
  if (!n) {
    fail();
    return std::nullopt;
  }
  const uint8_t* p = take(*n);
  if (p == nullptr) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(p), *n);
  // Invalid text ends the plain read, leaving the verdict to the generic reader.
  if (!base::is_valid_utf8(text)) {
    fail();
    return std::nullopt;
  }
  return std::optional(std::move(text));
}

std::optional<std::optional<double>> PlainRecordReader::optional_f64() {
  if (skip_nil()) return std::optional<double>();
  auto value = f64();
  if (!value) return std::nullopt;
  return std::optional(*value);
}

}  // namespace rns::transport
