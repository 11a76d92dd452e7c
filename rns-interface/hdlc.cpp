#include "rns-interface/hdlc.hpp"

#include <algorithm>
#include <utility>

namespace rns::iface {

namespace {

constexpr size_t kInitialCapacity = 2048;

base::ByteVec fresh_buffer() {
  base::ByteVec v;
  v.reserve(kInitialCapacity);
  return v;
}

// Unescapes `escaped` into `out`. A trailing lone escape stays as it is, and an escape before
// any byte other than 0x5D or 0x5E passes both bytes unchanged.
void unescape_into(base::ByteSpan escaped, base::ByteVec& out) {
  size_t i = 0;
  while (i < escaped.size()) {
    auto run_end = std::find(escaped.begin() + i, escaped.end(), kHdlcEscape);
    out.insert(out.end(), escaped.begin() + i, run_end);
    i = run_end - escaped.begin();
    if (i >= escaped.size()) break;
    if (i + 1 >= escaped.size()) {
      out.push_back(kHdlcEscape);
      break;
    }
    uint8_t next = escaped[i + 1];
    if (next == 0x5D || next == 0x5E) {
      out.push_back(next ^ 0x20);
    } else {
      out.push_back(kHdlcEscape);
      out.push_back(next);
    }
    i += 2;
  }
}

}  // namespace

HdlcDecoder::HdlcDecoder() : buffer(fresh_buffer()), scratch(fresh_buffer()) {}

base::ByteVec hdlc_frame(base::ByteSpan payload) {
  base::ByteVec out;
  out.reserve(payload.size() + payload.size() / 8 + 2);
  hdlc_frame_into(payload, out);
  return out;
}

void hdlc_frame_into(base::ByteSpan payload, base::ByteVec& out) {
  out.push_back(kHdlcFlag);
  size_t i = 0;
  while (i < payload.size()) {
    auto special = std::find_if(payload.begin() + i, payload.end(),
                                [](uint8_t b) { return b == kHdlcFlag || b == kHdlcEscape; });
    out.insert(out.end(), payload.begin() + i, special);
    i = special - payload.begin();
    if (i >= payload.size()) break;
    out.push_back(kHdlcEscape);
    out.push_back(payload[i] ^ 0x20);
    ++i;
  }
  out.push_back(kHdlcFlag);
}

std::vector<base::ByteVec> hdlc_deframe(HdlcDecoder& decoder, base::ByteSpan chunk) {
  std::vector<base::ByteVec> frames;
  size_t p = 0;
  while (p < chunk.size()) {
    auto flag_it = std::find(chunk.begin() + p, chunk.end(), kHdlcFlag);
    if (flag_it == chunk.end()) {
      if (decoder.in_frame) {
        size_t rest = chunk.size() - p;
        if (decoder.buffer.size() + rest <= kMaxPartialFrame) {
          decoder.buffer.insert(decoder.buffer.end(), chunk.begin() + p, chunk.end());
        } else {
          // Drop the frame and ignore everything up to the next flag.
          decoder.buffer = fresh_buffer();
          decoder.in_frame = false;
        }
      }
      return frames;
    }
    size_t f = flag_it - chunk.begin();
    if (decoder.in_frame) {
      size_t run = f - p;
      if (decoder.buffer.size() + run > kMaxPartialFrame) {
        decoder.buffer = fresh_buffer();  // drop the frame and give its memory back
      } else {
        decoder.buffer.insert(decoder.buffer.end(), chunk.begin() + p, flag_it);
        if (!decoder.buffer.empty()) {
          unescape_into(decoder.buffer, decoder.scratch);
          frames.push_back(std::exchange(decoder.scratch, fresh_buffer()));
          decoder.buffer.clear();
        }
      }
    }
    // Every flag closes the frame in progress and opens the next one.
    decoder.in_frame = true;
    p = f + 1;
  }
  return frames;
}

}  // namespace rns::iface
