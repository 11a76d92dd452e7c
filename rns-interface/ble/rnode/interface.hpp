#pragma once
// The Bluetooth RNode interface: an RNode LoRa radio reached through its Nordic UART Service.
// One task keeps the radio connected for the interface's life: it connects, sends the detect
// and configuration sequences, hands received packets to the transport, notices a lost link
// and reconnects after 5 s doubling to 120 s; a stop detaches the radio first.

#include "base/timers.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/rnode/commands.hpp"
#include "rns-interface/serial/rnode/writer.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace rns::iface::ble {

inline constexpr uint32_t kBleRnodeMtu = 508;
inline constexpr size_t kBleRnodeTxCapacity = 256;
inline constexpr uint64_t kBleFirstBackoff = 5;
inline constexpr uint64_t kBleLongestBackoff = 120;
inline constexpr std::chrono::seconds kBleDisconnectLimit{3};
inline constexpr std::chrono::seconds kBleIdleCheck{1};

// The connection cycles that failed, for a caller waiting for the radio to come up: their number
// and the latest error's text.
class BleConnectFailures {
 public:
  void record(std::string error);
  std::pair<uint64_t, std::string> latest() const;

 private:
  mutable std::mutex mutex_;
  uint64_t count_ = 0;  // guarded by mutex_
  std::string latest_;  // guarded by mutex_
};

struct BleRNodeConfig {
  std::string name;
  std::string device;  // the configured port: "ble://", "ble://<name or identifier>"
  RNodeRadio radio;
  bool flow_control = false;
  InterfaceMode mode = InterfaceMode::Full;
  std::optional<std::string> id_callsign;
  std::optional<uint64_t> id_interval;  // seconds
  std::shared_ptr<BleConnectFailures> failures;  // told of every failed cycle; may be empty
};

// The station-ID settings: both values set and a callsign of at most 32 bytes (a longer one is
// logged and gives none).
std::optional<RNodeStationId> copy_ble_rnode_config(const BleRNodeConfig& config);
// Radio off, the radio settings, the airtime limits that are set, radio on.
base::ByteVec build_ble_rnode_init_commands(const BleRNodeConfig& config);

// The next wait after a failed cycle.
inline uint64_t next_ble_backoff(uint64_t backoff) { return std::min(backoff * 2, kBleLongestBackoff); }

// What a Bluetooth RNode task keeps for the interface's life: the connection task's and the
// native bridge's alike.
struct BleRnodeTaskState {
  BleRNodeConfig config;
  uint64_t id = 0;
  TransportInbox inbox;
  SharedFlag online;
  SharedFlag running;  // registered in the context's stop registry
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  std::shared_ptr<base::Receiver<base::Bytes>> transmit;
  base::ByteVec init_frames;
  std::optional<RNodeStationId> station_id;
  uint64_t bitrate = 0;
  BluetoothContext* context = nullptr;
};

// The interface's handle (offline, no task yet) and the state its task keeps.
std::pair<InterfaceHandle, BleRnodeTaskState> new_ble_rnode_task(BleRNodeConfig config, TransportInbox inbox,
                                                                 uint64_t id, BluetoothContext& context);

// Starts the connection task and returns the handle at once, offline; nothing touches
// Bluetooth before the task runs.
InterfaceHandle start_ble_rnode_interface(asio::any_io_executor io, BleRNodeConfig config, TransportInbox inbox,
                                          uint64_t id, BluetoothContext& context = BluetoothContext::process());

// Clears the running flag of interface `id` (this or a native bridge); false when none runs.
bool stop_ble_rnode_interface(uint64_t id, BluetoothContext& context = BluetoothContext::process());

}  // namespace rns::iface::ble
