/*
 * Turns an errno into an IoError, with ENOENT as NotFound.
 */
#include "base/io_error.hpp"

#include <cstring>

namespace base {

IoError IoError::from_errno(int err) {
  Kind kind = err == ENOENT ? Kind::NotFound : Kind::Os;
  return {kind, err, std::strerror(err)};
}

}  // namespace base
