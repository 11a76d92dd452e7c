/*
 * Runs vaults through sealing, serializing, loading and unlocking, checking the exact text written
 * and the stage at which each kind of damage is refused. The fixture seals two vaults once per
 * suite, since each derivation fills 47 MiB (48128 KiB) for three passes; tests only read these
 * shared vaults and edit copies or text. Other tests make a write fail, kill a writer midway or
 * let a replacement not verify, then look at what stands in the folder. The last feeds truncated
 * and mutated text to the parser and unlocks a few survivors.
 */
#include "corvanta-runtime/vault/encrypted_vault.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/vault/vault_key.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime::encrypted_vault_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";

// Byte i is start + 3i modulo 256, so test_key(1) runs 1, 4, 7 up to 190. Keys with different
// starts differ in every byte, which makes test_key(2) a clear mismatch for test_key(1).
std::array<uint8_t, 64> test_key(uint8_t start) {
  std::array<uint8_t, 64> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(start + i * 3);
  return key;
}

// A failed serialization is recorded but not fatal: the caller goes on with an empty string.
std::string text_of(const EncryptedVault& vault) {
  auto text = serialize_vault(vault);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The marker stands in for a file that cannot be read, so a comparison fails with visible text and
// nothing dereferences an empty result.
std::string read_text(const fs::path& path) {
  auto bytes = base::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// The mask keeps the setuid, setgid and sticky bits beside the permissions, so a comparison with
// 0600 also rejects those.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// One vault with a phrase and one without, sealed once for the whole group.
class VaultTest : public ::testing::Test {
 protected:
  // Both vaults seal the same key, so they differ in passcode, salt and the presence of a phrase.
  // Tests that swap one for the other rely on their texts being different.
  static void SetUpTestSuite() {
    with_phrase_ = new EncryptedVault(*create_vault("correct horse", test_key(1), kPhrase));
    empty_passcode_ = new EncryptedVault(*create_vault("", test_key(1), std::nullopt));
  }
  static void TearDownTestSuite() {
    delete with_phrase_;
    delete empty_passcode_;
  }
  static EncryptedVault* with_phrase_;
  static EncryptedVault* empty_passcode_;
};
EncryptedVault* VaultTest::with_phrase_ = nullptr;
EncryptedVault* VaultTest::empty_passcode_ = nullptr;

TEST_F(VaultTest, NewVaultHasTheFileForm) {
  const EncryptedVault& v = *with_phrase_;
  EXPECT_EQ(v.version, 1u);
  EXPECT_EQ(v.kdf, "argon2id");
  EXPECT_EQ(v.m_cost, 48128u);
  EXPECT_EQ(v.t_cost, 3u);
  EXPECT_EQ(v.p_cost, 1u);
  EXPECT_EQ(v.salt.size(), 32u);
  // The 64-byte key fills four cipher blocks and padding adds a fifth: 16 + 80 + 32 = 128 bytes,
  // or 256 digits.
  EXPECT_EQ(v.token.size(), 256u);
  // 16 + 16 x (floor(n / 16) + 1) + 32 bytes for an n-byte phrase.
  const size_t n = std::string(kPhrase).size();
  // The phrase has 84 characters, so the sum is 16 + 16 x 6 + 32 = 144 bytes and the token has 288
  // digits.
  EXPECT_EQ(v.mnemonic_token->size(), 2 * (16 + 16 * (n / 16 + 1) + 32));
  for (const std::string* hex : {&v.salt, &v.token, &*v.mnemonic_token})
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string text = text_of(v);
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_EQ(text.back(), '}');
  // Pins the whole text, so a change in member order, indentation or spacing fails here even if
  // the parser would still accept it.
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"kdf\": \"argon2id\",\n  \"m_cost\": 48128,\n  \"t_cost\": 3,\n"
                  "  \"p_cost\": 1,\n  \"salt\": \"" + v.salt + "\",\n  \"token\": \"" + v.token +
                      "\",\n  \"mnemonic_token\": \"" + *v.mnemonic_token + "\"\n}");
  // Without a phrase the member is left out, not written as null, and the token's closing quote is
  // followed by no comma.
  EXPECT_EQ(text_of(*empty_passcode_).find("mnemonic_token"), std::string::npos);
  EXPECT_EQ(text_of(*empty_passcode_).substr(text_of(*empty_passcode_).size() - 3), "\"\n}");

  // Two vaults of one key never share a salt.
  EXPECT_NE(with_phrase_->salt, empty_passcode_->salt);
}

// What a file or a field change gives at load, at unlocking the key and at unlocking the phrase.
TEST_F(VaultTest, LoadingAndUnlockingCases) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit_text;        // applied to the file text
    std::function<void(EncryptedVault&)> edit_vault;           // applied after loading
    std::string passcode;
    // Compared as a prefix, because the message goes on with a position; the loop also requires "
    // at line " in it.
    const char* load;    // "ok" or the error
    // Compared in full, as is the phrase error below.
    const char* key;     // "ok", "-" (not tried) or the error
    const char* phrase;  // "phrase", "none", "-" or the error
  };
  auto same = [](std::string s) { return s; };
  auto keep = [](EncryptedVault&) {};
  // Changes the first match only. A pattern that is not found fails the test, so a case cannot
  // pass on text it never altered. "48128" hits m_cost because that member stands before the
  // random salt and tokens.
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string s) {
      const auto at = s.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) s.replace(at, from.size(), to);
      return s;
    };
  };
  const EncryptedVault& v = *with_phrase_;
  // Swaps the first digit for another valid one and keeps the length, so the refusal comes from
  // opening the token and not from decoding the hexadecimal.
  const std::string flipped_token = std::string(v.token[0] == 'a' ? "b" : "a") + v.token.substr(1);
  // The same values by position, without names: the parser also takes an array in field order.
  const std::string array_form = "[1, \"argon2id\", 48128, 3, 1, \"" + v.salt + "\", \"" + v.token + "\", \"" +
                                 *v.mnemonic_token + "\"]";
  // A token that decrypts under the right key to 32 bytes.
  const auto salt = *base::from_hex(v.salt);
  // Sealed under the vault's own key, so the token opens and the length check on the result is
  // what refuses it.
  const auto vault_key = *derive_vault_key("correct horse", salt, 48128, 3, 1);
  const auto short_token = base::to_hex(*rns::crypto::token_encrypt(base::ByteVec(32, 7), vault_key));

  // Loading checks only form: version, kdf, salt, tokens and cost limits are judged at unlocking.
  // For example 4294967295 loads and is refused later, while 4294967296 no longer fits 32 bits and
  // fails at load. The two tokens are sealed separately, so damage to one leaves the other
  // readable, whereas a bad version, kdf or salt stops both. An absent phrase token gives "none"
  // even under version 2, so that test comes before the version check.
  const std::vector<Case> cases = {
      {"as written", same, keep, "correct horse", "ok", "ok", "phrase"},
      {"wrong passcode", same, keep, "correct horsE", "ok", "incorrect passcode or corrupt vault",
       "incorrect passcode or corrupt vault"},
      {"one token character changed", replace(v.token, flipped_token), keep, "correct horse", "ok",
       "incorrect passcode or corrupt vault", "phrase"},
      {"phrase token null", replace("\"" + *v.mnemonic_token + "\"", "null"), keep, "correct horse", "ok", "ok", "none"},
      {"phrase token absent, version 2", replace(",\n  \"mnemonic_token\": \"" + *v.mnemonic_token + "\"", ""),
       [](EncryptedVault& x) { x.version = 2; }, "correct horse", "ok", "invalid vault: unsupported version 2", "none"},
      {"version 2", replace("\"version\": 1", "\"version\": 2"), keep, "correct horse", "ok",
       "invalid vault: unsupported version 2", "invalid vault: unsupported version 2"},
      {"kdf in other case", replace("\"argon2id\"", "\"Argon2id\""), keep, "correct horse", "ok",
       "invalid vault: unsupported kdf Argon2id", "invalid vault: unsupported kdf Argon2id"},
      {"odd salt", replace(v.salt, v.salt.substr(1)), keep, "correct horse", "ok", "invalid vault: salt",
       "invalid vault: salt"},
      {"4-byte salt", replace(v.salt, v.salt.substr(0, 8)), keep, "correct horse", "ok",
       "key derivation failed: salt is too short", "key derivation failed: salt is too short"},
      {"token not hex", replace(v.token, "zz" + v.token.substr(2)), keep, "correct horse", "ok", "invalid vault: token",
       "phrase"},
      {"phrase token not hex", replace(*v.mnemonic_token, "0"), keep, "correct horse", "ok", "ok",
       "invalid vault: mnemonic_token"},
      {"upper-case hex", replace(v.token, [&] {
         std::string up = v.token;
         // The cast matters because toupper is undefined for negative char values. The case
         // expects success: digits are written in lower case but read in either.
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }()),
       keep, "correct horse", "ok", "ok", "phrase"},
      {"32-byte key", replace(v.token, short_token), keep, "correct horse", "ok", "invalid vault: decrypted key length",
       "phrase"},
      {"memory at the u32 limit", replace("48128", "4294967295"), keep, "correct horse", "ok",
       "invalid vault: unsupported kdf parameters", "invalid vault: unsupported kdf parameters"},
      {"passes at the u32 limit", replace("\"t_cost\": 3", "\"t_cost\": 4294967295"), keep, "correct horse", "ok",
       "invalid vault: unsupported kdf parameters", "-"},
      {"lanes at the u32 limit", replace("\"p_cost\": 1", "\"p_cost\": 4294967295"), keep, "correct horse", "ok",
       "invalid vault: unsupported kdf parameters", "-"},
      {"extra member", replace("{\n", "{\n  \"note\": {\"a\": [1, {\"b\": null}]},\n  \"x\": 5,\n"), keep,
       "correct horse", "ok", "ok", "phrase"},
      {"members reordered", [&](std::string) {
         // Leaves out mnemonic_token, hence "none" for the phrase, while order and line layout do
         // not matter.
         return "{\"token\": \"" + v.token + "\", \"salt\": \"" + v.salt +
                "\", \"p_cost\": 1, \"t_cost\": 3, \"m_cost\": 48128, \"kdf\": \"argon2id\", \"version\": 1}";
       },
       keep, "correct horse", "ok", "ok", "none"},
      {"repeated member", replace("\"t_cost\": 3,", "\"t_cost\": 3,\n  \"t_cost\": 3,"), keep, "", "invalid vault: duplicate field `t_cost`", "-", "-"},
      {"missing member", replace("  \"kdf\": \"argon2id\",\n", ""), keep, "", "invalid vault: missing field `kdf`", "-", "-"},
      {"eight-element array", [&](std::string) { return array_form; }, keep, "correct horse", "ok", "ok", "phrase"},
      {"seven-element array", [&](std::string) { return "[1, \"argon2id\", 48128, 3, 1, \"" + v.salt + "\", \"" + v.token + "\"]"; },
       keep, "", "invalid vault: invalid length 7, expected struct EncryptedVault with 8 elements", "-", "-"},
      {"nine-element array", [&](std::string) { return array_form.substr(0, array_form.size() - 1) + ", 1]"; }, keep,
       "", "invalid vault: trailing characters", "-", "-"},
      {"cost above u32", replace("48128", "4294967296"), keep, "", "invalid vault: invalid value: integer `4294967296`, expected u32", "-", "-"},
      {"negative cost", replace("48128", "-1"), keep, "", "invalid vault: invalid value: integer `-1`, expected u32", "-", "-"},
      {"cost as text", replace("48128", "\"48128\""), keep, "", "invalid vault: invalid type: string \"48128\", expected u32", "-", "-"},
      {"salt as number", replace("\"" + v.salt + "\"", "7"), keep, "", "invalid vault: invalid type: integer `7`, expected a string", "-", "-"},
      {"trailing white space", [](std::string s) { return s + " \n\t"; }, keep, "correct horse", "ok", "ok", "phrase"},
      {"trailing text", [](std::string s) { return s + " x"; }, keep, "", "invalid vault: ", "-", "-"},
      {"not an object", [](std::string) { return std::string("\"vault\""); }, keep, "",
       "invalid vault: invalid type: string \"vault\", expected struct EncryptedVault", "-", "-"},
      {"empty file", [](std::string) { return std::string(); }, keep, "", "invalid vault: ", "-", "-"},
  };

  base::TempDir dir("vault_cases");
  const fs::path path = dir / "identity.enc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.edit_text(text_of(v));
    // Goes through a real file, so load_vault's reading is tested along with the parser. One path
    // serves all cases and is overwritten each time.
    ASSERT_TRUE(base::write_private_file(path, base::as_span(text)));
    auto loaded = load_vault(path);
    if (std::string(c.load) != "ok") {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().message().starts_with(c.load)) << loaded.error().message();
      EXPECT_NE(loaded.error().message().find(" at line "), std::string::npos) << loaded.error().message();
      // Nothing was loaded, so there is nothing to unlock; such cases carry "-" in both later
      // columns.
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    c.edit_vault(*loaded);
    if (std::string(c.key) != "-") {
      auto key = decrypt_vault_key(c.passcode, *loaded);
      if (std::string(c.key) == "ok") {
        ASSERT_TRUE(key.has_value()) << key.error().message();
        // Compared as hexadecimal text, so a mismatch prints readable values.
        EXPECT_EQ(base::to_hex(*key), base::to_hex(test_key(1)));
      } else {
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().message(), c.key);
      }
    }
    if (std::string(c.phrase) != "-") {
      auto phrase = decrypt_vault_recovery_phrase(c.passcode, *loaded);
      if (std::string(c.phrase) == "phrase") {
        ASSERT_TRUE(phrase.has_value()) << phrase.error().message();
        EXPECT_EQ(phrase->value_or("<none>"), kPhrase);
      } else if (std::string(c.phrase) == "none") {
        ASSERT_TRUE(phrase.has_value()) << phrase.error().message();
        // Success with an empty optional: a vault without a phrase is not an error.
        EXPECT_FALSE(phrase->has_value());
      } else {
        ASSERT_FALSE(phrase.has_value());
        EXPECT_EQ(phrase.error().message(), c.phrase);
      }
    }
  }
}

TEST_F(VaultTest, EmptyPasscodeOpensOnlyWithTheEmptyPasscode) {
  auto opened = decrypt_vault_key("", *empty_passcode_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::to_hex(*opened), base::to_hex(test_key(1)));
  // The passcode of one NUL byte shows that its length counts. Read as a C string it would be
  // empty and would open this vault.
  for (const std::string& other : {std::string(" "), std::string(1, '\0'), std::string("correct horse")}) {
    auto refused = decrypt_vault_key(other, *empty_passcode_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, VaultError::Kind::IncorrectPasscode);
  }
  auto no_phrase = decrypt_vault_recovery_phrase("", *empty_passcode_);
  ASSERT_TRUE(no_phrase.has_value());
  EXPECT_FALSE(no_phrase->has_value());
}

TEST_F(VaultTest, WrittenVaultReadsBackAndIsOwnerOnly) {
  base::TempDir dir("vault_write");
  const fs::path path = dir / "identity.enc";
  // Plants a leftover under the older temporary name and makes it read-only. Removing a file needs
  // write permission on the folder, not on the file, so the write must still succeed and clear it.
  ASSERT_TRUE(base::write_private_file(dir / "identity.enc.tmp", base::as_span("stale")));
  ::chmod((dir / "identity.enc.tmp").c_str(), 0400);
  ASSERT_TRUE(write_vault(path, *with_phrase_).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(dir / "identity.enc.tmp"));
  EXPECT_EQ(read_text(path), text_of(*with_phrase_));
  auto loaded = load_vault(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, *with_phrase_);

  auto missing = load_vault(dir / "nothing.enc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, VaultError::Kind::Io);
  // The byte 0xff never occurs in UTF-8. The error kind is Io, which sets this apart from text
  // that decodes but does not parse.
  ASSERT_TRUE(base::write_private_file(path, base::ByteVec{'{', 0xff, '}'}));
  auto not_utf8 = load_vault(path);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind, VaultError::Kind::Io);
}

// Runs `body` in a child process and returns its exit status (or -signal).
int in_child(const std::function<int()>& body) {
  // Forking keeps resource limits and signal settings out of the test process. The child leaves by
  // _exit, so it runs no exit handlers and no remaining tests. Expectations that fail in the child
  // are not counted in the parent, so the body must report through its return value.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(VaultTest, FailedWriteLeavesTheOldVaultOpening) {
  base::TempDir dir("vault_fail");
  const fs::path path = dir / "identity.enc";
  ASSERT_TRUE(write_vault(path, *empty_passcode_).has_value());
  // The file-size limit makes the new file's write fail before anything is renamed.
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The key token alone has 256 digits, so the new text cannot fit in 100 bytes. With SIGXFSZ
    // ignored the write fails with EFBIG; by default the signal would end the child before
    // write_vault could return an error.
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_vault(path, *with_phrase_);
    // Only an Io error counts as 0; a success or another kind of error gives 1.
    return !written && written.error().kind == VaultError::Kind::Io ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(path), text_of(*empty_passcode_));
  auto loaded = load_vault(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(decrypt_vault_key("", *loaded).has_value());
  // The single entry is the old vault, so the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(VaultTest, KilledWriterLeavesTheOldOrTheNewVault) {
  base::TempDir dir("vault_kill");
  const fs::path path = dir / "identity.enc";
  const std::string old_text = text_of(*empty_passcode_), new_text = text_of(*with_phrase_);
  // The fixed seed repeats the same counts on each run, but the exact moment of the kill still
  // varies.
  std::mt19937 rng(71);
  for (int round = 0; round < 40; ++round) {
    // Each round starts from the vault without a phrase, whatever the last killed writer left.
    ASSERT_TRUE(write_vault(path, *empty_passcode_).has_value());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Runs until killed. Even turns write the vault with the phrase and odd turns the other, so
      // from the first turn on each write changes the content.
      for (int i = 0;; ++i) {
        const char mark = 'w';
        // The mark goes out before the write, so a parent that has read three marks knows two
        // writes are done and the third may be at any point. The child closed its read end, so if
        // the parent dies this fails and the loop ends.
        if (::write(pipe_fds[1], &mark, 1) != 1) ::_exit(2);
        (void)write_vault(path, i % 2 == 0 ? *with_phrase_ : *empty_passcode_);
      }
    }
    ::close(pipe_fds[1]);
    // Let the writer get through a random number of writes, then kill it wherever it is.
    const int writes = 1 + static_cast<int>(rng() % 6);
    char mark;
    // Waits for 1 to 6 marks. The parent has closed its own write end, so a child that ended early
    // gives a read of 0 and a failed assertion, not an endless wait.
    for (int i = 0; i < writes; ++i) ASSERT_EQ(::read(pipe_fds[0], &mark, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipe_fds[0]);
    // The child has been reaped, so nothing can change the file any more. Folder entries are not
    // counted here, because a killed process cannot clean up after itself.
    const std::string now = read_text(path);
    EXPECT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(load_vault(path).has_value());
  }
}

TEST_F(VaultTest, VerifiedReplacementKeepsTheOldVaultWhenTheCheckFails) {
  base::TempDir dir("vault_replace");
  const fs::path path = dir / "identity.enc";
  ASSERT_TRUE(write_vault(path, *with_phrase_).has_value());
  // The same key and phrase under another passcode, as in a passcode change.
  auto changed = create_vault("new passcode", test_key(1), kPhrase);
  ASSERT_TRUE(changed.has_value());

  // The new file holds the key but the caller expected another one: the check fails.
  auto refused = replace_vault_verified(path, *changed, "new passcode", test_key(2), kPhrase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid vault: vault verification failed");
  // A different phrase, or a passcode that does not open it, fails the same way.
  EXPECT_FALSE(replace_vault_verified(path, *changed, "new passcode", test_key(1), "other").has_value());
  // Expecting no phrase while the vault holds one is a mismatch too, so presence is compared as
  // well as text.
  EXPECT_FALSE(replace_vault_verified(path, *changed, "new passcode", test_key(1), std::nullopt).has_value());
  // Here unlocking itself fails, so its own error kind comes back in place of the verification
  // message.
  auto wrong = replace_vault_verified(path, *changed, "old", test_key(1), kPhrase);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, VaultError::Kind::IncorrectPasscode);
  auto old = load_vault(path);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, *with_phrase_);
  EXPECT_EQ(base::to_hex(*decrypt_vault_key("correct horse", *old)), base::to_hex(test_key(1)));
  // After four refusals the old vault is the only entry: the copies written for checking are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Passcode, key and phrase all match now, so the checked file takes the old one's place with the
  // same text and mode.
  ASSERT_TRUE(replace_vault_verified(path, *changed, "new passcode", test_key(1), kPhrase).has_value());
  EXPECT_EQ(read_text(path), text_of(*changed));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(VaultRandomSource, FailingSourceSealsNothing) {
  auto failing = [](std::span<uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("entropy pool unavailable"));
  };
  auto vault = create_vault("passcode", test_key(1), kPhrase, failing);
  ASSERT_FALSE(vault.has_value());
  // Two prefixes meet here: "vault io: " from the error kind and "random source: " from
  // create_vault, followed by the source's own text.
  EXPECT_EQ(vault.error().message(), "vault io: random source: entropy pool unavailable");
}

// Damaged files give a vault or an error; whatever loads and keeps the standard costs is
// unlocked too (a changed cost would only make that slower).
TEST_F(VaultTest, DamagedFilesNeverCrash) {
  const std::string text = text_of(*with_phrase_);
  const base::ByteVec bytes(text.begin(), text.end());
  // Cuts at each length short of the whole. The text ends in its closing brace with no line break
  // after it, so even the longest cut, one byte short, is incomplete and must be refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto parsed = parse_vault(std::string_view(text).substr(0, cut));
    EXPECT_FALSE(parsed.has_value()) << cut;
  }
  base::Mutator mutator(0x71, {bytes});
  int unlocked = 0;
  for (int i = 0; i < 3000; ++i) {
    const base::ByteVec mutant = mutator.next(1 + i % 3);
    auto loaded = parse_vault(std::string_view(reinterpret_cast<const char*>(mutant.data()), mutant.size()));
    // Parsing comes first, so all 3000 mutants reach the parser. Only six go on to unlocking, as
    // each may cost two derivations, one for the key and one for the phrase.
    if (!loaded || loaded->m_cost != 48128 || loaded->t_cost != 3 || loaded->p_cost != 1 || unlocked >= 6) continue;
    ++unlocked;
    auto key = decrypt_vault_key("correct horse", *loaded);
    // Damage may miss the key token, for instance by hitting the phrase token, so success is
    // allowed; a key that does come out must be the sealed one.
    if (key) {
      EXPECT_EQ(base::to_hex(*key), base::to_hex(test_key(1)));
    }
    (void)decrypt_vault_recovery_phrase("correct horse", *loaded);
  }
  // Large and odd inputs.
  for (const std::string& odd : std::vector<std::string>{std::string(65536, '['), std::string(65536, '{'), std::string("{\"salt\": \"\0\"}", 13),
                                 "{\"kdf\": \"\xff\"}", "[" + std::string(65536, ' ') + "]",
                                 "{\"token\": \"" + std::string(65536, 'a') + "\"}"}) {
    // The long runs of brackets must end in an error, not in exhausted stack. The salt text is
    // built with its length, 13, because a NUL inside the literal would otherwise cut it short.
    // The last input is well formed but lacks the other members.
    EXPECT_FALSE(parse_vault(odd).has_value());
  }
}

}  // namespace
}  // namespace corvanta::runtime::encrypted_vault_test
