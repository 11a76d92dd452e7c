#include "corvanta-commands/commands/interfaces/validation.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include <asio/ip/address.hpp>

#include "base/text/utf8.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/rns_config/interface_mode.hpp"
#include "corvanta-runtime/rns_config/lora_tables.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kDefaultRegion = "americas";
constexpr std::string_view kDefaultPreset = "medium_fast";

std::expected<std::string, AppError> bad(std::string_view message) {
  return std::unexpected(app_error_bad_request_str(message));
}

std::string tcp_endpoint(std::string_view host, uint16_t port, bool bracketed) {
  std::string out = "tcp://";
  if (bracketed) out += '[';
  out += host;
  if (bracketed) out += ']';
  return out + ":" + std::to_string(port);
}

std::optional<std::string> key_of(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto trimmed = std::string(base::trim_white_space(*key));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::expected<void, AppError> check_airtime(const std::optional<double>& limit, std::string_view which) {
  if (limit && (!std::isfinite(*limit) || *limit < 0 || *limit > 100))
    return std::unexpected(app_error_bad_request_str("Invalid " + std::string(which) + " airtime limit"));
  return {};
}

std::optional<std::string> preset_for(uint64_t bandwidth, uint8_t sf, uint8_t cr, int8_t tx) {
  if (bandwidth > UINT32_MAX) return std::nullopt;
  auto key = runtime::lora_preset_for_params(static_cast<uint32_t>(bandwidth), sf, cr, tx);
  return key ? std::optional<std::string>(*key) : std::nullopt;
}

std::optional<std::string> region_for(uint64_t frequency) {
  auto key = runtime::lora_region_for_frequency(frequency);
  return key ? std::optional<std::string>(*key) : std::nullopt;
}

}  // namespace

std::string default_tcp_connection_name() { return "TCP"; }
std::string default_tcp_server_name() { return "TCP Server"; }
std::string default_lora_interface_name() { return "LoRa"; }
std::string default_listen_ip() { return "0.0.0.0"; }

AppError app_error_bad_request_str(std::string_view message) { return app_error_bad_request(message); }

std::optional<std::string> listen_address_problem(std::string_view address) {
  const std::string text(base::trim_white_space(address));
  if (text.empty()) return std::nullopt;
  const bool numeric = std::ranges::all_of(text, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  const bool six = text.find(':') != std::string::npos;
  if (!numeric && !six) return std::nullopt;
  std::error_code error;
  if (numeric) {
    (void)asio::ip::make_address_v4(text, error);
  } else {
    const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    (void)asio::ip::make_address_v6(bracketed ? text.substr(1, text.size() - 2) : text, error);
  }
  if (!error) return std::nullopt;
  return "\u201c" + text +
         "\u201d is not an address this computer can listen on: write four numbers from 0 to 255 with dots between "
         "them, such as 0.0.0.0 (every network) or 127.0.0.1 (this computer only).";
}

bool is_tcp_port_text(std::string_view text) {
  return text.size() >= 6 && runtime::lower_ascii(text.substr(0, 6)) == "tcp://";
}

std::optional<std::string> check_rnode_tcp_host(std::string_view host) {
  if (host.empty()) return "Missing RNode TCP host";
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    const bool c1 = c == 0xC2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(host[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1 || c == '#' || c == '/' || c == '?' || c == '[' || c == ']' ||
        base::leading_white_space_length(host.substr(i)) > 0)
      return "Invalid RNode TCP host";
  }
  return std::nullopt;
}

std::expected<uint16_t, std::string> parse_rnode_tcp_port(std::string_view text) {
  if (text.empty()) return std::unexpected("Missing RNode TCP port");
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  uint32_t value = 0;
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    if (!ok || c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || value > 65535) return std::unexpected("Invalid RNode TCP port: " + std::string(text));
  return static_cast<uint16_t>(value);
}

std::expected<std::string, AppError> normalize_rnode_tcp_port(std::string_view port) {
  if (port.empty() || !is_tcp_port_text(port)) return std::string(port);
  const std::string_view rest = base::trim_white_space(port.substr(6));
  if (rest.empty()) return bad("Missing RNode TCP host");
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("Missing closing ']' in IPv6 TCP host");
    const auto host = rest.substr(1, close - 1);
    if (auto refused = check_rnode_tcp_host(host)) return bad(*refused);
    if (close + 1 == rest.size()) return tcp_endpoint(host, kRNodeTcpDefaultPort, true);
    if (rest[close + 1] != ':') return bad("Unexpected text after bracketed TCP host");
    auto number = parse_rnode_tcp_port(rest.substr(close + 2));
    if (!number) return bad(number.error());
    return tcp_endpoint(host, *number, true);
  }
  if (auto refused = check_rnode_tcp_host(rest)) return bad(*refused);
  const auto colons = std::count(rest.begin(), rest.end(), ':');
  if (colons == 0) return tcp_endpoint(rest, kRNodeTcpDefaultPort, false);
  if (colons > 1) return tcp_endpoint(rest, kRNodeTcpDefaultPort, true);
  const auto colon = rest.find(':');
  const auto host = rest.substr(0, colon);
  if (auto refused = check_rnode_tcp_host(host)) return bad(*refused);
  auto number = parse_rnode_tcp_port(rest.substr(colon + 1));
  if (!number) return bad(number.error());
  return tcp_endpoint(host, *number, false);
}

std::expected<void, AppError> check_lora_radio_params(uint64_t frequency, uint64_t bandwidth, uint8_t spreading_factor,
                                                      uint8_t coding_rate, int8_t tx_power) {
  const auto refuse = [](std::string_view message) { return std::unexpected(app_error_bad_request_str(message)); };
  if (frequency < 137000000 || frequency > 3000000000) return refuse("Invalid radio frequency");
  if (bandwidth < 7800 || bandwidth > 1625000) return refuse("Invalid radio bandwidth");
  if (spreading_factor < 5 || spreading_factor > 12) return refuse("Invalid LoRa spreading factor");
  if (coding_rate < 5 || coding_rate > 8) return refuse("Invalid LoRa coding rate");
  if (tx_power < 0 || tx_power > 37) return refuse("Invalid LoRa TX power");
  return {};
}

std::expected<LoraRadioSettings, AppError> resolve_lora_radio(const LoraRadioRequest& r) {
  if (auto ok = check_airtime(r.airtime_limit_short, "short-term"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_airtime(r.airtime_limit_long, "long-term"); !ok) return std::unexpected(ok.error());
  const auto region_key = key_of(r.region_key);
  const auto preset_key = key_of(r.preset_key);
  LoraRadioSettings out{.airtime_limit_short = r.airtime_limit_short, .airtime_limit_long = r.airtime_limit_long};

  if (!r.custom_params && (region_key || preset_key)) {
    const auto region = runtime::lora_region_by_key(region_key.value_or(std::string(kDefaultRegion)));
    const auto preset = runtime::lora_preset_by_key(preset_key.value_or(std::string(kDefaultPreset)));
    if (!region || !preset) return std::unexpected(app_error_bad_request_str("Invalid radio preset or region"));
    out.frequency = region->frequency;
    out.bandwidth = preset->bandwidth;
    out.spreading_factor = preset->spreading_factor;
    out.coding_rate = preset->coding_rate;
    out.tx_power = preset->tx_power;
    out.region = std::string(region->key);
    out.preset = std::string(preset->key);
    return out;
  }

  if (auto ok = check_lora_radio_params(r.frequency, r.bandwidth, r.spreading_factor, r.coding_rate, r.tx_power); !ok)
    return std::unexpected(ok.error());
  out.frequency = r.frequency;
  out.bandwidth = r.bandwidth;
  out.spreading_factor = r.spreading_factor;
  out.coding_rate = r.coding_rate;
  out.tx_power = r.tx_power;
  out.region = region_for(r.frequency);
  out.preset = preset_for(r.bandwidth, r.spreading_factor, r.coding_rate, r.tx_power);
  if (r.custom_params && region_key) {
    const auto region = runtime::lora_region_by_key(*region_key);
    if (!region) return std::unexpected(app_error_bad_request_str("Invalid radio region"));
    if (r.frequency >= region->min && r.frequency <= region->max) out.region = *region_key;
  }
  if (r.custom_params && preset_key) {
    const auto preset = runtime::lora_preset_by_key(*preset_key);
    if (!preset) return std::unexpected(app_error_bad_request_str("Invalid radio preset"));
    if (preset->bandwidth == r.bandwidth && preset->spreading_factor == r.spreading_factor &&
        preset->coding_rate == r.coding_rate && preset->tx_power == r.tx_power)
      out.preset = *preset_key;
  }
  return out;
}

runtime::IfacOptions ifac_settings_from_args(const IfacArgs& args, const std::optional<runtime::IfacOptions>& existing) {
  if (!args.ifac_enabled) return existing.value_or(runtime::IfacOptions{});
  if (!*args.ifac_enabled) return {};
  const auto text = [](const std::optional<std::string>& given, size_t limit) -> std::optional<std::string> {
    if (!given) return std::nullopt;
    auto cut = runtime::truncate_trimmed(*given, limit);
    if (cut.empty()) return std::nullopt;
    return cut;
  };
  runtime::IfacOptions out{.network_name = text(args.ifac_network_name, 128),
                           .passphrase = text(args.ifac_passphrase, 256)};
  if (args.ifac_size && *args.ifac_size >= 1 && *args.ifac_size <= 64) {
    out.size = args.ifac_size;
  } else if (existing) {
    out.size = existing->size;
  }
  return out;
}

std::expected<std::string, AppError> parse_rnode_interface_mode(std::string_view mode) {
  auto canonical = runtime::normalize_interface_mode(mode);
  if (!canonical) return bad("Invalid RNode interface mode");
  return *canonical;
}

std::optional<std::string> public_hub_name(std::string_view host, uint16_t port) {
  std::string h = runtime::lower_ascii(base::trim_white_space(host));
  if (auto scheme = h.find("://"); scheme != std::string::npos) h.erase(0, scheme + 3);
  if (auto slash = h.find('/'); slash != std::string::npos) h.erase(slash);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return std::nullopt;
  for (const auto& hub : runtime::public_hubs())
    if (hub.host == h && hub.port == port) return std::string(hub.label);
  return std::nullopt;
}

}  // namespace corvanta::commands
