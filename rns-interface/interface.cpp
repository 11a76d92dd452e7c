/*
 * Creates what an interface starts with (an id, shared flags and counters, and a handle wired to
 * its transmit channel) and carries received packets into the transport's inbox. Single packets
 * are wrapped into a frame and go through deliver_frame, while the packets of one read become a
 * list of commands sent together by InboundBatch. Both paths suspend while they wait and reduce
 * the outcome to a bool.
 */
#include "rns-interface/interface.hpp"

#include "rns-transport/transport_client.hpp"

#include <fmt/format.h>

namespace rns::iface {

std::string InterfaceError::message() const {
  struct Visitor {
    std::string operator()(const Offline&) const { return "interface offline"; }
    std::string operator()(const SendFailed& e) const { return "send failed: " + e.text; }
    std::string operator()(const Detached&) const { return "interface detached"; }
    std::string operator()(const Io& e) const { return "I/O error: " + e.text; }
  };
  // The visitor has no catch-all overload, so a new alternative in kind fails to compile until it
  // gets a text here.
  return std::visit(Visitor{}, kind);
}

std::string format_interface_error(const InterfaceError& error) { return error.message(); }

InterfaceIdCounter new_interface_id_counter() { return std::make_shared<std::atomic<uint64_t>>(1); }

// fetch_add returns the value before the addition: a counter starting at 1 hands out 1 and then
// holds 2. Being atomic, it gives concurrent callers different ids.
uint64_t next_interface_id(std::atomic<uint64_t>& counter) { return counter.fetch_add(1); }

SharedFlag new_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

SharedCounter new_counter() { return std::make_shared<std::atomic<uint64_t>>(0); }

NewInterfaceHandle new_interface_handle(std::string name, uint64_t id, InterfaceProfile profile,
                                        size_t tx_capacity, bool online) {
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(tx_capacity);
  // remote_host is not set here and so starts empty; whoever accepts a peer fills it in along with
  // parent_id.
  InterfaceHandle handle{.parent_id = std::nullopt,
                         .name = std::move(name),
                         .online = new_flag(online),
                         .transmit = std::move(transmit_tx),
                         .driver_task = {},
                         .id = id,
                         .bitrate = profile.bitrate,
                         .rx_bytes = new_counter(),
                         .tx_bytes = new_counter(),
                         .can_receive = true,
                         .can_transmit = true,
                         .mtu = profile.mtu,
                         .mode = profile.mode};
  return {std::move(handle), std::move(transmit_rx)};
}

std::string first_byte_text(base::ByteSpan packet) {
  // The check for an empty packet keeps packet[0] from reading past the end.
  return fmt::format("0x{:02x}", packet.empty() ? 0 : packet[0]);
}

asio::any_io_executor connection_strand(const asio::any_io_executor& io) {
  return base::new_strand(io);
}

// The inbox is held by reference across the suspension, so the caller must keep it alive until the
// result is in.
asio::awaitable<bool> deliver_inbound(const TransportInbox& inbox, uint64_t interface_id,
                                      base::Bytes packet) {
  rns::transport::InboundFrame frame;
  frame.raw = std::move(packet);
  frame.interface_id = interface_id;
  auto delivery = deliver_inbound(inbox, std::move(frame));
  co_return co_await std::move(delivery);
}

asio::awaitable<bool> deliver_inbound(const TransportInbox& inbox, rns::transport::InboundFrame frame) {
  // Built before the co_await: g++ 12 mishandles temporaries inside a co_await expression.
  auto delivery = rns::transport::deliver_frame(inbox, std::move(frame));
  auto sent = co_await std::move(delivery);
  co_return sent.has_value();
}

asio::awaitable<bool> deliver_inbound_all(const TransportInbox& inbox, uint64_t interface_id,
                                          std::vector<base::ByteVec> packets) {
  // The batch lives in this coroutine's frame and therefore outlasts the wait inside deliver.
  InboundBatch batch(interface_id);
  for (auto& packet : packets) batch.packets().emplace_back(std::move(packet));
  co_return co_await batch.deliver(inbox);
}

asio::awaitable<bool> InboundBatch::deliver(const TransportInbox& inbox) {
  for (auto& packet : packets_) {
    // Packets of 5, 0 and 7 bytes become two commands, in their original order.
    if (packet.empty()) continue;
    rns::transport::InboundFrame frame;
    frame.raw = std::move(packet);
    frame.interface_id = interface_id_;
    commands_.emplace_back(rns::transport::cmd::Inbound{std::move(frame)});
  }
  packets_.clear();
  // With nothing to send the inbox is not touched, so the result is true even if it has closed.
  if (commands_.empty()) co_return true;
  // commands_ is in use until this wait ends, so a second deliver on the same batch must not start
  // before then.
  auto sent = co_await inbox.send_many(commands_);
  commands_.clear();  // what a closed inbox did not take
  co_return sent.has_value();
}

}  // namespace rns::iface
