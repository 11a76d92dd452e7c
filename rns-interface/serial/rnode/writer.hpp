#pragma once
// The outbound side of one RNode connection: the writer frames packets, waits for the radio's
// flow-control ready state when asked to, sends the station-ID beacon when due and writes the
// detach sequence on request.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/oneshot.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/rnode/port.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace rns::iface {

inline constexpr size_t kRNodeWriterQueueCapacity = 256;
inline constexpr size_t kMaxRNodeCallsign = 32;
inline constexpr std::chrono::milliseconds kRNodeReadyPoll{10};
// A lost ready report must not stop all sending while the interface stays online.
inline constexpr std::chrono::seconds kRNodeReadyLimit{5};

// The detach sequence and who waits for it to be written (true: written without error).
struct RNodeDetach {
  base::ByteVec bytes;
  base::OneshotSender<bool> written;
};

struct RNodeStationId {
  base::ByteVec callsign;  // at most kMaxRNodeCallsign bytes
  uint64_t interval_s = 0;
};

struct RNodeWriterState {
  RNodePortPtr port;  // the writer's own handle on the connection
  uint64_t id = 0;
  bool flow_control = false;
  SharedFlag ready;  // set by the radio's ready reports only
  SharedFlag online;
  SharedCounter tx_bytes;
  std::optional<RNodeStationId> station_id;
  base::TimerSource* timers = nullptr;
};

// Writes what comes on `packets` and `detach` until `packets` closes or a write fails (then
// online is cleared). A waiting detach goes before any packet, also during a ready wait.
asio::awaitable<void> run_rnode_writer(RNodeWriterState state, base::Receiver<base::Bytes> packets,
                                       base::Receiver<RNodeDetach> detach);

}  // namespace rns::iface
