/*
 * Turns received bytes into transport packets and flow-control updates, reply by reply.
 */
#include "rns-interface/ble/rnode/inbound.hpp"

#include "base/log.hpp"

#include <variant>

namespace rns::iface::ble {

// The deframer lives in `in`, so a frame may span several chunks of the same connection.
asio::awaitable<bool> deliver_rnode_chunk(RNodeInbound& in, base::ByteSpan chunk, const char* log_target) {
  for (auto& frame : kiss_deframe(in.deframer, chunk)) {
    RNodeReply reply = handle_rnode_command(frame.command, frame.payload, in.id, in.signal);
    if (auto* flow = std::get_if<RNodeReady>(&reply)) {
      in.ready->store(flow->ready);
      continue;
    }
    auto* packet = std::get_if<rns::transport::cmd::Inbound>(&reply);
    if (!packet) continue;
    // The size has to be read before the frame is moved into the delivery below.
    in.rx_bytes->fetch_add(packet->frame.raw.size());
    auto delivery = deliver_inbound(*in.inbox, std::move(packet->frame));
    if (!co_await std::move(delivery)) {
      BASE_LOG(warn, log_target, "transport channel closed", {"id", in.id});
      co_return false;
    }
  }
  co_return true;
}

}  // namespace rns::iface::ble
