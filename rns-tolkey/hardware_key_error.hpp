#pragma once
// The error of the hardware identity key subsystem; its text is what every caller shows.

#include <cstdint>
#include <string>
#include <utility>

namespace rns::tolkey {

struct HardwareKeyError {
  enum class Kind {
    NoToken,
    Disconnected,
    PinIncorrect,  // first: retries left
    PinLocked,
    RecoveryCodeIncorrect,  // first: retries left
    RecoveryCodeLocked,
    ResetNotAllowed,
    PinRequired,
    TouchRequired,
    SlotEmpty,     // first: slot
    SlotOccupied,  // first: slot
    UnsupportedDevice,  // detail
    FirmwareTooOld,     // detail: found, required
    KeyMismatch,
    ManagementKeyAuthFailed,
    Pcsc,  // code
    Apdu,  // first: SW1, second: SW2
    InvalidHwid,  // malformed data, from a record file or from the key
    IoError,      // a file-system or system source error
    PinTooLong,   // a PIN the key cannot hold whole is refused before anything is sent
  };
  Kind kind = Kind::InvalidHwid;
  std::string detail;
  std::string required;  // FirmwareTooOld only
  uint8_t first = 0;
  uint8_t second = 0;
  uint32_t code = 0;

  static HardwareKeyError of(Kind kind) { return {kind, {}}; }
  static HardwareKeyError invalid_hwid(std::string detail) { return {Kind::InvalidHwid, std::move(detail)}; }
  static HardwareKeyError io_error(std::string detail) { return {Kind::IoError, std::move(detail)}; }
  static HardwareKeyError pin_incorrect(uint8_t retries) { return {Kind::PinIncorrect, {}, {}, retries}; }
  static HardwareKeyError slot_empty(uint8_t slot) { return {Kind::SlotEmpty, {}, {}, slot}; }
  static HardwareKeyError slot_occupied(uint8_t slot) { return {Kind::SlotOccupied, {}, {}, slot}; }
  static HardwareKeyError recovery_code_incorrect(uint8_t retries) {
    return {Kind::RecoveryCodeIncorrect, {}, {}, retries};
  }
  static HardwareKeyError unsupported_device(std::string text) { return {Kind::UnsupportedDevice, std::move(text)}; }
  static HardwareKeyError firmware_too_old(std::string found, std::string required) {
    return {Kind::FirmwareTooOld, std::move(found), std::move(required)};
  }
  static HardwareKeyError pcsc(uint32_t code) { return {Kind::Pcsc, {}, {}, 0, 0, code}; }
  static HardwareKeyError apdu(uint8_t sw1, uint8_t sw2) { return {Kind::Apdu, {}, {}, sw1, sw2}; }

  std::string message() const;
  friend bool operator==(const HardwareKeyError&, const HardwareKeyError&) = default;
};

// The PC/SC library's description of a status code.
std::string pcsc_error_text(uint32_t code);

}  // namespace rns::tolkey
