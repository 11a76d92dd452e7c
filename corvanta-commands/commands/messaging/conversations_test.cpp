/*
 * Runs the conversation commands by name against a fixture database and compares their JSON
 * answers, emitted events, table rows, stored files and log lines. Most tests activate kOwner,
 * insert rows with message(), send a command through call(), then look at the emitter and at
 * count(). call() waits for the answer, while start() leaves the command pending so that a test
 * can move time under it. Events pile up in the emitter across commands, so a test clears it
 * before the command whose events it checks. Two tests also reach below the commands, to compare
 * the kept unread counts with a recount and to trace the SQL of the read marking.
 */
#include "corvanta-commands/commands/messaging/conversations.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-db/messages/inbound.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::conversations_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "fedcba9876543210fedcba9876543210";
const std::string kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
const std::string kOther = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
const std::string kHidden = "ccccccccccccccccccccccccccccccc3";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ConversationCommandsTest : public ::testing::Test {
 protected:
  explicit ConversationCommandsTest(harness::RuntimeFixtureOptions options = {}) : fx_(std::move(options)) {}

  // Returns a reference into wrappers_, valid as long as the test object. An unknown name throws,
  // so a misspelt command fails the test instead of passing for a rejection.
  const CommandWrapper& wrapper(const std::string& name) {
    for (const auto& w : wrappers_) {
      if (w.name == name) return w;
    }
    throw std::runtime_error("no command " + name);
  }
  // Begins a command without waiting for it. The responder holds its own share of `answer`, so the
  // slot is still there if the reply arrives late; the caller polls it for a value.
  base::async_test::Pending<void> start(const std::string& command, const json& args,
                                        std::shared_ptr<std::optional<Answer>> answer) {
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    return fx_.start(wrapper(command).run_task(CommandContext{fx_.state_ptr()}, args.dump(), std::move(responder)));
  }
  // The command's answer: the result, or the rejection as {"error": value}.
  json call(const std::string& command, const json& args) {
    auto answer = std::make_shared<std::optional<Answer>>();
    fx_.run(wrapper(command).run_task(CommandContext{fx_.state_ptr()}, args.dump(),
                                      [answer](Answer given) { *answer = std::move(given); }));
    // A command that ends without replying gives the plain string "no answer", which equals no
    // expected object and so shows up readable in the failure text.
    if (!answer->has_value()) return json("no answer");
    const json value = json::parse((*answer)->json);
    return (*answer)->resolved ? value : json{{"error", value}};
  }
  // Inserts a row directly, past the code that stores real messages. The values are pasted into
  // the SQL text, so none may contain a single quote. The content becomes "text " plus the id, and
  // the identity is kOwner unless the last argument names another.
  void message(const std::string& id, const std::string& source, const std::string& destination, double timestamp,
               const std::string& direction, const std::string& state, const std::string& attachment = "",
               const std::string& image = "", const std::string& identity = kOwner) {
    fx_.exec("INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, "
             "identity_id, attachment_stored_name, image_stored_name) VALUES ('" + id + "', '" + source + "', '" +
             destination + "', 'text " + id + "', '', " + std::to_string(timestamp) + ", '" + state + "', '" +
             direction + "', '" + identity + "', '" + attachment + "', '" + image + "')");
  }
  // Reads the first column of the first row. A failed prepare, a missing row or an unreadable
  // value gives -1, which can't be mistaken for a real count. The connection goes back when the
  // call returns, so each call takes one of its own.
  int64_t count(const std::string& sql) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(sql);
    return stmt && stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
  }
  // Names in the order of emission, so comparing the whole vector checks the order and the absence
  // of extra events at once.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : fx_.emitter().events()) names.push_back(e.name);
    return names;
  }

  harness::RuntimeFixture fx_;
  std::vector<CommandWrapper> wrappers_ = conversation_commands();
};

TEST_F(ConversationCommandsTest, HashesAreCutTrimmedCheckedAndFoldedBeforeAnyWork) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  message("m1", kPeer, kOwnerLxmf, 1, "inbound", "received");
  struct Case {
    std::string hash;
    std::optional<std::string> normalised;  // nothing: "Invalid identity hash"
  };
  // The bounds are 16 and 64 hex digits: 15 and 65 are refused, 16, 63 and 64 pass. Blanks around
  // the hash go and capitals become small, but a "g", a "-" or a path in front is refused. The
  // inputs of 200 and 10,000 characters must be refused too, not shortened to a valid 64.
  const std::vector<Case> cases = {
      {std::string(15, 'a'), std::nullopt},
      {std::string(16, 'a'), std::string(16, 'a')},
      {std::string(64, 'f'), std::string(64, 'f')},
      {std::string(63, 'f'), std::string(63, 'f')},
      {std::string(65, 'f'), std::nullopt},
      {std::string(200, 'a'), std::nullopt},
      {"  " + kPeer + "\t", kPeer},
      {upper(kPeer), kPeer},
      {kPeer.substr(0, 31) + "g", std::nullopt},
      {kPeer.substr(0, 16) + "-" + kPeer.substr(17), std::nullopt},
      {"", std::nullopt},
      {std::string(10'000, '0'), std::nullopt},
      {"ééééééééééééééééé", std::nullopt},
      {"../../" + kPeer, std::nullopt},
  };
  // delete_conversation has to come last: the commands share the one row m1, and the three before
  // it must leave it in place.
  for (const std::string command : {"get_conversation", "mark_read", "hide_conversation", "delete_conversation"}) {
    for (const auto& c : cases) {
      fx_.emitter().clear();
      const json answer = call(command, {{"hash", c.hash}});
      // The whole answer is compared and the emitter must be empty, which shows that a refused
      // hash stops the command before it announces anything.
      if (!c.normalised) {
        EXPECT_EQ(answer, (json{{"error", {{"code", "bad_request"}, {"message", "Invalid identity hash"}}}}))
            << command << " " << c.hash.substr(0, 40);
        EXPECT_TRUE(fx_.emitter().events().empty());
      } else if (answer.contains("hash")) {
        EXPECT_EQ(answer["hash"], *c.normalised) << command;
      }
    }
    // Valid hashes such as sixteen "a" match no row, as an address must match in full. The trimmed
    // and the capital forms of kPeer do reach m1, so after the delete round the count is 0 and
    // after the others still 1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), command == std::string("delete_conversation") ? 0 : 1)
        << "only the typed address in capitals or blanks reaches the peer's rows";
  }
  // Without the argument the command fails while its arguments are decoded, with a different text
  // from that of a malformed hash.
  EXPECT_NE(call("get_conversation", json::object()).dump().find("invalid args `hash`"), std::string::npos);
}

TEST_F(ConversationCommandsTest, OpeningGivesTheNewestHundredOldestFirstAndMarksThemRead) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  // Even numbers are inbound and unread, odd ones outbound, with timestamps 1000 to 1149. That
  // makes 75 unread rows from the peer, more than fit among the newest hundred messages.
  for (int i = 0; i < 150; ++i) {
    const bool inbound = i % 2 == 0;
    message("p" + std::to_string(i), inbound ? kPeer : kOwnerLxmf, inbound ? kOwnerLxmf : kPeer, 1000 + i,
            inbound ? "inbound" : "outbound", inbound ? "received" : "delivered");
  }
  // This row matches the peer both as source and as destination, so a lookup that joins the two
  // directions could return it twice. Its timestamp of 2000 makes it the newest.
  message("self", kPeer, kPeer, 2000, "inbound", "read");
  message("o1", kOther, kOwnerLxmf, 10, "inbound", "received");
  message("o2", kOther, kOwnerLxmf, 11, "inbound", "received");
  message("h1", kHidden, kOwnerLxmf, 12, "inbound", "received");
  // Same sender but another identity: it must neither appear on the page nor be marked read nor be
  // counted for kOwner.
  message("x1", kPeer, kOwnerLxmf, 13, "inbound", "received", "", "", "another identity");
  fx_.exec("INSERT INTO hidden_conversations (dest_hash, identity_id) VALUES ('" + kHidden + "', '" + kOwner + "')");
  fx_.exec(std::string("INSERT INTO reactions (message_id, sender, emoji, timestamp, identity_id) VALUES "
                       "('p149', 'someone', '👍', 5, '") + kOwner + "')");

  const json opened = call("get_conversation", {{"hash", upper(kPeer)}});
  ASSERT_TRUE(opened.contains("messages")) << opened;
  EXPECT_EQ(opened["hash"], kPeer);
  const auto& page = opened["messages"];
  // With "self" as the newest, 99 places remain for p51 to p149. Oldest first, p51 is at index 0,
  // p149 at 98 and "self" at 99.
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front()["id"], "p51");
  EXPECT_EQ(page[98]["id"], "p149");
  EXPECT_EQ(page.back()["id"], "self") << "a message from the peer to itself appears once";
  for (const auto& m : page) {
    if (m["direction"] == "inbound") {
      EXPECT_EQ(m["state"], "read") << m["id"];
    }
    EXPECT_TRUE(m["reactions"].is_array());
  }
  EXPECT_EQ(page[98]["reactions"], (json::array({{{"emoji", "👍"}, {"sender", "someone"}, {"timestamp", 5.0}}})));
  // o1, o2 and h1 make three. Hiding a conversation doesn't take its unread messages out of the
  // total.
  EXPECT_EQ(opened["unread_total"], 3) << "the other and the hidden conversation";
  // The one row left is x1. The inbound rows p0 to p50 are older than the page and must be read as
  // well, so marking covers the conversation and not just the messages returned.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE state = 'received' AND source = '" + kPeer + "'"), 1)
      << "the other identity's row stays unread";
  // The list refresh isn't among the events yet, because conversations_update comes only once the
  // refresh delay has passed.
  EXPECT_EQ(event_names(), std::vector<std::string>{"unread_total"});
  EXPECT_EQ(fx_.emitter().named("unread_total").front().payload, (json{{"count", 3}}));

  fx_.emitter().clear();
  // Three unread minus o1 and o2 leaves h1.
  EXPECT_EQ(call("mark_read", {{"hash", kOther}}), (json{{"unread_total", 1}}));
  EXPECT_EQ(fx_.emitter().named("unread_total").front().payload, (json{{"count", 1}}));
  // Two commands have run by now, yet exactly one conversations_update may arrive after the delay.
  fx_.advance(runtime::kConversationsRefreshDelay);
  fx_.run_until([&] { return fx_.emitter().count("conversations_update") > 0; });
  EXPECT_EQ(fx_.emitter().count("conversations_update"), 1u);
}

// The kept counts against a plain recount of the rows, on the fixture's database file, after
// each step of a conversation's life; a command's own "unread_total" too.
TEST_F(ConversationCommandsTest, UnreadCountsStayEqualToARecountThroughSendsReadsHidesAndDeletes) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  // Counts from the rows themselves. In SQL a NULL state makes `state != 'read'` NULL, so such a
  // row isn't counted, and the kept counts must treat it the same way.
  auto recount = [&] {
    std::map<std::string, int64_t> counts;
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(
        "SELECT source, COUNT(*) FROM messages WHERE direction = 'inbound' AND state != 'read' AND identity_id = ?1 "
        "GROUP BY source");
    stmt->bind(1, kOwner);
    while (stmt->step().value_or(false)) counts[stmt->column_text(0).value_or("")] = stmt->column_int(1).value_or(0);
    return counts;
  };
  // Goes through the real storing function, unlike message(). The ASSERT leaves just this lambda,
  // so after a failed store the step goes on and the comparison below still runs.
  auto receive = [&](const std::string& id, const std::string& from, const std::string& identity = kOwner) {
    auto stored = db::store_inbound_message(
        fx_.db(), {.id = id, .source = from, .destination = kOwnerLxmf, .content = "hi", .timestamp = 5.0,
                   .identity_id = identity});
    ASSERT_TRUE(stored.has_value()) << stored.error();
  };
  struct Step {
    std::string name;
    std::function<std::optional<json>()> act;  // a command's answer, when the step is one
  };
  // Captures name and hash by value, since the returned function runs later, when these parameters
  // are gone.
  auto command = [&](std::string name, std::string hash) {
    return [this, name, hash]() -> std::optional<json> { return call(name, {{"hash", hash}}); };
  };
  auto plain = [](std::function<void()> act) {
    return [act]() -> std::optional<json> {
      act();
      return std::nullopt;
    };
  };
  // The order matters, as the steps build on each other's rows: o2 must exist before it is moved
  // to another sender, and that move comes before it is deleted alone. The raw UPDATE and DELETE
  // steps change rows without any command, so the kept counts have to follow changes to the table
  // itself.
  const std::vector<Step> steps = {
      {"three received from the peer", plain([&] { for (auto id : {"r1", "r2", "r3"}) receive(id, kPeer); })},
      {"received from another peer and for another identity",
       plain([&] {
         receive("o1", kOther);
         receive("x1", kPeer, "another identity");
       })},
      {"a send and its delivery", plain([&] {
         message("s1", kOwnerLxmf, kPeer, 6, "outbound", "sending");
         fx_.exec("UPDATE messages SET state = 'delivered' WHERE id = 's1'");
       })},
      {"a received message with a NULL state", plain([&] {
         message("n1", kOther, kOwnerLxmf, 7, "inbound", "received");
         fx_.exec("UPDATE messages SET state = NULL WHERE id = 'n1'");
       })},
      {"the peer's conversation opened", command("get_conversation", kPeer)},
      {"the same message received again", plain([&] { receive("r2", kPeer); })},
      {"the other conversation marked read", command("mark_read", kOther)},
      {"marked read again", command("mark_read", kOther)},
      {"one more from the other peer", plain([&] { receive("o2", kOther); })},
      {"the other conversation hidden", command("hide_conversation", kOther)},
      {"a row moved to another sender", plain([&] { fx_.exec("UPDATE messages SET source = 'moved' WHERE id = 'o2'"); })},
      {"a row moved to another identity",
       plain([&] { fx_.exec("UPDATE messages SET identity_id = 'another identity' WHERE id = 'r2'"); })},
      {"an unread row deleted alone", plain([&] { fx_.exec("DELETE FROM messages WHERE id = 'o2'"); })},
      {"the peer's conversation deleted", command("delete_conversation", kPeer)},
      {"the peer writes again", plain([&] { receive("r4", kPeer); })},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto answer = step.act();
    // recount() gives its connection back on return, before the loop takes one for the kept
    // counts.
    const auto want = recount();
    int64_t want_total = 0;
    for (const auto& [source, n] : want) want_total += n;
    auto conn = fx_.db().get();
    ASSERT_TRUE(conn.has_value());
    // The maps must be equal as a whole. GROUP BY yields no row for a sender with nothing unread,
    // so the kept counts may not list a sender with zero either.
    EXPECT_EQ(db::get_all_unread_counts_conn(**conn, kOwner), want);
    EXPECT_EQ(db::unread_total_conn(**conn, kOwner), want_total);
    if (answer) {
      EXPECT_EQ((*answer)["unread_total"], want_total) << *answer;
    }
  }
  // The remaining message is r4: the peer's earlier rows went with the deletion, o1 was read, n1
  // has a NULL state, o2 was deleted, and x1 and r2 belong to another identity.
  EXPECT_EQ(recount(), (std::map<std::string, int64_t>{{kPeer, 1}})) << "the steps left one unread message";
}

int mark_read_trace(unsigned, void* context, void* stmt, void* text) {
  // Each trigger the statement fires is reported too, with the statement's own text: its
  // comment ("-- TRIGGER name") tells it apart.
  if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
  // sqlite3_sql gives the text with its placeholders unfilled, so it can be prepared again later.
  // The string is copied, because SQLite's pointer dies with the statement.
  static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

// The update walks the conversation's index, and runs only while the kept count says something
// is unread: one that finds nothing still reads every row of the conversation.
TEST_F(ConversationCommandsTest, MarkingReadWalksOnlyTheConversationsRowsAndOnlyWhileSomeAreUnread) {
  message("u1", kPeer, kOwnerLxmf, 10, "inbound", "received");
  auto conn = fx_.db().get();
  ASSERT_TRUE(conn.has_value());
  // Runs the marking with tracing on and returns the updates of `messages` it started. Tracing is
  // switched off before the return, because the callback writes into the local vector. Other
  // statements, such as reads of the kept count, are filtered out.
  auto updates_run = [&] {
    std::vector<std::string> statements;
    sqlite3_trace_v2((*conn)->handle(), SQLITE_TRACE_STMT, mark_read_trace, &statements);
    mark_conversation_read(**conn, kPeer, kOwner);
    sqlite3_trace_v2((*conn)->handle(), 0, nullptr, nullptr);
    std::erase_if(statements, [](const std::string& sql) { return !sql.starts_with("UPDATE messages"); });
    return statements;
  };
  const auto first = updates_run();
  // Asserted and not just expected, because first[0] is used next.
  ASSERT_EQ(first.size(), 1u);
  {
    // Scoped: a statement left open holds this connection's snapshot, and the next count read
    // through it would miss the rows inserted since.
    auto plan = (*conn)->prepare("EXPLAIN QUERY PLAN " + first[0]);
    ASSERT_TRUE(plan.has_value());
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail. It must name the index with
    // `source=?`, which means a search by sender; a plan that scans the table would lack that
    // text.
    std::string text;
    while (plan->step().value_or(false)) text += plan->column_text(3).value_or("") + "\n";
    EXPECT_NE(text.find("idx_messages_source_identity (source=?"), std::string::npos) << text;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE state = 'received'"), 0);

  EXPECT_TRUE(updates_run().empty()) << "nothing is left unread";
  message("u2", kPeer, kOwnerLxmf, 11, "inbound", "received");
  EXPECT_EQ(updates_run().size(), 1u) << "a new unread message is marked";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE state = 'received'"), 0);
}

TEST_F(ConversationCommandsTest, HiddenUntilThePeerWritesAgain) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  message("q1", kOther, kOwnerLxmf, 10, "inbound", "received");
  // The second round hides what is already hidden and must give the same answer and events, with
  // still one row in the table afterwards. The total stays 1 in both, as hiding marks nothing
  // read.
  for (int round = 0; round < 2; ++round) {
    fx_.emitter().clear();
    EXPECT_EQ(call("hide_conversation", {{"hash", kOther}}), (json{{"hash", kOther}, {"unread_total", 1}}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"conversation_hidden", "unread_total"}));
    EXPECT_EQ(fx_.emitter().named("conversation_hidden").front().payload, (json{{"hash", kOther}, {"ok", true}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_conversations"), 1);
  auto listed = [&] {
    const json list = call("api_lxmf_conversations", json::object());
    std::vector<std::string> hashes;
    for (const auto& entry : list) hashes.push_back(entry["hash"]);
    return hashes;
  };
  EXPECT_TRUE(listed().empty());
  db::unhide_conversation(fx_.db(), kOther, kOwner);  // what storing the peer's next message does
  EXPECT_EQ(listed(), std::vector<std::string>{kOther});
}

TEST_F(ConversationCommandsTest, TheConversationListIsNewestFirstWithoutBlockedPeers) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  message("a", kPeer, kOwnerLxmf, 10, "inbound", "received");
  message("b", kOwnerLxmf, kOther, 20, "outbound", "sent");
  message("c", kHidden, kOwnerLxmf, 30, "inbound", "received");
  fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id, blocked_at) VALUES ('" + kHidden + "', '" + kOwner +
           "', 1)");
  fx_.exec("INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES ('" + kPeer + "', '" + kOwner +
           "', 'Ada')");
  const json list = call("api_lxmf_conversations", json::object());
  // Three conversations exist, and the blocked one, with timestamp 30, would come first. In "b"
  // the owner is the sender, so the entry shows the destination, and its 20 puts it before Ada's
  // 10.
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["hash"], kOther);
  // A peer without a contact row has a null name, not an empty one.
  EXPECT_EQ(list[0]["display_name"], nullptr);
  EXPECT_EQ(list[1]["hash"], kPeer);
  EXPECT_EQ(list[1]["display_name"], "Ada");
  EXPECT_EQ(list[1]["unread"], 1);
  EXPECT_TRUE(fx_.emitter().events().empty());
}

// Stored names as a database may hold them, and whether the file they name goes.
struct StoredName {
  std::string name;
  bool removed;
};

TEST_F(ConversationCommandsTest, DeletingRemovesExactlyTheConversationsRowsAndFiles) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  // The files' folder depends on whether an identity is loaded: identity_files_dir of the loaded
  // one, otherwise "files" under app_dir. Both rounds must delete the same way.
  for (const bool manager : {true, false}) {
    SCOPED_TRACE(manager ? "identity loaded" : "no identity loaded");
    fs::path folder = fx_.state().app_dir / "files";
    if (manager) {
      fx_.install_manager(kOwner, kOwnerLxmf);
      // lxmf.value is read under its mutex. The lock ends with this block, well before the command
      // runs.
      std::lock_guard lock(fx_.state().lxmf.mutex);
      folder = runtime::identity_files_dir(*fx_.state().lxmf.value);
    }
    fs::create_directories(folder / "sub");
    auto touch = [](const fs::path& path) { std::ofstream(path) << "x"; };
    const std::vector<StoredName> names = {
        {"1700000000000_photo.png", true}, {"1700000000001_notes.txt", true}, {"..", false},
        {"a/../b", false},                 {"/x", false},                     {"///", false},
        {"../outside.txt", false},         {"sub/inner.txt", false},          {"", false},
    };
    // Files the unsafe names could reach if they were cleaned or followed.
    for (const auto* bystander : {"ab", "a..b", "x", "..outside.txt", "subinner.txt", "1700000000002_other.txt"}) {
      // Dropping the separators would turn "/x" into "x", "../outside.txt" into "..outside.txt"
      // and "a/../b" into "a..b". The last name in the list is the file of the conversation that
      // stays.
      touch(folder / bystander);
    }
    touch(folder / "sub" / "inner.txt");
    touch(folder.parent_path() / "outside.txt");
    touch(folder / names[0].name);
    touch(folder / names[1].name);
    // One row carries a file in the attachment column and another in the image column, so both
    // columns have to be followed. The rows d2 to d8 below go the other way, which checks both
    // directions.
    message("d1", kPeer, kOwnerLxmf, 1, "inbound", "received", names[0].name, names[1].name);
    for (size_t i = 2; i < names.size(); ++i) {
      message("d" + std::to_string(i), kOwnerLxmf, kPeer, 1 + i, "outbound", "sent", names[i].name);
    }
    // This unread message survives and is the 1 in the unread_total below.
    message("keep", kOther, kOwnerLxmf, 5, "inbound", "received", "1700000000002_other.txt");
    fx_.exec("INSERT INTO hidden_conversations (dest_hash, identity_id) VALUES ('" + kPeer + "', '" + kOwner + "')");
    fx_.emitter().clear();

    // Created anew in each round before the command, so the warnings counted below are those of
    // this round.
    base::log::Capture logs;
    EXPECT_EQ(call("delete_conversation", {{"hash", upper(kPeer)}}), (json{{"hash", kPeer}, {"unread_total", 1}}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"conversation_deleted", "unread_total"}));
    EXPECT_EQ(fx_.emitter().named("conversation_deleted").front().payload, (json{{"hash", kPeer}, {"ok", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE source = '" + kPeer + "' OR destination = '" + kPeer + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_conversations"), 0);
    for (const auto& n : names) {
      // Names such as ".." would exist after the call in any case, so the ones to be kept are
      // judged by the files around them instead.
      if (n.removed) {
        EXPECT_FALSE(fs::exists(folder / n.name)) << n.name;
      }
    }
    for (const auto* bystander : {"ab", "a..b", "x", "..outside.txt", "subinner.txt", "1700000000002_other.txt"}) {
      EXPECT_TRUE(fs::exists(folder / bystander)) << bystander;
    }
    EXPECT_TRUE(fs::exists(folder / "sub" / "inner.txt"));
    EXPECT_TRUE(fs::exists(folder.parent_path() / "outside.txt"));
    // Of the seven names that remove nothing, six are logged. The empty one just means that the
    // message has no file, and it gives no warning.
    EXPECT_EQ(logs.count("skipping unsafe stored attachment path"), 6u);
    // The next round again expects one row in total, so the kept message goes too. Resetting the
    // loaded identity then sends that round to the other folder.
    fx_.exec("DELETE FROM messages");
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value.reset();
  }
  fx_.emitter().clear();
  EXPECT_EQ(call("delete_conversation", {{"hash", kHidden}}), (json{{"hash", kHidden}, {"unread_total", 0}}))
      << "a conversation without rows";
  EXPECT_EQ(fx_.emitter().count("conversation_deleted"), 1u);
}

class ConversationReadLimitTest : public ConversationCommandsTest {
 protected:
  // With a single connection in the pool, a test that holds it leaves none for the command.
  ConversationReadLimitTest() : ConversationCommandsTest({.db_connections = 1}) {}
};

TEST_F(ConversationReadLimitTest, AThreadReadGivesUpAfterFiveSecondsWhileTheDatabaseIsHeld) {
  fx_.activate_identity(kOwner, kOwnerLxmf);
  message("t1", kPeer, kOwnerLxmf, 1, "inbound", "received");
  const json thread = call("api_conversation", {{"destHash", upper(kPeer)}});
  ASSERT_EQ(thread.size(), 1u) << thread;
  EXPECT_EQ(thread[0]["id"], "t1");
  EXPECT_EQ(thread[0]["state"], "received") << "reading a thread marks nothing";
  // This command accepts capitals but, unlike get_conversation and the others, doesn't trim: one
  // leading blank makes the hash invalid.
  EXPECT_EQ(call("api_conversation", {{"destHash", " " + kPeer}}),
            (json{{"error", {{"code", "bad_request"}, {"message", "Invalid identity hash"}}}}));
  EXPECT_EQ(call("api_conversation", {{"destHash", std::string(65, 'a')}})["error"]["code"], "bad_request");

  base::log::Capture logs;
  auto connection = fx_.db().get();  // the pool's one connection
  ASSERT_TRUE(connection);
  // Moved into an optional so that the test decides when the connection goes back, by reset().
  std::optional<db::PooledConnection> held(std::move(*connection));
  auto answer = std::make_shared<std::optional<Answer>>();
  // call() would wait for the answer, so start() is used and the time is moved by hand: 4,999 ms
  // must bring nothing, and one more completes the five seconds.
  auto pending = start("api_conversation", {{"destHash", kPeer}}, answer);
  fx_.advance(std::chrono::milliseconds(4'999));
  EXPECT_FALSE(answer->has_value());
  fx_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(fx_.run_until([&] { return answer->has_value(); }));
  EXPECT_FALSE((*answer)->resolved);
  EXPECT_EQ(json::parse((*answer)->json),
            (json{{"code", "service_unavailable"}, {"message", "Database temporarily unavailable"}}));
  EXPECT_EQ(logs.count("api_conversation timed out after 5s"), 1u);
  held.reset();  // the abandoned job now finishes on its own
}

}  // namespace
}  // namespace corvanta::commands::conversations_test
