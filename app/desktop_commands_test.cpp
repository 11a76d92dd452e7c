/*
 * Checks the link and file-name rules against tables of cases, then runs open_external_url for
 * real. For that run a shell script named xdg-open is put first on PATH and appends its first
 * argument to a record file, so the file shows what a started program received. The last test
 * changes PATH for the whole process and has to run the default main context itself, as no
 * application loop does it here.
 */
#include "app/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/temp_dir_testing.hpp"

namespace corvanta::app {
namespace {

TEST(ExternalUrlTest, OnlyAbsoluteHttpLinksPassNormalised) {
  struct Case {
    const char* text;
    const char* result;  // null: rejected with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"  https://example.org/a?b=1  ", "https://example.org/a?b=1", {}},
      {"HTTPS://Example.ORG/Path", "https://example.org/Path", {}},
      {"http://example.org:8080/x%20y", "http://example.org:8080/x%20y", {}},
      {"example.org", nullptr, kInvalidUrl},
      {"", nullptr, kInvalidUrl},
      {"   ", nullptr, kInvalidUrl},
      {"https://", nullptr, kInvalidUrl},
      {"mailto:someone@example.org", nullptr, kOnlyHttpLinks},
      {"file:///etc/passwd", nullptr, kOnlyHttpLinks},
      {"javascript:alert(1)", nullptr, kOnlyHttpLinks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = external_url(c.text);
    if (c.result != nullptr) {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, c.result);
    } else {
      // Must stop the test here: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
    }
  }
}

TEST(DownloadFileNameTest, SuggestedNameFirstThenTheUrlWithoutAStoredPrefix) {
  struct Case {
    const char* suggested;
    const char* url;
    const char* name;
  };
  // Only digits before the "_" count as a stored prefix: "42_report.pdf" loses it,
  // "abc_report.pdf" keeps its start. Percent escapes stay undecoded, and a path ending in "/"
  // gives an empty name, not "download".
  const Case cases[] = {
      {"my_report.pdf", "blob:corvanta://app/5f0c", "my_report.pdf"},
      {"1700000000_my_report.pdf", "blob:corvanta://app/5f0c", "my_report.pdf"},
      {"", "blob:corvanta://app/5f0c", "download"},
      {"", "data:text/plain,hi", "download"},
      {"", "https://example.org/files/abc_report.pdf", "abc_report.pdf"},
      {"", "https://example.org/files/42_report.pdf", "report.pdf"},
      {"", "https://example.org/files/report%20v2.pdf", "report%20v2.pdf"},
      {"", "https://example.org/files/", ""},
      {"", "", "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suggested) + " " + c.url);
    EXPECT_EQ(download_file_name(c.suggested, c.url), c.name);
  }
}

// "xdg-open" as a script first on the search path: the real program behind a real spawn.
TEST(OpenExternalUrlTest, StartsXdgOpenWithTheLinkAndReapsIt) {
  base::TempDir dir("open_external_url_test");
  const std::filesystem::path record = dir.path() / "opened";
  const std::filesystem::path stub = dir.path() / "xdg-open";
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is started.
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  ::chmod(stub.c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  // Copied, because the later setenv calls may invalidate the pointer getenv returned.
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);

  // The three recorded lines are equal, so the order in which the children finish does not matter.
  for (int i = 0; i < 3; ++i) {
    auto opened = open_external_url(" HTTPS://Example.org/x ");
    ASSERT_TRUE(opened) << opened.error();
  }
  const std::string expected = "https://example.org/x\nhttps://example.org/x\nhttps://example.org/x\n";
  std::string text;
  // The link is opened without waiting for the child, so the file is polled: at most 2000 rounds
  // of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && text != expected; ++i) {
    g_main_context_iteration(nullptr, FALSE);  // the child watches reap here
    g_usleep(5000);
    std::ifstream in(record);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, expected);

  ::setenv("PATH", dir.path().c_str(), 1);  // no xdg-open left to find
  ::unlink(stub.c_str());
  // PATH now holds just the emptied directory, so the spawn itself fails and the error comes back
  // from the call.
  auto missing = open_external_url("https://example.org");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open link: ")) << missing.error();
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace corvanta::app
