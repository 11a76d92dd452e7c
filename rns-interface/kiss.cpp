#include "rns-interface/kiss.hpp"

#include <algorithm>
#include <utility>

namespace rns::iface {

namespace {

constexpr size_t kKissInitialCapacity = 2048;

base::ByteVec fresh_kiss_buffer() {
  base::ByteVec v;
  v.reserve(kKissInitialCapacity);
  return v;
}

void kiss_unescape_into(base::ByteSpan raw, base::ByteVec& out) {
  size_t i = 0;
  while (i < raw.size()) {
    auto run_end = std::find(raw.begin() + i, raw.end(), kKissFesc);
    out.insert(out.end(), raw.begin() + i, run_end);
    i = run_end - raw.begin();
    if (i >= raw.size()) break;
    if (i + 1 >= raw.size()) {
      out.push_back(kKissFesc);
      break;
    }
    uint8_t next = raw[i + 1];
    if (next == kKissTfend) {
      out.push_back(kKissFend);
    } else if (next == kKissTfesc) {
      out.push_back(kKissFesc);
    } else {
      out.push_back(kKissFesc);
      out.push_back(next);
    }
    i += 2;
  }
}

void forget_frame(KissDeframer& state) {
  state.raw = fresh_kiss_buffer();
  state.in_frame = false;
  state.command.reset();
}

}  // namespace

KissDeframer::KissDeframer() : raw(fresh_kiss_buffer()), output(fresh_kiss_buffer()) {}

void kiss_escape_into(base::ByteSpan data, base::ByteVec& out) {
  size_t i = 0;
  while (i < data.size()) {
    auto special = std::find_if(data.begin() + i, data.end(),
                                [](uint8_t b) { return b == kKissFend || b == kKissFesc; });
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
  size_t p = 0;
  while (p < chunk.size()) {
    auto fend_it = std::find(chunk.begin() + p, chunk.end(), kKissFend);
    base::ByteSpan segment(chunk.begin() + p, fend_it);
    if (state.in_frame && !state.command && !segment.empty()) {
      state.command = segment[0];
      segment = segment.subspan(1);
    }
    if (fend_it == chunk.end()) {
      if (state.in_frame) {
        if (state.raw.size() + segment.size() <= kMaxKissPartialFrame)
          base::append(state.raw, segment);
        else
          forget_frame(state);  // everything up to the next FEND is ignored
      }
      return frames;
    }
    if (state.in_frame) {
      if (state.raw.size() + segment.size() <= kMaxKissPartialFrame) {
        base::append(state.raw, segment);
        if (!state.raw.empty()) {
          kiss_unescape_into(state.raw, state.output);
          frames.push_back(KissFrame{*state.command, std::exchange(state.output, fresh_kiss_buffer())});
        }
        state.raw.clear();
      } else {
        state.raw = fresh_kiss_buffer();
      }
    }
    // The FEND closes the frame in progress and opens the next one.
    state.in_frame = true;
    state.command.reset();
    p = (fend_it - chunk.begin()) + 1;
  }
  return frames;
}

}  // namespace rns::iface
