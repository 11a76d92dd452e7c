/*
 * Tests the ratchet ring in memory and in its file. The ring tests rotate under a manual clock and
 * check key order, the snapshot and the wiping of dropped keys. The file tests compare saved bytes
 * with a layout built by hand, load other accepted encodings, and feed the decoder malformed and
 * randomly damaged content. The retry tests run on manual time, so the seconds they measure are
 * not really waited.
 */
#include "rns-identity/ratchet.hpp"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <algorithm>
#include <bit>
#include <fstream>
#include <random>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "base/temp_dir_testing.hpp"

namespace rns::identity {
namespace ratchet_test {

namespace fs = std::filesystem;
using base::ByteVec;

using base::TempDir;

// One byte as a positive fixint or 0xCC-prefixed, as the record format writes it.
void append_uint(ByteVec& out, uint8_t b) {
  // A positive fixint ends at 0x7F: 0x7F is written as one byte, 0x80 as 0xCC 0x80.
  if (b >= 0x80) out.push_back(0xCC);
  out.push_back(b);
}

// Consecutive bytes from `first`, wrapping after 0xFF, so different `first` values give different
// keys and a misplaced byte shows up.
Key32 key_of(uint8_t first) {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

Signature signature_of(uint8_t first) {
  Signature sig;
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(first + i);
  return sig;
}

// The last rotation of a fresh ring is 0.0, which lies far more than 1800 seconds before the time
// given here.
TEST(RatchetRing, FreshRingHasNoPublicKeyAndIsDueAtOnce) {
  RatchetRing ring;
  EXPECT_EQ(ratchet_public_key(ring), std::nullopt);
  EXPECT_EQ(ring.max_ratchets, 512u);
  EXPECT_EQ(ring.rotation_interval, 1800u);
  EXPECT_TRUE(ratchet_rotation_due(ring, 1'700'000'000.0));
}

// Each built key agrees like the raw key at the same place.
void expect_built_like_raw(const RatchetKeys& keys, const std::vector<Key32>& raw) {
  // Fatal because the loop below indexes `built` by the size of `raw`. It ends only this helper,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(keys.built.size(), raw.size());
  EXPECT_EQ(keys.raw, raw);
  Key32 peer{};
  peer[0] = 9;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Comparing raw keys alone would miss a built key reused from the wrong place, so each one has
    // to produce the secret its raw key gives.
    EXPECT_EQ(keys.built[i].shared_secret(peer), crypto::x25519_shared_secret(raw[i], peer)) << i;
  }
}

TEST(RatchetRing, BuiltKeysFollowTheRingThroughRotationsDropsAndReplacement) {
  base::ManualClock clock(1'700'000'000.0);
  RatchetRing ring;
  // A small bound lets the fourth rotation already drop a key.
  ring.max_ratchets = 3;
  // This call also stores an empty snapshot in the ring, so the rotations that follow keep it up
  // to date.
  EXPECT_TRUE(ratchet_keys(ring)->built.empty());
  rotate_ratchet(ring, clock);
  rotate_ratchet(ring, clock);
  const auto two = ratchet_keys(ring);
  ASSERT_NO_FATAL_FAILURE(expect_built_like_raw(*two, ring.ratchets));
  // Compares the pointers, not the contents: the very same snapshot must come back.
  EXPECT_EQ(ratchet_keys(ring), two) << "an unchanged ring keeps its snapshot";

  const std::vector<Key32> before = ring.ratchets;
  for (int i = 0; i < 2; ++i) rotate_ratchet(ring, clock);  // the oldest key drops out
  ASSERT_TRUE(ring.built);
  EXPECT_EQ(ring.built->raw, ring.ratchets) << "the rotation brought the snapshot up to date";
  const auto three = ratchet_keys(ring);
  ASSERT_NO_FATAL_FAILURE(expect_built_like_raw(*three, ring.ratchets));
  // From [b, a], two rotations give [d, c, b]: a is gone, and b, once the newest, is now last.
  EXPECT_EQ(ring.ratchets[2], before[0]);
  ASSERT_NO_FATAL_FAILURE(expect_built_like_raw(*two, before)) << "a scan's snapshot stays as it was";

  // Keys changed in place, or a ring replaced wholesale, are noticed too.
  ring.ratchets[1] = key_of(0x40);
  ASSERT_NO_FATAL_FAILURE(expect_built_like_raw(*ratchet_keys(ring), ring.ratchets));
  RatchetRing loaded;
  loaded.ratchets = {key_of(0x10), key_of(0xA0)};
  // The assignment also replaces the snapshot pointer with the null one of `loaded`, so both keys
  // are built from nothing.
  ring = loaded;
  ASSERT_NO_FATAL_FAILURE(expect_built_like_raw(*ratchet_keys(ring), loaded.ratchets));
}

TEST(RatchetRing, RotationAddsTheCurrentRatchetAndSetsTheTime) {
  base::ManualClock clock(1'700'000'000.5);
  RatchetRing ring;
  Key32 public_key = rotate_ratchet(ring, clock);
  ASSERT_EQ(ring.ratchets.size(), 1u);
  EXPECT_EQ(public_key, crypto::x25519_public_from_private(ring.ratchets[0]));
  EXPECT_EQ(ratchet_public_key(ring), public_key);
  // The clock does not move by itself and .5 is exact in a double, so plain equality holds.
  EXPECT_EQ(ring.last_rotation, 1'700'000'000.5);

  Key32 newer = rotate_ratchet(ring, clock);
  EXPECT_NE(newer, public_key);
  EXPECT_EQ(ratchet_public_key(ring), newer);
  // The earlier ratchet moves to index 1 and stays usable.
  EXPECT_EQ(crypto::x25519_public_from_private(ring.ratchets[1]), public_key);
}

TEST(RatchetRing, IsDueOnceTheIntervalHasPassedSinceTheLastRotation) {
  RatchetRing ring;
  ring.last_rotation = 1'000'000.0;
  EXPECT_FALSE(ratchet_rotation_due(ring, 1'000'000.0 + 1799.9));
  // The limit is inclusive: an age of exactly 1800 seconds is due.
  EXPECT_TRUE(ratchet_rotation_due(ring, 1'000'000.0 + 1800.0));
  // A last rotation in the future holds the ring until that time plus the interval.
  EXPECT_FALSE(ratchet_rotation_due(ring, 999'000.0));
  EXPECT_TRUE(ratchet_rotation_due(ring, 1'001'800.0));
}

TEST(RatchetRing, KeepsAtMost512KeysAndWipesTheOnesDroppedBeforeCuttingThem) {
  base::ManualClock clock;
  RatchetRing ring;
  rotate_ratchet(ring, clock);
  Key32 first = ring.ratchets[0];
  std::vector<std::vector<Key32>> dropped_seen;
  // Copies the keys, since the span points at elements that are cut off once the hook returns.
  auto hook = [&](std::span<const Key32> dropped) { dropped_seen.emplace_back(dropped.begin(), dropped.end()); };
  // Together with the rotation above this makes 513, so only the last one exceeds the bound and
  // calls the hook, with the very first key.
  for (int i = 1; i < 513; ++i) rotate_ratchet(ring, clock, hook);

  ASSERT_EQ(ring.ratchets.size(), 512u);
  EXPECT_EQ(std::find(ring.ratchets.begin(), ring.ratchets.end(), first), ring.ratchets.end());
  ASSERT_EQ(dropped_seen.size(), 1u);
  ASSERT_EQ(dropped_seen[0].size(), 1u);
  // The hook runs after the wipe, so it sees zeros where the key was.
  EXPECT_EQ(dropped_seen[0][0], Key32{});
}

TEST(RatchetRing, AnOversizedLoadedRingIsCutAtTheNextRotation) {
  base::ManualClock clock;
  RatchetRing ring;
  // The first byte wraps at 256, so some keys repeat; the cut goes by position and is not
  // affected.
  for (int i = 0; i < 515; ++i) ring.ratchets.push_back(key_of(static_cast<uint8_t>(i)));
  // The new key moves index 510 to 511, the last place kept.
  Key32 kept = ring.ratchets[510];
  size_t wiped = 0;
  rotate_ratchet(ring, clock, [&](std::span<const Key32> dropped) {
    for (const auto& k : dropped) wiped += k == Key32{} ? 1 : 0;
  });
  EXPECT_EQ(ring.ratchets.size(), 512u);
  // 515 loaded keys and the new one make 516, which is 4 over the bound.
  EXPECT_EQ(wiped, 4u);
  EXPECT_EQ(ring.ratchets[511], kept);
}

class RatchetFileTest : public ::testing::Test {
 protected:
  fs::path ring_path() const { return dir_.path() / "ratchets" / "ring"; }
  // The save function for rings has no step that creates directories, so the parent is made here.
  void SetUp() override { fs::create_directories(ring_path().parent_path()); }

  TempDir dir_;
  base::ManualClock clock_{1'700'000'000.0};
};

TEST_F(RatchetFileTest, SavedRingHasTheExactLayoutAndLoadsBack) {
  RatchetRing ring;
  Key32 key = key_of(0x70);  // crosses 0x80, so both integer forms occur
  ring.ratchets.push_back(key);
  ring.last_rotation = 1'700'000'000.25;
  // Starts at 0xF0 and wraps to 0x00, so the signature mixes both integer forms too.
  Signature sig = signature_of(0xF0);
  ASSERT_TRUE(save_destination_ratchets(ring, ring_path(), sig));

  // An array of one key, then a 16-bit array header for its 32 elements. A byte string is written
  // as an array of integers.
  ByteVec key_list = {0x91, 0xDC, 0x00, 0x20};
  for (uint8_t b : key) append_uint(key_list, b);
  // An array of three fields, then the header for the 64 signature bytes.
  ByteVec expected = {0x93, 0xDC, 0x00, 0x40};
  for (uint8_t b : sig) append_uint(expected, b);
  // The length fits one byte: 4 header bytes, 16 key bytes below 0x80 and 16 prefixed ones make 4
  // + 16 + 32 = 52.
  expected.insert(expected.end(), {0xDC, 0x00, static_cast<uint8_t>(key_list.size())});
  // The encoded list is itself a byte string here, so its own header bytes, such as 0x91, get the
  // prefix as well.
  for (uint8_t b : key_list) append_uint(expected, b);
  expected.push_back(0xCB);
  auto bits = std::bit_cast<uint64_t>(1'700'000'000.25);
  // A float64 follows its 0xCB marker with the most significant byte first.
  for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(bits >> shift));
  EXPECT_EQ(base::read_file(ring_path()).value(), expected);

  auto loaded = load_destination_ratchets(ring_path(), clock_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->ring.ratchets, std::vector<Key32>{key});
  EXPECT_EQ(loaded->ring.last_rotation, 1'700'000'000.25);
  // These two are not in the file; they come from the defaults of a new ring.
  EXPECT_EQ(loaded->ring.max_ratchets, 512u);
  EXPECT_EQ(loaded->ring.rotation_interval, 1800u);
  EXPECT_EQ(loaded->signature, sig);
}

TEST_F(RatchetFileTest, EmptyAndLargeRingsRoundTrip) {
  // 600 is above the bound of 512 and must still come back whole, since loading does not cut the
  // ring.
  for (size_t count : {size_t{0}, size_t{20}, size_t{600}}) {
    RatchetRing ring;
    for (size_t i = 0; i < count; ++i) ring.ratchets.push_back(key_of(static_cast<uint8_t>(i)));
    ring.last_rotation = 12.5;
    ASSERT_TRUE(save_destination_ratchets(ring, ring_path(), Signature{}));
    auto loaded = load_destination_ratchets(ring_path(), clock_);
    ASSERT_TRUE(loaded) << count << ": " << loaded.error().text;
    EXPECT_EQ(loaded->ring.ratchets, ring.ratchets);
  }
}

using Packer = msgpack::packer<msgpack::sbuffer>;

void pack_text(Packer& p, std::string_view s) {
  // The header and the body are separate calls, so both must be given the same length.
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void pack_bin(Packer& p, base::ByteSpan b) {
  p.pack_bin(static_cast<uint32_t>(b.size()));
  p.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
}

// The reader takes a map as well as the array that saving writes, finds fields by name or index,
// and skips names it does not know.
TEST_F(RatchetFileTest, MapFormWithKeysInAnyOrderAndAnExtraKeyLoads) {
  Key32 key = key_of(0x90);
  Signature sig = signature_of(1);
  // The key list with each key as a bin, stored as a bin.
  msgpack::sbuffer list_buffer;
  Packer list(list_buffer);
  list.pack_array(1);
  pack_bin(list, key);
  ByteVec list_bytes(list_buffer.data(), list_buffer.data() + list_buffer.size());

  msgpack::sbuffer buffer;
  Packer p(buffer);
  p.pack_map(4);
  pack_text(p, "last_rotation");
  // An integer where saving writes a float; the loaded time must still be 1234.0.
  p.pack_uint64(1234);
  pack_text(p, "comment");
  pack_text(p, "ignored");
  p.pack_uint64(1);  // index form of "ratchets"
  pack_bin(p, list_bytes);
  pack_text(p, "signature");
  pack_bin(p, sig);
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(ring_path(), std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));

  auto loaded = load_destination_ratchets(ring_path(), clock_);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->ring.ratchets, std::vector<Key32>{key});
  EXPECT_EQ(loaded->ring.last_rotation, 1234.0);
  EXPECT_EQ(loaded->signature, sig);
}

TEST(RatchetDecoding, RefusesMalformedRingFiles) {
  // Takes vectors instead of fixed-size types so that a case can carry a wrong length.
  auto record = [](ByteVec sig, ByteVec list) {
    return base::RecordWriter().array(3).bytes(sig).bytes(list).f64(1.0).take();
  };
  ByteVec good_sig(64, 7);
  ByteVec short_key = base::RecordWriter().array(1).bytes(ByteVec(31, 1)).take();
  // The first case meets the length check in the ring decoder itself; the others are errors of the
  // record reader, from the outer record or the nested key list. An empty list field and an empty
  // file end in the same message.
  struct Case {
    ByteVec content;
    base::IoError error;
  } cases[] = {
      {record(ByteVec(63, 7), base::RecordWriter().array(0).take()),
       base::IoError::invalid_data("invalid signature length in ratchet file")},
      {record(good_sig, {}), base::IoError::other("unexpected end of data")},
      {record(good_sig, short_key), base::IoError::other("invalid length 31, expected an array of length 32")},
      {record(good_sig, {0x01}), base::IoError::other("invalid type: integer `1`, expected a sequence")},
      {base::RecordWriter().array(2).bytes(good_sig).bytes({}).take(),
       base::IoError::other("invalid length 2, expected struct RatchetRingPersisted with 3 elements")},
      {{}, base::IoError::other("unexpected end of data")},
  };
  for (const auto& c : cases) {
    auto loaded = decode_destination_ratchets(c.content);
    ASSERT_FALSE(loaded) << c.error.text;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(RatchetDecoding, MutatedRingFilesNeverCrashTheReader) {
  RatchetRing ring;
  ring.ratchets = {key_of(0x10), key_of(0xA0)};
  ring.last_rotation = 1.7e9;
  ByteVec list = base::RecordWriter().array(2).bytes(ring.ratchets[0]).bytes(ring.ratchets[1]).take();
  ByteVec seed = base::RecordWriter().array(3).bytes(signature_of(0)).bytes(list).f64(1.7e9).take();
  // A fixed seed gives the same 5000 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  size_t loaded_count = 0;
  for (int round = 0; round < 5000; ++round) {
    ByteVec data = seed;
    // Each round makes one to three changes, either overwriting a byte or cutting the data short.
    for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) {
      size_t at = rng() % data.size();
      if (rng() % 2) {
        data[at] = static_cast<uint8_t>(rng());
      } else {
        data.resize(at);
      }
      // The next change would take a remainder by a size of zero.
      if (data.empty()) break;
    }
    auto loaded = decode_destination_ratchets(data);
    if (loaded) ++loaded_count;
  }
  // Damaged content may still decode, for instance with another key byte, so this asks only that
  // some inputs were refused.
  EXPECT_LT(loaded_count, 5000u);
}

TEST_F(RatchetFileTest, ASignatureOf63BytesFailsAllFourAttemptsOverSevenSeconds) {
  // 0x90 is an empty array, a valid key list, so the signature length is the one thing wrong.
  ByteVec content = base::RecordWriter().array(3).bytes(ByteVec(63, 1)).bytes(ByteVec{0x90}).f64(5).take();
  ASSERT_TRUE(base::write_private_file(ring_path(), content));
  base::log::Capture capture;
  auto start = clock_.now_mono();

  auto loaded = load_destination_ratchets(ring_path(), clock_);

  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), base::IoError::invalid_data("invalid signature length in ratchet file"));
  // The waits before the second, third and fourth attempts add up: 1 + 2 + 4.
  EXPECT_EQ(clock_.now_mono() - start, std::chrono::seconds(7));
  auto records = capture.records();
  // The fourth failure is returned to the caller instead of being logged as a retry.
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, base::log::Level::warn);
    EXPECT_EQ(records[i].target, "rns_identity::ratchet");
    EXPECT_EQ(records[i].text, "ratchet load attempt failed, retrying attempt=" + std::to_string(i + 1) +
                                   " path=" + ring_path().string() +
                                   " error=\"invalid signature length in ratchet file\"");
  }
}

// A clock whose sleeps advance manual time and, at the chosen sleep, save the ring file,
// as another writer finishing its save would.
class SavingClock final : public base::Clock {
 public:
  SavingClock(const base::ManualClock& clock, int save_at_sleep, std::function<void()> save)
      : clock_(clock), save_at_sleep_(save_at_sleep), save_(std::move(save)) {}
  double now_timestamp() const override { return clock_.now_timestamp(); }
  base::MonoInstant now_mono() const override { return clock_.now_mono(); }
  void sleep_for(base::MonoDuration d) const override {
    // Time advances before the save, so the file appears at the end of the wait, just ahead of the
    // next attempt.
    clock_.sleep_for(d);
    if (++sleeps_ == save_at_sleep_) save_();
  }
  int sleeps() const { return sleeps_; }

 private:
  // Held by reference, so the wrapped clock must outlive this one and shares its time with the
  // test.
  const base::ManualClock& clock_;
  int save_at_sleep_;
  std::function<void()> save_;
  // Mutable because sleep_for is const in the clock interface.
  mutable int sleeps_ = 0;
};

TEST_F(RatchetFileTest, AFileThatAppearsDuringTheWaitsLoadsOnTheNextAttempt) {
  RatchetRing ring;
  ring.ratchets.push_back(key_of(3));
  ring.last_rotation = 99.0;
  // The first attempt has no sleep before it, so the second sleep comes just before the third
  // attempt.
  SavingClock clock(clock_, 2, [&] { ASSERT_TRUE(save_destination_ratchets(ring, ring_path(), signature_of(9))); });
  base::log::Capture capture;
  auto start = clock_.now_mono();

  auto loaded = load_destination_ratchets(ring_path(), clock);

  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->ring.ratchets, ring.ratchets);
  EXPECT_EQ(clock.sleeps(), 2);
  // Attempts one and two fail, after 0 and 1 seconds; the third succeeds after 2 more, leaving two
  // warnings.
  EXPECT_EQ(clock_.now_mono() - start, std::chrono::seconds(3));
  EXPECT_EQ(capture.count("ratchet load attempt failed, retrying"), 2u);
}

}  // namespace ratchet_test
}  // namespace rns::identity
