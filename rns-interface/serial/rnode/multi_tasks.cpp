/*
 * Turns the byte stream of a multi-radio device into packets for the transport and gathers the
 * radios' outgoing packets for the port's one writer. The reader cuts the stream into KISS frames
 * and hands each to the frame handler, which remembers the selected port and the signal values and
 * answers with nothing, a packet or a reset. In the other direction a forwarder per radio tags
 * packets with their port and puts them on one shared queue. Reader and watchers meet only in
 * shared flags, one for the device and one per radio: clearing them is how one task tells the
 * others to end.
 */
#include "rns-interface/serial/rnode/multi_tasks.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/kiss.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kRNodeMultiTarget = "rns_interface::rnode_multi";
constexpr uint8_t kRNodeMultiFirmwareMajor = 1;
constexpr uint8_t kRNodeMultiFirmwareMinor = 74;
// The position in this table is the virtual port, so the order must not change. The values follow
// no formula: 0x70 is port 3 and 0x75 is port 4.
constexpr std::array<uint8_t, kRNodeMultiPorts> kRNodeMultiDataCommands{0x00, 0x10, 0x20, 0x70, 0x75, 0x90,
                                                                        0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};

// Needs four bytes. Each is widened before the shift, since a first byte of 0x80 or more would not
// fit a signed int. Example: 36 89 CA C0 gives 915000000.
uint32_t rnode_multi_be32(base::ByteSpan p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t rnode_multi_be16(base::ByteSpan p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Bytes each status command needs; commands not listed need none.
size_t rnode_multi_payload_needed(uint8_t command) {
  using namespace rnode_cmd;
  // The handler and log_status read payload bytes without checking again, so a command that starts
  // to use its payload there needs its length here.
  switch (command) {
    case kFrequency:
    case kBandwidth:
      return 4;
    case kShortTermAirtime:
    case kLongTermAirtime:
    case kFirmware:
      return 2;
    case rnode_multi_cmd::kSelect:
    case kTxPower:
    case kSpreadingFactor:
    case kCodingRate:
    case kRadioState:
    case kDetect:
    case kReady:
    case kRssi:
    case kSnr:
    case kPlatform:
    case kMcu:
    case rnode_multi_cmd::kReset:
      return 1;
    default:
      return 0;
  }
}

// A frame shorter than its command needs is ignored.
void rnode_multi_log_firmware(const std::string& parent, base::ByteSpan p) {
  const uint8_t major = p[0];
  const uint8_t minor = p[1];
  BASE_LOG(info, kRNodeMultiTarget, fmt::format("RNodeMulti firmware version {}.{}", major, minor), {"parent", parent},
           {"major", major}, {"minor", minor});
  // Warns for 0.x and for 1.0 to 1.73, not for 1.74 or 2.0. It is only a warning: the device stays
  // in use.
  if (major == 0 || (major == kRNodeMultiFirmwareMajor && minor < kRNodeMultiFirmwareMinor))
    BASE_LOG(warn, kRNodeMultiTarget,
             fmt::format("RNodeMulti firmware {}.{} below required {}.{}", major, minor, kRNodeMultiFirmwareMajor,
                         kRNodeMultiFirmwareMinor),
             {"parent", parent});
}

}  // namespace

// Const although it changes the flags, because the struct holds only shared pointers to them; all
// holders see the change.
void RNodeMultiFlags::all_offline() const {
  device->store(false);
  for (const auto& flag : online) flag->store(false);
}

// The device flag overrides the rest: once it is false, radios still marked online do not count.
bool RNodeMultiFlags::any_online() const {
  return device->load() && std::ranges::any_of(online, [](const SharedFlag& flag) { return flag->load(); });
}

// Maps a port to its record's position. Records with ports 3 and 0 give table[3] = 0 and table[0]
// = 1, and other ports stay empty. If two records share a port, the later one wins.
RNodeMultiRadioTable rnode_multi_radio_table(const RNodeMultiConfig& config) {
  RNodeMultiRadioTable table;
  for (size_t i = 0; i < config.subinterfaces.size(); ++i) {
    const uint8_t vport = config.subinterfaces[i].vport;
    if (vport < kRNodeMultiPorts) table[vport] = i;
  }
  return table;
}

// Empty means that the command is not data: 0x90 gives port 5, 0x1F gives nothing.
std::optional<uint8_t> rnode_multi_data_port(uint8_t command) {
  auto it = std::ranges::find(kRNodeMultiDataCommands, command);
  if (it == kRNodeMultiDataCommands.end()) return std::nullopt;
  return static_cast<uint8_t>(it - kRNodeMultiDataCommands.begin());
}

std::string rnode_multi_radio_type(uint8_t code) {
  switch (code) {
    case 0x00:
    case 0x01:
    case 0x02:
      return "SX127X";
    case 0x10:
    case 0x11:
      return "SX126X";
    case 0x20:
    case 0x21:
      return "SX128X";
    default:
      return fmt::format("unknown(0x{:02X})", code);
  }
}

// Signals are sized from the ids, so checking a position against their count also covers the ids.
// The state must be initialized before the signals, as its ids are read after the move.
RNodeMultiFrameHandler::RNodeMultiFrameHandler(RNodeMultiReaderState state)
    : s_(std::move(state)), signals_(s_.ids.size()) {}

std::optional<size_t> RNodeMultiFrameHandler::selected_sub() const {
  // The selected port is a raw byte from the device, up to 255, so it is checked before it indexes
  // the table.
  if (selected_ >= kRNodeMultiPorts) return std::nullopt;
  auto sub = s_.radios[selected_];
  if (!sub || *sub >= signals_.size()) return std::nullopt;
  return sub;
}

RNodeMultiAction RNodeMultiFrameHandler::handle(uint8_t command, base::ByteSpan payload) {
  using namespace rnode_cmd;
  // Data comes before the length check because a packet may have any length. Radio reports skip
  // the check too, since one may arrive split over several frames.
  if (auto vport = rnode_multi_data_port(command)) return take_data(*vport, payload);
  if (command == rnode_multi_cmd::kRadioList) {
    take_radio_list(payload);
    return RNodeNothing{};
  }
  if (payload.size() < rnode_multi_payload_needed(command)) return RNodeNothing{};
  switch (command) {
    case rnode_multi_cmd::kSelect:
      // Stays in force until the next select frame. It governs signal and status frames, not data.
      selected_ = payload[0];
      return RNodeNothing{};
    case kReady:
      // One flag for the whole device, whichever port is selected.
      s_.flags.ready->store(payload[0] != 0x00);
      return RNodeNothing{};
    case kRssi:
      // Kept until this radio's next packet. A report for a port without a record is dropped.
      if (auto sub = selected_sub()) signals_[*sub].rssi = static_cast<float>(int{payload[0]} - 157);
      return RNodeNothing{};
    case kSnr:
      // The byte is signed: 0xF8 is -8 and gives -2.0, where an unsigned reading would give 62.
      if (auto sub = selected_sub()) signals_[*sub].snr = static_cast<float>(static_cast<int8_t>(payload[0])) * 0.25f;
      return RNodeNothing{};
    case rnode_multi_cmd::kReset:
      if (payload[0] != rnode_multi_cmd::kResetArgument) return RNodeNothing{};
      // Cleared before the log line is written, so whoever sees the line finds the radios offline.
      s_.flags.all_offline();
      BASE_LOG(error, kRNodeMultiTarget, "RNodeMulti device reset detected", {"parent", s_.parent});
      return RNodeMultiReset{};
    default:
      log_status(command, payload);
      return RNodeNothing{};
  }
}

RNodeMultiAction RNodeMultiFrameHandler::take_data(uint8_t vport, base::ByteSpan payload) {
  // No range check is needed, as the port is a position in the data command table, which has as
  // many entries as this one.
  const auto sub = s_.radios[vport];
  if (!sub || *sub >= signals_.size()) {
    BASE_LOG(debug, kRNodeMultiTarget, "data for unconfigured sub-interface, dropping", {"parent", s_.parent},
             {"vport", int{vport}});
    return RNodeNothing{};
  }
  s_.rx_bytes[*sub]->fetch_add(payload.size());
  rns::transport::cmd::Inbound inbound;
  inbound.frame.raw = base::Bytes(payload);
  inbound.frame.interface_id = s_.ids[*sub];
  // Taken out, not copied: a later packet without a report of its own must carry no signal instead
  // of an old one.
  inbound.frame.rssi = std::exchange(signals_[*sub].rssi, std::nullopt);
  inbound.frame.snr = std::exchange(signals_[*sub].snr, std::nullopt);
  return inbound;
}

void RNodeMultiFrameHandler::take_radio_list(base::ByteSpan payload) {
  // Only the first two bytes of a report count: never keep more than that.
  const size_t wanted = std::min(payload.size(), size_t{2} - std::min(radio_list_.size(), size_t{2}));
  // With one byte held and three arriving, only one is taken and the other two are dropped.
  radio_list_.insert(radio_list_.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(wanted));
  if (radio_list_.size() < 2) return;
  BASE_LOG(info, kRNodeMultiTarget, "RNodeMulti radio module reported", {"parent", s_.parent},
           {"vport", int{radio_list_[0]}}, {"radio_type", rnode_multi_radio_type(radio_list_[1])});
  // The next byte then starts a new report.
  radio_list_.clear();
}

void RNodeMultiFrameHandler::log_status(uint8_t command, base::ByteSpan p) const {
  using namespace rnode_cmd;
  const std::string& parent = s_.parent;
  const int vport = selected_;
  switch (command) {
    case kFrequency:
      BASE_LOG(debug, kRNodeMultiTarget, "Radio reporting frequency", {"parent", parent}, {"vport", vport},
               {"freq_mhz", rnode_multi_be32(p) / 1000000.0});
      return;
    case kBandwidth:
      BASE_LOG(debug, kRNodeMultiTarget, "Radio reporting bandwidth", {"parent", parent}, {"vport", vport},
               {"bw_khz", rnode_multi_be32(p) / 1000.0});
      return;
    case kTxPower:
      BASE_LOG(debug, kRNodeMultiTarget, "Radio reporting TX power", {"parent", parent}, {"vport", vport},
               {"txpower_dbm", int{p[0]}});
      return;
    case kSpreadingFactor:
      BASE_LOG(debug, kRNodeMultiTarget, "Radio reporting spreading factor", {"parent", parent}, {"vport", vport},
               {"sf", int{p[0]}});
      return;
    case kCodingRate:
      BASE_LOG(debug, kRNodeMultiTarget, "Radio reporting coding rate", {"parent", parent}, {"vport", vport},
               {"cr", int{p[0]}});
      return;
    case kRadioState:
      // Only logs; the radio's online flag does not follow this report. Any state other than 0x01
      // counts as offline.
      if (auto sub = selected_sub()) {
        if (p[0] == 0x01)
          BASE_LOG(info, kRNodeMultiTarget, "RNodeMulti sub-interface radio online", {"parent", parent},
                   {"subinterface", *sub}, {"vport", vport});
        else
          BASE_LOG(warn, kRNodeMultiTarget, "RNodeMulti sub-interface radio offline", {"parent", parent},
                   {"subinterface", *sub}, {"vport", vport});
      }
      return;
    case kDetect:
      if (p[0] == kDetectAnswer) BASE_LOG(info, kRNodeMultiTarget, "RNodeMulti device detected", {"parent", parent});
      return;
    case kShortTermAirtime:
      // The device reports hundredths of a percent: 0x01F4 is 500 and is shown as 5.00%.
      BASE_LOG(debug, kRNodeMultiTarget,
               fmt::format("RNodeMulti short-term airtime limit: {:.2f}%", rnode_multi_be16(p) / 100.0),
               {"parent", parent}, {"vport", vport});
      return;
    case kLongTermAirtime:
      BASE_LOG(debug, kRNodeMultiTarget,
               fmt::format("RNodeMulti long-term airtime limit: {:.2f}%", rnode_multi_be16(p) / 100.0),
               {"parent", parent}, {"vport", vport});
      return;
    case kPlatform:
      BASE_LOG(debug, kRNodeMultiTarget, "RNodeMulti platform", {"parent", parent}, {"platform", int{p[0]}});
      return;
    case kMcu:
      BASE_LOG(debug, kRNodeMultiTarget, "RNodeMulti MCU", {"parent", parent}, {"mcu", int{p[0]}});
      return;
    case kFirmware:
      rnode_multi_log_firmware(parent, p);
      return;
    default:
      BASE_LOG(debug, kRNodeMultiTarget, "RNodeMulti: ignoring KISS command", {"parent", parent},
               {"cmd", int{command}});
  }
}

asio::awaitable<void> run_rnode_multi_reader(SerialPort port, RNodeMultiReaderState state, TransportInbox inbox) {
  RNodeMultiFrameHandler handler(std::move(state));
  // Read back from the handler, because the state has just been moved into it. The copied flags
  // still point to the shared ones.
  const std::string parent = handler.state().parent;
  const RNodeMultiFlags flags = handler.state().flags;
  // Lives outside the loop, so a frame split over two reads is put together.
  KissDeframer deframer;
  base::ByteVec buffer(kSerialReadChunk);
  for (;;) {
    auto got = co_await serial_read_chunk(port, buffer);
    if (!got) {
      BASE_LOG(warn, kRNodeMultiTarget, "RNodeMulti read error", {"parent", parent}, {"error", got.error().text});
      // Ends the watchers too, so all radios go offline with the port.
      flags.all_offline();
      co_return;
    }
    for (auto& frame : kiss_deframe(deframer, base::ByteSpan(buffer.data(), *got))) {
      RNodeMultiAction action = handler.handle(frame.command, frame.payload);
      // The handler has already cleared the flags; frames behind the reset in this chunk are
      // dropped.
      if (std::holds_alternative<RNodeMultiReset>(action)) co_return;
      auto* packet = std::get_if<rns::transport::cmd::Inbound>(&action);
      if (!packet) continue;
      auto delivery = deliver_inbound(inbox, std::move(packet->frame));
      // Reading pauses until the transport has taken the packet. False means that nobody receives
      // any more.
      if (!co_await std::move(delivery)) {
        BASE_LOG(warn, kRNodeMultiTarget, "transport channel closed", {"parent", parent});
        flags.all_offline();
        co_return;
      }
    }
    // Once every sub-interface is gone the port must be let go, so a new start can have it.
    if (!flags.any_online()) {
      port.close();
      co_return;
    }
  }
}

// Ends when either side closes: the radio's transmit channel or the shared queue. One packet is
// sent at a time, which keeps a radio's packets in order.
asio::awaitable<void> run_rnode_multi_forwarder(base::Receiver<base::Bytes> transmit, SharedCounter tx_bytes,
                                                base::Sender<RNodeMultiItem> queue, uint8_t vport,
                                                bool wait_for_ready) {
  for (;;) {
    auto packet = co_await transmit.recv();
    if (!packet) co_return;
    // Counts when the packet is taken, before it is written, and without select frame or escaping.
    tx_bytes->fetch_add(packet->size());
    auto sending = queue.send(RNodeMultiItem{std::move(*packet), vport, wait_for_ready});
    if (!co_await std::move(sending)) co_return;
  }
}

asio::awaitable<void> watch_rnode_multi_sub_interface(SharedFlag online, SharedFlag device,
                                                      base::TimerSource& timers) {
  // The destructor also runs when the task is aborted during its sleep. This is how removing a
  // sub-interface reaches the flag that the reader checks.
  struct OfflineOnExit {
    SharedFlag flag;
    ~OfflineOnExit() { flag->store(false); }
  } guard{online};
  while (online->load() && device->load()) co_await timers.sleep_for(kRNodeMultiWatchPeriod);
}

}  // namespace rns::iface
