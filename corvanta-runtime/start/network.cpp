/*
 * Settles a configuration directory, edits the shared-instance ports and the transport switch in
 * its config file, and then starts a Reticulum instance from it. start_network hands the blocking
 * file work to prepare_network_directories on the blocking pool and resumes with the resulting
 * directories. The edits must be finished before the instance starts, and they run in order:
 * directory, ports, transport mode. Port migration is split into a pure text function and a
 * wrapper that does the file access and logging. Later, reconcile_transport_mode changes the same
 * switch in the file and messages the running transport. Runtime state is read in short lock
 * scopes, none of which spans a co_await.
 */
#include "corvanta-runtime/start/network.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <shared_mutex>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-runtime/discovery/tasks.hpp"
#include "rns-runtime/rpc/service.hpp"
#include "rns-runtime/services/blackhole_services.hpp"
#include "rns-runtime/services/management_services.hpp"

namespace corvanta::runtime {
namespace {

constexpr std::string_view kSharedPortKey = "shared_instance_port";
constexpr std::string_view kControlPortKey = "instance_control_port";

// Accepts one optional plus sign followed by digits. The digit check rejects "37428x", where
// from_chars would stop at the x and still report success. "70000" passes that check but overflows
// uint16_t, so from_chars returns an error. A lone "+" is empty after the prefix is removed and
// gives nothing, while "0" is accepted.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One port key of the section: where it is and what it says.
struct PortKey {
  // Index into the split lines. It is set even when the value does not parse, so a missing key and
  // an unreadable one stay distinct.
  std::optional<size_t> line;
  std::optional<uint16_t> value;
  bool bad = false;  // doubled, or a value that is not a port
};

std::string hub_host(std::string host) {
  host = lower_ascii(host);
  if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (auto slash = host.find('/'); slash != std::string::npos) host.erase(slash);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// A port may be an unsigned JSON number or a string of digits. Negative numbers, 70000 and other
// JSON types give nothing, and such an entry then matches no hub.
std::optional<uint16_t> entry_port(const nlohmann::json& entry) {
  const auto it = entry.find("target_port");
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= 65535) return static_cast<uint16_t>(it->get<uint64_t>());
  if (it->is_string()) {
    const auto text = std::string(trim_ascii(it->get<std::string>()));
    // The plus sign that parse_port tolerates is refused here. The text is trimmed first, so "
    // +4242" is refused too.
    if (!text.starts_with('+')) return parse_port(text);
  }
  return std::nullopt;
}

// Gives callers something to loop over even when the kind is missing or is not an array. The
// result refers into `interfaces` or to the static empty array, so `interfaces` must outlive its
// use.
const nlohmann::json& kind_list(const nlohmann::json& interfaces, const char* kind) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto it = interfaces.find(kind);
  return it != interfaces.end() && it->is_array() ? *it : empty;
}

}  // namespace

// A missing key is added and a key at its reference port is rewritten, but a custom value is kept.
// With shared port 40000 and no control port, the result keeps 40000 and gains 37431. One bad key
// blocks the whole change, including the addition of the other key.
std::optional<std::string> shared_instance_ports_text(std::string_view text) {
  auto lines = split_config_lines(text);
  const auto section = find_reticulum_section(lines);
  if (!section) {
    // The new section goes in front, so the existing lines keep their own sections. The empty last
    // element puts a blank line between it and the old text.
    lines.insert(lines.begin(), {"[reticulum]", std::string(kSharedPortKey) + " = " + std::to_string(kSharedInstancePort),
                                 std::string(kControlPortKey) + " = " + std::to_string(kInstanceControlPort), ""});
    return join_config_lines(lines);
  }
  PortKey shared, control;
  for (size_t i = section->first; i < section->last; ++i) {
    auto kv = parse_config_line(lines[i]);
    if (!kv) continue;
    PortKey* key = kv->first == kSharedPortKey ? &shared : kv->first == kControlPortKey ? &control : nullptr;
    if (!key) continue;
    // A second occurrence counts as bad even if both values agree. `line` then points at the later
    // one, which is never used because a bad key ends the function below.
    if (key->line) key->bad = true;
    key->line = i;
    key->value = parse_port(kv->second);
    if (!key->value) key->bad = true;
  }
  if (shared.bad || control.bad) return std::nullopt;
  // A missing key has an empty value, and an empty optional never equals a port, so "missing" is
  // not mistaken for "at the default".
  const bool shared_default = shared.value == kReferenceSharedInstancePort;
  const bool control_default = control.value == kReferenceInstanceControlPort;
  // With both keys present, the pair 37428/37429 is the one that moves. 37428 with 40001 counts as
  // a custom setup and stays whole, and so does 37430/37431, which has already moved.
  if (shared.line && control.line && !(shared_default && control_default)) return std::nullopt;

  std::vector<std::string> added;
  // Rewrites happen in place while additions are collected, so the line indices stored in the keys
  // stay valid for both calls.
  const auto apply = [&](const PortKey& key, std::string_view name, uint16_t port, bool at_default) {
    const auto value = std::to_string(port);
    if (!key.line) added.push_back(std::string(name) + " = " + value);
    else if (at_default) lines[*key.line] = config_kv_line(lines[*key.line], name, value);
  };
  apply(shared, kSharedPortKey, kSharedInstancePort, shared_default);
  apply(control, kControlPortKey, kInstanceControlPort, control_default);
  // `last` is one past the section's final line. Inserting there keeps the new keys inside
  // [reticulum]; after the next header they would belong to another section.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section->last), added.begin(), added.end());
  auto updated = join_config_lines(lines);
  if (updated == text) return std::nullopt;
  return updated;
}

// A failure is logged and returned as Failed, never thrown by `fail`. The caller in
// prepare_network_directories ignores the outcome, so a failed port change does not by itself stop
// the start.
PortsOutcome prepare_shared_instance_ports(const std::filesystem::path& dir) {
  const auto path = dir / kRnsConfigFile;
  const auto fail = [&](std::string error) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to prepare Corvanta app-private Reticulum config", {"path", path.string()},
             {"error", error});
    return PortsOutcome::Failed;
  };
  if (auto made = create_private_directories(dir); !made) return fail(made.error().message());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // exists() returns false both for an absent file and for a failed check, and the error code
    // tells them apart. Without this test a failed check would lead to default text being written
    // over a configuration that may exist.
    if (ec) return fail(ec.message());
    if (auto written = write_rns_config_text(dir, default_rns_config_text()); !written) return fail(written.error());
    BASE_LOG(info, kRuntimeLogTarget, "created Corvanta app-private Reticulum config", {"path", path.string()},
             {"shared_instance_port", kSharedInstancePort}, {"instance_control_port", kInstanceControlPort});
    return PortsOutcome::Created;
  }
  auto bytes = base::read_file(path);
  if (!bytes) return fail(bytes.error().message());
  const auto updated = shared_instance_ports_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!updated) return PortsOutcome::Unchanged;
  if (auto written = write_rns_config_text(dir, *updated); !written) return fail(written.error());
  BASE_LOG(info, kRuntimeLogTarget, "updated Corvanta app-private Reticulum shared-instance ports",
           {"path", path.string()}, {"backup", (dir / kRnsConfigBackupFile).string()},
           {"shared_instance_port", kSharedInstancePort}, {"instance_control_port", kInstanceControlPort});
  return PortsOutcome::Updated;
}


// One enabled IP interface of any listed kind is enough, while one enabled RNode rules the answer
// out regardless of the rest.
bool auto_transport_suitable(const nlohmann::json& interfaces, std::string_view network_type) {
  const auto type = lower_ascii(trim_config_text(network_type));
  // An empty type is not treated as "unknown" and gives false.
  if (type != "wifi" && type != "ethernet" && type != "unknown") return false;
  bool ip_interface = false;
  for (const char* kind : {"auto", "tcp_client", "tcp_server", "backbone_client", "backbone_server"})
    for (const auto& entry : kind_list(interfaces, kind)) ip_interface |= section_enabled(entry);
  if (!ip_interface) return false;
  for (const auto& entry : kind_list(interfaces, "rnode"))
    if (section_enabled(entry)) return false;
  return true;
}

bool auto_transport_wanted(const nlohmann::json& interfaces, std::string_view network_type) {
  if (!auto_transport_suitable(interfaces, network_type)) return false;
  // Labels are collected instead of hosts so that two endpoints of one hub count once. Two clients
  // to the same hub leave one label, and transport stays wanted; clients to two different hubs
  // give two, and it is not. TCP clients to other hosts do not count.
  std::set<std::string_view> hubs;
  for (const auto& entry : kind_list(interfaces, "tcp_client")) {
    if (!section_enabled(entry)) continue;
    const auto host_it = entry.find("target_host");
    if (host_it == entry.end() || !host_it->is_string()) continue;
    const auto host = hub_host(host_it->get<std::string>());
    const auto port = entry_port(entry);
    // `port` may be empty, and an empty optional equals no hub port, so an entry without a usable
    // port is not a hub.
    for (const auto& hub : public_hubs())
      if (hub.host == host && port == hub.port) hubs.insert(hub.label);
  }
  return hubs.size() < 2;
}

// Mode words are trimmed but matched by exact case, so "ON" is handled like an absent setting: the
// value already in the file decides and is written back. "auto" is worked out anew from the
// interfaces in the file at each call.
void apply_stored_transport_mode(RuntimeState& state, const std::filesystem::path& dir) {
  const auto setting = db::get_setting(*state.db, "transport_mode");
  const std::string mode = setting ? std::string(trim_ascii(*setting)) : std::string();
  bool wanted = false;
  std::string shown = mode;
  if (mode == "on" || mode == "off") {
    wanted = mode == "on";
  } else if (mode == "auto") {
    const auto network = db::get_setting(*state.db, "transport_network_type").value_or("unknown");
    wanted = auto_transport_wanted(config_interfaces_json(dir), network);
  } else {
    wanted = config_enable_transport(dir);
    shown = wanted ? "on" : "off";
  }
  // A failed write is logged and the start goes on with whatever the file holds.
  if (!set_config_enable_transport(dir, wanted)) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to reconcile persisted transport mode before RNS startup",
             {"mode", shown}, {"path", (dir / kRnsConfigFile).string()});
  }
}

// The running instance comes first, so edits reach the file it was started from even if the active
// identity has changed since. The lock is released before the identity lookup.
std::filesystem::path rns_config_dir(RuntimeState& state) {
  {
    std::shared_lock lock(state.rns.mutex);
    if (state.rns.value) return state.rns.value->config_dir;
  }
  if (!state.reticulum_config_dir_overridden) {
    if (auto ids = active_identity_hashes(state)) return identity_rns_config_dir(state.app_dir, ids->identity_hash);
  }
  return state.reticulum_config_dir;
}

// No instance counts as able to run. The answer is a snapshot, since the lock is gone on return.
bool transport_can_run(RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  return !state.rns.value || state.rns.value->mode != rns::runtime::InstanceMode::Client;
}

// `write` goes to the file, `configured` to the transport and the report. For a shared-instance
// client with `configured` true, the report reads enabled false, configured_enabled true,
// suppressed true.
std::expected<nlohmann::json, std::string> reconcile_transport_mode(RuntimeState& state, std::string_view mode,
                                                                    bool configured, bool write) {
  const bool can_run = transport_can_run(state);
  const auto dir = rns_config_dir(state);
  {
    // The instance mutex was taken and released in the two calls above, so it is not held together
    // with this lock here. A failed write returns before the message below, leaving the running
    // transport as it was.
    std::lock_guard lock(state.config_write_lock);
    if (!set_config_enable_transport(dir, write)) return std::unexpected("Config write error");
  }
  if (auto inbox = running_transport_inbox(state)) {
    // Not awaited: a full or closed inbox drops the switch; the file still holds it.
    (void)inbox->try_send(rns::transport::cmd::SetTransportEnabled{configured && can_run});
  }
  return nlohmann::json{{"mode", mode},
                        {"enabled", configured && can_run},
                        {"configured_enabled", configured},
                        {"suppressed", configured && !can_run}};
}

NetworkDirectories prepare_network_directories(RuntimeState& state, const std::optional<std::string>& identity_hash) {
  NetworkDirectories out;
  if (state.reticulum_config_dir_overridden) {
    out.config_dir = state.reticulum_config_dir;
  } else {
    if (!identity_hash) {
      out.config_dir = state.reticulum_config_dir;
    } else {
      out.config_dir = identity_rns_config_dir(state.app_dir, *identity_hash);
      // Must come before the port step, which creates a default file when it finds none. An
      // overridden directory skips both steps but still gets the transport mode.
      prepare_identity_rns_config(state.reticulum_config_dir, out.config_dir);
    }
    prepare_shared_instance_ports(out.config_dir);
  }
  apply_stored_transport_mode(state, out.config_dir);
  // Storage follows the identity even when the configuration directory is overridden.
  out.storage_dir = identity_hash ? identity_dir(state.app_dir, *identity_hash) / "cache" : state.data_dir / "cache";
  (void)create_private_directories(out.storage_dir);
  return out;
}

asio::awaitable<std::optional<rns::runtime::ReticulumInstance>> start_network(std::shared_ptr<RuntimeState> state,
                                                                             base::ShutdownSignal run_shutdown) {
  set_system_status(*state, "rns");
  std::optional<std::string> identity_hash;
  {
    // The hash is copied so the lock can end before the first co_await. The work lambda then owns
    // its copies while it runs on the pool.
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) identity_hash = state->lxmf.value->identity_hash_hex;
  }
  auto work = [state, identity_hash] { return prepare_network_directories(*state, identity_hash); };
  auto dirs = co_await db::run_db_task(state->blocking, std::move(work));
  if (!dirs) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to prepare Corvanta app-private Reticulum config",
             {"path", state->reticulum_config_dir.string()}, {"error", dirs.error()});
    co_return std::nullopt;
  }

  rns::runtime::InstanceEnvironment env{.executor = state->executor,
                                        .blocking_pool = state->blocking,
                                        .timers = state->timers,
                                        .clock = state->clock,
                                        .services = {}};
  rns::runtime::install_blackhole_services(env.services, {state->executor, state->timers, state->clock});
  rns::runtime::install_management_services(env.services,
                                            {state->executor, state->timers, state->clock, state->blocking});
  rns::runtime::install_rpc_services(env.services, {state->executor, state->timers, state->clock});
  InstanceStarter starter;
  {
    // The starter is copied out and called without the lock; a hook set after this point does not
    // affect this start.
    std::lock_guard lock(state->start_hooks.mutex);
    starter = state->start_hooks.value.instance_starter;
  }
  base::ShutdownSignal instance_shutdown;
  // An expected needs some initial value. This error is a placeholder that both branches below
  // replace.
  InstanceStartResult started = std::unexpected(
      rns::runtime::ReticulumError{rns::runtime::ReticulumError::Transport{"no instance started"}});
  if (starter) {
    started = co_await starter(env, dirs->config_dir, instance_shutdown, state->app_foreground);
  } else {
    started = co_await rns::runtime::start_reticulum_instance(env, dirs->config_dir, std::nullopt, instance_shutdown,
                                                              state->app_foreground);
  }
  if (!started) {
    const std::string text = "RNS init failed: " + started.error().text();
    BASE_LOG(warn, kRuntimeLogTarget, "Failed to initialize RNS: " + text);
    BASE_LOG(warn, kRuntimeLogTarget, "Starting in degraded mode — network features unavailable");
    co_return std::nullopt;
  }
  auto& instance = *started;
  const size_t interfaces = instance.interface_tables->task_ids().size();
  BASE_LOG(info, kRuntimeLogTarget,
           "RNS initialized: mode=" + std::string(rns::runtime::instance_mode_name(instance.mode)) +
               ", interfaces=" + std::to_string(interfaces));
  // Discovery ends with the instance; the run's signal is not needed for it.
  (void)run_shutdown;
  auto stamps = std::make_shared<lxmf::NetworkStamper>(0);
  // Spawned, not awaited, so the instance is returned without waiting for discovery to finish.
  base::spawn(state->executor, rns::runtime::run_interface_discovery(instance, env, std::move(stamps)),
              "interface discovery");
  // Moved out last, because `instance` refers into `started` and the lines above still use it.
  co_return std::move(instance);
}

}  // namespace corvanta::runtime
