/*
 * Checks key derivation from name and passphrase, and the conversion of run-time input into
 * settings. Keys are only compared with each other and measured, so no expected key bytes are
 * stored here. One test goes through the configuration parser to show that different spellings in
 * a file lead to the same key.
 */
#include "rns-runtime/config/access_codes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace access_codes_test {

using namespace rns::runtime;

// Leaves the size at its default, so the keys compared below differ only through the two texts.
CommonInterfaceSettings settings_of(std::optional<std::string> name, std::optional<std::string> pass) {
  CommonInterfaceSettings settings;
  settings.network_name = std::move(name);
  settings.passphrase = std::move(pass);
  return settings;
}

TEST(AccessCodesTest, SameNameAndPassphraseGiveTheSameKeyAndOthersDiffer) {
  auto key = derive_ifac_key(settings_of("corvanta-net", "hunter2"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(derive_ifac_key(settings_of("corvanta-net", "hunter2")), key);
  EXPECT_NE(derive_ifac_key(settings_of("corvanta-net", "hunter3")), key);
  EXPECT_NE(derive_ifac_key(settings_of("other-net", "hunter2")), key);
  // Swapping the two texts changes the key, so each field has its own place in the derivation.
  EXPECT_NE(derive_ifac_key(settings_of("hunter2", "corvanta-net")), key);
}

// Two nodes' files, written differently, that name the same network.
TEST(AccessCodesTest, ConfigurationsNamingTheSameNetworkDeriveTheSameKey) {
  // Wraps the given lines in one UDP interface, so two results differ only through those lines.
  auto key_of = [](std::string_view keys) {
    auto config = parse_config(std::string("[interfaces]\n  [[Mesh]]\n    type = UDPInterface\n") + std::string(keys));
    EXPECT_TRUE(config.has_value());
    return derive_ifac_key(read_common_settings(*interface_section(*config, "Mesh")));
  };
  auto first = key_of("    networkname = corvanta-net\n    passphrase = hunter2\n");
  ASSERT_TRUE(first.has_value());
  // Neither the alternative key names, the quotes nor the explicit size changes the key.
  EXPECT_EQ(key_of("    network_name = corvanta-net\n    pass_phrase = \"hunter2\"\n    ifac_size = 16\n"), first);
  EXPECT_NE(key_of("    network_name = corvanta-net\n    passphrase = hunter3\n"), first);
  // A size without name or passphrase gives no key.
  EXPECT_FALSE(key_of("    ifac_size = 16\n").has_value());
}

TEST(AccessCodesTest, NameAloneAndPassphraseAloneWithTheSameTextGiveTheSameKey) {
  auto name_only = derive_ifac_key(settings_of("corvanta-net", std::nullopt));
  ASSERT_TRUE(name_only.has_value());
  // An absent field leaves no trace in the key: the same text alone gives one key from either
  // field. Giving it in both, as below, gives another.
  EXPECT_EQ(derive_ifac_key(settings_of(std::nullopt, "corvanta-net")), name_only);
  EXPECT_NE(derive_ifac_key(settings_of("corvanta-net", "corvanta-net")), name_only);
}

TEST(AccessCodesTest, NeitherNameNorPassphraseGivesNoKey) {
  EXPECT_FALSE(derive_ifac_key(CommonInterfaceSettings{}).has_value());
}

TEST(AccessCodesTest, NoRuntimeInputGivesNothing) {
  auto result = runtime_ifac_settings(std::nullopt);
  // Two layers are checked: the call succeeded, and the settings inside it are absent.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(AccessCodesTest, RuntimeSizeOutsideOneToSixtyFourIsRefused) {
  struct Case {
    uint64_t size;
    const char* text;
  };
  // The nearest refused sizes on both sides; the accepted limits 1 and 64 are in the next table.
  const Case cases[] = {
      {0, "Invalid IFAC size 0; expected 1..=64 bytes"},
      {65, "Invalid IFAC size 65; expected 1..=64 bytes"},
  };
  for (const auto& c : cases) {
    auto result = runtime_ifac_settings(RuntimeIfacInput{c.size, "net", "pass"});
    ASSERT_FALSE(result.has_value()) << c.size;
    EXPECT_EQ(result.error(), c.text);
  }
}

TEST(AccessCodesTest, RuntimeInputBecomesSettings) {
  struct Case {
    RuntimeIfacInput input;
    std::optional<CommonInterfaceSettings> expected;
  };
  // A missing size becomes 16, an empty text becomes absent, and a size of 8 with two empty texts
  // gives no settings at all.
  const Case cases[] = {
      {{1, "net", std::nullopt}, CommonInterfaceSettings{"net", std::nullopt, 1}},
      {{64, std::nullopt, "pass"}, CommonInterfaceSettings{std::nullopt, "pass", 64}},
      {{std::nullopt, std::nullopt, "pass"}, CommonInterfaceSettings{std::nullopt, "pass", 16}},
      {{std::nullopt, "", "pass"}, CommonInterfaceSettings{std::nullopt, "pass", 16}},
      {{8, "net", ""}, CommonInterfaceSettings{"net", std::nullopt, 8}},
      {{8, "", ""}, std::nullopt},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = runtime_ifac_settings(c.input);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
  }
}

// A default of 8 here against 16 for run-time input: the two must not be merged, or an interface
// added without a size would change.
TEST(AccessCodesTest, ConfiguredDefaultSizeIsEight) { EXPECT_EQ(CommonInterfaceSettings{}.ifac_size, 8u); }

}  // namespace access_codes_test
