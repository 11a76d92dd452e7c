#include "rns-interface/hdlc.hpp"

#include "rns-interface/byte_stuffing.hpp"

#include <algorithm>
#include <type_traits>

namespace rns::iface {

namespace {

constexpr size_t kInitialCapacity = 2048;

base::ByteVec fresh_buffer() {
  base::ByteVec v;
  v.reserve(kInitialCapacity);
  return v;
}

int hdlc_unescaped(uint8_t next) { return next == 0x5D || next == 0x5E ? next ^ 0x20 : -1; }

template <typename Frame>
Frame unescaped_frame(base::ByteSpan escaped) {
  if constexpr (std::is_same_v<Frame, base::Bytes>)
    return unescape_shared(escaped, kHdlcEscape, hdlc_unescaped);
  else
    return unescape_exact(escaped, kHdlcEscape, hdlc_unescaped);
}

// Ends the frame in progress at a flag; `tail` is its escaped bytes in this read.
template <typename Frame>
void close_hdlc_frame(HdlcDecoder& decoder, base::ByteSpan tail, std::vector<Frame>& frames) {
  if (decoder.buffer.size() + tail.size() > kMaxPartialFrame) {
    decoder.buffer = fresh_buffer();  // drop the frame and give its memory back
    return;
  }
  // A frame within one read is unescaped straight from it.
  if (decoder.buffer.empty()) {
    if (!tail.empty()) frames.push_back(unescaped_frame<Frame>(tail));
    return;
  }
  base::append(decoder.buffer, tail);
  frames.push_back(unescaped_frame<Frame>(decoder.buffer));
  decoder.buffer.clear();
}

template <typename Frame>
void deframe_into(HdlcDecoder& decoder, base::ByteSpan chunk, std::vector<Frame>& frames) {
  const uint8_t* p = chunk.data();
  const uint8_t* const end = p + chunk.size();
  while (p < end) {
    const uint8_t* flag = find_byte(p, end, kHdlcFlag);
    if (flag == nullptr) {
      if (decoder.in_frame) {
        if (decoder.buffer.size() + static_cast<size_t>(end - p) <= kMaxPartialFrame) {
          decoder.buffer.insert(decoder.buffer.end(), p, end);
        } else {
          // Drop the frame and ignore everything up to the next flag.
          decoder.buffer = fresh_buffer();
          decoder.in_frame = false;
        }
      }
      return;
    }
    if (decoder.in_frame) close_hdlc_frame(decoder, base::ByteSpan(p, flag), frames);
    // Every flag closes the frame in progress and opens the next one.
    decoder.in_frame = true;
    p = flag + 1;
  }
}

}  // namespace

HdlcDecoder::HdlcDecoder() : buffer(fresh_buffer()) {}

base::ByteVec hdlc_frame(base::ByteSpan payload) {
  base::ByteVec out;
  out.reserve(payload.size() + payload.size() / 8 + 2);
  hdlc_frame_into(payload, out);
  return out;
}

void hdlc_frame_into(base::ByteSpan payload, base::ByteVec& out) {
  // Runs between special bytes are found with memchr and copied whole: a byte-at-a-time scan
  // was a visible share of a forwarding node's time.
  const uint8_t* p = payload.data();
  const uint8_t* const end = p + payload.size();
  auto next_of = [&](uint8_t byte) {
    const uint8_t* at = p == end ? nullptr : find_byte(p, end, byte);
    return at ? at : end;
  };
  const uint8_t* flag = next_of(kHdlcFlag);
  const uint8_t* escape = next_of(kHdlcEscape);
  out.push_back(kHdlcFlag);
  for (;;) {
    const uint8_t* special = std::min(flag, escape);
    out.insert(out.end(), p, special);
    if (special == end) break;
    out.push_back(kHdlcEscape);
    out.push_back(*special ^ 0x20);
    p = special + 1;
    if (special == flag) {
      flag = next_of(kHdlcFlag);
    } else {
      escape = next_of(kHdlcEscape);
    }
  }
  out.push_back(kHdlcFlag);
}

std::vector<base::ByteVec> hdlc_deframe(HdlcDecoder& decoder, base::ByteSpan chunk) {
  std::vector<base::ByteVec> frames;
  hdlc_deframe_into(decoder, chunk, frames);
  return frames;
}

void hdlc_deframe_into(HdlcDecoder& decoder, base::ByteSpan chunk, std::vector<base::ByteVec>& frames) {
  deframe_into(decoder, chunk, frames);
}

void hdlc_deframe_into(HdlcDecoder& decoder, base::ByteSpan chunk, std::vector<base::Bytes>& frames) {
  deframe_into(decoder, chunk, frames);
}

}  // namespace rns::iface
