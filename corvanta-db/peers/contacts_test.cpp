/*
 * Checks the contact functions on a fresh test database per test or table case, comparing returned
 * JSON and raw query results with expected values. Contacts come from upsert_contact where its own
 * effect matters, and from raw SQL where a row needs NULLs, blobs or broken text. Tables of cases
 * carry the edge values, with SCOPED_TRACE naming the failing one.
 */
#include "corvanta-db/peers/contacts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::contacts_test {
namespace {

std::vector<std::string> names_of(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> names;
  // A null name gets a visible marker, so that its place in the order can be compared as plain
  // text.
  for (const auto& r : records) names.push_back(r["display_name"].is_null() ? "<null>" : r["display_name"]);
  return names;
}

TEST(ContactsTest, SingleContactHasNoServicesButTheListingJoinsThem) {
  TestDatabase db;
  upsert_contact(db.pool(), "d1", "Bob", "key1", "me");
  db.exec("INSERT INTO identity_activity (dest_hash, last_seen, first_seen, services) "
          "VALUES ('d1', 1, 1, 'lxmf.delivery, ,nomadnetwork.node ,')");
  // An activity row with services exists by now, yet this read selects from contacts alone, so its
  // services stay empty. The listing below joins that row and drops the blank piece between the
  // commas.
  auto contact = get_contact(db.pool(), "d1", "me");
  ASSERT_TRUE(contact.has_value());
  EXPECT_EQ(contact->dump(),
            R"({"dest_hash":"d1","display_name":"Bob","first_seen":1700000000.0,"identity_id":"me",)"
            R"("identity_pubkey":"key1","last_seen":1700000000.0,"notes":"","services":[],"trust":"trusted"})");
  auto listed = get_contacts(db.pool(), "me");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["services"], nlohmann::json({"lxmf.delivery", "nomadnetwork.node"}));
  EXPECT_EQ(get_contact(db.pool(), "d1", "other"), std::nullopt);
}

TEST(ContactsTest, ServicesTextSplitsAtCommasAndDropsBlankPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // Duplicates are kept, and white space inside a name stays. Trimming goes beyond ASCII: the
  // no-break space and the em space around "a" are removed as well.
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"a, b,", {"a", "b"}},
      {"a,,b ", {"a", "b"}},
      {"a,a", {"a", "a"}},
      {"\u00a0a\u2003,\tb\n", {"a", "b"}},
      {"x y", {"x y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(services_list(c.text), c.names);
  }
}

TEST(ContactsTest, RowMappingTakesFallbacksOrFailsOnTheColumnsWithoutOne) {
  // The assignment is pasted into an UPDATE of one good row. With failure unset, the row must read
  // and hold the expected value under key; otherwise the error must be the failure text, and key
  // and expected are not looked at.
  struct Case {
    const char* name;
    const char* assignment;
    const char* key;
    nlohmann::json expected;
    const char* failure = nullptr;
  };
  // The same defect can have two outcomes: invalid UTF-8 in trust reads as "pending", while in
  // dest_hash, which has no fallback, it fails the row. An infinite time, made by 1e999, reads as
  // null and is no failure.
  const Case cases[] = {
      {"null trust", "trust = NULL", "trust", "pending"},
      {"null notes", "notes = NULL", "notes", ""},
      {"null identity", "identity_id = NULL", "identity_id", ""},
      {"blob identity", "identity_id = x'61'", "identity_id", ""},
      {"null name", "display_name = NULL", "display_name", nullptr},
      {"null key", "identity_pubkey = NULL", "identity_pubkey", nullptr},
      {"integer first_seen", "first_seen = CAST(5 AS INTEGER)", "first_seen", 5.0},
      {"infinite last_seen", "last_seen = 1e999", "last_seen", nullptr},
      {"invalid utf-8 trust", "trust = CAST(x'c3' AS TEXT)", "trust", "pending"},
      {"blob dest", "dest_hash = x'64'", "", nullptr, "dest_hash"},
      {"invalid utf-8 dest", "dest_hash = CAST(x'ff61' AS TEXT)", "", nullptr, "dest_hash"},
      {"blob name", "display_name = x'41'", "", nullptr, "display_name"},
      {"blob key", "identity_pubkey = x'41'", "", nullptr, "identity_pubkey"},
      {"text first_seen", "first_seen = 'then'", "", nullptr, "first_seen"},
      {"blob last_seen", "last_seen = x'00'", "", nullptr, "last_seen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so one assignment can't leak into the next.
    TestDatabase db;
    db.exec("INSERT INTO contacts (dest_hash, identity_id, display_name, identity_pubkey, first_seen, last_seen) "
            "VALUES ('d', 'me', 'n', 'k', 1, 2)");
    db.exec(std::string("UPDATE contacts SET ") + c.assignment);
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto stmt = (*conn)->prepare("SELECT * FROM contacts");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_EQ(stmt->step(), true);
    auto record = contact_row_to_json(*stmt);
    if (c.failure != nullptr) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ((*record)[c.key], c.expected);
    // The statement has just the eight table columns, so services must be present and empty.
    EXPECT_EQ((*record)["services"], nlohmann::json::array());
  }
}

TEST(ContactsTest, ListingIsInNameByteOrderWithoutUnreadableRowsOrOtherIdentities) {
  TestDatabase db;
  db.exec("INSERT INTO contacts (dest_hash, identity_id, display_name, first_seen) VALUES "
          "('d1', 'me', 'alice', 1), ('d2', 'me', 'Zed', 1), ('d3', 'me', NULL, 1), ('d4', 'me', 'Bob', 1), "
          "('d5', 'me', 'Bad', 'then'), ('d6', 'you', 'Ann', 1)");
  // SQLite sorts NULL first and then compares bytes, which puts upper case before lower: "Bob",
  // "Zed", "alice". "Bad" is missing because its first_seen is text, "Ann" because she belongs to
  // another identity.
  const std::vector<std::string> expected = {"<null>", "Bob", "Zed", "alice"};
  EXPECT_EQ(names_of(get_contacts(db.pool(), "me")), expected);
  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(names_of(get_contacts_conn(**conn, "me")), expected);
  EXPECT_TRUE(get_contacts(db.pool(), "nobody").empty());
}

TEST(ContactsTest, UpsertInsertsThenRefreshesOnlyWhatIsGivenAndAlwaysTrusts) {
  TestDatabase db;
  upsert_contact(db.pool(), "d", std::nullopt, std::nullopt, "me");
  // The name is stored as empty text and the key as NULL. The notes add nothing visible, but they
  // must be '' since a NULL would turn the whole concatenation into NULL.
  EXPECT_EQ(db.query_text("SELECT typeof(display_name) || typeof(identity_pubkey) || notes FROM contacts"),
            "textnull");
  // Takes the trust away so that the first step has to restore it through an update and not the
  // insert.
  db.exec("UPDATE contacts SET trust = 'pending'");

  struct Step {
    std::optional<std::string_view> name;
    std::optional<std::string_view> key;
    const char* stored_name;
    const char* stored_key;  // "" for NULL
  };
  // The steps build on one another: the key "k1" from the second survives the third, which gives
  // nothing, and the last one clears the name with "" while replacing the key.
  const Step steps[] = {
      {"Carol", std::nullopt, "Carol", ""},
      {std::nullopt, "k1", "Carol", "k1"},
      {std::nullopt, std::nullopt, "Carol", "k1"},
      {"", "k2", "", "k2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.stored_name);
    db.clock().advance_seconds(1);
    upsert_contact(db.pool(), "d", s.name, s.key, "me");
    auto contact = get_contact(db.pool(), "d", "me");
    ASSERT_TRUE(contact.has_value());
    EXPECT_EQ((*contact)["display_name"], s.stored_name);
    EXPECT_EQ((*contact)["identity_pubkey"], *s.stored_key ? nlohmann::json(s.stored_key) : nlohmann::json());
    EXPECT_EQ((*contact)["trust"], "trusted");
    // The clock moves on before each step, so an update that reset first_seen would show here.
    EXPECT_EQ((*contact)["first_seen"], 1'700'000'000.0);
    EXPECT_EQ((*contact)["last_seen"], db.clock().now_timestamp());
  }
  // The same peer under another identity is a separate contact, which makes two rows.
  upsert_contact(db.pool(), "d", "Dan", std::nullopt, "you");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM contacts"), 2);
}

TEST(ContactsTest, TextOfAnySizeAndContentRoundTrips) {
  TestDatabase db;
  using namespace std::string_literals;
  // One text joins length, quotes, SQL, a zero byte, an emoji and a comma, and serves as all four
  // arguments, so binding and reading are both tested for each column.
  const std::string odd = std::string(100'000, 'c') + "'); DELETE FROM contacts; --\"\0🙂,x"s;
  upsert_contact(db.pool(), odd, odd, odd, odd);
  auto contact = get_contact(db.pool(), odd, odd);
  ASSERT_TRUE(contact.has_value());
  EXPECT_EQ((*contact)["dest_hash"], odd);
  EXPECT_EQ((*contact)["identity_id"], odd);
  EXPECT_EQ((*contact)["display_name"], odd);
  EXPECT_EQ((*contact)["identity_pubkey"], odd);
  EXPECT_EQ(get_contacts(db.pool(), odd).size(), 1u);
}

TEST(ContactsTest, DeleteTakesOneIdentityOrWithEmptyTextAll) {
  struct Case {
    const char* identity;
    const char* left;
  };
  const Case cases[] = {{"me", "you"}, {"", ""}, {"nobody", "me,you"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    TestDatabase db;
    upsert_contact(db.pool(), "d", "A", std::nullopt, "me");
    upsert_contact(db.pool(), "d", "A", std::nullopt, "you");
    delete_contacts(db.pool(), c.identity);
    // group_concat over no rows is NULL, which COALESCE turns into the "" expected after deleting
    // everything. The inner ORDER BY makes "me,you" come out in a fixed order.
    EXPECT_EQ(db.query_text("SELECT COALESCE(group_concat(identity_id), '') FROM "
                            "(SELECT identity_id FROM contacts ORDER BY identity_id)"),
              c.left);
  }
}

TEST(ContactsTest, UnreachableDatabaseGivesNothingAndChangesNothing) {
  TestDatabase db;
  upsert_contact(db.pool(), "d", "A", std::nullopt, "me");
  ExhaustedPool exhausted(db);
  EXPECT_EQ(get_contact(exhausted.pool(), "d", "me"), std::nullopt);
  EXPECT_TRUE(get_contacts(exhausted.pool(), "me").empty());
  // The three writes would each leave a trace: a rename to "B", a second row, or an empty table. A
  // lone "A" at the end rules out all of them.
  upsert_contact(exhausted.pool(), "d", "B", std::nullopt, "me");
  upsert_contact(exhausted.pool(), "e", "B", std::nullopt, "me");
  delete_contacts(exhausted.pool(), "");
  EXPECT_EQ(db.query_text("SELECT group_concat(display_name) FROM contacts"), "A");
}

}  // namespace
}  // namespace corvanta::db::contacts_test
