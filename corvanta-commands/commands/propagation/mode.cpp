#include "corvanta-commands/commands/propagation/mode.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/propagation/policy.hpp"
#include "corvanta-commands/commands/propagation/sync.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/offline_inbox_settings.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

namespace rt = runtime;
using StatePtr = std::shared_ptr<rt::RuntimeState>;

std::optional<rt::PropagationMode> parse_mode(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed == "off") return rt::PropagationMode::Off;
  if (trimmed == "auto") return rt::PropagationMode::Auto;
  if (trimmed == "manual") return rt::PropagationMode::Manual;
  return std::nullopt;
}

// The row's Offline Inbox mode, with the download flag that goes with it, and the preference
// when given. The flag is stored here too, so that row and mode never disagree.
std::expected<void, std::string> store_mode(db::DbPool& pool, const std::string& identity, rt::PropagationMode mode,
                                            std::optional<bool> favor_static) {
  auto conn = pool.get();
  if (!conn) return std::unexpected("pool: " + conn.error());
  const char* sql = favor_static
                        ? "UPDATE identities SET propagation_mode = ?1, propagation_enabled = ?2, "
                          "propagation_auto_favor_static = ?3 WHERE hash = ?4"
                        : "UPDATE identities SET propagation_mode = ?1, propagation_enabled = ?2 WHERE hash = ?4";
  auto statement = (*conn)->prepare(sql);
  if (!statement) return std::unexpected(statement.error().message);
  statement->bind(1, rt::propagation_mode_text(mode)).bind(2, mode == rt::PropagationMode::Off ? 0 : 1).bind(4, identity);
  if (favor_static) statement->bind(3, *favor_static ? 1 : 0);
  if (auto done = statement->run(); !done) return std::unexpected(done.error().message);
  return {};
}

void clear_auto_relay(rt::RuntimeState& state) {
  std::unique_lock lock(state.auto_active_node.mutex);
  state.auto_active_node.value.reset();
}

// The manager's side of a mode, on the blocking pool; "set_propagation_mode(<mode>) panicked"
// when the work ends abnormally.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, AppError>> under_manager(StatePtr state,
                                                                                  rt::PropagationMode mode, F work) {
  auto pending = base::run_blocking(state->blocking, std::move(work));
  auto done = co_await std::move(pending);
  if (!done) {
    co_return std::unexpected(app_error_internal(std::string("set_propagation_mode(") + rt::propagation_mode_text(mode) +
                                                 ") panicked"));
  }
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_return std::expected<void, AppError>{};
  } else {
    co_return std::move(*done);
  }
}

asio::awaitable<std::expected<void, AppError>> apply_off(StatePtr state, std::string identity) {
  auto work = [state, identity] {
    std::lock_guard lock(state->lxmf.mutex);
    // The row's flag was stored with the mode.
    if (state->lxmf.value) (void)rt::set_propagation_enabled(*state->lxmf.value, false, identity);
  };
  auto done = under_manager(state, rt::PropagationMode::Off, std::move(work));
  auto applied = co_await std::move(done);
  if (!applied) co_return std::unexpected(applied.error());
  clear_auto_relay(*state);
  co_return std::expected<void, AppError>{};
}

asio::awaitable<std::expected<void, AppError>> apply_auto(StatePtr state, std::string identity, bool favor_static,
                                                          bool refresh) {
  auto work = [state, identity] {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) (void)rt::set_propagation_enabled(*state->lxmf.value, true, identity);
  };
  auto done = under_manager(state, rt::PropagationMode::Auto, std::move(work));
  auto applied = co_await std::move(done);
  if (!applied) co_return std::unexpected(applied.error());
  const auto best = rt::choose_auto_propagation_node(*state, favor_static);
  if (!best) {
    auto publish = rt::emit_propagation_update(state);
    co_await std::move(publish);
  } else if (*best != rt::applied_relay(*state)) {
    auto selection = rt::apply_auto_propagation_selection(state, *best);
    co_await std::move(selection);
  }
  if (refresh) {
    auto probe = rt::run_propagation_refresh(state, true);
    (void)co_await std::move(probe);
  }
  co_return std::expected<void, AppError>{};
}

asio::awaitable<std::expected<void, AppError>> apply_manual(StatePtr state, std::string identity,
                                                            std::optional<std::string> stored) {
  // Only 32 hex digits name a node; older rows may hold them in upper case.
  std::optional<std::string> node_hex;
  if (stored && rt::is_hex_len_between(*stored, 32, 32)) node_hex = rt::user_hash_text(*stored, 32, 32);
  auto work = [state, identity, node_hex]() -> std::optional<rt::PropagationSettingWrite> {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) return std::nullopt;
    auto& manager = *state->lxmf.value;
    (void)rt::set_propagation_enabled(manager, true, identity);
    if (node_hex) return rt::set_outbound_propagation_node(manager, *node_hex, identity);
    rt::restart_propagation_client(manager, std::nullopt);
    return std::nullopt;
  };
  auto done = under_manager(state, rt::PropagationMode::Manual, std::move(work));
  auto applied = co_await std::move(done);
  if (!applied) co_return std::unexpected(applied.error());
  if (*applied) {
    auto persist = rt::persist_propagation_setting(state->blocking, state->db, std::move(**applied));
    co_await std::move(persist);
  }
  clear_auto_relay(*state);
  if (node_hex) {
    auto path = rt::request_relay_path(state, *rt::parse_hash_hex16(*node_hex));
    co_await std::move(path);
  }
  co_return std::expected<void, AppError>{};
}

// Emits "propagation_update" and answers a payload built afresh.
asio::awaitable<StatusResult> publish_and_answer(StatePtr state) {
  auto emitted = rt::emit_propagation_update(state);
  co_await std::move(emitted);
  auto payload = rt::propagation_status_payload(state);
  co_return co_await std::move(payload);
}

asio::awaitable<std::string> active_identity_text(StatePtr state) {
  auto pending = rt::active_identity_hashes_async(state);
  auto ids = co_await std::move(pending);
  co_return ids ? ids->identity_hash : std::string();
}

}  // namespace

asio::awaitable<StatusResult> get_propagation_status(CommandContext context) {
  auto payload = rt::propagation_status_payload(context.state);
  co_return co_await std::move(payload);
}

asio::awaitable<StatusResult> set_propagation_mode(CommandContext context, std::string mode_text,
                                                   std::optional<bool> favor_static) {
  const auto mode = parse_mode(mode_text);
  if (!mode) co_return std::unexpected(app_error_bad_request(kModeRefusedText));
  const StatePtr state = context.state;
  auto loading = rt::load_propagation_settings(state);
  const rt::PropagationSettings before = co_await std::move(loading);
  auto naming = active_identity_text(state);
  const std::string identity = co_await std::move(naming);
  const bool favor = favor_static.value_or(before.mode.favor_static);

  // Stored first: a choice the next start would not bring back is refused, not shown.
  auto write = [pool = state->db, identity, mode = *mode, favor_static] {
    return store_mode(*pool, identity, mode, favor_static);
  };
  auto writing = run_db_step(state->blocking, "set_propagation_mode", std::move(write));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  if (!*written) {
    co_return std::unexpected(AppError{"database_unavailable", "Failed to save Offline Inbox mode: " + written->error()});
  }

  std::expected<void, AppError> applied;
  switch (*mode) {
    case rt::PropagationMode::Off: {
      auto step = apply_off(state, identity);
      applied = co_await std::move(step);
      break;
    }
    case rt::PropagationMode::Auto: {
      const bool refresh = !rt::static_node_list()->nodes.empty() &&
                           (before.mode.mode != rt::PropagationMode::Auto || favor_static.has_value()) && favor;
      auto step = apply_auto(state, identity, favor, refresh);
      applied = co_await std::move(step);
      break;
    }
    case rt::PropagationMode::Manual: {
      auto step = apply_manual(state, identity, before.manual_node);
      applied = co_await std::move(step);
      break;
    }
  }
  if (!applied) co_return std::unexpected(applied.error());
  auto answer = publish_and_answer(state);
  co_return co_await std::move(answer);
}

asio::awaitable<StatusResult> enable_propagation(CommandContext context, bool enabled) {
  auto set = set_propagation_mode(std::move(context), enabled ? "auto" : "off", std::nullopt);
  co_return co_await std::move(set);
}

asio::awaitable<StatusResult> set_propagation_node(CommandContext context, std::string hash) {
  const std::string trimmed = rt::truncate_trimmed(hash, rt::kHashArgumentChars);
  std::string stored;
  std::optional<base::Hash16> node;
  if (!trimmed.empty()) {
    auto folded = rt::user_hash_text(hash, 32, 32);
    if (!folded) co_return std::unexpected(app_error_bad_request(kNodeHashRefusedText));
    stored = std::move(*folded);
    node = rt::parse_hash_hex16(stored);
  }
  const StatePtr state = context.state;
  auto naming = active_identity_text(state);
  const std::string identity = co_await std::move(naming);
  auto loading = rt::load_propagation_settings(state);
  const rt::PropagationSettings current = co_await std::move(loading);

  auto write = [pool = state->db, identity, stored] {
    return db::store_identity_propagation_node(*pool, identity, stored);
  };
  auto writing = run_db_step(state->blocking, "set_propagation_node", std::move(write));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return std::unexpected(app_error_internal("Failed to save Offline Inbox node: " + written->error()));

  // Outside Manual mode the node waits in the row for the mode to come.
  if (current.mode.mode == rt::PropagationMode::Manual) {
    auto restart = [state, node] {
      std::lock_guard lock(state->lxmf.mutex);
      if (state->lxmf.value) rt::restart_propagation_client(*state->lxmf.value, node);
    };
    auto restarting = run_blocking_step(state->blocking, "set_propagation_node", std::move(restart));
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return std::unexpected(restarted.error());
    clear_auto_relay(*state);
    if (node) {
      auto path = rt::request_relay_path(state, *node);
      co_await std::move(path);
    }
  }
  auto answer = publish_and_answer(state);
  co_return co_await std::move(answer);
}

std::vector<CommandWrapper> propagation_mode_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("get_propagation_status", get_propagation_status));
  out.push_back(task_command("set_propagation_mode", set_propagation_mode, param<std::string>("mode"),
                             param<std::optional<bool>>("favorStatic")));
  out.push_back(task_command("enable_propagation", enable_propagation, param<bool>("enabled")));
  out.push_back(task_command("set_propagation_node", set_propagation_node, param<std::string>("hash")));
  return out;
}

std::vector<CommandWrapper> propagation_commands() {
  std::vector<CommandWrapper> out = propagation_mode_commands();
  for (auto& wrapper : propagation_sync_commands()) out.push_back(std::move(wrapper));
  for (auto& wrapper : propagation_policy_commands()) out.push_back(std::move(wrapper));
  return out;
}

}  // namespace corvanta::commands
