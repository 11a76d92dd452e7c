/*
 * Checks the firmware rule against a table of version strings, and checks that a reset with two
 * fake keys plugged in is refused before it costs either key anything.
 */
#include "corvanta-runtime/hardware/flows.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "rns-tolkey/transport/fake_pcsc_testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

using rns::tolkey::testing::FakePcsc;
using rns::tolkey::testing::FakePivCard;
using rns::tolkey::testing::filled;

TEST(HardwareFlows, FirmwareFromFiveSevenOnIsSupported) {
  struct Case {
    std::optional<std::string> version;
    bool supported;
  };
  // The odd rows pin down the parsing: "x.7.2" passes because the unreadable piece is skipped and
  // 7 becomes the major number, while "99999999999.1" fails because the overflowing piece is
  // dropped and 1 is left.
  const Case cases[] = {{"5.7.1", true},  {"5.4.3", false}, {"4.3.7", false}, {"6.0.0", true},
                        {"5", false},     {"x.7.2", true},  {"+5.7", true},   {"5..7", true},
                        {"", false},      {"..", false},    {"5.-7", false},  {std::nullopt, false},
                        {"99999999999.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("(none)"));
    EXPECT_EQ(firmware_supported(c.version), c.supported);
  }
}

TEST(HardwareFlows, ResetRefusesWhileTwoKeysArePluggedIn) {
  harness::RuntimeFixture fx;
  FakePcsc pcsc;
  auto first = std::make_shared<FakePivCard>(filled(1), filled(2));
  auto second = std::make_shared<FakePivCard>(filled(3), filled(4));
  pcsc.add_reader("Yubico YubiKey 00 00", first);
  pcsc.add_reader("Yubico YubiKey 01 00", second);
  const HardwareFlowEnv env{fx.state().app_dir, fx.db(), pcsc};

  auto reset = hw_reset_piv(env);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), kMoreThanOneKey);
  // Detection only: no PIN try was spent on either key.
  for (const auto& command : pcsc.sent()) {
    // The instruction is the second byte of a command, so the length is asserted before it is
    // read. 0x20 is VERIFY and 0xFB the PIV reset.
    ASSERT_GE(command.size(), 2u);
    EXPECT_NE(command[1], 0x20);
    EXPECT_NE(command[1], 0xFB);
  }
  EXPECT_EQ(first->pin_retries, 3);
  EXPECT_EQ(second->pin_retries, 3);
  // The refusal must also leave no card context open.
  EXPECT_EQ(pcsc.open_contexts(), 0);
}

}  // namespace
}  // namespace corvanta::runtime
