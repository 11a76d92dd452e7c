#pragma once
// The LXST packet: the signals and media frames that travel as one link packet over a call link,
// and its exact MessagePack form. A packet is a map: key 0 holds the signals (an array of
// integers, or one bare integer), key 1 the media frames (one bin, or an array of bins), each bin
// being the codec byte followed by the codec's payload.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace lxst {

using base::ByteSpan;
using base::ByteVec;

// Declared in full in lxst-core/profile.hpp.
enum class LxstProfile : uint8_t;

// The frame header byte.
enum class LxstCodec : uint8_t { Raw = 0x00, Opus = 0x01, Codec2 = 0x02, Null = 0xFF };

// "Raw", "Opus", "Codec2" or "Null".
std::string_view codec_name(LxstCodec codec);

// The value of a Status signal.
enum class CallStatus : uint8_t {
  Busy = 0,
  Rejected = 1,
  Calling = 2,
  Available = 3,
  Ringing = 4,
  Connecting = 5,
  Established = 6,
};

// "busy", "rejected", ... "established"; empty for a value above 6.
std::string_view call_status_name(uint32_t status);

struct LxstSignal {
  enum class Kind : uint8_t { Status = 0, PreferredProfile = 1, Other = 2 };
  Kind kind = Kind::Other;
  // Status: the CallStatus code; PreferredProfile: the profile id; Other: the value as read.
  uint32_t value = 0;

  static LxstSignal status(CallStatus status) { return {Kind::Status, static_cast<uint32_t>(status)}; }
  static LxstSignal preferred_profile(LxstProfile profile) {
    return {Kind::PreferredProfile, static_cast<uint32_t>(profile)};
  }
  static LxstSignal other(uint32_t value) { return {Kind::Other, value}; }

  // The integer written on the wire: a preferred profile p travels as 0xFF + p.
  uint32_t wire_value() const;
  // The signal an integer read from the wire stands for.
  static LxstSignal from_wire(uint32_t value);

  friend bool operator==(const LxstSignal&, const LxstSignal&) = default;
};

struct MediaFrame {
  LxstCodec codec = LxstCodec::Raw;
  ByteVec data;

  friend bool operator==(const MediaFrame&, const MediaFrame&) = default;
};

struct LxstPacket {
  std::vector<LxstSignal> signals;
  std::vector<MediaFrame> frames;

  friend bool operator==(const LxstPacket&, const LxstPacket&) = default;
};

struct LxstWireError {
  enum class Kind : uint8_t {
    MsgpackEncode,          // text
    MsgpackDecode,          // text
    RootNotMap,
    InvalidFieldKey,
    InvalidFieldType,       // first: the key
    InvalidSignalValue,
    EmptyFrame,
    UnknownCodec,           // first: the codec byte
    CodecNotTransmittable,  // codec
    ExpectedRawFrame,       // codec
    InvalidRawChannels,     // first: the channel count
    UnknownRawBitDepth,     // first: the header value
    EmptyRawPayload,
    UnalignedRawSamples,    // first: the sample width
    RawSamplesNotDivisible, // first: the sample count, second: the channel count
    UnknownCodec2Mode,      // first: the mode byte
  };
  Kind kind = Kind::MsgpackDecode;
  std::string text;
  uint64_t first = 0;
  uint64_t second = 0;
  LxstCodec codec = LxstCodec::Null;

  static LxstWireError of(Kind kind, uint64_t first = 0, uint64_t second = 0) { return {kind, {}, first, second}; }
  static LxstWireError with_text(Kind kind, std::string text) { return {kind, std::move(text)}; }
  static LxstWireError with_codec(Kind kind, LxstCodec codec) { return {kind, {}, 0, 0, codec}; }

  // The display text.
  std::string message() const;
  friend bool operator==(const LxstWireError&, const LxstWireError&) = default;
};

// Deepest nesting a packet's MessagePack may have.
inline constexpr size_t kLxstMaxDepth = 1024;

// The packet's bytes, every integer and length in its shortest form; refuses a Null frame.
std::expected<ByteVec, LxstWireError> encode_lxst_packet(const LxstPacket& packet);
// The packet the first MessagePack value of `data` holds; bytes after it are not looked at.
// Nothing is allocated beyond what the input's own bytes can hold.
std::expected<LxstPacket, LxstWireError> decode_lxst_packet(ByteSpan data);

}  // namespace lxst
