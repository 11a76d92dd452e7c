#pragma once
// The part of the SAM 3.1 dialogue with an I2P router's bridge that stream sessions need: a
// control connection creates a session and keeps it alive; every stream needs a connection of
// its own, which after STREAM CONNECT or STREAM ACCEPT carries the stream's bytes.

#include "base/bytes.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rns::iface {

inline constexpr const char* kSamVersion = "3.1";
// The line reader's buffer; a reply line that does not fit is refused.
inline constexpr size_t kSamLineBufferSize = 8192;

struct SamError {
  enum class Kind : uint8_t { Io, Handshake, SessionCreate, StreamConnect, StreamAccept };
  Kind kind = Kind::Io;
  std::string text;  // for Io the I/O error's own text

  std::string message() const;
  friend bool operator==(const SamError&, const SamError&) = default;
};

template <typename T>
using SamResult = std::expected<T, SamError>;

// One connection to the bridge, with the bytes read past the last reply line.
struct SamConnection {
  asio::ip::tcp::socket socket;
  base::ByteVec pending;

  // The bytes read beyond the last line, leaving the reader empty: once the dialogue is over
  // they are the first bytes of the stream.
  base::ByteVec take_pending() { return std::exchange(pending, {}); }
};

using SamReply = std::vector<std::pair<std::string, std::string>>;

// Connects to the bridge (resolving a host name, trying each address) and tunes the socket.
asio::awaitable<SamResult<SamConnection>> sam_connect(asio::any_io_executor io, std::string host, uint16_t port);

// One reply line, trailing white space removed.
asio::awaitable<SamResult<std::string>> sam_read_line(SamConnection& connection);

// Words of the line split at white space, each split at its first "=" into key and value.
SamReply parse_sam_reply(std::string_view line);
// The value of the first pair with `key`.
std::optional<std::string> sam_reply_value(const SamReply& reply, std::string_view key);

asio::awaitable<SamResult<void>> sam_hello(SamConnection& connection);
// Creates a stream session under `session_id` ("TRANSIENT" destination without a key); the
// bridge's private destination text. A secret: never logged.
asio::awaitable<SamResult<std::string>> sam_session_create(SamConnection& connection, std::string session_id,
                                                           std::optional<std::string> destination_key);
asio::awaitable<SamResult<void>> sam_stream_connect(SamConnection& connection, std::string session_id,
                                                    std::string peer);
// Waits, without a time limit, for one incoming stream; the peer's destination.
asio::awaitable<SamResult<std::string>> sam_stream_accept(SamConnection& connection, std::string session_id);

// "reticulum_" and 16 lower-case hexadecimal digits of a fresh random number.
std::string new_sam_session_id();
std::string sam_session_id_from(uint64_t value);

// Why `value` cannot stand as one option value of a SAM command (it is empty, or holds white
// space, a control character, a quotation mark or a non-ASCII byte, which would end the value
// or add options); nothing when it can.
std::optional<std::string> sam_token_problem(std::string_view value);

}  // namespace rns::iface
