/*
 * Runs an RNode interface over a loopback TCP socket that stands in for the Bluetooth link. One
 * task loops through connecting, the detect handshake, the configuration frames and the online
 * phase, with a growing wait between cycles. While online, a pump moves packets from the
 * interface's transmit queue to a per-connection queue, a writer frames them onto the socket, and
 * the task itself reads. The three share the `online` flag, which the writer clears on a failed
 * write, and the `ready` flag, which holds back sending.
 */
#include "rns-interface/ble/rnode/native_bridge.hpp"

#include "rns-interface/ble/rnode/inbound.hpp"
#include "rns-interface/ble/rnode/outbound.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace rns::iface::ble {

namespace {

constexpr const char* kBridgeTarget = "rns_interface::ble_rnode";
constexpr size_t kBridgeHandshakeRead = 1024;
constexpr size_t kBridgeRead = 4096;

using BridgeSocket = std::shared_ptr<asio::ip::tcp::socket>;
constexpr auto kBridgeTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A packet still to be KISS framed, subject to flow control and counted in tx_bytes.
struct BridgeFrame {
  base::Bytes bytes;
};
// Bytes that are already framed, written as they are. The writer ends after one of these, so it
// must be the last item queued.
struct BridgeRaw {
  base::ByteVec bytes;
};
using NativeBridgeWrite = std::variant<BridgeFrame, BridgeRaw>;

// Moved into the task's coroutine and kept there across reconnects.
struct BridgeRun {
  BleRnodeTaskState task;
  std::string ble_uri;
  uint16_t tcp_port = 0;
};

asio::awaitable<asio::error_code> bridge_write_all(asio::ip::tcp::socket& socket, base::ByteSpan bytes) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kBridgeTuple);
  (void)written;
  co_return error;
}

// The transmit receiver outlives the connection, so packets still in it wait for the next
// connection's pump. Those already moved to the per-connection queue are lost with it. Ends when
// either queue closes.
asio::awaitable<void> pump_native_bridge_frames(SharedTransmit transmit, base::Sender<NativeBridgeWrite> queue) {
  while (auto frame = co_await transmit->recv()) {
    NativeBridgeWrite item{BridgeFrame{std::move(*frame)}};
    auto sending = queue.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

// `ready` belongs to one connection, while `online` and `tx_bytes` are the interface's own and are
// visible through its handle.
struct BridgeWriterState {
  BridgeSocket socket;
  SharedCounter tx_bytes;
  SharedFlag ready;
  SharedFlag online;
  std::optional<RNodeStationId> station_id;
  base::TimerSource* timers = nullptr;
};

// Shuts the sending direction when the writer goes, however it goes.
struct SendHalf {
  BridgeSocket socket;
  ~SendHalf() {
    asio::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
};

// The only code that writes to the socket while the interface is online, so frames cannot
// interleave. It ends when the queue closes, after a raw item, on a write error, or when the wait
// for the radio says to give up.
asio::awaitable<void> run_native_bridge_writer(BridgeWriterState s, base::Receiver<NativeBridgeWrite> items) {
  SendHalf half{s.socket};
  StationIdClock station(s.station_id, *s.timers);
  for (;;) {
    std::optional<NativeBridgeWrite> item;
    if (!s.station_id) {
      item = co_await items.recv();
      if (!item) co_return;
    } else {
      // With a station ID set, the wait for items is cut to 1 s so that a due beacon goes out even
      // when no packet comes.
      const base::MonoInstant check = s.timers->now() + std::chrono::seconds(1);
      auto event = co_await base::select(base::recv_from(items), base::at_deadline(*s.timers, check));
      if (event.index() == 0) {
        item = std::move(std::get<0>(event));
        if (!item) co_return;
      } else {
        if (!station.due()) continue;
        BASE_LOG(debug, kBridgeTarget, "BLE RNode (native) transmitting station-ID beacon");
        // The beacon is an ordinary packet holding the callsign; it takes the same flow control,
        // framing and counting path below.
        item = BridgeFrame{base::Bytes(base::ByteVec(s.station_id->callsign))};
      }
    }
    // Skips the readiness wait: a detach must go out even if the radio has reported that it is
    // busy.
    if (auto* raw = std::get_if<BridgeRaw>(&*item)) {
      auto error = co_await bridge_write_all(*s.socket, raw->bytes);
      if (error) BASE_LOG(warn, kBridgeTarget, "BLE RNode native raw write error", {"error", error.message()});
      co_return;
    }
    const base::ByteSpan bytes = std::get<BridgeFrame>(*item).bytes.span();
    // Passes on beacons as well as packets, so the clock learns that the callsign has been sent.
    station.note(bytes);
    s.tx_bytes->fetch_add(bytes.size());
    if (!co_await wait_until_radio_ready(*s.timers, s.ready, s.online)) co_return;
    const base::ByteVec framed = kiss_frame(bytes);
    auto error = co_await bridge_write_all(*s.socket, framed);
    if (error) {
      BASE_LOG(warn, kBridgeTarget, "BLE RNode native write error", {"error", error.message()});
      // Tells the reading loop that the connection is finished; it looks at this flag after at
      // most one second's wait.
      s.online->store(false);
      co_return;
    }
  }
}

enum class HandshakeEnd { Confirmed, Failed };

// Sends the detect frames at once and again at each probe interval until the radio answers. Fails
// at the deadline, on a stop, on a socket error or when the peer closes.
asio::awaitable<HandshakeEnd> bridge_handshake(BridgeRun& run, asio::ip::tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  base::TimerSource& timers = run.task.context->timers();
  const base::ByteVec detect = rnode_detect_frames();
  const base::MonoInstant deadline = timers.now() + kBridgeHandshakeLimit;
  base::MonoInstant next_probe = timers.now();
  // Lives across reads, so a reply split between two of them is still recognised.
  KissDeframer deframer;
  base::ByteVec buffer(kBridgeHandshakeRead);
  for (;;) {
    const base::MonoInstant now = timers.now();
    if (now >= deadline || !run.task.running->load()) co_return HandshakeEnd::Failed;
    if (now >= next_probe) {
      auto error = co_await bridge_write_all(socket, detect);
      if (error) {
        BASE_LOG(warn, kBridgeTarget, "BLE RNode native detect probe write failed", {"error", error.message()});
        co_return HandshakeEnd::Failed;
      }
      next_probe = timers.now() + kBridgeProbeInterval;
    }
    // The 1 s cap lets a stop be noticed even when the next probe and the deadline are further
    // away.
    const base::MonoInstant until = std::min({next_probe, deadline, timers.now() + std::chrono::seconds(1)});
    auto reading = socket.async_read_some(asio::buffer(buffer), kBridgeTuple);
    auto waiting = timers.sleep_until(until);
    // The first to finish cancels the other, so no read is left pending on the buffer when the
    // loop goes round.
    auto race = std::move(reading) || std::move(waiting);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) continue;
    auto [error, got] = std::get<0>(outcome);
    if (error || got == 0) co_return HandshakeEnd::Failed;
    for (const auto& frame : kiss_deframe(deframer, base::ByteSpan(buffer.data(), got))) {
      // The payload is checked for being empty before its first byte is read, as a frame may carry
      // a command alone.
      const bool detect_reply = frame.command == rnode_cmd::kDetect && !frame.payload.empty() &&
                                frame.payload[0] == rnode_cmd::kDetectAnswer;
      // A firmware report with any content also proves that a radio is answering.
      const bool firmware = frame.command == rnode_cmd::kFirmware && !frame.payload.empty();
      if (detect_reply || firmware) co_return HandshakeEnd::Confirmed;
    }
  }
}

// Lost leads to another connection cycle; Exit ends the interface's task.
enum class BridgeEnd { Lost, Exit };

// ONLINE to the end of TEARDOWN.
asio::awaitable<BridgeEnd> run_bridge_connection(BridgeRun& run, BridgeSocket socket) {
  using namespace asio::experimental::awaitable_operators;
  BluetoothContext& context = *run.task.context;
  base::TimerSource& timers = context.timers();
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  BASE_LOG(info, kBridgeTarget, "BLE RNode native bridge established (handshake confirmed)",
           {"name", run.task.config.name}, {"ble_uri", run.ble_uri}, {"tcp_port", run.tcp_port},
           {"bitrate_bps", run.task.bitrate});
  run.task.online->store(true);
  // Starts as ready, so the first packet need not wait for a report from the radio.
  SharedFlag ready = new_flag(true);
  // `items_tx` stays here as well as in the pump, so the detach can be queued and the writer's
  // queue does not close merely because the pump ends.
  auto [items_tx, items_rx] = base::channel<NativeBridgeWrite>(kRNodeWriterQueueCapacity);
  ConnectionTasks tasks;
  BridgeWriterState writer{.socket = socket,
                           .tx_bytes = run.task.tx_bytes,
                           .ready = ready,
                           .online = run.task.online,
                           .station_id = run.task.station_id,
                           .timers = &timers};
  // The writer shares this task's strand: one socket, one strand.
  tasks.writer = base::spawn(strand, run_native_bridge_writer(std::move(writer), std::move(items_rx)),
                             "ble native writer");
  tasks.pump = base::spawn(strand, pump_native_bridge_frames(run.task.transmit, items_tx), "ble native pump");
  // The inbound side shares `ready` with the writer: what the radio reports here decides whether
  // the writer may send.
  RNodeInbound inbound{.id = run.task.id, .inbox = &run.task.inbox, .rx_bytes = run.task.rx_bytes, .ready = ready};
  base::ByteVec buffer(kBridgeRead);
  bool exit = false;
  bool detach = false;
  while (run.task.online->load()) {
    auto reading = socket->async_read_some(asio::buffer(buffer), kBridgeTuple);
    // Limits how long a silent link can hide a stop or a failed write.
    auto waiting = timers.sleep_for(std::chrono::seconds(1));
    auto race = std::move(reading) || std::move(waiting);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) {
      auto [error, got] = std::get<0>(outcome);
      if (error == asio::error::eof || (!error && got == 0)) {
        BASE_LOG(warn, kBridgeTarget, "BLE RNode native bridge closed (EOF)");
        break;
      }
      if (error) {
        BASE_LOG(warn, kBridgeTarget, "BLE RNode native read error", {"error", error.message()});
        break;
      }
      const base::ByteSpan chunk(buffer.data(), got);
      // A false result means that packets can no longer be delivered; the task then ends for good
      // instead of reconnecting.
      exit = !co_await deliver_rnode_chunk(inbound, chunk, kBridgeTarget);
      if (exit) break;
    } else if (!run.task.running->load()) {
      detach = true;
      break;
    }
    // Under steady traffic the read keeps beating the timer, so the stop is checked after reads
    // too. If the writer has already taken the interface offline, no detach is tried.
    if (run.task.online->load() && !run.task.running->load()) {
      detach = true;
      break;
    }
  }
  if (detach) {
    // Goes through the queue so that it follows the packets ahead of it and does not cut into a
    // frame being written.
    NativeBridgeWrite detach_item{BridgeRaw{rnode_detach_frames()}};
    auto sending = items_tx.send(std::move(detach_item));
    auto queued = co_await std::move(sending);
    (void)queued;
    // The item is only queued at this point; the pause gives the writer time to send it before the
    // tasks are stopped.
    co_await timers.sleep_for(kBridgeDetachPause);
  }
  run.task.online->store(false);
  co_await tasks.stop();
  // A stop that arrives as the link is lost also counts as Exit, which saves a needless reconnect
  // wait.
  if (exit || !run.task.running->load()) co_return BridgeEnd::Exit;
  co_return BridgeEnd::Lost;
}

// Each way out is a break, so the cleanup at the end runs whichever phase the task was in.
asio::awaitable<void> native_bridge_read_task(BridgeRun run) {
  BluetoothContext& context = *run.task.context;
  const std::string& name = run.task.config.name;
  uint64_t backoff = kBleFirstBackoff;
  for (;;) {
    if (!run.task.running->load()) {
      context.emit_diag("[ble-native] read_task exiting \u2014 running flag cleared");
      break;
    }
    const asio::any_io_executor io = co_await asio::this_coro::executor;
    // A fresh socket for each cycle, shared with the writer, which may still hold it while being
    // stopped.
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), run.tcp_port);
    auto [connect_error] = co_await socket->async_connect(endpoint, kBridgeTuple);
    bool lost = false;
    if (connect_error) {
      BASE_LOG(warn, kBridgeTarget, "TCP bridge connect failed", {"name", name}, {"tcp_port", run.tcp_port},
               {"error", connect_error.message()});
    } else if (co_await bridge_handshake(run, *socket) == HandshakeEnd::Failed) {
      BASE_LOG(warn, kBridgeTarget, "BLE RNode handshake timed out \u2014 RNode did not respond to detect, retrying",
               {"name", name});
    } else if (auto error = co_await bridge_write_all(*socket, run.task.init_frames)) {
      BASE_LOG(warn, kBridgeTarget, "BLE RNode native init write failed", {"error", error.message()});
    } else {
      // Reset only once the configuration has been written. After a loss the wait is 5 s, and a
      // failure in the next cycle waits 10 s; a bridge that accepts but never answers keeps
      // climbing towards 120 s.
      backoff = kBleFirstBackoff;
      if (co_await run_bridge_connection(run, socket) == BridgeEnd::Exit) break;
      lost = true;
    }
    if (lost) BASE_LOG(info, kBridgeTarget, "BLE RNode native reconnecting", {"name", name}, {"seconds", backoff});
    // A connection kept through a failed handshake closes only after the wait.
    if (co_await sleep_while_running(context.timers(), std::chrono::seconds(backoff), run.task.running)) break;
    backoff = next_ble_backoff(backoff);
  }
  run.task.online->store(false);
  // After this the context no longer lists the interface, so a later stop request finds nothing to
  // clear.
  context.remove_stop_flag(run.task.id);
}

}  // namespace

InterfaceHandle start_native_bridge_interface(asio::any_io_executor io, NativeBridgeConfig config,
                                              TransportInbox inbox, uint64_t id, BluetoothContext& context) {
  // Set whatever the caller asked for: the writer above waits for readiness without consulting
  // this setting. It must precede new_ble_rnode_task, which takes the settings over.
  config.settings.flow_control = true;
  auto [handle, task] = new_ble_rnode_task(std::move(config.settings), std::move(inbox), id, context);
  BridgeRun run{.task = std::move(task), .ble_uri = std::move(config.ble_uri), .tcp_port = config.tcp_port};
  // Returns without waiting for a connection; the handle is offline until the task has finished
  // the handshake and configuration.
  handle.driver_task = base::spawn(io, native_bridge_read_task(std::move(run)), "ble native bridge");
  return std::move(handle);
}

}  // namespace rns::iface::ble
