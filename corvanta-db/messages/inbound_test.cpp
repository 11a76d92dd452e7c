/*
 * Runs the inbound functions against a TestDatabase and checks both what they return and which
 * rows they leave behind. Most tests seed rows with plain SQL, so a test can set up states the
 * functions under test would not produce themselves, such as a read message or a row owned by
 * another identity. The reaction tests follow one path: a reaction is applied, refused, turned
 * away or kept waiting, and a kept one is settled once its message has been stored. Expiry is
 * driven by the database's own test clock, which moves only where a test advances it.
 */
#include "corvanta-db/messages/inbound.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::inbound_test {
namespace {

// A message from "peer" to "me"; these two ends decide which waiting reactions survive in the test
// of waiting reactions. The attachment, image and reply fields stay empty.
InboundMessageRecord record(std::string id, std::string identity) {
  return InboundMessageRecord{.id = std::move(id),
                              .source = "peer",
                              .destination = "me",
                              .content = "hello",
                              .title = "t",
                              .timestamp = 10.0,
                              .identity_id = std::move(identity)};
}

// The lookup needs both id and identity to match: "m1" under "other" and "m2" under "ident" are
// each reported as absent.
TEST(InboundDbTest, ExistenceMatchesIdAndIdentityAndARepeatOnlyResetsTheState) {
  TestDatabase db;
  ASSERT_TRUE(store_inbound_message(db.pool(), record("m1", "ident")));
  EXPECT_TRUE(inbound_message_exists(db.pool(), "m1", "ident"));
  EXPECT_FALSE(inbound_message_exists(db.pool(), "m1", "other"));
  EXPECT_FALSE(inbound_message_exists(db.pool(), "m2", "ident"));

  // Moves the row away from "received" first, otherwise the second store could leave the state
  // alone and still pass.
  db.exec("UPDATE messages SET state = 'read' WHERE id = 'm1'");
  auto again = record("m1", "ident");
  again.content = "changed";
  ASSERT_TRUE(store_inbound_message(db.pool(), again));
  // The state is back at "received" while the content is still "hello", so a repeated delivery
  // cannot rewrite a stored message.
  EXPECT_EQ(db.query_text("SELECT state || '/' || direction || '/' || content FROM messages WHERE id = 'm1'"),
            "received/inbound/hello");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 1);
}

// Each seeded row was last seen at 50 and the activity arrives at 40, so a plain overwrite would
// move last_seen backwards.
TEST(InboundDbTest, ActivityJoinsTheMessagingServiceOnceAndNeverMovesLastSeenBack) {
  struct Case {
    const char* services;
    const char* expected;
  };
  // The cases are an empty list, a list without the service, one that already has it, and one
  // holding a longer name that begins with it. The last shows that whole names are compared: a
  // substring search would take "lxmf.delivery2" for a match and add nothing.
  const Case cases[] = {
      {"", "lxmf.delivery"},
      {"lxmf.propagation", "lxmf.propagation,lxmf.delivery"},
      {"lxst.telephony,lxmf.delivery", "lxst.telephony,lxmf.delivery"},
      {"lxmf.delivery2", "lxmf.delivery2,lxmf.delivery"},
  };
  for (const auto& c : cases) {
    TestDatabase db;
    db.exec(std::string("INSERT INTO identity_activity(dest_hash, last_seen, first_seen, announce_count, services) "
                        "VALUES ('peer', 50, 5, 3, '") +
            c.services + "')");
    (void)record_inbound_activity(db.pool(), "peer", "ident", 40.0);
    EXPECT_EQ(db.query_text("SELECT services FROM identity_activity WHERE dest_hash = 'peer'"), c.expected);
    // Packs three columns into one number: 50 * 1000 + 5 * 10 + 3 = 50053. A last_seen of 40 would
    // give 40053, and a counted announce would end in 4.
    EXPECT_EQ(db.query_int("SELECT last_seen * 1000 + first_seen * 10 + announce_count FROM identity_activity"),
              50053);
  }
  // A sender without a row gets one: both times are the given 40.0 and the announce count is 0,
  // since a message is not an announce.
  TestDatabase db;
  (void)record_inbound_activity(db.pool(), "new", "ident", 40.0);
  EXPECT_EQ(db.query_text("SELECT last_seen || '/' || first_seen || '/' || announce_count || '/' || services "
                          "FROM identity_activity WHERE dest_hash = 'new'"),
            "40.0/40.0/0/lxmf.delivery");
}

// The message is outbound to "peer", so the reacting sender is its destination.
TEST(InboundDbTest, OnlyTheExactRemoveActionRemovesAReaction) {
  TestDatabase db;
  db.exec("INSERT INTO messages (id, source, destination, timestamp, direction, identity_id) "
          "VALUES ('m1', 'me', 'peer', 1, 'outbound', 'ident')");
  EXPECT_EQ(apply_inbound_reaction(db.pool(), "m1", "peer", "👍", "add", "ident").reactions.size(), 1u);
  // Wrong case, a trailing space and an empty action all count as adding. The size stays 1 because
  // the same sender's same emoji is not stored twice.
  for (const char* action : {"Remove", "remove ", ""}) {
    EXPECT_EQ(apply_inbound_reaction(db.pool(), "m1", "peer", "👍", action, "ident").reactions.size(), 1u) << action;
  }
  // Removing the last reaction still reports Applied; the empty list is the message's state
  // afterwards, not a failure.
  const auto removed = apply_inbound_reaction(db.pool(), "m1", "peer", "👍", "remove", "ident");
  EXPECT_EQ(removed.fate, InboundReactionFate::Applied);
  EXPECT_TRUE(removed.reactions.empty());
}

// A reaction applies to a message of its sender's conversation; one whose message is not stored
// waits for it when its sender may keep one, and one naming another conversation's message or
// a deleted one stores nothing.
TEST(InboundDbTest, AReactionAppliesToItsSendersConversationOrWaitsForItsMessage) {
  TestDatabase db;
  // The source "PEER" is matched by the sender "peer" below, so the comparison of addresses must
  // ignore case.
  db.exec("INSERT INTO messages (id, source, destination, timestamp, direction, identity_id) VALUES "
          "('mine', 'me', 'peer', 1, 'outbound', 'ident'), ('theirs', 'PEER', 'me', 2, 'inbound', 'ident')");
  // A handled id with no row in messages is how a deleted message looks. Without this entry the
  // reaction would be taken for an early one and wait.
  db.exec("INSERT INTO handled_messages (id, identity_id, handled_at) VALUES ('deleted', 'ident', 1)");
  struct Case {
    const char* message_id;
    const char* sender;
    const char* identity_id;
    bool may_wait;
    InboundReactionFate fate;
  };
  using enum InboundReactionFate;
  // The cases share one database and run in order. "missing" is tried first without and then with
  // permission to wait, so the stored row can only come from the second try. "mine" under the
  // identity "other" waits because that identity has no such message.
  const Case cases[] = {
      {"mine", "peer", "ident", true, Applied},        {"theirs", "peer", "ident", true, Applied},
      {"mine", "stranger", "ident", true, Refused},    {"deleted", "peer", "ident", true, Refused},
      {"missing", "peer", "ident", false, NotKept},    {"missing", "peer", "ident", true, Waiting},
      {"mine", "peer", "other", true, Waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id + std::string("/") + c.sender + "/" + c.identity_id);
    EXPECT_EQ(apply_inbound_reaction(db.pool(), c.message_id, c.sender, "👍", "add", c.identity_id, c.may_wait).fate,
              c.fate);
  }
  // Four rows for seven calls: the two refused reactions and the one not kept left nothing. The
  // inner ORDER BY gives the rows in the order they were inserted.
  EXPECT_EQ(db.query_text("SELECT group_concat(message_id || '/' || identity_id) "
                          "FROM (SELECT * FROM reactions ORDER BY id)"),
            "mine/ident,theirs/ident,missing/ident,mine/other");
}

// A sender keeps a bounded number of reactions waiting; the oldest age out with the window, a
// removal takes one back, and the message's arrival takes those of its two ends and drops others.
TEST(InboundDbTest, WaitingReactionsAreBoundedPerSenderAndTakenByTheirMessage) {
  TestDatabase db;
  auto react = [&](const std::string& id, std::string_view sender, std::string_view action = "add") {
    return apply_inbound_reaction(db.pool(), id, sender, "👍", action, "ident").fate;
  };
  // Fills the budget exactly with w0 to w15, so the next reaction from "peer" is the first one
  // over it.
  for (int64_t i = 0; i < kWaitingReactionsPerSender; ++i) {
    ASSERT_EQ(react("w" + std::to_string(i), "peer"), InboundReactionFate::Waiting) << i;
  }
  EXPECT_EQ(react("over", "peer"), InboundReactionFate::NotKept);
  EXPECT_EQ(react("other", "quinn"), InboundReactionFate::Waiting) << "each sender has its own";
  // Taking back a waiting reaction also answers Waiting, as its message is still not stored. It
  // frees one place, "over" uses it, and w0 then no longer fits.
  EXPECT_EQ(react("w0", "peer", "remove"), InboundReactionFate::Waiting);
  EXPECT_EQ(react("over", "peer"), InboundReactionFate::Waiting) << "the removal made room";
  EXPECT_EQ(react("w0", "peer"), InboundReactionFate::NotKept);

  // One second past the window, so the sixteen older reactions expire and stop counting against
  // the sender's budget.
  db.clock().advance_seconds(kWaitingReactionSeconds + 1);
  EXPECT_EQ(react("late", "peer"), InboundReactionFate::Waiting);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM reactions WHERE sender = 'peer'"), 1) << "the old ones aged out";

  // The clock moves between the three reactions to "late", giving each its own time; the list is
  // expected with "peer" before "me", as they arrived.
  db.clock().advance_seconds(1);
  react("late", "quinn");
  db.clock().advance_seconds(1);
  react("late", "me");
  InboundMessageRecord arrived = record("late", "ident");
  // The message has to be stored before its waiting reactions are taken.
  ASSERT_TRUE(store_inbound_message(db.pool(), arrived).has_value());
  const auto reactions = take_waiting_reactions(db.pool(), arrived);
  // "peer" and "me" are the message's source and destination, so theirs stay; "quinn" is neither,
  // and that row is deleted, not just left out of the list.
  ASSERT_EQ(reactions.size(), 2u);
  EXPECT_EQ(reactions[0]["sender"], "peer");
  EXPECT_EQ(reactions[1]["sender"], "me");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM reactions WHERE message_id = 'late'"), 2) << "quinn's is gone";
  EXPECT_TRUE(take_waiting_reactions(db.pool(), record("none", "ident")).empty());
}

// Only rows 1 and 2 count. Row 3 is already read, row 4 is outbound and row 5 belongs to another
// identity.
TEST(InboundDbTest, UnreadCountsOnlyUnreadInboundRowsOfTheIdentity) {
  TestDatabase db;
  db.exec(
      "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id) "
      "VALUES ('1', 'a', 'me', '', '', 1, 'received', 'inbound', 'ident'),"
      "       ('2', 'a', 'me', '', '', 2, 'received', 'inbound', 'ident'),"
      "       ('3', 'b', 'me', '', '', 3, 'read', 'inbound', 'ident'),"
      "       ('4', 'me', 'a', '', '', 4, 'sent', 'outbound', 'ident'),"
      "       ('5', 'c', 'me', '', '', 5, 'received', 'inbound', 'other')");
  const auto counts = count_unread_by_source(db.pool(), "ident");
  // "b" has no entry at all, not an entry of zero, so a caller has to treat a missing sender as
  // having nothing unread.
  EXPECT_EQ(counts, (std::unordered_map<std::string, int64_t>{{"a", 2}}));
  unhide_conversation(db.pool(), "a", "ident");  // nothing hidden: not an error
}

}  // namespace
}  // namespace corvanta::db::inbound_test
