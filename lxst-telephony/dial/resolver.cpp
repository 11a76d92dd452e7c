/*
 * Turns a callee's identity hash into a DialPeer by questioning the transport, and sends the
 * outcome, peer or error, to the results channel. rs_resolve sets the order: listen for announces,
 * find the public key, stop listening, wait for a path, then read the hop count from the path
 * table. Each step returns a Found value, and the first error ends the lookup and becomes the
 * result. The announce wait and the path wait each get the full discovery_timeout, so with 10
 * seconds an announce after 9 can still be followed by a path wait of 10.
 */
#include "lxst-telephony/dial/resolver.hpp"

#include <optional>
#include <utility>

#include "base/sync/oneshot.hpp"
#include "base/sync/select.hpp"
#include "lxst-core/telephony_state.hpp"

namespace lxst::telephony {

namespace {

namespace rs_cmd = rns::transport::cmd;
namespace rpc_request = rns::transport::request;
namespace rpc_response = rns::transport::response;
using RsErrorKind = TelephonyError::Kind;
// Either the value or the TelephonyError that ends the lookup; Found<void> marks a step with
// nothing to hand on.
template <typename T>
using Found = std::expected<T, TelephonyError>;

constexpr std::string_view kTelephonyAspect = "lxst.telephony";

// Success means only that the transport's inbox took the command; a command with an answer brings
// its own reply channel.
asio::awaitable<Found<void>> rs_send(const rns::transport::TransportInbox& transport, rns::transport::TransportCommand command) {
  auto sent = co_await transport.send(std::move(command));
  if (!sent) co_return std::unexpected(TelephonyError::of(RsErrorKind::TransportClosed));
  co_return Found<void>{};
}

// Asks the transport one question and waits for its answer, of kind R.
template <typename R>
asio::awaitable<Found<R>> rs_query(const rns::transport::TransportInbox& transport, rns::transport::RpcRequest request) {
  // The sending half travels inside the command. If it is dropped unanswered, the wait ends with
  // QueryChannelClosed; an answer of another kind than R gives UnexpectedQueryResponse. The wait
  // has no time limit of its own.
  auto [reply_tx, reply_rx] = base::oneshot<rns::transport::RpcResponse>();
  rns::transport::TransportCommand query = rs_cmd::Rpc{std::move(request), std::move(reply_tx)};
  auto sent = co_await rs_send(transport, std::move(query));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(TelephonyError::of(RsErrorKind::QueryChannelClosed));
  auto* answer = std::get_if<R>(&*reply);
  if (answer == nullptr) co_return std::unexpected(TelephonyError::of(RsErrorKind::UnexpectedQueryResponse));
  co_return std::move(*answer);
}

// Joins the key and hop count found with both hashes of the callee: the identity that was dialled
// and the telephony destination derived from it.
DialPeer rs_peer(const std::array<uint8_t, 64>& public_key, const ResolverInput& input, const base::Hash16& destination,
                 uint8_t hops) {
  return DialPeer{public_key, input.identity_hash, destination, hops};
}

// An announce for the destination that carries a key, received while waiting.
asio::awaitable<Found<DialPeer>> rs_wait_for_announce(const ResolverInput& input, const base::Hash16& destination,
                                                      base::Receiver<rns::transport::ReceivedAnnounce>& announces,
                                                      base::TimerSource& timers) {
  // Fixed once before the loop, so announces from other destinations can't prolong the wait.
  const base::MonoInstant deadline = timers.now() + input.discovery_timeout;
  for (;;) {
    // Index 0 is an announce or the closed channel, index 1 the deadline. Both the deadline and a
    // closed channel end as AnnounceTimeout.
    auto next = co_await base::select(base::recv_from(announces), base::at_deadline(timers, deadline));
    if (next.index() == 1) break;
    auto& announce = std::get<0>(next);
    if (!announce) break;  // the transport dropped the handler
    if (announce->destination_hash != destination) continue;
    co_return rs_peer(announce->public_key, input, destination, announce->hops);
  }
  co_return std::unexpected(TelephonyError::of(RsErrorKind::AnnounceTimeout));
}

asio::awaitable<Found<DialPeer>> rs_find_peer(const ResolverInput& input, const base::Hash16& destination,
                                              base::Receiver<rns::transport::ReceivedAnnounce>& announces,
                                              base::TimerSource& timers) {
  rns::transport::RpcRequest recent_query = rpc_request::GetRecentAnnounces{};
  auto recent = co_await rs_query<rpc_response::Announces>(input.transport, std::move(recent_query));
  if (!recent) co_return std::unexpected(std::move(recent.error()));
  for (const auto& row : recent->rows) {
    // A row without a public key is no use, since the link needs the key; the search goes on to
    // later rows and, failing those, to a fresh announce.
    if (row.dest_hash != destination || !row.public_key) continue;
    // The key is known here, so a path is requested but no announce awaited; rs_await_path does
    // the waiting later.
    rns::transport::TransportCommand request_path = rs_cmd::RequestPath{destination};
    auto asked = co_await rs_send(input.transport, std::move(request_path));
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    co_return rs_peer(*row.public_key, input, destination, row.hops);
  }
  // No usable key is at hand. The transport must confirm the drop before the new path request is
  // sent, so the two can't change places, and the key then has to come from an announce.
  rns::transport::RpcRequest drop_query = rpc_request::DropPath{destination};
  auto dropped = co_await rs_query<rpc_response::Ok>(input.transport, std::move(drop_query));
  if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  rns::transport::TransportCommand request_path = rs_cmd::RequestPath{destination};
  auto asked = co_await rs_send(input.transport, std::move(request_path));
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  co_return co_await rs_wait_for_announce(input, destination, announces, timers);
}

asio::awaitable<Found<void>> rs_await_path(const ResolverInput& input, const base::Hash16& destination,
                                           base::TimerSource& timers) {
  auto [reply_tx, reply_rx] = base::oneshot<bool>();
  rns::transport::TransportCommand await_path = rs_cmd::AwaitPath{destination, std::move(reply_tx)};
  auto sent = co_await rs_send(input.transport, std::move(await_path));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await reply_rx.recv_for(input.discovery_timeout, timers);
  // Two cases share this error: no reply within the timeout, and a reply of false.
  if (!reply || !*reply) co_return std::unexpected(TelephonyError::of(RsErrorKind::PathTimeout));
  co_return Found<void>{};
}

asio::awaitable<Found<DialPeer>> rs_resolve(const ResolverInput& input, base::TimerSource& timers) {
  const base::Hash16 destination = telephony_destination_hash(input.identity_hash);
  auto [announce_tx, announce_rx] = base::channel<rns::transport::ReceivedAnnounce>(kResolverAnnounceCapacity);
  // Registered before any question is asked, so an announce that arrives during the queries waits
  // in the channel and is found by rs_wait_for_announce.
  rns::transport::TransportCommand register_handler =
      rs_cmd::RegisterAnnounceHandler{std::string(kTelephonyAspect), std::move(announce_tx), true};
  auto registered = co_await rs_send(input.transport, std::move(register_handler));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  // The result is checked only after the handler has been deregistered, so a failed search removes
  // it too.
  auto peer = co_await rs_find_peer(input, destination, announce_rx, timers);
  (void)input.transport.try_send(rs_cmd::DeregisterAnnounceHandler{std::string(kTelephonyAspect)});
  if (!peer) co_return peer;
  auto path = co_await rs_await_path(input, destination, timers);
  if (!path) co_return std::unexpected(std::move(path.error()));
  rns::transport::RpcRequest table_query = rpc_request::GetPathTable{};
  auto table = co_await rs_query<rpc_response::PathTable>(input.transport, std::move(table_query));
  if (!table) co_return std::unexpected(std::move(table.error()));
  // The path table overrides the hop count from the announce: 3 there and 5 in the matching row
  // gives 5. Without a matching row the earlier count stays.
  for (const auto& row : table->rows) {
    if (row.hash == destination) peer->hops = row.hops;
  }
  co_return peer;
}

}  // namespace

// Takes the input by value, so the references passed down stay valid across every suspension. The
// identity hash and profile go back unchanged with the result, because handle_dial_result matches
// them against the pending dial.
asio::awaitable<void> run_call_resolver(ResolverInput input, base::TimerSource& timers) {
  auto peer = co_await rs_resolve(input, timers);
  DialResult result{std::move(peer), input.identity_hash, input.profile};
  (void)co_await input.results.send(std::move(result));
}

}  // namespace lxst::telephony
