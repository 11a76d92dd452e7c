/*
 * Covers the two helpers that need no display: the start-up script text and the developer tools
 * decision. No window is built here.
 */
#include "app/main_window.hpp"

#include <gtest/gtest.h>

namespace corvanta::app {
namespace {

TEST(MainWindowTest, StartUpFlagsCarryTheDiagnosticsFlagOnlyWithDiagnostics) {
  EXPECT_EQ(startup_flags_script(false), "window.__CORVANTA_DESKTOP__ = true;");
  // The whole string is compared, so the order of the flags and the missing space between them
  // count too.
  EXPECT_EQ(startup_flags_script(true), "window.__CORVANTA_DESKTOP__ = true;window.__CORVANTA_DIAGNOSTICS__ = true;");
}

TEST(MainWindowTest, DeveloperToolsNeedDiagnosticsOrTheExactSetting) {
  struct Case {
    bool diagnostics;
    std::optional<std::string_view> setting;
    bool on;
  };
  // The last row shows diagnostics winning over a stored "false"; the row with a leading space
  // shows that the setting is not trimmed.
  const Case cases[] = {{false, std::nullopt, false}, {false, "true", true},  {false, "TRUE", false},
                        {false, "1", false},           {false, " true", false}, {true, std::nullopt, true},
                        {true, "false", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting.value_or("<none>")) + (c.diagnostics ? " diagnostics" : ""));
    EXPECT_EQ(developer_tools_enabled(c.diagnostics, c.setting), c.on);
  }
}

}  // namespace
}  // namespace corvanta::app
