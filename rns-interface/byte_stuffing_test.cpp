/*
 * Checks that both stuffed framings hand out payloads whose memory stays in proportion to the
 * input. A table hides the differences between HDLC and KISS behind two functions, one to frame
 * and one to deframe in reads of a given size. The test builds a long stream of small frames, cuts
 * it into reads, then checks the number, the contents and the summed capacity of the payloads.
 */
#include "rns-interface/byte_stuffing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "rns-interface/hdlc.hpp"
#include "rns-interface/kiss.hpp"

namespace rns::iface {
namespace byte_stuffing_test {

using base::ByteSpan;
using base::ByteVec;

struct Framing {
  const char* name;
  std::function<ByteVec(ByteSpan)> frame;
  // The payloads of the frames `stream` completes when read `read_size` bytes at a time.
  std::function<std::vector<ByteVec>(const ByteVec& stream, size_t read_size)> deframe;
};

// One `state` lives across the whole loop, so a frame cut by a read boundary is completed by a
// later read. `payload` extracts the bytes by moving them, which keeps the capacity the deframer
// allocated; a copy could hide an oversized buffer.
template <typename State, typename Deframe, typename Payload>
std::vector<ByteVec> deframe_in_reads(const ByteVec& stream, size_t read_size, Deframe deframe, Payload payload) {
  State state;
  std::vector<ByteVec> payloads;
  for (size_t at = 0; at < stream.size(); at += read_size) {
    const size_t n = std::min(read_size, stream.size() - at);
    for (auto& frame : deframe(state, ByteSpan(stream.data() + at, n))) payloads.push_back(payload(frame));
  }
  return payloads;
}

const Framing kFramings[] = {
    {"HDLC", hdlc_frame,
     [](const ByteVec& stream, size_t read_size) {
       return deframe_in_reads<HdlcDecoder>(stream, read_size, hdlc_deframe, [](ByteVec& f) { return std::move(f); });
     }},
    {"KISS", kiss_frame,
     [](const ByteVec& stream, size_t read_size) {
       return deframe_in_reads<KissDeframer>(stream, read_size, kiss_deframe,
                                             [](KissFrame& f) { return std::move(f.payload); });
     }},
};

// A peer's many tiny frames in one read must cost memory in proportion to the bytes read,
// whether frames end inside a read or across reads.
TEST(Deframing, MemoryOfTheFramesFollowsTheBytesRead) {
  struct Case {
    const char* name;
    ByteVec payload;
    size_t read_size;
  };
  // The read size picks the path. With reads of 2, the HDLC unit 7E 61 fills one read and its
  // closing flag comes in the next, so the frame passes through the decoder's buffer.
  const Case cases[] = {
      {"one-byte frames in one read", {0x61}, 32768},
      {"escaped one-byte frames in one read", {kHdlcFlag, kKissFend}, 32768},
      {"one-byte frames split across reads", {0x61}, 2},
      {"ten-byte frames split across reads", {0x7D, 0xDB, 0x7D, 0xDB, 0x7D, 0xDB, 0x7D, 0xDB, 0x7D, 0xDB}, 7},
  };
  for (const Framing& framing : kFramings) {
    for (const Case& c : cases) {
      ByteVec unit = framing.frame(c.payload);
      unit.pop_back();  // the next frame's delimiter closes this one
      ByteVec stream;
      while (stream.size() < 32768) stream.insert(stream.end(), unit.begin(), unit.end());
      // Closes the last frame, which has no successor to do it. The count below divides this extra
      // byte away: for HDLC 32769 / 2 gives 16384 frames.
      stream.push_back(unit.front());

      const std::vector<ByteVec> payloads = framing.deframe(stream, c.read_size);
      size_t capacity = 0;
      for (const ByteVec& payload : payloads) capacity += payload.capacity();
      EXPECT_EQ(payloads.size(), stream.size() / unit.size()) << framing.name << ": " << c.name;
      EXPECT_TRUE(std::all_of(payloads.begin(), payloads.end(), [&](const ByteVec& p) { return p == c.payload; }))
          << framing.name << ": " << c.name;
      // For those 16384 one-byte HDLC payloads the bound is 69634 bytes. Handing out a 2048-byte
      // buffer with each would take over 33 million.
      EXPECT_LE(capacity, 2 * stream.size() + 4096) << framing.name << ": " << c.name;
    }
  }
}

}  // namespace byte_stuffing_test
}  // namespace rns::iface
