#pragma once
// The pipeline every interface change follows while the node runs. The command checks its
// arguments, edits the configuration under the runtime's configuration lock, publishes the
// configured interfaces and answers; a background task then stops and starts live interfaces
// and reports each step as "node_operation_status".
//
//   emit_node_operation_status(*state, "add_tcp", "Connected", true);
//   spawn_restart_task(state, std::move(job), "update_tcp");

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/sections.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "rns-runtime/config/interface_factory_radio.hpp"
#include "rns-runtime/runtime_interfaces.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

using StatePtr = std::shared_ptr<runtime::RuntimeState>;

inline constexpr std::string_view kInterfacesLogTarget = "corvanta_commands::interfaces";
inline constexpr std::string_view kConfigWriteError = "Config write error";
inline constexpr std::string_view kNotRunningStep = "Config saved (RNS not running)";
// The same for a program that uses another program's shared instance.
inline constexpr std::string_view kSharedConnectionStep = "Config saved (using another program's network connection)";
// A client interface that was started: it may not have reached the far end yet.
inline constexpr std::string_view kConnectionAddedStep = "Connection added";
inline constexpr std::string_view kNameTakenText = "An interface with this name already exists";
// What the node's own start says of a backbone connection it cannot tunnel through I2P.
inline constexpr std::string_view kI2pRefusedText =
    "Backbone client: i2p_tunneled is not supported by this build yet; refusing to connect outside I2P";

// "node_operation_status" {operation, node "hub", step, done, error (or null), timestamp}.
void emit_node_operation_status(runtime::RuntimeState& state, std::string_view operation, std::string_view step,
                                bool done, std::optional<std::string_view> error = std::nullopt);

// Stops the first live interface the transport lists under `name` (an RNode through its port);
// nothing when none is live, no node runs or the transport gives no answer in time.
asio::awaitable<void> stop_existing_interface(StatePtr state, std::string name, std::optional<std::string> rnode_port);
// What the runtime operations need of the running instance, copied out under its lock;
// nothing when no node runs or it uses another program's shared instance.
std::optional<rns::runtime::RuntimeInterfaceContext> runtime_interface_context(runtime::RuntimeState& state);
// What the runtime starts for a LoRa section.
rns::runtime::RNodeSettings rnode_settings_of(const LoraSpec& spec);

// Stops one live RNode: a "ble://" port through the Bluetooth side, any other through its stop
// signal and, 700 ms later, its deregistration.
asio::awaitable<void> stop_rnode_interface(StatePtr state, uint64_t id, std::string port);

// The success step text ("TCP interface active (#3)", or the not-running text) or the error.
using StartResult = std::expected<std::string, std::string>;
asio::awaitable<StartResult> start_interface_from_spec(StatePtr state, InterfaceSpec spec);
using InterfaceStarter = std::function<asio::awaitable<StartResult>(StatePtr, InterfaceSpec)>;

// The lines of the subsection `name` as the file holds them, header included; nothing when the
// text has none.
using runtime::interface_subsection_text;
// Whether a subsection of `name` whose type is not `type` is configured: adding or renaming
// onto it would delete another interface.
bool name_held_by_other_kind(std::string_view config_text, std::string_view name, std::string_view type);
// Whether every value of the subsection `name` in `section_text` reads back, through the
// instance's reader, exactly as given: a "," makes a list, an unbalanced quote fails the file
// and "'''" swallows the lines after it.
bool section_reads_back(std::string_view section_text, std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// Whether `section_text` reads back with every value of `values` and the access code as given.
bool section_writable(std::string_view section_text, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>>& values,
                      const runtime::IfacOptions& ifac);

// What an update task needs: the old subsection as it was (nothing when the file could not be
// read) so that a failed start puts back only this interface.
struct UpdateRestartJob {
  std::string operation;
  StatePtr state;
  std::filesystem::path dir;
  std::optional<std::string> old_section;
  InterfaceSpec old_spec;
  InterfaceSpec new_spec;
  InterfaceStarter start;  // start_interface_from_spec unless a test puts another
};

// Under the configuration lock: removes the subsections of both names and inserts `old_section`
// as it was. False when nothing was kept or the write failed.
bool restore_interface_section(runtime::RuntimeState& state, const std::filesystem::path& dir,
                               std::string_view new_name, std::string_view old_name,
                               const std::optional<std::string>& old_section);

// The update's background task: stop the old interface, start the new one, roll back on
// failure, report, publish.
asio::awaitable<void> restart_updated_interface(UpdateRestartJob job);

// A remove's background task: deregisters the first live interface of `name`, reports
// "Connection removed.", logs `removed_message` (when given) and publishes.
asio::awaitable<void> remove_interface_task(StatePtr state, std::string operation, std::string name,
                                            std::filesystem::path dir, std::optional<std::string> removed_message);

// Removes a LoRa radio: stops it when live (through its port), removes its subsection and
// reports "Connection removed." or "Failed" under "remove_lora"; publishes only on success.
asio::awaitable<void> remove_lora_interface_task(StatePtr state, std::string name);
// The command: answers {"queued": true} at once, whatever the name; the task does the rest.
asio::awaitable<std::expected<nlohmann::json, AppError>> remove_lora_interface(CommandContext context,
                                                                               std::string name);

// Reports `step` with the error "Config write error" under `operation`; the command's refusal.
AppError config_write_failed(runtime::RuntimeState& state, std::string_view operation, std::string_view step);
// Whether an instance stands in the state's slot and builds interfaces of its own (not a
// client of another program's shared instance).
bool node_running(runtime::RuntimeState& state);
// A remove command: takes the subsection of `name` out of the file (reporting "Failed" under
// `operation` when it cannot), publishes and starts remove_interface_task.
asio::awaitable<std::expected<nlohmann::json, AppError>> remove_configured_interface(
    StatePtr state, std::string operation, std::string name, std::optional<std::string> removed_message);

// Reads the configuration of `dir` and publishes it.
void publish_config(runtime::RuntimeState& state, const std::filesystem::path& dir);

// Starts a background task on the runtime's executor once the work queued earlier for any of the
// interfaces it names has ended; nobody waits for it or cancels it.
void spawn_interface_task(const StatePtr& state, std::vector<std::string> names, asio::awaitable<void> task,
                          const char* what);
// The restart of an edited interface, in the turns of its old and new names.
void spawn_restart_task(const StatePtr& state, UpdateRestartJob job, const char* what);

}  // namespace corvanta::commands
