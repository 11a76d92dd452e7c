#include "corvanta-commands/commands/ble/status.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/ble/contexts.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-interface/ble/rnode/connect.hpp"
#include "rns-interface/ble/rnode/context.hpp"

namespace corvanta::commands {
namespace {

using StatePtr = std::shared_ptr<runtime::RuntimeState>;

constexpr std::string_view kTimedOut = "BLE check timed out";

// `work`'s result when it ends within `limit` of the state's time; otherwise it is dropped.
template <typename T, typename Work>
asio::awaitable<std::optional<T>> ble_within(StatePtr state, base::MonoDuration limit, Work work) {
  auto [reply, outcome] = base::oneshot<T>();
  auto task = base::spawn(
      state->executor,
      [work = std::move(work), reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        auto running = work();
        auto result = co_await std::move(running);
        (void)reply.send(std::move(result));
      },
      "ble lookup");
  auto answer = co_await outcome.recv_for(limit, state->timers);
  if (!answer) {
    task.abort();
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

using AdapterLookup = std::optional<std::string>;  // the failure's text; nothing when an adapter was found

// Nothing when the lookup did not end in time.
asio::awaitable<std::optional<AdapterLookup>> look_up_adapter(StatePtr state) {
  auto* context = &bluetooth_context(*state);
  auto work = [context]() -> asio::awaitable<AdapterLookup> {
    auto acquiring = rns::iface::ble::acquire_ble_adapter(*context);
    auto adapter = co_await std::move(acquiring);
    if (adapter) co_return std::nullopt;
    co_return rns::iface::format_interface_error(adapter.error());
  };
  co_return co_await ble_within<AdapterLookup>(state, kBleAdapterCheckTimeout, std::move(work));
}

asio::awaitable<BleAdapterStatus> check_ble_adapter(StatePtr state) {
  auto lookup = co_await look_up_adapter(std::move(state));
  if (!lookup) co_return BleAdapterStatus{false, {std::string(kTimedOut)}};
  if (!*lookup) co_return BleAdapterStatus{true, {}};
  co_return BleAdapterStatus{false, {**lookup}};
}

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool read_ble_peer_enabled(db::DbPool& pool, uint64_t now) {
  const auto request = read_ble_peer_request(pool);
  return request.enabled && (request.expires_at == 0 || request.expires_at > now);
}

}  // namespace

nlohmann::json ble_devices_to_json(const std::vector<rns::iface::ble::BleScanDevice>& devices) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& device : devices) {
    out.push_back({{"name", device.name},
                   {"address", device.address},
                   {"rssi", device.rssi ? nlohmann::json(*device.rssi) : nlohmann::json(nullptr)},
                   {"device_type", device.device_type == rns::iface::ble::BleDeviceType::RNode ? "rnode" : "unknown"},
                   {"bonded", device.bonded}});
  }
  return out;
}

std::string ble_peer_unavailable_text(std::string_view error) {
  const std::string folded = ascii_folded(error);
  const auto has = [&folded](std::string_view part) { return folded.find(part) != std::string::npos; };
  if (has("serviceunknown") || has("org.bluez") || has("not provided by any .service"))
    return std::string(error) + " \u2014 BlueZ daemon not running \u2014 try `sudo systemctl start bluetooth`";
  if (has("permission") || has("not authorized"))
    return std::string(error) +
           " \u2014 BlueZ rejected the request \u2014 add your user to the `bluetooth` group (or matching polkit "
           "rule) and re-login";
  return std::string(error);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_available(CommandContext context) {
  const auto status = co_await check_ble_adapter(context.state);
  co_return nlohmann::json{{"available", status.available}, {"missing", status.missing}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_peer_available(CommandContext context) {
  auto lookup = co_await look_up_adapter(context.state);
  std::vector<std::string> missing;
  if (!lookup)
    missing.emplace_back(kTimedOut);
  else if (*lookup)
    missing.push_back(ble_peer_unavailable_text(**lookup));
  co_return nlohmann::json{{"available", missing.empty()}, {"missing", missing}, {"install_cmd", ""}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_peer_status(CommandContext context) {
  auto state = context.state;
  const uint64_t now = wall_seconds(*state);
  auto read = [db = state->db, now] { return read_ble_peer_enabled(*db, now); };
  auto stored = co_await db::run_db_task(state->blocking, std::move(read));
  if (!stored) BASE_LOG(error, kInterfacesLogTarget, "ble_peer_status db task panicked", {"error", stored.error()});
  const bool enabled = stored && *stored;
  const auto adapter = co_await check_ble_adapter(state);
  const uint64_t count = state->ble_peer_count.load();
  const char* word = !enabled ? "off" : !adapter.available ? "unavailable" : count == 0 ? "starting" : "on";
  nlohmann::json peers = nlohmann::json::array();
  {
    std::lock_guard lock(state->ble_peers.mutex);
    for (const auto& [address, identity] : state->ble_peers.value)
      peers.push_back({{"address", address}, {"identity_hash", identity}});
  }
  co_return nlohmann::json{{"enabled", enabled},         {"available", adapter.available},
                           {"missing", adapter.missing}, {"state", word},
                           {"peer_count", count},        {"peers", std::move(peers)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_ble_scan(CommandContext context) {
  auto* bluetooth = &bluetooth_context(*context.state);
  using Scan = std::expected<std::vector<rns::iface::ble::BleScanDevice>, std::string>;
  auto work = [bluetooth]() { return rns::iface::ble::scan_ble_rnode_devices(5, *bluetooth); };
  auto scan = co_await ble_within<Scan>(context.state, kBleScanDeadline, std::move(work));
  if (!scan)
    co_return nlohmann::json{
        {"devices", nlohmann::json::array()}, {"available", false}, {"error", "BLE scan timed out"}};
  if (!*scan)
    co_return nlohmann::json{{"devices", nlohmann::json::array()}, {"available", true}, {"error", scan->error()}};
  co_return nlohmann::json{{"devices", ble_devices_to_json(**scan)}, {"available", true}, {"error", nullptr}};
}

std::vector<CommandWrapper> ble_status_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_ble_available", api_ble_available));
  out.push_back(task_command("api_ble_peer_available", api_ble_peer_available));
  out.push_back(task_command("api_ble_peer_status", api_ble_peer_status));
  out.push_back(task_command("api_ble_scan", api_ble_scan));
  return out;
}

}  // namespace corvanta::commands
