/*
 * Converts the [reticulum] and [logging] sections into typed instance settings and later merges
 * them into the settings of single interfaces. Reading starts from a default-constructed result;
 * small helpers overwrite fields for the keys that are present, and the first error ends the whole
 * read. Interface values are then filled in layers: the interface's own value first, then the
 * instance default, and for announce rates a built-in number last. The remaining functions put the
 * merged overrides onto a fresh ingress control and provide small conversions for paths, hash
 * lists, keys and names.
 */
#include "rns-runtime/config/instance_settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-runtime/config/interface_factory.hpp"
#include "rns-transport/ingress.hpp"

namespace rns::runtime {
namespace {

constexpr std::string_view kReticulum = "reticulum";
constexpr std::string_view kLogging = "logging";

// Leaves `var` in the enclosing scope for use after the check, so names must differ within one
// block. It expands to two statements and therefore needs braces when used as the body of an if or
// a loop.
#define SETTINGS_TRY(var, expr)                              \
  auto var = (expr);                                         \
  if (!var) return std::unexpected(std::move(var).error())

// The result is a view into the argument and must not outlive its text. Input made only of blanks
// gives an empty view, which callers treat as "no value".
std::string_view trim_ascii_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// Changes only A to Z and does not depend on the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<void, ConfigError> read_bool(const ConfigSection& section, std::string_view section_name,
                                           std::string_view key, bool& field) {
  SETTINGS_TRY(value, get_bool_checked(section, section_name, key));
  // The outer layer holds the error and the inner one the presence of the key, hence two
  // dereferences. A missing key leaves the default in the field.
  if (*value) field = **value;
  return {};
}

std::expected<void, ConfigError> read_port(const ConfigSection& section, std::string_view key, uint16_t& field) {
  SETTINGS_TRY(value, get_u64_checked(section, key));
  if (!*value) return {};
  // Rejected instead of narrowed: 65536 would otherwise turn into port 0.
  if (**value > std::numeric_limits<uint16_t>::max())
    return std::unexpected(invalid_value_error(kReticulum, key, "value is outside u16 range"));
  field = static_cast<uint16_t>(**value);
  return {};
}

std::expected<void, ConfigError> read_f64(const ConfigSection& section, std::string_view key,
                                          std::optional<double>& field) {
  SETTINGS_TRY(value, get_f64_checked(section, key));
  if (*value) field = **value;
  return {};
}

std::expected<void, ConfigError> read_hash_list(const ConfigSection& section, std::string_view key,
                                                std::vector<base::Hash16>& field) {
  // Unlike the scalar helpers, this one replaces the field even when the key is missing, since an
  // absent list parses to an empty one.
  SETTINGS_TRY(hashes, parse_identity_hash_list(key, get_list(section, key)));
  field = std::move(*hashes);
  return {};
}

// Fills `out` step by step, so after an error it is only partly set and must be dropped, as
// read_instance_settings does by returning the error alone. The order of the reads decides which
// error is reported when several keys are bad.
std::expected<void, ConfigError> read_reticulum_section(const ConfigSection& s, std::optional<std::string_view> home,
                                                        InstanceSettings& out) {
  SETTINGS_TRY(share, read_bool(s, kReticulum, "share_instance", out.share_instance));
  if (auto name = get_str(s, "instance_name")) out.instance_name = std::string(*name);
  if (auto type = get_str(s, "shared_instance_type")) {
    // Case and surrounding blanks are ignored, so " TCP " selects Tcp. Any other word raises no
    // error and keeps the default type.
    std::string word = ascii_lowercase(trim_ascii_blanks(*type));
    if (word == "unix") out.shared_instance_type = SharedInstanceType::Unix;
    if (word == "tcp") out.shared_instance_type = SharedInstanceType::Tcp;
  }
  SETTINGS_TRY(port, read_port(s, "shared_instance_port", out.shared_instance_port));
  SETTINGS_TRY(control, read_port(s, "instance_control_port", out.instance_control_port));
  // Each key is paired with the field it fills, so another plain boolean only needs a row here.
  // The pointers refer to `out` and are used only within this function.
  const std::pair<std::string_view, bool*> booleans[] = {
      {"enable_transport", &out.enable_transport},
      {"static_transport_identity", &out.static_transport_identity},
      {"local_hops_delta", &out.local_hops_delta},
      {"respond_to_probes", &out.respond_to_probes},
      {"use_implicit_proof", &out.use_implicit_proof},
      {"panic_on_interface_error", &out.panic_on_interface_error},
      {"link_mtu_discovery", &out.link_mtu_discovery},
      {"enable_remote_management", &out.enable_remote_management},
  };
  for (const auto& [key, field] : booleans) {
    SETTINGS_TRY(read, read_bool(s, kReticulum, key, *field));
  }
  SETTINGS_TRY(bitrate, get_u64_checked(s, "force_shared_instance_bitrate"));
  out.force_shared_instance_bitrate = *bitrate;
  SETTINGS_TRY(target, get_u64_checked(s, "default_ar_target"));
  // Zero counts as not set, so a later merge falls back to its built-in target instead of using a
  // target of 0.
  if (*target && **target != 0) out.default_ar_target = *target;
  SETTINGS_TRY(penalty, get_u64_checked(s, "default_ar_penalty"));
  out.default_ar_penalty = *penalty;
  SETTINGS_TRY(grace, get_u64_checked(s, "default_ar_grace"));
  // Values beyond 32 bits are held at the maximum, as a plain cast would wrap 4294967296 to 0.
  if (*grace)
    out.default_ar_grace = static_cast<uint32_t>(std::min<uint64_t>(**grace, std::numeric_limits<uint32_t>::max()));
  SETTINGS_TRY(ingress, read_ingress_overrides(s));
  out.ingress_defaults = *ingress;
  SETTINGS_TRY(allowed, read_hash_list(s, "remote_management_allowed", out.remote_management_allowed));
  SETTINGS_TRY(rpc_key, read_rpc_key(s));
  out.rpc_key = std::move(*rpc_key);
  if (auto path = get_str(s, "network_identity")) {
    std::string_view trimmed = trim_ascii_blanks(*path);
    // A value of only blanks leaves the identity path unset instead of storing an empty path.
    if (!trimmed.empty()) out.network_identity = expand_home_path(trimmed, home);
  }
  SETTINGS_TRY(discover, read_bool(s, kReticulum, "discover_interfaces", out.discover_interfaces));
  SETTINGS_TRY(autoconnect, read_autoconnect_setting(s));
  if (*autoconnect) out.autoconnect_discovered_interfaces = **autoconnect;
  // Both keys are read, so an error in the second counts even when the first is set.
  SETTINGS_TRY(required, get_u64_checked(s, "required_discovery_value"));
  SETTINGS_TRY(required_old, get_u64_checked(s, "discover_interfaces_required_value"));
  // The newer key wins when both are set. The minimum is taken before the cast, so 300 becomes 255
  // and not 44.
  if (auto value = *required ? *required : *required_old)
    out.required_discovery_value = static_cast<uint8_t>(std::min<uint64_t>(*value, 255));
  SETTINGS_TRY(sources, read_hash_list(s, "interface_discovery_sources", out.interface_discovery_sources));
  SETTINGS_TRY(publish, read_bool(s, kReticulum, "publish_blackhole", out.publish_blackhole));
  SETTINGS_TRY(blackhole, read_hash_list(s, "blackhole_sources", out.blackhole_sources));
  SETTINGS_TRY(minutes, get_f64_checked(s, "blackhole_update_interval"));
  if (*minutes) {
    // An infinite or NaN period could never drive a timer.
    if (!std::isfinite(**minutes))
      return std::unexpected(invalid_value_error(kReticulum, "blackhole_update_interval", "value is not a finite number"));
    // The key is in minutes and the field in seconds, with a floor of two minutes: 0.5 gives 120
    // and 10 gives 600. The finiteness check has to come first, since infinity would pass through
    // std::max unchanged.
    out.blackhole_update_interval = std::max(**minutes, 2.0) * 60.0;
  }
  if (auto configs = get_list(s, "bootstrap_configs")) out.bootstrap_configs = trim_list_items(*configs);
  return {};
}

std::expected<void, ConfigError> read_logging_section(const ConfigSection& s, InstanceSettings& out) {
  // Looks at the raw text first to tell a missing key from one that is no integer; get_i64 returns
  // an empty result that would not show the difference here. Numbers out of range are clamped, so
  // 9 becomes 7 and -1 becomes 0.
  if (get_str(s, "loglevel")) {
    auto level = get_i64(s, "loglevel");
    if (!level) return std::unexpected(invalid_value_error(kLogging, "loglevel", "value is not an integer"));
    out.loglevel = static_cast<int32_t>(std::clamp<int64_t>(*level, 0, 7));
  }
  return read_bool(s, kLogging, "logtimestamps", out.logtimestamps);
}

}  // namespace

// Either section may be missing, in which case its fields keep their defaults; an empty
// configuration is therefore valid. Taking the home directory as a parameter keeps the result
// independent of the process environment.
std::expected<InstanceSettings, ConfigError> read_instance_settings(const ReticulumConfig& config,
                                                                    std::optional<std::string_view> home) {
  InstanceSettings settings;
  if (const ConfigSection* reticulum = get_section(config, kReticulum)) {
    SETTINGS_TRY(read, read_reticulum_section(*reticulum, home, settings));
  }
  if (const ConfigSection* logging = get_section(config, kLogging)) {
    SETTINGS_TRY(read, read_logging_section(*logging, settings));
  }
  return settings;
}

std::expected<InstanceSettings, ConfigError> read_instance_settings(const ReticulumConfig& config) {
  const char* home = std::getenv("HOME");
  // getenv returns null when HOME is unset. That becomes nullopt, and paths starting with "~" are
  // then left as written.
  return read_instance_settings(config, home ? std::optional<std::string_view>(home) : std::nullopt);
}

// Fields whose key is absent stay empty instead of getting a number, because the later merge has
// to see which values were really set.
std::expected<IngressOverrides, ConfigError> read_ingress_overrides(const ConfigSection& s) {
  IngressOverrides out;
  const std::pair<std::string_view, std::optional<double>*> floats[] = {
      {"ic_burst_freq_new", &out.ic_burst_freq_new},   {"ic_burst_freq", &out.ic_burst_freq},
      {"ic_pr_burst_freq_new", &out.ic_pr_burst_freq_new}, {"ic_pr_burst_freq", &out.ic_pr_burst_freq},
      {"ic_new_time", &out.ic_new_time},               {"ic_burst_hold", &out.ic_burst_hold},
      {"ic_burst_penalty", &out.ic_burst_penalty},
  };
  for (const auto& [key, field] : floats) {
    SETTINGS_TRY(read, read_f64(s, key, *field));
  }
  SETTINGS_TRY(held, get_u64_checked(s, "ic_max_held_announces"));
  out.ic_max_held_announces = *held;
  SETTINGS_TRY(release, read_f64(s, "ic_held_release_interval", out.ic_held_release_interval));
  SETTINGS_TRY(egress_freq, read_f64(s, "ec_pr_freq", out.ec_pr_freq));
  SETTINGS_TRY(egress, get_bool_checked(s, kReticulum, "egress_control"));
  out.egress_control = *egress;
  return out;
}

// Returns nullopt when neither key is present, so the caller keeps its default. The newer key must
// be a number; a malformed one is an error and does not fall back to the older key.
std::expected<std::optional<uint64_t>, ConfigError> read_autoconnect_setting(const ConfigSection& s) {
  SETTINGS_TRY(count, get_u64_checked(s, "autoconnect_discovered_interfaces"));
  if (*count) return *count;
  constexpr std::string_view kOldKey = "discover_interfaces_autoconnect";
  if (!s.values.contains(kOldKey)) return std::nullopt;
  // The older key may hold a count or a switch. An error from the number attempt is dropped on
  // purpose so that the boolean reading gets its turn, where true becomes 1 and false 0. Trying
  // the number first keeps a count such as 5 intact.
  if (auto number = get_u64_checked(s, kOldKey); number && *number) return *number;
  if (auto flag = get_bool(s, kOldKey)) return *flag ? 1 : 0;
  return std::unexpected(invalid_value_error(kReticulum, kOldKey, "value is not an integer or boolean"));
}

std::expected<std::optional<RpcKey>, ConfigError> read_rpc_key(const ConfigSection& s) {
  // Presence is checked apart from the text: a key that exists but yields no string must end in an
  // error below, not be taken for an absent key.
  if (!s.values.contains("rpc_key")) return std::nullopt;
  // An empty key would let any local process authenticate; the text itself is a secret and
  // stays out of the error.
  auto text = get_str(s, "rpc_key");
  std::string_view hex = text ? trim_ascii_blanks(*text) : std::string_view{};
  if (text && hex.empty()) return std::unexpected(invalid_value_error(kReticulum, "rpc_key", "value is empty"));
  auto key = text ? base::from_hex(hex) : std::nullopt;
  if (!key) return std::unexpected(invalid_value_error(kReticulum, "rpc_key", "value is not hexadecimal"));
  RpcKey out(*key);
  // Wipes the decoded bytes once the key object has been built, so that this buffer does not leave
  // the secret behind in freed memory.
  base::secure_zero(*key);
  return out;
}

std::string expand_home_path(std::string_view path, std::optional<std::string_view> home) {
  // Only the bare "~" and the "~/" prefix are expanded. Dropping one character keeps the slash, so
  // "~/id" with home "/home/u" gives "/home/u/id", while "~bob/id" stays as it is.
  if (home && (path == "~" || path.starts_with("~/"))) return std::string(*home) + std::string(path.substr(1));
  return std::string(path);
}

// A missing list gives an empty result, but one bad item rejects the whole list, so a typo cannot
// silently shorten it. The order of items and any duplicates are kept.
std::expected<std::vector<base::Hash16>, ConfigError> parse_identity_hash_list(
    std::string_view key, const std::optional<std::vector<std::string_view>>& items) {
  std::vector<base::Hash16> hashes;
  if (!items) return hashes;
  constexpr std::string_view kWrongSize = "identity hash must be 32 hexadecimal characters (16 bytes)";
  for (std::string_view item : *items) {
    std::string_view trimmed = trim_ascii_blanks(item);
    if (trimmed.empty()) return std::unexpected(invalid_value_error(kReticulum, key, kWrongSize));
    auto bytes = base::from_hex(trimmed);
    if (!bytes) return std::unexpected(invalid_value_error(kReticulum, key, "invalid identity hash"));
    // The size is checked on the decoded bytes: 30 valid digits decode to 15 bytes and are
    // refused. The copy below relies on this, as it writes into a fixed array of 16.
    if (bytes->size() != 16) return std::unexpected(invalid_value_error(kReticulum, key, kWrongSize));
    base::Hash16& hash = hashes.emplace_back();
    std::copy(bytes->begin(), bytes->end(), hash.begin());
  }
  return hashes;
}

std::vector<std::string> trim_list_items(const std::vector<std::string_view>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // Copies each trimmed item into its own string, so the result does not depend on the
  // configuration text. Blank items stay as empty strings and the item count is unchanged.
  for (std::string_view item : items) out.emplace_back(trim_ascii_blanks(item));
  return out;
}

void apply_instance_interface_defaults(AnnounceRateSettings& announce_rate, IngressOverrides& ingress,
                                       const InstanceSettings& settings) {
  // Announce-rate defaults apply only on an instance with transport enabled; otherwise unset
  // fields stay empty. With transport on and nothing configured, the result is a target of 3600, a
  // penalty of 0 and a grace of 5.
  if (settings.enable_transport) {
    if (!announce_rate.target) announce_rate.target = settings.default_ar_target.value_or(3600);
    if (!announce_rate.penalty) announce_rate.penalty = settings.default_ar_penalty.value_or(0);
    if (!announce_rate.grace) announce_rate.grace = settings.default_ar_grace.value_or(5);
  }
  const IngressOverrides& instance = settings.ingress_defaults;
  // Fills only empty fields, so an interface's own value always wins, and applying the same
  // settings again changes nothing. If the instance value is empty as well, the field stays empty.
  auto inherit = [](auto& field, const auto& value) {
    if (!field) field = value;
  };
  inherit(ingress.ic_burst_freq_new, instance.ic_burst_freq_new);
  inherit(ingress.ic_burst_freq, instance.ic_burst_freq);
  inherit(ingress.ic_pr_burst_freq_new, instance.ic_pr_burst_freq_new);
  inherit(ingress.ic_pr_burst_freq, instance.ic_pr_burst_freq);
  inherit(ingress.ic_new_time, instance.ic_new_time);
  inherit(ingress.ic_burst_hold, instance.ic_burst_hold);
  inherit(ingress.ic_burst_penalty, instance.ic_burst_penalty);
  inherit(ingress.ic_max_held_announces, instance.ic_max_held_announces);
  inherit(ingress.ic_held_release_interval, instance.ic_held_release_interval);
  inherit(ingress.ec_pr_freq, instance.ec_pr_freq);
  inherit(ingress.ingress_control, instance.ingress_control);
  inherit(ingress.egress_control, instance.egress_control);
}

void apply_instance_interface_defaults(CommonInterfaceSettings& interface, const InstanceSettings& settings) {
  apply_instance_interface_defaults(interface.announce_rate, interface.ingress, settings);
}

void apply_interface_control_overrides(transport::IngressControl& control, uint8_t marker,
                                       const IngressOverrides& overrides, const base::Clock& clock) {
  // Starts from a new control, so whatever the old one held is discarded before the overrides are
  // applied.
  control = transport::new_ingress_control(clock);
  // From marker 2 upwards ingress control is switched off and the early return skips all
  // overrides, even one that asks for ingress control.
  if (marker >= 2) {
    control.ingress_control = false;
    return;
  }
  // An empty override keeps the value that new_ingress_control chose.
  auto set = [](auto& field, const auto& value) {
    if (value) field = *value;
  };
  set(control.ingress_control, overrides.ingress_control);
  set(control.ic_burst_freq_new, overrides.ic_burst_freq_new);
  set(control.ic_burst_freq, overrides.ic_burst_freq);
  set(control.ic_pr_burst_freq_new, overrides.ic_pr_burst_freq_new);
  set(control.ic_pr_burst_freq, overrides.ic_pr_burst_freq);
  set(control.ic_new_time, overrides.ic_new_time);
  set(control.ic_burst_hold, overrides.ic_burst_hold);
  set(control.ic_burst_penalty, overrides.ic_burst_penalty);
  set(control.ic_max_held_announces, overrides.ic_max_held_announces);
  set(control.ic_held_release_interval, overrides.ic_held_release_interval);
  set(control.ec_pr_freq, overrides.ec_pr_freq);
  set(control.egress_control, overrides.egress_control);
}

// The remainder lies in 0 to 5, so the result lies in 2 to 7: byte 0 gives 2, and byte 255 gives
// 5, as 255 % 6 is 3. Passing the byte source in makes the result predictable for a caller that
// supplies fixed bytes.
uint8_t random_local_hops_delta(const std::function<uint8_t()>& random_byte) {
  return static_cast<uint8_t>(random_byte() % 6 + 2);
}

uint8_t random_local_hops_delta() {
  return random_local_hops_delta([] {
    uint8_t byte = 0;
    crypto::random_fill(std::span<uint8_t>(&byte, 1));
    return byte;
  });
}

std::string socket_display_name(std::string_view name) {
  // A leading NUL byte, which on Linux marks an abstract socket name, is shown as a backslash and
  // a zero, because the raw byte would be invisible or cut the text short in output. Only the
  // first byte is treated this way.
  if (name.starts_with('\0')) return "\\0" + std::string(name.substr(1));
  return std::string(name);
}

#undef SETTINGS_TRY

}  // namespace rns::runtime
