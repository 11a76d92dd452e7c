/*
 * Tests the Python blackhole files, mostly against bytes packed by hand with Fixture, so that a
 * mistake shared by reader and writer cannot hide. The first test decodes bytes in memory; the
 * others use a fixture class with a temporary directory to check which files are accepted, how
 * loaded entries enter the table and what a save leaves on disk. Time is fixed at kNow or given
 * per call, so no expected value depends on the real clock.
 */
#include "rns-transport/actor/persistence/blackhole_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"

namespace rns::transport::persistence_blackhole_files_test {
namespace {

namespace fs = std::filesystem;
using persistence_files_testing::counting;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

constexpr double kNow = 1'700'000'000.0;
// These three must stay distinct: this node, a source the tests list, and one that is never
// listed.
const Hash16 kLocal = counting<16>(0xa0);
const Hash16 kPeer = counting<16>(0xb0);
const Hash16 kStranger = counting<16>(0xc0);

// A reference file: {identity: {"source": .., "until": .., "reason": ..}} packed by `inner`.
struct PairSpec {
  Hash16 identity;
  // Must pack exactly one value, or the pairs after it are read out of step.
  std::function<void(Fixture&)> inner;
};

base::ByteVec reference_file(const std::vector<PairSpec>& pairs) {
  Fixture f;
  f.pack.pack_map(static_cast<uint32_t>(pairs.size()));
  for (const PairSpec& p : pairs) {
    f.bin(p.identity);
    p.inner(f);
  }
  return f.bytes();
}

// Packs a regular inner map, with until adding one value for the end. The source written is kLocal
// whatever the file, so a test that expects another source shows that this field is ignored. The
// arguments are captured by copy because the lambda runs after this call has returned.
auto until_reason(std::function<void(Fixture&)> until, std::string reason) {
  return [until, reason](Fixture& f) {
    f.pack.pack_map(3);
    f.str("source").bin(kLocal);
    f.str("until");
    until(f);
    f.str("reason").str(reason);
  };
}

TEST(PythonBlackholeFile, PairsAreReadByUntilAndReason) {
  const auto data = reference_file({
      {counting<16>(1), until_reason([](Fixture& f) { f.pack.pack_double(kNow + 60); }, "RATE_LIMIT")},
      {counting<16>(2), until_reason([](Fixture& f) { f.pack.pack_double(kNow - 1); }, "manual")},  // over
      {counting<16>(3), until_reason([](Fixture& f) { f.pack.pack_nil(); }, "spam")},
      {counting<16>(4), until_reason([](Fixture& f) { f.str("soon"); }, "malformed")},
      {counting<16>(5), until_reason([](Fixture& f) { f.pack.pack_uint64(kNow); }, "x")},  // ends now: over
      {counting<16>(6), [](Fixture& f) { f.pack.pack_uint8(1); }},                         // value not a map
  });
  const auto entries = decode_python_blackhole_file(data, kPeer, kNow);
  // Six pairs go in and three come out: 2 and 5 have ended, and 6 holds no map. The file's order
  // is kept, so index 1 is identity 3 and index 2 is identity 4.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].identity_hash, counting<16>(1));
  EXPECT_EQ(entries[0].entry.ttl, 60.0);
  EXPECT_EQ(entries[0].entry.created, kNow);
  EXPECT_EQ(entries[0].entry.reason, BlackholeReason::RateLimit);
  EXPECT_EQ(entries[0].entry.reason_label, "RATE_LIMIT");
  EXPECT_EQ(entries[0].entry.source, kPeer);
  EXPECT_FALSE(entries[1].entry.ttl);  // nil: permanent
  EXPECT_EQ(entries[1].entry.reason, BlackholeReason::Manual);
  EXPECT_FALSE(entries[2].entry.ttl);  // text: permanent
  EXPECT_EQ(entries[2].entry.reason, BlackholeReason::Malformed);
  EXPECT_TRUE(decode_python_blackhole_file(hex_bytes("90"), kPeer, kNow).empty());
}

class PythonBlackholeFilesTest : public ::testing::Test {
 protected:
  fs::path blackhole_dir() const { return dir_ / kBlackholeDirName; }
  void write(const std::string& name, const base::ByteVec& data) {
    fs::create_directories(blackhole_dir());
    // A failed ASSERT in a helper only leaves the helper, so the test itself goes on.
    ASSERT_TRUE(base::write_private_file(blackhole_dir() / name, data));
  }
  std::vector<LoadedBlackholeEntry> read(std::vector<Hash16> sources) {
    auto entries = read_python_blackhole_files(dir_.path(), kLocal, sources, kNow);
    EXPECT_TRUE(entries);
    // After a failure the caller gets an empty list and never dereferences an error.
    return entries ? *entries : std::vector<LoadedBlackholeEntry>{};
  }

  base::TempDir dir_{"blackhole_files_test"};
};

TEST_F(PythonBlackholeFilesTest, OnlyLocalAndListedSourcesAreRead) {
  EXPECT_TRUE(read({kPeer}).empty());  // no directory: nothing, no error
  auto forever = [](std::string reason) { return until_reason([](Fixture& f) { f.pack.pack_nil(); }, reason); };
  write("local", reference_file({{counting<16>(1), forever("local")}}));
  // Needs a file system that tells case apart; otherwise this would overwrite "local".
  write("Local", reference_file({{counting<16>(2), forever("ignored")}}));
  std::string peer_hex = base::to_hex(kPeer);
  // Upper-case hex must stand for the same source. toupper is undefined for negative values, hence
  // the cast to unsigned char.
  for (char& c : peer_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write(peer_hex, reference_file({{counting<16>(1), forever("peer")}, {counting<16>(3), forever("peer")}}));
  write(base::to_hex(kStranger), reference_file({{counting<16>(4), forever("stranger")}}));
  // Thirty digits instead of 32, so the length alone rules the name out.
  write(base::to_hex(kPeer).substr(2), reference_file({{counting<16>(5), forever("short name")}}));

  const auto entries = read({kPeer});
  // Two peer entries and one local entry: identity 1 is in both files and stays twice, since
  // reading does not merge.
  ASSERT_EQ(entries.size(), 3u);
  // Other sources first, then "local", so "local" wins for the same identity.
  EXPECT_EQ(entries[0].entry.source, kPeer);
  EXPECT_EQ(entries[1].entry.source, kPeer);
  EXPECT_EQ(entries[2].identity_hash, counting<16>(1));
  EXPECT_FALSE(entries[2].entry.source);
  EXPECT_EQ(entries[2].entry.reason_label, "local");

  EXPECT_EQ(read({}).size(), 1u);  // without sources only "local"
}

TEST_F(PythonBlackholeFilesTest, MergeReplacesEntriesAndRepublishes) {
  base::log::Capture logs;
  // The message is logged at debug, so the level has to let it through to the capture.
  base::log::set_level(kPersistenceTarget, base::log::Level::trace);
  auto [state, sender] = new_transport_state(std::make_shared<base::ManualClock>(kNow));
  state.blackhole_table[counting<16>(1)] = BlackholeEntry{1.0, 5.0, BlackholeReason::Manual, "old", std::nullopt};
  merge_python_blackhole_entries(
      state, {{counting<16>(1), BlackholeEntry{kNow, std::nullopt, BlackholeReason::Malformed, "peer", kPeer}},
              {counting<16>(1), BlackholeEntry{kNow, std::nullopt, BlackholeReason::Manual, "local", std::nullopt}}});
  ASSERT_EQ(state.blackhole_table.size(), 1u);
  EXPECT_EQ(state.blackhole_table.at(counting<16>(1)).reason_label, "local");
  EXPECT_FALSE(state.blackhole_table.at(counting<16>(1)).source);
  EXPECT_TRUE(state.blackholed_identities->contains(counting<16>(1)));
  EXPECT_EQ(logs.count("loaded Python blackhole files"), 1u);
}

TEST_F(PythonBlackholeFilesTest, SaveWritesLocalAndEachSourceInAnOwnerOnlyDirectory) {
  std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash> table;
  ASSERT_TRUE(save_python_blackhole_files(dir_.path(), table, kLocal));
  // An empty table still writes "local", as an empty map.
  EXPECT_EQ(*base::read_file(blackhole_dir() / "local"), hex_bytes("80"));
  struct stat info {};
  ASSERT_EQ(::stat(blackhole_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Identity 1 ends at 100 + 50 = 150, so reading at 120 leaves 30; it has no label, so the
  // reason's own one is written. Identity 3 names kLocal as its source and must land in "local"
  // beside it.
  table[counting<16>(1)] = BlackholeEntry{100.0, 50.0, BlackholeReason::RateLimit, std::nullopt, std::nullopt};
  table[counting<16>(2)] = BlackholeEntry{100.0, std::nullopt, BlackholeReason::Manual, "Spam", kPeer};
  table[counting<16>(3)] = BlackholeEntry{100.0, std::nullopt, BlackholeReason::Manual, std::nullopt, kLocal};
  ASSERT_TRUE(save_python_blackhole_files(dir_.path(), table, kLocal));

  // "local": identity 1 ({source, until 150.0, reason "rate_limit"}) and 3, in either order.
  const auto local = decode_python_blackhole_file(*base::read_file(blackhole_dir() / "local"), std::nullopt, 120.0);
  ASSERT_EQ(local.size(), 2u);
  for (const auto& e : local) {
    if (e.identity_hash == counting<16>(1)) {
      EXPECT_EQ(e.entry.ttl, 30.0);
      EXPECT_EQ(e.entry.reason_label, "rate_limit");
    } else {
      EXPECT_EQ(e.identity_hash, counting<16>(3));
    }
  }
  // With a single entry the writer has no order to choose, so the whole file can be compared;
  // "local" holds two in hash-table order and is decoded instead.
  const auto peer_bytes = *base::read_file(blackhole_dir() / base::to_hex(kPeer));
  Fixture expected;
  expected.pack.pack_map(1);
  expected.bin(counting<16>(2)).pack.pack_map(3);
  expected.str("source").bin(kPeer).str("until").pack.pack_nil();
  expected.str("reason").str("Spam");
  EXPECT_EQ(peer_bytes, expected.bytes());
}

}  // namespace
}  // namespace rns::transport::persistence_blackhole_files_test
