/*
 * Finds neighbours on the local link by IPv6 multicast and exchanges packets with them over UDP.
 * start_auto_interface binds the sockets, joins the group and spawns coroutines that share one
 * AutoState. The beacon sends a token for each local address; the discovery receivers check
 * incoming tokens and fill the peer table, which the data sender copies for each outgoing packet.
 * Beacons heard back from an own address are kept as echoes, from which the watcher derives the
 * carrier state of a NIC. The data receiver hands packets to the transport, and its end stops the
 * other tasks.
 */
#include "rns-interface/ip/auto/auto.hpp"

#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/no_throw.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-interface/ip/auto/addressing.hpp"
#include "rns-interface/ip/auto/peering.hpp"
#include "rns-interface/ip/ip_support.hpp"

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace rns::iface {

namespace {

constexpr const char* kAutoLogTarget = "rns_interface::auto";
constexpr base::MonoDuration kBeaconInterval = std::chrono::milliseconds(1600);
constexpr base::MonoDuration kWatcherInterval = std::chrono::seconds(4);
constexpr base::MonoDuration kRecvErrorPause = std::chrono::milliseconds(100);
// The fiftieth error in a row ends a receiver at once, so it gives up after 49 pauses of 100 ms,
// about 4.9 seconds of unbroken failure.
constexpr int kMaxRecvErrors = 50;
constexpr size_t kDiscoveryBufferSize = 256;
constexpr size_t kDataBufferSize = 2048;

using asio::ip::udp;
using SharedSocket = std::shared_ptr<udp::socket>;

// The state the tasks of one AutoInterface share. All tasks run on one strand; the mutexes
// keep each piece consistent for readers elsewhere (statistics, tests).
struct AutoState {
  // Filled in before the first task is spawned and left unchanged afterwards, so the tasks read it
  // without a lock.
  AutoInterfaceConfig config;
  uint64_t id = 0;
  Ipv6Bytes group{};
  // Not owned: the timer source passed to start_auto_interface must outlive the tasks, which sleep
  // on it and read the time from it.
  base::TimerSource* timers = nullptr;
  SharedFlag online;

  std::mutex link_local_mu;
  std::vector<LinkLocalAddress> link_local;  // guarded by link_local_mu
  std::mutex peers_mu;
  AutoPeerTable peers;  // guarded by peers_mu
  std::mutex echoes_mu;
  // Keyed by NIC name, holding when a beacon from one of that NIC's own addresses was last heard.
  // A NIC has no entry until its first echo.
  std::unordered_map<std::string, base::MonoInstant> multicast_echoes;  // guarded by echoes_mu
  std::mutex tasks_mu;
  std::vector<base::TaskHandle> tasks;  // all but the data receive task; guarded by tasks_mu

  // Ends the interface: the other tasks stop now rather than at their next datagram or tick.
  void stop_tasks() {
    // This flag is the same object as the one in the interface handle, so holders of the handle
    // see the interface go offline too.
    online->store(false);
    std::lock_guard lock(tasks_mu);
    for (const auto& task : tasks) task.abort();
  }

  // Hands out a copy so that callers can loop over it across a co_await without holding the mutex
  // while suspended, even if the watcher replaces the list meanwhile.
  std::vector<LinkLocalAddress> link_local_copy() {
    std::lock_guard lock(link_local_mu);
    return link_local;
  }
  base::MonoInstant now() const { return timers->now(); }
};
using SharedState = std::shared_ptr<AutoState>;

// Gives "-" for codes outside the system category, whose numbers are not raw OS errors. The
// address_not_available code made at start when there is no next port is one such case.
std::string raw_os_error(const std::error_code& error) {
  return error.category() == std::system_category() ? std::to_string(error.value()) : std::string("-");
}

// Comparing with std::errc conditions covers both EACCES and EPERM without naming platform
// numbers.
bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// A default-built endpoint holds an IPv4 address, so an endpoint that no receive has filled also
// yields nothing here.
std::optional<Ipv6Bytes> source_bytes(const udp::endpoint& endpoint) {
  if (!endpoint.address().is_v6()) return std::nullopt;
  return endpoint.address().to_v6().to_bytes();
}

uint32_t source_scope(const udp::endpoint& endpoint) {
  return endpoint.address().is_v6() ? static_cast<uint32_t>(endpoint.address().to_v6().scope_id()) : 0;
}

base::ByteSpan token_span(const AutoToken& token) { return base::ByteSpan(token.data(), token.size()); }

// The choice stays on the socket until the next call. The beacon and the watcher share the
// discovery socket, so a sender must select its NIC anew before each multicast send.
std::error_code select_outbound_nic(udp::socket& socket, uint32_t scope_id) {
  asio::error_code error;
  socket.set_option(asio::ip::multicast::outbound_interface(scope_id), error);
  return error;
}

// Membership is held per NIC: scope_id names the interface on which this socket joins, and another
// NIC needs a join of its own.
std::error_code join_group(udp::socket& socket, const Ipv6Bytes& group, uint32_t scope_id) {
  asio::error_code error;
  socket.set_option(asio::ip::multicast::join_group(to_asio_address(group), scope_id), error);
  return error;
}

std::string permission_reason(const std::error_code& error) { return "os_permission_denied: " + error.message(); }

// Selecting the outbound NIC affects sending and joining affects receiving, so a failed selection
// is logged and the join is still tried. A denied join is also published as an event, since it
// needs action outside the program; other join failures are logged at debug level.
void join_at_start(const AutoState& state, udp::socket& socket, const LinkLocalAddress& entry) {
  if (auto error = select_outbound_nic(socket, entry.scope_id)) {
    BASE_LOG(warn, kAutoLogTarget, "failed to set IPv6 multicast outbound interface", {"iface", entry.ifname},
             {"scope_id", entry.scope_id}, {"error", error.message()}, {"raw_os_error", raw_os_error(error)});
  }
  auto error = join_group(socket, state.group, entry.scope_id);
  if (!error) return;
  if (is_permission_denied(error)) {
    BASE_LOG(warn, kAutoLogTarget, "multicast join denied by OS — entitlement / firewall / capability missing",
             {"iface", entry.ifname}, {"error", error.message()});
    publish_auto_interface_event({AutoInterfaceEvent::Unavailable{state.config.name, entry.ifname, permission_reason(error)}});
  } else {
    BASE_LOG(debug, kAutoLogTarget, "failed to join multicast group", {"iface", entry.ifname}, {"error", error.message()});
  }
}

// Sleeps after a receive error; false once too many came in a row.
asio::awaitable<bool> pause_after_error(AutoState& state, int& consecutive) {
  ++consecutive;
  // The limit is checked before sleeping, so the last error ends the receiver without another
  // pause.
  if (consecutive >= kMaxRecvErrors) co_return false;
  co_await state.timers->sleep_for(kRecvErrorPause);
  co_return true;
}

// Announces this host on every link-local address, then waits for the next tick. The online flag
// is read once per round, so a round already under way finishes its sends unless the task is
// aborted.
asio::awaitable<void> run_auto_beacon(SharedState state, SharedSocket socket, SharedFlag app_foreground) {
  (void)app_foreground;  // held, never read: the interface acts the same in the background
  base::Interval interval(*state->timers, kBeaconInterval);
  const udp::endpoint group_any(to_asio_address(state->group), state->config.discovery_port);
  for (;;) {
    if (!state->online->load()) co_return;
    // Iterates over a copy, because each send suspends and the watcher may replace the shared list
    // in between. A new NIC is picked up in the next round.
    for (const auto& entry : state->link_local_copy()) {
      // The token covers the sending address because the receiver recomputes it from the source
      // address it sees.
      const AutoToken token = auto_discovery_token(state->config.group_id, entry.addr);
      const std::string ll = ipv6_text(entry.addr);
      // A failed selection does not skip the send: the destination carries the scope id as well.
      if (auto error = select_outbound_nic(*socket, entry.scope_id)) {
        BASE_LOG(warn, kAutoLogTarget, "auto: failed to select multicast outbound interface", {"iface", entry.ifname},
                 {"ll", ll}, {"scope_id", entry.scope_id}, {"error", error.message()},
                 {"raw_os_error", raw_os_error(error)});
      }
      const udp::endpoint dst = auto_endpoint(state->group, state->config.discovery_port, entry.scope_id);
      auto [error, sent] = co_await socket->async_send_to(asio::buffer(token), dst, base::kNoThrow);
      if (error) {
        BASE_LOG(warn, kAutoLogTarget, "auto: beacon TX failed", {"iface", entry.ifname}, {"ll", ll},
                 {"scope_id", entry.scope_id}, {"dst", endpoint_text(dst)}, {"hash", base::to_hex(token_span(token))},
                 {"error", error.message()}, {"raw_os_error", raw_os_error(error)});
      } else {
        BASE_LOG(debug, kAutoLogTarget, "auto-instr beacon TX", {"iface", entry.ifname}, {"ll", ll},
                 {"scope_id", entry.scope_id}, {"dst", endpoint_text(dst)}, {"hash", base::to_hex(token_span(token))},
                 {"sent_bytes", sent});
      }
    }
    co_await interval.tick();
  }
}

// Records an accepted token from `from`; returns the log fields' counts.
std::pair<size_t, size_t> record_peer(AutoState& state, const Ipv6Bytes& addr, uint32_t scope,
                                      const std::vector<LinkLocalAddress>& local, const char* source) {
  const auto now = state.now();
  std::lock_guard lock(state.peers_mu);
  // The token carries no port, so the peer is recorded with our own data port. Both sides must
  // therefore be configured with the same one.
  const size_t inserted = upsert_auto_peer(state.peers, addr, state.config.data_port, scope, local, now, source);
  return {inserted, state.peers.size()};
}

// The result points into `local`, so the caller must keep that list alive and unchanged while
// using it.
const LinkLocalAddress* own_entry(const std::vector<LinkLocalAddress>& local, const Ipv6Bytes& addr) {
  for (const auto& entry : local) {
    if (entry.addr == addr) return &entry;
  }
  return nullptr;
}

// One datagram of a discovery socket, its length cut to the buffer; 0 after a receive error
// (with `errors` counting it); nothing when the receiver must end.
asio::awaitable<std::optional<size_t>> receive_discovery(AutoState& state, udp::socket& socket,
                                                         std::array<uint8_t, kDiscoveryBufferSize>& buffer,
                                                         udp::endpoint& from, int& errors, bool unicast) {
  auto [error, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, base::kNoThrow);
  // An aborted operation means the socket is being closed or cancelled, so the receiver ends at
  // once instead of counting an error.
  if (error == asio::error::operation_aborted) co_return std::nullopt;
  if (!error) {
    // Any successful receive clears the count, so scattered errors do not add up to the limit.
    errors = 0;
    co_return n;
  }
  if (unicast) {
    BASE_LOG(debug, kAutoLogTarget, "auto unicast discovery recv error", {"error", error.message()},
             {"consecutive_errors", errors + 1});
  } else {
    BASE_LOG(warn, kAutoLogTarget, "auto discovery recv error", {"error", error.message()},
             {"consecutive_errors", errors + 1});
  }
  if (!co_await pause_after_error(state, errors)) co_return std::nullopt;
  // An empty datagram also yields 0, but with `errors` at 0; callers that must tell the two apart
  // look at the counter.
  co_return 0;
}

// Each datagram passes the length check, the source check and the own-address check before its
// token decides. Own beacons update the echo time; a foreign token that matches creates or
// refreshes a peer.
asio::awaitable<void> run_auto_multicast_discovery(SharedState state, SharedSocket socket) {
  std::array<uint8_t, kDiscoveryBufferSize> buffer{};
  int errors = 0;
  while (state->online->load()) {
    udp::endpoint from;
    auto n = co_await receive_discovery(*state, *socket, buffer, from, errors, false);
    if (!n) co_return;
    // After a receive error the buffer and endpoint hold nothing new, so the loop starts over
    // without logging a short datagram. A real empty datagram goes on to the next check.
    if (*n == 0 && errors > 0) continue;
    // The comparison below reads 32 bytes, so a shorter datagram would be compared with leftovers
    // of an earlier one. Bytes after the first 32 are ignored.
    if (*n < 32) {
      BASE_LOG(debug, kAutoLogTarget, "auto-instr mcast RX too short", {"src", endpoint_text(from)}, {"n", *n});
      continue;
    }
    const auto source = source_bytes(from);
    if (!source) {
      BASE_LOG(debug, kAutoLogTarget, "auto-instr mcast RX non-v6 source", {"src", endpoint_text(from)});
      continue;
    }
    const auto local = state->link_local_copy();
    const LinkLocalAddress* self = own_entry(local, *source);
    // The match holds when the sender used the same group id and hashed the very address the
    // datagram came from. A token for fe80::1 arriving from fe80::2 does not match.
    const AutoToken expected = auto_discovery_token(state->config.group_id, *source);
    const bool match = std::equal(expected.begin(), expected.end(), buffer.begin());
    BASE_LOG(debug, kAutoLogTarget, "auto-instr mcast RX", {"src", endpoint_text(from)}, {"scope_id", source_scope(from)},
             {"n", *n}, {"is_self", self != nullptr}, {"recv_hash", base::to_hex(base::ByteSpan(buffer.data(), 32))},
             {"expected_hash", base::to_hex(token_span(expected))}, {"match_ok", match});
    // The own-address check comes before the token result: hearing ourselves shows that multicast
    // works on the NIC, and the `continue` keeps the host out of its own peer table.
    if (self) {
      const auto now = state->now();
      std::lock_guard lock(state->echoes_mu);
      state->multicast_echoes[self->ifname] = now;
      continue;
    }
    if (!match) continue;
    auto [inserted, records] = record_peer(*state, *source, source_scope(from), local, "multicast");
    BASE_LOG(debug, kAutoLogTarget, "auto: peer discovered/refreshed", {"peer", ipv6_text(*source)},
             {"received_scope", source_scope(from)}, {"inserted", inserted}, {"peer_records", records});
  }
}

// Takes the tokens that reverse peering on other hosts sends straight to this port, which lets two
// hosts meet even when multicast passes in one direction only. Own addresses are skipped without
// recording an echo, as a unicast says nothing about multicast reception.
asio::awaitable<void> run_auto_unicast_discovery(SharedState state, SharedSocket socket) {
  std::array<uint8_t, kDiscoveryBufferSize> buffer{};
  int errors = 0;
  while (state->online->load()) {
    udp::endpoint from;
    auto n = co_await receive_discovery(*state, *socket, buffer, from, errors, true);
    if (!n) co_return;
    const auto source = source_bytes(from);
    // The 0 returned after a receive error is filtered out here too, so no separate error check is
    // needed.
    if (*n < 32 || !source) continue;
    const auto local = state->link_local_copy();
    if (own_entry(local, *source)) continue;
    const AutoToken expected = auto_discovery_token(state->config.group_id, *source);
    if (!std::equal(expected.begin(), expected.end(), buffer.begin())) continue;
    auto [inserted, records] = record_peer(*state, *source, source_scope(from), local, "unicast");
    BASE_LOG(debug, kAutoLogTarget, "auto: unicast peer discovered", {"peer", ipv6_text(*source)},
             {"received_scope", source_scope(from)}, {"inserted", inserted}, {"peer_records", records});
  }
}

// Sends our tokens directly to peers already in the table, aimed at their unicast discovery port.
// Peers that are due are picked under the lock, served without it, and stamped under it again.
asio::awaitable<void> run_auto_reverse_peering(SharedState state, SharedSocket socket, SharedFlag app_foreground) {
  (void)app_foreground;
  base::Interval interval(*state->timers, kAutoReversePeeringInterval);
  // The addition cannot wrap, because this task is spawned only when the next port exists and was
  // bound. With discovery port 29716 the target is 29717.
  const uint16_t port = static_cast<uint16_t>(state->config.discovery_port + 1);
  for (;;) {
    if (!state->online->load()) co_return;
    const auto local = state->link_local_copy();
    const auto now = state->now();
    std::vector<AutoPeer> due;
    {
      std::lock_guard lock(state->peers_mu);
      due = reverse_peering_due(state->peers, now);
    }
    for (const auto& peer : due) {
      for (const auto& entry : local) {
        // A peer with a known scope is reached through that NIC alone; scope 0 means the NIC is
        // unknown, so every local address is tried.
        if (peer.scope_id != 0 && entry.scope_id != peer.scope_id) continue;
        const AutoToken token = auto_discovery_token(state->config.group_id, entry.addr);
        const udp::endpoint dst = auto_endpoint(peer.addr, port, entry.scope_id);
        auto [error, sent] = co_await socket->async_send_to(asio::buffer(token), dst, base::kNoThrow);
        (void)sent;
        if (error) {
          BASE_LOG(debug, kAutoLogTarget, "auto: reverse peering TX failed", {"peer", ipv6_text(peer.addr)},
                   {"peer_ifname", peer.ifname}, {"peer_scope_id", peer.scope_id}, {"local_iface", entry.ifname},
                   {"local_scope_id", entry.scope_id}, {"dst", endpoint_text(dst)}, {"error", error.message()},
                   {"raw_os_error", raw_os_error(error)});
        }
      }
    }
    {
      std::lock_guard lock(state->peers_mu);
      for (const auto& peer : due) {
        // The peer is looked up again because the watcher may have expired it while the sends were
        // suspended. A vanished peer is skipped, not recreated. The stamp is set even when a send
        // failed, so a peer that cannot be reached is not retried ahead of its time.
        auto found = state->peers.find({peer.addr, peer.scope_id});
        if (found != state->peers.end()) found->second.last_reverse_peering = now;
      }
    }
    co_await interval.tick();
  }
}

// Adds the running discovery socket to the group on a NIC that appeared after the start. As at
// start, a failed outbound selection does not prevent the join, because the beacon selects the NIC
// again before it sends.
void join_new_nic(AutoState& state, udp::socket& socket, const LinkLocalAddress& entry) {
  const std::string& iface = state.config.name;
  if (auto error = select_outbound_nic(socket, entry.scope_id)) {
    BASE_LOG(warn, kAutoLogTarget, "AutoInterface failed to set multicast interface for new NIC", {"iface", iface},
             {"nic", entry.ifname}, {"addr", ipv6_text(entry.addr)}, {"scope_id", entry.scope_id},
             {"error", error.message()}, {"raw_os_error", raw_os_error(error)});
  }
  auto error = join_group(socket, state.group, entry.scope_id);
  if (!error) {
    BASE_LOG(info, kAutoLogTarget, "AutoInterface joined multicast on new NIC", {"iface", iface}, {"nic", entry.ifname},
             {"addr", ipv6_text(entry.addr)}, {"scope_id", entry.scope_id});
    return;
  }
  // A denied join is both published and logged; any other failure is only logged. The entry still
  // enters the link-local set afterwards, so beacons are sent on that NIC regardless.
  if (is_permission_denied(error))
    publish_auto_interface_event({AutoInterfaceEvent::Unavailable{iface, entry.ifname, permission_reason(error)}});
  BASE_LOG(warn, kAutoLogTarget, "AutoInterface multicast join failed on new NIC", {"iface", iface},
           {"nic", entry.ifname}, {"error", error.message()});
}

// Follows the host's link-local set; a failed enumeration changes nothing.
void follow_link_local_set(AutoState& state, udp::socket& socket,
                           std::unordered_map<std::string, bool>& carrier_state) {
  // An empty result differs from a failed one: it means that no usable address is left, and the
  // set is emptied.
  auto fresh = try_list_link_local_addresses(state.config.devices, state.config.ignored_devices);
  if (!fresh) return;
  const auto old_list = state.link_local_copy();
  const LinkLocalChange change = compare_link_local(old_list, *fresh);
  if (!change.added.empty() || !change.removed.empty()) {
    BASE_LOG(info, kAutoLogTarget, "AutoInterface link-local set changed", {"iface", state.config.name},
             {"added_count", change.added.size()}, {"removed_count", change.removed.size()});
  }
  for (const auto& entry : change.added) {
    // A NIC that already had an address is a member already.
    const bool member = std::any_of(old_list.begin(), old_list.end(),
                                    [&](const auto& e) { return e.scope_id == entry.scope_id; });
    // Joining again on a NIC the socket already belongs to would fail. If eth0 with index 2 holds
    // fe80::1 and gains fe80::2, the old entry with scope 2 makes `member` true and no join is
    // tried.
    if (!member) join_new_nic(state, socket, entry);
  }
  for (const auto& entry : change.gone_nics) {
    {
      std::lock_guard lock(state.echoes_mu);
      // Without this, a NIC that returned under the same name would be judged by an echo from
      // before it went away. Erasing its carrier entry below likewise makes its next check a first
      // one.
      state.multicast_echoes.erase(entry.ifname);
    }
    carrier_state.erase(entry.ifname);
    asio::error_code ignored;
    // The NIC may be gone already, and its membership with it, so a failure to leave is expected
    // and ignored.
    socket.set_option(asio::ip::multicast::leave_group(to_asio_address(state.group), entry.scope_id), ignored);
  }
  std::lock_guard lock(state.link_local_mu);
  state.link_local = std::move(*fresh);
}

// Compares the age of each NIC's last echo with the state seen in the previous pass and reports
// the changes.
void update_carrier(AutoState& state, std::unordered_map<std::string, bool>& carrier_state) {
  const auto now = state.now();
  std::unordered_map<std::string, base::MonoInstant> echoes;
  {
    std::lock_guard lock(state.echoes_mu);
    // Copied so that logging and publishing below happen without holding the echo mutex.
    echoes = state.multicast_echoes;
  }
  for (const auto& entry : state.link_local_copy()) {
    const std::string& nic = entry.ifname;
    auto echo = echoes.find(nic);
    const bool ok = echo_is_recent(echo == echoes.end() ? std::nullopt : std::optional(echo->second), now);
    auto known = carrier_state.find(nic);
    // A NIC without an entry is passed as nullopt, which keeps its first check apart from a
    // change. `known` must be used before the assignment below, since inserting can rehash the map
    // and invalidate the iterator.
    auto transition = carrier_transition(known == carrier_state.end() ? std::nullopt : std::optional(known->second), ok);
    carrier_state[nic] = ok;
    if (!transition) continue;
    if (transition->logged && ok) {
      BASE_LOG(info, kAutoLogTarget, "AutoInterface carrier ok on " + nic + ": " + transition->reason,
               {"iface", state.config.name}, {"nic", nic});
    } else if (transition->logged) {
      BASE_LOG(warn, kAutoLogTarget, "AutoInterface carrier lost on " + nic + ": " + transition->reason,
               {"iface", state.config.name}, {"nic", nic});
    }
    // Transitions not marked for logging are published all the same, so subscribers can see more
    // changes than the log shows.
    publish_auto_interface_event({AutoInterfaceEvent::CarrierState{state.config.name, nic, transition->reason, ok}});
  }
}

// Waits before working, so the online flag is checked after each wait and just before the state is
// touched. The carrier map is local because no other task needs it.
asio::awaitable<void> run_auto_watcher(SharedState state, SharedSocket socket) {
  base::Interval interval(*state->timers, kWatcherInterval);
  std::unordered_map<std::string, bool> carrier_state;
  for (;;) {
    co_await interval.tick();
    if (!state->online->load()) co_return;
    {
      const auto now = state->now();
      std::lock_guard lock(state->peers_mu);
      expire_auto_peers(state->peers, now);
    }
    // Runs before the carrier update so that NICs which just vanished are no longer judged and new
    // ones are included in the same pass.
    follow_link_local_set(*state, *socket, carrier_state);
    update_carrier(*state, carrier_state);
  }
}

// Sends each queued packet as a separate unicast datagram to every known peer. The loop ends when
// the transmit channel yields nothing more, or when the task is aborted.
asio::awaitable<void> run_auto_data_tx(SharedState state, SharedSocket socket, base::Receiver<base::Bytes> transmit,
                                       SharedCounter tx_bytes) {
  while (auto packet = co_await transmit.recv()) {
    std::vector<AutoPeer> peers;
    {
      std::lock_guard lock(state->peers_mu);
      peers.reserve(state->peers.size());
      // The table is copied because the sends suspend, and discovery or expiry may change it
      // meanwhile.
      for (const auto& [key, peer] : state->peers) peers.push_back(peer);
    }
    const base::ByteSpan bytes(packet->data(), packet->size());
    if (peers.empty()) {
      BASE_LOG(debug, kAutoLogTarget, "auto-instr data TX skipped: no discovered peers", {"len", bytes.size()},
               {"prefix", hex_prefix16(bytes)});
      // With no peer known the packet is dropped, not held back for a peer found later.
      continue;
    }
    for (const auto& peer : peers) {
      auto [error, sent] = co_await socket->async_send_to(asio::buffer(bytes.data(), bytes.size()), peer.data_addr,
                                                          base::kNoThrow);
      if (error) {
        BASE_LOG(warn, kAutoLogTarget, "auto: data TX failed", {"peer", ipv6_text(peer.addr)}, {"ifname", peer.ifname},
                 {"scope_id", peer.scope_id}, {"scope_source", scope_source_name(peer.scope_source)},
                 {"dst", endpoint_text(peer.data_addr)}, {"len", bytes.size()}, {"prefix", hex_prefix16(bytes)},
                 {"peer_count", peers.size()}, {"error", error.message()}, {"raw_os_error", raw_os_error(error)});
        // One unreachable peer does not keep the packet from the remaining ones.
        continue;
      }
      // Counts bytes per datagram sent, not per packet: 500 bytes sent to three peers add 1500.
      tx_bytes->fetch_add(bytes.size());
      BASE_LOG(debug, kAutoLogTarget, "auto-instr data TX", {"peer", ipv6_text(peer.addr)}, {"ifname", peer.ifname},
               {"scope_id", peer.scope_id}, {"scope_source", scope_source_name(peer.scope_source)},
               {"dst", endpoint_text(peer.data_addr)}, {"len", bytes.size()}, {"sent_bytes", sent},
               {"prefix", hex_prefix16(bytes)}, {"peer_count", peers.size()});
    }
  }
}

// The data receive task is the one the registration aborts: when it ends, however it ends,
// the interface's other tasks end with it.
struct StopsInterface {
  AutoState& state;
  // Being a destructor, this also runs when an abort destroys the coroutine frame. The reference
  // stays valid because the frame's own shared pointer, a parameter, outlives the frame's locals.
  ~StopsInterface() { state.stop_tasks(); }
};

asio::awaitable<void> run_auto_data_rx(SharedState state, SharedSocket socket, TransportInbox inbox,
                                       SharedCounter rx_bytes) {
  const StopsInterface stops{*state};
  base::ByteVec buffer(kDataBufferSize);
  // Belongs to this task alone, so it needs no lock.
  AutoDedupWindow window;
  int errors = 0;
  for (;;) {
    udp::endpoint from;
    // MSG_TRUNC reports a datagram's full length, so one that did not fit is seen and dropped.
    auto [error, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, MSG_TRUNC, base::kNoThrow);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      BASE_LOG(warn, kAutoLogTarget, "auto data recv error", {"error", error.message()},
               {"consecutive_errors", errors + 1});
      if (!co_await pause_after_error(*state, errors)) break;
      continue;
    }
    errors = 0;
    if (n == 0) continue;
    // A datagram of 3000 bytes reports n as 3000 although 2048 were stored, and is dropped. One of
    // exactly 2048 bytes fits and passes.
    if (n > buffer.size()) {
      // Its cut-off head would reach the transport as a corrupt packet.
      BASE_LOG(debug, kAutoLogTarget, "auto: oversized datagram dropped", {"src", endpoint_text(from)}, {"n", n});
      continue;
    }
    const base::ByteSpan bytes(buffer.data(), n);
    BASE_LOG(debug, kAutoLogTarget, "auto-instr data RX", {"src", endpoint_text(from)}, {"n", n},
             {"prefix", hex_prefix16(bytes)});
    // The hash covers the whole payload, so a packet that arrives again, for instance through a
    // second NIC, is recognised whatever its source address. Duplicates leave before the byte
    // counter, which therefore counts only new packets.
    if (window.check_and_record(rns::crypto::full_hash(bytes), state->now())) {
      BASE_LOG(trace, kAutoLogTarget, "auto: dropping duplicate packet", {"id", state->id});
      continue;
    }
    rx_bytes->fetch_add(n);
    base::Bytes packet(bytes);
    // The next datagram is not read until the delivery completes, so a slow transport holds this
    // loop back. False means that nobody takes packets any more, and leaving the loop shuts the
    // interface down.
    if (!co_await deliver_inbound(inbox, state->id, std::move(packet))) {
      BASE_LOG(warn, kAutoLogTarget, "transport channel closed", {"id", state->id});
      break;
    }
  }
}

// For the sockets the interface cannot run without. The failure text names the purpose and the
// port, as in "data socket bind (42671): " followed by the system's message. The socket is shared
// because more than one task or helper holds it.
std::expected<SharedSocket, InterfaceError> bind_required(const asio::any_io_executor& io, uint16_t port,
                                                          const char* what) {
  auto bound = bind_auto_socket(io, port);
  if (!bound)
    return std::unexpected(
        InterfaceError::io(std::string(what) + " socket bind (" + std::to_string(port) + "): " + bound.error().message()));
  return std::make_shared<udp::socket>(std::move(*bound));
}

// One channel serves every AutoInterface in the process, possibly from different threads, hence
// the mutex. The sender stays empty until someone asks for events.
struct EventChannel {
  std::mutex mu;
  std::optional<base::BroadcastSender<AutoInterfaceEvent>> sender;  // guarded by mu
};

EventChannel& event_channel() {
  // A function-local static is built on first use, and the language makes that initialization
  // thread-safe.
  static EventChannel channel;
  return channel;
}

}  // namespace

const base::BroadcastSender<AutoInterfaceEvent>& auto_interface_events() {
  auto& channel = event_channel();
  std::lock_guard lock(channel.mu);
  // Only the sending half is kept. Once created it is never replaced, so the returned reference
  // remains valid after the lock is released.
  if (!channel.sender) channel.sender.emplace(base::broadcast<AutoInterfaceEvent>(kAutoEventCapacity).first);
  return *channel.sender;
}

void publish_auto_interface_event(AutoInterfaceEvent event) {
  auto& channel = event_channel();
  std::lock_guard lock(channel.mu);
  // Until the first call to auto_interface_events there can be no subscriber, so events before
  // that are dropped and not replayed.
  if (!channel.sender) return;
  channel.sender->send(std::move(event));
}

// The data and discovery sockets are mandatory; failing to bind either returns an error before any
// task exists, and the sockets opened so far close by themselves. Missing addresses, failed joins
// and a missing unicast port are tolerated.
std::expected<InterfaceHandle, InterfaceError> start_auto_interface(asio::any_io_executor io,
                                                                    AutoInterfaceConfig config,
                                                                    TransportInbox inbox, SharedFlag app_foreground,
                                                                    uint64_t id, base::TimerSource& timers) {
  auto state = std::make_shared<AutoState>();
  state->group = multicast_group_address(config.group_id, config.multicast_address_type, config.discovery_scope);
  state->link_local = list_link_local_addresses(config.devices, config.ignored_devices);
  // Only a warning, because the watcher looks again every four seconds and joins when an address
  // appears.
  if (state->link_local.empty())
    BASE_LOG(warn, kAutoLogTarget, "no link-local IPv6 addresses found", {"name", config.name});

  // All tasks share one strand, so every socket is used from one thread at a time.
  const auto strand = connection_strand(io);
  auto data = bind_required(strand, config.data_port, "data");
  if (!data) return std::unexpected(data.error());
  asio::error_code error;
  BASE_LOG(info, kAutoLogTarget, "auto data socket bound", {"name", config.name},
           {"addr", endpoint_text((*data)->local_endpoint(error))});
  auto discovery = bind_required(strand, config.discovery_port, "discovery");
  if (!discovery) return std::unexpected(discovery.error());
  BASE_LOG(info, kAutoLogTarget, "auto discovery socket bound", {"name", config.name},
           {"port", config.discovery_port});
  for (const auto& entry : state->link_local) join_at_start(*state, **discovery, entry);

  const uint64_t bitrate = config.configured_bitrate.value_or(kAutoDefaultBitrate);
  // Name and mode are read here, before `config` is moved into the state below.
  NewInterfaceHandle parts = new_interface_handle(config.name, id, {bitrate, kAutoMtu, config.mode}, kDatagramTxCapacity);
  state->config = std::move(config);
  state->id = id;
  state->timers = &timers;
  state->online = parts.handle.online;

  std::vector<base::TaskHandle> tasks;
  tasks.push_back(base::spawn(strand, run_auto_beacon(state, *discovery, app_foreground), "auto beacon"));
  tasks.push_back(base::spawn(strand, run_auto_multicast_discovery(state, *discovery), "auto multicast discovery"));
  // Without a next port there is no unicast discovery.
  const uint16_t unicast_port = state->config.discovery_port == UINT16_MAX ? 0 : state->config.discovery_port + 1;
  auto unicast = unicast_port != 0 ? bind_auto_socket(strand, unicast_port)
                                   : std::unexpected(std::make_error_code(std::errc::address_not_available));
  // Not fatal: the multicast path still finds peers. Reverse peering is left out as well, because
  // it sends through this socket.
  if (!unicast) {
    BASE_LOG(debug, kAutoLogTarget, "auto: could not bind unicast discovery port", {"port", unicast_port},
             {"error", unicast.error().message()}, {"raw_os_error", raw_os_error(unicast.error())});
  } else {
    auto socket = std::make_shared<udp::socket>(std::move(*unicast));
    tasks.push_back(base::spawn(strand, run_auto_unicast_discovery(state, socket), "auto unicast discovery"));
    tasks.push_back(
        base::spawn(strand, run_auto_reverse_peering(state, socket, app_foreground), "auto reverse peering"));
  }
  // Gets the discovery socket because group membership belongs to a socket, and this is the one
  // that multicast tokens arrive on.
  tasks.push_back(base::spawn(strand, run_auto_watcher(state, *discovery), "auto watcher"));
  tasks.push_back(base::spawn(strand, run_auto_data_tx(state, *data, std::move(parts.transmit), parts.handle.tx_bytes),
                              "auto data tx"));
  {
    std::lock_guard lock(state->tasks_mu);
    // Stored before the data receive task is spawned, since that task may end at once and must
    // then find the handles to abort.
    state->tasks = std::move(tasks);
  }
  parts.handle.driver_task =
      base::spawn(strand, run_auto_data_rx(state, *data, std::move(inbox), parts.handle.rx_bytes), "auto data rx");
  return std::move(parts.handle);
}

}  // namespace rns::iface
