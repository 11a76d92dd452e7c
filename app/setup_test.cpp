/*
 * Tests the setup in two weights. The light tests read window settings from a real database in a
 * temporary folder and check the modes of directories. The heavy one runs the whole of setup_app
 * once per case, with a real window and web view, and compares the view's developer extras with
 * the expected value; its first case also watches the starting label go away. Environment
 * variables carry the data folder and the diagnostics flag into setup_app, so they are set before
 * it is called.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "app/app_context.hpp"
#include "app/main_window.hpp"
#include "base/runtime.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/schema/core_database.hpp"
#include "corvanta-db/settings.hpp"

namespace corvanta::app {
namespace {

namespace fs = std::filesystem;

// Fills both the emitter and the notifier slot of the options and drops what it is given.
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
  // The spaces and capitals show that the read neither trims nor changes case; what a value means
  // is decided later, in setup_app.
  ASSERT_TRUE(db::set_setting(**pool, "window_decorations", " OFF "));
  ASSERT_TRUE(db::set_setting(**pool, "developer_mode_enabled", "TRUE"));
  settings = read_window_settings(*state);
  EXPECT_EQ(settings.window_decorations, " OFF ");
  EXPECT_EQ(settings.developer_mode_enabled, "TRUE");
}

TEST(SetupTest, TheDataDirectoryIsMadeOwnerOnlyAndAnOldOneKeepsItsMode) {
  base::TempDir dir("setup_test");
  // With the mask at 0 the modes come from the mkdir calls alone: 0755 stays 0755 below, and an
  // 0700 cannot be the mask's doing.
  const mode_t old_mask = ::umask(0);
  create_data_directory(dir.path() / "new" / "data");
  ASSERT_EQ(::mkdir((dir.path() / "old").c_str(), 0755), 0);
  create_data_directory(dir.path() / "old");
  ::umask(old_mask);
  auto mode = [](const fs::path& path) {
    struct stat st;
    // A failed stat gives 0, which matches none of the expected modes.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  EXPECT_EQ(mode(dir.path() / "new"), 0700u);
  EXPECT_EQ(mode(dir.path() / "new" / "data"), 0700u);
  EXPECT_EQ(mode(dir.path() / "old"), 0755u);
}

// The label named kStartingLabelName inside `widget`, or null.
GtkWidget* starting_label(GtkWidget* widget) {
  if (g_strcmp0(gtk_widget_get_name(widget), kStartingLabelName) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  // Depth first, ending at the first match. The g_list_free below releases the list but not the
  // widgets, which the container still owns.
  for (GList* at = children; at && !found; at = at->next) found = starting_label(GTK_WIDGET(at->data));
  g_list_free(children);
  return found;
}

// The window says it is starting from the moment it shows, and stops once its page has loaded.
void expect_starting_line_until_the_page_loads(GtkWidget* window) {
  GtkWidget* label = starting_label(window);
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(label) && gtk_widget_get_mapped(window));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), kStartingText);
  const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (starting_label(window) && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(starting_label(window), nullptr) << "the line stays once the page has loaded";
}

// The whole hook on a real database and a real window: needs a display and a session bus, so
// it runs with the end-to-end tests (ctest -L e2e), under Xvfb and dbus-run-session.
TEST(SetupAppTest, DeveloperToolsFollowDiagnosticsOrTheExactSettingIntoTheView) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a display and a session bus";
  }
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Non-unique, so registering does not hand over to another instance with the same id on the bus.
  GtkApplication* application = gtk_application_new("org.corvanta.SetupTest", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
  struct Case {
    const char* diagnostics;  // null: unset
    const char* setting;      // null: no row
    bool on;
  };
  // Without diagnostics the stored text must be exactly "true": "TRUE" and "1" leave the tools
  // off. With "yes" the flag alone turns them on, and "no" with "false" leaves them off.
  const Case cases[] = {{nullptr, nullptr, false}, {nullptr, "true", true}, {nullptr, "TRUE", false},
                        {nullptr, "1", false},     {"yes", nullptr, true},  {"no", "false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.diagnostics ? c.diagnostics : "-") + " " + (c.setting ? c.setting : "-"));
    base::TempDir dir("setup_app_test");
    base::Runtime runtime(1);
    // The row is written ahead of setup_app, and this pool handle leaves its scope before
    // setup_app opens the same folder.
    if (c.setting) {
      auto pool = db::open_core_database(runtime, dir.path());
      ASSERT_TRUE(pool) << pool.error();
      ASSERT_TRUE(db::set_setting(**pool, "developer_mode_enabled", c.setting));
    }
    ::setenv("CORVANTA_DATA_DIR", dir.path().c_str(), 1);
    if (c.diagnostics) {
      ::setenv("CORVANTA_DIAGNOSTICS", c.diagnostics, 1);
    } else {
      ::unsetenv("CORVANTA_DIAGNOSTICS");
    }
    runtime.start();
    Shell shell{.application = application, .runtime = &runtime, .context = build_app_context()};
    // The core's runtime start does nothing here, and the status is expected to be still
    // "checking" afterwards.
    shell.services.start_runtime = [](fs::path, std::shared_ptr<runtime::RuntimeState>) -> asio::awaitable<void> {
      co_return;
    };
    auto done = setup_app(shell);
    ASSERT_TRUE(done) << done.error();
    ASSERT_NE(shell.bridge->main_view(), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.bridge->main_view());
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(settings) == TRUE, c.on);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(shell.main_window)), "Corvanta");
    EXPECT_EQ(runtime::system_status(*shell.state), "checking");
    // `c` refers into `cases`, so comparing addresses picks out the first case.
    if (&c == &cases[0]) expect_starting_line_until_the_page_loads(shell.main_window);
    // Destroying the window skips delete-event, so it is not merely hidden. The bridge then closes
    // before the runtime stops, and a late answer finds the queue shut.
    gtk_widget_destroy(shell.main_window);
    shell.bridge->close();
    runtime.stop();
    runtime.join_for(std::chrono::seconds(5));
  }
  ::unsetenv("CORVANTA_DATA_DIR");
  ::unsetenv("CORVANTA_DIAGNOSTICS");
  g_object_unref(application);
}

}  // namespace
}  // namespace corvanta::app
