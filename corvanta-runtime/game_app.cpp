/*
 * Routes inbound game envelopes to the registered application and encodes the fields of outbound
 * ones. An envelope's application id is split into name and version, and only the name is used to
 * find the application. Failures come back as GameError values, so a caller sees one error path
 * for a bad id, an unknown game and a game's own refusal.
 */
#include "corvanta-runtime/game_app.hpp"

#include <charconv>
#include <utility>

#include "base/msgpack/writer.hpp"

namespace corvanta::runtime {

// The default for applications that do not override it: each envelope is refused.
std::expected<GameDispatchResult, GameError> GameApp::dispatch_incoming(const GameEnvelope&, std::string_view,
                                                                        std::string_view) {
  return std::unexpected(GameError{"game application " + app_id() + " takes no envelopes"});
}

std::expected<AppVersion, GameError> parse_app_version(std::string_view app_id) {
  const auto dot = app_id.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(GameError{"invalid app.version format"});
  const std::string_view digits = app_id.substr(dot + 1);
  uint32_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // Rejects "chess." (no digits), "chess.1a" (text left over) and "chess.4294967296" (beyond
  // uint32_t). "a.b.2" passes as {"a.b", 2}.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(GameError{"invalid app.version format"});
  }
  return AppVersion{std::string(app_id.substr(0, dot)), version};
}

std::expected<GameDispatchResult, GameError> dispatch_incoming(std::mutex& apps_mutex, const GameApps& apps,
                                                               const GameEnvelope& envelope, std::string_view sender_hex,
                                                               std::string_view own_delivery_hex) {
  auto parsed = parse_app_version(envelope.app);
  if (!parsed) return std::unexpected(parsed.error());
  std::shared_ptr<GameApp> app;
  {
    // The shared_ptr copied here keeps the application alive after the lock is released, so a slow
    // game does not block other lookups.
    std::lock_guard lock(apps_mutex);
    if (auto it = apps.find(parsed->name); it != apps.end()) app = it->second;
  }
  if (!app) return std::unexpected(GameError{"no game application for " + parsed->name});
  return app->dispatch_incoming(envelope, sender_hex, own_delivery_hex);
}

GameFields build_game_fields(std::string_view app_version_id, std::string_view command, std::string_view session_id,
                             base::ByteSpan payload, const std::array<uint8_t, 8>& nonce) {
  GameFields fields;
  base::RecordWriter tag;
  tag.text(kGameProtocolTag);
  fields[kFieldGameType] = tag.take();
  base::RecordWriter envelope;
  // The count of 5 must match the pairs written here and on the next line, or the map can't be
  // decoded.
  envelope.map(5).text("a").text(app_version_id).text("c").text(command).text("s").text(session_id);
  // Spliced in as it is, because the payload is already encoded; writing it as a binary would wrap
  // it a second time.
  envelope.text("p").raw(payload).text("n").bin(nonce);
  fields[kFieldGameEnvelope] = envelope.take();
  return fields;
}

}  // namespace corvanta::runtime
