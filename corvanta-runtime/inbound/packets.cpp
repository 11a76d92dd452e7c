/*
 * Drains transport events for the delivery destination one at a time and acts by kind. A path
 * request is answered with a freshly built announce, a packet is decrypted, decoded and handed to
 * handle_inbound_lxmf, and a delivery proof marks the sent message delivered and reports that to
 * the client. Key scans and the proof's database work go to the blocking pool, so the coroutine
 * suspends instead of holding a runtime thread. Shared state is read and changed under mutexes
 * whose scopes close before the next co_await.
 */
#include "corvanta-runtime/inbound/packets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/games/delivery_state.hpp"
#include "corvanta-runtime/inbound/decode.hpp"
#include "corvanta-runtime/inbound/handler.hpp"
#include "corvanta-runtime/inbound/scan_budget.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/steps.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/message.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"

namespace corvanta::runtime {
namespace {

namespace rt = rns::transport;

// Builds the announce under the manager lock and sends it after the lock is released: the send can
// suspend, and a std::mutex must not stay locked across a suspension that may resume on another
// thread. Announce requests that are not path responses are ignored.
asio::awaitable<void> answer_path_request(std::shared_ptr<RuntimeState> state, rt::AnnounceRequested request) {
  if (!request.path_response) co_return;
  base::ByteVec announce;
  base::Hash16 destination{};
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) co_return;
    auto& manager = *state->lxmf.value;
    auto& blocking = state->blocking;
    // The callback captures manager and blocking by reference, and manager may only be touched
    // while the lock is held, so the build has to stay inside this scope.
    auto built = lxmf::build_delivery_announce(
        manager.identity, delivery_announce_inputs(*state, manager), true,
        [&manager, &blocking] { queue_crypto_state_save(manager, blocking); }, *state->clock);
    if (!built) {
      BASE_LOG(warn, kRuntimeLogTarget, "failed to build LXMF path-response announce",
               {"error", built.error().message()});
      co_return;
    }
    announce = std::move(*built);
    destination = manager.delivery_destination_hash;
  }
  rt::OutboundPacket packet{base::Bytes(std::move(announce)), destination};
  // A request that names an interface gets its answer bound to that interface; otherwise the
  // announce goes out as an ordinary outbound packet. Only one branch runs, so packet is moved
  // once.
  rt::TransportCommand command = request.attached_interface
                                     ? rt::TransportCommand(rt::cmd::OutboundAttached{std::move(packet),
                                                                                       *request.attached_interface})
                                     : rt::TransportCommand(rt::cmd::Outbound{std::move(packet)});
  // Without a running transport there is nobody to send through, and the built announce is dropped
  // without a log line.
  auto inbox = running_transport_inbox(*state);
  if (!inbox) co_return;
  auto sent = co_await inbox->send(std::move(command));
  if (!sent) {
    BASE_LOG(warn, kRuntimeLogTarget, "failed to queue LXMF path-response announce",
             {"error", lxmf::transport_send_error_text(sent.error().error)});
    co_return;
  }
  BASE_LOG(debug, kRuntimeLogTarget, "answered LXMF path request with path-response announce",
           {"attached_interface", request.attached_interface ? std::to_string(*request.attached_interface) : std::string("none")});
}

// Outcome of one key scan. Both fields at their defaults mean that the full scan opened nothing,
// or that there was no result at all: no manager, no identity key, or a failed job.
struct PacketDecryption {
  std::optional<base::ByteVec> plaintext;
  bool budget_spent = false;  // the interface's scan budget ran out before a key opened it
};

// Tries the keys within the interface's scan budget, on the blocking pool: a packet no key
// opens tries every ratchet, which must hold neither the manager lock nor a runtime worker.
asio::awaitable<PacketDecryption> decrypt_packet(std::shared_ptr<RuntimeState> state, base::Bytes raw,
                                                 size_t header_len, uint64_t interface_id) {
  InboundKeys keys;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) keys = inbound_keys(*state->lxmf.value);
  }
  if (!keys.identity) co_return PacketDecryption{};
  // Every built ratchet plus one more key: with 8 ratchets a full scan is 9. It must be computed
  // before keys is moved into the job.
  const size_t full_scan = keys.ratchets->built.size() + 1;
  size_t limit = 0;
  {
    std::lock_guard lock(state->ratchet_scan_budget.mutex);
    limit = state->ratchet_scan_budget.value.allowance(interface_id, full_scan, state->clock->now_mono());
  }
  // The job owns its keys and its own handle on raw, and cuts the span from that handle when it
  // runs, so nothing it reads depends on this coroutine's locals.
  auto job = [keys = std::move(keys), raw, header_len, limit] {
    return decrypt_inbound(keys, raw.span().subspan(header_len), limit);
  };
  auto scanned = co_await base::run_blocking(state->blocking, std::move(job));
  if (!scanned) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound LXMF decrypt job failed", {"error", scanned.error()});
    co_return PacketDecryption{};
  }
  {
    // The interface pays for the keys tried, not for what it was allowed: with an allowance of 9
    // and a match on the third key, 3 are charged. The budget lock was released during the scan,
    // so it is taken again here.
    std::lock_guard lock(state->ratchet_scan_budget.mutex);
    state->ratchet_scan_budget.value.charge(interface_id, scanned->keys_tried, full_scan);
  }
  // A plaintext outranks the cut: budget_spent is set only when the scan stopped early and found
  // nothing.
  co_return PacketDecryption{std::move(scanned->plaintext), scanned->cut_short && !scanned->plaintext};
}

asio::awaitable<void> receive_packet(std::shared_ptr<RuntimeState> state, base::Bytes raw, uint64_t interface_id) {
  auto parsed = rns::wire::parse_packet_header(raw.span());
  if (!parsed) {
    BASE_LOG(warn, kRuntimeLogTarget, "Inbound packet header parse failed: " + parsed.error().message());
    co_return;
  }
  // payload is a view into raw, so raw must stay in place until the payload has been copied into
  // packed. With a 100-byte packet and a header_len of 19, payload covers the last 81 bytes.
  const auto payload = raw.span().subspan(parsed->header_len);
  const auto& dest = parsed->header.dest_hash;
  BASE_LOG(debug, kRuntimeLogTarget, "attempting LXMF decrypt", {"payload_len", payload.size()},
           {"dest", base::to_hex(dest)});
  auto decrypting = decrypt_packet(state, raw, parsed->header_len, interface_id);
  PacketDecryption decryption = co_await std::move(decrypting);
  // Tested ahead of the general decrypt failure so that a packet whose keys were not all tried is
  // logged at debug level instead of as a warning. Other destination types go on and may be read
  // as plaintext.
  if (decryption.budget_spent && parsed->header.destination_type == rns::wire::DestinationType::SINGLE) {
    BASE_LOG(debug, kRuntimeLogTarget, "ratchet scan budget of the interface spent: packet dropped",
             {"interface", interface_id}, {"dest", base::to_hex(dest)});
    co_return;
  }
  std::optional<base::ByteVec> plain = std::move(decryption.plaintext);
  BASE_LOG(debug, kRuntimeLogTarget, "LXMF decrypt result", {"decrypted", plain.has_value()},
           {"decrypted_len", plain ? std::to_string(plain->size()) : std::string()});
  // Packets to a single destination are always encrypted: one that does not decrypt was not
  // meant for us or was damaged, and reading it as plaintext would let anyone forge an unverified
  // message from a sender we have not yet heard.
  if (!plain && parsed->header.destination_type == rns::wire::DestinationType::SINGLE) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound LXMF decrypt failed — dropping", {"dest", base::to_hex(dest)});
    co_return;
  }
  // The decoder expects the destination hash in front of the content, so it is put back from the
  // header: a 16-byte hash and 200 decrypted bytes make 216. The raw payload is used only for
  // packets not addressed to a single destination, as those were dropped above when no key opened
  // them.
  base::ByteVec packed(dest.begin(), dest.end());
  base::append(packed, plain ? base::ByteSpan(*plain) : payload);
  // The transport answers while the message is verified.
  auto asked = co_await ask_about_sender(state, packed_sender(packed));
  auto decoded = co_await decode_inbound_off_runtime(state, std::move(packed));
  if (!decoded) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound LXMF unpack failed — dropping", {"error", decoded.error()},
             {"decrypted", plain.has_value()});
    co_return;
  }
  // raw is given away last, once nothing reads payload any more.
  InboundSource source = InboundOpportunistic{std::move(raw)};
  co_await handle_inbound_lxmf(std::move(*decoded), std::move(source), state, std::move(asked));
}

}  // namespace

// Blocking database work, run from confirm_delivery_proof on the pool. The result of the update is
// discarded, so the method is looked up whether or not the update succeeded; an empty return means
// no method was found.
std::optional<std::string> record_delivery_proof(db::DbPool& pool, const std::string& msg_id,
                                                 const std::string& identity_id, std::optional<double> rtt_ms) {
  (void)db::update_outbound_state(pool, msg_id, identity_id, "delivered", rtt_ms);
  return db::get_delivery_method(pool, msg_id, identity_id);
}

asio::awaitable<void> confirm_delivery_proof(std::shared_ptr<RuntimeState> state, std::string msg_id,
                                             std::optional<double> rtt_ms) {
  auto ids = co_await active_identity_hashes_async(state);
  const std::string identity = ids ? ids->identity_hash : std::string();
  auto pool = state->db;
  // The job gets copies because msg_id is still needed below for the maps, the event and the game
  // report.
  auto work = [pool, msg_id, identity, rtt_ms] { return record_delivery_proof(*pool, msg_id, identity, rtt_ms); };
  auto method = co_await db::run_db_task(state->blocking, std::move(work));
  // method has two layers. An empty outer one means the job did not finish, and throwing here
  // leaves the waiting entry and the client id in place. An empty inner one means no delivery
  // method was found and becomes null in the event.
  if (!method) throw std::runtime_error("db task panicked");
  {
    std::lock_guard lock(state->sent_awaiting_proof.mutex);
    state->sent_awaiting_proof.value.erase(msg_id);
  }
  std::optional<std::string> client_id;
  {
    std::lock_guard lock(state->client_msg_ids.mutex);
    // The client id is used once: it is moved out and its entry erased. A second proof for the
    // same message then finds no entry and reports client_msg_id as null.
    auto it = state->client_msg_ids.value.find(msg_id);
    if (it != state->client_msg_ids.value.end()) {
      client_id = std::move(it->second);
      state->client_msg_ids.value.erase(it);
    }
  }
  forget_reported_step(*state, msg_id);
  // JSON has no number for NaN or infinity, so such a round trip is sent as null, just like a
  // missing one.
  const bool finite = rtt_ms && std::isfinite(*rtt_ms);
  state->emitter->emit("lxmf_step",
                       nlohmann::json{{"step", "delivered"},
                                      {"msg_id", msg_id},
                                      {"client_msg_id", client_id ? nlohmann::json(*client_id) : nlohmann::json()},
                                      {"rtt_ms", finite ? nlohmann::json(*rtt_ms) : nlohmann::json()},
                                      {"method", *method ? nlohmann::json(**method) : nlohmann::json()}});
  BASE_LOG(info, kRuntimeLogTarget, "message delivery confirmed", {"msg_id", msg_id}, {"rtt_ms", rtt_ms ? fmt::format("{}", *rtt_ms) : std::string("none")});
  if (state->network_log_enabled.load()) {
    // nearbyint rounds a half to the even neighbour.
    std::string text = "Message delivered";
    // In the default rounding mode 12.5 is shown as 12 and 13.5 as 14; the format then has no
    // fraction left to round.
    if (rtt_ms) text += fmt::format(" ({:.0f}ms RTT)", std::nearbyint(*rtt_ms));
    emit_network_event(*state, "message", text, msg_id, "standard");
  }
  // msg_id may be moved only here, after the event, the log and the network entry have read it.
  auto game = report_game_delivery_step(state, std::move(msg_id), "delivered");
  co_await std::move(game);
}

// Owns the event, so each branch can move parts out of it. Kinds without a branch are ignored.
asio::awaitable<void> handle_delivery_event(std::shared_ptr<RuntimeState> state, rt::DestinationEvent event) {
  if (auto* request = std::get_if<rt::AnnounceRequested>(&event)) {
    co_await answer_path_request(state, std::move(*request));
  } else if (auto* packet = std::get_if<rt::InboundPacket>(&event)) {
    co_await receive_packet(state, std::move(packet->raw), packet->interface_id);
  } else if (auto* proof = std::get_if<rt::DeliveryProof>(&event)) {
    std::string msg_id(proof->msg_id.begin(), proof->msg_id.end());
    // Keeps the fraction: a round trip of 1500 microseconds becomes 1.5, and only the network log
    // text rounds it.
    const double rtt_ms = std::chrono::duration<double, std::milli>(proof->rtt).count();
    co_await confirm_delivery_proof(state, std::move(msg_id), rtt_ms);
  }
}

asio::awaitable<void> run_inbound_packet_loop(std::shared_ptr<RuntimeState> state,
                                              base::Receiver<rt::DestinationEvent> events,
                                              base::ShutdownSignal shutdown) {
  for (;;) {
    auto next = co_await base::select(base::recv_from(events), base::on_shutdown(shutdown));
    auto* event = std::get_if<0>(&next);
    // The channel is listed first in this select, unlike in run_inbound_lxmf_loop, so index 0 is
    // an event. A null pointer means shutdown fired and an empty value means the senders are gone;
    // both end the loop with the same log line.
    if (!event || !*event) {
      BASE_LOG(warn, kRuntimeLogTarget, "Inbound LXMF handler channel closed");
      co_return;
    }
    co_await handle_delivery_event(state, std::move(**event));
  }
}

}  // namespace corvanta::runtime
