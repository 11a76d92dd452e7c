/*
 * Carries packets over a KISS port inside AX.25 UI frames. The writer takes packets from the
 * transmit channel, puts the AX.25 header and KISS framing around them and writes them out; the
 * reader sorts incoming KISS frames and strips the header again. With flow control the two share
 * the ready flag: the writer clears it before a write and the reader sets it when a ready frame
 * arrives.
 */
#include "rns-interface/ax25kiss.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kAx25Target = "rns_interface::ax25kiss";
constexpr std::chrono::seconds kAx25ReadyLimit{5};
constexpr std::chrono::milliseconds kAx25ReadyPoll{10};
constexpr uint8_t kAx25Space = 0x40;  // ' ' shifted left by one
constexpr uint8_t kAx25Control = 0x03;  // UI
constexpr uint8_t kAx25NoLayer3 = 0xF0;

// Appends seven bytes: six shifted callsign characters, padded with spaces, and the SSID byte.
// "AB1" becomes 0x82 0x84 0x62 0x40 0x40 0x40; characters past the sixth are dropped.
void ax25_put_address(std::string_view callsign, uint8_t ssid, uint8_t flags, base::ByteVec& out) {
  for (size_t i = 0; i < 6; ++i)
    out.push_back(i < callsign.size() ? static_cast<uint8_t>(static_cast<uint8_t>(callsign[i]) << 1) : kAx25Space);
  // SSID 5 with flags 0x60 gives 0x6A. An SSID above 15 would spill into the flag bits.
  out.push_back(static_cast<uint8_t>((ssid << 1) | flags));
}

// Holds the packet until READY or more than 5 s; false when the interface went offline.
asio::awaitable<bool> ax25_wait_ready(const AX25KissWriterInputs& in) {
  const base::MonoInstant start = in.timers->now();
  while (!in.ready->load()) {
    co_await in.timers->sleep_for(kAx25ReadyPoll);
    if (!in.online->load()) co_return false;
    if (in.timers->now() - start > kAx25ReadyLimit) {
      BASE_LOG(warn, kAx25Target, "AX.25 KISS flow control timeout, unlocking");
      // Setting the flag ends the loop, so a missing ready frame delays the packet by about 5 s
      // instead of blocking the writer for good.
      in.ready->store(true);
    }
  }
  co_return true;
}

std::vector<base::ByteVec> ax25_sort_frames(std::vector<KissFrame>& frames, uint64_t id, std::atomic<bool>& ready) {
  std::vector<base::ByteVec> packets;
  for (auto& frame : frames) {
    if (frame.command == kKissCmdData) {
      // A frame no longer than the header holds no packet, and skipping it keeps the erase below
      // within the payload.
      if (frame.payload.size() <= kAx25HeaderLength) continue;
      frame.payload.erase(frame.payload.begin(), frame.payload.begin() + kAx25HeaderLength);
      packets.push_back(std::move(frame.payload));
    } else if (frame.command == kKissCmdReady) {
      ready.store(true);
      BASE_LOG(debug, kAx25Target, "AX.25 KISS flow control: ready", {"id", id});
    } else {
      BASE_LOG(debug, kAx25Target, "ignoring KISS command", {"id", id}, {"cmd", int{frame.command}});
    }
  }
  return packets;
}

}  // namespace

AX25KissConfig new_ax25kiss_interface_config(std::string name, std::string port, std::string_view callsign,
                                             uint8_t ssid) {
  AX25KissConfig config;
  config.name = std::move(name);
  config.port = std::move(port);
  config.callsign.reserve(callsign.size());
  // Converts ASCII letters alone, independent of the locale.
  for (char c : callsign) config.callsign.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  config.ssid = ssid;
  return config;
}

void kiss_tnc_config_frames(const AX25KissConfig& config, base::ByteVec& out) {
  // The three durations are converted by kiss_time_units; persistence goes out as it is.
  kiss_command_frame(kKissCmdTxDelay, kiss_time_units(config.preamble), out);
  kiss_command_frame(kKissCmdTxTail, kiss_time_units(config.txtail), out);
  kiss_command_frame(kKissCmdPersistence, config.persistence, out);
  kiss_command_frame(kKissCmdSlotTime, kiss_time_units(config.slottime), out);
  kiss_command_frame(kKissCmdReady, 0x01, out);
}

base::ByteVec ax25_ui_frame(const AX25KissConfig& config, base::ByteSpan packet) {
  base::ByteVec frame;
  frame.reserve(kAx25HeaderLength + packet.size());
  ax25_put_address(config.dst_callsign, config.dst_ssid, 0x60, frame);
  // The destination comes first. The low bit of 0x61 marks this as the last address of the header.
  ax25_put_address(config.callsign, config.ssid, 0x61, frame);
  frame.push_back(kAx25Control);
  frame.push_back(kAx25NoLayer3);
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

std::optional<std::string> ax25kiss_config_error(const AX25KissConfig& config) {
  if (config.callsign.size() < 3 || config.callsign.size() > 6)
    return fmt::format("Invalid callsign '{}': must be 3-6 characters", config.callsign);
  if (config.ssid > 15) return fmt::format("Invalid SSID {}: must be 0-15", config.ssid);
  return std::nullopt;
}

asio::awaitable<void> run_ax25kiss_writer(AX25KissWriterInputs in) {
  for (;;) {
    auto receive = in.transmit.recv();
    std::optional<base::Bytes> packet = co_await std::move(receive);
    if (!packet) co_return;
    // Counts the packet without its framing, and before the write, so a failed write is included.
    in.tx_bytes->fetch_add(packet->size());
    if (in.flow_control) {
      auto wait = ax25_wait_ready(in);
      if (!co_await std::move(wait)) co_return;
    }
    base::ByteVec framed = kiss_frame(ax25_ui_frame(in.addresses, *packet));
    // Cleared before the write starts; clearing it afterwards could erase a ready frame that
    // arrived during the write.
    if (in.flow_control) in.ready->store(false);
    auto write = in.write(std::move(framed));
    auto written = co_await std::move(write);
    if (!written) {
      BASE_LOG(warn, kAx25Target, "AX.25 KISS write error", {"error", written.error()});
      in.online->store(false);
      co_return;
    }
  }
}

asio::awaitable<void> run_ax25kiss_reader(KissReaderInputs in, SharedFlag ready) {
  // Copied out first because `in` is moved into the port reader below.
  const uint64_t id = in.id;
  KissFrameSorter sort = [id, ready](std::vector<KissFrame>& frames) { return ax25_sort_frames(frames, id, *ready); };
  auto reader = run_kiss_port_reader(std::move(in), std::move(sort), {kAx25Target, "AX.25 KISS read error"});
  co_await std::move(reader);
}

}  // namespace rns::iface
