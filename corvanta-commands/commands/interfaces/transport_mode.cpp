/*
 * Keeps three things in step: the transport mode stored in the database, enable_transport in the
 * config file, and the interfaces snapshot that is published with a "transport" part. The two
 * commands store their setting first, then reconcile the config file and emit
 * "transport_mode_updated". Publishing a snapshot in mode "auto" reconciles too, because a changed
 * interface list can change the decision. Turning transport on is refused while two or more
 * distinct public hubs are enabled, and so is a second hub while it is on.
 */
#include "corvanta-commands/commands/interfaces/transport_mode.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/interfaces/sections.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kLogTarget = "corvanta_commands::interfaces";

// True whenever the runtime says that transport cannot run, whatever the reason.
bool instance_is_client(runtime::RuntimeState& state) { return !runtime::transport_can_run(state); }

size_t enabled_hub_count(const nlohmann::json& interfaces) {
  return enabled_public_hubs(interfaces, std::nullopt, std::nullopt).size();
}

// The stored "transport_mode" when it is "off", "on" or "auto" (trimmed).
std::optional<std::string> stored_transport_mode(runtime::RuntimeState& state) {
  // Any other text counts as nothing stored: " auto " gives "auto", but "yes" gives nullopt, and
  // the callers then go by the config file.
  if (auto stored = db::get_setting(*state.db, "transport_mode")) {
    const auto mode = base::trim_white_space(*stored);
    if (mode == "off" || mode == "on" || mode == "auto") return std::string(mode);
  }
  return std::nullopt;
}

// Needs an object, since a string key on an array throws; callers check this first. With
// configured true on an instance that cannot run transport, the result is enabled false,
// configured_enabled true and suppressed true. With configured false, suppressed is false as well.
nlohmann::json with_transport(runtime::RuntimeState& state, nlohmann::json interfaces, std::string_view mode,
                              bool configured) {
  const bool suppressed = configured && instance_is_client(state);
  interfaces["transport"] = {{"mode", mode},
                             {"enabled", configured && !suppressed},
                             {"configured_enabled", configured},
                             {"suppressed", suppressed}};
  return interfaces;
}

// `configured` is the enable_transport of the text `interfaces` was read from, when the caller
// has it: the file is then not read again unless mode "auto" rewrites it.
void publish_snapshot(runtime::RuntimeState& state, const nlohmann::json& interfaces, std::optional<bool> configured) {
  const auto dir = runtime::rns_config_dir(state);
  bool known = configured.has_value();
  const bool given = configured.value_or(false);
  // Reads the file only when asked and only while no valid value is at hand. It captures `known`
  // by reference, so clearing that flag below makes the next call read the file.
  const auto configured_now = [&] { return known ? given : runtime::config_enable_transport(dir); };
  auto stored = stored_transport_mode(state);
  const std::string mode = stored ? std::move(*stored) : configured_now() ? "on" : "off";
  if (mode == "auto") {
    // Passes both the wish and whether it can take effect now, so the two can differ on an
    // instance that cannot run transport.
    const bool wish = runtime::auto_transport_wanted(interfaces, stored_network_type(state));
    auto status = runtime::reconcile_transport_mode(state, "auto", wish, wish && runtime::transport_can_run(state));
    if (status) {
      state.emitter->emit("transport_mode_updated", *status);
    } else {
      // A failed reconcile does not stop the publishing; the snapshot then shows what the file
      // holds.
      BASE_LOG(warn, kLogTarget, "failed to reconcile transport mode config", {"error", status.error()});
    }
    // The reconcile may have rewritten enable_transport, so the value handed in by the caller no
    // longer counts.
    known = false;
  }
  auto snapshot = interfaces.is_object() ? with_transport(state, interfaces, mode, configured_now()) : interfaces;
  {
    // The lock covers only the assignment and is released before the emit, so that a receiver of
    // the event is not called while it is held.
    std::unique_lock lock(state.hub_interfaces_snapshot.mutex);
    state.hub_interfaces_snapshot.value = snapshot;
  }
  state.emitter->emit("hub_interfaces_update", snapshot);
}

}  // namespace

// Without a valid stored mode the answer is "on" or "off" from the file, never "auto".
std::string load_transport_mode(runtime::RuntimeState& state) {
  if (auto stored = stored_transport_mode(state)) return std::move(*stored);
  return runtime::config_enable_transport(runtime::rns_config_dir(state)) ? "on" : "off";
}

std::string stored_network_type(runtime::RuntimeState& state) {
  return db::get_setting(*state.db, "transport_network_type").value_or("unknown");
}

// Gives distinct hub names in order of first appearance. Two enabled entries for hub A plus an
// extra B give {A, B}, and an extra A still gives {A}. Anything but an object with a "tcp_client"
// array yields just the extra, if there is one.
std::vector<std::string> enabled_public_hubs(const nlohmann::json& interfaces, std::optional<std::string_view> skip,
                                             std::optional<std::string_view> extra) {
  std::vector<std::string> hubs;
  const auto add = [&](std::string_view hub) {
    if (std::find(hubs.begin(), hubs.end(), hub) == hubs.end()) hubs.emplace_back(hub);
  };
  const auto list = interfaces.is_object() ? interfaces.find("tcp_client") : interfaces.end();
  if (interfaces.is_object() && list != interfaces.end() && list->is_array()) {
    for (const auto& entry : *list) {
      // The checks run in this order because value() throws on a non-object, and a const entry may
      // be indexed only with a key that exists.
      if (skip && entry.is_object() && entry.value("name", nlohmann::json()).is_string() &&
          entry["name"].get_ref<const std::string&>() == *skip)
        continue;
      if (!runtime::section_enabled(entry)) continue;
      if (auto hub = section_public_hub_name(entry)) add(*hub);
    }
  }
  if (extra) add(*extra);
  return hubs;
}

bool auto_transport_wanted(const std::filesystem::path& dir, std::string_view network_type) {
  return runtime::auto_transport_wanted(runtime::config_interfaces_json(dir), network_type);
}

// `skip` names the entry being changed, so its old hub is not counted beside the new one. With hub
// A enabled, adding B makes two and is a conflict, while adding A again stays at one. No hub, or
// transport off, passes at once. Whether transport can run right now plays no part.
std::expected<void, AppError> check_public_hub_conflict(runtime::RuntimeState& state, const nlohmann::json& interfaces,
                                                        std::optional<std::string_view> skip,
                                                        const std::optional<std::string>& hub) {
  if (!hub) return {};
  const auto mode = load_transport_mode(state);
  const bool on = mode == "on" || (mode == "auto" && runtime::auto_transport_wanted(interfaces, stored_network_type(state)));
  if (on && enabled_public_hubs(interfaces, skip, *hub).size() >= 2)
    return std::unexpected(AppError{"conflict", std::string(kHubConflictText)});
  return {};
}

// Only builds the value: unlike publishing, it does not reconcile the file, store the snapshot or
// emit anything.
nlohmann::json build_hub_interfaces_snapshot(runtime::RuntimeState& state, nlohmann::json interfaces) {
  if (!interfaces.is_object()) return interfaces;
  const auto mode = load_transport_mode(state);
  const bool configured = runtime::config_enable_transport(runtime::rns_config_dir(state));
  return with_transport(state, std::move(interfaces), mode, configured);
}

void publish_hub_interfaces_update(runtime::RuntimeState& state, const nlohmann::json& interfaces) {
  publish_snapshot(state, interfaces, std::nullopt);
}

// Takes the interfaces and enable_transport from the same text, so both describe one state of the
// file.
void publish_hub_interfaces_of(runtime::RuntimeState& state, std::string_view config_text) {
  publish_snapshot(state, runtime::config_interfaces_json_of(config_text), runtime::config_enable_transport_of(config_text));
}

asio::awaitable<std::expected<nlohmann::json, AppError>> set_transport_mode(CommandContext context,
                                                                            TransportModeArgs args) {
  auto state = context.state;
  const std::string mode(base::trim_white_space(args.mode));
  if (mode != "auto" && mode != "off" && mode != "on")
    co_return std::unexpected(app_error_bad_request("transport mode must be off | auto | on"));
  const std::string network = args.network_type.value_or("unknown");
  const auto interfaces = runtime::config_interfaces_json(runtime::rns_config_dir(*state));
  const bool suitable = runtime::auto_transport_suitable(interfaces, network);
  // Checked before anything is stored, so a refused mode leaves the database and the config file
  // as they were.
  if ((mode == "on" || (mode == "auto" && suitable)) && enabled_hub_count(interfaces) >= 2)
    co_return std::unexpected(AppError{"conflict", std::string(kModeHubConflictText)});
  const bool configured = mode == "on" || (mode == "auto" && suitable && enabled_hub_count(interfaces) < 2);
  const bool effective = configured && runtime::transport_can_run(*state);

  // Holds its own copies of the pool pointer and the texts, as it runs as a database task. A
  // failure to store the mode ends it before the network type is written.
  auto store = [pool = state->db, mode, network]() -> std::expected<void, std::string> {
    if (auto done = db::set_setting(*pool, "transport_mode", mode); !done) return done;
    return db::set_setting(*pool, "transport_network_type", network);
  };
  auto stored = co_await db::run_db_task(state->blocking, std::move(store));
  // The outer result tells whether the task ran, the inner one whether the settings were saved;
  // hence two checks with different error codes.
  if (!stored) co_return std::unexpected(app_error_internal("set_transport_mode db task panicked"));
  if (!*stored)
    co_return std::unexpected(AppError{"database_unavailable", "Failed to save transport mode: " + stored->error()});

  // "on" passes its wish as the effective value too, whereas "auto" passes what can run now; for
  // "off" both are false.
  auto status = runtime::reconcile_transport_mode(*state, mode, configured, mode == "on" ? configured : effective);
  if (!status) co_return std::unexpected(app_error_internal(status.error()));
  state->emitter->emit("transport_mode_updated", *status);
  co_return *status;
}

// The network type is stored in every mode, since publishing in "auto" reads it later. Only "auto"
// goes on to reconcile the file.
asio::awaitable<std::expected<nlohmann::json, AppError>> network_type_changed(CommandContext context,
                                                                              NetworkTypeArgs args) {
  auto state = context.state;
  const std::string network = args.network_type.value_or("unknown");
  auto store = [pool = state->db, network] { return db::set_setting(*pool, "transport_network_type", network); };
  auto stored = co_await db::run_db_task(state->blocking, std::move(store));
  if (!stored) co_return std::unexpected(app_error_internal("network_type_changed db task panicked"));
  if (!*stored)
    co_return std::unexpected(AppError{"database_unavailable", "Failed to save network type: " + stored->error()});
  const auto mode = load_transport_mode(*state);
  // "on" and "off" do not depend on the network, so the answer is just the mode with updated
  // false, and no event is emitted.
  if (mode != "auto") co_return nlohmann::json{{"mode", mode}, {"updated", false}};
  const bool wish = auto_transport_wanted(runtime::rns_config_dir(*state), network);
  auto status = runtime::reconcile_transport_mode(*state, "auto", wish, wish && runtime::transport_can_run(*state));
  if (!status) co_return std::unexpected(app_error_internal(status.error()));
  state->emitter->emit("transport_mode_updated", *status);
  co_return *status;
}

std::vector<CommandWrapper> transport_mode_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("set_transport_mode", set_transport_mode, param<TransportModeArgs>("args")));
  out.push_back(task_command("network_type_changed", network_type_changed, param<NetworkTypeArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
