// Bonding with a Bluetooth RNode through BlueZ: the passkey agent, the attempt with its cancel
// and time limits, and the passkey the user submits.

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/rnode/address.hpp"
#include "rns-interface/ble/rnode/context.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace rns::iface::ble {

namespace {

// Covers the whole Pair call. A prompt raised during Pair starts its own 60 s later, so this limit
// runs out first.
constexpr std::chrono::seconds kPairLimit{60};
constexpr std::chrono::seconds kPasskeyLimit{60};
constexpr const char* kPairTimedOut =
    "BLE pairing timed out. Did you enter the 6-digit passkey shown on the RNode when the system prompted?";

}  // namespace

// Registers the agent through agent_, which keeps a success for later attempts; after a failure
// the next call tries again.
asio::awaitable<ClientResult<void>> BluetoothContext::ensure_agent(const BluezSessionPtr& session) {
  auto registration = [this, session]() -> asio::awaitable<ClientResult<bool>> {
    // The handler holds this context by pointer, so the context must outlive the agent's use of
    // it.
    PasskeyHandler handler = [this](BleAddress address) { return request_passkey(address); };
    auto registering = session->register_agent(std::move(handler));
    auto done = co_await std::move(registering);
    if (!done) co_return std::unexpected(fmt::format("{} register_agent: {}", bluez::kClientLabel, done.error()));
    co_return true;
  };
  auto getting = agent_.get(registration);
  auto registered = co_await std::move(getting);
  if (!registered) co_return std::unexpected(registered.error());
  co_return ClientResult<void>{};
}

// Makes a new attempt the current one and cancels the one it replaces. Ids start at 1, since
// fetch_add returns the value before the addition.
uint64_t BluetoothContext::start_attempt(base::ShutdownSignal cancel) {
  const uint64_t id = attempts_.fetch_add(1) + 1;
  std::optional<BlePairingState> previous;  // its reply sender is dropped outside the lock
  {
    std::lock_guard lock(pairing_mutex_);
    previous = std::exchange(pairing_, BlePairingState{.attempt_id = id, .cancel = std::move(cancel)});
  }
  // Done after the lock is released: dropping the sender ends a waiting request_passkey, and the
  // trigger wakes the older pair_device. Both go on to take pairing_mutex_ themselves.
  if (previous) {
    previous->passkey_reply.reset();
    previous->cancel.trigger();
  }
  return id;
}

// Clears the state only if it still belongs to this attempt. If attempt 2 has replaced attempt 1,
// the late end of 1 leaves 2's state and passkey request alone.
void BluetoothContext::end_attempt(uint64_t attempt_id) {
  // Declared before the lock, so it is destroyed after the unlock, together with any reply sender
  // it holds.
  std::optional<BlePairingState> own;
  std::lock_guard lock(pairing_mutex_);
  if (pairing_ && pairing_->attempt_id == attempt_id) own = std::exchange(pairing_, std::nullopt);
}

// Gives true for a new bond, false for a device already bonded, and otherwise an error. A return
// before start_attempt uses no id and sends no finished event.
asio::awaitable<ClientResult<bool>> BluetoothContext::pair_device(BleAddress address) {
  base::TimerSource& clock = *timers_;
  const base::MonoInstant start = clock.now();
  base::MonoInstant mark = start;
  // Returns the time since the previous lap and starts the next one, so each diagnostic shows the
  // cost of its own step.
  auto lap = [&] {
    const base::MonoInstant now = clock.now();
    const std::string text = seconds_text(now - mark);
    mark = now;
    return text;
  };
  const std::string address_text = ble_address_text(address);

  auto session = co_await shared_session();
  if (!session) co_return std::unexpected(session.error());
  emit_diag(fmt::format("[pair][linux] session ready in {}s", lap()));

  auto adapter = co_await (*session)->default_adapter();
  if (!adapter) co_return std::unexpected(fmt::format("{} default adapter: {}", bluez::kClientLabel, adapter.error()));
  auto device = co_await (*session)->device(*adapter, address);
  if (!device)
    co_return std::unexpected(fmt::format("{} device({}): {}", bluez::kClientLabel, address_text, device.error()));
  emit_diag(fmt::format("[pair][linux] adapter+device handles in {}s", lap()));

  auto paired = co_await (*session)->paired(*device);
  // A failed read is treated like "not bonded": pairing goes ahead and Pair reports any real
  // problem.
  if (paired && *paired) {
    emit_diag(fmt::format("[pair][linux] already bonded with {} (is_paired check {}s)", address_text, lap()));
    co_return false;
  }
  emit_diag(fmt::format("[pair][linux] is_paired=false in {}s", lap()));

  auto agent = co_await ensure_agent(*session);
  if (!agent) co_return std::unexpected(agent.error());
  emit_diag(fmt::format("[pair][linux] agent ready in {}s", lap()));

  base::ShutdownSignal cancel;
  // The state must exist before Pair starts, because the agent may ask for a passkey at once and
  // is refused without an attempt. The stored copy of cancel wakes the wait on this one.
  const uint64_t attempt = start_attempt(cancel);
  emit_diag(fmt::format("[pair][linux] preflight total {}s before device.pair()", seconds_text(clock.now() - start)));

  const base::MonoInstant pair_start = clock.now();
  emit_diag(fmt::format("[pair][linux] device.pair() start attempt={} addr={}", attempt, address_text));
  using namespace asio::experimental::awaitable_operators;
  auto pairing = (*session)->pair(*device);
  auto limit = clock.sleep_until(pair_start + kPairLimit);
  auto cancelled = cancel.wait();
  // The first to finish decides: index 0 is Pair's own result, 1 the time limit, 2 a cancel by the
  // user or by a newer attempt.
  auto race = std::move(pairing) || std::move(limit) || std::move(cancelled);
  auto waited = co_await std::move(race);
  const std::string elapsed = seconds_text(clock.now() - pair_start);
  ClientResult<bool> result;
  if (waited.index() == 0) {
    auto& outcome = std::get<0>(waited);
    if (outcome) {
      emit_diag(fmt::format("[pair][linux] paired ok attempt={} with {} in {}s", attempt, address_text, elapsed));
      result = true;
    } else {
      emit_diag(fmt::format("[pair][linux] pair err attempt={} after {}s: {}", attempt, elapsed, outcome.error()));
      result = std::unexpected("BLE pairing failed: " + outcome.error());
    }
  } else if (waited.index() == 1) {
    emit_diag(fmt::format("[pair][linux] pair timed out after 60s attempt={}", attempt));
    result = std::unexpected(std::string(kPairTimedOut));
  } else {
    emit_diag(fmt::format("[pair][linux] pair cancelled by user attempt={} after {}s", attempt, elapsed));
    result = std::unexpected(std::string("BLE pairing cancelled"));
  }
  // Giving up the wait doesn't stop BlueZ, so after a timeout or cancel the device is told to end
  // its pairing.
  if (waited.index() != 0) (*session)->cancel_pairing(*device);
  // Ended before the event goes out, so a listener that reacts to it no longer finds this attempt
  // pending.
  end_attempt(attempt);
  (void)finished_.send(BlePairingFinished{.attempt_id = attempt, .status = result ? "ok" : result.error()});
  co_return result;
}

// Runs when the agent needs a passkey. It leaves a one-shot sender in the current attempt, where
// submit_passkey picks it up, and waits on the other end.
asio::awaitable<PasskeyAnswer> BluetoothContext::request_passkey(BleAddress address) {
  const std::string address_text = ble_address_text(address);
  auto [reply_tx, reply_rx] = base::oneshot<uint32_t>();
  uint64_t attempt = 0;
  std::optional<base::OneshotSender<uint32_t>> older;  // dropped outside the lock
  bool refused = false;
  {
    std::lock_guard lock(pairing_mutex_);
    // cancel_pairing leaves the state in place, marked aborted, until pair_device ends it; a
    // request in that gap is refused.
    if (!pairing_ || pairing_->aborted) {
      refused = true;
    } else {
      // A repeated request takes over: dropping the older sender below ends the older wait as
      // cancelled.
      older = std::exchange(pairing_->passkey_reply, std::move(reply_tx));
      attempt = pairing_->attempt_id;
    }
  }
  older.reset();
  if (refused) {
    emit_diag(fmt::format("[pair][linux] request_passkey rejected (no active attempt) device={}", address_text));
    co_return std::unexpected(PasskeyRefusal::Canceled);
  }
  // The prompt is announced after the sender is stored, so even an immediate submission finds
  // someone waiting.
  emit_diag(fmt::format("[pair][linux] request_passkey attempt={} device={}", attempt, address_text));
  (void)prompts_.send(BlePasskeyPrompt{.device = address_text, .attempt_id = attempt});

  auto got = co_await reply_rx.recv_for(kPasskeyLimit, *timers_);
  if (got) {
    bool current = false;
    {
      std::lock_guard lock(pairing_mutex_);
      // A passkey can be sent just before a cancel or a newer attempt. Comparing the id keeps it
      // from answering for an attempt that is no longer current.
      current = pairing_ && !pairing_->aborted && pairing_->attempt_id == attempt;
    }
    if (!current) {
      emit_diag("[pair][linux] passkey arrived after abort");
      co_return std::unexpected(PasskeyRefusal::Canceled);
    }
    emit_diag("[pair][linux] passkey received from user");
    co_return *got;
  }
  if (got.error().is_timeout())
    emit_diag("[pair][linux] passkey timeout after 60s");
  else
    emit_diag("[pair][linux] passkey channel cancelled");
  co_return std::unexpected(PasskeyRefusal::Canceled);
}

// Takes the sender out of the state, so one request accepts one passkey and a second submission
// gets false. True means the value was handed over, not that the device accepted it.
bool BluetoothContext::submit_passkey(uint32_t passkey) {
  std::optional<base::OneshotSender<uint32_t>> reply;
  {
    std::lock_guard lock(pairing_mutex_);
    if (!pairing_ || pairing_->aborted || !pairing_->passkey_reply) return false;
    reply = std::exchange(pairing_->passkey_reply, std::nullopt);
  }
  return reply->send(passkey).has_value();
}

void BluetoothContext::cancel_pairing() {
  std::optional<base::ShutdownSignal> cancel;
  std::optional<base::OneshotSender<uint32_t>> reply;  // dropped outside the lock
  {
    std::lock_guard lock(pairing_mutex_);
    if (pairing_) {
      // Marks the attempt but doesn't remove it; pair_device does that once its wait has ended.
      pairing_->aborted = true;
      reply = std::exchange(pairing_->passkey_reply, std::nullopt);
      cancel = pairing_->cancel;
    }
  }
  // Ends a waiting passkey request first, then the wait in pair_device. With no attempt, both are
  // empty and just the line below is written.
  reply.reset();
  if (cancel) cancel->trigger();
  emit_diag("[pair][linux] cancel requested");
}

}  // namespace rns::iface::ble
