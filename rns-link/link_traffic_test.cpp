/*
 * Exercises link traffic between two in-memory ends that share one key, passing the payload made
 * by one end straight to the other. Time is simulated: tests add offsets to kStart and hand the
 * result to the functions, so thresholds can be checked to the nanosecond without waiting. Many
 * tests walk a table of cases against one link, and there the order matters, because a matched
 * response uses up its request and a close drops the key. The last test feeds mutated input to the
 * decoders and checks that the link changes only when a call reports success.
 */
#include "rns-link/link_traffic.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/msgpack/reader.hpp"
#include "base/mutation_testing.hpp"
#include "rns-link/link_testing.hpp"

namespace rns::link::link_traffic_test {
namespace {

using namespace std::chrono_literals;
using Kind = LinkTickAction::Kind;

// The handshake instant of the pairs built here, and so the origin from which keep-alive,
// staleness and time-out offsets are counted.
const MonoInstant kStart{std::chrono::seconds(5000)};

ByteVec bytes(std::string_view text) { return ByteVec(text.begin(), text.end()); }
// The text must be valid hex, since the result is dereferenced unchecked.
ByteVec hex(std::string_view text) { return *base::from_hex(text); }

// Puts the X25519 key in bytes 0 to 31 and the Ed25519 key in bytes 32 to 63, where
// handle_link_identify looks for the key that verifies the signature.
PublicKey64 public_key_of(const identity::SigningKey& key, const Key32& x25519) {
  PublicKey64 out;
  std::copy(x25519.begin(), x25519.end(), out.begin());
  std::copy(key.public_key().begin(), key.public_key().end(), out.begin() + 32);
  return out;
}

identity::SigningKey fresh_key() {
  base::SecretArray<32> seed;
  crypto::random_fill(seed);
  return identity::SigningKey(seed);
}

// Either end can be passed, as both hold the same key. The link must still have one: a closed link
// has lost it, and the dereference would be invalid.
ByteVec encrypt(const Link& link, ByteSpan plaintext) { return *link_encrypt(*link.derived_key, plaintext); }

// GoogleTest builds a new fixture object for each test, so every test starts from its own
// handshake and may close or alter its links freely.
class LinkTrafficTest : public ::testing::Test {
 protected:
  testing::ActivePair p = testing::active_pair(kStart);
};

TEST_F(LinkTrafficTest, IdentifyReachesTheResponder) {
  const identity::SigningKey me = fresh_key();
  // The X25519 half is only a filler value: the signature covers it, but handle_link_identify does
  // not check it as a key.
  const PublicKey64 public_key = public_key_of(me, Key32{9});
  auto token = link_identify(p.initiator, public_key, me);
  ASSERT_TRUE(token.has_value());
  auto identified = handle_link_identify(p.responder, *token);
  ASSERT_TRUE(identified.has_value());
  EXPECT_EQ(*identified, public_key);
  EXPECT_TRUE(p.responder.identified);
  EXPECT_EQ(p.responder.remote_identity, public_key);
}

TEST_F(LinkTrafficTest, IdentifyRefusals) {
  const identity::SigningKey me = fresh_key();
  const PublicKey64 public_key = public_key_of(me, Key32{9});
  // The responder is Active and has a key, so being the wrong end is the only ground for refusal
  // here; the pending link below fails for its state.
  EXPECT_EQ(link_identify(p.responder, public_key, me).error().message(), "encryption failed");
  Link pending = build_link_request(Hash16{1}, 1, kStart);
  EXPECT_EQ(link_identify(pending, public_key, me).error().message(), "encryption failed");

  // The identify plaintext is assembled by hand, in the order link_identify uses, so that single
  // parts of it can be spoiled before encryption.
  ByteVec signed_data(p.initiator.link_id.begin(), p.initiator.link_id.end());
  base::append(signed_data, public_key);
  const auto signature = me.sign(signed_data);
  ByteVec good(public_key.begin(), public_key.end());
  base::append(good, signature);
  PublicKey64 not_a_point = public_key;
  std::fill(not_a_point.begin() + 32, not_a_point.end(), 0xFF);
  ByteVec bad_point(not_a_point.begin(), not_a_point.end());
  base::append(bad_point, signature);
  ByteVec wrong_sig = good;
  // The signature fills bytes 64 to 127, so byte 100 is its byte 36; one flipped bit leaves length
  // and public key intact and only the verification can fail.
  wrong_sig[100] ^= 1;
  struct Case {
    const char* name;
    ByteVec payload;
  };
  // The 127 and 129 byte cases sit on both sides of the only accepted size, 128. "not a token"
  // passes the valid plaintext without encrypting it, so it has to fail in decryption.
  const Case cases[] = {
      {"127 bytes", encrypt(p.responder, ByteSpan(good).first(127))},
      {"129 bytes", [&] { auto g = good; g.push_back(0); return encrypt(p.responder, g); }()},
      {"invalid key", encrypt(p.responder, bad_point)},
      {"wrong signature", encrypt(p.responder, wrong_sig)},
      {"not a token", good},
      {"empty", {}},
  };
  // All cases run against the same responder, so a field written by one refused payload would also
  // show up in the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = handle_link_identify(p.responder, c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "decryption failed");
    EXPECT_FALSE(p.responder.identified);
    EXPECT_FALSE(p.responder.remote_identity.has_value());
  }
  // The unspoiled plaintext is accepted in the end, which shows that the refusals above came from
  // the spoiled parts and did not harm the link.
  EXPECT_TRUE(handle_link_identify(p.responder, encrypt(p.responder, good)).has_value());
}

TEST_F(LinkTrafficTest, RequestAndResponseRoundTrip) {
  // The timestamp has a fraction of one half, which a double holds exactly, so it can be compared
  // for equality after the round trip.
  auto sent = link_request(p.initiator, "/page/index.mu", bytes("field=1"), 15s, 1'700'000'123.5, kStart + 1s);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(p.initiator.pending_requests.size(), 1u);
  EXPECT_EQ(p.initiator.pending_requests[0].request_id, sent->request_id);
  EXPECT_EQ(p.initiator.pending_requests[0].timeout, 15s);

  auto request = unpack_link_request(p.responder, sent->token);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, sent->request_id);
  const Hash32 path = crypto::full_hash(base::as_span("/page/index.mu"));
  // path_hash has 16 bytes, so only the first half of the 32-byte full hash is compared.
  EXPECT_TRUE(std::equal(request->path_hash.begin(), request->path_hash.end(), path.begin()));
  EXPECT_EQ(request->timestamp, 1'700'000'123.5);
  EXPECT_EQ(request->data, bytes("field=1"));

  // The responder answers with the id it computed from the decrypted request, not with one it was
  // told, so a match proves that both ends derive the same id.
  const ByteVec response = encrypt(p.responder, pack_link_response(request->request_id,
                                                                  msgpack_value_from_bytes(bytes("hello"))));
  auto answered = decrypt_link_response(p.initiator, response, kStart + 3s);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->matched);
  EXPECT_EQ(answered->request_id, sent->request_id);
  EXPECT_EQ(answered->data, bytes("hello"));
  EXPECT_TRUE(p.initiator.pending_requests.empty());

  // A second response for the same request matches nothing but is still handed back.
  auto again = decrypt_link_response(p.initiator, response, kStart + 4s);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->matched);
}

// Pins the plaintext byte for byte, because the request id is a hash over it: any change in
// encoding would change the ids. The fixed head is 1 + 9 + 2 = 12 bytes, followed by 16 bytes of
// path hash and one byte of data, 29 in all.
TEST_F(LinkTrafficTest, PackedRequestLayout) {
  auto sent = link_request(p.initiator, "/x", bytes("\x01"), 5s, 0.0, kStart);
  ASSERT_TRUE(sent.has_value());
  const ByteVec plain = *link_decrypt(*p.responder.derived_key, sent->token);
  ByteVec expected = hex("93cb0000000000000000c410");
  const Hash32 path = crypto::full_hash(base::as_span("/x"));
  expected.insert(expected.end(), path.begin(), path.begin() + 16);
  expected.push_back(0x01);  // one positive fixint: a complete item, embedded as itself
  EXPECT_EQ(plain, expected);
  const Hash32 id = crypto::full_hash(plain);
  EXPECT_TRUE(std::equal(sent->request_id.begin(), sent->request_id.end(), id.begin()));
}

// link_request checks the state before it touches pending_requests, so a refusal must not leave an
// entry that no response could ever answer.
TEST_F(LinkTrafficTest, RequestOnAPendingLinkFailsAndFilesNothing) {
  Link pending = build_link_request(Hash16{1}, 1, kStart);
  auto sent = link_request(pending, "/x", {}, 5s, 0.0, kStart);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "encryption failed");
  EXPECT_TRUE(pending.pending_requests.empty());
}

// Data that is exactly one complete msgpack item is embedded unchanged; anything else, including
// empty data and an item with trailing bytes, is wrapped as binary.
TEST(LinkMsgpackValueTest, DataTable) {
  struct Case {
    const char* name;
    ByteVec data;
    ByteVec encoded;
  };
  const Case cases[] = {
      {"a map is embedded as itself", hex("81a16101"), hex("81a16101")},
      {"trailing bytes after an item make it binary", hex("81a1610100"), hex("c40581a1610100")},
      {"text that is no item is binary", bytes("hi"), hex("c4026869")},
      {"empty is an empty binary", {}, hex("c400")},
      {"a string item stays a string", hex("a26869"), hex("a26869")},
      {"a truncated array is binary", hex("9301"), hex("c4029301")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(msgpack_value_from_bytes(c.data).encoded, c.encoded);
  }
  // Strings and binaries lose their header on the way back, while other items are returned still
  // encoded. The conversion is therefore not always reversible: data that was itself an encoded
  // string comes back as its bare text.
  EXPECT_EQ(msgpack_value_to_bytes(hex("a26869")), bytes("hi"));
  EXPECT_EQ(msgpack_value_to_bytes(hex("c4026869")), bytes("hi"));
  EXPECT_EQ(msgpack_value_to_bytes(hex("81a16101")), hex("81a16101"));
  // 300 bytes exceed the 255 that a one-byte length can express, so this takes the longer binary
  // header through both directions.
  const ByteVec big(300, 7);
  EXPECT_EQ(msgpack_value_to_bytes(msgpack_value_from_bytes(big).encoded), big);
}

TEST_F(LinkTrafficTest, UnpackTable) {
  const std::string path16(16, 'p');
  struct Case {
    const char* name;
    ByteVec plaintext;
    std::optional<ByteVec> data;  // absent: refused
    double timestamp = 0.0;
  };
  // A complete path hash element: two header bytes and 16 bytes of content, 18 in all, as
  // link_request packs it.
  const ByteVec bin16 = hex("c41000000000000000000000000000000000");
  // Joins the array header and timestamp, the path hash element and whatever follows it, so each
  // case spells out only the part it varies.
  auto with = [&](std::string_view head, ByteVec middle, std::string_view tail) {
    ByteVec out = hex(head);
    base::append(out, middle);
    base::append(out, hex(tail));
    return out;
  };
  // Accepted cases vary the encoding of a valid request: number type, string instead of binary
  // hash, a longer header, surplus elements. The refused ones break a count, type or length, and
  // the huge header announces 0x7fffffff elements with none behind it.
  const Case cases[] = {
      {"float64 timestamp", with("93cb3ff0000000000000", bin16, "c0"), hex("c0"), 1.0},
      {"float32 timestamp", with("93ca3fc00000", bin16, "01"), hex("01"), 1.5},
      {"integer timestamp", with("9305", bin16, "a26869"), bytes("hi"), 5.0},
      {"string path hash", with("9300", hex("b0" + base::to_hex(base::as_span(path16))), "c0"), hex("c0"), 0.0},
      {"extra items ignored", with("9400", bin16, "c0c3"), hex("c0"), 0.0},
      {"16-bit array header", with("dc000300", bin16, "c0"), hex("c0"), 0.0},
      {"two items", with("9200", bin16, ""), std::nullopt},
      {"15-byte path hash", hex("9300c40f000000000000000000000000000000c0"), std::nullopt},
      {"string timestamp", with("93a131", bin16, "c0"), std::nullopt},
      {"not an array", hex("c0"), std::nullopt},
      {"map", hex("80"), std::nullopt},
      {"truncated", with("9300", bin16, ""), std::nullopt},
      {"huge array header", hex("dd7fffffff"), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each plaintext is encrypted under the link's own key, so its content is what gets judged and
    // not the token around it.
    auto request = unpack_link_request(p.responder, encrypt(p.responder, c.plaintext));
    if (!c.data) {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().message(), "decryption failed");
      continue;
    }
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->data, *c.data);
    EXPECT_EQ(request->timestamp, c.timestamp);
  }
}

// One request waits throughout the table, so the list is empty exactly when a case has matched it.
// The matching case has to come last because it uses the request up.
TEST_F(LinkTrafficTest, ResponseTable) {
  auto sent = link_request(p.initiator, "/x", {}, 5s, 0.0, kStart);
  ASSERT_TRUE(sent.has_value());
  const ByteVec id(sent->request_id.begin(), sent->request_id.end());
  auto packed = [](std::string_view head, ByteSpan id_bytes, std::string_view tail) {
    ByteVec out = hex(head);
    base::append(out, id_bytes);
    base::append(out, hex(tail));
    return out;
  };
  struct Case {
    const char* name;
    ByteVec plaintext;
    bool ok;
    bool matched;
  };
  // A well-formed response with an unknown id is still a success, only with matched false; an
  // error is reserved for plaintext that cannot be read as a response. The id may also be a
  // 16-byte string.
  const Case cases[] = {
      {"15-byte id", packed("92c40f", ByteSpan(id).first(15), "c0"), false, false},
      {"one item", packed("91c410", id, ""), false, false},
      {"not msgpack", hex("c1"), false, false},
      {"unknown id", packed("92c410", ByteVec(16, 0xEE), "c0"), true, false},
      {"matching, as a string id", packed("92b0", id, "a26f6b"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = handle_link_response(p.initiator, c.plaintext, kStart + 2s);
    ASSERT_EQ(response.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(response->matched, c.matched);
    }
    EXPECT_EQ(p.initiator.pending_requests.empty(), c.matched);
  }
}

TEST_F(LinkTrafficTest, PacketProofsBothWays) {
  const Hash32 packet_hash = crypto::full_hash(base::as_span("some packet"));
  struct Case {
    const Link* prover;
    const Link* checker;
  };
  // The test does not care which key link_prove_packet picks at either end; the signature must
  // verify with the Ed25519 key the other end holds for its peer. The size is 32 bytes of hash
  // plus 64 of signature.
  for (const Case c : {Case{&p.responder, &p.initiator}, Case{&p.initiator, &p.responder}}) {
    auto proof = link_prove_packet(*c.prover, packet_hash);
    ASSERT_TRUE(proof.has_value());
    ASSERT_EQ(proof->size(), 96u);
    EXPECT_TRUE(std::equal(packet_hash.begin(), packet_hash.end(), proof->begin()));
    crypto::Signature signature;
    std::copy(proof->begin() + 32, proof->end(), signature.begin());
    EXPECT_TRUE(crypto::ed25519_verify(*c.checker->peer_ed25519_public, packet_hash, signature));
  }
  // Proofs need an Active or Stale link, so one that is not yet established and one that has been
  // closed are both refused.
  Link pending = build_link_request(Hash16{1}, 1, kStart);
  EXPECT_FALSE(link_prove_packet(pending, packet_hash).has_value());
  close_link(p.responder, LinkCloseReason::Timeout);
  EXPECT_FALSE(link_prove_packet(p.responder, packet_hash).has_value());
}

TEST(LinkResourceListTest, UntrackRemovesEveryOccurrenceAndKeepsOrder) {
  // A default Link is enough without a handshake, because link_untrack_resource touches nothing
  // but the two lists.
  Link link;
  const Hash32 a{1}, b{2}, c{3};
  link.inbound_resource_hashes = {a, b, a, c};
  link.outbound_resource_hashes = {b, a};
  link_untrack_resource(link, a);
  EXPECT_EQ(link.inbound_resource_hashes, (std::vector<Hash32>{b, c}));
  EXPECT_EQ(link.outbound_resource_hashes, (std::vector<Hash32>{b}));
}

TEST_F(LinkTrafficTest, CloseTable) {
  ByteVec twenty(p.responder.link_id.begin(), p.responder.link_id.end());
  // The link id is 16 bytes, so this adds four bytes of padding that handle_link_close has to
  // ignore.
  twenty.resize(20, 0x33);
  ByteVec other = twenty;
  other[0] ^= 1;
  struct Case {
    const char* name;
    ByteVec payload;
    bool closes;
  };
  // The payloads are all encrypted here, before the loop runs, and the closing case stands last:
  // once it succeeds the responder has no key and would refuse everything else.
  const Case cases[] = {
      {"15 bytes of the id", encrypt(p.responder, ByteSpan(twenty).first(15)), false},
      {"another id", encrypt(p.responder, other), false},
      {"not a token", twenty, false},
      {"20 bytes starting with the id", encrypt(p.responder, twenty), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle_link_close(p.responder, c.payload), c.closes);
    EXPECT_EQ(p.responder.state, c.closes ? LinkState::Closed : LinkState::Active);
  }
  EXPECT_FALSE(handle_link_close(p.responder, encrypt(p.initiator, p.initiator.link_id)));  // no key any more
  auto payload = link_close_payload(p.initiator);
  ASSERT_TRUE(payload.has_value());
  // The payload carries only the shared id under the shared key, nothing that names its sender, so
  // a copy of the initiator can play the receiving end.
  Link copy = p.initiator;
  EXPECT_TRUE(handle_link_close(copy, *payload));
}

TEST(LinkTickTest, KeepaliveIntervalTable) {
  struct Case {
    const char* name;
    MonoDuration keepalive;
    MonoDuration jitter;
    MonoDuration first_keepalive;
  };
  // The expected instants follow traffic_keepalive_interval: 360 - 36 = 324 s and 360 + 20 = 380
  // s, while 5 - 0.5 = 4.5 s and 4 - 10 = -6 s are both raised to 5 s.
  const Case cases[] = {
      {"360 s, jitter -36 s", 360s, -36s, 324s},
      {"360 s, jitter +20 s", 360s, 20s, 380s},
      {"5 s, negative jitter", 5s, -500ms, 5s},
      {"4 s, jitter -10 s: never below 5 s", 4s, -10s, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ActivePair p = testing::active_pair(kStart);
    p.initiator.keepalive = c.keepalive;
    p.initiator.keepalive_jitter = c.jitter;
    // Far beyond the latest tick of the table, 2 * 380 = 760 s, so staleness cannot take the place
    // of an expected result.
    p.initiator.stale_time = 10000s;
    EXPECT_EQ(link_tick(p.initiator, kStart + c.first_keepalive - 1ms).kind, Kind::Idle);
    EXPECT_EQ(link_tick(p.initiator, kStart + c.first_keepalive).kind, Kind::SendKeepalive);
    EXPECT_EQ(p.initiator.last_keepalive, kStart + c.first_keepalive);
    // Nothing has arrived since kStart, so the inbound silence alone would ask for a keep-alive
    // again; only last_keepalive holds this tick back, until a full interval later.
    EXPECT_EQ(link_tick(p.initiator, kStart + c.first_keepalive + 1ms).kind, Kind::Idle);
    EXPECT_EQ(link_tick(p.initiator, kStart + 2 * c.first_keepalive).kind, Kind::SendKeepalive);
    // The responder never sends one.
    p.responder.keepalive = c.keepalive;
    p.responder.keepalive_jitter = c.jitter;
    p.responder.stale_time = 10000s;
    EXPECT_EQ(link_tick(p.responder, kStart + c.first_keepalive).kind, Kind::Idle);
  }
}

// Follows one link through its whole decline: Active, Stale after stale_time, and Closed after a
// further grace of 4 * 0.5 s + 5 s = 7 s, with each step checked 1 ns before it is due.
TEST(LinkTickTest, SilentResponderGoesStaleThenIsTornDown) {
  testing::ActivePair p = testing::active_pair(kStart);
  p.responder.rtt = 500ms;
  const MonoDuration stale = p.responder.stale_time;
  EXPECT_EQ(link_tick(p.responder, kStart + stale - 1ns).kind, Kind::Idle);
  EXPECT_EQ(link_tick(p.responder, kStart + stale).kind, Kind::BecameStale);
  EXPECT_EQ(p.responder.state, LinkState::Stale);
  EXPECT_EQ(link_tick(p.responder, kStart + stale + 7s - 1ns).kind, Kind::Idle);
  const LinkTickAction teardown = link_tick(p.responder, kStart + stale + 7s);
  ASSERT_EQ(teardown.kind, Kind::Teardown);
  EXPECT_EQ(p.responder.state, LinkState::Closed);
  EXPECT_FALSE(p.responder.derived_key.has_value());
  // The token was made before the responder lost its key, so the initiator, which is still Active,
  // can decrypt it and close too.
  EXPECT_TRUE(handle_link_close(p.initiator, teardown.close_payload));
  EXPECT_EQ(link_tick(p.responder, kStart + 100000s).kind, Kind::Idle);
}

TEST(LinkTickTest, StaleGraceTable) {
  struct Case {
    const char* name;
    std::optional<MonoDuration> rtt;
    MonoDuration grace;
  };
  // Expected graces: 4 * 1 + 5 = 9 s, 4 * 0.5 + 5 = 7 s, and for the bounded case 4 * 24 h + 5 s.
  // Without the bound, four times half the largest duration would overflow.
  const Case cases[] = {
      {"no RTT counts as 1 s", std::nullopt, 9s},
      {"RTT 0.5 s", 500ms, 7s},
      {"huge RTT is bounded", MonoDuration::max() / 2, std::chrono::hours(96) + 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ActivePair p = testing::active_pair(kStart);
    p.responder.rtt = c.rtt;
    // Stale is set directly, with its starting instant, so the grace is measured from kStart
    // without waiting out stale_time first. Each case needs a new pair because teardown closes the
    // link.
    p.responder.state = LinkState::Stale;
    p.responder.stale_since = kStart;
    EXPECT_EQ(link_tick(p.responder, kStart + c.grace - 1ns).kind, Kind::Idle);
    EXPECT_EQ(link_tick(p.responder, kStart + c.grace).kind, Kind::Teardown);
  }
}

TEST(LinkTickTest, TrafficOfAnyKindKeepsTheLinkFresh) {
  testing::ActivePair p = testing::active_pair(kStart);
  const MonoDuration stale = p.responder.stale_time;
  for (auto field : {&Link::last_proof, &Link::last_outbound}) {
    Link link = p.responder;
    // Only this one instant moves, while last_inbound stays behind. At kStart + stale the newest
    // traffic is 10 s short of the limit, so the link becomes Stale 10 s later than it otherwise
    // would.
    link.*field = kStart + 10s;
    EXPECT_EQ(link_tick(link, kStart + stale).kind, Kind::Idle);
    EXPECT_EQ(link_tick(link, kStart + stale + 10s).kind, Kind::BecameStale);
  }
}

TEST(LinkTickTest, UnansweredRequestTimesOut) {
  struct Case {
    uint8_t hops;
    MonoDuration timeout;
  };
  // The expected values amount to 6 s per hop with at least one hop counted: 0 and 1 hops give 6
  // s, 3 hops give 18 s. The limit itself is still in time, and 1 ns more closes the link.
  for (const Case c : {Case{0, 6s}, Case{1, 6s}, Case{3, 18s}}) {
    SCOPED_TRACE(static_cast<int>(c.hops));
    Link link = build_link_request(Hash16{1}, c.hops, kStart);
    EXPECT_EQ(link_tick(link, kStart + c.timeout).kind, Kind::Idle);
    EXPECT_EQ(link_tick(link, kStart + c.timeout + 1ns).kind, Kind::TimedOut);
    EXPECT_EQ(link.state, LinkState::Closed);
    EXPECT_FALSE(link.ephemeral_keys.has_value());
  }
}

// Mutations of valid traffic payloads and plaintexts fed to every inbound decoder.
TEST_F(LinkTrafficTest, MutatedTrafficInputs) {
  // The corpus starts from one valid plaintext of each kind, so mutations stay close to input that
  // gets deep into the decoders, and adds a few small arrays of the wrong content or nesting.
  const identity::SigningKey me = fresh_key();
  auto sent = link_request(p.initiator, "/x", bytes("data"), 5s, 1.0, kStart);
  ASSERT_TRUE(sent.has_value());
  const ByteVec request_plain = *link_decrypt(*p.responder.derived_key, sent->token);
  const ByteVec response_plain = pack_link_response(sent->request_id, msgpack_value_from_bytes(hex("82a16101a162c0")));
  const ByteVec identify_plain = *link_decrypt(*p.responder.derived_key,
                                               *link_identify(p.initiator, public_key_of(me, Key32{1}), me));
  const ByteVec close_plain(p.initiator.link_id.begin(), p.initiator.link_id.end());
  const std::vector<ByteVec> corpus = {request_plain, response_plain, identify_plain, close_plain, hex("93c0c0c0"),
                                       hex("dc0003c0c0c0"), hex("9191919191c0")};
  base::Mutator mutator(0x5eed, corpus);
  for (int i = 0; i < 3000; ++i) {
    const ByteVec plain = mutator.next(1 + static_cast<int>(mutator.below(3)));
    const ByteVec token = encrypt(p.responder, plain);
    // The raw form is what handle_link_response and the msgpack helpers take; the encrypted form
    // gets past decryption in the other decoders, which would otherwise reject nearly everything
    // there.
    for (const ByteVec* input : {&plain, &token}) {
      (void)msgpack_value_to_bytes(*input);
      (void)msgpack_value_from_bytes(*input);
      (void)base::msgpack_array_items(*input, 3);
      (void)unpack_link_request(p.responder, *input);
      // Handlers work on copies, because a match shortens the pending list and a close drops the
      // key; p must stay intact for the next round.
      Link requester = p.initiator;
      const size_t pending = requester.pending_requests.size();
      auto response = handle_link_response(requester, *input, kStart);
      // Exactly one entry leaves the list on a match and none otherwise, whatever the input was.
      EXPECT_EQ(requester.pending_requests.size(), response && response->matched ? pending - 1 : pending);
      (void)decrypt_link_response(requester, *input, kStart);
      Link responder = p.responder;
      // A mutated payload may still be valid, so success is allowed; what must hold is that a
      // refusal leaves the link unidentified.
      if (!handle_link_identify(responder, *input)) {
        EXPECT_FALSE(responder.identified);
      }
      // A mutation that keeps the link id at the front closes the link rightly, so the test
      // compares the state with the returned result instead of expecting a refusal.
      const bool closed = handle_link_close(responder, *input);
      EXPECT_EQ(responder.state, closed ? LinkState::Closed : LinkState::Active);
    }
  }
}

}  // namespace
}  // namespace rns::link::link_traffic_test
