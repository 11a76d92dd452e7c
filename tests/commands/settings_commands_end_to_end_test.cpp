// The settings and lifecycle commands end to end: runtimes A and B, each on its own data
// directory and corvanta.db, TCP clients of one corvanta-node over loopback, their commands
// called by name through their dispatchers. A's announce-usage switch decides whether B hears
// A's capability block; A restarts and shuts down while the hub watches its connection.

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/msgpack/reader.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-commands/commands/settings/app_settings.hpp"
#include "corvanta-commands/commands/system/lifecycle.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/local_query.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace settings_commands_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace rt = corvanta::runtime;

constexpr auto kWait = 90s;

std::vector<corvanta::commands::CommandWrapper> commands() {
  auto out = corvanta::commands::settings_commands();
  for (auto& wrapper : corvanta::commands::lifecycle_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : corvanta::commands::send_commands()) out.push_back(std::move(wrapper));
  return out;
}

json answer_of(const Answer& answer) {
  EXPECT_TRUE(answer.resolved) << answer.json;
  return answer.resolved ? json::parse(answer.json) : json();
}

std::string text_of(RuntimeFixture& fx, const std::string& sql) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("NULL");
}

std::string services_of(RuntimeFixture& listener, const std::string& dest) {
  return text_of(listener, "SELECT services FROM identity_activity WHERE dest_hash = '" + dest + "'");
}

// Whether the listener's record of `dest` offers messaging, and the capability block's
// services all or none as `with_block` says. The telephony announce is heard before or after
// the delivery one, so the order of the services text is not part of it.
bool offers(RuntimeFixture& listener, const std::string& dest, bool with_block) {
  std::set<std::string> services;
  std::stringstream text(services_of(listener, dest));
  for (std::string item; std::getline(text, item, ',');) services.insert(item);
  if (!services.contains("lxmf.delivery")) return false;
  return std::ranges::all_of(std::array{"corvanta.client", "corvanta.games", "corvanta.chat"},
                             [&](const char* product) { return services.contains(product) == with_block; });
}

// How many elements the app data of the newest announce of `dest` that the listener's
// transport holds has; nothing before one is held.
std::optional<size_t> newest_app_data_elements(LoopbackHub& hub, RuntimeFixture& listener, const base::Hash16& dest) {
  auto inbox = rt::running_transport_inbox(listener.state());
  if (!inbox) return std::nullopt;
  auto query = listener.start(rns::transport::query_local_transport(
      *inbox, rns::transport::request::GetRecentAnnounces{}, listener.state().clock, listener.state().timers));
  if (!hub.run_until([&] { return query.ready(); })) return std::nullopt;
  auto response = query.get();
  if (!response) return std::nullopt;
  const auto* announces = std::get_if<rns::transport::response::Announces>(&*response);
  if (!announces) return std::nullopt;
  const rns::transport::AnnounceRpcEntry* newest = nullptr;
  for (const auto& row : announces->rows) {
    if (row.dest_hash == dest && row.app_data && (!newest || row.timestamp >= newest->timestamp)) newest = &row;
  }
  if (!newest) return std::nullopt;
  auto decoded = base::DecodedValue::parse(*newest->app_data);
  if (!decoded || decoded->root().type != msgpack::type::ARRAY) return std::nullopt;
  return decoded->root().via.array.size;
}

std::vector<std::string> status_events(RuntimeFixture& fx) {
  std::vector<std::string> out;
  for (const auto& event : fx.emitter().named("system_status")) out.push_back(event.payload.value("status", ""));
  return out;
}

class SettingsCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(hub.join(b, a, kWait, kWait)); }

  // A announces now; runs until B's record of A offers the capability block's services or none.
  bool b_records_a_with(bool with_block) {
    // An announce emitted within the second of the last one heard counts as a repeat: a second
    // of A's time lies between them, whatever the machine's pace.
    a.fx->advance(std::chrono::seconds(1));
    auto announced = a.fx->start(rt::send_announces(a.fx->state_ptr(), false));
    return hub.run_until([&] { return announced.ready() && offers(*b.fx, a.delivery_hex(), with_block); }, kWait);
  }
  std::string last_seen_of_a() {
    return text_of(*b.fx, "SELECT CAST(last_seen AS TEXT) FROM identity_activity WHERE dest_hash = '" + a.delivery_hex() + "'");
  }
  size_t hub_lines(std::string_view line) { return hub.node.count_lines_now({line}); }

  LoopbackHub hub;
  CommandRuntime& a = hub.add("A", {.commands = commands()});
  CommandRuntime& b = hub.add("B", {.commands = commands()});
};

TEST_F(SettingsCommandsEndToEnd, AnnounceUsageDecidesWhetherBHearsTheCapabilityBlock) {
  ASSERT_TRUE(hub.run_until([&] { return offers(*b.fx, a.delivery_hex(), true); }, kWait))
      << services_of(*b.fx, a.delivery_hex());
  EXPECT_EQ(newest_app_data_elements(hub, *b.fx, a.delivery), 4u);

  answer_of(hub.invoke(a, "set_peers_sort", json{{"sort", "name"}}));
  a.fx->emitter().clear();
  EXPECT_EQ(answer_of(hub.invoke(a, "set_announce_corvanta_usage", json{{"enabled", false}})), (json{{"enabled", false}}));
  const auto updated = a.fx->emitter().named("app_settings_updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].payload,
            (json{{"announce_corvanta_usage", false}, {"auto_announce_interval", 1800}, {"peers_sort", "name"}}));
  ASSERT_TRUE(b_records_a_with(false)) << services_of(*b.fx, a.delivery_hex()) << "\n" << hub.log();
  EXPECT_EQ(newest_app_data_elements(hub, *b.fx, a.delivery), 3u);

  answer_of(hub.invoke(a, "set_announce_corvanta_usage", json{{"enabled", true}}));
  ASSERT_TRUE(b_records_a_with(true)) << services_of(*b.fx, a.delivery_hex());
  EXPECT_EQ(newest_app_data_elements(hub, *b.fx, a.delivery), 4u);
  EXPECT_EQ(text_of(*a.fx, "SELECT value FROM settings WHERE key = 'announce_corvanta_usage'"), "1");
}

TEST_F(SettingsCommandsEndToEnd, ARestartLeavesTheHubAndReturnsAPauseLaterAndBsMessageReachesA) {
  const size_t left = hub_lines("accepted TCP client disconnected");
  const size_t joined = hub_lines("accepted TCP connection");
  const std::string a_seen = last_seen_of_a();
  ASSERT_NE(a_seen, "NULL");
  a.fx->emitter().clear();
  EXPECT_EQ(answer_of(hub.invoke(a, "api_system_restart", json::object())), (json{{"message", "Restarting..."}}));

  // A's time when the hub logs A leaving and A's new connection.
  std::optional<base::MonoInstant> left_at;
  std::optional<base::MonoInstant> back_at;
  std::vector<std::string> statuses;
  ASSERT_TRUE(hub.run_until([&] {
    const std::string status = rt::system_status(a.fx->state());
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    if (!left_at && hub_lines("accepted TCP client disconnected") > left) left_at = a.fx->clock().now_mono();
    if (!back_at && hub_lines("accepted TCP connection") > joined) back_at = a.fx->clock().now_mono();
    return back_at && status_events(*a.fx).size() == 3;
  }, kWait)) << hub.log();
  EXPECT_EQ(status_events(*a.fx), (std::vector<std::string>{"stopping", "stopped", "ready"}));
  ASSERT_TRUE(left_at.has_value());
  EXPECT_GE(*back_at - *left_at, 300ms);
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.back(), "ready");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "stopped"), statuses.end());

  // A says it is back; once B has heard it, B's message reaches A.
  hub.report_online(a);
  for (int attempt = 0; attempt < 5 && last_seen_of_a() == a_seen; ++attempt) {
    auto announced = a.fx->start(rt::send_announces(a.fx->state_ptr(), false));
    hub.run_until([&] { return announced.ready() && last_seen_of_a() != a_seen; }, 10s);
  }
  ASSERT_NE(last_seen_of_a(), a_seen) << hub.log();
  const json sent = answer_of(hub.invoke(
      b, "send_lxmf_message",
      json{{"args", {{"dest_hash", a.delivery_hex()}, {"content", "welcome back"}, {"client_msg_id", "out_back"}}}}));
  const std::string id = sent.value("msg_id", "");
  ASSERT_FALSE(id.empty()) << sent.dump();
  ASSERT_TRUE(hub.run_until([&] {
    return text_of(*a.fx, "SELECT content FROM messages WHERE id = '" + id + "' AND direction = 'inbound'") ==
           "welcome back";
  }, kWait)) << hub.log();
}

TEST_F(SettingsCommandsEndToEnd, AShutdownLeavesTheHubAndCommandsStillAnswer) {
  const size_t left = hub_lines("accepted TCP client disconnected");
  a.fx->emitter().clear();
  EXPECT_EQ(answer_of(hub.invoke(a, "api_system_shutdown", json::object())), (json{{"message", "Shutting down..."}}));
  ASSERT_TRUE(hub.run_until([&] {
    return rt::system_status(a.fx->state()) == "stopped" && hub_lines("accepted TCP client disconnected") > left;
  }, kWait)) << hub.log();
  EXPECT_EQ(status_events(*a.fx), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_EQ(answer_of(hub.invoke(a, "set_hardware_lock_timeout", json{{"seconds", 30}})),
            (json{{"hardware_session_timeout", 60}}));
  EXPECT_EQ(answer_of(hub.invoke(a, "api_app_settings", json::object()))["hardware_session_timeout"], 60);
  EXPECT_EQ(rt::system_status(a.fx->state()), "stopped");
}

}  // namespace
}  // namespace settings_commands_end_to_end_test
