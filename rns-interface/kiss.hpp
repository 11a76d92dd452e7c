#pragma once
// KISS framing: FEND, a command byte, the escaped payload, FEND. FEND inside a frame is
// written FESC TFEND, FESC is written FESC TFESC; the command byte is never escaped.

#include "base/bytes.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace rns::iface {

inline constexpr uint8_t kKissFend = 0xC0;
inline constexpr uint8_t kKissFesc = 0xDB;
inline constexpr uint8_t kKissTfend = 0xDC;
inline constexpr uint8_t kKissTfesc = 0xDD;
inline constexpr size_t kMaxKissPartialFrame = 524288;

// Deframer state of one connection.
struct KissDeframer {
  KissDeframer();

  base::ByteVec raw;  // escaped payload bytes of a frame that began in an earlier read
  bool in_frame = false;
  std::optional<uint8_t> command;  // not read yet while absent
};

// A deframed frame: the command byte as received and the unescaped payload.
struct KissFrame {
  uint8_t command = 0;
  base::ByteVec payload;
};

// Appends `data` to `out` with FEND and FESC escaped.
void kiss_escape_into(base::ByteSpan data, base::ByteVec& out);

// One data frame for port 0: FEND, 0x00, escaped data, FEND.
base::ByteVec kiss_frame(base::ByteSpan data);
// kiss_frame appended to `out`.
void kiss_frame_into(base::ByteSpan data, base::ByteVec& out);

// Appends one command frame with a one-byte argument to `out`.
void kiss_command_frame(uint8_t command, uint8_t argument, base::ByteVec& out);

// Feeds one chunk read from the stream; returns the frames it completed, in order.
std::vector<KissFrame> kiss_deframe(KissDeframer& state, base::ByteSpan chunk);

}  // namespace rns::iface
