/*
 * Builds the text of one interface subsection from typed arguments, and separately checks those
 * arguments. The two halves are not linked: the section builders write values as given, so a
 * caller has to run the matching validator first, or a line break in a value would start a new
 * line in the file. The IP kinds share ip_section for their opening lines, then add optional lines
 * and finish with the access code. Unset options leave no line at all, with the LoRa mode as the
 * exception, since it falls back to a default. Keys written here need to agree with the key lists
 * in the header, or an update could carry an old line over beside the new one.
 */
#include "corvanta-runtime/rns_config/sections.hpp"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <string>

#include "base/text/utf8.hpp"
#include "corvanta-runtime/rns_config/interface_mode.hpp"
#include "corvanta-runtime/rns_config/store.hpp"

namespace corvanta::runtime {
namespace {

// The leading newline keeps a section apart from text it is appended to. The name is trimmed here
// because interface_name_valid judges the trimmed form too.
void subsection_header(std::string& out, std::string_view name) {
  out += "\n  [[";
  out += trim_config_text(name);
  out += "]]\n";
}

void key_line(std::string& out, std::string_view key, std::string_view value) {
  out += "    ";
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

// Takes unsigned values only: a negative number would wrap, -5 becoming 18446744073709551611, so
// signed values are converted to text by the caller.
void key_line(std::string& out, std::string_view key, uint64_t value) { key_line(out, key, std::to_string(value)); }

// The header and the lines every IP kind starts with: type, address, port, enabled.
std::string ip_section(std::string_view name, std::string_view type, std::string_view address_key,
                       std::string_view address, std::string_view port_key, uint16_t port) {
  std::string out;
  subsection_header(out, name);
  key_line(out, "type", type);
  key_line(out, address_key, address);
  key_line(out, port_key, port);
  key_line(out, "enabled", "true");
  return out;
}

bool given_text(const std::optional<std::string>& text) { return text && !text->empty(); }

bool optional_value_valid(const std::optional<std::string>& text) { return !text || value_text_valid(*text); }

template <typename T>
std::string shortest_number(T value) {
  // 64 characters exceed the longest shortest-form float or double. to_chars adds no terminating
  // NUL, so the length comes from the returned end pointer.
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, done.ptr);
}

}  // namespace

bool interface_name_valid(std::string_view name) {
  const auto trimmed = trim_config_text(name);
  // UTF-8 is verified before the loop because the GLib stepping functions trust the lead byte and
  // could run past the end on malformed text.
  if (trimmed.empty() || !base::is_valid_utf8(trimmed)) return false;
  for (const char* at = trimmed.data(); at < trimmed.data() + trimmed.size(); at = g_utf8_next_char(at)) {
    // Whole code points are tested, not bytes: U+00DF is stored as C3 9F, and a byte test would
    // wrongly reject it for the 9F.
    const gunichar c = g_utf8_get_char(at);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '#' || c == '=' || c == '[' || c == ']') return false;
  }
  return true;
}

// The explicit length 4 keeps the leading NUL in the search set; without it the set would end at
// once and be empty, accepting any value. Empty text passes, so callers that need content test for
// that themselves.
bool value_text_valid(std::string_view value) { return value.find_first_of(std::string_view("\0\n\r#", 4)) == std::string_view::npos; }

bool ifac_options_valid(const IfacOptions& options) {
  return optional_value_valid(options.network_name) && optional_value_valid(options.passphrase) &&
         (!options.size || (*options.size >= 1 && *options.size <= 64));
}

// An empty name or passphrase counts as not given, while a size is written whenever it is set. The
// range of the size is checked in ifac_options_valid, not here.
void ifac_config_lines(std::string& out, const IfacOptions& options) {
  if (given_text(options.network_name)) key_line(out, "network_name", *options.network_name);
  if (given_text(options.passphrase)) key_line(out, "passphrase", *options.passphrase);
  if (options.size) key_line(out, "ifac_size", *options.size);
}

std::string tcp_client_lines(std::string_view name, std::string_view host, uint16_t port, const IfacOptions& ifac) {
  std::string out = ip_section(name, "TCPClientInterface", "target_host", host, "target_port", port);
  ifac_config_lines(out, ifac);
  return out;
}

std::string tcp_server_lines(std::string_view name, std::string_view listen_ip, uint16_t port,
                             const IfacOptions& ifac) {
  std::string out = ip_section(name, "TCPServerInterface", "listen_ip", listen_ip, "listen_port", port);
  ifac_config_lines(out, ifac);
  return out;
}

bool backbone_connection_args_valid(const BackboneConnectionArgs& args) {
  // The host needs its own emptiness test because value_text_valid accepts an empty string.
  return interface_name_valid(args.name) && !args.host.empty() && value_text_valid(args.host) &&
         ifac_options_valid(args.ifac);
}

std::string backbone_client_lines(const BackboneConnectionArgs& args) {
  std::string out = ip_section(args.name, "BackboneInterface", "target_host", args.host, "target_port", args.port);
  // A false flag writes no line, whereas a set number is written even when it is 0.
  if (args.prefer_ipv6) key_line(out, "prefer_ipv6", "true");
  if (args.connect_timeout) key_line(out, "connect_timeout", *args.connect_timeout);
  if (args.max_reconnect_tries) key_line(out, "max_reconnect_tries", *args.max_reconnect_tries);
  if (args.i2p_tunneled) key_line(out, "i2p_tunneled", "true");
  ifac_config_lines(out, args.ifac);
  return out;
}

std::string backbone_server_lines(std::string_view name, std::string_view listen_on, uint16_t port, bool prefer_ipv6,
                                  const std::optional<std::string>& device, const IfacOptions& ifac) {
  // Shares its type text with the client form; the listen_on and listen_port keys in place of
  // target_host and target_port tell the two apart.
  std::string out = ip_section(name, "BackboneInterface", "listen_on", listen_on, "listen_port", port);
  if (prefer_ipv6) key_line(out, "prefer_ipv6", "true");
  if (device) key_line(out, "device", *device);
  ifac_config_lines(out, ifac);
  return out;
}

bool auto_interface_args_valid(const std::optional<std::vector<std::string>>& devices) {
  if (!devices) return true;
  // A comma is refused because auto_interface_lines joins the names with commas: a single device
  // "a,b" would look like two. An empty list passes and later produces no line.
  for (const auto& device : *devices)
    if (device.empty() || !value_text_valid(device) || device.find(',') != std::string::npos) return false;
  return true;
}

std::string auto_interface_lines(const AutoInterfaceArgs& args) {
  const auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
      if (!out.empty()) out += ',';
      out += name;
    }
    return out;
  };
  std::string out;
  subsection_header(out, args.name);
  key_line(out, "type", "AutoInterface");
  key_line(out, "enabled", "true");
  if (args.group_id) key_line(out, "group_id", *args.group_id);
  if (args.discovery_scope) key_line(out, "discovery_scope", *args.discovery_scope);
  if (args.discovery_port) key_line(out, "discovery_port", *args.discovery_port);
  if (args.data_port) key_line(out, "data_port", *args.data_port);
  if (args.multicast_address_type) key_line(out, "multicast_address_type", *args.multicast_address_type);
  // An empty list is treated like an absent one, which avoids a key with nothing after the equals
  // sign.
  if (args.devices && !args.devices->empty()) key_line(out, "devices", joined(*args.devices));
  if (args.ignored_devices && !args.ignored_devices->empty()) key_line(out, "ignored_devices", joined(*args.ignored_devices));
  if (args.configured_bitrate) key_line(out, "configured_bitrate", *args.configured_bitrate);
  return out;
}

bool lora_interface_args_valid(const LoraSettings& s) {
  if (!interface_name_valid(s.name) || s.port.empty() || !value_text_valid(s.port)) return false;
  if (!optional_value_valid(s.mode) || !optional_value_valid(s.region) || !optional_value_valid(s.preset) ||
      !optional_value_valid(s.discovery_name))
    return false;
  // Coordinates of an unpublished radio are not examined, as lora_interface_section leaves them
  // out in that case. When published, the limits themselves, such as latitude 90 or longitude
  // -180, are accepted.
  if (!s.publish_to_map) return true;
  if (!s.latitude || !s.longitude || !std::isfinite(*s.latitude) || !std::isfinite(*s.longitude)) return false;
  return *s.latitude >= -90 && *s.latitude <= 90 && *s.longitude >= -180 && *s.longitude <= 180;
}

std::string lora_interface_section(const LoraSettings& s) {
  // "GW" is written as "gateway" and an absent mode as "full"; an unrecognised text is kept,
  // trimmed, instead of being replaced. The fallback is copied into a string because the trimmed
  // view may refer to a temporary that ends with this statement.
  std::string mode = normalize_interface_mode(s.mode)
                         .value_or(std::string(trim_config_text(s.mode.value_or(std::string()))));
  std::string out;
  subsection_header(out, s.name);
  key_line(out, "type", "RNodeInterface");
  key_line(out, "port", s.port);
  key_line(out, "mode", mode);
  key_line(out, "frequency", s.frequency);
  key_line(out, "bandwidth", s.bandwidth);
  key_line(out, "spreadingfactor", s.spreading_factor);
  key_line(out, "codingrate", s.coding_rate);
  // Power is signed, so it goes through std::to_string and keeps its minus sign.
  key_line(out, "txpower", std::to_string(s.tx_power));
  key_line(out, "enabled", "true");
  if (s.airtime_limit_short) key_line(out, "airtime_limit_short", config_number(*s.airtime_limit_short));
  if (s.airtime_limit_long) key_line(out, "airtime_limit_long", config_number(*s.airtime_limit_long));
  // Both coordinates are tested again so that neither is dereferenced when empty; if one is
  // missing, the whole discovery group is left out.
  if (s.publish_to_map && s.latitude && s.longitude) {
    key_line(out, "discoverable", "yes");
    key_line(out, "latitude", config_number(*s.latitude));
    key_line(out, "longitude", config_number(*s.longitude));
    if (given_text(s.discovery_name)) key_line(out, "discovery_name", *s.discovery_name);
  }
  // Placed outside the discovery group, so region and preset are recorded for unpublished radios
  // too.
  if (s.region) key_line(out, "corvanta_region", *s.region);
  if (s.preset) key_line(out, "corvanta_preset", *s.preset);
  return out;
}

std::string config_number(double value) { return shortest_number(value); }
// The float overload must not widen to double: 0.1f would then print as 0.10000000149011612
// instead of 0.1. A limit of 33.0f prints as 33.
std::string config_number(float value) { return shortest_number(value); }

}  // namespace corvanta::runtime
