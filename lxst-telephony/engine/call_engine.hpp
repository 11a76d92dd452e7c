#pragma once
// The call engine: who may ring, which link carries the call, its status and profile. Each rule
// changes the engine and returns the ordered effects the service carries out; the engine itself
// sends, waits and logs nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "lxst-core/call_effect.hpp"
#include "lxst-core/packet.hpp"
#include "lxst-core/telephony_error.hpp"
#include "lxst-core/telephony_state.hpp"

namespace lxst::telephony {

using base::Hash16;
using LinkIdSet = std::unordered_set<Hash16, base::ArrayHash>;
using Effects = std::vector<CallEffect>;

// A call's end that no peer status explains (local hang-up, a closed link).
inline constexpr uint32_t kEndedLocally = 0xFFFFFFFF;

struct CallerPolicy {
  enum class Kind : uint8_t { AllowAll, AllowNone, AllowList };
  Kind kind = Kind::AllowAll;
  std::vector<Hash16> allowed;  // AllowList only

  static CallerPolicy allow_all() { return {}; }
  static CallerPolicy allow_none() { return {Kind::AllowNone, {}}; }
  static CallerPolicy allow_list(std::vector<Hash16> allowed) { return {Kind::AllowList, std::move(allowed)}; }
  friend bool operator==(const CallerPolicy&, const CallerPolicy&) = default;
};

// What the service publishes after a change of the call.
struct CallSnapshot {
  uint64_t pending_links = 0;
  int32_t status = -1;  // -1: no call, and the call fields mean nothing
  uint32_t profile = kNoProfileChosen;
  Hash16 link_id{};
  Hash16 remote_identity_hash{};
  uint8_t outgoing = 0;
  uint8_t answered = 0;
  uint8_t busy = 0;
  friend bool operator==(const CallSnapshot&, const CallSnapshot&) = default;
};

// The engine works on the active call the service keeps (the one media sending reads), so it
// holds a reference to it: an engine stays where it was made.
struct CallEngine {
  explicit CallEngine(std::optional<ActiveCall>& call) : call(call) {}
  CallEngine(const CallEngine&) = delete;
  CallEngine& operator=(const CallEngine&) = delete;

  std::vector<Hash16> blocked_identities;
  CallerPolicy policy;
  LinkIdSet pending_links;  // incoming links whose caller has not identified yet
  LinkIdSet call_links;     // links that take part in call signalling
  std::optional<ActiveCall>& call;
  bool busy = false;
};

// An incoming or outgoing telephony link became established.
Effects on_link_established(CallEngine& engine, const Hash16& link_id);
// The caller of an incoming link proved its identity.
std::expected<Effects, TelephonyError> on_caller_identified(CallEngine& engine, const Hash16& link_id,
                                                            const Hash16& identity_hash);
// Signals of one received packet, in packet order. The signal that ends the call is the last
// one looked at: the end must be carried out whatever follows it.
std::expected<Effects, TelephonyError> on_signals_received(CallEngine& engine, const Hash16& link_id,
                                                           std::span<const LxstSignal> signals);
// A telephony link is gone.
Effects on_link_closed(CallEngine& engine, const Hash16& link_id);
// The link request of an outgoing call was sent: the call starts in "calling".
void start_outgoing_call(CallEngine& engine, const Hash16& link_id, const Hash16& identity_hash, uint32_t profile);
// The local user answers; nothing happens unless an incoming call rings.
std::expected<Effects, TelephonyError> answer_call(CallEngine& engine);
// Ends the call; an unanswered ringing caller hears "rejected" first unless `silent`.
std::expected<Effects, TelephonyError> hang_up(CallEngine& engine, bool silent);
// Replaces the blocked list and the policy together.
void set_caller_policy(CallEngine& engine, std::vector<Hash16> blocked, CallerPolicy policy);

CallSnapshot call_snapshot(const CallEngine& engine);

}  // namespace lxst::telephony
