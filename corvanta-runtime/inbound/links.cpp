/*
 * Takes whole LXMF messages from two link channels and runs each through the same path: ask about
 * the sender, decode, hand over to the inbound handler. The loop awaits each message to its end
 * before receiving the next, so a slow one leaves later ones waiting in their channels. A message
 * that does not decode is logged and dropped, and the loop carries on.
 */
#include "corvanta-runtime/inbound/links.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "corvanta-runtime/inbound/decode.hpp"
#include "corvanta-runtime/inbound/handler.hpp"
#include "corvanta-runtime/log_targets.hpp"

namespace corvanta::runtime {

asio::awaitable<void> dispatch_inbound_lxmf(base::ByteVec bytes, InboundSource source,
                                            std::shared_ptr<RuntimeState> state) {
  // Taken before bytes is moved into the decoder, because the failure log still needs the length.
  const size_t length = bytes.size();
  // The transport answers while the message is verified.
  auto asked = co_await ask_about_sender(state, packed_sender(bytes));
  auto decoded = co_await decode_inbound_off_runtime(state, std::move(bytes));
  if (!decoded) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound LXMF unpack failed", {"error", decoded.error()},
             {"data_len", length}, {"source", inbound_source_label(source)});
    co_return;
  }
  co_await handle_inbound_lxmf(std::move(*decoded), std::move(source), std::move(state), std::move(asked));
}

asio::awaitable<void> run_inbound_lxmf_loop(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown,
                                            base::Receiver<rns::link_service::ReceivedLinkData> link_data,
                                            base::Receiver<rns::link_service::ReceivedResource> link_resources) {
  for (;;) {
    auto next = co_await base::select(base::on_shutdown(shutdown), base::recv_from(link_data),
                                      base::recv_from(link_resources));
    base::ByteVec data;
    base::Hash16 link_id{};
    rns::link_service::ProofTicket proof;
    // Indexes follow the argument order of select: 1 is a link packet, 2 a resource, and 0,
    // shutdown, falls to the else. An empty item means that channel has closed.
    if (auto* item = std::get_if<1>(&next)) {
      if (!*item) co_return;
      data = std::move((*item)->data);
      link_id = (*item)->link_id;
      proof = std::move((*item)->proof);
    } else if (auto* item = std::get_if<2>(&next)) {
      if (!*item) co_return;
      data = std::move((*item)->data);
      link_id = (*item)->link_id;
      proof = std::move((*item)->proof);
    } else {
      co_return;
    }
    // The proof goes out once the message is kept: a message that does not unpack is never proven.
    InboundSource source = InboundLink{link_id, std::move(proof)};
    // state is copied rather than moved, since the next turn uses it again.
    co_await dispatch_inbound_lxmf(std::move(data), std::move(source), state);
  }
}

}  // namespace corvanta::runtime
