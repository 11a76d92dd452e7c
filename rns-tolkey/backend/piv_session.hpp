#pragma once
// An open key held by one user, with the PIN of its last successful VERIFY.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/transport/token_session.hpp"

namespace rns::tolkey {

inline constexpr base::MonoDuration kPinCacheTimeout = std::chrono::seconds(300);

// The public keys in slots 9A and 9D of the key that holds an identity.
struct PivIdentityKeys {
  crypto::Key32 ed25519{};
  crypto::Key32 x25519{};
};

struct PivSession {
  PivSession(TokenSession token, std::shared_ptr<const base::Clock> clock)
      : token(std::move(token)), clock(std::move(clock)) {}
  PivSession(PivSession&&) = default;
  PivSession& operator=(PivSession&&) = delete;
  ~PivSession();

  TokenSession token;
  std::shared_ptr<const base::Clock> clock;
  std::optional<base::ByteVec> cached_pin;
  base::MonoDuration pin_cache_timeout = kPinCacheTimeout;
  std::optional<base::MonoInstant> cached_at;
  // Set when the session serves one identity: a card reached again after a reconnect must
  // show these keys before anything else is sent to it.
  std::optional<PivIdentityKeys> identity_keys;
  // The card last reached showed other keys: it gets nothing but that check again.
  bool foreign_card = false;
  // Told after each exchange whether the key was found pulled out; may be empty.
  std::function<void(bool removed)> note_key_removed;
};

// Replaces the cached PIN with a copy of `pin` (the old one wiped) and stamps it now.
void cache_pin(PivSession& session, base::ByteSpan pin);
// Wipes the cached PIN and forgets when it was cached.
void drop_pin_cache(PivSession& session);
// True while a PIN is cached and its window, counted from the last VERIFY, is open.
bool pin_cache_usable(const PivSession& session);
// Wipes a cached PIN whose window has closed; how long an open window has left, or nothing
// when no PIN is cached.
std::optional<base::MonoDuration> expire_pin_cache(PivSession& session);
// Disconnects with the reset disposition and wipes the cache.
void close_piv_session(PivSession& session);

}  // namespace rns::tolkey
