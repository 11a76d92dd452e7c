#pragma once
// APDU exchanges over an open card connection: one exchange, response chaining, and the
// YubiKey's serial and version.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "rns-tolkey/hardware_key_error.hpp"
#include "rns-tolkey/transport/apdu.hpp"
#include "rns-tolkey/transport/pcsc_api.hpp"

namespace rns::tolkey {

// One exchange into a 4096-byte buffer; any PC/SC failure is Disconnected, its code kept in
// `failure` when given.
std::expected<base::ByteVec, HardwareKeyError> transmit_once(PcscApi& pcsc, PcscCard card, PcscProtocol protocol,
                                                             base::ByteSpan command, PcscCode* failure = nullptr);
// The full answer (data and the last status word), following 61 XX and 6C XX at most 64 times.
std::expected<base::ByteVec, HardwareKeyError> transmit_apdu(PcscApi& pcsc, PcscCard card, PcscProtocol protocol,
                                                             base::ByteSpan command, PcscCode* failure = nullptr);

struct SerialAndVersion {
  std::optional<uint32_t> serial;
  std::optional<std::string> version;
};
// Asked of a YubiKey only; anything unexpected leaves a value absent.
SerialAndVersion read_serial_and_version(PcscApi& pcsc, PcscCard card, PcscProtocol protocol, DeviceType type);

}  // namespace rns::tolkey
