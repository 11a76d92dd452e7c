/*
 * Moves routing state between the actor's memory and its storage directory, and keeps one small
 * file per cached announce packet. A load reads on the blocking pool and sends its tables back
 * through the actor's inbox; stage_persisted_state then merges or stages them on arrival. A save
 * goes the other way: data is gathered on the actor's thread and a job writes it without touching
 * the live state. Saves hold back while routing_state_loading is set, and shared atomic flags keep
 * a scheduled save from starting while one of its kind is still running.
 */
#include "rns-transport/actor/persistence/persistence.hpp"

#include <msgpack.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <iterator>
#include <new>
#include <span>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/persistence/codec.hpp"
#include "rns-transport/actor/persistence/hashlist.hpp"
#include "rns-transport/actor/persistence/load.hpp"

namespace rns::transport {

namespace {

// Also used when nothing is written, in client mode or without a storage directory, so that the
// state does not stay dirty for a save that cannot happen.
void mark_routing_state_saved(TransportState& state) {
  state.routing_state_dirty = false;
  state.last_routing_save_at = now_timestamp(state);
}

PersistenceError io_error(const std::string& text) { return {PersistenceError::Kind::Io, text}; }
PersistenceError deserialize_error(std::string text) { return {PersistenceError::Kind::Deserialize, std::move(text)}; }

std::filesystem::path cached_announce_path(const std::filesystem::path& dir, const Hash32& packet_hash) {
  return dir / base::to_hex(packet_hash);
}

// The file is an array of two: the raw packet as bin, then the interface name or nil. An empty
// packet without a name gives 92 c4 00 c0. Packing can throw, for instance when memory runs out,
// and the catch turns that into a Serialize error.
std::expected<base::ByteVec, PersistenceError> encode_cached_announce(base::ByteSpan raw,
                                                                      const std::optional<std::string>& name) {
  try {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    packer.pack_array(2);
    packer.pack_bin(static_cast<uint32_t>(raw.size()));
    // For an empty packet the bin header with length 0 is already complete, and the data pointer,
    // which may be null, is not passed on.
    if (!raw.empty()) packer.pack_bin_body(reinterpret_cast<const char*>(raw.data()), static_cast<uint32_t>(raw.size()));
    if (name) {
      packer.pack(*name);
    } else {
      packer.pack_nil();
    }
    const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
    return base::ByteVec(data, data + buffer.size());
  } catch (const std::exception&) {
    return std::unexpected(
        PersistenceError{PersistenceError::Kind::Serialize, "error while writing multi-byte MessagePack value"});
  }
}

std::string text_form(const msgpack::object& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::expected<CachedAnnounce, PersistenceError> decode_cached_announce(base::ByteSpan data) {
  // `root` and the values under it are views into `decoded`, which must stay alive until the
  // packet and the name have been copied into the result.
  auto decoded = base::DecodedValue::parse(data);
  if (!decoded) return std::unexpected(deserialize_error(decoded.error().message()));
  const msgpack::object& root = decoded->root();
  // Elements after the second are ignored; fewer than two is an error.
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 2) {
    return std::unexpected(deserialize_error("expected cached announce array, got " + text_form(root)));
  }
  const msgpack::object& raw = root.via.array.ptr[0];
  if (raw.type != msgpack::type::BIN) {
    return std::unexpected(deserialize_error("cached announce raw packet was not binary"));
  }
  CachedAnnounce announce;
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.via.bin.ptr);
  announce.raw.assign(bytes, bytes + raw.via.bin.size);
  const msgpack::object& name = root.via.array.ptr[1];
  // The name is optional in effect: nil, another type or text that cannot be read leaves it empty,
  // and the packet is still returned. Only the packet itself is required.
  if (name.type == msgpack::type::STR) {
    if (auto text = base::read_text(name)) announce.interface_name = std::move(*text);
  }
  return announce;
}

// The 32 bytes a cache file name stands for, when it is 64 hex digits.
std::optional<Hash32> packet_hash_of_file_name(const std::string& name) {
  // Undoes the naming of cached_announce_path. A file with any other name has no hash to compare,
  // so the sweep judges it by age alone.
  if (name.size() != 64) return std::nullopt;
  std::optional<base::ByteVec> bytes = base::from_hex(name);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash32 hash;
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

// Creates "cache" and "announces" (whatever `dir` names) owner-only; their parents as usual.
std::expected<void, PersistenceError> make_owner_only_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // For S/cache/announces this creates S and its parents. The return value is false for a
  // directory that was already there, so only `ec` tells of a failure.
  std::filesystem::create_directories(dir.parent_path().parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  // Outer directory first, since mkdir creates a single level. One that exists is accepted and
  // keeps the mode it has; 0700 applies only to new ones.
  for (const std::filesystem::path& level : {dir.parent_path(), dir}) {
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(std::strerror(errno)));
  }
  return {};
}

// Whether a cache file may go: unreferenced and at least `min_age` old (future dates stay).
bool is_stale_cache_file(const std::filesystem::directory_entry& entry, const CacheSweepJob& job,
                         std::filesystem::file_time_type now) {
  if (auto hash = packet_hash_of_file_name(entry.path().filename().string())) {
    // A referenced packet stays however old its file is, so this comes before the age check.
    if (job.keep_hashes.contains(*hash)) return false;
  }
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(entry.path(), ec);
  // A file whose time cannot be read is kept, as its age is unknown.
  if (ec || modified > now) return false;
  // The limit is inclusive: with a min_age of 60 seconds, a file exactly 60 seconds old goes and
  // one of 59 stays.
  return now - modified >= job.min_age;
}

// `total` counts the regular files seen in one listing, the removed ones among them.
struct SweepPass {
  size_t removed = 0;
  size_t total = 0;
};

SweepPass sweep_once(const std::filesystem::path& dir, const CacheSweepJob& job,
                     std::filesystem::file_time_type now) {
  SweepPass pass;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that is absent or cannot be opened counts as empty.
  if (ec) return pass;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    std::error_code status_ec;
    // The status of the entry itself, not of what a link points to: symbolic links and
    // subdirectories are neither counted nor removed.
    const auto status = entry.symlink_status(status_ec);
    if (status_ec || !std::filesystem::is_regular_file(status)) continue;
    ++pass.total;
    if (!is_stale_cache_file(entry, job, now)) continue;
    std::error_code remove_ec;
    // Counts only files really deleted. The caller repeats while this count is above zero, so
    // counting a file that cannot be removed would keep it looping forever.
    if (std::filesystem::remove(entry.path(), remove_ec)) ++pass.removed;
  }
  return pass;
}

std::string format_elapsed(std::chrono::steady_clock::duration elapsed) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::ostringstream out;
  out << ms << "ms";
  return out.str();
}

}  // namespace

std::filesystem::path cached_announce_dir(const std::filesystem::path& storage_dir) {
  return storage_dir / "cache" / "announces";
}

std::expected<void, PersistenceError> write_cached_announce_file(const std::filesystem::path& dir,
                                                                 const Hash32& packet_hash, base::ByteSpan raw,
                                                                 const std::optional<std::string>& interface_name,
                                                                 base::FileSync sync) {
  const std::filesystem::path path = cached_announce_path(dir, packet_hash);
  std::error_code ec;
  // Looks at the name itself, so even a link to nothing counts as taken. If the status cannot be
  // read, the write goes ahead and reports its own error.
  const auto existing = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(existing)) return {};  // the first file written for a hash stays
  // Only now, so that a packet already cached costs a single status lookup.
  if (auto made = make_owner_only_dirs(dir); !made) return made;
  auto encoded = encode_cached_announce(raw, interface_name);
  if (!encoded) return std::unexpected(encoded.error());
  auto written = base::write_private_file(path, *encoded, sync);
  if (!written) return std::unexpected(io_error(written.error().message()));
  return {};
}

// Three outcomes: an announce, nothing when there is no file, or an error when a file is there but
// cannot be read or decoded.
std::expected<std::optional<CachedAnnounce>, PersistenceError> read_cached_announce_file(
    const std::filesystem::path& dir, const Hash32& packet_hash) {
  const std::filesystem::path path = cached_announce_path(dir, packet_hash);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A status that cannot be read is treated like a missing file, not as an error.
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  // One packet, of at most the local socket's 512 KiB, and the name of its interface.
  constexpr size_t kMaxCachedAnnounceFileSize = 1 << 20;
  auto data = base::read_own_file(path, kMaxCachedAnnounceFileSize);
  if (!data) return std::unexpected(io_error(data.error().message()));
  auto announce = decode_cached_announce(*data);
  if (!announce) return std::unexpected(announce.error());
  return std::optional(std::move(*announce));
}

// Without a runner the job has finished by the time this returns. Callers must therefore set any
// flag the job clears before calling, or the flag would be set after its only reset and stay set.
void run_blocking_job(TransportState& state, std::function<void()> job) {
  if (state.blocking_runner) {
    state.blocking_runner(std::move(job));
  } else {
    job();
  }
}

namespace {

// Collected on the actor's thread so that the job need not refer to `state`. The storage directory
// must be set; both callers of the read check that first.
RoutingLoadRequest persistence_load_request(const TransportState& state) {
  return {*state.storage_dir, now_timestamp(state), state.transport_identity_hash, state.blackhole_sources};
}

// Runs `read` on the blocking pool; what it reads comes back as a RoutingStateLoaded command.
bool persistence_read_on_pool(TransportState& state, PersistedRoutingState (*read)(const RoutingLoadRequest&)) {
  // The place in the inbox is reserved before the read starts, so a finished read has somewhere to
  // deliver its tables. If no place can be had, nothing is read and the result is false.
  auto slot = state.inbox.try_reserve();
  if (!slot) {
    BASE_LOG(warn, kPersistenceTarget, "routing-state load not started", {"err", slot.error().message()});
    return false;
  }
  // The job is held in a std::function, which requires a copyable callable; a shared pointer to
  // the permit meets that.
  auto answer = std::make_shared<base::Permit<TransportCommand>>(std::move(*slot));
  run_blocking_job(state, [request = persistence_load_request(state), answer, read] {
    auto tables = std::make_shared<PersistedRoutingState>(read(request));
    answer->send(cmd::RoutingStateLoaded{request.storage_dir, std::move(tables)});
  });
  return true;
}

void persistence_merge_packet_hashes(TransportState& state, const std::vector<Hash32>& hashes) {
  PacketHashSet& previous = state.packet_hashlist.previous;
  // The stored hashes replace the previous set as a whole. The current set is left alone, so
  // hashes recorded while the load was running are not lost.
  previous.clear();
  for (const Hash32& hash : hashes) {
    // Stops at the capacity in file order: with room for three and five distinct hashes stored,
    // the first three are kept.
    if (previous.size() >= previous.capacity()) break;
    previous.insert(hash);
  }
}

void persistence_merge_blackholes(TransportState& state, std::vector<PersistedBlackholeEntry> entries) {
  for (PersistedBlackholeEntry& entry : entries) {
    auto identity = exact_byte_array<16>(entry.identity_hash);
    // An identity that does not convert to exactly 16 bytes drops its own entry only; the others
    // are still merged.
    if (!identity) continue;
    BlackholeEntry live;
    live.created = entry.created;
    live.ttl = entry.ttl;
    live.reason = entry.reason;
    live.reason_label = std::move(entry.reason_label);
    // A stored entry replaces a live one for the same identity, unlike known destinations, where
    // the live one wins.
    state.blackhole_table.insert_or_assign(*identity, std::move(live));
  }
  live_blackhole_entries(state);
}

}  // namespace

void load_persisted_state(TransportState& state) {
  if (!state.storage_dir) return;
  // Set first: without a blocking runner the read runs at once and only queues its result.
  state.routing_state_loading = true;
  // If the read could not start, no answer will come to clear the flag, and saves would wait for
  // it without end.
  if (!persistence_read_on_pool(state, read_persisted_state)) state.routing_state_loading = false;
}

void stage_persisted_state(TransportState& state, const std::filesystem::path& storage_dir,
                           PersistedRoutingState tables) {
  // The directory may have changed or been unset while the read was running; tables from another
  // directory are dropped whole.
  if (state.storage_dir != storage_dir) return;
  // Saves wait for the stored tables, not for any read that comes back first.
  if (tables.stored_tables) state.routing_state_loading = false;
  if (tables.packet_hashes) persistence_merge_packet_hashes(state, *tables.packet_hashes);
  // Paths, like tunnels below, are only staged here and do not enter the live tables in this step.
  // They are appended, so a second read does not discard what an earlier one staged.
  std::move(tables.paths.begin(), tables.paths.end(), std::back_inserter(state.staged_path_entries));
  if (tables.blackholes) persistence_merge_blackholes(state, std::move(*tables.blackholes));
  merge_python_blackhole_entries(state, std::move(tables.python_blackholes));
  std::move(tables.tunnels.begin(), tables.tunnels.end(), std::back_inserter(state.staged_tunnel_entries));
  for (KnownDestination& known : tables.known_destinations) {
    // Keeps an entry that is already there: what was learned while the load was running is not
    // overwritten by the stored one.
    state.known_destinations.try_emplace(known.destination_hash, std::move(known));
  }
}

std::optional<base::Bytes> load_cached_announce(const std::filesystem::path& storage_dir, const Hash32& packet_hash) {
  auto announce = read_cached_announce_file(cached_announce_dir(storage_dir), packet_hash);
  // A failure and a missing file look the same to the caller; only the failure leaves a trace in
  // the log.
  if (!announce) {
    BASE_LOG(trace, kPersistenceTarget, "failed to load cached announce: " + announce.error().message());
    return std::nullopt;
  }
  if (!*announce) return std::nullopt;
  return base::Bytes(std::move((*announce)->raw));
}

void load_python_blackhole_files(TransportState& state) {
  if (!state.storage_dir || !state.transport_identity_hash) return;
  // Does not set routing_state_loading, so saves are not held back by this read. If the inbox has
  // no room, the read is skipped with a warning.
  persistence_read_on_pool(state, read_python_blackhole_state);
}

void schedule_routing_state_save(TransportState& state) {
  if (state.shared_instance_client) {
    BASE_LOG(trace, kPersistenceTarget, "skipping routing-state save in shared-instance client mode");
    mark_routing_state_saved(state);
    return;
  }
  if (!state.storage_dir) {
    mark_routing_state_saved(state);
    return;
  }
  // This return and the next one leave the state dirty, which is what makes the save come round
  // again at the next interval.
  if (state.routing_save_in_flight->load()) {
    BASE_LOG(trace, kPersistenceTarget, "routing-state save already in flight; retry next interval");
    return;
  }
  if (state.routing_state_loading) {
    // The tables do not hold the stored entries yet: saving now would write over them.
    BASE_LOG(trace, kPersistenceTarget, "routing state still loading; save retried next interval");
    return;
  }
  // Set before the job is handed over: without a runner the job runs inside run_blocking_job and
  // clears the flag there.
  state.routing_save_in_flight->store(true);
  auto [target, snapshot] = prepare_routing_save(state);
  auto job = std::make_shared<RoutingStateSaveJob>(RoutingStateSaveJob{
      std::move(target), std::move(snapshot), state.routing_save_in_flight, state.routing_save_failed});
  // The shared pointer keeps the lambda copyable for std::function. The job is moved out when run,
  // so the lambda is good for one call.
  run_blocking_job(state, [job] { save_routing_state_blocking(std::move(*job)); });
  // Means that the snapshot was handed over, not that it has reached the disk. A write that fails
  // later is reported through routing_save_failed.
  mark_routing_state_saved(state);
}

void save_routing_state_blocking(RoutingStateSaveJob job) {
  // Stored before the guard is released, so a thread that sees the guard cleared also sees whether
  // that save failed.
  if (!save_routing_state(job.target, job.snapshot)) job.failed->store(true);
  job.guard->store(false, std::memory_order_release);
}

void clean_cached_announces(CacheSweepJob job) {
  const auto started = std::chrono::steady_clock::now();
  // Taken once, so each pass measures age from the same moment and no file becomes stale between
  // passes. The steady clock above serves only to time the sweep.
  const auto now = std::filesystem::file_time_type::clock::now();
  const std::filesystem::path dir = cached_announce_dir(job.storage_dir);
  SweepPass sum;
  // Deleting while listing may hide entries from the listing, so list again after a deletion.
  for (;;) {
    const SweepPass pass = sweep_once(dir, job, now);
    sum.removed += pass.removed;
    // The largest listing, not the sum, since survivors are listed again: with 10 files of which 4
    // go, the passes see 10 and then 6, and the log says 4 of 10 instead of 4 of 16.
    sum.total = std::max(sum.total, pass.total);
    if (pass.removed == 0) break;
  }
  if (sum.removed > 0) {
    BASE_LOG(debug, kPersistenceTarget, "cleaned cached announces", {"removed", sum.removed}, {"total", sum.total},
             {"elapsed", format_elapsed(std::chrono::steady_clock::now() - started)});
  }
  job.guard->store(false, std::memory_order_release);
}

void retain_unexpired(TransportState& state) {
  const double now = now_timestamp(state);
  // A path that expires exactly at `now` is kept; it goes once `now` has passed that time.
  state.path_table.erase_if([&](const auto& kv) { return kv.second.expires < now; });
  // Must follow the erase above, as it drops the state of each destination that no longer has a
  // path.
  std::erase_if(state.path_states, [&](const auto& kv) { return !state.path_table.contains(kv.first); });
}

void request_inactivity_saves(TransportState& state) {
  schedule_routing_state_save(state);
  // Checked again because the routing save above returns nothing about why it may have stopped.
  // Writing the hash list during a load could replace the stored one before it has been merged.
  if (state.shared_instance_client || !state.storage_dir || state.routing_state_loading) return;
  // A flag of its own, so a long routing save does not hold up the hash list or the other way
  // round.
  if (state.hashlist_save_in_flight->load()) {
    BASE_LOG(trace, kPersistenceTarget, "hashlist save already in flight; skipping");
    return;
  }
  state.hashlist_save_in_flight->store(true);
  const PacketHashlist& hashes = state.packet_hashlist;
  // Copies both sets, because the live ones can change while the pool is writing.
  HashlistSaveJob job{*state.storage_dir, hashes.current.to_vector(), hashes.previous.to_vector(),
                      hashes.max_entries(), state.hashlist_save_in_flight};
  run_blocking_job(state, [job = std::move(job)]() mutable { save_hashlist_blocking(std::move(job)); });
}

namespace {

// A failed write ends here with a log line; callers are not told and go on to clear their flag.
void write_hashlist_and_log(const std::filesystem::path& storage_dir, std::span<const Hash32> current,
                            std::span<const Hash32> previous) {
  auto written = write_packet_hashlist(storage_dir / kPacketHashlistFileName, current, previous);
  if (written) {
    BASE_LOG(info, kPersistenceTarget, "flushed hashlist", {"entries", current.size() + previous.size()});
  } else {
    BASE_LOG(trace, kPersistenceTarget, "failed to save hashlist: " + written.error().message());
  }
}

}  // namespace

void save_hashlist_blocking(HashlistSaveJob job) {
  write_hashlist_and_log(job.storage_dir, job.current, job.previous);
  // Cleared after a failure too, so that the next period of inactivity can try again.
  job.guard->store(false, std::memory_order_release);
}

// On the actor's thread with nothing else to do: straight from the sets, without copies.
void save_hashlist(TransportState& state) {
  // Routing state goes first and has its own conditions, so it is attempted even when the check
  // below ends the call.
  save_routing_state_sync(state);
  if (state.shared_instance_client || !state.storage_dir || state.routing_state_loading) return;
  const PacketHashlist& hashes = state.packet_hashlist;
  state.hashlist_save_in_flight->store(true);
  // These are views into the live sets. The write is finished before this call returns, and no job
  // keeps the views afterwards.
  write_hashlist_and_log(*state.storage_dir, hashes.current.hashes(), hashes.previous.hashes());
  state.hashlist_save_in_flight->store(false, std::memory_order_release);
}

}  // namespace rns::transport
