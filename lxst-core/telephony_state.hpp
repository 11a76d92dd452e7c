#pragma once
// The part of the telephony service's state that sending media and link packets reads: the
// node's identity and telephony destination, the transport inbox, the two tables of call links,
// the active call and the cached Opus codecs. The service owns it and alone touches it.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "lxst-core/opus.hpp"
#include "lxst-core/profile.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link/link.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"

namespace lxst {

// The profile field's value while no profile has been chosen: read as QualityMedium.
inline constexpr uint32_t kNoProfileChosen = 15;

struct ActiveCall {
  int32_t status = -1;  // a CallStatus code
  uint32_t profile = kNoProfileChosen;
  bool outgoing = false;
  bool answered = false;
  base::Hash16 link_id{};
  base::Hash16 remote_identity_hash{};

  // The chosen profile, or QualityMedium while none is.
  LxstProfile effective_profile() const;
};

// An outgoing call link and the channel through which the transport delivers its packets.
struct OutgoingCallLink {
  rns::link::Link link;
  std::optional<base::Receiver<rns::transport::DestinationEvent>> packets;
};

using CallLinkTable = std::unordered_map<base::Hash16, rns::link::Link, base::ArrayHash>;
using OutgoingLinkTable = std::unordered_map<base::Hash16, OutgoingCallLink, base::ArrayHash>;
// Finds a caller's link held elsewhere (the telephony destination's link manager); null when absent.
using IncomingLinkLookup = std::function<rns::link::Link*(const base::Hash16&)>;

struct TelephonyMedia {
  std::optional<LxstOpusEncoder> encoder;
  std::optional<LxstOpusDecoder> decoder;
  uint64_t encoder_rebuilds = 0;
  uint64_t decoder_rebuilds = 0;
};

struct TelephonyState {
  rns::identity::Identity identity;
  rns::transport::TransportInbox transport;
  base::Hash16 destination_hash{};  // of "lxst.telephony" for the identity
  const base::Clock* clock = &base::system_clock();
  CallLinkTable incoming_links;           // links callers established to us
  OutgoingLinkTable established_outgoing;  // our call links whose proof was validated
  std::optional<ActiveCall> active_call;
  TelephonyMedia media;
  IncomingLinkLookup incoming_lookup;  // asked after incoming_links, when set
};

// The hash of the "lxst.telephony" destination of an identity.
base::Hash16 telephony_destination_hash(const base::Hash16& identity_hash);

}  // namespace lxst
