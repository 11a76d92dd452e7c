#pragma once
// The network phase of the runtime start: chooses the Reticulum configuration directory, moves
// it to the messenger's shared-instance ports, writes the persisted transport mode into it and
// starts the instance. A start that fails leaves the runtime in degraded mode (no network).
//
//   auto instance = co_await start_network(state, shutdown);   // nothing: degraded mode
//
// The messenger uses its own shared-instance ports so that it never attaches to, or serves,
// another Reticulum program on the reference ports.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rns-runtime/reticulum.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr uint16_t kSharedInstancePort = 37430;
inline constexpr uint16_t kInstanceControlPort = 37431;
inline constexpr uint16_t kReferenceSharedInstancePort = 37428;
inline constexpr uint16_t kReferenceInstanceControlPort = 37429;

// `text` moved to the messenger's ports, or nothing when it must stay as it is (already moved,
// custom ports, a bad or doubled key).
std::optional<std::string> shared_instance_ports_text(std::string_view text);

enum class PortsOutcome { Created, Updated, Unchanged, Failed };
// Creates or updates dir/"config" for the messenger's ports (blocking), logging what it did.
PortsOutcome prepare_shared_instance_ports(const std::filesystem::path& dir);

// A well-known public hub endpoint; endpoints of one hub share its label. The table is made at
// build time from public_hubs.json beside this file, the list the page's connect dialog shows.
struct PublicHub {
  std::string_view host;
  uint16_t port;
  std::string_view label;
};
std::span<const PublicHub> public_hubs();

// A wired or Wi-Fi network (or an unknown one; the type trimmed, in any ASCII case) with an
// enabled IP interface and no enabled RNode.
bool auto_transport_suitable(const nlohmann::json& interfaces, std::string_view network_type);
// Transport mode "auto": suitable, and TCP clients to fewer than two distinct public hubs.
bool auto_transport_wanted(const nlohmann::json& interfaces, std::string_view network_type);

// Writes the stored "transport_mode" setting into the directory's configuration before the
// instance starts (blocking).
void apply_stored_transport_mode(RuntimeState& state, const std::filesystem::path& dir);

// The directory whose configuration the interface commands edit: the running instance's, else
// the active identity's (unless the environment chose the directory), else the runtime's
// Reticulum configuration directory.
std::filesystem::path rns_config_dir(RuntimeState& state);
// False only while the instance is a client of another program's shared instance.
bool transport_can_run(RuntimeState& state);
// Writes enable_transport = `write` under the configuration lock and tells a running transport
// `configured` (when it can run) without waiting. {"mode", "enabled", "configured_enabled",
// "suppressed"}, or "Config write error".
std::expected<nlohmann::json, std::string> reconcile_transport_mode(RuntimeState& state, std::string_view mode,
                                                                    bool configured, bool write);

// The configuration directory of this start (preparing the per-identity one), and the storage
// directory beside it. Blocking.
struct NetworkDirectories {
  std::filesystem::path config_dir;
  std::filesystem::path storage_dir;
};
NetworkDirectories prepare_network_directories(RuntimeState& state, const std::optional<std::string>& identity_hash);

// The whole network phase up to the running instance; nothing in degraded mode. Starts the
// instance's interface discovery on the run's signal.
asio::awaitable<std::optional<rns::runtime::ReticulumInstance>> start_network(std::shared_ptr<RuntimeState> state,
                                                                             base::ShutdownSignal run_shutdown);

}  // namespace corvanta::runtime
