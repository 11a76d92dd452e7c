#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/runtime.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/core_database.hpp"
#include "corvanta-db/settings.hpp"

namespace corvanta::app {
namespace {

namespace fs = std::filesystem;

class NullRecorder final : public runtime::EventEmitter, public runtime::DesktopNotifier {
 public:
  void emit(std::string_view, nlohmann::json) override {}
  void show(const runtime::DesktopNotification&) override {}
};

TEST(SetupTest, WindowSettingsAreReadAsStoredAndDefaultWhenAbsent) {
  base::TempDir dir("setup_test");
  base::Runtime runtime(1);
  auto pool = db::open_core_database(runtime, dir.path());
  ASSERT_TRUE(pool) << pool.error();
  auto recorder = std::make_shared<NullRecorder>();
  runtime::RuntimeStateOptions options;
  options.data_dir = dir.path();
  options.db = *pool;
  options.emitter = recorder;
  options.notifier = recorder;
  options.executor = runtime.executor();
  options.blocking = &runtime.blocking_pool();
  auto state = runtime::create_runtime_state(std::move(options));

  auto settings = read_window_settings(*state);
  EXPECT_EQ(settings.window_decorations, std::nullopt);
  EXPECT_EQ(settings.developer_mode_enabled, std::nullopt);
  ASSERT_TRUE(db::set_setting(**pool, "window_decorations", " OFF "));
  ASSERT_TRUE(db::set_setting(**pool, "developer_mode_enabled", "TRUE"));
  settings = read_window_settings(*state);
  EXPECT_EQ(settings.window_decorations, " OFF ");
  EXPECT_EQ(settings.developer_mode_enabled, "TRUE");
}

TEST(SetupTest, TheDataDirectoryIsMadeOwnerOnlyAndAnOldOneKeepsItsMode) {
  base::TempDir dir("setup_test");
  const mode_t old_mask = ::umask(0);
  create_data_directory(dir.path() / "new" / "data");
  ASSERT_EQ(::mkdir((dir.path() / "old").c_str(), 0755), 0);
  create_data_directory(dir.path() / "old");
  ::umask(old_mask);
  auto mode = [](const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  EXPECT_EQ(mode(dir.path() / "new"), 0700u);
  EXPECT_EQ(mode(dir.path() / "new" / "data"), 0700u);
  EXPECT_EQ(mode(dir.path() / "old"), 0755u);
}

}  // namespace
}  // namespace corvanta::app
