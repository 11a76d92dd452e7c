#include "base/no_throw.hpp"
#include "rns-interface/ip/i2p_sam.hpp"

#include "rns-crypto/crypto.hpp"
#include "rns-interface/ip/ip_support.hpp"
#include "rns-interface/ip/socket_tuning.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace rns::iface {

namespace {

using Kind = SamError::Kind;

SamError sam_error(Kind kind, std::string text) { return SamError{kind, std::move(text)}; }

// ---- UTF-8 and Unicode white space, as the bridge's lines are read ----

// The code point starting at `at` and its length in bytes; nothing for an invalid sequence.
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view s, size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return std::pair{char32_t{lead}, size_t{1}};
  size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > s.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair{value, length};
}

bool valid_utf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    auto decoded = decode_at(s, at);
    if (!decoded) return false;
    at += decoded->second;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The runs of `s` (valid UTF-8) between white space, in order.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t at = 0; at < s.size();) {
    const auto [c, length] = *decode_at(s, at);
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_end(std::string_view s) {
  size_t end = 0;
  for (size_t at = 0; at < s.size();) {
    const auto [c, length] = *decode_at(s, at);
    at += length;
    if (!is_unicode_space(c)) end = at;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::string_view rest = trim_end(s);
  auto words = split_words(rest);
  if (words.empty()) return {};
  return rest.substr(static_cast<size_t>(words.front().data() - rest.data()));
}

// ---- commands and replies ----

asio::awaitable<SamResult<void>> write_command(SamConnection& connection, std::string command) {
  auto [error, n] = co_await asio::async_write(connection.socket, asio::buffer(command), base::kNoThrow);
  end_if_aborted(error);
  if (error) co_return std::unexpected(sam_error(Kind::Io, error.message()));
  if (n < command.size()) co_return std::unexpected(sam_error(Kind::Io, "write zero"));
  co_return SamResult<void>{};
}

bool has_bare_word(const SamReply& reply, std::string_view word) {
  return std::any_of(reply.begin(), reply.end(),
                     [&](const auto& pair) { return pair.first == word && pair.second.empty(); });
}

// Writes `command` and reads the one-line reply.
asio::awaitable<SamResult<std::string>> exchange(SamConnection& connection, std::string command) {
  auto written = co_await write_command(connection, std::move(command));
  if (!written) co_return std::unexpected(written.error());
  co_return co_await sam_read_line(connection);
}

// Checks a "<word> STATUS" reply and returns it when its RESULT is OK; `command` names the
// command in the text of any other RESULT.
SamResult<SamReply> check_status(const std::string& line, Kind kind, std::string_view word, std::string_view command) {
  SamReply reply = parse_sam_reply(line);
  if (!has_bare_word(reply, word) || !has_bare_word(reply, "STATUS"))
    return std::unexpected(sam_error(kind, fmt::format("expected {} STATUS, got: {}", word, line)));
  auto result = sam_reply_value(reply, "RESULT");
  if (!result) return std::unexpected(sam_error(kind, fmt::format("no RESULT in {} STATUS: {}", word, line)));
  if (*result != "OK")
    return std::unexpected(sam_error(kind, fmt::format("{} RESULT={}: {}", command, *result,
                                                       sam_reply_value(reply, "MESSAGE").value_or("no details"))));
  return reply;
}

using Token = std::pair<const char*, std::string_view>;

// Refuses a value that would not stay one option value in a command.
SamResult<void> check_token(Kind kind, std::string_view what, std::string_view value) {
  if (auto problem = sam_token_problem(value)) return std::unexpected(sam_error(kind, std::string(what) + " " + *problem));
  return {};
}

}  // namespace

std::string SamError::message() const {
  switch (kind) {
    case Kind::Io:
      return "SAM I/O error: " + text;
    case Kind::Handshake:
      return "SAM handshake failed: " + text;
    case Kind::SessionCreate:
      return "SAM session creation failed: " + text;
    case Kind::StreamConnect:
      return "SAM stream connect failed: " + text;
    case Kind::StreamAccept:
      return "SAM stream accept failed: " + text;
  }
  return text;
}

asio::awaitable<SamResult<SamConnection>> sam_connect(asio::any_io_executor io, std::string host, uint16_t port) {
  auto answer = start_lookup(io, host, port);
  auto resolved = co_await answer.recv();
  if (!resolved) co_return std::unexpected(sam_error(Kind::Io, resolved.error().message()));
  if (!*resolved) co_return std::unexpected(sam_error(Kind::Io, resolved->error()));
  asio::ip::tcp::socket socket(io);
  auto [error, endpoint] = co_await asio::async_connect(socket, **resolved, base::kNoThrow);
  (void)endpoint;
  end_if_aborted(error);
  if (error) co_return std::unexpected(sam_error(Kind::Io, error.message()));
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The bridge is local; a router that stops answering must still break the link in time.
  set_tcp_keepalive_options(socket, 10, 9, 5, 45);
  co_return SamConnection{std::move(socket), {}};
}

asio::awaitable<SamResult<std::string>> sam_read_line(SamConnection& connection) {
  base::ByteVec& pending = connection.pending;
  std::string line;
  for (;;) {
    auto newline = std::find(pending.begin(), pending.end(), uint8_t{'\n'});
    if (newline != pending.end()) {
      line.assign(pending.begin(), newline + 1);
      pending.erase(pending.begin(), newline + 1);
      break;
    }
    // A bridge must not make us hold an unbounded line.
    if (pending.size() >= kSamLineBufferSize) co_return std::unexpected(sam_error(Kind::Io, "SAM reply line too long"));
    const size_t held = pending.size();
    pending.resize(kSamLineBufferSize);
    auto [error, n] = co_await connection.socket.async_read_some(
        asio::buffer(pending.data() + held, kSamLineBufferSize - held), base::kNoThrow);
    pending.resize(held + n);
    end_if_aborted(error);
    if (error == asio::error::eof || (!error && n == 0)) {
      if (pending.empty()) co_return std::unexpected(sam_error(Kind::Io, "SAM connection closed during handshake"));
      line.assign(pending.begin(), pending.end());
      pending.clear();
      break;
    }
    if (error) co_return std::unexpected(sam_error(Kind::Io, error.message()));
  }
  if (!valid_utf8(line)) co_return std::unexpected(sam_error(Kind::Io, "stream did not contain valid UTF-8"));
  co_return std::string(trim_end(line));
}

SamReply parse_sam_reply(std::string_view line) {
  SamReply reply;
  if (!valid_utf8(line)) return reply;
  for (std::string_view word : split_words(line)) {
    const size_t equals = word.find('=');
    if (equals == std::string_view::npos)
      reply.emplace_back(std::string(word), std::string());
    else
      reply.emplace_back(std::string(word.substr(0, equals)), std::string(word.substr(equals + 1)));
  }
  return reply;
}

std::optional<std::string> sam_reply_value(const SamReply& reply, std::string_view key) {
  for (const auto& [k, v] : reply)
    if (k == key) return v;
  return std::nullopt;
}

asio::awaitable<SamResult<void>> sam_hello(SamConnection& connection) {
  auto line = co_await exchange(connection, fmt::format("HELLO VERSION MIN={} MAX={}\n", kSamVersion, kSamVersion));
  if (!line) co_return std::unexpected(line.error());
  const SamReply reply = parse_sam_reply(*line);
  if (!has_bare_word(reply, "HELLO") || !has_bare_word(reply, "REPLY"))
    co_return std::unexpected(sam_error(Kind::Handshake, "expected HELLO REPLY, got: " + *line));
  auto result = sam_reply_value(reply, "RESULT");
  if (!result) co_return std::unexpected(sam_error(Kind::Handshake, "no RESULT in HELLO reply: " + *line));
  if (*result != "OK") co_return std::unexpected(sam_error(Kind::Handshake, "HELLO RESULT=" + *result + ", expected OK"));
  co_return SamResult<void>{};
}

asio::awaitable<SamResult<std::string>> sam_session_create(SamConnection& connection, std::string session_id,
                                                           std::optional<std::string> destination_key) {
  const std::string key = destination_key.value_or("TRANSIENT");
  for (auto [what, value] : {Token{"session id", session_id}, Token{"destination key", key}}) {
    auto usable = check_token(Kind::SessionCreate, what, value);
    if (!usable) co_return std::unexpected(usable.error());
  }
  auto line = co_await exchange(connection,
                                "SESSION CREATE STYLE=STREAM ID=" + session_id + " DESTINATION=" + key + "\n");
  if (!line) co_return std::unexpected(line.error());
  auto reply = check_status(*line, Kind::SessionCreate, "SESSION", "SESSION");
  if (!reply) co_return std::unexpected(reply.error());
  auto destination = sam_reply_value(*reply, "DESTINATION");
  if (!destination) co_return std::unexpected(sam_error(Kind::SessionCreate, "SESSION STATUS OK but no DESTINATION returned"));
  co_return std::move(*destination);
}

asio::awaitable<SamResult<void>> sam_stream_connect(SamConnection& connection, std::string session_id,
                                                    std::string peer) {
  for (auto [what, value] : {Token{"session id", session_id}, Token{"peer destination", peer}}) {
    auto usable = check_token(Kind::StreamConnect, what, value);
    if (!usable) co_return std::unexpected(usable.error());
  }
  auto line = co_await exchange(connection,
                                "STREAM CONNECT ID=" + session_id + " DESTINATION=" + peer + " SILENT=false\n");
  if (!line) co_return std::unexpected(line.error());
  auto reply = check_status(*line, Kind::StreamConnect, "STREAM", "STREAM CONNECT");
  if (!reply) co_return std::unexpected(reply.error());
  co_return SamResult<void>{};
}

asio::awaitable<SamResult<std::string>> sam_stream_accept(SamConnection& connection, std::string session_id) {
  auto usable = check_token(Kind::StreamAccept, "session id", session_id);
  if (!usable) co_return std::unexpected(usable.error());
  auto line = co_await exchange(connection, "STREAM ACCEPT ID=" + session_id + " SILENT=false\n");
  if (!line) co_return std::unexpected(line.error());
  auto status = check_status(*line, Kind::StreamAccept, "STREAM", "STREAM ACCEPT");
  if (!status) co_return std::unexpected(status.error());
  auto destination = co_await sam_read_line(connection);
  if (!destination) co_return std::unexpected(destination.error());
  co_return std::string(trim(*destination));
}

std::string sam_session_id_from(uint64_t value) { return fmt::format("reticulum_{:016x}", value); }

std::string new_sam_session_id() {
  const base::ByteVec bytes = rns::crypto::random_bytes(8);
  uint64_t value = 0;
  for (uint8_t b : bytes) value = (value << 8) | b;
  return sam_session_id_from(value);
}

std::optional<std::string> sam_token_problem(std::string_view value) {
  if (value.empty()) return "is empty";
  for (unsigned char c : value) {
    if (c <= 0x20 || c >= 0x7F || c == '"')
      return "contains white space, a line break, a control character, a quotation mark or a non-ASCII byte";
  }
  return std::nullopt;
}

}  // namespace rns::iface
