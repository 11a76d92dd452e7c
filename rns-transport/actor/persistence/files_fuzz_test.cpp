// Hostile routing files: every decoder takes damaged, cut and oversized input and refuses it
// whole, without reading past the bytes or allocating by a header's claim.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"
#include "rns-transport/actor/persistence/announces.hpp"
#include "rns-transport/actor/persistence/blackhole_files.hpp"
#include "rns-transport/actor/persistence/blackholes.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"
#include "rns-transport/actor/persistence/hashlist.hpp"
#include "rns-transport/actor/persistence/paths.hpp"
#include "rns-transport/actor/persistence/reference.hpp"
#include "rns-transport/actor/persistence/tunnels.hpp"

namespace rns::transport::persistence_files_fuzz_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::hex_bytes;

// Every decoder, as "accepted or not".
struct Decoder {
  // Printed through SCOPED_TRACE, so a failed expectation tells which decoder took the input.
  std::string name;
  std::function<bool(base::ByteSpan)> accepts;
};

// The table is built once, on first use, and shared by the tests below. Most entries reduce a
// decoder's std::expected to has_value(). The last decoder reports no error and just returns the
// entries it found, so there an empty result counts as refused.
const std::vector<Decoder>& decoders() {
  static const std::vector<Decoder> all = {
      {"path table", [](base::ByteSpan d) { return decode_path_table(d).has_value(); }},
      {"tunnel table", [](base::ByteSpan d) { return decode_tunnel_table(d).has_value(); }},
      {"blackhole table", [](base::ByteSpan d) { return decode_blackhole_table(d).has_value(); }},
      {"announce cache", [](base::ByteSpan d) { return decode_announce_cache(d).has_value(); }},
      {"legacy announce cache", [](base::ByteSpan d) { return decode_legacy_announce_cache(d).has_value(); }},
      {"packet hash list", [](base::ByteSpan d) { return decode_packet_hashlist(d).has_value(); }},
      {"destination_table", [](base::ByteSpan d) { return decode_destination_table(d).has_value(); }},
      {"tunnels", [](base::ByteSpan d) { return decode_tunnels_table(d).has_value(); }},
      {"blackhole file", [](base::ByteSpan d) { return !decode_python_blackhole_file(d, std::nullopt, 0.0).empty(); }},
  };
  return all;
}

// One entry of each kind is enough to make the table encoders write every level of nesting. The
// counting<> values start at different bytes, which keeps the hashes distinct and easy to
// recognise in a dump. The tunnel path is keyed by its own destination hash, so key and value
// agree.
RoutingSnapshot sample_snapshot() {
  RoutingSnapshot s;
  PathEntry path{{counting<10>(), counting<10>(1)}, 1.0, 2e9, 1, counting<16>(9), counting<32>(3), 200};
  s.paths.emplace(counting<16>(), path);
  TunnelPath tunnel_path{counting<16>(5), {counting<10>(2)}, 1.0, 2e9, std::nullopt, counting<32>(4), 1};
  TunnelEntry tunnel{counting<32>(7), 1, {{tunnel_path.destination_hash, tunnel_path}}, 2e9};
  s.tunnels.emplace(tunnel.tunnel_id, tunnel);
  s.blackholes[counting<16>(8)] = BlackholeEntry{1.0, 60.0, BlackholeReason::RateLimit, "rate_limit", std::nullopt};
  KnownDestination known;
  known.destination_hash = counting<16>(6);
  known.app_data = base::ByteVec{1, 2, 3};
  known.packet_hash = counting<32>(1);
  known.last_used = 3.0;
  s.known_destinations.push_back(known);
  s.interface_names = {{1, "eth0"}};
  s.transport_identity_hash = counting<16>(0xa0);
  return s;
}

// Each encoder result is dereferenced unchecked, because the sample is expected to encode. The
// last file is written by hand: a map from one 16-byte hash to {"until": 5.0, "reason": "manual"}.
// Its 5.0 lies after the 0.0 that decoders() passes as the final argument.
std::vector<base::ByteVec> valid_files() {
  const RoutingSnapshot s = sample_snapshot();
  const std::vector<Hash32> hashes = {counting<32>(1), counting<32>(2)};
  base::RecordWriter blackholes;
  blackholes.map(1).bin(counting<16>(1)).map(2).text("until").f64(5.0).text("reason").text("manual");
  return {
      *encode_path_table(build_path_table(s)),
      *encode_tunnel_table(build_tunnel_table(s)),
      *encode_blackhole_table(build_blackhole_table(s)),
      *encode_announce_cache(build_announce_cache(s)),
      *encode_packet_hashlist(hashes, hashes),
      *build_destination_table(s),
      *build_tunnels_table(s),
      blackholes.take(),
  };
}

// The cut runs from 0, the empty input, to size - 1, so the complete file is not among the inputs.
// A MessagePack container states its element count up front, which leaves a shortened one
// incomplete. Every prefix goes to every decoder, not just to the one its file belongs to.
TEST(RoutingFilesFuzz, ValidFilesCutAnywhereAreRefused) {
  for (const base::ByteVec& file : valid_files()) {
    for (size_t cut = 0; cut < file.size(); ++cut) {
      const base::ByteSpan prefix(file.data(), cut);
      for (const Decoder& d : decoders()) {
        SCOPED_TRACE(d.name + " cut at " + std::to_string(cut));
        EXPECT_FALSE(d.accepts(prefix));
      }
    }
  }
}

// In "92 dd ff ff ff ff 04" the outer array has two elements, the first claims 2^32 - 1 entries,
// and a single byte follows. A decoder that reserved memory by that claim would ask for gigabytes
// before noticing the input had ended.
TEST(RoutingFilesFuzz, HeadersClaimingMoreThanTheBytesAreRefused) {
  const std::string cases[] = {
      "dd ff ff ff ff",                 // 2^32 - 1 elements
      "df ff ff ff ff",                 // 2^32 - 1 pairs
      "92 dd ff ff ff ff 04",           // a table whose entries claim 2^32 - 1
      "92 91 dd ff ff ff ff 04",        // an entry claiming as much
      "92 90 c6 ff ff ff ff",           // a 4 GiB bin
      "92 91 9a dc ff ff 00 00",        // a destination claiming 65535 bytes
  };
  for (const std::string& hex : cases) {
    for (const Decoder& d : decoders()) {
      SCOPED_TRACE(d.name + ": " + hex);
      EXPECT_FALSE(d.accepts(hex_bytes(hex)));
    }
  }
  // The exact text pins the reason: the path table decoder ran out of bytes, and did not fail on
  // an allocation or on the record's shape.
  auto refused = decode_path_table(hex_bytes("92 dd ff ff ff ff 04"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "unexpected end of data");
}

// 0x91 is an array of one element and 0x90 an empty array, so this is 2000 arrays nested around an
// empty one, in 2001 bytes. It is well-formed MessagePack, so running out of data cannot be what
// refuses it.
TEST(RoutingFilesFuzz, DeepNestingIsRefused) {
  base::ByteVec deep(2000, 0x91);
  deep.push_back(0x90);
  for (const Decoder& d : decoders()) {
    SCOPED_TRACE(d.name);
    EXPECT_FALSE(d.accepts(deep));
  }
  EXPECT_EQ(decode_tunnel_table(deep).error().text, "depth limit exceeded");
}

// Whether one damaged file is accepted does not matter here; the test is that all 3000 inputs pass
// through all nine decoders without a crash.
TEST(RoutingFilesFuzz, MutatedFilesNeverCrashAnyDecoder) {
  base::Mutator mutator(0x70a7e5, valid_files());
  size_t accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const base::ByteVec input = mutator.next(1 + static_cast<int>(mutator.below(3)));
    for (const Decoder& d : decoders()) accepted += d.accepts(input) ? 1 : 0;
  }
  EXPECT_GT(accepted, 0u);  // the damage left some files readable, so the accepting paths ran too
}

}  // namespace
}  // namespace rns::transport::persistence_files_fuzz_test
