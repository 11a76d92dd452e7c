#include "corvanta-commands/commands/ble/peer_settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/sync/task.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

constexpr std::string_view kBlePeerEnabledKey = "ble_peer_enabled";
constexpr std::string_view kBlePeerExpiresKey = "ble_peer_expires_at";
constexpr std::string_view kRecentDisconnectsKey = "ble_recent_disconnects_v2";
constexpr std::string_view kRecentAddressesKey = "ble_recent_disconnects";

bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower_ascii_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string normalized_identity(std::string_view text) {
  std::string hash = lower_ascii_text(base::trim_white_space(text));
  return is_valid_identity_hex(hash) ? hash : std::string();
}

std::optional<BleRecentDisconnect> recent_disconnect_of(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto address = element.find("address");
  const auto hash = element.find("identity_hash");
  const auto at = element.find("disconnected_at");
  if (address == element.end() || hash == element.end() || at == element.end()) return std::nullopt;
  if (!address->is_string() || !hash->is_string() || !at->is_number_unsigned()) return std::nullopt;
  return BleRecentDisconnect{address->get<std::string>(), hash->get<std::string>(), at->get<uint64_t>()};
}

// Stored texts are read with the same nesting limit as command arguments: a deeply nested value
// would otherwise cost seconds and a deep stack.
nlohmann::json parse_stored_json(std::string_view text) { return parse_arguments(text).value_or(nlohmann::json()); }

}  // namespace

bool is_valid_identity_hex(std::string_view text) {
  if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_hex_char)) return false;
  return std::any_of(text.begin(), text.end(), [](char c) { return c != '0'; });
}

std::optional<BleRecentDisconnect> normalize_ble_recent_disconnect(BleRecentDisconnect record) {
  record.address = std::string(base::trim_white_space(record.address));
  if (record.address.empty()) return std::nullopt;
  record.identity_hash = normalized_identity(record.identity_hash);
  return record;
}

std::vector<BleRecentDisconnect> decode_recent_disconnects(std::string_view text) {
  std::vector<BleRecentDisconnect> out;
  const auto value = parse_stored_json(text);
  if (!value.is_array()) return out;
  for (const auto& element : value)
    if (auto record = recent_disconnect_of(element)) out.push_back(std::move(*record));
  return out;
}

std::string encode_recent_disconnects(const std::vector<BleRecentDisconnect>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) {
    out.push_back({{"address", record.address},
                   {"identity_hash", record.identity_hash},
                   {"disconnected_at", record.disconnected_at}});
  }
  return out.dump();
}

std::vector<BleRecentDisconnect> updated_recent_disconnects(const std::vector<BleRecentDisconnect>& old,
                                                            std::string_view address,
                                                            const std::optional<std::string>& identity_hash,
                                                            uint64_t disconnected_at) {
  const std::string trimmed(base::trim_white_space(address));
  const std::string hash = identity_hash ? normalized_identity(*identity_hash) : std::string();
  std::vector<BleRecentDisconnect> out;
  if (!trimmed.empty()) out.push_back({trimmed, hash, disconnected_at});
  for (const auto& stored : old) {
    if (out.size() >= kRecentDisconnectLimit) break;
    auto record = normalize_ble_recent_disconnect(stored);
    if (!record) continue;
    if (!trimmed.empty() && record->address == trimmed) continue;
    if (!hash.empty() && record->identity_hash == hash) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

std::vector<std::string> ble_peer_seeds(std::string_view records_text, std::string_view legacy_text) {
  std::vector<std::string> seeds;
  const auto add = [&seeds](std::string address) {
    if (address.empty() || std::find(seeds.begin(), seeds.end(), address) != seeds.end()) return;
    seeds.push_back(std::move(address));
  };
  for (auto& stored : decode_recent_disconnects(records_text)) {
    if (seeds.size() >= kRecentDisconnectLimit) return seeds;
    if (auto record = normalize_ble_recent_disconnect(std::move(stored))) add(std::move(record->address));
  }
  const auto legacy = parse_stored_json(legacy_text);
  if (!legacy.is_array()) return seeds;
  for (const auto& element : legacy) {
    if (seeds.size() >= kRecentDisconnectLimit) break;
    if (!element.is_string()) continue;
    std::string text(base::trim_white_space(element.template get_ref<const std::string&>()));
    if (!is_valid_identity_hex(text)) add(std::move(text));
  }
  return seeds;
}

uint64_t parse_ble_peer_expiry(const std::optional<std::string>& text) {
  if (!text) return 0;
  return runtime::parse_setting_unsigned(*text, std::numeric_limits<uint64_t>::max()).value_or(0);
}

BlePeerRequest read_ble_peer_request(db::DbPool& pool) {
  return {.enabled = db::get_setting(pool, kBlePeerEnabledKey).value_or("") == "1",
          .expires_at = parse_ble_peer_expiry(db::get_setting(pool, kBlePeerExpiresKey))};
}

void write_ble_peer_enabled(db::DbPool& pool, uint64_t expires_at) {
  (void)db::set_setting(pool, kBlePeerEnabledKey, "1");
  (void)db::set_setting(pool, kBlePeerExpiresKey, std::to_string(expires_at));
}

void write_ble_peer_disabled(db::DbPool& pool) {
  (void)db::set_setting(pool, kBlePeerEnabledKey, "0");
  (void)db::set_setting(pool, kBlePeerExpiresKey, "0");
}

bool ble_peer_expiry_matches(db::DbPool& pool, uint64_t expires_at) {
  const auto request = read_ble_peer_request(pool);
  return request.enabled && request.expires_at == expires_at;
}

void record_recent_disconnect_blocking(db::DbPool& pool, std::string_view address,
                                       const std::optional<std::string>& identity_hash, uint64_t disconnected_at) {
  const auto old = decode_recent_disconnects(db::get_setting(pool, kRecentDisconnectsKey).value_or(""));
  const auto records = updated_recent_disconnects(old, address, identity_hash, disconnected_at);
  nlohmann::json addresses = nlohmann::json::array();
  for (const auto& record : records) addresses.push_back(record.address);
  (void)db::set_setting(pool, kRecentDisconnectsKey, encode_recent_disconnects(records));
  (void)db::set_setting(pool, kRecentAddressesKey, addresses.dump());
}

std::vector<std::string> collect_ble_peer_seeds(db::DbPool& pool) {
  return ble_peer_seeds(db::get_setting(pool, kRecentDisconnectsKey).value_or(""),
                        db::get_setting(pool, kRecentAddressesKey).value_or(""));
}

asio::awaitable<void> persist_ble_peer_disabled(std::shared_ptr<runtime::RuntimeState> state) {
  auto work = [db = state->db] { write_ble_peer_disabled(*db); };
  (void)co_await db::run_db_task(state->blocking, std::move(work));
}

void spawn_persist_ble_peer_disabled(const std::shared_ptr<runtime::RuntimeState>& state) {
  base::spawn(state->executor, persist_ble_peer_disabled(state), "persist_ble_peer_disabled");
}

asio::awaitable<void> record_ble_recent_disconnect(std::shared_ptr<runtime::RuntimeState> state, std::string address,
                                                   std::optional<std::string> identity_hash, uint64_t disconnected_at) {
  auto work = [db = state->db, address = std::move(address), identity_hash = std::move(identity_hash),
               disconnected_at] { record_recent_disconnect_blocking(*db, address, identity_hash, disconnected_at); };
  (void)co_await db::run_db_task(state->blocking, std::move(work));
}

uint64_t wall_seconds(const runtime::RuntimeState& state) {
  const double now = state.clock->now_timestamp();
  if (!(now > 0)) return 0;
  if (now >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::floor(now));
}

}  // namespace corvanta::commands
