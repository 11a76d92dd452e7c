/*
 * Checks the decoration rules at three levels: the pure parsing and decision functions, the probe
 * and start-up rule under controlled environment variables, and the command run through its
 * wrapper against the fixture's database. SessionEnvironment shields the cases from the desktop
 * the tests run on. The command tests record the applied values in a vector in place of changing a
 * window.
 */
#include "app/decorations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-db/settings.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::app {
namespace {

TEST(WindowDecorationsTest, StoredModeAndTilingCompositorDecideTheDecorations) {
  using Mode = WindowDecorationsMode;
  EXPECT_EQ(parse_window_decorations_mode(" OFF "), Mode::Off);
  EXPECT_EQ(parse_window_decorations_mode("On"), Mode::On);
  EXPECT_EQ(parse_window_decorations_mode("maybe"), Mode::Auto);
  EXPECT_EQ(parse_window_decorations_mode(std::nullopt), Mode::Auto);
  EXPECT_TRUE(desktop_names_match_tiling_wm("GNOME:sway"));
  EXPECT_TRUE(desktop_names_match_tiling_wm(" Hyprland "));
  EXPECT_FALSE(desktop_names_match_tiling_wm("hyprland-git"));
  // The empty entries after a trailing "::" match nothing.
  EXPECT_FALSE(desktop_names_match_tiling_wm("GNOME::"));
  EXPECT_FALSE(decorations_for_mode(Mode::Auto, {.wayland = true, .tiling = true}));
  EXPECT_TRUE(decorations_for_mode(Mode::Auto, {.wayland = false, .tiling = true}));
  EXPECT_TRUE(decorations_for_mode(Mode::On, {.wayland = true, .tiling = true}));
  // Off hides the decorations even when the probe found neither Wayland nor tiling.
  EXPECT_FALSE(decorations_for_mode(Mode::Off, {}));
}

// Sets the session variables of one case and clears the others; puts them back afterwards.
class SessionEnvironment {
 public:
  // Must list each variable that is_tiling_wayland_session reads; one left out would let the
  // tester's own desktop change the results.
  static constexpr const char* kNames[] = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                                           "XDG_SESSION_DESKTOP", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE",
                                           "NIRI_SOCKET", "WAYFIRE_SOCKET"};
  SessionEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Unset and empty are kept apart, because for some of these variables merely being set
      // changes the probe.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SessionEnvironment() {
    // saved_ runs parallel to kNames, so the same index gives a name and its old value.
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  void set(const std::vector<std::pair<const char*, const char*>>& vars) {
    // Clears all names first, so that nothing carries over from the case before.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(WindowDecorationsTest, AutoModeFollowsTheTilingWaylandProbe) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    SessionProbe probe;
  };
  // Probes are written as {wayland, tiling}. An empty WAYLAND_DISPLAY or SWAYSOCK still counts as
  // set. The session type " wayland" fails because it is not trimmed, whereas the desktop name "
  // Hyprland " is trimmed and matches. In the last case the session name matches although the
  // current desktop does not.
  const Case cases[] = {
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME:sway"}}, {true, true}},
      {{{"WAYLAND_DISPLAY", ""}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, {true, false}},
      {{{"HYPRLAND_INSTANCE_SIGNATURE", "x"}, {"XDG_SESSION_TYPE", "x11"}}, {false, true}},
      {{{"XDG_SESSION_TYPE", "Wayland"}, {"SWAYSOCK", ""}}, {true, true}},
      {{{"XDG_SESSION_TYPE", " wayland"}, {"SWAYSOCK", ""}}, {false, true}},
      {{{"WAYLAND_DISPLAY", "w"}, {"XDG_SESSION_DESKTOP", " Hyprland "}}, {true, true}},
      {{{"WAYLAND_DISPLAY", "w"}, {"XDG_SESSION_DESKTOP", "hyprland-git"}}, {true, false}},
      {{{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"XDG_SESSION_DESKTOP", "niri"}}, {true, true}},
  };
  SessionEnvironment environment;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.vars.size()) + " " + c.vars.front().first + "=" + c.vars.front().second +
                 " " + c.vars.back().first + "=" + c.vars.back().second);
    environment.set(c.vars);
    EXPECT_EQ(is_tiling_wayland_session(), c.probe);
    // Only "auto" follows the probe; the two explicit modes below give the same result in each
    // case.
    EXPECT_EQ(startup_decorations("auto"), !(c.probe.wayland && c.probe.tiling));
    EXPECT_TRUE(startup_decorations("on"));
    EXPECT_FALSE(startup_decorations("off"));
  }
}

class SetWindowDecorationsTest : public ::testing::Test {
 protected:
  commands::Answer call(const std::string& args) {
    auto wrapper = set_window_decorations_command([this](bool decorated) { applied.push_back(decorated); });
    // Stays empty unless the wrapper answers; value() then throws, so a missing answer fails the
    // test rather than passing as a default.
    std::optional<commands::Answer> answer;
    fx.run(wrapper.run_task(commands::CommandContext{fx.state_ptr()}, args,
                            [&answer](commands::Answer a) { answer = std::move(a); }));
    return answer.value();
  }

  harness::RuntimeFixture fx;
  std::vector<bool> applied;
};

TEST_F(SetWindowDecorationsTest, StoresTheNormalisedModeAndAppliesItAtOnce) {
  SessionEnvironment environment;
  // Simulates a tiling Wayland session, the one setting in which "auto" and "on" lead to different
  // results.
  environment.set({{"WAYLAND_DISPLAY", "w"}, {"SWAYSOCK", "s"}});
  EXPECT_EQ(call(R"({"mode": " Off "})"), (commands::Answer{true, R"({"window_decorations":"off"})"}));
  EXPECT_EQ(db::get_setting(fx.db(), "window_decorations"), "off");
  EXPECT_EQ(call(R"({"mode": "AUTO"})"), (commands::Answer{true, R"({"window_decorations":"auto"})"}));
  EXPECT_EQ(call(R"({"mode": "on"})"), (commands::Answer{true, R"({"window_decorations":"on"})"}));
  // In call order: "off" hides, "auto" hides because of the simulated session, and "on" shows.
  EXPECT_EQ(applied, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(db::get_setting(fx.db(), "window_decorations"), "on");
}

TEST_F(SetWindowDecorationsTest, AnythingButTheThreeModesIsRejectedAndChangesNothing) {
  // The first two are empty after trimming. They are refused too, though
  // parse_window_decorations_mode would read them as Auto.
  for (const char* args : {R"({"mode": ""})", R"({"mode": "  "})", R"({"mode": "sideways"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call(args), (commands::Answer{false, R"("window decorations mode must be auto, on, or off")"}));
  }
  EXPECT_FALSE(call("{}").resolved);  // the frame's missing-key rejection
  EXPECT_TRUE(applied.empty());
  // No value at all, rather than a default: the rejected calls never reached the store.
  EXPECT_EQ(db::get_setting(fx.db(), "window_decorations"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::app
