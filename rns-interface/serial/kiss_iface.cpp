#include "rns-interface/serial/kiss_iface.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "base/sync/task.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kKissIfaceTarget = "rns_interface::kiss_iface";
constexpr std::chrono::seconds kKissIdleWait{1};
constexpr std::chrono::seconds kKissReadyLimit{5};
constexpr std::chrono::milliseconds kKissReadyPoll{10};

// True when at least `seconds` have passed from `since` to `now`; time that went backwards
// counts as none, and an interval beyond the clock's range never passes.
bool kiss_interval_passed(base::MonoInstant since, base::MonoInstant now, uint64_t seconds) {
  if (now <= since) return seconds == 0;
  const auto elapsed = now - since;
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(base::MonoDuration::max()).count());
  if (seconds > kMaxSeconds) return false;
  return elapsed >= std::chrono::duration_cast<base::MonoDuration>(std::chrono::seconds(seconds));
}

// Holds the packet while the modem reported not ready, for at most 5 s; false when the
// interface went offline meanwhile.
asio::awaitable<bool> kiss_wait_ready(const KissWriterInputs& in) {
  const base::MonoInstant deadline = in.timers->now() + kKissReadyLimit;
  for (;;) {
    if (in.ready->load()) co_return true;
    if (in.timers->now() >= deadline) {
      BASE_LOG(warn, kKissIfaceTarget, "KISS flow control timeout, proceeding anyway");
      co_return true;
    }
    co_await in.timers->sleep_for(kKissReadyPoll);
    if (!in.online->load()) co_return false;
  }
}

// The next packet to send: from the queue, or the beacon when it is due after an idle second.
// Nothing when the queue has closed.
asio::awaitable<std::optional<base::Bytes>> kiss_next_packet(KissWriterInputs& in,
                                                             const std::optional<base::MonoInstant>& first_tx) {
  if (!in.beacon) {
    auto receive = in.transmit.recv();
    co_return co_await std::move(receive);
  }
  for (;;) {
    const base::MonoInstant idle_until = in.timers->now() + kKissIdleWait;
    auto selection = base::select(base::recv_from(in.transmit), base::at_deadline(*in.timers, idle_until));
    auto event = co_await std::move(selection);
    if (event.index() == 0) co_return std::move(std::get<0>(event));
    if (first_tx && kiss_interval_passed(*first_tx, in.timers->now(), in.beacon->interval_seconds)) {
      BASE_LOG(debug, kKissIfaceTarget, "KISS transmitting station-ID beacon");
      co_return base::Bytes(in.beacon->payload);
    }
  }
}

std::vector<base::ByteVec> kiss_sort_frames(std::vector<KissFrame>& frames, uint64_t id, std::atomic<bool>& ready) {
  std::vector<base::ByteVec> packets;
  for (auto& frame : frames) {
    if (frame.command == kKissCmdData) {
      if (!frame.payload.empty()) packets.push_back(std::move(frame.payload));
    } else if (frame.command == kKissCmdReady) {
      const bool now_ready = !frame.payload.empty() && frame.payload[0] != 0x00;
      ready.store(now_ready);
      BASE_LOG(debug, kKissIfaceTarget, "KISS flow control", {"id", id}, {"ready", now_ready});
    } else {
      BASE_LOG(debug, kKissIfaceTarget, "ignoring KISS command", {"id", id}, {"cmd", int{frame.command}});
    }
  }
  return packets;
}

asio::awaitable<void> kiss_setup_then_write(SerialPort setup, base::ByteVec block, KissWriterInputs in) {
  if (!block.empty()) {
    auto configure = write_setup_block(std::move(setup), std::move(block));
    co_await std::move(configure);
  }
  auto writer = run_kiss_writer(std::move(in));
  co_await std::move(writer);
}

}  // namespace

base::ByteVec kiss_setup_block(const KissConfig& config) {
  base::ByteVec block;
  const std::pair<uint8_t, std::optional<uint8_t>> values[] = {{kKissCmdTxDelay, config.txdelay},
                                                               {kKissCmdPersistence, config.persistence},
                                                               {kKissCmdSlotTime, config.slottime},
                                                               {kKissCmdTxTail, config.txtail}};
  for (const auto& [command, value] : values)
    if (value) kiss_command_frame(command, *value, block);
  return block;
}

std::optional<KissBeacon> kiss_beacon(const KissConfig& config) {
  if (!config.id_callsign || !config.id_interval) return std::nullopt;
  KissBeacon beacon{base::ByteVec(config.id_callsign->begin(), config.id_callsign->end()), *config.id_interval};
  if (beacon.payload.size() < kKissBeaconLength) beacon.payload.resize(kKissBeaconLength, 0x00);
  return beacon;
}

asio::awaitable<void> run_kiss_writer(KissWriterInputs in) {
  std::optional<base::MonoInstant> first_tx;
  for (;;) {
    auto next = kiss_next_packet(in, first_tx);
    std::optional<base::Bytes> packet = co_await std::move(next);
    if (!packet) co_return;
    if (in.beacon && packet->span().size() == in.beacon->payload.size() &&
        std::equal(packet->begin(), packet->end(), in.beacon->payload.begin())) {
      first_tx.reset();
    } else if (!first_tx) {
      first_tx = in.timers->now();
    }
    in.tx_bytes->fetch_add(packet->size());
    if (in.flow_control && !in.ready->load()) {
      auto wait = kiss_wait_ready(in);
      if (!co_await std::move(wait)) co_return;
    }
    auto write = in.write(kiss_frame(*packet));
    auto written = co_await std::move(write);
    if (!written) {
      BASE_LOG(warn, kKissIfaceTarget, "KISS write error", {"error", written.error()});
      in.online->store(false);
      co_return;
    }
  }
}

asio::awaitable<void> run_kiss_reader(KissReaderInputs in, SharedFlag ready) {
  const uint64_t id = in.id;
  KissFrameSorter sort = [id, ready](std::vector<KissFrame>& frames) { return kiss_sort_frames(frames, id, *ready); };
  auto reader = run_kiss_port_reader(std::move(in), std::move(sort), {kKissIfaceTarget, "KISS read error"});
  co_await std::move(reader);
}

}  // namespace rns::iface

namespace rns::iface {

std::expected<InterfaceHandle, InterfaceError> start_kiss_interface(SerialRuntime runtime, KissConfig config,
                                                                    uint64_t id, TransportInbox inbox) {
  SerialPortSettings settings{config.port, config.speed,
                              serial_line_settings(config.databits, config.parity, config.stopbits)};
  auto port = SerialPort::open(settings, runtime);
  if (!port) return std::unexpected(InterfaceError::send_failed("kiss serial open: " + port.error().message()));
  BASE_LOG(info, kKissIfaceTarget, "KISS interface opened", {"name", config.name}, {"port", config.port},
           {"baud", config.speed});
  auto writer_port = port->duplicate();
  if (!writer_port) return std::unexpected(InterfaceError::send_failed("kiss clone: " + writer_port.error().message()));
  auto setup_port = port->duplicate();
  if (!setup_port)
    return std::unexpected(InterfaceError::send_failed("kiss init clone: " + setup_port.error().message()));

  NewInterfaceHandle parts =
      new_interface_handle(config.name, id, {config.speed, kKissModemMtu, config.mode}, kKissModemTxCapacity);
  InterfaceHandle& handle = parts.handle;
  SharedFlag ready = new_flag(true);
  KissWriterInputs writer{.write = serial_port_write(std::make_shared<SerialPort>(std::move(*writer_port))),
                          .transmit = std::move(parts.transmit),
                          .tx_bytes = handle.tx_bytes,
                          .ready = ready,
                          .online = handle.online,
                          .flow_control = config.flow_control,
                          .beacon = kiss_beacon(config),
                          .timers = runtime.timers};
  KissReaderInputs reader{.read = serial_port_read(std::make_shared<SerialPort>(std::move(*port))),
                          .id = id,
                          .inbox = std::move(inbox),
                          .online = handle.online,
                          .rx_bytes = handle.rx_bytes};
  base::spawn(runtime.io, kiss_setup_then_write(std::move(*setup_port), kiss_setup_block(config), std::move(writer)),
              "kiss writer");
  handle.driver_task = base::spawn(runtime.io, run_kiss_reader(std::move(reader), std::move(ready)), "kiss reader");
  return std::move(parts.handle);
}

}  // namespace rns::iface
