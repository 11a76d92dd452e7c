/*
 * Settles whether an incoming call rings by asking the database, the transport and the statistics
 * snapshot, and stopping at the first rule that applies. An unanswered question never refuses a
 * call by itself; it falls through to the next rule, down to the contacts-only refusal. The
 * snapshot and the table of refused calls each have their own mutex, taken only inside plain
 * functions, so no lock is held across a co_await. Refusals under the last rule feed the table,
 * and an allowed call clears the caller's entry.
 */
#include "corvanta-runtime/voice/call_gate.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/state_task/stats.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime::voice {
namespace {

namespace rt = rns::transport;

// The defaults stand for "unknown" too: a failed lookup makes the caller neither a contact nor
// blocked.
struct GateLookup {
  bool is_contact = false;
  bool is_blocked = false;
};

// The contact and block rows of the caller's LXMF destination under the active identity.
asio::awaitable<GateLookup> gate_lookup(std::shared_ptr<RuntimeState> state, std::string lxmf_hex) {
  auto ids = co_await active_identity_hashes_async(state);
  // An empty identity hash would match rows stored under an empty identity, so it counts as having
  // no identity at all.
  if (!ids || ids->identity_hash.empty()) co_return GateLookup{};
  // The closure has its own copies of the pool pointer and both hashes, so the database work does
  // not depend on this coroutine's locals.
  auto work = [pool = state->db, lxmf_hex, identity = ids->identity_hash] {
    // A row whose name does not decode is still a contact.
    return GateLookup{db::contact_exists(*pool, lxmf_hex, identity), db::is_blocked(*pool, lxmf_hex, identity)};
  };
  auto looked_up = co_await db::run_db_task(state->blocking, std::move(work));
  co_return looked_up ? *looked_up : GateLookup{};
}

// The hops a snapshot records for a destination: its path index entry, else the first path
// table row naming it; nothing when neither holds a non-negative integer.
std::optional<uint64_t> recorded_hops(const nlohmann::json& snapshot, std::string_view hex) {
  const auto integer_hops = [](const nlohmann::json& holder) -> std::optional<uint64_t> {
    if (!holder.is_object()) return std::nullopt;
    const auto hops = holder.find("hops");
    if (hops == holder.end()) return std::nullopt;
    // Unsigned is tested first because is_number_integer holds for unsigned values as well, and a
    // very large one would turn negative as int64_t. Text, floats such as 0.0 and -1 all give
    // nothing.
    if (hops->is_number_unsigned()) return hops->get<uint64_t>();
    if (hops->is_number_integer() && hops->get<int64_t>() >= 0) return static_cast<uint64_t>(hops->get<int64_t>());
    return std::nullopt;
  };
  if (!snapshot.is_object()) return std::nullopt;
  if (const auto index = snapshot.find("path_index"); index != snapshot.end() && index->is_object()) {
    if (const auto entry = index->find(std::string(hex)); entry != index->end()) {
      // An index entry without a usable count does not end the search; the path table is still
      // asked.
      if (auto hops = integer_hops(*entry)) return hops;
    }
  }
  if (const auto table = snapshot.find("path_table"); table != snapshot.end() && table->is_array()) {
    for (const auto& row : *table) {
      if (!row.is_object()) continue;
      const auto hash = row.find("hash");
      // The first row with this hash decides, even if its hops are unusable; later rows with the
      // same hash are not tried.
      if (hash != row.end() && hash->is_string() && hash->get_ref<const std::string&>() == hex) return integer_hops(row);
    }
  }
  return std::nullopt;
}

bool adjacent_by_snapshot(RuntimeState& state, std::string_view lxmf_hex, std::string_view telephony_hex) {
  // The snapshot is read by reference, so the lock has to last through the whole comparison.
  std::shared_lock lock(state.stats_snapshot.mutex);
  return state.stats_snapshot.value && caller_is_adjacent(*state.stats_snapshot.value, lxmf_hex, telephony_hex);
}

}  // namespace

AnnounceMatch match_recent_announces(std::span<const rt::AnnounceRpcEntry> announces, const base::Hash16& caller) {
  AnnounceMatch match;
  for (const auto& announce : announces) {
    if (!announce.public_key) continue;
    const auto digest = rns::crypto::full_hash(*announce.public_key);
    // An identity hash is the first 16 bytes of the key's full hash; the caller's length sets how
    // many bytes are compared.
    if (!std::equal(caller.begin(), caller.end(), digest.begin())) continue;
    if (!match.public_key) match.public_key = *announce.public_key;
    // A kept announce supplies the key but lets the search go on: kept then fresh takes the key
    // from the first and the permission from the second.
    if (!announce.retained) {
      match.allows = true;
      break;
    }
  }
  return match;
}

bool caller_is_adjacent(const nlohmann::json& snapshot, std::string_view lxmf_hex, std::string_view telephony_hex) {
  // An empty optional never equals 0, so an unknown distance is not taken for adjacency.
  if (recorded_hops(snapshot, lxmf_hex) == 0u) return true;
  return recorded_hops(snapshot, telephony_hex) == 0u;
}

namespace {

// An entry past its window counts the same as none, so dropping it changes no count; the sweep
// runs at most once a minute, so that a stream of new callers does not scan the map each time.
void sweep_stale_attempts(RuntimeState& state, base::MonoInstant now) {
  // The caller must hold the mutex of incoming_call_attempts, which guards the sweep time as well
  // as the map.
  auto& swept = state.incoming_call_attempts_swept;
  // A `now` before the last sweep does not skip the work; it sweeps and sets the time back, so a
  // later time cannot block sweeps for long.
  if (swept && now >= *swept && now - *swept < kCallAttemptSweepInterval) return;
  swept = now;
  std::erase_if(state.incoming_call_attempts.value, [&](const auto& entry) {
    return now > entry.second.last_attempt && now - entry.second.last_attempt > kCallAttemptWindow;
  });
}

}  // namespace

uint32_t count_refused_call(RuntimeState& state, const std::string& identity_hex, base::MonoInstant now) {
  std::lock_guard lock(state.incoming_call_attempts.mutex);
  sweep_stale_attempts(state, now);
  // A new entry starts at 0 with `now` as its last attempt, so the steps below bring it to 1
  // without a special case.
  auto [entry, inserted] = state.incoming_call_attempts.value.try_emplace(identity_hex, CallAttempts{0, now});
  auto& attempts = entry->second;
  const base::MonoDuration since = now > attempts.last_attempt ? now - attempts.last_attempt : base::MonoDuration{};
  // Still needed beside the sweep, which may have been skipped within the last minute. A gap of
  // exactly 21600 s keeps the count.
  if (since > kCallAttemptWindow) attempts.count = 0;
  // Stops at the maximum, since wrapping to 0 would take a spammer back below the threshold.
  if (attempts.count < std::numeric_limits<uint32_t>::max()) ++attempts.count;
  attempts.last_attempt = now;
  return attempts.count;
}

asio::awaitable<std::optional<rt::RpcResponse>> query_voice_transport(std::shared_ptr<RuntimeState> state,
                                                                      rt::RpcRequest request) {
  auto instance = running_instance(*state);
  if (!instance) co_return std::nullopt;
  auto answer = ask_transport(state, std::move(instance), std::move(request));
  co_return co_await std::move(answer);
}

asio::awaitable<bool> blackhole_caller(std::shared_ptr<RuntimeState> state, base::Hash16 identity,
                                       rt::BlackholeReason reason, std::string reason_text) {
  rt::RpcRequest request = rt::request::BlackholeIdentity{identity, std::nullopt, reason, std::move(reason_text)};
  auto answer = co_await query_voice_transport(state, std::move(request));
  // No answer and any answer other than Ok are treated alike: false, and no event is sent.
  if (!answer || !std::holds_alternative<rt::response::Ok>(*answer)) co_return false;
  state->emitter->emit("blackhole_update", nlohmann::json{{"identity_hash", base::to_hex(identity)}});
  co_return true;
}

asio::awaitable<IncomingCallDecision> decide_incoming_call(std::shared_ptr<RuntimeState> state, base::Hash16 caller) {
  IncomingCallDecision decision;
  decision.caller_lxmf_hex = base::to_hex(lxmf_hash_of(caller));
  const auto lookup = co_await gate_lookup(state, decision.caller_lxmf_hex);

  auto allow = [&] {
    decision.allowed = true;
    decision.reason = "allowed";
    drop_hash_text_entry(*state, caller);
  };

  auto blackholed = co_await query_voice_transport(state, rt::request::IsBlackholed{caller});
  // Without an answer, or with one of another type, verdict is null and the caller passes as not
  // blackholed.
  const auto* verdict = blackholed ? std::get_if<rt::response::BoolResult>(&*blackholed) : nullptr;
  if (verdict && verdict->value) {
    decision.reason = "network_blackholed";
    co_return decision;
  }
  // The refusal stands whether or not the blackhole request succeeds. This comes before the
  // announce and hop rules, so a blocked caller cannot ring by being near.
  if (lookup.is_blocked) {
    (void)co_await blackhole_caller(state, caller, rt::BlackholeReason::Manual, "Blocked contact LXST call");
    decision.reason = "blocked_contact";
    co_return decision;
  }
  auto recent = co_await query_voice_transport(state, rt::request::GetRecentAnnounces{});
  if (const auto* announces = recent ? std::get_if<rt::response::Announces>(&*recent) : nullptr) {
    auto match = match_recent_announces(announces->rows, caller);
    decision.announce_found = match.public_key.has_value();
    // Set even when the announce was only a kept one, so a refused decision can also carry the
    // caller's key.
    decision.public_key = match.public_key;
    if (match.allows) {
      allow();
      co_return decision;
    }
  }
  if (adjacent_by_snapshot(*state, decision.caller_lxmf_hex, base::to_hex(telephony_hash_of(caller))) ||
      lookup.is_contact) {
    allow();
    co_return decision;
  }
  decision.reason = "contacts_only";
  decision.counted = true;
  // Reached only by strangers, so calls refused as blackholed or blocked never add to the count.
  // The tenth refusal gives 10 >= 10 and sets spam.
  decision.rejected_attempts = count_refused_call(*state, base::to_hex(caller), state->clock->now_mono());
  decision.spam = decision.rejected_attempts >= kCallSpamThreshold;
  co_return decision;
}

}  // namespace corvanta::runtime::voice
