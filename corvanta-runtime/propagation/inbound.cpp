/*
 * Takes propagation transfers off two channels and carries each to its end before taking the next.
 * process_inbound_propagation reduces either kind of item to bytes and a proof ticket, then awaits
 * handle_propagation_transfer, which moves the decoding and storing to the blocking pool. There
 * the decoder accepts or refuses the transfer as a whole, and store_propagation_entries judges the
 * entries one by one. Decoded entries are views into the transfer's bytes, so whoever owns those
 * bytes must outlive them. The node is shared, and this code touches its contents under its mutex.
 */
#include "corvanta-runtime/propagation/inbound.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/sync/select.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"

namespace corvanta::runtime {
namespace {

using Kind = base::MsgpackItem::Kind;

// Integers of either sign and both float widths pass, so a timestamp may be 0 or a float64. Its
// value is not used.
bool is_number(Kind kind) {
  return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float32 || kind == Kind::Float64;
}

}  // namespace

std::optional<std::vector<base::ByteSpan>> decode_propagation_transfer(base::ByteSpan data, uint64_t size_limit) {
  if (data.size() > size_limit) return std::nullopt;
  // The whole value's shape first: depth and every declared count against the bytes present.
  if (!base::msgpack_value_length(data, kPropagationTransferDepth)) return std::nullopt;
  // The reader hands out array heads and their elements as one flat sequence, so the next() calls
  // have to follow the order on the wire.
  base::MsgpackReader reader(data);
  auto outer = reader.next();
  if (!outer || outer->kind != Kind::Array || outer->count != 2) return std::nullopt;
  auto timestamp = reader.next();
  if (!timestamp || !is_number(timestamp->kind)) return std::nullopt;
  auto list = reader.next();
  // The cap is 268435456 / 145 = 1851279 entries.
  if (!list || list->kind != Kind::Array || list->count > kMaxPropagationEntries) return std::nullopt;
  std::vector<base::ByteSpan> entries;
  for (uint64_t i = 0; i < list->count; ++i) {
    auto entry = reader.next();
    // One entry of the wrong kind or under 145 bytes refuses the transfer, at a point where
    // nothing of it has been stored.
    if (!entry || entry->kind != Kind::Binary || entry->body.size() < kMinPropagationEntrySize) return std::nullopt;
    entries.push_back(entry->body);
  }
  return entries;
}

TransferCounts store_propagation_entries(lxmf::SharedPropagationNode& node,
                                         const std::vector<base::ByteSpan>& entries) {
  TransferCounts counts;
  for (const auto& entry : entries) {
    if (counts.rejected >= kMaxRejectedStampsPerTransfer) {
      // Every stamp costs this node a workblock and the sender only bytes: a transfer that
      // keeps failing is not worth the rest of its entries.
      counts.skipped = entries.size() - counts.accepted - counts.rejected - counts.dropped;
      break;
    }
    const base::Hash32 transient_id = lxmf::propagation_transient_id(entry);
    std::optional<lxmf::StoreResult> result;
    {
      std::lock_guard lock(node.mutex);
      // An empty result means that the entry can be settled only by its stamp; a filled one spares
      // the workblock.
      result = lxmf::precheck_propagated_message(node.node, entry, transient_id);
    }
    if (!result) {
      // The workblock runs without the lock, which requests and the tick need.
      const uint8_t value = lxmf::propagation_stamp_value(entry, transient_id);
      std::lock_guard lock(node.mutex);
      // Other holders of the lock may have changed the node since the precheck, so the result that
      // counts is the one given here.
      result = lxmf::store_stamped_message(node.node, entry, transient_id, value);
    }
    switch (*result) {
      case lxmf::StoreResult::Accepted: ++counts.accepted; break;
      case lxmf::StoreResult::Rejected: ++counts.rejected; break;
      case lxmf::StoreResult::Dropped: ++counts.dropped; break;
    }
  }
  return counts;
}

asio::awaitable<void> handle_propagation_transfer(base::ByteVec data, uint64_t size_limit,
                                                  std::shared_ptr<RuntimeState> state,
                                                  std::shared_ptr<lxmf::SharedPropagationNode> node,
                                                  rns::link_service::ProofTicket proof) {
  // Checked before anything of the transfer is read: while not hosting, a peer's bytes cost nothing.
  if (!state->propagation_hosting_enabled.load(std::memory_order_relaxed)) co_return;
  // The job owns the bytes and shares ownership of state and node, which keeps the views and both
  // objects valid while it runs.
  auto work = [data = std::move(data), size_limit, state, node] {
    auto entries = decode_propagation_transfer(data, size_limit);
    if (!entries) {
      BASE_LOG(warn, kRuntimeLogTarget, "failed to unpack inbound propagation wrapper");
      return false;
    }
    {
      // The announced cost may have changed since the node was made; deposits pay the current one.
      std::lock_guard lock(node->mutex);
      node->node.config.stamp_cost = state->propagation_stamp_cost.load(std::memory_order_relaxed);
    }
    const TransferCounts counts = store_propagation_entries(*node, *entries);
    BASE_LOG(debug, kRuntimeLogTarget, "processed inbound propagation transfer", {"accepted", counts.accepted},
             {"rejected", counts.rejected});
    if (counts.skipped > 0) {
      BASE_LOG(warn, kRuntimeLogTarget, "inbound propagation transfer stopped after rejected stamps",
               {"rejected", counts.rejected}, {"skipped", counts.skipped});
    }
    // True whatever the counts say; false is kept for a transfer that does not decode.
    return true;
  };
  // There are two layers of failure: an empty result means the job itself failed, and a false
  // inside it means the transfer did not decode. Neither fires the proof.
  auto done = co_await base::run_blocking(state->blocking, std::move(work));
  if (!done) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound propagation transfer failed", {"error", done.error()});
    co_return;
  }
  // Every entry is in the store's files now (or was refused on its merits): the depositor may
  // take the transfer as delivered.
  if (*done) proof.fire();
}

asio::awaitable<void> process_inbound_propagation(base::ShutdownSignal shutdown, uint64_t size_limit,
                                                  base::Receiver<rns::link_service::ReceivedLinkData> link_data,
                                                  base::Receiver<rns::link_service::ReceivedResource> resources,
                                                  std::shared_ptr<RuntimeState> state,
                                                  std::shared_ptr<lxmf::SharedPropagationNode> node) {
  for (;;) {
    // The index in the result follows the argument order: 0 is the shutdown, 1 a link packet, 2 a
    // resource.
    auto next = co_await base::select(base::on_shutdown(shutdown), base::recv_from(link_data),
                                      base::recv_from(resources));
    base::ByteVec data;
    rns::link_service::ProofTicket proof;
    if (auto* item = std::get_if<1>(&next)) {
      if (!*item) co_return;
      data = std::move((*item)->data);
      proof = std::move((*item)->proof);
    } else if (auto* item = std::get_if<2>(&next)) {
      if (!*item) co_return;
      data = std::move((*item)->data);
      proof = std::move((*item)->proof);
    } else {
      co_return;
    }
    // Awaited rather than spawned, so later transfers wait in their channels until this one is
    // through.
    co_await handle_propagation_transfer(std::move(data), size_limit, state, node, std::move(proof));
  }
}

}  // namespace corvanta::runtime
