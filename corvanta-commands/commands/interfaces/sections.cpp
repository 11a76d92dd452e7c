/*
 * Reads interface entries, whose values are texts, into typed specs. A lookup picks the entry by
 * name from one group or from all of them, and a reader for its type then builds the spec. The
 * readers rest on a few field helpers that treat a missing key, a non-text value and an unparsable
 * text alike, as no value. Each reader then decides whether that rejects the entry or selects a
 * default. Nothing here keeps state; the lookups that take a directory read the configuration anew
 * on each call.
 */
#include "corvanta-commands/commands/interfaces/sections.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/interfaces/validation.hpp"
#include "corvanta-runtime/rns_config/interface_mode.hpp"
#include "corvanta-runtime/rns_config/store.hpp"

namespace corvanta::commands {
namespace {

// This order decides which entry wins when several groups hold the same name and no hint settles
// it.
constexpr std::array<std::string_view, 6> kGroups = {"rnode",      "auto",           "tcp_client",
                                                     "tcp_server", "backbone_client", "backbone_server"};

// The pointer refers to the text inside the entry, so it is valid only while the entry lives
// unchanged. The object check comes first because find is meaningful for objects alone.
const std::string* text_field(const nlohmann::json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Treats an empty text as absent, which lets callers go on to an alternative key.
std::optional<std::string> non_empty_text(const nlohmann::json& entry, std::string_view key) {
  const auto* text = text_field(entry, key);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<double> float_field(const nlohmann::json& entry, std::string_view key) {
  const auto* text = text_field(entry, key);
  if (!text || text->empty()) return std::nullopt;
  double value = 0;
  const auto* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, value);
  // The whole text must be consumed: "1.5" gives 1.5, while "1.5 " and "1.5dB" give nothing
  // instead of a partial number.
  if (ec != std::errc{} || at != end) return std::nullopt;
  return value;
}

std::optional<uint16_t> port_field(const nlohmann::json& entry, std::string_view key) {
  const auto value = json_string_field_u64(entry, key);
  // Checked before the narrowing cast, so "70000" is refused rather than wrapped to 4464. Port 0
  // passes.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

template <typename T>
T small_unsigned(const nlohmann::json& entry, std::string_view key, T fallback) {
  const auto value = json_string_field_u64(entry, key);
  // The range is tested before the cast: for uint8_t, "300" gives the fallback and not 44.
  return value && *value <= std::numeric_limits<T>::max() ? static_cast<T>(*value) : fallback;
}

// Reads a signed power, with 17 standing in for a missing, malformed or out-of-range text. "-5"
// gives -5, while "--5" and "5 " give 17.
int8_t tx_power_field(const nlohmann::json& entry) {
  const auto* text = text_field(entry, "txpower");
  if (!text) return 17;
  std::string_view digits = *text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 17;
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Leaving the loop early keeps long digit strings from overflowing int. The bound is 128 and
    // not 127 because the sign is applied later: "-128" is valid, while "128" gets past this line
    // and is turned into 17 by the final range check.
    if (value > 128) return 17;
  }
  value = negative ? -value : value;
  return value >= -128 && value <= 127 ? static_cast<int8_t>(value) : int8_t{17};
}

}  // namespace

const std::string& spec_name(const InterfaceSpec& spec) {
  // The explicit return type keeps the visitor from copying the name. The reference returned is
  // valid as long as the spec is.
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, spec);
}

std::optional<uint64_t> json_string_field_u64(const nlohmann::json& entry, std::string_view key) {
  const auto* text = text_field(entry, key);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars does not accept a leading "+", so it is removed by hand. Just one is removed; the
  // digit check then refuses "++5", as well as signs, spaces and fractions.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t value = 0;
  auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With digits guaranteed, what can still fail is the range: "18446744073709551616", one above
  // the 64-bit maximum, gives nothing.
  if (ec != std::errc{} || at != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Everything outside the three accepted words counts as false, including a missing field and "on".
bool json_flag_field(const nlohmann::json& entry, std::string_view key) {
  const auto* text = text_field(entry, key);
  if (!text) return false;
  const auto v = runtime::lower_ascii(base::trim_white_space(*text));
  return v == "1" || v == "yes" || v == "true";
}

std::optional<std::vector<std::string>> json_string_list_field(const nlohmann::json& entry, std::string_view key) {
  const auto* text = text_field(entry, key);
  if (!text) return std::nullopt;
  std::vector<std::string> items;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    // When no comma is left, comma is npos and substr takes the whole remainder, so the last item
    // is handled before the loop ends. " a,, b " gives "a", an empty piece that is dropped, and
    // "b".
    const auto item = base::trim_white_space(rest.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.empty()) return std::nullopt;
  return items;
}

std::optional<nlohmann::json> find_interface_in_group(const nlohmann::json& interfaces, std::string_view group,
                                                      std::string_view name) {
  if (!interfaces.is_object()) return std::nullopt;
  const auto list = interfaces.find(group);
  if (list == interfaces.end() || !list->is_array()) return std::nullopt;
  for (const auto& entry : *list) {
    const auto* entry_name = text_field(entry, "name");
    // Returns a copy, so the result outlives the summary it came from; the overload below depends
    // on this, as it searches a temporary. The match is case-sensitive, and the first of several
    // equal names wins.
    if (entry_name && *entry_name == name) return entry;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> find_interface_in_group(const std::filesystem::path& dir, std::string_view group,
                                                      std::string_view name) {
  return find_interface_in_group(runtime::config_interfaces_json(dir), group, name);
}

std::optional<std::pair<std::string, nlohmann::json>> find_interface_any_group(const std::filesystem::path& dir,
                                                                               std::optional<std::string_view> hint,
                                                                               std::string_view name) {
  return find_interface_any_group(runtime::config_interfaces_json(dir), hint, name);
}

// Builds a search order that contains each group once, then returns the first hit. The hint sets a
// preference, not a filter: a name found in another group is still returned.
std::optional<std::pair<std::string, nlohmann::json>> find_interface_any_group(const nlohmann::json& interfaces,
                                                                               std::optional<std::string_view> hint,
                                                                               std::string_view name) {
  std::vector<std::string_view> order;
  // A missing or unknown hint leaves the order empty, so the loop below fills it with kGroups as
  // it stands.
  if (hint) {
    if (*hint == "tcp") order = {"tcp_client", "backbone_client"};
    else if (*hint == "host") order = {"tcp_server", "backbone_server"};
    else if (*hint == "lora" || *hint == "rnode") order = {"rnode"};
    else if (*hint == "auto" || *hint == "local") order = {"auto"};
    else if (std::find(kGroups.begin(), kGroups.end(), *hint) != kGroups.end()) order = {*hint};
  }
  // Appends the groups not yet listed. The hint "host" gives tcp_server, backbone_server, rnode,
  // auto, tcp_client, backbone_client.
  for (auto group : kGroups)
    if (std::find(order.begin(), order.end(), group) == order.end()) order.push_back(group);
  for (auto group : order)
    if (auto entry = find_interface_in_group(interfaces, group, name))
      return std::pair<std::string, nlohmann::json>(std::string(group), std::move(*entry));
  return std::nullopt;
}

std::string interface_mode_of_entry(const nlohmann::json& entry) {
  const auto* text = text_field(entry, "mode");
  // The second key is consulted only when "mode" is missing or not a text. An empty "mode" still
  // takes precedence and yields "full".
  if (!text) text = text_field(entry, "interface_mode");
  if (!text) return "full";
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return "full";
  if (auto canonical = runtime::normalize_interface_mode(trimmed)) return *canonical;
  // A mode that cannot be normalized is passed on trimmed instead of being replaced, so callers
  // may receive a text outside the canonical set.
  return std::string(trimmed);
}

// Accepts two spellings for each text option. The first one wins unless it is missing or empty, so
// an empty network_name falls through to networkname.
runtime::IfacOptions ifac_settings_from_entry(const nlohmann::json& entry) {
  runtime::IfacOptions out;
  out.network_name = non_empty_text(entry, "network_name");
  if (!out.network_name) out.network_name = non_empty_text(entry, "networkname");
  out.passphrase = non_empty_text(entry, "passphrase");
  if (!out.passphrase) out.passphrase = non_empty_text(entry, "pass_phrase");
  out.size = json_string_field_u64(entry, "ifac_size");
  return out;
}

// Name and port must be present, though an empty text satisfies that check. Bad radio numbers do
// not reject the entry: they fall back to the same values as the defaults of LoraSpec, while
// unreadable limits and coordinates stay unset.
std::optional<LoraSpec> lora_interface_from_entry(const nlohmann::json& entry) {
  const auto* name = text_field(entry, "name");
  const auto* port = text_field(entry, "port");
  if (!name || !port) return std::nullopt;
  LoraSpec out{.name = *name, .port = *port, .mode = interface_mode_of_entry(entry)};
  out.frequency = json_string_field_u64(entry, "frequency").value_or(915000000);
  out.bandwidth = json_string_field_u64(entry, "bandwidth").value_or(250000);
  out.spreading_factor = small_unsigned<uint8_t>(entry, "spreadingfactor", 9);
  out.coding_rate = small_unsigned<uint8_t>(entry, "codingrate", 5);
  out.tx_power = tx_power_field(entry);
  out.airtime_limit_short = float_field(entry, "airtime_limit_short");
  out.airtime_limit_long = float_field(entry, "airtime_limit_long");
  out.discoverable = json_flag_field(entry, "discoverable");
  out.latitude = float_field(entry, "latitude");
  out.longitude = float_field(entry, "longitude");
  out.discovery_name = non_empty_text(entry, "discovery_name");
  return out;
}

// A client cannot do without its target, so an unparsable port or one above 65535 rejects the
// entire entry.
std::optional<TcpClientSpec> tcp_client_from_entry(const nlohmann::json& entry) {
  const auto* name = text_field(entry, "name");
  const auto* host = text_field(entry, "target_host");
  const auto port = port_field(entry, "target_port");
  if (!name || !host || !port) return std::nullopt;
  return TcpClientSpec{*name, *host, *port, ifac_settings_from_entry(entry)};
}

// Unlike the client, a server needs just a name. A missing address gets the default and a missing
// or bad port becomes 4242, but an address present as an empty text is kept as it is.
std::optional<TcpServerSpec> tcp_server_from_entry(const nlohmann::json& entry) {
  const auto* name = text_field(entry, "name");
  if (!name) return std::nullopt;
  const auto* listen = text_field(entry, "listen_ip");
  return TcpServerSpec{*name, listen ? *listen : default_listen_ip(), port_field(entry, "listen_port").value_or(4242),
                       ifac_settings_from_entry(entry)};
}

std::optional<BackboneClientSpec> backbone_client_from_entry(const nlohmann::json& entry) {
  const auto* name = text_field(entry, "name");
  const auto* host = text_field(entry, "target_host");
  const auto port = port_field(entry, "target_port");
  if (!name || !host || !port) return std::nullopt;
  // The timeout and retry count stay unset when absent or unparsable, which keeps "not configured"
  // distinct from a configured 0.
  return BackboneClientSpec{.name = *name,
                            .host = *host,
                            .port = *port,
                            .prefer_ipv6 = json_flag_field(entry, "prefer_ipv6"),
                            .connect_timeout = json_string_field_u64(entry, "connect_timeout"),
                            .max_reconnect_tries = json_string_field_u64(entry, "max_reconnect_tries"),
                            .i2p_tunneled = json_flag_field(entry, "i2p_tunneled"),
                            .ifac = ifac_settings_from_entry(entry)};
}

std::optional<BackboneServerSpec> backbone_server_from_entry(const nlohmann::json& entry) {
  const auto* name = text_field(entry, "name");
  if (!name) return std::nullopt;
  const auto* listen = text_field(entry, "listen_on");
  // listen_on has priority over listen_ip, even when its text is empty.
  if (!listen) listen = text_field(entry, "listen_ip");
  const auto* device = text_field(entry, "device");
  return BackboneServerSpec{.name = *name,
                            .listen_ip = listen ? *listen : default_listen_ip(),
                            .port = port_field(entry, "listen_port").value_or(4242),
                            .prefer_ipv6 = json_flag_field(entry, "prefer_ipv6"),
                            .device = device ? std::optional<std::string>(*device) : std::nullopt,
                            .ifac = ifac_settings_from_entry(entry)};
}

std::optional<std::string> section_public_hub_name(const nlohmann::json& entry) {
  const auto* host = text_field(entry, "target_host");
  const auto port = port_field(entry, "target_port");
  // Stricter than tcp_client_from_entry, which accepts an empty host: here an empty host ends the
  // lookup before public_hub_name is asked.
  if (!host || host->empty() || !port) return std::nullopt;
  return public_hub_name(*host, *port);
}

}  // namespace corvanta::commands
