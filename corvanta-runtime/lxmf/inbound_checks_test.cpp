/*
 * Runs the inbound checks between two real managers, A and B, that share one manual clock. B
 * encrypts, signs or announces, A learns B's keys through remember_identity, and the tests look at
 * both the returned result and the state left in the manager. Several tests build on state from
 * their earlier steps, so the order of statements and of table rows matters. Two further tests
 * feed random or mutated bytes to decryption and announce parsing.
 */
#include "corvanta-runtime/lxmf/inbound_checks.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "base/mutation_testing.hpp"
#include "base/msgpack/writer.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/ratchet.hpp"

namespace corvanta::runtime::inbound_checks_test {
namespace {

using base::ByteVec;

// Two messengers, A and B, each with its own data directory, on one manual clock.
class TwoManagersTest : public ::testing::Test {
 protected:
  // Throws on failure because it runs in member initialisers, where a fatal gtest assertion cannot
  // be used.
  LxmfManager start(const base::TempDir& dir) {
    auto manager = load_identity_and_lxmf_state(dir.path(), std::nullopt, std::nullopt, {}, clock_);
    if (!manager) throw std::runtime_error(manager.error().text);
    return std::move(*manager);
  }
  // What A learns from B's delivery announce.
  RememberResult a_learns_b() {
    // Passes B's current ratchet, so calling it again after a rotation teaches A the new one. In
    // the result, the first flag reports a new or changed identity and the second a new ratchet.
    return remember_identity(a_, b_.lxmf_hash_hex, b_.identity.public_key(), rns::identity::ratchet_public_key(b_.ratchet_ring));
  }
  // A message from B to A, signed by B.
  lxmf::LxmfMessage message_from_b(std::string content) {
    auto m = lxmf::new_lxmf_message(a_.delivery_destination_hash, b_.delivery_destination_hash, "", std::move(content),
                                    lxmf::DeliveryMethod::Opportunistic);
    // Signing comes last: a test that edits the content afterwards gets a message whose signature
    // no longer fits.
    EXPECT_TRUE(lxmf::sign_lxmf_message(m, *b_.identity.signing_key()));
    return m;
  }
  // The message as A receives it off the wire.
  static lxmf::LxmfMessage received(const lxmf::LxmfMessage& m) { return lxmf::unpack_lxmf_message(*lxmf::pack_lxmf_message(m)).value(); }

  // Declaration order matters here: start() needs the clock and the directories, and on
  // destruction the managers go before the directories they were loaded from.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::TempDir dir_a_{"lxmf_a"};
  base::TempDir dir_b_{"lxmf_b"};
  LxmfManager a_ = start(dir_a_);
  LxmfManager b_ = start(dir_b_);
};

TEST_F(TwoManagersTest, ALearnsBOnceAndEncryptsToItsNewestRatchet) {
  EXPECT_EQ(a_learns_b(), (RememberResult{true, true}));
  const double learnt_at = a_.received_ratchets.at(b_.lxmf_hash_hex).received;
  // Time has to move, or the unchanged `received` below would prove nothing: learning the same
  // ratchet again must not refresh its time.
  clock_->advance_seconds(60);
  EXPECT_EQ(a_learns_b(), (RememberResult{false, false}));
  EXPECT_EQ(a_.received_ratchets.at(b_.lxmf_hash_hex).received, learnt_at);

  EXPECT_EQ(lookup_known_identity(a_, b_.delivery_destination_hash), b_.identity.hash());
  // A is not among its own known identities.
  EXPECT_FALSE(lookup_known_identity(a_, a_.delivery_destination_hash));
  EXPECT_TRUE(is_identity_known(a_, b_.lxmf_hash_hex));

  // Looks the ratchet up at the time of the call, so the same lambda encrypts to whatever A has
  // learnt last.
  auto encrypt_to_b = [&](const std::string& text) {
    const auto b_public = rns::identity::identity_from_public_key(a_.known_identities.at(b_.lxmf_hash_hex)).value();
    return rns::identity::identity_encrypt(b_public, base::as_span(text),
                                           a_.received_ratchets.at(b_.lxmf_hash_hex).ratchet).value();
  };
  const ByteVec first = encrypt_to_b("to the first ratchet");
  EXPECT_EQ(decrypt_inbound(b_, first), ByteVec(base::as_span("to the first ratchet").begin(), base::as_span("to the first ratchet").end()));

  rns::identity::rotate_ratchet(b_.ratchet_ring, *clock_);
  // The identity is unchanged and the ratchet is new, hence false and true.
  EXPECT_EQ(a_learns_b(), (RememberResult{false, true}));
  const ByteVec second = encrypt_to_b("to the rotated ratchet");
  auto opened = decrypt_inbound(b_, second);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "to the rotated ratchet");
  EXPECT_TRUE(decrypt_inbound(b_, first));  // the older key is still in the ring
  EXPECT_FALSE(decrypt_inbound(a_, second));  // not A's to read

  // Straight to B's identity key, without any ratchet.
  const auto b_public = rns::identity::identity_from_public_key(b_.identity.public_key()).value();
  // No ratchet key fits this ciphertext, so it opens only because the scan goes on to the identity
  // key.
  EXPECT_TRUE(decrypt_inbound(b_, rns::identity::identity_encrypt(b_public, base::as_span("plain")).value()));
}

// Known identities are keyed by the hex text itself, without case folding: an upper-case entry is
// invisible to lookups, which use lower case.
TEST_F(TwoManagersTest, TextKeysAreComparedExactly) {
  std::string upper = b_.lxmf_hash_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  remember_identity(a_, upper, b_.identity.public_key(), std::nullopt);
  EXPECT_FALSE(is_identity_known(a_, b_.lxmf_hash_hex));
  EXPECT_FALSE(lookup_known_identity(a_, b_.delivery_destination_hash));
  // The lower-case text makes its own entry beside the upper-case one, so it counts as new. The
  // next line puts a different public key under the same text, which counts as changed. No ratchet
  // is passed, so the second flag stays false.
  EXPECT_EQ(remember_identity(a_, b_.lxmf_hash_hex, b_.identity.public_key(), std::nullopt), (RememberResult{true, false}));
  EXPECT_EQ(remember_identity(a_, b_.lxmf_hash_hex, a_.identity.public_key(), std::nullopt), (RememberResult{true, false}));
}

TEST_F(TwoManagersTest, SignatureChecksGiveValidInvalidAndUnknown) {
  // Has to run before a_learns_b(), since A would know the key from then on.
  lxmf::LxmfMessage unknown = received(message_from_b("before A knows B"));
  EXPECT_EQ(verify_inbound_signature(a_, unknown), SignatureCheck::Unknown);
  EXPECT_FALSE(unknown.signature_validated);

  a_learns_b();
  lxmf::LxmfMessage valid = received(message_from_b("hello"));
  EXPECT_EQ(verify_inbound_signature(a_, valid), SignatureCheck::Valid);
  EXPECT_TRUE(valid.signature_validated);

  lxmf::LxmfMessage local = message_from_b("built here, never packed");
  EXPECT_EQ(verify_inbound_signature(a_, local), SignatureCheck::Valid);

  lxmf::LxmfMessage stamped = message_from_b("with a stamp");
  // Added after signing: the check must leave the stamp out of the signed payload, or this message
  // would be Invalid.
  stamped.stamp = ByteVec(32, 0x5A);
  lxmf::LxmfMessage stamped_received = received(stamped);
  ASSERT_TRUE(stamped_received.stamp);
  EXPECT_EQ(verify_inbound_signature(a_, stamped_received), SignatureCheck::Valid);

  lxmf::LxmfMessage tampered = message_from_b("original");
  tampered.content = "changed";
  // Set beforehand to show that a failed check clears the flag instead of leaving it.
  tampered.signature_validated = true;
  EXPECT_EQ(verify_inbound_signature(a_, tampered), SignatureCheck::Invalid);
  EXPECT_FALSE(tampered.signature_validated);

  lxmf::LxmfMessage unsigned_message = message_from_b("unsigned");
  unsigned_message.signature.reset();
  EXPECT_EQ(verify_inbound_signature(a_, unsigned_message), SignatureCheck::Invalid);

  // A stored key whose Ed25519 half is no curve point cannot check anything.
  rns::identity::PublicKey broken = b_.identity.public_key();
  rns::crypto::Key32 half{};
  // Tries small y values until one is no curve point; about half of all y have no matching x. A
  // small value is still canonically encoded, so known_signing_key accepts it and the check itself
  // must arrive at Unknown.
  for (uint8_t y = 2; rns::crypto::ed25519_public_key_valid(half); ++y) half[0] = y;
  std::copy(half.begin(), half.end(), broken.begin() + 32);
  // Written straight into the map, so the test does not depend on what remember_identity accepts.
  a_.known_identities[b_.lxmf_hash_hex] = broken;
  lxmf::LxmfMessage m = received(message_from_b("unusable key"));
  EXPECT_EQ(verify_inbound_signature(a_, m), SignatureCheck::Unknown);
  EXPECT_FALSE(m.signature_validated);
  lxmf::LxmfMessage unsigned_unusable = received(message_from_b("unsigned, unusable key"));
  unsigned_unusable.signature.reset();
  // Unsigned with a usable key was Invalid above; with an unusable key it is Unknown, because the
  // key is judged before the message is blamed.
  EXPECT_EQ(verify_inbound_signature(a_, unsigned_unusable), SignatureCheck::Unknown);
}

TEST_F(TwoManagersTest, RandomBytesNeverDecrypt) {
  // Gives the ring a second key, so a failing decryption runs through more than one ratchet.
  rns::identity::rotate_ratchet(b_.ratchet_ring, *clock_);
  const auto b_public = rns::identity::identity_from_public_key(b_.identity.public_key()).value();
  const ByteVec good = rns::identity::identity_encrypt(b_public, base::as_span("a real message")).value();
  base::Mutator mutator(0xDEC0DE, {good});
  for (int i = 0; i < 400; ++i) {
    const ByteVec noise = rns::crypto::random_bytes(mutator.below(200));
    EXPECT_FALSE(decrypt_inbound(b_, noise));
    const ByteVec damaged = mutator.next();
    // A mutation can reproduce the original bytes, and those do decrypt.
    if (damaged != good) {
      EXPECT_FALSE(decrypt_inbound(b_, damaged));
    }
  }
}

ByteVec delivery_app_data(const std::function<void(base::RecordWriter&)>& fill) {
  base::RecordWriter w;
  fill(w);
  return w.take();
}

// All rows act on one peer of one manager, so each expected cost and compression is the state left
// by the rows before it plus its own change.
TEST_F(TwoManagersTest, AnnounceAppDataTeachesStampCostsAndCompression) {
  const auto delivery = rns::crypto::name_hash("lxmf.delivery");
  const auto propagation = rns::crypto::name_hash("lxmf.propagation");
  const base::Hash16 peer{0x42};
  // Read at the clock's current time, which stands still in this test, so a learnt cost does not
  // age between rows.
  auto cost = [&]() { return lxmf::outbound_stamp_cost(a_.router.outbound_stamp_costs, peer, clock_->now_timestamp()); };
  auto compression = [&]() -> int {
    auto found = a_.peer_compression.find(peer);
    // Zero stands for "no entry"; it is not a value the table holds.
    return found == a_.peer_compression.end() ? 0 : found->second;
  };
  const ByteVec name_only = delivery_app_data([](auto& w) { w.array(1).bin(base::as_span("Bob")); });
  // The cost is taken modulo 256, so 300 is stored as 44.
  const ByteVec cost_300 = delivery_app_data([](auto& w) { w.array(2).bin(base::as_span("Bob")).u64(300); });
  const ByteVec cost_minus = delivery_app_data([](auto& w) { w.array(2).bin(base::as_span("Bob")).integer(-1); });
  // A nil in the cost position leaves the learnt cost alone, which lets this row and the next
  // change compression only.
  const ByteVec supported = delivery_app_data([](auto& w) { w.array(3).nil().nil().array(2).u64(0).u64(1); });
  const ByteVec unsupported = delivery_app_data([](auto& w) { w.array(3).nil().nil().array(1).u64(1); });
  const ByteVec pn = lxmf::build_propagation_app_data({.propagation_enabled = true, .stamp_cost = 21}, 1.0);

  struct Case {
    const char* name;
    rns::crypto::NameHash name_hash;
    std::optional<ByteVec> app_data;
    bool changed;
    std::optional<uint8_t> cost;
    int compression;
  };
  // The last row uses the same bytes that gave 44 under the delivery aspect; under an unrelated
  // aspect they must leave the 21 in place.
  const Case cases[] = {
      {"no app data", delivery, std::nullopt, false, std::nullopt, 0},
      {"legacy raw display name", delivery, ByteVec{'B', 'o', 'b'}, false, std::nullopt, 0},
      {"name only", delivery, name_only, false, std::nullopt, 0},
      {"cost 300 is 44", delivery, cost_300, true, 44, 0},
      {"cost 300 again", delivery, cost_300, false, 44, 0},
      {"cost -1 records nothing", delivery, cost_minus, false, 44, 0},
      {"[0, 1] is supported", delivery, supported, true, 44, 2},
      {"[1] is unsupported", delivery, unsupported, true, 44, 1},
      {"[1] again", delivery, unsupported, false, 44, 1},
      {"propagation data that does not parse", propagation, cost_300, false, 44, 1},
      {"propagation node's cost", propagation, pn, true, 21, 1},
      {"another aspect", rns::crypto::name_hash("lxst.telephony"), cost_300, false, 21, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::ByteSpan> data;
    // The span borrows the bytes held by the case, which outlive the call.
    if (c.app_data) data = *c.app_data;
    EXPECT_EQ(apply_announce_app_data(a_, peer, c.name_hash, data), c.changed);
    EXPECT_EQ(cost(), c.cost);
    EXPECT_EQ(compression(), c.compression);
  }
}

TEST_F(TwoManagersTest, MutatedAnnounceAppDataIsHarmless) {
  const auto delivery = rns::crypto::name_hash("lxmf.delivery");
  const auto propagation = rns::crypto::name_hash("lxmf.propagation");
  const ByteVec full = lxmf::build_delivery_app_data({.display_name = {'B'}, .stamp_cost_enabled = true,
                                                      .inbound_stamp_cost = 8, .capabilities_on = true,
                                                      .status_text = "here"});
  const ByteVec pn = lxmf::build_propagation_app_data({.propagation_enabled = true}, 1.0);
  base::Mutator mutator(0xA99DA7A, {full, pn});
  for (int i = 0; i < 2000; ++i) {
    const ByteVec data = mutator.next(1 + i % 4);
    // Seven peers against two alternating aspects: 7 and 2 share no factor, so every peer meets
    // both, and repeated visits exercise overwriting as well as inserting.
    const base::Hash16 peer{static_cast<uint8_t>(i % 7)};
    (void)apply_announce_app_data(a_, peer, i % 2 ? delivery : propagation, base::ByteSpan(data));
    auto found = a_.peer_compression.find(peer);
    if (found != a_.peer_compression.end()) {
      // A mutation may or may not teach something, so the return value is ignored; what must hold
      // is that a stored value is 1 or 2.
      EXPECT_TRUE(found->second == 1 || found->second == 2);
    }
  }
  // In msgpack 0x91 opens an array of one element and 0xC0 is nil, so this is a complete value
  // nested 2000 levels deep. It must be turned down without exhausting the stack.
  ByteVec deep(2000, 0x91);
  deep.push_back(0xC0);
  EXPECT_FALSE(apply_announce_app_data(a_, base::Hash16{9}, delivery, base::ByteSpan(deep)));
}

TEST_F(TwoManagersTest, LaterLinkOfASourceReplacesTheEarlierOne) {
  const base::Hash16 source{1};
  note_inbound_link_source(a_, source, base::Hash16{0xA});
  // Separates the two notes in time; otherwise the last check could not tell a refreshed
  // `noted_at` from the first one.
  clock_->advance(std::chrono::seconds(2));
  note_inbound_link_source(a_, source, base::Hash16{0xB});
  ASSERT_EQ(a_.inbound_link_sources.size(), 1u);
  EXPECT_EQ(a_.inbound_link_sources.at(source).link_id, base::Hash16{0xB});
  EXPECT_EQ(a_.inbound_link_sources.at(source).noted_at, clock_->now_mono());
}

}  // namespace
}  // namespace corvanta::runtime::inbound_checks_test
