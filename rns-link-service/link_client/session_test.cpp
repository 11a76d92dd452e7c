/*
 * Plays a client session against a responder link in the same process, with no transport and no
 * real waiting. Conversation holds both ends and ask() takes them through proof, RTT, identify and
 * request. The tests then hand crafted or served packets to on_packet and look at the sends and
 * outcome of the returned step. Raw bytes are checked by offset: flags at 0, the address from 2,
 * the context at 18 and the payload from 19.
 */
#include "rns-link-service/link_client/session.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/mutation_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link-service/link_client/testing.hpp"
#include "rns-link/link_traffic.hpp"

namespace rns::link_service::link_client_session_test {
namespace {

using namespace std::chrono_literals;
using base::ByteVec;
using base::Hash16;
using Kind = LinkClientError::Kind;
using wire::PacketContext;
using wire::PacketType;
using namespace rns::link_service::testing;

// Fixed origin of the monotonic times; tests pass offsets from it, so results do not depend on the
// real clock.
const base::MonoInstant kStart{std::chrono::seconds(1000)};
const Hash16 kDestination{0x10, 0x20, 0x30};

ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// The generator's output is fixed by the standard, so a given seed yields the same bytes in every
// run. Each byte is the low byte of one draw.
ByteVec random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  ByteVec out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A client session and the responder it talks to, up to the request sent.
struct Conversation {
  // The responder answers the client's handshake payload directly, without going through the
  // packet from link_request_packet(), and signs with the remote identity.
  Conversation()
      : client(kDestination, 2, kStart),
        remote(identity::identity_generate()),
        local(identity::identity_generate()),
        responder(*link::build_link_proof(client.link().handshake_payload, *identity::clone_signing_key(remote),
                                          kDestination, 2, kStart)) {}

  ByteVec proof_packet() const {
    return link_test_packet(client.link_id(), PacketType::PROOF, PacketContext::Lrproof, responder.handshake_payload);
  }

  // Proof, RTT, identify and request; the responder ends Active and has seen all three.
  void ask(std::string_view path = "/list", base::ByteSpan data = {}) {
    // A failing ASSERT leaves only ask(), not the test that called it, so the first failure
    // reported is the one to read.
    auto rtt = client.accept_proof(proof_packet(), remote.public_key(), kStart + 40ms);
    ASSERT_TRUE(rtt.has_value()) << rtt.error().message();
    ASSERT_TRUE(link::handle_link_rtt(responder, link_test_payload(*rtt), kStart + 60ms));
    auto identify = client.identify_packet(local);
    ASSERT_TRUE(identify.has_value());
    ASSERT_EQ(link::handle_link_identify(responder, link_test_payload(*identify)).value(), local.public_key());
    // The timestamp is a wall-clock value carried in the request, unrelated to the monotonic `now`
    // that follows it.
    auto request = client.request_packet(path, data, 1.7e9, kStart + 60ms);
    ASSERT_TRUE(request.has_value());
    request_raw = *request;
    received = link::unpack_link_request(responder, link_test_payload(request_raw)).value();
  }

  // Computed from the packet as sent and not read from client.request_id(), so responses carry the
  // id a responder would derive for itself.
  Hash16 id() const { return link_test_request_id(request_raw); }

  // Feeds the responder's packets to the client and serves its part requests until it ends.
  std::optional<std::expected<ByteVec, LinkClientError>> transfer(ResponseResourceServer& server) {
    std::vector<ByteVec> inbound{server.advertisement};
    // Each round feeds one batch and collects the answers for the next. The loop ends when nothing
    // is left to feed, and the cap of 1000 rounds stops an exchange that never settles.
    for (int round = 0; round < 1000 && !inbound.empty(); ++round) {
      std::vector<ByteVec> next;
      for (auto& raw : inbound) {
        LinkClientStep step = client.on_packet(raw, kStart + 1s);
        for (auto& sent : step.sends) {
          // Looks at the sends before the outcome, because the last step carries both the resource
          // proof and the response. Once a proof has been seen, the flag stays true.
          proven = server.proven_by(sent) || proven;
          for (auto& answer : server.serve(sent, kStart + 1s)) next.push_back(std::move(answer));
        }
        if (step.outcome) return step.outcome;
      }
      inbound = std::move(next);
    }
    return std::nullopt;
  }

  // Members are initialised in this order, and the responder is built from `client` and `remote`,
  // so both must stay declared above it.
  LinkClientSession client;
  identity::Identity remote;
  identity::Identity local;
  link::Link responder;
  ByteVec request_raw;
  link::UnpackedLinkRequest received;
  bool proven = false;
};

// Inheriting from Conversation lets tests use its members directly, while table tests can still
// create separate conversations for each case.
class LinkClientSessionTest : public ::testing::Test, public Conversation {};

TEST_F(LinkClientSessionTest, RequestIdIsTheTruncatedHashOfTheRequestPacket) {
  ask("/list", bytes_of("x"));
  // Recomputes the hash from the hashable part of the packet, so the client's packet_hash call is
  // checked by a second path.
  const base::Hash32 hash = rns::crypto::full_hash(wire::hashable_part(request_raw, wire::HeaderType::Header1));
  Hash16 expected;
  std::copy_n(hash.begin(), 16, expected.begin());
  EXPECT_EQ(client.request_id(), expected);
  ASSERT_EQ(client.link().pending_requests.size(), 1u);
  // The pending entry must hold the packet's id too, not only request_id(); this covers the
  // renaming done in request_packet.
  EXPECT_EQ(client.link().pending_requests[0].request_id, expected);
  EXPECT_EQ(client.link().pending_requests[0].timeout, 5s);
  // DATA addressed to a LINK destination gives 0x0C. The context sits at offset 18, after one flag
  // byte, one hop byte and 16 address bytes.
  EXPECT_EQ(request_raw[0], 0x0C);
  EXPECT_EQ(request_raw[18], 0x09);
}

TEST_F(LinkClientSessionTest, EmptyRequestDataStillSendsARequest) {
  ask("/list", {});
  EXPECT_TRUE(received.data.empty());
  // The responder sees no path text, only the first 16 bytes of the path's hash, so the expected
  // value is built the same way.
  EXPECT_EQ(received.path_hash, [] {
    const auto hash = rns::crypto::full_hash(bytes_of("/list"));
    Hash16 out;
    std::copy_n(hash.begin(), 16, out.begin());
    return out;
  }());
}

TEST_F(LinkClientSessionTest, PacketsCarryTheirFlagsAndContexts) {
  const ByteVec request = client.link_request_packet();
  EXPECT_EQ(request[0], 0x02);
  EXPECT_EQ(request[1], 0x00);
  EXPECT_TRUE(std::equal(kDestination.begin(), kDestination.end(), request.begin() + 2));
  EXPECT_EQ(request[18], 0x00);
  // The header takes 2 + 16 + 1 = 19 bytes, and the rest must be exactly the handshake payload.
  EXPECT_EQ(request.size(), 19u + link::kLinkRequestWithSignalling);
  auto rtt = client.accept_proof(proof_packet(), remote.public_key(), kStart + 40ms).value();
  EXPECT_EQ(rtt[0], 0x0C);
  EXPECT_EQ(rtt[18], 0xFE);
  auto identify = client.identify_packet(local).value();
  EXPECT_EQ(identify[18], 0xFB);
}

TEST_F(LinkClientSessionTest, OnlyAProofPacketForThisLinkWithAPayloadIsTheProof) {
  struct Case {
    const char* name;
    ByteVec raw;
    bool proof;
  };
  // "other link" has the right type and a payload, so only the link id rules it out. "no payload"
  // is just a header, and the 10 bytes of "too short" do not even fill one.
  const Case cases[] = {
      {"proof", proof_packet(), true},
      {"data", link_test_packet(client.link_id(), PacketType::DATA, PacketContext::Lrproof, {}), false},
      {"no payload", link_test_packet(client.link_id(), PacketType::PROOF, PacketContext::Lrproof, {}), false},
      {"other link", link_test_packet(Hash16{1}, PacketType::PROOF, PacketContext::Lrproof, ByteVec(99, 1)), false},
      {"too short", ByteVec(10, 0x0F), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.is_link_proof(c.raw), c.proof);
  }
}

TEST_F(LinkClientSessionTest, ProofFailuresAreRejectedWithTheirReason) {
  identity::PublicKey bad_key = remote.public_key();
  // Only the second half is overwritten, because accept_proof reads the Ed25519 key from byte 32
  // onwards.
  std::fill(bad_key.begin() + 32, bad_key.end(), 0xFF);
  // A well-formed key that did not sign the proof, so it passes the key check and fails at the
  // signature.
  const identity::PublicKey other_signer = identity::identity_generate().public_key();
  struct Case {
    const char* name;
    identity::PublicKey key;
    std::string text;
  };
  const Case cases[] = {
      {"invalid key", bad_key, "link proof validation failed: verify key: " +
                                   crypto::KeyError{crypto::KeyError::Kind::InvalidPublicKey}.message()},
      {"other signer", other_signer, "link proof validation failed: invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation works on the session's own link, so each case gets a new session and a proof
    // built for that session's handshake.
    LinkClientSession fresh(kDestination, 2, kStart);
    auto proof = link::build_link_proof(fresh.link().handshake_payload, *identity::clone_signing_key(remote),
                                        kDestination, 2, kStart);
    const ByteVec raw = link_test_packet(fresh.link_id(), PacketType::PROOF, PacketContext::Lrproof,
                                         proof->handshake_payload);
    auto rtt = fresh.accept_proof(raw, c.key, kStart);
    ASSERT_FALSE(rtt.has_value());
    EXPECT_EQ(rtt.error().kind, Kind::ProofRejected);
    EXPECT_EQ(rtt.error().message(), c.text);
    EXPECT_FALSE(fresh.close().has_value());  // no key: nothing to tell the peer
  }
}

TEST_F(LinkClientSessionTest, IdentifyNeedsASigningKey) {
  ASSERT_TRUE(client.accept_proof(proof_packet(), remote.public_key(), kStart).has_value());
  // Holds the public half only, so clone_signing_key finds nothing to copy.
  const identity::Identity public_only = identity::identity_from_public_key(local.public_key()).value();
  auto identify = client.identify_packet(public_only);
  ASSERT_FALSE(identify.has_value());
  EXPECT_EQ(identify.error().message(), "local identity has no signing key (cannot identify on link)");
}

TEST_F(LinkClientSessionTest, ResponsePacketsEndTheQueryOnlyForTheRequestSent) {
  ask();
  ByteVec garbage = link_test_response(responder, id(), bytes_of("x"));
  // Flipping one bit at the end of the token is enough to make its decryption fail.
  garbage.back() ^= 1;
  struct Case {
    const char* name;
    ByteVec raw;
    std::optional<std::expected<ByteVec, LinkClientError>> outcome;
  };
  const Hash16 other{9, 9, 9};
  // All cases share one client, and "ours" comes last: its success shows that neither the ignored
  // packets nor the failed decryption spoiled the session. "other id" is properly encrypted, so it
  // gets as far as the id comparison.
  const std::vector<Case> cases = {
      {"other id", link_test_response(responder, other, bytes_of("no")), std::nullopt},
      {"other link", link_test_packet(Hash16{7}, PacketType::DATA, PacketContext::Response, ByteVec(64, 1)),
       std::nullopt},
      {"other context", link_test_encrypted(responder, PacketContext::None, bytes_of("hi")), std::nullopt},
      {"unparsable", ByteVec(5, 0), std::nullopt},
      {"undecryptable", garbage,
       std::unexpected(LinkClientError::of(Kind::EncryptionFailure, "response decrypt: DecryptionFailed"))},
      {"ours", link_test_response(responder, id(), bytes_of("answer")), bytes_of("answer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkClientStep step = client.on_packet(c.raw, kStart + 1s);
    EXPECT_TRUE(step.sends.empty());
    EXPECT_EQ(step.outcome, c.outcome);
  }
}

TEST_F(LinkClientSessionTest, PeerCloseEndsTheQueryAndForgedCloseIsIgnored) {
  ask();
  // Encrypted with the right key but naming an id that is not the link's, so the payload check
  // rejects it, not the decryption.
  const ByteVec forged = link_test_encrypted(responder, PacketContext::LinkClose, Hash16{1, 2});
  EXPECT_FALSE(client.on_packet(forged, kStart + 1s).outcome.has_value());
  const ByteVec close =
      link_test_packet(client.link_id(), PacketType::DATA, PacketContext::LinkClose,
                       *link::link_close_payload(responder));
  auto step = client.on_packet(close, kStart + 1s);
  ASSERT_TRUE(step.outcome.has_value());
  EXPECT_EQ(step.outcome->error().message(), "link establishment failed: link closed by remote");
  EXPECT_FALSE(client.close().has_value());  // already closed by the peer
}

TEST_F(LinkClientSessionTest, CloseSendsTheLinkIdUnderTheKeyOnce) {
  ask();
  auto close = client.close();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ((*close)[18], 0xFC);
  // The responder accepts the payload, which shows that both ends hold the same key and link id.
  EXPECT_TRUE(link::handle_link_close(responder, link_test_payload(*close)));
  EXPECT_EQ(client.link().state, link::LinkState::Closed);
  EXPECT_FALSE(client.close().has_value());
}

TEST_F(LinkClientSessionTest, LargeResponsesArriveAsResources) {
  struct Case {
    const char* name;
    ByteVec data;
  };
  const Case cases[] = {
      {"over one MDU", random_bytes(link::kLinkMdu + 100, 1)},
      // More parts than one advertisement maps: hashmap updates are needed.
      {"with hashmap updates", random_bytes(120 * protocol::kResourcePartSize, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own handshake and request, so the fixture's conversation is not used
    // here.
    Conversation fresh;
    fresh.ask();
    ResponseResourceServer server(fresh.responder, fresh.id(), c.data, kStart + 1s);
    auto outcome = fresh.transfer(server);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message();
    // The first star unwraps the optional, the second the expected; both were asserted just above.
    EXPECT_EQ(**outcome, c.data);
    // Receiving the data is not enough: the client must also have sent a proof that the server
    // accepts.
    EXPECT_TRUE(fresh.proven);
  }
}

TEST_F(LinkClientSessionTest, AdvertisementsNotAnsweringTheRequestAreIgnored) {
  ask();
  const ByteVec data = random_bytes(2000, 3);
  const Hash16 ours = id();
  struct Case {
    const char* name;
    ResponseResourceServer::Options options;
    bool taken;
  };
  // Each of the first three breaks one condition of the match in on_advertisement. "short id" is
  // the first 15 bytes of the real id, which a comparison that ignored length would let through.
  const Case cases[] = {
      {"not a response", {.is_response = false, .request_id = std::nullopt}, false},
      {"other id", {.is_response = true, .request_id = ByteVec(16, 0xAB)}, false},
      {"short id", {.is_response = true, .request_id = ByteVec(ours.begin(), ours.begin() + 15)}, false},
      {"ours", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseResourceServer server(responder, id(), data, kStart + 1s, c.options);
    LinkClientStep step = client.on_packet(server.advertisement, kStart + 1s);
    EXPECT_FALSE(step.outcome.has_value());
    // An accepted advertisement is answered at once with one part request, and an ignored one with
    // silence. Neither gives an outcome, as no data has arrived yet.
    ASSERT_EQ(step.sends.size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(step.sends[0][18], 0x03);
    }
  }
}

TEST_F(LinkClientSessionTest, UndecodableResourceMessagesEndTheQueryWithTheirStep) {
  ask();
  // Two kinds of damage are needed: a flipped bit makes the token undecryptable, while an intact
  // token around "x" decrypts and then fails to unpack.
  ByteVec bad_token = link_test_encrypted(responder, PacketContext::ResourceAdv, bytes_of("x"));
  bad_token.back() ^= 1;
  ByteVec bad_hmu = link_test_encrypted(responder, PacketContext::ResourceHmu, bytes_of("x"));
  bad_hmu.back() ^= 1;
  struct Case {
    const char* name;
    ByteVec raw;
    std::string text;
  };
  const Case cases[] = {
      {"advertisement token", bad_token,
       "encryption failure on link: resource advertisement decrypt: DecryptionFailed"},
      {"hashmap update token", bad_hmu,
       "encryption failure on link: resource hashmap update decrypt: DecryptionFailed"},
      {"hashmap update shape", link_test_encrypted(responder, PacketContext::ResourceHmu, bytes_of("x")),
       "unexpected response from remote: resource hashmap update: InvalidAdvertisement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkClientStep step = client.on_packet(c.raw, kStart + 1s);
    ASSERT_TRUE(step.outcome.has_value());
    EXPECT_EQ(step.outcome->error().message(), c.text);
  }
  // Kept out of the table because the end of this message comes from the advertisement decoder, so
  // only the prefix is compared.
  const LinkClientStep adv = client.on_packet(
      link_test_encrypted(responder, PacketContext::ResourceAdv, bytes_of("x")), kStart + 1s);
  ASSERT_TRUE(adv.outcome.has_value());
  EXPECT_TRUE(adv.outcome->error().message().starts_with("unexpected response from remote: resource advertisement: "));
}

// Has no expectations on results; it passes when the mutated input causes no crash, uncaught
// exception or hang.
TEST_F(LinkClientSessionTest, MutatedPacketsNeverBreakTheSession) {
  ask();
  ResponseResourceServer server(responder, id(), random_bytes(3000, 4), kStart + 1s);
  LinkClientSession probe_only(kDestination, 2, kStart);
  std::vector<ByteVec> corpus = {
      server.advertisement,
      link_test_response(responder, id(), bytes_of("answer")),
      link_test_packet(client.link_id(), PacketType::DATA, PacketContext::LinkClose,
                       *link::link_close_payload(responder)),
      proof_packet(),
  };
  // Runs the first real exchange, which puts genuine part packets into the corpus and leaves the
  // client with an open transfer, so mutated parts reach the receiving code.
  LinkClientStep first = client.on_packet(server.advertisement, kStart + 1s);
  for (auto& sent : first.sends) {
    for (auto& answer : server.serve(sent, kStart + 1s)) corpus.push_back(answer);
  }
  // The fixed seed keeps the choice of mutations from depending on a random source at run time.
  base::Mutator mutator(0x11c1, corpus);
  for (int i = 0; i < 3000; ++i) {
    const ByteVec raw = mutator.next(1 + static_cast<int>(mutator.below(3)));
    (void)client.on_packet(raw, kStart + 1s);
    (void)probe_only.is_link_proof(raw);
  }
  for (int i = 0; i < 200; ++i) {
    // accept_proof works on the session's link, so each mutated proof meets a link that has seen
    // no earlier attempt.
    LinkClientSession fresh(kDestination, 2, kStart);
    (void)fresh.accept_proof(mutator.mutate(proof_packet()), remote.public_key(), kStart);
  }
}

}  // namespace
}  // namespace rns::link_service::link_client_session_test
