/*
 * Runs the whole state task against a scripted transport while the tests move the clock, and
 * judges it by the events it emits and the shared state it leaves behind. The script answers the
 * task's queries from fields of the Rig, which a test may change between passes. What the first
 * pass is to see must be set before start(), which spawns the task behind a pending wake.
 */
#include "corvanta-runtime/state_task/task.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/transport_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::task_test {
using namespace corvanta::runtime;
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
namespace rt = rns::transport;

// Only the last byte differs, so the shortened hash in a path message reads 00000000 whichever
// number is used.
base::Hash16 hash_of(uint8_t n) {
  base::Hash16 hash{};
  hash[15] = n;
  return hash;
}

struct Rig {
  harness::RuntimeFixture fx;
  std::shared_ptr<FakeTransport> transport;
  std::vector<uint8_t> paths{1};
  std::optional<std::vector<rt::AnnounceRpcEntry>> announces;
  base::ShutdownSignal shutdown;
  std::optional<base::async_test::Pending<void>> task;

  explicit Rig(bool instance = true) {
    enable_network_log(fx.state(), true);
    set_network_log_level(fx.state(), "detailed");
    if (!instance) return;
    transport = FakeTransport::install(fx.state(), fx.context());
    // Captures this, so a Rig must stay where it was built. A request with no branch here gets
    // nullopt, and so does GetRecentAnnounces while announces is unset, which is not the same as
    // an empty list.
    transport->script = [this](const rt::RpcRequest& request) -> std::optional<rt::RpcResponse> {
      if (std::holds_alternative<rt::request::GetInterfaceStats>(request)) {
        return rt::response::InterfaceStats{{rt::InterfaceStatRpcEntry{.name = "tcp", .online = true}}};
      }
      if (std::holds_alternative<rt::request::GetPathTable>(request)) {
        std::vector<rt::PathTableRpcEntry> rows;
        for (auto n : paths) rows.push_back({.hash = hash_of(n), .timestamp = 1.0, .interface = "tcp"});
        return rt::response::PathTable{rows};
      }
      if (std::holds_alternative<rt::request::GetLinkCount>(request)) return rt::response::IntResult{2};
      if (std::holds_alternative<rt::request::GetRecentAnnounces>(request) && announces) {
        return rt::response::Announces{*announces};
      }
      return std::nullopt;
    };
  }
  // The task works on the fixture's state, so it is stopped and run to its end while the members
  // still exist. A Rig that was never started has nothing to wait for.
  ~Rig() {
    shutdown.trigger();
    fx.run_until([&] { return !task || task->ready(); }, 5s);
  }
  void start() {
    fx.state().state_task_wake.notify_one();  // as the runtime start does
    task.emplace(fx.start(run_state_task(fx.state_ptr(), shutdown)));
    fx.run_ready();
  }
  size_t passes() { return fx.emitter().count("stats_update"); }
  void wake() {
    fx.state().state_task_wake.notify_one();
    fx.run_ready();
  }
  std::vector<std::string> network(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& event : fx.emitter().named("network_event")) {
      if (event.payload["type"] == type) out.push_back(event.payload["message"]);
    }
    return out;
  }
};

// The clock in seconds: first pass at 0, a wake at 0.5 that brings none, the second pass by 0.8,
// still two at 3.2, the third by 3.3 and the fourth by 5.8. If the period kept counting from the
// first pass, one would fall at 2.5 and the count at 3.2 would be three.
TEST(StateTask, WakeUpsAreLimitedAndMoveThePeriod) {
  Rig rig;
  rig.start();
  EXPECT_EQ(rig.passes(), 1u) << "the start-up wake and the first tick give one pass";
  rig.fx.advance(500ms);
  rig.wake();
  EXPECT_EQ(rig.passes(), 1u) << "0.5 s after a pass";
  rig.fx.advance(300ms);
  rig.wake();
  EXPECT_EQ(rig.passes(), 2u) << "0.8 s after a pass";
  rig.fx.advance(2400ms);
  EXPECT_EQ(rig.passes(), 2u);
  rig.fx.advance(100ms);
  EXPECT_EQ(rig.passes(), 3u) << "2.5 s after the woken pass";
  rig.fx.advance(2500ms);
  EXPECT_EQ(rig.passes(), 4u);
  const auto doc = rig.fx.emitter().named("stats_update").back().payload;
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["link_count"], 2);
  // With no snapshot stored the answer would be neither true nor false, so equality with true also
  // shows that the pass left one.
  EXPECT_EQ(any_interface_online(rig.fx.state()), true);
}

TEST(StateTask, WithoutAnInstanceOnlyTheStartIsRecorded) {
  Rig rig(false);
  rig.start();
  // Covers two periods, so a start entry repeated by later passes would show up in the log.
  rig.fx.advance(5s);
  EXPECT_EQ(rig.passes(), 0u);
  const auto log = rig.fx.emitter().named("event");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].payload["message"], "Corvanta dashboard started");
  EXPECT_EQ(log[0].payload["category"], "system");
  EXPECT_EQ(rig.network("interface"), std::vector<std::string>{"Corvanta dashboard started"});
}

TEST(StateTask, AGenerationChangeDuringTheQueriesPublishesNothing) {
  Rig rig;
  rig.transport->hold = true;
  rig.start();
  // All four queries are outstanding together: a pass that awaited each answer before asking the
  // next would have only one held here.
  ASSERT_EQ(rig.transport->held(), 4u);
  rig.fx.state().runtime_generation.fetch_add(1);
  rig.transport->release();
  rig.fx.run_ready();
  EXPECT_EQ(rig.passes(), 0u);
  std::shared_lock lock(rig.fx.state().stats_snapshot.mutex);
  EXPECT_FALSE(rig.fx.state().stats_snapshot.value.has_value());
}

TEST(StateTask, PathsAreReportedWhenTheyFirstAppearAfterTheSeedingTable) {
  Rig rig;
  rig.paths = {1, 2};
  rig.start();
  EXPECT_TRUE(rig.network("path").empty()) << "the first table seeds";
  // Path 3 is reported, stays without a word, goes without a word and is reported again when it
  // returns. Each table is thus compared with the one before it, not with every path ever seen.
  const std::vector<std::pair<std::vector<uint8_t>, std::vector<std::string>>> steps{
      {{1, 2, 3}, {"Path discovered to 00000000..."}},
      {{1, 2, 3}, {}},
      {{1, 2}, {}},
      {{1, 2, 3}, {"Path discovered to 00000000..."}},
  };
  for (const auto& [table, expected] : steps) {
    rig.fx.emitter().clear();
    rig.paths = table;
    rig.fx.advance(2500ms);
    EXPECT_EQ(rig.network("path"), expected);
  }
}

// Peers' app data as hostile as it gets, through whole passes.
std::vector<rt::AnnounceRpcEntry> hostile_announces() {
  std::vector<base::ByteVec> app_data{
      {0xff, 0xfe, 'a'},                     // not UTF-8, not MessagePack
      {0x91, 0xa3, 0xff, 0xfe, 0x41},        // a MessagePack text that is not UTF-8
      base::ByteVec(65536, 'A'),             // a 64 KB name
  };
  base::ByteVec deep(1024, 0x91);          // 1,024 nested arrays
  deep.insert(deep.end(), {0xa1, 'x'});
  app_data.push_back(deep);
  base::ByteVec long_text{0xdb, 0x00, 0x01, 0x00, 0x00};  // a 64 KB MessagePack text, bytes invalid
  // The header announces 0x00010000 = 65536 bytes and that many follow, so the length is right and
  // only the text is bad.
  long_text.resize(long_text.size() + 65536, 0xc3);
  app_data.push_back(long_text);
  const base::ByteVec valid{0x92, 0xa5, 'A', 'l', 'i', 'c', 'e', 0x08};
  // Eight positions times four values give 32 variants, 37 announces with the five above.
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t value : {uint8_t{0xff}, uint8_t{0xc1}, uint8_t{0xdd}, uint8_t{0x80}}) {
      auto mutated = valid;
      mutated[i] = value;
      app_data.push_back(mutated);
    }
  }
  std::vector<rt::AnnounceRpcEntry> out;
  // Counts to 37 here; past 255 it would wrap and repeat destination hashes, and the cache could
  // no longer hold one entry per announce.
  uint8_t n = 0;
  for (auto& data : app_data) {
    rt::AnnounceRpcEntry entry;
    entry.dest_hash = hash_of(++n);
    entry.name_hash = rns::crypto::name_hash(n % 2 ? "lxmf.delivery" : "lxst.telephony");
    entry.public_key.emplace();
    entry.public_key->fill(n);
    entry.timestamp = 1000.0 + n;
    entry.app_data = std::move(data);
    out.push_back(std::move(entry));
  }
  return out;
}

TEST(StateTask, HostileAppDataStillPublishesAndCachesValidJson) {
  Rig rig;
  rig.fx.activate_identity("11111111111111111111111111111111", "22222222222222222222222222222222");
  rig.fx.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  rig.announces = hostile_announces();
  rig.start();
  ASSERT_TRUE(rig.fx.run_until([&] { return rig.passes() >= 1; }, 20s));
  // The second pass is given the same announces again, and the cache must still end up with one
  // entry for each.
  rig.fx.advance(2500ms);
  ASSERT_TRUE(rig.fx.run_until([&] { return rig.passes() >= 2; }, 20s));
  std::shared_lock lock(rig.fx.state().announce_cache.mutex);
  EXPECT_EQ(rig.fx.state().announce_cache.value.size(), rig.announces->size());
  for (const auto& [hash, entry] : rig.fx.state().announce_cache.value) {
    // dump() throws on text that is not UTF-8, so this catches a peer's raw bytes kept in an
    // entry.
    EXPECT_NO_THROW((void)entry.dump()) << hash;
  }
  for (const auto& event : rig.fx.emitter().events()) EXPECT_FALSE(event.text.empty()) << event.name;
}

}  // namespace
}  // namespace corvanta::runtime::task_test
