/*
 * Turns a hardware key error into the text shown to users. The kind picks the sentence, and the
 * generic fields fill it in: the same byte can be a retry count, a slot or half of a status word,
 * so a field has meaning only together with its kind.
 */
#include "rns-tolkey/hardware_key_error.hpp"

#include <PCSC/pcsclite.h>

#include <cstdio>

namespace rns::tolkey {
namespace {

std::string hex_byte(uint8_t value) {
  // Two digits and the terminating NUL. The zero padding keeps the width fixed, so 0x0A gives
  // "0A".
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

}  // namespace

std::string pcsc_error_text(uint32_t code) {
  // The returned text belongs to the library, so it is copied into a string at once.
  return pcsc_stringify_error(static_cast<LONG>(code));
}

std::string HardwareKeyError::message() const {
  // There is no default case, which lets the compiler warn when a new kind has no text.
  switch (kind) {
    case Kind::NoToken:
      return "no hardware token found";
    case Kind::Disconnected:
      return "hardware token disconnected";
    case Kind::PinIncorrect:
      // The byte is promoted to an integer here, so 2 prints as the digit and not as a control
      // character.
      return "PIN verification failed (" + std::to_string(first) + " attempts remaining)";
    case Kind::PinLocked:
      return "PIN locked \u2014 reset the PIV application to recover";
    case Kind::RecoveryCodeIncorrect:
      return "PIV recovery code failed (" + std::to_string(first) + " attempts remaining)";
    case Kind::RecoveryCodeLocked:
      return "PIV recovery counter locked \u2014 reset the PIV application to recover";
    case Kind::ResetNotAllowed:
      return "PIV reset requires both retry counters to be blocked";
    case Kind::PinRequired:
      return "PIN required \u2014 call verify_pin() first";
    case Kind::TouchRequired:
      return "touch required on hardware token";
    case Kind::SlotEmpty:
      return "PIV slot 0x" + hex_byte(first) + " has no key";
    case Kind::SlotOccupied:
      return "PIV slot 0x" + hex_byte(first) + " already contains a key";
    case Kind::UnsupportedDevice:
      return "unsupported device: " + detail;
    case Kind::FirmwareTooOld:
      return "firmware version " + detail + " does not meet minimum " + required;
    case Kind::KeyMismatch:
      return "key mismatch: hardware public key does not match .hwid file";
    case Kind::ManagementKeyAuthFailed:
      return "management key authentication failed";
    case Kind::Pcsc:
      return "PC/SC error: " + pcsc_error_text(code);
    case Kind::Apdu:
      // SW1 0x6A and SW2 0x82 give "SW=6A82"; without padding, 90 00 would lose a digit.
      return "APDU error: SW=" + hex_byte(first) + hex_byte(second);
    case Kind::InvalidHwid:
      return "invalid .hwid file: " + detail;
    case Kind::IoError:
      return "io error: " + detail;
    case Kind::PinTooLong:
      return "PIN is longer than 8 bytes";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "invalid .hwid file: " + detail;
}

}  // namespace rns::tolkey
