#pragma once
// The thread that owns the open key of one hardware identity: it checks the key's slots
// against the record, verifies the PIN, and then serves sign, key-agreement and lock requests
// one at a time, verifying again from its PIN cache when the key has forgotten.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/backend/piv_session.hpp"
#include "rns-tolkey/hardware_key_error.hpp"
#include "rns-tolkey/transport/pcsc_api.hpp"

namespace rns::tolkey {

struct TokenReply {
  std::optional<base::ByteVec> value;  // signature or shared secret; nothing on any failure
  bool locked = false;                 // Lock only
};

struct TokenRequest {
  // Repin: the PIN was changed by another session; the cache, if in use, takes the new one.
  enum class Kind { Sign, Ecdh, Lock, Repin };
  Kind kind = Kind::Sign;
  base::ByteVec payload;
  std::promise<TokenReply> reply;
};

// Unbounded, first in first out, one consumer. Closed by the last sender (the signer) or by
// the worker when it ends; a push after that fails.
class TokenRequestQueue {
 public:
  bool push(TokenRequest request);
  // Blocks; nothing once closed and drained.
  std::optional<TokenRequest> pop();
  // As pop, but gives up after `wait` (real time) with nothing while the queue is open.
  std::optional<TokenRequest> pop_for(base::MonoDuration wait);
  bool closed();
  void close();

  // Whether the worker's last exchange found the key pulled out (until one reaches it again).
  bool key_removed() const { return key_removed_.load(); }
  // Called on the worker's thread each time the key is found pulled out after it was reachable
  // (false), and each time it answers again after that (true); set before the worker starts.
  void watch_key_presence(std::function<void(bool present)> watcher) { presence_watcher_ = std::move(watcher); }
  // The worker's side.
  void set_key_removed(bool removed) {
    if (key_removed_.exchange(removed) != removed && presence_watcher_) presence_watcher_(!removed);
  }

 private:
  std::atomic<bool> key_removed_{false};
  std::function<void(bool present)> presence_watcher_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TokenRequest> queue_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
};

using StartupResult = std::expected<void, HardwareKeyError>;

// A key pulled out is noticed within this and the service's answer.
inline constexpr base::MonoDuration kKeyPresencePoll = std::chrono::milliseconds(750);

struct TokenWorkerParams {
  PcscApi* pcsc = nullptr;
  std::shared_ptr<const base::Clock> clock;
  std::promise<StartupResult> started;
  std::shared_ptr<TokenRequestQueue> requests;
  base::ByteVec pin;  // wiped by the worker
  crypto::Key32 expected_ed25519{};
  crypto::Key32 expected_x25519{};
  // How often an idle worker asks whether the key is still in (or back).
  base::MonoDuration presence_poll = kKeyPresencePoll;
};

// The thread's body: returns after a failed start-up or once the queue is closed and drained.
void run_token_worker(TokenWorkerParams params);

// VERIFY of the application PIN; on success the PIN is cached. A PIN over 8 bytes is refused
// before anything is sent.
std::expected<void, HardwareKeyError> verify_pin(PivSession& session, base::ByteSpan pin);
// The answer's data; on 69 82 verifies again from a usable cache and sends once more.
std::expected<base::ByteVec, HardwareKeyError> transmit_with_pin_retry(PivSession& session, base::ByteSpan command);
std::expected<crypto::Key32, HardwareKeyError> read_slot_metadata(PcscApi& pcsc, PcscCard card, PcscProtocol protocol,
                                                                  uint8_t slot);
// GENERAL AUTHENTICATE with slot 9A (Ed25519) over the message as it is.
base::ByteVec piv_sign(base::ByteSpan message);
// GENERAL AUTHENTICATE with slot 9D (X25519) with the peer's public key.
base::ByteVec piv_ecdh(const crypto::Key32& peer_public);

}  // namespace rns::tolkey
