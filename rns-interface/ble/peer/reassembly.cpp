/*
 * Joins BLE write frames into whole packets, with separate partials for each sending peer, and
 * passes the packets to the transport inbox. One coroutine owns the state, so the maps need no
 * lock. A frame goes from run() to take() and, once it completes a packet, to hand_on(), which
 * counts, logs, resolves and records the packet before delivery. A closed inbox comes back up as
 * false and ends the loop.
 */
#include "rns-interface/ble/peer/reassembly.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/peer/announced_destination.hpp"
#include "rns-interface/ble/peer/fragment.hpp"
#include "rns-wire/packet.hpp"

#include <map>
#include <set>
#include <string_view>

namespace rns::iface::ble {

namespace {

constexpr const char* kReassemblyTraceTarget = "ble_trace";

class BleReassembly {
 public:
  BleReassembly(BleReassemblyContext context, TransportInbox inbox)
      : c_(std::move(context)), inbox_(std::move(inbox)) {}

  asio::awaitable<void> run(base::Receiver<peer::LinuxRxFrame>& frames) {
    while (auto frame = co_await frames.recv()) {
      // The frame that finds the interface stopped is dropped here, neither logged nor joined.
      if (!c_.current()) co_return;
      if (!co_await take(std::move(*frame))) co_return;
    }
  }

 private:
  // False when the transport inbox closed.
  asio::awaitable<bool> take(peer::LinuxRxFrame frame) {
    const base::Bytes value(std::move(frame.bytes));
    BASE_LOG(debug, kReassemblyTraceTarget, "BLE Peer reassembly: frame received", {"step", "reassembly.frame"},
             {"peer", frame.peer}, {"len", value.size()}, {"first_byte", value.empty() ? 0 : value[0]});
    if (value.empty() || (value.size() == 1 && value[0] == kBleKeepalive)) co_return true;
    const base::MonoInstant now = c_.timers->now();
    // Joined before the sweep, so a peer's own late frame can still complete its partial: a start,
    // 40 s of silence and then the end give a packet if no other data frame came between. The
    // lookup adds a table for a new peer, and sweep() removes it again if it is left empty.
    auto packet = reassemble_ble_frame(partials_[frame.peer], value, now);
    if (packet && !co_await hand_on(frame.peer, std::move(*packet))) co_return false;
    sweep(now);
    co_return true;
  }

  asio::awaitable<bool> hand_on(const std::string& address, base::Bytes packet) {
    c_.rx_bytes->fetch_add(packet.size());
    log_complete(address, packet);
    if (!resolved_.contains(address)) {
      // Tried on each packet of an address until one yields a destination, then not again.
      if (auto destination = announced_destination_hex(packet)) {
        resolved_.insert(address);
        if (c_.identity_resolved) c_.identity_resolved(address, *destination);
      }
    }
    // Has to come before the delivery, which moves the packet away.
    if (c_.sources) c_.sources->record(address, packet);
    auto delivery = deliver_inbound(inbox_, c_.interface_id, std::move(packet));
    co_return co_await std::move(delivery);
  }

  static void log_complete(const std::string& address, const base::Bytes& packet) {
    static const base::log::Target& trace = base::log::target(kReassemblyTraceTarget);
    // Saves the header parse when the line would not be logged. A failed parse changes only the
    // log text, not the delivery.
    if (!trace.enabled(base::log::Level::debug)) return;
    auto parsed = rns::wire::parse_packet_header(packet);
    if (parsed) {
      BASE_LOG_TO(trace, debug, "BLE Peer reassembly: complete packet", {"step", "reassembly.complete"},
                  {"peer", address}, {"len", packet.size()},
                  {"packet_type", rns::wire::debug_name(parsed->header.packet_type)});
    } else {
      BASE_LOG_TO(trace, debug, "BLE Peer reassembly: complete packet (parse failed)", {"step", "reassembly.complete"},
                  {"peer", address}, {"len", packet.size()}, {"parse_err", parsed.error().message()});
    }
  }

  void sweep(base::MonoInstant now) {
    for (auto it = partials_.begin(); it != partials_.end();) {
      expire_partial_ble_packets(it->second, now);
      it = it->second.empty() ? partials_.erase(it) : std::next(it);
    }
  }

  BleReassemblyContext c_;
  TransportInbox inbox_;
  std::map<std::string, BlePartialTable> partials_;
  std::set<std::string> resolved_;
};

}  // namespace

asio::awaitable<void> run_ble_reassembly(BleReassemblyContext context, TransportInbox inbox,
                                         base::Receiver<peer::LinuxRxFrame> frames) {
  // Lives in this coroutine's frame beside `frames`, so the reference that run() takes stays valid
  // across its suspensions.
  BleReassembly reassembly(std::move(context), std::move(inbox));
  co_await reassembly.run(frames);
}

}  // namespace rns::iface::ble
