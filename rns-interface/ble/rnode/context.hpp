#pragma once
// The process-wide state of the Bluetooth RNode code, in one object: the stop registry, the
// diagnostic line, the pairing state with its agent and channels, and the shared BlueZ
// connection. The program uses one (BluetoothContext::process()); a test makes its own on
// its own bus and clock.

#include "base/sync/broadcast.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/rnode/client.hpp"
#include "rns-interface/interface.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace rns::iface::ble {

inline constexpr size_t kBleDiagCapacity = 256;
inline constexpr size_t kBlePairingChannelCapacity = 8;

// How the client is reached: a new manager per connection cycle, one session for bonds.
struct BleClientFactory {
  std::function<asio::awaitable<ClientResult<BleManagerPtr>>()> open_manager;
  std::function<asio::awaitable<ClientResult<BluezSessionPtr>>()> open_session;
};

struct BlePasskeyPrompt {
  std::string device;  // address text
  uint64_t attempt_id = 0;
};

struct BlePairingFinished {
  uint64_t attempt_id = 0;
  std::string status;  // "ok", or the attempt's error text
};

// The active pairing attempt.
struct BlePairingState {
  uint64_t attempt_id = 0;
  base::ShutdownSignal cancel;
  std::optional<base::OneshotSender<uint32_t>> passkey_reply;  // while a request waits
  bool aborted = false;
};

// A value made once by the first caller that succeeds; callers meanwhile wait for its outcome,
// and after a failure the next one tries.
template <typename T>
class AsyncOnce {
 public:
  template <typename Make>
  asio::awaitable<ClientResult<T>> get(Make make);

 private:
  std::mutex mutex_;
  std::optional<T> value_;                      // guarded by mutex_
  std::optional<base::ShutdownSignal> making_;  // guarded by mutex_
};

class BluetoothContext {
 public:
  BluetoothContext(BleClientFactory factory, base::TimerSource& timers);
  BluetoothContext(const BluetoothContext&) = delete;
  BluetoothContext& operator=(const BluetoothContext&) = delete;

  // The program's own, over the system bus.
  static BluetoothContext& process();

  base::TimerSource& timers() const { return *timers_; }
  const BleClientFactory& factory() const { return factory_; }

  // ---- diagnostic line ----
  // Logged at info level under "ble_diag" and offered to the listeners.
  void emit_diag(std::string line);
  base::BroadcastReceiver<std::string> subscribe_diag();

  // ---- stop registry ----
  // A new running flag (true) under `id`, replacing an older one.
  SharedFlag register_stop_flag(uint64_t id);
  void remove_stop_flag(uint64_t id);
  // Clears the flag of `id`; false when none is registered.
  bool stop(uint64_t id);
  bool has_stop_flag(uint64_t id);

  // ---- shared BlueZ connection ----
  asio::awaitable<ClientResult<BluezSessionPtr>> shared_session();

  // ---- pairing (pairing.cpp) ----
  // True: a new bond; false: already bonded.
  asio::awaitable<ClientResult<bool>> pair_device(BleAddress address);
  asio::awaitable<PasskeyAnswer> request_passkey(BleAddress address);
  bool submit_passkey(uint32_t passkey);
  void cancel_pairing();
  base::BroadcastReceiver<BlePasskeyPrompt> subscribe_prompts() { return prompts_.subscribe(); }
  base::BroadcastReceiver<BlePairingFinished> subscribe_finished() { return finished_.subscribe(); }

 private:
  asio::awaitable<ClientResult<void>> ensure_agent(const BluezSessionPtr& session);
  uint64_t start_attempt(base::ShutdownSignal cancel);
  void end_attempt(uint64_t attempt_id);

  BleClientFactory factory_;
  base::TimerSource* timers_;
  base::BroadcastSender<std::string> diag_;

  std::mutex stop_mutex_;
  std::map<uint64_t, SharedFlag> stop_flags_;  // guarded by stop_mutex_

  AsyncOnce<BluezSessionPtr> session_;
  AsyncOnce<bool> agent_;
  std::mutex pairing_mutex_;
  std::optional<BlePairingState> pairing_;  // guarded by pairing_mutex_
  std::atomic<uint64_t> attempts_{0};
  base::BroadcastSender<BlePasskeyPrompt> prompts_;
  base::BroadcastSender<BlePairingFinished> finished_;
};

// The program's context, as the Bluetooth commands reach it.
inline void emit_ble_diag(std::string line) { BluetoothContext::process().emit_diag(std::move(line)); }
inline base::BroadcastReceiver<std::string> subscribe_ble_diag() { return BluetoothContext::process().subscribe_diag(); }
inline bool submit_ble_pairing_passkey(uint32_t passkey) { return BluetoothContext::process().submit_passkey(passkey); }
inline void cancel_active_ble_pairing() { BluetoothContext::process().cancel_pairing(); }
inline base::BroadcastReceiver<BlePasskeyPrompt> subscribe_ble_passkey_prompts() {
  return BluetoothContext::process().subscribe_prompts();
}
inline base::BroadcastReceiver<BlePairingFinished> subscribe_ble_pairing_finished() {
  return BluetoothContext::process().subscribe_finished();
}

// Waits `duration` in slices of at most 1 s, checking `running` before each; true as soon as
// it finds the flag cleared.
asio::awaitable<bool> sleep_while_running(base::TimerSource& timers, base::MonoDuration duration,
                                          SharedFlag running);

// "{:.2}" seconds of a duration, as the progress lines show them.
std::string seconds_text(base::MonoDuration duration);

template <typename T>
template <typename Make>
asio::awaitable<ClientResult<T>> AsyncOnce<T>::get(Make make) {
  for (;;) {
    std::optional<T> ready;
    std::optional<base::ShutdownSignal> other;
    base::ShutdownSignal mine;
    {
      std::lock_guard lock(mutex_);
      if (value_)
        ready = value_;
      else if (making_)
        other = *making_;
      else
        making_ = mine;
    }
    if (ready) co_return std::move(*ready);
    if (other) {
      co_await other->wait();
      continue;
    }
    // Hands the right on however this call ends, an abort included.
    struct Release {
      AsyncOnce* once;
      base::ShutdownSignal signal;
      ~Release() {
        {
          std::lock_guard lock(once->mutex_);
          once->making_.reset();
        }
        signal.trigger();
      }
    } release{this, mine};
    auto making = make();
    auto made = co_await std::move(making);
    if (made) {
      std::lock_guard lock(mutex_);
      value_ = *made;
    }
    co_return made;
  }
}

}  // namespace rns::iface::ble
