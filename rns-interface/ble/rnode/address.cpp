#include "rns-interface/ble/rnode/address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace rns::iface::ble {

namespace {

int ble_address_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colon-separated hexadecimal, as the client library reads an address.
std::expected<BleAddress, std::string> parse_mac(std::string_view text) {
  if (text.size() != 17) return std::unexpected(std::string("invalid length"));
  BleAddress out{};
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return std::unexpected(fmt::format("invalid separator at {}", at - 1));
    const int high = ble_address_hex_digit(text[at]);
    const int low = ble_address_hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::unexpected(fmt::format("invalid hex digit at {}", high < 0 ? at : at + 1));
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return out;
}

Uuid must_uuid(std::string_view text) { return *parse_uuid(text); }

}  // namespace

const Uuid kNusService = must_uuid("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
const Uuid kNusRx = must_uuid("6e400002-b5a3-f393-e0a9-e50e24dcca9e");
const Uuid kNusTx = must_uuid("6e400003-b5a3-f393-e0a9-e50e24dcca9e");

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = ble_address_hex_digit(text[i]);
    const int low = ble_address_hex_digit(text[i + 1]);
    if (high < 0 || low < 0 || byte >= out.size()) return std::nullopt;
    out[byte++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  if (byte != out.size()) return std::nullopt;
  return out;
}

std::string uuid_text(const Uuid& uuid) {
  std::string out;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

std::string ble_address_text(const BleAddress& address) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", address[0], address[1], address[2], address[3],
                     address[4], address[5]);
}

std::expected<BleAddress, std::string> parse_ble_address(std::string_view text) {
  if (auto direct = parse_mac(text)) return *direct;
  const size_t slash = text.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (!segment.starts_with("dev_"))
    return std::unexpected(fmt::format("invalid BLE address {}: not a MAC nor a BlueZ D-Bus path", text));
  std::string converted(segment.substr(4));
  std::ranges::replace(converted, '_', ':');
  auto parsed = parse_mac(converted);
  if (!parsed)
    return std::unexpected(
        fmt::format("invalid BLE address (BlueZ path '{}' \u2192 '{}'): {}", text, converted, parsed.error()));
  return *parsed;
}

std::string ble_target_of(std::string_view device) {
  if (device.size() >= 6 && device.starts_with("ble://")) return std::string(device.substr(6));
  return std::string(device);
}

std::optional<std::string> peripheral_identifier(std::string_view object_path) {
  constexpr std::string_view kPrefix = "/org/bluez/";
  if (!object_path.starts_with(kPrefix)) return std::nullopt;
  return std::string(object_path.substr(kPrefix.size()));
}

}  // namespace rns::iface::ble
