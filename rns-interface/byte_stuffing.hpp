#pragma once
// What the byte-stuffed framings (HDLC, KISS) share when reading: finding the delimiter and
// undoing the escapes.

#include "base/bytes.hpp"

#include <cstdint>
#include <cstring>

namespace rns::iface {

// The first `byte` in [from, end), or nullptr.
inline const uint8_t* find_byte(const uint8_t* from, const uint8_t* end, uint8_t byte) {
  return static_cast<const uint8_t*>(std::memchr(from, byte, static_cast<size_t>(end - from)));
}

// `escaped` with its escapes undone, in a vector of exactly that size: a peer's frames then
// hold what they carry and nothing more. `unescaped(next)` is the byte that `escape` followed
// by `next` stands for, or -1: such a pair, and an escape at the very end, pass unchanged.
template <typename Unescaped>
base::ByteVec unescape_exact(base::ByteSpan escaped, uint8_t escape, Unescaped unescaped) {
  const uint8_t* const begin = escaped.data();
  const uint8_t* const end = begin + escaped.size();
  // Sizing visits the escapes only.
  size_t size = escaped.size();
  for (const uint8_t* at = find_byte(begin, end, escape); at && at + 1 < end; at = find_byte(at + 2, end, escape)) {
    if (unescaped(at[1]) >= 0) --size;
  }
  base::ByteVec out;
  out.reserve(size);
  const uint8_t* run = begin;
  while (const uint8_t* at = find_byte(run, end, escape)) {
    out.insert(out.end(), run, at);
    if (at + 1 == end) {
      run = at;  // a trailing escape stays
      break;
    }
    const int byte = unescaped(at[1]);
    if (byte >= 0) {
      out.push_back(static_cast<uint8_t>(byte));
    } else {
      out.push_back(at[0]);
      out.push_back(at[1]);
    }
    run = at + 2;
  }
  out.insert(out.end(), run, end);
  return out;
}

}  // namespace rns::iface
