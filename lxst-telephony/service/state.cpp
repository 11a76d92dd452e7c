/*
 * Builds the telephony state and wires its parts: the link manager holds the sending end of four
 * report channels while the service keeps the receivers, and the core reaches callers' links
 * through a lookup into the manager.
 */
#include "lxst-telephony/service/state.hpp"

#include <utility>

namespace lxst::telephony {

namespace {

// Emplacing replaces any sender the slot already held.
template <typename T>
base::Receiver<T> ts_owner_channel(std::optional<base::Sender<T>>& slot, size_t capacity) {
  auto [tx, rx] = base::channel<T>(capacity);
  slot.emplace(std::move(tx));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

constexpr size_t kEngineInputCapacity = 64;

}  // namespace

// Member order matters: inputs fills sender slots inside links, so links must be built first. The
// identity is passed unmoved because core still clones and hashes it.
TelephonyService::TelephonyService(TelephonyServiceParts parts)
    : clock(parts.clock),
      timers(*parts.timers),
      executor(parts.executor),
      config(parts.config),
      links(rns::link_service::LinkManager::create(parts.transport, std::move(parts.destination_events),
                                                   parts.identity, "lxst.telephony", std::nullopt, parts.clock)),
      inputs{ts_owner_channel(links.link_activated_tx, kEngineInputCapacity),
             ts_owner_channel(links.peer_identified_tx, kEngineInputCapacity),
             ts_owner_channel(links.link_data_tx, kEngineInputCapacity),
             ts_owner_channel(links.link_closed_tx, kEngineInputCapacity)},
      core{rns::identity::clone_identity(parts.identity), parts.transport,
           telephony_destination_hash(parts.identity.hash()), parts.clock.get()},
      commands(std::move(parts.commands)),
      dial_tx(base::channel<DialResult>(1).first),  // replaced below: both ends come from one channel
      dial_rx(base::channel<DialResult>(1).second),
      events(std::move(parts.events)) {
  auto [tx, rx] = base::channel<DialResult>(kDialResultCapacity);
  dial_tx = std::move(tx);
  dial_rx = std::move(rx);
  // Makes the first announce due immediately.
  next_announce = now();
  burst_left = config.announce_burst;
  // Captures this, which stays valid because the service cannot be copied; unknown links give
  // null.
  core.incoming_lookup = [this](const Hash16& link_id) -> rns::link::Link* {
    auto it = links.links.find(link_id);
    return it == links.links.end() ? nullptr : &it->second.link;
  };
}

std::vector<TelephonyEvent> TelephonyService::update_deadline() {
  return update_call_deadline(engine, deadline, core.media, attachments, config.timeouts, now());
}

}  // namespace lxst::telephony
