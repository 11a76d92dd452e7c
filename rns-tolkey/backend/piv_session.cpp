#include "rns-tolkey/backend/piv_session.hpp"

namespace rns::tolkey {

PivSession::~PivSession() { close_piv_session(*this); }

void drop_pin_cache(PivSession& session) {
  if (session.cached_pin) {
    // The whole buffer, spare capacity included.
    session.cached_pin->resize(session.cached_pin->capacity());
    base::secure_zero(*session.cached_pin);
  }
  session.cached_pin.reset();
  session.cached_at.reset();
}

void cache_pin(PivSession& session, base::ByteSpan pin) {
  drop_pin_cache(session);
  session.cached_pin.emplace(pin.begin(), pin.end());
  session.cached_at = session.clock->now_mono();
}

bool pin_cache_usable(const PivSession& session) {
  if (!session.cached_pin || !session.cached_at || session.pin_cache_timeout.count() == 0) return false;
  return session.clock->now_mono() - *session.cached_at < session.pin_cache_timeout;
}

std::optional<base::MonoDuration> expire_pin_cache(PivSession& session) {
  if (!session.cached_pin) return std::nullopt;
  if (!pin_cache_usable(session)) {
    drop_pin_cache(session);
    return std::nullopt;
  }
  return session.pin_cache_timeout - (session.clock->now_mono() - *session.cached_at);
}

void close_piv_session(PivSession& session) {
  session.token.close();
  drop_pin_cache(session);
}

}  // namespace rns::tolkey
