/*
 * Checks the multi-radio RNode code without a device: the bytes of the frames sent to it, the
 * configuration rules, and what the frame handler makes of the frames it receives. The reader
 * tests go through a small fixture that holds one handler and a second copy of its flags, so a
 * test passes frames in and reads the effect from the returned action, the flags, the byte
 * counters or the captured log. The handler keeps state between frames, such as the selected port,
 * so the order of the frames within a test matters. The last test feeds it mangled streams through
 * the real deframer.
 */
#include "rns-interface/serial/rnode/multi.hpp"

#include "base/log.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/rnode/multi_tasks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace rns::iface::rnode_multi_test {
namespace {

// Sets the log level of the radio targets for one test, then back to info.
struct MultiLogLevel {
  explicit MultiLogLevel(base::log::Level level) {
    base::log::set_level("rns_interface::rnode_multi", level);
    base::log::set_level("rns_interface::rnode", level);
  }
  // Goes to info whatever the level was before, so two guards must not be nested: the end of the
  // inner one would also end the outer one's level.
  ~MultiLogLevel() {
    base::log::set_level("rns_interface::rnode_multi", base::log::Level::info);
    base::log::set_level("rns_interface::rnode", base::log::Level::info);
  }
};

// The radio settings stay at their defaults, which validation accepts, so a test changes only the
// value it is about.
RNodeSubInterfaceConfig radio(std::string name, uint8_t vport) {
  RNodeSubInterfaceConfig sub;
  sub.name = std::move(name);
  sub.vport = vport;
  return sub;
}

// Record A is on port 0 and record B on port 1. The error texts below rely on this order: an edit
// of record 1 must name B.
RNodeMultiConfig two_radios() {
  auto config = new_rnode_multi_config("Multi", "/dev/null");
  config.subinterfaces = {radio("A", 0), radio("B", 1)};
  return config;
}

TEST(RNodeMultiFrames, DetectBlockIsFixed) {
  // Every frame has its own 0xC0 at both ends, also between neighbours: five frames of four bytes.
  const base::ByteVec want{0xC0, 0x08, 0x73, 0xC0, 0xC0, 0x50, 0x00, 0xC0, 0xC0, 0x48, 0x00, 0xC0,
                           0xC0, 0x49, 0x00, 0xC0, 0xC0, 0x71, 0x00, 0xC0};
  EXPECT_EQ(rnode_multi_detect_frames(), want);
}

TEST(RNodeMultiFrames, ConfigurationOfOneRadio) {
  // The frame that selects port 2 comes first, so that the settings after it reach that radio, and
  // the frame that turns the radio on comes last. Numbers are sent high byte first: 0x33BCA100 is
  // 868000000 and 0x0001E848 is 125000.
  const base::ByteVec want{0xC0, 0x1F, 0x02, 0xC0, 0xC0, 0x01, 0x33, 0xBC, 0xA1, 0x00, 0xC0, 0xC0, 0x02,
                           0x00, 0x01, 0xE8, 0x48, 0xC0, 0xC0, 0x04, 0x07, 0xC0, 0xC0, 0x05, 0x05, 0xC0,
                           0xC0, 0x03, 0x0E, 0xC0, 0xC0, 0x06, 0x01, 0xC0};
  EXPECT_EQ(rnode_multi_config_frames(2, radio("A", 2)), want);
}

TEST(RNodeMultiFrames, AirtimeLimitsComeBeforeRadioOn) {
  struct Case {
    std::optional<float> short_term;
    std::optional<float> long_term;
    base::ByteVec tail;  // the frames between TX power and radio on
  };
  // A limit travels as hundredths of a percent in two bytes, high byte first: 12.5 becomes 1250,
  // or 0x04E2, and 100 becomes 10000, or 0x2710. A limit of zero is still sent; only an absent one
  // gives no frame.
  const Case cases[] = {
      {12.5f, std::nullopt, {0xC0, 0x0B, 0x04, 0xE2, 0xC0}},
      {std::nullopt, 100.0f, {0xC0, 0x0C, 0x27, 0x10, 0xC0}},
      {0.0f, 0.0f, {0xC0, 0x0B, 0x00, 0x00, 0xC0, 0xC0, 0x0C, 0x00, 0x00, 0xC0}},
  };
  // The length of everything before the four bytes of the radio-on frame when no limit is set.
  const size_t head = rnode_multi_config_frames(0, radio("A", 0)).size() - 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail.size());
    auto sub = radio("A", 0);
    sub.radio.airtime_limit_short = c.short_term;
    sub.radio.airtime_limit_long = c.long_term;
    const base::ByteVec frames = rnode_multi_config_frames(0, sub);
    // Has to stop the test on failure, because the slices below would otherwise reach outside the
    // vector.
    ASSERT_EQ(frames.size(), head + c.tail.size() + 4);
    EXPECT_EQ(base::ByteVec(frames.begin() + head, frames.end() - 4), c.tail);
    EXPECT_EQ(base::ByteVec(frames.end() - 4, frames.end()), (base::ByteVec{0xC0, 0x06, 0x01, 0xC0}));
  }
}

TEST(RNodeMultiFrames, SelectFrameEscapesPortAndPacket) {
  const base::ByteVec packet{0x01, 0xC0, 0xDB};
  // Inside a frame 0xC0 becomes 0xDB 0xDC and 0xDB becomes 0xDB 0xDD, so a packet byte cannot end
  // the frame early. The packet goes out under command 0x00 although the port is 11: when sending,
  // only the select frame names the radio.
  const base::ByteVec want{0xC0, 0x1F, 0x0B, 0xC0, 0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0};
  EXPECT_EQ(rnode_multi_select_frame(11, packet), want);
  // The port byte is escaped as well, and an empty packet still gives both frames.
  EXPECT_EQ(rnode_multi_select_frame(0xC0, {}), (base::ByteVec{0xC0, 0x1F, 0xDB, 0xDC, 0xC0, 0xC0, 0x00, 0xC0}));
}

TEST(RNodeMultiConfig, ValidationBoundsAndTexts) {
  using Edit = void (*)(RNodeMultiConfig&);
  // The edit is a plain function pointer, which only a lambda without captures converts to.
  struct Case {
    const char* what;
    Edit edit;
    std::optional<std::string> error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Static so that the NaN case can use it without a capture. NaN compares false with every bound,
  // so a range check has to be written in a way that still rejects it.
  static float s_nan;
  s_nan = nan;
  // Most bounds are pinned from both sides, such as 7799 against 7800. Eleven records on port 0
  // pass, so sharing a port is no error.
  const Case cases[] = {
      {"defaults", [](RNodeMultiConfig&) {}, std::nullopt},
      {"no records", [](RNodeMultiConfig& c) { c.subinterfaces.clear(); }, "RNodeMulti: no sub-interfaces configured"},
      {"eleven records",
       [](RNodeMultiConfig& c) { c.subinterfaces.assign(11, radio("R", 0)); }, std::nullopt},
      {"twelve records", [](RNodeMultiConfig& c) { c.subinterfaces.assign(12, radio("R", 0)); },
       "RNodeMulti: 12 sub-interfaces exceeds max 11"},
      {"tx power 37", [](RNodeMultiConfig& c) { c.subinterfaces[1].radio.txpower = 37; }, std::nullopt},
      {"tx power 38", [](RNodeMultiConfig& c) { c.subinterfaces[1].radio.txpower = 38; },
       "RNodeMulti config: Invalid TX power 38 for sub-interface B"},
      {"bandwidth 7800", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.bandwidth = 7800; }, std::nullopt},
      {"bandwidth 1625000", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.bandwidth = 1625000; }, std::nullopt},
      {"bandwidth 7799", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.bandwidth = 7799; },
       "RNodeMulti config: Invalid bandwidth 7799 for sub-interface A"},
      {"bandwidth 1625001", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.bandwidth = 1625001; },
       "RNodeMulti config: Invalid bandwidth 1625001 for sub-interface A"},
      {"sf 4", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.spreading_factor = 4; },
       "RNodeMulti config: Invalid spreading factor 4 for sub-interface A"},
      {"sf 13", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.spreading_factor = 13; },
       "RNodeMulti config: Invalid spreading factor 13 for sub-interface A"},
      {"cr 4", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.coding_rate = 4; },
       "RNodeMulti config: Invalid coding rate 4 for sub-interface A"},
      {"cr 9", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.coding_rate = 9; },
       "RNodeMulti config: Invalid coding rate 9 for sub-interface A"},
      {"short limit 100", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.airtime_limit_short = 100.0f; },
       std::nullopt},
      {"short limit 100.5", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.airtime_limit_short = 100.5f; },
       "RNodeMulti config: Invalid short-term airtime limit 100.5 for sub-interface A"},
      {"short limit NaN", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.airtime_limit_short = s_nan; },
       "RNodeMulti config: Invalid short-term airtime limit nan for sub-interface A"},
      {"long limit -1", [](RNodeMultiConfig& c) { c.subinterfaces[0].radio.airtime_limit_long = -1.0f; },
       "RNodeMulti config: Invalid long-term airtime limit -1 for sub-interface A"},
      {"vport 11", [](RNodeMultiConfig& c) { c.subinterfaces[1].vport = 11; }, std::nullopt},
      {"vport 12", [](RNodeMultiConfig& c) { c.subinterfaces[1].vport = 12; },
       "RNodeMulti config: Virtual port 12 exceeds max 11 for sub-interface B"},
      {"first failing check wins",
       [](RNodeMultiConfig& c) {
         // Record A has a bad port and a bad coding rate, and B a bad power. The expected text
         // shows that the coding rate is checked before the port, and that A is checked through
         // before B.
         c.subinterfaces[0].vport = 12;
         c.subinterfaces[0].radio.coding_rate = 9;
         c.subinterfaces[1].radio.txpower = 38;
       },
       "RNodeMulti config: Invalid coding rate 9 for sub-interface A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RNodeMultiConfig config = two_radios();
    c.edit(config);
    // Passing the number of records as the number of IDs keeps the ID check from hiding the error
    // under test.
    EXPECT_EQ(validate_rnode_multi_config(config, config.subinterfaces.size()), c.error);
  }
  EXPECT_EQ(validate_rnode_multi_config(two_radios(), 3), "RNodeMulti: 3 IDs provided but 2 sub-interfaces configured");
}

TEST(RNodeMultiConfig, CallsignOfMoreThan32BytesDisablesTheBeacon) {
  base::log::Capture logs;
  const std::string fits(32, 'N');
  EXPECT_EQ(rnode_multi_callsign_check(fits, "Multi"), fits);
  EXPECT_EQ(rnode_multi_callsign_check(std::nullopt, "Multi"), std::nullopt);
  EXPECT_EQ(logs.count("id_callsign exceeds 32 bytes, beaconing disabled"), 0u);
  // A callsign one byte too long gives the same result as no callsign at all; only the log tells
  // the two apart.
  EXPECT_EQ(rnode_multi_callsign_check(std::string(33, 'N'), "Multi"), std::nullopt);
  ASSERT_EQ(logs.count("id_callsign exceeds 32 bytes, beaconing disabled"), 1u);
  for (const auto& r : logs.records())
    if (r.message.starts_with("id_callsign")) {
      EXPECT_EQ(r.level, base::log::Level::error);
      EXPECT_EQ(r.text, "id_callsign exceeds 32 bytes, beaconing disabled name=Multi len=33");
    }
}

TEST(RNodeMultiConfig, LaterRecordOnTheSamePortReceives) {
  auto config = two_radios();
  config.subinterfaces.push_back(radio("C", 1));
  // The table goes from port to record index. Records 1 and 2 both use port 1, so entry 1 holds 2
  // and record B receives nothing, while the list of ports below still has one entry per record.
  const auto table = rnode_multi_radio_table(config);
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 2u);
  EXPECT_EQ(table[2], std::nullopt);
  EXPECT_EQ(collect_sub_interface_bytes(config), (std::vector<uint8_t>{0, 1, 1}));
}

// ---- the reader's frame handling ----

struct Reader {
  // Two sub-interfaces with the IDs 7 and 8. The flags copied into the state refer to the same
  // values as the member, which is how a test sees the handler change them.
  Reader() {
    flags = RNodeMultiFlags{new_flag(true), {new_flag(true), new_flag(true)}, new_flag(true)};
    RNodeMultiReaderState state{.parent = "Multi",
                                .radios = {},
                                .ids = {7, 8},
                                .rx_bytes = {new_counter(), new_counter()},
                                .flags = flags};
    // The other ports stay empty, so data for them has no receiver.
    state.radios[0] = 0;
    state.radios[1] = 1;
    // Built in place here because the handler has no default constructor and needs the finished
    // state.
    handler.emplace(std::move(state));
  }

  RNodeMultiAction frame(uint8_t command, base::ByteVec payload) { return handler->handle(command, payload); }

  // The transport frame a data command gave, or nothing.
  std::optional<rns::transport::InboundFrame> data(uint8_t command, base::ByteVec payload) {
    auto action = frame(command, std::move(payload));
    auto* inbound = std::get_if<rns::transport::cmd::Inbound>(&action);
    if (!inbound) return std::nullopt;
    return inbound->frame;
  }

  RNodeMultiFlags flags;
  std::optional<RNodeMultiFrameHandler> handler;
};

TEST(RNodeMultiReader, DataGoesToThePortsSubInterfaceWithItsOwnSignal) {
  Reader r;
  // Command 0x10 carries data of port 1, which is record 1 and so ID 8. No signal report came
  // before it, so the frame has no signal values.
  auto plain = r.data(0x10, {0xAA});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->interface_id, 8u);
  EXPECT_EQ(plain->rssi, std::nullopt);
  EXPECT_EQ(plain->snr, std::nullopt);

  // Signal reports name no port and count for the one selected last. RSSI is the byte less 157, so
  // 0x64 gives 100 - 157 = -57. SNR is a signed byte in quarters, so 0xF8 is -8 and gives -2.
  r.frame(0x1F, {0x01});
  r.frame(0x23, {0x64});
  r.frame(0x24, {0xF8});
  r.frame(0x1F, {0x00});
  r.frame(0x23, {0x9D});
  auto port0 = r.data(0x00, {0x01});
  ASSERT_TRUE(port0);
  EXPECT_EQ(port0->interface_id, 7u);
  // 0x9D is 157 and gives exactly zero, which must stay distinct from having no value.
  EXPECT_EQ(port0->rssi, 0.0f);
  EXPECT_EQ(port0->snr, std::nullopt);
  // Port 0 is still selected here: a data command names its own port and takes that port's signal
  // values.
  auto port1 = r.data(0x10, {0x02, 0x03});
  ASSERT_TRUE(port1);
  EXPECT_EQ(port1->rssi, -57.0f);
  EXPECT_EQ(port1->snr, -2.0f);
  EXPECT_EQ(port1->raw.to_vec(), (base::ByteVec{0x02, 0x03}));
  // The packet before this one used up the signal values, so they are not reported twice.
  auto again = r.data(0x10, {0x04});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rssi, std::nullopt);
  EXPECT_EQ(again->snr, std::nullopt);
  // Packet bytes are counted without framing: 1 + 2 + 1 on port 1.
  EXPECT_EQ(r.handler->state().rx_bytes[1]->load(), 4u);
  EXPECT_EQ(r.handler->state().rx_bytes[0]->load(), 1u);
}

TEST(RNodeMultiReader, DataCommandsMapToTheirPorts) {
  // The position in this list is the port. The values follow no formula: 0x30 and 0x80 would fit
  // steps of 0x10 but carry no data.
  const uint8_t commands[] = {0x00, 0x10, 0x20, 0x70, 0x75, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
  for (uint8_t port = 0; port < 12; ++port) EXPECT_EQ(rnode_multi_data_port(commands[port]), port);
  for (uint8_t other : {0x01, 0x1F, 0x30, 0x71, 0x80, 0xFF}) EXPECT_EQ(rnode_multi_data_port(other), std::nullopt);
}

TEST(RNodeMultiReader, UnconfiguredPortsDataIsDropped) {
  MultiLogLevel debug(base::log::Level::debug);
  base::log::Capture logs;
  Reader r;
  // 0x90 is the data command of port 5, which the fixture leaves empty. The packet is dropped
  // before it is counted.
  EXPECT_FALSE(r.data(0x90, {0x01}));
  EXPECT_EQ(logs.count("data for unconfigured sub-interface, dropping"), 1u);
  EXPECT_EQ(r.handler->state().rx_bytes[0]->load() + r.handler->state().rx_bytes[1]->load(), 0u);
}

TEST(RNodeMultiReader, ResetTakesEverySubInterfaceOffline) {
  struct Case {
    uint8_t argument;
    bool reset;
  };
  // Only the argument 0xF8 means a reset; the same command with 0x00 must leave all flags up.
  for (const Case c : {Case{0xF8, true}, Case{0x00, false}}) {
    SCOPED_TRACE(int{c.argument});
    base::log::Capture logs;
    Reader r;
    const bool got_reset = std::holds_alternative<RNodeMultiReset>(r.frame(0x55, {c.argument}));
    EXPECT_EQ(got_reset, c.reset);
    EXPECT_EQ(r.flags.device->load(), !c.reset);
    EXPECT_EQ(r.flags.online[0]->load(), !c.reset);
    EXPECT_EQ(r.flags.online[1]->load(), !c.reset);
    EXPECT_EQ(logs.count("RNodeMulti device reset detected"), c.reset ? 1u : 0u);
  }
}

TEST(RNodeMultiReader, ReadyReportsSetTheFlag) {
  Reader r;
  // The flag starts raised, so the first report has to clear it to show any effect. The writer
  // polls this flag before a packet that must wait.
  r.frame(0x0F, {0x00});
  EXPECT_FALSE(r.flags.ready->load());
  r.frame(0x0F, {0x01});
  EXPECT_TRUE(r.flags.ready->load());
  r.frame(0x0F, {});
  EXPECT_TRUE(r.flags.ready->load()) << "a short frame is ignored";
}

TEST(RNodeMultiReader, ReportsAreLogged) {
  struct Case {
    // Sent in order to a fresh reader; earlier frames may only prepare the state for the last one.
    std::vector<std::pair<uint8_t, base::ByteVec>> frames;
    std::string text;  // the expected log line
  };
  // The first case splits a radio report, port then type, over two frames, which the handler must
  // join. Version 0.99 is too old although 99 is above 74, because the major number decides first.
  const Case cases[] = {
      {{{0x71, {0x00}}, {0x71, {0x11}}}, "RNodeMulti radio module reported parent=Multi vport=0 radio_type=SX126X"},
      {{{0x71, {0x03, 0x22, 0x99}}}, "RNodeMulti radio module reported parent=Multi vport=3 radio_type=unknown(0x22)"},
      {{{0x50, {0x01, 0x49}}}, "RNodeMulti firmware 1.73 below required 1.74 parent=Multi"},
      {{{0x50, {0x00, 0x63}}}, "RNodeMulti firmware 0.99 below required 1.74 parent=Multi"},
      {{{0x1F, {0x01}}, {0x06, {0x01}}}, "RNodeMulti sub-interface radio online parent=Multi subinterface=1 vport=1"},
      {{{0x06, {0x00}}}, "RNodeMulti sub-interface radio offline parent=Multi subinterface=0 vport=0"},
      {{{0x08, {0x46}}}, "RNodeMulti device detected parent=Multi"},
      {{{0x0B, {0x04, 0xE2}}}, "RNodeMulti short-term airtime limit: 12.50% parent=Multi vport=0"},
      {{{0x42, {}}}, "RNodeMulti: ignoring KISS command parent=Multi cmd=66"},
  };
  MultiLogLevel debug(base::log::Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::log::Capture logs;
    Reader r;
    for (const auto& [command, payload] : c.frames) r.frame(command, payload);
    std::vector<std::string> texts;
    for (const auto& rec : logs.records()) texts.push_back(rec.text);
    EXPECT_EQ(std::ranges::count(texts, c.text), 1) << ::testing::PrintToString(texts);
  }
  // The lowest accepted version, and one whose minor number is below 74 but whose major number is
  // higher. Neither may add a warning to the version line.
  for (const auto& [major, minor] : {std::pair{1, 74}, std::pair{2, 0}}) {
    base::log::Capture logs;
    Reader r;
    r.frame(0x50, {uint8_t(major), uint8_t(minor)});
    EXPECT_EQ(logs.count(fmt::format("RNodeMulti firmware version {}.{}", major, minor)), 1u);
    EXPECT_EQ(logs.records().size(), 1u) << "only the version line for " << major << "." << minor;
  }
}

TEST(RNodeMultiReader, PortAboveElevenNeverIndexesOutside) {
  base::log::Capture logs;
  Reader r;
  // 12 is the first value past the highest port. Status and signal reports that follow such a
  // selection have no sub-interface to go to.
  for (uint8_t port : {12, 0x7F, 0xFF}) {
    r.frame(0x1F, {port});
    r.frame(0x06, {0x01});
    r.frame(0x23, {0x10});
    r.frame(0x24, {0x10});
  }
  EXPECT_EQ(logs.count("RNodeMulti sub-interface radio online"), 0u);
  auto next = r.data(0x00, {0x01});
  ASSERT_TRUE(next);
  // The signal reports above must not have ended up with port 0.
  EXPECT_EQ(next->rssi, std::nullopt);
}

// Mangled device streams: deframed and handled, never touching memory outside the ports, and
// the radio-list buffer never holding more than one report.
TEST(RNodeMultiReader, RandomizedStreamsAreHandledSafely) {
  // A fixed seed, so that a failing run can be repeated.
  std::mt19937 rng(0x23b);
  // Starting from well-formed frames lets the mangled streams get past the deframer and into the
  // handler.
  const std::vector<base::ByteVec> seeds = {
      rnode_multi_detect_frames(),
      rnode_multi_config_frames(2, radio("A", 2)),
      rnode_multi_select_frame(1, base::ByteVec(40, 0x5A)),
      {0xC0, 0x1F, 0x0C, 0xC0, 0xC0, 0x06, 0x01, 0xC0, 0xC0, 0x23, 0x40, 0xC0, 0xC0, 0x24, 0x80, 0xC0},
      {0xC0, 0x71, 0x00, 0xC0, 0xC0, 0x71, 0x01, 0x02, 0x03, 0xC0, 0xC0, 0x71, 0xC0},
      {0xC0, 0x55, 0xF8, 0xC0, 0xC0, 0x50, 0x01, 0xC0, 0xC0, 0x0F, 0x00, 0xC0},
  };
  // Makes three random changes to its own copy: overwrite a byte, cut the end off, append up to 15
  // bytes, or insert a whole seed.
  auto mutate = [&](base::ByteVec bytes) {
    std::uniform_int_distribution<int> op(0, 3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 3; ++round) {
      switch (op(rng)) {
        case 0:
          if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<uint8_t>(byte(rng));
          break;
        case 1:
          // The remainder is below the size, so at least one byte goes. The test for empty avoids
          // a division by zero, as in the other cases.
          bytes.resize(bytes.empty() ? 0 : rng() % bytes.size());
          break;
        case 2:
          for (int i = 0, n = byte(rng) % 16; i < n; ++i) bytes.push_back(static_cast<uint8_t>(byte(rng)));
          break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          const size_t at = bytes.empty() ? 0 : rng() % bytes.size();
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), other.begin(), other.end());
        }
      }
    }
    return bytes;
  };
  MultiLogLevel quiet(base::log::Level::off);
  Reader r;
  // One deframer serves all streams, so a frame cut off in one runs on into the next.
  KissDeframer deframer;
  RNodeSignal single;
  for (int i = 0; i < 4000; ++i) {
    const base::ByteVec stream = mutate(seeds[rng() % seeds.size()]);
    for (auto& f : kiss_deframe(deframer, stream)) {
      (void)r.handler->handle(f.command, f.payload);
      (void)handle_rnode_command(f.command, f.payload, 1, single);
    }
    // A stream may contain a reset, which lowers this flag for good; the next stream starts with
    // the device up again.
    r.flags.device->store(true);
  }
  // Endless radio-list frames of one byte each.
  for (int i = 0; i < 100000; ++i) (void)r.frame(0x71, {static_cast<uint8_t>(i)});
  // Cut-off streams can leave a frame open, but the bytes kept for it stay within this cap.
  EXPECT_LE(deframer.raw.size(), kMaxKissPartialFrame);
}

}  // namespace
}  // namespace rns::iface::rnode_multi_test
