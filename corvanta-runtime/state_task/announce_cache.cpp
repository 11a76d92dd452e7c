/*
 * Turns one pass of transport announces into cache entries, events, database rows and due
 * messages. record_announces drives it: update_cache does the in-memory work under the cache's
 * write lock and hands back Sightings, expedite_deliveries then takes the `lxmf` lock on a
 * blocking thread, and a database job stores the rows and re-reads the touched peers for the
 * payload. The cache lock is taken before the seen set's lock, and neither is held across a
 * co_await. The seen set has a far larger limit than the cache, so a destination evicted from the
 * cache is not reported as new when it returns.
 */
#include "corvanta-runtime/state_task/announce_cache.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-runtime/announce/app_data.hpp"
#include "corvanta-runtime/json_numbers.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/peers_payload.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/handlers.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;

constexpr std::string_view kDeliveryAspect = "lxmf.delivery";
constexpr std::string_view kTelephonyAspect = "lxst.telephony";
// An announce this much newer than the cached one is a new sighting.
constexpr double kNewerBy = 0.001;

// Hashed once, on the first call; the returned reference stays valid for the rest of the run.
const rns::crypto::NameHash& delivery_name_hash() {
  static const rns::crypto::NameHash hash = rns::crypto::name_hash(kDeliveryAspect);
  return hash;
}

const rns::crypto::NameHash& telephony_name_hash() {
  static const rns::crypto::NameHash hash = rns::crypto::name_hash(kTelephonyAspect);
  return hash;
}

// What one pass collects for the database and the LXMF state.
struct Sightings {
  std::vector<db::ActivityRecord> rows;
  // Hex hashes of the peers whose rows are written; may hold duplicates until record_announces
  // sorts them.
  std::vector<std::string> reread;
  // Filled from delivery announces only: a telephony announce makes no queued message due.
  std::vector<base::Hash16> expedite;
};

// Adds nothing for any other name hash, nor for a telephony announce without a public key, because
// the key is needed to work out which peer the row belongs to.
void collect_activity(const rt::AnnounceRpcEntry& announce, const std::string& hex, const std::string& name,
                      const std::optional<std::string>& status, Sightings& out) {
  if (announce.name_hash == delivery_name_hash()) {
    db::ActivityRecord row{.dest_hash = hex,
                           .services = {std::string(kDeliveryAspect)},
                           .last_seen = announce.timestamp,
                           .replace_product_services = true};
    // An empty name leaves the field unset instead of passing on an empty string as a name.
    if (!name.empty()) row.display_name = name;
    row.status = status;
    if (announce.public_key) row.identity_hash = base::to_hex(rns::crypto::truncated_hash(*announce.public_key));
    if (announce.app_data) {
      const base::ByteSpan app_data(*announce.app_data);
      for (auto capability : parse_app_capabilities(app_data)) row.services.emplace_back(capability);
      // Any other result says nothing about compression and leaves the field unset.
      switch (lxmf::check_msgpack_app_data(app_data)) {
        case kCompressionUnsupported: row.lxmf_compression_support = "unsupported"; break;
        case kCompressionSupported: row.lxmf_compression_support = "supported"; break;
        default: break;
      }
    }
    out.rows.push_back(std::move(row));
    out.reread.push_back(hex);
    out.expedite.push_back(announce.dest_hash);
  } else if (announce.name_hash == telephony_name_hash() && announce.public_key) {
    const base::Hash16 identity = rns::crypto::truncated_hash(*announce.public_key);
    // A telephony destination has a hash of its own. The row goes under the delivery destination
    // of the same identity instead, so both services of a peer meet under one hash.
    std::string lxmf_hex = base::to_hex(rns::identity::destination_hash(delivery_name_hash(), identity));
    out.rows.push_back(db::ActivityRecord{.dest_hash = lxmf_hex,
                                          .services = {std::string(kTelephonyAspect)},
                                          .identity_hash = base::to_hex(identity),
                                          .last_seen = announce.timestamp});
    out.reread.push_back(std::move(lxmf_hex));
  }
}

// Runs while update_cache holds the cache's write lock, so nothing called from here may take that
// lock.
void report_new_destination(RuntimeState& state, const rt::AnnounceRpcEntry& announce, const std::string& hex,
                            const std::string& name, const std::optional<std::string>& status) {
  state.emitter->emit("announce_received", nlohmann::json{{"hash", hex},
                                                          {"display_name", name},
                                                          {"status", status.value_or("")},
                                                          {"timestamp", finite_or_null(announce.timestamp)},
                                                          {"hops", announce.hops}});
  const std::string message = announce_label(name, hex) + " is " + std::to_string(announce.hops) + " hops away";
  // Casting a negative, NaN or infinite double to an unsigned integer is undefined, so those
  // become 0; 1500.5 becomes 1500.
  const uint64_t seconds =
      announce.timestamp > 0 && std::isfinite(announce.timestamp) ? static_cast<uint64_t>(announce.timestamp) : 0;
  record_event(state, nlohmann::json{{"timestamp", seconds}, {"category", "announce_summary"}, {"message", message}});
  if (state.network_log_enabled.load(std::memory_order_relaxed)) {
    emit_network_event(state, "announce", message, hex, "detailed");
  }
}

// Step A: the cache, the seen set and the events, under the cache's write lock.
Sightings update_cache(RuntimeState& state, std::span<const rt::AnnounceRpcEntry> announces, bool seeded) {
  Sightings sightings;
  std::unique_lock cache_lock(state.announce_cache.mutex);
  auto& cache = state.announce_cache.value;
  {
    std::lock_guard seen_lock(state.seen_announce_destinations.mutex);
    auto& seen = state.seen_announce_destinations.value;
    // Checked before the pass adds its hashes, so the set can pass the limit until the next call.
    // With 50,001 hashes and a pass listing 300 destinations, at most those 300 stay; a forgotten
    // destination counts as new again.
    if (seen.size() > kSeenAnnounceLimit) {
      if (announces.empty()) {
        seen.clear();
      } else {
        std::unordered_set<base::Hash16, base::ArrayHash> listed;
        for (const auto& announce : announces) listed.insert(announce.dest_hash);
        std::erase_if(seen, [&](const base::Hash16& hash) { return !listed.contains(hash); });
      }
    }
  }
  for (const auto& announce : announces) {
    const std::string hex = base::to_hex(announce.dest_hash);
    std::string name;
    std::optional<std::string> status;
    if (announce.app_data) {
      name = display_name_from_app_data(*announce.app_data);
      status = parse_announce_status(*announce.app_data);
    }
    std::optional<double> cached_time;
    // Points into the cache, so it must not be used after the entry is replaced or evicted.
    const nlohmann::json* cached = cache.find(hex);
    if (cached) {
      if (auto time = cached->find("timestamp"); time != cached->end() && time->is_number()) {
        cached_time = time->get<double>();
      }
    }
    bool first_seen = false;
    {
      std::lock_guard seen_lock(state.seen_announce_destinations.mutex);
      // True only for a hash not in the set yet. The insert also happens while unseeded, which is
      // what keeps the first batch from being reported by later passes.
      first_seen = state.seen_announce_destinations.value.insert(announce.dest_hash).second;
    }
    // Must run before the cache write below, which overwrites the timestamp compared here. A
    // missing or non-numeric cached time counts as a new sighting. After 1000.0, an announce at
    // 1000.0005 gives no row, while one at 1000.002 does. Path responses give no row but are still
    // cached and marked as seen.
    if ((!cached_time || announce.timestamp - *cached_time > kNewerBy) && !announce.is_path_response) {
      collect_activity(announce, hex, name, status, sightings);
    }
    if (!cached) {
      // Room is made before the insert, so the cache does not grow past its capacity.
      if (cache.size() >= kAnnounceCacheCapacity) cache.pop_oldest();
      cache.insert_or_assign(hex, nlohmann::json{{"hash", hex},
                                                 {"display_name", name},
                                                 {"status", status.value_or("")},
                                                 {"timestamp", finite_or_null(announce.timestamp)},
                                                 {"hops", announce.hops}});
    } else {
      // Works on a copy because insert_or_assign changes the entry `cached` points to. A missing
      // name or status keeps the earlier one, while time and hops follow the announce even when it
      // is older.
      nlohmann::json entry = *cached;
      if (!name.empty()) entry["display_name"] = name;
      if (status) entry["status"] = *status;
      entry["timestamp"] = finite_or_null(announce.timestamp);
      entry["hops"] = announce.hops;
      cache.insert_or_assign(hex, std::move(entry));
    }
    if (seeded && first_seen) report_new_destination(state, announce, hex, name, status);
  }
  // An empty pass does not seed: the first batch with content is the one that stays silent.
  if (!seeded && !announces.empty()) state.announces_seeded.store(true, std::memory_order_relaxed);
  while (cache.size() > kAnnounceCacheCapacity) cache.pop_oldest();
  return sightings;
}

// Step B: queued messages to the announcing destinations become due now.
void expedite_deliveries(RuntimeState& state, std::vector<base::Hash16> destinations) {
  if (destinations.empty()) return;
  // std::unique drops only neighbouring duplicates, hence the sort. Each destination then costs
  // one walk over the queue.
  std::sort(destinations.begin(), destinations.end());
  destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
  size_t changed = 0;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value) return;
    for (const auto& destination : destinations) {
      const double now = std::max(0.0, state.clock->now_timestamp());
      for (auto& message : state.lxmf.value->router.pending_outbound) {
        if (message.destination_hash != destination) continue;
        // With the clock at 1000 the last attempt becomes 990 and the next one 1000, whatever
        // delay the message was waiting out.
        message.last_attempt_at = now - 10.0;
        message.next_attempt_at = now;
        ++changed;
      }
    }
  }
  // Notified after the lock is released, so the woken tick does not run straight into it. One
  // wake-up covers any number of messages, and none is sent when nothing matched.
  if (changed > 0) state.tick_wakeup.notify_one();
}

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t code_points(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// Stops at the byte that starts code point number count + 1, so no sequence is cut in half: two
// code points of "Üab" end at byte 3 and give "Üa". Shorter text comes back whole.
std::string first_code_points(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t taken = 0; at < text.size(); ++at) {
    if (!is_continuation(text[at]) && taken++ == count) break;
  }
  return text.substr(0, at);
}

}  // namespace

std::string announce_label(const std::string& name, const std::string& hex) {
  if (!name.empty()) {
    // Up to 20 code points are shown whole; from 21 on, 18 plus ".." again make 20.
    if (code_points(name) < 21) return name;
    return first_code_points(name, 18) + "..";
  }
  // With 12 digits or fewer, the first and last six would already show the whole hash.
  if (hex.size() < 13) return hex;
  return hex.substr(0, 6) + "::" + hex.substr(hex.size() - 6);
}

asio::awaitable<void> record_announces(std::shared_ptr<RuntimeState> state,
                                       std::shared_ptr<const AnnounceRows> announces, bool seeded) {
  Sightings sightings = update_cache(*state, *announces, seeded);
  // The `lxmf` lock may be held for a whole router tick: wait for it off the runtime's threads.
  auto expedite = [state, destinations = std::move(sightings.expedite)]() mutable {
    expedite_deliveries(*state, std::move(destinations));
  };
  (void)co_await base::run_blocking(state->blocking, std::move(expedite));
  // Path responses, other aspects and announces no newer than their cached copy end here, without
  // a database job or a peers payload.
  if (sightings.rows.empty()) co_return;

  std::sort(sightings.reread.begin(), sightings.reread.end());
  sightings.reread.erase(std::unique(sightings.reread.begin(), sightings.reread.end()), sightings.reread.end());
  auto ids = co_await active_identity_hashes_async(state);
  // Without an active identity the peers are read with an empty identity hash.
  std::string identity = ids ? ids->identity_hash : std::string();
  // One job writes and then reads, so the payload shows the new rows. The write's result is
  // dropped, and the peers are read even if it reports a failure.
  auto job = [pool = state->db, rows = std::move(sightings.rows), hashes = std::move(sightings.reread),
              identity = std::move(identity)] {
    (void)db::record_identity_activity(*pool, rows);
    return db::get_peers_by_hashes(*pool, hashes, identity);
  };
  auto peers = co_await db::run_db_task(state->blocking, std::move(job));
  if (peers) build_peers_payload(*state, *peers);
}

}  // namespace corvanta::runtime
