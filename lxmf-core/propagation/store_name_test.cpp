#include "lxmf-core/propagation/store_name.hpp"

#include <gtest/gtest.h>

#include "base/mutation_testing.hpp"

namespace lxmf::propagation_store_name_test {
namespace {

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

base::Hash32 id() { return *base::to_array<32>(*base::from_hex(kHex)); }

TEST(StoreFileName, NamesAreReadByTheirRules) {
  struct Case {
    std::string name;
    std::optional<StoreFileName> parsed;
  } cases[] = {
      {kHex + "_1700000000_12", StoreFileName{id(), 1'700'000'000.0, 12}},
      {kHex + "_1700000000", StoreFileName{id(), 1'700'000'000.0, 0}},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF_1700000000.25_+7",
       StoreFileName{id(), 1'700'000'000.25, 7}},
      {kHex + "_1700000000_255", StoreFileName{id(), 1'700'000'000.0, 255}},
      {kHex + "_+12.5_0", StoreFileName{id(), 12.5, 0}},
      {kHex + "_1700000000_256", std::nullopt},
      {kHex + "_1700000000_-1", std::nullopt},
      {kHex + "_1700000000_", std::nullopt},
      {kHex + "_1700000000_12_3", std::nullopt},
      {kHex + "_1700000000_1 2", std::nullopt},
      {kHex.substr(1) + "_1700000000_12", std::nullopt},
      {kHex + "0_1700000000_12", std::nullopt},
      {"g" + kHex.substr(1) + "_1700000000_12", std::nullopt},
      {kHex + "_inf_1", std::nullopt},
      {kHex + "_nan", std::nullopt},
      {kHex + "_+-5", std::nullopt},
      {kHex + "_17e400", std::nullopt},
      {kHex, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_store_filename(c.name), c.parsed);
  }
}

TEST(StoreFileName, WrittenTimesRoundHalfToEven) {
  struct Case {
    double received;
    uint8_t stamp;
    std::string suffix;
  } cases[] = {
      {1'700'000'000.4, 12, "_1700000000_12"}, {1'700'000'000.6, 0, "_1700000001_0"},
      {1'700'000'000.5, 3, "_1700000000_3"},   {1'700'000'001.5, 3, "_1700000002_3"},
      {0.0, 255, "_0_255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string name = store_file_name(id(), c.received, c.stamp);
    EXPECT_EQ(name, kHex + c.suffix);
    EXPECT_EQ(parse_store_filename(name)->stamp_value, c.stamp);
  }
}

TEST(StoreFileName, ReservedAndCorruptNames) {
  for (const std::string& name : {kHex + "_1_2.peer", kHex + ".msgpack", std::string("x.corrupt")}) {
    EXPECT_TRUE(is_reserved_store_name(name)) << name;
  }
  EXPECT_FALSE(is_reserved_store_name(kHex + "_1_2"));
  EXPECT_EQ(corrupt_store_name(kHex + "_1_2"), kHex + "_1_2.corrupt");
  EXPECT_EQ(corrupt_store_name(kHex + "_1.5_2"), kHex + "_1.corrupt");
  EXPECT_TRUE(is_reserved_store_name(corrupt_store_name(kHex + "_1.5")));
}

TEST(StoreFileName, MutatedNamesNeverCrashTheReader) {
  auto as_bytes = [](const std::string& s) { return base::ByteVec(s.begin(), s.end()); };
  base::Mutator mutator(0x7125, {as_bytes(kHex + "_1700000000_12"), as_bytes(kHex + "_1700000000.5"),
                                 as_bytes(kHex + "_+1e3_+255")});
  for (int i = 0; i < 5000; ++i) {
    const base::ByteVec name = mutator.next(1 + i % 3);
    (void)parse_store_filename(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  }
}

}  // namespace
}  // namespace lxmf::propagation_store_name_test
