#pragma once
// The task that finds a callee before a call: its telephony destination's public key (from the
// recent announces, else from a fresh announce after asking for a path), then a path to it.
// It reports exactly one DialResult and ends; it touches no link and no call state.

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "lxst-telephony/dial/dial_result.hpp"
#include "rns-transport/commands.hpp"

namespace lxst::telephony {

struct ResolverInput {
  std::chrono::nanoseconds discovery_timeout{};
  rns::transport::TransportInbox transport;
  base::Sender<DialResult> results;
  base::Hash16 identity_hash{};  // the callee's
  uint32_t profile = 0;
};

inline constexpr size_t kResolverAnnounceCapacity = 64;

// The task body; `timers` must outlive it.
asio::awaitable<void> run_call_resolver(ResolverInput input, base::TimerSource& timers);

}  // namespace lxst::telephony
