// One Reticulum node whose only interface is the Bluetooth mesh, for tests that need two meshes
// apart (the mesh's state is one per program):
//
//   ble_mesh_node --dir DIR
//
// Writes a configuration without interfaces into DIR, starts the node on it with a fresh
// identity and a destination of its own, then the mesh interface on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS. Prints one JSON line per event on standard output:
//   {"event": "ready", "destination": HEX}
//   {"event": "ble_peer_discovered" | "ble_peer_connected" | "ble_peer_disconnected" |
//    "ble_peer_identity_resolved" | "ble_peer_status_changed" | ..., ...}  the mesh's events
//   {"event": "announce_heard", "destination": HEX}
//   {"event": "link_activated", "link_id": HEX}          a link a peer opened is up
//   {"event": "link_data", "link_id": HEX, "count": N}   N data packets on it so far
// and reads one command per line on standard input:
//   announce           announces the destination; prints {"command": "announce", "ok": ...}
//   relay              sends a far node's announce (a fresh identity's) with hop count 0, as a
//                      neighbour passing it on as its own would; prints {"command": "relay",
//                      "ok": ..., "destination": HEX}
//   link DEST_HEX      opens a link to a destination heard; prints {"command": "link", "ok": ...,
//                      "link_id": HEX} or "error"
//   send N SIZE        N data packets of at most SIZE bytes on that link; prints
//                      {"event": "sent", "hash": HEX} for each (a line each keeps every line
//                      one write), then {"command": "send", "ok": ..., "size": BYTES}
//   stop               stops the mesh interface; prints {"command": "stop", "ok": true}
//   quit               stops the node and exits (also the end of standard input)

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/select.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-link-service/link_client/session.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-runtime/reticulum.hpp"
#include "tests/harness/tool_runtime.hpp"
#include "rns-runtime/runtime_interfaces.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"

namespace {

using corvanta::harness::run_on;

namespace peer = rns::iface::ble::peer;
namespace ev = rns::iface::ble::peer::peer_event;
using nlohmann::json;
using namespace std::chrono_literals;

// Names the node's own destination, the far ones made by relay, and the registrations with the
// transport.
constexpr std::string_view kAppName = "corvanta.blemesh.node";
// How long open_link() waits for a proof, counted from when the request was handed over.
constexpr auto kLinkLimit = 60s;
// A token carries a 16-byte IV and a 32-byte HMAC around the padded plaintext.
constexpr size_t kTokenOverhead = 48;

// The main thread prints command answers while tasks on the runtime print events; the lock keeps
// their lines whole.
std::mutex print_mutex;

// Invalid UTF-8 in a string is replaced instead of making dump() throw. The flush is needed
// because standard output is block buffered when it is a pipe, and a test waiting for the line
// would not see it.
void print(json line) {
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(print_mutex);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The status is an index into the table: 3 gives "permission_needed", and 6 or more gives
// "unknown" instead of reading past the end.
std::string_view status_text(uint8_t status) {
  static constexpr std::string_view kNames[] = {"off", "starting", "on", "permission_needed", "bluetooth_off",
                                                "unavailable"};
  return status < std::size(kNames) ? kNames[status] : "unknown";
}

// The last branch takes whatever type is not named above it. A new event type without status,
// state and peer count fields of that kind fails to compile until it gets a branch of its own.
json event_json(const peer::BlePeerEvent& event) {
  return std::visit(
      [](const auto& e) -> json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Discovered>)
          return {{"event", "ble_peer_discovered"}, {"address", e.address}, {"rssi", e.rssi}, {"protocol", e.protocol}};
        else if constexpr (std::is_same_v<T, ev::Connected>)
          return {{"event", "ble_peer_connected"}, {"address", e.address}, {"protocol", e.protocol}};
        else if constexpr (std::is_same_v<T, ev::Disconnected>)
          return {{"event", "ble_peer_disconnected"}, {"address", e.address}, {"reason", e.reason}};
        else if constexpr (std::is_same_v<T, ev::AnnounceWanted>)
          return {{"event", "ble_peer_announce_wanted"}, {"address", e.address}};
        else if constexpr (std::is_same_v<T, ev::IdentityResolved>)
          return {{"event", "ble_peer_identity_resolved"},
                  {"address", e.address},
                  {"identity", e.identity},
                  {"confirmed", e.confirmed}};
        else if constexpr (std::is_same_v<T, ev::Rssi>)
          return {{"event", "ble_peer_rssi"}, {"address", e.address}, {"rssi", e.rssi}};
        else if constexpr (std::is_same_v<T, ev::PeripheralUnavailable>)
          return {{"event", "ble_peer_peripheral_unavailable"}, {"reason", e.reason}};
        else
          return {{"event", "ble_peer_status_changed"},
                  {"status", e.status},
                  {"state", status_text(e.status)},
                  {"peer_count", e.peer_count}};
      },
      event);
}

asio::awaitable<void> print_mesh_events(base::Receiver<peer::BlePeerEvent> events) {
  while (auto event = co_await events.recv()) print(event_json(*event));
}

// Takes the receiver by value, so the coroutine owns it for as long as it runs. The loop ends when
// recv() gives nothing, which is how a closed channel shows; the other printing tasks work the
// same way.
asio::awaitable<void> print_announces(base::Receiver<rns::transport::ReceivedAnnounce> announces) {
  while (auto announce = co_await announces.recv())
    print({{"event", "announce_heard"}, {"destination", base::to_hex(announce->destination_hash)}});
}

asio::awaitable<void> print_links(base::Receiver<base::Hash16> activated) {
  while (auto id = co_await activated.recv()) print({{"event", "link_activated"}, {"link_id", base::to_hex(*id)}});
}

// Counts per link; proofs stay unsent, so the only traffic back is the peer's own.
asio::awaitable<void> count_link_data(base::Receiver<rns::link_service::ReceivedLinkData> data) {
  // Touched by this one task, so it needs no lock. A link's first packet creates its entry at zero
  // and prints count 1; counts are not reset while the node runs.
  std::map<base::Hash16, uint64_t> counts;
  while (auto item = co_await data.recv()) {
    const uint64_t count = ++counts[item->link_id];
    print({{"event", "link_data"}, {"link_id", base::to_hex(item->link_id)}, {"count", count}});
  }
}

// The node, its destination and the one link it opened.
struct MeshNode {
  // Its inbox is the way to the transport for every command, and its registry and tables take in
  // the mesh interface.
  rns::runtime::ReticulumInstance instance;
  rns::identity::Identity identity;
  rns::identity::Destination destination;
  // Replaced by each link command, even one that then fails, so a set value does not mean that the
  // link is up.
  std::optional<rns::link_service::LinkClientSession> link;
  // Receives what the transport delivers for the link's id. It has to stay open as long as the
  // link is in use.
  std::optional<base::Receiver<rns::transport::DestinationEvent>> link_packets;
  std::vector<base::Receiver<rns::transport::DestinationEvent>> far_packets;  // of relayed announces
  // The interface on which the proof arrived. The round-trip packet and all link data are sent out
  // on it.
  uint64_t link_interface = 0;
  // Empty until start_services() has spawned the mesh interface, so callers check it first.
  rns::runtime::BlePeerStop stop_mesh;

  rns::transport::TransportClient transport() const { return rns::transport::TransportClient(instance.inbox); }
};

// Accepts exactly 32 hex digits, that is 16 bytes; bad digits and any other length give nullopt.
std::optional<base::Hash16> hash_of(std::string_view hex) {
  auto bytes = base::from_hex(hex);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  base::Hash16 out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

// Sets up the readers before the source: the destination with its link manager and the announce
// subscription are in place before the mesh interface starts, so what the first peer brings
// already has a receiver. An error means that the transport no longer answers.
asio::awaitable<std::expected<void, std::string>> start_services(MeshNode& node, peer::MeshContext& mesh,
                                                                  base::Runtime& runtime) {
  const auto transport = node.transport();
  auto [events_tx, events_rx] = base::channel<rns::transport::DestinationEvent>(1024);
  auto registering = transport.register_destination(std::string(kAppName), node.destination.hash, std::move(events_tx));
  if (!co_await std::move(registering)) co_return std::unexpected("transport closed");
  auto manager = rns::link_service::LinkManager::create(node.instance.inbox, std::move(events_rx), node.identity,
                                                        kAppName);
  auto [data_tx, data_rx] = base::channel<rns::link_service::ReceivedLinkData>(1024);
  auto [active_tx, active_rx] = base::channel<base::Hash16>(64);
  // Both senders must be set before the manager is moved into its task below; after that it is out
  // of reach here.
  manager.link_data_tx = std::move(data_tx);
  manager.link_activated_tx = std::move(active_tx);
  runtime.spawn(count_link_data(std::move(data_rx)), "link data");
  runtime.spawn(print_links(std::move(active_rx)), "links");
  runtime.spawn(rns::link_service::run_link_manager(std::move(manager), base::steady_timers()), "link manager");

  auto subscribing = transport.subscribe_announces(std::string(kAppName));
  auto announces = co_await std::move(subscribing);
  if (!announces) co_return std::unexpected("transport closed");
  runtime.spawn(print_announces(std::move(*announces)), "announces");

  // The printing task is spawned before the interface, so events raised while the interface starts
  // are already being read.
  auto [mesh_tx, mesh_rx] = base::channel<peer::BlePeerEvent>(peer::kBlePeerEventCapacity);
  runtime.spawn(print_mesh_events(std::move(mesh_rx)), "mesh events");
  // The interface gets its id, registry, inbox and tables from the running node, which makes it
  // one of that node's interfaces and not a separate stack.
  rns::runtime::RuntimeInterfaceContext context{
      .io = runtime.executor(),
      .next_interface_id = node.instance.next_interface_id,
      .registry = node.instance.registry,
      .registration = {.inbox = node.instance.inbox, .tables = node.instance.interface_tables}};
  auto spawning = rns::runtime::spawn_runtime_ble_peer_interface(
      std::move(context), mesh,
      {.name = "Bluetooth Peer", .seed_addresses = {}, .events = std::move(mesh_tx)});
  auto spawned = co_await std::move(spawning);
  // Kept for the stop command and for the shutdown at the end of main().
  node.stop_mesh = std::move(spawned.stop);
  co_return std::expected<void, std::string>{};
}

// Builds a newly timestamped announce on each call. "ok" tells that the transport took the packet;
// whether a peer heard it shows only in that peer's own announce_heard event.
asio::awaitable<json> announce(MeshNode& node) {
  auto packet = rns::identity::destination_announce(node.destination, node.identity, false, std::nullopt,
                                                    base::system_clock().now_timestamp());
  if (!packet) co_return json{{"command", "announce"}, {"ok", false}};
  rns::transport::OutboundPacket outbound{base::Bytes(std::move(*packet)), node.destination.hash};
  const auto transport = node.transport();
  auto sending = transport.send_packet(std::move(outbound));
  const bool sent = static_cast<bool>(co_await std::move(sending));
  co_return json{{"command", "announce"}, {"ok", sent}};
}

asio::awaitable<json> relay_far_announce(MeshNode& node) {
  // A new identity on every call, so each relay announces a destination that no peer has met
  // before.
  const auto far = rns::identity::identity_generate();
  auto destination = rns::identity::Destination::create(far, std::string(kAppName));
  auto packet = rns::identity::destination_announce(destination, far, false, std::nullopt,
                                                    base::system_clock().now_timestamp());
  if (!packet) co_return json{{"command", "relay"}, {"ok", false}};
  // Held here, so that the transport sends its announce out as one of its own.
  const auto transport = node.transport();
  // Nobody reads this channel. The receiver is stored only so that the channel stays open, and the
  // list grows by one with each relay command until shutdown.
  auto [tx, rx] = base::channel<rns::transport::DestinationEvent>(16);
  node.far_packets.push_back(std::move(rx));
  auto registering = transport.register_destination(std::string(kAppName), destination.hash, std::move(tx));
  // Awaited before the announce is sent: the transport must know the destination as local by then.
  if (!co_await std::move(registering)) co_return json{{"command", "relay"}, {"ok", false}};
  rns::transport::OutboundPacket outbound{base::Bytes(std::move(*packet)), destination.hash};
  auto sending = transport.send_packet(std::move(outbound));
  const bool sent = static_cast<bool>(co_await std::move(sending));
  co_return json{{"command", "relay"}, {"ok", sent}, {"destination", base::to_hex(destination.hash)}};
}

// Recalls the destination's public key, registers the link's id, sends the request and waits for a
// proof that checks out against that key. Then it answers with the round-trip packet. Each failure
// comes back as a JSON answer with its reason, not as an exception.
asio::awaitable<json> open_link(MeshNode& node, base::Hash16 destination) {
  json failed{{"command", "link"}, {"ok", false}};
  const auto transport = node.transport();
  auto asking = transport.query(rns::transport::request::RecallPublicKey{destination});
  auto recalled = co_await std::move(asking);
  const auto* key_bytes = recalled ? std::get_if<rns::transport::response::Data>(&*recalled) : nullptr;
  rns::identity::PublicKey remote{};
  // A failed query, a response of another kind and a key of the wrong length all end here. The
  // length check also keeps the copy below within remote.
  if (key_bytes == nullptr || key_bytes->bytes.size() != remote.size()) {
    failed["error"] = "destination not heard";
    co_return failed;
  }
  std::ranges::copy(key_bytes->bytes, remote.begin());

  auto& timers = base::steady_timers();
  node.link.emplace(destination, 1, timers.now());
  auto [tx, rx] = base::channel<rns::transport::DestinationEvent>(1024);
  node.link_packets.emplace(std::move(rx));
  // Registered under the link's id before the request leaves, since the proof is addressed to that
  // id and could otherwise arrive with no receiver.
  auto registering = transport.register_destination("ble_mesh_node.link", node.link->link_id(), std::move(tx));
  if (!co_await std::move(registering)) {
    failed["error"] = "transport closed";
    co_return failed;
  }
  rns::transport::OutboundPacket request{base::Bytes(node.link->link_request_packet()), destination};
  // The result is not looked at: a request that was not sent shows up below as a proof that never
  // comes.
  auto requesting = transport.send_packet(std::move(request));
  (void)co_await std::move(requesting);
  // Fixed once, before the loop, so that unrelated packets cannot stretch the wait.
  const auto deadline = timers.now() + kLinkLimit;
  for (;;) {
    auto next = co_await base::select(base::recv_from(*node.link_packets), base::at_deadline(timers, deadline));
    // Index 1 is the deadline; an empty value at index 0 is a closed channel. Both are reported as
    // "no proof".
    if (next.index() == 1 || !std::get<0>(next)) {
      failed["error"] = "no proof";
      co_return failed;
    }
    auto* packet = std::get_if<rns::transport::InboundPacket>(&*std::get<0>(next));
    // Other events and packets that are no proof for this link are passed over, and the wait goes
    // on.
    if (packet == nullptr || !node.link->is_link_proof(packet->raw)) continue;
    // Checks the proof against the key recalled above. One that fails is ignored, so a valid one
    // can still follow before the deadline.
    auto rtt = node.link->accept_proof(packet->raw.span(), remote, timers.now());
    if (!rtt) continue;
    node.link_interface = packet->interface_id;
    rns::transport::OutboundPacket outbound{base::Bytes(std::move(*rtt)), node.link->link_id()};
    // Sent on the interface the proof came from. Its result does not change the answer, which is
    // already decided by the accepted proof.
    auto sending = transport.send(rns::transport::cmd::OutboundAttached{std::move(outbound), node.link_interface});
    (void)co_await std::move(sending);
    co_return json{{"command", "link"}, {"ok", true}, {"link_id", base::to_hex(node.link->link_id())}};
  }
}

// The largest plaintext whose packet fits in `size` bytes, and the packet of it.
std::optional<base::ByteVec> link_data_packet(const rns::link::Link& link, size_t size, uint32_t index) {
  // The header is packed first because its real length enters the size calculation; it stays in
  // clear in front of the encrypted token.
  rns::wire::PacketHeader header;
  header.destination_type = rns::wire::DestinationType::LINK;
  header.packet_type = rns::wire::PacketType::DATA;
  header.dest_hash = link.link_id;
  base::ByteVec raw = rns::wire::pack_packet_header(header);
  // Room for the header, the token's overhead and one cipher block is the least that works.
  // Checking it here also keeps the unsigned subtraction below from wrapping. Without a derived
  // key there is nothing to encrypt with.
  if (!link.derived_key || size < raw.size() + kTokenOverhead + 16) return std::nullopt;
  // PKCS#7 always adds at least one byte.
  const size_t plaintext_size = (size - raw.size() - kTokenOverhead) / 16 * 16 - 1;
  base::ByteVec plaintext(plaintext_size, static_cast<uint8_t>(index));
  // The index goes in front, low byte first, so packets of one send command differ in content:
  // index 258 gives 02 01 00 00, and the rest is filled with 02.
  for (size_t i = 0; i < 4 && i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(index >> (8 * i));
  auto token = rns::link::link_encrypt(*link.derived_key, plaintext);
  if (!token) return std::nullopt;
  base::append(raw, *token);
  return raw;
}

// Stops at the first packet that cannot be built or handed over; the ones before it have already
// gone out. A count of zero succeeds with size 0.
asio::awaitable<json> send_packets(MeshNode& node, uint32_t count, size_t size) {
  json failed{{"command", "send"}, {"ok", false}};
  if (!node.link) co_return failed;
  const auto transport = node.transport();
  size_t sent_size = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto raw = link_data_packet(node.link->link(), size, i);
    if (!raw) co_return failed;
    // The real packet size, which may be below the one asked for: 499 for 500.
    sent_size = raw->size();
    // Printed before the packet is moved away and sent, so the hash is out before the peer can
    // react to the packet. If sending then fails, its "sent" line has still been printed.
    print({{"event", "sent"}, {"hash", base::to_hex(rns::wire::packet_hash(*raw, rns::wire::HeaderType::Header1))}});
    rns::transport::OutboundPacket outbound{base::Bytes(std::move(*raw)), node.link->link_id()};
    auto sending = transport.send(rns::transport::cmd::OutboundAttached{std::move(outbound), node.link_interface});
    if (!co_await std::move(sending)) co_return failed;
  }
  co_return json{{"command", "send"}, {"ok", true}, {"size", sent_size}};
}

// Runs on the main thread and returns only when the coroutine has produced its answer. Commands
// therefore never overlap, and the lambdas can hold the node by reference.
json command(base::Runtime& runtime, MeshNode& node, const std::string& line) {
  std::istringstream words(line);
  std::string name;
  words >> name;
  if (name == "announce") return run_on<json>(runtime, [&node] { return announce(node); });
  if (name == "relay") return run_on<json>(runtime, [&node] { return relay_far_announce(node); });
  if (name == "link") {
    std::string hex;
    words >> hex;
    // Checked before anything reaches the runtime, so a malformed address costs no query.
    const auto destination = hash_of(hex);
    if (!destination) return {{"command", "link"}, {"ok", false}, {"error", "bad destination"}};
    return run_on<json>(runtime, [&node, d = *destination] { return open_link(node, d); });
  }
  if (name == "send") {
    uint32_t count = 0;
    size_t size = 0;
    // A missing or non-numeric word, or a number too large for its type, fails the extraction and
    // is answered here.
    if (!(words >> count >> size)) return {{"command", "send"}, {"ok", false}};
    return run_on<json>(runtime, [&node, count, size] { return send_packets(node, count, size); });
  }
  if (name == "stop") {
    // Stops the mesh interface only: the node, its transport and the printing tasks go on, and
    // later commands are still answered.
    return run_on<json>(runtime, [&node]() -> asio::awaitable<json> {
      if (node.stop_mesh) {
        auto stopping = node.stop_mesh();
        co_await std::move(stopping);
      }
      co_return json{{"command", "stop"}, {"ok", true}};
    });
  }
  return {{"command", name}, {"ok", false}, {"error", "unknown command"}};
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, and 1 a node or service that could not start.
  if (argc != 3 || std::string_view(argv[1]) != "--dir") {
    std::fputs("usage: ble_mesh_node --dir DIR\n", stderr);
    return 2;
  }
  base::log::load_env_levels();
  const std::filesystem::path dir = argv[2];
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the instance reads it. DIR must exist already, as opening a stream creates no directories. An
  // existing config is overwritten.
  std::ofstream(dir / "config") << "[reticulum]\n  share_instance = No\n\n[interfaces]\n";
  // Declared ahead of the mesh and the node, so it is destroyed after both.
  base::Runtime runtime;
  runtime.start();
  // The mesh's state holds the runtime's executor: it goes first.
  peer::MeshContext mesh(rns::iface::ble::bluez::system_bus_gatt_server_factory(), base::steady_timers(),
                         rns::iface::ble::bluez::system_bus_client_factory().open_manager);
  auto started = corvanta::harness::start_tool_instance(runtime, dir);
  if (!started) {
    std::fprintf(stderr, "ble_mesh_node: %s\n", started.error().text().c_str());
    return 1;
  }
  auto identity = rns::identity::identity_generate();
  auto destination = rns::identity::Destination::create(identity, std::string(kAppName));
  // The destination was made from the identity above, before the identity is moved in here; the
  // two belong together.
  MeshNode node{.instance = std::move(*started), .identity = std::move(identity), .destination = std::move(destination)};
  using Started = std::expected<void, std::string>;
  // Waits for all services, so "ready" is printed only once the destination is registered and the
  // mesh interface has been spawned. Commands may follow from then on.
  const auto services = run_on<Started>(runtime, [&] { return start_services(node, mesh, runtime); });
  if (!services) {
    std::fprintf(stderr, "ble_mesh_node: %s\n", services.error().c_str());
    return 1;
  }
  print({{"event", "ready"}, {"destination", base::to_hex(node.destination.hash)}});

  std::string line;
  // The end of standard input counts as quit, so the node does not outlive a test that dies.
  while (std::getline(std::cin, line) && line != "quit") {
    if (!line.empty()) print(command(runtime, node, line));
  }
  // Taken down from the outside in: first the mesh, then the channels held for links and relayed
  // announces, then the instance. This runs as a coroutine because the stop calls need a running
  // runtime, which is stopped only afterwards.
  run_on<bool>(runtime, [&node]() -> asio::awaitable<bool> {
    if (node.stop_mesh) {
      auto stopping = node.stop_mesh();
      co_await std::move(stopping);
    }
    node.link_packets.reset();
    node.far_packets.clear();
    auto stopping = rns::runtime::stop_reticulum_instance(node.instance);
    co_await std::move(stopping);
    co_return true;
  });
  runtime.stop();
  // The wait is bounded, so that a task that does not end cannot keep the process here for ever.
  runtime.join_for(std::chrono::seconds(5));
  return 0;
}
