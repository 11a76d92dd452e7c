#pragma once
// Length-prefixed frames of the local RPC: a 4-byte big-endian signed length, or FF FF FF FF
// followed by an 8-byte unsigned length (read only; writers always use the short form), then
// the payload.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-runtime/rpc/local_rpc.hpp"
#include "rns-runtime/rpc/stream.hpp"

namespace rns::runtime {

inline constexpr size_t kHandshakeReadLimit = 256;
inline constexpr size_t kRequestReadLimit = 1048576;
inline constexpr size_t kAnswerReadLimit = 16777216;
inline constexpr uint64_t kMaxFramePayload = 2147483647;
// Every connect, read and write of an exchange gets this long, on both sides.
inline constexpr base::MonoDuration kRpcStepLimit = std::chrono::seconds(5);

// The short header of a payload; Serialization "frame too large" above 2,147,483,647 bytes.
std::expected<std::array<uint8_t, 4>, RpcError> frame_header(size_t payload_size);

// The payload length of a 4-byte header: a value, or nothing when the 8-byte form follows;
// a negative length other than -1 is Deserialization "invalid multiprocessing frame length: {}".
std::expected<std::optional<uint64_t>, RpcError> short_frame_length(std::span<const uint8_t, 4> header);

// Deserialization "frame too large: {} > {}" when `length` exceeds `limit`.
std::expected<void, RpcError> check_frame_length(uint64_t length, size_t limit);

// Writes one frame; Io with the stream's error text.
asio::awaitable<std::expected<void, RpcError>> write_frame(RpcStream& stream, base::ByteSpan payload);

// Reads one frame of at most `limit` payload bytes; an oversized payload is refused unread.
asio::awaitable<std::expected<base::ByteVec, RpcError>> read_frame(RpcStream& stream, size_t limit);

// How long each step may take, and the timer source that measures it.
struct RpcStepTimer {
  base::TimerSource* timers = &base::steady_timers();
  base::MonoDuration limit = kRpcStepLimit;
};

// read_frame bounded by `timer`; running out is Io `timeout_message`.
asio::awaitable<std::expected<base::ByteVec, RpcError>> read_frame_within(RpcStream& stream, size_t limit,
                                                                         RpcStepTimer timer,
                                                                         std::string_view timeout_message);
// write_frame bounded by `timer`; running out is Io `timeout_message`.
asio::awaitable<std::expected<void, RpcError>> write_frame_within(RpcStream& stream, base::ByteSpan payload,
                                                                 RpcStepTimer timer,
                                                                 std::string_view timeout_message);

}  // namespace rns::runtime
