#include "rns-transport/actor/path_requests.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-transport/actor/announce.hpp"
#include "rns-transport/actor/announce_cache.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/actor/path_answers.hpp"
#include "rns-transport/actor/transmit.hpp"

namespace rns::transport {

namespace {

constexpr size_t kHashLength = 16;
constexpr size_t kMaxTagLength = 16;
constexpr double kDuplicateWindow = 120.0;    // seconds a tag marks a request as seen
constexpr double kDiscoveryTimeout = 15.0;    // seconds a passed-on request waits for its answer
constexpr double kResponseGraceRoaming = 1.9;  // seconds before a path response leaves
constexpr double kResponseGrace = 0.4;

double seconds_between(base::MonoInstant from, base::MonoInstant to) {
  return std::chrono::duration<double>(to - from).count();
}

const InterfaceHandle* find_interface(const TransportState& state, uint64_t interface_id) {
  auto it = state.interfaces.find(interface_id);
  return it == state.interfaces.end() ? nullptr : &it->second;
}

bool has_role(const TransportState& state, uint64_t interface_id, InterfaceRole role) {
  const InterfaceHandle* iface = find_interface(state, interface_id);
  return iface && iface->role == role;
}

bool has_mode(const TransportState& state, uint64_t interface_id, InterfaceMode mode) {
  const InterfaceHandle* iface = find_interface(state, interface_id);
  return iface && iface->mode == mode;
}

// Interfaces on which unknown requests are passed on in the hope of discovering the path.
bool is_discovery_interface(const InterfaceHandle& iface) {
  switch (iface.mode) {
    case InterfaceMode::Gateway:
    case InterfaceMode::AccessPoint:
    case InterfaceMode::Roaming:
    case InterfaceMode::Internal:
      return true;
    default:
      return iface.recursive_prs;
  }
}

// Events that matter to an operator mainly when this node routes for others.
void log_routing_event(const TransportState& state, std::string_view message,
                       std::initializer_list<base::log::Field> fields) {
  const base::log::Level level = state.transport_enabled ? base::log::Level::debug : base::log::Level::trace;
  const base::log::Target& target = base::log::target(kOutboundTarget);
  if (target.enabled(level)) target.write(level, message, fields);
}

void note_arrival(TransportState& state, uint64_t interface_id) {
  auto it = state.interfaces.find(interface_id);
  if (it != state.interfaces.end()) it->second.ingress.path_request_arrivals.push(state.clock->now_mono());
}

// True when the same destination and tag were seen within the window; otherwise the tag is
// (re)stamped with now.
bool is_duplicate(TransportState& state, const PathRequest& request) {
  base::ByteVec unique_tag(request.destination.begin(), request.destination.end());
  base::append(unique_tag, request.tag);
  const double now = now_timestamp(state);
  auto [it, inserted] = state.path_request_tags.try_emplace(std::move(unique_tag), now);
  if (inserted) return false;
  if (now - it->second < kDuplicateWindow) return true;
  it->second = now;
  return false;
}

void answer_for_local_destination(TransportState& state, const PathRequest& request, uint64_t interface_id) {
  const std::string dest = hex(request.destination);
  BASE_LOG(debug, kOutboundTarget, "answering path request — destination is local", {"dest", dest});
  auto channel = state.destination_channels.find(request.destination);
  if (channel != state.destination_channels.end()) {
    AnnounceRequested event{interface_id, std::string(), request.tag, true};
    if (auto err = send_destination_event(state, channel->second, std::move(event))) {
      BASE_LOG(warn, kOutboundTarget, "failed to send AnnounceRequested for local path request", {"dest", dest},
               {"drops", state.dropped_events}, {"err", err->message()});
    }
  }
  fire_path_waiters(state, request.destination);
}

// Seconds a path response waits before it leaves, so that a closer node may answer first.
double path_response_grace(const TransportState& state, const PathEntry& path, uint64_t interface_id,
                           bool from_local_client) {
  if (from_local_client || has_role(state, path.interface_id, InterfaceRole::LocalClient)) return 0.0;
  return has_mode(state, interface_id, InterfaceMode::Roaming) ? kResponseGraceRoaming : kResponseGrace;
}

// Files the path response for sending on the asking interface; the destination's pending
// rebroadcast, and responses due elsewhere, wait aside until it has gone.
void queue_path_response(TransportState& state, const PathRequest& request, const PathEntry& path,
                         base::ByteVec response, uint64_t interface_id, bool from_local_client) {
  const double now = now_timestamp(state);
  AnnounceEntry entry;
  entry.attached_interface = interface_id;
  entry.packet = base::Bytes(std::move(response));
  entry.timestamp = now;
  entry.retransmit_at = now + path_response_grace(state, path, interface_id, from_local_client);
  entry.received_from = request.requester.value_or(Hash16{});
  entry.block_rebroadcasts = true;
  entry.hops = path.hops;
  file_path_response(state, request.destination, std::move(entry));
}

// Remembers who asked for a destination that sits behind a local client, so that the
// client's answer can be sent back.
void remember_local_client_request(TransportState& state, const Hash16& destination, uint64_t interface_id,
                                   const PathEntry* path) {
  if (path && has_role(state, path->interface_id, InterfaceRole::LocalClient)) {
    state.local_client_path_requests.insert_or_assign(destination, interface_id);
  }
}

void forward_from_local_client(TransportState& state, const PathRequest& request, uint64_t interface_id) {
  log_routing_event(state, "forwarding path request from local shared client",
                    {{"dest", hex(request.destination)}});
  broadcast_path_request(state, request.destination, interface_id, base::ByteSpan(request.tag), false);
}

// The last resort for a request this node cannot answer: its local clients may know.
void forward_to_local_clients_or_ignore(TransportState& state, const PathRequest& request, uint64_t interface_id) {
  const std::string dest = hex(request.destination);
  std::vector<uint64_t> clients;
  bool any_client = false;
  for (const auto& [id, iface] : state.interfaces) {
    if (iface.role != InterfaceRole::LocalClient) continue;
    any_client = true;
    if (id != interface_id) clients.push_back(id);
  }
  if (!any_client) {
    log_routing_event(state, "ignoring unknown path request on non-discovery interface",
                      {{"dest", dest}, {"interface_id", interface_id}});
    return;
  }
  log_routing_event(state, "forwarding path request to local shared clients", {{"dest", dest}});
  for (uint64_t id : clients) send_path_request(state, request.destination, id, std::nullopt, false);
}

void pass_on_discovery_request(TransportState& state, const PathRequest& request, uint64_t interface_id) {
  const std::string dest = hex(request.destination);
  if (state.discovery_requests.contains(request.destination)) {
    BASE_LOG(debug, kOutboundTarget, "not forwarding path request — discovery request is already waiting", {"dest", dest});
    return;
  }
  auto iface = state.interfaces.find(interface_id);
  if (iface == state.interfaces.end()) return;
  if (path_request_burst_active(iface->second.ingress, *state.clock)) {
    BASE_LOG(debug, kOutboundTarget, "not forwarding recursive path request — ingress PR burst active", {"dest", dest},
             {"interface_id", interface_id});
    return;
  }
  BASE_LOG(debug, kOutboundTarget, "forwarding path request on other interfaces", {"dest", dest});
  state.discovery_requests.insert_or_assign(request.destination,
                                            DiscoveryRequest{interface_id, now_timestamp(state) + kDiscoveryTimeout});
  broadcast_path_request(state, request.destination, interface_id, base::ByteSpan(request.tag), true);
}

// `path_is_down`: the path held leads into an interface that is down. Another route may know a
// way, and its answer may stand in for the path (as a discovery interface's would), so the
// request is passed on whatever the asking interface's mode: otherwise an endpoint behind a
// plain interface asks in vain until the destination announces again.
void pass_on(TransportState& state, const PathRequest& request, uint64_t interface_id, bool from_local_client,
             bool path_is_down = false) {
  const InterfaceHandle* iface = find_interface(state, interface_id);
  if (iface && (is_discovery_interface(*iface) || path_is_down) && !from_local_client && state.transport_enabled) {
    pass_on_discovery_request(state, request, interface_id);
  } else if (from_local_client) {
    forward_from_local_client(state, request, interface_id);
  } else {
    forward_to_local_clients_or_ignore(state, request, interface_id);
  }
}

// A request on its way to an answer from the path table.
struct PendingAnswer {
  PathRequest request;
  uint64_t interface_id = 0;
  bool from_local_client = false;
  PathEntry path;  // as found when the request came
};

// Answers with the path's announce once it is at hand; without it the request is passed on
// like an unknown one.
void answer_with_announce(TransportState& state, const PendingAnswer& pending,
                          const std::optional<base::Bytes>& announce) {
  const PathRequest& request = pending.request;
  if (!announce) {
    pass_on(state, request, pending.interface_id, pending.from_local_client);
    return;
  }
  std::optional<base::ByteVec> response =
      build_path_response_packet(state, *announce, request.destination, pending.path.hops);
  if (!response) return;
  if (PathEntry* live = lookup_live_path(state, request.destination)) live->last_used = now_timestamp(state);
  log_routing_event(state, "answering path request — path is known, queueing path response",
                    {{"dest", hex(request.destination)}, {"hops", pending.path.hops}});
  queue_path_response(state, request, pending.path, std::move(*response), pending.interface_id,
                      pending.from_local_client);
}

// Answers from a live path when the path's announce is cached. Returns whether the request
// has been dealt with (or will be, once its announce is read); false sends it on to be passed
// on like an unknown one.
bool answer_from_path_table(TransportState& state, const PathRequest& request, uint64_t interface_id,
                            bool from_local_client, const PathEntry* live) {
  if (!live) return false;
  const PathEntry& path = *live;
  const std::string dest = hex(request.destination);

  const bool requester_is_next_hop = request.requester && path.next_hop && *request.requester == *path.next_hop;
  if (has_mode(state, interface_id, InterfaceMode::Roaming) && !requester_is_next_hop &&
      path.interface_id == interface_id) {
    BASE_LOG(debug, kOutboundTarget, "not answering path request on roaming interface learned from same interface",
             {"dest", dest});
    return true;
  }
  if (requester_is_next_hop) {
    BASE_LOG(debug, kOutboundTarget, "not answering path request — requester is our next hop", {"dest", dest});
    return true;
  }

  // A path out of an interface that is down leads nowhere until it is back: answering would
  // draw the requester's traffic into it, while another node may know a way that works.
  if (interface_is_down(state, path.interface_id)) return false;
  if (!path.packet_hash) return false;
  const Hash32 packet_hash = *path.packet_hash;
  with_cached_announce(state, packet_hash,
                       [pending = PendingAnswer{request, interface_id, from_local_client, path}](
                           TransportState& s, const std::optional<base::Bytes>& announce) {
                         answer_with_announce(s, pending, announce);
                       });
  return true;
}

}  // namespace

std::optional<PathRequest> parse_path_request(base::ByteSpan payload) {
  if (payload.size() < kHashLength) return std::nullopt;
  PathRequest request;
  request.destination = *base::to_array<kHashLength>(payload.first(kHashLength));
  base::ByteSpan rest = payload.subspan(kHashLength);
  if (rest.size() > kMaxTagLength) {
    request.requester = *base::to_array<kHashLength>(rest.first(kHashLength));
    rest = rest.subspan(kHashLength);
  }
  rest = rest.first(std::min(rest.size(), kMaxTagLength));
  request.tag.assign(rest.begin(), rest.end());
  return request;
}

void handle_path_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header,
                         uint64_t interface_id) {
  const size_t header_len = header.header_type == wire::HeaderType::Header2 ? wire::kHeader2Size : wire::kHeader1Size;
  const base::ByteSpan payload = raw.size() > header_len ? raw.span().subspan(header_len) : base::ByteSpan();
  std::optional<PathRequest> request = parse_path_request(payload);
  if (!request) return;
  if (request->tag.empty()) {
    log_routing_event(state, "ignoring tagless path request", {{"dest", hex(request->destination)}});
    return;
  }
  note_arrival(state, interface_id);
  if (is_duplicate(state, *request)) {
    BASE_LOG(trace, kOutboundTarget, "ignoring duplicate path request", {"dest", hex(request->destination)});
    return;
  }
  if (state.local_destinations.contains(request->destination)) {
    answer_for_local_destination(state, *request, interface_id);
    return;
  }
  const bool from_local_client = has_role(state, interface_id, InterfaceRole::LocalClient);
  const PathEntry* live = lookup_live_path(state, request->destination);
  if (!from_local_client) remember_local_client_request(state, request->destination, interface_id, live);
  if ((state.transport_enabled || from_local_client) &&
      answer_from_path_table(state, *request, interface_id, from_local_client, live)) {
    return;
  }
  pass_on(state, *request, interface_id, from_local_client, live && interface_is_down(state, live->interface_id));
}

bool path_request_burst_active(IngressControl& ic, const base::Clock& clock) {
  if (!ic.ingress_control) return false;
  const base::MonoInstant now = clock.now_mono();
  const bool interface_is_new = seconds_between(ic.created_at, now) < ic.ic_new_time;
  const double threshold = interface_is_new ? ic.ic_pr_burst_freq_new : ic.ic_pr_burst_freq;
  const double rate = timestamp_rate(ic.path_request_arrivals, now, 2);
  if (!ic.pr_burst_active) {
    if (threshold < rate) {
      ic.pr_burst_active = true;
      ic.pr_burst_activated_at = now;
      return true;
    }
    return false;
  }
  if (threshold > rate && seconds_between(ic.pr_burst_activated_at, now) > ic.ic_burst_hold) {
    ic.pr_burst_active = false;
  }
  return true;
}

}  // namespace rns::transport
