/*
 * Runs the folder lock against real temporary folders: exclusion between holders, hand-over by
 * move and release, removal of the file by the start that made it, and the error text when the
 * folder cannot be created.
 */
#include "app/data_folder_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/temp_dir_testing.hpp"

namespace corvanta::app {
namespace {

namespace fs = std::filesystem;

// A lock is held per open file: a second take in this process meets it as another program would.
TEST(DataFolderLockTest, OneHolderPerFolderUntilItLetsGo) {
  base::TempDir dir("folder_lock");
  const fs::path data = dir.path() / "data";
  auto first = DataFolderLock::acquire(data);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(fs::is_regular_file(data / ".corvanta" / "corvanta.lock"));

  auto second = DataFolderLock::acquire(data);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Corvanta is already running with the data folder " + data.string());
  // Another data folder has its own lock file; this temporary lock ends with the statement.
  EXPECT_TRUE(DataFolderLock::acquire(dir.path() / "other").has_value());

  // The move takes the descriptor out of first, so from here only moved keeps the folder locked.
  std::optional<DataFolderLock> moved(std::move(*first));
  EXPECT_FALSE(DataFolderLock::acquire(data).has_value());
  moved.reset();
  auto again = DataFolderLock::acquire(data);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The file stays between holders: only a start that made it removes it on failing.
  again->release_leaving_no_trace();
  EXPECT_TRUE(fs::exists(data / ".corvanta" / "corvanta.lock"));
}

TEST(DataFolderLockTest, AFailedStartLeavesNoLockFileItMade) {
  base::TempDir dir("folder_lock");
  // The folder exists beforehand, so finding it empty at the end means it is as the start found
  // it.
  fs::create_directories(dir.path() / ".corvanta");
  auto lock = DataFolderLock::acquire(dir.path());
  ASSERT_TRUE(lock.has_value()) << lock.error();
  lock->release_leaving_no_trace();
  EXPECT_TRUE(fs::is_empty(dir.path() / ".corvanta"));
  EXPECT_TRUE(DataFolderLock::acquire(dir.path()).has_value());
}

TEST(DataFolderLockTest, AFileWhereTheFolderBelongsIsNamed) {
  base::TempDir dir("folder_lock");
  std::ofstream(dir.path() / ".corvanta") << "not a folder";
  auto lock = DataFolderLock::acquire(dir.path());
  ASSERT_FALSE(lock.has_value());
  // Compared only up to the folder's path, since the system's own reason follows it.
  EXPECT_NE(lock.error().find("cannot use the data folder: " + (dir.path() / ".corvanta").string()), std::string::npos)
      << lock.error();
}

}  // namespace
}  // namespace corvanta::app
