/*
 * Answers decoded RPC requests by questioning the transport actor through its inbox.
 * dispatch_dict_request picks the handler for the request's case. Most handlers turn a hash into a
 * fixed-size array, send one transport request by way of ask_transport_actor and convert the reply
 * into a dict_answer. RequestPath instead queues two commands of its own and waits for the path.
 * Queueing and waiting are bounded by deadlines, and a question without a usable reply mostly
 * becomes an empty, zero or false answer rather than an error.
 */
#include "rns-runtime/rpc/server_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/sync/oneshot.hpp"

namespace rns::runtime {

namespace {

namespace request = transport::request;
namespace response = transport::response;
using transport::TransportCommand;

// A request path waits for the path between these bounds (5 s when the request gives none).
constexpr double kPathWaitMin = 0.1;
constexpr double kPathWaitMax = 60.0;
constexpr double kPathWaitDefault = 5.0;

// Queues `command`, waiting for room until `deadline`; false when the inbox is closed or the
// time ran out (the command is then dropped, not queued).
asio::awaitable<bool> rpc_send_until(const transport::TransportInbox& inbox, TransportCommand command,
                                     base::MonoInstant deadline, base::TimerSource& timers) {
  using namespace asio::experimental::awaitable_operators;
  // Tries without waiting first, so a timer is needed only when the inbox is full.
  auto tried = inbox.try_send(std::move(command));
  if (tried) co_return true;
  // A closed inbox will not gain room, so waiting is pointless; a deadline already reached leaves
  // no time to wait.
  if (tried.error().is_closed() || timers.now() >= deadline) co_return false;
  // The failed attempt hands the command back inside its error; `command` itself was moved from
  // and must not be used again.
  auto sending = inbox.send(std::move(tried.error().value));
  auto expiry = timers.sleep_until(deadline);
  auto outcome = co_await (std::move(sending) || std::move(expiry));
  // Index 0 says that the send finished before the timer, not that it worked: it can also finish
  // with an error, hence the second test.
  co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

base::MonoDuration rpc_path_wait(std::optional<double> timeout) {
  double seconds = timeout.value_or(kPathWaitDefault);
  // No timeout gives 5 s, 0 gives 0.1 s and 600 gives 60 s. NaN is handled apart, because it
  // compares false with both bounds and clamp would let it through to the duration cast.
  seconds = std::isnan(seconds) ? kPathWaitMin : std::clamp(seconds, kPathWaitMin, kPathWaitMax);
  return std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(seconds));
}

base::ByteVec rpc_vec(base::ByteSpan bytes) { return base::ByteVec(bytes.begin(), bytes.end()); }

std::optional<base::ByteVec> rpc_optional_vec(const std::optional<base::Hash16>& hash) {
  if (!hash) return std::nullopt;
  return rpc_vec(*hash);
}

DictPathRow rpc_path_row_of(const transport::PathTableRpcEntry& e) {
  return DictPathRow{rpc_vec(e.hash), e.interface, rpc_optional_vec(e.via), e.timestamp, e.expires, e.hops};
}

DictRateRow rpc_rate_row_of(const transport::RateTableRpcEntry& e) {
  return DictRateRow{rpc_vec(e.hash), e.timestamps, e.rate, e.last, e.blocked_until, e.rate_violations};
}

DictBlackholeRow rpc_blackhole_row_of(const transport::BlackholeRpcEntry& e) {
  DictBlackholeRow row;
  row.identity = rpc_vec(e.identity_hash);
  // The row carries an end time, not a duration: created at 1000 with a ttl of 60 gives 1060.
  // Without a ttl, `until` stays empty.
  if (e.ttl) row.until = e.created + *e.ttl;
  row.source = rpc_optional_vec(e.source);
  // A label stored with the entry wins over the standard label of its reason.
  row.reason = e.reason_label ? *e.reason_label : transport::blackhole_reason_label(e.reason);
  return row;
}

// Asks the transport one question per call; every reply of another case counts as none.
class RpcDispatcher {
 public:
  RpcDispatcher(transport::TransportInbox inbox, DispatchTime time) : inbox_(std::move(inbox)), time_(time) {}

  asio::awaitable<RpcDictAnswer> answer(dict_request::GetPathTable r) {
    auto reply = co_await ask<response::PathTable>(request::GetPathTable{});
    dict_answer::PathRows out;
    // No reply gives an empty table, which the client cannot tell from a transport without paths.
    if (!reply) co_return out;
    for (const auto& e : reply->rows) {
      // The hop limit is applied here, since the transport request carries none. It is inclusive:
      // with a limit of 3, a path of 3 hops is kept and one of 4 is dropped.
      if (r.max_hops && e.hops > *r.max_hops) continue;
      out.rows.push_back(rpc_path_row_of(e));
    }
    co_return out;
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetInterfaceStats) {
    auto reply = co_await ask<response::InterfaceStats>(request::GetInterfaceStats{});
    // The one handler that reports a missing reply as an error; an empty list would look like an
    // instance without interfaces.
    if (!reply) co_return dict_answer::Error{"transport actor did not answer interface stats query"};
    co_return dict_answer::InterfaceStats{std::move(reply->rows)};
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetRateTable) {
    auto reply = co_await ask<response::RateTable>(request::GetRateTable{});
    dict_answer::RateRows out;
    if (reply) std::ranges::transform(reply->rows, std::back_inserter(out.rows), rpc_rate_row_of);
    co_return out;
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetNextHopIfName r) {
    auto dest = base::to_array<16>(r.destination_hash);
    // A hash that does not convert to 16 bytes is answered as "no value" without troubling the
    // transport.
    if (!dest) co_return dict_answer::OptionalText{};
    auto reply = co_await ask<response::StringResult>(request::GetNextHopIfName{*dest});
    if (!reply) co_return dict_answer::OptionalText{};
    co_return dict_answer::OptionalText{std::move(reply->value)};
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetNextHop r) {
    auto dest = base::to_array<16>(r.destination_hash);
    if (!dest) co_return dict_answer::OptionalHash{};
    auto reply = co_await ask<response::HashResult>(request::GetNextHop{*dest});
    if (!reply) co_return dict_answer::OptionalHash{};
    co_return dict_answer::OptionalHash{rpc_optional_vec(reply->value)};
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::RequestPath r);
  // Not a coroutine itself: it returns the helper's awaitable, which starts after `r` is gone. The
  // hash is therefore moved into a by-value parameter of the helper, which keeps it in its own
  // frame.
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetFirstHopTimeout r) {
    return optional_float<request::FirstHopTimeout, 16>(std::move(r.destination_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetLinkCount) {
    return integer(request::GetLinkCount{});
  }
  // Packet hashes are converted to 32 bytes, where destination and identity hashes use 16.
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetPacketRssi r) {
    return optional_float<request::GetPacketRssi, 32>(std::move(r.packet_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetPacketSnr r) {
    return optional_float<request::GetPacketSnr, 32>(std::move(r.packet_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetPacketQ r) {
    return optional_float<request::GetPacketQ, 32>(std::move(r.packet_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetBlackholedIdentities) {
    auto reply = co_await ask<response::BlackholeList>(request::GetBlackholedIdentities{});
    dict_answer::Blackholes out;
    if (reply) std::ranges::transform(reply->rows, std::back_inserter(out.rows), rpc_blackhole_row_of);
    co_return out;
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::GetIsBlackholed r) {
    return flag<request::IsBlackholed>(std::move(r.identity_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DropPath r) {
    auto dest = base::to_array<16>(r.destination_hash);
    if (dest) return done(request::DropPath{*dest});
    // Still answers Done, so the client does not learn that its hash was unusable.
    return done(std::nullopt);
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DropAllVia r) {
    auto via = base::to_array<16>(r.destination_hash);
    if (via) return integer(request::DropAllVia{*via});
    return integer(std::nullopt);
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DropPathTable) { return integer(request::DropPathTable{}); }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DropRecentAnnounces) {
    return integer(request::DropRecentAnnounces{});
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DropAnnounceQueues) {
    return done(request::DropAnnounceQueues{});
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::BlackholeIdentity r) {
    auto identity = base::to_array<16>(r.identity_hash);
    if (!identity) return done(std::nullopt);
    // The client gives an end time and the transport takes a duration, so the clock is read here
    // to convert it.
    request::BlackholeIdentity out{*identity, ttl_from_until(r.until, time_.clock->now_timestamp())};
    // Must come before the next line, which moves the text out of `r.reason`. The client's own
    // wording is kept as the label beside the parsed reason.
    if (r.reason) out.reason = transport::parse_blackhole_reason(*r.reason);
    out.reason_label = std::move(r.reason);
    return done(std::move(out));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::UnblackholeIdentity r) {
    auto identity = base::to_array<16>(r.identity_hash);
    if (identity) return done(request::UnblackholeIdentity{*identity});
    return done(std::nullopt);
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DestinationUsed r) {
    return flag<request::UseDestination>(std::move(r.destination_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DestinationRetain r) {
    return flag<request::RetainDestination>(std::move(r.destination_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::IdentityRetain r) {
    return flag<request::RetainIdentity>(std::move(r.identity_hash));
  }
  asio::awaitable<RpcDictAnswer> answer(dict_request::DestinationUnretain r) {
    return flag<request::UnretainDestination>(std::move(r.destination_hash));
  }

 private:
  // The reply when it is of case `Reply`.
  template <typename Reply>
  asio::awaitable<std::optional<Reply>> ask(transport::RpcRequest request) {
    // The inbox handle is passed by value, so the dispatcher keeps its own for further questions.
    auto reply = co_await ask_transport_actor(std::move(request), inbox_, *time_.timers);
    if (!reply) co_return std::nullopt;
    auto* wanted = std::get_if<Reply>(&*reply);
    // A reply of an unexpected case is treated like no reply.
    if (wanted == nullptr) co_return std::nullopt;
    co_return std::move(*wanted);
  }

  template <typename Request, size_t N>
  asio::awaitable<RpcDictAnswer> optional_float(base::ByteVec hash) {
    auto exact = base::to_array<N>(hash);
    if (!exact) co_return dict_answer::OptionalFloat{};
    auto reply = co_await ask<response::FloatResult>(Request{*exact});
    // Empty in two cases: the transport did not answer, or it answered that it has no value.
    co_return dict_answer::OptionalFloat{reply ? reply->value : std::nullopt};
  }

  template <typename Request>
  asio::awaitable<RpcDictAnswer> flag(base::ByteVec hash) {
    auto exact = base::to_array<16>(hash);
    if (!exact) co_return dict_answer::Flag{false};
    auto reply = co_await ask<response::BoolResult>(Request{*exact});
    // False also stands for a missing reply, not just for a "no" from the transport.
    co_return dict_answer::Flag{reply && reply->value};
  }

  // Nothing to ask when the hash was short.
  asio::awaitable<RpcDictAnswer> integer(std::optional<transport::RpcRequest> request) {
    if (!request) co_return dict_answer::Integer{0};
    auto reply = co_await ask<response::IntResult>(std::move(*request));
    // 0 likewise covers both a count of zero and a missing reply.
    co_return dict_answer::Integer{reply ? reply->value : 0};
  }

  // The reply is awaited (or its time runs out) but not examined.
  asio::awaitable<RpcDictAnswer> done(std::optional<transport::RpcRequest> request) {
    if (request) (void)co_await ask_transport_actor(std::move(*request), inbox_, *time_.timers);
    co_return dict_answer::Done{};
  }

  transport::TransportInbox inbox_;
  DispatchTime time_;
};

// Asks for a path and then waits to hear whether one was found. The two sends share one deadline;
// the wait for the path starts after both are queued and has its own length. The whole call can
// thus last up to kAskTransportLimit plus the clamped timeout.
asio::awaitable<RpcDictAnswer> RpcDispatcher::answer(dict_request::RequestPath r) {
  auto dest = base::to_array<16>(r.destination_hash);
  if (!dest) co_return dict_answer::Flag{false};
  base::TimerSource& timers = *time_.timers;
  const base::MonoDuration wait = rpc_path_wait(r.timeout);
  // Both commands share the bound of one transport question.
  const base::MonoInstant send_deadline = timers.now() + kAskTransportLimit;
  TransportCommand request_path = transport::cmd::RequestPath{*dest};
  // If the request cannot be queued there is nothing to wait for, so the second command is not
  // sent.
  if (!co_await rpc_send_until(inbox_, std::move(request_path), send_deadline, timers))
    co_return dict_answer::Flag{false};
  // The sending half travels inside AwaitPath to the transport; the receiving half stays here for
  // the wait.
  auto [found_tx, found_rx] = base::oneshot<bool>();
  TransportCommand await_path = transport::cmd::AwaitPath{*dest, std::move(found_tx)};
  if (!co_await rpc_send_until(inbox_, std::move(await_path), send_deadline, timers))
    co_return dict_answer::Flag{false};
  auto found = co_await found_rx.recv_for(wait, timers);
  // True needs both a result in time and a result that says the path was found.
  co_return dict_answer::Flag{found && *found};
}

}  // namespace

asio::awaitable<RpcDictAnswer> dispatch_dict_request(RpcDictRequest request, transport::TransportInbox inbox,
                                                     DispatchTime time) {
  // Lives in this coroutine's frame because the handlers use it through `this`; it has to last
  // until the await below has finished.
  RpcDispatcher dispatcher(std::move(inbox), time);
  // Overload resolution picks the handler for each case, so a new request case needs a matching
  // `answer` or this line does not compile. The call just creates the awaitable; the work begins
  // when it is awaited.
  auto answering = std::visit([&dispatcher](auto& r) { return dispatcher.answer(std::move(r)); }, request);
  co_return co_await std::move(answering);
}

asio::awaitable<std::optional<transport::RpcResponse>> ask_transport_actor(transport::RpcRequest request,
                                                                          transport::TransportInbox inbox,
                                                                          base::TimerSource& timers) {
  // One deadline for the whole question, queueing and reply together.
  const base::MonoInstant deadline = timers.now() + kAskTransportLimit;
  auto [reply_tx, reply_rx] = base::oneshot<transport::RpcResponse>();
  TransportCommand command = transport::cmd::Rpc{std::move(request), std::move(reply_tx)};
  if (!co_await rpc_send_until(inbox, std::move(command), deadline, timers)) co_return std::nullopt;
  // What queueing used up is taken off here: if it took 1 s, the reply has the limit less 1 s.
  auto reply = co_await reply_rx.recv_for(deadline - timers.now(), timers);
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

// Turns an end time into a remaining duration. Until 1060 at time 1000 gives 60; until 990 gives
// -10, which is raised to 0.001, so an end time in the past becomes a very short ttl and never
// zero or a negative one. No end time gives no ttl.
std::optional<double> ttl_from_until(std::optional<double> until, double now) {
  constexpr double kShortestTtl = 0.001;
  if (!until) return std::nullopt;
  // A clock before the epoch counts as 0, so it cannot lengthen the ttl.
  const double ttl = *until - std::max(now, 0.0);
  // NaN is tested by name because `ttl < kShortestTtl` is false for it.
  if (std::isnan(ttl) || ttl < kShortestTtl) return kShortestTtl;
  return ttl;
}

}  // namespace rns::runtime
