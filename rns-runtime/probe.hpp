#pragma once
// The probe service's error.

#include <cstdint>
#include <string>

namespace rns::runtime {

struct ProbeError {
  enum class Kind { PathTimeout, ProbeTooLarge, ProofTimeout, Encryption, UnknownIdentity, TransportClosed, InvalidName, Internal };
  Kind kind = Kind::Internal;
  uint64_t size = 0;    // ProbeTooLarge
  uint64_t mtu = 0;     // ProbeTooLarge
  std::string detail;   // Encryption: the inner error's text; Internal

  std::string text() const;
  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

}  // namespace rns::runtime
