/*
 * Checks the hash shortening on its own, then the order of name sources against a real fixture
 * database. Each lookup goes through both the blocking and the asynchronous resolver, which must
 * agree.
 */
#include "corvanta-runtime/display_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::display_names_test {
namespace {

using harness::RuntimeFixture;

constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
constexpr const char* kPeer = "aabbccddeeff00112233445566778899";

TEST(DisplayNamesTest, ShortHashKeepsShortTextsAndJoinsTheEndsOfLongOnes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The 12 and 13 character texts sit on either side of the limit: the second loses only its "6".
  const Case cases[] = {
      {"", ""},
      {"0123456789ab", "0123456789ab"},
      {"0123456789abc", "012345..789abc"},
      {kPeer, "aabbcc..778899"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_hash(c.in), c.want) << c.in;
}

// Returns void because ASSERT_TRUE needs that; a failure leaves this helper but not the calling
// test.
void record_peer(RuntimeFixture& fx, const std::string& name) {
  db::ActivityRecord record;
  record.dest_hash = kPeer;
  record.services = {"lxmf.delivery"};
  record.display_name = name;
  record.last_seen = 100;
  const std::vector<db::ActivityRecord> records{record};
  ASSERT_TRUE(db::record_identity_activity(fx.db(), records));
}

// Both forms give the same name.
std::string resolved(RuntimeFixture& fx) {
  std::string sync = resolve_display_name(fx.db(), kPeer, kIdentity);
  std::string async = fx.run(resolve_display_name_async(fx.state_ptr(), kPeer, kIdentity));
  EXPECT_EQ(sync, async);
  return sync;
}

// The steps build on one database, so their order matters: each adds a source on top of those
// before it.
TEST(DisplayNamesTest, ContactNameThenTrimmedPeerNameThenShortHash) {
  RuntimeFixture fx;
  EXPECT_EQ(resolved(fx), "aabbcc..778899");

  record_peer(fx, "  Bob\t ");
  EXPECT_EQ(resolved(fx), "Bob");

  db::upsert_contact(fx.db(), kPeer, "", std::nullopt, kIdentity);  // blank: skipped
  EXPECT_EQ(resolved(fx), "Bob");

  db::upsert_contact(fx.db(), kPeer, "  Alice ", std::nullopt, kIdentity);  // kept as stored
  EXPECT_EQ(resolved(fx), "  Alice ");
}

// Both sources have a row here, so the fallback comes from blank names and not from missing ones.
TEST(DisplayNamesTest, BlankNamesEverywhereGiveTheShortHash) {
  RuntimeFixture fx;
  record_peer(fx, " ");
  db::upsert_contact(fx.db(), kPeer, " \t ", std::nullopt, kIdentity);
  EXPECT_EQ(resolved(fx), "aabbcc..778899");
}

}  // namespace
}  // namespace corvanta::runtime::display_names_test
