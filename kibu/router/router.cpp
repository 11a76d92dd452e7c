/*
 * Resolves an application id to a registered game and calls that game with the mutex held, so a
 * game must not call back into the router from there: the mutex is not recursive. Received
 * envelopes are checked field by field before the lock is taken, while local actions run in the
 * game first and are wrapped afterwards. An id nobody registered gives an unknown_game error where
 * the result is an expected, and nothing where it is an optional.
 */
#include "kibu/router/router.hpp"

#include <limits>

#include "base/log.hpp"
#include "kibu/random.hpp"

namespace kibu {
namespace {

constexpr std::string_view kRouterLogTarget = "kibu::router";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<AppVersion> parse_app_version(std::string_view text) {
  // Searching from the right lets an id keep its own dots: "my.game.2" splits into "my.game" and
  // 2.
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(dot + 1);
  // One plus is dropped at most, so "chess.++1" fails the digit test below and "chess.+" fails the
  // empty test.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t version = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    version = version * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit sum from wrapping: it enters a step at 4294967295
    // or less, so it leaves at 42949672959 or less. "4294967296" is refused at its last digit.
    if (version > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return AppVersion{std::string(text.substr(0, dot)), static_cast<uint32_t>(version)};
}

// The caller must already hold mutex_. The map's transparent comparison finds a string_view
// without building a string, and null means that no such game is registered.
std::shared_ptr<GameApp> GameRouter::find_locked(std::string_view app_id) const {
  auto it = apps_.find(app_id);
  return it == apps_.end() ? nullptr : it->second;
}

void GameRouter::register_app(std::shared_ptr<GameApp> app) {
  // The id is taken while `app` still owns the game, before the move below; `app` must not be
  // null.
  std::string id = app->app_id();
  std::lock_guard lock(mutex_);
  apps_.insert_or_assign(std::move(id), std::move(app));
}

std::vector<AppManifest> GameRouter::list_manifests() const {
  std::lock_guard lock(mutex_);
  std::vector<AppManifest> out;
  out.reserve(apps_.size());
  // The manifests come out sorted by id, as the map is, and are asked of the games anew on each
  // call.
  for (const auto& [_, app] : apps_) out.push_back(app->manifest());
  return out;
}

std::expected<AppOutcome, GameError> GameRouter::dispatch_incoming(const GameEnvelope& envelope,
                                                                   std::string_view from, std::string_view my) {
  // An absent key and a value that is not a string both give null, so an integer under "c" is
  // reported as a missing 'c'.
  auto text_of = [&envelope](const char* key) -> const std::string* {
    auto it = envelope.find(key);
    return it == envelope.end() ? nullptr : value_as_text(it->second);
  };
  const std::string* app = text_of("a");
  if (!app) return std::unexpected(GameError::invalid_envelope("missing 'a' key"));
  // Only the form of the version matters here; the number is not compared with the game's own, so
  // "chess.7" still reaches chess.
  auto parsed = parse_app_version(*app);
  if (!parsed) return std::unexpected(GameError::invalid_envelope("invalid app.version format"));
  const std::string* command = text_of("c");
  if (!command) return std::unexpected(GameError::invalid_envelope("missing 'c' key"));
  const std::string* session_id = text_of("s");
  if (!session_id) return std::unexpected(GameError::invalid_envelope("missing 's' key"));
  if (!is_session_id_text(*session_id)) return std::unexpected(GameError::invalid_envelope("invalid session id"));
  // A payload that is missing, or is not a map with text keys, is no error: the game is handed an
  // empty map instead.
  std::optional<TextMap> payload;
  if (auto it = envelope.find("p"); it != envelope.end()) payload = value_to_string_map(it->second);

  std::lock_guard lock(mutex_);
  auto game = find_locked(parsed->app_id);
  if (!game) return std::unexpected(GameError::unknown_game(parsed->app_id));
  return game->handle_incoming(*session_id, *command, payload ? *payload : TextMap{}, from, my);
}

std::expected<OutgoingEnvelope, GameError> GameRouter::dispatch_outgoing(std::string_view app_id,
                                                                         std::string_view session_id,
                                                                         std::string_view command,
                                                                         const TextMap& payload, std::string_view my) {
  std::lock_guard lock(mutex_);
  auto game = find_locked(app_id);
  if (!game) return std::unexpected(GameError::unknown_game(std::string(app_id)));
  // Whatever the game stores during this call stays stored if sending fails later, so a caller
  // that wants to undo it takes the snapshot beforehand. A refusal is not an error here either: it
  // returns as a text, with an empty map under "p".
  OutgoingOutcome outcome = game->handle_outgoing(session_id, command, payload, my);
  const auto nonce = random_nonce();
  GameEnvelope envelope;
  envelope.emplace("a", Value(std::string(app_id) + ".1"));
  envelope.emplace("c", Value(std::string(command)));
  envelope.emplace("s", Value(std::string(session_id)));
  envelope.emplace("p", encode_string_map(std::move(outcome.payload)));
  envelope.emplace("n", Value(Binary{base::ByteVec(nonce.begin(), nonce.end())}));
  return OutgoingEnvelope{std::move(outcome.text), std::move(envelope)};
}

// An empty result means either an unknown application or a session with nothing to save; only the
// log level, warn or debug, tells them apart.
std::optional<GameSession> GameRouter::snapshot_before_outgoing(std::string_view app_id, std::string_view session_id,
                                                                std::string_view my) {
  std::lock_guard lock(mutex_);
  auto game = find_locked(app_id);
  if (!game) {
    BASE_LOG(warn, kRouterLogTarget, "snapshot_before_outgoing: unknown app — dispatch will be unrollbackable",
             {"app_id", std::string(app_id)}, {"session_id", std::string(session_id)});
    return std::nullopt;
  }
  auto snapshot = game->snapshot_session(session_id, my);
  if (!snapshot) {
    BASE_LOG(debug, kRouterLogTarget,
             "snapshot_before_outgoing: no snapshot (new session, or app does not implement rollback)",
             {"app_id", std::string(app_id)}, {"session_id", std::string(session_id)});
  }
  return snapshot;
}

std::expected<void, GameError> GameRouter::rollback_outgoing(std::string_view app_id, std::string_view session_id,
                                                             std::string_view my,
                                                             std::optional<GameSession> snapshot) {
  std::lock_guard lock(mutex_);
  auto game = find_locked(app_id);
  if (!game) return std::unexpected(GameError::unknown_game(std::string(app_id)));
  // An empty snapshot is an instruction to remove the session, not a no-op. The lock is not held
  // between snapshot and rollback, so changes made to the session in between are undone as well.
  game->restore_session(session_id, my, std::move(snapshot));
  return {};
}

std::optional<JsonMap> GameRouter::session_metadata(std::string_view app_id, std::string_view session_id,
                                                    std::string_view my) const {
  std::lock_guard lock(mutex_);
  auto game = find_locked(app_id);
  // Nothing means an unknown application; a known one without the session answers with an empty
  // object.
  if (!game) return std::nullopt;
  return game->session_metadata(session_id, my);
}

}  // namespace kibu
