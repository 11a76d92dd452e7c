/*
 * Pins the report's line count, order and wording by index, so adding or moving a line there means
 * renumbering here. The first test prepares the environment and reads the real report; the second
 * feeds SessionLack values straight to verdict_line and needs neither a display nor a bus.
 */
#include "app/diagnostics_report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace corvanta::app {
namespace {

TEST(DiagnosticsReportTest, EighteenLinesInOrderWithTheWorkaroundAppliedOnTheWay) {
  ::setenv("WAYLAND_DISPLAY", "", 1);  // present, even empty
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME:sway", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  const auto lines = webview_diagnostics_lines();
  // Fatal on purpose: the checks below index up to lines[17].
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Corvanta webview diagnostics (v1.0.25, linux)");
  EXPECT_TRUE(lines[1].starts_with("webkitgtk_runtime: 2."));
  // The empty WAYLAND_DISPLAY is enough for Wayland, and "sway" is found as the second entry of
  // "GNOME:sway".
  EXPECT_EQ(lines[2], "wayland_session: true  tiling_compositor: true");
  EXPECT_EQ(lines[4], "XDG_CURRENT_DESKTOP: GNOME:sway");
  EXPECT_EQ(lines[7].substr(0, lines[7].find(':')), "WAYLAND_DISPLAY_present");
  EXPECT_EQ(lines[7], "WAYLAND_DISPLAY_present: true");
  EXPECT_EQ(lines[8], "DISPLAY_present: false");
  EXPECT_EQ(lines[13], "WAYFIRE_SOCKET_present: false");
  // Line 16 shows what line 15 did.
  const bool applied = lines[14] == "dmabuf_workaround_applied: true";
  // Either answer is accepted, as it depends on the installed WebKitGTK version and the opt-out
  // variable; the next check ties the printed value to it.
  EXPECT_TRUE(applied || lines[14] == "dmabuf_workaround_applied: false");
  EXPECT_EQ(lines[15], applied ? "WEBKIT_DISABLE_DMABUF_RENDERER: 1" : "WEBKIT_DISABLE_DMABUF_RENDERER: ");
  EXPECT_EQ(lines[16], "WEBKIT_DISABLE_COMPOSITING_MODE: 1");
  // Follows from lines[2], where Wayland and tiling are both true.
  EXPECT_EQ(lines[17], "decorations_auto_resolution: false");
  for (const char* name : {"WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "WEBKIT_DISABLE_DMABUF_RENDERER",
                           "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    ::unsetenv(name);
  }
}

// The verdict names what is missing and the one command that starts the program without it.
TEST(DiagnosticsReportTest, TheVerdictSaysWhetherItRunsAndWhatToDo) {
  EXPECT_EQ(verdict_line(SessionLack::Nothing), "verdict: Corvanta can run here");
  EXPECT_EQ(verdict_line(SessionLack::Display),
            "verdict: Corvanta cannot run here: no display answers (DISPLAY or WAYLAND_DISPLAY); start it in a desktop "
            "session, or on a virtual display with: scripts/run-virtual");
  EXPECT_EQ(verdict_line(SessionLack::SessionBus),
            "verdict: Corvanta cannot run here: no session bus answers (DBUS_SESSION_BUS_ADDRESS); start it in a "
            "desktop session, or with a bus of its own: dbus-run-session -- scripts/run");
}

}  // namespace
}  // namespace corvanta::app
