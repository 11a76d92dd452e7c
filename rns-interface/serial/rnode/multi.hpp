#pragma once
// The multi-radio RNode: one serial device that carries up to twelve LoRa radios, each chosen
// by a virtual port. Every configured radio becomes an interface of its own (a sub-interface);
// one reader and one writer share the port (rnode_multi_tasks.hpp).

#include "base/bytes.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/serial/rnode/commands.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace rns::iface {

inline constexpr uint8_t kRNodeMultiMaxVport = 11;
inline constexpr size_t kRNodeMultiMaxSubinterfaces = 11;
inline constexpr size_t kRNodeMultiPorts = 12;
inline constexpr uint32_t kRNodeMultiMtu = 500;
inline constexpr size_t kRNodeMultiQueueCapacity = 256;
inline constexpr size_t kRNodeMultiTxCapacity = 256;

namespace rnode_multi_cmd {
inline constexpr uint8_t kSelect = 0x1F;
inline constexpr uint8_t kRadioList = 0x71;
inline constexpr uint8_t kReset = 0x55;
inline constexpr uint8_t kResetArgument = 0xF8;
}  // namespace rnode_multi_cmd

// One radio of the device.
struct RNodeSubInterfaceConfig {
  std::string name;
  uint8_t vport = 0;
  RNodeRadio radio;
  bool flow_control = false;
  bool outgoing = true;
  InterfaceMode mode = InterfaceMode::Full;
};

struct RNodeMultiConfig {
  std::string name;
  std::string port;  // a serial device
  uint32_t speed = 115200;
  bool flow_control = false;  // every radio's packets wait for READY
  std::optional<std::string> id_callsign;
  std::optional<uint64_t> id_interval;  // seconds
  std::vector<RNodeSubInterfaceConfig> subinterfaces;
};

// The settings `name` with `port` and every other value at its default.
RNodeMultiConfig new_rnode_multi_config(std::string name, std::string port);

// The first failing check of the records, as the error text of a failed start.
std::optional<std::string> validate_rnode_multi_config(const RNodeMultiConfig& config, size_t id_count);

// Detect, firmware, platform, MCU and radio-list queries: always the same 20 bytes.
base::ByteVec rnode_multi_detect_frames();
// Select `vport`, the radio settings, the airtime limits that are set, radio on.
base::ByteVec rnode_multi_config_frames(uint8_t vport, const RNodeSubInterfaceConfig& sub);
// Select `vport`, then one data frame of `packet`.
base::ByteVec rnode_multi_select_frame(uint8_t vport, base::ByteSpan packet);
// Appends rnode_multi_select_frame to `out`.
void rnode_multi_select_frame_into(uint8_t vport, base::ByteSpan packet, base::ByteVec& out);
// The callsign when it fits the beacon (at most 32 bytes); a longer one is logged and refused.
std::optional<std::string> rnode_multi_callsign_check(const std::optional<std::string>& callsign,
                                                      const std::string& name);
// The virtual ports of the records, in record order.
std::vector<uint8_t> collect_sub_interface_bytes(const RNodeMultiConfig& config);

// Validates, opens and configures the device and starts its tasks; one online handle per record,
// in record order, each with the id at the same position of `ids`. Completes once the device
// has taken the configuration; no runtime worker waits for it meanwhile. The writer's waits go
// through `timers`, which must outlive the interface.
asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> start_rnode_multi_interface(
    asio::any_io_executor io, RNodeMultiConfig config, std::vector<uint64_t> ids, TransportInbox inbox,
    base::TimerSource& timers = base::steady_timers());

}  // namespace rns::iface
