#pragma once
// The settings commands called by name on a runtime fixture with a real database, and the
// settings rows read and written directly beside them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/settings/app_settings.hpp"
#include "corvanta-db/settings.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::settings_testing {

class SettingsCommandTest : public ::testing::Test {
 protected:
  std::optional<std::string> row(std::string_view key) { return db::get_setting(fx_.db(), key); }
  void store(std::string_view key, std::string_view value) { ASSERT_TRUE(db::set_setting(fx_.db(), key, value)); }
  // Every later settings write aborts with `error`.
  void refuse_writes(std::string_view error) {
    fx_.exec("CREATE TRIGGER refuse_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, '" +
             std::string(error) + "'); END;");
  }
  nlohmann::json ok(const std::string& name, const nlohmann::json& args) { return commands_.ok(name, args.dump()); }
  nlohmann::json refused(const std::string& name, const std::string& args) { return commands_.refused(name, args); }
  nlohmann::json app_settings() { return ok("api_app_settings", nlohmann::json::object()); }
  uint64_t interval() { return fx_.state().auto_announce_interval.borrow(); }

  base::log::ScopedLevel level_{kSettingsLogTarget, base::log::Level::info};
  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, settings_commands()};
};

}  // namespace corvanta::commands::settings_testing
