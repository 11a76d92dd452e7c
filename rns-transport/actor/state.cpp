/*
 * Implements the shared actor state: the path table with its second index by packet hash, the
 * creation of a state with its inbox, and small helpers for time, traffic counts, events and
 * blackhole reasons. PathTable changes both of its maps together, so a path can be found by
 * destination or by the packet that brought it. The lookup helpers hide expired paths without
 * removing them, and they take the time from the state's clock unless the caller passes it.
 */
#include "rns-transport/actor/state.hpp"

#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/persistence/load.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"

namespace rns::transport {

namespace {

// Seeds the state's generator; memcpy moves the bytes into the integer without alignment or
// aliasing trouble.
uint64_t random_u64() {
  uint64_t value = 0;
  auto bytes = crypto::random_bytes(sizeof(value));
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

}  // namespace

std::pair<PathTable::iterator, bool> PathTable::insert_or_assign(const Hash16& destination, PathEntry entry) {
  // The old hash must leave the index before the new one enters: if both are equal, the reverse
  // order would delete the fresh mapping. Changing a path from h1 to h2 removes h1 and then maps
  // h2 to the destination.
  if (auto old = paths_.find(destination); old != paths_.end()) unindex(destination, old->second);
  if (entry.packet_hash) by_packet_hash_.insert_or_assign(*entry.packet_hash, destination);
  return paths_.insert_or_assign(destination, std::move(entry));
}

size_t PathTable::erase(const Hash16& destination) {
  auto it = paths_.find(destination);
  if (it == paths_.end()) return 0;
  // This reads the entry's packet hash, so it has to come before the erase.
  unindex(destination, it->second);
  paths_.erase(it);
  return 1;
}

void PathTable::clear() {
  paths_.clear();
  by_packet_hash_.clear();
}

const PathTable::Map::value_type* PathTable::find_by_packet_hash(const Hash32& packet_hash) const {
  auto indexed = by_packet_hash_.find(packet_hash);
  if (indexed == by_packet_hash_.end()) return nullptr;
  auto it = paths_.find(indexed->second);
  // The index is only a hint: entries can be edited in place, so the path must still carry the
  // hash that was looked up.
  if (it == paths_.end() || it->second.packet_hash != packet_hash) return nullptr;
  return &*it;
}

// Another destination may have taken the packet hash since; its mapping stays.
void PathTable::unindex(const Hash16& destination, const PathEntry& entry) {
  if (!entry.packet_hash) return;
  auto indexed = by_packet_hash_.find(*entry.packet_hash);
  if (indexed != by_packet_hash_.end() && indexed->second == destination) by_packet_hash_.erase(indexed);
}

size_t ByteVecHash::operator()(const base::ByteVec& v) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

size_t DestinationInterfaceHash::operator()(const DestinationInterface& k) const noexcept {
  // Mixing the interface number first spreads small neighbouring ids over the whole word before
  // the XOR.
  return base::ArrayHash()(k.destination) ^ static_cast<size_t>(base::mix64(k.interface_id));
}

TransportState::TransportState(base::Receiver<TransportCommand> inbox_rx,
                               std::shared_ptr<const base::Clock> state_clock)
    : inbox(std::move(inbox_rx)), clock(std::move(state_clock)), rng(random_u64()) {}

std::pair<TransportState, base::Sender<TransportCommand>> new_transport_state(
    std::shared_ptr<const base::Clock> clock) {
  // The inbox is bounded; the state keeps the receiving end and the caller gets the sending end.
  auto [tx, rx] = base::channel<TransportCommand>(kInboxCapacity);
  return {TransportState(std::move(rx), std::move(clock)), std::move(tx)};
}

double now_timestamp(const TransportState& state) { return state.clock->now_timestamp(); }

std::pair<bool, double> time_passed(const TransportState& state, double t) {
  const double now = now_timestamp(state);
  // A time equal to now has not passed yet. The reading is returned so that the caller can go on
  // with the same now.
  return {t < now, now};
}

InterfaceTraffic& traffic_record(TransportState& state, uint64_t interface_id) {
  return state.interface_traffic[interface_id];
}

void count_outbound_bytes(std::unordered_map<uint64_t, InterfaceTraffic>& interface_traffic, size_t bytes) {
  // Record 0 gathers outbound bytes without regard to interface.
  interface_traffic[0].tx_bytes += bytes;
}

void note_announce_sent(TransportState& state, uint64_t interface_id) {
  auto it = state.interfaces.find(interface_id);
  if (it == state.interfaces.end()) return;
  it->second.ingress.outgoing_announce_times.push(state.clock->now_mono());
}

std::optional<base::ChannelError> send_destination_event(TransportState& state,
                                                         const base::Sender<DestinationEvent>& channel,
                                                         DestinationEvent event) {
  // try_send does not wait, so a slow receiver cannot stall the actor; the event is dropped and
  // counted instead.
  auto sent = channel.try_send(std::move(event));
  if (sent) return std::nullopt;
  ++state.dropped_events;
  return sent.error().error;
}

double random_unit(TransportState& state) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(state.rng);
}

const PathEntry* lookup_live_path(const TransportState& state, const Hash16& destination, double now) {
  auto it = state.path_table.find(destination);
  // A path that expires exactly now is still live.
  if (it == state.path_table.end() || it->second.expires < now) return nullptr;
  return &it->second;
}

PathEntry* lookup_live_path(TransportState& state, const Hash16& destination, double now) {
  // as_const selects the const overload, without which this would call itself. Casting back is
  // valid because the caller's state is not const.
  return const_cast<PathEntry*>(lookup_live_path(std::as_const(state), destination, now));
}

const PathEntry* lookup_live_path(const TransportState& state, const Hash16& destination) {
  return lookup_live_path(state, destination, now_timestamp(state));
}

PathEntry* lookup_live_path(TransportState& state, const Hash16& destination) {
  return lookup_live_path(state, destination, now_timestamp(state));
}

void fire_path_waiters(TransportState& state, const Hash16& destination) {
  // Taking the whole list out first means each waiter is answered once, and a later one starts a
  // new list.
  auto node = state.path_waiters.extract(destination);
  if (!node) return;
  for (auto& waiter : node.mapped()) (void)waiter.reply.send(true);  // a gone receiver is skipped
  BASE_LOG(debug, "rns_transport::actor::outbound", "fired path waiters", {"dest", base::to_hex(destination)},
           {"count", node.mapped().size()});
}

BlackholeReason parse_blackhole_reason(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "malformed") return BlackholeReason::Malformed;
  if (lower == "ratelimit" || lower == "rate_limit") return BlackholeReason::RateLimit;
  if (lower == "protocolviolation" || lower == "protocol_violation") return BlackholeReason::ProtocolViolation;
  // Unrecognised text counts as Manual. Letter case does not matter: Rate_Limit becomes rate_limit
  // and matches above.
  return BlackholeReason::Manual;
}

std::string blackhole_reason_label(BlackholeReason reason) {
  switch (reason) {
    case BlackholeReason::Manual:
      return "manual";
    case BlackholeReason::Malformed:
      return "malformed";
    case BlackholeReason::RateLimit:
      return "rate_limit";
    case BlackholeReason::ProtocolViolation:
      return "protocol_violation";
  }
  // Reached only by a value outside the enumerators. The labels above all parse back to their own
  // reason.
  return "manual";
}

}  // namespace rns::transport
