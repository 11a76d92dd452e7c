#pragma once
// Wakes the LXMF tick when something arrives for it: items go from the channel their producer
// fills (the transport, a link manager) into the one the tick drains, and each batch moved
// notifies the tick, which would otherwise see them only at its next period.
//
//   auto [wire_tx, wire_rx] = base::channel<T>(n);
//   auto [tick_tx, tick_rx] = base::channel<T>(n);
//   base::spawn(ex, relay_and_wake(std::move(wire_rx), std::move(tick_tx), state->tick_wakeup, shutdown));

#include <asio/awaitable.hpp>

#include <cstddef>
#include <utility>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/sync/notify.hpp"
#include "base/sync/select.hpp"
#include "base/sync/shutdown.hpp"

namespace corvanta::runtime {

// Items taken from the producer's channel per wake-up, at most.
inline constexpr size_t kRelayBatch = 64;

// Until the signal fires or either channel closes; order is kept, and a full tick channel holds
// the relay back rather than losing what arrived.
template <typename T>
asio::awaitable<void> relay_and_wake(base::Receiver<T> from, base::Sender<T> to, base::Notify wake,
                                     base::ShutdownSignal shutdown) {
  std::vector<T> batch;
  batch.reserve(kRelayBatch);
  for (;;) {
    auto next = co_await base::select(base::recv_from(from), base::on_shutdown(shutdown));
    if (next.index() == 1) co_return;
    auto& first = std::get<0>(next);
    if (!first) co_return;
    batch.clear();
    batch.push_back(std::move(*first));
    from.try_recv_many(batch, kRelayBatch - 1);
    to.try_send_many(batch);
    wake.notify_one();
    if (batch.empty()) continue;
    // The tick drains its channel as it wakes: the rest follows once there is room.
    auto sent = co_await to.send_many(batch);
    wake.notify_one();
    if (!sent) co_return;
  }
}

}  // namespace corvanta::runtime
