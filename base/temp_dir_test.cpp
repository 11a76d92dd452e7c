/*
 * Checks that two directories made with one prefix differ and that leaving the scope deletes a
 * non-empty tree.
 */
#include "base/temp_dir_testing.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace base {
namespace temp_dir_test {

namespace fs = std::filesystem;

TEST(TempDir, IsUniqueAndRemovedWithItsContents) {
  fs::path kept;
  {
    TempDir a("temp_dir_test");
    TempDir b("temp_dir_test");
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_NE(a.path(), b.path());
    fs::create_directory(a / "sub");
    std::ofstream(a / "sub" / "file") << "x";
    // Copied out because the object, and its path, end with this scope.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace temp_dir_test
}  // namespace base
