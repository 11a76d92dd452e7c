/*
 * Drives record_announces through the runtime fixture and checks what it leaves in the activity
 * table, the cache, the emitter and the outbound queue; announce_label is tested directly. Short
 * Entry descriptions become transport announces through make and rows, and Rig feeds them in and
 * reads the results back. Where a test needs events or a comparison with an earlier announce, it
 * first records a batch with `seeded` false and then another with `seeded` true, since new
 * destinations are reported only in a seeded pass.
 */
#include "corvanta-runtime/state_task/announce_cache.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::announce_cache_test {
using namespace corvanta::runtime;
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;

constexpr std::string_view kIdentity = "11111111111111111111111111111111";

// Writes the number big-endian into the last four bytes: 2 gives 24 zero digits followed by
// "00000002". Different numbers therefore give different hashes, and small ones are easy to
// recognise in labels.
base::Hash16 hash_of(uint32_t n) {
  base::Hash16 hash{};
  for (size_t i = 0; i < 4; ++i) hash[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return hash;
}

// The defaults describe an ordinary delivery announce, so a test names just what differs.
// Designated initializers must follow the order of these fields.
struct Entry {
  uint32_t dest = 0;
  std::string_view aspect = "lxmf.delivery";
  double timestamp = 1000.0;
  std::optional<std::string> name;
  bool public_key = true;
  bool path_response = false;
  uint8_t hops = 2;
};

rt::AnnounceRpcEntry make(const Entry& e) {
  rt::AnnounceRpcEntry entry;
  entry.dest_hash = hash_of(e.dest);
  entry.name_hash = rns::crypto::name_hash(e.aspect);
  entry.timestamp = e.timestamp;
  entry.hops = e.hops;
  entry.is_path_response = e.path_response;
  // The plain name bytes are the whole app data; without a name the announce carries none at all.
  if (e.name) entry.app_data = base::ByteVec(e.name->begin(), e.name->end());
  if (e.public_key) {
    entry.public_key.emplace();
    // Fills the key from the destination number, so small numbers get identities of their own. The
    // cast wraps at 256, so keys repeat in the test with 5,001 entries, whose aspect makes no use
    // of them.
    entry.public_key->fill(static_cast<uint8_t>(e.dest + 1));
  }
  return entry;
}

std::shared_ptr<const AnnounceRows> rows(const std::vector<Entry>& entries) {
  auto out = std::make_shared<AnnounceRows>();
  for (const auto& e : entries) out->push_back(make(e));
  return out;
}

struct Rig {
  harness::RuntimeFixture fx;
  Rig() {
    fx.activate_identity(kIdentity, "22222222222222222222222222222222");
    // Announces reach the network log at the "detailed" level, so both the switch and the level
    // are needed to see "network_event".
    enable_network_log(fx.state(), true);
    set_network_log_level(fx.state(), "detailed");
  }
  void record(const std::vector<Entry>& entries, bool seeded) {
    fx.run(record_announces(fx.state_ptr(), rows(entries), seeded), 10s);
  }
  // The column name is spliced into the text because a bound parameter can stand only for a value.
  // The cast lets one reader serve numbers too, such as "1000.0". A missing row and a NULL both
  // read as "".
  std::string activity(const std::string& dest, const std::string& column) {
    auto conn = fx.db().get();
    auto stmt = (*conn)->prepare("SELECT CAST(" + column + " AS TEXT) FROM identity_activity WHERE dest_hash = ?1");
    stmt->bind(1, dest);
    if (!stmt->step().value_or(false)) return "";
    return stmt->column_text(0).value_or("");
  }
  // Returns a copy made under the shared lock, or a null value when the destination is not cached.
  nlohmann::json cached(uint32_t dest) {
    std::shared_lock lock(fx.state().announce_cache.mutex);
    const auto* entry = fx.state().announce_cache.value.find(base::to_hex(hash_of(dest)));
    return entry ? *entry : nlohmann::json();
  }
};

TEST(AnnounceCache, FirstBatchSeedsLaterNewDestinationsAreReported) {
  Rig rig;
  const std::string a = base::to_hex(hash_of(1));
  const std::string b = base::to_hex(hash_of(2));
  rig.record({{.dest = 1, .name = "Alice"}}, false);
  EXPECT_TRUE(rig.fx.state().announces_seeded.load());
  EXPECT_EQ(rig.fx.emitter().count("announce_received"), 0u);
  EXPECT_EQ(rig.activity(a, "services"), "lxmf.delivery");
  EXPECT_EQ(rig.activity(a, "display_name"), "Alice");
  ASSERT_EQ(rig.fx.emitter().count("peers_updated"), 1u);
  // Drops the first batch's events so that the counts below belong to the second batch alone.
  rig.fx.emitter().clear();

  // A repeats its cached timestamp and is already in the seen set; B is new and has no app data,
  // so its label comes from the hash.
  rig.record({{.dest = 1, .name = "Alice"}, {.dest = 2, .timestamp = 1500.5, .hops = 3}}, true);
  const auto received = rig.fx.emitter().named("announce_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, (nlohmann::json{{"hash", b}, {"display_name", ""}, {"status", ""},
                                                 {"timestamp", 1500.5}, {"hops", 3}}));
  const auto log = rig.fx.emitter().named("event");
  // The event log carries whole seconds, 1500, where "announce_received" kept 1500.5.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].payload, (nlohmann::json{{"timestamp", 1500},
                                            {"category", "announce_summary"},
                                            {"message", "000000::000002 is 3 hops away"}}));
  const auto network = rig.fx.emitter().named("network_event");
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(network[0].payload["details"], b);
  // Only B was newer than its cached copy, so only B was re-read.
  const auto peers = rig.fx.emitter().named("peers_updated");
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_EQ(peers[0].payload["peers"].size(), 1u);
  EXPECT_EQ(peers[0].payload["peers"][0]["hash"], b);
}

TEST(AnnounceCache, ARowOnlyForAnAnnounceNewerByMoreThanOneMillisecond) {
  Rig rig;
  const std::string a = base::to_hex(hash_of(1));
  rig.record({{.dest = 1, .timestamp = 1000.0}}, false);
  // 0.0005 s newer: too little for a row, but the cache takes over the time and the name.
  rig.record({{.dest = 1, .timestamp = 1000.0005, .name = "Later"}}, true);
  EXPECT_EQ(rig.activity(a, "last_seen"), "1000.0");
  EXPECT_EQ(rig.cached(1)["timestamp"], 1000.0005) << "the cache still follows";
  EXPECT_EQ(rig.cached(1)["display_name"], "Later");
  // Compared with the cached 1000.0005, not with the stored 1000.0: the difference of 0.0015 s is
  // enough for a row.
  rig.record({{.dest = 1, .timestamp = 1000.002}}, true);
  EXPECT_EQ(rig.activity(a, "last_seen"), "1000.002");
  EXPECT_EQ(rig.cached(1)["display_name"], "Later") << "a nameless announce keeps the name";
}

TEST(AnnounceCache, TelephonyAndPathResponses) {
  Rig rig;
  // Must fill the key exactly as make does, or the expected identity would not match the announce.
  const auto key_of = [](uint32_t dest) {
    rns::identity::PublicKey key;
    key.fill(static_cast<uint8_t>(dest + 1));
    return key;
  };
  const auto identity = rns::crypto::truncated_hash(key_of(5));
  const std::string lxmf_hex = base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity));
  // Three cases in one pass: telephony with a key, telephony without one, and a delivery announce
  // that is a path response.
  rig.record({{.dest = 5, .aspect = "lxst.telephony"},
              {.dest = 6, .aspect = "lxst.telephony", .public_key = false},
              {.dest = 7, .path_response = true}},
             false);
  EXPECT_EQ(rig.activity(lxmf_hex, "services"), "lxst.telephony");
  EXPECT_EQ(rig.activity(lxmf_hex, "identity_hash"), base::to_hex(identity));
  EXPECT_EQ(rig.activity(base::to_hex(hash_of(5)), "services"), "") << "never under the telephony hash";
  EXPECT_EQ(rig.activity(base::to_hex(hash_of(6)), "services"), "");
  EXPECT_EQ(rig.activity(base::to_hex(hash_of(7)), "services"), "") << "a path response writes no row";
  // Writing no activity row does not keep an announce out of the cache.
  EXPECT_FALSE(rig.cached(6).is_null());
  EXPECT_FALSE(rig.cached(7).is_null());
}

TEST(AnnounceCache, KeepsTheLatestFiveThousandDestinations) {
  Rig rig;
  std::vector<Entry> entries;
  // One entry more than the capacity, so exactly one must go. The unrelated aspect keeps the
  // database out of this test.
  for (uint32_t i = 0; i < 5001; ++i) entries.push_back({.dest = i, .aspect = "example.other"});
  rig.record(entries, false);
  std::shared_lock lock(rig.fx.state().announce_cache.mutex);
  const auto& cache = rig.fx.state().announce_cache.value;
  EXPECT_EQ(cache.size(), 5000u);
  EXPECT_EQ(cache.find(base::to_hex(hash_of(0))), nullptr) << "the oldest went";
  EXPECT_NE(cache.find(base::to_hex(hash_of(5000))), nullptr);
}

TEST(AnnounceCache, DeliveryAnnounceMakesQueuedMessagesDueAndWakesTheTickOnce) {
  Rig rig;
  rig.fx.install_manager(kIdentity, "22222222222222222222222222222222");
  const double now = rig.fx.clock().now_timestamp();
  {
    std::lock_guard lock(rig.fx.state().lxmf.mutex);
    auto& router = rig.fx.state().lxmf.value->router;
    // Two messages to the announcing destination and one to another, all due in an hour.
    for (uint32_t dest : {3u, 3u, 4u}) {
      auto message = lxmf::new_lxmf_message(hash_of(dest), hash_of(99), "", "hi", lxmf::DeliveryMethod::Opportunistic);
      message.next_attempt_at = now + 3600;
      router.pending_outbound.push_back(std::move(message));
    }
  }
  (void)rig.fx.state().tick_wakeup.try_notified();
  // Also caches destination 3 at 1000.0, so the announce at 2000.0 below still counts as newer.
  rig.record({{.dest = 3, .path_response = true}}, false);
  EXPECT_FALSE(rig.fx.state().tick_wakeup.try_notified()) << "a path response expedites nothing";
  rig.record({{.dest = 3, .timestamp = 2000.0}}, true);
  EXPECT_TRUE(rig.fx.state().tick_wakeup.try_notified());
  EXPECT_FALSE(rig.fx.state().tick_wakeup.try_notified()) << "woken once";
  // Locked only after the passes are done, because they take the same mutex from another thread.
  std::lock_guard lock(rig.fx.state().lxmf.mutex);
  const auto& pending = rig.fx.state().lxmf.value->router.pending_outbound;
  // The exact comparison relies on the fixture's clock standing still during the test.
  EXPECT_EQ(pending[0].next_attempt_at, now);
  EXPECT_EQ(pending[0].last_attempt_at, now - 10.0);
  EXPECT_EQ(pending[1].next_attempt_at, now);
  EXPECT_EQ(pending[2].next_attempt_at, now + 3600) << "another destination";
}

TEST(AnnounceCache, LabelsCutLongNamesAndShortenHashes) {
  struct Case {
    std::string name;
    std::string hex;
    std::string label;
  };
  // Covers a cut name, the longest uncut one at 20 characters, a name whose accented letters take
  // two bytes but count once, a shortened hash and a 12-digit hash left whole.
  const Case cases[] = {
      {"Twenty-five characters!!", "", "Twenty-five charac.."},
      {"Exactly twenty chars", "", "Exactly twenty chars"},
      {"Ünïcödé nämes with twenty-one", "", "Ünïcödé nämes with.."},
      {"", "0123456789abcdef0123456789abcdef", "012345::abcdef"},
      {"", "0123456789ab", "0123456789ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(announce_label(c.name, c.hex), c.label) << c.name;
}

}  // namespace
}  // namespace corvanta::runtime::announce_cache_test
