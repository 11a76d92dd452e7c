#pragma once
// Helpers for the routing-file tests: bytes from spaced hex, fixtures packed with the plain
// msgpack-c packer, and recognisable hashes.

#include <msgpack.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace rns::transport::persistence_files_testing {

// "92 90 04" -> {0x92, 0x90, 0x04}.
inline base::ByteVec hex_bytes(std::string_view spaced) {
  std::string compact;
  for (char c : spaced) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  return base::from_hex(compact).value();
}

// An N-byte value whose bytes count up from `first`.
template <size_t N>
std::array<uint8_t, N> counting(uint8_t first = 0) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

template <size_t N>
base::ByteVec counting_bytes(uint8_t first = 0) {
  const auto a = counting<N>(first);
  return base::ByteVec(a.begin(), a.end());
}

// A fixture built with the plain packer.
struct Fixture {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pack{buffer};

  Fixture& bin(base::ByteSpan bytes) {
    pack.pack_bin(static_cast<uint32_t>(bytes.size()));
    pack.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return *this;
  }
  Fixture& str(std::string_view text) {
    pack.pack_str(static_cast<uint32_t>(text.size()));
    pack.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
    return *this;
  }
  base::ByteVec bytes() const {
    const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
    return base::ByteVec(data, data + buffer.size());
  }
};

}  // namespace rns::transport::persistence_files_testing
