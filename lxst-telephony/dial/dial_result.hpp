#pragma once
// What a resolver task reports: the callee's telephony destination and how far it is, or why
// it was not found, together with the dial it answers.

#include <array>
#include <cstdint>
#include <expected>

#include "base/bytes.hpp"
#include "lxst-core/telephony_error.hpp"

namespace lxst::telephony {

struct DialPeer {
  std::array<uint8_t, 64> public_key{};
  base::Hash16 identity_hash{};
  base::Hash16 destination_hash{};
  uint8_t hops = 0;
  friend bool operator==(const DialPeer&, const DialPeer&) = default;
};

struct DialResult {
  std::expected<DialPeer, TelephonyError> outcome;
  base::Hash16 destination{};  // the callee's identity hash, as the Call named it
  uint32_t profile = 0;
};

}  // namespace lxst::telephony
