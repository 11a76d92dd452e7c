/*
 * Checks the backup writer and reader against each other, against literal text and against a
 * separate Python program. The fixture seals one document before the first test and keeps it
 * behind a static pointer; tests that need a damaged or altered document edit a copy. A table
 * pairs such documents with the exact message the reader must give, and another test bounds the
 * time and memory a refusal may take. The key is computed the same way on each call, so expected
 * values can be rebuilt wherever they are needed.
 */
#include "corvanta-commands/commands/identity/backup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/text/base64.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands::backup_test {
namespace {

using nlohmann::ordered_json;

constexpr const char* kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";

base::SecretArray<64> test_key() {
  base::SecretArray<64> key;
  // The cast keeps the low eight bits: byte 0 is 3, byte 36 is 255 and byte 37 is 262 - 256 = 6.
  // All 64 bytes differ, so a shifted or reordered key would not compare equal.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  return key;
}

IdentityHashes hashes_of(const base::SecretArray<64>& key) {
  auto identity = rns::identity::identity_from_private_key(key);
  return {base::to_hex(identity->hash()),
          base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity->hash()))};
}

// Changes only the letters a to z. On a hexadecimal hash the digits stay, so the result differs
// from the input only if the hash contains a letter.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::filesystem::path temp_folder(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("backup_test_" + name + "_" + std::to_string(::getpid()));
  // A folder left under the same name is emptied first, so each call returns a fresh, empty
  // folder. The process id in the name keeps test processes running side by side apart.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One sealed document with a phrase, shared by the tests: each Argon2id run costs a tenth of a second.
class BackupTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. If the assertion below fails, document_ stays null and there is
  // no shared document to test.
  static void SetUpTestSuite() {
    const auto dir = temp_folder("seed");
    // The unnamed stream is closed at the end of this statement, so the file is complete before it
    // is read. The blanks and the line end around the phrase must be gone when it is read back,
    // because a later test compares it with kPhrase exactly.
    std::ofstream(dir / "identity.seed") << "  " << kPhrase << "\n";
    auto vault = seal_identity_backup(dir, "123456", test_key());
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(vault);
    // The display name combines a two-byte UTF-8 letter, quotes and a line break to exercise the
    // escaping; the numeric nickname exercises the fallback for a name that is not a string.
    const ordered_json record = {{"display_name", "Ana \xc3\xa9\"q\"\n"}, {"status", "away"}, {"nickname", 5}};
    // The fraction .25 is exact in binary, so the time is printed with just these digits.
    document_ = new std::string(*write_identity_backup_v2(*vault, hashes_of(test_key()), record, 1765950000.25));
  }
  static void TearDownTestSuite() {
    delete document_;
    document_ = nullptr;
  }
  // Parses afresh on each call, so a caller may change its result without touching the shared
  // text. The ordered type keeps the members in the order they were written.
  static ordered_json parsed() { return ordered_json::parse(*document_); }

  static inline std::string* document_ = nullptr;
};

TEST_F(BackupTest, WrittenDocumentHasItsExactTextForm) {
  const std::string& text = *document_;
  const ordered_json doc = parsed();
  std::vector<std::string> keys;
  // Collects the names in document order, so the comparison fails on a moved member as well as on
  // a missing or extra one.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "kind", "vault", "identity_hash", "lxmf_hash", "display_name",
                                            "status", "nickname", "exported_at"}));
  std::vector<std::string> vault_keys;
  for (auto it = doc["vault"].begin(); it != doc["vault"].end(); ++it) vault_keys.push_back(it.key());
  EXPECT_EQ(vault_keys, (std::vector<std::string>{"version", "kdf", "m_cost", "t_cost", "p_cost", "salt", "token",
                                                  "mnemonic_token"}));
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"corvanta.identity.v2\",\n  \"kind\": \"private\",\n"));
  EXPECT_NE(text.find("\n  \"vault\": {\n    \"version\": 1,\n    \"kdf\": \"argon2id\",\n    \"m_cost\": 48128,\n"
                      "    \"t_cost\": 3,\n    \"p_cost\": 1,\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  },\n  \"identity_hash\": \"" + hashes_of(test_key()).identity_hash + "\",\n"), std::string::npos);
  // Non-ASCII stays UTF-8, quotes and control characters are escaped, a name of another type is "".
  EXPECT_NE(text.find("\"display_name\": \"Ana \xc3\xa9\\\"q\\\"\\n\",\n  \"status\": \"away\",\n  \"nickname\": \"\",\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"exported_at\": 1765950000.25\n}"));
  EXPECT_EQ(doc["vault"]["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(doc["vault"]["token"].get<std::string>().size(), 256u);

  // A whole number of seconds keeps its decimal point; no record gives empty names.
  auto plain = runtime::EncryptedVault{1, "argon2id", 48128, 3, 1, std::string(32, 'a'), std::string(256, 'b'), {}};
  // The writer copies salt and token through as plain text, so filler letters are enough to test
  // the layout without an Argon2id run.
  const std::string bare = *write_identity_backup_v2(plain, hashes_of(test_key()), std::nullopt, 1765950000.0);
  EXPECT_TRUE(bare.ends_with("\"nickname\": \"\",\n  \"exported_at\": 1765950000.0\n}"));
  // Without a sealed phrase the member is left out entirely, not written as null.
  EXPECT_EQ(bare.find("mnemonic_token"), std::string::npos);
  // A name that is not UTF-8 cannot be written.
  EXPECT_FALSE(write_identity_backup_v2(plain, hashes_of(test_key()), ordered_json{{"nickname", "\xff"}}, 1.0));
}

TEST_F(BackupTest, WrittenDocumentReadsBackToTheSameKeyAndPhrase) {
  // The document was sealed under the bare digits, so opening it with blanks around them shows
  // that the reader trims the PIN.
  auto read = read_identity_backup(*document_, "  123456\t");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->key, test_key());
  EXPECT_EQ(read->phrase, std::optional<std::string>(kPhrase));
  EXPECT_EQ(read->format, "corvanta.identity.v2");
}

TEST_F(BackupTest, PhraseIsCarriedOnlyFromAPlainSeedFile) {
  const auto dir = temp_folder("vaulted");
  std::ofstream(dir / "identity.seed") << kPhrase;
  std::ofstream(dir / "identity.enc") << "{}";
  // The folder holds the same kind of seed file as the fixture's, but with identity.enc beside it;
  // that file alone accounts for the missing phrase.
  auto sealed = seal_identity_backup(dir, "123456", test_key());
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(sealed->mnemonic_token);
  std::filesystem::remove_all(dir);
  // With no seed file at all, sealing still succeeds and simply yields no phrase.
  auto other = seal_identity_backup(temp_folder("empty"), "123456", test_key());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->mnemonic_token);
  // Fresh salt and IVs: two backups of one key differ, and both open.
  EXPECT_NE(sealed->salt, other->salt);
  EXPECT_NE(sealed->token, other->token);
  // Calling the helper again recreates the folder and returns its path, which is then removed.
  std::filesystem::remove_all(temp_folder("empty"));
}

// A changed copy of the shared document.
std::string edited(ordered_json doc, const std::function<void(ordered_json&)>& edit) {
  // The document came in by value, so the edit changes this copy and the caller's original can
  // serve the next case.
  edit(doc);
  return doc.dump(2);
}

std::string legacy(const std::string& private_key) {
  const auto hashes = hashes_of(test_key());
  // The optional names are left out and the lxmf_hash is empty, which the reader accepts because
  // it tests only that member's type. The identity hash is the real one, so a key that decodes
  // properly also passes the hash comparison.
  return ordered_json{{"format", "corvanta.identity.v1"}, {"kind", "private"},      {"private_key", private_key},
                      {"identity_hash", hashes.identity_hash}, {"lxmf_hash", ""}, {"exported_at", 1.5}}
      .dump();
}

std::string nested(int depth) {
  // The enclosing object is the first level, so the arrays supply depth - 1 more: 127 gives one
  // object around 126 arrays. The depth must be at least 2, since 1 would leave the member without
  // a value.
  std::string inner = std::string(static_cast<size_t>(depth - 1), '[') + std::string(static_cast<size_t>(depth - 1), ']');
  return "{\"deep\": " + inner + "}";
}

TEST_F(BackupTest, ReaderAnswersEachStepWithItsMessage) {
  const ordered_json doc = parsed();
  const std::string key_b64 = base::base64_encode(test_key());
  std::string changed_token = doc["vault"]["token"];
  // Picks a letter that is sure to differ from the one there, so the token really changes while
  // keeping its length.
  changed_token[40] = changed_token[40] == 'a' ? 'b' : 'a';
  std::string float_cost = *document_;
  // The replaced text is 15 characters long: 8 for the quoted name, 2 for the colon and space, 5
  // for the digits. The number keeps its value but becomes floating point, which the reader
  // refuses.
  float_cost.replace(float_cost.find("\"m_cost\": 48128"), 15, "\"m_cost\": 48128.0");
  std::string two_formats = *document_;
  // Position 2 lies just after the opening brace and its line end, so the V1 format comes first
  // and the document's own V2 format, being later, wins.
  two_formats.insert(2, "\"format\": \"corvanta.identity.v1\",\n");
  std::string later_v1 = *document_;
  // Two characters before the end is just ahead of the last line end and brace, so here V1 comes
  // later and wins. The document then goes to the V1 reader, which refuses it for want of a
  // private_key.
  later_v1.insert(later_v1.size() - 2, ",\n  \"format\": \"corvanta.identity.v1\"");

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> pin;
    std::string expected;  // "" when the document opens
  };
  const std::string kOk;
  // Neighbouring cases mark the limits. 127 levels pass the depth check and fail only for lack of
  // a format, while 128 count as invalid JSON. An m_cost of 4294967295 fits 32 bits and is refused
  // for exceeding the bound, while 4294967296 does not fit and makes the document invalid. A kdf
  // or version of the right type but another value gets as far as the decryption message.
  const Case cases[] = {
      {"invalid JSON", "{\"format\": ", "123456", "Identity backup JSON is invalid"},
      {"127 levels", nested(127), "123456", "Unsupported identity backup format"},
      {"128 levels", nested(128), "123456", "Identity backup JSON is invalid"},
      {"text after the value", *document_ + " x", "123456", "Identity backup JSON is invalid"},
      {"empty object", "{}", "123456", "Unsupported identity backup format"},
      {"format in another case", edited(doc, [](auto& d) { d["format"] = "Corvanta.Identity.V2"; }), "123456",
       "Unsupported identity backup format"},
      {"third version", edited(doc, [](auto& d) { d["format"] = "corvanta.identity.v3"; }), "123456",
       "Unsupported identity backup format"},
      {"member missing", edited(doc, [](auto& d) { d.erase("lxmf_hash"); }), "123456",
       "Encrypted identity backup is invalid"},
      {"display_name null", edited(doc, [](auto& d) { d["display_name"] = nullptr; }), "123456",
       "Encrypted identity backup is invalid"},
      {"m_cost 48128.0", float_cost, "123456", "Encrypted identity backup is invalid"},
      {"kind public without PIN", edited(doc, [](auto& d) { d["kind"] = "public"; }), std::nullopt,
       "Public identity backups are not activatable identities"},
      {"PIN of blanks", *document_, " \t ", "Backup PIN required"},
      {"no PIN", *document_, std::nullopt, "Backup PIN required"},
      {"wrong PIN", *document_, "654321", "Incorrect backup PIN or corrupt identity backup"},
      {"one changed token character", edited(doc, [&](auto& d) { d["vault"]["token"] = changed_token; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"kdf other", edited(doc, [](auto& d) { d["vault"]["kdf"] = "scrypt"; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"version 2", edited(doc, [](auto& d) { d["vault"]["version"] = 2; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"identity_hash upper case",
       edited(doc, [](auto& d) { d["identity_hash"] = upper(d["identity_hash"].template get<std::string>()); }),
       "123456", "Identity backup hash does not match private key"},
      {"empty identity_hash", edited(doc, [](auto& d) { d["identity_hash"] = ""; }), "123456", kOk},
      {"V1 key with a line break", legacy(key_b64.substr(0, 40) + "\n" + key_b64.substr(40)), std::nullopt,
       "Invalid identity backup key data"},
      {"V1 key surrounded by blanks", legacy("  " + key_b64 + "\n"), std::nullopt, kOk},
      {"V1 key of 32 bytes", legacy(base::base64_encode(base::ByteSpan(test_key()).first(32))), std::nullopt,
       "Identity backup key must be exactly 64 bytes"},
      {"two format members, the later v2", two_formats, "123456", kOk},
      {"two format members, the later v1", later_v1, "123456", "Legacy identity backup is invalid"},
      {"exported_at 5", edited(doc, [](auto& d) { d["exported_at"] = 5; }), "123456", kOk},
      {"mnemonic_token null", edited(doc, [](auto& d) { d["vault"]["mnemonic_token"] = nullptr; }), "123456", kOk},
      // Costs beyond the vault's bounds are refused before any memory is taken.
      {"m_cost 4 GiB", edited(doc, [](auto& d) { d["vault"]["m_cost"] = 4294967295u; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"t_cost 65", edited(doc, [](auto& d) { d["vault"]["t_cost"] = 65; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"p_cost 17", edited(doc, [](auto& d) { d["vault"]["p_cost"] = 17; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"m_cost one over the vault's", edited(doc, [](auto& d) { d["vault"]["m_cost"] = 48129; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"t_cost 4", edited(doc, [](auto& d) { d["vault"]["t_cost"] = 4; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"p_cost 2", edited(doc, [](auto& d) { d["vault"]["p_cost"] = 2; }), "123456",
       "Incorrect backup PIN or corrupt identity backup"},
      {"m_cost past 32 bits", edited(doc, [](auto& d) { d["vault"]["m_cost"] = 4294967296u; }), "123456",
       "Encrypted identity backup is invalid"},
      {"negative t_cost", edited(doc, [](auto& d) { d["vault"]["t_cost"] = -1; }), "123456",
       "Encrypted identity backup is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> pin;
    // The view points into the case's own string, which outlives the call.
    if (c.pin) pin = *c.pin;
    auto read = read_identity_backup(c.text, pin);
    if (c.expected.empty()) {
      // A fatal assertion ends the whole test here, because the key below cannot be read from a
      // failed result; message mismatches let the remaining cases run.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->key, test_key());
    } else {
      // A document that opens against expectation shows up as "opened" beside the message that was
      // due.
      EXPECT_EQ(read ? std::string("opened") : read.error(), c.expected);
    }
    // These cases carry no phrase, so those that open must not report one; the inner test skips
    // the V1 cases that are refused.
    if (std::string(c.name) == "mnemonic_token null" || std::string(c.name).starts_with("V1")) {
      if (read) {
        EXPECT_FALSE(read->phrase);
      }
    }
  }
}

TEST_F(BackupTest, ABackupAskingForTheLargestCostsIsRefusedCheaply) {
  const std::string crafted = edited(parsed(), [](auto& d) {
    d["vault"]["m_cost"] = 1048576;  // 1 GiB
    d["vault"]["t_cost"] = 64;
    d["vault"]["p_cost"] = 16;
  });
  // On Linux ru_maxrss is the highest memory use of the process so far, in KiB, so the difference
  // shows only growth beyond the earlier peak.
  rusage before{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  const auto start = std::chrono::steady_clock::now();
  auto read = read_identity_backup(crafted, std::string_view("123456"));
  const auto took = std::chrono::steady_clock::now() - start;
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_EQ(read ? std::string("opened") : read.error(), "Incorrect backup PIN or corrupt identity backup");
  EXPECT_LT(took, std::chrono::seconds(1));
  // The limit is 64 MiB, far below the 1 GiB the document asks for, so an attempt to honour its
  // m_cost would stand out.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory taken";
}

// python3-argon2 and python3-cryptography open the written document with the PIN alone.
TEST_F(BackupTest, IndependentReaderOpensTheWrittenDocument) {
  const auto dir = temp_folder("oracle");
  const auto path = dir / "backup.cvi";
  std::ofstream(path, std::ios::binary) << *document_;
  // The command goes through a shell, so the path is quoted to keep it one argument. The script
  // path is a macro that has to be defined when the test is built.
  const std::string command = std::string("/usr/bin/python3 ") + BACKUP_ORACLE_PATH + " '" + path.string() + "' 123456";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // fread returns 0 at the end of the output, which ends the loop; shorter reads are appended by
    // their actual length.
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
    // Waits for the program to finish; 0 means that it exited normally with status 0.
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  std::filesystem::remove_all(dir);
  // Output that is empty or not JSON gives a discarded value instead of an exception, so a program
  // that did not start is reported by the assertion below, together with whatever it printed.
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << "python3-argon2 or python3-cryptography missing? " << out;
  EXPECT_EQ(answer["key"], base::to_hex(test_key()));
  EXPECT_EQ(answer["phrase"], kPhrase);
}

}  // namespace
}  // namespace corvanta::commands::backup_test
