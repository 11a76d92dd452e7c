/*
 * Decides which link gives way when a request meets a full manager, and caps the hop count a
 * request claims by the transport's path table. The cap works across requests: refresh_path_view
 * queues a question without waiting for it, and a later bounded_request_hops takes the answer.
 * Both go through manager.path_view, which keeps its last table until a new one replaces it.
 */
#include "rns-link-service/link_manager/admission.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service {
namespace {

using link::LinkState;

// The link that leaves for a newcomer, if any may.
std::optional<Hash16> lm_link_to_evict(const LinkManager& manager, bool handshakes_only) {
  const LinkEntry* oldest_handshake = nullptr;
  const LinkEntry* idlest = nullptr;
  // The candidates point into manager.links, so the map must not change before the chosen id is
  // copied out.
  for (const auto& [link_id, entry] : manager.links) {
    const link::Link& link = entry.link;
    if (link.state == LinkState::Handshake) {
      if (!oldest_handshake || link.request_time < oldest_handshake->link.request_time) oldest_handshake = &entry;
    } else if (!link.identified && (!idlest || link.last_inbound < idlest->link.last_inbound)) {
      idlest = &entry;
    }
  }
  if (oldest_handshake) return oldest_handshake->link.link_id;
  if (idlest && !handshakes_only) return idlest->link.link_id;
  return std::nullopt;
}

size_t lm_handshake_count(const LinkManager& manager) {
  return static_cast<size_t>(std::ranges::count_if(
      manager.links, [](const auto& item) { return item.second.link.state == LinkState::Handshake; }));
}

// Takes the transport's answer when it has come.
void lm_collect_path_view(LinkManager& manager) {
  PathHopsView& view = manager.path_view;
  if (!view.pending) return;
  auto answer = view.pending->try_recv();
  // Empty means the answer is still on its way, so the question stays open. A failed channel or
  // another response type ends the question and leaves the old table in use.
  if (!answer && answer.error().is_empty()) return;
  view.pending.reset();
  if (!answer) return;
  auto* table = std::get_if<transport::response::PathTable>(&*answer);
  if (!table) return;
  const double now = manager.clock->now_timestamp();
  std::unordered_map<uint64_t, uint8_t> furthest;
  for (const transport::PathTableRpcEntry& row : table->rows) {
    if (row.expires <= now) continue;
    // A new interface starts at 0: live rows of 3 and 5 hops give 5, and an expired row of 100
    // counts for nothing.
    uint8_t& hops = furthest[row.interface_id];
    hops = std::max(hops, row.hops);
  }
  view.furthest_by_interface = std::move(furthest);
}

}  // namespace

bool make_room_for_link(LinkManager& manager) {
  const bool handshakes_full = lm_handshake_count(manager) >= kMaxHandshakeLinks;
  const bool links_full = manager.links.size() >= kMaxLinksPerManager;
  if (!handshakes_full && !links_full) return true;
  // Below the link limit only the handshakes are too many, so only a handshake may leave.
  const std::optional<Hash16> evicted = lm_link_to_evict(manager, !links_full);
  if (!evicted) {
    BASE_LOG(warn, kLinkManagerTarget, "link request refused — every link identified",
             {"limit", kMaxLinksPerManager});
    return false;
  }
  // Read before remove_link, since the entry is looked up by an id that is gone afterwards.
  const bool established = manager.links.at(*evicted).link.state != LinkState::Handshake;
  remove_link(manager, *evicted, link::LinkCloseReason::DestinationClosed, established);
  BASE_LOG(info, kLinkManagerTarget,
           established ? "idle link closed to make room for a link request"
                       : "oldest link handshake dropped to make room for a link request",
           {"link_id", hex_of(*evicted)});
  return true;
}

uint8_t bounded_request_hops(LinkManager& manager, uint64_t interface_id, uint8_t claimed) {
  lm_collect_path_view(manager);
  const auto& furthest = manager.path_view.furthest_by_interface;
  if (!furthest) return claimed;
  auto it = furthest->find(interface_id);
  // A claim of 127 becomes 3 when the furthest path has 3 hops and 1 when none is known; a claim
  // of 2 under a furthest path of 5 stays 2.
  const uint8_t known = it == furthest->end() ? 1 : std::max<uint8_t>(it->second, 1);
  return std::min(claimed, known);
}

void refresh_path_view(LinkManager& manager) {
  PathHopsView& view = manager.path_view;
  const base::MonoInstant now = manager.clock->now_mono();
  if (view.pending || (view.asked_at && now - *view.asked_at < kPathViewRefresh)) return;
  auto [reply_tx, reply_rx] = base::oneshot<transport::RpcResponse>();
  if (!manager.transport_tx.try_send(transport::cmd::Rpc{transport::request::GetPathTable{}, std::move(reply_tx)})) {
    return;
  }
  view.pending.emplace(std::move(reply_rx));
  // Set only once the question is queued, so after a failed send the next call may ask again at
  // once.
  view.asked_at = now;
}

}  // namespace rns::link_service
