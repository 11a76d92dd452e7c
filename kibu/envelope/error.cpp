/*
 * Builds protocol errors through one factory per kind and renders them as text. The kinds share
 * two string slots and two numbers, so what `first` and `second` mean depends on `kind`, and
 * message() has to read them the way the matching factory filled them. Fields a factory does not
 * name keep their defaults, which lets the defaulted comparison work across kinds.
 */
#include "kibu/envelope/error.hpp"

#include <utility>

namespace kibu {

GameError GameError::envelope_too_large(uint64_t size, uint64_t maximum) {
  return {.kind = Kind::EnvelopeTooLarge, .size = size, .maximum = maximum};
}
GameError GameError::invalid_envelope(std::string text) { return {.kind = Kind::InvalidEnvelope, .first = std::move(text)}; }
GameError GameError::illegal_transition(std::string command, std::string status) {
  return {.kind = Kind::IllegalTransition, .first = std::move(command), .second = std::move(status)};
}
GameError GameError::unknown_game(std::string app_id) { return {.kind = Kind::UnknownGame, .first = std::move(app_id)}; }
GameError GameError::validation(std::string code, std::string message) {
  return {.kind = Kind::Validation, .first = std::move(code), .second = std::move(message)};
}
GameError GameError::store(std::string text) { return {.kind = Kind::Store, .first = std::move(text)}; }

std::string GameError::message() const {
  // For example, illegal_transition("move", "closed") reads "illegal transition: cannot apply
  // 'move' to session in 'closed' state".
  switch (kind) {
    case Kind::EnvelopeTooLarge:
      return "envelope too large: " + std::to_string(size) + " bytes (max " + std::to_string(maximum) + ")";
    case Kind::InvalidEnvelope: return "invalid envelope: " + first;
    case Kind::IllegalTransition:
      return "illegal transition: cannot apply '" + first + "' to session in '" + second + "' state";
    case Kind::UnknownGame: return "unknown game: " + first;
    case Kind::Validation: return "validation error [" + first + "]: " + second;
    case Kind::Store: return "store error: " + first;
  }
  // Reached only if `kind` holds a number outside its enumerators, since each enumerator returns
  // above.
  return first;
}

}  // namespace kibu
