// Deleted messages leave the database files once the deletion has answered: a child process
// deletes (a conversation, everything, an identity with its data) on a real database of 1,000
// messages, says so, and is killed at once; no byte of the deleted text is then in
// corvanta.db, corvanta.db-wal or corvanta.db-shm.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-commands/commands/system/reset.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/schema/migrations.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "qzdeletedmarker4417";
constexpr std::string_view kKeptMarker = "qzkeptmarker9902";
constexpr std::string_view kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kOtherPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

size_t copies_in_file(const fs::path& path, std::string_view needle) {
  auto bytes = base::read_file(path);
  if (!bytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

size_t copies_in_database(const fs::path& db, std::string_view needle) {
  size_t n = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) n += copies_in_file(db.string() + suffix, needle);
  return n;
}

db::PoolOptions options() {
  db::PoolOptions o;
  o.background_sweep = false;
  return o;
}

// 1,000 messages: 700 of "ident" with the deleted peer that carry the marker, 300 of another
// identity with another peer.
void fill(const fs::path& data_dir) {
  auto pool = db::open_database(data_dir, options());
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(db::init_schema(**pool));
  for (int i = 0; i < 1000; ++i) {
    const bool deleted = i < 700;
    const std::string id = "m" + std::to_string(i);
    const std::string content = "message " + std::to_string(i) + " says " +
                                std::string(deleted ? kMarker : kKeptMarker) + " and some more words";
    db::NewMessage m{.id = id, .source = "me", .destination = deleted ? kPeer : kOtherPeer, .content = content,
                     .title = "", .timestamp = 1000.0 + i, .state = "delivered", .direction = "outbound",
                     .identity_id = deleted ? "ident" : "other", .delivery_method = "direct"};
    ASSERT_TRUE(db::save_message(**pool, m));
  }
}

// Runs `remove` in a child process on the database, and kills the child the moment it says
// it is done.
void remove_in_child_and_kill(const fs::path& data_dir, const std::function<void(db::DbPool&)>& remove) {
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[0]);
    auto pool = db::open_database(data_dir, options());
    if (!pool) ::_exit(2);
    remove(**pool);
    if (::write(done[1], "x", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(done[1]);
  char said = 0;
  const ssize_t got = ::read(done[0], &said, 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(done[0]);
  ASSERT_EQ(got, 1) << "the child ended before it answered, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(DeletedTextTest, NoCopyOfDeletedMessagesStaysInTheFilesWhenKilledRightAfter) {
  struct Case {
    std::string name;
    std::function<void(db::DbPool&)> remove;
    bool other_conversation_kept;
  };
  const std::vector<Case> cases = {
      {"conversation delete",
       [](db::DbPool& pool) { db::delete_conversation_rows(pool, kPeer, "ident"); }, true},
      {"factory reset", [](db::DbPool& pool) { factory_reset_wipe_database(pool); }, false},
      // The identity command and the hardware identity removal both delete through it.
      {"identity deleted with its data",
       [](db::DbPool& pool) {
         if (!db::delete_identity(pool, "ident", true)) ::_exit(4);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("deleted_text");
    fill(dir.path());
    const fs::path db = dir.path() / ".corvanta" / "corvanta.db";
    // The pool of `fill` is closed, and the last connection moved the log into the file.
    ASSERT_GT(copies_in_database(db, kMarker), 0u);
    // A reader with the log still full, as the running application has it.
    {
      auto pool = db::open_database(dir.path(), options());
      ASSERT_TRUE(pool);
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->exec("UPDATE messages SET state = 'read' WHERE rowid % 2 = 0"));
      ASSERT_GT(copies_in_file(db.string() + "-wal", kMarker), 0u);
      remove_in_child_and_kill(dir.path(), c.remove);
      // Read while this process still has the files open: its own close would empty the log.
      EXPECT_EQ(copies_in_database(db, kMarker), 0u);
      EXPECT_EQ(copies_in_database(db, kKeptMarker) > 0, c.other_conversation_kept);
    }
  }
}

}  // namespace
}  // namespace corvanta::commands
