#pragma once
// HDLC-style framing of packets on a byte stream: 0x7E flags around each packet, 0x7E and
// 0x7D inside it escaped as 0x7D followed by the byte XOR 0x20. No address, control or
// checksum field.

#include "base/bytes.hpp"

#include <cstddef>
#include <vector>

namespace rns::iface {

inline constexpr uint8_t kHdlcFlag = 0x7E;
inline constexpr uint8_t kHdlcEscape = 0x7D;
// A frame whose escaped length grows past this is dropped, so one peer cannot hold more.
inline constexpr size_t kMaxPartialFrame = 524288;

// Deframer state of one connection; a new connection starts with a fresh one.
struct HdlcDecoder {
  HdlcDecoder();

  base::ByteVec buffer;   // escaped bytes of a frame that began in an earlier read
  bool in_frame = false;  // a flag has been seen and bytes are being collected
};

// One framed packet: flag, escaped payload, flag.
base::ByteVec hdlc_frame(base::ByteSpan payload);
// hdlc_frame appended to `out`.
void hdlc_frame_into(base::ByteSpan payload, base::ByteVec& out);

// Feeds one chunk read from the stream; returns the frames it completed, in order.
std::vector<base::ByteVec> hdlc_deframe(HdlcDecoder& decoder, base::ByteSpan chunk);
// hdlc_deframe appending to `frames`, so that a reader keeps one vector from read to read.
void hdlc_deframe_into(HdlcDecoder& decoder, base::ByteSpan chunk, std::vector<base::ByteVec>& frames);
// The same into shared bytes, each frame in one allocation, as a reader hands them on.
void hdlc_deframe_into(HdlcDecoder& decoder, base::ByteSpan chunk, std::vector<base::Bytes>& frames);

}  // namespace rns::iface
