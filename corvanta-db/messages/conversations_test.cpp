#include "corvanta-db/messages/conversations.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/messages/messages_testing.hpp"
#include "corvanta-db/messages/reactions.hpp"
#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db::conversations_test {
namespace {

std::vector<std::string> ids_of(const std::vector<nlohmann::json>& page) {
  std::vector<std::string> ids;
  for (const auto& m : page) ids.push_back(m["id"]);
  return ids;
}

TEST(ConversationPageTest, GivesTheNewestHundredOldestFirstWithTheirReactions) {
  TestDatabase db;
  // 150 messages alternating direction; 140 and 141 share a timestamp and keep their order.
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back("m" + std::to_string(i));
    const double ts = 1000.0 + (i == 141 ? 140 : i);
    auto m = i % 2 ? inbound_message(ids.back(), "peer", ts) : outbound_message(ids.back(), "peer", ts);
    ASSERT_TRUE(save_message(db.pool(), m).has_value());
  }
  ASSERT_TRUE(save_message(db.pool(), outbound_message("elsewhere", "other", 5000.0)).has_value());
  NewMessage self = inbound_message("self", "peer", 4000.0);
  self.destination = "peer";
  ASSERT_TRUE(save_message(db.pool(), self).has_value());
  ids.push_back("self");

  add_reaction(db.pool(), "m149", "peer", "👍", "ident");
  db.clock().advance_seconds(1);
  add_reaction(db.pool(), "m149", "me", "❤", "ident");
  add_reaction(db.pool(), "m149", "x", "🙂", "ident2");  // another identity's
  add_reaction(db.pool(), "m10", "peer", "👍", "ident");  // off the page

  auto page = get_conversation_messages(db.pool(), "peer", "ident");
  EXPECT_EQ(ids_of(page), std::vector<std::string>(ids.end() - 100, ids.end()));

  const auto& reacted = page[page.size() - 2];
  ASSERT_EQ(reacted["id"], "m149");
  ASSERT_EQ(reacted["reactions"].size(), 2u);
  EXPECT_EQ(reacted["reactions"][0]["emoji"], "👍");
  EXPECT_EQ(reacted["reactions"][1]["sender"], "me");
  const auto& newer = reacted["reactions"][1];
  EXPECT_EQ(newer.dump(), R"({"emoji":"❤","sender":"me","timestamp":)" + newer["timestamp"].dump() + "}");
  EXPECT_EQ(newer["timestamp"].get<double>() - reacted["reactions"][0]["timestamp"].get<double>(), 1.0);
  for (const auto& m : page) {
    if (m["id"] != "m149") {
      EXPECT_EQ(m["reactions"], nlohmann::json::array()) << m["id"];
    }
  }

  // Equal timestamps keep the order of insertion.
  delete_conversation_rows(db.pool(), "peer", "ident");
  ASSERT_TRUE(save_message(db.pool(), outbound_message("b", "peer", 1.0)).has_value());
  ASSERT_TRUE(save_message(db.pool(), outbound_message("a", "peer", 1.0)).has_value());
  ASSERT_TRUE(save_message(db.pool(), inbound_message("c", "peer", 1.0)).has_value());
  EXPECT_EQ(ids_of(get_conversation_messages(db.pool(), "peer", "ident")), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(MessageRowTest, MapsEveryColumnAndSkipsUnusableRows) {
  TestDatabase db;
  db.exec(R"(INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, rtt_ms,
               hops, path, identity_id, attachment_name, attachment_stored_name, image_name, image_stored_name,
               reply_to_id, reply_to_preview, game_id, game_action, game_move_san, delivery_method) VALUES
    ('full', 'peer', 'me', 'c', 't', 10.25, 'delivered', 'inbound', 3.5, 2, 'p', 'ident', 'a.pdf', 'sa', '', '',
     'r', 'rp', 'g', 'ga', 'e4', 'direct'),
    ('nulls', 'peer', 'me', NULL, NULL, 11, NULL, NULL, NULL, NULL, NULL, 'ident', NULL, NULL, 'pic.png', 'si',
     NULL, NULL, NULL, NULL, NULL, NULL),
    ('named', 'peer', 'me', '', '', 12, 'x', 'inbound', 1e999, NULL, NULL, 'ident', 'only-name', '', NULL, 'si2',
     '', '', '', '', '', NULL),
    ('inf', 'peer', 'me', '', '', 1e999, 'x', 'inbound', NULL, NULL, NULL, 'ident', '', '', '', '', '', '', '', '',
     '', NULL),
    ('text-ts', 'peer', 'me', '', '', 'soon', 'x', 'inbound', NULL, NULL, NULL, 'ident', '', '', '', '', '', '',
     '', '', '', NULL),
    ('real-hops', 'peer', 'me', '', '', 13, 'x', 'inbound', NULL, 1.5, NULL, 'ident', '', '', '', '', '', '', '',
     '', '', NULL),
    ('text-rtt', 'peer', 'me', '', '', 14, 'x', 'inbound', 'fast', NULL, NULL, 'ident', '', '', '', '', '', '', '',
     '', '', NULL),
    ('blob-path', 'peer', 'me', '', '', 15, 'x', 'inbound', NULL, NULL, x'07', 'ident', '', '', '', '', '', '', '',
     '', '', NULL),
    ('blob-method', 'peer', 'me', '', '', 16, 'x', 'inbound', NULL, NULL, NULL, 'ident', '', '', '', '', '', '', '',
     '', '', x'03'))");
  auto page = get_conversation_messages(db.pool(), "peer", "ident");
  ASSERT_EQ(ids_of(page), (std::vector<std::string>{"full", "nulls", "named", "inf"}));

  EXPECT_EQ(page[0].dump(),
            R"({"attachments":[{"filename":"a.pdf","stored_name":"sa"}],"content":"c","delivery_method":"direct",)"
            R"("destination":"me","direction":"inbound","game_action":"ga","game_id":"g","game_move_san":"e4",)"
            R"("hops":2,"id":"full","identity_id":"ident","image":null,"path":"p","reactions":[],)"
            R"("reply_to_id":"r","reply_to_preview":"rp","rtt_ms":3.5,"source":"peer","state":"delivered",)"
            R"("timestamp":10.25,"title":"t"})");
  EXPECT_EQ(page[1].dump(),
            R"({"attachments":null,"content":"","delivery_method":null,"destination":"me","direction":"outbound",)"
            R"("game_action":"","game_id":"","game_move_san":"","hops":null,"id":"nulls","identity_id":"ident",)"
            R"("image":{"filename":"pic.png","stored_name":"si"},"path":null,"reactions":[],"reply_to_id":"",)"
            R"("reply_to_preview":"","rtt_ms":null,"source":"peer","state":"unknown","timestamp":11.0,"title":""})");
  EXPECT_EQ(page[2]["attachments"], nullptr);  // a name without a stored file
  EXPECT_EQ(page[2]["image"], (nlohmann::json{{"filename", ""}, {"stored_name", "si2"}}));
  EXPECT_EQ(page[2]["rtt_ms"], nullptr);
  EXPECT_EQ(page[3]["timestamp"], nullptr);
}

TEST(ConversationPageTest, FullTextIndexFollowsNewAndDeletedMessages) {
  TestDatabase db;
  NewMessage m = inbound_message("m1", "peer", 1.0);
  m.content = "walrus picnic";
  ASSERT_TRUE(save_message(db.pool(), m).has_value());
  NewMessage other = outbound_message("m2", "friend", 2.0);
  other.title = "walrus";
  ASSERT_TRUE(save_message(db.pool(), other).has_value());

  auto found = [&](const char* term) {
    auto conn = db.pool().get();
    EXPECT_TRUE(conn.has_value());
    auto stmt = (*conn)->prepare(
        "SELECT m.* FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
        "WHERE messages_fts MATCH ?1 AND messages_fts.identity_id = ?2 ORDER BY m.timestamp");
    EXPECT_TRUE(stmt.has_value());
    stmt->bind(1, term).bind(2, "ident");
    std::vector<std::string> ids;
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      if (auto record = message_row_to_json(*stmt)) ids.push_back((*record)["id"]);
    }
    return ids;
  };
  EXPECT_EQ(found("walrus"), (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(update_outbound_state(db.pool(), "m2", "ident", "delivered", 5.0).value());
  EXPECT_EQ(found("walrus"), (std::vector<std::string>{"m1", "m2"}));

  EXPECT_TRUE(delete_conversation_rows(db.pool(), "peer", "ident").empty());
  EXPECT_EQ(found("walrus"), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(found("picnic"), std::vector<std::string>{});
  delete_messages(db.pool(), "ident");
  EXPECT_EQ(found("walrus"), std::vector<std::string>{});
}

// Records the text of every statement the connection prepares and runs.
int conv_test_trace(unsigned, void* context, void* stmt, void*) {
  static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

std::string query_plan(Connection& conn, const std::string& sql) {
  std::string plan;
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  for (auto row = stmt->step(); row && *row; row = stmt->step()) plan += text_or(*stmt, 3) + "\n";
  return plan;
}

TEST(ConversationQueriesTest, UseTheSchemasIndexes) {
  TestDatabase db({.connections = 1});
  std::vector<std::string> statements;
  {
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value());
    sqlite3_trace_v2((*conn)->handle(), SQLITE_TRACE_STMT, conv_test_trace, &statements);
  }
  ASSERT_TRUE(save_message(db.pool(), inbound_message("m1", "peer", 1.0)).has_value());
  statements.clear();
  get_last_message_time(db.pool(), "peer", "ident", 2.0);
  get_conversation_messages(db.pool(), "peer", "ident");
  get_unread_breakdown(db.pool(), "ident");
  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  get_all_unread_counts_conn(**conn, "ident");
  sqlite3_trace_v2((*conn)->handle(), 0, nullptr, nullptr);

  struct Case {
    const char* statement;
    std::vector<const char*> indexes;
  };
  const std::vector<Case> cases = {
      {"SELECT MAX(latest)", {"idx_messages_source_identity", "idx_messages_dest_identity"}},
      {"SELECT * FROM (", {"idx_messages_source_identity", "idx_messages_dest_identity"}},
      {"SELECT message_id, sender, emoji, timestamp FROM reactions", {"idx_reactions_msg"}},
      {"SELECT cnt.source", {"idx_messages_unread"}},
      {"SELECT source, unread FROM unread_counts", {"PRIMARY KEY"}},
  };
  std::erase(statements, "SELECT 1");  // the pool's check of a connection it hands out
  ASSERT_EQ(statements.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(statements[i]);
    ASSERT_TRUE(statements[i].starts_with(cases[i].statement));
    const std::string plan = query_plan(**conn, statements[i]);
    for (const char* index : cases[i].indexes) EXPECT_NE(plan.find(index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN messages"), std::string::npos) << plan;
  }
}

TEST(UnreadTest, CountsAndBreakdownCoverUnreadInboundMessagesOnly) {
  TestDatabase db;
  ASSERT_TRUE(save_message(db.pool(), inbound_message("a1", "alice", 10.0)).has_value());
  ASSERT_TRUE(save_message(db.pool(), inbound_message("a2", "alice", 30.0)).has_value());
  ASSERT_TRUE(save_message(db.pool(), inbound_message("b1", "bob", 20.0)).has_value());
  ASSERT_TRUE(save_message(db.pool(), inbound_message("c1", "carol", 40.0)).has_value());
  ASSERT_TRUE(save_message(db.pool(), outbound_message("o1", "alice", 50.0)).has_value());
  NewMessage foreign = inbound_message("f1", "alice", 60.0);
  foreign.identity_id = "ident2";
  ASSERT_TRUE(save_message(db.pool(), foreign).has_value());
  db.exec("UPDATE messages SET state = 'read' WHERE id = 'c1';"
          "UPDATE messages SET content = 'latest from alice' WHERE id = 'a2';"
          "INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES ('alice', 'ident', 'Alice'),"
          " ('bob', 'ident2', 'Bob elsewhere')");

  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(get_all_unread_counts_conn(**conn, "ident"), (std::map<std::string, int64_t>{{"alice", 2}, {"bob", 1}}));

  auto breakdown = get_unread_breakdown(db.pool(), "ident");
  ASSERT_EQ(breakdown.size(), 2u);
  EXPECT_EQ(breakdown[0].source, "alice");
  EXPECT_EQ(breakdown[0].display_name, "Alice");
  EXPECT_EQ(breakdown[0].unread, 2);
  EXPECT_EQ(breakdown[0].content, "latest from alice");
  EXPECT_EQ(breakdown[0].ts, 30.0);
  EXPECT_EQ(breakdown[1].source, "bob");
  EXPECT_EQ(breakdown[1].display_name, std::nullopt);
  EXPECT_EQ(breakdown[1].content, "hello");
}

TEST(DeletionTest, ReturnsTheStoredNamesOfExactlyTheDeletedRows) {
  TestDatabase db;
  auto with_files = [](NewMessage m, std::string_view attachment, std::string_view image) {
    m.attachment_stored_name = attachment;
    m.image_stored_name = image;
    return m;
  };
  NewMessage other_identity = with_files(inbound_message("x1", "peer", 4.0), "x-file", "");
  other_identity.identity_id = "ident2";
  for (const auto& m : {with_files(inbound_message("p1", "peer", 1.0), "p-att", "p-img"),
                        with_files(outbound_message("p2", "peer", 2.0), "", "shared"),
                        with_files(outbound_message("q1", "quinn", 3.0), "shared", ""), other_identity}) {
    ASSERT_TRUE(save_message(db.pool(), m).has_value());
  }
  add_reaction(db.pool(), "p1", "me", "👍", "ident");
  add_reaction(db.pool(), "q1", "me", "👍", "ident");
  add_reaction(db.pool(), "w1", "peer", "👍", "ident");  // waiting for messages not received yet
  add_reaction(db.pool(), "w2", "quinn", "👍", "ident");
  db.exec("INSERT INTO hidden_conversations (dest_hash, identity_id) VALUES ('peer', 'ident'), ('peer', 'ident2')");

  EXPECT_EQ(delete_conversation_rows(db.pool(), "peer", "ident"),
            (std::vector<std::string>{"p-att", "p-img", "shared"}));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(db.query_text("SELECT identity_id FROM hidden_conversations"), "ident2");
  // The deleted rows' reactions go with them; the received one's id stays known, kept from
  // now (its own time is older).
  EXPECT_EQ(db.query_text("SELECT group_concat(message_id) FROM reactions"), "q1,w2") << "peer's waiting one too";
  EXPECT_EQ(db.query_text("SELECT id || '|' || identity_id FROM handled_messages"), "p1|ident");
  const std::string now = std::to_string(db.clock().now_timestamp());
  EXPECT_EQ(db.query_int("SELECT handled_at = " + now + " FROM handled_messages"), 1);

  // A delete that fails reports no names, so no file of a remaining row is removed.
  db.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(delete_messages(db.pool(), ""), std::vector<std::string>{});
  EXPECT_EQ(delete_conversation_rows(db.pool(), "quinn", "ident"), std::vector<std::string>{});
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 2);
  db.exec("DROP TRIGGER refuse_delete");

  EXPECT_EQ(delete_messages(db.pool(), "ident2"), std::vector<std::string>{"x-file"});
  ASSERT_TRUE(save_message(db.pool(), other_identity).has_value());
  EXPECT_EQ(delete_messages(db.pool(), ""), (std::vector<std::string>{"shared", "x-file"}));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(db.query_text("SELECT group_concat(id || '|' || identity_id) FROM (SELECT id, identity_id FROM "
                          "handled_messages ORDER BY id)"),
            "p1|ident,x1|ident2");
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM reactions"), 0);
}

TEST(ConversationQueriesTest, UnreachableDatabaseGivesEmptyResults) {
  TestDatabase db;
  ASSERT_TRUE(save_message(db.pool(), inbound_message("m1", "peer", 1.0)).has_value());
  ExhaustedPool unreachable(db);
  EXPECT_TRUE(get_conversation_messages(unreachable.pool(), "peer", "ident").empty());
  EXPECT_TRUE(get_unread_breakdown(unreachable.pool(), "ident").empty());
  EXPECT_TRUE(delete_messages(unreachable.pool(), "").empty());
  EXPECT_TRUE(delete_conversation_rows(unreachable.pool(), "peer", "ident").empty());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 1);
}

}  // namespace
}  // namespace corvanta::db::conversations_test
