/*
 * Saves an identity's ratchet ring, received ratchets, known identities and router state to files.
 * A numbered snapshot is taken from the manager and handed to its writer, which writes it at once
 * on the calling thread or later on a pool worker. Snapshots can therefore reach the disk out of
 * order, so the writer remembers the number last written for each kind of file and skips older
 * data. Writers are shared per directory, because those numbers protect only files written through
 * the same one.
 */
#include "corvanta-runtime/lxmf/crypto_state.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/received_ratchet.hpp"

namespace corvanta::runtime {
namespace {

void create_received_dir(const std::filesystem::path& received_dir) {
  // A failure shows up in the ratchet writes.
  (void)base::create_private_directories(received_dir);
}

std::expected<void, std::string> write_received_ratchet(const std::filesystem::path& received_dir,
                                                       const std::string& key,
                                                       const rns::identity::ReceivedRatchet& ratchet) {
  auto saved = rns::identity::save_received_ratchet(ratchet, received_dir / (key + ".ratchet"));
  if (!saved) return std::unexpected(saved.error().message());
  return {};
}

void write_known_identities(const std::filesystem::path& ratchets_dir, const base::ByteVec& blob) {
  if (auto saved = base::write_private_file(ratchets_dir / "known_identities", blob); !saved) {
    BASE_LOG(warn, kLxmfLogTarget, "Failed to save known identities: " + saved.error().message());
  }
}

void write_router_files(const std::filesystem::path& lxmf_dir, const lxmf::RouterState& router) {
  if (auto saved = lxmf::save_router_state(router, lxmf_dir); !saved) {
    BASE_LOG(warn, kLxmfLogTarget, "Failed to save LXMF router state", {"path", lxmf_dir.string()},
             {"error", saved.error().message()});
  }
}

// The ring's signature over its newest public key (zeros for an empty ring), made locally or
// by the hardware signer; zeros when neither signs.
rns::crypto::Signature sign_ring(const LxmfManager& manager) {
  const rns::crypto::Key32 newest = rns::identity::ratchet_public_key(manager.ratchet_ring).value_or(rns::crypto::Key32{});
  return rns::identity::identity_sign(manager.identity, newest).value_or(rns::crypto::Signature{});
}

CryptoStateSnapshot snapshot_base(const LxmfManager& manager, bool with_router = true) {
  CryptoStateSnapshot snapshot;
  // This number orders snapshots by when they were taken, whatever the order in which they are
  // written.
  snapshot.sequence = manager.crypto_writer->next_sequence();
  snapshot.ratchets_dir = identity_ratchets_dir(manager);
  snapshot.lxmf_dir = manager.lxmf_dir;
  if (with_router) snapshot.router.emplace(lxmf::router_state_to_save(manager.router));
  return snapshot;
}

}  // namespace

std::filesystem::path identity_ratchets_dir(const LxmfManager& manager) {
  return manager.app_dir / "identities" / manager.identity_hash_hex / "ratchets";
}

// Records follow each other with no count or separator: 16 bytes of hash, then the public key. A
// key that is not hex of exactly 16 bytes is left out whole, which keeps the later records
// aligned.
base::ByteVec pack_known_identities(const KnownIdentities& known) {
  base::ByteVec blob;
  blob.reserve(known.size() * kKnownIdentityRecordLength);
  for (const auto& [key, public_key] : known) {
    auto hash = base::from_hex(key);
    if (!hash || hash->size() != 16) continue;
    base::append(blob, *hash);
    base::append(blob, public_key);
  }
  return blob;
}

KnownIdentities unpack_known_identities(base::ByteSpan blob) {
  KnownIdentities known;
  // `at` moves by whole records and never passes the end, so the unsigned subtraction cannot wrap.
  // A shorter remainder is ignored, and of two records with the same hash the later wins.
  for (size_t at = 0; blob.size() - at >= kKnownIdentityRecordLength; at += kKnownIdentityRecordLength) {
    rns::identity::PublicKey key;
    std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(at + 16), key.size(), key.begin());
    known.insert_or_assign(base::to_hex(blob.subspan(at, 16)), key);
  }
  return known;
}

void CryptoStateWriter::write(const CryptoStateSnapshot& snapshot) {
  // A drain on the pool and a direct save may arrive together; the lock keeps their files and the
  // written marks from mixing.
  std::lock_guard lock(write_mutex_);
  if (snapshot.crypto && snapshot.sequence > crypto_written_) write_crypto(snapshot);
  // Compared with the mark of the full save, which covers all peers: learnt snapshot 5 arriving
  // after full snapshot 7 is skipped. A learnt save does not move that mark, as it holds only the
  // changed ratchets.
  if (snapshot.learnt && snapshot.sequence > crypto_written_) write_learnt(snapshot);
  // The router has its own mark, so a router-only snapshot 8 does not keep a crypto snapshot 7
  // from being written.
  if (snapshot.router && snapshot.sequence > router_written_) {
    write_router_files(snapshot.lxmf_dir, *snapshot.router);
    router_written_ = snapshot.sequence;
  }
}

// Runs under write_mutex_. A file that fails to save is logged and the remaining ones are still
// attempted.
void CryptoStateWriter::write_crypto(const CryptoStateSnapshot& snapshot) {
  const auto& files = *snapshot.crypto;
  std::error_code ignored;
  std::filesystem::create_directories(snapshot.ratchets_dir, ignored);
  if (auto saved = rns::identity::save_destination_ratchets(files.ring, snapshot.ratchets_dir / "ring",
                                                            files.ring_signature);
      !saved) {
    BASE_LOG(warn, kLxmfLogTarget, "Failed to save ratchet ring: " + saved.error().message());
  }
  const std::filesystem::path received_dir = snapshot.ratchets_dir / "received";
  create_received_dir(received_dir);
  for (const auto& [key, ratchet] : files.received_ratchets) {
    // A later learnt save already wrote a newer ratchet of this peer.
    if (auto later = ratchet_written_.find(key); later != ratchet_written_.end() && later->second > snapshot.sequence) {
      continue;
    }
    if (auto saved = write_received_ratchet(received_dir, key, ratchet); !saved) {
      BASE_LOG(warn, kLxmfLogTarget, "Failed to save received ratchet " + key + ": " + saved.error());
    }
  }
  // The known identities are one file for all peers, so one mark is enough; a newer learnt save
  // may already have replaced it.
  if (snapshot.sequence > known_written_) {
    write_known_identities(snapshot.ratchets_dir, files.known_identities);
    known_written_ = snapshot.sequence;
  }
  crypto_written_ = snapshot.sequence;
  // Marks up to this number are no longer needed, since crypto_written_ now turns away anything
  // that old. After snapshot 7 a mark of 3 goes, while a mark of 9 stays to protect the newer
  // file.
  std::erase_if(ratchet_written_, [&](const auto& entry) { return entry.second <= snapshot.sequence; });
}

void CryptoStateWriter::write_learnt(const CryptoStateSnapshot& snapshot) {
  const auto& files = *snapshot.learnt;
  const std::filesystem::path received_dir = snapshot.ratchets_dir / "received";
  create_received_dir(received_dir);  // with its parents, which the blob needs too
  for (const auto& [key, ratchet] : files.changed_ratchets) {
    // A peer without a mark starts at 0 here, so its first ratchet gets written.
    uint64_t& written = ratchet_written_[key];
    if (written > snapshot.sequence) continue;
    if (auto saved = write_received_ratchet(received_dir, key, ratchet); !saved) {
      BASE_LOG(warn, kLxmfLogTarget, "Failed to persist received ratchet: " + saved.error(), {"dest", key});
    }
    written = snapshot.sequence;
  }
  if (files.known_identities && snapshot.sequence > known_written_) {
    write_known_identities(snapshot.ratchets_dir, *files.known_identities);
    known_written_ = snapshot.sequence;
  }
}

// At most one drain is posted at a time; snapshots queued meanwhile are left for it, which keeps
// them in order and occupies one worker. The captured shared pointer keeps the writer alive until
// the drain is done.
void CryptoStateWriter::queue(base::BlockingPool& pool, CryptoStateSnapshot snapshot) {
  {
    std::lock_guard lock(queue_mutex_);
    queued_.push_back(std::move(snapshot));
    if (draining_) return;
    draining_ = true;
  }
  asio::post(pool, [self = shared_from_this()] { self->drain(); });
}

void CryptoStateWriter::drain() {
  for (;;) {
    std::optional<CryptoStateSnapshot> next;
    {
      std::lock_guard lock(queue_mutex_);
      if (queued_.empty()) {
        // Cleared under the same lock as the empty check. A snapshot queued at that moment is
        // either seen by this loop or finds the flag down and posts a new drain, so none is left
        // behind.
        draining_ = false;
        return;
      }
      next.emplace(std::move(queued_.front()));
      queued_.pop_front();
    }
    // Written without queue_mutex_, so callers of queue() do not wait for the disk.
    write(*next);
  }
}

// Two writers on one directory would each keep their own marks and could put older data over
// newer. The table holds weak pointers, so a writer goes with its last user and its entry is
// cleared on a later call.
std::shared_ptr<CryptoStateWriter> crypto_state_writer_for(const std::filesystem::path& identity_dir) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<CryptoStateWriter>> writers;  // guarded by mutex
  std::lock_guard lock(mutex);
  std::erase_if(writers, [](const auto& entry) { return entry.second.expired(); });
  // Normalising works on the text alone: "ids/./a" and "ids/a" share a writer, but a relative and
  // an absolute path to the same place do not.
  auto& slot = writers[identity_dir.lexically_normal().string()];
  if (auto writer = slot.lock()) return writer;
  auto writer = std::make_shared<CryptoStateWriter>();
  slot = writer;
  return writer;
}

// The signature is made here, on the calling thread, so that it belongs to the ring as it is in
// this snapshot.
CryptoStateSnapshot snapshot_crypto_state(const LxmfManager& manager) {
  CryptoStateSnapshot snapshot = snapshot_base(manager);
  snapshot.crypto.emplace(CryptoStateSnapshot::CryptoFiles{
      manager.ratchet_ring, sign_ring(manager), manager.received_ratchets,
      pack_known_identities(manager.known_identities)});
  return snapshot;
}

CryptoStateSnapshot snapshot_router_state(const LxmfManager& manager) { return snapshot_base(manager); }

// Carries only what was just learnt, plus the router state if asked, and so avoids signing the
// ring and packing every known identity.
CryptoStateSnapshot snapshot_learnt_state(const LxmfManager& manager, CryptoStateSnapshot::LearntFiles learnt,
                                          bool with_router) {
  CryptoStateSnapshot snapshot = snapshot_base(manager, with_router);
  snapshot.learnt.emplace(std::move(learnt));
  return snapshot;
}

// The files have been attempted when this returns. It may overtake queued work: if snapshot 4 is
// still queued when this writes 5, the drain later finds 4 outdated and skips it.
void save_crypto_state(const LxmfManager& manager) { manager.crypto_writer->write(snapshot_crypto_state(manager)); }

void save_lxmf_router_state(const LxmfManager& manager) {
  manager.crypto_writer->write(snapshot_router_state(manager));
}

// The snapshot is taken before this returns, so only the writing is left to the pool.
void queue_crypto_state_save(const LxmfManager& manager, base::BlockingPool& pool) {
  manager.crypto_writer->queue(pool, snapshot_crypto_state(manager));
}

void queue_lxmf_router_state_save(const LxmfManager& manager, base::BlockingPool& pool) {
  manager.crypto_writer->queue(pool, snapshot_router_state(manager));
}

}  // namespace corvanta::runtime
