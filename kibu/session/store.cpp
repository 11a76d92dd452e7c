/*
 * Keeps sessions in a hash map behind one mutex, under a single string built from both ids.
 * Lookups copy a session out and a put replaces it whole, so of two callers changing the same
 * session at once the last put wins.
 */
#include "kibu/session/store.hpp"

#include <utility>

namespace kibu {

std::string SessionStore::key(std::string_view session_id, std::string_view identity_id) {
  // The length first, so that no two pairs make the same key.
  std::string out = std::to_string(session_id.size());
  // The pair "ab" and "c" gives "2:abc", while "a" and "bc" gives "1:abc".
  out += ':';
  out += session_id;
  out += identity_id;
  return out;
}

std::optional<GameSession> SessionStore::find_session(std::string_view session_id,
                                                      std::string_view identity_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key(session_id, identity_id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionStore::put_session(GameSession session) {
  // The key reads both ids, so it must be built before the session is moved into the map.
  std::string k = key(session.session_id, session.identity_id);
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(std::move(k), std::move(session));
}

void SessionStore::remove_session(std::string_view session_id, std::string_view identity_id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(key(session_id, identity_id));
}

size_t SessionStore::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace kibu
