#pragma once
// What the byte-stuffed framings (HDLC, KISS) share when reading: finding the delimiter and
// undoing the escapes.

#include "base/bytes.hpp"

#include <cstdint>
#include <cstring>
#include <span>

namespace rns::iface {

// The first `byte` in [from, end), or nullptr.
inline const uint8_t* find_byte(const uint8_t* from, const uint8_t* end, uint8_t byte) {
  return static_cast<const uint8_t*>(std::memchr(from, byte, static_cast<size_t>(end - from)));
}

// The size of `escaped` with its escapes undone. `unescaped(next)` is the byte that `escape`
// followed by `next` stands for, or -1: such a pair, and an escape at the very end, pass
// unchanged.
template <typename Unescaped>
size_t unescaped_size(base::ByteSpan escaped, uint8_t escape, Unescaped unescaped) {
  const uint8_t* const begin = escaped.data();
  const uint8_t* const end = begin + escaped.size();
  // Sizing visits the escapes only.
  size_t size = escaped.size();
  for (const uint8_t* at = find_byte(begin, end, escape); at && at + 1 < end; at = find_byte(at + 2, end, escape)) {
    if (unescaped(at[1]) >= 0) --size;
  }
  return size;
}

// Writes `escaped` with its escapes undone to `out`, which holds unescaped_size bytes.
template <typename Unescaped>
void unescape_to(base::ByteSpan escaped, uint8_t escape, Unescaped unescaped, uint8_t* out) {
  const uint8_t* const end = escaped.data() + escaped.size();
  const uint8_t* run = escaped.data();
  auto copy = [&](const uint8_t* from, const uint8_t* to) {
    if (from == to) return;
    std::memcpy(out, from, static_cast<size_t>(to - from));
    out += to - from;
  };
  while (const uint8_t* at = find_byte(run, end, escape)) {
    copy(run, at);
    if (at + 1 == end) {
      run = at;  // a trailing escape stays
      break;
    }
    const int byte = unescaped(at[1]);
    if (byte >= 0) {
      *out++ = static_cast<uint8_t>(byte);
    } else {
      *out++ = at[0];
      *out++ = at[1];
    }
    run = at + 2;
  }
  copy(run, end);
}

// `escaped` with its escapes undone, in a buffer of exactly that size: a peer's frames then
// hold what they carry and nothing more.
template <typename Unescaped>
base::ByteVec unescape_exact(base::ByteSpan escaped, uint8_t escape, Unescaped unescaped) {
  base::ByteVec out(unescaped_size(escaped, escape, unescaped));
  unescape_to(escaped, escape, unescaped, out.data());
  return out;
}

// unescape_exact into shared bytes, in one allocation.
template <typename Unescaped>
base::Bytes unescape_shared(base::ByteSpan escaped, uint8_t escape, Unescaped unescaped) {
  return base::Bytes::build(unescaped_size(escaped, escape, unescaped),
                            [&](std::span<uint8_t> out) { unescape_to(escaped, escape, unescaped, out.data()); });
}

}  // namespace rns::iface
