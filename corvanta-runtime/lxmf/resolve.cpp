/*
 * Checks, before a send, that a 16-byte destination has a live path and a known key, and tries to
 * fetch what is missing. The path table is read first: a live path with a known key ends the work,
 * a live path without the key leads to a pull of recent announces, and no live path leads to a
 * bounded wait for one. Questions go to the transport through its inbox and come back on reply
 * channels. The manager may be absent, and its mutex is never held across a co_await.
 */
#include "corvanta-runtime/lxmf/resolve.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/router.hpp"
#include "rns-transport/transport_client.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;

// A missing manager counts as a missing key. The mutex is taken here, so callers must not hold it.
bool destination_key_known(RuntimeState& state, const std::string& destination) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value && is_identity_known(*state.lxmf.value, destination);
}

std::string inbox_error_text(const base::ChannelError& error) { return lxmf::transport_send_error_text(error); }

}  // namespace

asio::awaitable<std::optional<std::vector<rt::PathTableRpcEntry>>> query_path_table(rt::TransportInbox inbox) {
  auto [reply_tx, reply_rx] = base::oneshot<rt::RpcResponse>();
  rt::TransportCommand command = rt::cmd::Rpc{rt::request::GetPathTable{}, std::move(reply_tx)};
  auto sent = co_await inbox.send(std::move(command));
  if (!sent) {
    BASE_LOG(warn, kLxmfLogTarget, "path-table RPC failed during route-hop refresh",
             {"error", inbox_error_text(sent.error().error)});
    co_return std::nullopt;
  }
  auto answer = co_await reply_rx.recv();
  if (!answer) {
    BASE_LOG(warn, kLxmfLogTarget, "path-table RPC response channel closed");
    co_return std::nullopt;
  }
  auto* table = std::get_if<rt::response::PathTable>(&*answer);
  if (!table) {
    BASE_LOG(warn, kLxmfLogTarget, "unexpected path-table RPC response", {"response", rt::debug_text(*answer)});
    co_return std::nullopt;
  }
  co_return std::move(table->rows);
}

// Stores what the announces carry for other destinations too; `destination` only decides whether
// the closing log line is written. Failures return nothing, so the caller has to look the key up
// again.
asio::awaitable<void> pull_identities_from_announces(std::shared_ptr<RuntimeState> state, rt::TransportInbox inbox,
                                                     std::string destination) {
  rt::TransportClient client(std::move(inbox));
  auto receiver = client.try_query(rt::request::GetRecentAnnounces{});
  if (!receiver) {
    BASE_LOG(warn, kLxmfLogTarget, "announce-RPC drop during identity pull",
             {"error", inbox_error_text(receiver.error())});
    co_return;
  }
  auto answer = co_await receiver->recv();
  if (!answer) co_return;
  auto* announces = std::get_if<rt::response::Announces>(&*answer);
  if (!announces) co_return;
  bool known = false;
  {
    std::lock_guard lock(state->lxmf.mutex);
    // The manager may have gone while the reply was awaited, so it is looked up only now, under
    // the lock.
    if (!state->lxmf.value) co_return;
    LxmfManager& manager = *state->lxmf.value;
    for (const auto& entry : announces->rows) {
      if (entry.public_key) remember_identity(manager, base::to_hex(entry.dest_hash), *entry.public_key, entry.ratchet);
    }
    // A second pass, so that the keys of the whole batch are stored before app data is applied.
    for (const auto& entry : announces->rows) {
      std::optional<base::ByteSpan> app_data;
      if (entry.app_data) app_data = base::ByteSpan(*entry.app_data);
      apply_announce_app_data(manager, entry.dest_hash, entry.name_hash, app_data);
    }
    known = is_identity_known(manager, destination);
  }
  if (known) BASE_LOG(debug, kLxmfLogTarget, "identity key cached from announce data", {"dest", destination});
}

asio::awaitable<bool> resolve_destination_before_send(std::shared_ptr<RuntimeState> state, rt::TransportInbox inbox,
                                                      std::string destination) {
  auto bytes = base::from_hex(destination);
  // 16 bytes are 32 hex digits. Text of another length, or with other characters, is refused
  // before the transport is asked.
  if (!bytes || bytes->size() != 16) co_return false;
  base::Hash16 hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());

  const bool identity_known = destination_key_known(*state, destination);
  auto table = co_await query_path_table(inbox);
  // Points into `table`, which must stay unchanged until the log line below has read the entry.
  const rt::PathTableRpcEntry* usable = nullptr;
  const double now = std::max(0.0, state->clock->now_timestamp());
  if (table) {
    refresh_hops_cache(*state, *table);
    for (const auto& entry : *table) {
      // The expiry must lie strictly ahead: with both at 1000.0 the path counts as gone and the
      // wait below begins.
      if (entry.hash == hash && entry.expires > now) {
        usable = &entry;
        break;
      }
    }
  }
  if (usable) {
    BASE_LOG(debug, kLxmfLogTarget, "destination path already available before send", {"dest", destination},
             {"identity_known", identity_known}, {"has_path", true}, {"hops", usable->hops},
             {"interface", usable->interface}, {"path_age_secs", now - usable->timestamp},
             {"path_expires_in_secs", usable->expires - now});
    if (identity_known) co_return true;
    auto pull = pull_identities_from_announces(state, inbox, destination);
    co_await std::move(pull);
    // The key is looked up again because the value read at the start predates the pull.
    co_return destination_key_known(*state, destination);
  }

  BASE_LOG(info, kLxmfLogTarget, "resolving destination path before send...", {"dest", destination},
           {"identity_known", identity_known});
  auto [reply_tx, reply_rx] = base::oneshot<bool>();
  rt::TransportCommand wait = rt::cmd::AwaitPath{hash, std::move(reply_tx)};
  auto sent = co_await inbox.send(std::move(wait));
  if (!sent) {
    BASE_LOG(warn, kLxmfLogTarget, "path wait registration failed during destination resolve", {"dest", destination},
             {"error", inbox_error_text(sent.error().error)});
    co_return false;
  }
  auto reply = co_await reply_rx.recv_for(kResolvePathWait, state->timers);
  // An empty reply, as after the time limit, and a reply of false both mean that no path came.
  const bool path_found = reply && *reply;
  if (path_found) {
    // The table read earlier predates the new path, so it is fetched again for the hop count. A
    // failure here does not affect the result.
    auto again = co_await query_path_table(inbox);
    if (again) refresh_hops_cache(*state, *again);
    auto pull = pull_identities_from_announces(state, inbox, destination);
    co_await std::move(pull);
  }
  if (destination_key_known(*state, destination)) {
    BASE_LOG(info, kLxmfLogTarget, "destination resolved before send", {"dest", destination},
             {"path_found", path_found});
    // A known key alone is not enough: without a path the answer is still false.
    co_return path_found;
  }
  if (path_found) {
    BASE_LOG(debug, kLxmfLogTarget, "path found but identity key pending; will retry", {"dest", destination});
  } else {
    BASE_LOG(warn, kLxmfLogTarget, "destination resolution timed out after 5s", {"dest", destination});
  }
  co_return false;
}

}  // namespace corvanta::runtime
