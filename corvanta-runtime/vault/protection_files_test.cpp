/*
 * Builds small identity folders in temporary directories and checks which recovery phrase is read
 * from them and what storing a phrase leaves behind. A table pairs folder contents with the
 * expected read and store results, and snapshots of the whole folder reveal stray or altered
 * files. Two further tests cover the plain writer of identity.seed and the reader when that file
 * is cut short or mutated.
 */
#include "corvanta-runtime/vault/protection_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"

namespace corvanta::runtime::protection_files_test {
namespace {

namespace fs = std::filesystem;

// The two phrases differ, so a read result shows whether it came from identity.enc or from
// identity.seed.
constexpr const char* kVaultPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr const char* kSidecarPhrase = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";

// The folder's files and their contents.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto bytes = base::read_file(entry.path());
    out[entry.path().filename().string()] = bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
  }
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Keeps the permission, set-id and sticky bits and drops the file type, so a regular file
  // readable and writable by its owner alone gives exactly 0600.
  return st.st_mode & 07777;
}

// Both result types become text so that one table can hold either; the prefix keeps a phrase apart
// from an error message.
std::string outcome(const std::expected<std::string, VaultError>& r) { return r ? "phrase:" + *r : r.error().message(); }
std::string outcome(const std::expected<void, VaultError>& r) { return r ? "ok" : r.error().message(); }

TEST(ProtectionFiles, ReadAndStoreByFolderContents) {
  std::array<uint8_t, 64> key{};
  key.fill(9);
  const std::string with_phrase = *serialize_vault(*create_vault("pin code", key, kVaultPhrase));
  const std::string without_phrase = *serialize_vault(*create_vault("pin code", key, std::nullopt));
  const std::string sidecar = std::string("  \t") + kSidecarPhrase + "\n";

  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::string> passcode;
    std::string read;   // "phrase:<text>" or the error
    std::string store;  // "ok" or the error
    bool store_writes;  // whether storing leaves a new identity.seed
  };
  // The rows fix an order of precedence. A hardware identity refuses both calls even beside a seed
  // file, a vault's phrase wins over the sidecar, and a vault without a phrase reports that before
  // it asks for a passcode. Storing beside a vault returns ok yet writes nothing, even when that
  // vault is broken or holds no phrase.
  const std::vector<Case> cases = {
      {"hwid and seed", {{"identity.hwid", "{}"}, {"identity.seed", kSidecarPhrase}}, "pin code",
       "invalid vault: hardware identity has no stored recovery phrase",
       "invalid vault: hardware identity has no stored phrase", false},
      {"vault and seed", {{"identity.enc", with_phrase}, {"identity.seed", kSidecarPhrase}}, "pin code",
       std::string("phrase:") + kVaultPhrase, "ok", false},
      {"seed with blanks and a line break", {{"identity.seed", sidecar}}, std::nullopt,
       std::string("phrase:") + kSidecarPhrase, "ok", true},
      {"vault without passcode", {{"identity.enc", with_phrase}}, std::nullopt, "invalid vault: passcode required", "ok",
       false},
      {"vault with wrong passcode", {{"identity.enc", with_phrase}}, "pin codE", "incorrect passcode or corrupt vault",
       "ok", false},
      {"vault without phrase and passcode", {{"identity.enc", without_phrase}}, std::nullopt,
       "invalid vault: no recovery phrase stored for this identity", "ok", false},
      {"broken vault", {{"identity.enc", "{"}}, "pin code", "invalid vault: ", "ok", false},
      {"nothing", {}, std::nullopt, "invalid vault: no recovery phrase stored for this identity", "ok", true},
      {"plain identity", {{"identity", std::string(64, 'k')}}, std::nullopt,
       "invalid vault: no recovery phrase stored for this identity", "ok", true},
  };
  // The leading blank and both line breaks must be gone from the written file, because the
  // expected text is the bare phrase.
  const std::string stored = std::string(" ") + kVaultPhrase + "\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("protection");
    for (const auto& [name, text] : c.files) ASSERT_TRUE(base::write_private_file(dir / name, base::as_span(text)));
    const std::string read = outcome(read_recovery_phrase(dir.path(), c.passcode));
    // An expected text that ends in a colon and a blank is only a prefix: the broken vault's
    // message goes on with a detail the table leaves open.
    if (c.read.ends_with(": ")) {
      EXPECT_TRUE(read.starts_with(c.read)) << read;
    } else {
      EXPECT_EQ(read, c.read);
    }
    // Taken right before storing, so a row that writes nothing must leave each file byte for byte
    // as it was.
    const auto before = contents(dir.path());
    EXPECT_EQ(outcome(store_recovery_phrase(dir.path(), stored)), c.store);
    auto expected = before;
    if (c.store_writes) expected["identity.seed"] = kVaultPhrase;
    EXPECT_EQ(contents(dir.path()), expected);
    if (c.store_writes) {
      EXPECT_EQ(mode_of(dir / "identity.seed"), 0600u);
      // Reading back needs no passcode, because none of the rows that write has a vault in its
      // folder.
      EXPECT_EQ(outcome(read_recovery_phrase(dir.path(), std::nullopt)), std::string("phrase:") + kVaultPhrase);
    }
  }
}

TEST(ProtectionFiles, SidecarIsWrittenAsGivenAndOwnerOnly) {
  base::TempDir dir("sidecar");
  const fs::path path = dir / "identity.seed";
  ASSERT_TRUE(fs::create_directory(dir / "identity.seed.tmp"));  // a stale temporary of any kind
  ASSERT_TRUE(write_seed_sidecar(path, " two  words\n").has_value());
  // Unlike storing, the plain writer keeps blanks and line breaks. Comparing the whole folder also
  // proves that the directory squatting on the temporary name is gone.
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, std::string>{{"identity.seed", " two  words\n"}}));
  EXPECT_EQ(mode_of(path), 0600u);
  // The second text is shorter than the first, 8 bytes against 12, so a leftover tail would show.
  ASSERT_TRUE(write_seed_sidecar(path, "replaced").has_value());
  EXPECT_EQ(contents(dir.path()).at("identity.seed"), "replaced");
  // A folder that does not exist: an io error, nothing created.
  auto failed = write_seed_sidecar(dir / "missing" / "identity.seed", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, VaultError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ProtectionFiles, DamagedSidecarsGiveTextOrError) {
  base::TempDir dir("sidecar_damage");
  const std::string phrase = kSidecarPhrase;
  base::Mutator mutator(0x5eed, {base::ByteVec(phrase.begin(), phrase.end())});
  for (int i = 0; i < 2000; ++i) {
    // The phrase has 79 bytes, so rounds 0 to 78 write its first i bytes, starting with an empty
    // file; the later rounds write mutants made with an argument of 1 to 4.
    const base::ByteVec mutant = i < static_cast<int>(phrase.size())
                                     ? base::ByteVec(phrase.begin(), phrase.begin() + i)
                                     : mutator.next(1 + i % 4);
    ASSERT_TRUE(base::write_private_file(dir / "identity.seed", mutant));
    auto read = read_recovery_phrase(dir.path(), std::nullopt);
    // A mutant may still be readable text, so success is accepted; an error has to be of the Io
    // kind, not Invalid.
    if (!read) {
      EXPECT_EQ(read.error().kind, VaultError::Kind::Io);
    }
  }
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so this content is certain
  // to be refused.
  ASSERT_TRUE(base::write_private_file(dir / "identity.seed", base::ByteVec{'a', 0xc3, 0x28}));
  auto bad = read_recovery_phrase(dir.path(), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, VaultError::Kind::Io);
}

}  // namespace
}  // namespace corvanta::runtime::protection_files_test
