/*
 * Checks the peers command end to end on a real fixture database: rows are written through the
 * activity recorder or plain SQL, the command runs through its wrapper, and the JSON is compared.
 * The cases cover who is listed, how the fields of a record are filled and what damaged data does
 * to the result.
 */
#include "corvanta-commands/commands/peers/peers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::peers_test {
namespace {

using nlohmann::json;

constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "fedcba9876543210fedcba9876543210";

class PeersSnapshotTest : public ::testing::Test {
 protected:
  json snapshot() {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    // Takes the command by position, so the snapshot must stay first in peer_commands().
    fx_.run(peer_commands().at(0).run_task(CommandContext{fx_.state_ptr()}, "{}", std::move(responder)));
    EXPECT_TRUE(answer->has_value() && (*answer)->resolved);
    return answer->has_value() ? json::parse((*answer)->json) : json();
  }
  // Seen `age` seconds ago with these services.
  void seen(const std::string& dest, double age, std::vector<std::string> services,
            std::optional<std::string> identity = std::nullopt) {
    const db::ActivityRecord record{.dest_hash = dest, .services = std::move(services), .display_name = "announced",
                                    .last_interface = "tcp0", .identity_hash = identity,
                                    .last_seen = fx_.clock().now_timestamp() - age};
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(db::record_identity_activity(fx_.db(), std::span(&record, 1)));
  }
  std::vector<std::string> hashes(const json& list) {
    std::vector<std::string> out;
    for (const auto& peer : list) out.push_back(peer["hash"]);
    // The statement has no ORDER BY, so tests must not rely on the order of rows.
    std::sort(out.begin(), out.end());
    return out;
  }

  harness::RuntimeFixture fx_;
};

TEST_F(PeersSnapshotTest, RecentMessagingAndVoicePeersEveryContactAndNoBlockedOne) {
  // Runs before an identity is activated, so it also covers the call without one.
  EXPECT_EQ(snapshot(), json::array()) << "empty database";
  fx_.activate_identity(kOwner, kOwnerLxmf);
  struct Case {
    std::string dest;
    double age;
    std::vector<std::string> services;
    bool listed;
  };
  // The window is 604,800 seconds, and the first two cases lie one second on either side of it.
  // "05" only begins like a listed service and must not match, while "06" has the match in second
  // place.
  const std::vector<Case> cases = {
      {"01", 604'799, {"lxmf.delivery"}, true},
      {"02", 604'801, {"lxmf.delivery"}, false},
      {"03", 10, {"lxst.telephony"}, true},
      {"04", 10, {"lxmf.propagation"}, false},
      {"05", 10, {"lxmf.deliveryx"}, false},
      {"06", 10, {"corvanta.x", "lxmf.delivery"}, true},
      {"07", 10, {"lxmf.delivery"}, false},  // blocked
  };
  for (const auto& c : cases) seen(c.dest, c.age, c.services);
  // The block on "01" belongs to another identity and must not hide it here.
  fx_.exec(std::string("INSERT INTO blocked_contacts (dest_hash, identity_id, blocked_at) VALUES ('07', '") + kOwner +
           "', 1), ('01', 'another identity', 1)");
  // Contacts: one long gone, one that never announced, one blocked, one of another identity.
  fx_.exec(std::string("INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES ('02', '") + kOwner +
           "', 'Old friend'), ('08', '" + kOwner + "', ''), ('07', '" + kOwner + "', 'x'), ('09', 'other', 'y')");

  const auto list = snapshot();
  // "02" is too old to be listed as a peer but comes back as a contact, and "08" is there without
  // any activity row. "07" is both recent and a contact, so its block has to work in both halves
  // of the statement; "09" is another identity's contact.
  EXPECT_EQ(hashes(list), (std::vector<std::string>{"01", "02", "03", "06", "08"}));
  for (const auto& peer : list) {
    SCOPED_TRACE(peer.dump());
    EXPECT_EQ(peer.size(), 10u);
    const std::string hash = peer["hash"];
    EXPECT_EQ(peer["is_contact"], hash == "02" || hash == "08");
    if (hash == "02") {
      EXPECT_EQ(peer["display_name"], "Old friend") << "the contact's name before the announced one";
      EXPECT_EQ(peer["last_interface"], "tcp0");
    } else if (hash == "08") {
      // Without an activity row the times stay null and the texts become empty, but services falls
      // back to messaging.
      EXPECT_EQ(peer, (json{{"hash", "08"}, {"identity_hash", ""}, {"telephony_hash", nullptr}, {"last_seen", nullptr},
                            {"first_seen", nullptr}, {"display_name", ""}, {"profile_status", ""}, {"is_contact", true},
                            {"last_interface", ""}, {"services", {"lxmf.delivery"}}}));
    } else {
      EXPECT_EQ(peer["display_name"], "announced");
      EXPECT_TRUE(peer["last_seen"].is_number());
    }
  }
}

TEST_F(PeersSnapshotTest, TelephonyHashMatchesTheIdentitysDestinationAndServicesLoseRepeats) {
  const std::string identity = "00112233445566778899aabbccddeeff";
  seen("aa", 5, {"lxmf.delivery"}, identity);
  // The SQL filter does not trim, so neither padded lxmf.delivery matches and the row gets in
  // through lxst.telephony alone. Blanks, the empty part and the repeat are gone only in the final
  // record.
  fx_.exec("UPDATE identity_activity SET services = ' lxmf.delivery, ,lxst.telephony,lxmf.delivery ' "
           "WHERE dest_hash = 'aa'");
  const auto list = snapshot();
  ASSERT_EQ(list.size(), 1u) << "no active identity: only the empty identity's contacts and blocks count";
  base::Hash16 id{};
  const auto bytes = base::from_hex(identity).value();
  std::copy(bytes.begin(), bytes.end(), id.begin());
  // The expected hash is derived from the 16 identity bytes, not from their hex text.
  EXPECT_EQ(list[0]["telephony_hash"], base::to_hex(rns::identity::destination_hash("lxst.telephony", id)));
  EXPECT_EQ(list[0]["identity_hash"], identity);
  EXPECT_EQ(list[0]["services"], (json{"lxmf.delivery", "lxst.telephony"}));
}

TEST_F(PeersSnapshotTest, UnreadableRowsAreLeftOutAndAMissingTableIsLogged) {
  seen("aa", 5, {"lxmf.delivery"});
  seen("bb", 5, {"lxmf.delivery"});
  seen("cc", 5, {"lxmf.delivery"});
  // SQLite sorts text above every number, so 'soon' passes the cutoff test and the row reaches the
  // reader, which drops it.
  fx_.exec("UPDATE identity_activity SET last_seen = 'soon' WHERE dest_hash = 'aa'");
  fx_.exec("UPDATE identity_activity SET display_name = x'ff00' WHERE dest_hash = 'bb'");
  EXPECT_EQ(hashes(snapshot()), (std::vector<std::string>{"cc"})) << "a text time or a blob name fails its row only";

  // Must exist before the failing call, or the warning would not be counted.
  base::log::Capture logs;
  // Table names are resolved when a statement is prepared, so the whole snapshot fails there and
  // not row by row.
  fx_.exec("DROP TABLE blocked_contacts");
  EXPECT_EQ(snapshot(), json::array());
  EXPECT_EQ(logs.count("get_peers_snapshot: prepare failed"), 1u);
}

}  // namespace
}  // namespace corvanta::commands::peers_test
