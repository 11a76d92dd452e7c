#pragma once
// The error of the hardware identity key subsystem; its text is what every caller shows.

#include <string>
#include <utility>

namespace rns::tolkey {

struct HardwareKeyError {
  enum class Kind {
    InvalidHwid,  // malformed data, from a record file or from the key
    IoError,      // a file-system or system source error
  };
  Kind kind = Kind::InvalidHwid;
  std::string detail;

  static HardwareKeyError invalid_hwid(std::string detail) { return {Kind::InvalidHwid, std::move(detail)}; }
  static HardwareKeyError io_error(std::string detail) { return {Kind::IoError, std::move(detail)}; }

  std::string message() const;
  friend bool operator==(const HardwareKeyError&, const HardwareKeyError&) = default;
};

}  // namespace rns::tolkey
