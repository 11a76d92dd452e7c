/*
 * Calls the settings commands by name and checks that one change shows up alike wherever it can be
 * seen: the answer, the stored row, the running channel, the emitted event and the combined read
 * of api_app_settings. Tests run on a fixture of their own, so they start from an empty settings
 * table, but state carries over from case to case inside a test. Refusals come in two shapes, a
 * plain string from argument decoding and an object with code and message from the command itself,
 * and the tests rely on that difference.
 */
#include "corvanta-commands/commands/settings/app_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/settings/fixture_testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands::app_settings_test {
namespace {

using nlohmann::json;
using settings_testing::SettingsCommandTest;

class AppSettingsTest : public SettingsCommandTest {};

// The whole answer expected from an empty settings table. It is compared by equality, so a key
// added to or dropped from api_app_settings has to be changed here too.
json defaults() {
  return {{"announce_corvanta_usage", true}, {"auto_announce_interval", 1800}, {"developer_mode", false},
          {"hardware_session_timeout", 0},    {"peers_sort", "last_seen"},      {"window_decorations", "auto"}};
}

TEST_F(AppSettingsTest, AnnounceIntervalIsPulledIntoRangeAndRowAnswerEventAndViewAgree) {
  struct Case {
    uint64_t given;
    uint64_t stored;
  };
  // Both sides of each limit: 1 and 899 rise to 900, 172801 falls to 172800, while 0 passes
  // through because it means off. UINT64_MAX would expose a signed or narrower conversion on the
  // way.
  const std::vector<Case> cases = {{0, 0},       {1, 900},           {899, 900},         {900, 900},
                                   {172800, 172800}, {172801, 172800}, {1'000'000'000'000, 172800},
                                   {UINT64_MAX, 172800}};
  // Subscribed once, before the first command, so the borrow in the loop shows that a change
  // reaches a receiver that already exists.
  auto announce_task = fx_.state().auto_announce_interval.subscribe();
  for (const auto& c : cases) {
    // A new capture for each case keeps the count at one line per command; 1, 899 and 900 all
    // store 900 and would otherwise add up under the same text.
    base::log::Capture capture;
    EXPECT_EQ(ok("set_auto_announce", {{"interval", c.given}}), (json{{"interval", c.stored}})) << c.given;
    EXPECT_EQ(row("auto_announce_interval"), std::to_string(c.stored));
    EXPECT_EQ(announce_task.borrow(), c.stored);
    EXPECT_EQ(fx_.emitter().named("auto_announce_updated").back().payload, (json{{"interval", c.stored}}));
    EXPECT_EQ(app_settings()["auto_announce_interval"], c.stored);
    EXPECT_EQ(capture.count("Auto-announce interval set to " + std::to_string(c.stored) + "s"), 1u);
  }
  // Eight commands give eight events: a command that stores the value already there still emits,
  // and the api_app_settings reads in between emit nothing.
  EXPECT_EQ(fx_.emitter().events().size(), cases.size());
}

TEST_F(AppSettingsTest, LockTimeoutIsPulledIntoRangeAndAppliesOnlyToTheRow) {
  struct Case {
    uint64_t given;
    uint64_t stored;
  };
  // The first element names Case so that the element type of the braced list can be deduced; the
  // other pairs then convert to it.
  for (const Case c : {Case{0, 0}, {30, 60}, {60, 60}, {61, 61}, {90000, 86400}, {UINT64_MAX, 86400}}) {
    base::log::Capture capture;
    EXPECT_EQ(ok("set_hardware_lock_timeout", {{"seconds", c.given}}), (json{{"hardware_session_timeout", c.stored}}));
    EXPECT_EQ(row("hardware_session_timeout"), std::to_string(c.stored));
    EXPECT_EQ(fx_.emitter().events().back().name, "app_settings_updated");
    // This event carries only its own key, unlike the three-key payload that set_peers_sort sends
    // under its event.
    EXPECT_EQ(fx_.emitter().events().back().payload, (json{{"hardware_session_timeout", c.stored}}));
    EXPECT_EQ(app_settings()["hardware_session_timeout"], c.stored);
    EXPECT_EQ(capture.count("Hardware auto-lock timeout set to " + std::to_string(c.stored) + "s"), 1u);
  }
  // 1800 is the starting interval, so none of the timeouts above leaked into the announce channel.
  EXPECT_EQ(interval(), 1800u);
}

TEST_F(AppSettingsTest, PeersOrderIsTrimmedAndMatchedExactly) {
  // Both values are moved off their defaults first, so 3600 and false in the event below can't
  // come from defaults. The usage switch is set without a row, which means the event has to read
  // it from the running state.
  ok("set_auto_announce", {{"interval", 3600}});
  fx_.state().announce_corvanta_usage.store(false);
  struct Case {
    std::string sort;
    std::optional<std::string> stored;  // nothing: refused
  };
  // U+3000 and U+00A0 count as Unicode white space and are trimmed; U+200B does not, so "hops"
  // followed by it stays a different text. The explicit length 5 keeps the NUL inside the string,
  // and the last case puts a mebibyte of spaces before the name and a mebibyte of other text after
  // it.
  const std::vector<Case> cases = {
      {" hops ", "hops"},
      {"\tname\n", "name"},
      {"\u3000last_seen\u00a0", "last_seen"},
      {"HOPS", std::nullopt},
      {"Name", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"size", std::nullopt},
      {"hops\u200b", std::nullopt},
      {std::string("name\0", 5), std::nullopt},
      {"last seen", std::nullopt},
      {std::string(1 << 20, ' ') + "hops" + std::string(1 << 20, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Taken per case because earlier cases leave their mark: once the third case is accepted the
    // row holds "last_seen", and each refusal after it must leave that row and the event count as
    // they were.
    const auto before = row("peers_sort");
    const size_t events = fx_.emitter().events().size();
    if (c.stored) {
      EXPECT_EQ(ok("set_peers_sort", {{"sort", c.sort}}), (json{{"sort", *c.stored}}));
      EXPECT_EQ(row("peers_sort"), *c.stored);
      EXPECT_EQ(fx_.emitter().events().back().payload,
                (json{{"announce_corvanta_usage", false}, {"auto_announce_interval", 3600}, {"peers_sort", *c.stored}}));
      EXPECT_EQ(app_settings()["peers_sort"], *c.stored);
    } else {
      // dump() escapes the NUL and the control characters, so they reach the command intact. A
      // failure prints the size instead of the text, which can be two mebibytes long.
      EXPECT_EQ(refused("set_peers_sort", json{{"sort", c.sort}}.dump()),
                (json{{"code", "bad_request"}, {"message", std::string(kPeersSortRefusedText)}}))
          << c.sort.size();
      EXPECT_EQ(row("peers_sort"), before);
      EXPECT_EQ(fx_.emitter().events().size(), events);
    }
  }
}

TEST_F(AppSettingsTest, TheFrameRefusesWhatIsNotItsTypeAndNothingIsStored) {
  // The arguments stay raw text because a json object can't hold the same key twice, and the
  // repeated-key cases need exactly that.
  struct Case {
    std::string command;
    std::string args;
  };
  // Numbers must be written as unsigned integers: 900.0 is refused although it is whole, and
  // 18446744073709551616 is one more than uint64_t can hold. Out-of-range integers that do fit are
  // pulled into range instead, as the tests above show.
  const std::vector<Case> cases = {
      {"set_auto_announce", R"({"interval": -5})"},
      {"set_auto_announce", R"({"interval": 1.5})"},
      {"set_auto_announce", R"({"interval": 900.0})"},
      {"set_auto_announce", R"({"interval": 18446744073709551616})"},
      {"set_auto_announce", R"({"interval": 1e300})"},
      {"set_auto_announce", R"({"interval": "900"})"},
      {"set_auto_announce", R"({"interval": null})"},
      {"set_auto_announce", R"({"interval": true})"},
      {"set_auto_announce", R"({})"},
      {"set_auto_announce", R"({"interval": 900, "interval": 1800})"},
      {"set_hardware_lock_timeout", R"({"seconds": -1})"},
      {"set_hardware_lock_timeout", R"({"seconds": 60.5})"},
      {"set_hardware_lock_timeout", R"({"seconds": 36893488147419103232})"},
      {"set_hardware_lock_timeout", R"({"seconds": [60]})"},
      {"set_hardware_lock_timeout", R"({"interval": 60})"},
      {"set_peers_sort", R"({"sort": 1})"},
      {"set_peers_sort", R"({"sort": null})"},
      {"set_peers_sort", R"({"sort": ["name"]})"},
      {"set_peers_sort", R"({"sort": "name", "sort": "hops"})"},
      {"set_peers_sort", R"(["name"])"},
  };
  for (const auto& c : cases) {
    const json answer = refused(c.command, c.args);
    // A string answer means the arguments were refused before the command body ran; the body's own
    // refusals are objects.
    EXPECT_TRUE(answer.is_string()) << c.command << " " << c.args << " -> " << answer;
  }
  for (const char* key : {"auto_announce_interval", "hardware_session_timeout", "peers_sort"}) {
    EXPECT_EQ(row(key), std::nullopt) << key;
  }
  EXPECT_EQ(interval(), 1800u);
  EXPECT_TRUE(fx_.emitter().events().empty());
}

TEST_F(AppSettingsTest, AFreshDatabaseReadsAsTheDefaults) {
  EXPECT_EQ(app_settings(), defaults());
}

TEST_F(AppSettingsTest, StoredRowsAreReadStrictly) {
  struct Case {
    std::string key;
    std::string stored;
    std::string field;
    json read;
  };
  // Rows are written past the commands, so reading is tested without the setters' range rules:
  // 90000 comes back as 90000, though the setter would store 86400. A leading plus is accepted,
  // but a space, a suffix or one past UINT64_MAX makes the whole number read as 0. The window
  // decoration text is passed through untouched.
  const std::vector<Case> cases = {
      {"developer_mode_enabled", "true", "developer_mode", true},
      {"developer_mode_enabled", "1", "developer_mode", false},
      {"developer_mode_enabled", " true", "developer_mode", false},
      {"developer_mode_enabled", "TRUE", "developer_mode", false},
      {"hardware_session_timeout", "+60", "hardware_session_timeout", 60},
      {"hardware_session_timeout", "90000", "hardware_session_timeout", 90000},
      {"hardware_session_timeout", " 60", "hardware_session_timeout", 0},
      {"hardware_session_timeout", "-1", "hardware_session_timeout", 0},
      {"hardware_session_timeout", "+", "hardware_session_timeout", 0},
      {"hardware_session_timeout", "", "hardware_session_timeout", 0},
      {"hardware_session_timeout", "60s", "hardware_session_timeout", 0},
      {"hardware_session_timeout", "18446744073709551615", "hardware_session_timeout", UINT64_MAX},
      {"hardware_session_timeout", "18446744073709551616", "hardware_session_timeout", 0},
      {"peers_sort", "\tname\n", "peers_sort", "name"},
      {"peers_sort", "NAME", "peers_sort", "last_seen"},
      {"peers_sort", "", "peers_sort", "last_seen"},
      {"window_decorations", " On ", "window_decorations", " On "},
      {"window_decorations", "", "window_decorations", ""},
  };
  for (const auto& c : cases) {
    store(c.key, c.stored);
    EXPECT_EQ(app_settings()[c.field], c.read) << c.key << " '" << c.stored << "'";
  }
}

TEST_F(AppSettingsTest, TheIntervalIsReportedFromTheRunningChannelNotTheRow) {
  // Written after the runtime has started, so the channel still holds 1800 and the row is not
  // consulted.
  store("auto_announce_interval", "5");
  EXPECT_EQ(app_settings()["auto_announce_interval"], 1800);
  // Here the row exists before the start and seeds the channel. "+5" gives 5, not 900: the lower
  // limit applies in the setter, not at startup.
  harness::RuntimeFixture seeded({.settings = {{"auto_announce_interval", "+5"}}});
  testing::CommandCaller commands(seeded, settings_commands());
  EXPECT_EQ(commands.ok("api_app_settings", "{}")["auto_announce_interval"], 5);
}

TEST_F(AppSettingsTest, AFailedWriteAnswersTheDatabaseErrorAndChangesNothingElse) {
  struct Case {
    std::string command;
    json args;
    std::string message;
  };
  // The arguments all differ from the defaults, so a change that slipped through despite the
  // refused write would show in the checks below.
  const std::vector<Case> cases = {
      {"set_auto_announce", {{"interval", 900}}, "Failed to save announce interval: settings are frozen"},
      {"set_hardware_lock_timeout", {{"seconds", 60}}, "Failed to save lock timeout: settings are frozen"},
      {"set_peers_sort", {{"sort", "hops"}}, "Failed to save peers sort: settings are frozen"},
      {"set_desktop_notifications", {{"enabled", false}}, "Failed to save notification setting: settings are frozen"},
      {"set_announce_corvanta_usage", {{"enabled", false}}, "Failed to save privacy setting: settings are frozen"},
      {"set_developer_mode", {{"enabled", true}}, "Failed to save developer mode: settings are frozen"},
  };
  // With a manager present, the capability flag checked below is one the usage command could
  // really have changed.
  fx_.install_manager("00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100");
  auto announce_task = fx_.state().auto_announce_interval.subscribe();
  refuse_writes("settings are frozen");
  base::log::Capture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(refused(c.command, c.args.dump()), (json{{"code", "database_unavailable"}, {"message", c.message}}));
  }
  EXPECT_EQ(announce_task.borrow(), 1800u);
  EXPECT_TRUE(fx_.state().notifications_enabled.load());
  EXPECT_TRUE(fx_.state().announce_corvanta_usage.load());
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    EXPECT_TRUE(fx_.state().lxmf.value->announce_capabilities);
  }
  EXPECT_TRUE(fx_.emitter().events().empty());
  // Success lines are logged under the settings target, so none may appear there; records of other
  // targets are allowed.
  for (const auto& record : capture.records()) EXPECT_NE(record.target, kSettingsLogTarget) << record.text;
  // The trigger stops inserts only, so this read still works and finds no rows.
  EXPECT_EQ(app_settings(), defaults());
}

}  // namespace
}  // namespace corvanta::commands::app_settings_test
