/*
 * Tests the environment rules in two ways. Flags and the workaround call go through real process
 * variables, which ScopedEnv sets and puts back, while the version rule and the data directory get
 * their inputs as plain structs. Because setenv acts on the whole process, these tests rely on no
 * other thread using the environment meanwhile.
 */
#include "app/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvanta::app {
namespace {

// Sets or unsets a variable for a scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old text is copied before the change, since setenv may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, not left empty: the workaround looks at
    // presence, so an empty leftover would change later results.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvironmentTest, FlagsAreOnOnlyForTheFourWordsTrimmedInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Near misses stay off: "2" and "enabled" are not among the four words, and "y\xffs" is not
  // valid UTF-8.
  const Case cases[] = {{" TRUE ", true}, {"On", true},      {"1", true},     {"yes", true},
                        {"\t on\n", true}, {"0", false},      {"false", false}, {"no", false},
                        {"off", false},    {"2", false},      {"enabled", false}, {"", false},
                        {std::nullopt, false}, {"y\xffs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // An empty optional unsets the variable, so the unset case also runs through the real lookup.
    // The old state returns at the end of each round.
    ScopedEnv env("CORVANTA_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag_enabled("CORVANTA_TEST_FLAG"), c.on);
  }
}

TEST(EnvironmentTest, DmabufRendererIsTurnedOffOnlyOnWaylandBeforeWebKit246) {
  struct Case {
    const char* name;
    DmabufInputs in;
    bool applies;
  };
  // 1.99 and 3.0 catch a comparison of the minor number alone: 99 is above 46 yet older, 0 is
  // below 46 yet newer. The last three rows each change one input of the first row, which applies.
  const Case cases[] = {
      {"2.44 on Wayland", {.wayland = true, .major = 2, .minor = 44}, true},
      {"1.x on Wayland", {.wayland = true, .major = 1, .minor = 99}, true},
      {"2.46 on Wayland", {.wayland = true, .major = 2, .minor = 46}, false},
      {"2.50 on Wayland", {.wayland = true, .major = 2, .minor = 50}, false},
      {"3.0 on Wayland", {.wayland = true, .major = 3, .minor = 0}, false},
      {"2.44 on X11", {.wayland = false, .major = 2, .minor = 44}, false},
      {"opted out", {.wayland = true, .major = 2, .minor = 44, .opted_out = true}, false},
      {"variable present", {.wayland = true, .major = 2, .minor = 44, .variable_present = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dmabuf_workaround_applies(c.in), c.applies);
  }
}

TEST(EnvironmentTest, DmabufVariableAlreadySetIsLeftAsItIs) {
  // With Wayland on and the opt-out cleared, the variable's presence is the one reason left to
  // decline on a WebKitGTK older than 2.46.
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ScopedEnv opt_out("CORVANTA_DISABLE_WEBKIT_DMABUF_WORKAROUND", std::nullopt);
  // Both "0" and an empty text count as present, and neither may be overwritten.
  for (const char* value : {"0", ""}) {
    ScopedEnv variable("WEBKIT_DISABLE_DMABUF_RENDERER", value);
    EXPECT_FALSE(apply_webkit_dmabuf_workaround());
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), value);
  }
  // Overrides the Wayland value set above. The guards are undone in reverse order, so the value
  // from before the test comes back last.
  ScopedEnv x11("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  // Removed so that a refusal cannot come from the variable being present.
  ScopedEnv unset("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  EXPECT_FALSE(apply_webkit_dmabuf_workaround());
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
}

TEST(EnvironmentTest, DataDirectoryFollowsTheChosenFolderThenTheUserDataFolder) {
  constexpr std::string_view kId = "org.corvanta.Corvanta";
  struct Case {
    const char* name;
    DataDirEnvironment env;
    std::string want;
  };
  // Fields not named stay unset, so the real account's home never enters a case. Without any home
  // the folder is "corvanta-data" and the identifier is not used: USERPROFILE "/u" gives
  // "/u/corvanta-data".
  const Case cases[] = {
      {"chosen, blanks kept", {.corvanta_data_dir = "  /d/x  ", .home = "/h"}, "  /d/x  "},
      {"chosen blank only", {.corvanta_data_dir = " \t ", .home = "/h"}, "/h/.local/share/org.corvanta.Corvanta"},
      {"chosen empty", {.corvanta_data_dir = "", .home = "/h"}, "/h/.local/share/org.corvanta.Corvanta"},
      {"chosen not UTF-8", {.corvanta_data_dir = "/d\xff", .home = "/h"}, "/h/.local/share/org.corvanta.Corvanta"},
      {"absolute XDG_DATA_HOME", {.xdg_data_home = "/x", .home = "/h"}, "/x/org.corvanta.Corvanta"},
      {"relative XDG_DATA_HOME", {.xdg_data_home = "x/y", .home = "/h"}, "/h/.local/share/org.corvanta.Corvanta"},
      {"empty HOME, password entry", {.home = "", .passwd_home = "/p"}, "/p/.local/share/org.corvanta.Corvanta"},
      {"no home, USERPROFILE", {.user_profile = "/u"}, "/u/corvanta-data"},
      {"no home at all", {}, "./corvanta-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so the kept blanks and the leading "./" count.
    EXPECT_EQ(data_directory(c.env, kId).string(), c.want);
  }
}

}  // namespace
}  // namespace corvanta::app
