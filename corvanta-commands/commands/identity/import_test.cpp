/*
 * Runs the three import commands as a caller would, with JSON arguments in and JSON answers out,
 * and then looks at what was stored. Material is wrapped in the encoding each command expects, on
 * top of any encoding of the key itself. Refusals are compared as whole objects, and a count of
 * folders and rows confirms that previews and refused imports left nothing behind.
 */
#include "corvanta-commands/commands/identity/import.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/text/base32.hpp"
#include "base/text/base64.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-commands/commands/identity/export.hpp"

namespace corvanta::commands::identity_import_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json bad_request(const std::string& message) { return {{"code", "bad_request"}, {"message", message}}; }

// The odd step 11 keeps all 64 bytes different, so a misplaced byte changes the stored file and
// the hashes. Byte 24 is 265, kept as 9.
base::ByteVec test_key() {
  base::ByteVec key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 11 + 1);
  return key;
}

std::string b64(std::string_view text) {
  return base::base64_encode(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// An omitted passcode or nickname is sent as an explicit null, which the commands must take as not
// given.
std::string args(const std::string& key, const json& passcode = nullptr, const json& nickname = nullptr) {
  return json{{"args", {{"key", key}, {"passcode", passcode}, {"nickname", nickname}}}}.dump();
}

class IdentityImportTest : public testing::IdentityCommandTest {
 protected:
  // Folders and rows are added up, so an identity with both counts twice. Zero means that neither
  // half was left behind, which a count of one kind could not show.
  size_t stored_identities() {
    const auto dir = fx_.data_dir() / ".corvanta" / "identities";
    size_t n = 0;
    // Iterating over a missing directory would throw, and before the first store there may be
    // none.
    if (fs::exists(dir))
      for (const auto& entry : fs::directory_iterator(dir)) n += entry.is_directory() ? 1 : 0;
    return n + static_cast<size_t>(count("SELECT COUNT(*) FROM identities WHERE hash <> ?1", ""));
  }
};

TEST_F(IdentityImportTest, PreviewNamesEveryKeyFormAndStoresNothing) {
  const base::ByteVec key = test_key();
  const auto hashes = *identity_hashes_from_key(key);
  const std::string raw(key.begin(), key.end());
  struct Case {
    std::string material, format;
  };
  for (const Case& c : {Case{raw, "raw-private-key"}, Case{base::to_hex(key), "hex-private-key"},
                        Case{base::base64_encode(key), "base64-private-key"},
                        Case{base::base32_encode(key), "base32-private-key"}}) {
    SCOPED_TRACE(c.format);
    // The base64 around each form is only the transport, so the base64 key is encoded twice and
    // the inner layer decides the label. The white space at both ends belongs to the transport
    // text and is trimmed before decoding.
    EXPECT_EQ(commands_.ok("api_preview_identity_import_base64", args(" \n" + b64(c.material) + "\n ")),
              (json{{"activatable", true},
                    {"format", c.format},
                    {"identity_hash", hashes.identity_hash},
                    {"kind", "private"},
                    {"lxmf_hash", hashes.lxmf_hash}}));
  }
  EXPECT_EQ(stored_identities(), 0u);
}

TEST_F(IdentityImportTest, ImportsStoreTheKeyOnceAndActivateTheFirst) {
  const base::ByteVec key = test_key();
  const auto hashes = *identity_hashes_from_key(key);
  // The hexadecimal is undone by the command itself: 128 digits become 64 bytes before the
  // material is examined. The label is therefore "raw-private-key" and not "hex-private-key".
  const json imported = commands_.ok("api_import_identity", args(base::to_hex(key), nullptr, "  Ana  "));
  EXPECT_EQ(imported, (json{{"activated", true},
                            {"format", "raw-private-key"},
                            {"hash", hashes.identity_hash},
                            {"lxmf_hash", hashes.lxmf_hash}}));
  // The nickname was sent with spaces around it and is stored without them.
  EXPECT_EQ(row(hashes.identity_hash)["nickname"], "Ana");
  EXPECT_EQ(testing::read_text(folder(hashes.identity_hash) / "identity"), std::string(key.begin(), key.end()));
  // The same key comes back in another form and through the other command. It must still be a
  // conflict, because a duplicate is recognised by the identity and not by the text it came in.
  const std::string base32_text = base::base32_encode(key);
  EXPECT_EQ(commands_.refused("api_import_identity_base64", args(b64(base32_text))),
            (json{{"code", "conflict"}, {"message", "Identity already exists"}}));
  // The preview never says whether the identity is stored.
  EXPECT_EQ(commands_.ok("api_preview_identity_import_base64", args(b64(base32_text)))["identity_hash"],
            hashes.identity_hash);

  const Made other = make_identity("Bo");
  // A second identity does not take over: the one imported first stays active.
  EXPECT_EQ(active_hash(), hashes.identity_hash);
  EXPECT_NE(other.hash, hashes.identity_hash);
}

TEST_F(IdentityImportTest, EachCommandAnswersItsOwnTransportAndDecoderMessages) {
  const base::ByteVec key = test_key();
  const std::string hex = base::to_hex(key);
  // The space stands inside the text, where trimming does not reach, so the decoder of the
  // transport must refuse it. The same holds for the line break put after the 64th hexadecimal
  // digit below.
  const std::string spaced_b64 = base::base64_encode(key).insert(20, " ");
  const std::string spaced_hex = std::string(hex).insert(64, "\n");
  struct Case {
    std::string command, args;
    json expected;
  };
  // An empty or blank key is valid as transport and gives zero bytes, so its message is the
  // material decoder's. The 32 letters are readable as base32 but hold only 160 bits, or 20 bytes,
  // and are refused for their size.
  const std::vector<Case> cases = {
      {"api_preview_identity_import_base64", args(""), bad_request("Identity import is empty")},
      {"api_import_identity_base64", args("  "), bad_request("Identity import is empty")},
      {"api_import_identity", args(""), bad_request("Identity import is empty")},
      {"api_preview_identity_import_base64", args(spaced_b64), bad_request("Invalid base64 identity data")},
      {"api_import_identity_base64", args(spaced_b64), bad_request("Invalid base64 key data")},
      {"api_import_identity", args(spaced_hex), bad_request("Invalid hex key data")},
      {"api_import_identity", args("0g"), bad_request("Invalid hex key data")},
      {"api_preview_identity_import_base64", args(b64("{\"format\": \"corvanta.identity.v2\"}")),
       bad_request("Encrypted identity backup is invalid")},
      {"api_import_identity_base64", args(b64(std::string(32, 'a'))),
       bad_request("Identity import must contain a private identity, not a public-only identity")},
      // The nickname is cleaned before the material is decoded.
      {"api_import_identity", args("00", nullptr, std::string(129, 'n')),
       bad_request("Display name must be 128 UTF-8 bytes or less")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 80));
    EXPECT_EQ(commands_.refused(c.command, c.args), c.expected);
  }
  // Arguments of the wrong type are the frame's own refusal, a text.
  for (const std::string command :
       {"api_preview_identity_import_base64", "api_import_identity_base64", "api_import_identity"}) {
    // "AA==" is well-formed base64 for a single zero byte, so the wrong type is the only thing to
    // refuse in those rows. The answer is a plain string, not an object with code and message.
    for (const char* wrong : {R"({"args": {"key": 5}})", R"({"args": {"key": "AA==", "passcode": 1}})",
                              R"({"args": {"key": "AA==", "nickname": []}})", R"({"args": "key"})", R"({})"}) {
      SCOPED_TRACE(command + " " + wrong);
      EXPECT_TRUE(commands_.refused(command, wrong).is_string());
    }
  }
  EXPECT_EQ(stored_identities(), 0u);
}

TEST_F(IdentityImportTest, BackupsPreviewAndImportWithTheirPinAndPhrase) {
  listen_on_loopback();
  const Made a = make_identity("Ana");
  // The runtime is up for the export alone. It is shut down before the backup is read back, so the
  // previews and the refused import below work without it.
  fx_.start_runtime();
  const json exported = commands_.ok("api_export_identity_backup_base64",
                                     json{{"hashHex", a.hash}, {"passcode", "  123456  "}}.dump());
  fx_.shutdown_runtime();
  const std::string backup = exported["backup_base64"];

  // A missing PIN and one of spaces only get the same answer. The export was given its PIN with
  // spaces around it, yet the bare six digits open the backup below, so outer spaces are not part
  // of the PIN.
  EXPECT_EQ(commands_.refused("api_preview_identity_import_base64", args(backup)), bad_request("Backup PIN required"));
  EXPECT_EQ(commands_.refused("api_preview_identity_import_base64", args(backup, "   ")),
            bad_request("Backup PIN required"));
  // A wrong PIN and a damaged backup share one message, so the caller cannot tell which of them it
  // was.
  EXPECT_EQ(commands_.refused("api_import_identity_base64", args(backup, "654321")),
            bad_request("Incorrect backup PIN or corrupt identity backup"));
  // The identity is already stored here, and the preview still answers in full: it does not look
  // for duplicates.
  EXPECT_EQ(commands_.ok("api_preview_identity_import_base64", args(backup, "123456")),
            (json{{"activatable", true},
                  {"format", "corvanta.identity.v2"},
                  {"identity_hash", a.hash},
                  {"kind", "private"},
                  {"lxmf_hash", a.lxmf_hash}}));
}

// Mutated backups and random texts through the preview and both imports: a bad_request with a
// message, never a crash, and nothing stored.
TEST_F(IdentityImportTest, RandomMaterialIsRefusedAndStoresNothing) {
  std::mt19937 rng(8989);
  const json cheap = {{"format", "corvanta.identity.v2"},
                      {"kind", "private"},
                      {"vault",
                       {{"version", 1}, {"kdf", "argon2id"}, {"m_cost", 8}, {"t_cost", 1}, {"p_cost", 1},
                        {"salt", std::string(32, 'a')}, {"token", std::string(256, 'b')}}},
                      {"identity_hash", ""},
                      {"lxmf_hash", ""},
                      {"exported_at", 1.0}};
  const std::string base_text = cheap.dump();
  // The remainder of the round picks one of three kinds, 20 rounds each: a backup cut short, one
  // with up to four bytes changed, or random bytes.
  for (int round = 0; round < 60; ++round) {
    std::string text = base_text;
    if (round % 3 == 0) text = text.substr(0, rng() % text.size());
    if (round % 3 == 1)
      for (int n = 0; n < 4; ++n) text[rng() % text.size()] = static_cast<char>(rng());
    if (round % 3 == 2) {
      text.clear();
      // The length, from 1 to 120, is drawn once in the loop's first part, so the bound stays put
      // while the bytes are drawn.
      for (size_t i = 0, n = 1 + rng() % 120; i < n; ++i) text += static_cast<char>(rng());
      // 64 random bytes would be accepted as a raw key, so that length is brought down to 63.
      if (text.size() == 64) text.pop_back();
    }
    for (const auto& [command, encoded] :
         {std::pair<std::string, std::string>{"api_preview_identity_import_base64", b64(text)},
          {"api_import_identity_base64", b64(text)},
          {"api_import_identity", base::to_hex(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()))}}) {
      // The PIN is given so that a backup which still parses gets past the check for a missing
      // one. Only the code is compared, since the message depends on where the damage fell.
      const json refused = commands_.refused(command, args(encoded, "123456"));
      EXPECT_EQ(refused["code"], "bad_request") << command << " " << refused;
    }
  }
  // One count after all 180 calls is enough, because anything stored by an earlier round would
  // still be there.
  EXPECT_EQ(stored_identities(), 0u);
}

}  // namespace
}  // namespace corvanta::commands::identity_import_test
