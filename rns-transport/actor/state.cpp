#include "rns-transport/actor/state.hpp"

#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/persistence.hpp"

namespace rns::transport {

namespace {

uint64_t random_u64() {
  uint64_t value = 0;
  auto bytes = crypto::random_bytes(sizeof(value));
  std::memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

}  // namespace

size_t ByteVecHash::operator()(const base::ByteVec& v) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

size_t DestinationInterfaceHash::operator()(const DestinationInterface& k) const noexcept {
  return base::ArrayHash()(k.destination) ^ static_cast<size_t>(base::mix64(k.interface_id));
}

TransportState::TransportState(base::Receiver<TransportCommand> inbox_rx,
                               std::shared_ptr<const base::Clock> state_clock)
    : inbox(std::move(inbox_rx)), clock(std::move(state_clock)), rng(random_u64()) {}

std::pair<TransportState, base::Sender<TransportCommand>> new_transport_state(
    std::shared_ptr<const base::Clock> clock) {
  auto [tx, rx] = base::channel<TransportCommand>(kInboxCapacity);
  return {TransportState(std::move(rx), std::move(clock)), std::move(tx)};
}

void set_storage_paths_and_load(TransportState& state, std::filesystem::path storage_dir) {
  state.storage_dir = std::move(storage_dir);
  load_persisted_state(state);
}

double now_timestamp(const TransportState& state) { return state.clock->now_timestamp(); }

std::pair<bool, double> time_passed(const TransportState& state, double t) {
  const double now = now_timestamp(state);
  return {t < now, now};
}

InterfaceTraffic& traffic_record(TransportState& state, uint64_t interface_id) {
  return state.interface_traffic[interface_id];
}

void count_outbound_bytes(std::unordered_map<uint64_t, InterfaceTraffic>& interface_traffic, size_t bytes) {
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
  auto sent = channel.try_send(std::move(event));
  if (sent) return std::nullopt;
  ++state.dropped_events;
  return sent.error().error;
}

double random_unit(TransportState& state) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(state.rng);
}

const PathEntry* lookup_live_path(const TransportState& state, const Hash16& destination) {
  auto it = state.path_table.find(destination);
  if (it == state.path_table.end() || it->second.expires < now_timestamp(state)) return nullptr;
  return &it->second;
}

PathEntry* lookup_live_path(TransportState& state, const Hash16& destination) {
  return const_cast<PathEntry*>(lookup_live_path(std::as_const(state), destination));
}

void fire_path_waiters(TransportState& state, const Hash16& destination) {
  auto node = state.path_waiters.extract(destination);
  if (!node) return;
  for (auto& waiter : node.mapped()) (void)waiter.reply.send(true);  // a gone receiver is skipped
  BASE_LOG(debug, "rns_transport::actor::outbound", "fired path waiters", {"dest", base::to_hex(destination)},
           {"count", node.mapped().size()});
}

}  // namespace rns::transport
