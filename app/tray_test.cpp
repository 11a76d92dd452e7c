/*
 * Drives the tray's entry points against a real GTK window and a runtime state from the fixture,
 * then reads back two facts: whether the window is visible and whether app_foreground is set. The
 * helper close_to_tray puts both to false through on_run_event, as a real close would, so a way
 * back has something to undo. Without a display the tests are skipped.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::app {
namespace {

// A real toplevel under the test's display; runs with the end-to-end tests (ctest -L e2e).
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell.state = fx.state_ptr();
    shell.main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The same null-on-destroy link that setup_app makes, which the last test depends on.
    g_object_add_weak_pointer(G_OBJECT(shell.main_window), reinterpret_cast<gpointer*>(&shell.main_window));
  }
  void TearDown() override {
    // Still runs after a skip in SetUp, when the window pointer is null.
    if (shell.main_window != nullptr) gtk_widget_destroy(shell.main_window);
  }
  bool visible() { return gtk_widget_get_visible(shell.main_window) == TRUE; }
  bool foreground() { return fx.state().app_foreground->load(); }
  void close_to_tray() {
    EXPECT_TRUE(on_run_event(shell, {.kind = RunEventKind::CloseRequested, .window = kMainWindowLabel}));
    EXPECT_FALSE(visible());
    EXPECT_FALSE(foreground());
  }

  // Declared before the shell, so the shell and its share of the state are destroyed first.
  harness::RuntimeFixture fx;
  Shell shell;
};

TEST_F(TrayTest, ShowItemBringsTheHiddenWindowBackAndOtherIdsDoNothing) {
  EXPECT_FALSE(on_run_event(shell, {.kind = RunEventKind::CloseRequested, .window = "settings"}));
  close_to_tray();
  // Differs from kTrayShowId in one capital letter: the match is by exact case.
  on_tray_menu_event(shell, "corvanta_tray_Show");
  on_tray_menu_event(shell, "something_else");
  EXPECT_FALSE(visible());
  EXPECT_FALSE(foreground());
  on_tray_menu_event(shell, kTrayShowId);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(foreground());
  on_tray_menu_event(shell, kTrayShowId);  // twice: still shown
  EXPECT_TRUE(visible());
}

TEST_F(TrayTest, OnlyAReleasedLeftClickOnTheIconShowsTheWindow) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  using K = TrayIconEventKind;
  const Case cases[] = {
      {{K::Click, MouseButton::Right, MouseButtonState::Up}, false},
      {{K::Click, MouseButton::Middle, MouseButtonState::Up}, false},
      {{K::Click, MouseButton::Left, MouseButtonState::Down}, false},
      {{K::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
      {{K::Enter, MouseButton::Left, MouseButtonState::Up}, false},
      {{K::Move, MouseButton::Left, MouseButtonState::Up}, false},
      {{K::Leave, MouseButton::Left, MouseButtonState::Up}, false},
      {{K::Click, MouseButton::Left, MouseButtonState::Up}, true},
  };
  for (const auto& c : cases) {
    // Hides the window anew for each case, so a result cannot be left over from the one before.
    close_to_tray();
    on_tray_icon_event(shell, c.event);
    EXPECT_EQ(visible(), c.shows);
    EXPECT_EQ(foreground(), c.shows);
  }
}

TEST_F(TrayTest, ASecondStartShowsTheWindowWhateverItsArguments) {
  close_to_tray();
  const std::string args[] = {"corvanta", "--webview-diag"};
  single_instance_callback(shell, args, "/");
  EXPECT_TRUE(visible());
  EXPECT_TRUE(foreground());
}

TEST_F(TrayTest, WithoutAWindowTheForegroundIsStillMarked) {
  gtk_widget_destroy(shell.main_window);
  ASSERT_EQ(shell.main_window, nullptr);
  // The close request is still prevented and still clears the flag, even though there is no window
  // to hide.
  EXPECT_TRUE(on_run_event(shell, {.kind = RunEventKind::CloseRequested, .window = kMainWindowLabel}));
  EXPECT_FALSE(foreground());
  show_main_window(shell);
  EXPECT_TRUE(foreground());
}

}  // namespace
}  // namespace corvanta::app
