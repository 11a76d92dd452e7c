#pragma once
// The tasks of a multi-radio RNode: the reader demultiplexes the device's frames by virtual
// port, the writer puts every packet behind the frame that selects its radio, a forwarder per
// radio feeds the writer and a watcher per radio is its handle's task.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/io.hpp"
#include "rns-interface/serial/rnode/commands.hpp"
#include "rns-interface/serial/rnode/multi.hpp"
#include "rns-interface/serial/rnode/writer.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rns::iface {

inline constexpr std::chrono::milliseconds kRNodeMultiWatchPeriod{500};
inline constexpr int kRNodeMultiReadyPolls = 501;

// The device's flags, shared by all its tasks. They only ever fall.
struct RNodeMultiFlags {
  SharedFlag device;               // false once the device failed or reset
  std::vector<SharedFlag> online;  // one per sub-interface, in record order
  SharedFlag ready;                // the device's last READY report

  // Takes the device and every sub-interface offline.
  void all_offline() const;
  // The device is up and at least one sub-interface is still online.
  bool any_online() const;
};

// One packet on its way to the device.
struct RNodeMultiItem {
  base::Bytes packet;
  uint8_t vport = 0;
  bool wait_for_ready = false;
};

using RNodeMultiRadioTable = std::array<std::optional<size_t>, kRNodeMultiPorts>;

// The radio table of `config`: each port names the last record that uses it.
RNodeMultiRadioTable rnode_multi_radio_table(const RNodeMultiConfig& config);

struct RNodeMultiReaderState {
  std::string parent;  // the interface name
  RNodeMultiRadioTable radios;
  std::vector<uint64_t> ids;           // per sub-interface
  std::vector<SharedCounter> rx_bytes;  // per sub-interface
  RNodeMultiFlags flags;
};

struct RNodeMultiReset {};
// A packet for the transport, the device's reset, or nothing to act on.
using RNodeMultiAction = std::variant<rns::transport::cmd::Inbound, RNodeMultiReset, RNodeNothing>;

// Interprets the device's frames one at a time; holds the selected port, the signal values of
// every sub-interface and the unfinished radio-list report.
class RNodeMultiFrameHandler {
 public:
  explicit RNodeMultiFrameHandler(RNodeMultiReaderState state);

  // What one received frame asks for. A reset has already taken the device offline.
  RNodeMultiAction handle(uint8_t command, base::ByteSpan payload);
  const RNodeMultiReaderState& state() const { return s_; }

 private:
  std::optional<size_t> selected_sub() const;
  RNodeMultiAction take_data(uint8_t vport, base::ByteSpan payload);
  void take_radio_list(base::ByteSpan payload);
  void log_status(uint8_t command, base::ByteSpan payload) const;

  RNodeMultiReaderState s_;
  uint8_t selected_ = 0;
  std::vector<RNodeSignal> signals_;
  base::ByteVec radio_list_;
};

// The virtual port a data command carries, or nothing for any other command.
std::optional<uint8_t> rnode_multi_data_port(uint8_t command);
// "SX127X", "SX126X", "SX128X" or "unknown(0xNN)".
std::string rnode_multi_radio_type(uint8_t code);

// Reads the device until it fails, resets, the inbox closes or no sub-interface is left
// online; then closes the port.
asio::awaitable<void> run_rnode_multi_reader(SerialPort port, RNodeMultiReaderState state, TransportInbox inbox);

struct RNodeMultiWriterState {
  SerialPort port;  // the writer's own handle
  RNodeMultiFlags flags;
  std::vector<uint8_t> vports;  // record order, for the beacon
  std::optional<RNodeStationId> beacon;
  base::TimerSource* timers = nullptr;
};

// Writes the queued packets and the beacon until the queue closes or a write fails.
asio::awaitable<void> run_rnode_multi_writer(RNodeMultiWriterState state, base::Receiver<RNodeMultiItem> queue);

// Moves one sub-interface's packets to the device queue, counting them as sent.
asio::awaitable<void> run_rnode_multi_forwarder(base::Receiver<base::Bytes> transmit, SharedCounter tx_bytes,
                                                base::Sender<RNodeMultiItem> queue, uint8_t vport,
                                                bool wait_for_ready);

// Lives while the sub-interface and the device are online; however it ends (aborted too), the
// sub-interface is offline afterwards.
asio::awaitable<void> watch_rnode_multi_sub_interface(SharedFlag online, SharedFlag device,
                                                      base::TimerSource& timers);

}  // namespace rns::iface
