#pragma once
// What carries the Bluetooth Peer mesh across restarts, in the settings table: the enable
// request ("ble_peer_enabled", "ble_peer_expires_at") and the peers whose links ended last
// ("ble_recent_disconnects_v2", with its address-only companion "ble_recent_disconnects"),
// which seed the next start. The blocking forms take a pool and run on the calling thread.
//
//   auto request = read_ble_peer_request(pool);        // enabled only for exactly "1"
//   record_recent_disconnect_blocking(pool, "AA:..", hash, now);
//   auto seeds = collect_ble_peer_seeds(pool);          // at most 50, newest first

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::db {
class DbPool;
}
namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kBleLogTarget = "corvanta_commands::ble";
inline constexpr size_t kRecentDisconnectLimit = 50;

// Exactly 32 hexadecimal digits (either case) that are not all zero.
bool is_valid_identity_hex(std::string_view text);

struct BleRecentDisconnect {
  std::string address;
  std::string identity_hash;  // 32 lower-case hexadecimal digits, or empty
  uint64_t disconnected_at = 0;
  bool operator==(const BleRecentDisconnect&) const = default;
};

// The record with its address trimmed and its hash trimmed, lower-cased and blanked when not
// valid; nothing when the address trims to empty.
std::optional<BleRecentDisconnect> normalize_ble_recent_disconnect(BleRecentDisconnect record);

// The records of a stored list, in order. A text that is no array gives none; an element that
// lacks a key or has a value of the wrong type is skipped alone, so that one bad record does
// not cost the others.
std::vector<BleRecentDisconnect> decode_recent_disconnects(std::string_view text);
// Compact JSON with the keys in the order address, identity_hash, disconnected_at.
std::string encode_recent_disconnects(const std::vector<BleRecentDisconnect>& records);

// The list after a disconnect: the new record in front, older records of that address or (when
// known) that identity dropped, every record normalised, at most kRecentDisconnectLimit.
// An address that trims to empty leaves the list normalised only.
std::vector<BleRecentDisconnect> updated_recent_disconnects(const std::vector<BleRecentDisconnect>& old,
                                                            std::string_view address,
                                                            const std::optional<std::string>& identity_hash,
                                                            uint64_t disconnected_at);

// The seed addresses of a start: the stored records' addresses in order, then the legacy
// list's texts that are neither empty, nor identity hashes, nor already there; at most 50.
std::vector<std::string> ble_peer_seeds(std::string_view records_text, std::string_view legacy_text);

// ---- blocking database steps ----

struct BlePeerRequest {
  bool enabled = false;     // "ble_peer_enabled" is exactly "1"
  uint64_t expires_at = 0;  // 0: no end, or an unreadable value
};

// A stored expiry: digits with one optional leading "+", else 0.
uint64_t parse_ble_peer_expiry(const std::optional<std::string>& text);
BlePeerRequest read_ble_peer_request(db::DbPool& pool);
// "1" and the expiry; write errors are ignored.
void write_ble_peer_enabled(db::DbPool& pool, uint64_t expires_at);
// "0" and "0"; write errors are ignored.
void write_ble_peer_disabled(db::DbPool& pool);
// Whether the request in force is the one that ends at `expires_at`.
bool ble_peer_expiry_matches(db::DbPool& pool, uint64_t expires_at);
void record_recent_disconnect_blocking(db::DbPool& pool, std::string_view address,
                                       const std::optional<std::string>& identity_hash, uint64_t disconnected_at);
std::vector<std::string> collect_ble_peer_seeds(db::DbPool& pool);

// ---- the same on the blocking pool ----

// The disabled-state write, awaited.
asio::awaitable<void> persist_ble_peer_disabled(std::shared_ptr<runtime::RuntimeState> state);
// The disabled-state write in a task of its own, not awaited.
void spawn_persist_ble_peer_disabled(const std::shared_ptr<runtime::RuntimeState>& state);
// Records a disconnect of `address` at `disconnected_at`.
asio::awaitable<void> record_ble_recent_disconnect(std::shared_ptr<runtime::RuntimeState> state, std::string address,
                                                   std::optional<std::string> identity_hash, uint64_t disconnected_at);

// Whole seconds of the state's wall clock since the epoch; 0 before it.
uint64_t wall_seconds(const runtime::RuntimeState& state);

}  // namespace corvanta::commands
