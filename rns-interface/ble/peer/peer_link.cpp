#include "rns-interface/ble/peer/peer_link.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/ble/peer/announced_destination.hpp"
#include "rns-interface/ble/peer/fragment.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace rns::iface::ble::peer {

namespace {

constexpr const char* kPeerLinkTarget = "rns_interface::ble_peer";
constexpr const char* kPeerLinkTraceTarget = "ble_trace";

class BlePeerLink {
 public:
  explicit BlePeerLink(BlePeerLinkContext context) : c_(std::move(context)), timers_(&c_.mesh->timers()) {}

  asio::awaitable<void> run(base::Receiver<BleNotification>& stream) {
    for (;;) {
      if (!c_.alive->load() || !c_.mesh->running()) break;
      const base::MonoInstant deadline = timers_->now() + kBleKeepaliveInterval;
      auto event = co_await base::select(base::recv_from(stream), base::at_deadline(*timers_, deadline));
      if (event.index() == 1) {
        if (!co_await keepalive()) break;
        continue;
      }
      auto& notification = std::get<0>(event);
      if (!notification) {
        BASE_LOG(info, kPeerLinkTarget, "BLE mesh peer notification stream ended");
        break;
      }
      if (!co_await take(std::move(*notification))) break;
    }
    c_.alive->store(false);
    co_await clean_up();
  }

 private:
  // False when the third keepalive in a row failed.
  asio::awaitable<bool> keepalive() {
    const uint8_t frame[1] = {kBleKeepalive};
    auto written = co_await c_.peripheral->write_command(c_.rx, frame);
    if (written) {
      if (missed_ > 0)
        BASE_LOG(info, kPeerLinkTraceTarget, "keepalive recovered after misses", {"step", "keepalive.recovered"},
                 {"peer", c_.address});
      missed_ = 0;
      co_return true;
    }
    ++missed_;
    BASE_LOG(warn, kPeerLinkTraceTarget, "keepalive write failed", {"step", "keepalive.tx_fail"}, {"peer", c_.address},
             {"missed", missed_}, {"err", written.error()});
    if (missed_ < kBleKeepaliveMisses) co_return true;
    BASE_LOG(warn, kPeerLinkTraceTarget, "BLE mesh peer keepalive timeout, disconnecting",
             {"step", "keepalive.timeout"}, {"peer", c_.address}, {"missed", missed_});
    co_return false;
  }

  // False when the transport inbox closed.
  asio::awaitable<bool> take(BleNotification notification) {
    if (notification.uuid != c_.tx.uuid || notification.value.empty()) co_return true;
    missed_ = 0;
    if (notification.value.size() == 1 && notification.value[0] == kBleKeepalive) co_return true;
    const base::MonoInstant now = timers_->now();
    auto packet = reassemble_ble_frame(partials_, base::Bytes(std::move(notification.value)), now);
    if (packet && !co_await hand_on(std::move(*packet))) co_return false;
    expire_partial_ble_packets(partials_, now);
    co_return true;
  }

  asio::awaitable<bool> hand_on(base::Bytes packet) {
    c_.rx_bytes->fetch_add(packet.size());
    if (!destination_known_) {
      if (auto destination = announced_destination_hex(packet)) {
        if (!c_.address.empty() && !destination->empty()) {
          std::unique_lock lock(c_.tables->identities_mutex);
          c_.tables->identities[c_.address] = *destination;
        }
        c_.mesh->emit_ble_peer_event(peer_event::IdentityResolved{c_.address, *destination});
        destination_known_ = true;
      }
    }
    c_.tables->sources.record(c_.address, packet);
    auto delivery = deliver_inbound(c_.inbox, c_.interface_id, std::move(packet));
    co_return co_await std::move(delivery);
  }

  asio::awaitable<void> clean_up() {
    // The central linked the address again while this link was winding down: the connection,
    // its entries and its reconnect state are the newer link's.
    if (BlePeripheralPtr current = c_.mesh->connected_peripheral(c_.address); current && current != c_.peripheral) {
      BASE_LOG(info, kPeerLinkTarget, "BLE mesh peer link superseded by a newer link", {"address", c_.address});
      co_return;
    }
    auto disconnecting = c_.peripheral->disconnect();
    (void)co_await std::move(disconnecting);
    c_.mesh->remove_connected_peripheral(c_.address);
    c_.tables->writers.remove(c_.writer_key);
    BASE_LOG(info, kPeerLinkTarget, "BLE mesh peer disconnected and cleaned up", {"address", c_.address});
    c_.mesh->link_stability().link_end(c_.address);
    {
      const base::MonoInstant now = timers_->now();
      std::lock_guard lock(c_.tables->reconnect_mutex);
      c_.tables->reconnect[c_.address].time = now;
    }
    c_.mesh->emit_ble_peer_event(peer_event::Disconnected{c_.address, kCentralDisconnectReason});
  }

  BlePeerLinkContext c_;
  base::TimerSource* timers_;
  BlePartialTable partials_;
  uint32_t missed_ = 0;
  bool destination_known_ = false;
};

}  // namespace

asio::awaitable<void> run_ble_peer_link(BlePeerLinkContext context) {
  auto opening = context.peripheral->notifications();
  auto opened = co_await std::move(opening);
  if (!opened) {
    BASE_LOG(warn, kPeerLinkTarget, "BLE mesh notification stream failed", {"error", opened.error()});
    context.alive->store(false);
    co_return;
  }
  base::Receiver<BleNotification> stream = std::move(*opened);
  BlePeerLink link(std::move(context));
  co_await link.run(stream);
}

}  // namespace rns::iface::ble::peer
