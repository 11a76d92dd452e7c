/*
 * Runs an RNode radio link from the first open to the final shutdown, over serial or TCP alike.
 * The start opens the port and sends the setup sequences itself, so a bad port fails the caller;
 * after that a spawned run loop owns the port and reopens it after a loss. During a connection the
 * run loop does the reading, while a writer and a forwarder run as separate tasks. They meet in
 * two shared flags: online, where false ends the connection, and ready, for flow control. Stop
 * requests reach the loop through a registry of one-slot channels keyed by interface id.
 */
#include "rns-interface/serial/rnode/rnode.hpp"

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/ip/socket_tuning.hpp"
#include "rns-interface/ip/tcp.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/rnode/writer.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <variant>

namespace rns::iface {

namespace {

constexpr const char* kRNodeTarget = "rns_interface::rnode";

using RNodeStopSender = base::Sender<std::monostate>;
using RNodeStopReceiver = base::Receiver<std::monostate>;

// Stop handles of the running RNode interfaces, by interface id.
struct RNodeStopRegistry {
  std::mutex mutex;
  std::map<uint64_t, RNodeStopSender> senders;  // guarded by mutex
};

RNodeStopRegistry& rnode_stop_registry() {
  static RNodeStopRegistry registry;
  return registry;
}

void register_rnode_stop(uint64_t id, RNodeStopSender sender) {
  auto& registry = rnode_stop_registry();
  std::lock_guard lock(registry.mutex);
  registry.senders.insert_or_assign(id, std::move(sender));
}

// What one interface's run loop works with for its whole life.
struct RNodeRun {
  RNodeConfig config;
  RNodeEndpoint endpoint;
  uint64_t id = 0;
  TransportInbox inbox;
  // Shared with the interface handle and the writer. The writer clears it on a write error, and
  // the read loop takes false as a lost connection.
  SharedFlag online;
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  // Shared because each new connection starts a new forwarder on the same receiver, so the
  // interface's transmit queue outlives a single connection.
  SharedTransmit transmit;
  RNodeStopReceiver stop;
  std::optional<RNodeStationId> station_id;
  base::TimerSource* timers = nullptr;
};

// Only Lost leads to a reconnect; the run loop ends for good on the other two.
enum class RNodeConnectionEnd { Lost, Stopping, InboxClosed };

// Takes the request out of the channel, so a true result is seen once: the caller has to act on
// it, as a later call finds nothing.
bool rnode_stop_waiting(RNodeStopReceiver& stop) { return stop.try_recv().has_value(); }

// Waits out the reconnect delay; true when a stop request (or the registry letting go) ends it.
asio::awaitable<bool> rnode_back_off(RNodeRun& run) {
  auto outcome = co_await base::select(base::recv_from(run.stop),
                                       base::at_deadline(*run.timers, run.timers->now() + kRNodeReconnectDelay));
  // Index 1 is the deadline. Index 0 covers both a received request and a closed channel, and
  // either one ends the interface.
  if (outcome.index() == 1) co_return false;
  BASE_LOG(info, kRNodeTarget, "RNode stop requested during reconnect backoff", {"name", run.config.name});
  co_return true;
}

// Queues the sequence for the writer instead of writing it here, then waits at most
// kRNodeDetachLimit for the acknowledgement, so a blocked writer can't stretch this wait beyond
// 500 ms. The outcome is logged and not returned, because the read loop ends the connection either
// way.
asio::awaitable<void> rnode_detach(RNodeRun& run, const base::Sender<RNodeDetach>& detach) {
  auto [ack_tx, ack_rx] = base::oneshot<bool>();
  auto queued = detach.try_send(RNodeDetach{rnode_detach_frames(), std::move(ack_tx)});
  if (!queued) {
    BASE_LOG(warn, kRNodeTarget, "RNode detach sequence could not be queued", {"id", run.id});
    co_return;
  }
  auto ack = co_await ack_rx.recv_for(kRNodeDetachLimit, *run.timers);
  if (ack)
    BASE_LOG(info, kRNodeTarget, "RNode detach sequence sent", {"id", run.id});
  else if (ack.error().is_closed())
    BASE_LOG(warn, kRNodeTarget, "RNode detach writer dropped acknowledgement", {"id", run.id});
  else
    BASE_LOG(warn, kRNodeTarget, "RNode detach sequence timed out", {"id", run.id});
}

// Hands the packets of one read to the transport; false when its inbox is closed.
asio::awaitable<bool> rnode_handle_read(RNodeRun& run, KissDeframer& deframer, RNodeSignal& signal,
                                        base::ByteSpan chunk, const SharedFlag& ready) {
  for (auto& frame : kiss_deframe(deframer, chunk)) {
    RNodeReply reply = handle_rnode_command(frame.command, frame.payload, run.id, signal);
    if (auto* flow = std::get_if<RNodeReady>(&reply)) {
      // The writer checks this flag before it writes a packet, if flow control is on.
      ready->store(flow->ready);
      continue;
    }
    auto* packet = std::get_if<rns::transport::cmd::Inbound>(&reply);
    if (!packet) continue;
    run.rx_bytes->fetch_add(packet->frame.raw.size());
    auto delivery = deliver_inbound(run.inbox, std::move(packet->frame));
    // No further bytes are read from the radio until the delivery completes. When it reports
    // false, the remaining frames of this read are dropped.
    if (!co_await std::move(delivery)) {
      BASE_LOG(warn, kRNodeTarget, "transport channel closed", {"id", run.id});
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<RNodeConnectionEnd> rnode_read_loop(RNodeRun& run, RNodePort& port, const SharedFlag& ready,
                                                    const base::Sender<RNodeDetach>& detach) {
  // Both live as long as the connection: what they hold carries over from one read to the next,
  // and a new connection starts without leftovers from the old one.
  KissDeframer deframer;
  RNodeSignal signal;
  base::ByteVec buffer(kRNodeReadSize);
  for (;;) {
    // Stop and online are checked between reads, not during them. A quiet port still returns 0
    // after the 100 ms read time-out, so on an idle link a request or a failed write is noticed
    // within about that time.
    if (rnode_stop_waiting(run.stop)) {
      BASE_LOG(info, kRNodeTarget, "RNode stop requested", {"name", run.config.name});
      co_await rnode_detach(run, detach);
      co_return RNodeConnectionEnd::Stopping;
    }
    if (!run.online->load()) co_return RNodeConnectionEnd::Lost;
    auto got = co_await port.read(buffer);
    if (!got) {
      BASE_LOG(warn, kRNodeTarget, "RNode read error", {"error", got.error()});
      co_return RNodeConnectionEnd::Lost;
    }
    if (*got == 0) continue;
    const base::ByteSpan chunk(buffer.data(), *got);
    if (!co_await rnode_handle_read(run, deframer, signal, chunk, ready)) co_return RNodeConnectionEnd::InboxClosed;
  }
}

asio::awaitable<RNodeConnectionEnd> rnode_connection(RNodeRun& run, RNodePortPtr port, RNodePortPtr writer_port) {
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  auto [packets_tx, packets_rx] = base::channel<base::Bytes>(kRNodeWriterQueueCapacity);
  // The sender stays in this frame while the connection runs; the writer ends as soon as either of
  // its queues closes.
  auto [detach_tx, detach_rx] = base::channel<RNodeDetach>(1);
  // Starts as ready, so the first packet goes out without a report from the radio. A new flag per
  // connection keeps an old not-ready state from holding up the next one.
  SharedFlag ready = new_flag(true);
  RNodeWriterState writer{.port = std::move(writer_port),
                          .id = run.id,
                          .flow_control = run.config.flow_control,
                          .ready = ready,
                          .online = run.online,
                          .tx_bytes = run.tx_bytes,
                          .station_id = run.station_id,
                          .timers = run.timers};
  ConnectionTasks tasks;
  tasks.writer =
      base::spawn(io, run_rnode_writer(std::move(writer), std::move(packets_rx), std::move(detach_rx)), "rnode writer");
  tasks.pump = base::spawn(io, pump_transmit_channel(run.transmit, std::move(packets_tx)), "rnode forwarder");
  const RNodeConnectionEnd end = co_await rnode_read_loop(run, *port, ready, detach_tx);
  // Cleared before the tasks are stopped, so a writer still polling for ready can see it and
  // leave. Stopping is awaited, so the next connection can't open before it is done.
  run.online->store(false);
  co_await tasks.stop();
  co_return end;
}

// The first pass uses the port that the start has already opened; later passes begin with an empty
// port and open one. A break means the interface is over, while a continue or the end of the body
// means another attempt.
asio::awaitable<void> run_rnode_interface(RNodeRun run, RNodePortPtr port) {
  for (;;) {
    if (rnode_stop_waiting(run.stop)) {
      BASE_LOG(info, kRNodeTarget, "RNode stop requested before reconnect", {"name", run.config.name});
      break;
    }
    if (!port) {
      auto opened = co_await open_rnode_port(run.config, run.endpoint, *run.timers);
      if (!opened) {
        run.online->store(false);
        BASE_LOG(warn, kRNodeTarget, "RNode reconnect failed", {"name", run.config.name}, {"error", opened.error()});
        if (co_await rnode_back_off(run)) break;
        continue;
      }
      port = std::move(*opened);
    }
    // Has to be set before rnode_connection, whose read loop would take false as a loss and return
    // at once.
    run.online->store(true);
    auto writer_port = port->try_clone();
    if (!writer_port) {
      BASE_LOG(warn, kRNodeTarget, "RNode clone failed before reconnect", {"error", writer_port.error()});
      run.online->store(false);
      port.reset();
      if (co_await rnode_back_off(run)) break;
      continue;
    }
    const RNodeConnectionEnd end = co_await rnode_connection(run, port, std::move(*writer_port));
    // An empty port makes the next pass open and configure the radio afresh; this loop's handle is
    // released before the back-off, not after it.
    port.reset();
    if (end != RNodeConnectionEnd::Lost) break;
    BASE_LOG(info, kRNodeTarget, "RNode reconnecting", {"name", run.config.name});
    if (co_await rnode_back_off(run)) break;
  }
  run.online->store(false);
  unregister_rnode_stop(run.id);
}

asio::awaitable<std::expected<RNodePortPtr, std::string>> rnode_connect(const RNodeConfig& config,
                                                                        const RNodeEndpoint& endpoint,
                                                                        base::TimerSource& timers) {
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  if (auto* serial = std::get_if<RNodeSerialEndpoint>(&endpoint)) {
    BASE_LOG(info, kRNodeTarget, "RNode serial interface opening", {"name", config.name}, {"port", serial->path},
             {"baud", serial->baud});
    auto port = open_rnode_serial_port(io, serial->path, serial->baud);
    if (!port) co_return std::unexpected("rnode serial open: " + port.error());
    co_return std::move(*port);
  }
  const auto& tcp = std::get<RNodeTcpEndpoint>(endpoint);
  BASE_LOG(info, kRNodeTarget, "RNode TCP interface connecting", {"name", config.name}, {"addr", tcp.address_text()});
  auto connecting = connect_tcp_within(io, tcp.host, tcp.port, kRNodeConnectTimeout, timers);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected("rnode tcp connect: " + socket.error());
  tune_tcp_link(*socket);
  co_return rnode_tcp_port(std::move(*socket));
}

// Writes `bytes` on a second handle of `port`; the error carries `step`'s prefixes.
asio::awaitable<std::expected<void, std::string>> rnode_send_once(RNodePort& port, const base::ByteVec& bytes,
                                                                  const char* step) {
  auto clone = port.try_clone();
  if (!clone) co_return std::unexpected("rnode clone: " + clone.error());
  auto written = co_await (*clone)->write_all(bytes);
  // A failed flush in the detect step with the text "timeout" gives "rnode detect flush: timeout".
  if (!written)
    co_return std::unexpected(fmt::format("rnode {} {}: {}", step, written.error().flush ? "flush" : "write",
                                          written.error().text));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Without either setting, or with a callsign above the limit, the interface still runs, only
// without a beacon. The size counts bytes: 32 pass, 33 turn the beacon off.
std::optional<std::pair<base::ByteVec, uint64_t>> rnode_station_id(const RNodeConfig& config) {
  if (!config.id_callsign || !config.id_interval) return std::nullopt;
  const std::string& callsign = *config.id_callsign;
  if (callsign.size() > kMaxRNodeCallsign) {
    BASE_LOG(error, kRNodeTarget, fmt::format("id_callsign exceeds {} bytes, beaconing disabled", kMaxRNodeCallsign),
             {"name", config.name}, {"len", callsign.size()});
    return std::nullopt;
  }
  return std::pair{base::ByteVec(callsign.begin(), callsign.end()), *config.id_interval};
}

// Used for the first open and for every reconnect, so the radio gets both sequences each time.
// When a step fails, the new port handle is released with opened and the caller gets only the
// error text.
asio::awaitable<std::expected<RNodePortPtr, std::string>> open_rnode_port(const RNodeConfig& config,
                                                                          const RNodeEndpoint& endpoint,
                                                                          base::TimerSource& timers) {
  auto opened = co_await rnode_connect(config, endpoint, timers);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  RNodePort& port = **opened;
  BASE_LOG(info, kRNodeTarget, "RNode interface opened", {"name", config.name}, {"endpoint", port.endpoint_text()},
           {"freq", config.radio.frequency}, {"bw", config.radio.bandwidth},
           {"sf", int{config.radio.spreading_factor}});
  const base::ByteVec detect = rnode_detect_frames();
  auto detected = co_await rnode_send_once(port, detect, "detect");
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  const base::ByteVec configuration = rnode_config_frames(config.radio);
  auto configured = co_await rnode_send_once(port, configuration, "init");
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  co_return std::move(*opened);
}

// The error returns come before the registration and the spawn, so a failed start leaves neither a
// stop handle nor a task behind.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> start_rnode_interface(asio::any_io_executor io,
                                                                                    RNodeConfig config,
                                                                                    TransportInbox inbox, uint64_t id,
                                                                                    base::TimerSource& timers) {
  auto endpoint = parse_rnode_endpoint(config.port, config.speed);
  if (!endpoint) co_return std::unexpected(InterfaceError::send_failed("rnode port parse: " + endpoint.error()));
  auto opening = open_rnode_port(config, *endpoint, timers);
  auto port = co_await std::move(opening);
  if (!port) co_return std::unexpected(InterfaceError::send_failed(std::move(port.error())));

  const uint64_t bitrate =
      lora_bitrate(config.radio.spreading_factor, config.radio.coding_rate, config.radio.bandwidth);
  BASE_LOG(info, kRNodeTarget, "RNode on-air bitrate calculated", {"bitrate_bps", bitrate},
           {"bitrate_kbps", fmt::format("{:.2f}", double(bitrate) / 1000.0)});
  NewInterfaceHandle parts = new_interface_handle(config.name, id, {bitrate, kRNodeMtu, config.mode}, kRNodeTxCapacity);
  auto [stop_tx, stop_rx] = base::channel<std::monostate>(1);
  // Registered before the run loop starts, because the loop removes the entry when it ends; the
  // other order could leave a stale entry after a quick end.
  register_rnode_stop(id, std::move(stop_tx));
  std::optional<RNodeStationId> station_id;
  if (auto beacon = rnode_station_id(config)) station_id = RNodeStationId{std::move(beacon->first), beacon->second};
  RNodeRun run{.config = std::move(config),
               .endpoint = std::move(*endpoint),
               .id = id,
               .inbox = std::move(inbox),
               .online = parts.handle.online,
               .rx_bytes = parts.handle.rx_bytes,
               .tx_bytes = parts.handle.tx_bytes,
               .transmit = std::make_shared<base::Receiver<base::Bytes>>(std::move(parts.transmit)),
               .stop = std::move(stop_rx),
               .station_id = std::move(station_id),
               .timers = &timers};
  parts.handle.driver_task = base::spawn(io, run_rnode_interface(std::move(run), std::move(*port)), "rnode interface");
  co_return std::move(parts.handle);
}

void request_rnode_stop(uint64_t id) {
  std::optional<RNodeStopSender> sender;
  {
    auto& registry = rnode_stop_registry();
    std::lock_guard lock(registry.mutex);
    // Copied, so the entry stays until it is unregistered and the lock isn't held during the send.
    if (auto it = registry.senders.find(id); it != registry.senders.end()) sender = it->second;
  }
  if (!sender) {
    BASE_LOG(debug, kRNodeTarget, "RNode stop requested for unknown interface", {"id", id});
    return;
  }
  // The channel has one slot: a second request made before the loop has taken the first finds it
  // full and changes nothing.
  auto sent = sender->try_send(std::monostate{});
  if (sent)
    BASE_LOG(info, kRNodeTarget, "RNode stop signal sent", {"id", id});
  else if (sent.error().is_full())
    BASE_LOG(debug, kRNodeTarget, "RNode stop signal already pending", {"id", id});
  else
    BASE_LOG(debug, kRNodeTarget, "RNode stop signal receiver already closed", {"id", id});
}

// Erasing an unknown id does nothing, so a repeated call has no effect. Dropping the registry's
// sender closes the channel if no copy is left, which also ends a back-off in progress.
void unregister_rnode_stop(uint64_t id) {
  auto& registry = rnode_stop_registry();
  std::lock_guard lock(registry.mutex);
  registry.senders.erase(id);
}

}  // namespace rns::iface
