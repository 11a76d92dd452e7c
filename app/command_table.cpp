/*
 * Maps a command name to its wrapper and starts it. The names are sorted by length at compile
 * time, so find_command searches just the names as long as the one asked for and returns a
 * position in kCommandNames. Dispatcher uses that position as a slot number: add fills the slot at
 * start-up, and invoke_handler reads it for each call and either runs the wrapper at once or
 * spawns its task on the runtime. No lock guards the slots, so registration has to be finished
 * before calls can arrive from another thread.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/runtime.hpp"

namespace corvanta::app {

namespace {

// A name's place here is its index and so its wrapper slot; inserting one shifts those after it.
// The section counts add up to 171 (4 + 31 + 33 + 30 + 38 + 35), and adding or removing a name has
// to change kCommandCount too.
constexpr std::array<std::string_view, kCommandCount> kTable = {
    // Desktop shell and command frame (4)
    "open_external_url", "request_microphone_permission", "save_image_to_photos", "set_window_decorations",
    // Messaging and contact commands (31)
    "api_contacts", "add_contact", "remove_contact", "check_contact_status", "api_resolve_address", "api_get_peers_snapshot",
    "block_contact", "unblock_contact", "api_blocked_contacts", "get_blackhole", "clear_system_blackholes",
    "purge_unverified_blackholes", "import_contact_card", "api_preview_contact_card", "api_contact_card",
    "get_conversation", "mark_read", "hide_conversation", "delete_conversation", "send_lxmf_with_attachment",
    "cancel_lxmf_message", "api_conversation", "api_file_download", "api_files", "api_lxmf_conversations",
    "api_lxmf_limits", "api_search_messages", "send_lxmf_message", "send_lxmf_propagated", "send_lxmf_reply",
    "send_reaction",
    // Identity and hardware-key commands (33)
    "api_activate_identity", "api_create_identity", "api_delete_identity", "api_export_identity",
    "api_export_identity_backup_base64", "api_export_identity_base64", "api_export_identity_reticulum_base32",
    "api_export_identity_reticulum_base64", "api_identity", "api_import_identity",
    "api_import_identity_base64", "api_list_identities", "api_preview_identity_import_base64",
    "api_set_display_name", "api_update_identity", "hw_activate_and_unlock", "hw_change_pin", "hw_detect",
    "hw_import_existing", "hw_provision_hardware_only", "hw_provision_recoverable", "hw_remove",
    "hw_reset_piv", "hw_restore", "hw_stage_unlock", "hw_unlock", "remove_identity_passcode",
    "restore_seed_identity", "reveal_identity_mnemonic", "set_identity_passcode", "set_identity_status",
    "switch_identity", "unlock_identity",
    // Network and Bluetooth commands (30)
    "api_alerts", "api_announces", "api_hub_interfaces", "api_network_blackhole", "api_path_query",
    "api_propagation", "api_propagation_nodes", "ble_rnode_bridge_ready", "cancel_ble_connect",
    "cancel_ble_rnode_pairing", "disable_ble_peer_interface", "disconnect_ble_peer", "disconnect_ble_rnode",
    "enable_ble_peer_interface", "enable_network_log", "enable_propagation", "get_propagation_status",
    "refresh_propagation_nodes", "request_all_paths", "request_path", "scan_ble_devices",
    "scan_ble_mesh_peers", "set_network_log_level", "set_propagation_hosting", "set_propagation_mode",
    "set_propagation_node", "set_stamp_settings", "submit_ble_rnode_passkey", "sync_propagation",
    "trigger_announce",
    // Interface and settings commands (38)
    "add_backbone_connection", "add_backbone_server", "add_lora_interface", "add_tcp_connection",
    "add_tcp_server", "api_app_settings", "api_ble_available", "api_ble_peer_available",
    "api_ble_peer_status", "api_ble_scan", "api_connection_history", "api_delete_connection_history",
    "api_list_network_interfaces", "api_notification_settings", "api_rnode_presets", "api_serial_ports",
    "disable_auto_interface", "enable_auto_interface", "network_type_changed", "pause_interface",
    "remove_backbone_connection", "remove_backbone_server", "remove_lora_interface", "remove_tcp_connection",
    "remove_tcp_server", "resume_interface", "set_announce_corvanta_usage", "set_auto_announce",
    "set_desktop_notifications", "set_developer_mode", "set_hardware_lock_timeout", "set_peers_sort",
    "set_transport_mode", "update_backbone_connection", "update_backbone_server", "update_lora_interface",
    "update_tcp_connection", "update_tcp_server",
    // System, voice and game commands (35)
    "api_clear_announces", "api_clear_contacts", "api_clear_messages", "api_clear_paths",
    "api_database_stats", "api_factory_reset", "api_identity_reset", "api_reset_database",
    "api_set_foreground", "api_setup_complete", "api_setup_restart", "api_setup_status",
    "api_startup_progress", "api_system_restart", "api_system_shutdown", "api_unread_count", "api_version",
    "delete_game_session", "dismiss_alert", "get_active_games", "get_all_game_sessions",
    "get_available_games", "get_game_session_detail", "mark_game_read", "resend_last_game_action",
    "send_game_action", "voice_answer", "voice_call", "voice_hangup", "voice_reject", "voice_restart_speaker",
    "voice_set_microphone_muted", "voice_start_service", "voice_status", "voice_stop_service",
};

}  // namespace

// A copy of the constexpr table: sort_table needs the names at compile time, while the header only
// declares this array.
const std::array<std::string_view, kCommandCount> kCommandNames = kTable;

namespace {

// The same names ordered by length, then bytes, built at compile time.
struct SortedTable {
  std::array<std::string_view, kCommandCount> names;
  // One byte is enough while the table has at most 255 names, as `first` also stores the count
  // itself. The casts in sort_table would cut off a larger value without an error.
  std::array<uint8_t, kCommandCount> index;  // position in kCommandNames
  // Names of length n are names[first[n]] up to names[first[n + 1]].
  std::array<uint8_t, kLongestCommandName + 2> first;
};

// Length decides first, so "mark_read" (9 bytes) comes before "api_alerts" (10) although 'a' sorts
// before 'm'.
constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

consteval SortedTable sort_table(const std::array<std::string_view, kCommandCount>& names) {
  SortedTable table{};
  std::array<size_t, kCommandCount> order{};
  for (size_t i = 0; i < kCommandCount; ++i) order[i] = i;
  // Sorts positions rather than the names themselves, so that each sorted name can still be traced
  // to its place in the original list.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shorter_or_before(names[a], names[b]); });
  for (size_t i = 0; i < kCommandCount; ++i) {
    table.names[i] = names[order[i]];
    table.index[i] = static_cast<uint8_t>(order[i]);
  }
  // `at` only moves forward and stops at the first name with at least `length` bytes. Five names
  // have nine bytes, so first[9] is 0 and first[10] is 5; the last entry, first[37], is 171 and
  // closes the range of the longest names.
  size_t at = 0;
  for (size_t length = 0; length < table.first.size(); ++length) {
    while (at < kCommandCount && table.names[at].size() < length) ++at;
    table.first[length] = static_cast<uint8_t>(at);
  }
  return table;
}

constexpr SortedTable kSorted = sort_table(kTable);
// Also catches a list with fewer than kCommandCount entries: the unfilled ones are empty names,
// which sort to the front.
static_assert(kSorted.names.front().size() == kShortestCommandName);
static_assert(kSorted.names.back().size() == kLongestCommandName);
// Equal names are neighbours after sorting, so comparing adjacent entries finds every repeat.
static_assert(std::adjacent_find(kSorted.names.begin(), kSorted.names.end()) == kSorted.names.end(),
              "a command name is listed twice");

}  // namespace

// For "mark_read" the range is 0 to 5 (api_files, hw_detect, hw_remove, hw_unlock, mark_read); the
// search stops at 4, and index[4] gives 20, its position in kCommandNames.
std::optional<size_t> find_command(std::string_view name) {
  // Keeps the two reads of `first` below inside the array: a name of 36 bytes reads first[36] and
  // first[37], the last entry.
  if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return std::nullopt;
  const auto* begin = kSorted.names.data() + kSorted.first[name.size()];
  const auto* end = kSorted.names.data() + kSorted.first[name.size() + 1];
  // Same length throughout, so the comparisons are plain byte comparisons.
  const auto* at = std::lower_bound(begin, end, name);
  // lower_bound gives the first name not less than the one asked for, which may be a different
  // name or the end, so the end has to be ruled out before the dereference.
  if (at == end || *at != name) return std::nullopt;
  return kSorted.index[at - kSorted.names.data()];
}

Dispatcher::Dispatcher(base::Runtime& runtime, commands::CommandContext context)
    : runtime_(runtime), context_(std::move(context)) {}

std::expected<void, std::string> Dispatcher::add(commands::CommandWrapper wrapper) {
  auto index = find_command(wrapper.name);
  if (!index) return std::unexpected("command " + wrapper.name + " is not in the command table");
  // A filled slot is never replaced, which is what lets invoke_handler use a raw pointer into it.
  if (wrappers_[*index]) return std::unexpected("command " + wrapper.name + " is registered twice");
  // Only these two run on the event-loop thread; everything else must not hold it up.
  const bool plain = wrapper.name == "open_external_url" || wrapper.name == "save_image_to_photos";
  if (wrapper.plain != plain) {
    return std::unexpected("command " + wrapper.name + (plain ? " must run on the calling thread" : " must run as a task"));
  }
  // Reached only when all three checks have passed, so a refused wrapper leaves its slot as it was
  // and a correct one can still be added later.
  wrappers_[*index] = std::make_shared<const commands::CommandWrapper>(std::move(wrapper));
  return {};
}

bool Dispatcher::invoke_handler(std::string_view name, std::string args, commands::Responder responder) {
  auto index = find_command(name);
  // Null both for a name outside the table and for a slot not filled yet, so the two cases share
  // one rejection.
  const commands::CommandWrapper* wrapper = index ? wrappers_[*index].get() : nullptr;
  if (wrapper == nullptr) {
    commands::reject_text(responder, "Command " + std::string(name) + " not found");
    return false;
  }
  if (wrapper->plain) {
    wrapper->run_now(context_, args, responder);
    // run_now gets the arguments while this function still holds the string, so the wipe has to
    // come after it. On the task path below the string is moved into the task instead.
    commands::wipe_string(args);
    return true;
  }
  // The task owns everything it uses; nothing waits for it or cancels it.
  auto task = wrapper->run_task(context_, std::move(args), std::move(responder));
  // From here the answer comes through the responder alone; the true returned below says that the
  // task was started, not that it succeeded.
  runtime_.spawn(std::move(task), wrapper->name);
  return true;
}

}  // namespace corvanta::app
