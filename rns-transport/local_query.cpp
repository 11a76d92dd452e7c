/*
 * Wraps one request in a command that carries a oneshot reply sender, puts it in the transport
 * actor's inbox and awaits the reply. Both waits share one budget, kTransportQueryLimit: time
 * spent on the send is taken off the wait for the answer. Callers see a failure only as an empty
 * optional; the warnings tell a closed inbox from a slow or absent reply.
 */
#include "rns-transport/local_query.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"

namespace rns::transport {

namespace {

constexpr std::string_view kQueryTarget = "rns_runtime::reticulum";

uint64_t whole_ms(base::MonoDuration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

asio::awaitable<std::optional<transport::RpcResponse>> query_local_transport(
    transport::TransportInbox inbox, transport::RpcRequest request, std::shared_ptr<const base::Clock> clock,
    base::TimerSource& timers) {
  // Read the name now: the request is moved into the command below, and the warnings need it
  // later.
  const std::string query = "RpcRequest " + std::string(transport::rpc_request_name(request));
  const base::MonoInstant start = clock->now_mono();
  auto [reply_tx, reply_rx] = base::oneshot<transport::RpcResponse>();
  transport::TransportCommand command = transport::cmd::Rpc{std::move(request), std::move(reply_tx)};
  // Room is usually there: only a full inbox pays for the timed wait. A stalled actor must not
  // hold the asker forever, so that wait counts against the limit.
  auto offered = inbox.try_send(std::move(command));
  std::variant<std::expected<void, base::SendError<transport::TransportCommand>>, std::monostate> sent;
  if (offered || offered.error().is_closed()) {
    sent = std::move(offered);
  } else {
    using namespace asio::experimental::awaitable_operators;
    // A refused try_send hands the command back inside its error, so it is moved on from there
    // instead of being built again.
    auto sending = inbox.send(std::move(offered.error().value));
    auto room_limit = timers.sleep_for(kTransportQueryLimit);
    // Whichever finishes first cancels the other: index 0 then holds the send's result, index 1
    // means the limit passed.
    auto first = std::move(sending) || std::move(room_limit);
    sent = co_await std::move(first);
  }
  const base::MonoDuration send_time = clock->now_mono() - start;
  if (sent.index() == 1) {
    BASE_LOG(warn, kQueryTarget, "transport query slow or failed", {"query", query}, {"send_ms", whole_ms(send_time)},
             {"total_ms", whole_ms(send_time)}, {"timed_out", true});
    co_return std::nullopt;
  }
  if (!std::get<0>(sent)) {
    BASE_LOG(warn, kQueryTarget, "transport query channel closed", {"query", query});
    co_return std::nullopt;
  }
  // A send that took 2 s leaves 3 s for the reply; the floor of zero keeps the wait from becoming
  // negative.
  const base::MonoDuration left = send_time < kTransportQueryLimit ? kTransportQueryLimit - send_time
                                                                   : base::MonoDuration::zero();
  auto reply = co_await reply_rx.recv_for(left, timers);
  const base::MonoDuration total = clock->now_mono() - start;
  // An answer after exactly 1 s returns unlogged; a later one is logged and still returned.
  if (reply && total <= std::chrono::seconds(1)) co_return std::move(*reply);
  BASE_LOG(warn, kQueryTarget, "transport query slow or failed", {"query", query}, {"send_ms", whole_ms(send_time)},
           {"total_ms", whole_ms(total)}, {"timed_out", !reply});
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

}  // namespace rns::transport
