/*
 * Connects a loaded LXMF manager to a running Reticulum instance. start_lxmf registers the
 * delivery destination, whose events a router splits into packets and link events, then sets up
 * the hosted propagation node, applies the stored mode and starts the delivery link manager. Data
 * travels through channels between spawned tasks, which are given the run's shutdown signal. The
 * manager in the `lxmf` slot is used only under its mutex and looked up anew each time the lock is
 * taken, since the slot may have been emptied meanwhile. The instance is published last, once the
 * steps that need it are done.
 */
#include "corvanta-runtime/start/lxmf.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/delivery_events.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/offline_inbox_settings.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/propagation/inbound.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "corvanta-runtime/tick/arrival_wake.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/node_responder.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-runtime/destination_registration.hpp"

namespace corvanta::runtime {
namespace {

using rns::transport::DestinationEvent;
namespace ls = rns::link_service;

// What the propagation steps need from the manager, copied under the lock.
struct PropagationKeys {
  rns::identity::Identity identity;
  base::Hash16 destination{};
  std::filesystem::path store_dir;
};

// Copies what the hosted node needs so that no lock is held while it is set up. Gives nothing when
// there is no manager, or when the identity does not give out its private key and signing key,
// because the node works with a full identity of its own.
std::optional<PropagationKeys> propagation_keys(RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return std::nullopt;
  const auto& manager = *state.lxmf.value;
  const auto private_key = manager.identity.private_key();
  if (!private_key || !manager.identity.signing_key()) return std::nullopt;
  auto copy = rns::identity::identity_from_private_key(*private_key);
  if (!copy) return std::nullopt;
  return PropagationKeys{std::move(*copy), manager.propagation_destination_hash,
                         manager.app_dir / "identities" / manager.identity_hash_hex / "propagation"};
}

void start_hosted_node(const std::shared_ptr<RuntimeState>& state, const rns::runtime::ReticulumInstance& instance,
                       const base::ShutdownSignal& shutdown) {
  auto keys = propagation_keys(*state);
  if (!keys) return;
  // Registration does not look at the hosting switch: the node is set up in either case and the
  // switch is consulted while it runs, so turning it on later needs no new start.
  auto events = rns::runtime::register_destination_with_transport(instance.inbox, keys->destination,
                                                                  "lxmf.propagation", kDeliveryChannelCapacity);
  BASE_LOG(info, kRuntimeLogTarget, "propagation destination registered with transport",
           {"dest", base::to_hex(keys->destination)});

  const lxmf::PropagationNodeConfig config{.storage_limit = kHostedNodeStorageLimit,
                                           .message_expiry = kHostedNodeMessageExpiry,
                                           .max_message_size = kHostedNodeTransferLimit,
                                           .stamp_cost = state->propagation_stamp_cost.load(),
                                           .peering_cost = kHostedNodePeeringCost};
  auto loaded = lxmf::load_propagation_store(config, keys->destination, keys->store_dir, state->clock);
  lxmf::PropagationNode node;
  if (loaded) {
    BASE_LOG(info, kRuntimeLogTarget, "propagation node loaded", {"messages", loaded->messages.size()});
    node = std::move(*loaded);
  } else {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to create propagation node with storage, using in-memory",
             {"error", loaded.error().message()});
    // A store that cannot be loaded does not end the start; the node then works from memory, with
    // the same limits.
    node = lxmf::new_in_memory_propagation_node(config, keys->destination);
  }
  // One node is shared by the state's slot, the request handler and the inbound transfer task, so
  // all three work on the same messages.
  auto shared = std::make_shared<lxmf::SharedPropagationNode>();
  shared->node = std::move(node);
  {
    std::lock_guard lock(state->propagation_node.mutex);
    state->propagation_node.value = shared;
  }

  auto links = ls::LinkManager::create(instance.inbox, std::move(events), keys->identity, "lxmf.propagation",
                                       std::nullopt, state->clock);
  // The handler follows the hosting switch while it runs.
  std::shared_ptr<const std::atomic<bool>> enabled(state, &state->propagation_hosting_enabled);
  // The switch pointer made above shares ownership of the whole state, so the flag cannot go away
  // while the handler holds it.
  lxmf::PropagationRequestHandler handler(shared, links.link_identities, keys->destination, std::move(enabled));
  links.deferred_responder = lxmf::propagation_responder(std::move(handler), state->executor, state->blocking);
  // While not hosting, deposits are refused at the link (left unproven, or cancelled) rather
  // than proven and dropped, so a depositor never records a message that is kept nowhere.
  std::weak_ptr<RuntimeState> weak = state;
  links.inbound_gate = [weak] {
    auto held = weak.lock();
    return held && held->propagation_hosting_enabled.load(std::memory_order_relaxed);
  };
  // The link manager gets the sending ends and the inbound task the receiving ends. They must be
  // attached before the manager is moved into its driver below.
  auto [data_tx, data_rx] = base::channel<ls::ReceivedLinkData>(kPropagationChannelCapacity);
  auto [resource_tx, resource_rx] = base::channel<ls::ReceivedResource>(kPropagationChannelCapacity);
  links.link_data_tx = std::move(data_tx);
  links.resource_tx = std::move(resource_tx);
  base::spawn(state->executor,
              process_inbound_propagation(shutdown, kPropagationTransferLimit, std::move(data_rx),
                                          std::move(resource_rx), state, shared),
              "inbound propagation transfers");
  base::spawn(state->executor, drive_link_manager(std::move(links), shutdown, state->timers),
              "propagation link manager");
}

// Applies the Offline Inbox mode; the row is read before and written after the manager lock.
asio::awaitable<void> apply_propagation_mode(std::shared_ptr<RuntimeState> state) {
  auto pool = state->db;
  auto read = [pool] { return db::get_active_identity(*pool); };
  auto row = co_await db::run_db_task(state->blocking, read);
  // A failed task and a missing row both become JSON null, so propagation_mode_of still chooses
  // the mode.
  const nlohmann::json identity_row = row && *row ? **row : nlohmann::json(nullptr);
  const auto mode = propagation_mode_of(identity_row);
  // Collected under the lock and persisted after it, because a coroutine must not suspend while it
  // holds the mutex.
  std::vector<PropagationSettingWrite> writes;
  std::optional<std::string> restored;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) co_return;
    auto& manager = *state->lxmf.value;
    const std::string id = manager.identity_hash_hex;
    // Off passes false here and the other modes true. Manual also restores the stored node if the
    // row holds it as text, so Manual can lead to two writes where Off leads to one.
    writes.push_back(set_propagation_enabled(manager, mode.mode != PropagationMode::Off, id));
    if (mode.mode == PropagationMode::Manual && identity_row.is_object()) {
      auto it = identity_row.find("propagation_node");
      if (it != identity_row.end() && it->is_string()) {
        restored = it->get<std::string>();
        if (auto write = set_outbound_propagation_node(manager, *restored, id)) writes.push_back(std::move(*write));
      }
    }
  }
  if (restored) BASE_LOG(info, kRuntimeLogTarget, "restored Manual-mode propagation node from DB", {"node", *restored});
  for (auto& write : writes) co_await persist_propagation_setting(state->blocking, state->db, std::move(write));
}

// The channel the tick drains, filled from `wire` by a relay that wakes the tick.
template <typename T>
base::Receiver<T> waking(const std::shared_ptr<RuntimeState>& state, base::Receiver<T> wire,
                         const base::ShutdownSignal& shutdown, size_t capacity = kDeliveryChannelCapacity) {
  // The relay owns `wire` from here on, so the caller reads from the returned receiver instead.
  // `capacity` bounds the new channel, not the one behind `wire`.
  auto [tx, rx] = base::channel<T>(capacity);
  base::spawn(state->executor, relay_and_wake(std::move(wire), std::move(tx), state->tick_wakeup, shutdown),
              "tick wake relay");
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(rx);
}

// Takes the lock three times: to copy the identity, to attach the channels and to store the task
// handle. The link manager is built and its driver spawned in between without the lock, so each
// time the slot is checked anew.
void start_delivery_link_manager(const std::shared_ptr<RuntimeState>& state,
                                 const rns::runtime::ReticulumInstance& instance,
                                 base::Receiver<DestinationEvent> link_events, const base::ShutdownSignal& shutdown,
                                 InboundChannels& inbound) {
  std::optional<rns::identity::Identity> identity;
  std::optional<rns::identity::SigningKey> signing_key;
  base::Hash16 destination{};
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) return;
    identity = rns::identity::clone_identity(state->lxmf.value->identity);
    signing_key = state->lxmf.value->identity.signing_key();
    destination = state->lxmf.value->delivery_destination_hash;
  }
  auto links = ls::LinkManager::create(instance.inbox, std::move(link_events), *identity, "lxmf.delivery",
                                       std::move(signing_key), state->clock);
  links.max_inbound_resource_size = kMaxPackedMessageLength;
  auto [commands_tx, commands_rx] = base::channel<ls::LinkCommand>(ls::kLinkCommandCapacity);
  auto [data_tx, data_rx] = base::channel<ls::ReceivedLinkData>(kDeliveryChannelCapacity);
  auto [identified_tx, identified_rx] = base::channel<ls::PeerIdentified>(kDeliveryChannelCapacity);
  auto [closed_tx, closed_rx] = base::channel<base::Hash16>(kDeliveryChannelCapacity);
  auto [proven_tx, proven_rx] = base::channel<ls::LinkPacketProven>(kDeliveryChannelCapacity);
  auto [sent_tx, sent_rx] = base::channel<ls::ResourceSent>(kDeliveryChannelCapacity);
  auto [failed_tx, failed_rx] = base::channel<ls::ResourceFailed>(kDeliveryChannelCapacity);
  auto [resource_tx, resource_rx] = base::channel<ls::ReceivedResource>(kDeliveryChannelCapacity);
  // Copied, not moved: the manager gets a second sender below, which feeds the same queue as the
  // link manager.
  links.link_data_tx = data_tx;
  links.resource_tx = std::move(resource_tx);
  links.peer_identified_tx = std::move(identified_tx);
  links.link_closed_tx = std::move(closed_tx);
  links.packet_proof_tx = std::move(proven_tx);
  links.resource_sent_tx = std::move(sent_tx);
  links.resource_failed_tx = std::move(failed_tx);
  // These two receivers go back to the caller through `inbound`; the five event receivers below go
  // to the manager instead, each behind a relay that wakes the tick.
  inbound.link_data = std::move(data_rx);
  inbound.link_resources = std::move(resource_rx);
  {
    std::lock_guard lock(state->lxmf.mutex);
    // The slot was unlocked since the first check. Returning here also destroys the link manager
    // with its senders, and no driver is started.
    if (!state->lxmf.value) return;
    attach_lxmf_manager_channels(*state->lxmf.value,
                                 LxmfManagerChannels{
                                     .link_command_tx = std::move(commands_tx),
                                     .inbound_link_data_tx = std::move(data_tx),
                                     .link_identified_rx = waking(state, std::move(identified_rx), shutdown),
                                     .link_closed_rx = waking(state, std::move(closed_rx), shutdown),
                                     .backchannel_proved_rx = {waking(state, std::move(proven_rx), shutdown),
                                                               waking(state, std::move(sent_rx), shutdown)},
                                     .backchannel_failed_rx = waking(state, std::move(failed_rx), shutdown)});
  }
  base::TaskHandle task = base::spawn(
      state->executor, ls::drive_delivery_link_manager(std::move(links), std::move(commands_rx), shutdown, state->timers),
      "delivery link manager");
  {
    std::lock_guard lock(state->lxmf.mutex);
    // stop_run takes this handle to wait until the peers' links are closed. If the slot is empty
    // by now the handle is not kept, and the driver still has the shutdown signal to end on.
    if (state->lxmf.value) state->lxmf.value->delivery_link_task = std::move(task);
  }
  BASE_LOG(info, kRuntimeLogTarget, "LXMF delivery LinkManager started — accepting link-based messages",
           {"dest", base::to_hex(destination)});
}

}  // namespace

asio::awaitable<std::optional<InboundChannels>> start_lxmf(std::shared_ptr<RuntimeState> state,
                                                          rns::runtime::ReticulumInstance instance,
                                                          base::ShutdownSignal run_shutdown) {
  std::optional<InboundChannels> inbound;
  std::optional<base::Receiver<DestinationEvent>> link_events;
  {
    std::optional<base::Hash16> delivery;
    {
      std::lock_guard lock(state->lxmf.mutex);
      if (state->lxmf.value) {
        auto& manager = *state->lxmf.value;
        lxmf::set_outbound_sender(manager.router, instance.inbox);
        // Copied out so that the registration below can run without the lock; it stays empty when
        // no identity was loaded.
        delivery = manager.delivery_destination_hash;
        // Only a manager without link delivery gets a new wire: it keeps the sending end, and its
        // events arrive through a relay that wakes the tick.
        if (!manager.link_delivery) {
          auto [wire_tx, wire_rx] = base::channel<DestinationEvent>(kDeliveryLinkEventCapacity);
          manager.delivery_link_wire = std::move(wire_tx);
          manager.delivery_link_events = waking(state, std::move(wire_rx), run_shutdown, kDeliveryLinkEventCapacity);
        }
      }
    }
    if (delivery) {
      auto events = rns::runtime::register_destination_with_transport(instance.inbox, *delivery, "lxmf.delivery",
                                                                      kDeliveryPacketCapacity);
      BASE_LOG(info, kRuntimeLogTarget, "LXMF destination registered with transport", {"dest", base::to_hex(*delivery)});
      // The router sorts the destination's events into two queues. Packets go to the caller, while
      // link events wait in theirs until the delivery link manager starts further down.
      auto [packet_tx, packet_rx] = base::channel<DestinationEvent>(kDeliveryChannelCapacity);
      auto [link_tx, link_rx] = base::channel<DestinationEvent>(kDeliveryPacketCapacity);
      base::spawn(state->executor,
                  route_delivery_destination_events(run_shutdown, std::move(events), std::move(link_tx),
                                                    std::move(packet_tx), *delivery),
                  "delivery event router");
      // The two empty members are filled by start_delivery_link_manager; they stay empty if the
      // manager has left the slot before that.
      inbound.emplace(InboundChannels{std::move(packet_rx), std::nullopt, std::nullopt});
      link_events = std::move(link_rx);
    }
  }
  start_hosted_node(state, instance, run_shutdown);
  co_await apply_propagation_mode(state);
  if (link_events && inbound) {
    start_delivery_link_manager(state, instance, std::move(*link_events), run_shutdown, *inbound);
  }
  {
    // The instance moves into the slot where stop_run picks it up. Moving it any earlier would
    // leave the calls above with a moved-from one.
    std::unique_lock lock(state->rns.mutex);
    state->rns.value = std::move(instance);
  }
  BASE_LOG(info, kRuntimeLogTarget, "RNS runtime initialized");
  co_return inbound;
}

}  // namespace corvanta::runtime
