/*
 * Pins down how packets are cut into frames and joined again: case tables fix the sender's frame
 * lengths and headers and the receiver's answers, stepped instants fix the expiry, and random
 * packets make the whole round trip. Frames go through fragment_test_feed, or straight to
 * reassemble_ble_frame where each needs its own time stamp. The partial table lives across calls,
 * so what one frame leaves behind decides how the next is taken.
 */
#include "rns-interface/ble/peer/fragment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace rns::iface::ble {
namespace {

using namespace std::chrono_literals;

// Bytes count up from 0x40 and wrap past 0xFF, so payloads cut 239 bytes apart differ and a
// swapped pair would show. The default first byte 0x10 lies outside the fragment kinds 1 to 3,
// which leaves the choice between raw and cut to the size.
base::ByteVec fragment_test_packet(size_t size, uint8_t first = 0x10) {
  base::ByteVec packet(size);
  std::iota(packet.begin(), packet.end(), uint8_t{0x40});
  if (size > 0) packet[0] = first;
  return packet;
}

base::ByteVec fragment_test_frame(std::initializer_list<uint8_t> header, size_t payload = 0, uint8_t fill = 0xAA) {
  base::ByteVec frame(header);
  frame.insert(frame.end(), payload, fill);
  return frame;
}

// Feeds frames in order; returns every packet handed on.
std::vector<base::ByteVec> fragment_test_feed(BlePartialTable& partials, const std::vector<base::ByteVec>& frames,
                                              base::MonoInstant now = {}) {
  // One `now` stamps the whole feed. Packets come out in the order they complete, not the order
  // they started.
  std::vector<base::ByteVec> out;
  for (const auto& frame : frames)
    if (auto packet = reassemble_ble_frame(partials, base::Bytes(frame), now)) out.push_back(packet->to_vec());
  return out;
}

TEST(BleFragmentTest, SenderFramesFollowTheFrameSize) {
  struct Case {
    const char* name;
    size_t size;
    uint8_t first;
    size_t m;
    std::vector<size_t> lengths;        // frame lengths
    std::vector<base::ByteVec> headers;  // first five bytes of each fragment (empty: raw)
  };
  // At m = 244 a fragment carries 244 - 5 = 239 bytes: 500 bytes make 239 + 239 + 22, so the last
  // frame is 27 long; at 182 they make 177 + 177 + 146, the last being 151. 64 * 239 = 15296 bytes
  // just meet the cap; one more would need a 65th fragment, so no frame is returned.
  const std::vector<Case> cases = {
      {"241 bytes fit raw at 244", 241, 0x10, 244, {241}, {}},
      {"242 bytes need two", 242, 0x10, 244, {244, 8}, {{1, 0, 0, 0, 2}, {3, 0, 1, 0, 2}}},
      {"500 bytes in three", 500, 0x10, 244, {244, 244, 27}, {{1, 0, 0, 0, 3}, {2, 0, 1, 0, 3}, {3, 0, 2, 0, 3}}},
      {"500 bytes written at 182", 500, 0x10, 182, {182, 182, 151}, {{1, 0, 0, 0, 3}, {2, 0, 1, 0, 3}, {3, 0, 2, 0, 3}}},
      {"short packet starting 0x02", 100, 0x02, 244, {105, 5}, {{1, 0, 0, 0, 2}, {3, 0, 1, 0, 2}}},
      {"m of 5 keeps a header-like packet raw", 300, 0x01, 5, {300}, {}},
      {"m of 1 keeps it raw too", 3, 0x03, 1, {3}, {}},
      {"empty packet is one empty frame", 0, 0, 244, {0}, {}},
      {"more than 64 fragments is dropped", 64 * 239 + 1, 0x10, 244, {}, {}},
      {"exactly 64 fragments is sent", 64 * 239, 0x10, 244, std::vector<size_t>(64, 244), {}},
  };
  for (const auto& c : cases) {
    const base::ByteVec packet = fragment_test_packet(c.size, c.first);
    const auto frames = fragment_ble_packet(packet, c.m);
    std::vector<size_t> lengths;
    for (const auto& frame : frames) lengths.push_back(frame.size());
    EXPECT_EQ(lengths, c.lengths) << c.name;
    // A single frame is a raw one, since a cut packet has at least a START and an END.
    if (c.lengths.size() == 1) {
      EXPECT_EQ(frames[0], packet) << c.name;
    }
    // A failed length check does not end the test, so the loop also stops at the frames there are.
    // The 64-fragment case lists no headers and has only its lengths compared.
    for (size_t i = 0; i < c.headers.size() && i < frames.size(); ++i) {
      EXPECT_EQ(base::ByteVec(frames[i].begin(), frames[i].begin() + 5), c.headers[i]) << c.name << " frame " << i;
    }
  }
  // The short header-like packet: the whole packet rides the START, the END is bare.
  const auto frames = fragment_ble_packet(fragment_test_packet(100, 0x02), 244);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(base::ByteVec(frames[0].begin() + 5, frames[0].end()), fragment_test_packet(100, 0x02));
  EXPECT_EQ(frames[1], (base::ByteVec{3, 0, 1, 0, 2}));
}

TEST(BleFragmentTest, ReceiverRules) {
  // The fill bytes differ, so the joined bytes tell which frames went in: 0x33 can only come from
  // `middle3_again`.
  const base::ByteVec start3 = fragment_test_frame({1, 0, 0, 0, 3}, 2, 0x11);
  const base::ByteVec middle3 = fragment_test_frame({2, 0, 1, 0, 3}, 2, 0x22);
  const base::ByteVec middle3_again = fragment_test_frame({2, 0, 1, 0, 3}, 2, 0x33);
  const base::ByteVec end3 = fragment_test_frame({3, 0, 2, 0, 3}, 1, 0x44);
  const base::ByteVec start2 = fragment_test_frame({1, 0, 0, 0, 2}, 2, 0x55);
  const base::ByteVec start2_other = fragment_test_frame({1, 0, 0, 0, 2}, 2, 0x66);
  const base::ByteVec end2 = fragment_test_frame({3, 0, 1, 0, 2}, 1, 0x77);
  struct Case {
    const char* name;
    std::vector<base::ByteVec> frames;
    std::vector<base::ByteVec> packets;
    size_t partials_left;
  };
  // An END is what triggers a join: after START, END, MIDDLE every index has arrived, yet nothing
  // is handed on and the partial stays until a new START of that total replaces it. Partials are
  // told apart by total alone, so `end2` joins the later `start2_other`, while totals 2 and 3 run
  // side by side and the packet of 2 comes out first.
  const std::vector<Case> cases = {
      {"total 1 is raw", {{1, 0, 0, 0, 1, 9}}, {{1, 0, 0, 0, 1, 9}}, 0},
      {"total 65 is raw", {{1, 0, 0, 0, 65, 9}}, {{1, 0, 0, 0, 65, 9}}, 0},
      {"short header is raw", {{1, 0, 0}}, {{1, 0, 0}}, 0},
      {"unknown kind is raw", {{4, 0, 0, 0, 2}}, {{4, 0, 0, 0, 2}}, 0},
      {"START with index 1 is raw", {{1, 0, 1, 0, 3}}, {{1, 0, 1, 0, 3}}, 0},
      {"MIDDLE of total 2 is raw", {{2, 0, 1, 0, 2}}, {{2, 0, 1, 0, 2}}, 0},
      {"stray MIDDLE returned whole", {middle3}, {middle3}, 0},
      {"stray END returned whole", {end3}, {end3}, 0},
      {"three in order", {start3, middle3, end3}, {{0x11, 0x11, 0x22, 0x22, 0x44}}, 0},
      {"repeated MIDDLE keeps the last copy", {start3, middle3, middle3_again, end3}, {{0x11, 0x11, 0x33, 0x33, 0x44}}, 0},
      {"START, END, MIDDLE completes nothing", {start3, end3, middle3}, {}, 1},
      {"a later START replaces the partial", {start3, end3, middle3, start3, middle3, end3},
       {{0x11, 0x11, 0x22, 0x22, 0x44}}, 0},
      {"interleaved equal totals: the second START wins", {start2, start2_other, end2}, {{0x66, 0x66, 0x77}}, 0},
      {"totals apart are apart", {start3, start2, end2, middle3, end3},
       {{0x55, 0x55, 0x77}, {0x11, 0x11, 0x22, 0x22, 0x44}}, 0},
  };
  for (const auto& c : cases) {
    // A fresh table per case: a partial left by one case could otherwise take in the frames of the
    // next.
    BlePartialTable partials;
    EXPECT_EQ(fragment_test_feed(partials, c.frames), c.packets) << c.name;
    EXPECT_EQ(partials.size(), c.partials_left) << c.name;
  }
}

TEST(BleFragmentTest, PartialsExpireThirtySecondsAfterTheirStart) {
  const base::MonoInstant t0{std::chrono::seconds(100)};
  BlePartialTable partials;
  EXPECT_FALSE(reassemble_ble_frame(partials, base::Bytes(fragment_test_frame({1, 0, 0, 0, 3}, 1)), t0));
  EXPECT_FALSE(reassemble_ble_frame(partials, base::Bytes(fragment_test_frame({1, 0, 0, 0, 2}, 1)), t0 + 10s));
  expire_partial_ble_packets(partials, t0 - 5s);  // a clock behind the START keeps it
  expire_partial_ble_packets(partials, t0 + 30s - 1ns);
  EXPECT_EQ(partials.size(), 2u);
  // The first partial is now exactly 30 s old and goes; the second, stamped at t0 + 10s, is 20 s
  // old and stays. Its total of 2 shows which one is left.
  expire_partial_ble_packets(partials, t0 + 30s);
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(partials.front().total, 2);
  expire_partial_ble_packets(partials, t0 + 40s);
  EXPECT_TRUE(partials.empty());
}

// Random packets come back whole at every frame size, in order and with the middle fragments in
// any order (a MIDDLE before its START has no partial to join, so START stays first).
TEST(BleFragmentTest, RandomPacketsComeBackWhole) {
  std::mt19937 random(106);
  for (const size_t m : {size_t{6}, size_t{182}, size_t{244}}) {
    BlePartialTable partials;
    for (int round = 0; round < 150; ++round) {
      // The most that 64 fragments carry: 64 bytes at m = 6, where each holds a single byte, 11328
      // at 182 and 15296 at 244. Draws beyond the limit can therefore occur only at 6 and 182.
      const size_t limit = std::min<size_t>(15296, kBleMaxFragments * (m - kBleFragmentHeader));
      // Mostly within what one packet may need, now and then beyond it.
      const size_t size = std::uniform_int_distribution<size_t>(0, round % 10 == 9 ? 15296 : limit)(random);
      base::ByteVec packet(size);
      for (auto& byte : packet) byte = static_cast<uint8_t>(random());
      auto frames = fragment_ble_packet(packet, m);
      if (size > limit && ble_frame_count(size, m, size > 0 && packet[0] >= 1 && packet[0] <= 3) > kBleMaxFragments) {
        EXPECT_TRUE(frames.empty()) << m << " " << size;
        continue;
      }
      for (const auto& frame : frames) ASSERT_LE(frame.size(), std::max<size_t>(m, size)) << m;
      // START and END keep their places, since the join happens at the END. The size check also
      // guards the range: with a single frame, begin() + 1 would lie past end() - 1.
      if (round % 2 == 1 && frames.size() > 2) std::shuffle(frames.begin() + 1, frames.end() - 1, random);
      const auto packets = fragment_test_feed(partials, frames);
      ASSERT_EQ(packets.size(), 1u) << "m=" << m << " size=" << size;
      EXPECT_EQ(packets[0], packet) << "m=" << m << " size=" << size;
      // The table serves all rounds of one `m`, so a partial left here could mix with a later
      // packet.
      EXPECT_TRUE(partials.empty());
    }
  }
}

}  // namespace
}  // namespace rns::iface::ble
