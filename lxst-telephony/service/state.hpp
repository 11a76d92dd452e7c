#pragma once
// The telephony service's state: the "lxst.telephony" destination with the links callers made
// to it, this node's own call links, the call engine, the media attachments, the dial and the
// announce schedule. One task owns it (service/service.hpp); nothing else touches it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "lxst-core/telephony_state.hpp"
#include "lxst-telephony/dial/dial_result.hpp"
#include "lxst-telephony/engine/call_engine.hpp"
#include "lxst-telephony/engine/deadline.hpp"
#include "lxst-telephony/engine/media_reconciliation.hpp"
#include "lxst-telephony/service/commands.hpp"
#include "lxst-telephony/service/events.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace lxst::telephony {

struct TelephonyConfig {
  base::MonoDuration tick = std::chrono::milliseconds(20);
  CallTimeouts timeouts;
  std::optional<base::MonoDuration> announce_interval = std::chrono::seconds(10800);
  std::optional<base::MonoDuration> announce_burst_interval = std::chrono::seconds(5);
  size_t input_frames_per_tick = 4;  // 0 counts as 1
  uint8_t announce_burst = 6;
};

// The four channels through which the telephony destination's link manager reports.
struct EngineInputs {
  base::Receiver<Hash16> established;
  base::Receiver<rns::link_service::PeerIdentified> identified;
  base::Receiver<rns::link_service::ReceivedLinkData> data;
  base::Receiver<Hash16> closed;
};

struct PendingDial {
  uint32_t profile = 0;
  Hash16 destination{};  // the callee's identity hash
};

inline constexpr size_t kDialResultCapacity = 32;
inline constexpr size_t kTelephonyDestinationCapacity = 256;
inline constexpr size_t kCallLinkPacketCapacity = 128;

// What building the service needs; the channels are made by whoever starts it.
struct TelephonyServiceParts {
  rns::transport::TransportInbox transport;
  rns::identity::Identity identity;
  base::Receiver<rns::transport::DestinationEvent> destination_events;  // of "lxst.telephony"
  base::Receiver<TelephonyCommand> commands;
  base::Sender<TelephonyEvent> events;
  std::shared_ptr<const base::Clock> clock;
  base::TimerSource* timers = nullptr;
  asio::any_io_executor executor;  // where resolver tasks run
  TelephonyConfig config;
};

struct TelephonyService {
  explicit TelephonyService(TelephonyServiceParts parts);
  TelephonyService(const TelephonyService&) = delete;
  TelephonyService& operator=(const TelephonyService&) = delete;

  std::shared_ptr<const base::Clock> clock;
  base::TimerSource& timers;
  asio::any_io_executor executor;
  TelephonyConfig config;
  rns::link_service::LinkManager links;  // the destination and the links callers made to it
  EngineInputs inputs;
  TelephonyState core;                   // identity, transport, our established links, call, codecs
  OutgoingLinkTable pending_outgoing;    // our call links still waiting for their proof
  CallEngine engine{core.active_call};
  MediaAttachments attachments;
  std::optional<CallDeadline> deadline;
  std::optional<base::MonoInstant> next_announce;
  uint8_t burst_left = 0;
  std::optional<PendingDial> pending_dial;
  base::Receiver<TelephonyCommand> commands;
  base::Sender<DialResult> dial_tx;
  base::Receiver<DialResult> dial_rx;
  base::Sender<TelephonyEvent> events;
  bool events_closed = false;  // a send found the receiver gone: the service stops

  base::MonoInstant now() const { return clock->now_mono(); }
  // Re-derives the deadline and reconciles the media; the detach events.
  std::vector<TelephonyEvent> update_deadline();
};

}  // namespace lxst::telephony
