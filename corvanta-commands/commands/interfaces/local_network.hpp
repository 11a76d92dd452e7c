#pragma once
// The Local Network (the node's AutoInterface), turned on with its options and off again while
// the node runs, through the interface change pipeline. A start that fails or takes longer than
// ten seconds is taken out of the file again, and the subsection it replaced comes back.
//
//   auto answer = co_await enable_auto_interface(ctx, std::nullopt, AutoInterfaceOptions{.group_id = "home"});
//   // {"queued": true}; "node_operation_status" under "enable_auto" follows

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/lifecycle.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "rns-interface/ip/auto/config.hpp"
#include "rns-runtime/runtime_interfaces.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kLocalNetworkName = "Local Network";
inline constexpr std::chrono::seconds kAutoSpawnLimit{10};
inline constexpr std::string_view kAutoSpawnTimedOutText = "Local Network spawn timed out; check network permissions";

// The optional settings of enable_auto_interface, as an object or an array of eight.
struct AutoInterfaceOptions {
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<uint16_t> discovery_port;
  std::optional<uint16_t> data_port;
  std::optional<std::string> multicast_address_type;
  std::optional<std::vector<std::string>> devices;
  std::optional<std::vector<std::string>> ignored_devices;
  std::optional<uint64_t> configured_bitrate;

  static constexpr auto kRecord = record<AutoInterfaceOptions>(
      "AutoInterfaceOptions", field("group_id", &AutoInterfaceOptions::group_id),
      field("discovery_scope", &AutoInterfaceOptions::discovery_scope),
      field("discovery_port", &AutoInterfaceOptions::discovery_port),
      field("data_port", &AutoInterfaceOptions::data_port),
      field("multicast_address_type", &AutoInterfaceOptions::multicast_address_type),
      field("devices", &AutoInterfaceOptions::devices),
      field("ignored_devices", &AutoInterfaceOptions::ignored_devices),
      field("configured_bitrate", &AutoInterfaceOptions::configured_bitrate));
};

using LocalNetworkAnswer = std::expected<nlohmann::json, AppError>;

// The option checks that come before the file is touched; the bad_request text of the first
// failure, or nothing.
std::optional<std::string> auto_options_error(const AutoInterfaceOptions& options);
// The running interface's settings: the defaults with the given options over them.
rns::iface::AutoInterfaceConfig auto_config_of(std::string name, const AutoInterfaceOptions& options);
// The settings of a configured "auto" entry; nothing when its scope or address type is refused.
std::optional<rns::iface::AutoInterfaceConfig> auto_config_from_entry(const nlohmann::json& entry);

asio::awaitable<LocalNetworkAnswer> enable_auto_interface(CommandContext context, std::optional<std::string> name,
                                                          std::optional<AutoInterfaceOptions> options);
asio::awaitable<LocalNetworkAnswer> disable_auto_interface(CommandContext context, std::optional<std::string> name);

// Starts the Local Network on the running instance; the runtime's spawn unless a test puts another.
using AutoSpawner =
    std::function<asio::awaitable<rns::runtime::RuntimeSpawnResult>(StatePtr, rns::iface::AutoInterfaceConfig)>;
// The start on the running instance: the id, the error text, or "Config saved (RNS not running)".
asio::awaitable<StartResult> start_auto_interface_now(StatePtr state, rns::iface::AutoInterfaceConfig config,
                                                      AutoSpawner spawn = {});

// What an enable replaced: the subsection as the file held it, to put back when the start fails.
struct ReplacedAutoSection {
  std::string section;
  std::optional<ResumePlan> plan;  // started again once put back; nothing when it was paused
};

// The enable's background task: stops a live interface of the name, starts the new one within
// kAutoSpawnLimit and reports "Local Network enabled", or takes it out again ("Spawn failed",
// "Spawn timed out"); an abandoned start is stopped and whatever it registered is removed.
asio::awaitable<void> enable_auto_interface_task(StatePtr state, rns::iface::AutoInterfaceConfig config,
                                                 std::filesystem::path dir, std::optional<ReplacedAutoSection> replaced,
                                                 AutoSpawner spawn = {});
// The disable's background task: deregisters every live interface of these names.
asio::awaitable<void> disable_auto_interface_task(StatePtr state, std::vector<std::string> names,
                                                  std::filesystem::path dir);

std::vector<CommandWrapper> local_network_commands();

}  // namespace corvanta::commands
