#pragma once
// A game application as the runtime state registers it (`game_apps`), and what the messenger
// hands it: the envelope of an inbound game message, the answer it gives, and the fields of an
// outbound game message.
//
//   auto result = dispatch_incoming(state.game_apps, envelope, from_hex, own_delivery_hex);
//   if (!result) log(result.error().text);

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace corvanta::runtime {

// Field ids and tag of a game message.
inline constexpr uint8_t kFieldGameType = 0xFB;
inline constexpr uint8_t kFieldGameEnvelope = 0xFD;
inline constexpr std::string_view kGameProtocolTag = "kibu.v1";

// The envelope map of an inbound game message once its shape is checked: "a" is a text with a
// ".", "n" a binary of 8 bytes, the other values as they came.
struct GameEnvelope {
  std::string app;          // "a": the application name, a dot and the version
  nlohmann::json command;   // "c"
  nlohmann::json session;   // "s"
  nlohmann::json payload;   // "p"
  std::array<uint8_t, 8> nonce{};  // "n"
  base::ByteVec packed;     // the whole map as it arrived, for the game's own reading
};

struct GameError {
  std::string text;
};

// What a game makes of an envelope; each part is optional.
struct GameDispatchResult {
  std::optional<nlohmann::json::object_t> session;
  std::optional<nlohmann::json::object_t> emit;
  std::optional<nlohmann::json::object_t> error;
};

class GameApp {
 public:
  virtual ~GameApp() = default;
  virtual std::string app_id() const = 0;
  // Applies a peer's envelope to the game; called off the runtime threads.
  virtual std::expected<GameDispatchResult, GameError> dispatch_incoming(const GameEnvelope& envelope,
                                                                         std::string_view sender_hex,
                                                                         std::string_view own_delivery_hex);
};

using GameApps = std::map<std::string, std::shared_ptr<GameApp>>;

struct AppVersion {
  std::string name;
  uint32_t version = 0;
};
// "chess.1" -> {"chess", 1}: split at the last "."; "invalid app.version format" otherwise.
std::expected<AppVersion, GameError> parse_app_version(std::string_view app_id);

// Hands the envelope to the application its "a" names; the registry lock is held only to find it.
std::expected<GameDispatchResult, GameError> dispatch_incoming(std::mutex& apps_mutex, const GameApps& apps,
                                                               const GameEnvelope& envelope, std::string_view sender_hex,
                                                               std::string_view own_delivery_hex);

// The fields of a game message: field id -> one encoded MessagePack value.
using GameFields = std::map<uint8_t, base::ByteVec>;
// Field 0xFB the protocol tag, field 0xFD the envelope map; `payload` is one encoded value.
GameFields build_game_fields(std::string_view app_version_id, std::string_view command, std::string_view session_id,
                             base::ByteSpan payload, const std::array<uint8_t, 8>& nonce);

}  // namespace corvanta::runtime
