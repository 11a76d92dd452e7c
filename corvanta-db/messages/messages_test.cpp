/*
 * Exercises the message store through its public functions and then reads the table with SQL to
 * see what was really written. Rows come from the outbound_message and inbound_message helpers,
 * changed where a case needs it. Direct SQL sets up what the store does not do on its own, such as
 * leaving a terminal state or putting a delivery method on an inbound row. Failures are provoked
 * by a pool that gives no connection and by triggers that abort a write.
 */
#include "corvanta-db/messages/messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages_testing.hpp"

namespace corvanta::db::messages_test {
namespace {

// The first save fills the row; the second differs in peer, time, content, state and method, so a
// column that wrongly followed it would show in the joined text.
TEST(SaveMessageTest, StoresEveryColumnAndLaterSavesOnlySetTheState) {
  TestDatabase db;
  NewMessage first = outbound_message("m1", "peer", 1000.5);
  first.title = "t";
  first.attachment_name = "a.txt";
  first.attachment_stored_name = "s1";
  first.reply_to_id = "m0";
  first.reply_to_preview = "earlier";
  ASSERT_TRUE(save_message(db.pool(), first).has_value());
  // Puts the row in a terminal state first, to show that save_message is not held back by the
  // guard in update_outbound_state.
  ASSERT_TRUE(update_outbound_state(db.pool(), "m1", "ident", "delivered", 12.0).value());

  NewMessage again = outbound_message("m1", "other", 5.0);
  again.content = "changed";
  again.state = "sending";
  // If the second save wrote this NULL, the whole joined text below would be NULL, as || gives
  // NULL when any operand is NULL.
  again.delivery_method = std::nullopt;
  ASSERT_TRUE(save_message(db.pool(), again).has_value());

  // Only the state follows the second save, even out of a terminal state.
  EXPECT_EQ(db.query_text("SELECT state || '|' || content || '|' || destination || '|' || timestamp || '|' || "
                          "delivery_method || '|' || attachment_stored_name || '|' || reply_to_preview "
                          "FROM messages WHERE id = 'm1'"),
            "sending|hello|peer|1000.5|direct|s1|earlier");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 1);

  // The same id under another identity is a row of its own.
  NewMessage other_identity = inbound_message("m1", "peer", 7.0);
  // Rows are keyed by id and identity together, so this save has to insert and not touch the row
  // of "ident".
  other_identity.identity_id = "ident2";
  ASSERT_TRUE(save_message(db.pool(), other_identity).has_value());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages WHERE id = 'm1'"), 2);
  // An absent method is NULL, an empty image name is empty text, and rtt_ms is NULL because
  // save_message does not write it.
  EXPECT_EQ(db.query_text("SELECT typeof(delivery_method) || typeof(image_name) || typeof(rtt_ms) "
                          "FROM messages WHERE identity_id = 'ident2'"),
            "nulltextnull");
}

// Covers empty text, quotes and SQL syntax, multi-byte characters and controls, and a text of just
// over one mebibyte.
TEST(SaveMessageTest, TextOfAnySizeAndContentComesBackAsGiven) {
  TestDatabase db;
  const std::vector<std::string> texts = {
      "",
      "it's a \"quote\"; DROP TABLE messages; --",
      "Grüße 🙂 日本語 \u202e rtl \t tab \n newline \\ backslash %_ like",
      std::string(1 << 20, 'x') + "🙂",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& t = texts[i];
    // The index keeps ids distinct, and the text itself is appended so that the id column is
    // tested with the same content.
    const std::string id = "id-" + std::to_string(i) + t;
    // The destination stays "peer" because the source varies with the text, and the conversation
    // is looked up by that peer. Rising timestamps make the row just saved the last one of the
    // page.
    NewMessage m{.id = id, .source = t, .destination = "peer", .content = t, .title = t,
                 .timestamp = static_cast<double>(i), .state = t, .direction = t, .identity_id = "ident",
                 .attachment_name = t, .attachment_stored_name = t, .image_name = t, .image_stored_name = t,
                 .reply_to_id = t, .reply_to_preview = t, .delivery_method = t};
    ASSERT_TRUE(save_message(db.pool(), m).has_value());
    auto page = get_conversation_messages(db.pool(), "peer", "ident");
    ASSERT_EQ(page.size(), i + 1);
    const auto& got = page.back();
    EXPECT_EQ(got["id"], id);
    for (const char* key : {"source", "content", "title", "state", "direction", "reply_to_id", "reply_to_preview",
                            "delivery_method"}) {
      // Compares inside EXPECT_TRUE, so a mismatch prints the key and not a megabyte of text.
      EXPECT_TRUE(got[key] == t) << key;
    }
    // Empty names read back as null, not as an object with empty fields. The image is a single
    // object, while attachments wrap the same object in an array.
    const nlohmann::json file = t.empty() ? nlohmann::json(nullptr)
                                          : nlohmann::json{{"filename", t}, {"stored_name", t}};
    EXPECT_TRUE(got["image"] == file);
    EXPECT_TRUE(got["attachments"] == (t.empty() ? file : nlohmann::json::array({file})));
  }
}

TEST(SaveMessageTest, FailuresAreReportedAndNothingIsStored) {
  TestDatabase db;
  {
    // No connection can be had here. The two writers report an error, while the lookups answer
    // with the proposed time and with nothing.
    ExhaustedPool unreachable(db);
    auto saved = save_message(unreachable.pool(), outbound_message("m1", "peer", 1.0));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "timed out waiting for connection");
    auto moved = update_outbound_state(unreachable.pool(), "m1", "ident", "sent", std::nullopt);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(get_last_message_time(unreachable.pool(), "peer", "ident", 42.0), 42.0);
    EXPECT_EQ(get_delivery_method(unreachable.pool(), "m1", "ident"), std::nullopt);
  }
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 0);

  // The trigger lets the row count and the prepare succeed and fails only when the insert runs, so
  // this checks that SQLite's message from that step reaches the caller.
  db.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto saved = save_message(db.pool(), outbound_message("m1", "peer", 1.0));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "disk says no");

  db.exec("DROP TRIGGER refuse_insert");
  // A row must exist before the next trigger can act: a BEFORE UPDATE trigger fires per matched
  // row, and with no match the update would succeed without changing anything.
  ASSERT_TRUE(save_message(db.pool(), outbound_message("m1", "peer", 1.0)).has_value());
  db.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto moved = update_outbound_state(db.pool(), "m1", "ident", "sent", std::nullopt);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "locked");
  // Saving the same id again takes the update path, so it meets the second trigger and reports
  // "locked".
  auto resaved = save_message(db.pool(), outbound_message("m1", "peer", 1.0));
  ASSERT_FALSE(resaved.has_value());
  EXPECT_EQ(resaved.error(), "locked");
  EXPECT_EQ(db.query_text("SELECT state FROM messages"), "sending");
}

// Tries each ordered pair of the eleven states, 121 in all, including a state to itself.
TEST(UpdateOutboundStateTest, TerminalStatesAreNeverLeft) {
  const std::vector<std::string> progress = {"sending", "sending_via_link", "routing", "propagating", "sent",
                                             "unknown"};
  const std::vector<std::string> terminal = {"delivered", "propagated", "failed", "cancelled", "rejected"};
  std::vector<std::string> all = progress;
  all.insert(all.end(), terminal.begin(), terminal.end());

  TestDatabase db;
  int n = 0;
  for (const auto& from : all) {
    for (const auto& to : all) {
      SCOPED_TRACE(from + " -> " + to);
      const std::string id = "m" + std::to_string(n++);
      // n was already raised for the id, so each row has its own timestamp as well as its own id.
      NewMessage m = outbound_message(id, "peer", n);
      m.state = from;
      ASSERT_TRUE(save_message(db.pool(), m).has_value());
      const bool from_terminal = std::find(terminal.begin(), terminal.end(), from) != terminal.end();
      auto moved = update_outbound_state(db.pool(), id, "ident", to, std::nullopt);
      ASSERT_TRUE(moved.has_value());
      // Only the starting state decides. "sent" to "sent" still counts as a move, while
      // "delivered" to "delivered" does not.
      EXPECT_EQ(*moved, !from_terminal);
      EXPECT_EQ(db.query_text("SELECT state FROM messages WHERE id = '" + id + "'"), from_terminal ? from : to);
    }
  }
}

TEST(UpdateOutboundStateTest, RoundTripTimeAndRowsItLeavesAlone) {
  TestDatabase db;
  NewMessage sent = outbound_message("sent", "peer", 1.0);
  sent.state = "sent";
  ASSERT_TRUE(save_message(db.pool(), sent).has_value());
  ASSERT_TRUE(save_message(db.pool(), inbound_message("in", "peer", 2.0)).has_value());

  // The state and the round-trip time are written by the same UPDATE, so a refused change leaves
  // both untouched, as the later "failed" report with 1.0 shows.
  EXPECT_EQ(update_outbound_state(db.pool(), "sent", "ident", "delivered", 850.0), true);
  EXPECT_EQ(db.query_text("SELECT state || '|' || rtt_ms FROM messages WHERE id = 'sent'"), "delivered|850.0");
  // A later report of another terminal state changes neither state nor round-trip time.
  EXPECT_EQ(update_outbound_state(db.pool(), "sent", "ident", "failed", 1.0), false);
  EXPECT_EQ(db.query_text("SELECT state || '|' || rtt_ms FROM messages WHERE id = 'sent'"), "delivered|850.0");

  // Goes back to "sent" by SQL, since update_outbound_state would refuse to leave "delivered". The
  // update without a time then has to keep the 850.0 already stored.
  db.exec("UPDATE messages SET state = 'sent' WHERE id = 'sent'");
  EXPECT_EQ(update_outbound_state(db.pool(), "sent", "ident", "propagated", std::nullopt), true);
  EXPECT_EQ(db.query_text("SELECT state || '|' || rtt_ms FROM messages WHERE id = 'sent'"), "propagated|850.0");

  // An inbound row, a missing id and another identity's row each give false as a value, not an
  // error.
  EXPECT_EQ(update_outbound_state(db.pool(), "in", "ident", "failed", std::nullopt), false);
  EXPECT_EQ(db.query_text("SELECT state FROM messages WHERE id = 'in'"), "received");
  EXPECT_EQ(update_outbound_state(db.pool(), "missing", "ident", "sent", std::nullopt), false);
  EXPECT_EQ(update_outbound_state(db.pool(), "sent", "ident2", "sent", std::nullopt), false);
}

TEST(GetDeliveryMethodTest, OnlyOutboundRowsWithAMethodHaveOne) {
  TestDatabase db;
  ASSERT_TRUE(save_message(db.pool(), outbound_message("direct", "peer", 1.0)).has_value());
  NewMessage none = outbound_message("none", "peer", 2.0);
  none.delivery_method = std::nullopt;
  ASSERT_TRUE(save_message(db.pool(), none).has_value());
  NewMessage inbound = inbound_message("in", "peer", 3.0);
  ASSERT_TRUE(save_message(db.pool(), inbound).has_value());
  // Gives the inbound row a method, so that the empty answer for it below can only come from its
  // direction.
  db.exec("UPDATE messages SET delivery_method = 'propagated' WHERE id = 'in'");

  EXPECT_EQ(get_delivery_method(db.pool(), "direct", "ident"), "direct");
  EXPECT_EQ(get_delivery_method(db.pool(), "direct", "ident2"), std::nullopt);
  EXPECT_EQ(get_delivery_method(db.pool(), "none", "ident"), std::nullopt);
  EXPECT_EQ(get_delivery_method(db.pool(), "in", "ident"), std::nullopt);
  EXPECT_EQ(get_delivery_method(db.pool(), "missing", "ident"), std::nullopt);
}

TEST(GetLastMessageTimeTest, NewMessagesSortAfterTheConversationsLatest) {
  TestDatabase db;
  // With no messages there is nothing to sort after, so the proposed time comes back unchanged.
  EXPECT_EQ(get_last_message_time(db.pool(), "peer", "ident", 999.5), 999.5);
  ASSERT_TRUE(save_message(db.pool(), inbound_message("a", "peer", 900.0)).has_value());
  ASSERT_TRUE(save_message(db.pool(), outbound_message("b", "peer", 1000.0)).has_value());
  // Other conversations and identities do not count.
  ASSERT_TRUE(save_message(db.pool(), outbound_message("c", "other", 5000.0)).has_value());
  // Later than anything in the conversation under test, so a query that forgot the identity would
  // answer 6000.001.
  NewMessage foreign = inbound_message("d", "peer", 6000.0);
  foreign.identity_id = "ident2";
  ASSERT_TRUE(save_message(db.pool(), foreign).has_value());

  struct Case {
    double proposed;
    double expected;
  };
  // One proposed time before the latest of 1000.0, one equal to it and one after. The equal case
  // matters: two messages with the same timestamp would have no certain order.
  for (const auto& c : {Case{999.5, 1000.001}, Case{1000.0, 1000.001}, Case{1000.5, 1000.5}}) {
    SCOPED_TRACE(c.proposed);
    EXPECT_DOUBLE_EQ(get_last_message_time(db.pool(), "peer", "ident", c.proposed), c.expected);
  }

  // Either direction can hold the latest.
  db.exec("UPDATE messages SET timestamp = 2000.0 WHERE id = 'a'");
  // "a" is the inbound row, while the cases above had their latest in the outbound "b", so both
  // arms of the query have now supplied the result.
  EXPECT_DOUBLE_EQ(get_last_message_time(db.pool(), "peer", "ident", 1500.0), 2000.001);

  // A latest timestamp that is not finite gives the proposed one.
  db.exec("UPDATE messages SET timestamp = 1e999 WHERE id = 'b'");
  // 1e999 is too large for a double and is stored as infinity, which then wins the MAX over the
  // 2000.0 of "a". The finite check is what keeps infinity from being returned.
  EXPECT_EQ(get_last_message_time(db.pool(), "peer", "ident", 10.0), 10.0);
}

}  // namespace
}  // namespace corvanta::db::messages_test
