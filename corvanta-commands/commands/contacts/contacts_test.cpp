/*
 * Runs the contact commands by name with JSON argument text on a runtime fixture and checks three
 * things: the answer, the events with their order, and the rows left behind. The cases cover
 * adding, renaming and removing, list order, hash and name clean-up, telling an address from an
 * identity, and path status. Each test builds a new fixture, but events pile up within a test, so
 * the tests clear the emitter where they compare a complete sequence again.
 */
#include "corvanta-commands/commands/contacts/contacts.hpp"

#include "corvanta-commands/commands/contacts/address.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::contacts_test {
namespace {

using nlohmann::json;

// Contacts are filed under this identity hash, not under the address below. The two values differ,
// so mixing them up would show.
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "fedcba9876543210fedcba9876543210";
// Its first 12 characters, a1b2c3d4e5f6, are the name expected in contact_added when none is
// given.
constexpr const char* kPeer = "a1b2c3d4e5f60718a1b2c3d4e5f60718";

// The contact commands on a runtime fixture, called by name with JSON argument text.
class ContactCommandsTest : public ::testing::Test {
 protected:
  ContactCommandsTest() {
    // The key is built from the name before the wrapper is moved from, because a pair constructs
    // its first member before its second.
    for (auto& wrapper : contact_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }

  // The responder shares ownership of the answer slot, so the slot stays valid however long the
  // task keeps the responder. A command that never answers fails the expectation and yields a
  // default Answer instead of reading an empty optional.
  Answer call(const std::string& name, std::string args = "{}") {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    fx_.run(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, std::move(args), std::move(responder)));
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(Answer{});
  }
  // For commands that should succeed; refusals are compared through call, which leaves the
  // resolved flag to the test.
  json result(const std::string& name, std::string args = "{}") {
    const auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.resolved) << answer.json;
    return json::parse(answer.json);
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : fx_.emitter().events()) names.push_back(e.name);
    return names;
  }
  // A missing name is sent as an explicit null, not as an absent key, and the decoder takes it as
  // no name.
  static std::string add_args(const std::string& hash, const json& name = nullptr) {
    return json{{"args", {{"hash", hash}, {"display_name", name}}}}.dump();
  }

  // Declared before the wrappers, so it is destroyed after them.
  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
};

// Follows one contact through its life: added before its peer was ever heard, renamed after the
// peer announced, added again without a name, and removed. The last event changes with the peer
// row, from peer_removed to peers_updated.
TEST_F(ContactCommandsTest, AddRenameAndRemoveEmitTheirEventsInOrder) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  EXPECT_EQ(result("add_contact", add_args(kPeer, "  Bob  ")), (json{{"hash", kPeer}, {"display_name", "Bob"}}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"contacts_update", "contact_added", "peer_removed"}))
      << "a contact that never announced has no peer row";
  // The payload is the list itself, not an object around it.
  const auto added = fx_.emitter().named("contacts_update").at(0).payload;
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["hash"], kPeer);
  EXPECT_EQ(added[0]["display_name"], "Bob");
  // The arguments carry no trust level, so this pins the value a new contact ends up with.
  EXPECT_EQ(added[0]["trust"], "trusted");
  EXPECT_EQ(fx_.emitter().named("contact_added").at(0).payload, (json{{"hash", kPeer}, {"display_name", "Bob"}}));

  // The peer announces; a rename then refreshes its peer entry.
  const db::ActivityRecord seen{.dest_hash = kPeer, .services = {"lxmf.delivery"}, .display_name = "bob-node",
                                .identity_hash = "00112233445566778899aabbccddeeff", .last_seen = 50.0};
  ASSERT_TRUE(db::record_identity_activity(fx_.db(), std::span(&seen, 1)));
  // Drops the events of the first add, so that the sequence compared below is that of the rename
  // alone.
  fx_.emitter().clear();
  EXPECT_EQ(result("add_contact", add_args(kPeer, "Robert")), (json{{"hash", kPeer}, {"display_name", "Robert"}}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"contacts_update", "contact_added", "peers_updated"}));
  const auto peers = fx_.emitter().named("peers_updated").at(0).payload["peers"];
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["is_contact"], true);
  // The contact's name wins over the announced "bob-node".
  EXPECT_EQ(peers[0]["display_name"], "Robert");
  EXPECT_FALSE(peers[0].contains("telephony_hash"));

  // Without a name the stored one stays.
  EXPECT_EQ(result("add_contact", add_args(kPeer)), (json{{"hash", kPeer}, {"display_name", nullptr}}));
  // The event shows the short hash although the stored name is still Robert; the list on the next
  // line proves that the name was not overwritten.
  EXPECT_EQ(fx_.emitter().named("contact_added").back().payload["display_name"], "a1b2c3d4e5f6");
  EXPECT_EQ(result("api_contacts").at(0)["display_name"], "Robert");

  fx_.emitter().clear();
  // A command without a result answers null.
  EXPECT_EQ(result("remove_contact", json{{"hash", kPeer}}.dump()), json(nullptr));
  // The announced peer outlives the contact, so its entry is sent again as a non-contact instead
  // of peer_removed.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"contacts_update", "peers_updated"}));
  EXPECT_EQ(fx_.emitter().named("contacts_update").at(0).payload, json::array());
  EXPECT_EQ(fx_.emitter().named("peers_updated").at(0).payload["peers"][0]["is_contact"], false);
  EXPECT_EQ(result("api_contacts"), json::array());
}

// The rows are inserted directly, out of name order and with one under another identity, so that
// both the sorting and the identity filter have something to do.
TEST_F(ContactCommandsTest, ListIsOrderedByNameWithNullForMissingValues) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  fx_.exec(std::string("INSERT INTO contacts (dest_hash, identity_id, display_name, trust, notes) VALUES "
                       "('cccccccccccccccccccccccccccccccc', '") + kOwner + "', 'Carol', 'pending', 'n'), "
           "('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', '" + kOwner + "', 'Alice', 'trusted', ''), "
           "('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'another identity', 'Bob', 'trusted', '')");
  const auto list = result("api_contacts");
  // Three rows went in, but Bob's belongs to another identity.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["display_name"], "Alice");
  EXPECT_EQ(list[1]["display_name"], "Carol");
  EXPECT_EQ(list[1]["first_seen"], nullptr);
  EXPECT_EQ(list[1]["services"], json::array());
  for (const auto& entry : list) {
    // The exact number of keys is pinned, so a field added to the payload has to be added here
    // too.
    EXPECT_EQ(entry.size(), 7u);
    EXPECT_FALSE(entry.contains("identity_pubkey"));
  }
}

TEST_F(ContactCommandsTest, HashesAreCutTrimmedCheckedAndStoredInLowerCase) {
  struct Case {
    std::string hash;
    std::optional<std::string> stored;  // nothing: refused
  };
  const std::string upper = "A1B2C3D4E5F60718";
  // The lengths 15, 16, 64 and 65 sit on either side of both limits. Whitespace around the hash is
  // dropped, so the upper-case case still counts 16 digits and is stored folded, while a space
  // inside or a letter outside a-f is refused.
  for (const Case& c : {
           Case{std::string(15, 'a'), std::nullopt},
           Case{std::string(16, 'a'), std::string(16, 'a')},
           Case{std::string(64, 'b'), std::string(64, 'b')},
           Case{std::string(65, 'c'), std::nullopt},
           Case{std::string(130, 'd'), std::nullopt},
           Case{" \t" + upper + "\n", "a1b2c3d4e5f60718"},
           Case{"a1b2c3d4 e5f60718", std::nullopt},
           Case{"g1b2c3d4e5f60718", std::nullopt},
       }) {
    SCOPED_TRACE(c.hash);
    // Cleared for each case, so that the check for no events speaks for this hash alone.
    fx_.emitter().clear();
    const auto answer = call("add_contact", add_args(c.hash, "x"));
    if (!c.stored) {
      EXPECT_EQ(answer, (Answer{false, json{{"code", "bad_request"},
                                            {"message", "Invalid identity hash. Must be 16-64 hex characters (0-9, a-f)."}}
                                           .dump()}));
      EXPECT_TRUE(fx_.emitter().events().empty());
      // Removal applies the same rule with its own message.
      EXPECT_EQ(call("remove_contact", json{{"hash", c.hash}}.dump()),
                (Answer{false, json{{"code", "bad_request"}, {"message", "Invalid hash for removal."}}.dump()}));
      continue;
    }
    EXPECT_EQ(json::parse(answer.json)["hash"], *c.stored);
    EXPECT_TRUE(db::get_contact(fx_.db(), *c.stored, ""));
  }
  // Three cases are accepted, each with a different hash, so three rows remain.
  EXPECT_EQ(result("api_contacts").size(), 3u) << "no active identity: the rows of the empty identity";
}

TEST_F(ContactCommandsTest, BlankNameIsKeptEmptyAndDecodingErrorsComeFromTheFrame) {
  // A blank name is an empty string, not a missing one: the answer holds "" instead of null, and
  // the event does not fall back to the short hash.
  EXPECT_EQ(result("add_contact", add_args(kPeer, "   ")), (json{{"hash", kPeer}, {"display_name", ""}}));
  EXPECT_EQ(fx_.emitter().named("contact_added").at(0).payload["display_name"], "");
  // The record fails to decode, so the command body never runs. Only the part of the message that
  // names the field is compared.
  const auto missing = call("add_contact", R"({"args": {"display_name": "x"}})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("missing field `hash`"), std::string::npos) << missing.json;
}

// Builds one example for each way a hash can be recognised and checks the kind, the address to use
// and the derived identity address.
TEST_F(ContactCommandsTest, AnEnteredHashIsTakenAsTheAddressItIsOrAsTheIdentityItNames) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  // Oracle: SHA-256 over the first 10 bytes of SHA-256("lxmf.delivery") and the identity hash.
  const std::string bob_identity = "00112233445566778899aabbccddeeff";
  const std::string bob_address = "82de33c3aa80110d9e5af20b6b7eda4f";
  EXPECT_EQ(lxmf_address_of_identity(bob_identity), bob_address);
  EXPECT_EQ(lxmf_address_of_identity(kOwner), "fa6850ef667ced161d62458a00cc4d9b");

  const std::string heard = "11111111111111111111111111111111";    // a destination seen announcing
  const std::string saved = "22222222222222222222222222222222";    // a contact that never announced
  const std::string carol = "33333333333333333333333333333333";    // an identity heard on another service
  const std::string dave = "44444444444444444444444444444444";     // an identity whose address is a contact
  const std::string stranger = "55555555555555555555555555555555";
  // The second row ties Bob's identity to his message address. Carol is heard on telephony only,
  // so her identity is known while her message address has to be derived.
  const db::ActivityRecord rows[] = {
      {.dest_hash = heard, .services = {"lxmf.delivery"}, .identity_hash = "66666666666666666666666666666666", .last_seen = 1},
      {.dest_hash = bob_address, .services = {"lxmf.delivery"}, .identity_hash = bob_identity, .last_seen = 1},
      {.dest_hash = "77777777777777777777777777777777", .services = {"lxst.telephony"}, .identity_hash = carol, .last_seen = 1},
  };
  ASSERT_TRUE(db::record_identity_activity(fx_.db(), rows));
  result("add_contact", add_args(saved));
  // Dave never announced; he can be recognised as an identity only because the address derived
  // from his hash is a contact.
  result("add_contact", add_args(lxmf_address_of_identity(dave)));

  struct Case {
    std::string typed;
    std::string kind;
    std::string address;
  };
  // An address comes back as itself and an identity as its derived address. A hash that fits
  // neither is returned as typed with the kind "unknown", and the owner's own hash counts as an
  // identity.
  for (const Case& c : {
           Case{heard, "address", heard},
           Case{saved, "address", saved},
           Case{bob_address, "address", bob_address},
           Case{" 00112233445566778899AABBCCDDEEFF\n", "identity", bob_address},  // as copied
           Case{carol, "identity", lxmf_address_of_identity(carol)},
           Case{dave, "identity", lxmf_address_of_identity(dave)},
           Case{kOwner, "identity", lxmf_address_of_identity(kOwner)},
           Case{stranger, "unknown", stranger},
       }) {
    SCOPED_TRACE(c.typed);
    const auto answer = result("api_resolve_address", json{{"hash", c.typed}}.dump());
    EXPECT_EQ(answer["kind"], c.kind);
    EXPECT_EQ(answer["address"], c.address);
    // The derived address is given for every 32-digit hash here, whatever its kind. The 16-digit
    // one below is compared as a whole object and has no such key.
    EXPECT_EQ(answer["identity_address"], lxmf_address_of_identity(runtime::user_hash_text(c.typed, 16, 64).value()));
  }
  // A shorter hash can only be typed as an address; a malformed one is refused.
  EXPECT_EQ(result("api_resolve_address", R"({"hash": "a1b2c3d4e5f60718"})"), (json{{"kind", "address"}, {"address", "a1b2c3d4e5f60718"}}));
  EXPECT_EQ(call("api_resolve_address", R"({"hash": "a1b2 c3d4e5f60718"})"),
            (Answer{false, json{{"code", "bad_request"}, {"message", "Invalid hash. Must be 16-64 hex characters (0-9, a-f)."}}.dump()}));
}

// Steps through the conditions in turn: no manager, no contacts, contacts without a path, and
// contacts with one.
TEST_F(ContactCommandsTest, StatusIsKnownOnlyForContactsWithAPathOnceTheManagerIsThere) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  EXPECT_EQ(result("check_contact_status"), json::object()) << "before the manager: nothing";
  fx_.install_manager(kOwner, kOwnerLxmf);
  EXPECT_EQ(result("check_contact_status"), json::object()) << "no contacts";

  const std::string other = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
  result("add_contact", add_args(kPeer));
  result("add_contact", add_args("0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F", "typed in capitals"));
  // The second contact was typed in capitals and is listed in lower case, the form in which the
  // paths are compared.
  EXPECT_EQ(result("check_contact_status"), (json{{kPeer, "unknown"}, {other, "unknown"}}));
  {
    // The inner block gives the mutex back before check_contact_status locks it for its own copy.
    std::lock_guard lock(fx_.state().known_path_destinations.mutex);
    for (const auto& hex : {std::string(kPeer), other}) {
      // 32 hex digits decode to 16 bytes, which fill the array exactly.
      base::Hash16 hash{};
      const auto bytes = base::from_hex(hex).value();
      std::copy(bytes.begin(), bytes.end(), hash.begin());
      fx_.state().known_path_destinations.value.insert(hash);
    }
  }
  const auto known = result("check_contact_status");
  EXPECT_EQ(known, (json{{kPeer, "known"}, {other, "known"}}));
  // Asking again gives the same answer, so reading the paths does not use them up.
  EXPECT_EQ(result("check_contact_status"), known);
}

}  // namespace
}  // namespace corvanta::commands::contacts_test
