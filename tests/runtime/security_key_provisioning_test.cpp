// Provisioning a security key through the real PC/SC service (pcscd with vpcd's virtual reader
// and the PIV card simulator): the management key, whose arithmetic the simulator does with
// another library than ours; PIN preparation, change and reset; the slot check; every flow
// ending with an identity that the runtime opens with the new PIN and a second node hears.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/hardware/flows.hpp"
#include "corvanta-runtime/hardware/piv_pin.hpp"
#include "corvanta-runtime/hardware/provisioning.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/vault/hardware_identity.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-tolkey/backend/piv_signer.hpp"
#include "rns-tolkey/detect/token_detect.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"
#include "rns-tolkey/mgmt/piv_mgmt.hpp"
#include "rns-tolkey/seed/seed_phrase.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/piv_card_fixture.hpp"
#include "tests/harness/piv_card_service.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace security_key_provisioning_test {
namespace {

namespace fs = std::filesystem;
namespace tk = rns::tolkey;
namespace rt = corvanta::runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives the provisioning flows against a simulated PIV card and checks three things: the returned
// result or error text, the commands the card received, and the card's state afterwards. The card
// is shared by the tests and steered through service().control: "factory" makes it fresh,
// "configure" changes its settings, "override" replaces an answer. Most tests walk a table of
// cases and reset the card for each one, while the fixture's application folder lives for the
// whole test, so records of earlier cases stay unless removed. After a flow that opened an
// identity, the test waits for the key's reset before going on.
constexpr uint32_t kSerial = 12345678;
// Expected when the slots hold keys but no stored record names the key's serial; with a record,
// the message speaks of the identity instead.
constexpr std::string_view kSlotsTaken =
    "This YubiKey already contains keys in the Corvanta PIV identity slots. Provisioning permanently erases those "
    "keys \u2014 confirm to overwrite.";

corvanta::harness::PivCardService& service() { return corvanta::harness::piv_card_service(); }

json card_state() { return service().control({{"op", "state"}}); }

// Takes the settings by value, so adding "op" leaves a case's own table entry unchanged.
void configure(json settings) {
  settings["op"] = "configure";
  service().control(settings);
}

// The commands the card received since the last call.
std::vector<std::string> journal() {
  // Reading also clears the list. A bare journal() call therefore throws away what was sent so
  // far, and the next call returns just the commands of the step under test.
  auto answer = service().control({{"op", "journal"}, {"clear", true}});
  return answer["commands"].get<std::vector<std::string>>();
}

// Commands are lower-case hex text, so a prefix selects by header: "0020" matches any VERIFY,
// while "00200080" also fixes the two parameter bytes. A longer prefix narrows the count further,
// down to the length and the first data bytes.
size_t count_prefixed(const std::vector<std::string>& commands, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : commands) n += c.starts_with(prefix);
  return n;
}

// Opening may itself send commands. Tests that count commands call journal() after this, so that
// these are left out.
tk::PivSession open_session() {
  auto token = tk::open_token_session();
  EXPECT_TRUE(token) << token.error().message();
  return tk::PivSession(std::move(*token), base::system_clock_ptr());
}

class SecurityKeyProvisioning : public corvanta::harness::PivCardTest {
 protected:
  static void put_identity(const rns::identity::Identity& identity) { put_identity_on_card(identity); }

  // The card service outlives a single test, so changed PINs, keys and settings would otherwise
  // reach the next one.
  void TearDown() override { service().control({{"op", "factory"}}); }

  fs::path app_dir() { return fx_.state().app_dir; }
  fs::path identities() { return rt::identities_folder(app_dir()); }
  rt::HardwareFlowEnv env() { return {app_dir(), fx_.db()}; }

  // A stored record naming this key, as an earlier provisioning left it.
  void store_record(const std::string& nickname, uint32_t serial = kSerial) {
    // The identity is random and is not put on the card. The serial alone links such a record to
    // the key, which lets a test check the serial search apart from the slot contents.
    const auto identity = rns::identity::identity_generate();
    auto written = tk::write_hwid_file({tk::DeviceType::YubiKey5, serial, "5.7.1"},
                                       {nickname, tk::TouchPolicy::Never, tk::TouchPolicy::Never, identities()},
                                       identity.ed25519_public(), identity.x25519_public());
    ASSERT_TRUE(written) << written.error().message();
  }

  // Entries the serial search must step over: a file, a folder without a record, a broken record.
  void store_junk() {
    fs::create_directories(identities() / "empty");
    fs::create_directories(identities() / "broken");
    std::ofstream(identities() / "a-file") << "not a folder";
    // The serial is text where a number belongs, so this record exists but cannot be read as a
    // valid one.
    std::ofstream(identities() / "broken" / "identity.hwid") << "[device]\nserial = \"x\"\n";
  }

  std::optional<std::string> active_hash() {
    auto active = corvanta::db::get_active_identity(fx_.db());
    // No active identity gives an empty optional, which compares unequal to any hash and fails the
    // expectation without a dereference.
    if (!active) return std::nullopt;
    return (*active)["hash"].get<std::string>();
  }

  // The runtime's opener takes the identity with `pin`; an announce it signs on the key
  // validates for another node, under the identity's hash.
  void expect_opens(const rt::ProvisionedIdentity& made, const std::string& pin) {
    // The count is taken before the identity is opened. The second call then asks for a reset
    // later than this number, so an earlier flow's reset cannot be mistaken for the one awaited.
    const int resets = service().control({{"op", "wait_reset"}, {"after", -1}})["resets"].get<int>();
    opens(made, pin);
    // The identity's worker resets the key when it ends, on its own thread: the next flow must
    // not meet that reset halfway.
    EXPECT_GT(service().control({{"op", "wait_reset"}, {"after", resets}})["resets"].get<int>(), resets);
  }

  // Kept apart from expect_opens so that the identity is destroyed on return, before the wait for
  // its worker's reset. A failed ASSERT also leaves just this function, and the wait still takes
  // place.
  void opens(const rt::ProvisionedIdentity& made, const std::string& pin) {
    const rt::PivHardwareIdentityOpener opener;
    auto config = opener.parse_hwid_file(identities() / made.hash / "identity.hwid");
    ASSERT_TRUE(config) << config.error();
    auto identity = opener.open_hardware_identity(*config, made.hash, pin);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(base::to_hex(identity->hash()), made.hash);
    auto announce = rns::identity::build_announce(*identity, "lxmf.delivery", std::nullopt, std::nullopt);
    ASSERT_TRUE(announce);
    // The destination is computed here from the opened identity, so the flow's lxmf_hash is
    // checked against a separate result before the announce is validated for it.
    const auto destination = rns::identity::destination_hash("lxmf.delivery", identity->hash());
    EXPECT_EQ(base::to_hex(destination), made.lxmf_hash);
    auto heard = rns::identity::validate_announce(*announce, destination);
    ASSERT_TRUE(heard);
    EXPECT_EQ(base::to_hex(heard->hash()), made.hash);
    identity->external_signer()->release();
  }

  corvanta::harness::RuntimeFixture fx_;
};

TEST_F(SecurityKeyProvisioning, FreshKeyFlowsEndWithTheIdentityActiveAndOpenedWithTheNewPin) {
  struct Case {
    const char* name;
    std::function<std::expected<rt::ProvisionedIdentity, std::string>(const rt::HardwareFlowEnv&,
                                                                      const rt::ProvisionArgs&)>
        flow;
    int origin;  // 1 generated on the key, 2 imported
    uint32_t serial;
  };
  // The serials differ because the factory reset clears the card but not the application folder.
  // With one serial for both, the record left by the first case would make the second refuse, as
  // neither passes force.
  const Case cases[] = {{"hardware only", rt::hw_provision_hardware_only, 1, 1001},
                        {"recoverable", rt::hw_provision_recoverable, 2, 1002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().control({{"op", "factory"}});
    configure({{"serial", c.serial}});
    // The arguments are nickname, new PIN, current PIN and force. No current PIN is needed here,
    // since the card is fresh.
    auto made = c.flow(env(), {"Work", "24680", std::nullopt, false});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->nickname, "Work");
    // A key generated on the card has no phrase to give back; an imported one was derived from a
    // phrase, and the flow must return it.
    EXPECT_EQ(made->recovery_phrase.has_value(), c.origin == 2);
    const json state = card_state();
    EXPECT_EQ(state["pin"], "24680");
    for (const char* slot : {"9a", "9d"}) {
      EXPECT_EQ(state["slots"][slot]["origin"], c.origin);
      EXPECT_EQ(state["slots"][slot]["pin_policy"], 2);
      EXPECT_EQ(state["slots"][slot]["touch_policy"], 1);
    }
    EXPECT_EQ(active_hash(), made->hash);
    EXPECT_TRUE(fs::is_directory(identities() / made->hash / "lxmf"));
    expect_opens(*made, "24680");

    if (made->recovery_phrase) {
      // The phrase restored onto a second fresh key gives the same identity.
      EXPECT_TRUE(tk::validate_seed_phrase(*made->recovery_phrase));
      service().control({{"op", "factory"}});
      // Again a serial without a record, so the restore passes the slot check without force
      // although this identity's record is already stored.
      configure({{"serial", 87654321}});
      auto restored = rt::hw_restore(env(), *made->recovery_phrase, {"Again", "97531", std::nullopt, false});
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(restored->hash, made->hash);
      EXPECT_EQ(active_hash(), made->hash);
      expect_opens(*restored, "97531");
    }
  }
}

TEST_F(SecurityKeyProvisioning, ImportExistingAdoptsTheKeysAndRestoreNeedsForceOverThem) {
  const auto identity = rns::identity::identity_generate();
  // The keys go straight onto the card, without a provisioning flow, so there is no record of them
  // until the import writes one.
  put_identity(identity);
  journal();
  // Control characters in a nickname survive the record's text as they are.
  const std::string nickname = "Old\x01\tkey\n";
  auto adopted = rt::hw_import_existing(env(), nickname);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(adopted->hash, base::to_hex(identity.hash()));
  EXPECT_EQ(active_hash(), adopted->hash);
  // No PIN, no management key: the key's counters and PIN are untouched.
  const auto sent = journal();
  EXPECT_EQ(count_prefixed(sent, "0020"), 0u);
  EXPECT_EQ(count_prefixed(sent, "0087"), 0u);
  auto record = tk::parse_hwid_file(identities() / adopted->hash / "identity.hwid");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->identity.nickname, nickname);
  // The import did not change the PIN, so the identity opens with the card's default one.
  expect_opens(*adopted, "123456");

  // A restore over them is refused (the key's record is stored now), then forced.
  auto phrase = tk::generate_seed_phrase();
  ASSERT_TRUE(phrase);
  auto refused = rt::hw_restore(env(), *phrase, {"", "13579", std::nullopt, false});
  ASSERT_FALSE(refused);
  // The message carries the nickname unchanged, control characters included, so it must equal the
  // text read back from the record.
  EXPECT_EQ(refused.error(), "This YubiKey already holds identity '" + nickname +
                                 "'. Provisioning permanently erases it \u2014 confirm to overwrite.");
  // Same arguments as the refused call except for force. No current PIN is given, and this still
  // works because neither the import nor the refusal touched the default PIN.
  auto forced = rt::hw_restore(env(), *phrase, {"", "13579", std::nullopt, true});
  ASSERT_TRUE(forced) << forced.error();
  auto keys = tk::derive_seed_keys(*phrase);
  ASSERT_TRUE(keys);
  // The slot now holds the key derived from the phrase, so force replaced the adopted key and did
  // not merely skip the check.
  EXPECT_EQ(card_state()["slots"]["9a"]["public"], base::to_hex(keys->ed25519_public));
  EXPECT_NE(forced->hash, adopted->hash);
  expect_opens(*forced, "13579");
}

TEST_F(SecurityKeyProvisioning, PrepareProvisioningBringsThePinToTheNewOne) {
  struct Case {
    const char* name;
    json card;
    std::string new_pin;
    std::optional<std::string> current;
    std::string error;  // empty: success
    size_t changes;     // CHANGE REFERENCE DATA sent
    std::string pin_after;
  };
  // The number of tries left goes between the two parts. A fresh card allows 3; one failed attempt
  // leaves "2 attempts". A card configured with 2 is left with "1 attempt", in the singular.
  const std::string not_default = "YubiKey PIV PIN is not at the factory default (";
  const std::string not_default_end =
      " remaining). Reset the security key to set up a new Corvanta identity, or use it as an existing key with "
      "its current PIN.";
  // Without a current PIN the default one is tried inside the change command, so even the failing
  // cases count one change. With a wrong current PIN no change is sent, yet a try is used up: the
  // PIN was checked by another command first.
  const Case cases[] = {
      {"new PIN is the default: VERIFY only", json::object(), "123456", std::nullopt, "", 0, "123456"},
      {"fresh key, new PIN", json::object(), "8642", std::nullopt, "", 1, "8642"},
      {"changed PIN, no current",
       {{"pin", "777777"}},
       "8642",
       std::nullopt,
       not_default + "2 attempts" + not_default_end,
       1,
       "777777"},
      {"changed PIN, two tries left",
       {{"pin", "777777"}, {"pin_retries", 2}},
       "8642",
       std::nullopt,
       not_default + "1 attempt" + not_default_end,
       1,
       "777777"},
      {"locked PIN",
       {{"pin_retries", 0}},
       "8642",
       std::nullopt,
       "YubiKey PIV PIN is locked. Reset the PIV application before provisioning. Resetting PIV erases the "
       "Corvanta keys on that YubiKey.",
       1,
       "123456"},
      {"current equals new", {{"pin", "777777"}}, "777777", "777777", "", 0, "777777"},
      {"current differs from new", {{"pin", "777777"}}, "8642", "777777", "", 1, "8642"},
      {"wrong current",
       {{"pin", "777777"}},
       "8642",
       "111111",
       not_default + "2 attempts" + not_default_end,
       0,
       "777777"},
      {"empty current counts as none", json::object(), "8642", "", "", 1, "8642"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().control({{"op", "factory"}});
    if (!c.card.empty()) configure(c.card);
    auto session = open_session();
    journal();
    // The view points into the case's own string, which lives longer than the call.
    std::optional<std::string_view> current;
    if (c.current) current = *c.current;
    auto prepared = rt::prepare_provisioning(session, c.new_pin, current);
    EXPECT_EQ(prepared ? "" : prepared.error(), c.error);
    const auto sent = journal();
    EXPECT_EQ(count_prefixed(sent, "00240080"), c.changes);
    // Two in the failing cases as well: the management key is authenticated whether or not the PIN
    // can be brought to the new value.
    EXPECT_EQ(count_prefixed(sent, "0087039b"), 2u);  // witness asked and answered
    EXPECT_EQ(card_state()["pin"], c.pin_after);
    // The session must hold a PIN exactly when preparation succeeded; a PIN that was refused must
    // not stay cached for later commands.
    EXPECT_EQ(session.cached_pin.has_value(), c.error.empty());
    // True for the first case alone: the new PIN is the default, so a single VERIFY proves it and
    // there is nothing to change.
    if (c.new_pin == "123456" && !c.current) {
      EXPECT_EQ(count_prefixed(sent, "00200080"), 1u);
    }
  }
}

TEST_F(SecurityKeyProvisioning, SlotCheckRefusesWhatItCannotProveEmpty) {
  const auto identity = rns::identity::identity_generate();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"record named Work", [&] { store_record("Work"); },
       "This YubiKey already holds identity 'Work'. Provisioning permanently erases it \u2014 confirm to overwrite."},
      {"record without nickname", [&] { store_record(""); },
       "This YubiKey already holds an existing identity. Provisioning permanently erases it \u2014 confirm to "
       "overwrite."},
      {"record of another key", [&] { store_record("Other", 99); }, ""},
      {"only 9D occupied",
       [&] {
         // 9A stays empty here. A check that looked at the signing slot alone would report the key
         // as free and lose this one.
         service().control({{"op", "put"}, {"slot", "9d"}, {"private", base::to_hex(*identity.x25519_private())}});
       },
       std::string(kSlotsTaken)},
      {"both empty", [] {}, ""},
      {"no GET METADATA",
       [] {
         configure({{"metadata", false}});
       },
       "could not check the PIV identity slots: APDU error: SW=6D00"},
      {"9D read fails otherwise",
       [] {
         service().control({{"op", "override"}, {"ins", 0xF7}, {"p2", 0x9D}, {"answer", "6f00"}});
       },
       "could not check the PIV identity slots: APDU error: SW=6F00"},
      {"9A answers 6A 88",
       [] {
         // 6A88 is the card's way of saying that the referenced data was not found, so the slot
         // counts as empty. The 6D00 and 6F00 answers above say nothing about the contents and
         // must lead to a refusal.
         service().control({{"op", "override"}, {"ins", 0xF7}, {"p2", 0x9A}, {"answer", "6a88"}});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().control({{"op", "factory"}});
    // A record for this serial left by an earlier case would cause a refusal before the slots are
    // looked at.
    fs::remove_all(identities());
    // The junk is present in the successful cases too, which shows that unreadable entries neither
    // stop the search nor count as a match.
    store_junk();
    c.arrange();
    auto session = open_session();
    auto checked = rt::check_slots_empty(app_dir(), session);
    EXPECT_EQ(checked ? "" : checked.error(), c.error);
  }

  // The flows refuse the same way, before anything changed on the key.
  service().control({{"op", "factory"}});
  configure({{"metadata", false}});
  auto refused = rt::hw_provision_hardware_only(env(), {"", "8642", std::nullopt, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not check the PIV identity slots: APDU error: SW=6D00");
  // The new PIN was 8642; the default still being in place shows that the slot check comes before
  // the PIN change.
  EXPECT_EQ(card_state()["pin"], "123456");
}

TEST_F(SecurityKeyProvisioning, ManagementKeyAuthenticationAgreesWithTheKeysArithmetic) {
  // 48 hex digits, a 24-byte key as Triple-DES and AES-192 use. The AES-128 case takes the first
  // 32 digits, which makes 16 bytes, and the error then names the 24-byte key on our side.
  const std::string other_key = "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a09080";
  struct Case {
    const char* name;
    json card;
    std::optional<json> override_answer;
    std::string error;          // empty: success
    size_t authenticates;       // GENERAL AUTHENTICATEs sent
    std::string answer_prefix;  // the second one's head
  };
  // The length bytes follow from the block size. With 8-byte blocks the answer holds two fields of
  // 2 + 8 bytes, 20 or 0x14 in all, and 22 or 0x16 with the outer head. With the 16-byte blocks of
  // AES it is 2 * 18 = 36 or 0x24, and 38 or 0x26.
  const Case cases[] = {
      {"default Triple-DES", json::object(), std::nullopt, "", 2, "0087039b167c14"},
      {"default AES-192", {{"mgmt_algorithm", 0x0A}}, std::nullopt, "", 2, "00870a9b267c24"},
      {"AES-128, before any challenge",
       {{"mgmt_algorithm", 0x08}, {"mgmt_key", other_key.substr(0, 32)}},
       std::nullopt,
       "invalid .hwid file: management key length 24 does not match algorithm 0x08 (expected 16)",
       1,
       ""},
      {"changed Triple-DES key: witness refused",
       {{"mgmt_key", other_key}},
       std::nullopt,
       "management key authentication failed",
       2,
       "0087039b167c14"},
      {"answer to our challenge wrong",
       {{"mgmt_wrong_answer", true}},
       std::nullopt,
       "management key authentication failed",
       2,
       "0087039b167c14"},
      {"empty witness", json::object(), json("7c0280009000"),
       "invalid .hwid file: management-key ECB input not block-aligned: 0 bytes (block 8)", 1, ""},
      {"unknown algorithm",
       {{"mgmt_algorithm", 0x05}},
       std::nullopt,
       "unsupported device: unsupported management-key algorithm 0x05",
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().control({{"op", "factory"}});
    if (!c.card.empty()) configure(c.card);
    auto session = open_session();
    // Set after the session is open, so it meets the authentication. The answer 7c02 8000 9000 is
    // a successful reply whose witness field has length 0, hence the "0 bytes" in the error.
    if (c.override_answer) service().control({{"op", "override"}, {"ins", 0x87}, {"answer", *c.override_answer}});
    journal();
    auto authenticated = tk::authenticate_management_key(session);
    EXPECT_EQ(authenticated ? "" : authenticated.error().message(), c.error);
    const auto sent = journal();
    EXPECT_EQ(count_prefixed(sent, "0087"), c.authenticates);
    // An empty prefix would match any command, so the cases that stop before a second command skip
    // this check.
    if (!c.answer_prefix.empty()) {
      EXPECT_EQ(count_prefixed(sent, c.answer_prefix), 1u);
    }
    // The card accepts our answer to its witness even when we refuse its answer to ours.
    EXPECT_EQ(card_state()["mgmt_authenticated"].get<bool>(), c.error.empty() || c.card.contains("mgmt_wrong_answer"));
  }

  // A generated key whose point is 65 bytes long is refused, with its length.
  service().control({{"op", "factory"}});
  // 130 hex digits are 65 bytes, the 0x41 in the answer below. The field's two-byte head brings
  // the outer length to 67, or 0x43, so the answer is well formed and only the size of the point
  // is wrong.
  const std::string point(130, 'a');
  service().control({{"op", "override"},
                     {"ins", 0x47},
                     {"answer",
                      "7f494386"
                      "41" +
                          point + "9000"}});
  auto made = rt::hw_provision_hardware_only(env(), {"", "8642", std::nullopt, false});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "invalid .hwid file: expected 32-byte public key, got 65 bytes");
  // The folder is created for the record, so its absence shows that the flow stopped before
  // writing one.
  EXPECT_FALSE(fs::exists(identities()));
}

TEST_F(SecurityKeyProvisioning, ImportSendsTheTouchPolicyOfEachKey) {
  auto phrase = tk::generate_seed_phrase();
  ASSERT_TRUE(phrase);
  struct Case {
    tk::TouchPolicy signing, agreement;
    int signing_byte, agreement_byte;
  };
  // The two keys get different policies in both cases, so sending one key's policy with the other,
  // or one policy for both, would fail.
  const Case cases[] = {{tk::TouchPolicy::Never, tk::TouchPolicy::Always, 1, 2},
                        {tk::TouchPolicy::Cached, tk::TouchPolicy::Never, 3, 1}};
  for (const auto& c : cases) {
    service().control({{"op", "factory"}});
    auto session = open_session();
    journal();
    auto written = rt::provision_from_seed(session, {"", c.signing, c.agreement, identities()}, *phrase);
    ASSERT_TRUE(written) << written.error().message();
    const auto sent = journal();
    // 0x28 is 40 data bytes: the 32-byte private key with a two-byte head, then two policy fields
    // of three bytes.
    ASSERT_EQ(count_prefixed(sent, "00fee09a28"), 1u);
    ASSERT_EQ(count_prefixed(sent, "00fee19d28"), 1u);
    for (const auto& command : sent) {
      // A value is chosen for any command but used for imports alone. The counts above show one
      // import into 9A and one into 9D, so "not 9A" means 9D here.
      const int touch = command.starts_with("00fee09a") ? c.signing_byte : c.agreement_byte;
      if (command.starts_with("00fe")) {
        // The command ends with the PIN policy, aa0102, and the touch policy, such as ab0101 for
        // Never. On failure just the first ten digits are printed, because the rest contains the
        // private key.
        EXPECT_TRUE(command.ends_with("aa0102ab010" + std::to_string(touch))) << command.substr(0, 10);
      }
    }
    const json state = card_state();
    EXPECT_EQ(state["slots"]["9a"]["touch_policy"], c.signing_byte);
    EXPECT_EQ(state["slots"]["9d"]["touch_policy"], c.agreement_byte);
  }
}

TEST_F(SecurityKeyProvisioning, ChangePinChecksTheKeyBeforeItsPin) {
  const auto identity = rns::identity::identity_generate();
  const auto other = rns::identity::identity_generate();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string hash;  // empty: the adopted identity's
    std::string current;
    std::string error;  // empty: success
    std::string pin_after;
  };
  const std::string mismatch = "Inserted YubiKey does not match this identity.";
  const Case cases[] = {
      {"changed", [] {}, "", "123456", "", "2468"},
      {"unknown identity", [] {}, "00112233445566778899aabbccddeeff", "123456",
       "Hardware identity not found on this device.", "123456"},
      {"not a hash", [] {}, "../../../../etc", "123456", "Hardware identity not found on this device.", "123456"},
      {"another serial",
       [] {
         configure({{"serial", 99}});
       },
       "", "123456", mismatch, "123456"},
      {"other slot keys",
       [&] {
         // The signing key in 9A still belongs to the identity, so the mismatch must be found by
         // comparing the agreement key as well.
         service().control({{"op", "put"}, {"slot", "9d"}, {"private", base::to_hex(*other.x25519_private())}});
       },
       "", "123456", mismatch, "123456"},
      {"wrong PIN, 3 tries", [] {}, "", "000000", "Incorrect current YubiKey PIN (2 attempts remaining).", "123456"},
      {"wrong PIN, 2 tries",
       [] {
         configure({{"pin_retries", 2}});
       },
       "", "000000", "Incorrect current YubiKey PIN (1 attempt remaining).", "123456"},
      {"locked PIN",
       [] {
         configure({{"pin_retries", 0}});
       },
       "", "123456", "YubiKey PIV PIN is locked. Reset the security key to use it again.", "123456"},
      {"no key in 9A",
       [] {
         // Other than in the slot check, an answer that there is no key is an error here: the
         // identity cannot be confirmed without its signing key.
         service().control({{"op", "override"}, {"ins", 0xF7}, {"p2", 0x9A}, {"answer", "6a82"}});
       },
       "", "123456", "could not verify YubiKey signing key: APDU error: SW=6A82", "123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().control({{"op", "factory"}});
    put_identity(identity);
    // From the second round on, the record of the same identity already exists, and importing it
    // again must still succeed.
    auto adopted = rt::hw_import_existing(env(), "Mine");
    ASSERT_TRUE(adopted) << adopted.error();
    // Runs after the import, which itself reads the serial and the slots. Set earlier, the changed
    // serial would go into the record and match.
    c.arrange();
    // The cases about a wrong key or hash pass the correct current PIN, so their error can come
    // from the identity check alone.
    auto changed = rt::hw_change_pin(env(), c.hash.empty() ? adopted->hash : c.hash, c.current, "2468");
    EXPECT_EQ(changed ? "" : changed.error(), c.error);
    EXPECT_EQ(card_state()["pin"], c.pin_after);
  }
}

TEST_F(SecurityKeyProvisioning, ResetBlocksBothCountersAndErasesTheKey) {
  put_identity(rns::identity::identity_generate());
  journal();
  ASSERT_TRUE(rt::hw_reset_piv(env()));
  auto sent = journal();
  EXPECT_EQ(count_prefixed(sent, "00200080"), 3u);  // 63 C2, 63 C1, then 63 C0 ends it
  // The recovery code is used up in the same way: three wrong guesses bring its counter to zero.
  EXPECT_EQ(count_prefixed(sent, "002c0080"), 3u);
  EXPECT_EQ(count_prefixed(sent, "00fb0000"), 1u);
  json state = card_state();
  EXPECT_TRUE(state["slots"].empty());
  EXPECT_EQ(state["pin"], "123456");
  EXPECT_EQ(state["pin_retries"], 3);

  // A recovery code guessed right makes a fresh PIN, which is blocked again.
  configure({{"accept_puk", 1}});
  ASSERT_TRUE(rt::hw_reset_piv(env()));
  sent = journal();
  // Three tries block the first PIN. The accepted recovery code then sets a PIN with three fresh
  // tries, and those must be used up too: 3 + 3 = 6.
  EXPECT_EQ(count_prefixed(sent, "00200080"), 6u);
  // One guess is accepted, and three wrong ones follow until the counter is empty: 1 + 3 = 4.
  EXPECT_EQ(count_prefixed(sent, "002c0080"), 4u);

  // A key that refuses the reset.
  service().control({{"op", "override"}, {"ins", 0xFB}, {"answer", "6985"}});
  auto refused = rt::hw_reset_piv(env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "YubiKey refused PIV reset because the PIN and recovery counter were not locked.");
  // The refused reset left both counters blocked, so the next step needs a fresh card for its PIN
  // check to pass.
  service().control({{"op", "factory"}});

  // A session whose PIN was cached forgets it; the key provisions afterwards.
  {
    // The inner scope closes this session before the provisioning flow opens its own.
    auto session = open_session();
    ASSERT_TRUE(rt::verify_piv_pin(session, "123456"));
    ASSERT_TRUE(session.cached_pin);
    ASSERT_TRUE(rt::reset_piv_application(session));
    // The card is back to its default PIN after the reset, so a cached PIN would belong to a state
    // that is gone.
    EXPECT_FALSE(session.cached_pin);
  }
  // Succeeds without force, which it could not if the reset had left keys in the slots or a record
  // for this serial existed.
  auto made = rt::hw_provision_hardware_only(env(), {"", "8642", std::nullopt, false});
  ASSERT_TRUE(made) << made.error();
  expect_opens(*made, "8642");

  // An unexpected answer while blocking ends the flow with its own text.
  service().control({{"op", "override"}, {"ins", 0x20}, {"answer", "6f00"}});
  auto broken = rt::hw_reset_piv(env());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "could not prepare YubiKey PIN for reset: APDU error: SW=6F00");
}

TEST_F(SecurityKeyProvisioning, DetectionJudgesFirmwareAndFindsTheStoredIdentity) {
  const auto identity = rns::identity::identity_generate();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool firmware_ok;
    std::optional<rt::ExistingHardwareIdentity> existing;
  };
  // No records are stored for these cases, so an existing identity can come from the slots alone.
  // It then has no nickname or hash and is marked as on the card only. Without a serial no record
  // could be matched, but the keys must still be reported.
  const Case cases[] = {
      {"5.7.0, fresh",
       [] {
         configure({{"firmware", "5.7.0"}});
       },
       true, std::nullopt},
      {"5.4.3",
       [] {
         configure({{"firmware", "5.4.3"}});
       },
       false, std::nullopt},
      {"no version",
       [] {
         configure({{"firmware", nullptr}});
       },
       false, std::nullopt},
      {"keys, no record", [&] { put_identity(identity); }, true, rt::ExistingHardwareIdentity{"", "", true}},
      {"keys, no serial",
       [&] {
         configure({{"serial", nullptr}});
         put_identity(identity);
       },
       true, rt::ExistingHardwareIdentity{"", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().control({{"op", "factory"}});
    c.arrange();
    const auto detected = rt::hw_detect(app_dir());
    EXPECT_TRUE(detected.detected);
    EXPECT_EQ(detected.device_type, "yubikey5");
    EXPECT_EQ(detected.firmware_ok, c.firmware_ok);
    // Firmware that is too old or unknown gives the same text as a key that was not found, while
    // `detected` stays true.
    EXPECT_EQ(detected.error.has_value(), !c.firmware_ok);
    if (detected.error) {
      EXPECT_EQ(*detected.error, rt::kKeyNotDetected);
    }
    EXPECT_EQ(detected.existing, c.existing);
  }

  service().control({{"op", "factory"}});
  store_junk();
  store_record("Work");
  const auto detected = rt::hw_detect(app_dir());
  // The reverse of the table: the slots are empty and the record alone names an identity, so
  // on_card_only is false.
  ASSERT_TRUE(detected.existing);
  EXPECT_EQ(detected.existing->nickname, "Work");
  // 32 hex digits, an identity hash of 16 bytes.
  EXPECT_EQ(detected.existing->hash.size(), 32u);
  EXPECT_FALSE(detected.existing->on_card_only);
  EXPECT_EQ(detected.serial, kSerial);
}

TEST_F(SecurityKeyProvisioning, DamagedAnswersEndEveryFlowWithAMessage) {
  const auto identity = rns::identity::identity_generate();
  auto phrase = tk::generate_seed_phrase();
  ASSERT_TRUE(phrase);
  // The wrappers bring the different results to one type, so the loop can treat the flows alike.
  // The order matters for the PIN change: it looks up the record that the import before it stores.
  // If damaged answers stopped that import, it may end with the identity not being found.
  const std::vector<std::pair<const char*, std::function<std::expected<void, std::string>()>>> flows = {
      {"hardware only",
       [&]() -> std::expected<void, std::string> {
         auto made = rt::hw_provision_hardware_only(env(), {"", "8642", std::nullopt, true});
         if (!made) return std::unexpected(made.error());
         return {};
       }},
      {"recoverable",
       [&]() -> std::expected<void, std::string> {
         auto made = rt::hw_provision_recoverable(env(), {"", "8642", std::nullopt, false});
         if (!made) return std::unexpected(made.error());
         return {};
       }},
      {"detect",
       [&]() -> std::expected<void, std::string> {
         const auto detected = rt::hw_detect(app_dir());
         if (detected.error) return std::unexpected(*detected.error);
         return {};
       }},
      {"restore",
       [&]() -> std::expected<void, std::string> {
         auto made = rt::hw_restore(env(), *phrase, {"", "8642", "123456", true});
         if (!made) return std::unexpected(made.error());
         return {};
       }},
      {"import",
       [&]() -> std::expected<void, std::string> {
         auto made = rt::hw_import_existing(env(), "x");
         if (!made) return std::unexpected(made.error());
         return {};
       }},
      {"change PIN", [&] { return rt::hw_change_pin(env(), base::to_hex(identity.hash()), "123456", "8642"); }},
      {"reset", [&] { return rt::hw_reset_piv(env()); }},
  };
  // Six seeds times seven flows make 42 runs. The seeds are fixed, so the same ones are used in
  // each run of the test.
  for (int seed = 1; seed <= 6; ++seed) {
    for (const auto& [name, flow] : flows) {
      SCOPED_TRACE(name);
      service().control({{"op", "factory"}});
      put_identity(identity);
      service().control({{"op", "mutate"}, {"seed", seed}});
      auto outcome = flow();
      // Success is allowed, since a damaged answer need not matter to the flow. What is checked is
      // that the flow returns at all and that a failure carries a text for the user.
      if (!outcome) {
        EXPECT_FALSE(outcome.error().empty());
      }
      service().control({{"op", "mutate"}});
    }
  }
  // The key still provisions once its answers are whole again.
  service().control({{"op", "factory"}});
  // Force is needed because a run above may have stored a record for this serial, and the factory
  // reset does not remove it.
  auto made = rt::hw_provision_hardware_only(env(), {"", "8642", std::nullopt, true});
  ASSERT_TRUE(made) << made.error();
}

TEST_F(SecurityKeyProvisioning, RuntimeRunsOnTheProvisionedIdentityAndIsHeard) {
  using corvanta::harness::LoopbackRuntime;
  const uint16_t port = corvanta::harness::free_port();
  LoopbackRuntime a(corvanta::harness::tcp_server("A", port));
  LoopbackRuntime b(corvanta::harness::tcp_client("B", port));
  // Uses B's own folder and database instead of the fixture's, so the runtime started below finds
  // this identity as its active one.
  auto made = rt::hw_provision_hardware_only({b.fx->state().app_dir, b.fx->db()}, {"", "8642", std::nullopt, false});
  ASSERT_TRUE(made) << made.error();
  auto active = corvanta::db::get_active_identity(b.fx->db());
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)["hash"], made->hash);
  // The nickname was empty, so the name is made from the first six hex digits of the LXMF hash.
  EXPECT_EQ((*active)["display_name"], "!Corvanta-" + made->lxmf_hash.substr(0, 6));
  {
    std::lock_guard lock(b.fx->state().start_hooks.mutex);
    // Has to be in place before B starts, because B's active identity is on the key and is opened
    // during the start.
    b.fx->state().start_hooks.value.unlockers.hardware = &rt::piv_hardware_identity_opener();
  }
  a.fx->start_runtime();
  ASSERT_EQ(rt::system_status(a.fx->state()), "ready");
  // The start takes the PIN from here, and it must be the new one that provisioning set, not the
  // default.
  rt::set_pending_unlock_secret(b.fx->state(), "8642");
  b.fx->start_runtime();
  ASSERT_EQ(rt::system_status(b.fx->state()), "ready") << rt::take_unlock_error(b.fx->state()).value_or("");

  // Drops A's events from its own start, so a peers_updated counted below comes from later
  // traffic.
  a.fx->emitter().clear();
  auto heard = [&] { return a.fx->emitter().count("peers_updated") > 0; };
  // An announce sent before the connection is up is lost, so it is sent again, for up to six
  // rounds of 5 seconds.
  for (int attempt = 0; attempt < 6 && !heard(); ++attempt) {
    (void)b.fx->run(rt::send_announces(b.fx->state_ptr(), false));
    corvanta::harness::run_both_until(*a.fx, *b.fx, heard, 5s);
  }
  ASSERT_TRUE(heard());
  EXPECT_EQ(a.fx->emitter().named("peers_updated").at(0).payload["peers"][0]["hash"], made->lxmf_hash);
  // Read while B still runs; the reset that its shutdown causes must then be a later one.
  const int resets = service().control({{"op", "wait_reset"}, {"after", -1}})["resets"].get<int>();
  b.fx->shutdown_runtime();
  a.fx->shutdown_runtime();
  // The identity's worker ends on its own thread with a reset of the key; the next test must
  // not meet it halfway.
  EXPECT_GT(service().control({{"op", "wait_reset"}, {"after", resets}})["resets"].get<int>(), resets);
}

}  // namespace
}  // namespace security_key_provisioning_test
