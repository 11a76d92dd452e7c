#pragma once
// The configured interfaces of an instance start: the `interfaces` section read into interface
// settings, the mode of discoverable interfaces corrected, and each interface built and
// registered in file order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/discovery_settings.hpp"
#include "rns-runtime/config/instance_settings.hpp"
#include "rns-runtime/config/interface_factory.hpp"
#include "rns-runtime/interface_registration.hpp"

namespace rns::runtime {

std::string_view interface_name(const InterfaceConfig& config);
InterfaceMode interface_mode(const InterfaceConfig& config);
void set_interface_mode(InterfaceConfig& config, InterfaceMode mode);
// Access-code bytes of the kind when the subsection sets an access code but no size: 16 over
// IP, 8 on radio links.
uint64_t default_ifac_size(const InterfaceConfig& config);
// Access point for the radio kinds, gateway for the others.
InterfaceMode discovery_mode(const InterfaceConfig& config);

// Every enabled interface of the configuration in file order. A subsection that does not read
// is skipped with a warning, or, with `panic_on_interface_error`, ends the reading with its text.
std::expected<std::vector<InterfaceConfig>, std::string> read_interface_specs(const ReticulumConfig& config,
                                                                              bool panic_on_interface_error);

// A discoverable interface must route as a gateway or access point: any other mode is replaced
// (with a warning) unless its subsection sets ignore_config_warnings.
void apply_discovery_mode_rule(std::vector<InterfaceConfig>& specs, const ReticulumConfig& config);

struct InterfaceStartContext {
  asio::any_io_executor executor;
  std::filesystem::path local_socket_dir;
  RegistrationContext registration;
  iface::InterfaceIdCounter next_interface_id;
  iface::HandleRegistry registry;
  std::reference_wrapper<base::TimerSource> timers;
  iface::SharedFlag app_foreground = iface::new_flag(true);
  base::BlockingPool* blocking_pool = nullptr;  // for the serial-attached kinds
};

// Builds and registers every spec in order, recording discovery and bootstrap entries. A
// failure is logged and skipped, or, with `panic_on_interface_error`, ends the loop with the
// builder's text.
asio::awaitable<std::expected<void, std::string>> start_configured_interfaces(
    const std::vector<InterfaceConfig>& specs, const ReticulumConfig& config, const InstanceSettings& settings,
    InterfaceDiscoveryState& discovery, const InterfaceStartContext& ctx);

// Stops every interface registered in `ctx.tables`: aborts its task, waits for it to end and
// deregisters it from the transport.
asio::awaitable<void> stop_registered_interfaces(const RegistrationContext& ctx);

}  // namespace rns::runtime
