/*
 * Builds command APDUs and BER-TLV fields, and takes card answers apart. An answer passes first
 * through check_status_word, which strips the status word or turns it into an error; the remaining
 * data is then searched with tlv_find. Lookups return views into the caller's buffer, so that
 * buffer has to outlive them. Reader names are also mapped to device types here, by a substring
 * search that ignores case.
 */
#include "rns-tolkey/transport/apdu.hpp"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rns::tolkey {
namespace {

// The PIV application identifier prefix, without version bytes.
constexpr uint8_t kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};

// Decides which values tlv_find searches inside. A template under any other one-byte tag is
// treated as plain bytes and needs a second search by the caller.
bool is_constructed(uint8_t first_tag_byte, bool two_byte) {
  return two_byte || first_tag_byte == 0x53 || first_tag_byte == 0x7C || first_tag_byte == 0xAC;
}

std::string lower_case(std::string_view text) {
  // g_utf8_strdown expects valid UTF-8, which a reader name need not be, so bad bytes are replaced
  // first. Both GLib strings are freed by their holders.
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())),
                                                  &g_free);
  std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(valid.get(), -1), &g_free);
  return lowered.get();
}

// Shortest form for lengths up to 0xFFFF: 200 becomes 81 C8 and 300 becomes 82 01 2C.
void append_ber_length(base::ByteVec& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  }
}

}  // namespace

std::string_view device_type_text(DeviceType type) {
  switch (type) {
    case DeviceType::YubiKey5:
      return "yubikey5";
    case DeviceType::Nitrokey3:
      return "nitrokey3";
    case DeviceType::Unknown:
      return "unknown";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

DeviceType device_type_for_reader(std::string_view reader_name) {
  const std::string name = lower_case(reader_name);
  if (name.find("yubico") != std::string::npos || name.find("yubikey") != std::string::npos)
    return DeviceType::YubiKey5;
  if (name.find("nitrokey") != std::string::npos) return DeviceType::Nitrokey3;
  return DeviceType::Unknown;
}

base::ByteVec select_piv_command() { return build_apdu(0xA4, 0x04, 0x00, kPivAid); }

base::ByteVec build_apdu(uint8_t ins, uint8_t p1, uint8_t p2, base::ByteSpan data) {
  base::ByteVec apdu{0x00, ins, p1, p2};
  // Without data the command is the bare four-byte header, with no length byte.
  if (data.empty()) return apdu;
  apdu.reserve(7 + data.size());
  // Up to 255 bytes take a one-byte length. 256 bytes take the extended form 00 01 00, which is
  // why 7 bytes are reserved beside the data.
  if (data.size() < 256) {
    apdu.push_back(static_cast<uint8_t>(data.size()));
  } else {
    apdu.push_back(0x00);
    apdu.push_back(static_cast<uint8_t>(data.size() >> 8));
    apdu.push_back(static_cast<uint8_t>(data.size()));
  }
  base::append(apdu, data);
  return apdu;
}

base::ByteVec tlv_encode(uint8_t tag, base::ByteSpan value) {
  base::ByteVec out{tag};
  out.reserve(4 + value.size());
  append_ber_length(out, value.size());
  base::append(out, value);
  return out;
}

// Depth-first search that returns the first match, or nothing once a length is malformed at the
// current level. Tags are compared by first byte only. In 7F 49 22 86 20 ... the two-byte tag is
// skipped, 0x22 gives 34 bytes, and the search inside them finds 86 with its 32 bytes.
std::optional<base::ByteSpan> tlv_find(base::ByteSpan data, uint8_t tag) {
  size_t at = 0;
  while (at < data.size()) {
    const uint8_t first = data[at];
    const bool two_byte = first == 0x7F && at + 1 < data.size();
    at += two_byte ? 2 : 1;
    if (at >= data.size()) return std::nullopt;
    size_t length = data[at++];
    if (length == 0x81) {
      if (at + 1 > data.size()) return std::nullopt;
      length = data[at++];
    } else if (length == 0x82) {
      if (at + 2 > data.size()) return std::nullopt;
      length = (size_t{data[at]} << 8) | data[at + 1];
      at += 2;
    } else if (length >= 0x80) {
      // Refuses the indefinite form 0x80 and lengths of three or more bytes.
      return std::nullopt;
    }
    // `at` is not beyond the end here, so the subtraction cannot wrap, and a length that overruns
    // the data is refused before the view is made.
    if (length > data.size() - at) return std::nullopt;
    const base::ByteSpan value = data.subspan(at, length);
    if (first == tag) return value;
    if (is_constructed(first, two_byte)) {
      // A miss inside a template is not final; the search goes on with the field after it.
      if (auto inner = tlv_find(value, tag)) return inner;
    }
    at += length;
  }
  return std::nullopt;
}

bool ends_ok(base::ByteSpan answer) {
  return answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer[answer.size() - 1] == 0x00;
}

HardwareKeyError status_word_error(uint8_t sw1, uint8_t sw2) {
  // Must come before the general 63 Cx case, which would report zero tries left as a wrong PIN. 63
  // C2 goes on to the next line and gives a count of 2.
  if (sw1 == 0x63 && sw2 == 0xC0) return HardwareKeyError::of(HardwareKeyError::Kind::PinLocked);
  if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) return HardwareKeyError::pin_incorrect(sw2 & 0x0F);
  if (sw1 == 0x69 && sw2 == 0x83) return HardwareKeyError::of(HardwareKeyError::Kind::PinLocked);
  return HardwareKeyError::apdu(sw1, sw2);
}

std::expected<base::ByteVec, HardwareKeyError> check_status_word(base::ByteSpan answer) {
  // Too short to hold a status word, so it is reported as status 00 00. A bare 90 00 succeeds with
  // empty data.
  if (answer.size() < 2) return std::unexpected(HardwareKeyError::apdu(0, 0));
  if (ends_ok(answer)) return base::ByteVec(answer.begin(), answer.end() - 2);
  return std::unexpected(status_word_error(answer[answer.size() - 2], answer[answer.size() - 1]));
}

std::expected<crypto::Key32, HardwareKeyError> parse_metadata_public_key(base::ByteSpan data) {
  auto public_key = tlv_find(data, 0x04);
  if (!public_key) return std::unexpected(HardwareKeyError::apdu(0x6A, 0x80));
  // A search of its own, because tlv_find does not look inside tag 04.
  auto point = tlv_find(*public_key, 0x86);
  if (!point) return std::unexpected(HardwareKeyError::apdu(0x6A, 0x80));
  if (point->size() != 32)
    return std::unexpected(HardwareKeyError::invalid_hwid("expected 32-byte public key in metadata, got " +
                                                          std::to_string(point->size()) + " bytes"));
  crypto::Key32 key;
  std::copy(point->begin(), point->end(), key.begin());
  return key;
}

}  // namespace rns::tolkey
