/*
 * Answers each request through a oneshot receiver. Bytes the handler already holds are sent before
 * the receiver is returned, while a delivery plan goes to a detached coroutine that reads the
 * files on the pool and sends afterwards. Both routes send a RequestReply, left at its default
 * value when there are no bytes to give.
 */
#include "lxmf-core/propagation/node_responder.hpp"

#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"

namespace lxmf {
namespace {

using rns::link_service::RequestReply;

// The plan and sender are taken by value so that the coroutine frame owns them after the responder
// has returned.
asio::awaitable<void> pn_read_later(GetDeliveryPlan plan, base::BlockingPool* pool,
                                    base::OneshotSender<RequestReply> reply) {
  auto read = [plan = std::move(plan)] { return read_get_delivery_plan(plan); };
  auto bytes = co_await base::run_blocking(*pool, std::move(read));
  RequestReply out;
  if (bytes) {
    out.reply = RequestReply::Packet{std::move(*bytes)};
  } else {
    // A failed read still falls through to the send, so the requester's receiver gets a reply
    // instead of waiting on.
    BASE_LOG(warn, kPropagationNodeTarget, "failed to read the messages a download asked for",
             {"error", bytes.error()});
  }
  (void)reply.send(std::move(out));
}

}  // namespace

rns::link_service::DeferredRequestResponder propagation_responder(PropagationRequestHandler handler,
                                                                  asio::any_io_executor executor,
                                                                  base::BlockingPool& pool) {
  return [handler = std::move(handler), executor = std::move(executor), pool = &pool](
             const base::Hash16& link_id, const base::Hash16& path_hash, base::ByteSpan data) {
    auto [reply_tx, reply_rx] = base::oneshot<RequestReply>();
    std::optional<GetRequestResult> answer = handler.answer_propagation_request(link_id, path_hash, data);
    if (auto* plan = answer ? std::get_if<GetDeliveryPlan>(&*answer) : nullptr) {
      asio::co_spawn(executor, pn_read_later(std::move(*plan), pool, std::move(reply_tx)), asio::detached);
      // A structured binding is not moved implicitly on return, hence the explicit move.
      return std::move(reply_rx);
    }
    RequestReply out;
    if (answer) out.reply = RequestReply::Packet{std::get<base::ByteVec>(std::move(*answer))};
    (void)reply_tx.send(std::move(out));
    return std::move(reply_rx);
  };
}

}  // namespace lxmf
