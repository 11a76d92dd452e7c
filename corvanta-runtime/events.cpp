/*
 * Serialises payloads on one line: an indent of -1 turns pretty-printing off.
 */
#include "corvanta-runtime/events.hpp"

namespace corvanta::runtime {

std::string payload_text(const nlohmann::json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvanta::runtime
