#include "rns-interface/serial/rnode/multi.hpp"

#include "base/log.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/io.hpp"
#include "rns-interface/serial/rnode/multi_tasks.hpp"
#include "rns-interface/serial/rnode/writer.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace rns::iface {

namespace {

constexpr const char* kRNodeMultiStartTarget = "rns_interface::rnode_multi";
constexpr int kRNodeMultiStartWriteLimitMs = 2000;

bool rnode_multi_limit_ok(const std::optional<float>& limit) {
  return !limit || (*limit >= 0.0f && *limit <= 100.0f);  // NaN fails both comparisons
}

std::optional<std::string> rnode_multi_check_record(const RNodeSubInterfaceConfig& sub) {
  const RNodeRadio& r = sub.radio;
  if (r.txpower > 37) return fmt::format("Invalid TX power {} for sub-interface {}", r.txpower, sub.name);
  if (r.bandwidth < 7800 || r.bandwidth > 1625000)
    return fmt::format("Invalid bandwidth {} for sub-interface {}", r.bandwidth, sub.name);
  if (r.spreading_factor < 5 || r.spreading_factor > 12)
    return fmt::format("Invalid spreading factor {} for sub-interface {}", r.spreading_factor, sub.name);
  if (r.coding_rate < 5 || r.coding_rate > 8)
    return fmt::format("Invalid coding rate {} for sub-interface {}", r.coding_rate, sub.name);
  if (!rnode_multi_limit_ok(r.airtime_limit_short))
    return fmt::format("Invalid short-term airtime limit {} for sub-interface {}", *r.airtime_limit_short, sub.name);
  if (!rnode_multi_limit_ok(r.airtime_limit_long))
    return fmt::format("Invalid long-term airtime limit {} for sub-interface {}", *r.airtime_limit_long, sub.name);
  if (sub.vport > kRNodeMultiMaxVport)
    return fmt::format("Virtual port {} exceeds max {} for sub-interface {}", sub.vport, kRNodeMultiMaxVport,
                       sub.name);
  return std::nullopt;
}

std::string rnode_multi_errno_text() { return std::system_category().message(errno); }

// The start's writes are a few hundred bytes at most: they fit the device's buffer, so a short
// blocking write on the start's own handle is enough.
std::expected<void, std::string> rnode_multi_write_now(int fd, base::ByteSpan bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(rnode_multi_errno_text());
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, kRNodeMultiStartWriteLimitMs);
    if (ready == 0) return std::unexpected(std::string("write timed out"));
    if (ready < 0 && errno != EINTR) return std::unexpected(rnode_multi_errno_text());
    if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)))
      return std::unexpected(std::string("device hung up"));
  }
  return {};
}

// Writes `bytes` on a fresh duplicate of `port`, then waits until they are sent.
std::expected<void, std::string> rnode_multi_send_once(const SerialPort& port, base::ByteSpan bytes,
                                                       std::string_view step) {
  auto copy = port.duplicate();
  if (!copy) return std::unexpected("RNodeMulti clone: " + copy.error().text);
  auto written = rnode_multi_write_now(copy->native_handle(), bytes);
  if (!written) return std::unexpected(fmt::format("RNodeMulti {} write: {}", step, written.error()));
  if (::tcdrain(copy->native_handle()) != 0)
    return std::unexpected(fmt::format("RNodeMulti {} flush: {}", step, rnode_multi_errno_text()));
  return {};
}

base::BlockingPool& rnode_multi_drain_pool() {
  static base::BlockingPool pool(2);
  return pool;
}

InterfaceError rnode_multi_failed(std::string text) { return InterfaceError::send_failed(std::move(text)); }

std::optional<RNodeStationId> rnode_multi_beacon(const RNodeMultiConfig& config) {
  if (!config.id_interval || !config.id_callsign) return std::nullopt;
  auto callsign = rnode_multi_callsign_check(config.id_callsign, config.name);
  if (!callsign) return std::nullopt;
  return RNodeStationId{base::ByteVec(callsign->begin(), callsign->end()), *config.id_interval};
}

// Per record: its handle, forwarder and watcher. The forwarders hold the only queue senders.
std::vector<InterfaceHandle> rnode_multi_spawn_radios(const asio::any_io_executor& io, const RNodeMultiConfig& config,
                                                      const std::vector<uint64_t>& ids,
                                                      base::Sender<RNodeMultiItem> queue, RNodeMultiFlags& flags,
                                                      std::vector<SharedCounter>& rx_bytes, base::TimerSource& timers) {
  std::vector<InterfaceHandle> handles;
  for (size_t i = 0; i < config.subinterfaces.size(); ++i) {
    const RNodeSubInterfaceConfig& sub = config.subinterfaces[i];
    const RNodeRadio& r = sub.radio;
    const uint64_t bitrate = lora_bitrate(r.spreading_factor, r.coding_rate, r.bandwidth);
    NewInterfaceHandle parts = new_interface_handle(fmt::format("{}[{}]", config.name, sub.name), ids[i],
                                                    {bitrate, kRNodeMultiMtu, sub.mode}, kRNodeMultiTxCapacity);
    parts.handle.can_transmit = sub.outgoing;
    flags.online.push_back(parts.handle.online);
    rx_bytes.push_back(parts.handle.rx_bytes);
    base::spawn(io,
                run_rnode_multi_forwarder(std::move(parts.transmit), parts.handle.tx_bytes, queue, sub.vport,
                                          config.flow_control || sub.flow_control),
                "rnode_multi forwarder");
    BASE_LOG(info, kRNodeMultiStartTarget, "RNodeMulti sub-interface configured", {"name", config.name},
             {"vport", int{sub.vport}}, {"freq", r.frequency}, {"bw", r.bandwidth}, {"sf", int{r.spreading_factor}},
             {"cr", int{r.coding_rate}}, {"bitrate_bps", bitrate});
    parts.handle.driver_task = base::spawn(
        io, watch_rnode_multi_sub_interface(parts.handle.online, flags.device, timers), "rnode_multi watcher");
    handles.push_back(std::move(parts.handle));
  }
  return handles;
}

}  // namespace

RNodeMultiConfig new_rnode_multi_config(std::string name, std::string port) {
  RNodeMultiConfig config;
  config.name = std::move(name);
  config.port = std::move(port);
  return config;
}

std::optional<std::string> validate_rnode_multi_config(const RNodeMultiConfig& config, size_t id_count) {
  const size_t records = config.subinterfaces.size();
  if (records == 0) return std::string("RNodeMulti: no sub-interfaces configured");
  if (id_count != records)
    return fmt::format("RNodeMulti: {} IDs provided but {} sub-interfaces configured", id_count, records);
  if (records > kRNodeMultiMaxSubinterfaces)
    return fmt::format("RNodeMulti: {} sub-interfaces exceeds max {}", records, kRNodeMultiMaxSubinterfaces);
  for (const auto& sub : config.subinterfaces)
    if (auto failed = rnode_multi_check_record(sub)) return "RNodeMulti config: " + *failed;
  return std::nullopt;
}

base::ByteVec rnode_multi_detect_frames() {
  using namespace rnode_cmd;
  base::ByteVec out;
  kiss_command_frame(kDetect, kDetectRequest, out);
  kiss_command_frame(kFirmware, 0x00, out);
  kiss_command_frame(kPlatform, 0x00, out);
  kiss_command_frame(kMcu, 0x00, out);
  kiss_command_frame(rnode_multi_cmd::kRadioList, 0x00, out);
  return out;
}

base::ByteVec rnode_multi_config_frames(uint8_t vport, const RNodeSubInterfaceConfig& sub) {
  base::ByteVec out;
  rnode_command_frame(rnode_multi_cmd::kSelect, base::ByteSpan(&vport, 1), out);
  rnode_radio_frames_into(sub.radio, out);
  return out;
}

void rnode_multi_select_frame_into(uint8_t vport, base::ByteSpan packet, base::ByteVec& out) {
  rnode_command_frame(rnode_multi_cmd::kSelect, base::ByteSpan(&vport, 1), out);
  kiss_frame_into(packet, out);
}

base::ByteVec rnode_multi_select_frame(uint8_t vport, base::ByteSpan packet) {
  base::ByteVec out;
  out.reserve(packet.size() + packet.size() / 8 + 8);
  rnode_multi_select_frame_into(vport, packet, out);
  return out;
}

std::optional<std::string> rnode_multi_callsign_check(const std::optional<std::string>& callsign,
                                                      const std::string& name) {
  if (!callsign) return std::nullopt;
  if (callsign->size() > kMaxRNodeCallsign) {
    BASE_LOG(error, kRNodeMultiStartTarget,
             fmt::format("id_callsign exceeds {} bytes, beaconing disabled", kMaxRNodeCallsign), {"name", name},
             {"len", callsign->size()});
    return std::nullopt;
  }
  return callsign;
}

std::vector<uint8_t> collect_sub_interface_bytes(const RNodeMultiConfig& config) {
  std::vector<uint8_t> vports;
  vports.reserve(config.subinterfaces.size());
  for (const auto& sub : config.subinterfaces) vports.push_back(sub.vport);
  return vports;
}

std::expected<std::vector<InterfaceHandle>, InterfaceError> start_rnode_multi_interface(
    const asio::any_io_executor& io, RNodeMultiConfig config, const std::vector<uint64_t>& ids,
    TransportInbox inbox, base::TimerSource& timers) {
  if (auto invalid = validate_rnode_multi_config(config, ids.size()))
    return std::unexpected(rnode_multi_failed(*invalid));
  const SerialPortSettings settings{
      .path = config.port, .speed = config.speed, .line = serial_line_settings(8, "N", 1)};
  // The read time-out only bounds how soon the reader sees its end: real time, whatever clock
  // the writer's waits use.
  auto port = SerialPort::open(settings, SerialRuntime{io, &rnode_multi_drain_pool(), &base::steady_timers()});
  if (!port) return std::unexpected(rnode_multi_failed("RNodeMulti open: " + port.error().text));
  const size_t count = config.subinterfaces.size();
  BASE_LOG(info, kRNodeMultiStartTarget, "RNodeMulti interface opened", {"name", config.name}, {"port", config.port},
           {"subinterfaces", count});
  if (auto sent = rnode_multi_send_once(*port, rnode_multi_detect_frames(), "detect"); !sent)
    return std::unexpected(rnode_multi_failed(sent.error()));
  base::ByteVec init;
  for (const auto& sub : config.subinterfaces) {
    const base::ByteVec frames = rnode_multi_config_frames(sub.vport, sub);
    init.insert(init.end(), frames.begin(), frames.end());
  }
  if (auto sent = rnode_multi_send_once(*port, init, "init"); !sent)
    return std::unexpected(rnode_multi_failed(sent.error()));

  RNodeMultiFlags flags{.device = new_flag(true), .online = {}, .ready = new_flag(true)};
  auto [queue_tx, queue_rx] = base::channel<RNodeMultiItem>(kRNodeMultiQueueCapacity);
  std::vector<SharedCounter> rx_bytes;
  std::vector<InterfaceHandle> handles =
      rnode_multi_spawn_radios(io, config, ids, std::move(queue_tx), flags, rx_bytes, timers);
  auto writer_port = port->duplicate();
  if (!writer_port) {
    flags.all_offline();
    return std::unexpected(rnode_multi_failed("RNodeMulti clone: " + writer_port.error().text));
  }
  RNodeMultiWriterState writer{.port = std::move(*writer_port),
                               .flags = flags,
                               .vports = collect_sub_interface_bytes(config),
                               .beacon = rnode_multi_beacon(config),
                               .timers = &timers};
  base::spawn(io, run_rnode_multi_writer(std::move(writer), std::move(queue_rx)), "rnode_multi writer");
  RNodeMultiReaderState reader{.parent = config.name,
                               .radios = rnode_multi_radio_table(config),
                               .ids = ids,
                               .rx_bytes = std::move(rx_bytes),
                               .flags = std::move(flags)};
  base::spawn(io, run_rnode_multi_reader(std::move(*port), std::move(reader), std::move(inbox)), "rnode_multi reader");
  return handles;
}

}  // namespace rns::iface
