/*
 * Runs saves against a temporary directory and checks what reaches the disk, what is logged and
 * which flags remain in the actor state. File modes, inodes and decoded path entries serve as
 * evidence: an unchanged inode means a file was left alone, a new one that it was replaced. The
 * tests drive the synchronous save, the scheduled save and the maintenance pass, and move the test
 * clock by hand where an interval matters.
 */
#include "rns-transport/actor/persistence/save.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/persistence/announces.hpp"
#include "rns-transport/actor/persistence/error.hpp"
#include "rns-transport/actor/persistence/load.hpp"
#include "rns-transport/actor/persistence/paths.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/persistence/reference.hpp"
#include "rns-transport/actor/persistence/tunnels.hpp"
#include "rns-transport/actor/rpc/rpc.hpp"

namespace rns::transport::persistence_save_test {
namespace {

namespace fs = std::filesystem;
using testing::hash16;
using testing::hash32;
using testing::kStart;

// The files written directly into the storage directory. The blackhole directory is checked
// separately, since its files depend on the transport identity.
const std::vector<std::string> kRoutingFiles = {kPathTableFileName, kDestinationTableFileName,
                                                kBlackholeTableFileName,  kAnnounceCacheFileName,
                                                kTunnelTableFileName,     kTunnelsFileName};

// Returns the permission bits alone, without the file type. `st` starts zeroed, so a failed `stat`
// gives 0 besides the reported failure.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class SaveTest : public testing::ActorTest {
 protected:
  SaveTest() {
    state.storage_dir = storage.path();
    // Without an identity hash the save would skip the Python blackhole files, whose modes are
    // checked below.
    state.transport_identity_hash = hash16(0x7E);
    add(3);  // "if3"
  }

  // A path on "if3" with `blobs` random blobs, learned from the announce `hash32(fill)`.
  void add_routing_state(uint8_t fill, size_t blobs) {
    PathEntry& path = add_path(hash16(fill), 3, 2, hash16(0x42), hash32(fill));
    // The first byte of a blob is its index, so the first saved blob shows how many older ones
    // were left out.
    for (size_t i = 0; i < blobs; ++i) path.random_blobs.push_back(RandomBlob{static_cast<uint8_t>(i)});
    TunnelEntry tunnel;
    tunnel.interface_id = 3;
    tunnel.expires = kStart + 3600;
    tunnel.paths[hash16(0x60)] = TunnelPath{hash16(0x60), {}, kStart, kStart + 600, std::nullopt, hash32(0x61), 1};
    state.tunnel_table[hash32(0x70)] = tunnel;
    state.blackhole_table[hash16(0xB0)] = BlackholeEntry{kStart, std::nullopt, BlackholeReason::Manual, "noisy", {}};
  }

  // A missing or unreadable file gives an empty list, just as an empty table does.
  std::vector<PersistedPathEntry> saved_paths() {
    auto table = read_path_table_file(storage / kPathTableFileName);
    return table && *table ? (*table)->entries : std::vector<PersistedPathEntry>{};
  }

  // Compares the beginning only, because an I/O error ends in text from the system.
  bool logged(base::log::Level level, std::string_view prefix) const {
    for (const auto& record : logs.records()) {
      if (record.level == level && record.message.starts_with(prefix)) return true;
    }
    return false;
  }

  // Constructed before the constructor body runs, which is why `storage.path()` can be used there.
  base::TempDir storage{"persistence_save_test"};
};

TEST_F(SaveTest, EveryRoutingFileIsWrittenOwnerOnlyWithTheLast32Blobs) {
  // 40 blobs exceed the limit of 32, while the second path with 5 stays below it and must keep all
  // of them.
  add_routing_state(0x10, 40);
  add_path(hash16(0x11), 3).random_blobs.assign(5, RandomBlob{});
  state.routing_state_dirty = true;
  save_routing_state_sync(state);

  for (const std::string& name : kRoutingFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(storage / name), 0600u);
  }
  EXPECT_EQ(mode_of(storage / kBlackholeDirName), 0700u);
  EXPECT_EQ(mode_of(storage / kBlackholeDirName / kLocalBlackholeFileName), 0600u);
  EXPECT_FALSE(state.routing_state_dirty);
  for (const PersistedPathEntry& entry : saved_paths()) {
    const bool long_list = entry.destination_hash == base::ByteVec(16, 0x10);
    ASSERT_EQ(entry.random_blobs.size(), long_list ? 32u : 5u);
    if (long_list) {
      // 40 - 32 = 8, so blobs 0 to 7 are dropped and the list begins with blob 8.
      EXPECT_EQ(entry.random_blobs.front()[0], 8) << "the oldest eight are left out";
    }
  }
  EXPECT_EQ(logs.count("saved path table (2 entries)"), 1u);
  EXPECT_EQ(logs.count("flushed routing state"), 1u);
}

TEST_F(SaveTest, AFailedFileLeavesTheOthersWrittenAndTheStateDirtyForTheNextInterval) {
  add_routing_state(0x10, 1);
  // A directory under the file's name makes writing this one file fail without affecting the
  // others.
  fs::create_directory(storage / kPathTableFileName);

  state.routing_state_dirty = true;
  schedule_routing_state_save(state);  // no runner: the job runs at once
  EXPECT_TRUE(logged(base::log::Level::warn, "failed to save path table: I/O error: "));
  // The closing message appears in spite of the failure, so its count gives the number of saves
  // that ran, and the checks below rely on that.
  EXPECT_EQ(logs.count("flushed routing state"), 1u);
  for (const std::string& name : kRoutingFiles) {
    if (name != kPathTableFileName) {
      EXPECT_TRUE(fs::is_regular_file(storage / name)) << name;
    }
  }
  EXPECT_FALSE(state.routing_save_in_flight->load());

  // This pass turns the failure flag into a dirty state, but too little time has passed for
  // another save, so the count of flushes stays at 1.
  run_maintenance_pass(state);
  EXPECT_TRUE(state.routing_state_dirty) << "the failed save is asked for again";
  EXPECT_EQ(logs.count("flushed routing state"), 1u) << "but only once the interval has passed";

  fs::remove(storage / kPathTableFileName);
  // With the obstacle gone and enough time gone by, the next pass must save by itself, without any
  // new change to the tables.
  clock->advance(std::chrono::seconds(301));
  run_maintenance_pass(state);
  EXPECT_EQ(saved_paths().size(), 1u);
  EXPECT_FALSE(state.routing_save_failed->load());
}

// Files are replaced rather than overwritten in place, so a different inode reveals a rewrite even
// when the content is the same.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(SaveTest, ASaveRewritesOnlyTheFilesWhoseTableChanged) {
  add_routing_state(0x10, 1);
  save_routing_state_sync(state);
  std::map<std::string, ino_t> before;
  for (const std::string& name : kRoutingFiles) before[name] = inode_of(storage / name);

  // Nothing changed in between, so this save has to leave all six files alone.
  save_routing_state_sync(state);
  for (const std::string& name : kRoutingFiles) EXPECT_EQ(inode_of(storage / name), before[name]) << name;

  add_path(hash16(0x11), 3);
  // The tunnel table keeps its content and only its mode becomes 0640; that alone must be enough
  // to have it written again as 0600.
  fs::permissions(storage / kTunnelTableFileName, fs::perms::group_read, fs::perm_options::add);
  save_routing_state_sync(state);
  EXPECT_NE(inode_of(storage / kPathTableFileName), before[kPathTableFileName]) << "a new path";
  EXPECT_EQ(saved_paths().size(), 2u);
  EXPECT_NE(inode_of(storage / kTunnelTableFileName), before[kTunnelTableFileName]) << "made private again";
  EXPECT_EQ(mode_of(storage / kTunnelTableFileName), 0600u);
  // The counterpart of the two checks above: neither content nor mode changed, so the file is
  // kept.
  EXPECT_EQ(inode_of(storage / kBlackholeTableFileName), before[kBlackholeTableFileName]);
}

// A file is compared in pieces: a change anywhere, in any piece, or in its length, or a link
// in its place, has it written anew; only the very same private file is left alone.
TEST_F(SaveTest, AFileIsLeftAloneOnlyWhenItHoldsEveryByteAlready) {
  base::ByteVec data(200'000);
  // The term `i / 256` keeps blocks of 256 bytes from being equal. Byte 0 is 0 and byte 256 is
  // 1792 + 1, which is 1 as a byte; without the term both would be 0, and a comparison at a wrong
  // offset could pass unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  const fs::path file = storage / "table.msgpack";
  struct Case {
    const char* name;
    std::function<base::ByteVec(base::ByteVec)> on_disk;
    bool kept;
  };
  const Case cases[] = {
      {"same", [](base::ByteVec d) { return d; }, true},
      {"first byte", [](base::ByteVec d) { d.front() ^= 1; return d; }, false},
      {"a middle piece", [](base::ByteVec d) { d[100'000] ^= 1; return d; }, false},
      {"last byte", [](base::ByteVec d) { d.back() ^= 1; return d; }, false},
      {"shorter", [](base::ByteVec d) { d.pop_back(); return d; }, false},
      {"longer", [](base::ByteVec d) { d.push_back(0); return d; }, false},
      {"empty", [](base::ByteVec) { return base::ByteVec{}; }, false},
  };
  for (const Case& c : cases) {
    // Written privately first, so the mode is right in all cases and the content alone decides
    // whether the file is kept.
    ASSERT_TRUE(base::write_private_file(file, c.on_disk(data)));
    const ino_t before = inode_of(file);
    ASSERT_TRUE(write_routing_file(file, data)) << c.name;
    EXPECT_EQ(inode_of(file) == before, c.kept) << c.name;
    // Whether kept or replaced, the file must end up with the wanted bytes.
    EXPECT_EQ(base::read_file(file).value(), data) << c.name;
  }

  // A link to a private file with the same bytes is replaced, and its target left as it was.
  const fs::path target = storage / "elsewhere";
  ASSERT_TRUE(base::write_private_file(target, data));
  const ino_t target_inode = inode_of(target);
  fs::remove(file);
  fs::create_symlink(target, file);
  ASSERT_TRUE(write_routing_file(file, data));
  // `symlink_status` does not follow links, so this fails if the link is still in place, even
  // though its target is a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(base::read_file(file).value(), data);
  EXPECT_EQ(inode_of(target), target_inode);

  // So is a FIFO, with no wait for a writer that never comes.
  fs::remove(file);
  // Opening a FIFO for reading normally blocks until a writer appears, so a comparison that simply
  // opened it would hang the test here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ASSERT_TRUE(write_routing_file(file, data));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

TEST_F(SaveTest, AnOlderSnapshotNeverReplacesFilesOfANewerOne) {
  // Taken before the path is added, so this copy has the lower generation and an empty path table.
  auto [older_target, older_snapshot] = prepare_routing_save(state);  // no paths yet
  add_routing_state(0x10, 1);
  auto [newer_target, newer_snapshot] = prepare_routing_save(state);

  ASSERT_TRUE(save_routing_state(newer_target, newer_snapshot));
  // Its first step finds the newer generation and stops, which still counts as success. Had it
  // written, the path table would be empty and the next check would fail.
  EXPECT_TRUE(save_routing_state(older_target, older_snapshot)) << "superseded is not a failure";
  EXPECT_EQ(saved_paths().size(), 1u);
}

TEST_F(SaveTest, SyncSaveWaitsForTheBackgroundSaveThenWritesAnyway) {
  add_routing_state(0x10, 1);
  state.routing_save_in_flight->store(true);  // a background save that never ends
  const auto started = clock->now_mono();
  save_routing_state_sync(state);
  // The flag is never cleared, so the save has to use up its whole waiting time before it writes.
  EXPECT_GE(clock->now_mono() - started, std::chrono::seconds(15));
  EXPECT_TRUE(logged(base::log::Level::warn, "in-flight routing-state save did not finish before sync save"));
  EXPECT_EQ(saved_paths().size(), 1u);
}

TEST_F(SaveTest, NothingIsWrittenAsASharedInstanceClient) {
  add_routing_state(0x10, 1);
  state.shared_instance_client = true;
  state.routing_state_dirty = true;
  save_routing_state_sync(state);
  schedule_routing_state_save(state);
  // The directory must be entirely empty, so neither the synchronous nor the scheduled call may
  // create a file or the blackhole directory. Each of them logs the skip once, hence the count of
  // 2.
  EXPECT_TRUE(fs::is_empty(storage.path()));
  EXPECT_FALSE(state.routing_state_dirty);
  EXPECT_EQ(logs.count("skipping routing-state save in shared-instance client mode"), 2u);
}

TEST_F(SaveTest, DroppedPathTableReachesTheDiskOnTheNextPass) {
  add_routing_state(0x10, 1);
  save_routing_state_sync(state);
  // Shows that the path was on disk before, so the empty list at the end comes from the drop.
  ASSERT_EQ(saved_paths().size(), 1u);

  handle_rpc(state, request::DropPathTable{});
  // The clock is not moved after the previous save, so the drop has to bring about a save without
  // waiting for the regular interval.
  run_maintenance_pass(state);
  EXPECT_TRUE(saved_paths().empty());
}

}  // namespace
}  // namespace rns::transport::persistence_save_test
