/*
 * Runs api_delete_identity through the command interface against real rows and folders, and checks
 * what is gone and what stays. populate gives an identity one of each kind of data, so both modes
 * can be compared on equal ground. The tests cover the two modes side by side, the refusals, and a
 * removal that fails halfway and is then repeated. The first identity made in each test is the
 * active one, so the identities to delete are made after it.
 */
#include "corvanta-commands/commands/identity/deletion.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/commands/identity/command_testing.hpp"

namespace corvanta::commands::identity_deletion_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_text;

// Tests compare the whole object, so the code and the message must both match.
json error(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Kept apart from the command's own list: a folder missing there would show up here as left over.
constexpr const char* kStateFolders[] = {"ratchets", "known_identities", "lxmf", "reticulum", "cache", "propagation"};

// File system checks of this thread as another user, so that permissions hold for root too.
class ActingAsNobody {
 public:
  static constexpr uid_t kNobody = 65534;
  // setfsuid returns the previous user, which is kept for the destructor. It affects the calling
  // thread only, and on Linux a change from root to another user also drops root's right to bypass
  // file permissions.
  ActingAsNobody() : previous_(static_cast<uid_t>(::syscall(SYS_setfsuid, kNobody))) {}
  ~ActingAsNobody() { ::syscall(SYS_setfsuid, previous_); }
  // A copy would restore the user a second time, at the end of its own life.
  ActingAsNobody(const ActingAsNobody&) = delete;
  ActingAsNobody& operator=(const ActingAsNobody&) = delete;

 private:
  uid_t previous_;
};

void chown_tree(const fs::path& dir, uid_t owner) {
  // The iterator below yields only what is inside the folder, so the folder itself is changed
  // here. lchown acts on a symbolic link itself and not on its target.
  ASSERT_EQ(::lchown(dir.c_str(), owner, owner), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0);
}

class DeleteIdentityTest : public testing::IdentityCommandTest {
 protected:
  // A full folder and rows for `hash`: every state folder with a file, the key files, a hardware
  // record, a file of the user's, and messages with stored files in the shared folder.
  void populate(const std::string& hash, const std::string& tag) {
    const fs::path dir = folder(hash);
    for (const char* name : kStateFolders) {
      // The nested folder forces a recursive removal, and the permission test takes away write
      // access at exactly this level.
      fs::create_directories(dir / name / "inner");
      write_text(dir / name / "inner" / "state", "x");
    }
    write_text(dir / "identity.enc", "{}");
    write_text(dir / "identity.hwid", "serial = 1\n");
    write_text(dir / "notes.txt", "mine");
    fs::create_directories(files());
    // All identities share this folder; the tag keeps their file names apart, so a deletion that
    // reached too far would be noticed.
    for (const std::string& name : {tag + "_a.bin", tag + "_b.png", tag + "_c.bin"}) write_text(files() / name, name);
    // The three rows cover both columns filled, NULL beside an empty text, and only the attachment
    // filled. With the tag "k" the names to collect are k_a.bin, k_b.png and k_c.bin.
    fx_.exec("INSERT INTO messages (id, source, destination, timestamp, identity_id, attachment_stored_name, "
             "image_stored_name) VALUES ('" + tag + "1', 's', 'd', 1, '" + hash + "', '" + tag + "_a.bin', '" + tag +
             "_b.png'), ('" + tag + "2', 's', 'd', 2, '" + hash + "', NULL, ''), ('" + tag + "3', 's', 'd', 3, '" +
             hash + "', '" + tag + "_c.bin', NULL)");
    fx_.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('peer', '" + hash + "')");
    fx_.exec("INSERT INTO reactions (message_id, sender, emoji, timestamp, identity_id) VALUES ('" + tag +
             "1', 's', 'x', 1, '" + hash + "')");
  }
  fs::path files() { return fx_.data_dir() / ".corvanta" / "files"; }
  // A table name cannot be a bound parameter, so it is joined into the text; the hash is bound.
  int64_t rows(const char* table, const std::string& hash) {
    return count(std::string("SELECT count(*) FROM ") + table + " WHERE identity_id = ?1", hash);
  }
  // This table finds the identity by its hash column, not by identity_id, so rows cannot count it.
  int64_t identity_rows(const std::string& hash) { return count("SELECT count(*) FROM identities WHERE hash = ?1", hash); }
};

TEST_F(DeleteIdentityTest, KeyOnlyModeKeepsRowsAndOtherFilesFullModeRemovesEverything) {
  const Made active = make_identity();
  const Made keyed = make_identity();
  const Made full = make_identity();
  populate(keyed.hash, "k");
  populate(full.hash, "f");

  // Absent, null and false all mean key-only; repeating it finds nothing more to do.
  for (const json& args : {json{{"hashHex", keyed.hash}}, json{{"hashHex", keyed.hash}, {"cascade", nullptr}},
                           json{{"hashHex", keyed.hash}, {"cascade", false}}}) {
    EXPECT_EQ(commands_.ok("api_delete_identity", args.dump()), json(nullptr));
  }
  EXPECT_EQ(identity_rows(keyed.hash), 0);
  // All three messages stay, along with the contact and the reaction, because only the identities
  // row goes in this mode.
  EXPECT_EQ(rows("messages", keyed.hash), 3);
  EXPECT_EQ(rows("contacts", keyed.hash), 1);
  EXPECT_EQ(rows("reactions", keyed.hash), 1);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder(keyed.hash))) left.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted before the comparison. An exact list
  // also catches a key file or state folder left behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"identity.hwid", "notes.txt"}));
  for (const char* name : {"k_a.bin", "k_b.png", "k_c.bin"}) EXPECT_TRUE(fs::exists(files() / name)) << name;

  EXPECT_EQ(commands_.ok("api_delete_identity", json{{"hashHex", full.hash}, {"cascade", true}}.dump()), json(nullptr));
  EXPECT_EQ(identity_rows(full.hash), 0);
  for (const char* table : {"messages", "contacts", "reactions"}) EXPECT_EQ(rows(table, full.hash), 0) << table;
  EXPECT_FALSE(fs::exists(folder(full.hash)));
  for (const char* name : {"f_a.bin", "f_b.png", "f_c.bin"}) EXPECT_FALSE(fs::exists(files() / name)) << name;
  // The cascade takes its names from the rows of one identity, so the other identity's files in
  // the shared folder stay.
  for (const char* name : {"k_a.bin", "k_b.png", "k_c.bin"}) EXPECT_TRUE(fs::exists(files() / name)) << name;

  // Nothing left to delete: still null.
  EXPECT_EQ(commands_.ok("api_delete_identity", json{{"hashHex", full.hash}, {"cascade", true}}.dump()), json(nullptr));
  // Five deletions of other identities have run by now, and the active one keeps its row and its
  // key file.
  EXPECT_EQ(identity_rows(active.hash), 1);
  EXPECT_TRUE(fs::exists(folder(active.hash) / "identity"));
}

TEST_F(DeleteIdentityTest, TheActiveIdentityInAnyCaseAndMalformedHashesAreRefused) {
  const Made active = make_identity();
  const Made other = make_identity();
  const json refused = error("bad_request", "Cannot delete active identity");
  // Two spellings and both cascade values give four calls with the same refusal.
  for (const std::string& hash : {active.hash, testing::upper(active.hash)}) {
    for (const json& cascade : {json(false), json(true)})
      EXPECT_EQ(commands_.refused("api_delete_identity", json{{"hashHex", hash}, {"cascade", cascade}}.dump()), refused);
  }
  for (const auto& hash : testing::malformed_hashes()) {
    SCOPED_TRACE(hash.substr(0, 40));
    EXPECT_EQ(commands_.refused("api_delete_identity", json{{"hashHex", hash}, {"cascade", true}}.dump()),
              error("bad_request", "Invalid hash"));
  }
  // A missing hash, a number as the hash and a number as the flag are argument errors. They come
  // back as plain text and not as an object with a code, hence the is_string check.
  for (const std::string& args : {std::string(R"({"cascade": true})"), std::string(R"({"hashHex": 5})"),
                                 "{\"hashHex\": \"" + other.hash + "\", \"cascade\": 1}"}) {
    const json refusal = commands_.refused("api_delete_identity", args);
    ASSERT_TRUE(refusal.is_string()) << args;
    EXPECT_TRUE(refusal.get<std::string>().starts_with("invalid args `")) << refusal;
  }
  // None of the refused calls may have removed a row or a key file, not even those that named a
  // real identity.
  EXPECT_EQ(identity_rows(active.hash), 1);
  EXPECT_EQ(identity_rows(other.hash), 1);
  EXPECT_TRUE(fs::exists(folder(other.hash) / "identity"));

  // Another identity named in capitals is the same identity.
  EXPECT_EQ(commands_.ok("api_delete_identity", json{{"hashHex", testing::upper(other.hash)}}.dump()), json(nullptr));
  EXPECT_EQ(identity_rows(other.hash), 0);
  EXPECT_FALSE(fs::exists(folder(other.hash) / "identity"));
}

TEST_F(DeleteIdentityTest, AFolderThatCannotBeRemovedIsReportedAndASecondCallFinishes) {
  (void)make_identity();
  const Made keyed = make_identity();
  const Made full = make_identity();
  populate(keyed.hash, "k");
  populate(full.hash, "f");
  // Every folder on the way is searchable; the identity folders belong to the acting user.
  for (fs::path p = folder(keyed.hash).parent_path(); p != fx_.data_dir().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  // Root would pass every permission check, so under root the folders are given to another user
  // and the command runs as that user. Otherwise the test's own user already meets the checks.
  const uid_t acting = ::geteuid() == 0 ? ActingAsNobody::kNobody : ::geteuid();
  chown_tree(folder(keyed.hash), acting);
  chown_tree(folder(full.hash), acting);
  // "lxmf" cannot lose its contents.
  for (const auto& hash : {keyed.hash, full.hash})
    fs::permissions(folder(hash) / "lxmf" / "inner", fs::perms::owner_read | fs::perms::owner_exec);

  struct Case {
    std::string hash;
    bool cascade;
  };
  // Each mode takes its own route through the removal code, so each gets its own failure and its
  // own repeat.
  for (const Case& c : {Case{keyed.hash, false}, Case{full.hash, true}}) {
    SCOPED_TRACE(c.cascade);
    const json args = {{"hashHex", c.hash}, {"cascade", c.cascade}};
    json refusal;
    {
      // Set only under root. The block ends its life right after the call, so the checks and the
      // permission change below run as the original user again.
      std::optional<ActingAsNobody> nobody;
      if (::geteuid() == 0) nobody.emplace();
      refusal = commands_.refused("api_delete_identity", args.dump());
    }
    // Taking an entry out of a folder needs write permission on that folder. "inner" allows only
    // reading and searching, so "state" stays and the system's message is passed on.
    EXPECT_EQ(refusal, error("internal_error", "Failed to remove identity files: Permission denied"));
    EXPECT_EQ(identity_rows(c.hash), 0) << "the rows went first";
    EXPECT_TRUE(fs::exists(folder(c.hash) / "lxmf" / "inner" / "state"));
    // Only the mode without cascade has a fixed order to check; remove_all gives no promise about
    // which entries go first. "ratchets" comes before "lxmf" in the list, and "identity.enc" comes
    // after all the folders.
    if (!c.cascade) {
      EXPECT_FALSE(fs::exists(folder(c.hash) / "ratchets")) << "removed in order up to the failure";
      EXPECT_TRUE(fs::exists(folder(c.hash) / "identity.enc"));
    }

    // With write permission back, the same call must finish the work although the identities row
    // is already gone.
    fs::permissions(folder(c.hash) / "lxmf" / "inner", fs::perms::owner_all);
    EXPECT_EQ(commands_.ok("api_delete_identity", args.dump()), json(nullptr));
    if (c.cascade) {
      EXPECT_FALSE(fs::exists(folder(c.hash)));
    } else {
      for (const char* name : kStateFolders) EXPECT_FALSE(fs::exists(folder(c.hash) / name)) << name;
      EXPECT_FALSE(fs::exists(folder(c.hash) / "identity.enc"));
      // The repeat keeps to its mode as well: the hardware record is on neither list and stays.
      EXPECT_TRUE(fs::exists(folder(c.hash) / "identity.hwid"));
    }
  }
}

}  // namespace
}  // namespace corvanta::commands::identity_deletion_test
