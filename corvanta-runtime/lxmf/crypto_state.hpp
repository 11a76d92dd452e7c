#pragma once
// The identity's crypto state and the router's tables on disk: the delivery ratchet ring, one
// file per received peer ratchet, the known-identity blob and the router-state files. A later
// start-up reads them back.
//
// Each identity has one writer. A save copies what it writes under the manager lock (a
// snapshot, numbered in request order) and the writer lands the snapshots in that order: a
// snapshot never overwrites the files of a later one.
//
//   save_crypto_state(manager);                              // now, on this thread
//   queue_crypto_state_save(manager, state.blocking);        // later, on the blocking pool
//
// Known-identity blob: 80-byte records, destination hash (16) | public key (64), no header.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "lxmf-core/router_state.hpp"
#include "rns-identity/ratchet.hpp"

namespace corvanta::runtime {

inline constexpr size_t kKnownIdentityRecordLength = 80;

// app_dir/identities/<identity>/ratchets.
std::filesystem::path identity_ratchets_dir(const LxmfManager& manager);
// The known-identity blob; keys that are not 32 hex digits are left out.
base::ByteVec pack_known_identities(const KnownIdentities& known);
// Reads the blob back: a later record for a key replaces an earlier one, a short tail is ignored.
KnownIdentities unpack_known_identities(base::ByteSpan blob);

// What one save writes, copied under the manager lock.
struct CryptoStateSnapshot {
  struct CryptoFiles {
    rns::identity::RatchetRing ring;
    rns::crypto::Signature ring_signature{};
    ReceivedRatchets received_ratchets;
    base::ByteVec known_identities;
  };
  // What announces taught since the last save: the changed peer ratchets and, when a key was
  // added or changed, the whole known-identity blob.
  struct LearntFiles {
    ReceivedRatchets changed_ratchets;
    std::optional<base::ByteVec> known_identities;
  };
  uint64_t sequence = 0;
  std::filesystem::path ratchets_dir;
  std::filesystem::path lxmf_dir;
  std::optional<CryptoFiles> crypto;  // absent for a save of the router tables alone
  std::optional<LearntFiles> learnt;
  std::optional<lxmf::RouterState> router;  // absent for a save of learnt files alone
};

// The one writer of an identity's files.
class CryptoStateWriter : public std::enable_shared_from_this<CryptoStateWriter> {
 public:
  CryptoStateWriter() = default;
  CryptoStateWriter(const CryptoStateWriter&) = delete;
  CryptoStateWriter& operator=(const CryptoStateWriter&) = delete;

  // Numbers the next snapshot; call it under the manager lock.
  uint64_t next_sequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Writes the snapshot's files now, skipping each file a later snapshot already wrote.
  // Failures are logged.
  void write(const CryptoStateSnapshot& snapshot);
  // Writes the snapshot on `pool`, after every snapshot queued before it.
  void queue(base::BlockingPool& pool, CryptoStateSnapshot snapshot);

 private:
  void drain();

  std::atomic<uint64_t> sequence_{0};
  void write_crypto(const CryptoStateSnapshot& snapshot);
  void write_learnt(const CryptoStateSnapshot& snapshot);

  std::mutex write_mutex_;         // held for the whole of one write
  uint64_t crypto_written_ = 0;    // guarded by write_mutex_
  uint64_t router_written_ = 0;    // guarded by write_mutex_
  uint64_t known_written_ = 0;     // guarded by write_mutex_
  // Peer ratchets a learnt save wrote after the last whole save, by destination.
  std::map<std::string, uint64_t> ratchet_written_;  // guarded by write_mutex_
  std::mutex queue_mutex_;
  std::deque<CryptoStateSnapshot> queued_;  // guarded by queue_mutex_
  bool draining_ = false;                   // guarded by queue_mutex_
};

// The writer of the identity whose directory is `identity_dir`: the same one for as long as
// anyone holds it, so managers of one identity in turn share it.
std::shared_ptr<CryptoStateWriter> crypto_state_writer_for(const std::filesystem::path& identity_dir);

// Everything save_crypto_state writes, numbered by the manager's writer.
CryptoStateSnapshot snapshot_crypto_state(const LxmfManager& manager);
// The router tables alone.
CryptoStateSnapshot snapshot_router_state(const LxmfManager& manager);
// Learnt files alone, with the router tables when `with_router`.
CryptoStateSnapshot snapshot_learnt_state(const LxmfManager& manager, CryptoStateSnapshot::LearntFiles learnt,
                                          bool with_router);

// Writes the ring, the received ratchets, the known identities and the router-state files
// now. No failure stops the later files; each is logged.
void save_crypto_state(const LxmfManager& manager);
// Writes the router-state files now, stopping at the first failure (logged once).
void save_lxmf_router_state(const LxmfManager& manager);
// The same two saves through the identity's writer on the blocking pool.
void queue_crypto_state_save(const LxmfManager& manager, base::BlockingPool& pool);
void queue_lxmf_router_state_save(const LxmfManager& manager, base::BlockingPool& pool);

}  // namespace corvanta::runtime
