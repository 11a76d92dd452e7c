/*
 * Checks blackhole manifests from their raw bytes up to an RPC exchange between two nodes. Small
 * helpers assemble MessagePack by hand, so expected and malformed payloads do not depend on the
 * encoder being tested. The first tests compare building and parsing with those bytes, then one
 * covers merging into a table and another carries a manifest from a publisher state to a
 * subscriber state through handle_rpc. The last damages valid manifests and expects each to be
 * refused with a known kind of message or parsed into a list that merges without losing an
 * existing entry.
 */
#include "rns-transport/actor/rpc/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mutation_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/rpc/rpc.hpp"

namespace rns::transport::rpc_manifest_test {
namespace {

using testing::hash16;
using testing::kStart;
using Table = std::unordered_map<Hash16, BlackholeEntry, base::ArrayHash>;

// hash16(n) and bin16(n) have to describe the same sixteen bytes, because built manifests are
// compared byte for byte with payloads that write this source as bin16(0x02).
const Hash16 kPublisher = hash16(0x02);

// Nothing is put between the parts, so the caller supplies each container header, with a count
// that matches what follows it.
base::ByteVec bytes(std::initializer_list<base::ByteVec> parts) {
  base::ByteVec out;
  for (const auto& part : parts) base::append(out, part);
  return out;
}
// Writes a fixstr, whose header keeps the length in its low five bits: "source" has 6 characters
// and starts with 0xa6. The text must stay within 31 bytes; at 32 the header would come out as
// 0xa0, that of an empty string.
base::ByteVec text(std::string_view s) {
  base::ByteVec out{static_cast<uint8_t>(0xa0 | s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
base::ByteVec bin16(uint8_t fill) { return bytes({{0xc4, 0x10}, base::ByteVec(16, fill)}); }
// Takes the eight bytes of a float64 with the most significant first, the order in which
// MessagePack stores them.
base::ByteVec f64(std::initializer_list<uint8_t> be) { return bytes({{0xcb}, base::ByteVec(be)}); }

// One entry {identity: {source, until, reason}} with the three values already encoded.
base::ByteVec one_entry(const base::ByteVec& key, const base::ByteVec& inner) {
  return bytes({{0x81}, key, inner});
}
// Writes a fixmap, so the header has room for at most 15 pairs; three give 0x83. Pairs keep the
// order of the list, which lets a test pin the field order of a built manifest, and a case can
// leave a field out or give it a wrong value.
base::ByteVec fields(std::initializer_list<std::pair<std::string_view, base::ByteVec>> pairs) {
  base::ByteVec out{static_cast<uint8_t>(0x80 | pairs.size())};
  for (const auto& [name, value] : pairs) base::append(out, bytes({text(name), value}));
  return out;
}

// The offered entry names 0x09 as its source, yet the expected bytes hold 0x02: building puts the
// publisher in its place. The end is written as an absolute time, created plus ttl, here 100 + 50
// = 150, or 0x4062c00000000000 as a float64. With no label set, the text comes from the reason
// itself.
TEST(BlackholeManifest, BuildWritesTheShortestForms) {
  ManifestOffer offer{{hash16(0x01), BlackholeEntry{100.0, 50.0, BlackholeReason::RateLimit, {}, hash16(0x09)}}};
  const base::ByteVec expected = one_entry(
      bin16(0x01), fields({{"source", bin16(0x02)},
                           {"until", f64({0x40, 0x62, 0xc0, 0, 0, 0, 0, 0})},
                           {"reason", text("rate_limit")}}));
  EXPECT_EQ(build_blackhole_manifest(offer, kPublisher), expected);
  // An empty offer is no error: it gives a map of zero pairs, which the parser accepts in turn.
  EXPECT_EQ(build_blackhole_manifest({}, kPublisher), base::ByteVec{0x80});
  // Without a ttl there is no end, so until becomes nil but stays in the map, since a missing
  // field would be refused. The label "spam" takes precedence over the name of the Manual reason.
  offer[0].second = BlackholeEntry{100.0, std::nullopt, BlackholeReason::Manual, "spam", {}};
  const base::ByteVec without_end =
      one_entry(bin16(0x01), fields({{"source", bin16(0x02)}, {"until", {0xc0}}, {"reason", text("spam")}}));
  EXPECT_EQ(build_blackhole_manifest(offer, kPublisher), without_end);
}

TEST(BlackholeManifest, ParseAcceptsOrRefusesWhole) {
  const base::ByteVec source = bin16(0x02);
  const base::ByteVec nil{0xc0};
  struct Case {
    const char* name;
    base::ByteVec payload;
    std::string error;  // empty: accepted
    std::optional<double> until = std::nullopt;
    std::string reason = "";
  };
  // The case lacking both source and until expects source to be named, which pins the order of the
  // checks. The truncated payload announces a 16-byte key and supplies one byte; the huge header
  // announces 4294967295 pairs and supplies none. Other number forms widen to double: 0x7f is
  // 127.0, and float32 0x3fc00000 is 1.5. A reason that is not UTF-8 turns empty instead of
  // failing, and the unknown key "note" is ignored.
  const Case cases[] = {
      {"empty", {0x80}, ""},
      {"root array", {0x90}, "manifest root is not a map"},
      {"key is str", one_entry(text("0123456789abcdef"), fields({})), "manifest key is not 16-byte identity hash"},
      {"key of 15 bytes", one_entry(bytes({{0xc4, 0x0f}, base::ByteVec(15, 1)}), fields({})),
       "manifest key is not 16-byte identity hash"},
      {"entry not map", one_entry(bin16(1), {0x90}), "manifest entry is not a map"},
      {"no until", one_entry(bin16(1), fields({{"source", source}, {"reason", nil}})),
       "manifest entry missing required field: until"},
      {"no source nor until", one_entry(bin16(1), fields({{"reason", nil}})),
       "manifest entry missing required field: source"},
      {"no reason", one_entry(bin16(1), fields({{"source", source}, {"until", nil}})),
       "manifest entry missing required field: reason"},
      {"reason 5", one_entry(bin16(1), fields({{"source", source}, {"until", nil}, {"reason", {0x05}}})),
       "manifest entry has malformed field: reason"},
      {"until true", one_entry(bin16(1), fields({{"source", source}, {"until", {0xc3}}, {"reason", nil}})),
       "manifest entry has malformed field: until"},
      {"source short", one_entry(bin16(1), fields({{"source", {0xc4, 0x01, 0x00}}, {"until", nil}, {"reason", nil}})),
       "manifest entry has malformed field: source"},
      {"truncated", {0x81, 0xc4, 0x10, 0x01}, "msgpack decode error: "},
      {"huge map header", {0xdf, 0xff, 0xff, 0xff, 0xff}, "msgpack decode error: "},
      {"until integer", one_entry(bin16(1), fields({{"source", source}, {"until", {0x7f}}, {"reason", nil}})), "",
       127.0},
      // NaN and both infinities, as float64 and as float32.
      {"until NaN", one_entry(bin16(1), fields({{"source", source}, {"until", f64({0x7f, 0xf8, 0, 0, 0, 0, 0, 0})},
                                                {"reason", nil}})),
       "manifest entry has malformed field: until"},
      {"until +inf", one_entry(bin16(1), fields({{"source", source}, {"until", f64({0x7f, 0xf0, 0, 0, 0, 0, 0, 0})},
                                                 {"reason", nil}})),
       "manifest entry has malformed field: until"},
      {"until -inf", one_entry(bin16(1), fields({{"source", source}, {"until", f64({0xff, 0xf0, 0, 0, 0, 0, 0, 0})},
                                                 {"reason", nil}})),
       "manifest entry has malformed field: until"},
      {"until float32 NaN", one_entry(bin16(1), fields({{"source", source}, {"until", {0xca, 0x7f, 0xc0, 0, 0}},
                                                        {"reason", nil}})),
       "manifest entry has malformed field: until"},
      {"until float32 -inf", one_entry(bin16(1), fields({{"source", source}, {"until", {0xca, 0xff, 0x80, 0, 0}},
                                                         {"reason", nil}})),
       "manifest entry has malformed field: until"},
      {"until float32", one_entry(bin16(1), fields({{"source", source}, {"until", {0xca, 0x3f, 0xc0, 0, 0}},
                                                    {"reason", text("x")}})),
       "", 1.5, "x"},
      {"reason not utf-8 and an extra key",
       one_entry(bin16(1), fields({{"source", source}, {"until", nil}, {"reason", {0xa1, 0xff}}, {"note", nil}})), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_blackhole_manifest(c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      // Compares only the start of the message, because a decode error continues with the
      // decoder's own text.
      EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The empty map is accepted but has no entry to compare.
    if (parsed->empty()) continue;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].until, c.until);
    EXPECT_EQ((*parsed)[0].reason, c.reason);
    EXPECT_EQ((*parsed)[0].source, kPublisher);
  }
}

// The header announces two pairs, and the second has the integer 5 where its map belongs. The good
// first entry must not come back alone, or a caller could take a partial list for the whole one.
TEST(BlackholeManifest, OneBadEntryAfterGoodOnesRefusesAll) {
  const base::ByteVec good = fields({{"source", bin16(0x02)}, {"until", {0xc0}}, {"reason", text("ok")}});
  const base::ByteVec payload = bytes({{0x82}, bin16(0x01), good, bin16(0x03), {0x05}});
  auto parsed = parse_blackhole_manifest(payload);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "manifest entry is not a map");
}

// The source of the entry already in the table decides: empty means set on this node, and an entry
// is replaced only when its source is the publisher now sending.
TEST(BlackholeManifest, ApplyKeepsLocalAndOtherPublishersEntries) {
  const Hash16 own = hash16(0x0a);
  const Hash16 other_publisher = hash16(0x0b);
  Table table{{hash16(0x11), BlackholeEntry{1.0, std::nullopt, BlackholeReason::Manual, {}, std::nullopt}},
              {hash16(0x12), BlackholeEntry{1.0, std::nullopt, BlackholeReason::Manual, {}, other_publisher}},
              {hash16(0x13), BlackholeEntry{1.0, std::nullopt, BlackholeReason::Manual, {}, kPublisher}}};
  const std::vector<ManifestEntry> entries{
      {hash16(0x11), std::nullopt, "manual", kPublisher},       // our own entry stays
      {hash16(0x12), std::nullopt, "manual", kPublisher},       // another publisher's stays
      {hash16(0x13), kStart + 100, "RateLimit", kPublisher},    // the publisher's own is replaced
      {hash16(0x14), kStart, "x", kPublisher},                  // ended
      {own, std::nullopt, "x", kPublisher},                     // ourselves
      {hash16(0x15), std::nullopt, "rate_limit", kPublisher},
  };
  // The two writes are the replaced 0x13 and the new 0x15. Entry 0x14 ends exactly at kStart, so
  // an end equal to the current time already counts as over.
  EXPECT_EQ(apply_blackhole_manifest(table, entries, kStart, own), 2u);
  EXPECT_EQ(table.at(hash16(0x11)).source, std::nullopt);
  EXPECT_EQ(table.at(hash16(0x12)).source, other_publisher);
  const BlackholeEntry& replaced = table.at(hash16(0x13));
  // The manifest carries an end while the table keeps a duration: (kStart + 100) - kStart = 100.
  EXPECT_EQ(replaced.ttl, 100.0);
  // "RateLimit" and "rate_limit" lead to the same reason, while the label keeps the spelling that
  // was received.
  EXPECT_EQ(replaced.reason, BlackholeReason::RateLimit);
  EXPECT_EQ(replaced.reason_label, "RateLimit");
  EXPECT_EQ(table.at(hash16(0x15)).reason, BlackholeReason::RateLimit);
  EXPECT_FALSE(table.contains(hash16(0x14)));
  EXPECT_FALSE(table.contains(own));
}

TEST(BlackholeManifest, ManifestBuiltOnOneNodeIsAppliedOnAnother) {
  auto clock = std::make_shared<base::ManualClock>(kStart);
  auto later = std::make_shared<base::ManualClock>(kStart + 10);
  struct Node {
    TransportState state;
  } publisher{new_transport_state(clock).first}, subscriber{new_transport_state(later).first};
  PublicKey key;
  key.fill(0x44);
  // The identity is the truncated hash of a public key found among the publisher's known
  // destinations. That sets it apart from 0x55 below, for which no key is known.
  const Hash16 identity = crypto::truncated_hash(key);
  KnownDestination known;
  known.public_key = key;
  publisher.state.known_destinations[hash16(0xD1)] = known;
  // Ends at kStart - 50 + 150 = kStart + 100, which is still ahead on both clocks.
  publisher.state.blackhole_table[identity] = BlackholeEntry{kStart - 50, 150.0, BlackholeReason::Malformed, {}, {}};
  publisher.state.blackhole_table[hash16(0x55)] = BlackholeEntry{kStart, {}, BlackholeReason::Manual, {}, {}};

  auto built = handle_rpc(publisher.state, request::BuildBlackholeManifest{kPublisher});
  ASSERT_TRUE(std::holds_alternative<response::Data>(built));
  const base::ByteVec manifest = std::get<response::Data>(built).bytes;

  // Goes first, while the subscriber's table is empty, so that the check afterwards shows the
  // refusal came before any entry was merged.
  auto foreign = handle_rpc(subscriber.state, request::ApplyBlackholeManifest{manifest, hash16(0x03)});
  ASSERT_TRUE(std::holds_alternative<response::Error>(foreign));
  EXPECT_EQ(std::get<response::Error>(foreign).text, "manifest entry source is not the publisher");
  EXPECT_TRUE(subscriber.state.blackhole_table.empty());

  auto applied = handle_rpc(subscriber.state, request::ApplyBlackholeManifest{manifest, kPublisher});
  ASSERT_TRUE(std::holds_alternative<response::IntResult>(applied));
  EXPECT_EQ(std::get<response::IntResult>(applied).value, 1);  // the unverified entry is not offered
  const BlackholeEntry& entry = subscriber.state.blackhole_table.at(identity);
  EXPECT_EQ(entry.source, kPublisher);
  EXPECT_EQ(entry.reason, BlackholeReason::Malformed);
  EXPECT_EQ(entry.reason_label, "malformed");
  // Compares ends and not durations: the subscriber's clock is ten seconds ahead, so 90 of the 150
  // seconds remain when it applies the entry.
  EXPECT_DOUBLE_EQ(entry.created + *entry.ttl, kStart + 100.0);  // the same end
  // Applying through RPC reaches beyond the table: the state is marked for saving, and the set of
  // blackholed identities has to agree with the new entry.
  EXPECT_TRUE(subscriber.state.routing_state_dirty);
  EXPECT_TRUE(subscriber.state.blackholed_identities->contains(identity));
}

TEST(BlackholeManifest, DamagedManifestsAreRefusedWholeOrParsedFully) {
  ManifestOffer offer;
  // Labels of 20, 40 and 60 bytes fall on both sides of the 31-byte fixstr limit, and the second
  // entry has a nil until between two numeric ones, so damage can strike several encodings.
  for (uint8_t i = 1; i <= 3; ++i) {
    offer.emplace_back(hash16(i), BlackholeEntry{100.0 * i, i == 2 ? std::nullopt : std::optional(5.0),
                                                 BlackholeReason::Manual, std::string(i * 20, 'r'), {}});
  }
  const base::ByteVec valid = *build_blackhole_manifest(offer, kPublisher);
  base::Mutator mutator(0x6d616e, {valid, base::ByteVec{0x80}});
  for (int i = 0; i < 4000; ++i) {
    const base::ByteVec damaged = mutator.next(1 + static_cast<int>(mutator.below(3)));
    auto parsed = parse_blackhole_manifest(damaged);
    // Starts anew each round with one default entry, which has to survive whatever the damaged
    // manifest names.
    Table table{{hash16(0x77), BlackholeEntry{}}};
    if (!parsed) {
      const std::string message = parsed.error().message();
      EXPECT_TRUE(message.starts_with("manifest ") || message.starts_with("msgpack decode error: ")) << message;
      continue;
    }
    // Ties the number of entries to the bytes received, so a damaged map header cannot yield more
    // entries than the payload has room for.
    EXPECT_LE(parsed->size(), damaged.size() / 20);  // each entry takes at least 20 bytes
    (void)apply_blackhole_manifest(table, *parsed, kStart, std::nullopt);
    EXPECT_TRUE(table.contains(hash16(0x77)));
  }
}

}  // namespace
}  // namespace rns::transport::rpc_manifest_test
