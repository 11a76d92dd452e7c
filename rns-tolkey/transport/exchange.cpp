/*
 * Sends commands to a card through PcscApi and assembles what comes back. transmit_apdu builds on
 * transmit_once, repeating it while the last status word asks for more data or another length, and
 * hands back the final status word unjudged for the caller to check. The serial and version probe
 * goes to the PcscApi directly, so its failures are neither logged here nor followed up.
 */
#include "rns-tolkey/transport/exchange.hpp"

#include "base/log.hpp"

namespace rns::tolkey {
namespace {

constexpr std::string_view kTransportLogTarget = "rns_tolkey::transport::pcsc_transport";
constexpr size_t kTransmitBufferBytes = 4096;
constexpr size_t kProbeBufferBytes = 256;
constexpr int kMostFollowUps = 64;

}  // namespace

std::expected<base::ByteVec, HardwareKeyError> transmit_once(PcscApi& pcsc, PcscCard card, PcscProtocol protocol,
                                                             base::ByteSpan command, PcscCode* failure) {
  auto answer = pcsc.transmit(card, protocol, command, kTransmitBufferBytes);
  if (!answer) {
    BASE_LOG(warn, kTransportLogTarget, "PC/SC transmit failed: " + pcsc_error_text(answer.error()));
    // Written only on failure, so the caller's variable keeps its old value after a success.
    if (failure) *failure = answer.error();
    return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::Disconnected));
  }
  return std::move(*answer);
}

std::expected<base::ByteVec, HardwareKeyError> transmit_apdu(PcscApi& pcsc, PcscCard card, PcscProtocol protocol,
                                                             base::ByteSpan command, PcscCode* failure) {
  auto first = transmit_once(pcsc, card, protocol, command, failure);
  if (!first) return first;
  base::ByteVec response = std::move(*first);
  // Both kinds of follow-up count against the limit, so one call sends at most 65 commands.
  for (int follow_ups = 0; follow_ups < kMostFollowUps; ++follow_ups) {
    if (response.size() < 2) break;
    const uint8_t sw1 = response[response.size() - 2];
    const uint8_t sw2 = response[response.size() - 1];
    if (sw1 == 0x61) {
      // The 61 XX must go before the next part is appended, or it would end up inside the data: AA
      // 61 10 and then BB CC 90 00 give AA BB CC 90 00.
      response.resize(response.size() - 2);
      const base::ByteVec get_response{0x00, kInsGetResponse, 0x00, 0x00, sw2};
      auto more = transmit_once(pcsc, card, protocol, get_response, failure);
      if (!more) return more;
      base::append(response, *more);
    } else if (sw1 == 0x6C) {
      // XX is the length the card wants, sent as Le after the original bytes. The command must
      // therefore come without an Le of its own.
      base::ByteVec again(command.begin(), command.end());
      again.push_back(sw2);
      auto resent = transmit_once(pcsc, card, protocol, again, failure);
      if (!resent) return resent;
      response = std::move(*resent);
    } else {
      break;
    }
  }
  // At the limit this still ends in 61 XX, which check_status_word turns into an APDU error.
  return response;
}

SerialAndVersion read_serial_and_version(PcscApi& pcsc, PcscCard card, PcscProtocol protocol, DeviceType type) {
  SerialAndVersion out;
  if (type != DeviceType::YubiKey5) return out;
  const base::ByteVec get_serial = build_apdu(kInsGetSerial, 0, 0);
  // Four data bytes and the status word make 6, and the size check guards the indexing below.
  if (auto answer = pcsc.transmit(card, protocol, get_serial, kProbeBufferBytes);
      answer && ends_ok(*answer) && answer->size() == 6) {
    const auto& a = *answer;
    // Big-endian: 00 BC 61 4E is 12345678.
    out.serial = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  }
  const base::ByteVec get_version = build_apdu(kInsGetVersion, 0, 0);
  if (auto answer = pcsc.transmit(card, protocol, get_version, kProbeBufferBytes);
      answer && ends_ok(*answer) && answer->size() == 5) {
    const auto& a = *answer;
    out.version = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]);
  }
  return out;
}

}  // namespace rns::tolkey
