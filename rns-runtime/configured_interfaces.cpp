/*
 * Takes an instance's configured interfaces from configuration text to running, registered
 * interfaces, and stops them again. The specs are read first, then the discovery rule may change
 * their modes, and then the start spawns and registers them one at a time; the rule has to run
 * before the start, which takes the specs as constant. Specs do not carry their subsection, so
 * later steps look it up again by interface name. Registered tasks and controls live in the
 * registration context's tables, from which the stop takes its work.
 */
#include "rns-runtime/configured_interfaces.hpp"

#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "rns-runtime/config/access_codes.hpp"
#include "rns-runtime/interface_builder.hpp"
#include "rns-runtime/reticulum.hpp"

namespace rns::runtime {

namespace {

constexpr uint64_t kIpIfacSize = 16;
constexpr uint64_t kRadioIfacSize = 8;

// Picks access point as the discovery mode; a kind missing here gets gateway.
template <typename T>
constexpr bool kIsRadio = std::is_same_v<T, RNodeSettings> || std::is_same_v<T, RNodeMultiSettings> ||
                          std::is_same_v<T, BleRNodeSettings>;

// Picks the 16-byte access code; a kind missing here gets 8 bytes. A new IP kind therefore has to
// be added to this list, while a new radio kind belongs in the one above.
template <typename T>
constexpr bool kIsIp = std::is_same_v<T, TcpClientConfig> || std::is_same_v<T, TcpServerConfig> ||
                       std::is_same_v<T, UdpSettings> || std::is_same_v<T, AutoSettings> ||
                       std::is_same_v<T, I2PSettings> || std::is_same_v<T, BackboneSettings>;

// The settings that carry the name and mode (a Bluetooth RNode keeps them in its RNode record).
template <typename T>
auto& named_settings(T& settings) {
  // The const is stripped because the read-only visitors deduce T as a const type, which would
  // otherwise miss the match. The choice is made at compile time, since the other kinds need no
  // rnode member.
  if constexpr (std::is_same_v<std::remove_const_t<T>, BleRNodeSettings>) {
    return settings.rnode;
  } else {
    return settings;
  }
}

asio::awaitable<SpawnedInterfaces> spawn_configured_interface(const InterfaceStartContext& ctx, uint64_t id,
                                                              const InterfaceConfig& spec) {
  const InterfaceBuildContext build{ctx.executor,          ctx.local_socket_dir, ctx.registration.inbox,
                                    ctx.next_interface_id, ctx.registry,         ctx.timers,
                                    ctx.app_foreground,    ctx.blocking_pool};
  // Awaited here instead of handing the awaitable back, so the local build context stays alive
  // until the spawn has finished.
  co_return co_await spawn_interface_awaiting(build, id, spec);
}

// What registration needs beyond the spawned handles, worked out once per spec and shared by all
// handles that spec yields.
struct InterfacePlan {
  CommonInterfaceSettings common;
  std::optional<InterfaceDiscoverySettings> discovery;
  bool bootstrap_only = false;
};

// The order matters: subsection values come first, then the kind's access-code size, then the
// instance defaults, and the discovery settings are built last so that they see the completed
// common settings. Without a subsection, the plan holds defaults with no discovery and no
// bootstrap mark.
InterfacePlan plan_interface(const InterfaceConfig& spec, const ReticulumConfig& config,
                             const InstanceSettings& settings) {
  InterfacePlan plan;
  const ConfigSection* section = interface_section(config, interface_name(spec));
  if (section) plan.common = read_common_settings(*section);
  // The kind's own default size matters only with an access code; without one the configured
  // default stands, and the statistics show what the configuration gives.
  if ((!section || !read_unsigned(*section, "ifac_size")) && derive_ifac_key(plan.common)) {
    // For example, a TCP client with an access code but no readable ifac_size gets 16, and an
    // RNode gets 8.
    plan.common.ifac_size = default_ifac_size(spec);
  }
  apply_instance_interface_defaults(plan.common, settings);
  if (section && get_bool(*section, "discoverable").value_or(false))
    plan.discovery = build_interface_discovery_settings(*section, spec, plan.common, settings.enable_transport);
  if (section) plan.bootstrap_only = get_bool(*section, "bootstrap_only").value_or(false);
  return plan;
}

// One spec can yield several handles. Each is registered with the same settings and key, and each
// adds its own discovery and bootstrap entry, so three handles of a discoverable spec make three
// entries.
asio::awaitable<void> register_started(std::vector<iface::InterfaceHandle> handles, const InterfacePlan& plan,
                                       InterfaceDiscoveryState& discovery, const RegistrationContext& ctx) {
  const auto ifac_key = derive_ifac_key(plan.common);
  for (auto& handle : handles) {
    // The id is copied first because the handle is moved into the registration, while the entries
    // below still need it.
    const uint64_t id = handle.id;
    co_await register_configured_interface(std::move(handle), plan.common, ifac_key, ctx);
    if (plan.discovery) discovery.registrations.with([&](auto& list) { list.emplace_back(*plan.discovery, id); });
    if (plan.bootstrap_only) discovery.bootstrap_interfaces.with([&](auto& ids) { ids.push_back(id); });
  }
}

}  // namespace

// The view points into the record, so it must not outlive config or a change of its name.
std::string_view interface_name(const InterfaceConfig& config) {
  return std::visit([](const auto& c) -> std::string_view { return named_settings(c).name; }, config);
}

InterfaceMode interface_mode(const InterfaceConfig& config) {
  return std::visit([](const auto& c) { return named_settings(c).mode; }, config);
}

void set_interface_mode(InterfaceConfig& config, InterfaceMode mode) {
  std::visit([mode](auto& c) { named_settings(c).mode = mode; }, config);
}

uint64_t default_ifac_size(const InterfaceConfig& config) {
  return std::visit([](const auto& c) { return kIsIp<std::decay_t<decltype(c)>> ? kIpIfacSize : kRadioIfacSize; },
                    config);
}

InterfaceMode discovery_mode(const InterfaceConfig& config) {
  return std::visit(
      [](const auto& c) {
        return kIsRadio<std::decay_t<decltype(c)>> ? InterfaceMode::AccessPoint : InterfaceMode::Gateway;
      },
      config);
}

std::expected<std::vector<InterfaceConfig>, std::string> read_interface_specs(const ReticulumConfig& config,
                                                                              bool panic_on_interface_error) {
  std::vector<InterfaceConfig> specs;
  for (auto& entry : synthesize_interfaces(config)) {
    if (entry.config) {
      BASE_LOG(info, kReticulumTarget, "configured interface: " + entry.name);
      specs.push_back(std::move(*entry.config));
      continue;
    }
    // A disabled subsection is no failure, so it is skipped even when panic_on_interface_error is
    // set.
    if (entry.config.error().kind == InterfaceConfigError::Kind::Disabled) {
      BASE_LOG(debug, kReticulumTarget, "interface " + entry.name + " is disabled");
      continue;
    }
    std::string text = "failed to synthesize interface " + entry.name + ": " + entry.config.error().text();
    if (panic_on_interface_error) return std::unexpected(std::move(text));
    BASE_LOG(warn, kReticulumTarget, text);
  }
  // Also when none: a node whose every interface was refused says so.
  BASE_LOG(info, kReticulumTarget, "synthesized " + std::to_string(specs.size()) + " interfaces from config");
  // With one good, one disabled and one unreadable subsection and no panic setting, the result
  // holds one spec; it may also be empty, which is not an error.
  return specs;
}

void apply_discovery_mode_rule(std::vector<InterfaceConfig>& specs, const ReticulumConfig& config) {
  for (auto& spec : specs) {
    const ConfigSection* section = interface_section(config, interface_name(spec));
    if (!section || !get_bool(*section, "discoverable").value_or(false)) continue;
    if (get_bool(*section, "ignore_config_warnings").value_or(false)) continue;
    const InterfaceMode mode = interface_mode(spec);
    // Either mode is accepted for any kind, so a radio configured as gateway stays one although
    // its correction would be access point.
    if (mode == InterfaceMode::AccessPoint || mode == InterfaceMode::Gateway) continue;
    const InterfaceMode corrected = discovery_mode(spec);
    set_interface_mode(spec, corrected);
    BASE_LOG(warn, kReticulumTarget,
             "discovery enabled without gateway or AP mode — auto-configured; set ignore_config_warnings to keep "
             "the configured mode",
             {"interface", interface_name(spec)}, {"mode", static_cast<int>(corrected)});
  }
}

// The parameters are references held across suspensions, so the caller must keep them alive until
// the awaitable completes.
asio::awaitable<std::expected<void, std::string>> start_configured_interfaces(
    const std::vector<InterfaceConfig>& specs, const ReticulumConfig& config, const InstanceSettings& settings,
    InterfaceDiscoveryState& discovery, const InterfaceStartContext& ctx) {
  for (const auto& spec : specs) {
    const uint64_t id = iface::next_interface_id(*ctx.next_interface_id);
    InterfacePlan plan = plan_interface(spec, config, settings);
    SpawnedInterfaces spawned = co_await spawn_configured_interface(ctx, id, spec);
    if (!spawned) {
      // Ending here does not undo the interfaces registered by earlier rounds; they stay in the
      // tables, where stop_registered_interfaces finds them.
      if (settings.panic_on_interface_error) co_return std::unexpected(std::move(spawned.error()));
      BASE_LOG(warn, kReticulumTarget, "failed to spawn interface: " + spawned.error());
      continue;
    }
    co_await register_started(std::move(*spawned), plan, discovery, ctx.registration);
  }
  co_return std::expected<void, std::string>();
}

asio::awaitable<void> stop_registered_interfaces(const RegistrationContext& ctx) {
  for (const uint64_t id : ctx.tables->task_ids()) {
    // An id without a task skips the abort and join but still has its controls removed and its
    // deregistration sent.
    if (auto task = ctx.tables->take_task(id)) {
      task->abort();
      // Joining before the deregistration means the task has ended by the time the transport is
      // told to drop the interface.
      co_await task->join();
    }
    ctx.tables->take_controls(id);
    transport::TransportCommand deregister = transport::cmd::DeregisterInterface{id};
    co_await ctx.inbox.send(std::move(deregister));
  }
}

}  // namespace rns::runtime
