/*
 * Starts one serial device that carries several radios: it checks the configuration, opens the
 * port, sends the detect and settings frames, then spawns the tasks that serve the device. Each
 * radio gets a handle, a forwarder and a watcher; the forwarders feed one queue that a single
 * writer drains, and a single reader takes the original port. The ids, online flags, receive
 * counters and virtual ports follow the order of config.subinterfaces, so one index means the same
 * radio in each list.
 */
#include "rns-interface/serial/rnode/multi.hpp"

#include "base/log.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/io.hpp"
#include "rns-interface/serial/rnode/multi_tasks.hpp"
#include "rns-interface/serial/rnode/writer.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kRNodeMultiStartTarget = "rns_interface::rnode_multi";

bool rnode_multi_limit_ok(const std::optional<float>& limit) {
  return !limit || (*limit >= 0.0f && *limit <= 100.0f);  // NaN fails both comparisons
}

// Returns the text of the first rule that fails, or nullopt for a valid record. The frame builders
// send whatever values they are given, so these ranges have to be enforced before them.
std::optional<std::string> rnode_multi_check_record(const RNodeSubInterfaceConfig& sub) {
  const RNodeRadio& r = sub.radio;
  if (r.txpower > 37) return fmt::format("Invalid TX power {} for sub-interface {}", r.txpower, sub.name);
  if (r.bandwidth < 7800 || r.bandwidth > 1625000)
    return fmt::format("Invalid bandwidth {} for sub-interface {}", r.bandwidth, sub.name);
  if (r.spreading_factor < 5 || r.spreading_factor > 12)
    return fmt::format("Invalid spreading factor {} for sub-interface {}", r.spreading_factor, sub.name);
  // The values are the denominators of the rates 4/5 to 4/8, which is also how lora_bitrate reads
  // them.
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

// Writes `bytes` on `copy`, a duplicate of the start's port, and waits until they are sent: the
// runtime waits for the device to take them, the drain runs on the kind's pool.
asio::awaitable<std::expected<void, std::string>> rnode_multi_send_once(SerialPort copy, base::ByteVec bytes,
                                                                        std::string_view step) {
  // `copy` and `bytes` are taken by value, so they live in the coroutine frame until the write
  // ends. `step` is just a view, which works because the caller passes string literals.
  auto written = co_await serial_write_frame(copy, bytes);
  if (!written) co_return std::unexpected(fmt::format("RNodeMulti {} write: {}", step, written.error().text));
  co_return std::expected<void, std::string>{};
}

// Never destroyed: joining it at exit would wait for a drain that a stuck radio never ends,
// and its threads end with the process anyway. Its threads never idle out: one that ended
// would be left unjoined.
base::BlockingPool& rnode_multi_drain_pool() {
  static base::BlockingPool* const pool = new base::BlockingPool(2, base::kBlockingNeverIdle);
  return *pool;
}

InterfaceError rnode_multi_failed(std::string text) { return InterfaceError::send_failed(std::move(text)); }

// The beacon needs both an interval and a callsign of acceptable length. An over-long callsign
// turns off the beacon alone, after an error event, and the start goes on.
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
  // Relies on `ids` having one entry per record, which validate_rnode_multi_config has checked by
  // now.
  for (size_t i = 0; i < config.subinterfaces.size(); ++i) {
    const RNodeSubInterfaceConfig& sub = config.subinterfaces[i];
    const RNodeRadio& r = sub.radio;
    const uint64_t bitrate = lora_bitrate(r.spreading_factor, r.coding_rate, r.bandwidth);
    NewInterfaceHandle parts = new_interface_handle(fmt::format("{}[{}]", config.name, sub.name), ids[i],
                                                    {bitrate, kRNodeMultiMtu, sub.mode}, kRNodeMultiTxCapacity);
    parts.handle.can_transmit = sub.outgoing;
    // Appended in record order: entry i of both lists must belong to sub-interface i.
    flags.online.push_back(parts.handle.online);
    rx_bytes.push_back(parts.handle.rx_bytes);
    // Each forwarder gets its own copy of `queue`, and this function's copy ends on return; a
    // sender kept elsewhere could hold the queue open after the last forwarder has gone. Flow
    // control applies when either the parent or the record asks for it.
    base::spawn(io,
                run_rnode_multi_forwarder(std::move(parts.transmit), parts.handle.tx_bytes, queue, sub.vport,
                                          config.flow_control || sub.flow_control),
                "rnode_multi forwarder");
    BASE_LOG(info, kRNodeMultiStartTarget, "RNodeMulti sub-interface configured", {"name", config.name},
             {"vport", int{sub.vport}}, {"freq", r.frequency}, {"bw", r.bandwidth}, {"sf", int{r.spreading_factor}},
             {"cr", int{r.coding_rate}}, {"bitrate_bps", bitrate});
    // The handle's driver task is this radio's watcher, as the writer and the reader serve all
    // radios together.
    parts.handle.driver_task = base::spawn(
        io, watch_rnode_multi_sub_interface(parts.handle.online, flags.device, timers), "rnode_multi watcher");
    // Moved last, because the lines above still read the handle's flags and counters.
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

// Returns the first problem found, or nullopt. The counts come before the records, and the number
// of ids must match exactly, because the start later indexes them by record.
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
  // The four queries before this are those of rnode_detect_frames; this one also asks for the list
  // of radios.
  kiss_command_frame(rnode_multi_cmd::kRadioList, 0x00, out);
  return out;
}

// The select frame must come first, since the settings that follow name no port themselves. Unlike
// rnode_config_frames, this sends no radio-off frame before them.
base::ByteVec rnode_multi_config_frames(uint8_t vport, const RNodeSubInterfaceConfig& sub) {
  base::ByteVec out;
  rnode_command_frame(rnode_multi_cmd::kSelect, base::ByteSpan(&vport, 1), out);
  rnode_radio_frames_into(sub.radio, out);
  return out;
}

// Appends without clearing `out`. Select and data frame belong together: a select for another port
// between them would send the packet out on the wrong radio.
void rnode_multi_select_frame_into(uint8_t vport, base::ByteSpan packet, base::ByteVec& out) {
  rnode_command_frame(rnode_multi_cmd::kSelect, base::ByteSpan(&vport, 1), out);
  kiss_frame_into(packet, out);
}

base::ByteVec rnode_multi_select_frame(uint8_t vport, base::ByteSpan packet) {
  base::ByteVec out;
  // An estimate, not a limit: a 400-byte packet reserves 458 bytes, and if escaping needs more the
  // vector grows.
  out.reserve(packet.size() + packet.size() / 8 + 8);
  rnode_multi_select_frame_into(vport, packet, out);
  return out;
}

// An empty result means either that no callsign was set or that it was too long; just the second
// case is logged. The length counts bytes, not characters, and exactly kMaxRNodeCallsign is still
// accepted.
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

// Keeps the record order and any duplicates, so entry i is the port of record i.
std::vector<uint8_t> collect_sub_interface_bytes(const RNodeMultiConfig& config) {
  std::vector<uint8_t> vports;
  vports.reserve(config.subinterfaces.size());
  for (const auto& sub : config.subinterfaces) vports.push_back(sub.vport);
  return vports;
}

// Failures come back as an error value. No task is spawned until the detect and settings frames
// have been written, so a failure up to that point leaves nothing running.
asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> start_rnode_multi_interface(
    asio::any_io_executor io, RNodeMultiConfig config, std::vector<uint64_t> ids, TransportInbox inbox,
    base::TimerSource& timers) {
  if (auto invalid = validate_rnode_multi_config(config, ids.size()))
    co_return std::unexpected(rnode_multi_failed(*invalid));
  const SerialPortSettings settings{
      .path = config.port, .speed = config.speed, .line = serial_line_settings(8, "N", 1)};
  // The read time-out only bounds how soon the reader sees its end: real time, whatever clock
  // the writer's waits use.
  auto port = SerialPort::open(settings, SerialRuntime{io, &rnode_multi_drain_pool(), &base::steady_timers()});
  if (!port) co_return std::unexpected(rnode_multi_failed("RNodeMulti open: " + port.error().text));
  const size_t count = config.subinterfaces.size();
  BASE_LOG(info, kRNodeMultiStartTarget, "RNodeMulti interface opened", {"name", config.name}, {"port", config.port},
           {"subinterfaces", count});
  // The settings of all radios go out in one write, each block opened by its own select frame.
  base::ByteVec init;
  for (const auto& sub : config.subinterfaces) {
    const base::ByteVec frames = rnode_multi_config_frames(sub.vport, sub);
    init.insert(init.end(), frames.begin(), frames.end());
  }
  // Detect goes out before the settings, but its answers are not awaited here: the reader that
  // receives them is spawned at the end.
  const std::pair<base::ByteVec, std::string_view> steps[] = {{rnode_multi_detect_frames(), "detect"},
                                                              {std::move(init), "init"}};
  for (const auto& [bytes, step] : steps) {
    // Each step writes on its own duplicate, so `port` stays available for the writer's copy and
    // then for the reader.
    auto copy = port->duplicate();
    if (!copy) co_return std::unexpected(rnode_multi_failed("RNodeMulti clone: " + copy.error().text));
    auto sending = rnode_multi_send_once(std::move(*copy), bytes, step);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(rnode_multi_failed(sent.error()));
  }

  // `online` starts empty and is filled by rnode_multi_spawn_radios, so that call must come before
  // the flags are handed to the writer and the reader.
  RNodeMultiFlags flags{.device = new_flag(true), .online = {}, .ready = new_flag(true)};
  auto [queue_tx, queue_rx] = base::channel<RNodeMultiItem>(kRNodeMultiQueueCapacity);
  std::vector<SharedCounter> rx_bytes;
  std::vector<InterfaceHandle> handles =
      rnode_multi_spawn_radios(io, config, ids, std::move(queue_tx), flags, rx_bytes, timers);
  auto writer_port = port->duplicate();
  if (!writer_port) {
    // Forwarders and watchers already run at this point, so unlike the earlier failures this one
    // marks the radios offline before it returns.
    flags.all_offline();
    co_return std::unexpected(rnode_multi_failed("RNodeMulti clone: " + writer_port.error().text));
  }
  // The writer copies the flags and the reader takes them by move further down; in the other order
  // the writer would get an emptied `online` list.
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
  // Gives away the original port, so no duplicate can be made after this line.
  base::spawn(io, run_rnode_multi_reader(std::move(*port), std::move(reader), std::move(inbox)), "rnode_multi reader");
  co_return handles;
}

}  // namespace rns::iface
