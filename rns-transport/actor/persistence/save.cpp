/*
 * Copies the routing tables out of the actor's state and writes them to disk, one file after
 * another. The copy is taken together with a generation number, and each file step compares that
 * number with the newest one under a shared lock, so overlapping saves cannot put old data over
 * new. A failed file is logged and remembered, but the remaining files are still tried. The
 * outcome returns to the state as its dirty flag, either directly after a synchronous save or
 * through an atomic failure flag.
 */
#include "rns-transport/actor/persistence/save.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/persistence/announces.hpp"
#include "rns-transport/actor/persistence/blackhole_files.hpp"
#include "rns-transport/actor/persistence/blackholes.hpp"
#include "rns-transport/actor/persistence/paths.hpp"
#include "rns-transport/actor/persistence/reference.hpp"
#include "rns-transport/actor/persistence/tunnels.hpp"

namespace rns::transport {

namespace {

constexpr auto kSaveSyncWait = std::chrono::seconds(15);
constexpr auto kSaveSyncPoll = std::chrono::milliseconds(20);

using SaveFileResult = std::expected<void, PersistenceError>;

// Runs the file steps of one save in order, each under the writers' lock.
class SaveSteps {
 public:
  // Keeps a reference, so the target must outlive the steps.
  explicit SaveSteps(const RoutingSaveTarget& target) : target_(target) {}

  // Writes one file; a failure is logged with `failure` before the error's text.
  void run(const std::string& failure, const std::function<SaveFileResult()>& write,
           const std::string& success = {}) {
    if (superseded_) return;
    // The lock is held through the write but released between files. A newer save can therefore
    // come in after any file, and this one notices at its next step.
    std::lock_guard lock(target_.order->mutex);
    // An equal generation has to pass, because all steps of one save share the same number. With 2
    // recorded, a step of save 2 goes on while a step of save 1 stops.
    if (target_.order->newest_generation > target_.generation) {
      superseded_ = true;  // a newer snapshot already wrote its files
      return;
    }
    // Recorded before writing, so even a failed write keeps older saves from touching files from
    // here on.
    target_.order->newest_generation = target_.generation;
    auto written = write();
    if (!written) {
      failed_ = true;
      BASE_LOG(warn, kPersistenceTarget, failure + written.error().message());
    } else if (!success.empty()) {
      BASE_LOG(debug, kPersistenceTarget, success);
    }
  }

  bool failed() const { return failed_; }

 private:
  const RoutingSaveTarget& target_;
  bool superseded_ = false;
  bool failed_ = false;
};

std::string save_count_text(const char* table, size_t count) {
  return std::string("saved ") + table + " (" + std::to_string(count) + " entries)";
}

void save_wait_for_background(const TransportState& state) {
  // Uses the monotonic clock, so a change of the wall clock neither shortens nor stretches the
  // wait.
  const auto deadline = state.clock->now_mono() + kSaveSyncWait;
  while (state.routing_save_in_flight->load(std::memory_order_acquire)) {
    if (state.clock->now_mono() >= deadline) {
      BASE_LOG(warn, kPersistenceTarget, "in-flight routing-state save did not finish before sync save");
      // Giving up does not stop the caller, which saves anyway; the lock and the generations in
      // `SaveSteps` keep the two saves in order.
      return;
    }
    state.clock->sleep_for(kSaveSyncPoll);
  }
}

}  // namespace

RoutingSnapshot collect_routing_snapshot(const TransportState& state) {
  RoutingSnapshot snapshot;
  snapshot.paths.reserve(state.path_table.size());
  for (const auto& [destination, path] : state.path_table) snapshot.paths.emplace(destination, path);
  snapshot.tunnels.reserve(state.tunnel_table.size());
  snapshot.tunnels.insert(state.tunnel_table.begin(), state.tunnel_table.end());
  snapshot.blackholes.insert(state.blackhole_table.begin(), state.blackhole_table.end());
  snapshot.known_destinations.reserve(state.known_destinations.size());
  for (const auto& [destination, known] : state.known_destinations) snapshot.known_destinations.push_back(known);
  // Only the names are copied from the interfaces: the reference files need them to turn an
  // interface id into a hash.
  for (const auto& [id, handle] : state.interfaces) snapshot.interface_names.emplace(id, handle.name);
  snapshot.transport_identity_hash = state.transport_identity_hash;
  return snapshot;
}

bool save_routing_state(const RoutingSaveTarget& target, const RoutingSnapshot& snapshot) {
  const std::filesystem::path& dir = target.storage_dir;
  // The builders run inside the lambdas, so a superseded save does not encode its remaining
  // tables. `run` calls each lambda before it returns, which keeps the captures by reference
  // valid.
  SaveSteps steps(target);
  steps.run("failed to save path table: ",
            [&] { return write_path_table_file_from(dir / kPathTableFileName, snapshot); },
            save_count_text("path table", snapshot.paths.size()));
  steps.run("failed to save Python destination_table: ", [&] {
    return write_msgpack_value_file(dir / kDestinationTableFileName, build_destination_table(snapshot));
  });
  steps.run("failed to save blackhole table: ",
            [&] { return write_blackhole_table_file(dir / kBlackholeTableFileName, build_blackhole_table(snapshot)); },
            save_count_text("blackhole table", snapshot.blackholes.size()));
  // These files are written for a particular transport identity and are left out while there is
  // none.
  if (snapshot.transport_identity_hash) {
    steps.run("failed to save Python blackhole files: ", [&] {
      return save_python_blackhole_files(dir, snapshot.blackholes, *snapshot.transport_identity_hash);
    });
  }
  steps.run("failed to save announce cache: ",
            [&] { return write_announce_cache_file_from(dir / kAnnounceCacheFileName, snapshot); },
            save_count_text("announce cache", snapshot.known_destinations.size()));
  steps.run("failed to save tunnel table: ",
            [&] { return write_tunnel_table_file(dir / kTunnelTableFileName, build_tunnel_table(snapshot)); },
            save_count_text("tunnel table", snapshot.tunnels.size()));
  steps.run("failed to save Python tunnels table: ",
            [&] { return write_msgpack_value_file(dir / kTunnelsFileName, build_tunnels_table(snapshot)); });
  // Logged at the end whether or not steps failed; the warnings above it tell which files did.
  BASE_LOG(debug, kPersistenceTarget, "flushed routing state", {"paths", uint64_t{snapshot.paths.size()}},
           {"announces", uint64_t{snapshot.known_destinations.size()}}, {"tunnels", uint64_t{snapshot.tunnels.size()}},
           {"blackhole", uint64_t{snapshot.blackholes.size()}});
  return !steps.failed();
}

std::pair<RoutingSaveTarget, RoutingSnapshot> prepare_routing_save(TransportState& state) {
  // `storage_dir` must be set, so callers check it first. The number is raised in the same call
  // that copies the tables, which makes a higher generation mean a later copy.
  RoutingSaveTarget target{*state.storage_dir, state.routing_save_order, ++state.routing_save_generation};
  return {std::move(target), collect_routing_snapshot(state)};
}

void save_routing_state_sync(TransportState& state) {
  bool failed = false;
  if (state.shared_instance_client) {
    BASE_LOG(trace, kPersistenceTarget, "skipping routing-state save in shared-instance client mode");
  } else if (state.routing_state_loading) {
    // Stopping before the stored tables came in: the files on disk are still the fuller state.
    BASE_LOG(debug, kPersistenceTarget, "routing state still loading; files left as they are");
    // The early return leaves the dirty flag as it was, unlike the other branches, which overwrite
    // it below.
    state.last_routing_save_at = now_timestamp(state);
    return;
  } else {
    save_wait_for_background(state);
    if (state.storage_dir) {
      // Prepared after the wait, so the snapshot includes changes made up to now and outranks the
      // background save.
      auto [target, snapshot] = prepare_routing_save(state);
      failed = !save_routing_state(target, snapshot);
    }
  }
  // Without a failure the flag is cleared, also for a shared-instance client and when there is no
  // storage directory, so neither keeps asking for a save.
  state.routing_state_dirty = failed;
  state.last_routing_save_at = now_timestamp(state);
}

void note_failed_routing_save(TransportState& state) {
  // Reading and clearing in one atomic step uses up each failure once, and a failure reported by a
  // save ending at the same moment is not lost.
  if (state.routing_save_failed->exchange(false)) state.routing_state_dirty = true;
}

}  // namespace rns::transport
