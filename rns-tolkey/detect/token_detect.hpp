#pragma once
// Finding the supported keys that are plugged in, and opening the first of them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "rns-tolkey/hardware_key_error.hpp"
#include "rns-tolkey/transport/pcsc_api.hpp"
#include "rns-tolkey/transport/token_session.hpp"

namespace rns::tolkey {

struct DetectedToken {
  std::string device_type;  // "yubikey5" or "nitrokey3"
  std::string reader;
  std::optional<std::string> firmware;
  std::optional<uint32_t> serial;
  bool slot_9a_has_key = false;
  bool slot_9d_has_key = false;
  friend bool operator==(const DetectedToken&, const DetectedToken&) = default;
};

// Every supported key that answers SELECT; only an unreachable PC/SC service is an error.
// Probes leave the card as it was, so a session another program holds keeps its PIN state.
std::expected<std::vector<DetectedToken>, HardwareKeyError> detect_tokens(PcscApi& pcsc = system_pcsc());

// A session on the first key detection lists; NoToken when there is none.
std::expected<TokenSession, HardwareKeyError> open_token_session(PcscApi& pcsc = system_pcsc());

}  // namespace rns::tolkey
