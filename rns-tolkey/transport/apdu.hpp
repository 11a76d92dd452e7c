#pragma once
// PIV command building, BER-TLV lookup, status words and reader classification.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/hardware_key_error.hpp"

namespace rns::tolkey {

enum class DeviceType { YubiKey5, Nitrokey3, Unknown };

// "yubikey5", "nitrokey3" or "unknown".
std::string_view device_type_text(DeviceType type);
// From the reader name alone: "yubico"/"yubikey" in any case, else "nitrokey", else unknown.
DeviceType device_type_for_reader(std::string_view reader_name);

// Instruction bytes and slots of the PIV commands this layer sends.
inline constexpr uint8_t kInsGetResponse = 0xC0;
inline constexpr uint8_t kInsGetSerial = 0xF8;
inline constexpr uint8_t kInsGetVersion = 0xFD;
inline constexpr uint8_t kInsGetMetadata = 0xF7;
inline constexpr uint8_t kInsVerify = 0x20;
inline constexpr uint8_t kInsGeneralAuthenticate = 0x87;
inline constexpr uint8_t kSlotSigning = 0x9A;
inline constexpr uint8_t kSlotKeyAgreement = 0x9D;

// SELECT of the PIV application (no Le).
base::ByteVec select_piv_command();
// 00 INS P1 P2, then Lc (one byte below 256 bytes of data, else 00 Lhi Llo) and the data.
base::ByteVec build_apdu(uint8_t ins, uint8_t p1, uint8_t p2, base::ByteSpan data = {});
// Tag, BER length, value.
base::ByteVec tlv_encode(uint8_t tag, base::ByteSpan value);
// The value of the first element with `tag`, depth first through the constructed PIV tags.
std::optional<base::ByteSpan> tlv_find(base::ByteSpan data, uint8_t tag);

// The data before a 90 00, or the error the status word stands for.
std::expected<base::ByteVec, HardwareKeyError> check_status_word(base::ByteSpan answer);
// The error a status word stands for (90 00 is not one).
HardwareKeyError status_word_error(uint8_t sw1, uint8_t sw2);
// The 32-byte point under 04/86 of a GET METADATA answer's data.
std::expected<crypto::Key32, HardwareKeyError> parse_metadata_public_key(base::ByteSpan data);

// True when the answer ends in 90 00.
bool ends_ok(base::ByteSpan answer);

}  // namespace rns::tolkey
