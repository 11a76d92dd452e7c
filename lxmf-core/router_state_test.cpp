/*
 * Tests the saved router state from both sides: what a save writes, byte for byte in places, and
 * what the readers accept, refuse or drop. Round trips go through a temporary directory, while the
 * tolerated and broken forms are built by hand and given straight to the decoders. Where expiry
 * matters, a manual clock stands at `kNow`, so each age is an exact offset from it. The last test
 * feeds altered encodings to the decoders.
 */
#include "lxmf-core/router_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/file.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"

namespace lxmf::router_state_test {
namespace {

using base::ByteVec;
using Packer = msgpack::packer<msgpack::sbuffer>;

// A whole number that also fits 32 bits, so a test can pack the same time as an integer and expect
// an equal double.
constexpr double kNow = 1'700'000'000.0;
constexpr double kDay = 86'400.0;

// Uses the msgpack library's own packer instead of the router's encoders, so tests can build forms
// that the encoders do not write.
ByteVec pack(const std::function<void(Packer&)>& fill) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  fill(packer);
  return ByteVec(buffer.data(), buffer.data() + buffer.size());
}

void pack_key(Packer& p, std::string_view s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t first) {
  std::array<uint8_t, N> out;
  // Steps of 17 give distinct bytes on both sides of 0x80: from 1 the eighth is 120 and the ninth
  // 137. MessagePack writes the small ones in one byte and the large ones in two, so each key
  // covers both widths.
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(first + 17 * i);  // crosses 0x80
  return out;
}

// Holds edge values that a load at `kNow` must still keep: a cost recorded in the future, a ticket
// one day past its expiry, a delivery 100 days old and a time of zero. An entry that expiry
// removes would break the round-trip test, which expects equality.
RouterState sample_state() {
  RouterState s;
  s.outbound_stamp_costs[filled<16>(1)] = {8, kNow - kDay};
  s.outbound_stamp_costs[filled<16>(2)] = {200, kNow + 0.25};
  s.available_tickets = {{filled<16>(3), filled<16>(4), kNow + 5 * kDay, false},
                         {filled<16>(5), filled<16>(6), kNow - kDay, false}};
  s.local_deliveries[filled<32>(7)] = kNow - 100 * kDay;
  s.locally_processed[filled<32>(8)] = kNow + 0.5;
  s.locally_processed[filled<32>(9)] = 0.0;
  s.issued_tickets = {{filled<16>(10), filled<16>(11), kNow + 2 * kDay, false}};
  return s;
}

// Compares field by field, so a mismatch names its collection. A field added to RouterState needs
// a line here, or the round trip would not cover it.
void expect_equal(const RouterState& a, const RouterState& b) {
  EXPECT_EQ(a.outbound_stamp_costs, b.outbound_stamp_costs);
  EXPECT_EQ(a.available_tickets, b.available_tickets);
  EXPECT_EQ(a.local_deliveries, b.local_deliveries);
  EXPECT_EQ(a.locally_processed, b.locally_processed);
  EXPECT_EQ(a.issued_tickets, b.issued_tickets);
}

TEST(RouterState, SavedStateLoadsBackEqualWithoutTemporaryFiles) {
  base::TempDir dir("router_state");
  // Two levels that do not exist yet, so the save has to create the whole path.
  const auto storage = dir.path() / "identities" / "lxmf";  // created by the save
  const RouterState saved = sample_state();
  ASSERT_TRUE(save_router_state(saved, storage));

  RouterState loaded;
  base::ManualClock clock(kNow);
  auto result = load_router_state(loaded, storage, clock);
  ASSERT_TRUE(result) << result.error().text;
  expect_equal(loaded, saved);

  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(storage)) {
    ++files;
    // The real names have no extension, so a leftover temporary file that has one shows here; the
    // count below catches the others.
    EXPECT_EQ(entry.path().extension(), "") << entry.path();
  }
  EXPECT_EQ(files, 5u);
  EXPECT_EQ(base::read_file(storage / "issued_tickets").value(), encode_available_tickets(saved.issued_tickets));
}

TEST(RouterState, DirectoryWithoutFilesLoadsEmptyCollections) {
  base::TempDir dir("router_state");
  // Starts filled, because only then does an empty result prove that absent files clear the
  // collections.
  RouterState state = sample_state();
  ASSERT_TRUE(load_router_state(state, dir.path()));
  expect_equal(state, RouterState{});
}

TEST(RouterState, OneTicketIsWrittenInTheGoldenForm) {
  Ticket t{filled<16>(0x70), filled<16>(0x01), 1'700'000'000.0, false};
  // Spelled out by hand, so that a change made to writer and reader alike, which a round trip
  // would not notice, still fails here.
  ByteVec expected = {0x91, 0x94, 0xDC, 0x00, 0x10};
  for (uint8_t b : t.token) {
    // MessagePack holds integers up to 127 in one byte; larger ones need the 0xCC prefix. The
    // token starts at 0x70, so its second byte, 0x81, already takes the prefix.
    if (b >= 0x80) expected.push_back(0xCC);
    expected.push_back(b);
  }
  base::append(expected, ByteVec{0xDC, 0x00, 0x10});
  for (uint8_t b : t.destination_hash) {
    if (b >= 0x80) expected.push_back(0xCC);
    expected.push_back(b);
  }
  base::append(expected, ByteVec{0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0x00, 0x00, 0x00, 0xC2});
  EXPECT_EQ(encode_available_tickets({t}), expected);

  ByteVec cost = encode_outbound_stamp_costs({{filled<16>(0), {200, 0.0}}});
  ASSERT_GT(cost.size(), 16u);
  EXPECT_EQ(ByteVec(cost.begin(), cost.begin() + 4), (ByteVec{0x81, 0xDC, 0x00, 0x10}));
  // The last 12 bytes are the whole entry: 1 for the array header, 2 for the cost of 200 and 9 for
  // the double.
  EXPECT_EQ(ByteVec(cost.end() - 12, cost.end()), (ByteVec{0x92, 0xCC, 200, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RouterState, ExpiryAppliesAtItsBoundaries) {
  // One shape for two tables: `time` is the expiry of a ticket but the recording time of a cost,
  // and `used` has no effect on the cost cases.
  struct Case {
    const char* name;
    double time;
    bool used;
    bool kept;
  };
  // The middle cases pin the strict comparison: at exactly 5 days the expiry plus the grace equals
  // `kNow` and the ticket goes, half a second later it stays.
  const Case tickets[] = {
      {"expired 4 days ago", kNow - 4 * kDay, false, true},
      {"expired exactly 5 days ago", kNow - kTicketGraceSeconds, false, false},
      {"expired just under 5 days ago", kNow - kTicketGraceSeconds + 0.5, false, true},
      {"used, valid for long", kNow + 30 * kDay, true, false},
      {"NaN expiry", std::nan(""), false, false},
  };
  const Case costs[] = {
      {"recorded 44 days ago", kNow - 44 * kDay, false, true},
      {"recorded exactly 45 days ago", kNow - kStampCostExpirySeconds, false, false},
      {"recorded in the future", kNow + kDay, false, true},
      {"NaN recorded_at", std::nan(""), false, false},
  };
  base::TempDir dir("router_state");
  base::ManualClock clock(kNow);
  for (const auto& c : tickets) {
    SCOPED_TRACE(c.name);
    RouterState state;
    state.available_tickets = {{filled<16>(1), filled<16>(2), c.time, c.used}};
    // This save writes the expired or used ticket as it is, so the trimming seen below is the
    // load's work. All five files are rewritten each time, so the cases can share a directory.
    ASSERT_TRUE(save_router_state(state, dir.path()));
    RouterState loaded;
    ASSERT_TRUE(load_router_state(loaded, dir.path(), clock));
    EXPECT_EQ(loaded.available_tickets.size(), c.kept ? 1u : 0u);
  }
  for (const auto& c : costs) {
    SCOPED_TRACE(c.name);
    RouterState state;
    state.outbound_stamp_costs[filled<16>(1)] = {3, c.time};
    ASSERT_TRUE(save_router_state(state, dir.path()));
    RouterState loaded;
    ASSERT_TRUE(load_router_state(loaded, dir.path(), clock));
    EXPECT_EQ(loaded.outbound_stamp_costs.size(), c.kept ? 1u : 0u);
  }
}

TEST(RouterState, DamagedSecondFileKeepsTheFirstAndReportsTheReaderText) {
  base::TempDir dir("router_state");
  RouterState saved = sample_state();
  // Past the 45-day limit, so finding it after the failed load shows that expiry did not run.
  saved.outbound_stamp_costs[filled<16>(3)] = {1, kNow - 60 * kDay};  // would expire
  ASSERT_TRUE(save_router_state(saved, dir.path()));
  // Present but empty, which is damage; a file that does not exist would load as an empty list.
  ASSERT_TRUE(base::write_private_file(dir / "available_tickets", ByteVec{}));

  RouterState state;
  state.local_deliveries[filled<32>(1)] = 5.0;  // held before the load
  base::ManualClock clock(kNow);
  auto result = load_router_state(state, dir.path(), clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, base::IoError::Kind::InvalidData);
  EXPECT_EQ(result.error().text, "unexpected end of data");
  EXPECT_EQ(state.outbound_stamp_costs, saved.outbound_stamp_costs);  // loaded, expiry not applied
  EXPECT_TRUE(state.available_tickets.empty());
  // The file on disk holds a different delivery, so the old entry still standing shows that the
  // load stopped before the third file.
  EXPECT_EQ(state.local_deliveries, (TimestampMap{{filled<32>(1), 5.0}}));
  EXPECT_TRUE(state.locally_processed.empty());
  // A failed load must not touch the damaged file.
  EXPECT_EQ(base::read_file(dir / "available_tickets").value(), ByteVec{});
}

TEST(RouterState, UnreadableFileStopsTheLoad) {
  base::TempDir dir("router_state");
  // A directory in the file's place exists but does not read as a file. The load must not take
  // that for "not found", nor report it as bad data.
  std::filesystem::create_directory(dir / "outbound_stamp_costs");
  RouterState state;
  auto result = load_router_state(state, dir.path());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().kind, base::IoError::Kind::InvalidData);
}

TEST(RouterState, StampCostReaderTakesTheToleratedForms) {
  const auto hash = filled<16>(1);
  // Builds a map of one entry; `key` and `value` must each pack exactly one value or the bytes no
  // longer match the header.
  auto cost_file = [&](const std::function<void(Packer&)>& key, const std::function<void(Packer&)>& value) {
    return pack([&](Packer& p) {
      p.pack_map(1);
      key(p);
      value(p);
    });
  };
  auto array_key = [&](Packer& p) {
    p.pack_array(16);
    for (uint8_t b : hash) p.pack_uint8(b);
  };
  auto bin_key = [&](size_t n) {
    // `n` is captured by copy, because the parameter is gone by the time the returned lambda runs;
    // `hash` outlives it and can be a reference.
    return [&, n](Packer& p) {
      ByteVec bytes(hash.begin(), hash.end());
      // Cuts the hash to 15 bytes or pads it to 20. The padded key must still decode to the plain
      // hash, which shows that only its front is read.
      bytes.resize(n, 0xEE);
      p.pack_bin(static_cast<uint32_t>(n));
      p.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(n));
    };
  };
  auto entry = [](Packer& p) { p.pack_array(2).pack_uint8(9).pack_double(1.5); };
  struct Case {
    const char* name;
    ByteVec data;
    std::optional<StampCostEntry> entry;  // nothing: the load fails
    std::string error = "";
  } cases[] = {
      {"written form", cost_file(array_key, entry), StampCostEntry{9, 1.5}},
      {"map with unknown key", cost_file(array_key, [](Packer& p) {
         // The fields come in reverse order with an unknown one after them, so this passes only if
         // they are matched by name and the extra is skipped.
         p.pack_map(3);
         pack_key(p, "recorded_at");
         p.pack_double(2.5);
         pack_key(p, "cost");
         p.pack_uint8(4);
         pack_key(p, "note");
         p.pack_nil();
       }), StampCostEntry{4, 2.5}},
      {"map with bin and index keys", cost_file(array_key, [](Packer& p) {
         // One key is a bin holding the name, the other the index 1, which stands for
         // `recorded_at`; its integer 7 must come back as 7.0.
         p.pack_map(2).pack_bin(4).pack_bin_body("cost", 4).pack_uint8(4).pack_uint8(1).pack_uint64(7);
       }), StampCostEntry{4, 7.0}},
      {"map without cost", cost_file(array_key, [](Packer& p) {
         p.pack_map(1);
         pack_key(p, "recorded_at");
         p.pack_double(2.5);
       }), std::nullopt, "missing field `cost`"},
      {"array of 1", cost_file(array_key, [](Packer& p) { p.pack_array(1).pack_uint8(1); }), std::nullopt},
      {"array of 3", cost_file(array_key, [](Packer& p) { p.pack_array(3).pack_uint8(1).pack_double(1).pack_nil(); }),
       std::nullopt, "array had incorrect length, expected 2"},
      {"bin record", cost_file(array_key, [](Packer& p) { p.pack_bin(2).pack_bin_body("\x01\x02", 2); }), std::nullopt},
      {"cost 300", cost_file(array_key, [](Packer& p) { p.pack_array(2).pack_uint16(300).pack_double(1); }),
       std::nullopt},
      {"float cost", cost_file(array_key, [](Packer& p) { p.pack_array(2).pack_double(3.5).pack_double(1); }),
       std::nullopt},
      {"integer recorded_at", cost_file(array_key, [](Packer& p) { p.pack_array(2).pack_uint8(3).pack_uint32(kNow); }),
       StampCostEntry{3, kNow}},
      {"bin key of 16", cost_file(bin_key(16), entry), StampCostEntry{9, 1.5}},
      {"bin key of 20", cost_file(bin_key(20), entry), StampCostEntry{9, 1.5}},
      {"bin key of 15", cost_file(bin_key(15), entry), std::nullopt},
      {"nil at the top", pack([](Packer& p) { p.pack_nil(); }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_outbound_stamp_costs(c.data);
    // An assert, because the lines below read the value or the error and need to know which one is
    // there.
    ASSERT_EQ(decoded.has_value(), c.entry.has_value());
    if (c.entry) {
      EXPECT_EQ(*decoded, (StampCostMap{{hash, *c.entry}}));
    } else if (!c.error.empty()) {
      // Compared only where the case gives a text; the other failing cases just require an error.
      EXPECT_EQ(decoded.error().text, c.error);
    }
  }
}

TEST(RouterState, TicketAndTimestampReadersTakeTheToleratedForms) {
  EXPECT_EQ(decode_available_tickets(ByteVec{0x90}), std::vector<Ticket>{});
  EXPECT_EQ(decode_available_tickets(ByteVec{0xC4, 0x00}), std::vector<Ticket>{});
  // The single byte inside would be an empty array if read alone; within a bin it must not be
  // unpacked.
  EXPECT_FALSE(decode_available_tickets(ByteVec{0xC4, 0x01, 0x90}));
  EXPECT_FALSE(decode_available_tickets(ByteVec{0xA0}));

  Ticket t{filled<16>(1), filled<16>(2), kNow, true};
  ByteVec with_tail = encode_available_tickets({t});
  // MessagePack assigns no meaning to 0xC1, so a reader that went on past the first value would
  // fail on it.
  with_tail.push_back(0xC1);  // bytes after the value are ignored
  EXPECT_EQ(decode_available_tickets(with_tail), std::vector<Ticket>{t});
  ByteVec integer_used = encode_available_tickets({t});
  ASSERT_EQ(integer_used.back(), 0xC3);
  // `used` is the last byte written, so swapping it turns true into the integer 1, which must not
  // pass for a flag.
  integer_used.back() = 0x01;
  EXPECT_FALSE(decode_available_tickets(integer_used));

  // A repeated key: the later time wins.
  ByteVec twice = encode_timestamp_map({{filled<32>(1), 1.0}});
  ByteVec second = encode_timestamp_map({{filled<32>(1), 2.0}});
  // The header now announces two entries; the second map's entry is appended without its own
  // header byte, which gives one map with the same key twice.
  twice[0] = 0x82;
  twice.insert(twice.end(), second.begin() + 1, second.end());
  EXPECT_EQ(decode_timestamp_map(twice), (TimestampMap{{filled<32>(1), 2.0}}));

  // Maps nested 1023 levels deep still read (as a wrong type); 1024 levels are refused.
  auto nested_maps = [](size_t depth) {
    // The outermost key is a valid 32-byte hash, so the reader gets past it and the error comes
    // from the nested value.
    ByteVec out{0x81, 0xC4, 0x20};
    out.insert(out.end(), 32, 0x01);
    // Starts at 1 because the first map is already written, which makes exactly `depth` maps in
    // all.
    for (size_t i = 1; i < depth; ++i) base::append(out, ByteVec{0x81, 0x00});
    out.push_back(0x00);
    return out;
  };
  EXPECT_NE(decode_timestamp_map(nested_maps(1023)).error().text, "depth limit exceeded");
  EXPECT_EQ(decode_timestamp_map(nested_maps(1024)).error().text, "depth limit exceeded");
}

TEST(RouterState, MutatedFilesNeverCrashTheReaders) {
  const RouterState s = sample_state();
  // The issued tickets are left out, as they share the encoding of the available ones.
  base::Mutator mutator(0x120, {encode_outbound_stamp_costs(s.outbound_stamp_costs),
                                encode_available_tickets(s.available_tickets),
                                encode_timestamp_map(s.local_deliveries), encode_timestamp_map(s.locally_processed)});
  // Each input goes to all three decoders, so ticket bytes also reach the map readers. The results
  // are dropped: an error is as good as a value, and the test asks only that the calls return.
  for (int i = 0; i < 3000; ++i) {
    const ByteVec data = mutator.next(1 + i % 3);
    (void)decode_outbound_stamp_costs(data);
    (void)decode_available_tickets(data);
    (void)decode_timestamp_map(data);
  }
}

}  // namespace
}  // namespace lxmf::router_state_test
