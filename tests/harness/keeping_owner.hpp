#pragma once
// The owner of what a link manager hands over (link data, resources) as a test plays it: it
// keeps each item at once, firing the item's proof ticket as the messenger fires it once the
// item is stored.
//
//   for (auto& item : take_kept(link_data.second)) ...            // drained and kept now
//   base::spawn(ex, keep_and_pass_on(std::move(arrived_rx), link_data.first, shutdown), "owner");

#include <asio/awaitable.hpp>

#include <utility>
#include <variant>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/sync/select.hpp"
#include "base/sync/shutdown.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {

// Everything queued on `rx` now, each kept.
template <typename T>
std::vector<T> take_kept(base::Receiver<T>& rx) {
  std::vector<T> out = take_queued(rx);
  for (T& value : out) value.proof.fire();
  return out;
}

// Keeps each item as it arrives and passes it on to `kept`, where the test reads it, until
// `shutdown` fires or the arriving side closes. Run it on a strand or a one-thread context.
template <typename T>
asio::awaitable<void> keep_and_pass_on(base::Receiver<T> arrived, base::Sender<T> kept, base::ShutdownSignal shutdown) {
  for (;;) {
    auto next = co_await base::select(base::on_shutdown(shutdown), base::recv_from(arrived));
    auto* item = std::get_if<1>(&next);
    if (!item || !*item) co_return;
    (*item)->proof.fire();
    (void)kept.try_send(std::move(**item));
  }
}

}  // namespace rns::harness
