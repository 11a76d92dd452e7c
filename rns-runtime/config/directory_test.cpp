/*
 * Tests directory selection and layout creation against real files in a temporary directory.
 * Selection gets its system directory and HOME value as arguments, so the results do not depend on
 * the machine's own /etc or environment. The layout tests create a tree twice and then block one
 * directory with a plain file.
 */
#include "rns-runtime/config/directory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir_testing.hpp"

namespace config_directory_test {

using namespace rns::runtime;
namespace fs = std::filesystem;

class ConfigDirectoryTest : public ::testing::Test {
 protected:
  void make_config_file(const fs::path& dir) {
    fs::create_directories(dir);
    // The stream is a temporary, so the file is closed and written by the end of this statement,
    // before selection looks for it.
    std::ofstream(dir / "config") << "[reticulum]\n";
  }

  base::TempDir dir_{"config_directory_test"};
  // Members are initialised in the order they are declared, so dir_ has to come before root_,
  // which reads its path.
  const fs::path root_ = dir_.path();
};

TEST_F(ConfigDirectoryTest, SelectionFollowsItsOrder) {
  const fs::path system = root_ / "etc";
  const fs::path home = root_ / "home";
  const fs::path xdg = home / ".config" / "Tarnwick";
  struct Case {
    const char* what;
    bool system_config;         // system dir holds a regular file "config"
    bool system_config_is_dir;  // system dir holds a directory "config"
    bool xdg_config;
    std::optional<std::string> home_value;
    std::optional<fs::path> given;
    fs::path expected;
  };
  const std::string home_text = home.string();
  // Most cases leave a lower-ranked candidate in place, so a wrong order would show. In the case
  // without HOME the file below home exists, yet the relative path is expected because nothing
  // leads there.
  const std::vector<Case> cases = {
      {"caller's directory wins", true, false, true, home_text, root_ / "mine", root_ / "mine"},
      {"system directory with a config file", true, false, true, home_text, std::nullopt, system},
      {"system config that is a directory is not used", false, true, true, home_text, std::nullopt, xdg},
      {"xdg directory with a config file", false, false, true, home_text, std::nullopt, xdg},
      {"home without any config file", false, false, false, home_text, std::nullopt, home / ".Tarnwick"},
      {"no HOME", false, false, true, std::nullopt, std::nullopt, ".Tarnwick"},
      {"HOME that is not UTF-8 counts as unset", false, false, false, std::string("/tmp/\xff\xfe"), std::nullopt,
       ".Tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both trees are wiped for each case, since a config file left by an earlier one would change
    // the choice. Removing a missing tree is not an error.
    fs::remove_all(system);
    fs::remove_all(home);
    fs::create_directories(system);
    if (c.system_config) make_config_file(system);
    if (c.system_config_is_dir) fs::create_directories(system / "config");
    if (c.xdg_config) make_config_file(xdg);
    std::optional<std::string_view> home_arg;
    // The view points into the string held by the case, which outlives the call.
    if (c.home_value) home_arg = *c.home_value;
    EXPECT_EQ(select_config_dir(c.given, home_arg, system), c.expected);
  }
}

TEST_F(ConfigDirectoryTest, LayoutIsCreatedOnceAndAgainWithoutError) {
  const InstancePaths paths = instance_paths(root_ / "deep" / "Tarnwick");
  EXPECT_EQ(paths.config_file, root_ / "deep" / "Tarnwick" / "config");
  EXPECT_EQ(paths.announces_dir, root_ / "deep" / "Tarnwick" / "storage" / "cache" / "announces");
  ASSERT_TRUE(create_instance_layout(paths).has_value());
  // The second call finds the whole tree in place and must still succeed, as on a restart.
  ASSERT_TRUE(create_instance_layout(paths).has_value());
  for (const fs::path& dir : {paths.config_dir, paths.interfaces_dir, paths.storage_dir, paths.cache_dir,
                              paths.resources_dir, paths.identities_dir, paths.blackhole_dir, paths.announces_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
}

TEST_F(ConfigDirectoryTest, AFileInThePlaceOfADirectoryFailsTheLayout) {
  const InstancePaths paths = instance_paths(root_ / "Tarnwick");
  fs::create_directories(paths.config_dir);
  // The file takes the place of storage, which comes after the configuration and interfaces
  // directories in the creation order.
  std::ofstream(paths.storage_dir) << "not a directory";
  auto created = create_instance_layout(paths);
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().os_errno, 0);
  EXPECT_TRUE(fs::is_directory(paths.interfaces_dir));  // earlier steps stand
}

}  // namespace config_directory_test
