/*
 * Turns a probe error into one line of text, chosen by its kind; only the kinds that use size, mtu
 * or detail read those fields.
 */
#include "rns-runtime/probe.hpp"

namespace rns::runtime {

std::string ProbeError::text() const {
  switch (kind) {
    case Kind::PathTimeout:
      return "timed out waiting for path to destination";
    case Kind::ProbeTooLarge:
      return "probe size " + std::to_string(size) + " exceeds MTU " + std::to_string(mtu);
    case Kind::ProofTimeout:
      return "timed out waiting for proof";
    case Kind::Encryption:
      return "encryption failed: " + detail;
    case Kind::UnknownIdentity:
      return "destination's identity is not in the local announce cache";
    case Kind::TransportClosed:
      return "transport channel closed";
    case Kind::InvalidName:
      return "invalid destination name";
    case Kind::Internal:
      return "internal error: " + detail;
  }
  // Reached only by a value outside the enumerators, since the cases above all return; it reads
  // like Internal.
  return "internal error: " + detail;
}

}  // namespace rns::runtime
