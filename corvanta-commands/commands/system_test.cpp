#include "corvanta-commands/commands/system.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/own_memory_testing.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

constexpr const char* kBackground = "lifecycle: background \u2014 throttling begins";
constexpr const char* kResume = "lifecycle: foreground resume \u2014 waking LXMF ticker + stats poll";

TEST(SetAppForegroundTest, EachChangeLogsOnceAndAResumeRestartsInFlightTimers) {
  harness::RuntimeFixture fx;
  base::log::ScopedLevel level(kSystemLogTarget, base::log::Level::info);
  base::log::Capture capture;
  auto& state = fx.state();

  commands::set_app_foreground(state, true);  // already in the foreground
  commands::set_app_foreground(state, false);
  commands::set_app_foreground(state, false);
  EXPECT_EQ(capture.count(kBackground), 1u);
  EXPECT_FALSE(state.app_foreground->load());

  commands::set_app_foreground(state, true);  // nothing in flight: no reset line
  EXPECT_EQ(capture.count(kResume), 1u);
  EXPECT_EQ(capture.records().size(), 2u);

  {
    std::lock_guard lock(state.sent_awaiting_proof.mutex);
    state.sent_awaiting_proof.value = {{"a", 1.0}, {"b", 2.0}};
  }
  commands::set_app_foreground(state, false);
  fx.advance(std::chrono::seconds(30));
  commands::set_app_foreground(state, true);
  EXPECT_EQ(capture.count("lifecycle: reset 2 in-flight message timeout timers on resume"), 1u);
  const double now = fx.state().clock->now_timestamp();
  std::lock_guard lock(state.sent_awaiting_proof.mutex);
  for (const auto& [id, started] : state.sent_awaiting_proof.value) EXPECT_EQ(started, now) << id;
}

using nlohmann::json;

class SystemCommandsTest : public ::testing::Test {
 protected:
  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, system_commands()};
};

TEST_F(SystemCommandsTest, VersionNamesTheProgramWhateverTheArguments) {
  for (const char* args : {"{}", R"({"args": [1, 2]})", "[]"}) {
    EXPECT_EQ(commands_.call("api_version", args), (Answer{true, R"({"name":"Corvanta","version":"1.0.25"})"})) << args;
  }
}

TEST_F(SystemCommandsTest, SetForegroundReadsItsRecordAndLogsEachChangeOnce) {
  base::log::ScopedLevel level(kSystemLogTarget, base::log::Level::info);
  base::log::Capture capture;
  struct Case {
    std::string args;
    std::optional<bool> answered;  // nothing: refused by the frame
  };
  const std::vector<Case> cases = {
      {R"({"args": {}})", true},
      {R"({"args": {"foreground": null}})", true},
      {R"({"args": []})", true},
      {R"({"args": {"foreground": false, "other": 1}})", false},
      {R"({"args": [false]})", false},
      {R"({"args": [null]})", true},
      {R"({"args": [true, false]})", std::nullopt},
      {R"({"args": {"foreground": "no"}})", std::nullopt},
      {R"({"args": {"foreground": true, "foreground": false}})", std::nullopt},
      {R"({"args": null})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Answer answer = commands_.call("api_set_foreground", c.args);
    ASSERT_EQ(answer.resolved, c.answered.has_value()) << answer.json;
    if (c.answered) {
      EXPECT_EQ(json::parse(answer.json), (json{{"foreground", *c.answered}}));
      EXPECT_EQ(fx_.state().app_foreground->load(), *c.answered);
    } else {
      EXPECT_TRUE(answer.json.starts_with(R"("invalid args `args` for command `api_set_foreground`)")) << answer.json;
    }
  }
  // Two background marks in a row, then a resume: each change logged once.
  EXPECT_EQ(capture.count(kBackground), 1u);
  EXPECT_EQ(capture.count(kResume), 1u);
}

TEST_F(SystemCommandsTest, DismissAlertChecksTheIndexBeforeRemovingOne) {
  {
    std::lock_guard lock(fx_.state().alerts.mutex);
    fx_.state().alerts.value = {"first", "second", "third"};
  }
  const auto alerts = [&] {
    std::lock_guard lock(fx_.state().alerts.mutex);
    return fx_.state().alerts.value;
  };
  const json invalid = {{"code", "bad_request"}, {"message", "invalid index"}};
  const json out_of_range = {{"code", "bad_request"}, {"message", "index out of range"}};
  struct Case {
    std::string args;
    json refusal;  // null: answered null
    std::vector<json> left;
  };
  const std::vector<Case> cases = {
      {R"({"index": -1})", invalid, {"first", "second", "third"}},
      {R"({"index": -9223372036854775808})", invalid, {"first", "second", "third"}},
      {R"({"index": 3})", out_of_range, {"first", "second", "third"}},
      {R"({"index": 0})", nullptr, {"second", "third"}},
      {R"({"index": 1})", nullptr, {"second"}},
      {R"({"index": 1})", out_of_range, {"second"}},
      {R"({"index": 1.5})", "frame", {"second"}},
      {R"({"index": 9223372036854775808})", "frame", {"second"}},
      {R"({"index": "0"})", "frame", {"second"}},
      {"{}", "frame", {"second"}},
      {R"({"index": 0})", nullptr, {}},
      {R"({"index": 0})", out_of_range, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Answer answer = commands_.call("dismiss_alert", c.args);
    if (c.refusal.is_null()) {
      EXPECT_EQ(answer, (Answer{true, "null"}));
    } else if (c.refusal == "frame") {
      EXPECT_FALSE(answer.resolved);
      EXPECT_TRUE(answer.json.starts_with(R"("invalid args `index` for command `dismiss_alert`)")) << answer.json;
    } else {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(json::parse(answer.json), c.refusal);
    }
    EXPECT_EQ(alerts(), c.left);
  }
}

TEST_F(SystemCommandsTest, StartupProgressNamesTheLockKindAndRepairsAStaleLock) {
  const std::string hash = "00112233445566778899aabbccddeeff";
  const std::filesystem::path dir = fx_.data_dir() / ".corvanta" / "identities" / hash;
  struct Case {
    std::string name;
    std::string stage;
    std::vector<std::string> files;
    bool directory_files = false;  // the files are folders (still entries)
    json answer;
    std::string status_after;
    bool records_kept;
  };
  const std::vector<Case> cases = {
      {"both files", "hw_locked", {"identity.hwid", "identity.enc"}, false,
       {{"hw_locked", hash}, {"hw_locked_kind", "hardware"}, {"stage", "hw_locked"}}, "hw_locked", true},
      {"vault only, while starting", "lxmf", {"identity.enc"}, false,
       {{"hw_locked", hash}, {"hw_locked_kind", "passcode"}, {"stage", "lxmf"}}, "lxmf", true},
      {"a record that is a folder", "hw_locked", {"identity.hwid"}, true,
       {{"hw_locked", hash}, {"hw_locked_kind", "hardware"}, {"stage", "hw_locked"}}, "hw_locked", true},
      {"stale, locked stage", "hw_locked", {}, false,
       {{"hw_locked", nullptr}, {"hw_locked_kind", nullptr}, {"stage", "ready"}}, "ready", false},
      {"stale, another stage", "checking", {}, false,
       {{"hw_locked", nullptr}, {"hw_locked_kind", nullptr}, {"stage", "checking"}}, "checking", false},
      {"only a key file", "hw_locked", {"identity"}, false,
       {{"hw_locked", nullptr}, {"hw_locked_kind", nullptr}, {"stage", "ready"}}, "ready", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& file : c.files) {
      if (c.directory_files) {
        std::filesystem::create_directory(dir / file);
      } else {
        std::ofstream(dir / file) << "x";
      }
    }
    runtime::set_system_status(fx_.state(), c.stage);
    runtime::set_locked_identity_hash(fx_.state(), hash);
    runtime::set_unlock_error(fx_.state(), "wrong passcode");
    // A secret staged for another identity, which no start of this one would ever take.
    const base::testing::Needle secret("a staged unlock secret of forty bytes 8d1e");
    runtime::set_pending_unlock_secret_for(fx_.state(), secret.reveal(), "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(commands_.ok("api_startup_progress", "{}"), c.answer);
    EXPECT_EQ(runtime::system_status(fx_.state()), c.status_after);
    EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()).has_value(), c.records_kept);
    EXPECT_EQ(base::testing::copies_in_own_memory(secret), c.records_kept ? 1u : 0u) << "the staged secret";
    {
      std::lock_guard lock(fx_.state().pending_unlock_secret.mutex);
      EXPECT_EQ(fx_.state().pending_unlock_identity.has_value(), c.records_kept);
    }
    runtime::set_pending_unlock_secret(fx_.state(), std::nullopt);
    EXPECT_TRUE(runtime::take_unlock_error(fx_.state()).has_value()) << "an error the page has not read stays";
  }
  runtime::set_system_status(fx_.state(), "ready");
  runtime::set_locked_identity_hash(fx_.state(), std::nullopt);
  EXPECT_EQ(commands_.ok("api_startup_progress", "{}"),
            (json{{"hw_locked", nullptr}, {"hw_locked_kind", nullptr}, {"stage", "ready"}}));
}

TEST_F(SystemCommandsTest, SetupIsNeededUntilAnIdentityIsStoredOrWhenTheDatabaseCannotBeRead) {
  EXPECT_EQ(commands_.ok("api_setup_status", "{}"), (json{{"needs_setup", true}}));
  fx_.exec("INSERT INTO identities (hash, lxmf_hash, nickname, display_name, created_at, is_active) "
           "VALUES ('00112233445566778899aabbccddeeff', 'ff', 'Old', '', 1, 0)");
  EXPECT_EQ(commands_.ok("api_setup_status", "{}"), (json{{"needs_setup", false}})) << "active or not";
  fx_.exec("DROP TABLE identities");
  EXPECT_EQ(commands_.ok("api_setup_status", "{}"), (json{{"needs_setup", true}}));
}

}  // namespace
}  // namespace corvanta::commands
