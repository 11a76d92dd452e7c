// The messenger database on a real file: message inserts per second through the pool (beside a
// bare prepared INSERT on one connection, the machine's limit for the same row), full-text
// search and conversation-page latency at 100k messages, and peers by hash for 1,200 hashes.
// At 100k messages too, through the commands of a runtime on the same kind of file: opening a
// conversation against the bare page query (over 100 and over 1,000 conversations), marking one
// read, storing a received message, and the search of a frequent against a rare word. The
// dashboard's unread count over 100k messages from 500 senders against the bare breakdown query.
// Deleting a conversation of 1,000 messages, with the purge that takes its text off the disk,
// against the bare DELETE; deleting an identity of 100,000 messages with its data the same way.

#include <asio/awaitable.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/temp_dir_testing.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-commands/commands/system/clearing.hpp"
#include "corvanta-commands/commands/system/statistics.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/messages/reactions.hpp"
#include "corvanta-runtime/inbound/store.hpp"
#include "lxmf-core/message.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

using namespace corvanta::db;

constexpr int kMessages = 100'000;
constexpr int kPeers = 100;  // 1,000 messages per conversation
constexpr int kManyPeers = 1'000;  // 100 messages per conversation
constexpr int kUnreadSenders = 500;
constexpr int kActivityRows = 20'000;
constexpr int kPeerLookups = 1'200;
constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";

std::string peer_hash(int i) {
  char text[33];
  std::snprintf(text, sizeof(text), "%032x", i + 1);
  return text;
}

// One database per process: a fresh file for the inserts, a filled one for the reads.
struct BenchDatabase {
  base::TempDir dir{"db_bench"};
  std::shared_ptr<DbPool> pool;

  BenchDatabase() {
    auto opened = open_database(dir.path());
    if (!opened) std::abort();
    pool = *opened;
    if (!init_schema(*pool)) std::abort();
  }
};

// 100k messages over `peers` conversations, every inbound one unread; each word of both lists
// in 12.5k of them, "zephyrine" in 100, "quillwort" in 50.
void fill_messages(DbPool& pool, int peers = kPeers) {
  auto conn = pool.get();
  auto tx = Transaction::begin(**conn);
  auto insert = (*conn)->prepare(
      "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id) "
      "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7, ?8)");
  static const char* words[] = {"harbour", "lantern", "meadow", "copper", "signal", "orchard", "granite", "willow"};
  static const char* others[] = {"amber", "birch", "cinder", "dune", "ember", "fjord", "glacier", "heath"};
  for (int i = 0; i < kMessages; ++i) {
    const std::string peer = peer_hash(i % peers);
    const bool inbound = i % 2 == 0;
    const std::string content = std::string("message ") + std::to_string(i) + " about the " + words[i % 8] +
                                " and the " + others[(i / 8) % 8] + (i % 1000 == 0 ? " zephyrine" : "") +
                                (i % 2000 == 1 ? " quillwort" : "");
    insert->bind(1, "id" + std::to_string(i))
        .bind(2, inbound ? peer : std::string(kIdentity))
        .bind(3, inbound ? std::string(kIdentity) : peer)
        .bind(4, content)
        .bind(5, 1'700'000'000.0 + i)
        .bind(6, inbound ? "received" : "delivered")
        .bind(7, inbound ? "inbound" : "outbound")
        .bind(8, kIdentity);
    if (!insert->run()) std::abort();
    insert->reset();
  }
  auto activity = (*conn)->prepare(
      "INSERT INTO identity_activity (dest_hash, last_seen, first_seen, display_name, services) "
      "VALUES (?1, ?2, ?2, ?3, 'lxmf.delivery')");
  for (int i = 0; i < kActivityRows; ++i) {
    activity->bind(1, peer_hash(1'000'000 + i)).bind(2, 1'700'000'000.0 + i).bind(3, "peer " + std::to_string(i));
    if (!activity->run()) std::abort();
    activity->reset();
  }
  if (!tx->commit()) std::abort();
  // Reactions on the newest messages of the first conversation, as a page would show them.
  for (int i = kMessages - kPeers * 20; i < kMessages; i += kPeers) {
    add_reaction(pool, "id" + std::to_string(i), peer_hash(0), "👍", kIdentity);
  }
}

BenchDatabase* new_filled_database() {
  auto* created = new BenchDatabase;
  fill_messages(*created->pool);
  return created;
}

BenchDatabase& filled_database() {
  static BenchDatabase* db = new_filled_database();
  return *db;
}

// A runtime whose database holds the same 100k messages, with kIdentity active.
corvanta::harness::RuntimeFixture& filled_runtime() {
  static corvanta::harness::RuntimeFixture* fx = [] {
    auto* created = new corvanta::harness::RuntimeFixture;
    fill_messages(created->db());
    created->activate_identity(kIdentity, "fedcba9876543210fedcba9876543210");
    return created;
  }();
  return *fx;
}

// The same 100k messages over 1,000 conversations.
corvanta::harness::RuntimeFixture& filled_runtime_many_conversations() {
  static corvanta::harness::RuntimeFixture* fx = [] {
    auto* created = new corvanta::harness::RuntimeFixture;
    fill_messages(created->db(), kManyPeers);
    created->activate_identity(kIdentity, "fedcba9876543210fedcba9876543210");
    return created;
  }();
  return *fx;
}

// 100k inbound messages from 500 senders, every other one read, with kIdentity active.
corvanta::harness::RuntimeFixture& filled_runtime_unread() {
  static corvanta::harness::RuntimeFixture* fx = [] {
    auto* created = new corvanta::harness::RuntimeFixture;
    auto conn = created->db().get();
    auto tx = Transaction::begin(**conn);
    auto insert = (*conn)->prepare(
        "INSERT INTO messages (id, source, destination, content, timestamp, state, direction, identity_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'inbound', ?3)");
    for (int i = 0; i < kMessages; ++i) {
      insert->bind(1, "u" + std::to_string(i))
          .bind(2, peer_hash(i % kUnreadSenders))
          .bind(3, kIdentity)
          .bind(4, "unread message number " + std::to_string(i) + " with a little more text than a preview keeps")
          .bind(5, 1'700'000'000.0 + i)
          .bind(6, (i / kUnreadSenders) % 2 == 0 ? "received" : "read");
      if (!insert->run()) std::abort();
      insert->reset();
    }
    if (!tx->commit()) std::abort();
    created->activate_identity(kIdentity, "fedcba9876543210fedcba9876543210");
    return created;
  }();
  return *fx;
}

// Runs one command as the page calls it; false when it was rejected.
bool run_command(corvanta::harness::RuntimeFixture& fx, const corvanta::commands::CommandWrapper& wrapper,
                 const std::string& args, size_t& answer_size) {
  bool resolved = false;
  fx.run(wrapper.run_task(corvanta::commands::CommandContext{fx.state_ptr()}, args,
                          [&](corvanta::commands::Answer answer) {
                            resolved = answer.resolved;
                            answer_size = answer.json.size();
                          }));
  return resolved;
}

const corvanta::commands::CommandWrapper& command(const std::string& name) {
  static const auto wrappers = corvanta::commands::conversation_commands();
  for (const auto& wrapper : wrappers) {
    if (wrapper.name == name) return wrapper;
  }
  std::abort();
}

void BM_SaveMessageThroughPool(benchmark::State& state) {
  BenchDatabase db;
  int64_t i = 0;
  for (auto _ : state) {
    const std::string id = "m" + std::to_string(i++);
    NewMessage message{.id = id,
                       .source = kIdentity,
                       .destination = "aa11",
                       .content = "a message of ordinary length, about forty characters",
                       .timestamp = static_cast<double>(i),
                       .state = "sending",
                       .direction = "outbound",
                       .identity_id = kIdentity,
                       .delivery_method = "direct"};
    if (!save_message(*db.pool, message)) state.SkipWithError("save_message failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same row on one connection with the statement prepared once: what SQLite itself allows.
void BM_BareInsertOnOneConnection(benchmark::State& state) {
  BenchDatabase db;
  auto conn = db.pool->get();
  auto insert = (*conn)->prepare(
      "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id, "
      "delivery_method) VALUES (?1, ?2, 'aa11', ?3, '', ?4, 'sending', 'outbound', ?2, 'direct')");
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    insert->bind(1, "m" + std::to_string(i))
        .bind(2, kIdentity)
        .bind(3, "a message of ordinary length, about forty characters")
        .bind(4, static_cast<double>(i));
    if (!insert->run()) state.SkipWithError("insert failed");
    insert->reset();
  }
  state.SetItemsProcessed(state.iterations());
}

// The message search's query, newest 50: a word in 100 of the 100k messages, and a common
// word whose 12.5k matches the index hands back to be sorted.
void full_text_search(benchmark::State& state, const char* word) {
  auto& db = filled_database();
  for (auto _ : state) {
    auto conn = db.pool->get();
    auto stmt = (*conn)->prepare(
        "SELECT m.* FROM messages m JOIN messages_fts f ON m.rowid = f.rowid "
        "WHERE messages_fts MATCH ?1 AND f.identity_id = ?2 ORDER BY m.timestamp DESC LIMIT ?3");
    stmt->bind(1, word).bind(2, kIdentity).bind(3, int64_t{50});
    int rows = 0;
    while (stmt->step().value_or(false)) ++rows;
    if (rows != 50) state.SkipWithError("unexpected result count");
  }
}

void BM_FullTextSearchAt100k(benchmark::State& state) { full_text_search(state, "zephyrine"); }
void BM_FullTextSearchCommonWordAt100k(benchmark::State& state) { full_text_search(state, "harbour"); }

void BM_ConversationPageAt100k(benchmark::State& state) {
  auto& db = filled_database();
  const std::string peer = peer_hash(0);
  for (auto _ : state) {
    auto page = get_conversation_messages(*db.pool, peer, kIdentity);
    if (page.size() != 100) state.SkipWithError("unexpected page size");
    benchmark::DoNotOptimize(page);
  }
}

void BM_PeersByHashFor1200Hashes(benchmark::State& state) {
  auto& db = filled_database();
  std::vector<std::string> hashes;
  for (int i = 0; i < kPeerLookups; ++i) hashes.push_back(peer_hash(1'000'000 + i * 7));
  for (auto _ : state) {
    auto peers = get_peers_by_hashes(*db.pool, hashes, kIdentity);
    if (peers.size() != kPeerLookups) state.SkipWithError("unexpected peer count");
    benchmark::DoNotOptimize(peers);
  }
  state.SetItemsProcessed(state.iterations() * kPeerLookups);
}

// Opening a conversation end to end (mark read, page with reactions, unread total, events)
// against the bare page query on the same database.
void BM_GetConversationCommandAt100k(benchmark::State& state) {
  auto& fx = filled_runtime();
  const std::string args = nlohmann::json{{"hash", peer_hash(0)}}.dump();
  size_t size = 0;
  for (auto _ : state) {
    if (!run_command(fx, command("get_conversation"), args, size)) state.SkipWithError("rejected");
    fx.emitter().clear();
  }
}

void BM_ConversationPageBareSameRuntimeAt100k(benchmark::State& state) {
  auto& fx = filled_runtime();
  const std::string peer = peer_hash(0);
  for (auto _ : state) {
    auto page = get_conversation_messages(fx.db(), peer, kIdentity);
    if (page.size() != 100) state.SkipWithError("unexpected page size");
    benchmark::DoNotOptimize(page);
  }
}

void BM_GetConversationCommandAt100kIn1000Conversations(benchmark::State& state) {
  auto& fx = filled_runtime_many_conversations();
  const std::string args = nlohmann::json{{"hash", peer_hash(0)}}.dump();
  size_t size = 0;
  for (auto _ : state) {
    if (!run_command(fx, command("get_conversation"), args, size)) state.SkipWithError("rejected");
    fx.emitter().clear();
  }
}

void BM_ConversationPageBareAt100kIn1000Conversations(benchmark::State& state) {
  auto& fx = filled_runtime_many_conversations();
  const std::string peer = peer_hash(0);
  for (auto _ : state) {
    auto page = get_conversation_messages(fx.db(), peer, kIdentity);
    if (page.size() != 100) state.SkipWithError("unexpected page size");
    benchmark::DoNotOptimize(page);
  }
}

// Marking a conversation read whose newest 10 messages came in unread since it was last read.
void BM_MarkReadCommandAt100kIn1000Conversations(benchmark::State& state) {
  auto& fx = filled_runtime_many_conversations();
  const std::string peer = peer_hash(1);
  const std::string args = nlohmann::json{{"hash", peer}}.dump();
  size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto conn = fx.db().get();
      auto unread = (*conn)->prepare(
          "UPDATE messages SET state = 'received' WHERE rowid IN (SELECT rowid FROM messages WHERE source = ?1 "
          "AND identity_id = ?2 ORDER BY timestamp DESC LIMIT 10)");
      unread->bind(1, peer).bind(2, kIdentity);
      if (!unread->run()) state.SkipWithError("reset failed");
    }
    state.ResumeTiming();
    if (!run_command(fx, command("mark_read"), args, size)) state.SkipWithError("rejected");
    fx.emitter().clear();
  }
}

// A received message stored and shown (row, un-hide, events with the unread total).
void BM_ReceivedMessageStoreAt100kIn1000Conversations(benchmark::State& state) {
  auto& fx = filled_runtime_many_conversations();
  auto road = [](std::shared_ptr<corvanta::runtime::RuntimeState> runtime, corvanta::runtime::InboundContext ctx,
                 lxmf::LxmfMessage message) -> asio::awaitable<void> {
    auto store = corvanta::runtime::store_inbound_message_row(runtime, ctx, std::move(message), std::nullopt,
                                                               std::nullopt);
    auto row = co_await std::move(store);
    if (!row) co_return;
    auto shown = corvanta::runtime::announce_inbound_message(runtime, std::move(ctx), std::move(*row));
    co_await std::move(shown);
  };
  int64_t i = 0;
  for (auto _ : state) {
    lxmf::LxmfMessage message;
    message.content = "a message of ordinary length, about forty characters";
    corvanta::runtime::InboundContext ctx{.from = peer_hash(2), .to = kIdentity, .identity_id = kIdentity,
                                          .msg_id = "received" + std::to_string(i++)};
    fx.run(road(fx.state_ptr(), std::move(ctx), std::move(message)));
    fx.emitter().clear();
  }
}

// The search command's newest 50 of a word in 12,500 messages and of a word in 50.
void search_command(benchmark::State& state, const char* word) {
  auto& fx = filled_runtime();
  const std::string args = nlohmann::json{{"q", word}}.dump();
  size_t size = 0;
  for (auto _ : state) {
    if (!run_command(fx, command("api_search_messages"), args, size)) state.SkipWithError("rejected");
  }
}

// The dashboard's unread count (identity, breakdown, 500 sender objects with previews)
// against the bare breakdown query of the same identity on the same database.
void BM_UnreadCountCommandAt100kFrom500Senders(benchmark::State& state) {
  auto& fx = filled_runtime_unread();
  static const auto wrappers = corvanta::commands::statistics_commands();
  const auto& unread = wrappers.at(1);
  if (unread.name != "api_unread_count") std::abort();
  size_t size = 0;
  for (auto _ : state) {
    if (!run_command(fx, unread, "{}", size)) state.SkipWithError("rejected");
  }
  state.counters["answer_bytes"] = static_cast<double>(size);
}

void BM_UnreadBreakdownBareAt100kFrom500Senders(benchmark::State& state) {
  auto& fx = filled_runtime_unread();
  for (auto _ : state) {
    auto rows = get_unread_breakdown(fx.db(), kIdentity);
    if (rows.size() != kUnreadSenders) state.SkipWithError("unexpected sender count");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_SearchCommandFrequentWordAt100k(benchmark::State& state) { search_command(state, "harbour"); }
void BM_SearchCommandRareWordAt100k(benchmark::State& state) { search_command(state, "quillwort"); }

// 100k messages over 1,000 peers and 20,000 activity rows: the 1,000 message peers and 9,000
// contacts stay, 10,000 peers heard only by announce go.
BenchDatabase& prune_database() {
  static BenchDatabase* db = [] {
    auto* created = new BenchDatabase;
    fill_messages(*created->pool, kManyPeers);
    auto conn = created->pool->get();
    auto tx = Transaction::begin(**conn);
    auto contact = (*conn)->prepare("INSERT INTO contacts (dest_hash, identity_id) VALUES (?1, ?2)");
    for (int i = kManyPeers; i < kActivityRows / 2; ++i) {
      contact->bind(1, peer_hash(i)).bind(2, kIdentity);
      if (!contact->run()) std::abort();
      contact->reset();
    }
    if (!tx->commit()) std::abort();
    return created;
  }();
  return *db;
}

// Peers 0..9,999 are kept, 10,000..19,999 are not.
void refill_activity(DbPool& pool) {
  auto conn = pool.get();
  auto tx = Transaction::begin(**conn);
  if (!(*conn)->exec("DELETE FROM identity_activity")) std::abort();
  auto activity = (*conn)->prepare("INSERT INTO identity_activity (dest_hash, last_seen, first_seen) VALUES (?1, 1, 1)");
  for (int i = 0; i < kActivityRows; ++i) {
    activity->bind(1, peer_hash(i));
    if (!activity->run()) std::abort();
    activity->reset();
  }
  if (!tx->commit()) std::abort();
}

void BM_PruneIdentityActivityAt100k(benchmark::State& state) {
  auto& pool = *prune_database().pool;
  for (auto _ : state) {
    state.PauseTiming();
    refill_activity(pool);
    state.ResumeTiming();
    if (corvanta::commands::prune_identity_activity_job(pool) != kActivityRows / 2) std::abort();
  }
}

void BM_PruneBareDeleteByKeyAt100k(benchmark::State& state) {
  auto& pool = *prune_database().pool;
  for (auto _ : state) {
    state.PauseTiming();
    refill_activity(pool);
    state.ResumeTiming();
    auto conn = pool.get();
    auto tx = Transaction::begin(**conn);
    auto remove = (*conn)->prepare("DELETE FROM identity_activity WHERE dest_hash = ?1");
    for (int i = kActivityRows / 2; i < kActivityRows; ++i) {
      remove->bind(1, peer_hash(i));
      if (!remove->run()) std::abort();
      remove->reset();
    }
    if (!tx->commit()) std::abort();
  }
}

// A conversation of 1,000 messages deleted among 100k: the deletion with its purge (the search
// index merged, the log checkpointed and truncated) against the bare DELETE of the same rows.
BenchDatabase& deletion_database() {
  static BenchDatabase* db = new_filled_database();
  return *db;
}

void refill_conversation(DbPool& pool) {
  auto conn = pool.get();
  auto tx = Transaction::begin(**conn);
  auto insert = (*conn)->prepare(
      "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id) "
      "VALUES (?1, ?2, ?3, ?4, '', ?5, 'delivered', 'outbound', ?2)");
  for (int i = 0; i < kMessages / kPeers; ++i) {
    insert->bind(1, "del" + std::to_string(i))
        .bind(2, kIdentity)
        .bind(3, peer_hash(kPeers + 1))
        .bind(4, "deleted message " + std::to_string(i) + " about the harbour and the amber")
        .bind(5, 1'800'000'000.0 + i);
    if (!insert->run()) std::abort();
    insert->reset();
  }
  if (!tx->commit()) std::abort();
}

void BM_DeleteConversationAt100k(benchmark::State& state) {
  auto& pool = *deletion_database().pool;
  for (auto _ : state) {
    state.PauseTiming();
    refill_conversation(pool);
    state.ResumeTiming();
    delete_conversation_rows(pool, peer_hash(kPeers + 1), kIdentity);
  }
}

void BM_DeleteConversationBareAt100k(benchmark::State& state) {
  auto& pool = *deletion_database().pool;
  for (auto _ : state) {
    state.PauseTiming();
    refill_conversation(pool);
    state.ResumeTiming();
    auto conn = pool.get();
    auto remove = (*conn)->prepare("DELETE FROM messages WHERE (source = ?1 OR destination = ?1) AND identity_id = ?2");
    remove->bind(1, peer_hash(kPeers + 1)).bind(2, kIdentity);
    if (!remove->run()) std::abort();
  }
}

// An identity of 100,000 messages (beside another's 100,000) deleted with its data, the purge
// included, against the bare DELETE of the same rows.
constexpr const char* kDeletedIdentity = "fedcba9876543210fedcba9876543210";

void refill_identity(DbPool& pool) {
  auto conn = pool.get();
  auto tx = Transaction::begin(**conn);
  auto insert = (*conn)->prepare(
      "INSERT INTO messages (id, source, destination, content, title, timestamp, state, direction, identity_id) "
      "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7, ?8)");
  for (int i = 0; i < kMessages; ++i) {
    const bool inbound = i % 2 == 0;
    const std::string peer = peer_hash(i % kPeers);
    insert->bind(1, "gone" + std::to_string(i))
        .bind(2, inbound ? peer : std::string(kDeletedIdentity))
        .bind(3, inbound ? std::string(kDeletedIdentity) : peer)
        .bind(4, "message " + std::to_string(i) + " of the deleted identity about the harbour")
        .bind(5, 1'800'000'000.0 + i)
        .bind(6, inbound ? "received" : "delivered")
        .bind(7, inbound ? "inbound" : "outbound")
        .bind(8, kDeletedIdentity);
    if (!insert->run()) std::abort();
    insert->reset();
  }
  if (!tx->commit()) std::abort();
}

// A database of its own: the bare DELETE leaves the search index full of what it removed,
// which the conversation delete's merge would otherwise pay for.
BenchDatabase& identity_deletion_database() {
  static BenchDatabase* db = new_filled_database();
  return *db;
}

// Times `remove` alone, each round after a refill of the identity's rows.
template <typename Remove>
void time_identity_removal(benchmark::State& state, Remove remove) {
  auto& pool = *identity_deletion_database().pool;
  for (auto _ : state) {
    state.PauseTiming();
    refill_identity(pool);
    state.ResumeTiming();
    remove(pool);
  }
}

void BM_DeleteIdentityAt100k(benchmark::State& state) {
  time_identity_removal(state, [](DbPool& pool) {
    if (!delete_identity(pool, kDeletedIdentity, true)) std::abort();
  });
}

void BM_DeleteIdentityBareAt100k(benchmark::State& state) {
  time_identity_removal(state, [](DbPool& pool) {
    auto conn = pool.get();
    auto remove = (*conn)->prepare("DELETE FROM messages WHERE identity_id = ?1");
    remove->bind(1, kDeletedIdentity);
    if (!remove->run()) std::abort();
  });
}

BENCHMARK(BM_DeleteIdentityAt100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeleteIdentityBareAt100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeleteConversationAt100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteConversationBareAt100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMessageThroughPool);
BENCHMARK(BM_BareInsertOnOneConnection);
BENCHMARK(BM_FullTextSearchAt100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullTextSearchCommonWordAt100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConversationPageAt100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeersByHashFor1200Hashes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetConversationCommandAt100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConversationPageBareSameRuntimeAt100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetConversationCommandAt100kIn1000Conversations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConversationPageBareAt100kIn1000Conversations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarkReadCommandAt100kIn1000Conversations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceivedMessageStoreAt100kIn1000Conversations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnreadCountCommandAt100kFrom500Senders)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UnreadBreakdownBareAt100kFrom500Senders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCommandFrequentWordAt100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCommandRareWordAt100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PruneIdentityActivityAt100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneBareDeleteByKeyAt100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
