/*
 * Pins how the stored text becomes a mode, how desktop lists match, and how mode and session
 * together decide the decorations.
 */
#include "app/window_decorations.hpp"

#include <gtest/gtest.h>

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
  // Entries must match whole: "hyprland-git" merely starts with a known name.
  EXPECT_FALSE(desktop_names_match_tiling_wm("hyprland-git"));
  EXPECT_FALSE(desktop_names_match_tiling_wm("GNOME::"));
  EXPECT_FALSE(decorations_for_mode(Mode::Auto, {.wayland = true, .tiling = true}));
  EXPECT_TRUE(decorations_for_mode(Mode::Auto, {.wayland = false, .tiling = true}));
  EXPECT_TRUE(decorations_for_mode(Mode::On, {.wayland = true, .tiling = true}));
  // The empty probe is neither Wayland nor tiling, so the mode alone removes the decorations here.
  EXPECT_FALSE(decorations_for_mode(Mode::Off, {}));
}

}  // namespace
}  // namespace corvanta::app
