#include "rns-transport/actor/maintenance.hpp"

#include <algorithm>
#include <compare>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/mod.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

namespace {

constexpr const char* kTarget = "rns_transport::actor::maintenance";

constexpr double kStartupGrace = 3.0;
constexpr double kAnnounceRetransmitPeriod = 1.0;
constexpr double kHeldReleasePeriod = 5.0;
constexpr double kAnnounceRetransmitDelay = 5.0;  // plus up to 0.5 s at random
constexpr double kAnnounceRetransmitJitter = 0.5;
constexpr uint8_t kAnnounceMaxRetries = 2;
constexpr double kQueuedAnnounceMaxAge = 86'400.0;
constexpr double kPathWaiterTimeout = 15.0;
constexpr double kPathRequestBookkeepingAge = 120.0;
constexpr size_t kMaxPathRequestTags = 32'000;

std::string hex(base::ByteSpan bytes) { return base::to_hex(bytes); }

// Runs `job` when `period` seconds have passed since `stamp`, then stamps it with the pass
// time (not stamp + period, so a job late by several periods runs once).
template <typename Job>
void run_if_due(double& stamp, double period, double t, Job&& job) {
  if (t - stamp < period) return;
  job();
  stamp = t;
}

std::vector<uint64_t> interface_ids(const TransportState& state) {
  std::vector<uint64_t> ids;
  ids.reserve(state.interfaces.size());
  for (const auto& [id, iface] : state.interfaces) ids.push_back(id);
  return ids;
}

void drop_aged_queued_announces(std::vector<QueuedAnnounce>& queue, double t) {
  std::erase_if(queue, [&](const QueuedAnnounce& a) { return t - a.queued_at >= kQueuedAnnounceMaxAge; });
}

void cap_announce_queue(std::vector<QueuedAnnounce>& queue) {
  if (queue.size() <= kMaxQueuedAnnounces) return;
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kMaxQueuedAnnounces));
}

// ---- The jobs, in pass order ----

void complete_startup_grace(TransportState& state, double t) {
  if (state.startup_grace_done || state.first_interface_at <= 0.0) return;
  if (t - state.first_interface_at < kStartupGrace) return;
  state.startup_grace_done = true;
  BASE_LOG(debug, kTarget, "startup grace period complete, cache cleaning enabled");
}

// A path response goes once to the interface that asked; the announce it displaced then
// takes its place again.
void send_path_response(TransportState& state, const Hash16& destination, uint64_t interface_id,
                        const base::Bytes& packet) {
  send_to_interface(state, interface_id, packet);
  state.announce_table.erase(destination);
  if (auto held = state.held_announces.extract(destination)) {
    state.announce_table.insert_or_assign(destination, std::move(held.mapped()));
  }
}

void retransmit_announce_table(TransportState& state, double t) {
  std::vector<Hash16> due;
  for (const auto& [destination, entry] : state.announce_table) {
    const bool never_sent_here = entry.block_rebroadcasts && !entry.attached_interface;
    if (entry.retransmit_at <= t && !never_sent_here) due.push_back(destination);
  }
  for (const Hash16& destination : due) {
    // A send may deregister an interface and with it clear the table.
    auto it = state.announce_table.find(destination);
    if (it == state.announce_table.end()) continue;
    AnnounceEntry& entry = it->second;
    const base::Bytes packet = entry.packet;
    if (entry.attached_interface && entry.block_rebroadcasts) {
      send_path_response(state, destination, *entry.attached_interface, packet);
      continue;
    }
    entry.retries += 1;
    entry.retransmit_at = t + kAnnounceRetransmitDelay + random_unit(state) * kAnnounceRetransmitJitter;
    const std::optional<uint64_t> received_on = entry.received_on;
    replay_announce(state, packet, received_on);
  }
  std::erase_if(state.announce_table,
                [](const auto& kv) { return kv.second.retries >= kAnnounceMaxRetries; });
}

// Lets one held announce per interface through once its burst has passed. It re-enters the
// pipeline past the access-code check: its code was verified and removed when it arrived.
void release_held_announces(TransportState& state) {
  for (uint64_t id : interface_ids(state)) {
    auto it = state.interfaces.find(id);
    if (it == state.interfaces.end()) continue;
    auto held = take_release_candidate(it->second.ingress, *state.clock);
    if (!held) continue;
    BASE_LOG(debug, kTarget, "releasing held announce", {"dest", hex(held->destination_hash)},
             {"interface", id});
    InboundFrame frame;
    frame.raw = std::move(held->raw);
    frame.interface_id = held->interface_id;
    frame.access_code_verified = true;
    process_inbound_packet(state, std::move(frame));
  }
}

void prune_announce_queues(TransportState& state, double t) {
  for (auto& [id, iface] : state.interfaces) {
    if (iface.announce_queue.empty()) continue;
    drop_aged_queued_announces(iface.announce_queue, t);
    cap_announce_queue(iface.announce_queue);
  }
}

void expire_path_waiters(TransportState& state, double t) {
  for (auto it = state.path_waiters.begin(); it != state.path_waiters.end();) {
    auto& waiters = it->second;
    std::erase_if(waiters, [&](PathWaiter& waiter) {
      if (t - waiter.registered_at < kPathWaiterTimeout) return false;
      (void)waiter.reply.send(false);  // a receiver that has gone is dropped the same way
      return true;
    });
    it = waiters.empty() ? state.path_waiters.erase(it) : std::next(it);
  }
}

void expire_path_request_times(TransportState& state, double t) {
  std::erase_if(state.path_request_times,
                [&](const auto& kv) { return t - kv.second >= kPathRequestBookkeepingAge; });
}

void expire_discovery_requests(TransportState& state, double t) {
  std::erase_if(state.discovery_requests, [&](const auto& kv) { return kv.second.deadline <= t; });
}

void expire_path_request_tags(TransportState& state, double t) {
  auto& tags = state.path_request_tags;
  std::erase_if(tags, [&](const auto& kv) { return t - kv.second >= kPathRequestBookkeepingAge; });
  if (tags.size() <= kMaxPathRequestTags) return;
  // Erasing one element leaves the iterators to the others valid.
  std::vector<decltype(state.path_request_tags)::iterator> by_age;
  by_age.reserve(tags.size());
  for (auto it = tags.begin(); it != tags.end(); ++it) by_age.push_back(it);
  const auto excess = static_cast<std::ptrdiff_t>(tags.size() - kMaxPathRequestTags);
  std::nth_element(by_age.begin(), by_age.begin() + excess, by_age.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a->second, b->second) < 0;
  });
  for (auto it = by_age.begin(); it != by_age.begin() + excess; ++it) tags.erase(*it);
}

// The announce to send next: fewest hops, then longest queued, then nearest the front.
std::vector<QueuedAnnounce>::iterator next_queued_announce(std::vector<QueuedAnnounce>& queue) {
  return std::min_element(queue.begin(), queue.end(), [](const QueuedAnnounce& a, const QueuedAnnounce& b) {
    if (a.hops != b.hops) return a.hops < b.hops;
    return a.queued_at < b.queued_at;
  });
}

void send_queued_announces(TransportState& state, double t) {
  for (uint64_t id : interface_ids(state)) {
    auto it = state.interfaces.find(id);
    if (it == state.interfaces.end()) continue;
    InterfaceHandle& iface = it->second;
    if (iface.announce_queue.empty() || iface.announce_allowed_at > t || !iface.outbound) continue;
    drop_aged_queued_announces(iface.announce_queue, t);
    if (iface.announce_queue.empty()) continue;
    auto chosen = next_queued_announce(iface.announce_queue);
    const base::Bytes packet = chosen->packet;
    iface.announce_queue.erase(chosen);
    const double bitrate = static_cast<double>(std::max<uint64_t>(iface.bitrate, 1));
    const double airtime = static_cast<double>(packet.size()) * 8.0 / bitrate;
    iface.announce_allowed_at = t + airtime / std::max(iface.announce_cap, 0.001);
    send_to_interface(state, id, packet);  // last: it may deregister the interface
  }
}

}  // namespace

// The fixed order of the pass (jobs not listed here are not built yet and take their place
// in this order when they are): start-up grace; routing-state save trigger; routing-table
// cull; announce-table retransmission; held-announce release; announce-queue pruning;
// blackhole expiry; rate-table expiry; interface traffic rates; receipt timeouts; hash-list
// rotation with the known-destinations sweep; announce-cache sweep; path waiters;
// path-request times; discovery path requests; path-request tags; one queued re-discovery
// request; one queued announce per interface.
void run_maintenance_pass(TransportState& state) {
  const double t = now_timestamp(state);
  complete_startup_grace(state, t);
  run_if_due(state.last_announce_retransmit_at, kAnnounceRetransmitPeriod, t,
             [&] { retransmit_announce_table(state, t); });
  run_if_due(state.last_held_release_at, kHeldReleasePeriod, t, [&] { release_held_announces(state); });
  prune_announce_queues(state, t);
  expire_path_waiters(state, t);
  expire_path_request_times(state, t);
  expire_discovery_requests(state, t);
  expire_path_request_tags(state, t);
  send_queued_announces(state, t);
}

void replay_announce(TransportState& state, base::ByteSpan raw, std::optional<uint64_t> source) {
  Hash16 destination{};
  if (auto parsed = wire::parse_packet_header(raw)) destination = parsed->header.dest_hash;
  const uint8_t hops = raw.size() >= 2 ? raw[1] : 0;
  const double now = now_timestamp(state);
  const base::Bytes packet(raw);  // one buffer shared by every queue

  std::vector<uint64_t> admitted;
  for (const auto& [id, iface] : state.interfaces) {
    if (may_broadcast_announce(state, id, destination, source)) admitted.push_back(id);
  }
  for (uint64_t id : admitted) {
    auto& queue = state.interfaces.at(id).announce_queue;
    queue.push_back(QueuedAnnounce{packet, destination, now, hops});
    cap_announce_queue(queue);
  }
}

}  // namespace rns::transport
