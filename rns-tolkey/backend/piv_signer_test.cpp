/*
 * Runs a hardware identity from open to teardown against a fake PC/SC service with one simulated
 * PIV card. Opening checks the card's two public keys against the record and verifies the PIN;
 * signing and decryption then go through the card, and the fake's logs show what reached it. A
 * worker outlives the call that opened it, so the identities in a test body must be gone before
 * the fixture waits for the service to fall idle.
 */
#include "rns-tolkey/backend/piv_signer.hpp"

#include <gtest/gtest.h>


#include "rns-tolkey/transport/fake_pcsc_testing.hpp"

namespace rns::tolkey {
namespace {

using testing::FakePcsc;
using testing::FakePivCard;

using testing::filled;

// Copies the card's own public keys as hex, so the start-up key comparison passes unless a test
// alters the result.
HwidConfig record_for(const FakePivCard& card) {
  HwidConfig config;
  config.keys.ed25519_pub = base::to_hex(card.ed25519_public());
  config.keys.x25519_pub = base::to_hex(card.x25519_public());
  return config;
}

class PivSignerTest : public ::testing::Test {
 protected:
  PivSignerTest() : card_(std::make_shared<FakePivCard>(filled(1), filled(2))) {
    pcsc_.add_reader("Yubico YubiKey 00 00", card_);
  }
  // Workers are detached: each must be gone before the service it talks to.
  ~PivSignerTest() override { EXPECT_TRUE(pcsc_.wait_idle()); }
  // The manual clock stands still unless advanced, so the PIN cache window stays open throughout a
  // test.
  HardwareOpenOptions options() { return {&pcsc_, clock_}; }

  FakePcsc pcsc_;
  std::shared_ptr<FakePivCard> card_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
};

TEST_F(PivSignerTest, OpenedIdentityHoldsTheRecordKeysAndSignsThroughTheKey) {
  auto opened = open_hardware_identity(record_for(*card_), "123456", options());
  ASSERT_TRUE(opened) << opened.error().message();
  const auto& identity = *opened;
  // The X25519 half comes first, then Ed25519; swapping them would give a different identity.
  EXPECT_EQ(base::to_hex(identity.public_key()),
            base::to_hex(card_->x25519_public()) + base::to_hex(card_->ed25519_public()));
  EXPECT_FALSE(identity.private_key());

  // Drops the start-up traffic, so the single command counted below proves that signing sent no
  // second VERIFY.
  pcsc_.clear_log();
  const base::ByteVec message{'a', 'n', 'n', 'o', 'u', 'n', 'c', 'e'};
  auto signature = identity::identity_sign(identity, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::ed25519_verify(card_->ed25519_public(), message, *signature));
  const auto sent = pcsc_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::to_hex(sent[0]), base::to_hex(piv_sign(message)));

  // A message encrypted to the identity decrypts through the key's agreement.
  auto token = identity::identity_encrypt(identity, message);
  ASSERT_TRUE(token);
  auto plain = identity::identity_decrypt(identity, *token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, message);
}

TEST_F(PivSignerTest, WrongPinsCountDownOnTheKey) {
  // Two tries: the first wrong PIN leaves 1, the second leaves 0, which is reported as locked and
  // not as 0 remaining.
  card_->pin_retries = 2;
  auto first = open_hardware_identity(record_for(*card_), "000000", options());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "PIN verification failed (1 attempts remaining)");
  auto second = open_hardware_identity(record_for(*card_), "000000", options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "PIN locked \u2014 reset the PIV application to recover");
  // A refused start closes its session before reporting the error, so no wait is needed here.
  EXPECT_EQ(pcsc_.open_contexts(), 0);
}

TEST_F(PivSignerTest, BadRecordKeysFailBeforeAnyCardTraffic) {
  auto config = record_for(*card_);
  // 62 hex digits make 31 bytes, one short of a key.
  config.keys.x25519_pub.resize(62);
  auto opened = open_hardware_identity(config, "123456", options());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "invalid .hwid file: x25519_pub: expected 32 bytes, got 31");
  EXPECT_TRUE(pcsc_.sent().empty());
  EXPECT_TRUE(pcsc_.connected().empty());
}

TEST_F(PivSignerTest, LockEndsSigningForEveryCloneAndTheLastCloneResetsTheKey) {
  auto opened = open_hardware_identity(record_for(*card_), "123456", options());
  ASSERT_TRUE(opened);
  std::optional<identity::Identity> first(std::move(*opened));
  auto clone = identity::clone_identity(*first);
  // Released through one identity, yet the clone stops signing too, since both share the signer.
  first->external_signer()->release();
  EXPECT_FALSE(identity::identity_sign(clone, base::ByteVec{1}));

  pcsc_.clear_log();
  first.reset();
  // The clone still holds the signer, so the queue stays open and the card connected.
  EXPECT_TRUE(pcsc_.disconnects().empty());
  {
    auto last = std::move(clone);
  }
  // The worker ends on its own thread once the queue is closed.
  EXPECT_TRUE(pcsc_.wait_idle());
  EXPECT_EQ(pcsc_.disconnects(), std::vector{Disposition::Reset});
}

TEST_F(PivSignerTest, PulledKeyAnswersNoneAtOnce) {
  auto opened = open_hardware_identity(record_for(*card_), "123456", options());
  ASSERT_TRUE(opened);
  pcsc_.pull(0);
  EXPECT_FALSE(identity::identity_sign(*opened, base::ByteVec{1}));
  EXPECT_FALSE(opened->external_signer()->key_agreement(filled(5)));
}

TEST_F(PivSignerTest, NoKeyOrNoServiceFailsTheOpen) {
  FakePcsc empty;
  auto none = open_hardware_identity(record_for(*card_), "123456", {&empty, clock_});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no hardware token found");
  empty.set_service_down(true);
  auto down = open_hardware_identity(record_for(*card_), "123456", {&empty, clock_});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, HardwareKeyError::Kind::Pcsc);
}

}  // namespace
}  // namespace rns::tolkey
