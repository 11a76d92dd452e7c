/*
 * Runs the configuration loader against real files in a temporary directory. The first test drives
 * the start coroutine with a hand-advanced clock, so the first-run pause is checked to the
 * millisecond without real waiting. The failure test builds a small scene for each case and
 * compares the directory before and after loading, to prove that an error changes nothing on disk.
 */
#include "rns-runtime/config/file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"

namespace config_file_test {

using namespace rns::runtime;
namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Every entry below `dir` with its content (a link's target for a symlink).
  static std::vector<std::pair<fs::path, std::string>> snapshot(const fs::path& dir) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      // The symlink test has to come first: is_regular_file follows links, so a link would
      // otherwise be read as its target, and a link that points to itself could not be resolved.
      std::string content = entry.is_symlink()        ? fs::read_symlink(entry.path()).string()
                            : entry.is_regular_file() ? read(entry.path())
                                                      : "";
      out.emplace_back(entry.path(), std::move(content));
    }
    // Directory iteration has no defined order, so two snapshots are comparable only once sorted.
    std::sort(out.begin(), out.end());
    return out;
  }

  base::TempDir temp_{"config_file_test"};
  // Initialized from temp_, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
};

TEST_F(ConfigFileTest, FirstStartWritesTheDefaultAndWaitsTheGraceSecondStartDoesNot) {
  const fs::path path = dir_ / "config";
  base::log::Capture log;
  asio::io_context ctx;
  base::BlockingPool pool(1);
  base::ManualTimers timers;

  auto first = base::async_test::start(ctx, load_config_for_start(path, pool, timers));
  // One sleeper means the coroutine has written the file and reached its pause, so the checks that
  // follow look at a finished first run.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return timers.sleepers() == 1; }));
  EXPECT_EQ(read(path), kDefaultConfigText);
  EXPECT_EQ(kDefaultConfigText.size(), 224u);
  EXPECT_EQ(log.count("created default Reticulum config; continuing after first-run grace period"), 1u);
  // Advances to 1499 ms of the 1500 ms pause, where the coroutine must still be waiting; the
  // further millisecond below completes it.
  timers.advance(kFirstRunGrace - std::chrono::milliseconds(1));
  base::async_test::run_ready(ctx);
  EXPECT_FALSE(first.ready());
  timers.advance(std::chrono::milliseconds(1));
  base::async_test::run_ready(ctx);
  ASSERT_TRUE(first.ready());
  auto config = first.get();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->section_order, (std::vector<std::string>{"reticulum", "logging", "interfaces"}));
  const ConfigSection* auto_interface = interface_section(*config, "Default Interface");
  ASSERT_NE(auto_interface, nullptr);
  EXPECT_EQ(get_str(*auto_interface, "type"), "AutoInterface");
  EXPECT_EQ(get_str(*auto_interface, "enabled"), "Yes");

  auto second = base::async_test::start(ctx, load_config_for_start(path, pool, timers));
  // The clock is not advanced here, so a second start that paused would never become ready.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return second.ready(); }));
  EXPECT_EQ(second.get(), config);
  EXPECT_EQ(timers.sleepers(), 0u);
  EXPECT_FALSE(load_or_create_config(path)->created);
}

TEST_F(ConfigFileTest, LoadFailuresLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // makes the scene, gives the path to load
    ConfigError::Kind kind;
    std::string message;  // for InvalidValue and Parse
  };
  const Case cases[] = {
      {"status fails with a symlink loop",
       [](const fs::path& d) {
         // The target is relative to the link's own directory, so the link points to itself and
         // stat fails with a loop error instead of "not found".
         fs::create_symlink("config", d / "config");
         return d / "config";
       },
       ConfigError::Kind::Io, ""},
      {"status fails below a regular file",
       [](const fs::path& d) {
         // A path component that is a regular file makes stat fail with ENOTDIR, which must not
         // count as a first run.
         write(d / "file", "kept");
         return d / "file" / "config";
       },
       ConfigError::Kind::Io, ""},
      {"first run in a missing directory", [](const fs::path& d) { return d / "missing" / "config"; },
       ConfigError::Kind::Io, ""},
      {"a directory is not readable as a file",
       [](const fs::path& d) {
         // Here stat succeeds, so the failure comes from the later read and not from the status
         // check.
         fs::create_directory(d / "config");
         return d / "config";
       },
       ConfigError::Kind::Io, ""},
      {"invalid UTF-8",
       [](const fs::path& d) {
         // The byte 0xff never occurs in valid UTF-8.
         write(d / "config", "[a]\nk = \xff\n");
         return d / "config";
       },
       ConfigError::Kind::Io, ""},
      {"syntax error",
       [](const fs::path& d) {
         write(d / "config", "[reticulum]\n\n[[x]\n");
         return d / "config";
       },
       ConfigError::Kind::Parse, "mismatched section brackets"},
      {"first bad hash list wins",
       [](const fs::path& d) {
         // The bad "x" stands first in the file, yet the error names the other list, because keys
         // are checked in the loader's order. That value has the right length of 32 characters but
         // ends in "g", which is not a hexadecimal digit.
         write(d / "config",
               "[reticulum]\ninterface_discovery_sources = x\nremote_management_allowed = "
               "0123456789abcdef0123456789abcdeg\n");
         return d / "config";
       },
       ConfigError::Kind::InvalidValue, "invalid identity hash: 0123456789abcdef0123456789abcdeg"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each case gets its own numbered directory, so what one leaves behind cannot affect the next.
    fs::path scene = dir_ / std::to_string(i);
    fs::create_directory(scene);
    fs::path path = c.prepare(scene);
    // Taken after the scene is prepared, so only changes made by the load itself can show up.
    auto before = snapshot(scene);
    auto loaded = load_or_create_config(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name;
    // Text of I/O errors is not compared, only their kind.
    if (c.kind != ConfigError::Kind::Io) {
      EXPECT_EQ(loaded.error().message, c.message) << c.name;
    }
    EXPECT_EQ(snapshot(scene), before) << c.name;
  }
}

TEST_F(ConfigFileTest, EmptyFileGivesNoSections) {
  write(dir_ / "config", "");
  auto loaded = load_or_create_config(dir_ / "config");
  ASSERT_TRUE(loaded);
  // An existing file of zero length counts as a configuration, so the default text must not be
  // written over it.
  EXPECT_FALSE(loaded->created);
  EXPECT_TRUE(loaded->config.sections.empty());
}

}  // namespace config_file_test
