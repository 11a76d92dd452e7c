/*
 * Pins down how received-ratchet files are written, decoded, expired and swept. The fixture gives
 * each of its tests a temporary folder and a manual clock set to kNow, and the tests place files
 * below that folder through the real save function or as raw bytes. Decoding and expiry are tested
 * without the fixture because they need neither files nor a clock. The failed-removal test forks,
 * as it has to give up rights that the test process must keep.
 */
#include "rns-identity/received_ratchet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "base/temp_dir_testing.hpp"

namespace rns::identity {
namespace received_ratchet_test {

namespace fs = std::filesystem;
using base::ByteVec;

// Ages are written as offsets from this instant, so the 30-day boundary falls at 1'700'000'000 -
// 2'592'000 = 1'697'408'000.
constexpr double kNow = 1'700'000'000.0;
// Kept apart from kReceivedRatchetExpiry, so a change of that constant makes the boundary tests
// fail.
constexpr double kThirtyDays = 2'592'000.0;

// Consecutive byte values let a comparison notice swapped or shifted bytes; values past 0xFF wrap
// to 0.
crypto::Key32 key_of(uint8_t first) {
  crypto::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

class ReceivedRatchetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names the path without creating it, which lets the save test show that missing parents are
    // made.
    dir_ = root_ / "ratchets" / "received";
  }
  void TearDown() override {
    // A test takes the folder's rights away; give them back so it can be removed.
    std::error_code ec;
    // The error_code form does not throw on a filesystem error, as when a test never created dir_.
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }

  // Writes raw bytes, which allows content the save function would not produce. The parent folder
  // must exist, as ofstream does not create it.
  static void put(const fs::path& path, const ByteVec& content) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  // Must stay ahead of root_, whose initializer reads it; members are built in declaration order.
  base::TempDir temp_{"received_ratchet_test"};
  fs::path root_ = temp_.path();
  fs::path dir_;
  base::ManualClock clock_{kNow};
};

TEST_F(ReceivedRatchetTest, SaveCreatesTheDirectoriesAndWritesTheExactLayout) {
  // The key runs from 0x70 to 0x8F, so 16 bytes lie below 0x80 and 16 above, covering both integer
  // encodings of MessagePack.
  ReceivedRatchet ratchet{key_of(0x70), kNow + 0.123456789};
  fs::path path = dir_ / "0a1b.ratchet";
  ASSERT_TRUE(save_received_ratchet(ratchet, path));

  // An array of two whose first element is an array of 32 integers with a 16-bit length, not a
  // binary string. Integers below 0x80 take one byte and the others a 0xCC prefix, so the whole
  // file has 4 + 16 + 32 + 9 = 61 bytes.
  ByteVec expected = {0x92, 0xDC, 0x00, 0x20};
  for (uint8_t b : ratchet.ratchet) {
    if (b >= 0x80) expected.push_back(0xCC);
    expected.push_back(b);
  }
  expected.push_back(0xCB);
  // The time follows 0xCB as a 64-bit float, most significant byte first.
  auto bits = std::bit_cast<uint64_t>(ratchet.received);
  for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(bits >> shift));
  EXPECT_EQ(base::read_file(path).value(), expected);

  auto loaded = load_received_ratchet(path);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->ratchet, ratchet.ratchet);
  // Comparing bits demands that the fraction of a second survives exactly; a detour through a
  // 32-bit float would fail here.
  EXPECT_EQ(std::bit_cast<uint64_t>(loaded->received), bits);
}

TEST(ReceivedRatchetDecoding, AcceptsTheMapFormAndRefusesBadContent) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> p(buffer);
  p.pack_map(3);
  // The integer key 1 stands for the second field, received, while "ratchet" is given by name. The
  // unknown entry "other" has to be skipped, and the order of the entries does not matter.
  p.pack_uint64(1);
  // 2.5 is exact in 32 bits, so the widened value compares equal to the double.
  p.pack_float(2.5f);
  p.pack_str(5);
  p.pack_str_body("other", 5);
  p.pack_nil();
  p.pack_str(7);
  p.pack_str_body("ratchet", 7);
  p.pack_bin(32);
  crypto::Key32 key = key_of(1);
  p.pack_bin_body(reinterpret_cast<const char*>(key.data()), 32);
  auto map_form = decode_received_ratchet(ByteVec(buffer.data(), buffer.data() + buffer.size()));
  ASSERT_TRUE(map_form) << map_form.error().text;
  EXPECT_EQ(*map_form, (ReceivedRatchet{key, 2.5}));

  // A well-formed record with a key of 31 or 33 bytes gives invalid_data; a record that ends early
  // or lacks an element gives other.
  struct Case {
    ByteVec content;
    base::IoError error;
  } cases[] = {
      {base::RecordWriter().array(2).bytes(ByteVec(31, 1)).f64(1).take(),
       base::IoError::invalid_data("invalid ratchet public key length")},
      {base::RecordWriter().array(2).bytes(ByteVec(33, 1)).f64(1).take(),
       base::IoError::invalid_data("invalid ratchet public key length")},
      {{}, base::IoError::other("unexpected end of data")},
      {base::RecordWriter().array(1).bytes(ByteVec(32, 1)).take(),
       base::IoError::other("invalid length 1, expected struct ReceivedRatchetPersisted with 2 elements")},
  };
  for (const auto& c : cases) {
    auto loaded = decode_received_ratchet(c.content);
    ASSERT_FALSE(loaded) << c.error.text;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(ReceivedRatchetDecoding, MutatedFilesNeverCrashTheReader) {
  ByteVec seed = base::RecordWriter().array(2).bytes(key_of(0x60)).f64(kNow).take();
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    ByteVec data = seed;
    // Applies one to three edits. A cut at position 0 empties the data, and the loop must then
    // stop because rng() % 0 is undefined.
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n && !data.empty(); ++m) {
      size_t at = rng() % data.size();
      switch (rng() % 3) {
        case 0:
          data[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          data.insert(data.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
          break;
        case 2:
          data.resize(at);
          break;
      }
    }
    auto loaded = decode_received_ratchet(data);
    if (loaded) {
      EXPECT_EQ(loaded->ratchet.size(), 32u);
    }
  }
}

TEST_F(ReceivedRatchetTest, SweepRemovesExpiredAndDamagedFilesOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double received;
    bool removed;
  } records[] = {
      {"exactly_30_days.ratchet", kNow - kThirtyDays, false},
      {"30_days_and_1_s.ratchet", kNow - kThirtyDays - 1, true},
      {"fresh.ratchet", kNow - 5, false},
      {"far_future.ratchet", kNow + 1e12, false},
      {"nan.ratchet", std::nan(""), true},
      {"plus_inf.ratchet", inf, true},
      {"minus_inf.ratchet", -inf, true},
  };
  fs::create_directories(dir_);
  for (const auto& r : records) ASSERT_TRUE(save_received_ratchet({key_of(1), r.received}, dir_ / r.name));

  struct Raw {
    const char* name;
    ByteVec content;
  } damaged[] = {
      {"short_key.ratchet", base::RecordWriter().array(2).bytes(ByteVec(31, 1)).f64(kNow).take()},
      {"long_key.ratchet", base::RecordWriter().array(2).bytes(ByteVec(33, 1)).f64(kNow).take()},
      {"empty.ratchet", {}},
      {"notes.txt", {'h', 'i'}},
  };
  for (const auto& d : damaged) put(dir_ / d.name, d.content);
  // The sweep handles regular files of the folder itself, so the undecodable file inside subdir
  // has to survive.
  fs::create_directory(dir_ / "subdir");
  put(dir_ / "subdir" / "junk", {0xC1});
  fs::create_symlink(dir_ / "fresh.ratchet", dir_ / "link_to_fresh");

  base::log::Capture capture;
  // Eight is four expired records (30 days and 1 s, NaN and both infinities) plus the four damaged
  // files.
  EXPECT_EQ(clean_received_ratchets(dir_, clock_), 8u);
  EXPECT_TRUE(capture.records().empty());

  for (const auto& r : records) EXPECT_EQ(fs::exists(dir_ / r.name), !r.removed) << r.name;
  for (const auto& d : damaged) EXPECT_FALSE(fs::exists(dir_ / d.name)) << d.name;
  EXPECT_TRUE(fs::exists(dir_ / "subdir" / "junk"));
  // is_symlink looks at the link itself, so this proves the link remains and not just its target.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link_to_fresh"));
}

TEST_F(ReceivedRatchetTest, MissingDirectorySweepsNothingSilently) {
  base::log::Capture capture;
  EXPECT_EQ(clean_received_ratchets(dir_ / "absent", clock_), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ReceivedRatchetExpiry, ExpiresStrictlyAfterThirtyDaysOrWhenTheTimeIsNotFinite) {
  crypto::Key32 key{};
  EXPECT_FALSE(received_ratchet_expired({key, kNow - kThirtyDays}, kNow));
  EXPECT_TRUE(received_ratchet_expired({key, kNow - kThirtyDays - 0.001}, kNow));
  EXPECT_FALSE(received_ratchet_expired({key, kNow + 1e9}, kNow));
  // A NaN age compares false with any limit, and a time of plus infinity gives an age of minus
  // infinity; neither would expire by the subtraction alone.
  EXPECT_TRUE(received_ratchet_expired({key, std::nan("")}, kNow));
  EXPECT_TRUE(received_ratchet_expired({key, std::numeric_limits<double>::infinity()}, kNow));
  EXPECT_TRUE(received_ratchet_expired({key, -std::numeric_limits<double>::infinity()}, kNow));
}

// The sweep runs in a child without the right to change the directory (as an unprivileged
// user when the tests run as root), so the removal of a damaged file fails.
TEST_F(ReceivedRatchetTest, AFailedRemovalIsLoggedAndTheSweepGoesOn) {
  fs::create_directories(dir_);
  // MessagePack assigns no meaning to 0xC1, so the file cannot decode and the sweep must try to
  // remove it.
  put(dir_ / "corrupt.ratchet", {0xC1});
  // Search permission on the parent folders lets the unprivileged child reach dir_.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir_.parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Unlinking needs write permission on the folder, not on the file. Read and search stay, so
  // listing and loading still work.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::path corrupt = dir_ / "corrupt.ratchet";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 tells a failed change of user from a failed check, which gives 1. _exit runs no
    // destructors, so the child does not clean up the fixture the parent still uses.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    base::log::Capture capture;
    size_t removed = clean_received_ratchets(dir_, clock_);
    auto records = capture.records();
    bool ok = removed == 0 && records.size() == 1 && records[0].level == base::log::Level::error &&
              records[0].target == "rns_identity::ratchet" &&
              records[0].text == "failed to remove expired/corrupt ratchet file path=" + corrupt.string() +
                                     " error=\"Permission denied\"";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this comes before reading one.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(corrupt));
}

}  // namespace received_ratchet_test
}  // namespace rns::identity
