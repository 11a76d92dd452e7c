#include "corvanta-commands/commands/ble/relays.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/ble/contexts.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/handlers.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::commands {
namespace {

using StatePtr = std::shared_ptr<runtime::RuntimeState>;
namespace ev = rns::iface::ble::peer::peer_event;

// Forwards every message of `source` through `emit` until the source closes; `lagged` hears of
// messages lost to a slow relay.
template <typename T, typename Emit, typename Lagged>
asio::awaitable<void> forward_ble_messages(base::BroadcastReceiver<T> source, base::ShutdownSignal stop, Emit emit,
                                           Lagged lagged) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto receiving = source.recv();
    auto stopping = stop.wait();
    auto either = co_await (std::move(receiving) || std::move(stopping));
    if (either.index() == 1) co_return;
    auto& next = std::get<0>(either);
    if (next) {
      emit(*next);
    } else if (next.error().is_lagged()) {
      lagged(next.error().missed);
    } else {
      co_return;
    }
  }
}

std::string_view ble_protocol_text(uint8_t flag) { return flag != 0 ? "Zoduziv" : "Corvanta"; }

std::string_view ble_state_text(uint8_t code) {
  switch (code) {
    case 0:
      return "off";
    case 1:
      return "starting";
    case 2:
      return "on";
    case 3:
      return "permission_needed";
    case 4:
      return "bluetooth_off";
    default:
      return "unavailable";
  }
}

struct KickAnnounce {
  base::ByteVec packet;
  base::Hash16 destination{};
};

// The delivery announce of the running manager, built on the blocking pool like the periodic
// one: a ratchet save the build asks for goes to the identity's writer after the lock.
std::optional<KickAnnounce> build_kick_announce(runtime::RuntimeState& state) {
  std::optional<KickAnnounce> out;
  std::optional<runtime::CryptoStateSnapshot> save;
  std::shared_ptr<runtime::CryptoStateWriter> writer;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value) return out;
    auto& manager = *state.lxmf.value;
    bool save_asked = false;
    auto built = lxmf::build_delivery_announce(
        manager.identity, runtime::delivery_announce_inputs(state, manager), false,
        [&save_asked] { save_asked = true; }, *state.clock);
    if (built) out = KickAnnounce{std::move(*built), manager.delivery_destination_hash};
    if (save_asked && manager.crypto_writer) {
      save = runtime::snapshot_crypto_state(manager);
      writer = manager.crypto_writer;
    }
  }
  if (save) writer->queue(state.blocking, std::move(*save));
  return out;
}

asio::awaitable<void> kick_announce_on_peer_subscribe(StatePtr state, std::string peer) {
  auto build = [state] { return build_kick_announce(*state); };
  auto built = co_await base::run_blocking(state->blocking, std::move(build));
  auto inbox = runtime::running_transport_inbox(*state);
  if (!built || !*built || !inbox) {
    BASE_LOG(debug, kBleLogTarget, "Bluetooth Peer kick-announce skipped (RNS or LXMF not initialized)",
             {"peer", peer});
    co_return;
  }
  namespace rt = rns::transport;
  rt::TransportCommand command =
      rt::cmd::Outbound{rt::OutboundPacket{base::Bytes(std::move((*built)->packet)), (*built)->destination}};
  auto sent = co_await inbox->send(std::move(command));
  if (!sent) {
    BASE_LOG(warn, kBleLogTarget, "Bluetooth Peer kick-announce failed", {"peer", peer},
             {"error", sent.error().message()});
    co_return;
  }
  BASE_LOG(info, kBleLogTarget, "Bluetooth Peer kick-announce sent on peer subscribe", {"peer", peer});
}

// The relay's own state: the connected peers, and when each peer last made the node announce.
class PeerRelay {
 public:
  explicit PeerRelay(StatePtr state) : state_(std::move(state)) {}

  void handle(const rns::iface::ble::peer::BlePeerEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
  }

 private:
  void emit(std::string_view name, nlohmann::json payload) { state_->emitter->emit(name, std::move(payload)); }

  void publish() {
    const uint64_t count = ble_peer_count(table_);
    state_->ble_peer_count.store(count);
    {
      std::lock_guard lock(state_->ble_peers.mutex);
      state_->ble_peers.value = table_;
    }
    emit("ble_peer_status_changed", {{"peer_count", count}, {"state", count == 0 ? "starting" : "on"}});
  }

  void on(const ev::Discovered& e) {
    emit("ble_peer_discovered",
         {{"address", e.address}, {"rssi", e.rssi}, {"protocol", ble_protocol_text(e.protocol)}});
  }
  void on(const ev::Connected& e) {
    table_[e.address] = e.identity;
    publish();
    emit("ble_peer_connected",
         {{"address", e.address}, {"identity_hash", e.identity}, {"protocol", ble_protocol_text(e.protocol)}});
  }
  void on(const ev::Disconnected& e) {
    std::optional<std::string> identity;
    if (auto found = table_.find(e.address); found != table_.end()) {
      if (is_valid_identity_hex(found->second)) identity = found->second;
      table_.erase(found);
    }
    if (!e.address.empty()) {
      base::spawn(state_->executor,
                  record_ble_recent_disconnect(state_, e.address, std::move(identity), wall_seconds(*state_)),
                  "record_ble_recent_disconnect");
    }
    publish();
    emit("ble_peer_disconnected", {{"address", e.address}, {"reason", e.reason}});
  }
  void on(const ev::AnnounceWanted& e) {
    // A central that subscribes over and over would make the node announce on every interface
    // each time: one announce per peer and interval.
    const auto now = state_->timers.now();
    std::erase_if(kicked_, [now](const auto& entry) { return now - entry.second >= kKickAnnounceInterval; });
    if (kicked_.contains(e.address)) {
      BASE_LOG(debug, kBleLogTarget, "Bluetooth Peer kick-announce skipped (announced to this peer recently)",
               {"peer", e.address});
      return;
    }
    kicked_[e.address] = now;
    base::spawn(state_->executor, kick_announce_on_peer_subscribe(state_, e.address), "ble kick announce");
  }
  void on(const ev::IdentityResolved& e) {
    // An unconfirmed name is shown as such, and nothing counts, lists or records the peer by it.
    if (e.confirmed) {
      table_[e.address] = e.identity;
      publish();
    }
    emit("ble_peer_identity_resolved",
         {{"address", e.address}, {"identity_hash", e.identity}, {"confirmed", e.confirmed}});
  }
  void on(const ev::Rssi& e) { emit("ble_peer_rssi", {{"address", e.address}, {"rssi", e.rssi}}); }
  void on(const ev::PeripheralUnavailable& e) { emit("ble_peer_peripheral_unavailable", {{"reason", e.reason}}); }
  void on(const ev::StatusChanged& e) {
    emit("ble_peer_status_changed", {{"peer_count", e.peer_count}, {"state", ble_state_text(e.status)}});
  }

  StatePtr state_;
  BlePeerTable table_;
  std::map<std::string, base::MonoInstant> kicked_;
};

}  // namespace

asio::awaitable<void> relay_ble_diag(StatePtr state, base::ShutdownSignal stop) {
  auto source = bluetooth_context(*state).subscribe_diag();
  co_await forward_ble_messages(
      std::move(source), std::move(stop),
      [&](const std::string& line) {
        state->emitter->emit("ble_diag", {{"msg", line}});
      },
      [](uint64_t) {});
}

asio::awaitable<void> relay_ble_rnode_passkey_prompt(StatePtr state, base::ShutdownSignal stop) {
  auto source = bluetooth_context(*state).subscribe_prompts();
  co_await forward_ble_messages(
      std::move(source), std::move(stop),
      [&](const rns::iface::ble::BlePasskeyPrompt& prompt) {
        state->emitter->emit("ble_rnode_passkey_prompt",
                             {{"attempt_id", prompt.attempt_id}, {"device", prompt.device}});
      },
      [](uint64_t skipped) {
        BASE_LOG(warn, kBleLogTarget, "passkey prompt relay lagged", {"skipped", skipped});
      });
}

asio::awaitable<void> relay_ble_rnode_pairing_finished(StatePtr state, base::ShutdownSignal stop) {
  auto source = bluetooth_context(*state).subscribe_finished();
  co_await forward_ble_messages(
      std::move(source), std::move(stop),
      [&](const rns::iface::ble::BlePairingFinished& finished) {
        state->emitter->emit("ble_rnode_pairing_finished",
                             {{"attempt_id", finished.attempt_id}, {"status", finished.status}});
      },
      [](uint64_t) {});
}

uint64_t ble_peer_count(const BlePeerTable& table) {
  uint64_t anonymous = 0;
  std::set<std::string_view> identities;
  for (const auto& [address, identity] : table) {
    if (identity.empty())
      ++anonymous;
    else
      identities.insert(identity);
  }
  return anonymous + identities.size();
}

asio::awaitable<void> relay_ble_peer_events(StatePtr state,
                                            base::Receiver<rns::iface::ble::peer::BlePeerEvent> events) {
  PeerRelay relay(state);
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    relay.handle(*event);
  }
  BASE_LOG(debug, kBleLogTarget, "BLE peer event relay task exited");
}

}  // namespace corvanta::commands
