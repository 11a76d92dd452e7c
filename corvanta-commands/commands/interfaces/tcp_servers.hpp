#pragma once
// The TCP listeners of the active identity's configuration, which other nodes join: add,
// update and remove while the node runs, through the interface change pipeline. The backbone
// listeners take the same steps through the listener functions below.
//
//   auto answer = co_await add_tcp_server(ctx, {.listen_ip = "127.0.0.1", .listen_port = 4242});
//   // {"queued": true, "iface_name": "TCP Server"}; "node_operation_status" follows

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/interfaces/sections.hpp"
#include "corvanta-commands/commands/interfaces/validation.hpp"

namespace corvanta::commands {

struct TcpServerArgs {
  std::string name = "TCP Server";
  std::string listen_ip = "0.0.0.0";
  uint16_t listen_port = 4242;
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  static constexpr auto kRecord = record<TcpServerArgs>(
      "TcpServerArgs", defaulted_field("name", &TcpServerArgs::name),
      defaulted_field("listen_ip", &TcpServerArgs::listen_ip),
      defaulted_field("listen_port", &TcpServerArgs::listen_port),
      field("ifac_enabled", &TcpServerArgs::ifac_enabled),
      field("ifac_network_name", &TcpServerArgs::ifac_network_name),
      field("ifac_passphrase", &TcpServerArgs::ifac_passphrase), field("ifac_size", &TcpServerArgs::ifac_size));
};

struct UpdateTcpServerArgs {
  std::string old_name;
  std::string name = "TCP Server";
  std::string listen_ip = "0.0.0.0";
  uint16_t listen_port = 4242;
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  static constexpr auto kRecord = record<UpdateTcpServerArgs>(
      "UpdateTcpServerArgs", field("old_name", &UpdateTcpServerArgs::old_name),
      defaulted_field("name", &UpdateTcpServerArgs::name),
      defaulted_field("listen_ip", &UpdateTcpServerArgs::listen_ip),
      defaulted_field("listen_port", &UpdateTcpServerArgs::listen_port),
      field("ifac_enabled", &UpdateTcpServerArgs::ifac_enabled),
      field("ifac_network_name", &UpdateTcpServerArgs::ifac_network_name),
      field("ifac_passphrase", &UpdateTcpServerArgs::ifac_passphrase),
      field("ifac_size", &UpdateTcpServerArgs::ifac_size));
};

using ListenerAnswer = std::expected<nlohmann::json, AppError>;

// The access-code fields of any TCP or backbone argument record.
template <typename Args>
IfacArgs ifac_args_of(const Args& args) {
  return {args.ifac_enabled, args.ifac_network_name, args.ifac_passphrase, args.ifac_size};
}

asio::awaitable<ListenerAnswer> add_tcp_server(CommandContext context, TcpServerArgs args);
asio::awaitable<ListenerAnswer> update_tcp_server(CommandContext context, UpdateTcpServerArgs args);
asio::awaitable<ListenerAnswer> remove_tcp_server(CommandContext context, std::string name);

// What sets one kind of listener apart: its operation texts, its type and summary group, the
// refusal of an unreadable entry, the words of its network events and the keys it manages.
struct ListenerKind {
  std::string_view add_operation;     // "add_server"
  std::string_view update_operation;  // "update_server"
  std::string_view remove_operation;  // "remove_server"
  std::string_view type;              // "TCPServerInterface"
  std::string_view group;             // "tcp_server"
  std::string_view invalid_config;    // "Invalid TCP server config"
  std::string_view label;             // "TCP server", as in "TCP server listening on {}:{}"
  std::span<const std::string_view> listener_keys;
  std::function<std::optional<InterfaceSpec>(const nlohmann::json&)> from_entry;
};
const ListenerKind& tcp_server_kind();

// A listener as a command would write it: its spec, its subsection and whether both pass the
// checks (a name, an address and texts the file holds and gives back unchanged).
struct ListenerEdit {
  InterfaceSpec spec;
  std::string section;
  bool writable = false;
};
// Builds the edit from the arguments, with the stored access code as the fallback of an update.
using ListenerBuilder = std::function<ListenerEdit(const std::optional<runtime::IfacOptions>& stored)>;

// Whether a listener's name, address, device and access code may be written.
bool listener_writable(const std::string& section, const std::string& name, const std::string& type,
                       std::string_view address_key, const std::string& address, uint16_t port,
                       const std::optional<std::string>& device, const runtime::IfacOptions& ifac);

asio::awaitable<ListenerAnswer> add_listener(StatePtr state, const ListenerKind& kind, ListenerBuilder build);
asio::awaitable<ListenerAnswer> update_listener(StatePtr state, const ListenerKind& kind, std::string old_name,
                                                std::string new_name, ListenerBuilder build);
asio::awaitable<ListenerAnswer> remove_listener(StatePtr state, const ListenerKind& kind, std::string name);

// The subsection an add replaced, to put back when the new listener cannot start.
struct ReplacedListener {
  std::string section;
  std::optional<InterfaceSpec> spec;  // nothing when it was paused or unreadable
};

// An add's background task: stops a live interface of the name, starts the listener and
// reports "Started"; a listener that cannot start is taken out of the file again (the one it
// replaced put back and started) and reported as "Failed to start".
asio::awaitable<void> start_listener_task(StatePtr state, const ListenerKind& kind, std::filesystem::path dir,
                                          InterfaceSpec spec, std::optional<ReplacedListener> replaced,
                                          InterfaceStarter start = {});
asio::awaitable<void> start_tcp_server_task(StatePtr state, std::filesystem::path dir, TcpServerSpec spec,
                                            std::optional<ReplacedListener> replaced);
// A remove's background task: deregisters the first live interface of the name and reports
// "Connection removed."; no network event.
asio::awaitable<void> remove_listener_task(StatePtr state, std::string operation, std::string name,
                                           std::filesystem::path dir);

std::vector<CommandWrapper> tcp_server_commands();

}  // namespace corvanta::commands
