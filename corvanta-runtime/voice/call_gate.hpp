#pragma once
// Whether an incoming call may ring. The rules, first match wins: a caller the network
// blackholed is refused; a blocked contact is blackholed and refused; a caller whose fresh
// announce came by (not one kept from storage) or who sits zero hops away rings; a contact
// rings; everyone else is refused as "contacts_only" and counted, and the tenth such call
// within six hours marks the caller as a spammer.
//
//   auto decision = co_await decide_incoming_call(state, caller_identity_hash);
//   if (!decision.allowed) ...

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime::voice {

inline constexpr uint32_t kCallSpamThreshold = 10;
inline constexpr auto kCallAttemptWindow = std::chrono::seconds(21600);
inline constexpr auto kCallAttemptSweepInterval = std::chrono::seconds(60);

struct IncomingCallDecision {
  std::string caller_lxmf_hex;
  std::string reason;  // "network_blackholed", "blocked_contact", "contacts_only" or "allowed"
  uint32_t rejected_attempts = 0;
  bool allowed = false;
  bool counted = false;  // refused by the contacts-only rule
  bool spam = false;
  bool announce_found = false;
  std::optional<rns::identity::PublicKey> public_key;  // from the caller's announce
};

asio::awaitable<IncomingCallDecision> decide_incoming_call(std::shared_ptr<RuntimeState> state,
                                                           base::Hash16 caller);

// The caller's key from the first recent announce that carries it, and whether that announce
// lets the call ring (it is not one kept from storage); later kept ones are looked past.
struct AnnounceMatch {
  bool allows = false;
  std::optional<rns::identity::PublicKey> public_key;
};
AnnounceMatch match_recent_announces(std::span<const rns::transport::AnnounceRpcEntry> announces,
                                     const base::Hash16& caller);

// Whether the statistics snapshot puts the caller's LXMF or telephony destination zero hops away.
bool caller_is_adjacent(const nlohmann::json& snapshot, std::string_view lxmf_hex, std::string_view telephony_hex);

// Counts one refused call of the caller (identity hex) at `now`; the count after it. A gap of
// more than six hours starts again at 1.
uint32_t count_refused_call(RuntimeState& state, const std::string& identity_hex, base::MonoInstant now);

// Asks the transport to blackhole the identity for good; true, and "blackhole_update" emitted,
// only when it answered with success.
asio::awaitable<bool> blackhole_caller(std::shared_ptr<RuntimeState> state, base::Hash16 identity,
                                       rns::transport::BlackholeReason reason, std::string reason_text);

// A transport query from the voice side: nothing without a running instance or an answer.
asio::awaitable<std::optional<rns::transport::RpcResponse>> query_voice_transport(
    std::shared_ptr<RuntimeState> state, rns::transport::RpcRequest request);

}  // namespace corvanta::runtime::voice
