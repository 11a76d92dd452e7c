/*
 * Runs the transport actor: one coroutine owns the TransportState and works through its inbox in
 * batches. Inbound frames go to handle_inbound, ticks to handle_tick and other commands to
 * handle_message, which picks a `handle` overload by the command's type; these three end with the
 * same follow-up steps. A second coroutine feeds in the ticks and sleeps longer when the actor
 * publishes a quiet plan through the shared TickPlan. Entries restored from storage wait in staged
 * lists until their interface registers, and are then bound to its live id.
 */
#include "rns-transport/actor/actor_loop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/sync/notify.hpp"
#include "base/sync/select.hpp"
#include "base/sync/task.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/announce_cache.hpp"
#include "rns-transport/actor/cache.hpp"
#include "rns-transport/actor/deregistration.hpp"
#include "rns-transport/actor/held_releases.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/rpc/rpc.hpp"
#include "rns-transport/actor/transmit.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {

namespace {

constexpr base::MonoDuration kDefaultReceiptTimeout = std::chrono::seconds(180);
// In seconds as a double, because it is added to the now_timestamp value: a link registered at
// 1000.0 gets the proof deadline 1060.0.
constexpr double kLinkProofTimeout = 60.0;

// ---- Staged persisted entries ----

// A staged record belongs to an interface by name, or by the SHA-256 of the name.
bool staged_record_matches(const std::optional<std::string>& record_name,
                           const std::optional<base::ByteVec>& record_hash, const std::string& name,
                           const Hash32& name_hash) {
  // Either match is enough, so a record whose name differs still belongs here if its hash agrees.
  // A record with neither field matches no interface and stays staged.
  if (record_name && *record_name == name) return true;
  // The size test has to come first: std::equal reads as many bytes as the record holds, and a
  // longer record would run past the end of `name_hash`.
  return record_hash && record_hash->size() == name_hash.size() &&
         std::equal(record_hash->begin(), record_hash->end(), name_hash.begin());
}

// Gives nothing for a missing value and for one of the wrong length alike, so a stored 20-byte
// next hop yields an entry without a next hop instead of costing the whole record.
template <size_t N>
std::optional<std::array<uint8_t, N>> exact_array(const std::optional<base::ByteVec>& bytes) {
  if (!bytes || bytes->size() != N) return std::nullopt;
  return base::to_array<N>(*bytes);
}

std::vector<RandomBlob> valid_random_blobs(const std::vector<base::ByteVec>& blobs) {
  std::vector<RandomBlob> out;
  for (const auto& blob : blobs) {
    // Blobs of another length are left out and the rest keep their order. The test also makes the
    // dereference valid, since to_array gives an optional.
    if (blob.size() == RandomBlob().size()) out.push_back(*base::to_array<10>(blob));
  }
  return out;
}

// Sorts the staged records into three groups: those of other interfaces stay staged, usable ones
// become path table entries under `interface_id`, and the rest are dropped. With five records, two
// for other interfaces, one with a 10-byte destination and one whose destination already has a
// live path, it returns 1 and leaves two staged.
size_t promote_staged_paths(TransportState& state, uint64_t interface_id, const std::string& name,
                            const Hash32& name_hash) {
  size_t promoted = 0;
  std::vector<PersistedPathEntry> still_staged;
  for (auto& record : state.staged_path_entries) {
    if (!staged_record_matches(record.interface_name, record.interface_hash, name, name_hash)) {
      still_staged.push_back(std::move(record));
      continue;
    }
    // From here on the record is used up: it is not put back in `still_staged`, so one that is
    // malformed or beaten by a live path is not tried again at a later registration.
    if (record.destination_hash.size() != 16) continue;
    const Hash16 destination = *base::to_array<16>(record.destination_hash);
    if (lookup_live_path(state, destination)) continue;  // a live path wins over a stored one
    PathEntry entry;
    entry.random_blobs = valid_random_blobs(record.random_blobs);
    entry.timestamp = record.timestamp;
    entry.expires = record.expires;
    entry.interface_id = interface_id;
    entry.next_hop = exact_array<16>(record.next_hop);
    entry.packet_hash = exact_array<32>(record.packet_hash);
    entry.hops = record.hops;
    state.path_table.insert_or_assign(destination, std::move(entry));
    ++promoted;
  }
  // The old list holds moved-from records by now, so it is replaced as a whole.
  state.staged_path_entries = std::move(still_staged);
  return promoted;
}

// The caller must have checked that `tunnel_id` is 32 bytes long, because it is dereferenced here
// without a test. Inner paths with a bad destination hash are skipped one by one and the tunnel is
// kept, even if no path remains. When two paths name the same destination, the later one wins.
TunnelEntry tunnel_from_record(const PersistedTunnelEntry& record, uint64_t interface_id) {
  TunnelEntry tunnel;
  tunnel.tunnel_id = *base::to_array<32>(record.tunnel_id);
  tunnel.interface_id = interface_id;
  tunnel.expires = record.expires;
  for (const auto& stored : record.paths) {
    if (stored.destination_hash.size() != 16) continue;
    TunnelPath path;
    path.destination_hash = *base::to_array<16>(stored.destination_hash);
    path.random_blobs = valid_random_blobs(stored.random_blobs);
    path.timestamp = stored.timestamp;
    path.expires = stored.expires;
    path.next_hop = exact_array<16>(stored.next_hop);
    path.packet_hash = exact_array<32>(stored.packet_hash);
    path.hops = stored.hops;
    tunnel.paths.insert_or_assign(path.destination_hash, std::move(path));
  }
  return tunnel;
}

// Works like promote_staged_paths, but without a look at the live table: a stored tunnel replaces
// an entry that has the same id.
size_t promote_staged_tunnels(TransportState& state, uint64_t interface_id, const std::string& name,
                              const Hash32& name_hash) {
  size_t promoted = 0;
  std::vector<PersistedTunnelEntry> still_staged;
  for (auto& record : state.staged_tunnel_entries) {
    if (!staged_record_matches(record.interface_name, record.interface_hash, name, name_hash)) {
      still_staged.push_back(std::move(record));
      continue;
    }
    if (record.tunnel_id.size() != 32) continue;
    TunnelEntry tunnel = tunnel_from_record(record, interface_id);
    state.tunnel_table.insert_or_assign(tunnel.tunnel_id, std::move(tunnel));
    ++promoted;
  }
  state.staged_tunnel_entries = std::move(still_staged);
  return promoted;
}

// Binds the staged entries stored for the interface `name` to its id, and answers the path
// waiters that now have a path.
void promote_staged_entries(TransportState& state, uint64_t id, const std::string& name) {
  const Hash32 name_hash = crypto::full_hash(base::as_span(name));
  if (size_t promoted = promote_staged_paths(state, id, name, name_hash)) {
    BASE_LOG(debug, kPersistenceTarget, "rebound persisted path entries to live interface",
             {"interface_id", id}, {"name", name}, {"promoted", promoted});
  }
  if (size_t promoted = promote_staged_tunnels(state, id, name, name_hash)) {
    BASE_LOG(debug, kPersistenceTarget, "rebound persisted tunnel entries to live interface",
             {"interface_id", id}, {"name", name}, {"promoted", promoted});
  }

  // Looks at the waiters of every destination, not just those promoted above. The destinations are
  // copied out before any waiter is fired, so the walk does not depend on what fire_path_waiters
  // does to the map.
  std::vector<Hash16> answered;
  for (const auto& [destination, waiters] : state.path_waiters) {
    if (lookup_live_path(state, destination)) answered.push_back(destination);
  }
  for (const auto& destination : answered) fire_path_waiters(state, destination);
}

// ---- Command handlers ----

void handle(TransportState& state, cmd::Inbound& c) { process_inbound_packet(state, std::move(c.frame)); }

void handle(TransportState& state, cmd::Outbound& c) { route_outbound(state, c.packet); }

void handle(TransportState& state, cmd::OutboundAttached& c) {
  send_attached(state, c.packet, c.interface_id);
}

// The loop sends its ticks to handle_tick; this overload serves a Tick passed to handle_message,
// and it does not look at the `active` flag.
void handle(TransportState& state, cmd::Tick&) { run_maintenance_pass(state); }

void handle(TransportState& state, cmd::Rpc& c) {
  RpcResponse response = handle_rpc(state, std::move(c.request));
  (void)c.reply.send(std::move(response));  // a requester that has gone is ignored
}

void handle(TransportState& state, cmd::RegisterDestination& c) {
  // A destination without a channel still counts as local. A channel registered earlier for the
  // same hash then stays in place.
  state.local_destinations.insert(c.destination_hash);
  if (!c.channel) return;
  auto& channel =
      state.destination_channels.insert_or_assign(c.destination_hash, std::move(*c.channel)).first->second;
  // With a live shared instance connection, the owner of the new channel is asked to announce at
  // once. A failed send is logged and the registration stands.
  if (!state.connected_to_shared_instance) return;
  const std::string dest = hex(c.destination_hash);
  if (auto err = send_destination_event(state, channel,
                                        AnnounceRequested{std::nullopt, c.app_name, std::nullopt, false})) {
    BASE_LOG(warn, kActorTarget, "failed to send AnnounceRequested (channel full)", {"dest", dest},
             {"drops", state.dropped_events}, {"err", err->message()});
  }
  BASE_LOG(debug, kActorTarget, "auto-announce triggered for shared instance registration", {"dest", dest});
}

void handle(TransportState& state, cmd::DeregisterDestination& c) {
  // Removes what is stored under this exact hash. A channel copied for a link lies under the link
  // id, so this does not touch it.
  state.local_destinations.erase(c.destination_hash);
  state.destination_channels.erase(c.destination_hash);
}

void handle(TransportState& state, cmd::RegisterAnnounceHandler& c) {
  state.announce_handlers.push_back(
      AnnounceHandler{std::move(c.aspect_filter), std::move(c.channel), c.receive_path_responses});
}

void handle(TransportState& state, cmd::DeregisterAnnounceHandler& c) {
  // Also sweeps out handlers whose channel has closed, whatever their filter. A command without a
  // filter does just that sweep, and a handler without a filter is removed here only once its
  // channel is closed.
  std::erase_if(state.announce_handlers, [&](const AnnounceHandler& handler) {
    if (handler.channel.is_closed()) return true;
    return c.aspect_filter && handler.aspect_filter && *handler.aspect_filter == *c.aspect_filter;
  });
}

void handle(TransportState& state, cmd::CacheRequest& c) {
  request_cached_announce(state, c.packet_hash, c.destination_hash);
}

void handle(TransportState& state, cmd::RequestPath& c) { issue_path_request(state, c.destination_hash); }

void handle(TransportState& state, cmd::RegisterInterface& c) {
  InterfaceHandle& handle = *c.handle;
  const uint64_t id = c.interface_id;
  // A local client can go offline before its registration is handled, and adding it then would put
  // a dead interface in the table. A missing `online` flag does not count as offline.
  if (handle.role == InterfaceRole::LocalClient && handle.online && !handle.online->load()) {
    BASE_LOG(info, kActorTarget, "skipping registration for interface already marked offline", {"id", id},
             {"name", handle.name}, {"role", role_name(handle.role)});
    return;
  }
  // The access code cannot be applied with such a size; refusing here keeps every later
  // send on the interface sound.
  if (handle.ifac_key && !valid_ifac_size(handle.ifac_size)) {
    BASE_LOG(error, kActorTarget, "refusing interface registration: ifac_size must be 1..=64", {"id", id},
             {"name", handle.name}, {"ifac_size", handle.ifac_size});
    return;
  }
  BASE_LOG(debug, kActorTarget, "registering interface", {"id", id}, {"name", handle.name},
           {"outbound", handle.outbound}, {"role", role_name(handle.role)});
  // Fills in a counter when the owner brought none, so the stored handle has one in either case.
  if (!handle.tx_drops) handle.tx_drops = std::make_shared<std::atomic<uint64_t>>(0);

  // Copied before the handle is moved into the table, because the promotion at the end still needs
  // the name.
  const std::string name = handle.name;
  // A restarted hub would bind a client's saved paths to whichever client connects first under
  // the same name; accepted peers learn theirs again from the clients' announces.
  const bool accepted_peer = handle.accepted_peer;
  // Has to come before the promotion: the promoted paths refer to this id, and waiters answered
  // there may use the interface straight away. A handle already stored under the id is replaced.
  state.interfaces.insert_or_assign(id, std::move(handle));
  // The value 0.0 stands for not set, so the first interface registered during the grace period
  // fixes the time and later ones leave it alone.
  if (!state.startup_grace_done && state.first_interface_at == 0.0) {
    state.first_interface_at = now_timestamp(state);
  }

  if (!accepted_peer) promote_staged_entries(state, id, name);
}

void handle(TransportState& state, cmd::DeregisterInterface& c) {
  BASE_LOG(debug, kActorTarget, "deregistering interface", {"id", c.interface_id});
  forget_interface(state, c.interface_id);
}

void handle(TransportState& state, cmd::SetStoragePaths& c) {
  BASE_LOG(debug, kActorTarget, "setting storage paths", {"path", c.storage_dir.string()});
  // Set before the load, which is given the state alone and has to find the directory there.
  state.storage_dir = std::move(c.storage_dir);
  load_persisted_state(state);
}

void handle(TransportState& state, cmd::SetTransportEnabled& c) {
  BASE_LOG(debug, kActorTarget, "setting transport enabled", {"enabled", c.enabled});
  // The refresh reads both this flag and the configured identity, so the two commands may come in
  // either order. Until an identity is configured the refresh changes nothing.
  state.transport_enabled = c.enabled;
  refresh_transport_identity(state);
}

void handle(TransportState& state, cmd::SetTransportIdentity& c) {
  BASE_LOG(debug, kActorTarget, "setting transport identity", {"hash", hex(c.identity_hash)});
  state.configured_transport_identity = c.identity_hash;
  refresh_transport_identity(state);
  load_python_blackhole_files(state);
}

void handle(TransportState& state, cmd::SetBlackholeSources& c) {
  BASE_LOG(debug, kActorTarget, "setting blackhole sources", {"count", c.sources.size()});
  state.blackhole_sources = std::move(c.sources);
  load_python_blackhole_files(state);
}

void handle(TransportState& state, cmd::SharedConnectionLost&) {
  BASE_LOG(warn, kActorTarget, "shared instance connection lost — suspending transport");
  // The two flags together describe a client that is cut off: still a shared instance client, but
  // not connected. Registrations in this state do not ask for an announce.
  state.connected_to_shared_instance = false;
  state.shared_instance_client = true;
  reset_shared_routing_state(state);
}

void handle(TransportState& state, cmd::SharedConnectionRestored& c) {
  BASE_LOG(info, kActorTarget, "shared instance connection restored", {"interface_id", c.interface_id});
  state.shared_instance_client = true;
  // The old routing state goes before the connected flag is raised, and the flag is up before
  // owners are asked to announce, so their announces meet a clean, connected state.
  reset_shared_routing_state(state);
  state.connected_to_shared_instance = true;
  // Works on a copy of the channels, so that the walk does not depend on the map staying unchanged
  // while events are sent. A failed send is logged and the remaining owners are still asked.
  std::vector<std::pair<Hash16, base::Sender<DestinationEvent>>> channels(state.destination_channels.begin(),
                                                                          state.destination_channels.end());
  for (const auto& [hash, channel] : channels) {
    if (auto err = send_destination_event(state, channel, AnnounceRequested{})) {
      BASE_LOG(warn, kActorTarget, "failed to send AnnounceRequested after shared instance reconnect",
               {"dest", hex(hash)}, {"drops", state.dropped_events}, {"err", err->message()});
    }
  }
}

void handle(TransportState& state, cmd::SynthesizeTunnel& c) {
  BASE_LOG(debug, kActorTarget, "sending tunnel synthesis packet", {"interface_id", c.interface_id},
           {"len", c.raw.size()});
  send_to_interface(state, c.interface_id, c.raw);
}

void handle(TransportState& state, cmd::RegisterReceipt& c) {
  wire::PacketReceipt receipt;
  receipt.hash = c.packet_hash;
  receipt.truncated_hash = c.truncated_hash;
  // Monotonic time, so that a change of the wall clock neither expires the receipt early nor keeps
  // it alive longer.
  receipt.sent_at = state.clock->now_mono();
  receipt.timeout = c.timeout.value_or(kDefaultReceiptTimeout);
  receipt.status = wire::ReceiptStatus::Sent;
  // Replacing an earlier receipt drops its callbacks without calling them.
  std::optional<crypto::Key32> recipient_key;
  if (c.recipient_key) recipient_key = *c.recipient_key;
  state.receipts.insert_or_assign(c.truncated_hash, std::move(receipt), std::move(c.msg_id), recipient_key);
  BASE_LOG(debug, kActorTarget, "registered receipt for outbound LXMF message", {"trunc", hex(c.truncated_hash)});
}

void handle(TransportState& state, cmd::RegisterLink& c) {
  const double now = now_timestamp(state);
  LinkEntry entry;
  entry.destination_hash = c.destination_hash;
  entry.timestamp = now;
  // Outbound and receiving interface are the same one, because the link ends at this node and is
  // not passed on between two interfaces.
  entry.outbound_interface = c.interface_id;
  entry.proof_deadline = now + kLinkProofTimeout;
  entry.receiving_interface = c.interface_id;
  entry.remaining_hops = c.remaining_hops;
  entry.taken_hops = c.hops;
  // The initiator's entry waits for ActivateLink, while the answering side starts out validated.
  entry.validated = !c.initiator;
  state.link_table.insert_or_assign(c.link_id, entry);
  // The link id becomes a local destination of its own. If the destination behind it has a
  // channel, the link gets a copy, so events for the link reach the same owner.
  state.local_destinations.insert(c.link_id);
  auto channel = state.destination_channels.find(c.destination_hash);
  if (channel != state.destination_channels.end()) {
    // Copied first, since inserting into the same map could move the entry that `channel` points
    // at.
    base::Sender<DestinationEvent> clone = channel->second;
    state.destination_channels.insert_or_assign(c.link_id, std::move(clone));
  }
  BASE_LOG(debug, kActorTarget, "registered link", {"link_id", hex(c.link_id)}, {"initiator", c.initiator});
}

void handle(TransportState& state, cmd::ActivateLink& c) {
  // A link that was not registered is logged and not created. For a known one only the flag
  // changes; its deadline and timestamp stay as registered.
  auto it = state.link_table.find(c.link_id);
  if (it == state.link_table.end()) {
    BASE_LOG(warn, kActorTarget, "attempted to activate link not in pending table", {"link_id", hex(c.link_id)});
    return;
  }
  it->second.validated = true;
  BASE_LOG(debug, kActorTarget, "activated link", {"link_id", hex(c.link_id)});
}

void handle(TransportState& state, cmd::AwaitPath& c) {
  if (lookup_live_path(state, c.destination_hash)) {
    (void)c.reply.send(true);
    return;
  }
  issue_path_request(state, c.destination_hash);
  // Several callers may wait for one destination, so the reply joins a list. It is answered
  // through fire_path_waiters, for example when a staged path is promoted.
  state.path_waiters[c.destination_hash].push_back(PathWaiter{std::move(c.reply), now_timestamp(state)});
  BASE_LOG(debug, kActorTarget, "registered path waiter", {"dest", hex(c.destination_hash)});
}

void handle(TransportState& state, cmd::CachedAnnounceLoaded& c) {
  finish_cached_announce_read(state, c.packet_hash, c.raw);
}

void handle(TransportState& state, cmd::RoutingStateLoaded& c) {
  if (!c.tables) return;
  stage_persisted_state(state, c.storage_dir, std::move(*c.tables));
  // Interfaces that registered while the tables were read take their entries now.
  std::vector<std::pair<uint64_t, std::string>> registered;
  // Ids and names are copied out before the promotion, which also fires path waiters, so nothing
  // done there can disturb this walk. Accepted peers are left out, as they are at registration.
  for (const auto& [id, handle] : state.interfaces) {
    if (!handle.accepted_peer) registered.emplace_back(id, handle.name);
  }
  for (const auto& [id, name] : registered) promote_staged_entries(state, id, name);
}

void handle(TransportState&, cmd::Shutdown&) {}  // the loop stops on it

}  // namespace

// ---- The loop ----

namespace {

// Commands taken from the inbox at once: enough to spread the cost of a wake-up, few enough
// that a tick that fell due is not held up for long.
constexpr size_t kCommandBatch = 256;

// The longest the ticker sleeps on a quiet node, whatever the wall clock says.
constexpr base::MonoDuration kMaxQuietSleep = std::chrono::seconds(60);

// What the actor tells its ticker: until when no pass is needed (in the timers' time), and a
// wake-up when work arrives while the ticker sleeps that long.
struct TickPlan {
  std::atomic<int64_t> quiet_until{0};  // nanoseconds; 0: tick every period
  // True while the ticker is in its long sleep or about to enter it.
  std::atomic<bool> sleeping{false};
  base::Notify wake;
};

// Called for every command but a tick. The ticker sets `sleeping` before it reads
// `quiet_until` and this clears them in the other order, so one of the two sees the other.
void end_quiet(TickPlan& plan) {
  // Relaxed order is enough for this read, because `quiet_until` is written by the actor's task
  // alone and the actor sees its own last write.
  if (plan.quiet_until.load(std::memory_order_relaxed) == 0) return;
  plan.quiet_until.store(0);
  // The exchange lowers the flag and tells in one step whether the ticker was asleep, so one sleep
  // gets at most one wake-up from here.
  if (plan.sleeping.exchange(false)) plan.wake.notify_one();
}

// Publishes the time until which no tick is needed, or 0 to keep the regular ticks. It runs on the
// actor's task after a maintenance pass, so the deadline it reads is up to date.
void plan_quiet(TickPlan& plan, const TransportState& state, base::TimerSource& timers) {
  const std::optional<double> due = quiet_until(state);
  if (!due) {
    plan.quiet_until.store(0);
    return;
  }
  // A deadline already past counts as 0 seconds. One due in 0.2 s falls within a tick period and
  // leaves regular ticks on, one due in 5 s gives a sleep of 5 s, and one due in 300 s is cut to
  // 60 s.
  const double seconds = std::clamp(*due - now_timestamp(state), 0.0, std::chrono::duration<double>(kMaxQuietSleep).count());
  const auto delay = std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(seconds));
  if (delay <= kTickPeriod) {
    plan.quiet_until.store(0);
    return;
  }
  // Just the remaining time is carried over from the state's clock to the timers' clock, so the
  // two need not count from the same start.
  plan.quiet_until.store(std::chrono::duration_cast<std::chrono::nanoseconds>((timers.now() + delay).time_since_epoch()).count());
}

// Holds a strong sender for the length of one send. A lasting one would keep the inbox open after
// its other senders had gone, and the actor would wait on it for ever. False tells the ticker to
// end.
asio::awaitable<bool> send_tick(const base::WeakSender<TransportCommand>& inbox) {
  auto sender = inbox.lock();
  if (!sender) co_return false;
  TransportCommand tick = cmd::Tick{};
  auto sent = co_await sender->send(std::move(tick));
  co_return sent.has_value();
}

// Puts a Tick in the inbox every tick period, so that the actor waits on its inbox alone (no
// timer armed and cancelled per wait). While the node is quiet it sleeps until the actor's
// next deadline instead, or until a command arrives. Ends once the inbox is closed.
asio::awaitable<void> feed_ticks(base::WeakSender<TransportCommand> inbox, base::TimerSource& timers,
                                 std::shared_ptr<TickPlan> plan) {
  for (;;) {
    // A new interval after each long sleep, so the periods slept through are not owed as ticks.
    base::Interval interval(timers, kTickPeriod);
    for (;;) {
      co_await interval.tick();
      if (!co_await send_tick(inbox)) co_return;
      // The plan is the one of an earlier tick: a command since then has cleared it.
      if (plan->quiet_until.load() != 0) break;
    }
    plan->sleeping.store(true);
    // Read again after the flag is raised: a command handled since the test above has set the plan
    // to 0, and the long sleep is then skipped.
    const int64_t until = plan->quiet_until.load();
    if (until != 0) {
      const base::MonoInstant deadline{std::chrono::duration_cast<base::MonoDuration>(std::chrono::nanoseconds(until))};
      auto woken = co_await base::select(base::at_deadline(timers, deadline), base::on_notify(plan->wake));
      // Index 0 is the deadline, which calls for a tick right away. A wake-up by a command sends
      // none here, and the next interval takes over.
      if (woken.index() == 0 && !co_await send_tick(inbox)) co_return;
    }
    plan->sleeping.store(false);
    (void)plan->wake.try_notified();  // a permit left by a wake-up that came too late to matter
  }
}

// Does for a frame what handle_message does for other commands, but also passes on the look-ahead
// data gathered earlier in the batch.
void handle_inbound(TransportState& state, InboundFrame frame, const InboundAhead& ahead) {
  BASE_LOG(debug, kActorTarget, "actor.handle_message", {"msg", "Inbound"});
  process_inbound_packet(state, std::move(frame), &ahead);
  release_awaited_held_announces(state);
  apply_pending_deregistrations(state);
  flush_announce_cache(state);
}

// How many frames ahead of the one handled a batch hashes frames and fetches their table
// memory: enough for the fetches to land before their turn.
constexpr size_t kFramesAhead = 4;

// Handles `commands` in order; false once a Shutdown was among them. `ticked` tells whether
// a tick came last, with no other command after it.
bool handle_batch(TransportState& state, std::vector<TransportCommand>& commands, bool& last_active, TickPlan& plan,
                  bool& ticked) {
  // A ring with one slot more than the look-ahead distance, so the slot of the frame being handled
  // is never overwritten. At command 1 the look at command 5 fills slot 0, which command 0 has
  // finished with, while command 1 reads slot 1.
  std::array<InboundAhead, kFramesAhead + 1> aheads;
  const auto look = [&](size_t i) {
    if (i >= commands.size()) return;
    if (auto* inbound = std::get_if<cmd::Inbound>(&commands[i])) look_ahead(state, inbound->frame, aheads[i % aheads.size()]);
  };
  for (size_t i = 0; i < kFramesAhead; ++i) look(i);
  for (size_t i = 0; i < commands.size(); ++i) {
    look(i + kFramesAhead);
    auto& command = commands[i];
    // Commands that follow a Shutdown in the same batch are not handled.
    if (std::holds_alternative<cmd::Shutdown>(command)) return false;
    if (std::holds_alternative<cmd::Tick>(command)) {
      handle_tick(state, last_active);
      ticked = true;
      continue;
    }
    // The plan is cleared before the command is handled, since the command may create work that is
    // due earlier than the planned deadline.
    end_quiet(plan);
    ticked = false;
    if (auto* inbound = std::get_if<cmd::Inbound>(&command)) {
      handle_inbound(state, std::move(inbound->frame), aheads[i % aheads.size()]);
    } else {
      handle_message(state, std::move(command));
    }
  }
  commands.clear();
  return true;
}

}  // namespace

asio::awaitable<void> run_transport_actor(TransportState state, base::TimerSource& timers) {
  // Starting from true means that a node whose `active` flag is already false gets its inactivity
  // saves at the first tick.
  bool last_active = true;
  handle_tick(state, last_active);  // the first tick completes at once
  const auto executor = co_await asio::this_coro::executor;
  // Shared ownership lets the plan live as long as either coroutine still uses it.
  auto plan = std::make_shared<TickPlan>();
  base::TaskHandle ticker =
      base::spawn(executor, feed_ticks(state.inbox.weak_sender(), timers, plan), "transport ticks");
  std::vector<TransportCommand> batch;
  batch.reserve(kCommandBatch);
  bool quiet_candidate = false;  // the last tick came after a whole period without commands
  for (;;) {
    if (state.inbox.try_recv_many(batch, kCommandBatch) > 0) {
      bool ticked = false;
      const bool only_ticks = std::all_of(batch.begin(), batch.end(),
                                          [](const TransportCommand& c) { return std::holds_alternative<cmd::Tick>(c); });
      if (!handle_batch(state, batch, last_active, *plan, ticked)) break;
      if (ticked) {
        // A pass after one with no command between them: the node may be quiet.
        if (only_ticks && quiet_candidate) {
          plan_quiet(*plan, state, timers);
        } else {
          plan->quiet_until.store(0);
        }
        // Two batches of ticks alone in a row lead to a plan at the second. A batch such as frame,
        // tick resets this, and two more batches of ticks alone are needed.
        quiet_candidate = only_ticks;
      } else {
        quiet_candidate = false;
      }
      // Lets the tasks that share this thread (interface readers and writers) run.
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // Reached when a receive found nothing, so commands already taken from the inbox have been
    // handled before the loop ends.
    if (state.inbox.is_closed()) break;
    co_await state.inbox.ready();
  }
  // The ticker is stopped before the last writes, as nobody reads its ticks from here on.
  ticker.abort();
  flush_announce_cache_at_exit(state);
  save_hashlist(state);
}

void handle_message(TransportState& state, TransportCommand command) {
  BASE_LOG(debug, kActorTarget, "actor.handle_message", {"msg", command_name(command)});
  // Overload resolution picks the handler, so a command type that no `handle` accepts fails to
  // compile.
  std::visit([&](auto& c) { handle(state, c); }, command);
  // These steps come after the handler because they act on what it left in the state, such as
  // interfaces its sends found closed.
  release_awaited_held_announces(state);
  apply_pending_deregistrations(state);
  flush_announce_cache(state);
}

void handle_tick(TransportState& state, bool& last_active) {
  const bool active = state.active->load();
  // Acts on a change of the flag and not on its value, so a node that stays inactive asks for its
  // saves once. The caller keeps `last_active` between calls.
  if (active != last_active) {
    if (!active) {
      request_inactivity_saves(state);
    } else {
      BASE_LOG(debug, kMaintenanceTarget, "transport actor resume — forcing maintenance pass");
      make_periodic_jobs_due(state);
    }
    last_active = active;
  }
  // Comes after the flag has been dealt with, so jobs made due by a resume are picked up in this
  // same pass.
  run_maintenance_pass(state);
  release_awaited_held_announces(state);
  apply_pending_deregistrations(state);
  flush_announce_cache(state);
}

void refresh_transport_identity(TransportState& state) {
  if (!state.configured_transport_identity) return;
  // The configured identity is shown when transport is enabled or the identity is marked static;
  // otherwise an ephemeral one takes its place.
  if (state.transport_enabled || state.static_transport_identity) {
    state.transport_identity_hash = state.configured_transport_identity;
    return;
  }
  // Generated once and then kept, so switching transport on and off again brings back the same
  // ephemeral hash.
  if (!state.ephemeral_transport_identity) {
    // Only the hash is kept; the identity's destructor wipes its keys.
    state.ephemeral_transport_identity = identity::identity_generate().hash();
  }
  if (state.transport_identity_hash == state.ephemeral_transport_identity) return;
  BASE_LOG(debug, kActorTarget, "initialized ephemeral transport identity",
           {"hash", hex(*state.ephemeral_transport_identity)});
  state.transport_identity_hash = state.ephemeral_transport_identity;
}

}  // namespace rns::transport
