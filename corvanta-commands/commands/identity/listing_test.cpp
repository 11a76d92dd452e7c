#include "corvanta-commands/commands/identity/listing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::identity_listing_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kVaultWithPhrase =
    R"({"version": 1, "kdf": "argon2id", "m_cost": 8, "t_cost": 1, "p_cost": 1, "salt": "00", "token": "00",)"
    R"( "mnemonic_token": "00"})";
constexpr const char* kVaultWithoutPhrase =
    R"({"version": 1, "kdf": "argon2id", "m_cost": 8, "t_cost": 1, "p_cost": 1, "salt": "00", "token": "00"})";

TEST(ScanHwSerial, FirstLineOfTheKeyAndAnUnsignedNumberWins) {
  struct Case {
    std::string text;
    std::optional<uint64_t> serial;
  };
  for (const Case& c : {
           Case{"serial = 42", 42},
           Case{"serial = +42", 42},
           Case{"serial = -1", std::nullopt},
           Case{"serial = \"42\"", std::nullopt},
           Case{"serial_no = 5", std::nullopt},
           Case{"serialx = 5\nserial = 6", 6},
           Case{"serial = 7\nserial = 9", 7},
           Case{"serial = nine\nserial = 9", 9},
           Case{"[token]\r\n  serial=\t12\r\nslot = 1", 12},
           Case{"serial = = 3", 3},
           Case{"serial 18446744073709551615", UINT64_MAX},
           Case{"serial = 18446744073709551616", std::nullopt},
           Case{"serial = +", std::nullopt},
           Case{"serial = ", std::nullopt},
           Case{"Serial = 4", std::nullopt},
           Case{"\tserial = 4 \t", 4},
           Case{"# serial = 4", std::nullopt},
           Case{"serial = 4 # key", std::nullopt},
           Case{"", std::nullopt},
           Case{std::string("serial = 4\0", 11), std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_hw_serial(c.text), c.serial);
  }
}

class IdentityListingTest : public ::testing::Test {
 protected:
  // Stores an identity row; `created_at` orders the listing.
  void store(const std::string& hash, double created_at, const std::string& display_name_sql = "'Name'") {
    fx_.exec("INSERT INTO identities (hash, lxmf_hash, nickname, display_name, created_at) VALUES ('" + hash +
             "', 'ab', 'nick', " + display_name_sql + ", " + std::to_string(created_at) + ")");
  }
  fs::path folder(const std::string& hash) { return fx_.data_dir() / ".corvanta" / "identities" / hash; }
  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, identity_listing_commands()};
};

TEST_F(IdentityListingTest, FlagsFollowTheFilesOfEachFolder) {
  EXPECT_EQ(commands_.ok("api_list_identities", "{}"), json::array());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" makes a folder)
    bool hardware;
    bool passcode;
    bool mnemonic;
    std::optional<uint64_t> serial;
  };
  const std::vector<Case> cases = {
      {"no files", {}, false, false, false, std::nullopt},
      {"key file only", {{"identity", "k"}}, false, false, false, std::nullopt},
      {"sidecar", {{"identity", "k"}, {"identity.seed", "abandon"}}, false, false, true, std::nullopt},
      {"vault with phrase", {{"identity.enc", kVaultWithPhrase}}, false, true, true, std::nullopt},
      {"vault without phrase", {{"identity.enc", kVaultWithoutPhrase}}, false, true, false, std::nullopt},
      {"vault without phrase and sidecar", {{"identity.enc", kVaultWithoutPhrase}, {"identity.seed", ""}}, false, true,
       true, std::nullopt},
      {"corrupt vault", {{"identity.enc", "\xff{\"version\""}}, false, true, false, std::nullopt},
      {"unreadable vault", {{"identity.enc", "/"}}, false, true, false, std::nullopt},
      {"hardware with serial", {{"identity.hwid", "[yubikey]\nserial = 42\n"}}, true, false, false, 42},
      {"hardware without serial", {{"identity.hwid", "slot = \"9a\"\n"}}, true, false, false, std::nullopt},
      {"unreadable hardware record", {{"identity.hwid", "/"}}, true, false, false, std::nullopt},
      {"hardware record not UTF-8", {{"identity.hwid", "serial = 42\n\xc3"}}, true, false, false, std::nullopt},
      {"every file", {{"identity.hwid", "serial = 7"}, {"identity.enc", kVaultWithPhrase}, {"identity.seed", "x"}},
       true, true, true, 7},
  };
  std::vector<std::string> hashes;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string hash = std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i);
    hashes.push_back(hash);
    store(hash, 100.0 - static_cast<double>(i));  // the last case is the oldest
    for (const auto& [name, content] : cases[i].files) {
      if (content == "/") {
        fs::create_directories(folder(hash) / name);
      } else {
        write(folder(hash) / name, content);
      }
    }
  }
  const json list = commands_.ok("api_list_identities", "{}");
  ASSERT_EQ(list.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json& record = list[cases.size() - 1 - i];  // oldest first
    EXPECT_EQ(record["hash"], hashes[i]);
    EXPECT_EQ(record["nickname"], "nick") << "the database record passes through";
    EXPECT_EQ(record["is_hardware"], c.hardware);
    EXPECT_EQ(record["passcode_protected"], c.passcode);
    EXPECT_EQ(record["has_mnemonic"], c.mnemonic);
    if (c.serial) {
      EXPECT_EQ(record["hw_serial"], *c.serial);
    } else {
      EXPECT_FALSE(record.contains("hw_serial"));
    }
  }
}

TEST_F(IdentityListingTest, RecordsWithoutATextHashOrNotObjectsGetNoFolderLookup) {
  json records = json::array({json{{"hash", 5}, {"is_hardware", "old"}}, json{{"nickname", "x"}}, json("text")});
  for (auto& record : records) add_protection_flags(record, fx_.data_dir() / ".corvanta");
  EXPECT_EQ(records[0], (json{{"hash", 5}, {"is_hardware", false}, {"passcode_protected", false}, {"has_mnemonic", false}}));
  EXPECT_EQ(records[1]["has_mnemonic"], false);
  EXPECT_EQ(records[2], "text");
}

TEST_F(IdentityListingTest, ActiveIdentityInShortWithTheRunningSessionsHardwareFlag) {
  const json empty = {{"display_name", ""}, {"exists", false},  {"hash", nullptr}, {"is_hardware", false},
                      {"lxmf_destination", nullptr}, {"nickname", ""}, {"status", ""}};
  EXPECT_EQ(commands_.ok("api_identity", "{}"), empty);

  const std::string hash = "00112233445566778899aabbccddeeff";
  store(hash, 1, "NULL");
  write(folder(hash) / "identity.hwid", "serial = 1");
  EXPECT_EQ(commands_.ok("api_identity", "{}"), empty) << "stored but not active";
  fx_.exec("UPDATE identities SET is_active = 1, status = 'Away'");
  const json active = {{"display_name", ""}, {"exists", true},   {"hash", hash}, {"is_hardware", false},
                       {"lxmf_destination", "ab"}, {"nickname", "nick"}, {"status", "Away"}};
  EXPECT_EQ(commands_.ok("api_identity", "{}"), active) << "no session yet: not hardware, whatever the folder holds";
  EXPECT_EQ(commands_.ok("api_list_identities", "{}")[0]["display_name"], "") << "as the database record has it";

  fx_.install_manager(hash, "ab");
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->is_hardware_identity = true;
  }
  json hardware = active;
  hardware["is_hardware"] = true;
  EXPECT_EQ(commands_.ok("api_identity", "{}"), hardware);
  EXPECT_TRUE(fx_.emitter().events().empty());
}

TEST_F(IdentityListingTest, AnUnreadableDatabaseListsNothing) {
  store("00112233445566778899aabbccddeeff", 1);
  fx_.exec("UPDATE identities SET is_active = 1");
  fx_.exec("ALTER TABLE identities RENAME TO gone");
  EXPECT_EQ(commands_.ok("api_list_identities", "{}"), json::array());
  EXPECT_EQ(commands_.ok("api_identity", "{}")["exists"], false);
}

}  // namespace
}  // namespace corvanta::commands::identity_listing_test
