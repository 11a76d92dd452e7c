#include "rns-interface/ble/peer/fragment.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <cstring>

namespace rns::iface::ble {

namespace {

constexpr const char* kBleFragmentTarget = "rns_interface::ble_peer";

bool fragment_starts_like_header(base::ByteSpan packet) {
  return !packet.empty() && packet[0] >= 0x01 && packet[0] <= 0x03;
}

void fragment_append_header(base::ByteVec& frame, BleFragmentKind kind, size_t index, size_t total) {
  frame.push_back(static_cast<uint8_t>(kind));
  frame.push_back(static_cast<uint8_t>((index >> 8) & 0xff));
  frame.push_back(static_cast<uint8_t>(index & 0xff));
  frame.push_back(static_cast<uint8_t>((total >> 8) & 0xff));
  frame.push_back(static_cast<uint8_t>(total & 0xff));
}

struct FragmentHeader {
  BleFragmentKind kind;
  uint16_t index;
  uint16_t total;
};

// The header of a frame that is a valid fragment; nothing for a raw frame.
std::optional<FragmentHeader> fragment_parse_header(base::ByteSpan frame) {
  if (frame.size() < kBleFragmentHeader) return std::nullopt;
  const uint8_t kind = frame[0];
  const auto index = static_cast<uint16_t>((frame[1] << 8) | frame[2]);
  const auto total = static_cast<uint16_t>((frame[3] << 8) | frame[4]);
  if (index >= total || total > kBleMaxFragments) return std::nullopt;
  bool valid = false;
  switch (kind) {
    case 0x01: valid = index == 0 && total >= 2; break;
    case 0x02: valid = index >= 1 && index + 2 <= total; break;
    case 0x03: valid = total >= 2 && index + 1 == total; break;
    default: break;
  }
  if (!valid) return std::nullopt;
  return FragmentHeader{static_cast<BleFragmentKind>(kind), index, total};
}

}  // namespace

size_t ble_frame_count(size_t packet_size, size_t m, bool starts_like_header) {
  if (m <= kBleFragmentHeader) return 1;
  if (packet_size + 3 <= m && (packet_size == 0 || !starts_like_header)) return 1;
  const size_t chunk = m - kBleFragmentHeader;
  const size_t chunks = (packet_size + chunk - 1) / chunk;
  return chunks <= 1 ? 2 : chunks;
}

std::vector<base::ByteVec> fragment_ble_packet(base::ByteSpan packet, size_t m) {
  std::vector<base::ByteVec> frames;
  const size_t count = ble_frame_count(packet.size(), m, fragment_starts_like_header(packet));
  if (count == 1) {
    frames.emplace_back(packet.begin(), packet.end());
    return frames;
  }
  if (count > kBleMaxFragments) {
    BASE_LOG(warn, kBleFragmentTarget, "BLE mesh packet needs more than 64 fragments, dropping",
             {"len", packet.size()}, {"frame_size", m});
    return frames;
  }
  const size_t chunk = m - kBleFragmentHeader;
  frames.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    const size_t from = std::min(index * chunk, packet.size());
    const size_t to = index + 1 == count ? packet.size() : std::min(from + chunk, packet.size());
    const BleFragmentKind kind = index == 0           ? BleFragmentKind::Start
                                 : index + 1 == count ? BleFragmentKind::End
                                                      : BleFragmentKind::Middle;
    base::ByteVec& frame = frames.emplace_back();
    frame.reserve(kBleFragmentHeader + (to - from));
    fragment_append_header(frame, kind, index, count);
    frame.insert(frame.end(), packet.begin() + static_cast<ptrdiff_t>(from), packet.begin() + static_cast<ptrdiff_t>(to));
  }
  return frames;
}

std::optional<base::Bytes> reassemble_ble_frame(BlePartialTable& partials, base::Bytes frame, base::MonoInstant now) {
  const auto header = fragment_parse_header(frame.span());
  if (!header) return frame;
  auto found = std::find_if(partials.begin(), partials.end(),
                            [total = header->total](const PartialBlePacket& p) { return p.total == total; });
  if (header->kind == BleFragmentKind::Start) {
    if (found == partials.end()) found = partials.insert(partials.end(), PartialBlePacket{header->total, now, {}});
    found->started = now;
    found->slots.assign(header->total, base::Bytes());
  } else if (found == partials.end()) {
    return frame;
  }
  found->slots[header->index] = std::move(frame);
  if (header->kind != BleFragmentKind::End) return std::nullopt;

  size_t size = 0;
  for (const auto& slot : found->slots) {
    if (slot.size() < kBleFragmentHeader) return std::nullopt;
    size += slot.size() - kBleFragmentHeader;
  }
  base::ByteVec packet(size);
  uint8_t* at = packet.data();
  for (const auto& slot : found->slots) {
    const size_t payload = slot.size() - kBleFragmentHeader;
    if (payload > 0) std::memcpy(at, slot.data() + kBleFragmentHeader, payload);
    at += payload;
  }
  if (found + 1 != partials.end()) *found = std::move(partials.back());
  partials.pop_back();
  return base::Bytes(std::move(packet));
}

void expire_partial_ble_packets(BlePartialTable& partials, base::MonoInstant now) {
  std::erase_if(partials, [now](const PartialBlePacket& partial) {
    return now >= partial.started && now - partial.started >= kBlePartialLifetime;
  });
}

}  // namespace rns::iface::ble
