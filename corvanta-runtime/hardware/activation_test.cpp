/*
 * Checks activation on the fixture's database and app folder: the normal path, a database that
 * hands the active mark to another row, and a folder that cannot be made. A separate table test
 * covers which firmware versions are accepted.
 */
#include "corvanta-runtime/hardware/activation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/hardware/flows.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;

// Fills every byte with one value, so each number gives a distinct identity.
base::Hash16 activation_hash(uint8_t fill) {
  base::Hash16 hash;
  hash.fill(fill);
  return hash;
}

class HardwareActivation : public ::testing::Test {
 protected:
  fs::path app_dir() { return fx_.state().app_dir; }
  harness::RuntimeFixture fx_;
};

TEST_F(HardwareActivation, MakesTheOnlyActiveRowWithTheDefaultOrGivenName) {
  // Another identity is active beforehand, so the count of one below also proves that the old mark
  // was cleared.
  fx_.activate_identity(std::string(32, 'e'), std::string(32, 'f'));
  // The second pass takes over from the identity activated in the first.
  for (const std::string nickname : {"", "Work"}) {
    const auto hash = activation_hash(nickname.empty() ? 1 : 2);
    const std::string hash_hex = base::to_hex(hash);
    auto lxmf = activate_hardware_identity(app_dir(), fx_.db(), hash_hex, hash, nickname);
    ASSERT_TRUE(lxmf) << lxmf.error();
    EXPECT_EQ(*lxmf, base::to_hex(rns::identity::destination_hash("lxmf.delivery", hash)));
    auto row = db::get_identity(fx_.db(), hash_hex);
    ASSERT_TRUE(row);
    // Without a nickname the display name uses the first six hex digits of the LXMF hash, while
    // the nickname column stays empty.
    EXPECT_EQ((*row)["display_name"], nickname.empty() ? "!Corvanta-" + lxmf->substr(0, 6) : nickname);
    EXPECT_EQ((*row)["nickname"], nickname);
    EXPECT_TRUE(fs::is_directory(app_dir() / "identities" / hash_hex / "lxmf"));
    size_t active = 0;
    for (const auto& identity : db::list_identities(fx_.db())) active += identity["is_active"].get<int>() == 1;
    EXPECT_EQ(active, 1u);
    EXPECT_EQ((*db::get_active_identity(fx_.db()))["hash"], hash_hex);
  }
}

TEST_F(HardwareActivation, ReportsARowThatDidNotStayActive) {
  const std::string other(32, 'a');
  fx_.activate_identity(other, std::string(32, 'b'));
  // Something else in the database takes the active mark back at once.
  fx_.exec("CREATE TRIGGER steal AFTER UPDATE OF is_active ON identities WHEN NEW.is_active = 1 AND NEW.hash <> '" +
           other + "' BEGIN UPDATE identities SET is_active = (hash = '" + other + "'); END");
  const auto hash = activation_hash(3);
  auto lxmf = activate_hardware_identity(app_dir(), fx_.db(), base::to_hex(hash), hash, "");
  ASSERT_FALSE(lxmf);
  EXPECT_EQ(lxmf.error(),
            "activate: active identity did not persist (expected " + base::to_hex(hash) + ", got " + other + ")");
}

TEST_F(HardwareActivation, AnIdentitiesFolderThatIsAFileFailsBeforeAnyRow) {
  fs::create_directories(app_dir());
  // A plain file where the folder belongs makes creating the directories fail.
  std::ofstream(app_dir() / "identities") << "not a folder";
  const auto hash = activation_hash(4);
  auto lxmf = activate_hardware_identity(app_dir(), fx_.db(), base::to_hex(hash), hash, "");
  ASSERT_FALSE(lxmf);
  EXPECT_TRUE(lxmf.error().starts_with("identity dir: ")) << lxmf.error();
  // No row may exist, because the folder is made before the database is written.
  EXPECT_FALSE(db::get_identity(fx_.db(), base::to_hex(hash)));
}

// A missing or empty version is unsupported, and so is a bare "5", which has no minor number to
// compare.
TEST(HardwareFirmware, FivePointSevenAndLaterAreSupported) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"5.7.0", true}, {"5.7.1", true}, {"6.0.0", true}, {"5.4.3", false},      {"4.3.7", false},
      {"5", false},    {"x.7.2", true}, {"", false},     {std::nullopt, false}, {"5..7", true},
  };
  for (const auto& [version, supported] : cases) {
    EXPECT_EQ(firmware_supported(version), supported) << version.value_or("<none>");
  }
}

}  // namespace
}  // namespace corvanta::runtime
