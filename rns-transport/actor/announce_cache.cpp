#include "rns-transport/actor/announce_cache.hpp"

#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

namespace {

// Forgets the bytes of the batch on the pool once its files are written: they are read from
// disk from then on. False while it is still being written.
bool retire_written_batch(AnnounceCache& cache) {
  if (cache.writing.empty()) return true;
  if (cache.write_in_flight->load(std::memory_order_acquire)) return false;
  for (const Hash32& hash : cache.writing) cache.in_memory.erase(hash);
  cache.writing.clear();
  return true;
}

// Reads the file on the blocking pool; `then` waits for the answer. False, with `then` left
// as it was, when the read cannot start now.
bool start_read(TransportState& state, const Hash32& packet_hash, CachedAnnounceReader& then) {
  AnnounceCache& cache = state.announce_cache;
  if (auto waiting = cache.reads.find(packet_hash); waiting != cache.reads.end()) {
    waiting->second.push_back(std::move(then));
    return true;
  }
  if (cache.reads.size() >= kMaxCachedAnnounceReads) return false;
  // The answer's slot in the inbox is taken now, so it cannot find the inbox full.
  auto slot = state.inbox.try_reserve();
  if (!slot) return false;
  cache.reads[packet_hash].push_back(std::move(then));
  auto answer = std::make_shared<base::Permit<TransportCommand>>(std::move(*slot));
  run_blocking_job(state, [storage_dir = *state.storage_dir, packet_hash, answer] {
    answer->send(cmd::CachedAnnounceLoaded{packet_hash, load_cached_announce(storage_dir, packet_hash)});
  });
  return true;
}

// Starts waiting reads, oldest first, while there is room; one whose file has since been
// queued for writing again is answered from memory.
void start_waiting_reads(TransportState& state) {
  AnnounceCache& cache = state.announce_cache;
  while (!cache.waiting.empty()) {
    auto& [packet_hash, then] = cache.waiting.front();
    if (auto cached = cached_announce_in_memory(state, packet_hash)) {
      CachedAnnounceReader reader = std::move(then);
      cache.waiting.pop_front();
      --cache.readers;
      reader(state, cached);
      continue;
    }
    if (!start_read(state, packet_hash, then)) return;
    cache.waiting.pop_front();
  }
}

void hand_over_queued_files(TransportState& state, std::shared_ptr<std::atomic<bool>> guard) {
  AnnounceCache& cache = state.announce_cache;
  if (cache.queued.empty() || !state.storage_dir) return;
  for (const AnnounceCacheFile& file : cache.queued) cache.writing.push_back(file.packet_hash);
  guard->store(true, std::memory_order_relaxed);
  AnnounceCacheBatch batch{cached_announce_dir(*state.storage_dir), std::exchange(cache.queued, {}), std::move(guard)};
  run_blocking_job(state, [batch = std::move(batch)]() mutable { write_announce_cache_batch(std::move(batch)); });
}

}  // namespace

void cache_announce(TransportState& state, const Hash32& packet_hash, const base::Bytes& raw, uint64_t interface_id) {
  if (state.shared_instance_client || !state.storage_dir) return;
  AnnounceCache& cache = state.announce_cache;
  if (cache.queued.size() >= kMaxQueuedAnnounceFiles) {
    BASE_LOG(trace, kPersistenceTarget, "announce cache write queue full; announce not cached",
             {"hash", hex(packet_hash)});
    return;
  }
  if (!cache.in_memory.try_emplace(packet_hash, raw).second) return;
  std::optional<std::string> interface_name;
  if (auto it = state.interfaces.find(interface_id); it != state.interfaces.end()) interface_name = it->second.name;
  cache.queued.push_back(AnnounceCacheFile{packet_hash, raw, std::move(interface_name)});
}

void flush_announce_cache(TransportState& state) {
  if (!state.announce_cache.waiting.empty()) start_waiting_reads(state);
  if (!retire_written_batch(state.announce_cache)) return;  // the next batch waits and grows
  // Runs after every command: the guard's shared count is touched only for a batch.
  if (state.announce_cache.queued.empty()) return;
  hand_over_queued_files(state, state.announce_cache.write_in_flight);
}

void flush_announce_cache_at_exit(TransportState& state) {
  retire_written_batch(state.announce_cache);
  hand_over_queued_files(state, std::make_shared<std::atomic<bool>>(false));
}

std::optional<base::Bytes> cached_announce_in_memory(const TransportState& state, const Hash32& packet_hash) {
  auto it = state.announce_cache.in_memory.find(packet_hash);
  if (it == state.announce_cache.in_memory.end()) return std::nullopt;
  return it->second;
}

void with_cached_announce(TransportState& state, const Hash32& packet_hash, CachedAnnounceReader then) {
  if (auto cached = cached_announce_in_memory(state, packet_hash)) {
    then(state, cached);
    return;
  }
  AnnounceCache& cache = state.announce_cache;
  if (!state.storage_dir || cache.readers >= kMaxCachedAnnounceWaiting) {
    then(state, std::nullopt);
    return;
  }
  ++cache.readers;
  // Behind the callers already waiting, so that none is overtaken for ever.
  if (!cache.waiting.empty() || !start_read(state, packet_hash, then)) {
    cache.waiting.emplace_back(packet_hash, std::move(then));
  }
}

void finish_cached_announce_read(TransportState& state, const Hash32& packet_hash,
                                 const std::optional<base::Bytes>& raw) {
  AnnounceCache& cache = state.announce_cache;
  auto node = cache.reads.extract(packet_hash);
  if (!node) return;
  cache.readers -= node.mapped().size();
  // Accepted again while the file was read: memory has it even if the disk had not yet.
  const std::optional<base::Bytes> answer = raw ? raw : cached_announce_in_memory(state, packet_hash);
  for (const CachedAnnounceReader& reader : node.mapped()) reader(state, answer);
  start_waiting_reads(state);
}

void write_announce_cache_batch(AnnounceCacheBatch batch) {
  for (const AnnounceCacheFile& file : batch.files) {
    auto written = write_cached_announce_file(batch.dir, file.packet_hash, file.raw, file.interface_name,
                                              base::FileSync::Deferred);
    if (!written) {
      BASE_LOG(trace, kPersistenceTarget, "failed to write announce cache file: " + written.error().message());
    }
  }
  base::sync_directory(batch.dir);
  batch.guard->store(false, std::memory_order_release);
}

}  // namespace rns::transport
