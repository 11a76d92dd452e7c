/*
 * Carries payloads over an RpcStream as length-prefixed frames. Reading goes from the 4-byte
 * header, through the 8-byte length when the header calls for it, to a check against the caller's
 * limit, and only then is memory allocated and the payload read. Failures come back as RpcError
 * values: stream errors as Io, unacceptable lengths as Deserialization. The `_within` variants
 * race the plain coroutines against a sleep and take whichever finishes first.
 */
#include "rns-runtime/rpc/frame.hpp"

#include <string>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace rns::runtime {

namespace {

// End of stream gets a fixed text, which the tests compare; other errors keep asio's own message.
RpcError rpc_frame_stream_error(const asio::error_code& error) {
  if (error == asio::error::eof) return RpcError::io("early eof");
  return RpcError::io(error.message());
}

}  // namespace

std::expected<std::array<uint8_t, 4>, RpcError> frame_header(size_t payload_size) {
  // Staying within 2^31 - 1 keeps the top bit clear, so a written header can be neither a negative
  // length nor the all-ones escape.
  if (payload_size > kMaxFramePayload) return std::unexpected(RpcError::serialization("frame too large"));
  const auto n = static_cast<uint32_t>(payload_size);
  // Most significant byte first: 300 is 0x12C and becomes 00 00 01 2C.
  return std::array<uint8_t, 4>{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

std::expected<std::optional<uint64_t>, RpcError> short_frame_length(std::span<const uint8_t, 4> header) {
  const uint32_t raw = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                       uint32_t{header[3]};
  // Must come before the sign test: as a signed number this pattern is -1 and would be refused
  // there.
  if (raw == 0xFFFFFFFFu) return std::optional<uint64_t>{};
  const auto length = static_cast<int32_t>(raw);
  if (length < 0)
    return std::unexpected(
        RpcError::deserialization("invalid multiprocessing frame length: " + std::to_string(length)));
  return std::optional<uint64_t>{static_cast<uint64_t>(length)};
}

std::expected<void, RpcError> check_frame_length(uint64_t length, size_t limit) {
  if (length <= limit) return {};
  return std::unexpected(
      RpcError::deserialization("frame too large: " + std::to_string(length) + " > " + std::to_string(limit)));
}

asio::awaitable<std::expected<void, RpcError>> write_frame(RpcStream& stream, base::ByteSpan payload) {
  const auto header = frame_header(payload.size());
  if (!header) co_return std::unexpected(header.error());
  // `payload` is only a view, so the caller's bytes must stay alive until this completes.
  const asio::error_code error = co_await stream.write_all(*header, payload);
  if (error) co_return std::unexpected(rpc_frame_stream_error(error));
  co_return std::expected<void, RpcError>{};
}

asio::awaitable<std::expected<base::ByteVec, RpcError>> read_frame(RpcStream& stream, size_t limit) {
  std::array<uint8_t, 4> header{};
  if (auto error = co_await stream.read_exact(header)) co_return std::unexpected(rpc_frame_stream_error(error));
  auto length = short_frame_length(header);
  if (!length) co_return std::unexpected(length.error());
  if (!*length) {
    std::array<uint8_t, 8> wide{};
    if (auto error = co_await stream.read_exact(wide)) co_return std::unexpected(rpc_frame_stream_error(error));
    uint64_t value = 0;
    // Big-endian and unsigned: seven zero bytes and 05 give 5, while a leading 80 gives at least
    // 2^63 and no negative number.
    for (const uint8_t byte : wide) value = (value << 8) | byte;
    *length = value;
  }
  // Checked before the allocation below, so a peer's header cannot make us reserve more than
  // `limit` bytes; it also makes the cast to size_t lossless.
  if (auto checked = check_frame_length(**length, limit); !checked) co_return std::unexpected(checked.error());
  base::ByteVec payload(static_cast<size_t>(**length));
  if (auto error = co_await stream.read_exact(payload)) co_return std::unexpected(rpc_frame_stream_error(error));
  co_return payload;
}

asio::awaitable<std::expected<base::ByteVec, RpcError>> read_frame_within(RpcStream& stream, size_t limit,
                                                                         RpcStepTimer timer,
                                                                         std::string_view timeout_message) {
  using namespace asio::experimental::awaitable_operators;
  auto read = read_frame(stream, limit);
  auto expiry = timer.timers->sleep_for(timer.limit);
  // Nothing runs until this await; the side that finishes first cancels the other. A read
  // cancelled midway may already have consumed part of a frame, so the stream is no longer at a
  // frame boundary.
  auto outcome = co_await (std::move(read) || std::move(expiry));
  if (outcome.index() == 1) co_return std::unexpected(RpcError::io(std::string(timeout_message)));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<std::expected<void, RpcError>> write_frame_within(RpcStream& stream, base::ByteSpan payload,
                                                                 RpcStepTimer timer,
                                                                 std::string_view timeout_message) {
  using namespace asio::experimental::awaitable_operators;
  auto write = write_frame(stream, payload);
  auto expiry = timer.timers->sleep_for(timer.limit);
  auto outcome = co_await (std::move(write) || std::move(expiry));
  if (outcome.index() == 1) co_return std::unexpected(RpcError::io(std::string(timeout_message)));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace rns::runtime
