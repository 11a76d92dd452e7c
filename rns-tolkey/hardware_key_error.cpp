#include "rns-tolkey/hardware_key_error.hpp"

namespace rns::tolkey {

std::string HardwareKeyError::message() const {
  switch (kind) {
    case Kind::InvalidHwid:
      return "invalid .hwid file: " + detail;
    case Kind::IoError:
      return "io error: " + detail;
  }
  return "invalid .hwid file: " + detail;
}

}  // namespace rns::tolkey
