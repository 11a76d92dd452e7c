/*
 * Runs the contact-card commands the way a page would, by name and with JSON arguments, against a
 * runtime fixture with its own data directory, database and event recorder. Tests store an
 * identity's key file, make it active and load its manager, then compare the answers, stored
 * contacts, emitted events and the manager's known identities. A derived fixture adds a record
 * reader for hardware identities. The order file, activation, load matters, since the manager is
 * loaded from the stored file.
 */
#include "corvanta-commands/commands/contacts/card.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text/base64.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-commands/commands/contacts/card_format.hpp"
#include "corvanta-commands/commands/contacts/contacts.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::card_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lxmf_of(const rns::identity::Identity& identity) {
  return base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
}

// The answer is compared as text. nlohmann::json sorts object keys, so "code" comes before
// "message" however the object was written.
Answer refusal(std::string_view code, std::string_view message) {
  return Answer{false, json{{"code", code}, {"message", message}}.dump()};
}

class ContactCardCommandsTest : public ::testing::Test {
 protected:
  explicit ContactCardCommandsTest(ContactCardOptions options = {}) {
    // The commands come from contact_commands, so the tests also show that the card commands are
    // part of that list and that the options reach them. Each map key is copied from the wrapper's
    // name before the wrapper itself is moved.
    for (auto& wrapper : contact_commands(std::move(options))) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }

  // Stores `identity`'s key file below the data directory.
  void store_identity(const rns::identity::Identity& identity) {
    const fs::path dir = fx_.data_dir() / ".corvanta" / "identities" / base::to_hex(identity.hash());
    fs::create_directories(dir);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(rns::identity::save_identity_file(identity, dir / "identity"));
  }
  // `owner_` active, its manager loaded from its file.
  void start_owner() {
    store_identity(owner_);
    fx_.activate_identity(owner_hex_, lxmf_of(owner_));
    ASSERT_TRUE(fx_.load_identity());
  }

  Answer call(const std::string& name, std::string args = "{}") {
    // The slot is shared with the responder, so it stays valid for as long as any copy of the
    // responder lives.
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    // An unknown name throws from at(). The arguments are passed as text, so parsing them is part
    // of what is tested.
    fx_.run(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, std::move(args), std::move(responder)));
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(Answer{});
  }
  // For commands that must succeed: a refusal is recorded as a failure with its JSON, and null
  // comes back instead of a card.
  json result(const std::string& name, std::string args = "{}") {
    const auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.resolved) << answer.json;
    return answer.resolved ? json::parse(answer.json) : json();
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : fx_.emitter().events()) names.push_back(e.name);
    return names;
  }
  bool manager_knows(const std::string& dest) {
    // The lock covers both the test for a loaded manager and the lookup in it. Without a manager
    // the answer is false.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return fx_.state().lxmf.value && fx_.state().lxmf.value->known_identities.contains(dest);
  }

  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
  rns::identity::Identity owner_ = rns::identity::identity_generate();
  // Computed from owner_, so it must stay declared after it.
  std::string owner_hex_ = base::to_hex(owner_.hash());
};

TEST_F(ContactCardCommandsTest, OwnCardForEveryBlankHashAndRefusalsOfBadHashes) {
  EXPECT_EQ(call("api_contact_card"), refusal("bad_request", "Invalid identity hash")) << "no active identity";
  start_owner();
  // A missing, null, empty or blank hash stands for the active identity.
  for (const char* args : {"{}", R"({"hashHex": null})", R"({"hashHex": ""})", R"({"hashHex": "   "})"}) {
    SCOPED_TRACE(args);
    const auto card = result("api_contact_card", args);
    EXPECT_EQ(card["identity_hash"], owner_hex_);
    EXPECT_EQ(card["lxmf_hash"], lxmf_of(owner_));
    EXPECT_EQ(card["public_key"], base::to_hex(owner_.public_key()));
    EXPECT_EQ(card["display_name"], "Default") << "no display name: the nickname";
  }
  // A hash with blanks around it is refused rather than trimmed, unlike a wholly blank one; the
  // other two are too short and one digit too long.
  for (const std::string& hash : {" " + owner_hex_ + " ", std::string(15, 'a'), std::string(129, 'a')}) {
    EXPECT_EQ(call("api_contact_card", json{{"hashHex", hash}}.dump()), refusal("bad_request", "Invalid identity hash"));
  }
  // The longest accepted hash gets past the format check and fails only because no identity is
  // stored under it.
  EXPECT_EQ(call("api_contact_card", json{{"hashHex", std::string(128, 'a')}}.dump()),
            refusal("not_found", "Identity file not found"))
      << "128 digits pass the check";
  EXPECT_TRUE(fx_.emitter().events().empty());
}

TEST_F(ContactCardCommandsTest, NameComesFromTheRowCutToFortyBytes) {
  start_owner();
  ASSERT_TRUE(db::update_identity_names(fx_.db(), owner_hex_, "Nick", std::string(50, 'L')));
  EXPECT_EQ(result("api_contact_card")["display_name"], std::string(40, 'L'));
  // 39 letters and a 2-byte character make 41 bytes. Byte 40 is the second half of that character,
  // so the cut moves back to 39.
  ASSERT_TRUE(db::update_identity_names(fx_.db(), owner_hex_, "Nick", std::string(39, 'L') + "\u00e9"));
  EXPECT_EQ(result("api_contact_card")["display_name"], std::string(39, 'L')) << "the 2-byte character crosses 40";

  // Another stored identity without a row: its card from the key file, without a name.
  const auto other = rns::identity::identity_generate();
  // Only the key file is written, without a database row or activation. There is no nickname to
  // fall back on, so the name part stays empty and two colons meet.
  store_identity(other);
  const auto card = result("api_contact_card", json{{"hashHex", base::to_hex(other.hash())}}.dump());
  EXPECT_EQ(card["lxmf_hash"], lxmf_of(other));
  EXPECT_EQ(card["display_name"], "");
  EXPECT_TRUE(card["payload"].get<std::string>().starts_with("CVCP1::"));
}

// load_identity is left out on purpose here, so the active identity has no manager. The command is
// expected to answer not found for it, although its key file was stored.
TEST_F(ContactCardCommandsTest, WithoutAManagerTheExportableKeyDecides) {
  store_identity(owner_);
  fx_.activate_identity(owner_hex_, lxmf_of(owner_));
  EXPECT_EQ(call("api_contact_card"), refusal("not_found", "Identity file not found"));
  const fs::path hw_dir = fx_.data_dir() / ".corvanta" / "identities" / std::string(32, 'b');
  fs::create_directories(hw_dir);
  // No reader is set in this fixture, so the presence of the .hwid file alone leads to the
  // hardware refusal and its contents do not matter.
  ASSERT_TRUE(base::write_private_file(hw_dir / "identity.hwid", base::as_span(std::string("[identity]\n"))));
  EXPECT_EQ(call("api_contact_card", json{{"hashHex", std::string(32, 'b')}}.dump()),
            refusal("bad_request", "Hardware-backed identity: the private key lives on the token and cannot be exported"));
}

// A record reader standing in for the hardware identity files.
class HardwareCardTest : public ContactCardCommandsTest {
 protected:
  // The lambda is handed to the base class before reads_ and record_ are constructed. It may
  // therefore run only once a test calls a command, not while the wrappers are being built.
  HardwareCardTest()
      : ContactCardCommandsTest({.read_hwid = [this](const fs::path& path) -> std::expected<HwidPublicRecord, std::string> {
          ++reads_;
          if (!fs::exists(path)) return std::unexpected("invalid .hwid file: cannot read file");
          return record_;
        }}) {}
  int reads_ = 0;
  HwidPublicRecord record_;
};

TEST_F(HardwareCardTest, InactiveHardwareIdentityGetsItsCardFromItsRecord) {
  start_owner();
  const auto token = rns::identity::identity_generate();
  const std::string hex = base::to_hex(token.hash());
  const fs::path dir = fx_.data_dir() / ".corvanta" / "identities" / hex;
  fs::create_directories(dir);
  ASSERT_TRUE(base::write_private_file(dir / "identity.hwid", base::as_span(std::string("record"))));
  const auto x = token.x25519_public();
  const auto ed = token.ed25519_public();
  // The two halves are given separately, and the card must show them joined as the identity's
  // 64-byte public key.
  record_ = {hex, base::to_hex(x), base::to_hex(ed)};
  const auto card = result("api_contact_card", json{{"hashHex", hex}}.dump());
  EXPECT_EQ(card["public_key"], base::to_hex(token.public_key()));
  EXPECT_EQ(reads_, 1);

  // The keys are still right, but the hash no longer matches the requested identity, so the answer
  // is the same as without a reader.
  record_.hash = std::string(32, 'c');  // a record of another identity is not used
  EXPECT_EQ(call("api_contact_card", json{{"hashHex", hex}}.dump()),
            refusal("bad_request", "Hardware-backed identity: the private key lives on the token and cannot be exported"));
}

TEST_F(ContactCardCommandsTest, PreviewStoresNothingAndImportStoresATrustedContactWithItsKey) {
  start_owner();
  const auto peer = rns::identity::identity_generate();
  const std::string peer_lxmf = lxmf_of(peer);
  const std::string payload =
      build_contact_card_payload("Pat", std::nullopt, peer_lxmf, base::to_hex(peer.hash()), peer.public_key());
  // The scanned text has line breaks around it, while the returned payload is expected without
  // them.
  const std::string scanned = json{{"payload", "\n " + payload + "\r\n"}}.dump();

  const auto preview = result("api_preview_contact_card", scanned);
  EXPECT_EQ(preview["payload"], payload);
  EXPECT_EQ(preview["display_name"], "Pat");
  EXPECT_TRUE(fx_.emitter().events().empty());
  EXPECT_FALSE(db::get_contact(fx_.db(), peer_lxmf, owner_hex_));
  EXPECT_FALSE(manager_knows(peer_lxmf));

  // The second import of the same card must give the same answer and events, yet leave a single
  // contact. Clearing the emitter keeps the first round's events out of the second comparison.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fx_.emitter().clear();
    EXPECT_EQ(result("import_contact_card", scanned), preview);
    // The order of the events is part of the check, not only their presence.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"contacts_update", "contact_added", "peers_updated"}));
    EXPECT_EQ(fx_.emitter().named("contact_added").at(0).payload, (json{{"hash", peer_lxmf}, {"display_name", "Pat"}}));
    const auto peers = fx_.emitter().named("peers_updated").at(0).payload["peers"];
    EXPECT_EQ(peers[0]["identity_hash"], base::to_hex(peer.hash()));
    EXPECT_EQ(peers[0]["services"], json::array({"lxmf.delivery"}));
  }
  const auto contacts = db::get_contacts(fx_.db(), owner_hex_);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0]["trust"], "trusted");
  // The key is stored with the contact, known to the loaded manager and saved in the owner's
  // directory, so three places are checked.
  EXPECT_EQ(contacts[0]["identity_pubkey"], base::to_hex(peer.public_key()));
  EXPECT_TRUE(manager_knows(peer_lxmf));
  EXPECT_TRUE(fs::exists(fx_.data_dir() / ".corvanta" / "identities" / owner_hex_ / "ratchets" / "known_identities"));
}

TEST_F(ContactCardCommandsTest, NamelessImportUsesTheAddressPrefixAndBadCardsStoreNothing) {
  start_owner();
  const auto peer = rns::identity::identity_generate();
  const std::string peer_lxmf = lxmf_of(peer);
  const std::string payload =
      build_contact_card_payload(std::nullopt, std::nullopt, peer_lxmf, base::to_hex(peer.hash()), peer.public_key());

  // Mutations of the card: every one refused as a bad request, or the card itself.
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    std::string text = payload;
    // Picks one of the 11 characters of the literal; its closing null is out of reach of the
    // index.
    text[rng() % text.size()] = "AZaz09-_:=x"[rng() % 11];
    // Counted anew in each round, because a mutation that leaves the card valid, such as a hash
    // digit in upper case, does add a contact.
    const size_t stored = db::get_contacts(fx_.db(), owner_hex_).size();
    fx_.emitter().clear();
    const auto answer = call("import_contact_card", json{{"payload", text}}.dump());
    if (answer.resolved) {
      EXPECT_EQ(parse_contact_card_payload(text)->lxmf_hash, peer_lxmf);
      continue;
    }
    EXPECT_EQ(json::parse(answer.json)["code"], "bad_request") << answer.json;
    EXPECT_EQ(db::get_contacts(fx_.db(), owner_hex_).size(), stored) << text;
    EXPECT_TRUE(fx_.emitter().events().empty()) << text;
  }
  // Removes contacts that valid mutations may have stored, so that the checks below start from an
  // empty table.
  fx_.exec("DELETE FROM contacts");
  fx_.emitter().clear();
  // The magic is right but only one of the four parts is there.
  ASSERT_EQ(call("import_contact_card", json{{"payload", "CVCP1:not a card"}}.dump()).resolved, false);
  EXPECT_TRUE(db::get_contacts(fx_.db(), owner_hex_).empty());
  EXPECT_TRUE(fx_.emitter().events().empty());

  result("import_contact_card", json{{"payload", payload}}.dump());
  // The event shows the first 12 digits of the address as a name, while the stored contact keeps
  // its empty one.
  EXPECT_EQ(fx_.emitter().named("contact_added").at(0).payload["display_name"], peer_lxmf.substr(0, 12));
  EXPECT_EQ(db::get_contact(fx_.db(), peer_lxmf, owner_hex_).value()["display_name"], "");
}

}  // namespace
}  // namespace corvanta::commands::card_test
