/*
 * Turns an LxstPacket into MessagePack bytes and back, and supplies the names and display texts
 * that go with it. Encoding looks at the frames first and writes afterwards, signals before
 * frames, so a refused packet yields no bytes. Decoding checks the shape of the whole first value,
 * then walks it item by item with one reader, where each step must consume exactly its own value
 * for the next read to land on a key. Signals pass through the same integer mapping in both
 * directions. Failures come back as LxstWireError values, without a partial packet.
 */
#include "lxst-core/packet.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "lxst-core/profile.hpp"

namespace lxst {

// There is no default label, so a compiler that warns on incomplete switches can point out a codec
// missing here. A value outside the enum drops to the final return.
std::string_view codec_name(LxstCodec codec) {
  switch (codec) {
    case LxstCodec::Raw:
      return "Raw";
    case LxstCodec::Opus:
      return "Opus";
    case LxstCodec::Codec2:
      return "Codec2";
    case LxstCodec::Null:
      return "Null";
  }
  return "Null";
}

std::string_view call_status_name(uint32_t status) {
  // Indexed by the status code, so the order must follow CallStatus: 4 is "ringing".
  static constexpr std::string_view kNames[] = {"busy",    "rejected",   "calling",    "available",
                                                "ringing", "connecting", "established"};
  return status < std::size(kNames) ? kNames[status] : std::string_view{};
}

namespace {

constexpr uint32_t kProfileSignalOffset = 0xFF;

}  // namespace

// The offset keeps profiles clear of the status codes: profile 0x40 travels as 0x13F.
uint32_t LxstSignal::wire_value() const {
  return kind == Kind::PreferredProfile ? kProfileSignalOffset + value : value;
}

// For 0x13F the difference from 0x10F is 0x30, which rotates to 3 and is accepted as profile 0x40.
// For 0x145 it is 0x36, whose low digit 6 moves to the top four bits and makes the result huge.
// The kind is judged by the number alone, so a signal built with other(4) reads back as a Status.
LxstSignal LxstSignal::from_wire(uint32_t value) {
  if (value < 7) return {Kind::Status, value};
  if (value < kProfileSignalOffset) return {Kind::Other, value};
  // 0x10F to 0x17F in steps of 0x10: a rotation folds the step test and the range into one compare.
  if (std::rotr(value - 0x10Fu, 4) < 8) return {Kind::PreferredProfile, value - kProfileSignalOffset};
  return {Kind::Other, value};
}

std::string LxstWireError::message() const {
  switch (kind) {
    case Kind::MsgpackEncode:
      return "msgpack encode error: " + text;
    case Kind::MsgpackDecode:
      return "msgpack decode error: " + text;
    case Kind::RootNotMap:
      return "LXST packet root must be a msgpack map";
    case Kind::InvalidFieldKey:
      return "LXST field key must be a non-negative integer";
    case Kind::InvalidFieldType:
      // The width of 4 includes the "0x" prefix, so key 1 prints as 0x01.
      return fmt::format("LXST field {:#04x} has invalid value type", first);
    case Kind::InvalidSignalValue:
      return "LXST signal value must be a non-negative integer";
    case Kind::EmptyFrame:
      return "LXST frame must contain a codec header byte";
    case Kind::UnknownCodec:
      return fmt::format("unknown LXST codec id {:#04x}", first);
    case Kind::CodecNotTransmittable:
      return fmt::format("LXST codec {} is not transmittable as a media frame", codec_name(codec));
    case Kind::ExpectedRawFrame:
      return fmt::format("expected raw codec frame, got {}", codec_name(codec));
    case Kind::InvalidRawChannels:
      return fmt::format("invalid raw channel count {}; expected 1..=64", first);
    case Kind::UnknownRawBitDepth:
      return fmt::format("unknown raw bit-depth header {}", first);
    case Kind::EmptyRawPayload:
      return "raw payload is empty; expected one header byte plus sample data";
    case Kind::UnalignedRawSamples:
      return fmt::format("raw payload sample bytes are not aligned to {}-byte samples", first);
    case Kind::RawSamplesNotDivisible:
      return fmt::format("raw sample count {} is not divisible by channel count {}", first, second);
    case Kind::UnknownCodec2Mode:
      return fmt::format("unknown Codec2 mode header {:#04x}", first);
  }
  // Reached only for a kind outside the enum, since each case returns.
  return {};
}

namespace {

using PacketErrorKind = LxstWireError::Kind;

// The codec byte and the payload as one bin, without joining them first.
void write_frame(base::RecordWriter& out, const MediaFrame& frame) {
  // The codec byte counts toward the bin's length. An empty payload is therefore a bin of length
  // 1, and 255 payload bytes already need the 16-bit form.
  const size_t length = frame.data.size() + 1;
  // Room for the longest head: marker, four length bytes and the codec byte.
  uint8_t head[6];
  size_t head_size = 0;
  if (length <= 0xFF) {
    head[0] = 0xC4;
    head[1] = static_cast<uint8_t>(length);
    head_size = 2;
  } else if (length <= 0xFFFF) {
    // Lengths go high byte first: 300 payload bytes make 301, written as c5 01 2d.
    head[0] = 0xC5;
    head[1] = static_cast<uint8_t>(length >> 8);
    head[2] = static_cast<uint8_t>(length);
    head_size = 3;
  } else {
    head[0] = 0xC6;
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    head_size = 5;
  }
  head[head_size++] = static_cast<uint8_t>(frame.codec);
  out.raw(ByteSpan(head, head_size));
  out.raw(frame.data);
}

}  // namespace

std::expected<ByteVec, LxstWireError> encode_lxst_packet(const LxstPacket& packet) {
  size_t payload = 0;
  for (const MediaFrame& frame : packet.frames) {
    if (frame.codec == LxstCodec::Null) return std::unexpected(LxstWireError::with_codec(PacketErrorKind::CodecNotTransmittable, frame.codec));
    // write_frame adds 1 and has four length bytes, so 0xFFFFFFFE payload bytes is the most it can
    // express; one more would be written as length 0.
    if (frame.data.size() >= std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(LxstWireError::with_text(PacketErrorKind::MsgpackEncode, "binary too long"));
    }
    payload += frame.data.size() + 6;
  }
  base::RecordWriter out;
  // The map byte and two keys take 3 bytes, an array head up to 5, and a 32-bit signal up to 5.
  out.reserve(3 + 5 + packet.signals.size() * 5 + payload);
  // This count must match the blocks below, which leave out an empty list entirely. An empty
  // packet is the single byte 0x80.
  out.map((packet.signals.empty() ? 0 : 1) + (packet.frames.empty() ? 0 : 1));
  if (!packet.signals.empty()) {
    out.u64(0).array(packet.signals.size());
    for (const LxstSignal& signal : packet.signals) out.u64(signal.wire_value());
  }
  if (!packet.frames.empty()) {
    out.u64(1);
    // A lone frame is written as a bare bin, while signals get an array even when there is just
    // one.
    if (packet.frames.size() > 1) out.array(packet.frames.size());
    for (const MediaFrame& frame : packet.frames) write_frame(out, frame);
  }
  // One check at the end covers the writer calls above.
  if (out.failure()) return std::unexpected(LxstWireError::with_text(PacketErrorKind::MsgpackEncode, "value too large"));
  return out.take();
}

namespace {

using base::MsgpackItem;
using base::MsgpackReader;

std::expected<uint32_t, LxstWireError> signal_value(const MsgpackItem& item) {
  // The range test must precede the cast: 0x100000000 would otherwise narrow to 0 and read as
  // Busy.
  if (item.kind != MsgpackItem::Kind::Unsigned || item.u64 > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(LxstWireError::of(PacketErrorKind::InvalidSignalValue));
  }
  return static_cast<uint32_t>(item.u64);
}

std::expected<MediaFrame, LxstWireError> frame_from_bin(ByteSpan body) {
  // Guards the read of body[0].
  if (body.empty()) return std::unexpected(LxstWireError::of(PacketErrorKind::EmptyFrame));
  const uint8_t codec = body[0];
  // 0xFF is a named codec, so it gets its own error before the range test would report it as
  // unknown.
  if (codec == 0xFF) return std::unexpected(LxstWireError::with_codec(PacketErrorKind::CodecNotTransmittable, LxstCodec::Null));
  if (codec > 0x02) return std::unexpected(LxstWireError::of(PacketErrorKind::UnknownCodec, codec));
  // Only 0 to 2 get here, so the cast gives a named codec. A one-byte bin becomes a frame with
  // empty data.
  return MediaFrame{static_cast<LxstCodec>(codec), ByteVec(body.begin() + 1, body.end())};
}

}  // namespace

std::expected<LxstPacket, LxstWireError> decode_lxst_packet(ByteSpan data) {
  // The shape check first: after it every declared length and count fits in the input, so the
  // walk below reserves nothing the bytes could not hold.
  if (auto length = base::msgpack_value_length(data, kLxstMaxDepth); !length) {
    return std::unexpected(LxstWireError::with_text(PacketErrorKind::MsgpackDecode, length.error().text));
  }
  const auto decode_failure = [] { return LxstWireError::with_text(PacketErrorKind::MsgpackDecode, "unexpected end of data"); };
  MsgpackReader reader(data);
  auto root = reader.next();
  if (!root) return std::unexpected(decode_failure());
  if (root->kind != MsgpackItem::Kind::Map) return std::unexpected(LxstWireError::of(PacketErrorKind::RootNotMap));

  LxstPacket packet;
  for (uint64_t entry = 0; entry < root->count; ++entry) {
    auto key = reader.next();
    if (!key) return std::unexpected(decode_failure());
    // Compares the value, not its encoded width: cd 00 00 is still key 0. Keys 2 to 255 are
    // tolerated and skipped; 256 ends decoding.
    if (key->kind != MsgpackItem::Kind::Unsigned || key->u64 > 0xFF) {
      return std::unexpected(LxstWireError::of(PacketErrorKind::InvalidFieldKey));
    }
    if (key->u64 > 1) {
      // Steps over the whole value, nested items included, so that the next read is a key again.
      if (!reader.skip()) return std::unexpected(decode_failure());
      continue;
    }
    auto value = reader.next();
    if (!value) return std::unexpected(decode_failure());
    if (key->u64 == 0) {
      if (value->kind == MsgpackItem::Kind::Array) {
        // Adds to the current size because a repeated key appends to what an earlier one gave.
        packet.signals.reserve(packet.signals.size() + value->count);
        for (uint64_t i = 0; i < value->count; ++i) {
          auto element = reader.next();
          if (!element) return std::unexpected(decode_failure());
          auto signal = signal_value(*element);
          if (!signal) return std::unexpected(signal.error());
          packet.signals.push_back(LxstSignal::from_wire(*signal));
        }
      } else {
        // Whatever is not an array lands here, so a bin under key 0 is reported as a bad signal
        // value and not as a bad field type.
        auto signal = signal_value(*value);
        if (!signal) return std::unexpected(signal.error());
        packet.signals.push_back(LxstSignal::from_wire(*signal));
      }
      continue;
    }
    if (value->kind == MsgpackItem::Kind::Binary) {
      auto frame = frame_from_bin(value->body);
      if (!frame) return std::unexpected(frame.error());
      packet.frames.push_back(std::move(*frame));
    } else if (value->kind == MsgpackItem::Kind::Array) {
      packet.frames.reserve(packet.frames.size() + value->count);
      for (uint64_t i = 0; i < value->count; ++i) {
        auto element = reader.next();
        if (!element) return std::unexpected(decode_failure());
        // One element of another type refuses the packet, including the frames already read.
        if (element->kind != MsgpackItem::Kind::Binary) return std::unexpected(LxstWireError::of(PacketErrorKind::InvalidFieldType, 1));
        auto frame = frame_from_bin(element->body);
        if (!frame) return std::unexpected(frame.error());
        packet.frames.push_back(std::move(*frame));
      }
    } else {
      return std::unexpected(LxstWireError::of(PacketErrorKind::InvalidFieldType, 1));
    }
  }
  return packet;
}

}  // namespace lxst
