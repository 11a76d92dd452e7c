/*
 * Exercises private file writes, links, directory creation and reads against a real temporary
 * directory. Each test acts through the public functions, then checks three things where they
 * matter: the content, the permission bits, and the full list of names in the directory, which
 * exposes a temporary file left behind. Failures are provoked with real kernel conditions such as
 * a directory at the target, a file-size limit or a missing parent. Umask, resource limits and
 * signal handlers belong to the whole process, so tests that change them put them back.
 */
#include "base/file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"

namespace base {
namespace file_test {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  // Directory iteration has no defined order, so the names are sorted to compare with a literal
  // list. Hidden files are included.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static void put(const fs::path& path, std::string_view content) { std::ofstream(path) << content; }
  // A failed read comes back as its error text in angle brackets, so a comparison fails with the
  // reason shown instead of dereferencing an error.
  static std::string get(const fs::path& path) {
    auto bytes = read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().text + ">";
  }
  // Keeps the permission and set-id bits and drops the file type. It gives 0 when stat fails, and
  // follows symbolic links.
  static mode_t mode_of(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  base::TempDir temp_{"private_file_test"};
  // Initialised from temp_, so it must stay declared after it: members are built in declaration
  // order.
  const fs::path dir_ = temp_.path();
};

TEST_F(PrivateFileTest, ReplacesTheTargetWithOwnerOnlyContentAndLeavesNothingElse) {
  fs::path target = dir_ / "path_table.msgpack";
  ASSERT_TRUE(write_private_file(target, as_span("first")));
  EXPECT_EQ(get(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_TRUE(write_private_file(target, as_span("second, longer")));
  EXPECT_EQ(get(target), "second, longer");

  fs::path empty = dir_ / ".hidden";
  // With no data the write loop never runs, yet the file must still be created, given its mode and
  // renamed into place.
  ASSERT_TRUE(write_private_file(empty, {}));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(mode_of(empty), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{".hidden", "path_table.msgpack"}));
}

TEST_F(PrivateFileTest, LighterSyncsWriteTheSameOwnerOnlyFileAndLeaveNothingElse) {
  for (const FileSync sync : {FileSync::Deferred, FileSync::Data}) {
    // This mask takes the owner's write bit too: 0600 & ~0277 is 0400, so only the explicit fchmod
    // brings the mode to 0600. Writing still works because the descriptor was opened before.
    const mode_t old = ::umask(0277);
    for (const char* content : {"first", "second, longer"}) {
      auto written = write_private_file(dir_ / "cached", as_span(content), sync);
      ASSERT_TRUE(written) << written.error().text;
    }
    ::umask(old);
    sync_directory(dir_);
    sync_directory(dir_ / "missing");  // ignored
    EXPECT_EQ(get(dir_ / "cached"), "second, longer");
    EXPECT_EQ(mode_of(dir_ / "cached"), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"cached"});
    fs::remove(dir_ / "cached");
  }
}

TEST_F(PrivateFileTest, ModeIs0600WhateverTheUmask) {
  mode_t old = ::umask(0277);
  auto written = write_private_file(dir_ / "identity", as_span("key"));
  ::umask(old);
  // Checked only after the umask is back, since a failed ASSERT returns at once and would leave
  // the mask set for later tests.
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(mode_of(dir_ / "identity"), 0600u);
}

TEST_F(PrivateFileTest, MissingDirectoryFailsAtTheOpenAndCreatesNothing) {
  auto written = write_private_file(dir_ / "missing" / "ring", as_span("x"));
  ASSERT_FALSE(written);
  // The temporary file goes beside the target, so mkostemp is the call that meets the missing
  // parent.
  EXPECT_EQ(written.error().kind, IoError::Kind::NotFound);
  EXPECT_TRUE(entries().empty());
}

TEST_F(PrivateFileTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  fs::path target = dir_ / "ring";
  // A file cannot be renamed over a directory, so the write fails at its last step, when the
  // temporary file is already complete and must be unlinked.
  fs::create_directory(target);
  put(target / "inside", "kept");
  auto written = write_private_file(target, as_span("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(get(target / "inside"), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{"ring"});
}

// A file-size limit makes the kernel accept part of the data and then refuse the rest,
// which is a short write followed by a real write error.
TEST_F(PrivateFileTest, FailedWriteKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  fs::path target = dir_ / "0a1b.ratchet";
  put(target, "old content");

  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit drops; the hard one stays, so the old value can be restored. Of the 10000
  // bytes, the first write takes 4096 and the next one fails with EFBIG.
  small.rlim_cur = 4096;
  // Crossing the limit raises SIGXFSZ, which by default kills the process. It must be ignored
  // before the limit is set for write to return an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ByteVec big(10000, 0x5A);
  auto written = write_private_file(target, big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_errno, EFBIG);
  EXPECT_EQ(get(target), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"0a1b.ratchet"});
}

TEST_F(PrivateFileTest, NeverWritesThroughSymlinks) {
  fs::path victim = dir_ / "victim";
  put(victim, "untouched");
  // The target itself, and the names a predictable temporary scheme would pick.
  for (const char* name : {"ring", "ring.tmp", "ring.tmp.XXXXXX"}) fs::create_symlink(victim, dir_ / name);

  // A rename replaces the link itself and never opens what it points to, so the victim keeps its
  // content.
  ASSERT_TRUE(write_private_file(dir_ / "ring", as_span("new ring")));
  EXPECT_EQ(get(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir_ / "ring"));
  EXPECT_EQ(get(dir_ / "ring"), "new ring");
  EXPECT_EQ(mode_of(dir_ / "ring"), 0600u);
}

// With one shared temporary name, concurrent writers would rename each other's file
// away or mix their contents.
TEST_F(PrivateFileTest, ConcurrentWritersToOneTargetEachSucceedWhole) {
  fs::path target = dir_ / "known_destinations";
  std::vector<std::string> payloads;
  // Six payloads of 20000 equal letters, 'a' to 'f': a file mixed from two writers would match
  // none of them.
  for (char c = 'a'; c < 'a' + 6; ++c) payloads.emplace_back(20000, c);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const auto& payload : payloads) {
    // The lambda refers to an element of payloads, so that vector must stay unchanged until the
    // threads are joined.
    writers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        if (!write_private_file(target, as_span(payload))) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), get(target)), payloads.end());
  EXPECT_EQ(entries(), std::vector<std::string>{"known_destinations"});
}

TEST_F(PrivateFileTest, CreateNeverReplacesWhatStandsAtThePath) {
  fs::path target = dir_ / "config";
  ASSERT_TRUE(create_private_file(target, as_span("new")));
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  // The second call still fills a temporary file; the rename with RENAME_NOREPLACE is what
  // refuses, and the temporary file is then removed.
  auto again = create_private_file(target, as_span("other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_errno, EEXIST);
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config"}));
}

// The backup of a file about to be replaced: the old content under a second name, which the
// replacement then leaves alone.
TEST_F(PrivateFileTest, ALinkReplacesTheTargetAndOutlivesTheSourcesReplacement) {
  const fs::path source = dir_ / "config";
  const fs::path target = dir_ / "config.backup";
  ASSERT_TRUE(write_private_file(source, as_span("old")));
  put(target, "older");
  ASSERT_TRUE(replace_with_link(source, target));
  EXPECT_EQ(get(target), "old");
  // The write puts a new file under the source name, so the backup keeps the old one. Writing in
  // place would change both names, as they share one file.
  ASSERT_TRUE(write_private_file(source, as_span("new")));
  EXPECT_EQ(get(source), "new");
  EXPECT_EQ(get(target), "old");
  // Linking again onto the name the file already has changes nothing and leaves no temporary name.
  ASSERT_TRUE(replace_with_link(target, target));
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config", "config.backup"}));
}

TEST_F(PrivateFileTest, AFailedLinkKeepsTheTargetAndLeavesNoTemporaryName) {
  const fs::path source = dir_ / "config";
  put(source, "old");
  fs::create_directory(dir_ / "config.backup");
  put(dir_ / "config.backup" / "inside", "kept");
  // The link under a temporary name succeeds and the rename onto the directory fails, so this
  // covers the removal of that name.
  ASSERT_FALSE(replace_with_link(source, dir_ / "config.backup"));
  EXPECT_EQ(get(dir_ / "config.backup" / "inside"), "kept");
  // Here link itself fails, before any temporary name exists.
  auto missing = replace_with_link(dir_ / "gone", dir_ / "copy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(entries(), (std::vector<std::string>{"config", "config.backup"}));
}

TEST_F(PrivateFileTest, ReadFileReportsAMissingFileAsNotFound) {
  auto missing = read_file(dir_ / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  // A directory can be opened for reading; the failure comes from the read.
  EXPECT_FALSE(read_file(dir_));
}

TEST_F(PrivateFileTest, ReadingBackTakesOnlyARegularFileWithinItsBoundAndNamesWhatItRefuses) {
  put(dir_ / "entry", "twelve bytes");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: a plain open would wait for ever
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink(dir_ / "entry", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  struct Case {
    std::string name;
    size_t max_size;
    std::string read;  // the content, or empty when refused
  };
  // The content is 12 bytes long, so a bound of 12 just admits it and 11 refuses it by the size
  // from fstat, before any read.
  const std::vector<Case> cases = {
      {"entry", 12, "twelve bytes"},
      {"entry", 11, ""},
      {"fifo", 1024, ""},
      {"zero", 1024, ""},
      {"/dev/zero", 1024, ""},  // a device itself, not through a link
      {"link", 1024, ""},
      {"folder", 1024, ""},
  };
  // The name must match the target that read_own_file logs its refusals under.
  log::ScopedLevel level("base::file", log::Level::warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " within " + std::to_string(c.max_size));
    // A new capture for each case, so the count of one record below covers that refusal alone.
    log::Capture capture;
    // Joining an absolute path discards the left side, so "/dev/zero" stays the device itself and
    // is refused as not a regular file.
    auto bytes = read_own_file(dir_ / c.name, c.max_size);
    if (!c.read.empty()) {
      ASSERT_TRUE(bytes) << bytes.error().text;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.read);
      EXPECT_TRUE(capture.records().empty());
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, IoError::Kind::Other);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find((dir_ / c.name).string()), std::string::npos) << records[0].text;
    // The warning may name the file but must not leak its content, of which "twelve" is the first
    // word.
    EXPECT_EQ(records[0].text.find("twelve"), std::string::npos) << records[0].text;
  }
  auto missing = read_own_file(dir_ / "nothing", 1024);
  ASSERT_FALSE(missing);
  // An absent file is an ordinary error, distinct from the Other kind that marks a refusal.
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
}

TEST_F(PrivateFileTest, PrivateDirectoriesAreMadeOwnerOnlyUnderALooseUmaskAndOldOnesKeepTheirMode) {
  // With no mask, mkdir grants exactly the mode asked for, so 0700 below can only come from the
  // function's own choice.
  const mode_t old_mask = ::umask(0);
  const fs::path existing = dir_ / "shared";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  const fs::path deep = existing / "a" / "b";
  auto made = create_private_directories(deep);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  // A second call finds everything there and changes nothing.
  ASSERT_TRUE(::chmod(deep.c_str(), 0750) == 0);
  EXPECT_TRUE(create_private_directories(deep));
  // The mode survives because the first stat already finds a directory and returns before any
  // mkdir or chmod.
  EXPECT_EQ(mode_of(deep), 0750u);
  put(dir_ / "file", "x");
  // Here mkdir reports EEXIST, which the loop accepts, and the final check rejects the file. Below
  // the file, mkdir itself fails.
  EXPECT_FALSE(create_private_directories(dir_ / "file"));
  EXPECT_FALSE(create_private_directories(dir_ / "file" / "below"));
}

}  // namespace file_test
}  // namespace base
