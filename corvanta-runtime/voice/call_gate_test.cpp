/*
 * Runs the call gate against a runtime fixture with a real contact table but no running transport,
 * so the hop, contact and counting rules can be seen by themselves. Whole decisions go through the
 * fixture's drive, which runs the coroutine to its result. Counting, sweeping and announce
 * matching are called directly, with chosen times and keys, because their limits need exact
 * values. Tests that look into the table of refused calls take its mutex for the look only, as the
 * gate's functions lock it themselves.
 */
#include "corvanta-runtime/voice/call_gate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "rns-crypto/crypto.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::voice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace rt = rns::transport;

// Contact rows belong to an identity, so they have to be stored under this same value to be found
// while it is active.
constexpr std::string_view kGateOwnIdentity = "11111111111111111111111111111111";

base::Hash16 gate_caller(uint8_t byte) {
  base::Hash16 hash{};
  hash.fill(byte);
  return hash;
}

void set_gate_snapshot(RuntimeState& state, std::optional<json> snapshot) {
  // Exclusive, because the gate reads the snapshot under a shared lock on the same mutex.
  std::unique_lock lock(state.stats_snapshot.mutex);
  state.stats_snapshot.value = std::move(snapshot);
}

// Without a running network every transport question goes unanswered: nobody counts as
// blackholed, no announce is known, and the database and hop rules decide.
TEST(VoiceCallGate, WithoutTransportAnswersTheHopAndContactRulesDecide) {
  harness::RuntimeFixture fx;
  fx.activate_identity(kGateOwnIdentity, "22222222222222222222222222222222");
  auto state = fx.state_ptr();
  const auto caller = gate_caller(0x31);
  // The gate looks the caller up under two destinations derived from one identity hash, and the
  // cases below place hop counts under either.
  const std::string lxmf_hex = base::to_hex(lxmf_hash_of(caller));
  const std::string tel_hex = base::to_hex(telephony_hash_of(caller));

  struct Case {
    const char* name;
    std::optional<json> snapshot;
    bool contact = false;
    std::string reason;
  };
  // In the third case the LXMF entry says 2 hops, so only the telephony row can allow the call.
  // The malformed snapshots check that a wrong type is read as an unknown distance, neither as
  // zero hops nor as an exception.
  const std::vector<Case> cases = {
      {"no snapshot, stranger", std::nullopt, false, "contacts_only"},
      {"hop 0 by LXMF hash", json{{"path_index", {{lxmf_hex, {{"hops", 0}}}}}}, false, "allowed"},
      {"hop 0 by telephony hash in the table",
       json{{"path_index", {{lxmf_hex, {{"hops", 2}}}}}, {"path_table", {{{"hash", tel_hex}, {"hops", 0}}}}}, false,
       "allowed"},
      {"hop 1 everywhere", json{{"path_table", {{{"hash", lxmf_hex}, {"hops", 1}}, {{"hash", tel_hex}, {"hops", 1}}}}},
       false, "contacts_only"},
      {"hops as text", json{{"path_index", {{lxmf_hex, {{"hops", "0"}}}}}}, false, "contacts_only"},
      {"negative hops", json{{"path_index", {{tel_hex, {{"hops", -1}}}}}}, false, "contacts_only"},
      {"hops as a float", json{{"path_index", {{tel_hex, {{"hops", 0.0}}}}}}, false, "contacts_only"},
      {"snapshot of another shape", json::array({1, 2}), false, "contacts_only"},
      {"path table of odd rows", json{{"path_table", {1, "x", {{"hash", 5}}, {{"hash", tel_hex}}}}}, false,
       "contacts_only"},
      {"a contact", std::nullopt, true, "allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Contacts, snapshot and refusal counts are all set anew, since every case uses the same
    // caller; a count left over would make rejected_attempts 2 instead of 1.
    fx.exec("DELETE FROM contacts");
    // The name contains a byte that is not valid UTF-8: the row must count as a contact although
    // its name cannot be decoded.
    if (c.contact) db::upsert_contact(fx.db(), lxmf_hex, "Ann\x01\xff", std::nullopt, kGateOwnIdentity);
    set_gate_snapshot(fx.state(), c.snapshot);
    {
      std::lock_guard lock(fx.state().incoming_call_attempts.mutex);
      fx.state().incoming_call_attempts.value.clear();
    }
    const auto decision = fx.drive(decide_incoming_call(state, caller));
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.allowed, c.reason == "allowed");
    EXPECT_EQ(decision.counted, c.reason == "contacts_only");
    EXPECT_EQ(decision.caller_lxmf_hex, lxmf_hex);
    // Only the contacts-only rule counts, so an allowed decision keeps the default 0.
    EXPECT_EQ(decision.rejected_attempts, c.reason == "contacts_only" ? 1u : 0u);
    EXPECT_FALSE(decision.announce_found);
  }

  // A contact row stored under capitals is another destination's row: the caller stays a stranger.
  fx.exec("DELETE FROM contacts");
  // to_hex gives lower-case digits and the lookup compares the text exactly, so the stored form
  // matters.
  std::string upper = lxmf_hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  db::upsert_contact(fx.db(), upper, "Ann", std::nullopt, kGateOwnIdentity);
  set_gate_snapshot(fx.state(), std::nullopt);
  // The loop ended with an allowed call that removed the entry, so this refusal is the caller's
  // first and the next one has to give 2.
  EXPECT_EQ(fx.drive(decide_incoming_call(state, caller)).reason, "contacts_only");

  // An allowed call forgets the count.
  EXPECT_EQ(fx.drive(decide_incoming_call(state, caller)).rejected_attempts, 2u);
  db::upsert_contact(fx.db(), lxmf_hex, "Ann", std::nullopt, kGateOwnIdentity);
  EXPECT_TRUE(fx.drive(decide_incoming_call(state, caller)).allowed);
  // Locked only after the last drive: the gate takes this mutex itself, and holding it earlier
  // would block that call.
  std::lock_guard lock(fx.state().incoming_call_attempts.mutex);
  EXPECT_FALSE(fx.state().incoming_call_attempts.value.contains(base::to_hex(caller)));
}

// A missing answer must count as failure, and listeners must not hear of a blackhole that the
// transport never confirmed.
TEST(VoiceCallGate, ABlackholeWithoutTheTransportsYesIsNotReported) {
  harness::RuntimeFixture fx;
  EXPECT_FALSE(fx.drive(blackhole_caller(fx.state_ptr(), gate_caller(0x34), rt::BlackholeReason::Manual, "x")));
  EXPECT_TRUE(fx.emitter().events().empty());
}

TEST(VoiceCallGate, WithoutAnActiveIdentityNobodyIsAContact) {
  harness::RuntimeFixture fx;
  const auto caller = gate_caller(0x32);
  // Stored under the empty identity, the row would match a lookup made with an empty hash. The
  // gate has to stop before the query for the caller to remain a stranger.
  db::upsert_contact(fx.db(), base::to_hex(lxmf_hash_of(caller)), "Ann", std::nullopt, "");
  EXPECT_EQ(fx.drive(decide_incoming_call(fx.state_ptr(), caller)).reason, "contacts_only");
}

TEST(VoiceCallGate, RefusedCallsCountWithinSixHoursAndTheTenthIsSpam) {
  harness::RuntimeFixture fx;
  auto& state = fx.state();
  const std::string key = base::to_hex(gate_caller(0x33));
  const base::MonoInstant t0{std::chrono::hours(10)};
  struct Step {
    base::MonoDuration at;
    uint32_t count;
  };
  // Each step builds on the time left by the one before: 21601 - 1 is exactly 21600 s and counts
  // on to 3, 43202 - 21601 is 21601 s and restarts at 1, and 43201 lies before the last attempt,
  // so no time has passed and the count becomes 2.
  const std::vector<Step> steps = {
      {0s, 1}, {1s, 2}, {21601s, 3},      // exactly six hours after the last one does not restart
      {43202s, 1},                        // more than six hours does
      {43201s, 2},                        // a last attempt in the future counts as no time
  };
  for (const auto& step : steps) EXPECT_EQ(count_refused_call(state, key, t0 + step.at), step.count);
  // Goes on from the 2 reached above and ends at 10, the first count that marks a spammer.
  for (uint32_t n = 3; n <= kCallSpamThreshold; ++n) EXPECT_EQ(count_refused_call(state, key, t0 + 43210s), n);
  {
    std::lock_guard lock(state.incoming_call_attempts.mutex);
    // Put in by hand, as reaching the maximum through calls is not practical. The time equals the
    // next call's, so neither sweep nor restart touches the entry.
    state.incoming_call_attempts.value[key] = CallAttempts{std::numeric_limits<uint32_t>::max(), t0};
  }
  EXPECT_EQ(count_refused_call(state, key, t0), std::numeric_limits<uint32_t>::max()) << "saturates";
  drop_hash_text_entry(state, gate_caller(0x33));
  // The second drop finds no entry and has to do nothing.
  drop_hash_text_entry(state, gate_caller(0x33));
  EXPECT_EQ(count_refused_call(state, key, t0), 1u);
}

TEST(VoiceCallGate, RefusedCallersPastTheirWindowLeaveTheTable) {
  harness::RuntimeFixture fx;
  auto& state = fx.state();
  const base::MonoInstant t0{std::chrono::hours(10)};
  const auto key = [](uint8_t n) { return base::to_hex(gate_caller(n)); };
  // Copies the keys out and releases the lock on return, so the next count_refused_call can take
  // it.
  const auto keys = [&] {
    std::lock_guard lock(state.incoming_call_attempts.mutex);
    std::set<std::string> out;
    for (const auto& [k, v] : state.incoming_call_attempts.value) out.insert(k);
    return out;
  };
  for (uint8_t n = 0x50; n < 0x58; ++n) count_refused_call(state, key(n), t0);  // eight callers
  // This call sweeps too, but the eight entries are 20000 s old, under the 21600 s window, and
  // stay.
  count_refused_call(state, key(0x60), t0 + 20000s);
  EXPECT_EQ(keys().size(), 9u) << "all within their window";
  // The last sweep was 1601 s ago, so another runs: the eight are now 21601 s old and go, while
  // 0x60 is only 1601 s old.
  count_refused_call(state, key(0x61), t0 + 21601s);
  EXPECT_EQ(keys(), (std::set<std::string>{key(0x60), key(0x61)})) << "the eight past six hours are gone";
  // At 43202 s the entry 0x60 is 23202 s old and 0x61 is 21601 s old, so both have run out and
  // only the new caller is left.
  const auto t1 = t0 + 43202s;
  count_refused_call(state, key(0x62), t1);
  EXPECT_EQ(keys(), (std::set<std::string>{key(0x62)}));
  {
    std::lock_guard lock(state.incoming_call_attempts.mutex);
    // Already stale when added, the entry shows whether a sweep ran: it survives as long as none
    // does.
    state.incoming_call_attempts.value[key(0x63)] = CallAttempts{5, t0};
  }
  EXPECT_EQ(count_refused_call(state, key(0x62), t1 + 59s), 2u) << "a kept entry keeps its count";
  EXPECT_EQ(keys().size(), 2u) << "no second sweep within a minute";
  // Exactly 60 s after the last sweep is no longer inside the interval, so this call sweeps and
  // the stale entry goes.
  count_refused_call(state, key(0x62), t1 + 60s);
  EXPECT_EQ(keys(), (std::set<std::string>{key(0x62)}));
}

TEST(VoiceCallGate, OnlyAnnouncesOfTheCallersKeyCountAndKeptOnesAreLookedPast) {
  rns::identity::PublicKey caller_key{};
  caller_key.fill(0x44);
  rns::identity::PublicKey other_key{};
  other_key.fill(0x45);
  base::Hash16 caller{};
  const auto digest = rns::crypto::full_hash(caller_key);
  // The caller hash is built from the key as the matcher expects it, from the first 16 bytes of
  // the digest; a freely chosen hash would match no announce.
  std::copy_n(digest.begin(), 16, caller.begin());

  auto announce = [](std::optional<rns::identity::PublicKey> key, bool retained) {
    rt::AnnounceRpcEntry entry;
    entry.public_key = key;
    entry.retained = retained;
    return entry;
  };
  struct Case {
    const char* name;
    std::vector<rt::AnnounceRpcEntry> announces;
    bool allows;
    bool found;
  };
  // allows and found differ only for "only kept ones": the key is known, yet the call gets no
  // permission. The last case fails if the search stops at the first match.
  const std::vector<Case> cases = {
      {"none", {}, false, false},
      {"another key, and one without", {announce(other_key, false), announce(std::nullopt, false)}, false, false},
      {"a fresh one", {announce(other_key, false), announce(caller_key, false)}, true, true},
      {"only kept ones", {announce(caller_key, true), announce(caller_key, true)}, false, true},
      {"a kept one before a fresh one", {announce(caller_key, true), announce(caller_key, false)}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto match = match_recent_announces(c.announces, caller);
    EXPECT_EQ(match.allows, c.allows);
    EXPECT_EQ(match.public_key.has_value(), c.found);
    // The key is compared only when there is one; its presence was checked just above.
    if (match.public_key) {
      EXPECT_EQ(*match.public_key, caller_key);
    }
  }
}

}  // namespace
}  // namespace corvanta::runtime::voice
