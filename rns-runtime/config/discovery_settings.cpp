/*
 * Builds the record that discovery announces for one configured interface, and sets up the state
 * and storage directory that discovery uses. The record starts from the interface's own
 * configuration: kind_values picks the announced type, address, port and radio values, or nothing
 * for a kind that is not announced. Keys of the configuration section are then laid over it, so an
 * explicit discovery key wins over a value taken from the interface. Numbers too large for their
 * field are clamped instead of wrapped.
 */
#include "rns-runtime/config/discovery_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

#include "rns-runtime/instance_identities.hpp"

namespace rns::runtime {

namespace fs = std::filesystem;

namespace {

// A record holding the announced type and the address and port of one kind.
InterfaceDiscoverySettings kind_record(std::string type, std::optional<std::string> reachable,
                                       std::optional<uint16_t> port = std::nullopt) {
  InterfaceDiscoverySettings out;
  out.interface_type = std::move(type);
  out.reachable_on = std::move(reachable);
  out.port = port;
  return out;
}

InterfaceDiscoverySettings rnode_record(const RNodeSettings& rnode, std::optional<std::string> reachable) {
  auto out = kind_record("RNodeInterface", std::move(reachable));
  out.frequency = rnode.radio.frequency;
  out.bandwidth = rnode.radio.bandwidth;
  out.spreading_factor = rnode.radio.spreading_factor;
  out.coding_rate = rnode.radio.coding_rate;
  return out;
}

std::optional<InterfaceDiscoverySettings> kind_values(const InterfaceConfig& config,
                                                      std::optional<std::string> reachable) {
  // An address read from the section comes first in each announced kind; the interface's own
  // address is a fallback.
  return std::visit(
      [&](const auto& c) -> std::optional<InterfaceDiscoverySettings> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, TcpClientConfig>) {
          // A client without KISS framing yields no record, which ends the build before any
          // discovery key is read.
          if (!c.kiss_framing) return std::nullopt;
          return kind_record("TCPClientInterface", reachable ? *reachable : c.target_host, c.target_port);
        } else if constexpr (std::is_same_v<T, TcpServerConfig>) {
          return kind_record("TCPServerInterface", reachable ? reachable : public_host_of(c.listen_ip), c.listen_port);
        } else if constexpr (std::is_same_v<T, BackboneSettings>) {
          // The address is tried in three steps: the section's key, the public host of the
          // listening address, then the target host. The later steps run only while no address has
          // been found.
          if (!reachable && c.listen_on) reachable = public_host_of(*c.listen_on);
          if (!reachable) reachable = c.target_host;
          return kind_record("BackboneInterface", std::move(reachable), c.port);
        } else if constexpr (std::is_same_v<T, I2PSettings>) {
          // The first peer stands in as the address only for a connectable interface; the list is
          // checked first because front() on an empty one is undefined.
          if (!reachable && c.connectable && !c.peers.empty()) reachable = c.peers.front();
          return kind_record("I2PInterface", std::move(reachable));
        } else if constexpr (std::is_same_v<T, RNodeSettings>) {
          return rnode_record(c, std::move(reachable));
        } else if constexpr (std::is_same_v<T, BleRNodeSettings>) {
          // The Bluetooth variant wraps the same radio settings, so it is announced under the same
          // type as a plain RNode.
          return rnode_record(c.rnode, std::move(reachable));
        } else if constexpr (std::is_same_v<T, KissSettings> || std::is_same_v<T, AX25KissSettings>) {
          return kind_record("KISSInterface", std::move(reachable));
        } else {
          return std::nullopt;
        }
      },
      config);
}

const std::string& interface_name_of(const InterfaceConfig& config) {
  // The lambda's declared return type matters: without it the name would be returned as a copy,
  // and the function would hand out a reference to a dead temporary. The result is valid as long
  // as config is.
  return std::visit(
      [](const auto& c) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BleRNodeSettings>) {
          return c.rnode.name;
        } else {
          return c.name;
        }
      },
      config);
}

// Minutes of a float key to whole seconds: halves away from zero, at least 1,
// saturated.
uint64_t minutes_to_seconds(double minutes) {
  // Written as a negated comparison so that NaN, which fails every ordering test, is caught along
  // with zero and negative values.
  if (!(minutes > 0.0)) return 1;
  const double seconds = std::round(minutes * 60.0);
  // The bound is 2 to the power of 64. Converting a double of that size or more, infinity
  // included, to a 64-bit integer is undefined, so the test has to come before the cast.
  if (seconds >= 18446744073709551616.0) return UINT64_MAX;
  // A tiny interval can round to zero: 0.001 minutes is 0.06 seconds, which rounds to 0 and is
  // raised to 1. For comparison, 1.375 minutes is 82.5 seconds and becomes 83.
  return std::max<uint64_t>(static_cast<uint64_t>(seconds), 1);
}

uint64_t read_announce_interval(const ConfigSection& section) {
  // The key in seconds wins over both keys in minutes, and a value of 0 becomes 1. An interval of
  // 6 under either minutes key gives 360.
  if (auto secs = read_unsigned(section, "discovery_announce_interval_secs")) return std::max<uint64_t>(*secs, 1);
  for (std::string_view key : {"discovery_announce_interval", "announce_interval"}) {
    if (auto minutes = read_float(section, key)) return minutes_to_seconds(*minutes);
  }
  return kDefaultDiscoveryAnnounceInterval;
}

template <typename T>
std::optional<T> read_clamped(const ConfigSection& section, std::string_view key) {
  auto value = read_unsigned(section, key);
  if (!value) return std::nullopt;
  // Taking the minimum before the cast keeps large values at the top of the range: for an 8-bit
  // field 300 becomes 255, where a bare cast would give 44.
  return static_cast<T>(std::min<uint64_t>(*value, std::numeric_limits<T>::max()));
}

double read_location(const ConfigSection& section, std::string_view prefixed, std::string_view plain) {
  if (auto value = read_float(section, prefixed)) return *value;
  return read_float(section, plain).value_or(0.0);
}

}  // namespace

std::optional<InterfaceDiscoverySettings> build_interface_discovery_settings(const ConfigSection& section,
                                                                             const InterfaceConfig& config,
                                                                             const CommonInterfaceSettings& common,
                                                                             bool enable_transport) {
  auto kind = kind_values(config, read_reachable_on(section));
  if (!kind) return std::nullopt;

  InterfaceDiscoverySettings out = std::move(*kind);
  out.name = read_text(section, "discovery_name").value_or(interface_name_of(config));

  auto publish_ifac = get_bool(section, "discovery_publish_ifac");
  // The plain key is consulted only when the prefixed one gives no boolean, so an explicit "no"
  // under discovery_publish_ifac is final. The network name and passphrase enter the record only
  // on a yes.
  if (!publish_ifac) publish_ifac = get_bool(section, "publish_ifac");
  if (publish_ifac.value_or(false)) {
    out.ifac_netname = common.network_name;
    out.ifac_netkey = common.passphrase;
  }

  out.announce_interval = read_announce_interval(section);
  if (auto stamp = read_unsigned(section, {"discovery_stamp_value", "stamp_value"})) {
    out.stamp_value = static_cast<uint8_t>(std::min<uint64_t>(*stamp, 255));
  }

  // These four keys replace radio values that kind_values may have filled in from an RNode; a key
  // without a usable number leaves the earlier value. They apply to any announced kind, not just
  // radios.
  if (auto value = read_unsigned(section, "discovery_frequency")) out.frequency = *value;
  if (auto value = read_unsigned(section, "discovery_bandwidth")) out.bandwidth = *value;
  if (auto value = read_clamped<uint8_t>(section, "discovery_spreading_factor")) out.spreading_factor = *value;
  if (auto value = read_clamped<uint8_t>(section, "discovery_coding_rate")) out.coding_rate = *value;
  // No kind fills in modulation or channel, so plain assignment loses nothing when the key is
  // absent.
  out.modulation = read_text(section, "discovery_modulation");
  out.channel = read_clamped<uint16_t>(section, "discovery_channel");

  out.latitude = read_location(section, "discovery_latitude", "latitude");
  out.longitude = read_location(section, "discovery_longitude", "longitude");
  out.height = read_location(section, "discovery_height", "height");

  out.encrypt = get_bool(section, "discovery_encrypt").value_or(false);
  out.transport = enable_transport;
  out.enabled = true;
  out.runtime_flag = false;
  return out;
}

std::shared_ptr<InterfaceDiscoveryState> new_interface_discovery_state() {
  // The state is built in place because its locks can be neither copied nor moved. The flags start
  // false and the pointers null.
  return std::make_shared<InterfaceDiscoveryState>();
}

void create_discovery_storage(InterfaceDiscoveryState& state, const fs::path& storage_dir) {
  const fs::path dir = storage_dir / "discovery" / "interfaces";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  // The path is stored after creation has succeeded, so a non-null pointer means the directory was
  // made or already existed. Readers copy the pointer under the lock and can then use the constant
  // path without holding it.
  state.storage_dir.set(std::make_shared<const fs::path>(dir));
}

}  // namespace rns::runtime
