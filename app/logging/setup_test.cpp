/*
 * Checks the log folder for several environments, built by hand so that the real one plays no
 * part.
 */
#include "app/logging/setup.hpp"

#include <gtest/gtest.h>

namespace corvanta::app {
namespace {

TEST(LoggingSetupTest, DailyFilesGoUnderTheUserDataFolderOrTheCurrentOne) {
  struct Case {
    DataDirEnvironment env;
    std::string want;
  };
  // A relative XDG folder is passed over for the home one, and an empty home for the passwd entry.
  const Case cases[] = {
      {{.xdg_data_home = "/x", .home = "/h"}, "/x/Corvanta/logs"},
      {{.xdg_data_home = "rel", .home = "/h"}, "/h/.local/share/Corvanta/logs"},
      {{.home = "", .passwd_home = "/p"}, "/p/.local/share/Corvanta/logs"},
      {{.user_profile = "/u"}, "."},
      {{}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(log_directory(c.env).string(), c.want);
  }
}

}  // namespace
}  // namespace corvanta::app
