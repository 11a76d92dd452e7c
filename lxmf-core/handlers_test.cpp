/*
 * Checks the bytes and packets built for delivery and propagation announces, and the reading of
 * such data back, from well-formed, odd and mutated input. Tables of named cases hold the expected
 * bytes or values, and each row is traced so that a failure shows which one it was. The tests that
 * sign successfully share one identity, and the destination hashes they validate against are
 * derived from it. Packets are built against a manual clock, which makes ratchet rotation and the
 * timebase exact. Reader tests take either real builder output or arrays put together by hand with
 * chosen elements replaced.
 */
#include "lxmf-core/handlers.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"

namespace lxmf::handlers_test {
namespace {

ByteVec bytes_of(std::initializer_list<uint8_t> b) { return ByteVec(b); }

ByteVec text_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// The identity is made on the first call and kept for the whole run. A new one for each call would
// leave the destination hash and the signature belonging to different keys.
const rns::identity::Identity& test_identity() {
  static const rns::identity::Identity identity = rns::identity::identity_generate();
  return identity;
}

// The hash must come from the identity that signs, since the tests later validate the announce
// against it. Everything else stays at its default, and a test changes only what it is about.
DeliveryAnnounceInputs delivery_inputs() {
  DeliveryAnnounceInputs inputs;
  inputs.delivery_destination_hash = rns::identity::destination_hash("lxmf.delivery", test_identity().hash());
  return inputs;
}

// The expected bytes are an array of name, cost and the list [0], with nil (0xC0) for an absent
// name or cost. Turning capabilities on makes it four elements (0x94), the last one being [1, 7,
// {"s": status}].
TEST(DeliveryAppData, ElementsByCase) {
  struct Case {
    std::string name;
    ByteVec display_name;
    bool costs_on;
    uint8_t cost;
    bool capabilities;
    std::string status;
    ByteVec expected;
  };
  // The "name" row sets a cost of 9 with costs off and expects nil, so the switch wins over the
  // number. With costs on, 1 and 254 are written, while 0 and 255 both become nil. 254 takes two
  // bytes, 0xCC 0xFE, as a single byte holds integers only up to 127. A status of 51 bytes does
  // not fail the build: it is written as the empty string, 0xA0.
  const std::vector<Case> cases = {
      {"all off", {}, false, 0, false, "", bytes_of({0x93, 0xC0, 0xC0, 0x91, 0x00})},
      {"name", text_bytes("Al"), false, 9, false, "", bytes_of({0x93, 0xC4, 0x02, 'A', 'l', 0xC0, 0x91, 0x00})},
      {"cost 1", {}, true, 1, false, "", bytes_of({0x93, 0xC0, 0x01, 0x91, 0x00})},
      {"cost 254", {}, true, 254, false, "", bytes_of({0x93, 0xC0, 0xCC, 0xFE, 0x91, 0x00})},
      {"cost 255", {}, true, 255, false, "", bytes_of({0x93, 0xC0, 0xC0, 0x91, 0x00})},
      {"cost 0", {}, true, 0, false, "", bytes_of({0x93, 0xC0, 0xC0, 0x91, 0x00})},
      {"status with line feed", {}, false, 0, true, "a\nb",
       bytes_of({0x94, 0xC0, 0xC0, 0x91, 0x00, 0x93, 0x01, 0x07, 0x81, 0xA1, 's', 0xA3, 'a', ' ', 'b'})},
      {"status of 51 bytes", {}, false, 0, true, std::string(51, 'x'),
       bytes_of({0x94, 0xC0, 0xC0, 0x91, 0x00, 0x93, 0x01, 0x07, 0x81, 0xA1, 's', 0xA0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination hash is left at its default, because the expected app data holds no address.
    DeliveryAnnounceInputs inputs;
    inputs.display_name = c.display_name;
    inputs.stamp_cost_enabled = c.costs_on;
    inputs.inbound_stamp_cost = c.cost;
    inputs.capabilities_on = c.capabilities;
    inputs.status_text = c.status;
    EXPECT_EQ(build_delivery_app_data(inputs), c.expected);
  }
}

TEST(SanitizeStatusText, NormalisesAndLimits) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // The second row gives its length, as a string made from the bare literal would end at the
  // leading NUL. The third has a no-break space (C2 A0) and an ideographic space (E3 80 80), which
  // must be trimmed like ASCII blanks. The last is 52 bytes long before trimming and 50 after, so
  // the limit applies to the trimmed text.
  const std::vector<Case> cases = {
      {"a\nb", "a b"},
      {std::string("\0 x\t\r", 5), "x"},
      {"  \xC2\xA0pad\xE3\x80\x80 ", "pad"},
      {std::string(50, 'y'), std::string(50, 'y')},
      {std::string(51, 'y'), std::nullopt},
      {" " + std::string(50, 'y') + "\n", std::string(50, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = sanitize_status_text(c.input);
    if (c.expected) {
      EXPECT_EQ(result, *c.expected);
    } else {
      // The assertion ends the test on an unexpected success, before error() is asked of a result
      // that has none.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "Status must be 50 UTF-8 bytes or less");
    }
  }
}

// Bytes 0 and 1 are the flags and a zero, bytes 2 to 17 the destination hash, byte 18 the context,
// and the announce starts at 19. A ratchet adds 0x20 to the flags, and a path response changes
// only the context, to 0x0B.
TEST(DeliveryAnnounce, HeaderAndSignedAnnounce) {
  base::ManualClock clock;
  struct Case {
    std::string name;
    bool ratchets;
    bool path_response;
    uint8_t flags;
    uint8_t context;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, 0x01, 0x00},
      {"path response", false, true, 0x01, 0x0B},
      {"with ratchet", true, false, 0x21, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryAnnounceInputs inputs = delivery_inputs();
    rns::identity::RatchetRing ring;
    // The inputs hold a pointer, so the ring has to outlive the build. It starts empty and the
    // build puts the first ratchet into it, which is why its public key can be compared with the
    // announce afterwards.
    if (c.ratchets) inputs.ratchets = &ring;
    auto packet = build_delivery_announce(test_identity(), inputs, c.path_response, {}, clock);
    ASSERT_TRUE(packet) << packet.error().message();
    EXPECT_EQ((*packet)[0], c.flags);
    EXPECT_EQ((*packet)[1], 0x00);
    EXPECT_EQ(ByteVec(packet->begin() + 2, packet->begin() + 18),
              ByteVec(inputs.delivery_destination_hash.begin(), inputs.delivery_destination_hash.end()));
    EXPECT_EQ((*packet)[18], c.context);
    // The flag that tells of a ratchet lies in the header cut off here, so the reader has to be
    // told separately. With the wrong answer it would split the fields at the wrong places.
    auto announce = rns::identity::unpack_announce(ByteSpan(*packet).subspan(19), c.ratchets);
    ASSERT_TRUE(announce);
    EXPECT_TRUE(rns::identity::validate_announce(*announce, inputs.delivery_destination_hash));
    EXPECT_EQ(announce->app_data, build_delivery_app_data(inputs));
    if (c.ratchets) {
      EXPECT_EQ(announce->ratchet, rns::identity::ratchet_public_key(ring));
    }
  }
}

// An empty ring counts as due, so the first build makes a ratchet, stamps the rotation time and
// saves. After that the interval is 1800 seconds, and building an announce in between must neither
// rotate nor save.
TEST(DeliveryAnnounce, RotatesDueRatchetAndSavesOnce) {
  base::ManualClock clock(1'700'000'000.0);
  rns::identity::RatchetRing ring;
  DeliveryAnnounceInputs inputs = delivery_inputs();
  inputs.ratchets = &ring;
  int saves = 0;
  const std::function<void()> save = [&saves] { ++saves; };

  ASSERT_TRUE(build_delivery_announce(test_identity(), inputs, false, save, clock));
  EXPECT_EQ(saves, 1);
  ASSERT_EQ(ring.ratchets.size(), 1u);
  EXPECT_EQ(ring.last_rotation, 1'700'000'000.0);

  // 1799 seconds is one short of the interval, and the single second added below reaches 1800
  // exactly, which already counts as due.
  clock.advance_seconds(1799);
  ASSERT_TRUE(build_delivery_announce(test_identity(), inputs, false, save, clock));
  EXPECT_EQ(saves, 1);
  clock.advance_seconds(1);
  ASSERT_TRUE(build_delivery_announce(test_identity(), inputs, false, save, clock));
  EXPECT_EQ(saves, 2);
  // The older ratchet stays in the ring beside the new one.
  EXPECT_EQ(ring.ratchets.size(), 2u);
}

// A name of 326 bytes gives 19 + 148 + 329 + 4 = 500, which still fits, and one more byte gives
// 501. The name's head takes three bytes because its length is above 255. The figures hold for an
// announce without a ratchet.
TEST(DeliveryAnnounce, PacketLimitIs500Bytes) {
  base::ManualClock clock;
  // 19 header + 148 announce + name bin (3 + n) + 4 other app data bytes.
  for (size_t name_length : {size_t{326}, size_t{327}}) {
    SCOPED_TRACE(name_length);
    DeliveryAnnounceInputs inputs = delivery_inputs();
    inputs.display_name = ByteVec(name_length, 'n');
    auto packet = build_delivery_announce(test_identity(), inputs, false, {}, clock);
    if (name_length == 326) {
      ASSERT_TRUE(packet);
      EXPECT_EQ(packet->size(), 500u);
    } else {
      // A name that is too long is reported as an error with both sizes, not shortened to fit.
      ASSERT_FALSE(packet);
      EXPECT_EQ(packet.error().message(), "Announce packet exceeds Reticulum MTU (501 > 500)");
    }
  }
}

// An identity made from a public key has nothing to sign with, so both builders must return an
// error. Only the start of each text is compared, which tells the two builders apart and leaves
// the rest of the wording free.
TEST(Announces, PublicIdentityCannotSign) {
  auto public_only = rns::identity::identity_from_public_key(test_identity().public_key());
  ASSERT_TRUE(public_only);
  base::ManualClock clock;
  auto delivery = build_delivery_announce(*public_only, delivery_inputs(), false, {}, clock);
  ASSERT_FALSE(delivery);
  EXPECT_TRUE(delivery.error().message().starts_with("Failed to create announce: "));
  auto propagation = build_propagation_announce(*public_only, PropagationAnnounceInputs{}, clock);
  ASSERT_FALSE(propagation);
  EXPECT_TRUE(propagation.error().message().starts_with("Failed to create propagation announce: "));
}

TEST(PropagationAppData, GoldenBytes) {
  PropagationAnnounceInputs inputs;
  // The time is cut, not rounded: 1700000000.9 is written as 0xCE 65 53 F1 00, which is
  // 1700000000. The limits follow as 256 (0xCD 01 00) and 10240 (0xCD 28 00), then the costs 16, 3
  // and 18, and an empty map (0x80) as there is no metadata.
  EXPECT_EQ(build_propagation_app_data(inputs, 1'700'000'000.9),
            bytes_of({0x97, 0xC2, 0xCE, 0x65, 0x53, 0xF1, 0x00, 0xC2, 0xCD, 0x01, 0x00, 0xCD, 0x28, 0x00, 0x93, 0x10,
                      0x03, 0x12, 0x80}));
  inputs.propagation_enabled = true;
  inputs.node_metadata = text_bytes("md");
  // A time before the epoch is written as 0. Enabling propagation turns the third element from
  // false (0xC2) to true (0xC3), and the metadata becomes a bin under key 0.
  EXPECT_EQ(build_propagation_app_data(inputs, -5.0),
            bytes_of({0x97, 0xC2, 0x00, 0xC3, 0xCD, 0x01, 0x00, 0xCD, 0x28, 0x00, 0x93, 0x10, 0x03, 0x12, 0x81, 0x00,
                      0xC4, 0x02, 'm', 'd'}));
}

TEST(PropagationAnnounce, HeaderSignatureAndReadBack) {
  base::ManualClock clock(1'700'000'123.5);
  PropagationAnnounceInputs inputs;
  inputs.propagation_destination_hash = rns::identity::destination_hash("lxmf.propagation", test_identity().hash());
  inputs.propagation_enabled = true;
  inputs.node_metadata = text_bytes("node");
  auto packet = build_propagation_announce(test_identity(), inputs, clock);
  ASSERT_TRUE(packet) << packet.error().message();
  EXPECT_EQ((*packet)[0], 0x01);
  EXPECT_EQ((*packet)[18], 0x00);
  auto announce = rns::identity::unpack_announce(ByteSpan(*packet).subspan(19), false);
  ASSERT_TRUE(announce);
  EXPECT_TRUE(rns::identity::validate_announce(*announce, inputs.propagation_destination_hash));
  auto parsed = parse_pn_announce_app_data(*announce->app_data);
  ASSERT_TRUE(parsed);
  // The clock's half second is gone from the timebase. The limits and costs are the defaults of
  // the inputs, and the metadata comes back under key 0.
  const PropagationAnnounce expected{1'700'000'123, true, 256, 10'240, 16, 3, 18, {{0, text_bytes("node")}}};
  EXPECT_EQ(*parsed, expected);
}

// [false, timebase, state, transfer, sync, costs, metadata] with chosen elements.
ByteVec pn_app_data(ByteVec timebase, ByteVec state = bytes_of({0xC3}), ByteVec limits = bytes_of({0x01, 0x02}),
                    ByteVec costs = bytes_of({0x93, 0x01, 0x02, 0x03}), ByteVec metadata = bytes_of({0x80})) {
  // The head promises seven elements, while only five parts follow the leading false: `limits`
  // carries two encoded values, transfer and sync. A replacement for it must hold two as well, or
  // the array no longer matches its count.
  ByteVec out = {0x97, 0xC2};
  for (const ByteVec* part : {&timebase, &state, &limits, &costs, &metadata}) base::append(out, *part);
  return out;
}

ByteVec f64_bytes(double value) { return base::RecordWriter().f64(value).take(); }

TEST(ParsePnAnnounceAppData, ElementCases) {
  struct Case {
    std::string name;
    ByteVec data;
    std::optional<uint64_t> timebase;  // nothing: the data reads as nothing
    uint64_t transfer_limit = 1;
  };
  // Wrong types and short arrays refuse the whole announce, while numbers out of range are bent
  // into it: 1e30 gives the maximum, and NaN and -3.0 give 0. Metadata that is not a map is still
  // accepted. The last row uses 0xC1, a byte MessagePack never assigns.
  const std::vector<Case> cases = {
      {"float timebase", pn_app_data(f64_bytes(1'700'000'000.5)), 1'700'000'000},
      {"huge float timebase saturates", pn_app_data(f64_bytes(1e30)), INT64_MAX},
      {"NaN timebase", pn_app_data(f64_bytes(std::nan(""))), 0},
      {"negative float timebase", pn_app_data(f64_bytes(-3.0)), 0},
      {"str timebase", pn_app_data(bytes_of({0xA1, '1'})), std::nullopt},
      {"state not boolean", pn_app_data(bytes_of({0x05}), bytes_of({0x01})), std::nullopt},
      {"float limit saturates", pn_app_data(bytes_of({0x05}), bytes_of({0xC3}), [] {
         // The transfer limit is the float under test; the 0x02 after it is the sync limit, which
         // keeps the array at seven elements.
         ByteVec l = f64_bytes(1e30);
         l.push_back(0x02);
         return l;
       }()),
       5, UINT64_MAX},
      {"nil limit", pn_app_data(bytes_of({0x05}), bytes_of({0xC3}), bytes_of({0xC0, 0x02})), std::nullopt},
      {"two costs", pn_app_data(bytes_of({0x05}), bytes_of({0xC3}), bytes_of({0x01, 0x02}), bytes_of({0x92, 1, 2})),
       std::nullopt},
      {"cost not integer", pn_app_data(bytes_of({0x05}), bytes_of({0xC3}), bytes_of({0x01, 0x02}),
                                       bytes_of({0x93, 1, 0xC0, 2})),
       std::nullopt},
      {"metadata not a map", pn_app_data(bytes_of({0x05}), bytes_of({0xC3}), bytes_of({0x01, 0x02}),
                                         bytes_of({0x93, 1, 2, 3}), bytes_of({0xC0})),
       5},
      {"six elements", bytes_of({0x96, 0xC2, 0x05, 0xC3, 0x01, 0x02, 0x93, 1, 2, 3}), std::nullopt},
      {"not msgpack", bytes_of({0xC1}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_pn_announce_app_data(c.data);
    // Both must agree before either is dereferenced; rows that expect nothing end at the
    // `continue` below.
    ASSERT_EQ(parsed.has_value(), c.timebase.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->timebase, *c.timebase);
    EXPECT_EQ(parsed->transfer_limit, c.transfer_limit);
  }
}

TEST(ParsePnAnnounceAppData, MetadataKeepsIntegerKeysAndByteValues) {
  // {1: "a", -1: "b", "k": "c", 2: 7, 1: bin "d", 300: "e"}
  const ByteVec metadata = {0x86, 0x01, 0xA1, 'a', 0xFF, 0xA1, 'b', 0xA1, 'k', 0xA1, 'c', 0x02,
                            0x07, 0x01, 0xC4, 0x01, 'd', 0xCD, 0x01, 0x2C, 0xA1, 'e'};
  auto parsed = parse_pn_announce_app_data(
      pn_app_data(bytes_of({0x05}), bytes_of({0xC2}), bytes_of({0x01, 0x02}), bytes_of({0x93, 0xFF, 2, 3}), metadata));
  ASSERT_TRUE(parsed);
  // 0xFF is MessagePack's one-byte form of -1, and its low byte reads as 255.
  EXPECT_EQ(parsed->stamp_cost, 0xFF);
  // The keys -1 and "k" are dropped, as is the entry whose value is the integer 7. Key 1 occurs
  // twice and the later "d" wins, and 300 is 0x12C, so it lands on 0x2C.
  EXPECT_EQ(parsed->metadata, (std::map<uint8_t, ByteVec>{{1, text_bytes("d")}, {0x2C, text_bytes("e")}}));
}

TEST(CheckMsgpackAppData, CompressionSupport) {
  struct Case {
    std::string name;
    ByteVec data;
    uint8_t expected;
  };
  // The first row ties the two sides together: the app data built here holds the list [0], so this
  // node's own announce must read as 2. A nil cost is no obstacle, as only element 2 is looked at.
  const std::vector<Case> cases = {
      {"own app data", build_delivery_app_data(DeliveryAnnounceInputs{}), 2},
      {"list without 0", bytes_of({0x93, 0xA1, 'n', 0xC0, 0x92, 0x01, 0x02}), 1},
      {"empty list", bytes_of({0x93, 0xA1, 'n', 0xC0, 0x90}), 1},
      {"0 later in list", bytes_of({0x93, 0xA1, 'n', 0xC0, 0x92, 0x01, 0x00}), 2},
      {"two elements", bytes_of({0x92, 0xA1, 'n', 0xC0}), 0},
      {"element 2 not a list", bytes_of({0x93, 0xA1, 'n', 0xC0, 0x00}), 0},
      {"not an array", bytes_of({0x00}), 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_msgpack_app_data(c.data), c.expected);
  }
}

TEST(AnnounceReaders, MutatedInputNeverFaults) {
  DeliveryAnnounceInputs delivery;
  delivery.display_name = text_bytes("name");
  delivery.capabilities_on = true;
  delivery.status_text = "status";
  PropagationAnnounceInputs propagation;
  propagation.node_metadata = text_bytes("meta");
  // The starting data covers both formats, and both readers get each input, so each also meets
  // data shaped for the other.
  base::Mutator mutator(0xA11CE, {build_delivery_app_data(delivery), build_propagation_app_data(propagation, 1e9)});
  for (int i = 0; i < 4000; ++i) {
    const ByteVec input = mutator.next(1 + i % 3);
    (void)parse_pn_announce_app_data(input);
    // The propagation reader's result is dropped, as returning at all is what is tested; this one
    // must also stay within its three answers.
    EXPECT_LE(check_msgpack_app_data(input), 2);
  }
}

}  // namespace
}  // namespace lxmf::handlers_test
