/*
 * Builds the signed announces on the blocking pool, then hands them one by one to the transport's
 * inbox and adds up the results in an `AnnounceOutcome`. Building needs the `lxmf` lock and
 * sending does not, so the packets are moved out in a plain list between the two stages. A run
 * over all interfaces also asks the voice service for its announce, while a run for one interface
 * stops after the list. A removed security key ends the run before anything is sent.
 */
#include "corvanta-runtime/announce/send.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;

// One built packet waiting to be sent. `label` does not own its text, so it must point at
// something that outlives the entry, such as the string literals used below.
struct PendingAnnounce {
  base::ByteVec packet;
  std::string_view label;
  base::Hash16 destination{};
  bool is_delivery = false;
};

// Sets `propagation_enabled` to true without looking, so it must be called only once the hosting
// flag has been checked.
lxmf::PropagationAnnounceInputs propagation_announce_inputs(const LxmfManager& manager) {
  const auto& config = manager.router.config;
  lxmf::PropagationAnnounceInputs inputs;
  inputs.propagation_destination_hash = manager.propagation_destination_hash;
  inputs.propagation_enabled = true;
  inputs.transfer_limit = config.transfer_limit;
  inputs.sync_limit = config.sync_limit;
  inputs.stamp_cost = config.propagation_stamp_cost;
  inputs.second_cost = config.second_cost;
  return inputs;
}

// Runs on the blocking pool: the `lxmf` lock is held only for the builds, and a crypto save
// that the ratchet rotation asks for is handed to the identity's writer after it is released.
struct OwnAnnounces {
  std::vector<PendingAnnounce> list;
  // When true, `list` is empty: both places that set it return before a packet is added.
  bool key_removed = false;
};

OwnAnnounces build_own_announces(RuntimeState& state) {
  OwnAnnounces built;
  auto& list = built.list;
  std::optional<CryptoStateSnapshot> save;
  std::shared_ptr<CryptoStateWriter> writer;
  // Read before the lock is asked for, so the difference below is the time spent waiting: 1.5 s
  // logs 1500 ms, exactly 1 s logs nothing.
  const auto asked = state.clock->now_mono();
  {
    std::lock_guard lock(state.lxmf.mutex);
    const auto waited = state.clock->now_mono() - asked;
    if (waited > std::chrono::seconds(1)) {
      BASE_LOG(warn, kRuntimeLogTarget, "announce waited on lxmf manager lock",
               {"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()});
    }
    if (!state.lxmf.value) return built;
    auto& manager = *state.lxmf.value;
    // Every announce is signed with the identity's key, the telephony one too.
    if (rns::identity::security_key_removed(manager.identity)) {
      built.key_removed = true;
      return built;
    }
    bool save_asked = false;
    // The callback only raises a flag. The snapshot is taken after the build has returned, still
    // under the lock, so it holds the ratchets as the build left them.
    auto delivery = lxmf::build_delivery_announce(manager.identity, delivery_announce_inputs(state, manager), false,
                                                  [&save_asked] { save_asked = true; }, *state.clock);
    if (delivery) {
      list.push_back({std::move(*delivery), "Identity announced on all interfaces", manager.delivery_destination_hash,
                      true});
    } else if (rns::identity::security_key_removed(manager.identity)) {
      built.key_removed = true;
      return built;
    }
    if (save_asked && manager.crypto_writer) {
      save = snapshot_crypto_state(manager);
      writer = manager.crypto_writer;
    }
    if (state.propagation_hosting_enabled.load(std::memory_order_relaxed)) {
      auto propagation =
          lxmf::build_propagation_announce(manager.identity, propagation_announce_inputs(manager), *state.clock);
      if (propagation) {
        list.push_back({std::move(*propagation), "Propagation node announced on all interfaces",
                        manager.propagation_destination_hash, false});
      }
    }
  }
  // `save` and `writer` are set together, so a snapshot here means there is a writer to take it.
  if (save) writer->queue(state.blocking, std::move(*save));
  return built;
}

// Adds the voice service's announce to a tally that already holds the others. A service that is
// not running adds nothing; otherwise `packets` grows by one and so does either `queued` or
// `failed`.
asio::awaitable<void> queue_telephony_announce(std::shared_ptr<RuntimeState> state, AnnounceOutcome& outcome) {
  auto voice = voice_service_handle(*state);
  if (!voice) {
    BASE_LOG(debug, kRuntimeLogTarget, "LXST telephony announce skipped: voice service is not running");
    co_return;
  }
  outcome.packets += 1;
  const bool accepted = co_await voice->request_announce();
  if (!accepted) {
    outcome.failed += 1;
    const std::string error = "LXST voice service is not accepting commands";
    BASE_LOG(warn, kRuntimeLogTarget, "Failed to queue LXST telephony announce: " + error);
    emit_network_event(*state, "error", "LXST telephony announce failed: " + error, "", "essential");
    co_return;
  }
  outcome.queued += 1;
  BASE_LOG(info, kRuntimeLogTarget, "LXST telephony announce queued");
  emit_network_event(*state, "announce", "LXST telephony announced on all interfaces", "", "detailed");
}

}  // namespace

// Rounds to the nearest millisecond and clamps to the range of the result, since casting a double
// outside it is undefined: 1.5 gives 1500, negative values and NaN give 0, and 2^64 or more gives
// the maximum. The test is written as `!(ms > 0)` because NaN fails every ordered comparison.
uint64_t epoch_millis(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

// The result points into `manager` through `ratchets`, so it must not outlive the manager and
// should be used under the same `lxmf` lock. Without a configured cost, the stamp cost is marked
// disabled and its number is 0.
lxmf::DeliveryAnnounceInputs delivery_announce_inputs(const RuntimeState& state, LxmfManager& manager) {
  const auto cost = manager.router.config.inbound_stamp_cost;
  return lxmf::DeliveryAnnounceInputs{
      .delivery_destination_hash = manager.delivery_destination_hash,
      .display_name = base::ByteVec(manager.display_name.begin(), manager.display_name.end()),
      .stamp_cost_enabled = cost.has_value(),
      .inbound_stamp_cost = cost.value_or(0),
      .capabilities_on = state.announce_corvanta_usage.load(std::memory_order_relaxed),
      .status_text = manager.status_text,
      .ratchets = &manager.ratchet_ring};
}

namespace {

// With two packets built, one refused by the inbox and the voice service accepting, the outcome is
// packets 3, queued 2, failed 1.
asio::awaitable<AnnounceOutcome> send_own_announces(std::shared_ptr<RuntimeState> state, bool require_online,
                                                    std::optional<uint64_t> attached_interface) {
  AnnounceOutcome outcome;
  // Only a definite false stops the run.
  if (require_online && any_interface_online(*state) == false) {
    BASE_LOG(warn, kRuntimeLogTarget, "announce skipped: no interfaces online");
    co_return outcome;
  }
  // The lambda holds its own `shared_ptr`, which keeps the state alive while the job runs on the
  // pool.
  auto build = [state] { return build_own_announces(*state); };
  auto built = co_await base::run_blocking(state->blocking, std::move(build));
  if (built && built->key_removed) {
    BASE_LOG(warn, kRuntimeLogTarget, "announce skipped: security key removed");
    outcome.key_removed = true;
    co_return outcome;
  }
  // A blocking job that returned nothing counts as an empty list, not as an early exit, so the
  // telephony announce can still be asked for.
  std::vector<PendingAnnounce> list = built ? std::move(built->list) : std::vector<PendingAnnounce>();

  auto inbox = running_transport_inbox(*state);
  // Set before the inbox is checked: with no running transport, two built packets are reported as
  // packets 2, queued 0, failed 0.
  outcome.packets = list.size();
  if (!inbox) co_return outcome;

  for (auto& entry : list) {
    rt::OutboundPacket packet{base::Bytes(std::move(entry.packet)), entry.destination};
    rt::TransportCommand command = attached_interface
                                       ? rt::TransportCommand(rt::cmd::OutboundAttached{std::move(packet), *attached_interface})
                                       : rt::TransportCommand(rt::cmd::Outbound{std::move(packet)});
    // A refused packet is counted and the loop goes on, so one failure does not hold back the
    // rest.
    auto sent = co_await inbox->send(std::move(command));
    if (!sent) {
      outcome.failed += 1;
      const std::string error = sent.error().message();
      BASE_LOG(warn, kRuntimeLogTarget, "Failed to send announce: " + error);
      emit_network_event(*state, "error", "Announce failed: " + error, "", "essential");
      continue;
    }
    outcome.queued += 1;
    // A send on one interface is logged but emits no network event and leaves
    // `last_delivery_announce_ms` alone, which thus records only announces sent on all interfaces.
    if (attached_interface) {
      BASE_LOG(info, kRuntimeLogTarget, "announce sent", {"dest", base::to_hex(entry.destination)},
               {"interface_id", *attached_interface});
      continue;
    }
    if (entry.is_delivery) {
      state->last_delivery_announce_ms.store(epoch_millis(state->clock->now_timestamp()), std::memory_order_relaxed);
    }
    BASE_LOG(info, kRuntimeLogTarget, "announce sent", {"dest", base::to_hex(entry.destination)});
    emit_network_event(*state, "announce", entry.label, "", "detailed");
  }
  // Lets go of the inbox before the voice service is awaited, so the handle is not held through
  // that wait.
  inbox.reset();
  if (attached_interface) co_return outcome;
  co_await queue_telephony_announce(state, outcome);
  co_return outcome;
}

}  // namespace

asio::awaitable<AnnounceOutcome> send_announces(std::shared_ptr<RuntimeState> state, bool require_online) {
  auto sending = send_own_announces(std::move(state), require_online, std::nullopt);
  co_return co_await std::move(sending);
}

// Skips the online check, so the packets are handed over whatever the interfaces' reported state.
asio::awaitable<AnnounceOutcome> send_announces_on(std::shared_ptr<RuntimeState> state, uint64_t interface_id) {
  auto sending = send_own_announces(std::move(state), false, interface_id);
  co_return co_await std::move(sending);
}

}  // namespace corvanta::runtime
