/*
 * Finds supported hardware keys among the PC/SC readers and opens a session on the first one.
 * Detection lists the readers, keeps those whose name maps to a known device type, and probes each
 * of these over a short connection that selects PIV, looks at two slots and reads serial and
 * version. Opening a session runs that whole detection first, then connects anew to the first
 * listed reader, so nothing of the probe's connection is reused. In both paths SELECT has to
 * succeed before any other command is sent to the card.
 */
#include "rns-tolkey/detect/token_detect.hpp"

#include <glib.h>

#include <memory>
#include <string_view>

#include "base/log.hpp"
#include "rns-tolkey/transport/exchange.hpp"

namespace rns::tolkey {
namespace {

constexpr std::string_view kDetectLogTarget = "rns_tolkey::detect";
constexpr std::string_view kSessionLogTarget = "rns_tolkey::transport::pcsc_transport";
constexpr size_t kDetectProbeBytes = 256;

std::string valid_utf8(std::string_view raw) {
  // GLib allocates the repaired text, so it must go back through g_free; the return below copies
  // it into a string before the holder frees it.
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())),
                                                  &g_free);
  return valid.get();
}

// The names as listed: NUL-separated, ending at an empty name.
std::vector<std::string> split_reader_names(const base::ByteVec& list) {
  // For the bytes `A 0 B 0 0` the first pass takes "A" and moves to 2, the second takes "B" and
  // moves to 4, where the empty name stops the loop. A last name without its NUL is still taken,
  // since the scan also stops at the end of the list.
  std::vector<std::string> names;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = at;
    while (end < list.size() && list[end] != 0) ++end;
    if (end == at) break;
    names.emplace_back(reinterpret_cast<const char*>(list.data()) + at, end - at);
    at = end + 1;
  }
  return names;
}

// The slot goes in P2 of the metadata command. A failed transmission and a refusing status both
// read as "no key", so neither makes the reader drop out of the list.
bool slot_has_key(PcscApi& pcsc, PcscConnection connection, uint8_t slot) {
  const base::ByteVec command = build_apdu(kInsGetMetadata, 0x00, slot);
  auto answer = pcsc.transmit(connection.card, connection.protocol, command, kDetectProbeBytes);
  return answer && ends_ok(*answer);
}

// Connects to one reader with a context of its own and selects PIV; nothing on success means
// the probe goes on, on failure the reader is left out.
std::expected<DetectedToken, HardwareKeyError> probe_reader(PcscApi& pcsc, const std::string& reader,
                                                            DeviceType type) {
  if (reader.find('\0') != std::string::npos) return std::unexpected(HardwareKeyError::unsupported_device(reader));
  auto context = pcsc.establish_context();
  if (!context) return std::unexpected(HardwareKeyError::pcsc(context.error()));
  // Declared before `leave`, so it is destroyed after it: the card is disconnected while its
  // context still exists.
  PcscContextHolder holder(pcsc, *context);
  auto connection = pcsc.connect(*context, reader);
  if (!connection) return std::unexpected(HardwareKeyError::pcsc(connection.error()));
  // Detection verifies nothing, so it leaves the card as it was: a reset would end the PIN
  // verification of a worker that holds the same key.
  struct Leave {
    PcscApi& pcsc;
    PcscCard card;
    // Runs on each return from here on, a refused SELECT included.
    ~Leave() { pcsc.disconnect(card, Disposition::Leave); }
  } leave{pcsc, connection->card};
  const base::ByteVec select = select_piv_command();
  auto answer = pcsc.transmit(connection->card, connection->protocol, select, kDetectProbeBytes);
  if (!answer) return std::unexpected(HardwareKeyError::pcsc(answer.error()));
  // A reader that answers SELECT with an error status, such as 6A82, is left out of the list here.
  if (auto checked = check_status_word(*answer); !checked) return std::unexpected(checked.error());
  BASE_LOG(debug, kDetectLogTarget, "PIV applet selected on " + reader);
  DetectedToken token;
  token.device_type = std::string(device_type_text(type));
  token.reader = reader;
  // The slot queries and the identity read are meant for the PIV applet, so they must stay after
  // SELECT.
  token.slot_9a_has_key = slot_has_key(pcsc, *connection, kSlotSigning);
  token.slot_9d_has_key = slot_has_key(pcsc, *connection, kSlotKeyAgreement);
  // Serial and version are optional: a key that gives neither is still listed.
  auto identity = read_serial_and_version(pcsc, connection->card, connection->protocol, type);
  token.serial = identity.serial;
  token.firmware = std::move(identity.version);
  return token;
}

}  // namespace

std::expected<std::vector<DetectedToken>, HardwareKeyError> detect_tokens(PcscApi& pcsc) {
  auto context = pcsc.establish_context();
  if (!context) return std::unexpected(HardwareKeyError::pcsc(context.error()));
  std::vector<std::string> readers;
  {
    // The block ends the listing context before the probes establish theirs; `readers` lives
    // outside it because the names are needed afterwards.
    PcscContextHolder holder(pcsc, *context);
    auto list = pcsc.list_readers(*context);
    // Having no reader attached is a normal state that gives an empty list; other listing errors
    // fail the detection.
    if (!list && list.error() != kPcscNoReaders) return std::unexpected(HardwareKeyError::pcsc(list.error()));
    if (list) readers = split_reader_names(*list);
  }
  std::vector<DetectedToken> tokens;
  for (const std::string& raw_name : readers) {
    const std::string name = valid_utf8(raw_name);
    const DeviceType type = device_type_for_reader(name);
    // Decided on the name alone, so an unsupported reader is never connected to.
    if (type == DeviceType::Unknown) {
      BASE_LOG(debug, kDetectLogTarget, "skipping non-TOLKEY reader: " + name);
      continue;
    }
    BASE_LOG(info, kDetectLogTarget,
             "found potential device: " + name + " (" + std::string(device_type_text(type)) + ")");
    auto token = probe_reader(pcsc, name, type);
    // One failing reader costs only its own entry: the error is logged and the loop goes on. The
    // result can therefore be empty and still be a success.
    if (!token) {
      BASE_LOG(warn, kDetectLogTarget, "failed to connect to " + name + ": " + token.error().message());
      continue;
    }
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

std::expected<TokenSession, HardwareKeyError> open_token_session(PcscApi& pcsc) {
  auto tokens = detect_tokens(pcsc);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->empty()) return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::NoToken));
  // Only the first key is tried; if it fails below, the error is returned and the second is not
  // attempted.
  const std::string reader = std::move(tokens->front().reader);
  auto context = pcsc.establish_context();
  if (!context) return std::unexpected(HardwareKeyError::pcsc(context.error()));
  // Shared ownership lets the session keep the context alive after this function returns, while
  // the early returns below still drop it.
  auto holder = std::make_shared<PcscContextHolder>(pcsc, *context);
  if (reader.find('\0') != std::string::npos) return std::unexpected(HardwareKeyError::unsupported_device(reader));
  auto connection = pcsc.connect(*context, reader);
  if (!connection) return std::unexpected(HardwareKeyError::pcsc(connection.error()));
  const DeviceType type = device_type_for_reader(reader);
  // Built before SELECT so that it already owns the card and context: a failure below gives both
  // up by destroying the session.
  TokenSession session(pcsc, std::move(holder), *connection, reader, type);
  const base::ByteVec select = select_piv_command();
  auto answer = transmit_apdu(pcsc, session.card(), session.protocol(), select);
  if (!answer) return std::unexpected(answer.error());
  // A status with a retry count becomes a PIN error even though no PIN was sent: 63 C2 gives
  // pin_incorrect(2).
  if (auto checked = check_status_word(*answer); !checked) return std::unexpected(checked.error());
  BASE_LOG(debug, kSessionLogTarget,
           "PIV session established with " + reader + " (" + std::string(device_type_text(type)) + ")");
  auto identity = read_serial_and_version(pcsc, session.card(), session.protocol(), type);
  session.serial = identity.serial;
  session.firmware = std::move(identity.version);
  return session;
}

}  // namespace rns::tolkey
