/*
 * Checks that each yes-or-no command moves its row, its running switch and its event together,
 * that a failed or malformed call leaves the switches alone, and that stored rows seed the
 * switches at startup. Most tests use the shared fixture, which starts with no rows and both
 * switches on; the startup test builds one runtime per case because seeding happens only when a
 * runtime starts.
 */
#include "corvanta-commands/commands/settings/notifications.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/settings/fixture_testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands::notification_settings_test {
namespace {

using nlohmann::json;
using settings_testing::SettingsCommandTest;

class NotificationSettingsTest : public SettingsCommandTest {
 protected:
  // Copies the manager's flag out under the mutex that guards it; nothing when no manager is
  // installed, which is different from false.
  std::optional<bool> manager_flag() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    if (!fx_.state().lxmf.value) return std::nullopt;
    return fx_.state().lxmf.value->announce_capabilities;
  }
};

TEST_F(NotificationSettingsTest, DesktopNotificationsStoreBothKeysAndSwitchTheRuntime) {
  EXPECT_EQ(ok("api_notification_settings", json::object()), (json{{"enabled", true}, {"ios_stubbed", false}}));
  // Starts with false because the switch is on at startup, so each pass is a real change, once in
  // either direction and back.
  for (const bool enabled : {false, true, false}) {
    base::log::Capture capture;
    EXPECT_EQ(ok("set_desktop_notifications", {{"enabled", enabled}}), (json{{"enabled", enabled}}));
    EXPECT_EQ(row("native_notifications_enabled"), enabled ? "1" : "0");
    EXPECT_EQ(row("desktop_notifications_enabled"), enabled ? "1" : "0");
    EXPECT_EQ(fx_.state().notifications_enabled.load(), enabled);
    EXPECT_EQ(fx_.emitter().events().back().name, "desktop_notifications_updated");
    EXPECT_EQ(fx_.emitter().events().back().payload, (json{{"enabled", enabled}}));
    EXPECT_EQ(capture.count(enabled ? "Desktop notifications enabled" : "Desktop notifications disabled"), 1u);
    EXPECT_EQ(ok("api_notification_settings", json::object()), (json{{"enabled", enabled}, {"ios_stubbed", false}}));
  }
}

TEST_F(NotificationSettingsTest, ASecondKeyThatFailsLeavesTheSwitchAlone) {
  // Refuses only the second key, so the write of the native key before it succeeds.
  fx_.exec(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON settings WHEN NEW.key = 'desktop_notifications_enabled' "
      "BEGIN SELECT RAISE(ABORT, 'second refused'); END;");
  EXPECT_EQ(refused("set_desktop_notifications", R"({"enabled": false})"),
            (json{{"code", "database_unavailable"}, {"message", "Failed to save notification setting: second refused"}}));
  // The first row stays written after the second fails, yet the switch and the events do not move:
  // they wait for both rows.
  EXPECT_EQ(row("native_notifications_enabled"), "0");
  EXPECT_EQ(row("desktop_notifications_enabled"), std::nullopt);
  EXPECT_TRUE(fx_.state().notifications_enabled.load());
  EXPECT_TRUE(fx_.emitter().events().empty());
}

TEST_F(NotificationSettingsTest, YesOrNoArgumentsMustBeJsonBooleans) {
  for (const char* command : {"set_desktop_notifications", "set_announce_corvanta_usage", "set_developer_mode"}) {
    // Nothing is converted to a boolean: 1 and "true" are refused like null, and a repeated key is
    // refused even though both values are booleans.
    for (const char* args : {R"({"enabled": 1})", R"({"enabled": "true"})", R"({"enabled": null})", R"({})",
                             R"({"enabled": true, "enabled": false})", R"({"enabled": [true]})"}) {
      EXPECT_TRUE(refused(command, args).is_string()) << command << " " << args;
    }
  }
  // After eighteen refused calls, three commands with six argument texts each, no row may exist.
  for (const char* key : {"native_notifications_enabled", "desktop_notifications_enabled", "announce_corvanta_usage",
                          "developer_mode_enabled"}) {
    EXPECT_EQ(row(key), std::nullopt) << key;
  }
  EXPECT_TRUE(fx_.state().notifications_enabled.load());
  EXPECT_TRUE(fx_.state().announce_corvanta_usage.load());
  EXPECT_TRUE(fx_.emitter().events().empty());
}

TEST_F(NotificationSettingsTest, AnnounceUsageSwitchesTheRunningManagerAndReportsThreeKeys) {
  // Stored with white space around it so that "hops" in the event shows the order was read through
  // the trimming loader, not copied from the row.
  store("peers_sort", " hops\n");
  // 0 differs from the starting 1800, so the event must report the live interval.
  ok("set_auto_announce", {{"interval", 0}});
  // Without a manager only the row and the switch change.
  EXPECT_EQ(ok("set_announce_corvanta_usage", {{"enabled", false}}), (json{{"enabled", false}}));
  EXPECT_EQ(manager_flag(), std::nullopt);
  // Installed only now, after the call without a manager. The switch is off at this point, so
  // starting the loop with true changes the manager's flag both ways.
  fx_.install_manager("00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100");
  for (const bool enabled : {true, false}) {
    EXPECT_EQ(ok("set_announce_corvanta_usage", {{"enabled", enabled}}), (json{{"enabled", enabled}}));
    EXPECT_EQ(row("announce_corvanta_usage"), enabled ? "1" : "0");
    EXPECT_EQ(fx_.state().announce_corvanta_usage.load(), enabled);
    EXPECT_EQ(manager_flag(), enabled);
    EXPECT_EQ(fx_.emitter().events().back().name, "app_settings_updated");
    EXPECT_EQ(fx_.emitter().events().back().payload,
              (json{{"announce_corvanta_usage", enabled}, {"auto_announce_interval", 0}, {"peers_sort", "hops"}}));
    EXPECT_EQ(app_settings()["announce_corvanta_usage"], enabled);
  }
}

TEST_F(NotificationSettingsTest, DeveloperModeIsStoredAsTrueOrFalseOnly) {
  for (const bool enabled : {true, false}) {
    EXPECT_EQ(ok("set_developer_mode", {{"enabled", enabled}}), (json{{"developer_mode", enabled}}));
    EXPECT_EQ(row("developer_mode_enabled"), enabled ? "true" : "false");
    // The combined read takes this preference from its row, so it follows at once without a
    // running switch.
    EXPECT_EQ(app_settings()["developer_mode"], enabled);
  }
  EXPECT_TRUE(fx_.emitter().events().empty());
}

// A plain test without the shared fixture, whose runtime has already started without rows before a
// test body could store any.
TEST(NotificationStartupTest, TheStoredRowsSeedTheSwitches) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool notifications;
    bool usage;
  };
  // The native row wins over the desktop one, which counts only when the native row is absent.
  // Text that is no number, such as "yes" or "true", falls back to on, while "+0" parses as 0 and
  // switches off. 256 must read as on: cut down to eight bits it would become 0.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{{"native_notifications_enabled", "0"}, {"desktop_notifications_enabled", "1"}}, false, true},
      {{{"desktop_notifications_enabled", "0"}, {"announce_corvanta_usage", "0"}}, false, false},
      {{{"native_notifications_enabled", "yes"}, {"announce_corvanta_usage", "true"}}, true, true},
      {{{"native_notifications_enabled", "+0"}, {"announce_corvanta_usage", "+0"}}, false, false},
      {{{"native_notifications_enabled", "256"}, {"announce_corvanta_usage", "2"}}, true, true},
  };
  for (const auto& c : cases) {
    harness::RuntimeFixture fx({.settings = c.settings});
    testing::CommandCaller commands(fx, settings_commands());
    EXPECT_EQ(commands.ok("api_notification_settings", "{}")["enabled"], c.notifications);
    EXPECT_EQ(commands.ok("api_app_settings", "{}")["announce_corvanta_usage"], c.usage);
  }
}

}  // namespace
}  // namespace corvanta::commands::notification_settings_test
