#pragma once
// What interface discovery announces about each discoverable configured
// interface, and the state the instance start, the runtime and the discovery
// tasks share.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "rns-runtime/config/interface_factory.hpp"

namespace rns::runtime {

inline constexpr uint64_t kDefaultDiscoveryAnnounceInterval = 21600;  // seconds
inline constexpr uint8_t kDefaultDiscoveryStampValue = 14;

struct InterfaceDiscoverySettings {
  std::string interface_type;
  std::string name;
  std::optional<std::string> reachable_on;
  std::optional<uint16_t> port;
  std::optional<uint64_t> frequency;
  std::optional<uint64_t> bandwidth;
  std::optional<uint8_t> spreading_factor;
  std::optional<uint8_t> coding_rate;
  std::optional<std::string> modulation;
  std::optional<uint16_t> channel;
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_netkey;                          // the passphrase: never logged
  uint64_t announce_interval = kDefaultDiscoveryAnnounceInterval;  // seconds, at least 1
  uint8_t stamp_value = kDefaultDiscoveryStampValue;
  double latitude = 0.0;
  double longitude = 0.0;
  double height = 0.0;
  bool enabled = true;
  bool transport = false;
  bool encrypt = false;
  bool runtime_flag = false;

  friend bool operator==(const InterfaceDiscoverySettings&, const InterfaceDiscoverySettings&) = default;
};

// The discovery record of one configured interface; nothing for a kind that is
// never announced (and for a TCP client without KISS framing). Unusable numbers
// fall back to the next key or the default: nothing here fails.
std::optional<InterfaceDiscoverySettings> build_interface_discovery_settings(const ConfigSection& section,
                                                                             const InterfaceConfig& config,
                                                                             const CommonInterfaceSettings& common,
                                                                             bool enable_transport);

// A value behind its own lock; each access locks for the length of one call.
template <typename T>
class Locked {
 public:
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

class DiscoveryStamper;

// One field per lock: no holder ever needs two at once.
struct InterfaceDiscoveryState {
  Locked<std::vector<std::pair<InterfaceDiscoverySettings, uint64_t>>> registrations;  // with interface id
  Locked<std::vector<uint64_t>> bootstrap_interfaces;
  Locked<std::shared_ptr<const std::filesystem::path>> storage_dir;  // null until created
  Locked<bool> receiver_started;
  Locked<bool> announcer_started;
  Locked<bool> blackhole_subscriber_started;
  Locked<std::shared_ptr<DiscoveryStamper>> stamp_generator;
  Locked<std::map<base::Hash32, uint64_t>> autoconnected;  // discovered interface id to interface id
};

std::shared_ptr<InterfaceDiscoveryState> new_interface_discovery_state();

// Creates <storage>/discovery/interfaces and records it in the state; a failure
// leaves the state's directory unset and is not an error.
void create_discovery_storage(InterfaceDiscoveryState& state, const std::filesystem::path& storage_dir);

}  // namespace rns::runtime
