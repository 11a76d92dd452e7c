/*
 * Writes MessagePack maps with integer keys for the decoder's tests, either entry by entry through
 * a callback or as one complete TCP server record.
 */
#pragma once
// Builders of discovery info maps for tests.

#include <msgpack.hpp>

#include <functional>
#include <string>

#include "base/bytes.hpp"

namespace rns::transport::discovery::testing {

using Packer = msgpack::packer<msgpack::sbuffer>;

inline void pack_str(Packer& p, std::string_view s) {
  // The header announces the length and the body must supply exactly that many bytes, or the rest
  // of the map is misread.
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

inline void pack_bin(Packer& p, base::ByteSpan b) {
  p.pack_bin(static_cast<uint32_t>(b.size()));
  p.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
}

// A map of `entries` entries written by `body`.
inline base::ByteVec packed_map(uint32_t entries, const std::function<void(Packer&)>& body) {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  // Nothing compares `entries` with what `body` writes: it must write that many key and value
  // pairs.
  p.pack_map(entries);
  body(p);
  return base::ByteVec(buffer.data(), buffer.data() + buffer.size());
}

// The info map an announcer writes for a TCP server (keys 0, 1, 254, 255, 3, 4, 5, 2, 6).
inline base::ByteVec tcp_server_info(const base::Hash16& transport_id, std::string_view name,
                                     std::string_view host = "192.0.2.7", uint64_t port = 4242) {
  // Nine pairs follow; adding or dropping one means changing this count too.
  return packed_map(9, [&](Packer& p) {
    p.pack_uint8(0);
    pack_str(p, "TCPServerInterface");
    p.pack_uint8(1);
    p.pack_true();
    p.pack_uint8(254);
    pack_bin(p, transport_id);
    p.pack_uint8(255);
    pack_str(p, name);
    p.pack_uint8(3);
    p.pack_double(52.5);
    p.pack_uint8(4);
    p.pack_double(13.4);
    p.pack_uint8(5);
    p.pack_double(34.0);
    p.pack_uint8(2);
    pack_str(p, host);
    p.pack_uint8(6);
    p.pack_uint64(port);
  });
}

}  // namespace rns::transport::discovery::testing
