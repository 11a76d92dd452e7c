#pragma once
// A game's sessions in memory, keyed by (session id, identity id). Each operation holds the
// lock only for its own copy in or out; callers work on a copy in between.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kibu/session/session.hpp"

namespace kibu {

class SessionStore {
 public:
  std::optional<GameSession> find_session(std::string_view session_id, std::string_view identity_id) const;
  // Inserts or replaces under the record's own key.
  void put_session(GameSession session);
  void remove_session(std::string_view session_id, std::string_view identity_id);
  size_t size() const;

 private:
  static std::string key(std::string_view session_id, std::string_view identity_id);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, GameSession> sessions_;  // guarded by mutex_
};

}  // namespace kibu
