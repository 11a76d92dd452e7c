#pragma once
// The announce cache as the actor keeps it without touching the disk. An accepted announce
// joins the next batch of cache files; the batch goes to the blocking pool after the command
// (or tick), one at a time, and while its files are being written their bytes are served from
// memory. Older announces are read on the pool: the bytes come back as a CachedAnnounceLoaded
// command, and whatever waited for them continues then.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/events.hpp"

namespace rns::transport {

struct TransportState;

// Queued cache files beyond this are not written: the pool is not keeping up.
inline constexpr size_t kMaxQueuedAnnounceFiles = 4096;
// Reads on the pool at once; callers beyond it wait their turn, up to a bound on all callers
// waiting for reads (what a peer's requests can pile up).
inline constexpr size_t kMaxCachedAnnounceReads = 64;
inline constexpr size_t kMaxCachedAnnounceWaiting = 8192;

// One cache file to write.
struct AnnounceCacheFile {
  Hash32 packet_hash{};
  base::Bytes raw;
  std::optional<std::string> interface_name;
};

// What runs on the actor once a read has come back: with the raw announce, or without when
// there was no readable file.
using CachedAnnounceReader = std::function<void(TransportState&, const std::optional<base::Bytes>&)>;

// Owned by the actor, apart from the in-flight guard it shares with the batch being written.
struct AnnounceCache {
  // The raw announces whose files are queued or being written.
  std::unordered_map<Hash32, base::Bytes, base::ArrayHash> in_memory;
  std::vector<AnnounceCacheFile> queued;  // the next batch
  std::vector<Hash32> writing;            // the batch on the pool
  std::shared_ptr<std::atomic<bool>> write_in_flight = std::make_shared<std::atomic<bool>>(false);
  // Reads on the pool, by packet hash, and who waits for each.
  std::unordered_map<Hash32, std::vector<CachedAnnounceReader>, base::ArrayHash> reads;
  // Callers whose read has not started yet, oldest first.
  std::deque<std::pair<Hash32, CachedAnnounceReader>> waiting;
  size_t readers = 0;  // callers in `reads` and `waiting`
};

// Puts an accepted announce, received on `interface_id`, in the announce cache; nothing
// without a storage folder or as a shared-instance client. The first announce of a packet
// hash stays.
void cache_announce(TransportState& state, const Hash32& packet_hash, const base::Bytes& raw, uint64_t interface_id);

// Hands the queued cache files to the blocking pool as one batch, unless the previous batch is
// still being written; forgets the bytes of a batch once it is written. Starts the reads that
// wait for room.
void flush_announce_cache(TransportState& state);

// The same when the actor stops: the queued files go even while a batch is being written.
void flush_announce_cache_at_exit(TransportState& state);

// The cached announce with `packet_hash` when memory holds it.
std::optional<base::Bytes> cached_announce_in_memory(const TransportState& state, const Hash32& packet_hash);

// Runs `then` with the cached announce of `packet_hash`: at once when memory holds it, later
// on the actor when the blocking pool has read its file (a read over the limit of reads in
// flight, or without room in the inbox for its answer, waits its turn), and at once without it
// when there is no storage folder or too many callers already wait.
void with_cached_announce(TransportState& state, const Hash32& packet_hash, CachedAnnounceReader then);

// Hands a read's answer to everyone waiting for it (the CachedAnnounceLoaded command).
void finish_cached_announce_read(TransportState& state, const Hash32& packet_hash,
                                 const std::optional<base::Bytes>& raw);

// A batch of cache files in `dir`, written on the blocking pool with one directory sync.
struct AnnounceCacheBatch {
  std::filesystem::path dir;
  std::vector<AnnounceCacheFile> files;
  std::shared_ptr<std::atomic<bool>> guard;  // cleared when the batch is written
};

// Writes the batch; runs on the blocking pool.
void write_announce_cache_batch(AnnounceCacheBatch batch);

}  // namespace rns::transport
