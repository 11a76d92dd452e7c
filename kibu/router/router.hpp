#pragma once
// The one object through which the messenger reaches its games: received envelopes go to the
// application they name, local actions become envelopes, and a failed send is rolled back.
// One lock is held around every call into an application, so game operations run one at a time.
//
//   router.register_app(std::make_shared<TicTacToe>(clock));
//   auto snapshot = router.snapshot_before_outgoing("ttt", sid, my);
//   auto sent = router.dispatch_outgoing("ttt", sid, "move", payload, my);
//   if (!queued) (void)router.rollback_outgoing("ttt", sid, my, std::move(snapshot));

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kibu/envelope/envelope.hpp"
#include "kibu/envelope/error.hpp"
#include "kibu/router/app.hpp"

namespace kibu {

struct AppVersion {
  std::string app_id;  // may itself hold dots, or be empty
  uint32_t version = 0;
  friend bool operator==(const AppVersion&, const AppVersion&) = default;
};
// "chess.1" -> (chess, 1), split at the last dot; the version decimal, an optional leading "+",
// at most 2^32-1.
std::optional<AppVersion> parse_app_version(std::string_view text);

struct OutgoingEnvelope {
  std::string text;
  GameEnvelope envelope;
};

class GameRouter {
 public:
  // Replaces an application registered under the same id.
  void register_app(std::shared_ptr<GameApp> app);
  std::vector<AppManifest> list_manifests() const;

  // A validated envelope to its application's handle_incoming.
  std::expected<AppOutcome, GameError> dispatch_incoming(const GameEnvelope& envelope, std::string_view from,
                                                         std::string_view my);
  // The application's handle_outgoing, wrapped in a new envelope with a fresh nonce.
  std::expected<OutgoingEnvelope, GameError> dispatch_outgoing(std::string_view app_id, std::string_view session_id,
                                                               std::string_view command, const TextMap& payload,
                                                               std::string_view my);
  std::optional<GameSession> snapshot_before_outgoing(std::string_view app_id, std::string_view session_id,
                                                      std::string_view my);
  std::expected<void, GameError> rollback_outgoing(std::string_view app_id, std::string_view session_id,
                                                   std::string_view my, std::optional<GameSession> snapshot);
  std::optional<JsonMap> session_metadata(std::string_view app_id, std::string_view session_id,
                                          std::string_view my) const;

 private:
  std::shared_ptr<GameApp> find_locked(std::string_view app_id) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GameApp>, std::less<>> apps_;  // guarded by mutex_
};

}  // namespace kibu
