#pragma once
// Transport mode (off, on, auto), the guard against a second public hub while transport is on,
// and the hub-interfaces snapshot every interface change publishes.
//
//   if (auto refused = check_public_hub_conflict(*state, interfaces, name, hub); !refused) ...
//   publish_hub_interfaces_update(*state, runtime::config_interfaces_json(dir));
//
// The settings read here are read on the calling thread: a short indexed query, as the guard
// runs under the configuration lock without awaiting anything.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kHubConflictText = "Disable Transport Mode before connecting to more than 1 public server.";
inline constexpr std::string_view kModeHubConflictText =
    "Transport Mode can't be enabled while connected to more than 1 public server.";

// The stored "transport_mode" when it is "off", "on" or "auto" (trimmed); else "on" or "off"
// from the configuration's enable_transport.
std::string load_transport_mode(runtime::RuntimeState& state);
// The stored network type, "unknown" when none.
std::string stored_network_type(runtime::RuntimeState& state);

// The distinct hubs of the enabled TCP clients in file order, passing over the entry `skip`,
// then `extra`.
std::vector<std::string> enabled_public_hubs(const nlohmann::json& interfaces, std::optional<std::string_view> skip,
                                             std::optional<std::string_view> extra);
// Mode "auto"'s wish for the configuration in `dir`.
bool auto_transport_wanted(const std::filesystem::path& dir, std::string_view network_type);

// "conflict" when `hub` would be a second public hub while transport counts as on.
std::expected<void, AppError> check_public_hub_conflict(runtime::RuntimeState& state, const nlohmann::json& interfaces,
                                                        std::optional<std::string_view> skip,
                                                        const std::optional<std::string>& hub);

// `interfaces` with "transport" {"mode", "enabled", "configured_enabled", "suppressed"} added.
nlohmann::json build_hub_interfaces_snapshot(runtime::RuntimeState& state, nlohmann::json interfaces);
// Re-evaluates mode "auto", caches the snapshot and emits "hub_interfaces_update". Takes the
// configuration lock in mode "auto": never call it holding that lock.
void publish_hub_interfaces_update(runtime::RuntimeState& state, const nlohmann::json& interfaces);
// The same for the configuration's text as read once (empty when the file is unreadable).
void publish_hub_interfaces_of(runtime::RuntimeState& state, std::string_view config_text);

struct TransportModeArgs {
  std::string mode;
  std::optional<std::string> network_type;
  static constexpr auto kRecord = record<TransportModeArgs>("TransportModeArgs",
                                                            field("mode", &TransportModeArgs::mode),
                                                            field("network_type", &TransportModeArgs::network_type));
};
struct NetworkTypeArgs {
  std::optional<std::string> network_type;
  static constexpr auto kRecord =
      record<NetworkTypeArgs>("NetworkTypeArgs", field("network_type", &NetworkTypeArgs::network_type));
};

asio::awaitable<std::expected<nlohmann::json, AppError>> set_transport_mode(CommandContext context,
                                                                            TransportModeArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> network_type_changed(CommandContext context,
                                                                              NetworkTypeArgs args);

// set_transport_mode, network_type_changed.
std::vector<CommandWrapper> transport_mode_commands();

}  // namespace corvanta::commands
