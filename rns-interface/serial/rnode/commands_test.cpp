/*
 * Checks the frame builders against exact bytes, the airtime and bitrate calculations against
 * tables, and the frame handler through its replies, its RNodeSignal and its captured log events.
 * Case tables are local to each test and run in one loop. The log level of the target is shared
 * state: the status test sets it to debug, and the damaged-stream test switches it off and ends by
 * setting it to info.
 */
#include "rns-interface/serial/rnode/commands.hpp"

#include "base/log.hpp"
#include "base/mutation_testing.hpp"
#include "rns-interface/kiss.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rns::iface::rnode_commands_test {
namespace {

using base::ByteVec;

TEST(RNodeFrames, DetectAndDetachAreFixed) {
  EXPECT_EQ(rnode_detect_frames(), (ByteVec{0xC0, 0x08, 0x73, 0xC0, 0xC0, 0x50, 0x00, 0xC0, 0xC0, 0x48, 0x00, 0xC0,
                                            0xC0, 0x49, 0x00, 0xC0}));
  EXPECT_EQ(rnode_detach_frames(), (ByteVec{0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0}));
}

TEST(RNodeFrames, ConfigurationSequences) {
  // The pieces that the expected sequences share, so that each case spells out just what differs
  // from the default.
  const ByteVec head{0xC0, 0x06, 0x00, 0xC0};
  // Bandwidth 125000 is 0x0001E848; spreading factor 7, coding rate 5 and power 14 follow in the
  // order the builder sends them.
  const ByteVec tail_default{0xC0, 0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0, 0xC0, 0x04, 0x07, 0xC0,
                             0xC0, 0x05, 0x05, 0xC0, 0xC0, 0x03, 0x0E, 0xC0};
  const ByteVec on{0xC0, 0x06, 0x01, 0xC0};
  auto join = [](std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // 868000000 is 0x33BCA100, which has no byte that needs an escape.
  const ByteVec freq868{0xC0, 0x01, 0x33, 0xBC, 0xA1, 0x00, 0xC0};
  struct Case {
    const char* name;
    RNodeRadio radio;
    ByteVec expected;
  };
  RNodeRadio f915;
  // 915000000 is 0x3689CAC0. Its last byte equals the frame delimiter, so the expected frame
  // carries 0xDB 0xDC in its place.
  f915.frequency = 915000000;
  RNodeRadio short12;
  short12.airtime_limit_short = 12.5f;
  RNodeRadio long_only;
  // The two limits are independent: setting this one alone gives a single limit frame, with 100
  // percent sent as 10000, or 0x27 0x10.
  long_only.airtime_limit_long = 100.0f;
  const Case cases[] = {
      {"default", RNodeRadio{}, join({head, freq868, tail_default, on})},
      {"915 MHz escaped", f915, join({head, {0xC0, 0x01, 0x36, 0x89, 0xCA, 0xDB, 0xDC, 0xC0}, tail_default, on})},
      {"short-term 12.5 %", short12, join({head, freq868, tail_default, {0xC0, 0x0B, 0x04, 0xE2, 0xC0}, on})},
      {"long-term alone", long_only, join({head, freq868, tail_default, {0xC0, 0x0C, 0x27, 0x10, 0xC0}, on})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rnode_config_frames(c.radio), c.expected);
  }
}

TEST(RNodeFrames, AirtimeValues) {
  struct Case {
    float percent;
    uint16_t value;
  };
  // 0.005 percent scales to about 0.5 and is cut to 0, while 700 percent scales to 70000 and is
  // clamped. Negative input and NaN give 0, infinity gives the maximum.
  const Case cases[] = {{12.5f, 0x04E2}, {100.0f, 0x2710}, {0.005f, 0}, {700.0f, 0xFFFF},
                        {-3.0f, 0},      {std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), 0xFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(rnode_airtime_value(c.percent), c.value);
  }
}

TEST(RNodeBitrate, Cases) {
  struct Case {
    uint8_t sf, cr;
    uint32_t bw;
    uint64_t bitrate;
  };
  // Results are cut, not rounded: 7/5/125000 is 5468.75 and 9/5/125000 is 1757.8125. Four times
  // the bandwidth gives four times the rate, exactly 21875. The last three rows each set one input
  // to zero.
  const Case cases[] = {{7, 5, 125000, 5468}, {12, 8, 125000, 183}, {7, 5, 500000, 21875}, {9, 5, 125000, 1757},
                        {0, 5, 125000, 0},    {7, 0, 125000, 0},    {7, 5, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.sf) << "/" << int(c.cr) << "/" << c.bw);
    EXPECT_EQ(lora_bitrate(c.sf, c.cr, c.bw), c.bitrate);
  }
}

// Gives null when the reply is not a data frame, so a test asserts on it before reading fields.
// The pointer refers into `reply`, which must outlive it; that is why the tests keep each reply in
// a variable.
const rns::transport::cmd::Inbound* as_packet(const RNodeReply& reply) {
  return std::get_if<rns::transport::cmd::Inbound>(&reply);
}

TEST(RNodeHandler, SignalValuesGoWithTheNextDataFrameOnly) {
  RNodeSignal signal;
  // 0x5A is 90, and 90 - 157 gives the -67 dBm expected below.
  handle_rnode_command(rnode_cmd::kRssi, ByteVec{0x5A}, 7, signal);
  auto first = handle_rnode_command(rnode_cmd::kData, ByteVec{0x01, 0x02}, 7, signal);
  ASSERT_TRUE(as_packet(first));
  EXPECT_EQ(as_packet(first)->frame.rssi, -67.0f);
  EXPECT_FALSE(as_packet(first)->frame.snr);
  EXPECT_EQ(as_packet(first)->frame.interface_id, 7u);
  EXPECT_EQ(as_packet(first)->frame.raw.to_vec(), (ByteVec{0x01, 0x02}));

  // 0xF6 is -10 as a signed byte, and a quarter of that is -2.5 dB.
  handle_rnode_command(rnode_cmd::kSnr, ByteVec{0xF6}, 7, signal);
  handle_rnode_command(rnode_cmd::kRssi, ByteVec{}, 7, signal);  // too short: ignored
  // An empty data frame yields nothing and must not use up the stored SNR, which the next real
  // packet still has to carry.
  EXPECT_TRUE(std::holds_alternative<RNodeNothing>(handle_rnode_command(rnode_cmd::kData, ByteVec{}, 7, signal)));
  EXPECT_EQ(signal.snr, -2.5f);
  auto second = handle_rnode_command(rnode_cmd::kData, ByteVec{0x03}, 7, signal);
  ASSERT_TRUE(as_packet(second));
  EXPECT_EQ(as_packet(second)->frame.snr, -2.5f);
  EXPECT_FALSE(as_packet(second)->frame.rssi);
  // The second packet took the last stored reading, so this one must have neither value.
  auto third = handle_rnode_command(rnode_cmd::kData, ByteVec{0x04}, 7, signal);
  ASSERT_TRUE(as_packet(third));
  EXPECT_FALSE(as_packet(third)->frame.rssi);
  EXPECT_FALSE(as_packet(third)->frame.snr);
}

TEST(RNodeHandler, ReadyReports) {
  struct Case {
    ByteVec payload;
    bool ready;
  };
  // A first byte other than zero means ready, not just 0x01; a report without payload counts as
  // not ready.
  const Case cases[] = {{{0x00}, false}, {{0x01}, true}, {{0x7F}, true}, {{}, false}};
  for (const auto& c : cases) {
    RNodeSignal signal;
    auto reply = handle_rnode_command(rnode_cmd::kReady, c.payload, 1, signal);
    ASSERT_TRUE(std::holds_alternative<RNodeReady>(reply));
    EXPECT_EQ(std::get<RNodeReady>(reply).ready, c.ready);
  }
}

TEST(RNodeHandler, StatusFramesAreLogged) {
  struct Case {
    uint8_t command;
    ByteVec payload;
    const char* message;  // nullptr: no event at all
    const char* text;     // the whole line when given
  };
  // Each row is one frame with the single event it should cause, or none: a wrong detect answer
  // and one-byte airtime or firmware payloads stay silent. Numbers are logged in decimal, so minor
  // version 0x52 shows as 82.
  const Case cases[] = {
      {0x06, {0x01}, "RNode radio online", nullptr},
      {0x06, {0x00}, "RNode radio offline", nullptr},
      {0x06, {0x02}, "RNode radio offline", nullptr},
      {0x06, {}, "RNode radio offline", nullptr},
      {0x07, {0x03}, "RNode radio lock state", "RNode radio lock state id=3 locked=true"},
      {0x08, {0x46}, "RNode detected", "RNode detected id=3"},
      {0x08, {0x45}, nullptr, nullptr},
      {0x0B, {0x04, 0xE2}, "RNode short-term airtime limit: 12.50%", nullptr},
      {0x0C, {0x27, 0x10}, "RNode long-term airtime limit: 100.00%", nullptr},
      {0x0C, {0x27}, nullptr, nullptr},
      {0x27, {0x0F, 0xA0}, "RNode battery status", "RNode battery status id=3 battery_mv=4000"},
      {0x29, {0xFB}, "RNode temperature", "RNode temperature id=3 temp_c=-5"},
      {0x50, {0x01, 0x52}, "RNode firmware version 1.82", nullptr},
      {0x50, {0x01}, nullptr, nullptr},
      {0x90, {0x05}, "RNode reported error", "RNode reported error id=3 error_code=5"},
      {0x90, {}, "RNode reported error", "RNode reported error id=3 error_code=0"},
      {0x48, {0xA1}, "RNode: ignoring KISS command", "RNode: ignoring KISS command id=3 cmd=72"},
      {0x16, {}, "RNode: ignoring KISS command", "RNode: ignoring KISS command id=3 cmd=22"},
  };
  // Lock state, airtime, battery, temperature and ignored commands are logged at debug level, so
  // the target must let that level through.
  base::log::set_level("rns_interface::rnode", base::log::Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.command) << " " << c.payload.size());
    // A new capture for each row makes the record count below cover this one frame.
    base::log::Capture logs;
    RNodeSignal signal;
    // Status frames are logged and leave the caller nothing to act on.
    EXPECT_TRUE(std::holds_alternative<RNodeNothing>(handle_rnode_command(c.command, c.payload, 3, signal)));
    auto records = logs.records();
    if (!c.message) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].target, "rns_interface::rnode");
    if (c.text) {
      EXPECT_EQ(records[0].text, c.text);
    }
  }
}

TEST(RNodeHandler, FirmwareRule) {
  struct Case {
    uint8_t major, minor;
    bool warns;
  };
  // The minor number matters for major 1 alone: 0.99 warns despite its high minor, and 2.0 does
  // not despite its low one.
  const Case cases[] = {{1, 51, true}, {0, 99, true}, {1, 52, false}, {2, 0, false}};
  for (const auto& c : cases) {
    base::log::Capture logs;
    RNodeSignal signal;
    handle_rnode_command(rnode_cmd::kFirmware, ByteVec{c.major, c.minor}, 1, signal);
    const std::string warning =
        "RNode firmware " + std::to_string(c.major) + "." + std::to_string(c.minor) + " below required 1.52";
    EXPECT_EQ(logs.count(warning), c.warns ? 1u : 0u);
    // The version line is expected once in either case; a warning comes in addition to it.
    EXPECT_EQ(logs.count("RNode firmware version " + std::to_string(c.major) + "." + std::to_string(c.minor)), 1u);
  }
}

// A damaged radio stream through the deframer and the handler: nothing but data frames
// allocates, and a data frame never carries more than what the stream held.
TEST(RNodeHandler, DamagedStreamsAreHandledOrIgnored) {
  base::log::set_level("rns_interface::rnode", base::log::Level::off);
  ByteVec valid = rnode_config_frames(RNodeRadio{});
  // Holds RSSI, SNR, data, ready and firmware frames, then an error frame with no payload.
  const ByteVec status{0xC0, 0x23, 0x5A, 0xC0, 0xC0, 0x24, 0xF6, 0xC0, 0xC0, 0x00, 0x01, 0x02, 0xC0,
                       0xC0, 0x0F, 0x01, 0xC0, 0xC0, 0x50, 0x01, 0x34, 0xC0, 0xC0, 0x90, 0xC0};
  // The last input adds 0x1F, a command the handler has no case for, and a radio state frame
  // without payload.
  base::Mutator mutator(0x23a, {valid, status, rnode_detect_frames(), {0xC0, 0x1F, 0x0C, 0xC0, 0xC0, 0x06, 0xC0}});
  for (int i = 0; i < 4000; ++i) {
    const ByteVec stream = mutator.next(1 + i % 3);
    // Deframer and signal are new for each stream, so no half-read frame or reading carries over
    // into the next round.
    KissDeframer deframer;
    RNodeSignal signal;
    for (const auto& frame : kiss_deframe(deframer, stream)) {
      auto reply = handle_rnode_command(frame.command, frame.payload, 9, signal);
      if (auto* packet = as_packet(reply)) {
        EXPECT_FALSE(packet->frame.raw.empty());
        // Removing KISS escapes can shorten a payload but not lengthen it, so the stream's size is
        // an upper bound.
        EXPECT_LE(packet->frame.raw.size(), stream.size());
      }
    }
  }
  // The level is not tied to this test's scope, so it has to be set again by hand.
  base::log::set_level("rns_interface::rnode", base::log::Level::info);
}

}  // namespace
}  // namespace rns::iface::rnode_commands_test
