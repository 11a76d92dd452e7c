/*
 * Turns the kind of a channel error into readable text, with the missed count for Lagged.
 */
#include "base/sync/channel_error.hpp"

namespace base {

std::string ChannelError::message() const {
  switch (kind) {
    case Kind::Full:
      return "channel full";
    case Kind::Empty:
      return "channel empty";
    case Kind::Closed:
      return "channel closed";
    case Kind::Timeout:
      return "timed out";
    case Kind::Lagged:
      return "receiver lagged behind by " + std::to_string(missed) + " values";
  }
  // Reached only when kind holds a value outside the named enumerators.
  return "channel error";
}

}  // namespace base
