#pragma once
// The outgoing TCP connections of the active identity's configuration: add, update and remove
// while the node runs, through the interface change pipeline, with the guard against a second
// public hub in transport mode and the connection history.
//
//   auto answer = co_await add_tcp_connection(ctx, {.host = "10.0.0.5", .port = 4242});
//   // {"queued": true, "iface_name": "10.0.0.5:4242"}; "node_operation_status" follows

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/validation.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kHostAndPortRequired = "Host and port required";

struct TcpConnectionArgs {
  std::string host;
  int64_t port = 0;
  std::string name = "TCP";
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  static constexpr auto kRecord = record<TcpConnectionArgs>(
      "TcpConnectionArgs", field("host", &TcpConnectionArgs::host), field("port", &TcpConnectionArgs::port),
      defaulted_field("name", &TcpConnectionArgs::name), field("ifac_enabled", &TcpConnectionArgs::ifac_enabled),
      field("ifac_network_name", &TcpConnectionArgs::ifac_network_name),
      field("ifac_passphrase", &TcpConnectionArgs::ifac_passphrase),
      field("ifac_size", &TcpConnectionArgs::ifac_size));
};

struct UpdateTcpConnectionArgs {
  std::string old_name;
  std::string host;
  int64_t port = 0;
  std::string name = "TCP";
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  static constexpr auto kRecord = record<UpdateTcpConnectionArgs>(
      "UpdateTcpConnectionArgs", field("old_name", &UpdateTcpConnectionArgs::old_name),
      field("host", &UpdateTcpConnectionArgs::host), field("port", &UpdateTcpConnectionArgs::port),
      defaulted_field("name", &UpdateTcpConnectionArgs::name),
      field("ifac_enabled", &UpdateTcpConnectionArgs::ifac_enabled),
      field("ifac_network_name", &UpdateTcpConnectionArgs::ifac_network_name),
      field("ifac_passphrase", &UpdateTcpConnectionArgs::ifac_passphrase),
      field("ifac_size", &UpdateTcpConnectionArgs::ifac_size));
};

using InterfaceAnswer = std::expected<nlohmann::json, AppError>;

asio::awaitable<InterfaceAnswer> add_tcp_connection(CommandContext context, TcpConnectionArgs args);
asio::awaitable<InterfaceAnswer> update_tcp_connection(CommandContext context, UpdateTcpConnectionArgs args);
asio::awaitable<InterfaceAnswer> remove_tcp_connection(CommandContext context, std::string name);

// The TCP connection commands, remove_lora_interface, set_transport_mode and network_type_changed,
// the LoRa commands, the serial port listing, the RNode preset catalogue, the TCP and backbone
// servers, the backbone connections and the connection history.
std::vector<CommandWrapper> interface_commands();

}  // namespace corvanta::commands
