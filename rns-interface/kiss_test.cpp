/*
 * Checks KISS encoding against literal bytes and decoding against streams fed whole, byte by byte
 * and past the size limit. Each test owns its deframer, so state carries over between the feeds of
 * one test but not between tests. The expected bytes are written out rather than built from the
 * encoder, so a mistake shared by both directions would still show.
 */
#include "rns-interface/kiss.hpp"

#include <gtest/gtest.h>

namespace rns::iface {
namespace kiss_test {

using base::ByteVec;

std::vector<KissFrame> feed(KissDeframer& d, const ByteVec& chunk) { return kiss_deframe(d, chunk); }

TEST(KissFrame, EscapesFendAndFesc) {
  // C0 becomes DB DC and DB becomes DB DD, while 01 passes as it is.
  EXPECT_EQ(kiss_frame(ByteVec{0xC0, 0xDB, 0x01}),
            (ByteVec{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));
  EXPECT_EQ(kiss_frame(ByteVec{}), (ByteVec{0xC0, 0x00, 0xC0}));
  ByteVec out;
  // The argument equals FEND and is escaped; the command byte before it is written raw.
  kiss_command_frame(0x01, 0xC0, out);
  EXPECT_EQ(out, (ByteVec{0xC0, 0x01, 0xDB, 0xDC, 0xC0}));
}

TEST(KissDeframe, DeliversFramesWholeOrByteByByte) {
  const ByteVec stream{0xC0, 0x00, 0x41, 0x42, 0xC0};
  KissDeframer whole;
  auto frames = feed(whole, stream);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 0x00);
  EXPECT_EQ(frames[0].payload, (ByteVec{0x41, 0x42}));

  KissDeframer split;
  std::vector<KissFrame> got;
  // Here the command and each payload byte arrive in chunks of their own, so the payload gathers
  // in `raw` until the last FEND.
  for (uint8_t b : stream)
    for (auto& f : feed(split, ByteVec{b})) got.push_back(std::move(f));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, 0x00);
  EXPECT_EQ(got[0].payload, (ByteVec{0x41, 0x42}));
}

TEST(KissDeframe, Cases) {
  struct Case {
    ByteVec stream;
    std::vector<std::pair<uint8_t, ByteVec>> frames;
  };
  // In the first stream, FESC before 0x41 and FESC at the very end are no valid escapes and are
  // kept as data. Bytes before the first FEND and frames without payload give nothing. In the last
  // stream one FEND both ends a frame and starts the next.
  const Case cases[] = {
      {{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xDB, 0x41, 0xDB, 0xC0},
       {{0x00, {0xC0, 0xDB, 0xDB, 0x41, 0xDB}}}},
      {{0xC0, 0x0F, 0xC0}, {}},
      {{0xC0, 0x0F, 0x01, 0xC0}, {{0x0F, {0x01}}}},
      {{0x11, 0x22, 0xC0, 0xC0, 0xC0}, {}},
      {{0xC0, 0xDB, 0x41, 0xC0}, {{0xDB, {0x41}}}},  // the command byte is not unescaped
      {{0xC0, 0x00, 0xDB, 0xDB, 0xDC, 0xC0}, {{0x00, {0xDB, 0xDB, 0xDC}}}},  // the passed byte is no escape
      {{0xC0, 0x00, 0x41, 0xC0, 0x00, 0x42, 0xC0}, {{0x00, {0x41}}, {0x00, {0x42}}}},
  };
  for (const auto& c : cases) {
    KissDeframer d;
    auto frames = feed(d, c.stream);
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].command, c.frames[i].first);
      EXPECT_EQ(frames[i].payload, c.frames[i].second);
      // Payloads carry no spare capacity.
      EXPECT_EQ(frames[i].payload.capacity(), frames[i].payload.size());
    }
  }
}

TEST(KissDeframe, OversizedFrameIsDroppedAndTheNextIsDelivered) {
  KissDeframer d;
  feed(d, {0xC0, 0x00});
  const ByteVec junk(65536, 0x41);
  // Nine rounds: eight of 65536 fill the limit of 524288 exactly, and the ninth goes over and
  // drops the frame.
  for (size_t fed = 0; fed <= kMaxKissPartialFrame; fed += junk.size()) {
    EXPECT_TRUE(feed(d, junk).empty());
    EXPECT_LE(d.raw.size(), kMaxKissPartialFrame);
  }
  // 0x41 still belongs to the dropped frame and is skipped.
  auto frames = feed(d, {0x41, 0xC0, 0x00, 0x07, 0xC0});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, ByteVec{0x07});
}

}  // namespace kiss_test
}  // namespace rns::iface
