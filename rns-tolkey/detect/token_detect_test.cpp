/*
 * Runs detection and session opening against a fake PC/SC service whose readers hold simulated or
 * scripted cards. Besides the results, the tests look at the service's log of connections and
 * disconnects and at its count of open contexts, which shows how a card was left and whether a
 * context leaked.
 */
#include "rns-tolkey/detect/token_detect.hpp"

#include <gtest/gtest.h>

#include "rns-tolkey/transport/fake_pcsc_testing.hpp"

namespace rns::tolkey {
namespace {

using testing::FakePcsc;
using testing::FakePivCard;
using testing::ScriptedCard;

using testing::hex;

// The cards share the same fixed key material, so tests tell them apart by reader name.
std::shared_ptr<FakePivCard> piv_card() {
  crypto::Key32 seed{}, x{};
  seed.fill(7);
  x.fill(9);
  return std::make_shared<FakePivCard>(seed, x);
}

TEST(TokenDetectTest, ListsSupportedKeysThatAnswerSelect) {
  FakePcsc pcsc;
  auto yubikey = piv_card();
  auto nitrokey = piv_card();
  auto other = piv_card();
  // Slot 9D of the Nitrokey is empty.
  nitrokey->intercept = [](base::ByteSpan c) -> std::optional<base::ByteVec> {
    // Byte 1 is the instruction and byte 3 is P2, the slot. Returning nothing hands the command to
    // the simulated card.
    if (c.size() >= 4 && c[1] == 0xF7 && c[3] == 0x9D) return hex("6a82");
    return std::nullopt;
  };
  pcsc.add_reader("Some Other Reader 00 00", other);
  // The single scripted answer refuses SELECT, so this reader has a supported name but must not be
  // listed.
  pcsc.add_reader("Yubico YubiKey 00 00", std::make_shared<ScriptedCard>(std::vector<base::ByteVec>{hex("6a82")}));
  pcsc.add_reader("Yubico YubiKey 00 01", nullptr);  // an empty slot of the same reader
  // The changed letter case here and in the next name checks that matching ignores case.
  pcsc.add_reader("yubico yubikey 01 00", yubikey);
  pcsc.add_reader("NITROKEY 3 00 00", nitrokey);
  // Scripted answers are used up in order: SELECT succeeds, slot 9A has a key, slot 9D has none,
  // and the last two are left for the identity read, which gets neither serial nor version from
  // them. Changing the order of the probe's commands breaks this case.
  pcsc.add_reader("Yubico Short Serial", std::make_shared<ScriptedCard>(std::vector<base::ByteVec>{
                                             hex("9000"), hex("9000"), hex("6a82"), hex("0102039000"), hex("6d00")}));

  auto tokens = detect_tokens(pcsc);
  ASSERT_TRUE(tokens);
  // The entries follow the order in which the readers were added, with the three rejected ones
  // left out.
  const std::vector<DetectedToken> expected{
      {"yubikey5", "yubico yubikey 01 00", "5.7.1", 12345678, true, true},
      {"nitrokey3", "NITROKEY 3 00 00", std::nullopt, std::nullopt, true, false},
      {"yubikey5", "Yubico Short Serial", std::nullopt, std::nullopt, true, false},
  };
  EXPECT_EQ(*tokens, expected);
  // The unsupported reader was never connected, and probes leave every card as it was.
  for (const auto& name : pcsc.connected()) EXPECT_NE(name, "Some Other Reader 00 00");
  for (auto disposition : pcsc.disconnects()) EXPECT_EQ(disposition, Disposition::Leave);
  EXPECT_EQ(pcsc.open_contexts(), 0);
}

TEST(TokenDetectTest, NoReaderIsAnEmptyListAndNoToken) {
  FakePcsc pcsc;
  auto tokens = detect_tokens(pcsc);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->empty());
  auto session = open_token_session(pcsc);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "no hardware token found");

  // The same call must now fail, which separates an unreachable service from a list that is merely
  // empty.
  pcsc.set_service_down(true);
  auto down = detect_tokens(pcsc);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, HardwareKeyError::Kind::Pcsc);
}

TEST(TokenDetectTest, SessionOpensTheFirstListedKeyAndResetsItWhenDropped) {
  FakePcsc pcsc;
  auto first = piv_card();
  pcsc.add_reader("Yubico YubiKey 00 00", first);
  pcsc.add_reader("Yubico YubiKey 01 00", piv_card());
  {
    auto session = open_token_session(pcsc);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->reader(), "Yubico YubiKey 00 00");
    EXPECT_EQ(session->serial, 12345678u);
    EXPECT_EQ(session->firmware, "5.7.1");
    // Detection has already disconnected from both probed readers with Leave; clearing the log
    // leaves just the session's own disconnect to be checked.
    pcsc.clear_log();
  }
  EXPECT_EQ(pcsc.disconnects(), std::vector{Disposition::Reset});
  EXPECT_EQ(pcsc.open_contexts(), 0);
}

TEST(TokenDetectTest, SelectAnsweredWithAPinStatusFailsTheSession) {
  FakePcsc pcsc;
  auto card = piv_card();
  int selects = 0;
  // Detection's probe passes; the session's own SELECT is answered 63 C2.
  card->intercept = [&selects](base::ByteSpan c) -> std::optional<base::ByteVec> {
    // The counter moves only on SELECT, so other commands do not shift it. With one reader, the
    // first SELECT is the probe's and the second the session's.
    if (c[1] == 0xA4 && ++selects == 2) return hex("63c2");
    return std::nullopt;
  };
  pcsc.add_reader("Yubico YubiKey", card);
  auto session = open_token_session(pcsc);
  ASSERT_FALSE(session);
  // The low digit of C2 is the number of retries left, hence 2.
  EXPECT_EQ(session.error(), HardwareKeyError::pin_incorrect(2));
  EXPECT_EQ(pcsc.open_contexts(), 0);
}

}  // namespace
}  // namespace rns::tolkey
