/*
 * Starts, stops, restarts and removes live network interfaces, and keeps the configuration file,
 * the status events and the published interface list in step with them. Live operations copy a
 * context out of the instance under its shared lock and release the lock before they suspend.
 * Stopping resolves a name to an id through a transport query, while starting dispatches on the
 * kind of spec. An update stops the old interface before starting the new one, and a failed start
 * puts the old section back and starts the old spec. Edits of the file take config_write_lock, and
 * background tasks go through interface_turns under the names of the interfaces they touch.
 */
#include "corvanta-commands/commands/interfaces/pipeline.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/interfaces/ble_rnode.hpp"
#include "corvanta-commands/commands/interfaces/transport_mode.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/interface_mode.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-interface/serial/rnode/rnode.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-runtime/runtime_interfaces.hpp"

namespace corvanta::commands {
namespace {

namespace rr = rns::runtime;

// What the runtime operations need of the running instance, copied out under its lock.
struct LiveInstance {
  rr::RuntimeInterfaceContext context;
  rr::RegistrationContext registration() const { return context.registration; }
};

// A client of another program's shared instance reaches the network through that program and
// builds no interface of its own; what the user configures waits for a start of its own.
bool runs_own_interfaces(const rr::ReticulumInstance& instance) { return instance.mode != rr::InstanceMode::Client; }

// False when no instance exists at all, so the caller can tell "not running" from "running through
// another program".
bool shared_instance_client(runtime::RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  return state.rns.value && !runs_own_interfaces(*state.rns.value);
}

// No instance and a shared-instance client give the same empty result. The reference to the
// instance is used only while the lock is held. A caller that suspends should ask again afterwards
// instead of keeping an earlier result, because the node may have stopped meanwhile.
std::optional<LiveInstance> live_instance(runtime::RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  if (!state.rns.value || !runs_own_interfaces(*state.rns.value)) return std::nullopt;
  const auto& instance = *state.rns.value;
  return LiveInstance{rr::RuntimeInterfaceContext{
      .io = state.executor,
      .next_interface_id = instance.next_interface_id,
      .registry = instance.registry,
      .registration = {.inbox = instance.inbox, .tables = instance.interface_tables, .clock = state.clock},
      .timers = state.timers}};
}

// The id of the first live interface named `name`; nothing without a node or an answer.
asio::awaitable<std::optional<uint64_t>> live_interface_id(StatePtr state, std::string name) {
  auto pending = query_transport(state, rns::transport::request::GetInterfaceStats{});
  auto answer = co_await std::move(pending);
  // A missing answer and an answer of another response type both end up as a null pointer here, so
  // they look the same to the caller as a name that is not listed.
  const auto* stats = answer ? std::get_if<rns::transport::response::InterfaceStats>(&*answer) : nullptr;
  if (!stats) co_return std::nullopt;
  for (const auto& row : stats->rows)
    if (row.name == name) co_return row.id;
  co_return std::nullopt;
}

// Either a network name or a passphrase is enough to enable the access code. A size alone is
// dropped: size 16 with neither of the two gives nothing.
std::optional<rr::RuntimeIfacInput> runtime_ifac(const runtime::IfacOptions& ifac) {
  if (!ifac.network_name && !ifac.passphrase) return std::nullopt;
  return rr::RuntimeIfacInput{.ifac_size = ifac.size, .network_name = ifac.network_name, .passphrase = ifac.passphrase};
}

// Passes a spawn error through unchanged and appends the id to the text on success: "RNode
// interface active" with id 5 becomes "RNode interface active (#5)".
StartResult active(const rr::RuntimeSpawnResult& spawned, std::string_view text) {
  if (!spawned) return std::unexpected(spawned.error());
  return std::string(text) + " (#" + std::to_string(*spawned) + ")";
}

rr::RNodeSettings rnode_settings(const LoraSpec& spec) {
  rr::RNodeSettings out;
  out.name = spec.name;
  // A mode text the parser does not know falls back to Full instead of failing the start.
  out.mode = runtime::parse_interface_mode(spec.mode).value_or(rns::iface::InterfaceMode::Full);
  out.port = spec.port;
  // The casts check nothing, so frequency and bandwidth must already fit 32 unsigned bits when the
  // spec gets here.
  out.radio = {.frequency = static_cast<uint32_t>(spec.frequency),
               .bandwidth = static_cast<uint32_t>(spec.bandwidth),
               .spreading_factor = spec.spreading_factor,
               .coding_rate = spec.coding_rate,
               .txpower = spec.tx_power};
  // A limit absent from the spec leaves the default of the settings in place; it is not written as
  // zero.
  if (spec.airtime_limit_short) out.airtime.airtime_limit_short = static_cast<float>(*spec.airtime_limit_short);
  if (spec.airtime_limit_long) out.airtime.airtime_limit_long = static_cast<float>(*spec.airtime_limit_long);
  return out;
}

asio::awaitable<StartResult> start_lora(StatePtr state, rr::RuntimeInterfaceContext context, LoraSpec spec) {
  if (spec.port.starts_with("ble://")) {
    auto starting = ble_rnode_driver().start(std::move(state), rr::BleRNodeSettings{rnode_settings(spec)});
    auto started = co_await std::move(starting);
    // Only the id of the driver's result is kept, rewrapped as a spawn result so that active()
    // words it like the other kinds.
    co_return active(started ? rr::RuntimeSpawnResult(started->id) : std::unexpected(started.error()),
                     "BLE LoRa interface active");
  }
  if (spec.port.starts_with("androidusb://")) co_return std::unexpected("Android USB RNode unsupported on this build");
  const bool over_tcp = spec.port.size() >= 6 && runtime::lower_ascii(spec.port.substr(0, 6)) == "tcp://";
  auto pending = rr::spawn_runtime_rnode_interface(std::move(context), rnode_settings(spec));
  auto spawned = co_await std::move(pending);
  co_return active(spawned, over_tcp ? "RNode TCP interface active" : "RNode interface active");
}

// One "[" after trimming is enough, so a new top-level section ends a subsection just as the next
// "[[name]]" does.
bool is_subsection_end(std::string_view line) { return runtime::trim_config_text(line).starts_with('['); }

}  // namespace

rr::RNodeSettings rnode_settings_of(const LoraSpec& spec) { return rnode_settings(spec); }

std::optional<rr::RuntimeInterfaceContext> runtime_interface_context(runtime::RuntimeState& state) {
  auto live = live_instance(state);
  if (!live) return std::nullopt;
  return live->context;
}

void emit_node_operation_status(runtime::RuntimeState& state, std::string_view operation, std::string_view step,
                                bool done, std::optional<std::string_view> error) {
  // Callers can report the not-running step without asking why no interface was started; the text
  // is swapped here for a shared-instance client. The match is on the exact text, so a reworded
  // step would no longer be swapped.
  if (step == kNotRunningStep && shared_instance_client(state)) step = kSharedConnectionStep;
  // A clock value that is not above zero is sent as 0.0, so -5 becomes 0.0.
  const double now = state.clock->now_timestamp();
  nlohmann::json payload = {{"operation", operation},
                            {"node", "hub"},
                            {"step", step},
                            {"done", done},
                            {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                            {"timestamp", now > 0 ? now : 0.0}};
  state.emitter->emit("node_operation_status", payload);
}

// `rnode_port` selects the path by being present, not by its content: an empty string still takes
// the RNode stop, while nullopt goes straight to deregistration. The caller gets no sign of
// whether anything was found.
asio::awaitable<void> stop_existing_interface(StatePtr state, std::string name, std::optional<std::string> rnode_port) {
  auto found = live_interface_id(state, name);
  const auto id = co_await std::move(found);
  if (!id) co_return;
  if (rnode_port) {
    auto stopping = stop_rnode_interface(state, *id, std::move(*rnode_port));
    co_await std::move(stopping);
    co_return;
  }
  // Fetched after the query has been awaited, since the instance may have gone in the meantime.
  auto live = live_instance(*state);
  if (!live) co_return;
  auto dropped = rr::deregister_interface(live->registration(), *id);
  co_await std::move(dropped);
}

asio::awaitable<void> stop_rnode_interface(StatePtr state, uint64_t id, std::string port) {
  if (port.starts_with("ble://")) {
    // The driver may have no stop function; deregistration below then still takes place. The local
    // copy outlives the co_await, which matters if the function is a lambda with captures, because
    // its coroutine reads them from the closure.
    if (auto stop = ble_rnode_driver().stop) {
      auto ending = stop(state, id);
      co_await std::move(ending);
    }
  } else {
    // The signal must come before the pause and the deregistration: the 700 ms leave the interface
    // time to react while it is still registered. The result of the pause is discarded, so a sleep
    // that ends early does not skip the deregistration.
    rns::iface::request_rnode_stop(id);
    auto paused = runtime::sleep_within_run(state, std::chrono::milliseconds(700));
    (void)co_await std::move(paused);
  }
  auto live = live_instance(*state);
  if (!live) co_return;
  auto dropped = rr::deregister_interface(live->registration(), id);
  co_await std::move(dropped);
}

// Dispatches on the alternative the spec holds. `spec` lives in the coroutine frame, so the get_if
// pointers stay valid while a spawn is awaited.
asio::awaitable<StartResult> start_interface_from_spec(StatePtr state, InterfaceSpec spec) {
  auto live = live_instance(*state);
  // No usable node counts as success with the not-running text, not as an error. An update made
  // while the node is down therefore keeps its new configuration and is not rolled back.
  if (!live) co_return std::string(kNotRunningStep);
  auto context = live->context;
  if (auto* s = std::get_if<TcpClientSpec>(&spec)) {
    auto pending = rr::spawn_runtime_tcp_client_interface(
        context, {.name = s->name, .target_host = s->host, .target_port = s->port, .ifac = runtime_ifac(s->ifac)});
    auto spawned = co_await std::move(pending);
    co_return active(spawned, "TCP interface active");
  }
  if (auto* s = std::get_if<TcpServerSpec>(&spec)) {
    auto pending = rr::spawn_runtime_tcp_server_interface(
        context, {.name = s->name, .listen_ip = s->listen_ip, .listen_port = s->port, .ifac = runtime_ifac(s->ifac)});
    auto spawned = co_await std::move(pending);
    co_return active(spawned, "TCP server listening");
  }
  if (auto* s = std::get_if<BackboneClientSpec>(&spec)) {
    // Without a tunnel the connection would go out directly and show this node's address.
    if (s->i2p_tunneled) co_return std::unexpected(std::string(kI2pRefusedText));
    auto pending = rr::spawn_runtime_backbone_client_interface(
        context, {.name = s->name,
                  .target_host = s->host,
                  .port = s->port,
                  .prefer_ipv6 = s->prefer_ipv6,
                  .connect_timeout = s->connect_timeout,
                  .max_reconnect_tries = s->max_reconnect_tries,
                  .ifac = runtime_ifac(s->ifac)});
    auto spawned = co_await std::move(pending);
    co_return active(spawned, "Backbone interface active");
  }
  if (auto* s = std::get_if<BackboneServerSpec>(&spec)) {
    auto pending = rr::spawn_runtime_backbone_server_interface(context, {.name = s->name,
                                                                         .listen_ip = s->listen_ip,
                                                                         .port = s->port,
                                                                         .device = s->device,
                                                                         .prefer_ipv6 = s->prefer_ipv6,
                                                                         .ifac = runtime_ifac(s->ifac)});
    auto spawned = co_await std::move(pending);
    co_return active(spawned, "Backbone server listening");
  }
  // Reached when none of the branches above matched. std::get throws for anything but a LoraSpec,
  // so a new kind of spec needs its own branch before this line.
  auto started = start_lora(std::move(state), std::move(context), std::get<LoraSpec>(std::move(spec)));
  co_return co_await std::move(started);
}

// Looks at each subsection with the wanted name, not just the first, because the file may hold
// duplicates. With `type` "TCPClientInterface", a "[[Home]]" of type "AutoInterface" makes "Home"
// held, while one of type "TCPClientInterface" lets the scan go on.
bool name_held_by_other_kind(std::string_view config_text, std::string_view name, std::string_view type) {
  const auto wanted = runtime::trim_config_text(name);
  const auto lines = runtime::config_line_views(config_text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto inside = runtime::config_subsection_name(runtime::trim_config_text(lines[i]));
    if (!inside || *inside != wanted) continue;
    std::optional<std::string> found;
    // The first "type" or "interface_type" line decides; the search stops there or at the next
    // header, so a type from a later section is not picked up.
    for (size_t j = i + 1; j < lines.size() && !is_subsection_end(lines[j]) && !found; ++j) {
      const auto kv = runtime::parse_config_line(lines[j]);
      if (kv && (kv->first == "type" || kv->first == "interface_type")) found = kv->second;
    }
    // A subsection without a type counts as held, since nothing shows that it is of the caller's
    // kind.
    if (!found || runtime::trim_config_text(*found) != type) return true;
  }
  return false;
}

bool section_reads_back(std::string_view section_text, std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // The text holds just a subsection, so the parent header is put in front for the reader to file
  // it under the interfaces.
  const auto parsed = rr::parse_config("[interfaces]\n" + std::string(section_text));
  if (!parsed) return false;
  const auto* section = rr::interface_section(*parsed, runtime::trim_config_text(name));
  if (!section) return false;
  for (const auto& [key, value] : values) {
    const auto it = section->values.find(key);
    // The value must be plain text: "a,b" is read as a list and fails here before any comparison.
    // With no values given, the check is merely that the section parses and exists.
    if (it == section->values.end() || !it->second.is_text()) return false;
    if (std::get<rr::ConfigValue::Text>(it->second.value) != value) return false;
  }
  return true;
}

// Checks one pair per call, because an initializer_list cannot be built from a vector of run-time
// length. The section is parsed anew for each value. Parts of the access code that are not set are
// skipped.
bool section_writable(std::string_view section_text, std::string_view name,
                      const std::vector<std::pair<std::string, std::string>>& values,
                      const runtime::IfacOptions& ifac) {
  for (const auto& [key, value] : values)
    if (!section_reads_back(section_text, name, {{key, value}})) return false;
  if (ifac.network_name && !section_reads_back(section_text, name, {{"network_name", *ifac.network_name}}))
    return false;
  if (ifac.passphrase && !section_reads_back(section_text, name, {{"passphrase", *ifac.passphrase}})) return false;
  // The number is compared as text, so a size of 16 must read back as "16". The temporary string
  // lives until the end of the full expression and so outlasts the view passed to the call.
  if (ifac.size && !section_reads_back(section_text, name, {{"ifac_size", std::to_string(*ifac.size)}})) return false;
  return true;
}

bool restore_interface_section(runtime::RuntimeState& state, const std::filesystem::path& dir,
                               std::string_view new_name, std::string_view old_name,
                               const std::optional<std::string>& old_section) {
  if (!old_section) return false;
  // Held from the read to the write; otherwise an edit made between the two would be overwritten
  // with the older text.
  std::lock_guard lock(state.config_write_lock);
  const auto text = runtime::read_rns_config_text(dir);
  if (!text) return false;
  // After a rename from "A" to "B" the file holds "B", which has to go. "A" is listed too, so that
  // putting its section back cannot leave two of them.
  const std::string names[] = {std::string(new_name), std::string(old_name)};
  return runtime::replace_interface_in_config_text(dir, *text, names, *old_section);
}

asio::awaitable<void> restart_updated_interface(UpdateRestartJob job) {
  // The reference stays valid across the awaits because `job`, which owns the shared pointer,
  // lives in this coroutine's frame.
  auto& state = *job.state;
  const InterfaceStarter start = job.start ? job.start : InterfaceStarter(start_interface_from_spec);
  emit_node_operation_status(state, job.operation, "Restarting interface...", false);

  std::optional<std::string> old_port;
  // Only a LoRa spec has a port to pass on; for the other kinds it stays empty and the stop is a
  // plain deregistration.
  if (auto* lora = std::get_if<LoraSpec>(&job.old_spec)) old_port = lora->port;
  // The old interface goes down first, as both may use the same name, port or device. The price is
  // that a failed start leaves nothing running until the rollback below.
  auto stopping = stop_existing_interface(job.state, spec_name(job.old_spec), std::move(old_port));
  co_await std::move(stopping);

  const std::string new_name = spec_name(job.new_spec);
  // Records when a LoRa update restarts its interface, under the new name and on the monotonic
  // clock, before the start begins. The lock ends with this block and is not held across the await
  // below.
  if (job.operation == "update_lora" && std::holds_alternative<LoraSpec>(job.new_spec) && !new_name.empty()) {
    std::lock_guard lock(state.interface_restart_marks.mutex);
    state.interface_restart_marks.value[new_name] = state.clock->now_mono();
  }

  // The specs are copied into the starter, not moved, because the rollback and the messages still
  // need the job.
  auto starting = start(job.state, job.new_spec);
  auto started = co_await std::move(starting);
  if (started) {
    emit_node_operation_status(state, job.operation, *started, true);
    runtime::emit_network_event(state, "interface", "Interface updated: " + new_name, new_name, "standard");
  } else {
    std::string suffix;
    // The file is restored before the old interface is started. If that write fails, the old
    // interface is not started either and stays down.
    if (!restore_interface_section(state, job.dir, new_name, spec_name(job.old_spec), job.old_section)) {
      suffix = " Rollback config write failed.";
    } else {
      auto restarting = start(job.state, job.old_spec);
      auto restarted = co_await std::move(restarting);
      suffix = restarted ? " Rolled back: " + *restarted + "."
                         : " Config restored, but old interface restart failed: " + restarted.error() + ".";
    }
    // For a start error "port busy" and a rollback that gives "TCP interface active (#4)", the
    // text is "port busy. Rolled back: TCP interface active (#4)."
    const std::string error = started.error() + "." + suffix;
    emit_node_operation_status(state, job.operation, "Update failed", true, error);
    runtime::emit_network_event(state, "error", "Interface update failed: " + new_name, error, "essential");
  }
  // Runs after success and failure alike, since a rollback has changed the file again.
  publish_config(state, job.dir);
}

// Leaves the file alone; remove_configured_interface has edited it before queueing this task. The
// removal is reported even if no live interface had the name.
asio::awaitable<void> remove_interface_task(StatePtr state, std::string operation, std::string name,
                                            std::filesystem::path dir, std::optional<std::string> removed_message) {
  auto stopping = stop_existing_interface(state, name, std::nullopt);
  co_await std::move(stopping);
  emit_node_operation_status(*state, operation, "Connection removed.", true);
  if (removed_message) runtime::emit_network_event(*state, "interface", *removed_message, name, "standard");
  publish_config(*state, dir);
}

asio::awaitable<void> remove_lora_interface_task(StatePtr state, std::string name) {
  const auto dir = runtime::rns_config_dir(*state);
  // The port is known only from the configuration, so the entry has to be read before the
  // subsection is removed.
  const auto entry = find_interface_in_group(dir, "rnode", name);
  const auto spec = entry ? lora_interface_from_entry(*entry) : std::nullopt;
  // Without a readable entry an empty port is passed, which still selects the RNode stop signal
  // instead of a bare deregistration.
  auto stopping = stop_existing_interface(state, name, spec ? spec->port : std::string());
  co_await std::move(stopping);
  bool removed;
  {
    std::lock_guard lock(state->config_write_lock);
    removed = runtime::remove_interface_from_config(dir, name);
  }
  // The radio has already been stopped at this point, so after a failed write it is down while its
  // section remains in the file.
  if (!removed) {
    emit_node_operation_status(*state, "remove_lora", "Failed", true, kConfigWriteError);
    runtime::emit_network_event(*state, "error", "Failed to remove LoRa interface: " + name, name, "essential");
    co_return;
  }
  emit_node_operation_status(*state, "remove_lora", "Connection removed.", true);
  runtime::emit_network_event(*state, "interface", "LoRa interface removed: " + name, name, "standard");
  publish_config(*state, dir);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> remove_lora_interface(CommandContext context,
                                                                               std::string name) {
  // The trimmed and shortened name is used both as the turn's key and by the task, so the two
  // cannot disagree.
  std::string trimmed = runtime::truncate_trimmed(name, 64);
  spawn_interface_task(context.state, {trimmed}, remove_lora_interface_task(context.state, trimmed), "remove_lora");
  co_return nlohmann::json{{"queued", true}};
}

// Delivers one failure in two ways: as a finished status event for listeners and as the error the
// command returns to its caller.
AppError config_write_failed(runtime::RuntimeState& state, std::string_view operation, std::string_view step) {
  emit_node_operation_status(state, operation, step, true, kConfigWriteError);
  return app_error_internal(kConfigWriteError);
}

// A snapshot: the node may start or stop as soon as the lock is released, so live work must still
// handle an empty context.
bool node_running(runtime::RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  return state.rns.value && runs_own_interfaces(*state.rns.value);
}

// Unlike the LoRa removal, the file is edited before the command answers and the live interface is
// stopped later in the background. A failed write returns before anything is queued, leaving the
// live interface running.
asio::awaitable<std::expected<nlohmann::json, AppError>> remove_configured_interface(
    StatePtr state, std::string operation, std::string name, std::optional<std::string> removed_message) {
  const auto dir = runtime::rns_config_dir(*state);
  {
    std::lock_guard lock(state->config_write_lock);
    if (!runtime::remove_interface_from_config(dir, name))
      co_return std::unexpected(config_write_failed(*state, operation, "Failed"));
  }
  publish_config(*state, dir);
  spawn_interface_task(state, {name}, remove_interface_task(state, operation, name, dir, std::move(removed_message)),
                       "remove_interface");
  co_return nlohmann::json{{"queued", true}};
}

void publish_config(runtime::RuntimeState& state, const std::filesystem::path& dir) {
  // A configuration that cannot be read is published as empty text instead of keeping the previous
  // list.
  publish_hub_interfaces_of(state, runtime::read_rns_config_text(dir).value_or(std::string()));
}

void spawn_interface_task(const StatePtr& state, std::vector<std::string> names, asio::awaitable<void> task,
                          const char* what) {
  // An asio awaitable does not run its body until it is awaited, so a task built by the caller
  // does nothing before its turn comes. Its arguments must be held by value, as the caller is gone
  // by then.
  state->interface_turns.run(state->executor, std::move(names), std::move(task), what);
}

void spawn_restart_task(const StatePtr& state, UpdateRestartJob job, const char* what) {
  // The names are taken before `job` is moved into the task. A rename from "A" to "B" waits for
  // earlier work on both; without a rename the same name is passed twice.
  std::vector<std::string> names{spec_name(job.old_spec), spec_name(job.new_spec)};
  spawn_interface_task(state, std::move(names), restart_updated_interface(std::move(job)), what);
}

}  // namespace corvanta::commands
