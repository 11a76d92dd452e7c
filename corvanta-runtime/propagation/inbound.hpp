#pragma once
// The hosted propagation node's inbound side: transfers deposited over links to
// "lxmf.propagation" (a link packet or a resource each) are checked and their entries stored.
//
//   base::spawn(ex, process_inbound_propagation(shutdown, kPropagationTransferLimit,
//                                               std::move(data_rx), std::move(resource_rx), state, node));

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace lxmf {
struct SharedPropagationNode;
}

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr uint64_t kPropagationTransferLimit = 268'435'456;
inline constexpr size_t kMinPropagationEntrySize = 145;
inline constexpr uint64_t kMaxPropagationEntries = kPropagationTransferLimit / kMinPropagationEntrySize;
inline constexpr size_t kPropagationTransferDepth = 1024;
// Both channels from the link manager hold at most this many transfers.
inline constexpr size_t kPropagationChannelCapacity = 64;

// The entries of a transfer ([timestamp, [entry, ...]]), as views into `data`; nothing when
// the transfer is over `size_limit` or not exactly of that shape.
std::optional<std::vector<base::ByteSpan>> decode_propagation_transfer(base::ByteSpan data, uint64_t size_limit);

// Entries of one transfer whose stamps may fail before the rest of it is skipped.
inline constexpr uint64_t kMaxRejectedStampsPerTransfer = 16;

struct TransferCounts {
  uint64_t accepted = 0;
  uint64_t rejected = 0;
  uint64_t dropped = 0;  // repeats, a full store, an ignored destination
  uint64_t skipped = 0;  // not looked at: too many stamps of the transfer failed
  friend bool operator==(const TransferCounts&, const TransferCounts&) = default;
};

// Stores each entry, taking the node lock per entry and leaving it during the entry's stamp
// workblock, so that requests and the tick are never held behind a transfer. Blocking: every new
// entry costs a workblock; after kMaxRejectedStampsPerTransfer failed stamps the rest is skipped.
TransferCounts store_propagation_entries(lxmf::SharedPropagationNode& node, const std::vector<base::ByteSpan>& entries);

// One transfer, start to end, on the blocking pool; nothing at all while hosting is off.
// `proof` fires once the transfer's entries went through the store; a transfer that does not
// decode is never proven.
asio::awaitable<void> handle_propagation_transfer(base::ByteVec data, uint64_t size_limit,
                                                  std::shared_ptr<RuntimeState> state,
                                                  std::shared_ptr<lxmf::SharedPropagationNode> node,
                                                  rns::link_service::ProofTicket proof = {});

// Until the signal fires or either channel loses its senders; one transfer at a time.
asio::awaitable<void> process_inbound_propagation(base::ShutdownSignal shutdown, uint64_t size_limit,
                                                  base::Receiver<rns::link_service::ReceivedLinkData> link_data,
                                                  base::Receiver<rns::link_service::ReceivedResource> resources,
                                                  std::shared_ptr<RuntimeState> state,
                                                  std::shared_ptr<lxmf::SharedPropagationNode> node);

}  // namespace corvanta::runtime
