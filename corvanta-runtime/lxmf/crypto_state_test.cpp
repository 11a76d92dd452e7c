/*
 * Exercises saving and loading through real files in a temporary directory: a manager is started,
 * filled and saved, and a second one started on the same directory is compared with it. Further
 * tests make one router file impossible to write, feed the known-identity blob odd keys and a torn
 * tail, and land snapshots out of order. The fixture's managers share one directory and one manual
 * clock, so a difference between two of them comes from the files and not from time passing.
 */
#include "corvanta-runtime/lxmf/crypto_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/ratchet.hpp"

namespace corvanta::runtime::crypto_state_test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so no test sees the files of another.
class CryptoStateTest : public ::testing::Test {
 protected:
  // A second call in the same test reads whatever an earlier save left in the directory. A failed
  // load throws, which ends the test before an empty result can be moved from.
  LxmfManager start() {
    auto manager = load_identity_and_lxmf_state(dir_.path(), std::nullopt, std::nullopt, {}, clock_);
    if (!manager) throw std::runtime_error(manager.error().text);
    return std::move(*manager);
  }
  // Something in every table the files hold.
  void fill(LxmfManager& m) {
    // Each peer gets its own values, so swapped records would show. For i = 2 the stamp cost is 2,
    // recorded at now - 2, the ticket times are now + 200 and now + 100, and the delivery times
    // now - 20 and now - 40.
    const double now = clock_->now_timestamp();
    for (uint8_t i = 1; i <= 3; ++i) {
      const std::string peer = base::to_hex(base::Hash16{i});
      remember_identity(m, peer, rns::identity::identity_generate().public_key(), rns::crypto::Key32{i});
      lxmf::record_outbound_stamp_cost(m.router.outbound_stamp_costs, base::Hash16{i}, i, now - i);
      m.router.available_tickets.push_back({base::Hash16{i, 1}, base::Hash16{i}, now + 100.0 * i, false});
      m.router.issued_tickets.push_back({base::Hash16{i, 2}, base::Hash16{i}, now + 50.0 * i, false});
      m.router.local_deliveries[base::Hash32{i}] = now - 10.0 * i;
      m.router.locally_processed[base::Hash32{i, i}] = now - 20.0 * i;
    }
    // The ring needs at least one key: the reload test dereferences the newest public key.
    rns::identity::rotate_ratchet(m.ratchet_ring, *clock_);
  }
  fs::path lxmf_dir(const LxmfManager& m) const { return m.lxmf_dir; }

  base::TempDir dir_{"lxmf_crypto_state"};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
};

TEST_F(CryptoStateTest, SavedStateComesBackAtTheNextStart) {
  LxmfManager saved = start();
  fill(saved);
  save_crypto_state(saved);

  LxmfManager loaded = start();
  EXPECT_EQ(loaded.identity_hash_hex, saved.identity_hash_hex);
  EXPECT_EQ(loaded.ratchet_ring.ratchets, saved.ratchet_ring.ratchets);
  EXPECT_EQ(loaded.ratchet_ring.last_rotation, saved.ratchet_ring.last_rotation);
  EXPECT_EQ(loaded.received_ratchets, saved.received_ratchets);
  EXPECT_EQ(loaded.known_identities, saved.known_identities);
  EXPECT_EQ(loaded.router.outbound_stamp_costs, saved.router.outbound_stamp_costs);
  EXPECT_EQ(loaded.router.available_tickets, saved.router.available_tickets);
  EXPECT_EQ(loaded.router.issued_tickets, saved.router.issued_tickets);
  EXPECT_EQ(loaded.router.local_deliveries, saved.router.local_deliveries);
  EXPECT_EQ(loaded.router.locally_processed, saved.router.locally_processed);
  // The ring's signature is the identity's over the newest public key.
  auto ring = rns::identity::load_destination_ratchets(identity_ratchets_dir(saved) / "ring", *clock_);
  ASSERT_TRUE(ring);
  const auto newest = *rns::identity::ratchet_public_key(saved.ratchet_ring);
  EXPECT_TRUE(rns::crypto::ed25519_verify(saved.identity.ed25519_public(), newest, ring->signature));
}

// The router files stop at the first one that fails, while the ring and the known identities must
// be written all the same.
TEST_F(CryptoStateTest, FailingStampCostFileStopsTheRouterFilesButNotTheCryptoFiles) {
  LxmfManager m = start();
  fill(m);
  // This first save gives the four later files contents to compare with.
  save_lxmf_router_state(m);
  const std::vector<std::string> later = {"available_tickets", "local_deliveries", "locally_processed",
                                          "issued_tickets"};
  std::vector<base::ByteVec> before;
  for (const auto& name : later) before.push_back(base::read_file(m.lxmf_dir / name).value());
  // A directory under the file's name makes the write of that one file fail, whatever the user's
  // rights.
  fs::remove(m.lxmf_dir / "outbound_stamp_costs");
  fs::create_directory(m.lxmf_dir / "outbound_stamp_costs");
  // Removed so that finding it again below proves the second save wrote it.
  fs::remove(identity_ratchets_dir(m) / "known_identities");

  // Memory now differs from the disk for these three tables, so a file still equal to its old
  // bytes was not written again.
  m.router.available_tickets.clear();
  m.router.local_deliveries.clear();
  m.router.issued_tickets.clear();
  base::log::Capture logs;
  save_crypto_state(m);

  // One log line stands for the whole router save, not one per skipped file.
  EXPECT_EQ(logs.count("Failed to save LXMF router state"), 1u);
  for (size_t i = 0; i < later.size(); ++i) EXPECT_EQ(base::read_file(m.lxmf_dir / later[i]).value(), before[i]) << later[i];
  EXPECT_EQ(base::read_file(identity_ratchets_dir(m) / "known_identities").value(),
            pack_known_identities(m.known_identities));
  auto ring = rns::identity::load_destination_ratchets(identity_ratchets_dir(m) / "ring", *clock_);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->ring.ratchets, m.ratchet_ring.ratchets);
}

TEST(KnownIdentitiesBlob, KeepsOnlyHashKeysAndReadsWholeRecords) {
  rns::identity::PublicKey key{};
  key[0] = 0xAB;
  KnownIdentities known = {{"00112233445566778899aabbccddeeff", key},
                           {"0011", key},
                           {"not hex at all, but 32 chars....", key},
                           {"ffeeddccbbaa99887766554433221100", key}};
  // Two of the four keys are 32 hex digits, so the blob is 2 x 80 = 160 bytes. The third has the
  // right length but is not hex.
  const base::ByteVec blob = pack_known_identities(known);
  ASSERT_EQ(blob.size(), 160u);
  EXPECT_EQ(unpack_known_identities(blob),
            (KnownIdentities{{"00112233445566778899aabbccddeeff", key}, {"ffeeddccbbaa99887766554433221100", key}}));
  EXPECT_TRUE(pack_known_identities({}).empty());
  // A repeated key: the later record wins; a short tail is ignored.
  base::ByteVec twice = blob;
  // Adds a whole record, 16 + 64 bytes, under the hash of the first one, then a single stray byte:
  // 241 bytes in all, or three records and a tail.
  base::append(twice, base::ByteSpan(blob).first(16));
  base::append(twice, rns::identity::PublicKey{7});
  twice.push_back(1);
  EXPECT_EQ(unpack_known_identities(twice).at("00112233445566778899aabbccddeeff"), rns::identity::PublicKey{7});
}

// Two saves in flight: the older snapshot must never be the one left on disk.
TEST_F(CryptoStateTest, OlderSnapshotNeverLandsAfterANewerOne) {
  LxmfManager m = start();
  const fs::path known = identity_ratchets_dir(m) / "known_identities";
  remember_identity(m, base::to_hex(base::Hash16{1}), rns::identity::PublicKey{1}, std::nullopt);
  // The sequence number is given when the snapshot is taken, not when it is written. Writing in
  // the reverse order below must therefore leave the file that holds both peers.
  CryptoStateSnapshot older = snapshot_crypto_state(m);
  remember_identity(m, base::to_hex(base::Hash16{2}), rns::identity::PublicKey{2}, std::nullopt);
  CryptoStateSnapshot newer = snapshot_crypto_state(m);
  m.crypto_writer->write(newer);
  m.crypto_writer->write(older);
  EXPECT_EQ(base::read_file(known).value(), pack_known_identities(m.known_identities));

  // Queued saves land in request order, and a save made now outruns the queue.
  base::BlockingPool pool(4);
  // Queues 21 saves, each with one peer more than the last. At i = 12 a direct save may overtake
  // queued ones, which must then leave the newer file alone.
  for (uint8_t i = 3; i < 24; ++i) {
    remember_identity(m, base::to_hex(base::Hash16{i}), rns::identity::PublicKey{i}, std::nullopt);
    queue_crypto_state_save(m, pool);
    if (i == 12) save_crypto_state(m);
  }
  // The saves run on pool threads, so the file is read only after the join.
  pool.join();
  EXPECT_EQ(base::read_file(known).value(), pack_known_identities(m.known_identities));

  // Another manager of the same identity writes through the same writer.
  LxmfManager again = start();
  // Compares the pointers, so both managers must hold the very same writer. `m` is still alive
  // here and keeps it in being.
  EXPECT_EQ(again.crypto_writer, m.crypto_writer);
}

}  // namespace
}  // namespace corvanta::runtime::crypto_state_test
