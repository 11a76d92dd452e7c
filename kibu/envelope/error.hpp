#pragma once
// The error of the game protocol: envelope problems, unknown games and refused status changes.
// Refusals of a game's own rules travel inside its results instead.

#include <cstdint>
#include <string>

namespace kibu {

struct GameError {
  enum class Kind : uint8_t { EnvelopeTooLarge, InvalidEnvelope, IllegalTransition, UnknownGame, Validation, Store };
  Kind kind = Kind::InvalidEnvelope;
  std::string first;   // the text, command, application id or code
  std::string second;  // the status or validation message
  uint64_t size = 0;
  uint64_t maximum = 0;

  static GameError envelope_too_large(uint64_t size, uint64_t maximum);
  static GameError invalid_envelope(std::string text);
  static GameError illegal_transition(std::string command, std::string status);
  static GameError unknown_game(std::string app_id);
  static GameError validation(std::string code, std::string message);
  static GameError store(std::string text);

  std::string message() const;
  friend bool operator==(const GameError&, const GameError&) = default;
};

}  // namespace kibu
