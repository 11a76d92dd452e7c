/*
 * Builds a manager from its identity and channels and runs the loop that drives it. The loop waits
 * for an event, a tick, a ready answer or a stored proof, hands the manager to the handler for it
 * and lets that finish before waiting again, so two handlers never work on the manager at the same
 * time.
 */
#include "rns-link-service/link_manager/link_manager.hpp"

#include <asio/this_coro.hpp>

#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/requests.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link-service/link_manager/tick.hpp"

namespace rns::link_service {

std::string hex_of(ByteSpan bytes) { return base::to_hex(bytes); }

LinkManager LinkManager::create(transport::TransportInbox transport_tx,
                                base::Receiver<transport::DestinationEvent> inbound_rx,
                                const identity::Identity& identity, std::string_view app_name,
                                std::optional<identity::SigningKey> signing_key,
                                std::shared_ptr<const base::Clock> clock) {
  LinkManager manager{.signing_key = std::move(signing_key),
                      .proof_identity = std::nullopt,
                      .destination = identity::Destination::create(identity, std::string(app_name)),
                      .transport_tx = std::move(transport_tx),
                      .inbound_rx = std::move(inbound_rx),
                      .clock = std::move(clock)};
  manager.local_destination_hash = manager.destination->hash;
  // An identity without both private keys leaves proof_identity empty unless it has an external
  // signer; signing_key is kept either way.
  const bool full = identity.x25519_private().has_value() && identity.signing_key().has_value();
  if (full || identity.external_signer() != nullptr) manager.proof_identity = identity::clone_identity(identity);
  return manager;
}

// The manager is taken by value and lives in the coroutine, so the references given to handlers
// hold until the loop ends; `timers` is only referenced and must outlive the task.
asio::awaitable<void> run_link_manager(LinkManager manager, base::TimerSource& timers) {
  // The interval's first tick is one period away; the manager's first tick is due at start.
  manager.answer_wake.emplace(base::channel<uint8_t>(1));
  manager.answer_executor = co_await asio::this_coro::executor;
  link_manager_tick(manager);
  base::Interval interval(timers, kLinkManagerTickPeriod);
  for (;;) {
    auto next = co_await base::select(base::recv_from(manager.inbound_rx), base::tick_of(interval),
                                      base::recv_from(manager.answer_wake->second),
                                      base::recv_from(manager.stored_proofs.second));
    if (next.index() == 3) {
      if (auto& proof = std::get<3>(next)) send_stored_proof(manager, std::move(*proof));
      continue;
    }
    if (next.index() == 1) {
      link_manager_tick(manager);
      continue;
    }
    // The wake value does not say which answer is ready, so the handler gets the whole manager.
    if (next.index() == 2) {
      collect_request_answers(manager);
      continue;
    }
    auto& event = std::get<0>(next);
    if (!event) co_return;  // every sender is gone
    handle_link_event(manager, std::move(*event));
  }
}

}  // namespace rns::link_service
