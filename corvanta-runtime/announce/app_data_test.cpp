#include "corvanta-runtime/announce/app_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/writer.hpp"

namespace corvanta::runtime {
namespace {

using Build = std::function<void(base::RecordWriter&)>;

base::ByteVec pack(const Build& build) {
  base::RecordWriter out;
  build(out);
  return out.take();
}

base::ByteVec bytes_of(std::string_view text) { return base::ByteVec(text.begin(), text.end()); }

// [name, cost, [0], block] with the block written by `block` (nothing: three elements).
base::ByteVec delivery(const Build& name, const std::optional<Build>& block) {
  return pack([&](base::RecordWriter& w) {
    w.array(block ? 4 : 3);
    name(w);
    w.u64(8);
    w.array(1).u64(0);
    if (block) (*block)(w);
  });
}

Build bin(std::string_view text) {
  return [text](base::RecordWriter& w) { w.bin(base::as_span(text)); };
}
Build nil() {
  return [](base::RecordWriter& w) { w.nil(); };
}
Build block(int64_t version, int64_t flags, std::optional<std::string> status) {
  return [=](base::RecordWriter& w) {
    w.array(status ? 3 : 2).integer(version).integer(flags);
    if (status) w.map(1).text("s").text(*status);
  };
}

using Names = std::vector<std::string_view>;
const Names kAll{"corvanta.client", "corvanta.games", "corvanta.chat"};

TEST(AnnounceAppData, ReadersFollowTheAppDataLayout) {
  struct Case {
    std::string name;
    base::ByteVec app_data;
    std::string display_name;
    std::optional<std::string> status;
    Names capabilities;
  };
  const std::string status51(51, 'x');
  const std::vector<Case> cases{
      {"plain text", bytes_of("Alice"), "Alice", std::nullopt, {}},
      {"one byte that is text and msgpack", {0x41}, "A", std::nullopt, {}},
      {"empty", {}, "", std::nullopt, {}},
      {"full block", delivery(bin("Bob"), block(1, 7, "away")), "Bob", "away", kAll},
      {"nil name", delivery(nil(), block(1, 7, "away")), "", "away", kAll},
      {"client bit clear", delivery(nil(), block(1, 6, "x")), "", "x", {}},
      {"block without map", delivery(nil(), block(1, 1, std::nullopt)), "", std::nullopt, {"corvanta.client"}},
      {"block version 2", delivery(nil(), block(2, 7, "x")), "", std::nullopt, {}},
      {"negative flags", delivery(nil(), block(1, -1, "x")), "", "x", {}},
      {"high bits ignored", delivery(nil(), block(1, 0x105, "")), "", "", {"corvanta.client", "corvanta.chat"}},
      {"three elements", delivery(bin("Bob"), std::nullopt), "Bob", std::nullopt, {}},
      {"status of 51 bytes", delivery(nil(), block(1, 7, status51)), "", std::nullopt, kAll},
      {"status normalised", delivery(nil(), block(1, 7, " on\tcall \n")), "", "on call", kAll},
      {"status loses NUL", delivery(nil(), block(1, 7, std::string("a\0b", 3))), "", "ab", kAll},
      {"nested name", pack([](auto& w) { w.array(1).array(1).array(1).text("Carol"); }), "Carol", std::nullopt, {}},
      {"invalid UTF-8 bin skipped",
       pack([](auto& w) {
         const uint8_t bad[] = {0xff, 0xfe};
         w.array(2).bin(bad).text("Dave");
       }),
       "Dave", std::nullopt, {}},
      {"map not searched for a name", pack([](auto& w) { w.array(1).map(1).text("n").text("Eve"); }), "",
       std::nullopt, {}},
      {"neither text nor msgpack", {0xc1, 0xff}, "", std::nullopt, {}},
      {"truncated array", {0x94, 0xc4, 0x05, 0x41}, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_name_from_app_data(c.app_data), c.display_name);
    EXPECT_EQ(parse_announce_status(c.app_data), c.status);
    EXPECT_EQ(parse_app_capabilities(c.app_data), c.capabilities);
  }
}

TEST(AnnounceAppData, StatusIsTheFirstSKeyHoldingText) {
  auto app_data = delivery(nil(), [](base::RecordWriter& w) {
    w.array(3).u64(1).u64(7).map(4).text("S").text("upper").text("s").u64(5).text("s").text("busy").text("s").text(
        "later");
  });
  EXPECT_EQ(parse_announce_status(app_data), "busy");
  // A str value with invalid UTF-8 is not text either.
  auto bad_text = delivery(nil(), [](base::RecordWriter& w) {
    w.array(3).u64(1).u64(7).map(1).text("s");
    const uint8_t raw[] = {0xa2, 0xc3, 0x28};  // str of 2 bytes, not UTF-8
    w.raw(raw);
  });
  EXPECT_EQ(parse_announce_status(bad_text), std::nullopt);
}

// Arrays nested `depth` deep around the name "x", after a byte that makes the data non-UTF-8.
base::ByteVec nested(size_t depth) {
  base::ByteVec data;
  data.push_back(0x92);  // [0xff-bin..., nest]
  data.insert(data.end(), {0xc4, 0x01, 0xff});
  for (size_t i = 1; i < depth; ++i) data.push_back(0x91);
  data.insert(data.end(), {0xa1, 'x'});
  return data;
}

TEST(AnnounceAppData, NestingBeyond1024LevelsReadsAsNothing) {
  EXPECT_EQ(display_name_from_app_data(nested(1024)), "x");
  EXPECT_EQ(display_name_from_app_data(nested(1025)), "");
  // A huge declared length with nothing behind it.
  const base::ByteVec huge{0xdd, 0xff, 0xff, 0xff, 0xff, 0xc4, 0x01, 0xff};
  EXPECT_EQ(display_name_from_app_data(huge), "");
  EXPECT_TRUE(parse_app_capabilities(huge).empty());
  EXPECT_EQ(parse_announce_status(huge), std::nullopt);
}

TEST(AnnounceAppData, RandomAndMutatedBytesNeverBreakTheReaders) {
  std::mt19937 rng(39);
  const auto valid = delivery(bin("Bob"), block(1, 7, "away"));
  for (int round = 0; round < 4000; ++round) {
    base::ByteVec data;
    if (round % 2 == 0) {
      data = valid;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) data[rng() % data.size()] = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0) data.resize(rng() % data.size());
    } else {
      data.resize(rng() % 64);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
    }
    const auto name = display_name_from_app_data(data);
    EXPECT_LE(name.size(), data.size());
    if (auto status = parse_announce_status(data)) {
      EXPECT_LE(status->size(), 50u);
    }
    EXPECT_LE(parse_app_capabilities(data).size(), 3u);
  }
}

}  // namespace
}  // namespace corvanta::runtime
