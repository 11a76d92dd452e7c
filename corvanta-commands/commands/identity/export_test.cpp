/*
 * Calls the five export commands through the command interface and compares their answers with the
 * key files on disk. The lists of command names let one test body cover every command that shares
 * a rule, with args_for adding the passcode where it is needed. Except for the first test, which
 * checks the state before the start, each test starts the runtime after its identities are
 * prepared and shuts it down at the end. Backups are opened again with read_identity_backup, so
 * their content is checked and not just their form.
 */
#include "corvanta-commands/commands/identity/export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/text/base32.hpp"
#include "base/text/base64.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"

namespace corvanta::commands::identity_export_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::upper;
using testing::write_text;

json error(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }
std::string hash_args(const std::string& hash) { return json{{"hashHex", hash}}.dump(); }
std::string backup_args(const std::string& hash, const std::string& pin) {
  return json{{"hashHex", hash}, {"passcode", pin}}.dump();
}

// These three check the key's length and hash, so a damaged or misplaced key file is refused by
// them. The two plain commands read the stored bytes without those checks.
const std::vector<std::string> kFormatted = {"api_export_identity_reticulum_base64",
                                             "api_export_identity_reticulum_base32",
                                             "api_export_identity_backup_base64"};
const std::vector<std::string> kAll = {"api_export_identity_reticulum_base64", "api_export_identity_reticulum_base32",
                                       "api_export_identity_backup_base64", "api_export_identity_base64",
                                       "api_export_identity"};

// Only the backup command takes a passcode. Its 6 characters are exactly the minimum, so the PIN
// check passes and the outcome depends on the hash.
std::string args_for(const std::string& command, const std::string& hash) {
  return command == "api_export_identity_backup_base64" ? backup_args(hash, "123456") : hash_args(hash);
}

// Input that does not decode becomes a text no test expects, so the comparison fails visibly
// instead of reading an empty result.
std::string decoded_text(const json& base64) {
  auto bytes = base::base64_decode(base64.get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
}

class IdentityExportTest : public testing::IdentityCommandTest {};

TEST_F(IdentityExportTest, NothingIsExportedBeforeTheRuntimeHoldsAnIdentity) {
  // The identity has been made, but start_runtime has not been called, and that alone makes all
  // five commands answer "not_found".
  const Made a = make_identity("Ana");
  for (const auto& command : kAll) {
    SCOPED_TRACE(command);
    EXPECT_EQ(commands_.refused(command, args_for(command, a.hash)), error("not_found", "Identity file not found"));
  }
}

TEST_F(IdentityExportTest, KeyFileAndBase32ExportsCarryTheKeyAndItsHashes) {
  listen_on_loopback();
  const Made a = make_identity("Ana");
  fx_.start_runtime();
  const std::string key_file = testing::read_text(folder(a.hash) / "identity");
  // The sizes checked further down rest on a key of 64 bytes, so the test stops here if that does
  // not hold.
  ASSERT_EQ(key_file.size(), 64u);
  const std::string stem = a.hash.substr(0, 16);

  const json raw = commands_.ok("api_export_identity_reticulum_base64", hash_args(a.hash));
  // Comparing the whole object also catches an added or missing field.
  EXPECT_EQ(raw, (json{{"data_base64", base::base64_encode(base::ByteSpan(
                                           reinterpret_cast<const uint8_t*>(key_file.data()), key_file.size()))},
                       {"file_name", stem + "-reticulum-identity.identity"},
                       {"format", "reticulum.raw-private-key"},
                       {"identity_hash", a.hash},
                       {"lxmf_hash", a.lxmf_hash}}));

  const json b32 = commands_.ok("api_export_identity_reticulum_base32", hash_args(a.hash));
  const std::string text = b32["text"];
  // 512 bits at 5 bits a character need 103 characters, and padding to a multiple of 8 gives 104.
  // The first "=" is therefore at index 103, the last position.
  EXPECT_EQ(text.size(), 104u);
  EXPECT_EQ(text.find('='), 103u);
  // The encoded data is the text file's content, so one decoding gives base32 text and not yet the
  // key.
  EXPECT_EQ(decoded_text(b32["data_base64"]), text);
  auto key = base::base32_decode_lenient(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->begin(), key->end()), key_file);
  EXPECT_EQ(b32["file_name"], stem + "-reticulum-identity-key-base32.txt");
  EXPECT_EQ(b32["format"], "reticulum.base32-private-key");
  EXPECT_EQ(b32["lxmf_hash"], a.lxmf_hash);

  EXPECT_EQ(decoded_text(commands_.ok("api_export_identity_base64", hash_args(a.hash))["key"]), key_file);
  EXPECT_EQ(commands_.ok("api_export_identity", hash_args(a.hash)),
            (json{{"message", "Use export-base64 endpoint for key data"}}));
  // A hash typed in capitals reaches the same identity.
  EXPECT_EQ(commands_.ok("api_export_identity_reticulum_base64", hash_args(upper(a.hash))), raw);
  // Both fields encode the same 64 bytes, so the plain export and the raw key file export must
  // agree character for character.
  EXPECT_EQ(commands_.ok("api_export_identity_base64", hash_args(upper(a.hash)))["key"], raw["data_base64"]);
  fx_.shutdown_runtime();
}

TEST_F(IdentityExportTest, RefusalsFollowTheChecksInOrder) {
  listen_on_loopback();
  const Made a = make_identity("Ana");
  // 32 equal hexadecimal digits form a valid hash, so the call gets past the hash check and fails
  // on the key, which is one byte short.
  const std::string short_key(32, 'c');
  fs::create_directories(folder(short_key));
  write_text(folder(short_key) / "identity", std::string(63, 'k'));
  // This folder has a hardware record but no key file, which separates the hardware refusal from a
  // plain missing file.
  const std::string hardware(32, 'd');
  fs::create_directories(folder(hardware));
  write_text(folder(hardware) / "identity.hwid", "serial = 1\n");
  fx_.start_runtime();

  for (const auto& command : kAll) {
    SCOPED_TRACE(command);
    // Lengths of 15 and 129 are refused; the third value has 32 characters, but "g" is not a
    // hexadecimal digit.
    for (const std::string& bad : {std::string(15, 'a'), std::string(129, 'a'), std::string(31, 'a') + "g"})
      EXPECT_EQ(commands_.refused(command, args_for(command, bad)), error("bad_request", "Invalid hash"));
    // 16 digits are accepted as a hash, so this call gets as far as the lookup and finds no such
    // identity.
    EXPECT_EQ(commands_.refused(command, args_for(command, std::string(16, 'e'))),
              error("not_found", "Identity file not found"));
    // api_export_identity does not ask for the hardware check, so it reports only that no key file
    // was found.
    const json hw = command == "api_export_identity"
                        ? error("not_found", "Identity file not found")
                        : error("bad_request",
                                "Hardware-backed identity: the private key lives on the token and cannot be exported");
    EXPECT_EQ(commands_.refused(command, args_for(command, hardware)), hw);
  }
  // A key file of 63 bytes: handed out as stored, refused by the formatted exports.
  EXPECT_EQ(decoded_text(commands_.ok("api_export_identity_base64", hash_args(short_key))["key"]), std::string(63, 'k'));
  for (const auto& command : kFormatted)
    EXPECT_EQ(commands_.refused(command, args_for(command, short_key)), error("bad_request", "Invalid key"));
  // Another identity's key in this folder.
  const std::string foreign(32, 'f');
  fs::create_directories(folder(foreign));
  // The copied key is valid but makes the hash of the first identity and not 32 times "f", so the
  // answer is "conflict" and not "Invalid key".
  fs::copy_file(folder(a.hash) / "identity", folder(foreign) / "identity");
  for (const auto& command : kFormatted)
    EXPECT_EQ(commands_.refused(command, args_for(command, foreign)), error("conflict", "Identity file hash mismatch"));

  // The PIN is checked before anything else, the hash included; its bounds count bytes.
  const json short_pin = error("bad_request", "Backup PIN must be at least 6 characters");
  // The first pair has a malformed hash as well as a PIN that trims to 5 characters, and the PIN
  // error wins. Tab and newline trim to nothing and count as empty.
  for (const auto& [hash, pin] : std::vector<std::pair<std::string, std::string>>{
           {std::string(15, 'a'), "  12345  "}, {a.hash, std::string(129, '1')}, {a.hash, "\t\n"}, {a.hash, ""}})
    EXPECT_EQ(commands_.refused("api_export_identity_backup_base64", backup_args(hash, pin)), short_pin);
  // Without a passcode the arguments themselves are refused, which gives plain text and not an
  // object with a code.
  EXPECT_TRUE(commands_.refused("api_export_identity_backup_base64", hash_args(a.hash)).is_string());
  fx_.shutdown_runtime();
}

TEST_F(IdentityExportTest, BackupsCarryThePlainPhraseAndBothOfTwoBackupsImport) {
  listen_on_loopback();
  const Made a = make_identity("Ana");
  fx_.start_runtime();
  // Changed directly in the row, so the backup shows whether the name is read at the time of the
  // export. The nickname is left alone and must still be "Ana".
  fx_.exec("UPDATE identities SET display_name = 'Ana B' WHERE hash = '" + a.hash + "'");

  // The blanks around this PIN must not become part of it: the backup is opened below with
  // "123456" alone.
  const json first = commands_.ok("api_export_identity_backup_base64", backup_args(a.hash, "  123456  "));
  const json second = commands_.ok("api_export_identity_backup_base64", backup_args(upper(a.hash), "123456"));
  EXPECT_EQ(first["file_name"], a.hash.substr(0, 16) + "-corvanta-identity.cvi");
  EXPECT_EQ(first["format"], "corvanta.identity.v2");
  EXPECT_EQ(first["identity_hash"], a.hash);
  EXPECT_EQ(first["lxmf_hash"], a.lxmf_hash);
  // The same key and the same PIN still give two different documents, so each of them is read back
  // below.
  EXPECT_NE(first["backup_base64"], second["backup_base64"]);

  const json document = json::parse(decoded_text(first["backup_base64"]));
  EXPECT_EQ(document["display_name"], "Ana B");
  EXPECT_EQ(document["nickname"], "Ana");
  // The phrase is stored in plain form here, so the vault includes it; the passcode test expects
  // the opposite.
  EXPECT_TRUE(document["vault"].contains("mnemonic_token"));
  for (const json& backup : {first, second}) {
    auto read = read_identity_backup(decoded_text(backup["backup_base64"]), "123456");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->phrase, a.phrase);
    // The key that comes out of the vault must lead back to the same identity hash.
    EXPECT_EQ(identity_hashes_from_key(read->key)->identity_hash, a.hash);
  }
  fx_.shutdown_runtime();
}

TEST_F(IdentityExportTest, TheLoadedPasscodeIdentityExportsFromMemoryWithoutItsPhrase) {
  listen_on_loopback();
  const Made a = make_identity("Ana");
  const Made b = make_identity("Bo");
  ASSERT_TRUE(commands_.ok("set_identity_passcode", json{{"args", {{"hash", a.hash}, {"passcode", "sesame1"}}}}.dump())
                  .is_object());
  ASSERT_TRUE(commands_.ok("set_identity_passcode", json{{"args", {{"hash", b.hash}, {"passcode", "sesame2"}}}}.dump())
                  .is_object());
  // With no plain key file left, a successful export below must take the key from the running
  // session.
  ASSERT_FALSE(fs::exists(folder(a.hash) / "identity"));
  // Has to be set before the start, because the runtime needs the passcode to unlock the first
  // identity.
  runtime::set_pending_unlock_secret(fx_.state(), std::string("sesame1"));
  fx_.start_runtime();
  // Confirms that the unlocked identity is the one exported next; otherwise the results below
  // would prove nothing.
  ASSERT_EQ(session_hash(), a.hash);

  const json raw = commands_.ok("api_export_identity_reticulum_base64", hash_args(a.hash));
  EXPECT_EQ(raw["identity_hash"], a.hash);
  const json backup = commands_.ok("api_export_identity_backup_base64", backup_args(a.hash, "123456"));
  const json document = json::parse(decoded_text(backup["backup_base64"]));
  // Only the key is held in memory, so the vault is written without a phrase and reading it back
  // gives none.
  EXPECT_FALSE(document["vault"].contains("mnemonic_token"));
  auto read = read_identity_backup(decoded_text(backup["backup_base64"]), "123456");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->phrase);
  // Another passcode identity has no plain key to read.
  EXPECT_EQ(commands_.refused("api_export_identity_reticulum_base64", hash_args(b.hash)),
            error("not_found", "Identity file not found"));
  fx_.shutdown_runtime();
}

}  // namespace
}  // namespace corvanta::commands::identity_export_test
