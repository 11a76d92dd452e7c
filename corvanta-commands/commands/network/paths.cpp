#include "corvanta-commands/commands/network/paths.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/network/log_target.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::commands {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotReadyText = "RNS or LXMF not initialized";

bool manager_running(runtime::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value.has_value();
}

bool instance_running(runtime::RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  return state.rns.value.has_value();
}

std::vector<base::Hash16> contact_destinations(const std::vector<nlohmann::json>& contacts) {
  std::vector<base::Hash16> out;
  out.reserve(contacts.size());
  for (const auto& contact : contacts) {
    if (!contact.is_object()) continue;
    const auto dest = contact.find("dest_hash");
    if (dest == contact.end() || !dest->is_string()) continue;
    if (auto hash = runtime::parse_hash_hex16(dest->get_ref<const std::string&>())) out.push_back(*hash);
  }
  return out;
}

uint64_t bytes_since(const InterfaceTotals& first, const InterfaceTotals& later) {
  return later.tx_total > first.tx_total ? later.tx_total - first.tx_total : 0;
}

asio::awaitable<void> wait_for_counters(runtime::RuntimeState& state, base::MonoDuration duration) {
  auto waiting = state.timers.sleep_for(duration);
  co_await std::move(waiting);
}

}  // namespace

uint64_t request_contact_paths(runtime::RuntimeState& state, const std::string& identity_hash) {
  if (!manager_running(state)) return 0;
  // Read before the manager's lock: the tick, the announces and every send take it too.
  const auto destinations = contact_destinations(db::get_contacts(*state.db, identity_hash));
  struct Dropped {
    base::Hash16 dest;
    std::string error;
  };
  std::vector<Dropped> dropped;
  uint64_t count = 0;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value || !state.lxmf.value->router.transport_sender) return 0;
    const auto& sender = *state.lxmf.value->router.transport_sender;
    for (const auto& dest : destinations) {
      auto sent = sender.try_send(rns::transport::cmd::RequestPath{dest});
      if (!sent) dropped.push_back({dest, sent.error().message()});
      ++count;
    }
  }
  for (const auto& drop : dropped) {
    BASE_LOG(warn, kNetworkLogTarget, "path request drop (transport backpressure); next sweep will retry",
             {"dest", base::to_hex(drop.dest)}, {"error", drop.error});
  }
  return count;
}

asio::awaitable<std::optional<InterfaceTotals>> query_interface_totals(std::shared_ptr<runtime::RuntimeState> state) {
  std::optional<rns::runtime::ReticulumInstance> instance;
  {
    std::shared_lock lock(state->rns.mutex);
    if (state->rns.value) instance = *state->rns.value;
  }
  if (!instance) co_return std::nullopt;
  auto asked = rns::runtime::query_transport_state(*instance, rns::transport::request::GetInterfaceStats{},
                                                   rns::runtime::TransportQueryTime{state->clock, &state->timers});
  const auto answer = co_await std::move(asked);
  const auto* stats = answer ? std::get_if<rns::transport::response::InterfaceStats>(&*answer) : nullptr;
  if (!stats) co_return std::nullopt;
  InterfaceTotals totals;
  for (const auto& row : stats->rows) {
    totals.any_online = totals.any_online || row.online;
    totals.tx_total += row.tx_bytes;
  }
  co_return totals;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> request_all_paths(CommandContext context) {
  auto state = context.state;
  auto naming = runtime::active_identity_hashes_async(state);
  const auto hashes = co_await std::move(naming);
  std::string identity = hashes ? hashes->identity_hash : std::string();
  auto work = [state, identity = std::move(identity)] { return request_contact_paths(*state, identity); };
  auto requested = co_await db::run_db_task(state->blocking, std::move(work));
  const uint64_t count = requested ? *requested : 0;
  runtime::emit_network_event(*state, "path", "Requested paths for " + std::to_string(count) + " contacts", "",
                              "detailed");
  co_return nlohmann::json{{"count", count}, {"success", true}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> request_path(CommandContext context, std::string hash) {
  auto& state = *context.state;
  std::string text = runtime::truncate_trimmed(hash, runtime::kHashArgumentChars);
  const auto dest = runtime::is_hex_len_between(text, 16, 64) ? runtime::parse_hash_hex16(text) : std::nullopt;
  if (!dest) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  bool handed = false;
  {
    std::shared_lock lock(state.rns.mutex);
    if (state.rns.value) handed = state.rns.value->inbox.try_send(rns::transport::cmd::RequestPath{*dest}).has_value();
  }
  if (handed) runtime::emit_network_event(state, "path", "Path requested for " + text.substr(0, 8), text, "detailed");
  co_return nlohmann::json{{"hash", std::move(text)}, {"success", handed}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> trigger_announce_with(
    std::shared_ptr<runtime::RuntimeState> state, Announcer announce) {
  const auto report = [&](nlohmann::json outcome) {
    state->emitter->emit("announce_triggered", outcome);
    return outcome;
  };
  if (!instance_running(*state) || !manager_running(*state)) {
    report({{"success", false}, {"error", kNotReadyText}});
    co_return std::unexpected(AppError{"service_unavailable", std::string(kNotReadyText)});
  }
  auto measuring = query_interface_totals(state);
  const auto first = co_await std::move(measuring);
  const bool online = first ? first->any_online : runtime::any_interface_online(*state).value_or(false);
  if (!online) {
    BASE_LOG(warn, kNetworkLogTarget, "manual announce skipped: no interfaces online");
    report({{"success", false}, {"error", "no_interfaces"}});
    co_return nlohmann::json(nullptr);
  }
  runtime::emit_network_event(*state, "announce", "Manual announce triggered", "", "detailed");

  const auto key_removed = [&] {
    BASE_LOG(warn, kNetworkLogTarget, "manual announce skipped: security key removed");
    return report({{"success", false}, {"error", "hardware_key_removed"}});
  };
  auto announcing = announce(state, false);
  auto outcome = co_await std::move(announcing);
  if (outcome.key_removed) co_return key_removed();
  bool retried = false;
  std::optional<InterfaceTotals> later;
  uint64_t sent_bytes = 0;
  if (first) {
    co_await wait_for_counters(*state, 450ms);
    auto again = query_interface_totals(state);
    later = co_await std::move(again);
    if (later) sent_bytes = bytes_since(*first, *later);
    if (later && outcome.queued != 0 && sent_bytes == 0) {
      retried = true;
      co_await wait_for_counters(*state, 1200ms);
      auto second = announce(state, false);
      outcome = co_await std::move(second);
      if (outcome.key_removed) co_return key_removed();
      co_await wait_for_counters(*state, 450ms);
      auto last = query_interface_totals(state);
      later = co_await std::move(last);
      sent_bytes = later ? bytes_since(*first, *later) : 0;
    }
  }

  if (outcome.queued == 0) co_return report({{"success", false}, {"error", "not_ready"}});
  if (later && sent_bytes == 0) {
    BASE_LOG(warn, kNetworkLogTarget, "manual announce queued but no interface transmitted bytes");
    co_return report({{"success", false}, {"error", "not_sent"}, {"retried", retried}});
  }
  co_return report({{"success", true},
                    {"retried", retried},
                    {"sent_bytes", later ? nlohmann::json(sent_bytes) : nlohmann::json(nullptr)}});
}

asio::awaitable<std::expected<nlohmann::json, AppError>> trigger_announce(CommandContext context) {
  auto triggering = trigger_announce_with(context.state, runtime::send_announces);
  co_return co_await std::move(triggering);
}

std::vector<CommandWrapper> network_path_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("request_all_paths", request_all_paths));
  out.push_back(task_command("request_path", request_path, param<std::string>("hash")));
  out.push_back(task_command("trigger_announce", trigger_announce));
  return out;
}

}  // namespace corvanta::commands
