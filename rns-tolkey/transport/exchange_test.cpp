/*
 * Runs the exchange functions against a FakePcsc whose card plays back a fixed list of answers.
 * Each test opens a connection through Connected, calls the function and compares the result, and
 * where it matters also the commands the fake recorded. The answers are used up in order, one per
 * command that reaches the card, so a row's list must follow the order in which the code sends.
 */
#include "rns-tolkey/transport/exchange.hpp"

#include <gtest/gtest.h>

#include "rns-tolkey/transport/fake_pcsc_testing.hpp"

namespace rns::tolkey {
namespace {

using testing::FakePcsc;
using testing::ScriptedCard;

using testing::hex;

std::vector<std::string> hex_all(const std::vector<base::ByteVec>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(base::to_hex(item));
  return out;
}

// One reader with one scripted card, already connected. The results are dereferenced unchecked,
// which holds because the service is up and the reader has just been added with a card. The
// context stays open for the life of the fake.
struct Connected {
  FakePcsc pcsc;
  PcscConnection connection;
  explicit Connected(std::vector<base::ByteVec> answers) {
    pcsc.add_reader("Yubico YubiKey", std::make_shared<ScriptedCard>(std::move(answers)));
    connection = *pcsc.connect(*pcsc.establish_context(), "Yubico YubiKey");
  }
};

TEST(ExchangeTest, ChainedAnswersAreFollowed) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> answers;
    std::vector<std::string> sent;
    std::string result;
  };
  // 70 answers are more than the code may ask for, so the stop comes from its limit and not from
  // an empty queue: one command and 64 follow-ups use 65, and 5 are left.
  std::vector<std::string> endless(70, "6101");
  std::vector<std::string> endless_sent{"00a4040000"};
  // Le is 01 because each 61 01 announces one byte.
  for (int i = 0; i < 64; ++i) endless_sent.push_back("00c0000001");
  const Case cases[] = {
      {"61 10 leads to GET RESPONSE", "00a4040000", {"aa6110", "bbcc9000"},
       {"00a4040000", "00c0000010"}, "aabbcc9000"},
      {"6C 08 resends with Le and keeps the second answer", "00f80000", {"aa6c08", "010203049000"},
       {"00f80000", "00f8000008"}, "010203049000"},
      {"64 follow-ups then stop", "00a4040000", endless, endless_sent, "6101"},
      {"a one-byte answer stops", "00fd0000", {"90"}, {"00fd0000"}, "90"},
      {"other status words end at once", "00fd0000", {"6982"}, {"00fd0000"}, "6982"},
  };
  for (const auto& c : cases) {
    std::vector<base::ByteVec> answers;
    for (const auto& a : c.answers) answers.push_back(hex(a));
    Connected card(std::move(answers));
    auto result = transmit_apdu(card.pcsc, card.connection.card, card.connection.protocol, hex(c.command));
    ASSERT_TRUE(result) << c.name;
    const std::string shown = base::to_hex(*result);
    // Compares the end of the answer. The min keeps the start position from wrapping below zero
    // when the answer is shorter than expected.
    EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), c.result.size())), c.result) << c.name;
    EXPECT_EQ(hex_all(card.pcsc.sent()), c.sent) << c.name;
  }
}

TEST(ExchangeTest, AFailedExchangeIsDisconnected) {
  Connected card({hex("6110")});
  // Pulled after connecting, so the handle exists but the exchange fails before the card is asked
  // and the queued 61 10 is never used.
  card.pcsc.pull(0);
  PcscCode code = 0;
  auto result = transmit_apdu(card.pcsc, card.connection.card, card.connection.protocol, hex("00a4040000"), &code);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "hardware token disconnected");
  // The error has one kind for every PC/SC failure, so the precise code is available only through
  // the out parameter.
  EXPECT_EQ(code, kPcscRemovedCard);
}

TEST(ExchangeTest, SerialAndVersionAreReadOnlyWhenWellFormed) {
  struct Case {
    DeviceType type;
    std::vector<std::string> answers;
    std::optional<uint32_t> serial;
    std::optional<std::string> version;
  };
  // The first answer goes to the serial and the second to the version. Row two has a serial one
  // byte short and a version without a status word. Row three has an error status word and a
  // version of 7 bytes instead of 5.
  const Case cases[] = {
      {DeviceType::YubiKey5, {"00bc614e9000", "0507019000"}, 12345678, "5.7.1"},
      {DeviceType::YubiKey5, {"bc614e9000", "050701"}, std::nullopt, std::nullopt},
      {DeviceType::YubiKey5, {"00bc614e6a80", "05070100009000"}, std::nullopt, std::nullopt},
      {DeviceType::Nitrokey3, {"00bc614e9000", "0507019000"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<base::ByteVec> answers;
    for (const auto& a : c.answers) answers.push_back(hex(a));
    Connected card(std::move(answers));
    auto read = read_serial_and_version(card.pcsc, card.connection.card, card.connection.protocol, c.type);
    EXPECT_EQ(read.serial, c.serial);
    EXPECT_EQ(read.version, c.version);
    if (c.type != DeviceType::YubiKey5) {
      // An absent value alone would not show that the card was left alone, so the command log is
      // checked as well.
      EXPECT_TRUE(card.pcsc.sent().empty());
    }
  }
}

}  // namespace
}  // namespace rns::tolkey
