/*
 * Decides whether a send may go ahead when it would travel through a propagation node. One check
 * looks at the requested method and the stored propagation mode; the other first resolves the
 * method the send would end up with, then asks for the relay's readiness and the recipient's key.
 * Resolution is tried at once and moves to the blocking pool if the manager lock is busy or memory
 * does not settle it. Both checks give an empty success or a "conflict" error, and the second also
 * emits an event and logs its refusal.
 */
#include "corvanta-commands/commands/messaging/preflight.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

namespace rt = corvanta::runtime;

// False both when no node is set and when there is no manager, so the Manual mode check refuses in
// either case.
bool manager_has_outbound_node(rt::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value && state.lxmf.value->propagation_node.has_value();
}

// A missing manager counts as an unknown key, which turns a ready relay into a refusal.
bool recipient_key_known(rt::RuntimeState& state, const std::string& destination) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value && rt::is_identity_known(*state.lxmf.value, destination);
}

// The method when the manager alone settles it and its lock is free: the tick holds that lock
// for long, and a database read belongs on the blocking pool.
std::optional<uint8_t> resolve_without_waiting(rt::RuntimeState& state, const std::string& destination,
                                               uint8_t requested_method, bool ignore_compression) {
  std::unique_lock lock(state.lxmf.mutex, std::try_to_lock);
  // No value here means "resolve it on the pool", not a failure.
  if (!lock.owns_lock()) return std::nullopt;
  // Must agree with the same fallback in the pool job below, or the result would depend on whether
  // the lock happened to be free.
  if (!state.lxmf.value) return rt::kMethodDirect;
  return rt::resolve_delivery_method_in_memory(*state.lxmf.value, destination, requested_method, ignore_compression);
}

}  // namespace

AppError app_error_conflict(std::string_view message) { return {"conflict", std::string(message)}; }

std::string_view relay_readiness_name(rt::RelayReadiness readiness) {
  switch (readiness) {
    case rt::RelayReadiness::Ready: return "Ready";
    case rt::RelayReadiness::Waiting: return "Waiting";
    case rt::RelayReadiness::Offline: return "Offline";
    case rt::RelayReadiness::Unavailable: return "Unavailable";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new enumerator lacks a name.
  return "Unavailable";
}

asio::awaitable<std::expected<void, AppError>> require_offline_inbox(std::shared_ptr<rt::RuntimeState> state,
                                                                     uint8_t method) {
  // Judges the requested method only. A send that asks for automatic choice passes here without a
  // database read, even if it later resolves to Propagated; the preflight then examines the relay.
  if (method != rt::kMethodPropagated) co_return std::expected<void, AppError>{};
  auto read = [db = state->db] { return rt::load_propagation_mode(*db).mode; };
  auto mode_read = co_await base::run_blocking(state->blocking, std::move(read));
  // The mode reader never fails; a worker that did counts as the default, Auto.
  const rt::PropagationMode mode = mode_read ? *mode_read : rt::PropagationMode::Auto;
  // Auto passes without a configured node, while Manual depends on the manager having one.
  switch (mode) {
    case rt::PropagationMode::Off:
      co_return std::unexpected(app_error_conflict(kOfflineInboxOffText));
    case rt::PropagationMode::Auto:
      co_return std::expected<void, AppError>{};
    case rt::PropagationMode::Manual:
      if (!manager_has_outbound_node(*state)) co_return std::unexpected(app_error_conflict(kNoOfflineInboxNodeText));
      co_return std::expected<void, AppError>{};
  }
  co_return std::expected<void, AppError>{};
}

asio::awaitable<std::expected<void, AppError>> preflight_delivery_method(std::shared_ptr<rt::RuntimeState> state,
                                                                         std::string destination,
                                                                         std::optional<std::string> client_msg_id,
                                                                         uint8_t requested_method,
                                                                         uint8_t payload_kind) {
  // The identity serves only the log line, so failing to find it leaves an empty string and does
  // not stop the send.
  auto ids = co_await rt::active_identity_hashes_async(state);
  const std::string identity = ids ? ids->identity_hash : std::string();

  // False for text (0), true for attachments (1) and games (2).
  const bool ignore_compression = payload_kind != kPayloadText;
  std::optional<uint8_t> resolved = resolve_without_waiting(*state, destination, requested_method, ignore_compression);
  if (!resolved) {
    // Runs on a pool thread, where waiting for the manager lock and reading the database may
    // block. Captures are copies, and the shared state keeps the mutex alive for as long as the
    // job runs.
    auto resolve = [state, destination, requested_method, ignore_compression]() -> uint8_t {
      std::lock_guard lock(state->lxmf.mutex);
      if (!state->lxmf.value) return rt::kMethodDirect;
      return rt::resolve_auto_delivery_method(*state->lxmf.value, state->db.get(), destination, requested_method,
                                              ignore_compression);
    };
    auto resolving = co_await base::run_blocking(state->blocking, std::move(resolve));
    // A failed worker leaves no method to judge, so the send is refused instead of being treated
    // as Direct.
    if (!resolving) co_return std::unexpected(app_error_internal("delivery-method preflight task panicked"));
    resolved = *resolving;
  }
  if (*resolved != rt::kMethodPropagated) co_return std::expected<void, AppError>{};

  auto check = rt::ensure_propagation_relay_ready(state);
  const rt::RelayReadiness readiness = co_await std::move(check);
  std::string_view refusal;
  switch (readiness) {
    // Readiness alone is not enough: with the key known the send passes, otherwise it falls
    // through to the same refusal path as the three states below.
    case rt::RelayReadiness::Ready:
      if (recipient_key_known(*state, destination)) co_return std::expected<void, AppError>{};
      refusal = kRecipientKeyUnknownText;
      break;
    case rt::RelayReadiness::Waiting: refusal = kRelayWaitingText; break;
    case rt::RelayReadiness::Offline: refusal = kRelayOfflineText; break;
    case rt::RelayReadiness::Unavailable: refusal = kRelayUnavailableText; break;
  }
  // The id starts as null so that the key is present even for senders without one. Event and
  // returned error carry the same text.
  nlohmann::json event{{"step", "error"}, {"message", refusal}, {"client_msg_id", nullptr}};
  if (client_msg_id) event["client_msg_id"] = *client_msg_id;
  state->emitter->emit("lxmf_step", std::move(event));
  BASE_LOG(warn, kMessagingLogTarget, "propagation send held until a reachable Offline Inbox is available",
           {"identity", identity}, {"dest", destination}, {"readiness", relay_readiness_name(readiness)});
  co_return std::unexpected(app_error_conflict(refusal));
}

}  // namespace corvanta::commands
