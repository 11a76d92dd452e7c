/*
 * Runs the creation commands on a runtime fixture and checks their answers against the database
 * rows and the files on disk. The fixture's phrase source fills its bytes from a counter, so a
 * test can foresee a phrase, make it again or prove that none was made. Refusals come in two
 * shapes, a plain string from the frame and a code with a message from the command, and the tests
 * tell them apart. The last test calls the import decoder directly, without a fixture.
 */
#include "corvanta-commands/commands/identity/creation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/identity/import_decoding.hpp"
#include "corvanta-commands/commands/identity/log_target.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/seed_phrase_service.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::identity_creation_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A valid phrase whose entropy is all zero bits: "abandon" is word 0 of the list, and the last
// word, "about", is word 3 because its low four bits hold the checksum.
constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr const char* kInvalidPhrase = "Invalid recovery phrase \u2014 expected 12 valid BIP-39 words";

// Read as bytes, so line breaks compare exactly as written. A missing file reads as empty text and
// so fails a comparison with a phrase.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t word_count(const std::string& phrase) {
  std::istringstream in(phrase);
  size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Each test gets its own data folder and database, and a counter that starts at zero.
class IdentityCreationTest : public ::testing::Test {
 protected:
  // The hooks keep only a pointer to seeds_, set under their mutex before any command runs.
  IdentityCreationTest() {
    std::lock_guard lock(fx_.state().start_hooks.mutex);
    fx_.state().start_hooks.value.seed_phrases = &seeds_;
  }
  fs::path folder(const std::string& hash) { return fx_.data_dir() / ".corvanta" / "identities" / hash; }
  // A missing row becomes JSON null, so a lookup in it compares unequal to the expected text.
  json row(const std::string& hash) { return db::get_identity(fx_.db(), hash).value_or(json()); }
  std::optional<std::string> active_hash() {
    auto active = db::get_active_identity(fx_.db());
    return active ? std::optional<std::string>((*active)["hash"]) : std::nullopt;
  }
  // The default nickname goes out as an explicit null, which the command takes as no nickname.
  static json restore_args(const std::string& phrase, const json& nickname = nullptr) {
    return json{{"args", {{"phrase", phrase}, {"nickname", nickname}}}};
  }

  // Counts the requests for random bytes. Setting it back to 0 makes the next phrase the first one
  // again.
  std::atomic<int> generated_{0};
  runtime::Bip39SeedPhraseService seeds_{[this](std::span<uint8_t> out) -> std::expected<void, std::string> {
    // Distinct, known phrases: the n-th has n in every byte.
    const int n = ++generated_;
    // The first phrase comes from bytes of 0x01, the second from 0x02, so their identities differ.
    for (auto& b : out) b = static_cast<uint8_t>(n);
    return {};
  }};
  // Declared after seeds_ and so destroyed before it, which keeps the hooks' pointer valid for the
  // fixture's whole life. The caller below takes fx_ and must follow it.
  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, identity_creation_commands()};
};

TEST_F(IdentityCreationTest, TheFirstIdentityIsActivatedLaterOnesAreNot) {
  // Puts a running session in place under a hash that neither new identity has, so that a change
  // to it would show at the end.
  fx_.install_manager("ffeeddccbbaa99887766554433221100", "00112233445566778899aabbccddeeff");
  const json first = commands_.ok("api_create_identity", R"({"args": {}})");
  ASSERT_TRUE(first.is_object());
  const std::string hash = first["hash"];
  EXPECT_EQ(first["activated"], true);
  EXPECT_EQ(first["format"], "raw-private-key");
  // The entries are activated, format, hash, lxmf_hash and mnemonic.
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(word_count(first["mnemonic"]), 12u);
  EXPECT_EQ(read(folder(hash) / "identity.seed"), first["mnemonic"]);
  EXPECT_EQ(fs::file_size(folder(hash) / "identity"), 64u);
  EXPECT_TRUE(fs::is_directory(folder(hash) / "lxmf"));
  EXPECT_EQ(active_hash(), hash);
  EXPECT_EQ(row(hash)["nickname"], "");
  // With no nickname the row keeps an empty one, and the display name falls back to a default made
  // from the LXMF hash.
  EXPECT_EQ(row(hash)["display_name"], runtime::default_identity_display_name(first["lxmf_hash"].get<std::string>()));

  // In the raw string the escape reaches the JSON parser, which yields a real NUL character.
  // Cleaning drops it along with the blanks around the name.
  const json second = commands_.ok("api_create_identity", R"({"args": {"nickname": " Work\u0000 "}})");
  EXPECT_EQ(second["activated"], false);
  EXPECT_NE(second["mnemonic"], first["mnemonic"]);
  EXPECT_EQ(active_hash(), hash) << "the active row stays";
  EXPECT_EQ(row(second["hash"])["nickname"], "Work");
  EXPECT_EQ(row(second["hash"])["display_name"], "Work");

  // The running session and the interface are left alone.
  std::lock_guard lock(fx_.state().lxmf.mutex);
  EXPECT_EQ(fx_.state().lxmf.value->identity_hash_hex, "ffeeddccbbaa99887766554433221100");
  EXPECT_TRUE(fx_.emitter().events().empty());
}

TEST_F(IdentityCreationTest, NicknamesAreCleanedAndALongOneIsRefusedBeforeAnyPhrase) {
  const json too_long = {{"code", "bad_request"}, {"message", "Display name must be 128 UTF-8 bytes or less"}};
  struct Case {
    std::string args;
    std::optional<std::string> nickname;  // stored; nothing: refused
    json refusal = nullptr;               // null: by the frame
  };
  // An array gives the fields by position, so [] and [null] both mean no nickname. The length
  // limit counts bytes: 64 two-byte letters make exactly 128 and pass, 129 letters "a" do not.
  // Control characters other than NUL are kept, and the literal for that case is split because "B"
  // would be read as a further hex digit of \x01.
  const std::vector<Case> cases = {
      {R"({"args": {}})", ""},
      {R"({"args": {"nickname": null}})", ""},
      {R"({"args": []})", ""},
      {R"({"args": [null]})", ""},
      {R"({"args": {"nickname": " \t\u3000 "}})", ""},
      {R"({"args": {"nickname": "\u0000 Ana \u0000"}})", "Ana"},
      {R"({"args": ["\u0001Bo\u001f"]})", "\x01" "Bo\x1f"},
      {R"({"args": {"nickname": ")" + repeat("\u00e9", 64) + "\"}}", repeat("\u00e9", 64)},
      {R"({"args": {"nickname": ")" + repeat("a", 129) + "\"}}", std::nullopt, too_long},
      {R"({"args": {"nickname": ")" + repeat("b", 65536) + "\"}}", std::nullopt, too_long},
      {R"({"args": ["a", "b"]})", std::nullopt},
      {R"({"args": {"nickname": 5}})", std::nullopt},
      {R"({"args": "name"})", std::nullopt},
      {R"({"args": {"nickname": "\xff"}})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, or the 65536-byte name would fill the trace.
    SCOPED_TRACE(c.args.substr(0, 60));
    // Taken anew for each case, since the accepted cases move the counter on.
    const int generated_before = generated_;
    if (c.nickname) {
      const json made = commands_.ok("api_create_identity", c.args);
      ASSERT_TRUE(made.contains("hash"));
      const json stored = row(made["hash"]);
      EXPECT_EQ(stored["nickname"], *c.nickname);
      EXPECT_EQ(stored["display_name"], c.nickname->empty() ? runtime::default_identity_display_name(
                                                                  made["lxmf_hash"].get<std::string>())
                                                            : *c.nickname);
    } else {
      // Wrongly shaped arguments are refused with a string that names the command; a name that is
      // too long is refused by the command with a code and a message.
      const json refusal = commands_.refused("api_create_identity", c.args);
      if (c.refusal.is_null()) {
        ASSERT_TRUE(refusal.is_string()) << refusal;
        EXPECT_TRUE(refusal.get<std::string>().starts_with("invalid args `args` for command `api_create_identity`"));
      } else {
        EXPECT_EQ(refusal, c.refusal);
      }
      // For the long names this pins the order in api_create_identity: the nickname is checked
      // before the phrase source is called.
      EXPECT_EQ(generated_, generated_before) << "no phrase was made";
    }
  }
}

TEST_F(IdentityCreationTest, RestoreTrimsAndSplitsAnyWhiteSpaceAndRefusesWhatIsNotTwelveValidWords) {
  // The blanks and line breaks outside the words are trimmed, so the phrase file below equals
  // kPhrase exactly.
  const json made = commands_.ok("restore_seed_identity", restore_args(std::string("\n  ") + kPhrase + " \r\n").dump());
  ASSERT_TRUE(made.is_object());
  EXPECT_EQ(made["activated"], true);
  EXPECT_EQ(made["format"], "raw-private-key");
  // Only a newly made phrase is sent back; here the caller already has it.
  EXPECT_FALSE(made.contains("mnemonic"));
  EXPECT_EQ(read(folder(made["hash"]) / "identity.seed"), kPhrase);

  // The same words with runs of blanks and line breaks, on another data folder.
  harness::RuntimeFixture other;
  // A second data folder is needed because restoring the same words in the first would be a
  // conflict.
  testing::CommandCaller other_commands(other, identity_creation_commands());
  std::string spaced = kPhrase;
  // The inserted text is four characters long and itself holds blanks, so the search resumes after
  // it. The first blank is at 7 and the next search starts at 11; resuming any earlier would find
  // an inserted blank and never end.
  for (size_t at = spaced.find(' '); at != std::string::npos; at = spaced.find(' ', at + 4)) spaced.replace(at, 1, " \n\t ");
  const json again = other_commands.ok("restore_seed_identity", restore_args(spaced, "Ana").dump());
  // White space between the words does not change the key, so both hashes agree.
  EXPECT_EQ(again["hash"], made["hash"]);
  EXPECT_EQ(again["lxmf_hash"], made["lxmf_hash"]);
  EXPECT_EQ(read(other.data_dir() / ".corvanta" / "identities" / again["hash"].get<std::string>() / "identity.seed"),
            spaced) << "kept as typed";

  // Dropping the first word leaves eleven valid ones, so only the count is wrong.
  const std::string eleven = std::string(kPhrase).substr(std::string(kPhrase).find(' ') + 1);
  // Eleven words, thirteen words, a word outside the list, a bad checksum, nothing, a very long
  // text, and a control character that joins two words because it is not white space. Twelve times
  // "abandon" fails since its checksum bits are 0 where this entropy needs 3.
  const std::vector<std::string> refused = {
      eleven,
      std::string("abandon ") + kPhrase,
      std::string(kPhrase).replace(0, 7, "corvanta"),
      repeat("abandon ", 12),  // checksum
      "",
      repeat("about ", 13000),
      std::string(kPhrase).replace(7, 1, "\x01"),
  };
  for (const auto& phrase : refused) {
    SCOPED_TRACE(phrase.substr(0, 60));
    EXPECT_EQ(commands_.refused("restore_seed_identity", restore_args(phrase).dump()),
              (json{{"code", "bad_request"}, {"message", kInvalidPhrase}}));
  }
  // The phrase is required, so {} and [null] are refused here although api_create_identity accepts
  // both.
  for (const std::string& args : {std::string(R"({"args": {"phrase": "\ud800"}})"), std::string(R"({"args": {}})"),
                                 std::string(R"({"args": [null]})"), std::string(R"({"args": [1]})")}) {
    const json refusal = commands_.refused("restore_seed_identity", args);
    ASSERT_TRUE(refusal.is_string()) << args;
    EXPECT_TRUE(refusal.get<std::string>().starts_with("invalid args `args` for command `restore_seed_identity`"));
  }
  // The one row is from the first restore: none of the refusals stored anything.
  EXPECT_EQ(db::list_identities(fx_.db()).size(), 1u);
}

TEST_F(IdentityCreationTest, AStoredIdentityIsAConflictAndALeftoverKeyFileRefusesTheStore) {
  const json made = commands_.ok("restore_seed_identity", restore_args(kPhrase).dump());
  const std::string hash = made["hash"];
  // Removed so that a phrase file written by the refused restore would be noticed.
  fs::remove(folder(hash) / "identity.seed");
  EXPECT_EQ(commands_.refused("restore_seed_identity", restore_args(kPhrase, "Twice").dump()),
            (json{{"code", "conflict"}, {"message", "Identity already exists"}}));
  EXPECT_FALSE(fs::exists(folder(hash) / "identity.seed")) << "no phrase file for a refused restore";
  // Still empty and not "Twice": the refused restore did not rename the stored identity.
  EXPECT_EQ(row(hash)["nickname"], "");

  // A key file without its row: the duplicate check passes, the store refuses.
  fx_.exec("DELETE FROM identities");
  // The message is the same as above but the code is bad_request, which shows that the store
  // refused and not the duplicate check.
  EXPECT_EQ(commands_.refused("restore_seed_identity", restore_args(kPhrase).dump()),
            (json{{"code", "bad_request"}, {"message", "Identity already exists"}}));
  EXPECT_EQ(db::get_identity(fx_.db(), hash), std::nullopt);
}

TEST_F(IdentityCreationTest, APhraseFileThatCannotBeWrittenOnlyWarns) {
  // Lets the warning through to the capture, which counts over the whole test.
  base::log::ScopedLevel level(kIdentityLogTarget, base::log::Level::info);
  base::log::Capture capture;
  // The phrase of the first generated key, known before the command runs.
  auto first = runtime::generate_recovery_phrase(seeds_);
  ASSERT_TRUE(first.has_value());
  // Generating the phrase above used up number 1. Going back to 0 lets api_create_identity draw
  // the same bytes and reach the same identity.
  generated_ = 0;
  // Run only to learn the hash, and with it the folder that has to be prepared.
  const json probe = commands_.ok("restore_seed_identity", restore_args(first->phrase).dump());
  const std::string hash = probe["hash"];
  // Both traces must go: a leftover row would answer conflict, and a leftover key file would make
  // the store refuse.
  fs::remove_all(folder(hash));
  fx_.exec("DELETE FROM identities");
  fs::create_directories(folder(hash) / "identity.seed");  // a folder where the file goes

  const json made = commands_.ok("api_create_identity", R"({"args": {"nickname": "Ana"}})");
  // The same hash proves that the command wrote into the prepared folder, so the blocked phrase
  // file was really met.
  EXPECT_EQ(made["hash"], hash);
  EXPECT_EQ(made["mnemonic"], first->phrase);
  EXPECT_EQ(capture.count("could not store recovery-phrase sidecar"), 1u);
  EXPECT_TRUE(fs::is_directory(folder(hash) / "identity.seed"));

  // Cleared and blocked again, so that restoring the phrase meets the same obstacle.
  fs::remove_all(folder(hash));
  fx_.exec("DELETE FROM identities");
  fs::create_directories(folder(hash) / "identity.seed");
  EXPECT_EQ(commands_.ok("restore_seed_identity", restore_args(first->phrase).dump())["hash"], hash);
  // One warning from each command, as both write the phrase through the same function.
  EXPECT_EQ(capture.count("could not store recovery-phrase sidecar"), 2u);
}

// Length alone decides for a raw key: 64 letters "a" are accepted and come back unchanged.
TEST(DecodeIdentityImport, SixtyFourBytesOfAnythingAreARawKey) {
  const std::string text(64, 'a');
  auto raw = decode_identity_import(base::as_span(text), std::nullopt);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->format, "raw-private-key");
  EXPECT_EQ(raw->phrase, std::nullopt);
  EXPECT_EQ(std::string(raw->key.begin(), raw->key.end()), text);
  struct Case {
    std::string material;
    std::string error;
  };
  // Blank text counts as empty. The sizes 63 and 65 stand on either side of a raw key, and each
  // gets its own message.
  for (const Case& c : {
           Case{"", "Identity import is empty"},
           Case{" \n\t ", "Identity import is empty"},
           Case{std::string(63, '\xff'), "Identity import must be a private identity backup or raw 64-byte key"},
           Case{std::string(65, 'a'), "Identity import must contain a private identity, not a public-only identity"},
       }) {
    auto decoded = decode_identity_import(base::as_span(c.material), std::nullopt);
    // Prints the size, since the material may be blank or not valid text.
    ASSERT_FALSE(decoded.has_value()) << c.material.size();
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace corvanta::commands::identity_creation_test
