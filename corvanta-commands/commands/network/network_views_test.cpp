#include "corvanta-commands/commands/network/network_views.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-db/static_nodes.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;

class NetworkScreensTest : public ::testing::Test {
 protected:
  void put_node(const std::string& key, json record) {
    std::lock_guard lock(fx_.state().discovered_propagation_nodes.mutex);
    fx_.state().discovered_propagation_nodes.value[key] = std::move(record);
  }
  json node(const std::string& key) {
    for (const auto& record : commands_.ok("api_propagation_nodes", "{}"))
      if (record.is_object() && record.value("key", "") == key) return record;
    return nullptr;
  }

  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, network_view_screens_commands()};
};

TEST_F(NetworkScreensTest, EmptyBeforeAnythingWasAdded) {
  EXPECT_EQ(commands_.ok("api_propagation_nodes", "{}"), json::array());
  EXPECT_EQ(commands_.ok("api_alerts", "{}"), json::array());
  EXPECT_EQ(commands_.ok("api_announces", "{}"), json::array());
  const json hub = commands_.ok("api_hub_interfaces", "{}");
  for (const char* group : {"rnode", "auto", "tcp_client", "tcp_server", "backbone_client", "backbone_server"})
    EXPECT_EQ(hub[group], json::array()) << group;
  EXPECT_EQ(hub.size(), 7u);
  EXPECT_TRUE(hub["transport"].contains("mode"));
  EXPECT_TRUE(commands_.ok("api_propagation", "{}").contains("mode"));
}

TEST_F(NetworkScreensTest, StaticIsSetFromTheBuiltInListOnly) {
  ASSERT_FALSE(db::static_nodes().empty());
  const std::string builtin = base::to_hex(db::static_nodes().front().hash);
  std::string upper = builtin;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const double now = fx_.clock().now_timestamp();
  struct Case {
    const char* key;
    json hash;
    json stored_static;
    bool want;
  };
  const Case cases[] = {
      {"lower", builtin, nullptr, true},
      {"upper", upper, nullptr, true},
      {"30 characters", builtin.substr(0, 30), nullptr, false},
      {"34 characters", builtin + "00", nullptr, false},
      {"not hex", "zz" + builtin.substr(2), nullptr, false},
      {"not a string", 5, nullptr, false},
      {"missing", nullptr, nullptr, false},
      {"stored static elsewhere", "0102030405060708090a0b0c0d0e0f10", true, false},
  };
  for (const auto& c : cases) {
    json record = {{"key", c.key}, {"last_seen", now}};
    if (!c.hash.is_null()) record["hash"] = c.hash;
    if (!c.stored_static.is_null()) record["static"] = c.stored_static;
    put_node(c.key, record);
  }
  put_node("stale", {{"key", "stale"}, {"hash", builtin}, {"last_seen", now - 200'000}});

  const json all = commands_.ok("api_propagation_nodes", "{}");
  EXPECT_EQ(all.size(), std::size(cases)) << "the stale node was pruned before the copy";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(node(c.key)["static"], c.want);
  }
  std::lock_guard lock(fx_.state().discovered_propagation_nodes.mutex);
  EXPECT_EQ(fx_.state().discovered_propagation_nodes.value["stored static elsewhere"]["static"], true)
      << "the stored records are not changed";
}

TEST_F(NetworkScreensTest, RecordsArePassedOnAsStoredInTheirOrder) {
  {
    std::lock_guard lock(fx_.state().alerts.mutex);
    fx_.state().alerts.value = {json{{"kind", "x"}}, json("text"), json(nullptr)};
  }
  EXPECT_EQ(commands_.ok("api_alerts", "{}"), (json::array({{{"kind", "x"}}, "text", nullptr})));
  {
    std::unique_lock lock(fx_.state().announce_cache.mutex);
    fx_.state().announce_cache.value.insert_or_assign("b", json{{"hash", "b"}, {"hops", 1}});
    fx_.state().announce_cache.value.insert_or_assign("a", json::array({1}));
    fx_.state().announce_cache.value.insert_or_assign("b", json{{"hash", "b"}, {"hops", 2}});
  }
  EXPECT_EQ(commands_.ok("api_announces", "{}"), (json::array({{{"hash", "b"}, {"hops", 2}}, json::array({1})})));
}

}  // namespace
}  // namespace corvanta::commands
