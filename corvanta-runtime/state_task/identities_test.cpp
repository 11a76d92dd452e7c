/*
 * Feeds hand-made announces to learn_identities_from_announces over a runtime fixture and checks
 * the files and network events that result. The files are written on a pool after the call
 * returns, so the tests poll for a file before they assert on it. Absence cannot be polled for: a
 * later announce serves as a marker, and once its file shows, an earlier write would have shown
 * too. Deleting files between batches turns "was it written again" into a plain existence check.
 */
#include "corvanta-runtime/state_task/identities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/received_ratchet.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::identities_test {
using namespace corvanta::runtime;
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;
namespace fs = std::filesystem;

// Hash and key are one repeated byte each, so announce(0xa1, 1, 0x10) is easy to recognise on
// disk. With std::nullopt the entry carries no ratchet at all, which is different from a ratchet
// of zero bytes.
rt::AnnounceRpcEntry announce(uint8_t dest, uint8_t key, std::optional<uint8_t> ratchet) {
  rt::AnnounceRpcEntry entry;
  entry.dest_hash.fill(dest);
  entry.public_key.emplace();
  entry.public_key->fill(key);
  if (ratchet) {
    entry.ratchet.emplace();
    entry.ratchet->fill(*ratchet);
  }
  return entry;
}

// 0xa1 becomes "a1" sixteen times over: the key in the unpacked known identities and the stem of
// the ratchet's file name.
std::string hex(uint8_t dest) {
  base::Hash16 hash;
  hash.fill(dest);
  return base::to_hex(hash);
}

// The mask drops the file type bits so that the result compares with plain octal modes. A failed
// stat is recorded as a test failure and yields 0, because the struct starts zeroed.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct Rig {
  harness::RuntimeFixture fx;
  fs::path ratchets;

  // The manager goes in first because its ratchet directory is read through lxmf.value just below.
  // The lock is taken only for that read.
  Rig() {
    fx.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
    enable_network_log(fx.state(), true);
    std::lock_guard lock(fx.state().lxmf.mutex);
    ratchets = identity_ratchets_dir(*fx.state().lxmf.value);
  }
  void learn(std::vector<rt::AnnounceRpcEntry> list, bool seeded) {
    learn_identities_from_announces(fx.state(), list, seeded);
  }
  fs::path ratchet_file(uint8_t dest) const { return ratchets / "received" / (hex(dest) + ".ratchet"); }
  // The ratchet stored for `dest`, once its file holds `value` (the writer runs on the pool).
  bool wait_for_ratchet(uint8_t dest, uint8_t value) {
    // A file that does not load yet counts as "not there", so polling simply goes on. Comparing
    // the first byte is enough because announce() fills the whole ratchet with one value.
    return fx.run_until([&] {
      auto loaded = rns::identity::load_received_ratchet(ratchet_file(dest));
      return loaded && loaded->ratchet[0] == value;
    }, 5s);
  }
  // Takes the message of every network_event so far, whatever its kind, so comparing with a
  // one-element list also proves that nothing else was reported.
  std::vector<std::string> discovered() {
    std::vector<std::string> out;
    for (const auto& event : fx.emitter().named("network_event")) out.push_back(event.payload["message"]);
    return out;
  }
};

TEST(IdentitiesFromAnnounces, NewKeysAndRatchetsReachTheFilesOnceAndInOrder) {
  Rig rig;
  rig.learn({announce(0xa1, 1, 0x10), announce(0xa2, 2, std::nullopt)}, false);
  ASSERT_TRUE(rig.wait_for_ratchet(0xa1, 0x10));
  ASSERT_TRUE(rig.fx.run_until([&] { return fs::exists(rig.ratchets / "known_identities"); }, 5s));
  auto blob = base::read_file(rig.ratchets / "known_identities");
  ASSERT_TRUE(blob);
  const auto known = unpack_known_identities(*blob);
  EXPECT_EQ(known.size(), 2u);
  EXPECT_TRUE(known.contains(hex(0xa2)));
  EXPECT_EQ(mode_of(rig.ratchets / "known_identities"), 0600u);
  EXPECT_EQ(mode_of(rig.ratchets / "received"), 0700u);
  EXPECT_EQ(mode_of(rig.ratchets), 0700u);
  EXPECT_TRUE(rig.discovered().empty()) << "the first batch is learnt silently";

  // The same announces again change nothing, so nothing is written; a new destination after
  // them shows, once its file is there, that the writer has passed that point.
  fs::remove(rig.ratchet_file(0xa1));
  // With both files gone, any rewrite caused by the repeated batch would bring one of them back.
  fs::remove(rig.ratchets / "known_identities");
  rig.learn({announce(0xa1, 1, 0x10), announce(0xa2, 2, std::nullopt)}, true);
  rig.learn({announce(0xa3, 3, 0x30)}, true);
  ASSERT_TRUE(rig.wait_for_ratchet(0xa3, 0x30));
  EXPECT_FALSE(fs::exists(rig.ratchet_file(0xa1)));
  EXPECT_EQ(rig.discovered(), std::vector<std::string>{"New identity discovered: " + hex(0xa3).substr(0, 8) + "..."});

  // A changed ratchet alone leaves the known identities alone.
  ASSERT_TRUE(rig.fx.run_until([&] { return fs::exists(rig.ratchets / "known_identities"); }, 5s));
  // The 0xa3 batch wrote this file as well. It has to be seen before it is removed, or that write
  // could land afterwards and be mistaken for one caused by the ratchet change.
  fs::remove(rig.ratchets / "known_identities");
  rig.learn({announce(0xa1, 1, 0x11)}, true);
  rig.learn({announce(0xa3, 3, 0x31)}, true);
  ASSERT_TRUE(rig.wait_for_ratchet(0xa1, 0x11));
  ASSERT_TRUE(rig.wait_for_ratchet(0xa3, 0x31));
  EXPECT_FALSE(fs::exists(rig.ratchets / "known_identities"));
}

TEST(IdentitiesFromAnnounces, AnOlderWholeSaveNeverUndoesALaterLearntOne) {
  Rig rig;
  CryptoStateSnapshot older;
  std::shared_ptr<CryptoStateWriter> writer;
  {
    // The scope ends before learn(), which takes the same lock. The copied shared_ptr lets the
    // writer be used later without it.
    std::lock_guard lock(rig.fx.state().lxmf.mutex);
    auto& manager = *rig.fx.state().lxmf.value;
    older = snapshot_crypto_state(manager);  // knows nobody yet
    writer = manager.crypto_writer;
  }
  rig.learn({announce(0xb1, 1, 0x40)}, true);
  ASSERT_TRUE(rig.fx.run_until([&] { return fs::exists(rig.ratchets / "known_identities"); }, 5s));
  // Called directly on the test's thread, so the files are read right afterwards without polling.
  writer->write(older);  // lands late, as a save queued behind a slow disk would
  auto blob = base::read_file(rig.ratchets / "known_identities");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(unpack_known_identities(*blob).contains(hex(0xb1)));
  EXPECT_TRUE(fs::exists(rig.ratchets / "ring")) << "its other files are still written";
}

// No ratchet is in the batch, yet the "received" folder must exist with owner-only access next to
// the known identities.
TEST(IdentitiesFromAnnounces, KeysWithoutRatchetsReachAFreshIdentityFolder) {
  Rig rig;
  rig.learn({announce(0xd1, 1, std::nullopt)}, false);
  ASSERT_TRUE(rig.fx.run_until([&] { return fs::exists(rig.ratchets / "known_identities"); }, 5s));
  EXPECT_EQ(mode_of(rig.ratchets / "received"), 0700u);
}

TEST(IdentitiesFromAnnounces, WithoutAManagerNothingIsLearnt) {
  harness::RuntimeFixture fx;
  std::vector<rt::AnnounceRpcEntry> list{announce(0xc1, 1, 0x50)};
  // Passing true for `seeded` rules out the silent first batch as the reason for the missing
  // event.
  learn_identities_from_announces(fx.state(), list, true);
  EXPECT_EQ(fx.emitter().count("network_event"), 0u);
}

}  // namespace
}  // namespace corvanta::runtime::identities_test
