/*
 * Keeps one RNode radio connected for as long as its running flag is set. Starting builds the task
 * state and spawns a read task, which loops through adapter, connection, detect and init writes,
 * the live connection, and a pause before the next try. While a link is up, a pump and a writer
 * task carry outgoing packets and the read task handles incoming ones. They meet in shared flags:
 * `running` asks for the end, `online` tells whether the link is usable, and `ready` carries the
 * radio's flow control. Stopping merely clears `running`; the read task notices this at its next
 * check and cleans up itself.
 */
#include "rns-interface/ble/rnode/interface.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/ble/rnode/connect.hpp"
#include "rns-interface/ble/rnode/inbound.hpp"
#include "rns-interface/ble/rnode/outbound.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

namespace rns::iface::ble {

namespace {

constexpr const char* kBleRnodeTarget = "rns_interface::ble_rnode";

using BleRnodeRun = BleRnodeTaskState;

// Lost: a connection ended (logged as a reconnect); Failed: it never carried data.
enum class BleCycleEnd { Lost, Failed, Exit };

// Disconnects, giving up waiting after 3 s; the outcome does not matter.
asio::awaitable<void> ble_disconnect_within(BluetoothContext& context, BlePeripheral& peripheral) {
  using namespace asio::experimental::awaitable_operators;
  auto disconnecting = peripheral.disconnect();
  auto limit = context.timers().sleep_for(kBleDisconnectLimit);
  // Whichever finishes first cancels the other, so a disconnect that hangs cannot hold up the
  // teardown beyond the limit.
  auto race = std::move(disconnecting) || std::move(limit);
  (void)co_await std::move(race);
}

// Used when a stop is requested while the link is up, not after a lost link. A failed write is
// just reported, because the disconnect follows either way.
asio::awaitable<void> detach_before_disconnect(BluetoothContext& context, const BleRnodeConnection& connection) {
  const base::ByteVec detach = rnode_detach_frames();
  auto written = co_await write_nus_chunked(*connection.peripheral, connection.rx, detach, connection.write_mtu);
  if (written)
    context.emit_diag("[ble] detach sent before disconnect");
  else
    context.emit_diag(fmt::format("[ble] detach before disconnect failed: {}", format_interface_error(written.error())));
}

// One established connection, from ONLINE to the end of TEARDOWN.
asio::awaitable<BleCycleEnd> ble_run_connection(BleRnodeRun& run, BleRnodeConnection connection) {
  BluetoothContext& context = *run.context;
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  context.emit_diag("[ble] init sent ok \u2014 marking online");
  BASE_LOG(info, kBleRnodeTarget, "BLE RNode connection established", {"name", run.config.name},
           {"ble_uri", run.config.device}, {"bitrate_bps", run.bitrate});
  run.online->store(true);
  // Made anew for the connection, so a "not ready" from the previous link cannot block this one.
  // It starts true because the radio may not have sent a flow report yet.
  SharedFlag ready = new_flag(true);
  // Outgoing packets go from `run.transmit` through the pump into this queue, and from there to
  // the writer.
  auto [frames_tx, frames_rx] = base::channel<base::Bytes>(kRNodeWriterQueueCapacity);
  ConnectionTasks tasks;
  BleRnodeWriterState writer{.connection = connection,
                             .tx_bytes = run.tx_bytes,
                             .online = run.online,
                             .ready = ready,
                             .flow_control = run.config.flow_control,
                             .station_id = run.station_id,
                             .timers = &context.timers()};
  tasks.writer = base::spawn(io, run_ble_rnode_writer(std::move(writer), std::move(frames_rx)), "ble rnode writer");
  // The pump shares the transmit receiver and does not take it over, so the same channel serves
  // the next connection.
  tasks.pump = base::spawn(io, pump_transmit_channel(run.transmit, std::move(frames_tx)), "ble rnode pump");

  bool exit = false;
  auto stream = co_await connection.peripheral->notifications();
  if (!stream) {
    BASE_LOG(warn, kBleRnodeTarget, "BLE RNode notification stream failed", {"error", stream.error()});
  } else if (run.online->load()) {
    // A new deframer per connection keeps half a frame from a lost link from being joined to the
    // first bytes of the next.
    RNodeInbound inbound{.id = run.id, .inbox = &run.inbox, .rx_bytes = run.rx_bytes, .ready = ready};
    for (;;) {
      // Checked on every round because under steady traffic the idle branch below may not be
      // reached.
      if (!run.running->load()) {
        co_await detach_before_disconnect(context, connection);
        break;
      }
      // Set again on every round, so it measures silence since the last notification and not the
      // age of the connection.
      const base::MonoInstant idle = context.timers().now() + kBleIdleCheck;
      auto event = co_await base::select(base::recv_from(*stream), base::at_deadline(context.timers(), idle));
      if (event.index() == 0) {
        auto& item = std::get<0>(event);
        if (!item) {
          BASE_LOG(warn, kBleRnodeTarget, "BLE RNode notification stream ended");
          break;
        }
        const base::ByteSpan value(item->value);
        // Notifications from other characteristics are dropped, though they do restart the idle
        // wait. A false result means that the transport's inbox is closed, so reconnecting would
        // be pointless and the whole task ends.
        if (item->uuid == connection.tx.uuid && !co_await deliver_rnode_chunk(inbound, value, kBleRnodeTarget)) {
          exit = true;
          break;
        }
      } else {
        if (!run.running->load()) {
          co_await detach_before_disconnect(context, connection);
          break;
        }
        // Silence alone does not mean a lost link, since a radio may have nothing to send. The
        // connection ends here if the query fails or answers no; otherwise waiting goes on.
        auto alive = co_await connection.peripheral->is_connected();
        if (!alive || !*alive) {
          BASE_LOG(warn, kBleRnodeTarget, "BLE RNode connection lost (notification timeout)");
          break;
        }
      }
      if (!run.online->load()) break;
    }
  }
  run.online->store(false);
  // The pump and writer are stopped before the disconnect, so they are not using the peripheral
  // while it is taken down.
  co_await tasks.stop();
  co_await ble_disconnect_within(context, *connection.peripheral);
  if (exit || !run.running->load()) co_return BleCycleEnd::Exit;
  // A stream that was opened counts as a lost connection, and one that could not be opened as a
  // failure. The caller uses the difference for its reconnect log line.
  co_return stream ? BleCycleEnd::Lost : BleCycleEnd::Failed;
}

// The text of a failed cycle without the interface error's "send failed: " frame.
std::string failure_text(const InterfaceError& error) {
  if (const auto* failed = std::get_if<InterfaceError::SendFailed>(&error.kind)) return failed->text;
  return format_interface_error(error);
}

// `failures` is optional; without it, failures show up in the log and diagnostic lines alone.
void record_failure(const BleRnodeRun& run, const InterfaceError& error) {
  if (run.config.failures) run.config.failures->record(failure_text(error));
}

// Takes the state by value, so it lives in this coroutine's frame and the reference given to
// ble_run_connection stays valid across suspensions.
asio::awaitable<void> ble_read_task(BleRnodeRun run) {
  BluetoothContext& context = *run.context;
  uint64_t backoff = kBleFirstBackoff;
  // Counts failed connect_rnode calls since the last completed setup, for the diagnostic text.
  // Adapter, detect and init failures do not add to it, but they do lengthen the backoff.
  uint64_t failures = 0;
  for (;;) {
    if (!run.running->load()) {
      context.emit_diag("[ble] read_task exiting \u2014 running flag cleared");
      break;
    }
    bool lost_connection = false;
    auto adapter = co_await acquire_ble_adapter(context);
    if (!adapter) {
      BASE_LOG(warn, kBleRnodeTarget, "BLE adapter acquisition failed", {"name", run.config.name},
               {"error", format_interface_error(adapter.error())});
      record_failure(run, adapter.error());
    } else {
      auto connecting = connect_rnode(context, std::move(*adapter), run.config.device);
      auto connection = co_await std::move(connecting);
      if (!connection) {
        ++failures;
        const std::string error = format_interface_error(connection.error());
        BASE_LOG(warn, kBleRnodeTarget, "BLE RNode connect failed", {"name", run.config.name}, {"error", error});
        context.emit_diag(fmt::format("[ble] connect_rnode err: {} \u2014 retrying in {}s (attempt {})", error,
                                      backoff, failures));
        record_failure(run, connection.error());
      } else {
        BleRnodeConnection& c = *connection;
        context.emit_diag("[ble] sending detect sequence");
        const base::ByteVec detect = rnode_detect_frames();
        auto detected = co_await write_nus_chunked(*c.peripheral, c.rx, detect, c.write_mtu);
        // Empty when the detect write failed and init was therefore not tried; otherwise it holds
        // the result of the init write.
        std::optional<std::expected<void, InterfaceError>> configured;
        if (!detected) {
          const std::string error = format_interface_error(detected.error());
          BASE_LOG(warn, kBleRnodeTarget, "BLE RNode detect write failed", {"error", error});
          context.emit_diag(fmt::format("[ble] detect write failed: {}", error));
          record_failure(run, detected.error());
        } else {
          context.emit_diag("[ble] detect sent ok");
          context.emit_diag("[ble] sending init sequence");
          configured = co_await write_nus_chunked(*c.peripheral, c.rx, run.init_frames, c.write_mtu);
          if (!*configured) {
            const std::string error = format_interface_error(configured->error());
            BASE_LOG(warn, kBleRnodeTarget, "BLE RNode init write failed", {"error", error});
            context.emit_diag(fmt::format("[ble] init write failed: {}", error));
            record_failure(run, configured->error());
          }
        }
        if (!configured || !*configured) {
          // The link itself is up at this point although setup failed, so it has to be closed
          // before the next try.
          co_await ble_disconnect_within(context, *c.peripheral);
        } else {
          // Reset after both writes have succeeded, not at the mere connect, so a radio that
          // accepts links but fails setup still gets growing pauses.
          failures = 0;
          backoff = kBleFirstBackoff;
          const BleCycleEnd end = co_await ble_run_connection(run, std::move(c));
          if (end == BleCycleEnd::Exit) break;
          lost_connection = end == BleCycleEnd::Lost;
        }
      }
    }
    if (lost_connection)
      BASE_LOG(info, kBleRnodeTarget, "BLE RNode reconnecting", {"name", run.config.name}, {"seconds", backoff});
    // True means that the flag was cleared during the pause, so a stop does not have to wait out a
    // long backoff.
    if (co_await sleep_while_running(context.timers(), std::chrono::seconds(backoff), run.running)) break;
    // Raised after the pause, so the first wait following a working connection is
    // kBleFirstBackoff.
    backoff = next_ble_backoff(backoff);
  }
  // The exits from the loop all lead here. Removing the flag makes a later stop() for this id
  // return false.
  run.online->store(false);
  context.remove_stop_flag(run.id);
}

}  // namespace

void BleConnectFailures::record(std::string error) {
  std::lock_guard lock(mutex_);
  // The count lets a reader tell a repeated failure from an old one when the text is the same.
  ++count_;
  latest_ = std::move(error);
}

std::pair<uint64_t, std::string> BleConnectFailures::latest() const {
  std::lock_guard lock(mutex_);
  return {count_, latest_};
}

// Gives no station id unless both callsign and interval are set. A callsign of exactly
// kMaxRNodeCallsign bytes is accepted; a longer one turns beaconing off instead of being cut
// short.
std::optional<RNodeStationId> copy_ble_rnode_config(const BleRNodeConfig& config) {
  if (!config.id_callsign || !config.id_interval) return std::nullopt;
  const std::string& callsign = *config.id_callsign;
  if (callsign.size() > kMaxRNodeCallsign) {
    BASE_LOG(error, kBleRnodeTarget, fmt::format("id_callsign exceeds {} bytes, beaconing disabled", kMaxRNodeCallsign),
             {"name", config.name}, {"len", callsign.size()});
    return std::nullopt;
  }
  return RNodeStationId{base::ByteVec(callsign.begin(), callsign.end()), *config.id_interval};
}

base::ByteVec build_ble_rnode_init_commands(const BleRNodeConfig& config) { return rnode_config_frames(config.radio); }

std::pair<InterfaceHandle, BleRnodeTaskState> new_ble_rnode_task(BleRNodeConfig config, TransportInbox inbox,
                                                                 uint64_t id, BluetoothContext& context) {
  // Worked out, like the handle below, while `config` is still whole; it is moved into the task
  // state afterwards.
  const uint64_t bitrate =
      lora_bitrate(config.radio.spreading_factor, config.radio.coding_rate, config.radio.bandwidth);
  NewInterfaceHandle parts =
      new_interface_handle(config.name, id, {bitrate, kBleRnodeMtu, config.mode}, kBleRnodeTxCapacity, false);
  // The flag is registered while the state is built, so a stop that arrives before the read task
  // first runs is still seen at its first check.
  BleRnodeTaskState task{.config = std::move(config),
                         .id = id,
                         .inbox = std::move(inbox),
                         .online = parts.handle.online,
                         .running = context.register_stop_flag(id),
                         .rx_bytes = parts.handle.rx_bytes,
                         .tx_bytes = parts.handle.tx_bytes,
                         .transmit = std::make_shared<base::Receiver<base::Bytes>>(std::move(parts.transmit)),
                         .init_frames = {},
                         .station_id = {},
                         .bitrate = bitrate,
                         .context = &context};
  // Reads `task.config`, since the `config` parameter has been moved from by now.
  task.init_frames = build_ble_rnode_init_commands(task.config);
  task.station_id = copy_ble_rnode_config(task.config);
  return {std::move(parts.handle), std::move(task)};
}

InterfaceHandle start_ble_rnode_interface(asio::any_io_executor io, BleRNodeConfig config, TransportInbox inbox,
                                          uint64_t id, BluetoothContext& context) {
  auto [handle, task] = new_ble_rnode_task(std::move(config), std::move(inbox), id, context);
  handle.driver_task = base::spawn(io, ble_read_task(std::move(task)), "ble rnode read task");
  // `handle` is a structured binding, which is not moved implicitly on return, so the std::move is
  // needed.
  return std::move(handle);
}

// Returns without waiting for the task to end. In a backoff pause the flag is noticed within about
// a second, and on a live link at the next notification or idle check.
bool stop_ble_rnode_interface(uint64_t id, BluetoothContext& context) { return context.stop(id); }

}  // namespace rns::iface::ble
