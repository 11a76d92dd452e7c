#include "corvanta-commands/commands/messaging/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

// One matching row with what orders it; the row's rowid and timestamp follow its table columns.
struct SearchHit {
  double timestamp = 0;
  int64_t rowid = 0;
  nlohmann::json record;
};

constexpr std::string_view kSearchRowColumns = "m.*, m.rowid, m.timestamp";
// Most rows the time index is walked for older-stored matches.
constexpr int64_t kTimeWalkRows = 4'000;

// Reads the rows of a started statement into `hits`; false when its first step failed.
bool collect_hits(db::Statement& stmt, std::vector<SearchHit>& hits) {
  auto row = stmt.step();
  if (!row) return false;
  const int columns = stmt.column_count();
  for (; row && *row; row = stmt.step()) {
    auto record = db::message_row_to_json(stmt);
    if (!record) continue;
    const double timestamp = stmt.column_number(columns - 1).value_or(-std::numeric_limits<double>::infinity());
    hits.push_back({timestamp, stmt.column_int(columns - 2).value_or(0), std::move(*record)});
  }
  return true;
}

// Newest first; equal times by insertion, newest first.
void keep_newest_hits(std::vector<SearchHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.rowid > b.rowid;
  });
  if (hits.size() > static_cast<size_t>(kSearchLimit)) hits.resize(kSearchLimit);
}

// The full-text search; nothing when its query cannot be prepared or started.
//
// Sorting every match by time costs as many row reads as there are matches. Rows are stored
// nearly in time order, so the index's newest kSearchLimit matches by rowid are almost always
// the answer: it then suffices to look for older-stored matches at least as new as the oldest
// of them (through the identity's time index, or for a rare word through its remaining
// matches) and merge them in. The answer is the same as sorting all matches.
std::optional<std::vector<SearchHit>> full_text_hits(db::Connection& conn, const std::string& phrase,
                                               std::string_view identity_id) {
  auto newest = conn.prepare(
      "SELECT " + std::string(kSearchRowColumns) +
      " FROM messages_fts f JOIN messages m ON m.rowid = f.rowid "
      "WHERE messages_fts MATCH ?1 AND m.identity_id = ?2 ORDER BY f.rowid DESC LIMIT ?3");
  if (!newest) return std::nullopt;
  newest->bind(1, phrase).bind(2, identity_id).bind(3, kSearchLimit);
  std::vector<SearchHit> hits;
  if (!collect_hits(*newest, hits)) return std::nullopt;
  if (hits.size() < static_cast<size_t>(kSearchLimit)) return hits;

  double oldest_time = std::numeric_limits<double>::infinity();
  int64_t lowest_rowid = std::numeric_limits<int64_t>::max();
  for (const auto& hit : hits) {
    oldest_time = std::min(oldest_time, hit.timestamp);
    lowest_rowid = std::min(lowest_rowid, hit.rowid);
  }
  // Rows stored after the oldest of them bound a walk of the time index; when they are many
  // the word is rare, and walking its remaining matches is the shorter way.
  int64_t newest_rowid = lowest_rowid;
  if (auto last = conn.prepare("SELECT max(rowid) FROM messages"); last && last->step().value_or(false)) {
    newest_rowid = last->column_int(0).value_or(lowest_rowid);
  }
  const bool dense = newest_rowid - lowest_rowid <= kTimeWalkRows;
  auto stragglers = conn.prepare(
      "SELECT " + std::string(kSearchRowColumns) +
      (dense ? " FROM messages m WHERE m.identity_id = ?2 AND m.timestamp >= ?3 AND m.rowid < ?4 "
               "AND EXISTS (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = m.rowid)"
             : " FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE messages_fts MATCH ?1 "
               "AND f.rowid < ?4 AND m.identity_id = ?2 AND m.timestamp >= ?3"));
  if (stragglers) {
    stragglers->bind(1, phrase).bind(2, identity_id).bind(3, oldest_time).bind(4, lowest_rowid);
    (void)collect_hits(*stragglers, hits);
  }
  return hits;
}

std::vector<SearchHit> substring_hits(db::Connection& conn, std::string_view text, std::string_view identity_id) {
  std::vector<SearchHit> hits;
  auto stmt = conn.prepare(
      "SELECT *, rowid, timestamp FROM messages WHERE content LIKE ?1 AND identity_id = ?2 "
      "ORDER BY timestamp DESC LIMIT ?3");
  if (!stmt) return hits;
  // Not escaped: "%" and "_" in the text act as wildcards here.
  stmt->bind(1, "%" + std::string(text) + "%").bind(2, identity_id).bind(3, kSearchLimit);
  (void)collect_hits(*stmt, hits);
  return hits;
}

}  // namespace

std::string fts_phrase(std::string_view text) {
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

std::vector<nlohmann::json> search_messages(db::DbPool& pool, std::string_view text, std::string_view identity_id) {
  std::vector<nlohmann::json> found;
  auto conn = pool.get();
  if (!conn) {
    BASE_LOG(warn, kMessagingLogTarget, "search_messages: pool.get() failed", {"error", conn.error()});
    return found;
  }
  auto hits = full_text_hits(**conn, fts_phrase(text), identity_id);
  if (!hits) hits = substring_hits(**conn, text, identity_id);
  keep_newest_hits(*hits);
  found.reserve(hits->size());
  for (auto& hit : *hits) found.push_back(std::move(hit.record));
  return found;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_search_messages(CommandContext context,
                                                                            std::optional<std::string> q) {
  auto state = context.state;
  const std::string text = runtime::truncate_trimmed(q.value_or(""), std::numeric_limits<size_t>::max());
  if (text.size() < 2) co_return nlohmann::json::array();
  auto active = co_await runtime::active_identity_hashes_async(state);
  const std::string identity = active ? active->identity_hash : std::string();

  auto work = [db = state->db, text, identity] { return search_messages(*db, text, identity); };
  auto found = co_await db::run_db_task(state->blocking, std::move(work));
  nlohmann::json list = nlohmann::json::array();
  if (!found) {
    BASE_LOG(error, kMessagingLogTarget, "search_messages db task panicked — returning empty", {"error", found.error()});
    co_return list;
  }
  for (auto& message : *found) list.push_back(std::move(message));
  co_return list;
}

}  // namespace corvanta::commands
