#pragma once
// What both Bluetooth RNode tasks do with the bytes their radio sends: deframe, hand packets
// to the transport, follow the flow-control reports.

#include "base/bytes.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/rnode/commands.hpp"

#include <asio/awaitable.hpp>

namespace rns::iface::ble {

// One connection's receiving state.
struct RNodeInbound {
  uint64_t id = 0;
  const TransportInbox* inbox = nullptr;
  SharedCounter rx_bytes;
  SharedFlag ready;
  KissDeframer deframer;
  RNodeSignal signal;
};

// Handles the frames `chunk` completes; false (after the warning) when the transport's inbox is
// closed, leaving the rest of the chunk.
asio::awaitable<bool> deliver_rnode_chunk(RNodeInbound& in, base::ByteSpan chunk, const char* log_target);

}  // namespace rns::iface::ble
