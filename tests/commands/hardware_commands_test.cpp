// The security-key commands through the real PC/SC service (pcscd with vpcd's virtual reader
// and the PIV card simulator), called as the page calls them. The simulator's own state is the
// oracle for slots, PIN and retry counters; its journal shows what reached the card.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async_testing.hpp"
#include "base/bytes.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/hardware/hardware_commands.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-commands/commands/network/paths.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/vault/hardware_identity.hpp"
#include "rns-identity/identity.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/piv_card_fixture.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace hardware_commands_test {
namespace {

namespace fs = std::filesystem;
namespace rt = corvanta::runtime;
using corvanta::commands::testing::CommandCaller;
using nlohmann::json;
using namespace std::chrono_literals;

// Compared as a whole string, both as the error field of a detection that succeeds and as the
// message of commands that fail, so the two paths have to keep the same wording.
constexpr std::string_view kNotDetected =
    "YubiKey not detected. Please make sure it's a YubiKey 5+ running the latest firmware.";
// Head and tail enclose the count of tries left. The tests put "2 attempts" or "1 attempt" between
// them, so the singular form is checked too.
constexpr std::string_view kNotDefaultHead = "YubiKey PIV PIN is not at the factory default (";
constexpr std::string_view kNotDefaultTail =
    " remaining). Reset the security key to set up a new Corvanta identity, or use it as an existing key with its "
    "current PIN.";
// One text covers a wrong word count, a failed checksum and plain garbage alike; a reason specific
// to one kind of phrase would break the restore test.
constexpr std::string_view kSeedRefused =
    "invalid .hwid file: invalid seed phrase: expected 12 valid BIP-39 English words";

// Builds the complete error object. Tests compare it with equality, so an extra field in a refusal
// fails them just as a changed message does.
json bad_request(std::string_view message) { return {{"code", "bad_request"}, {"message", message}}; }

// Commands are hex text and the match is case-sensitive, so prefixes have to be written in lower
// case, as in "002c0080". A longer prefix narrows the count: "0020" takes in more commands than
// "00200080".
size_t count_prefixed(const std::vector<std::string>& commands, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : commands) n += c.starts_with(prefix);
  return n;
}

// Builds a new list on each call, because the caller takes ownership of it: the fixture hands one
// to its caller, and the two-runtime test extends another before giving it to runtime A.
std::vector<corvanta::commands::CommandWrapper> key_commands() {
  auto wrappers = corvanta::commands::hardware_commands();
  for (auto& wrapper : corvanta::commands::testing::all_identity_commands()) wrappers.push_back(std::move(wrapper));
  return wrappers;
}

// The current PIN is passed as JSON so that a test can send null, meaning none was given, as well
// as an empty string, which is refused as a bad PIN. For a restore the caller adds the phrase to
// the result.
json provision_args(std::string_view pin, const json& current, const json& nickname, bool force) {
  return {{"pin", pin}, {"currentPin", current}, {"nickname", nickname}, {"force", force}};
}

// Each test gets its own runtime and database, but the card belongs to a service that outlives the
// fixture object. What a test changes on the card therefore has to be undone at its end.
class HardwareCommandsOnKey : public corvanta::harness::PivCardTest {
 protected:
  // The runtime stops before the card is wiped, so a running identity does not lose its keys while
  // it may still need to sign.
  void TearDown() override {
    if (fx_.state().run_active.load()) fx_.shutdown_runtime();
    service().control({{"op", "factory"}});
  }

  static json card() { return service().control({{"op", "state"}}); }
  // Takes its argument by value: the operation name is added to a copy, and a constant table entry
  // can be passed without being changed.
  static void configure(json settings) {
    settings["op"] = "configure";
    service().control(settings);
  }
  // The commands the card received since the last call.
  static std::vector<std::string> journal() {
    // Reading also empties the journal. Tests call this once and drop the result just before the
    // step they measure, so that earlier setup commands are not counted.
    return service().control({{"op", "journal"}, {"clear", true}})["commands"].get<std::vector<std::string>>();
  }

  // The tests use the absence of this folder as proof that a refused command wrote nothing, which
  // works because the fixture does not create it.
  fs::path identities() { return fx_.state().app_dir / "identities"; }
  // Gives -1 when the query yields no row, so a failed read cannot pass for the 0 that a test
  // expects of an empty table.
  int64_t identity_rows() {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM identities");
    return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
  }

  json ok(const std::string& name, const json& args) { return calls_.ok(name, args.dump()); }
  json refused(const std::string& name, const json& args) { return calls_.refused(name, args.dump()); }

  // Has to stay above the caller below: members are built in order of declaration and destroyed in
  // reverse, and the caller is built from this runtime.
  corvanta::harness::RuntimeFixture fx_;
  CommandCaller calls_{fx_, key_commands()};
};

// Gathers bad arguments for the commands, runs them all, and checks once at the end that the card
// and the disk saw nothing. A valid call right at the limits follows, which shows that the bounds
// are not too tight.
TEST_F(HardwareCommandsOnKey, ArgumentsAreRefusedBeforeTheKeyOrAFileIsTouched) {
  journal();
  // Two spaces, 129 letters and a tab. Trimming leaves 129 bytes, one over the limit, so the
  // refusal shows that the length after trimming counts and that trimming does not rescue the
  // name.
  const std::string padded_129 = "  " + std::string(129, 'n') + "\t";
  struct Case {
    std::string command;
    json args;
    json refusal;
  };
  std::vector<Case> cases;
  // These three commands share their PIN and nickname rules, so each gets the same table. Lengths
  // 5 and 9 lie just outside the range of 6 to 8.
  for (const char* command : {"hw_provision_hardware_only", "hw_provision_recoverable", "hw_restore"}) {
    const json pin_message = bad_request("PIN must be 6-8 characters");
    std::vector<std::pair<json, json>> bad = {
        {provision_args("12345", nullptr, "", false), pin_message},
        {provision_args("123456789", nullptr, "", false), pin_message},
        // Seven ASCII digits and a two-byte character: nine bytes.
        {provision_args("1234567\u00e9", nullptr, "", false), pin_message},
        {provision_args(std::string(10240, '1'), nullptr, "", false), pin_message},
        {provision_args(std::string(9, '\0'), nullptr, "", false), pin_message},
        {provision_args("123456", "", "", false), pin_message},
        {provision_args("123456", "123456789", "", false), pin_message},
        {provision_args("123456", nullptr, padded_129, false),
         bad_request("Display name must be 128 UTF-8 bytes or less")},
        {provision_args("123456", nullptr, std::string(10240, 'n'), false),
         bad_request("Display name must be 128 UTF-8 bytes or less")},
    };
    // Taken by reference because the restore case adds a field to the arguments before they are
    // copied into the list.
    for (auto& [args, refusal] : bad) {
      // A restore gets an oversized phrase on top of its bad PIN or name, and the expected refusal
      // still speaks of the PIN or name: those checks come before the phrase is looked at. The
      // string view makes this a comparison of text, not of pointers.
      if (std::string_view(command) == "hw_restore") args["phrase"] = std::string(10240, 'w');
      cases.push_back({command, args, refusal});
    }
  }
  cases.push_back({"hw_import_existing", {{"nickname", padded_129}},
                   bad_request("Display name must be 128 UTF-8 bytes or less")});
  // Three characters of three bytes each: 3 is too few and 9 is too many, so this PIN is refused
  // whichever way its length is counted.
  cases.push_back({"hw_stage_unlock", {{"pin", "\u20ac\u20ac\u20ac"}}, bad_request("PIN must be 6-8 characters")});
  // The other arguments here are well formed, so the refusal can come from the hash alone.
  for (const auto& hash : corvanta::commands::testing::malformed_hashes()) {
    cases.push_back({"hw_change_pin", {{"hash", hash}, {"currentPin", "123456"}, {"newPin", "654321"}},
                     bad_request("Invalid hash")});
    cases.push_back({"hw_activate_and_unlock", {{"hash", hash}, {"pin", "123456"}}, bad_request("Invalid hash")});
    cases.push_back({"hw_remove", {{"hash", hash}}, bad_request("Invalid hash")});
  }
  for (const auto& c : cases) {
    // Some arguments run to 10 KB, so the trace is cut to keep a failure readable.
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 120));
    EXPECT_EQ(refused(c.command, c.args), c.refusal);
  }
  // Checked after the whole list, so a single command that reached the card, made the folder or
  // spent a PIN try would show here.
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(fs::exists(identities()));
  EXPECT_EQ(card()["pin_retries"], 3);

  // 128 bytes after trimming and NUL removal, with characters across the limit, and an
  // eight-byte PIN whose last character takes two bytes: accepted.
  const std::string name_128 = std::string(124, 'n') + std::string(1, '\0') + "\u00e9\u00e9";
  // The name is 124 letters, a NUL and two characters of two bytes: 129 bytes before cleaning, 128
  // once the NUL is gone. The PIN is 6 + 2 = 8 bytes, the longest allowed.
  const json made = ok("hw_provision_hardware_only", provision_args("123456\u00e9", nullptr, " " + name_128 + " ", false));
  ASSERT_TRUE(made.contains("hash")) << made;
  EXPECT_FALSE(made.contains("mnemonic"));
  // The simulator reports each PIN byte as a character of its own, so the two UTF-8 bytes C3 A9
  // come back as two characters.
  EXPECT_EQ(card()["pin"], "123456\u00c3\u00a9") << "the PIN's bytes, as the card shows them";
  auto row = corvanta::db::get_identity(fx_.db(), made["hash"].get<std::string>());
  ASSERT_TRUE(row);
  // The row holds the cleaned name, without the outer spaces or the NUL, and with both two-byte
  // characters whole.
  EXPECT_EQ((*row)["nickname"], std::string(124, 'n') + "\u00e9\u00e9");
  EXPECT_EQ((*row)["lxmf_hash"], made["lxmf_hash"]);
}

TEST_F(HardwareCommandsOnKey, NoKeyPluggedInIsAnAnswerForDetectionAndARefusalForTheRest) {
  service().control({{"op", "pull"}});
  // The PC/SC service notices the removal some time after the request, so the test waits for it;
  // without the wait, detection could still find the card.
  ASSERT_TRUE(service().wait_card(false));
  // Detection resolves with its full set of fields even without a key, empty or null where nothing
  // could be read, so the page can read it like any other answer.
  EXPECT_EQ(ok("hw_detect", json::object()), (json{{"detected", false},
                                                  {"device_type", ""},
                                                  {"error", kNotDetected},
                                                  {"existing", nullptr},
                                                  {"firmware", nullptr},
                                                  {"firmware_ok", false},
                                                  {"serial", nullptr}}));
  EXPECT_EQ(refused("hw_provision_recoverable", provision_args("123456", nullptr, "", false)), bad_request(kNotDetected));
  EXPECT_EQ(refused("hw_import_existing", {{"nickname", ""}}), bad_request(kNotDetected));
  EXPECT_EQ(refused("hw_reset_piv", json::object()), bad_request(kNotDetected));
  EXPECT_FALSE(fs::exists(identities()));
  // The card is put back and waited for, because later tests share the same reader and expect a
  // key in it.
  service().control({{"op", "insert"}});
  ASSERT_TRUE(service().wait_card(true));
}

// Two guards are tested in turn: the one against overwriting an identity, which the force flag
// lifts, and the one against a changed PIN, which it does not.
TEST_F(HardwareCommandsOnKey, ProvisioningRefusesAKeyThatHoldsAnIdentityOrAChangedPin) {
  const json work = ok("hw_provision_recoverable", provision_args("123456", nullptr, "Work", false));
  ASSERT_TRUE(work.contains("mnemonic")) << work;
  EXPECT_EQ(ok("hw_detect", json::object())["existing"],
            (json{{"hash", work["hash"]}, {"nickname", "Work"}, {"on_card_only", false}}));

  journal();
  EXPECT_EQ(refused("hw_provision_hardware_only", provision_args("123456", nullptr, "Other", false)),
            bad_request("This YubiKey already holds identity 'Work'. Provisioning permanently erases it \u2014 "
                        "confirm to overwrite."));
  EXPECT_EQ(count_prefixed(journal(), "0020"), 0u) << "no PIN was tried";

  // Forced over it, with the key's PIN changed before by someone else: the change from the
  // default is refused and says how many tries are left; the last one says the PIN is locked.
  configure({{"pin", "777777"}});
  // The rows form a chain and cannot be reordered: each refused call spends one try, so the
  // counter goes 3, 2, 1, 0 and the message names what is left after the call. Starting from 3, it
  // says 2.
  struct Case {
    int retries_before;
    std::string message;
  };
  const Case cases[] = {
      {3, std::string(kNotDefaultHead) + "2 attempts" + std::string(kNotDefaultTail)},
      {2, std::string(kNotDefaultHead) + "1 attempt" + std::string(kNotDefaultTail)},
      {1,
       "YubiKey PIV PIN is locked. Reset the PIV application before provisioning. Resetting PIV erases the Corvanta "
       "keys on that YubiKey."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries_before);
    // Stops the test if the chain is broken, since the expected message depends on exactly this
    // count.
    ASSERT_EQ(card()["pin_retries"], c.retries_before);
    EXPECT_EQ(refused("hw_provision_hardware_only", provision_args("654321", nullptr, "Other", true)),
              bad_request(c.message));
  }
  EXPECT_EQ(card()["pin_retries"], 0);

  // Reset, then forced onto the same key: a new identity.
  EXPECT_EQ(ok("hw_reset_piv", json::object()), (json{{"ok", true}}));
  const json other = ok("hw_provision_hardware_only", provision_args("654321", nullptr, "Other", true));
  ASSERT_TRUE(other.contains("hash")) << other;
  EXPECT_NE(other["hash"], work["hash"]);
  EXPECT_EQ(card()["pin"], "654321");
}

TEST_F(HardwareCommandsOnKey, RestoreChecksThePhraseAfterThePinAndImportNeedsKeysOnTheKey) {
  journal();
  // A blank card has no keys to adopt. The card's own status word reaches the caller in the
  // message, and neither a folder, a row nor a PIN try results.
  EXPECT_EQ(refused("hw_import_existing", {{"nickname", "Mine"}}), bad_request("APDU error: SW=6A82"));
  EXPECT_FALSE(fs::exists(identities()));
  EXPECT_EQ(identity_rows(), 0);
  EXPECT_EQ(count_prefixed(journal(), "0020"), 0u);

  // Eleven words, one short of a phrase. Adding "yellow" below completes a valid one, while
  // "wrong" and "year" are also in the BIP-39 list and fail by their checksum alone.
  const std::string eleven = "legal winner thank year wave sausage worth useful legal winner thank";
  json args = provision_args("135790", nullptr, "", false);
  args["phrase"] = eleven;
  EXPECT_EQ(refused("hw_restore", args), bad_request(kSeedRefused));
  // The failed restore has already moved the card off the default PIN, so a later attempt has to
  // supply this PIN as the current one.
  EXPECT_EQ(card()["pin"], "135790") << "the PIN was changed before the phrase was read";
  EXPECT_TRUE(card()["slots"].empty());
  // Any other text fails the same way; the new PIN is the current one now.
  args["currentPin"] = "135790";
  // The second entry is the valid phrase with a NUL at its end: unlike in a nickname, the NUL is
  // not stripped, and the phrase is refused.
  const std::vector<std::string> phrases = {
      eleven + " wrong", eleven + " yellow" + std::string(1, '\0'), std::string(10240, 'a'), "",
      "legal winner thank year wave sausage worth useful legal winner thank year"};
  for (const auto& phrase : phrases) {
    args["phrase"] = phrase;
    EXPECT_EQ(refused("hw_restore", args), bad_request(kSeedRefused)) << phrase.substr(0, 80);
  }
  // Each attempt gave the right current PIN, so a bad phrase costs no tries however often it is
  // repeated.
  EXPECT_EQ(card()["pin_retries"], 3);
  EXPECT_FALSE(fs::exists(identities()));

  args["phrase"] = eleven + " yellow";
  args["nickname"] = "Restored";
  const json restored = ok("hw_restore", args);
  ASSERT_TRUE(restored.contains("hash")) << restored;
  EXPECT_FALSE(restored.contains("mnemonic"));
  // The keys on the key are adopted as the same identity, whatever its PIN.
  configure({{"pin", "86420000"}});
  // The PIN was just changed to one that this call is not given, so adoption has to work from what
  // the card shows without a PIN. Hashes equal to those of the restore prove that the same keys
  // were read.
  const json adopted = ok("hw_import_existing", {{"nickname", ""}});
  EXPECT_EQ(adopted, (json{{"hash", restored["hash"]}, {"lxmf_hash", restored["lxmf_hash"]}}));
  auto row = corvanta::db::get_identity(fx_.db(), adopted["hash"].get<std::string>());
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["nickname"], "");
  // With an empty nickname the row keeps it empty, and the display name is derived instead: a
  // fixed prefix and the first six digits of the LXMF hash.
  EXPECT_EQ((*row)["display_name"], "!Corvanta-" + adopted["lxmf_hash"].get<std::string>().substr(0, 6));
}

TEST_F(HardwareCommandsOnKey, ChangePinProvesTheKeyBeforeSpendingATry) {
  const json made = ok("hw_provision_hardware_only", provision_args("123456", nullptr, "Key", false));
  ASSERT_TRUE(made.contains("hash")) << made;
  const std::string hash = made["hash"];
  // Takes the target hash as an argument so that the upper-case form can be sent too; the shorter
  // helper below fixes it to the identity made here.
  const auto change_of = [](const std::string& target, const std::string& current, const std::string& next) {
    return json{{"hash", target}, {"currentPin", current}, {"newPin", next}};
  };
  const auto change = [&](const std::string& current, const std::string& next) {
    return change_of(hash, current, next);
  };
  const std::string mismatch = "Inserted YubiKey does not match this identity.";
  // A different serial and a missing one are treated alike: a key that cannot show it is the
  // recorded one counts as a mismatch, and no PIN is put at risk on it.
  for (const json& serial : {json(99), json(nullptr)}) {
    configure({{"serial", serial}});
    journal();
    EXPECT_EQ(refused("hw_change_pin", change("123456", "654321")), bad_request(mismatch));
    EXPECT_EQ(count_prefixed(journal(), "0024"), 0u) << "the PIN was never sent";
  }
  // Back to the serial the key had when the identity was provisioned, which is what the change is
  // checked against.
  configure({{"serial", 12345678}});
  // The hash may come in upper case: it names the same identity.
  EXPECT_EQ(ok("hw_change_pin", change_of(corvanta::commands::testing::upper(hash), "123456", "24681357")),
            (json{{"ok", true}}));
  EXPECT_EQ(card()["pin"], "24681357");

  struct Case {
    std::string current;
    std::string message;
  };
  // Run in order against one counter, 3 to 2 to 1 to 0. The last row sends the correct PIN and is
  // still refused, since a locked PIN no longer accepts even the right value.
  const Case cases[] = {
      {"000000", "Incorrect current YubiKey PIN (2 attempts remaining)."},
      {"000000", "Incorrect current YubiKey PIN (1 attempt remaining)."},
      {"000000", "YubiKey PIV PIN is locked. Reset the security key to use it again."},
      {"24681357", "YubiKey PIV PIN is locked. Reset the security key to use it again."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("hw_change_pin", change(c.current, "654321")), bad_request(c.message));
  EXPECT_EQ(card()["pin"], "24681357");
  EXPECT_EQ(card()["pin_retries"], 0);
}

// The card allows a PIV reset once both PIN and PUK are blocked, so the command uses up their
// tries itself. The journal shows how many it spent on each.
TEST_F(HardwareCommandsOnKey, ResetSkipsWhatIsAlreadyBlocked) {
  struct Case {
    const char* name;
    json card;
    size_t verifies;
    size_t recovery_tries;
  };
  // A counter costs as many commands as it has tries left, or a single one that finds it already
  // blocked: with 3 left, three commands; with 0 left, one. The two counters are handled
  // separately, hence the mixed middle row.
  const Case cases[] = {
      {"fresh", json::object(), 3, 3},
      {"PIN blocked", {{"pin_retries", 0}}, 1, 3},
      {"both blocked", {{"pin_retries", 0}, {"puk_retries", 0}}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().control({{"op", "factory"}});
    if (!c.card.empty()) configure(c.card);
    // Cleared after the card is set up, so that the counts below belong to the reset alone.
    journal();
    EXPECT_EQ(ok("hw_reset_piv", json::object()), (json{{"ok", true}}));
    const auto sent = journal();
    EXPECT_EQ(count_prefixed(sent, "00200080"), c.verifies);
    EXPECT_EQ(count_prefixed(sent, "002c0080"), c.recovery_tries);
    EXPECT_EQ(count_prefixed(sent, "00fb0000"), 1u);
    EXPECT_EQ(card()["pin_retries"], 3);
  }
}

TEST_F(HardwareCommandsOnKey, DamagedAnswersEndInAMessageNeverACrash) {
  // Made in memory rather than provisioned, so its keys can be put back on the card for each round
  // and its hash stays the same throughout.
  const auto identity = rns::identity::identity_generate();
  // A record of the keys put on the key, so that the PIN change gets as far as the key.
  auto written = rns::tolkey::write_hwid_file(
      {rns::tolkey::DeviceType::YubiKey5, 12345678, "5.7.1"},
      {"", rns::tolkey::TouchPolicy::Never, rns::tolkey::TouchPolicy::Never, identities()},
      identity.ed25519_public(), identity.x25519_public());
  ASSERT_TRUE(written) << written.error().message();
  const std::vector<std::pair<std::string, json>> calls = {
      {"hw_detect", json::object()},
      {"hw_provision_recoverable", provision_args("123456", nullptr, "", true)},
      {"hw_import_existing", {{"nickname", "x"}}},
      {"hw_change_pin", {{"hash", base::to_hex(identity.hash())}, {"currentPin", "123456"}, {"newPin", "654321"}}},
      {"hw_reset_piv", json::object()},
  };
  // Four seeds for each of the five calls give twenty rounds, and the seed in the trace is enough
  // to repeat a failing one.
  for (int seed = 1; seed <= 4; ++seed) {
    for (const auto& [name, args] : calls) {
      SCOPED_TRACE(name + " seed " + std::to_string(seed));
      // The order matters: the card is wiped, given intact keys and only then told to damage its
      // answers, so each round starts from the same card whatever the previous call did to it.
      service().control({{"op", "factory"}});
      put_identity_on_card(identity);
      service().control({{"op", "mutate"}, {"seed", seed}});
      // Uses the plain call because success and refusal are both acceptable here; the test demands
      // only that some answer comes and that a refusal carries a code and a message.
      const auto answer = calls_.call(name, args.dump());
      ASSERT_FALSE(answer.json.empty());
      const json value = json::parse(answer.json);
      if (!answer.resolved) {
        EXPECT_EQ(value["code"], "bad_request") << value;
        EXPECT_FALSE(value["message"].get<std::string>().empty());
      }
      service().control({{"op", "mutate"}});
    }
  }
}


// The answer's JSON; {"error": ...} when the command refused, "no answer" when none came.
json answer_of(const corvanta::commands::Answer& answer) {
  if (answer.json.empty()) return json("no answer");
  return answer.resolved ? json::parse(answer.json) : json{{"error", json::parse(answer.json)}};
}

// Reads under the lock and returns a copy, so the result stays valid if the runtime stops right
// afterwards. An empty string means that no identity is loaded.
std::string loaded_identity(corvanta::harness::RuntimeFixture& fx) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  return fx.state().lxmf.value ? fx.state().lxmf.value->identity_hash_hex : "";
}

// Gives -1 when the query fails, so the final check for 0 after removal proves that the rows are
// gone and not that the read failed.
int64_t inbound_count(corvanta::harness::RuntimeFixture& fx, const std::string& content) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages WHERE direction = 'inbound' AND content = ?1");
  stmt->bind(1, content);
  return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
}

// A runtime whose first identity is made on the key by the page's own commands, heard and
// written to by a second runtime through a corvanta-node; then its PIN changed, the key reset
// and the identity restored from its phrase, and finally removed.
TEST_F(HardwareCommandsOnKey, AnIdentityOnTheKeyFromSetupToRemoval) {
  corvanta::harness::LoopbackHub hub;
  auto a_commands = key_commands();
  for (auto& wrapper : corvanta::commands::network_path_commands()) a_commands.push_back(std::move(wrapper));
  corvanta::harness::CommandRuntime& a = hub.add("A", {.commands = std::move(a_commands)});
  corvanta::harness::CommandRuntime& b = hub.add("B", {.commands = corvanta::commands::send_commands()});
  // A comes to its first run with no identity, as at first setup; the real opener is its key.
  const fs::path a_identities = a.fx->data_dir() / ".corvanta" / "identities";
  // The harness gave A an identity of its own. Its folder and its row both have to go, or A would
  // not look like a first run.
  fs::remove_all(a_identities / a.hash());
  a.fx->exec("DELETE FROM identities");
  {
    // Set before the first unlock, since this opener is what lets A open an identity whose keys
    // are on the card.
    std::lock_guard lock(a.fx->state().start_hooks.mutex);
    a.fx->state().start_hooks.value.unlockers.hardware = &rt::piv_hardware_identity_opener();
  }
  // A runs only when its commands start it: stopped before the hub goes, also after a failure.
  struct StopA {
    corvanta::harness::RuntimeFixture& fx;
    ~StopA() {
      if (fx.state().run_active.load()) fx.shutdown_runtime();
    }
  } stop_a{*a.fx};
  // Only B is started here. A has no identity to run with yet; its unlock command starts it later.
  ASSERT_NO_FATAL_FAILURE(hub.start({&b}));
  const std::vector<corvanta::harness::RuntimeFixture*> both = {a.fx.get(), b.fx.get()};
  // Both runtimes are driven while a command waits for its answer, so B goes on working during A's
  // slow card operations.
  const auto call = [&](const std::string& name, const json& args) {
    return answer_of(corvanta::harness::call_command(a.dispatcher, both, name, args, 120s));
  };

  const json fresh = call("hw_detect", json::object());
  EXPECT_EQ(fresh["detected"], true) << fresh;
  EXPECT_EQ(fresh["existing"], nullptr);
  EXPECT_EQ(fresh["firmware_ok"], true);
  EXPECT_EQ(fresh["serial"], 12345678);

  const json made = call("hw_provision_recoverable", provision_args("123456", nullptr, "Work", false));
  ASSERT_TRUE(made.contains("mnemonic")) << made;
  const std::string hash = made["hash"], lxmf_hash = made["lxmf_hash"], phrase = made["mnemonic"];
  std::istringstream words(phrase);
  EXPECT_EQ(std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()), 12);

  EXPECT_EQ(call("hw_activate_and_unlock", {{"hash", hash}, {"pin", "123456"}}), (json{{"hash", hash}, {"ok", true}}));
  EXPECT_EQ(loaded_identity(*a.fx), hash);
  EXPECT_EQ(rt::system_status(a.fx->state()), "ready");

  // B hears A's announce, signed on the key, and B's message is opened with the key's agreement.
  hub.report_online(a);
  // B can address A only after hearing its announce, so the send below waits for this.
  ASSERT_TRUE(corvanta::harness::run_all_until(both, [&] { return corvanta::harness::knows(*b.fx, lxmf_hash); }, 120s))
      << hub.log();
  const json sent = answer_of(corvanta::harness::call_command(b.dispatcher, both, "send_lxmf_message",
                                                              {{"args",
                                                                {{"dest_hash", lxmf_hash},
                                                                 {"content", "to the key"},
                                                                 {"delivery_method", "direct"},
                                                                 {"client_msg_id", "key-1"}}}},
                                                              120s));
  ASSERT_TRUE(sent.contains("msg_id")) << sent;
  EXPECT_TRUE(corvanta::harness::run_all_until(both, [&] { return inbound_count(*a.fx, "to the key") == 1; }, 180s));

  const json named = call("hw_detect", json::object());
  EXPECT_EQ(named["existing"], (json{{"hash", hash}, {"nickname", "Work"}, {"on_card_only", false}}));

  // A new PIN: the running identity's key worker takes it (its signature at the shutdown below
  // spends no try), the old one is refused at the next unlock, the identity stays active.
  EXPECT_EQ(call("hw_change_pin", {{"hash", hash}, {"currentPin", "123456"}, {"newPin", "654321"}}),
            (json{{"ok", true}}));
  EXPECT_EQ(card()["pin"], "654321");
  const json old_pin = call("hw_activate_and_unlock", {{"hash", hash}, {"pin", "123456"}});
  EXPECT_EQ(old_pin["ok"], false) << old_pin;
  // Exactly one try is gone: 3 minus the wrong PIN sent here. Had the running identity signed with
  // the old PIN while shutting down, fewer would be left.
  EXPECT_EQ(old_pin["remaining"], 2) << old_pin;
  EXPECT_EQ(old_pin["locked"], false);
  // The failed unlock leaves A locked, not without an identity: the hash is remembered as locked
  // and the row stays active, so the right PIN can be tried next.
  EXPECT_EQ(rt::system_status(a.fx->state()), "hw_locked");
  EXPECT_EQ(rt::get_locked_identity_hash(a.fx->state()), hash);
  auto active = corvanta::db::get_active_identity(a.fx->db());
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)["hash"], hash);

  // Reset and restored from the phrase onto the same key: the same identity.
  EXPECT_EQ(call("hw_reset_piv", json::object()), (json{{"ok", true}}));
  EXPECT_TRUE(card()["slots"].empty());
  // No current PIN is given because the reset put the default back. The phrase has to yield both
  // earlier hashes again.
  json restore = provision_args("112233", nullptr, "Work", true);
  restore["phrase"] = phrase;
  EXPECT_EQ(call("hw_restore", restore), (json{{"hash", hash}, {"lxmf_hash", lxmf_hash}}));
  EXPECT_EQ(call("hw_activate_and_unlock", {{"hash", hash}, {"pin", "112233"}}), (json{{"hash", hash}, {"ok", true}}));
  EXPECT_EQ(loaded_identity(*a.fx), hash);
  // The unlock restarted A: its client to the hub connects again before an announce can go out
  // (on a loaded machine, after a timed-out try and its back-off).
  std::optional<base::async_test::Pending<bool>> probe;
  bool online = false;
  ASSERT_TRUE(corvanta::harness::run_all_until(
      both,
      [&] {
        // Keeps one probe going at a time. A finished one is taken out and its result read; if
        // that is false, the next line starts another in the same pass, and once it is true no
        // more are started.
        if (probe && probe->ready()) online = std::exchange(probe, std::nullopt)->get();
        if (!online && !probe) probe = a.fx->start(rt::any_interface_online_now(a.fx->state_ptr()));
        return online;
      },
      120s))
      << hub.log();

  // Pulled while unlocked: the identity stays unlocked (it locks on its timeout only), the page
  // is told once, before anything asks the key, and what needs the key says why it fails; put
  // back, it signs again and the page is told so.
  const auto signs = [&] {
    std::optional<rns::identity::Identity> identity;
    {
      std::lock_guard lock(a.fx->state().lxmf.mutex);
      if (a.fx->state().lxmf.value) identity = a.fx->state().lxmf.value->identity;
    }
    return identity && rns::identity::identity_sign(*identity, base::ByteVec{1, 2, 3}).has_value();
  };
  const auto removed = [&] {
    std::lock_guard lock(a.fx->state().lxmf.mutex);
    return a.fx->state().lxmf.value && rns::identity::security_key_removed(a.fx->state().lxmf.value->identity);
  };
  // Earlier events are dropped, so the exact counts below begin at zero.
  a.fx->emitter().clear();
  service().control({{"op", "pull"}});
  ASSERT_TRUE(service().wait_card(false));
  const auto told = [&](std::string_view event) {
    return corvanta::harness::run_all_until(both, [&] { return a.fx->emitter().count(event) == 1; }, 60s);
  };
  ASSERT_TRUE(told("hardware_key_removed"));
  EXPECT_TRUE(removed());
  // The command resolves with success set to false instead of refusing, so the page has to look at
  // the fields to learn that the announce failed.
  EXPECT_EQ(call("trigger_announce", json::object()), (json{{"error", "hardware_key_removed"}, {"success", false}}))
      << "an announce with the key out says why nothing went out";
  // Signing fails twice on purpose: the count taken afterwards has to be still one, which shows
  // that failed use of the key does not repeat the notice.
  EXPECT_FALSE(signs());
  EXPECT_FALSE(signs());
  EXPECT_TRUE(removed());
  const auto notices = a.fx->emitter().named("hardware_key_removed");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload, (json{{"hash", hash}}));
  // Status and loaded identity are unchanged with the key out, which is what lets signing resume
  // after it returns without another unlock.
  EXPECT_EQ(rt::system_status(a.fx->state()), "ready");
  EXPECT_EQ(loaded_identity(*a.fx), hash);
  service().control({{"op", "insert"}});
  ASSERT_TRUE(service().wait_card(true));
  ASSERT_TRUE(told("hardware_key_returned"));
  EXPECT_TRUE(signs());
  EXPECT_FALSE(removed());
  const auto returned = a.fx->emitter().named("hardware_key_returned");
  ASSERT_EQ(returned.size(), 1u) << "the page is told once that the key is back";
  EXPECT_EQ(returned[0].payload, (json{{"hash", hash}}));

  // Removed while it runs: rows and folder go, the runtime stops, and setup comes next.
  EXPECT_EQ(call("hw_remove", {{"hash", hash}}), (json{{"needs_setup", true}, {"removed", true}}));
  EXPECT_FALSE(a.fx->state().run_active.load());
  EXPECT_EQ(loaded_identity(*a.fx), "");
  // Ready and not locked: with the identity gone there is nothing left to unlock, and the next
  // step is setup.
  EXPECT_EQ(rt::system_status(a.fx->state()), "ready");
  EXPECT_FALSE(fs::exists(a_identities / hash));
  EXPECT_FALSE(corvanta::db::get_identity(a.fx->db(), hash));
  EXPECT_EQ(inbound_count(*a.fx, "to the key"), 0);
}

}  // namespace
}  // namespace hardware_commands_test
