#include "corvanta-runtime/identity_prune/queries.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

// Contacts, blocked peers, message partners either way and any identity's Offline Inbox are
// never candidates.
constexpr std::string_view kStaleSql =
    "SELECT dest_hash FROM identity_activity\n"
    "    WHERE last_seen < ?1\n"
    "    AND dest_hash NOT IN (SELECT dest_hash FROM contacts)\n"
    "    AND dest_hash NOT IN (SELECT dest_hash FROM blocked_contacts)\n"
    "    AND dest_hash NOT IN (SELECT source      FROM messages WHERE source      != '')\n"
    "    AND dest_hash NOT IN (SELECT destination FROM messages WHERE destination != '')\n"
    "    AND dest_hash NOT IN (SELECT propagation_node FROM identities WHERE propagation_node != '')";

constexpr std::string_view kEvictionTail =
    "\n"
    "    ORDER BY last_seen ASC\n"
    "    LIMIT ?2";

// Text rows of column 0 not in `protected_hashes`; stops at the first stepping error.
std::vector<std::string> unprotected_rows(db::Statement& stmt, const ProtectedHashes& protected_hashes) {
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;
    auto text = stmt.column_text(0);
    if (!text || protected_hashes.contains(*text)) continue;
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

std::optional<uint32_t> load_prune_days(db::DbPool& pool) {
  auto text = db::get_setting(pool, "known_identities_prune_days");
  if (!text) return kDefaultPruneDays;
  auto days = parse_setting_unsigned(*text, std::numeric_limits<uint32_t>::max());
  if (!days) return kDefaultPruneDays;
  if (*days == 0) return std::nullopt;
  return static_cast<uint32_t>(*days);
}

std::vector<std::string> select_stale_identities(db::DbPool& pool, const ProtectedHashes& protected_hashes,
                                                 double cutoff) {
  auto conn = pool.get();
  if (!conn) return {};
  auto stmt = (*conn)->prepare(kStaleSql);
  if (!stmt) return {};
  stmt->bind(1, cutoff);
  return unprotected_rows(*stmt, protected_hashes);
}

std::vector<std::string> select_eviction_candidates(db::DbPool& pool, const ProtectedHashes& protected_hashes,
                                                    double floor, uint64_t overflow) {
  if (overflow == 0) return {};
  auto conn = pool.get();
  if (!conn) return {};
  auto stmt = (*conn)->prepare(std::string(kStaleSql) + std::string(kEvictionTail));
  if (!stmt) return {};
  // Room for protected rows that drop out after the query.
  const uint64_t fetch = overflow > kMaxEvictionFetch / 4 ? kMaxEvictionFetch : overflow * 4;
  stmt->bind(1, floor).bind(2, static_cast<int64_t>(fetch));
  auto rows = unprotected_rows(*stmt, protected_hashes);
  if (rows.size() > overflow) rows.resize(overflow);
  return rows;
}

}  // namespace corvanta::runtime
