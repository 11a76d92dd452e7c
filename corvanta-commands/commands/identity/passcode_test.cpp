/*
 * Checks the passcode commands against real folders on disk, comparing both the answers and the
 * exact set of files left after a success or a refusal. Most tests go through the command frame.
 * Those that need to watch or spoil the sealing call protect_identity_folder directly with their
 * own VaultMaker, which the commands give no way to pass. That maker runs in the middle of a
 * change, with the key in use and the mutex held, so the tests use it to seal wrong content, to
 * scan memory and to probe the lock.
 */
#include "corvanta-commands/commands/identity/passcode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/own_memory_testing.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"

namespace corvanta::commands::identity_passcode_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

json bad_request(const std::string& message) { return {{"code", "bad_request"}, {"message", message}}; }

// A null current reads as an absent one, which is the form of a first protection.
json set_args(const std::string& hash, const std::string& passcode, const json& current = nullptr) {
  return {{"args", {{"hash", hash}, {"passcode", passcode}, {"current", current}}}};
}
json remove_args(const std::string& hash, const std::string& passcode) {
  return {{"args", {{"hash", hash}, {"passcode", passcode}}}};
}
// The passcode is JSON and not a string, so that a case can pass null for none as well as an empty
// text.
json reveal_args(const std::string& hash, const json& passcode = nullptr) {
  return {{"args", {{"hash", hash}, {"passcode", passcode}}}};
}

// The vault text with one hexadecimal digit of its salt changed: no key it holds opens.
std::string flipped_salt_digit(std::string text) {
  // The searched text is 9 characters long, so 12 past its start is the fourth digit of the salt.
  const size_t at = text.find("\"salt\": \"") + 12;
  // A digit other than 0 becomes 0, and 0 becomes 1, so the text is sure to change and stays
  // hexadecimal. The vault can still be parsed but leads to a different key.
  text[at] = text[at] == '0' ? '1' : '0';
  return text;
}

// The names of the files in a folder, sorted because a directory is listed in no fixed order.
// Comparing the full list also catches a temporary file left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (!entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PasscodeCommandsTest : public testing::IdentityCommandTest {};

// Walks one identity through its whole round: sealed, resealed under a second passcode, opened
// back to plain files and loaded by the runtime. Each refusal on the way is followed by a check
// that the folder did not change.
TEST_F(PasscodeCommandsTest, ProtectChangeAndRemoveKeepTheSameIdentityAndPhrase) {
  const Made a = make_identity();
  const fs::path dir = folder(a.hash);

  // First protection: the vault alone, with the phrase inside.
  EXPECT_EQ(commands_.ok("set_identity_passcode", set_args(a.hash, "first pass").dump()), (json{{"ok", true}}));
  // The plain key and the seed file are both gone, and no temporary file stayed.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.enc"});
  auto vault = runtime::load_vault(dir / "identity.enc");
  ASSERT_TRUE(vault.has_value());
  // The phrase from the seed file moved into the vault; without this its removal would have lost
  // it.
  EXPECT_TRUE(vault->mnemonic_token.has_value());
  EXPECT_EQ(vault->m_cost, runtime::kVaultMemoryCost);

  // A change needs the current passcode; a wrong one leaves the vault as it was.
  const std::string sealed = read_text(dir / "identity.enc");
  // No current passcode given: refused before the vault is opened, hence a different message from
  // the wrong one below.
  EXPECT_EQ(commands_.refused("set_identity_passcode", set_args(a.hash, "second pass").dump()),
            bad_request("invalid vault: current passcode required to change"));
  // Differs from the right passcode in one capital letter.
  EXPECT_EQ(commands_.refused("set_identity_passcode", set_args(a.hash, "second pass", "First pass").dump()),
            bad_request("incorrect passcode or corrupt vault"));
  // Compared byte for byte, so even a reseal of the same content would be noticed.
  EXPECT_EQ(read_text(dir / "identity.enc"), sealed);
  EXPECT_EQ(commands_.ok("set_identity_passcode", set_args(a.hash, "second pass", "first pass").dump()),
            (json{{"ok", true}}));
  EXPECT_NE(read_text(dir / "identity.enc"), sealed) << "a new salt";
  // The phrase has now been sealed twice and must still be the one the identity was made with.
  EXPECT_EQ(commands_.ok("reveal_identity_mnemonic", reveal_args(a.hash, "second pass").dump()),
            (json{{"mnemonic", a.phrase}}));

  // Removal with a wrong passcode writes nothing; with the right one the plain files come back.
  EXPECT_EQ(commands_.refused("remove_identity_passcode", remove_args(a.hash, "first pass").dump()),
            bad_request("incorrect passcode or corrupt vault"));
  EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.enc"});
  EXPECT_EQ(commands_.ok("remove_identity_passcode", remove_args(a.hash, "second pass").dump()), (json{{"ok", true}}));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"identity", "identity.seed"}));
  EXPECT_EQ(read_text(dir / "identity.seed"), a.phrase);
  // Masked to the permission bits, this is read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(fs::status(dir / "identity").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The folder is plain again, so a second removal finds no vault, even with the passcode that was
  // right a moment ago.
  EXPECT_EQ(commands_.refused("remove_identity_passcode", remove_args(a.hash, "second pass").dump()),
            bad_request("invalid vault: identity is not passcode-protected"));

  // The next start opens the same identity from the plain file.
  ASSERT_TRUE(fx_.load_identity().has_value());
  // Proves that the key came through both seals unchanged, since the hash is that of the first
  // identity.
  EXPECT_EQ(session_hash(), a.hash);
}

// The limits are 6 and 128 bytes, both included. The cases sit on either side of them, and the
// last shows that letters of two bytes count double.
TEST_F(PasscodeCommandsTest, PasscodeLengthsAreCountedInBytes) {
  const Made a = make_identity();
  const json too_short_or_long = bad_request("PIN must be at least 6 characters");
  struct Case {
    std::string passcode;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"12345", false},
      {std::string(129, 'p'), false},
      {std::string(65536, 'p'), false},
      {"", false},
      {"123456", true},
      {std::string(128, 'q'), true},
      {"\u00e9\u00e9\u00e9", true},  // three characters, six bytes
  };
  // The passcode the vault has now. Each accepted case reseals the same folder, so the next must
  // give the previous one as current; the refused cases come first, while there is no vault yet.
  std::optional<std::string> current;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passcode.substr(0, 20));
    const json args = set_args(a.hash, c.passcode, current ? json(*current) : json(nullptr));
    if (c.accepted) {
      EXPECT_EQ(commands_.ok("set_identity_passcode", args.dump()), (json{{"ok", true}}));
      current = c.passcode;
    } else {
      EXPECT_EQ(commands_.refused("set_identity_passcode", args.dump()), too_short_or_long);
    }
  }
  // Opens with the last accepted passcode, the three two-byte letters, after three seals in a row.
  EXPECT_EQ(commands_.ok("reveal_identity_mnemonic", reveal_args(a.hash, *current).dump()),
            (json{{"mnemonic", a.phrase}}));
}

// Five folders, each in a different state, show which file decides the answer: the hardware file
// first, then the vault, then the plain seed.
TEST_F(PasscodeCommandsTest, RevealAnswersByTheFilesOfTheFolder) {
  const Made plain = make_identity();
  const Made sealed = make_identity();
  const Made unsealed_phrase = make_identity();
  const Made bare = make_identity();
  const Made hardware = make_identity();
  ASSERT_TRUE(commands_.ok("set_identity_passcode", set_args(sealed.hash, "passcode").dump()).is_object());
  // Removed before sealing, so the vault is made without a phrase. Removing it afterwards would
  // test nothing, as sealing takes the file away itself.
  fs::remove(folder(unsealed_phrase.hash) / "identity.seed");
  ASSERT_TRUE(commands_.ok("set_identity_passcode", set_args(unsealed_phrase.hash, "passcode").dump()).is_object());
  // Left plain and without a seed, so there is neither a vault nor a phrase to read.
  fs::remove(folder(bare.hash) / "identity.seed");
  // The plain key and seed stay beside this file, and the phrase must still be refused.
  write_text(folder(hardware.hash) / "identity.hwid", "serial = 7\n");
  // Blank space around the phrase must not appear in the answer.
  write_text(folder(plain.hash) / "identity.seed", "\n  " + plain.phrase + " \t\n");

  struct Case {
    std::string hash;
    json passcode;
    json answer;  // {"mnemonic"} or the refusal
  };
  // A null passcode and an empty one get different refusals on the sealed folder. On the plain
  // folder a passcode is not needed, and one that is given makes no difference.
  const std::vector<Case> cases = {
      {hardware.hash, "passcode", bad_request("invalid vault: hardware identity has no stored recovery phrase")},
      {unsealed_phrase.hash, "passcode", bad_request("invalid vault: no recovery phrase stored for this identity")},
      {sealed.hash, nullptr, bad_request("invalid vault: passcode required")},
      {sealed.hash, "", bad_request("incorrect passcode or corrupt vault")},
      {sealed.hash, "wrong one", bad_request("incorrect passcode or corrupt vault")},
      {sealed.hash, "passcode", {{"mnemonic", sealed.phrase}}},
      {bare.hash, nullptr, bad_request("invalid vault: no recovery phrase stored for this identity")},
      {plain.hash, "ignored", {{"mnemonic", plain.phrase}}},
      {testing::upper(plain.hash), nullptr, {{"mnemonic", plain.phrase}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash + " " + c.passcode.dump());
    const Answer answer = commands_.call("reveal_identity_mnemonic", reveal_args(c.hash, c.passcode).dump());
    // A refusal has just a code and a message, so the presence of "mnemonic" tells which outcome
    // the case expects.
    EXPECT_EQ(answer.resolved, c.answer.contains("mnemonic"));
    EXPECT_EQ(json::parse(answer.json), c.answer);
  }
}

// Two grounds for refusal that come before any writing: a hardware folder and a hash of the wrong
// form.
TEST_F(PasscodeCommandsTest, AHardwareFolderAndMalformedHashesAreRefusedWithoutTouchingFiles) {
  const Made a = make_identity();
  const fs::path dir = folder(a.hash);
  write_text(dir / "identity.hwid", "serial = 7\n");
  const std::string key = read_text(dir / "identity");
  EXPECT_EQ(commands_.refused("set_identity_passcode", set_args(a.hash, "passcode").dump()),
            bad_request("invalid vault: hardware identity is unlocked with its PIN, not a passcode"));
  // Removal is refused for another reason than protection: it looks for a vault and finds none.
  EXPECT_EQ(commands_.refused("remove_identity_passcode", remove_args(a.hash, "passcode").dump()),
            bad_request("invalid vault: identity is not passcode-protected"));
  EXPECT_EQ(commands_.refused("reveal_identity_mnemonic", reveal_args(a.hash).dump()),
            bad_request("invalid vault: hardware identity has no stored recovery phrase"));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"identity", "identity.hwid", "identity.seed"}));
  EXPECT_EQ(read_text(dir / "identity"), key);

  // With this file gone the folder could be protected, so from here on a refusal can come only
  // from the hash.
  fs::remove(dir / "identity.hwid");
  for (const auto& hash : testing::malformed_hashes()) {
    SCOPED_TRACE(hash.substr(0, 40));
    for (const auto& [name, args] : {std::pair{"set_identity_passcode", set_args(hash, "passcode")},
                                     std::pair{"remove_identity_passcode", remove_args(hash, "passcode")},
                                     std::pair{"reveal_identity_mnemonic", reveal_args(hash)}}) {
      EXPECT_EQ(commands_.refused(name, args.dump()), bad_request("Invalid hash")) << name;
    }
  }
  // None of the malformed hashes reached the one real folder.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"identity", "identity.seed"}));

  // The same hash in capitals names the same folder.
  EXPECT_EQ(commands_.ok("set_identity_passcode", set_args(testing::upper(a.hash), "passcode").dump()),
            (json{{"ok", true}}));
  EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.enc"});
  // The hash was brought to one spelling before the path was built, so no second folder appeared.
  EXPECT_FALSE(fs::exists(folder(testing::upper(a.hash))));
}

// Damages first the plain key file and then the vault. Each command must refuse and leave the
// damaged file exactly as it found it, with nothing added beside it.
TEST_F(PasscodeCommandsTest, CutOrMutatedKeyFilesAreRefusedWithNothingHalfWritten) {
  const Made a = make_identity();
  const fs::path dir = folder(a.hash);
  const std::string key = read_text(dir / "identity");
  struct Case {
    std::string content;
    std::string message_start;
  };
  // The key file holds 64 bytes, so these are one short, empty and one too long.
  const std::vector<Case> keys = {
      {key.substr(0, 63), "invalid vault: read identity: "},
      {"", "invalid vault: read identity: "},
      {key + "x", "invalid vault: read identity: "},
  };
  for (const auto& c : keys) {
    write_text(dir / "identity", c.content);
    const json refusal = commands_.refused("set_identity_passcode", set_args(a.hash, "passcode").dump());
    EXPECT_EQ(refusal["code"], "bad_request");
    EXPECT_TRUE(refusal["message"].get<std::string>().starts_with(c.message_start)) << refusal;
    // The plain files remain and no vault was begun.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"identity", "identity.seed"}));
  }
  // The seed file is still there, but a phrase without the key does not count as an identity.
  fs::remove(dir / "identity");
  EXPECT_EQ(commands_.refused("set_identity_passcode", set_args(a.hash, "passcode").dump()),
            bad_request("invalid vault: identity not found"));

  // A vault cut short or changed opens to nothing and writes nothing.
  write_text(dir / "identity", key);
  ASSERT_TRUE(commands_.ok("set_identity_passcode", set_args(a.hash, "passcode").dump()).is_object());
  const std::string sealed = read_text(dir / "identity.enc");
  // In order: half of the text, a salt that leads to another key, one number swapped for a much
  // larger one, and bytes that are not UTF-8.
  const std::vector<std::string> vaults = {
      sealed.substr(0, sealed.size() / 2),
      flipped_salt_digit(sealed),
      std::string(sealed).replace(sealed.find("48128"), 5, "99999999"),
      "\xff\xfe",
  };
  for (const auto& text : vaults) {
    write_text(dir / "identity.enc", text);
    // All three are given the right passcode, so the refusal must come from the state of the file.
    for (const auto& [name, args] : {std::pair{"remove_identity_passcode", remove_args(a.hash, "passcode")},
                                     std::pair{"reveal_identity_mnemonic", reveal_args(a.hash, "passcode")},
                                     std::pair{"set_identity_passcode", set_args(a.hash, "another", "passcode")}}) {
      const json refusal = commands_.refused(name, args.dump());
      EXPECT_EQ(refusal["code"], "bad_request") << name;
      EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.enc"}) << name;
      EXPECT_EQ(read_text(dir / "identity.enc"), text) << name;
    }
  }
}

// A maker that seals the wrong content stands in for a bad write. The result is a well-formed
// vault that opens with its passcode, so only comparing the key and phrase inside it with the
// originals can catch it.
TEST_F(PasscodeCommandsTest, AVaultThatDoesNotVerifyIsNeverPutInPlace) {
  const Made a = make_identity();
  const fs::path dir = folder(a.hash);
  const std::string key = read_text(dir / "identity");
  // Seals another key than the one it is given.
  const VaultMaker wrong_key = [](std::string_view passcode, std::span<const uint8_t, 64> private_key,
                                  std::optional<std::string_view> phrase) {
    std::array<uint8_t, 64> other{};
    std::copy(private_key.begin(), private_key.end(), other.begin());
    // One flipped bit in the first byte: the length stays right and nothing but the content
    // differs.
    other[0] ^= 1;
    return runtime::create_vault(passcode, other, phrase);
  };
  // Seals the right key but drops the phrase, so a check of the key alone would let it through.
  const VaultMaker no_phrase = [](std::string_view passcode, std::span<const uint8_t, 64> private_key,
                                  std::optional<std::string_view>) {
    return runtime::create_vault(passcode, private_key, std::nullopt);
  };
  // First on a plain folder: the vault must not appear, and the plain files must not be removed.
  for (const auto* maker : {&wrong_key, &no_phrase}) {
    auto refused = protect_identity_folder(dir, "passcode", std::nullopt, *maker);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid vault: vault verification failed");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"identity", "identity.seed"}));
    EXPECT_EQ(read_text(dir / "identity"), key);
  }

  // Then on a folder that is already sealed, where the old vault is the sole copy and must survive
  // untouched.
  ASSERT_TRUE(protect_identity_folder(dir, "old passcode", std::nullopt).has_value());
  const std::string sealed = read_text(dir / "identity.enc");
  for (const auto* maker : {&wrong_key, &no_phrase}) {
    auto refused = protect_identity_folder(dir, "new passcode", "old passcode", *maker);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid vault: vault verification failed");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.enc"});
    EXPECT_EQ(read_text(dir / "identity.enc"), sealed);
  }
  // The old passcode still opens the old vault, phrase included.
  EXPECT_EQ(commands_.ok("reveal_identity_mnemonic", reveal_args(a.hash, "old passcode").dump()),
            (json{{"mnemonic", a.phrase}}));
}

// Scans the whole process for the private key and the passcode: inside the change the key is in
// use; once it returned, neither is left anywhere. The key is one no other part of the test
// process ever held.
TEST_F(PasscodeCommandsTest, TheKeyAndPasscodeAreWipedOnceAChangeReturns) {
  // Built by hand and not with make_identity, so no other part of the fixture has handled this
  // key. It has no seed file, so the vault is sealed without a phrase.
  const fs::path dir = fx_.data_dir() / "loose identity";
  fs::create_directories(dir);
  const base::testing::Needle key("0123456789abcdef: a private key of 64 bytes, never held before!!");
  {
    // The readable copy lives in this block alone and is wiped before the first scan.
    std::string bytes = key.reveal();
    ASSERT_EQ(bytes.size(), 64u);
    ASSERT_TRUE(base::write_private_file(dir / "identity", base::as_span(bytes)));
    base::secure_zero(bytes);
  }
  const base::testing::Needle passcode("a passcode long enough to be scanned 0b9d4e");
  // The starting point: if the setup itself had left a copy, the zero counts below could not be
  // reached for a reason unrelated to the change.
  ASSERT_EQ(base::testing::copies_in_own_memory(key), 0u);
  size_t keys_inside = 0;
  // Scans from inside the change, between reading the key and sealing it. Finding the key here
  // shows that the scan can see it at all, which gives the later zeros their meaning.
  const VaultMaker watching = [&](std::string_view given, std::span<const uint8_t, 64> private_key,
                                  std::optional<std::string_view> phrase) {
    keys_inside = base::testing::copies_in_own_memory(key);
    return runtime::create_vault(given, private_key, phrase);
  };
  // The second round opens the vault made by the first, so wiping is checked for a key read from a
  // file and for one decrypted from a vault.
  for (int round = 0; round < 2; ++round) {  // sealing the plain key, then changing the passcode
    // Revealed anew in each round, because the test wipes its own copies at the end of it.
    std::string given = passcode.reveal();
    std::optional<std::string> current;
    if (round == 1) current = passcode.reveal();
    std::optional<std::string_view> current_view;
    if (current) current_view = *current;
    ASSERT_TRUE(protect_identity_folder(dir, given, current_view, watching).has_value()) << round;
    // These belong to the test, not to the change. They must go before the scan, or it would count
    // them.
    base::secure_zero(given);
    if (current) base::secure_zero(*current);
    // At least one and not exactly one, as the change may hold the key in more than one buffer
    // while it works.
    EXPECT_GE(keys_inside, 1u) << round;
    EXPECT_EQ(base::testing::copies_in_own_memory(key), 0u) << round;
    EXPECT_EQ(base::testing::copies_in_own_memory(passcode), 0u) << round;
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.enc"});
}

// Two threads change the same vault from the same old passcode. The mutex makes one finish first,
// and the other then finds that its current passcode no longer opens the vault.
TEST_F(PasscodeCommandsTest, TwoChangesAtOnceTakeTurns) {
  const Made a = make_identity();
  const fs::path dir = folder(a.hash);
  ASSERT_TRUE(protect_identity_folder(dir, "old passcode", std::nullopt).has_value());
  // While one change seals its vault, no other may start.
  std::atomic<int> held_by_other{0};
  // Runs while the calling thread holds the mutex, so it is the place to ask whether another
  // change could start.
  const VaultMaker checking = [&](std::string_view passcode, std::span<const uint8_t, 64> private_key,
                                  std::optional<std::string_view> phrase) {
    // Tried from a thread of its own, since trying a std::mutex that the same thread already holds
    // is undefined.
    auto other = std::async(std::launch::async, [] {
      const bool free = protection_change_mutex().try_lock();
      // Given back at once when it was free, so a failed check shows up as a count and not as a
      // deadlock.
      if (free) protection_change_mutex().unlock();
      return free;
    });
    // Waits for the probe, so that it ends while this change still holds the mutex.
    if (other.get()) ++held_by_other;
    return runtime::create_vault(passcode, private_key, phrase);
  };
  // Each thread writes its own result. The jthreads join at the end of the block, so both can be
  // read after it without a lock.
  std::expected<void, runtime::VaultError> first, second;
  {
    std::jthread one([&] { first = protect_identity_folder(dir, "passcode one", "old passcode", checking); });
    std::jthread two([&] { second = protect_identity_folder(dir, "passcode two", "old passcode", checking); });
  }
  EXPECT_EQ(held_by_other.load(), 0) << "a change ran while another sealed";
  // Exactly one must succeed, but which one depends on the threads, so the checks below go by the
  // winner and not by a fixed name.
  ASSERT_NE(first.has_value(), second.has_value()) << "the later one finds the passcode changed";
  const std::string winner = first ? "passcode one" : "passcode two";
  // The loser fails while opening the vault, before its maker is called, and so writes nothing.
  EXPECT_EQ((first ? second : first).error().message(), "incorrect passcode or corrupt vault");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.enc"});
  // The vault in place is the winner's, complete with the phrase.
  EXPECT_EQ(commands_.ok("reveal_identity_mnemonic", reveal_args(a.hash, winner).dump()),
            (json{{"mnemonic", a.phrase}}));
}

}  // namespace
}  // namespace corvanta::commands::identity_passcode_test
