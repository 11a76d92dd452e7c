/*
 * Pins down the HDLC framing byte by byte and the behaviour of its decoder over many reads. The
 * framing tests compare exact output and round trips. The deframing tests feed chunks to one
 * decoder, whose buffer and `in_frame` flag carry a partial frame from call to call, and cover odd
 * escapes, split streams, allocations and the size limit.
 */
#include "rns-interface/hdlc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/allocation_count_testing.hpp"

namespace rns::iface {
namespace hdlc_test {

using base::ByteVec;

// Taking a ByteVec lets the tests write a chunk as a braced list.
std::vector<ByteVec> feed(HdlcDecoder& d, const ByteVec& chunk) { return hdlc_deframe(d, chunk); }

TEST(HdlcFrame, EscapesFlagAndEscapeBytes) {
  struct Case {
    ByteVec payload;
    ByteVec framed;
  };
  const Case cases[] = {
      {{}, {0x7E, 0x7E}},
      {{0x7E}, {0x7E, 0x7D, 0x5E, 0x7E}},
      {{0x7D}, {0x7E, 0x7D, 0x5D, 0x7E}},
      {{0x01, 0x7E, 0x02}, {0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7E}},
      {{0x7D, 0x7E, 0x7E, 0x7D}, {0x7E, 0x7D, 0x5D, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}},
      {{0x7E, 0x01, 0x02, 0x7D, 0x03}, {0x7E, 0x7D, 0x5E, 0x01, 0x02, 0x7D, 0x5D, 0x03, 0x7E}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hdlc_frame(c.payload), c.framed);
    ByteVec appended{0x55};  // framing appends after what a batch already holds
    hdlc_frame_into(c.payload, appended);
    EXPECT_EQ(ByteVec(appended.begin() + 1, appended.end()), c.framed);
  }
}

// Since 7 is odd, i * 7 modulo 256 reaches each byte value, twice over 512 steps, in an order
// where neighbours differ by 7.
TEST(HdlcFrame, EveryByteValueRoundTrips) {
  ByteVec payload;
  for (int i = 0; i < 512; ++i) payload.push_back(static_cast<uint8_t>(i * 7));
  HdlcDecoder d;
  const auto frames = feed(d, hdlc_frame(payload));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], payload);
}

TEST(HdlcDeframe, UnescapesEveryEscapeCase) {
  struct Case {
    ByteVec chunk;
    ByteVec frame;
  };
  const Case cases[] = {
      {{0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}, {0x7E, 0x7D}},
      {{0x7E, 0x41, 0x7D, 0x7E}, {0x41, 0x7D}},        // trailing lone escape stays
      {{0x7E, 0x7D, 0x41, 0x7E}, {0x7D, 0x41}},        // unknown escape passes both bytes
      {{0x7E, 0x7D, 0x7D, 0x5E, 0x7E}, {0x7D, 0x7D, 0x5E}},  // the passed byte is no escape
      {{0x7E, 0x7D, 0x5E, 0x7D, 0x7E}, {0x7E, 0x7D}},
      {{0x55, 0x66, 0x7E, 0x01, 0x7E}, {0x01}},        // garbage before the first flag
  };
  for (const auto& c : cases) {
    HdlcDecoder d;
    auto frames = feed(d, c.chunk);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], c.frame);
    // Exact capacity shows that the frame was sized before it was written, rather than grown or
    // cut down from a larger buffer.
    EXPECT_EQ(frames[0].capacity(), frames[0].size());
  }
}

// The second chunk has no opening flag. It still yields a frame because the flag that closed the
// first one left `in_frame` set.
TEST(HdlcDeframe, ClosingFlagOpensTheNextFrame) {
  HdlcDecoder d;
  auto first = feed(d, {0x7E, 0x01, 0x02, 0x7E});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (ByteVec{0x01, 0x02}));
  auto second = feed(d, {0x03, 0x7E});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], (ByteVec{0x03}));
}

// An empty frame is not reported, so an empty payload, framed as 7E 7E, does not come back from
// the decoder.
TEST(HdlcDeframe, AdjacentFlagsYieldNothing) {
  HdlcDecoder d;
  EXPECT_TRUE(feed(d, {0x7E, 0x7E, 0x7E}).empty());
}

// The stream has bytes before the first flag, two escapes and a pair of adjacent flags. A cut
// between 7D and 5E is harmless because the decoder buffers bytes still escaped and undoes them
// only once the closing flag arrives.
TEST(HdlcDeframe, ResultDoesNotDependOnHowTheStreamIsSplit) {
  ByteVec stream = {0x10, 0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7E, 0x7E, 0x7D, 0x5D, 0x03, 0x7E};
  const std::vector<ByteVec> expected = {{0x01, 0x7E, 0x02}, {0x7D, 0x03}};
  // Cuts may coincide or lie at either end, so empty chunks and the uncut stream are covered too.
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
      HdlcDecoder d;
      std::vector<ByteVec> got;
      // Appended read after read to one vector, as a stream reader keeps it.
      for (auto [a, b] : {std::pair{size_t{0}, cut1}, {cut1, cut2}, {cut2, stream.size()}})
        hdlc_deframe_into(d, base::ByteSpan(stream.data() + a, b - a), got);
      EXPECT_EQ(got, expected) << "cuts " << cut1 << " " << cut2;
      HdlcDecoder shared_decoder;
      std::vector<base::Bytes> shared;  // the form a stream reader hands on
      for (auto [a, b] : {std::pair{size_t{0}, cut1}, {cut1, cut2}, {cut2, stream.size()}})
        hdlc_deframe_into(shared_decoder, base::ByteSpan(stream.data() + a, b - a), shared);
      std::vector<ByteVec> shared_got;
      for (const auto& frame : shared) shared_got.push_back(frame.to_vec());
      EXPECT_EQ(shared_got, expected) << "cuts " << cut1 << " " << cut2;
    }
  }
}

// A read of many frames costs one allocation per frame, the block it is handed on in.
TEST(HdlcDeframe, EachSharedFrameTakesAtMostOneAllocation) {
  if (!base::testing::AllocationCount::available()) GTEST_SKIP() << "no allocator hooks in this build";
  ByteVec payload(500, 0x5A);
  // One flag and one escape make the framed payload longer than the original, so the single
  // allocation must already have the unescaped size.
  payload[7] = kHdlcFlag;
  payload[300] = kHdlcEscape;
  constexpr size_t kFrames = 32;
  ByteVec stream;
  for (size_t i = 0; i < kFrames; ++i) hdlc_frame_into(payload, stream);
  // The decoder reserves its buffer on construction and the vector its slots just below, both
  // before counting starts, so that neither adds to the total.
  HdlcDecoder decoder;
  std::vector<base::Bytes> frames;
  frames.reserve(kFrames);
  uint64_t allocations = 0;
  {
    const base::testing::AllocationCount count;
    hdlc_deframe_into(decoder, stream, frames);
    allocations = count.allocations();
  }
  ASSERT_EQ(frames.size(), kFrames);
  EXPECT_EQ(frames.back().to_vec(), payload);
  // Blocks that frames before them left on this thread are taken again without one.
  EXPECT_LE(allocations, kFrames);
}

// The limit applies to the escaped length. 0x41 needs no escape, so `len` is that length exactly.
// The flag that ends a dropped frame still opens the next, which is why 0x09 arrives in both
// cases.
TEST(HdlcDeframe, FrameAtTheLimitIsDeliveredOneByteMoreIsDropped) {
  for (size_t len : {kMaxPartialFrame, kMaxPartialFrame + 1}) {
    HdlcDecoder d;
    ByteVec stream{0x7E};
    stream.insert(stream.end(), len, 0x41);
    stream.insert(stream.end(), {0x7E, 0x09, 0x7E});
    auto frames = feed(d, stream);
    if (len == kMaxPartialFrame) {
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].size(), kMaxPartialFrame);
    } else {
      ASSERT_EQ(frames.size(), 1u);
    }
    EXPECT_EQ(frames.back(), ByteVec{0x09});
  }
}

// 16 reads of 32768 bytes fill the buffer to exactly 524288, which is still allowed; the 17th
// would pass the limit, so the frame is dropped and `in_frame` cleared.
TEST(HdlcDeframe, EndlessFrameIsDroppedAndBytesIgnoredUntilTheNextFlag) {
  HdlcDecoder d;
  EXPECT_TRUE(feed(d, {0x7E}).empty());
  const ByteVec junk(32768, 0x41);
  size_t fed = 0;
  while (fed <= kMaxPartialFrame) {
    EXPECT_TRUE(feed(d, junk).empty());
    EXPECT_LE(d.buffer.size(), kMaxPartialFrame);
    fed += junk.size();
  }
  EXPECT_FALSE(d.in_frame);
  // The rest of the oversized frame is ignored; its closing flag opens a fresh frame.
  EXPECT_TRUE(feed(d, {0x41, 0x42, 0x7E}).empty());
  // The flag that ended the previous chunk only opened this frame: with `in_frame` false there was
  // nothing to close, so 41 42 were skipped.
  auto frames = feed(d, {0x05, 0x7E});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], ByteVec{0x05});
  // Hours of garbage without any flag never grow the decoder.
  for (int i = 0; i < 64; ++i) feed(d, junk);
  // The flag after 05 opened one more frame. It takes 16 of the 64 reads, is dropped on the 17th,
  // and the other 47 are skipped without being stored.
  EXPECT_LE(d.buffer.capacity(), 2 * kMaxPartialFrame);
}

// Ascending order puts 7D and 7E side by side, so two escape pairs follow each other directly,
// while 5D and 5E also occur as plain bytes that must stay unchanged.
TEST(HdlcDeframe, RoundTripsEveryByteValue) {
  ByteVec payload;
  for (int b = 0; b < 256; ++b) payload.push_back(static_cast<uint8_t>(b));
  HdlcDecoder d;
  auto frames = feed(d, hdlc_frame(payload));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], payload);
}

}  // namespace hdlc_test
}  // namespace rns::iface
