#pragma once
// The probe service's error, and the probe responder: every data packet that reaches this
// node's "rnstransport.probe" destination is answered with an implicit proof, so that its
// sender learns the node is reachable; announces of the destination go out when the
// transport asks for them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"

namespace rns::link_service {

struct ProbeError {
  enum class Kind {
    PathTimeout,
    ProbeTooLarge,
    ProofTimeout,
    Encryption,
    UnknownIdentity,
    TransportClosed,
    InvalidName,
    Internal
  };
  Kind kind = Kind::Internal;
  uint64_t size = 0;    // ProbeTooLarge
  uint64_t mtu = 0;     // ProbeTooLarge
  std::string detail;   // Encryption: the inner error's text; Internal

  std::string text() const;
  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

inline constexpr std::string_view kProbeTarget = "rns_runtime::probe";
inline constexpr std::string_view kProbeDestinationName = "rnstransport.probe";
inline constexpr std::string_view kProbeIdentityFile = "probe_identity";
inline constexpr size_t kProbeEventCapacity = 64;
inline constexpr size_t kProbeProofLength = 83;

struct ProbeResponder {
  identity::Destination destination;
  std::shared_ptr<const identity::Identity> identity;  // signs the proofs and announces
  base::Receiver<transport::DestinationEvent> events;
  transport::TransportInbox inbox;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

// Why a probe got no proof.
struct ProbeProofError {
  enum class Kind { BadHeader, NotData, SignFailed };
  Kind kind = Kind::BadHeader;
  std::string detail;  // the header error's text

  std::string message() const;
};

// The implicit proof of `probe`: flags 0x03, hops 0, the truncated packet hash, context 0,
// then the identity's signature over the full packet hash.
std::expected<base::ByteVec, ProbeProofError> build_probe_proof(const identity::Identity& identity,
                                                                base::ByteSpan probe);

// Answers probes and announce requests one at a time until the event channel ends or the
// inbox is closed.
asio::awaitable<void> run_probe_responder(ProbeResponder responder);

}  // namespace rns::link_service
