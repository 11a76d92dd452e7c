#include "corvanta-runtime/announce/handlers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/announce/app_data.hpp"
#include "corvanta-runtime/announce/propagation.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/peers_payload.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/handlers.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/rpc.hpp"
#include "rns-transport/transport_client.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;
using rt::ReceivedAnnounce;
using PathRows = std::vector<rt::PathTableRpcEntry>;

constexpr std::string_view kDeliveryAspect = "lxmf.delivery";
constexpr std::string_view kPropagationAspect = "lxmf.propagation";
constexpr std::string_view kTelephonyAspect = "lxst.telephony";
constexpr auto kRegisterRetryPause = std::chrono::milliseconds(500);
constexpr int kRegisterAttempts = 3;

const rns::crypto::NameHash& delivery_aspect_name_hash() {
  static const rns::crypto::NameHash hash = rns::crypto::name_hash(kDeliveryAspect);
  return hash;
}

double announce_time(const RuntimeState& state) { return std::max(0.0, state.clock->now_timestamp()); }

// One Rpc to the transport; nothing when there is no instance or no answer.
asio::awaitable<std::optional<rt::RpcResponse>> query_transport(std::shared_ptr<RuntimeState> state,
                                                                rt::RpcRequest request) {
  auto inbox = running_transport_inbox(*state);
  if (!inbox) co_return std::nullopt;
  const rt::TransportClient client(std::move(*inbox));
  auto answer = co_await client.query(std::move(request));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

asio::awaitable<std::optional<PathRows>> query_path_table(std::shared_ptr<RuntimeState> state) {
  auto answer = co_await query_transport(state, rt::request::GetPathTable{});
  if (!answer) co_return std::nullopt;
  auto* table = std::get_if<rt::response::PathTable>(&*answer);
  if (!table) co_return std::nullopt;
  co_return std::move(table->rows);
}

std::optional<std::string> interface_towards(const PathRows& rows, const base::Hash16& destination) {
  for (const auto& row : rows) {
    if (row.hash == destination) return row.interface;
  }
  return std::nullopt;
}

// The handler frame: one announce at a time until shutdown or a closed channel, the state task
// woken after each.
template <typename Handle>
asio::awaitable<void> run_handler(base::ShutdownSignal shutdown, base::Receiver<ReceivedAnnounce> announces,
                                  std::shared_ptr<RuntimeState> state, Handle handle) {
  for (;;) {
    auto next = co_await base::select(base::on_shutdown(shutdown), base::recv_from(announces));
    if (next.index() == 0) co_return;
    auto& event = std::get<1>(next);
    if (!event) co_return;
    auto handled = handle(state, std::move(*event));
    co_await std::move(handled);
    state->state_task_wake.notify_one();
  }
}

// Reads the peer's row for "peers_updated"; a failed read shows nothing.
asio::awaitable<void> refresh_peer(std::shared_ptr<RuntimeState> state, std::string dest_hex) {
  auto ids = co_await active_identity_hashes_async(state);
  const std::string identity = ids ? ids->identity_hash : std::string();
  auto read = [pool = state->db, dest_hex, identity] {
    const std::vector<std::string> hashes{dest_hex};
    return db::get_peers_by_hashes(*pool, hashes, identity);
  };
  auto rows = co_await db::run_db_task(state->blocking, std::move(read));
  if (rows) build_peers_payload(*state, *rows);
}

// ---- Delivery announces ----

// Blackholes the announced identity for each escalation queued for this peer.
asio::awaitable<void> escalate_pending_blackholes(std::shared_ptr<RuntimeState> state, const ReceivedAnnounce& announce,
                                                  const std::string& dest_hex) {
  auto load = [pool = state->db, dest_hex] { return load_pending_blackholes(*pool, dest_hex); };
  auto loaded = co_await db::run_db_task(state->blocking, std::move(load));
  if (!loaded || loaded->empty()) co_return;
  const std::string identity_hex = base::to_hex(announce.identity_hash);
  bool promoted = false;
  for (const auto& row : *loaded) {
    rt::RpcRequest request = rt::request::BlackholeIdentity{.hash = announce.identity_hash,
                                                            .ttl = row.ttl_seconds,
                                                            .reason = rt::BlackholeReason::Manual,
                                                            .reason_label = row.reason_label};
    auto answer = co_await query_transport(state, std::move(request));
    if (!answer || !std::holds_alternative<rt::response::Ok>(*answer)) {
      BASE_LOG(warn, kAnnounceHandlersLogTarget, "pending blackhole escalation failed; row left in queue",
               {"dest", row.dest_hash}, {"identity_id", row.identity_id});
      continue;
    }
    auto remove = [pool = state->db, dest = row.dest_hash, id = row.identity_id] {
      return db::delete_pending_blackhole(*pool, dest, id);
    };
    (void)co_await db::run_db_task(state->blocking, std::move(remove));
    state->emitter->emit("blackhole_promoted", nlohmann::json{{"dest_hash", row.dest_hash},
                                                              {"identity_hash", identity_hex},
                                                              {"identity_id", row.identity_id}});
    promoted = true;
  }
  if (promoted) state->emitter->emit("blackhole_update", nlohmann::json{{"promoted", dest_hex}});
}

// The router side of a delivery announce, on the blocking pool: announced costs and compression,
// hop caches, the peer's key, its queued messages made due now and its links still being
// established requested again. The `lxmf` lock covers the in-memory work only; a router-state
// save goes to the identity's writer after it. Returns how many messages and links that moved.
size_t update_router_for_announce(RuntimeState& state, const ReceivedAnnounce& announce, const std::string& dest_hex,
                                  const std::optional<PathRows>& path_rows) {
  std::optional<CryptoStateSnapshot> router_save;
  std::shared_ptr<CryptoStateWriter> writer;
  size_t expedited = 0;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value) return 0;
    auto& manager = *state.lxmf.value;
    if (announce.app_data) {
      const base::ByteSpan app_data(*announce.app_data);
      if (apply_announce_app_data(manager, announce.destination_hash, delivery_aspect_name_hash(), app_data) &&
          manager.crypto_writer) {
        router_save = snapshot_router_state(manager);
        writer = manager.crypto_writer;
      }
    }
    if (path_rows) rebuild_hops_cache(manager, *path_rows);
    (void)remember_identity(manager, dest_hex, announce.public_key, announce.ratchet);
    const double now = announce_time(state);
    for (auto& message : manager.router.pending_outbound) {
      if (message.destination_hash != announce.destination_hash) continue;
      message.last_attempt_at = now - 10.0;
      message.next_attempt_at = now;
      ++expedited;
    }
    if (manager.link_delivery) {
      expedited += lxmf::note_delivery_destination_announced(*manager.link_delivery, announce.destination_hash);
    }
  }
  if (router_save) writer->queue(state.blocking, std::move(*router_save));
  return expedited;
}

db::ActivityRecord delivery_activity(const RuntimeState& state, const ReceivedAnnounce& announce,
                                     const std::string& dest_hex, std::optional<std::string> last_interface) {
  db::ActivityRecord record{.dest_hash = dest_hex,
                            .services = {std::string(kDeliveryAspect)},
                            .last_interface = std::move(last_interface),
                            .identity_hash = base::to_hex(announce.identity_hash),
                            .last_seen = announce_time(state),
                            .replace_product_services = true};
  if (!announce.app_data) return record;
  const base::ByteSpan app_data(*announce.app_data);
  for (auto name : parse_app_capabilities(app_data)) record.services.emplace_back(name);
  if (auto name = display_name_from_app_data(app_data); !name.empty()) record.display_name = std::move(name);
  record.status = parse_announce_status(app_data);
  switch (lxmf::check_msgpack_app_data(app_data)) {
    case kCompressionUnsupported: record.lxmf_compression_support = "unsupported"; break;
    case kCompressionSupported: record.lxmf_compression_support = "supported"; break;
    default: break;
  }
  return record;
}

asio::awaitable<void> handle_delivery_announce(std::shared_ptr<RuntimeState> state, ReceivedAnnounce announce) {
  const std::string dest_hex = base::to_hex(announce.destination_hash);
  co_await escalate_pending_blackholes(state, announce, dest_hex);

  auto path_rows = co_await query_path_table(state);
  std::optional<std::string> last_interface;
  if (path_rows) last_interface = interface_towards(*path_rows, announce.destination_hash);
  auto update = [state, announce, dest_hex, rows = std::move(path_rows)] {
    return update_router_for_announce(*state, announce, dest_hex, rows);
  };
  auto expedited = co_await base::run_blocking(state->blocking, std::move(update));
  if (expedited && *expedited > 0) state->tick_wakeup.notify_one();

  if (announce.is_path_response) {
    BASE_LOG(debug, kAnnounceHandlersLogTarget,
             "lxmf.delivery path response refreshed route data without touching peer last_seen", {"dest", dest_hex});
  } else {
    auto record = delivery_activity(*state, announce, dest_hex, std::move(last_interface));
    auto write = [pool = state->db, record = std::move(record)] {
      return db::record_identity_activity(*pool, std::span<const db::ActivityRecord>(&record, 1));
    };
    auto written = co_await db::run_db_task(state->blocking, std::move(write));
    if (!written) throw std::runtime_error("db task panicked");
  }
  co_await refresh_peer(state, dest_hex);
}

// ---- Telephony announces ----

asio::awaitable<void> handle_telephony_announce(std::shared_ptr<RuntimeState> state, ReceivedAnnounce announce) {
  const std::string identity_hex = base::to_hex(announce.identity_hash);
  const std::string lxmf_hex = base::to_hex(rns::identity::destination_hash(kDeliveryAspect, announce.identity_hash));
  auto last_interface = co_await refresh_route_hops(announce.destination_hash, state);
  if (announce.is_path_response) {
    BASE_LOG(debug, kAnnounceHandlersLogTarget,
             "lxst.telephony path response refreshed route data without touching peer last_seen",
             {"dest", base::to_hex(announce.destination_hash)}, {"lxmf_dest", lxmf_hex});
  } else {
    db::AnnouncedDestination record{.dest_hash = lxmf_hex, .last_seen = announce_time(*state),
                                    .last_interface = std::move(last_interface)};
    auto write = [pool = state->db, record = std::move(record), identity_hex] {
      return db::record_identity_activity_batch(*pool, std::span<const db::AnnouncedDestination>(&record, 1),
                                                identity_hex, kTelephonyAspect);
    };
    auto written = co_await db::run_db_task(state->blocking, std::move(write));
    if (!written) throw std::runtime_error("db task panicked");
  }
  co_await refresh_peer(state, lxmf_hex);
}

}  // namespace

std::vector<db::PendingBlackhole> load_pending_blackholes(db::DbPool& pool, const std::string& dest_hash) {
  std::vector<db::PendingBlackhole> rows;
  auto conn = pool.get();
  if (!conn) return rows;
  auto stmt = (*conn)->prepare(
      "SELECT dest_hash, identity_id, reason_label, ttl_seconds, queued_at\n"
      "         FROM pending_blackholes WHERE dest_hash = ?1");
  if (!stmt) return rows;
  stmt->bind(1, dest_hash);
  while (auto row = db::pending_blackhole_row(*stmt)) rows.push_back(std::move(*row));
  return rows;
}

asio::awaitable<std::optional<std::string>> refresh_route_hops(base::Hash16 destination,
                                                               std::shared_ptr<RuntimeState> state) {
  auto rows = co_await query_path_table(state);
  if (!rows) co_return std::nullopt;
  auto found = interface_towards(*rows, destination);
  auto rebuild = [state, rows = std::move(*rows)] { refresh_hops_cache(*state, rows); };
  (void)co_await base::run_blocking(state->blocking, std::move(rebuild));
  co_return found;
}

asio::awaitable<bool> register_announce_handlers(std::string aspect, rt::TransportInbox inbox,
                                                 base::Sender<ReceivedAnnounce> announces, bool path_responses,
                                                 base::TimerSource& timers) {
  const rt::TransportClient client(std::move(inbox));
  for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
    auto sent = co_await client.register_announce_handler(aspect, announces, path_responses);
    if (sent) {
      BASE_LOG(debug, kAnnounceHandlersLogTarget, "announce-handler registered", {"aspect", aspect});
      co_return true;
    }
    BASE_LOG(warn, kAnnounceHandlersLogTarget, "announce-handler register failed; retrying", {"aspect", aspect},
             {"attempt", attempt}, {"error", sent.error().message()});
    co_await timers.sleep_for(kRegisterRetryPause);
  }
  BASE_LOG(error, kAnnounceHandlersLogTarget,
           "announce-handler register: giving up after retries — aspect-driven updates disabled for this session",
           {"aspect", aspect});
  co_return false;
}

asio::awaitable<void> handle_delivery_announces(base::ShutdownSignal shutdown,
                                                base::Receiver<ReceivedAnnounce> announces,
                                                std::shared_ptr<RuntimeState> state) {
  return run_handler(std::move(shutdown), std::move(announces), std::move(state), handle_delivery_announce);
}

asio::awaitable<void> handle_propagation_announces(base::ShutdownSignal shutdown,
                                                   base::Receiver<ReceivedAnnounce> announces,
                                                   std::shared_ptr<RuntimeState> state) {
  return run_handler(std::move(shutdown), std::move(announces), std::move(state), handle_propagation_announce);
}

asio::awaitable<void> handle_telephony_announces(base::ShutdownSignal shutdown,
                                                 base::Receiver<ReceivedAnnounce> announces,
                                                 std::shared_ptr<RuntimeState> state) {
  return run_handler(std::move(shutdown), std::move(announces), std::move(state), handle_telephony_announce);
}

asio::awaitable<void> start_announce_handlers(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown) {
  using Handler = asio::awaitable<void> (*)(base::ShutdownSignal, base::Receiver<ReceivedAnnounce>,
                                            std::shared_ptr<RuntimeState>);
  struct Aspect {
    std::string_view name;
    Handler handler;
  };
  static constexpr Aspect kAspects[] = {{kDeliveryAspect, handle_delivery_announces},
                                        {kPropagationAspect, handle_propagation_announces},
                                        {kTelephonyAspect, handle_telephony_announces}};
  for (const auto& aspect : kAspects) {
    auto inbox = running_transport_inbox(*state);
    if (!inbox) co_return;
    auto [tx, rx] = base::channel<ReceivedAnnounce>(kAnnounceHandlerCapacity);
    const bool registered =
        co_await register_announce_handlers(std::string(aspect.name), std::move(*inbox), std::move(tx), true,
                                            state->timers);
    if (!registered) continue;
    base::spawn(state->executor, aspect.handler(shutdown, std::move(rx), state),
                fmt::format("{} announce handler", aspect.name));
  }
}

}  // namespace corvanta::runtime
