/*
 * Encodes and decodes KISS frames. Encoding appends to a caller's buffer, copying runs of plain
 * bytes between escapes. Decoding is driven by FEND bytes: kiss_deframe splits a chunk at them and
 * keeps an unfinished frame, still escaped, in the KissDeframer until a later chunk ends it.
 * Unescaping waits until the frame is whole, so an escape pair split between two reads needs no
 * state of its own.
 */
#include "rns-interface/kiss.hpp"

#include "rns-interface/byte_stuffing.hpp"

#include <algorithm>

namespace rns::iface {

namespace {

constexpr size_t kKissInitialCapacity = 2048;

base::ByteVec fresh_kiss_buffer() {
  base::ByteVec v;
  v.reserve(kKissInitialCapacity);
  return v;
}

// Returns int so that -1, meaning no escape code, cannot be mistaken for a byte.
int kiss_unescaped(uint8_t next) {
  if (next == kKissTfend) return kKissFend;
  if (next == kKissTfesc) return kKissFesc;
  return -1;
}

// With in_frame false, bytes are skipped until a FEND opens the next frame. The new buffer also
// frees the memory the large one held.
void forget_frame(KissDeframer& state) {
  state.raw = fresh_kiss_buffer();
  state.in_frame = false;
  state.command.reset();
}

// Ends the frame in progress at a FEND; `tail` is its escaped payload bytes in this read.
void close_kiss_frame(KissDeframer& state, base::ByteSpan tail, std::vector<KissFrame>& frames) {
  if (state.raw.size() + tail.size() > kMaxKissPartialFrame) {
    state.raw = fresh_kiss_buffer();
    return;
  }
  // A frame within one read is unescaped straight from it.
  if (state.raw.empty()) {
    // A non-empty tail implies that the command is set, as kiss_deframe takes the first byte of a
    // frame as the command. A frame without payload gives nothing.
    if (!tail.empty()) frames.push_back(KissFrame{*state.command, unescape_exact(tail, kKissFesc, kiss_unescaped)});
    return;
  }
  base::append(state.raw, tail);
  frames.push_back(KissFrame{*state.command, unescape_exact(state.raw, kKissFesc, kiss_unescaped)});
  state.raw.clear();
}

}  // namespace

KissDeframer::KissDeframer() : raw(fresh_kiss_buffer()) {}

void kiss_escape_into(base::ByteSpan data, base::ByteVec& out) {
  size_t i = 0;
  while (i < data.size()) {
    auto special = std::find_if(data.begin() + i, data.end(),
                                [](uint8_t b) { return b == kKissFend || b == kKissFesc; });
    // Copies the plain run in one go. For 01 C0 02 this appends 01, then DB DC, then 02.
    out.insert(out.end(), data.begin() + i, special);
    i = special - data.begin();
    if (i >= data.size()) break;
    out.push_back(kKissFesc);
    out.push_back(data[i] == kKissFend ? kKissTfend : kKissTfesc);
    ++i;
  }
}

base::ByteVec kiss_frame(base::ByteSpan data) {
  base::ByteVec out;
  // The 3 covers two FENDs and the command byte, the eighth is room for escapes: 16 bytes reserve
  // 21. More escapes only make the buffer grow.
  out.reserve(data.size() + data.size() / 8 + 3);
  kiss_frame_into(data, out);
  return out;
}

void kiss_frame_into(base::ByteSpan data, base::ByteVec& out) {
  out.push_back(kKissFend);
  out.push_back(0x00);
  kiss_escape_into(data, out);
  out.push_back(kKissFend);
}

void kiss_command_frame(uint8_t command, uint8_t argument, base::ByteVec& out) {
  out.push_back(kKissFend);
  out.push_back(command);
  kiss_escape_into(base::ByteSpan(&argument, 1), out);
  out.push_back(kKissFend);
}

std::vector<KissFrame> kiss_deframe(KissDeframer& state, base::ByteSpan chunk) {
  std::vector<KissFrame> frames;
  const uint8_t* p = chunk.data();
  const uint8_t* const end = p + chunk.size();
  while (p < end) {
    const uint8_t* fend = find_byte(p, end, kKissFend);
    base::ByteSpan segment(p, fend ? fend : end);
    // The command may arrive in a later chunk than its FEND, so it stays absent until a byte
    // comes.
    if (state.in_frame && !state.command && !segment.empty()) {
      state.command = segment[0];
      segment = segment.subspan(1);
    }
    if (fend == nullptr) {
      if (state.in_frame) {
        // The limit is tested before appending, so raw never grows past it.
        if (state.raw.size() + segment.size() <= kMaxKissPartialFrame)
          base::append(state.raw, segment);
        else
          forget_frame(state);  // everything up to the next FEND is ignored
      }
      return frames;
    }
    if (state.in_frame) close_kiss_frame(state, segment, frames);
    // The FEND closes the frame in progress and opens the next one.
    state.in_frame = true;
    state.command.reset();
    p = fend + 1;
  }
  return frames;
}

}  // namespace rns::iface
