/*
 * Checks how messages are packed, signed, stamped, stripped and unpacked by comparing them with
 * hand-written wire bytes, so a change in the encoding shows up even when packing and unpacking
 * still agree with each other. A packed message is 32 bytes of hashes, 64 bytes of signature and a
 * MessagePack array of timestamp, title, content and fields, with the stamp as an optional fifth
 * element. The tests build a sample message with a fixed timestamp, sign it with one shared key,
 * and pack it only after that. Hostile payloads are put straight behind a fixed head, without
 * signing, to reach the unpacking code directly.
 */
#include "lxmf-core/message.hpp"

#include <gtest/gtest.h>

#include "base/child_cost_testing.hpp"
#include "base/mutation_testing.hpp"
#include "lxmf-core/hostile_message_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"

namespace lxmf::message_test {
namespace {

Hash16 hash16(uint8_t fill) {
  Hash16 h;
  h.fill(fill);
  return h;
}

ByteVec bytes_of(std::initializer_list<uint8_t> b) { return ByteVec(b); }

ByteVec slice(ByteSpan s, size_t from, size_t to) { return ByteVec(s.begin() + from, s.begin() + to); }

LxmfMessage sample_message(std::string title = "", std::string content = "") {
  LxmfMessage m = new_lxmf_message(hash16(0xD1), hash16(0x51), std::move(title), std::move(content),
                                   DeliveryMethod::Direct);
  // The fixed time keeps payloads identical between runs, and .25 has an exact binary form, so it
  // can be compared with == and with kTimestampBytes.
  m.timestamp = 1'700'000'000.25;
  return m;
}

// The static identity is created on the first call and then kept, so signing in one call and
// verifying through another use the same key pair.
const rns::identity::SigningKey& signing_key() {
  static const rns::identity::Identity identity = rns::identity::identity_generate();
  return *identity.signing_key();
}

// The signature covers the destination hash, source hash, stampless payload and then the message
// id, which is itself the hash of the first three. The message must already have an id, because
// the optional is dereferenced without a check.
ByteVec signed_data(const LxmfMessage& m, ByteSpan stampless_payload) {
  ByteVec data;
  base::append(data, m.destination_hash);
  base::append(data, m.source_hash);
  base::append(data, stampless_payload);
  base::append(data, *m.message_id);
  return data;
}

// A packed message with `payload` after a head of fixed hashes and a zero signature.
ByteVec packed_with_payload(ByteSpan payload) {
  ByteVec out;
  base::append(out, hash16(0xD1));
  base::append(out, hash16(0x51));
  // The two hashes take 32 bytes, so this adds 64 zero bytes. Zeros are enough for a signature
  // here because unpack_lxmf_message copies it without verifying it.
  out.resize(96, 0);
  base::append(out, payload);
  return out;
}

const ByteVec kTimestampBytes = {0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0x10, 0x00, 0x00};  // 1700000000.25

TEST(LxmfMessagePack, EmptyMessageHasGoldenPayloadAnd111Bytes) {
  LxmfMessage m = sample_message();
  auto payload = pack_lxmf_payload(m);
  ASSERT_TRUE(payload);
  // 0x94 opens an array of four. The payload is then 1 + 9 (float64) + 2 + 2 (empty bins) + 1
  // (empty map) = 15 bytes, and 96 + 15 gives the 111 bytes of the packed message.
  ByteVec expected = {0x94};
  base::append(expected, kTimestampBytes);
  base::append(expected, bytes_of({0xC4, 0x00, 0xC4, 0x00, 0x80}));
  EXPECT_EQ(*payload, expected);
  EXPECT_EQ(payload->size(), 15u);

  // This has to run before signing, since it expects packing to fail while the message has no
  // signature.
  EXPECT_EQ(pack_lxmf_message(m).error().message(), "message not signed");
  ASSERT_TRUE(sign_lxmf_message(m, signing_key()));
  auto packed = pack_lxmf_message(m);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->size(), 111u);
  EXPECT_EQ(slice(*packed, 0, 16), ByteVec(16, 0xD1));
  EXPECT_EQ(slice(*packed, 16, 32), ByteVec(16, 0x51));
  EXPECT_EQ(slice(*packed, 32, 96), ByteVec(m.signature->begin(), m.signature->end()));
  EXPECT_EQ(slice(*packed, 96, 111), expected);
}

// Each length sits at a boundary: 255 is the last that fits the one-byte bin form 0xC4, 256 needs
// the two-byte 0xC5 and 65536 the four-byte 0xC6. Key 5 is a single byte, while 200 is above 127
// and takes the prefix 0xCC.
TEST(LxmfMessagePack, LengthsAndFieldKeysTakeShortestForms) {
  struct Case {
    std::string name;
    size_t title_length;
    std::optional<uint8_t> field_key;
    ByteVec expected_after_timestamp;  // prefix of the payload after the timestamp
  };
  const std::vector<Case> cases = {
      {"title 255", 255, std::nullopt, bytes_of({0xC4, 0xFF})},
      {"title 256", 256, std::nullopt, bytes_of({0xC5, 0x01, 0x00})},
      {"title 65536", 65536, std::nullopt, bytes_of({0xC6, 0x00, 0x01, 0x00, 0x00})},
      {"key 5", 0, 5, bytes_of({0xC4, 0x00, 0xC4, 0x00, 0x81, 0x05, 0xC4, 0x01, 0xAA})},
      {"key 200", 0, 200, bytes_of({0xC4, 0x00, 0xC4, 0x00, 0x81, 0xCC, 0xC8, 0xC4, 0x01, 0xAA})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LxmfMessage m = sample_message(std::string(c.title_length, 'x'));
    if (c.field_key) set_message_field(m, *c.field_key, bytes_of({0xAA}));
    auto payload = pack_lxmf_payload(m);
    ASSERT_TRUE(payload);
    // 1 + 9 skips the array head and the float64 timestamp, so the comparison starts at the title.
    EXPECT_EQ(slice(*payload, 1 + 9, 1 + 9 + c.expected_after_timestamp.size()), c.expected_after_timestamp);
  }
}

TEST(LxmfMessagePack, SixteenFieldsTakeMap16Header) {
  LxmfMessage m = sample_message();
  // A one-byte map head counts up to 15 entries, so 16 is the smallest number that needs 0xDE and
  // a two-byte count.
  for (uint8_t k = 0; k < 16; ++k) set_message_field(m, k, {});
  auto payload = pack_lxmf_payload(m);
  ASSERT_TRUE(payload);
  // The map head starts at 14: 1 for the array head, 9 for the timestamp and 2 for each of the two
  // empty bins.
  EXPECT_EQ(slice(*payload, 14, 17), bytes_of({0xDE, 0x00, 0x10}));
}

TEST(LxmfMessageSign, IdAndSignatureCoverStamplessPayload) {
  LxmfMessage m = sample_message("title", "content");
  set_message_field(m, 3, bytes_of({1, 2, 3}));
  ASSERT_TRUE(sign_lxmf_message(m, signing_key()));
  EXPECT_EQ(m.state, kMessageStateOutbound);
  ASSERT_TRUE(m.hash && m.message_id);
  EXPECT_EQ(*m.hash, *m.message_id);
  const ByteVec payload = *pack_lxmf_payload(m);
  EXPECT_EQ(*m.message_id, rns::crypto::full_hash_parts({m.destination_hash, m.source_hash, payload}));

  const ByteVec data = signed_data(m, payload);
  const auto& public_key = signing_key().public_key();
  EXPECT_TRUE(rns::crypto::ed25519_verify(public_key, data, *m.signature));
  // The offsets hit all four signed parts: 0 is in the destination hash, 16 in the source hash, 40
  // in the payload, which begins at 32, and the last byte belongs to the message id. One flipped
  // bit in any of them must make verification fail.
  for (size_t at : {size_t{0}, size_t{16}, size_t{40}, data.size() - 1}) {
    SCOPED_TRACE(at);
    ByteVec changed = data;
    changed[at] ^= 0x01;
    EXPECT_FALSE(rns::crypto::ed25519_verify(public_key, changed, *m.signature));
  }
  auto bad_signature = *m.signature;
  bad_signature[10] ^= 0x80;
  EXPECT_FALSE(rns::crypto::ed25519_verify(public_key, data, bad_signature));
}

TEST(LxmfMessageSign, UnpackablePayloadStoresNothing) {
  LxmfMessage m = sample_message();
  // An extension is one complete value, so setting the field succeeds and the refusal comes when
  // signing packs the payload. A failed signing must leave signature, hash, id and state as they
  // were, so that no half-signed message remains.
  ASSERT_TRUE(set_msgpack_field(m, 9, bytes_of({0xD4, 0x01, 0x02})));  // fixext 1
  auto signed_result = sign_lxmf_message(m, signing_key());
  ASSERT_FALSE(signed_result);
  EXPECT_EQ(signed_result.error().message(), "pack failed: msgpack ext fields are unsupported");
  EXPECT_FALSE(m.signature || m.hash || m.message_id);
  EXPECT_EQ(m.state, kMessageStateCreated);
}

TEST(LxmfMessageStamp, StampLeavesIdAndSignatureUnchanged) {
  LxmfMessage m = sample_message("t", "c");
  // A whole float64 in a field: the re-encoding must keep it a float64, not an integer.
  ASSERT_TRUE(set_msgpack_field(m, 4, bytes_of({0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})));
  // This value is [256, "z"] under a key above 127, so the re-encoding also has to reproduce a
  // two-byte integer and a prefixed key exactly.
  ASSERT_TRUE(set_msgpack_field(m, 200, bytes_of({0x92, 0xCD, 0x01, 0x00, 0xA1, 'z'})));
  ASSERT_TRUE(sign_lxmf_message(m, signing_key()));
  const ByteVec stampless = *pack_lxmf_payload(m);
  for (size_t length : {size_t{16}, size_t{32}}) {
    SCOPED_TRACE(length);
    // The stamp is added after signing and the message is not signed again. The id and signature
    // therefore hold only if the receiver can rebuild the same four-element bytes from the
    // five-element payload.
    m.stamp = ByteVec(length, 0x5A);
    auto packed = pack_lxmf_message(m);
    ASSERT_TRUE(packed);
    EXPECT_EQ((*packed)[96], 0x95);
    auto unpacked = unpack_lxmf_message(*packed);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(unpacked->message_id, m.message_id);
    EXPECT_EQ(unpacked->stamp, m.stamp);
    EXPECT_EQ(strip_stamp_from_payload(*unpacked->received_payload), stampless);
    const ByteVec signed_bytes = signed_data(*unpacked, stampless);
    EXPECT_TRUE(rns::crypto::ed25519_verify(signing_key().public_key(), signed_bytes, *unpacked->signature));
  }
}

TEST(LxmfMessageStamp, StampFormsOnTheWire) {
  ByteVec head = {0x95};
  base::append(head, kTimestampBytes);
  base::append(head, bytes_of({0xC4, 0x00, 0xC4, 0x00, 0x80}));
  ByteVec stampless = head;
  // Without a stamp the same elements are headed by 0x94 instead of 0x95, and these are the bytes
  // the id is hashed from.
  stampless[0] = 0x94;
  // 0xDC 0x00 0x10 announces 16 elements, too many for a one-byte head. The integers 0 to 15
  // encode as themselves, so the expected stamp is simply the bytes after the three-byte head.
  ByteVec array16 = {0xDC, 0x00, 0x10};
  for (int i = 0; i < 16; ++i) array16.push_back(static_cast<uint8_t>(i));
  ByteVec array16_odd = {0xDC, 0x00, 0x10, 0xA1, 'x', 0xFF};  // str, then -1: both give 0
  for (int i = 2; i < 16; ++i) array16_odd.push_back(0x07);
  ByteVec bin20 = {0xC4, 20};
  bin20.resize(22, 0x33);
  ByteVec bin16 = {0xC4, 16};
  bin16.resize(18, 0x44);

  struct Case {
    std::string name;
    ByteVec stamp_bytes;
    std::optional<ByteVec> expected;
  };
  ByteVec odd_expected(16, 0x07);
  odd_expected[0] = 0;
  odd_expected[1] = 0;
  const std::vector<Case> cases = {
      {"bin 16", bin16, ByteVec(16, 0x44)},
      {"bin 20 dropped", bin20, std::nullopt},
      {"array of 16 integers", array16, slice(array16, 3, 19)},
      {"array of non-integers", array16_odd, odd_expected},
      {"nil", bytes_of({0xC0}), std::nullopt},
  };
  // One id serves all the cases: a fifth element is left out of the hash even when it is not
  // accepted as a stamp.
  const Hash32 expected_id = rns::crypto::full_hash_parts({hash16(0xD1), hash16(0x51), stampless});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec payload = head;
    base::append(payload, c.stamp_bytes);
    auto m = unpack_lxmf_message(packed_with_payload(payload));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->stamp, c.expected);
    EXPECT_EQ(m->message_id, expected_id);
  }
}

TEST(LxmfMessageFields, MapFieldStaysMapThroughUnpackAndPack) {
  LxmfMessage m = sample_message();
  const ByteVec map_value = {0x81, 0xA1, 'k', 0x2A};  // {"k": 42}
  ASSERT_TRUE(set_msgpack_field(m, 7, map_value));
  ASSERT_TRUE(sign_lxmf_message(m, signing_key()));
  auto packed = pack_lxmf_message(m);
  ASSERT_TRUE(packed);
  auto unpacked = unpack_lxmf_message(*packed);
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(unpacked->msgpack_field_keys.contains(7));
  // A value that is not a bin is kept in its encoded form, and its key in msgpack_field_keys tells
  // the packer to write those bytes as they are instead of wrapping them in a bin.
  EXPECT_EQ(unpacked->fields.at(7), map_value);
  EXPECT_EQ(pack_lxmf_message(*unpacked), packed);

  // Replacing the value must also remove the key's mark. If the mark stayed, the four bytes would
  // go out as a map again and not as a bin of length 4.
  set_message_field(*unpacked, 7, map_value);  // now a plain byte string
  EXPECT_FALSE(unpacked->msgpack_field_keys.contains(7));
  ByteVec as_bin = {0x07, 0xC4, 0x04};
  base::append(as_bin, map_value);
  // Offset 15 is just past the one-byte map head at 14, so the slice begins with the key 0x07.
  EXPECT_EQ(slice(*pack_lxmf_payload(*unpacked), 15, 15 + as_bin.size()), as_bin);
}

TEST(LxmfMessageFields, SetMsgpackFieldRefusesAllButOneValue) {
  struct Case {
    std::string name;
    ByteVec bytes;
    std::string error_prefix;
  };
  // 1024 arrays of one element nested around a nil are well-formed MessagePack, so what refuses
  // them is the nesting limit and not a syntax error.
  ByteVec deep(1024, 0x91);
  deep.push_back(0xC0);
  const std::vector<Case> cases = {
      {"trailing bytes", bytes_of({0x01, 0x02}), "pack failed: invalid msgpack field: trailing bytes"},
      {"empty", {}, "pack failed: invalid msgpack field: "},
      {"truncated", bytes_of({0x92, 0x01}), "pack failed: invalid msgpack field: "},
      {"too deep", deep, "pack failed: invalid msgpack field: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LxmfMessage m = sample_message();
    // The key already holds a plain value, so the checks below can show that a refused call
    // neither replaces it nor marks the key as MessagePack.
    set_message_field(m, 1, bytes_of({9}));
    auto result = set_msgpack_field(m, 1, c.bytes);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.error_prefix)) << result.error().message();
    EXPECT_EQ(m.fields.at(1), bytes_of({9}));
    EXPECT_FALSE(m.msgpack_field_keys.contains(1));
  }
}

TEST(LxmfMessageUnpack, RoundTripKeepsEveryWireField) {
  // The two-byte character in the title makes its byte length differ from its character count, and
  // 300 bytes of content need the two-byte bin length.
  LxmfMessage m = sample_message("héllo", std::string(300, 'c'));
  set_message_field(m, 1, bytes_of({0, 1, 2}));
  ASSERT_TRUE(set_msgpack_field(m, 130, bytes_of({0x93, 0x01, 0xC3, 0xC0})));
  ASSERT_TRUE(sign_lxmf_message(m, signing_key()));
  auto unpacked = unpack_lxmf_message(*pack_lxmf_message(m));
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->destination_hash, m.destination_hash);
  EXPECT_EQ(unpacked->source_hash, m.source_hash);
  EXPECT_EQ(unpacked->signature, m.signature);
  EXPECT_EQ(unpacked->title, m.title);
  EXPECT_EQ(unpacked->content, m.content);
  EXPECT_EQ(unpacked->fields, m.fields);
  EXPECT_EQ(unpacked->msgpack_field_keys, m.msgpack_field_keys);
  EXPECT_EQ(unpacked->timestamp, m.timestamp);
  EXPECT_EQ(unpacked->hash, m.hash);
  EXPECT_EQ(unpacked->received_payload, *pack_lxmf_payload(m));
  EXPECT_TRUE(unpacked->incoming);
  EXPECT_EQ(unpacked->method, DeliveryMethod::Direct);
  // Unpacking sets no state, so the record keeps its initial one, although the message was
  // outbound when it was packed.
  EXPECT_EQ(unpacked->state, kMessageStateCreated);
  EXPECT_FALSE(unpacked->stamp || unpacked->stamp_value || unpacked->ticket);
}

TEST(LxmfMessageUnpack, PayloadCases) {
  struct Case {
    std::string name;
    ByteVec packed;
    std::string error;  // empty: unpacks
    double timestamp = 0;
    std::string title;
  };
  // Puts a chosen timestamp encoding in front of an empty title, empty content and empty map, so
  // that a case varies one element. A case about the title or the fields passes its own `rest`.
  auto payload = [](ByteVec first, ByteVec rest = bytes_of({0xC4, 0x00, 0xC4, 0x00, 0x80})) {
    ByteVec p = {0x94};
    base::append(p, first);
    base::append(p, rest);
    return packed_with_payload(p);
  };
  ByteVec deep(1024, 0x91);
  deep.push_back(0xC0);
  // A bad array or timestamp is an error, but a bad title or fields element is not. In a bin title
  // the invalid byte becomes U+FFFD, while a str title with the same bytes becomes empty. The
  // integer timestamp 0x6553F100 is 1700000000, and the float32 0x3FC00000 is 1.5.
  const std::vector<Case> cases = {
      {"96 bytes", ByteVec(96, 0), "message too short: 96 bytes"},
      {"empty", {}, "message too short: 0 bytes"},
      {"nil payload", packed_with_payload(bytes_of({0xC0})), "unpack failed: payload is not an array"},
      {"three elements", packed_with_payload(bytes_of({0x93, 0x01, 0x02, 0x03})),
       "unpack failed: payload array too short: 3"},
      {"truncated", packed_with_payload(bytes_of({0x94, 0xCB, 0x00})), "unpack failed: msgpack decode: "},
      {"too deep", packed_with_payload(deep), "unpack failed: msgpack decode: "},
      {"huge array header", packed_with_payload(bytes_of({0xDD, 0xFF, 0xFF, 0xFF, 0xFF})),
       "unpack failed: msgpack decode: "},
      {"str timestamp", payload(bytes_of({0xA1, '1'})), "unpack failed: timestamp is not float"},
      {"integer timestamp", payload(bytes_of({0xCE, 0x65, 0x53, 0xF1, 0x00})), "", 1'700'000'000.0},
      {"negative timestamp", payload(bytes_of({0xFF})), "", -1.0},
      {"float32 timestamp", payload(bytes_of({0xCA, 0x3F, 0xC0, 0x00, 0x00})), "", 1.5},
      {"invalid UTF-8 in bin title", payload(bytes_of({0x00}), bytes_of({0xC4, 0x02, 'a', 0xFF, 0xC4, 0x00, 0x80})),
       "", 0.0, "a\xEF\xBF\xBD"},
      {"invalid UTF-8 in str title", payload(bytes_of({0x00}), bytes_of({0xA2, 'a', 0xFF, 0xC4, 0x00, 0x80})), "",
       0.0, ""},
      {"integer title", payload(bytes_of({0x00}), bytes_of({0x05, 0xC4, 0x00, 0x80})), "", 0.0, ""},
      {"fields not a map", payload(bytes_of({0x00}), bytes_of({0xC4, 0x00, 0xC4, 0x00, 0x90})), "", 0.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = unpack_lxmf_message(c.packed);
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      // Only the beginning is compared, because for decode errors the decoder's own text follows
      // the prefix.
      EXPECT_TRUE(m.error().message().starts_with(c.error)) << m.error().message();
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->timestamp, c.timestamp);
    EXPECT_EQ(m->title, c.title);
  }
}

TEST(LxmfMessageUnpack, FieldKeysAndDuplicates) {
  // {-1: bin, "s": 1, 5: bin "a", 5: [1]}: key 255, key 0, and the later 5 wins as msgpack.
  ByteVec p = {0x94, 0x00, 0xC4, 0x00, 0xC4, 0x00, 0x84,  0xFF, 0xC4, 0x01, 0x01, 0xA1,
               's',  0x01, 0x05, 0xC4, 0x01, 'a',  0x05, 0x91, 0x01};
  // -1 cast to uint8_t is 255, and a key that is not an integer falls back to 0. Both fields read
  // as the byte 0x01 but for different reasons: 255 holds the content of a bin, 0 the encoding of
  // the integer 1, so only 0 is marked as MessagePack.
  auto m = unpack_lxmf_message(packed_with_payload(p));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->fields.at(255), bytes_of({0x01}));
  EXPECT_EQ(m->fields.at(0), bytes_of({0x01}));
  EXPECT_EQ(m->fields.at(5), bytes_of({0x91, 0x01}));
  EXPECT_EQ(m->msgpack_field_keys, (std::set<uint8_t>{0, 5}));
}

// Every one-byte item becomes an object of its own once decoded, so a message of a few MB of
// nils, or one container claiming 2^32 - 1 items, is refused before anything is built for it.
TEST(LxmfMessageUnpack, ManyItemsAreRefusedBeforeTheyCostMemory) {
  constexpr uint32_t kNils = 4'000'000;
  // 0xDD and 0xDF are the array and map heads with a four-byte count, so five bytes can claim 2^32
  // - 1 entries with none of them present.
  const ByteVec huge_array = lxmf::testing::container32(0xDD, 0xFFFFFFFF);
  const ByteVec huge_map = lxmf::testing::container32(0xDF, 0xFFFFFFFF);
  struct Case {
    std::string name;
    ByteVec payload;
  };
  const std::vector<Case> cases = {
      {"4 MB of nils after the four elements", lxmf::testing::payload_with_trailing_nils(kNils)},
      {"4 MB of nils in a field", lxmf::testing::payload_with_field(1, lxmf::testing::nil_array(kNils))},
      {"2 M pairs of nils in a field", lxmf::testing::payload_with_field(1, lxmf::testing::nil_map(kNils / 2))},
      {"an array claiming 2^32 - 1 items after 4 MB of text",
       lxmf::testing::payload_with_field(1, huge_array, std::string(kNils, 'x'))},
      {"a map claiming 2^32 - 1 pairs after 4 MB of text",
       lxmf::testing::payload_with_field(1, huge_map, std::string(kNils, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec packed = lxmf::testing::packed_with_payload(c.payload);
    EXPECT_FALSE(unpack_lxmf_message(packed));
    const auto cost = base::testing::cost_in_child([&] { (void)unpack_lxmf_message(packed); });
    // Refused: no more than a copy of the message, whatever it claims.
    EXPECT_LT(cost.peak_growth_bytes, packed.size() + (1u << 20));
  }
}

// The payload, its four elements and a field's key and value take seven items of the budget.
TEST(LxmfMessageUnpack, ItemBudgetBoundsWhatAnAcceptedMessageCosts) {
  const auto with_nils = [](uint32_t nils) {
    return lxmf::testing::packed_with_payload(lxmf::testing::payload_with_field(1, lxmf::testing::nil_array(nils)));
  };
  const ByteVec at_budget = with_nils(kLxmfMaxItems - 7);
  auto accepted = unpack_lxmf_message(at_budget);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->fields.at(1).size(), 3 + kLxmfMaxItems - 7);  // re-encoded with an array16 head
  // One nil more than at_budget goes over the limit, which together with the accepted case pins
  // the exact boundary.
  auto refused = unpack_lxmf_message(with_nils(kLxmfMaxItems - 6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unpack failed: msgpack decode: item limit exceeded");
  const auto cost = base::testing::cost_in_child([&] { (void)unpack_lxmf_message(at_budget); });
  EXPECT_LT(cost.peak_growth_bytes, 8u << 20);
}

// No result means that there was nothing to strip. Otherwise the first four elements are encoded
// anew and not cut out of the input, so the uint16 form 0xCD 0x00 0x01 comes back as 0x01 and the
// str head 0xD9 0x01 as 0xA1.
TEST(LxmfMessageStrip, OnlyArraysOfFiveOrMore) {
  struct Case {
    std::string name;
    ByteVec payload;
    std::optional<ByteVec> expected;
  };
  const std::vector<Case> cases = {
      {"four elements", bytes_of({0x94, 1, 2, 3, 4}), std::nullopt},
      {"five", bytes_of({0x95, 1, 2, 3, 4, 5}), bytes_of({0x94, 1, 2, 3, 4})},
      {"long forms shortened", bytes_of({0x95, 0xCD, 0x00, 0x01, 0xD9, 0x01, 'a', 3, 4, 5}),
       bytes_of({0x94, 0x01, 0xA1, 'a', 3, 4})},
      {"not an array", bytes_of({0x81, 1, 2}), std::nullopt},
      {"unreadable", bytes_of({0xC1}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_stamp_from_payload(c.payload), c.expected);
  }
}

TEST(LxmfMessageUnpack, MutatedInputNeverFaults) {
  LxmfMessage m = sample_message("title", "content");
  set_message_field(m, 1, bytes_of({1, 2}));
  // The field is {1: [0.0, true], "x": nil}, which gives the mutations nested containers, a float
  // and a str key to damage.
  ASSERT_TRUE(
      set_msgpack_field(m, 2, bytes_of({0x82, 0x01, 0x92, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0xC3, 0xA1, 'x', 0xC0})));
  ASSERT_TRUE(sign_lxmf_message(m, signing_key()));
  // Packed before the stamp is set, so the mutator starts from both a four-element and a
  // five-element payload.
  const ByteVec plain = *pack_lxmf_message(m);
  m.stamp = ByteVec(32, 0x11);
  const ByteVec stamped = *pack_lxmf_message(m);
  base::Mutator mutator(0x1A2F, {plain, stamped});
  for (int i = 0; i < 4000; ++i) {
    const ByteVec input = mutator.next(1 + i % 3);
    auto unpacked = unpack_lxmf_message(input);
    // subspan(96) on a shorter span is undefined behaviour, so the size has to be checked first.
    if (input.size() > 96) (void)strip_stamp_from_payload(ByteSpan(input).subspan(96));
    // A new target for each input keeps a field accepted in one round from affecting the next.
    LxmfMessage target = sample_message();
    if (set_msgpack_field(target, 1, input)) (void)pack_lxmf_payload(target);
    if (unpacked) {
      // Whatever unpacked packs again (or fails with an error) without a fault.
      (void)pack_lxmf_message(*unpacked);
    }
  }
}

}  // namespace
}  // namespace lxmf::message_test
