#pragma once
// The outgoing backbone connections of the active identity's configuration: add, update and
// remove while the node runs, through the interface change pipeline, with their own default
// name ("Backbone to {host}:{port}") and connection options. A connection that asks for I2P is
// never started in the clear.
//
//   auto answer = co_await add_backbone_connection(ctx, {.host = "10.0.0.5", .port = 4242});
//   // {"queued": true, "iface_name": "Backbone to 10.0.0.5:4242"}

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/tcp_servers.hpp"

namespace corvanta::commands {

struct BackboneConnectionArgs {
  std::string host;
  int64_t port = 0;
  std::string name = "Backbone";
  bool prefer_ipv6 = false;
  std::optional<uint64_t> connect_timeout;
  std::optional<uint64_t> max_reconnect_tries;
  bool i2p_tunneled = false;
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  static constexpr auto kRecord = record<BackboneConnectionArgs>(
      "BackboneConnectionArgs", field("host", &BackboneConnectionArgs::host),
      field("port", &BackboneConnectionArgs::port), defaulted_field("name", &BackboneConnectionArgs::name),
      defaulted_field("prefer_ipv6", &BackboneConnectionArgs::prefer_ipv6),
      field("connect_timeout", &BackboneConnectionArgs::connect_timeout),
      field("max_reconnect_tries", &BackboneConnectionArgs::max_reconnect_tries),
      defaulted_field("i2p_tunneled", &BackboneConnectionArgs::i2p_tunneled),
      field("ifac_enabled", &BackboneConnectionArgs::ifac_enabled),
      field("ifac_network_name", &BackboneConnectionArgs::ifac_network_name),
      field("ifac_passphrase", &BackboneConnectionArgs::ifac_passphrase),
      field("ifac_size", &BackboneConnectionArgs::ifac_size));
};

struct UpdateBackboneConnectionArgs {
  std::string old_name;
  std::string host;
  int64_t port = 0;
  std::string name = "Backbone";
  bool prefer_ipv6 = false;
  std::optional<uint64_t> connect_timeout;
  std::optional<uint64_t> max_reconnect_tries;
  bool i2p_tunneled = false;
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  static constexpr auto kRecord = record<UpdateBackboneConnectionArgs>(
      "UpdateBackboneConnectionArgs", field("old_name", &UpdateBackboneConnectionArgs::old_name),
      field("host", &UpdateBackboneConnectionArgs::host), field("port", &UpdateBackboneConnectionArgs::port),
      defaulted_field("name", &UpdateBackboneConnectionArgs::name),
      defaulted_field("prefer_ipv6", &UpdateBackboneConnectionArgs::prefer_ipv6),
      field("connect_timeout", &UpdateBackboneConnectionArgs::connect_timeout),
      field("max_reconnect_tries", &UpdateBackboneConnectionArgs::max_reconnect_tries),
      defaulted_field("i2p_tunneled", &UpdateBackboneConnectionArgs::i2p_tunneled),
      field("ifac_enabled", &UpdateBackboneConnectionArgs::ifac_enabled),
      field("ifac_network_name", &UpdateBackboneConnectionArgs::ifac_network_name),
      field("ifac_passphrase", &UpdateBackboneConnectionArgs::ifac_passphrase),
      field("ifac_size", &UpdateBackboneConnectionArgs::ifac_size));
};

// "Backbone to {host}:{port}" for an empty name or exactly "Backbone"; any other name unchanged.
std::string backbone_connection_name(const std::string& name, const std::string& host, uint16_t port);

asio::awaitable<ListenerAnswer> add_backbone_connection(CommandContext context, BackboneConnectionArgs args);
asio::awaitable<ListenerAnswer> update_backbone_connection(CommandContext context,
                                                           UpdateBackboneConnectionArgs args);
asio::awaitable<ListenerAnswer> remove_backbone_connection(CommandContext context, std::string name);

// An add's background task: stops a live interface of the name, connects and reports
// "Connected", or "Config saved, connect failed" with the section kept.
asio::awaitable<void> start_backbone_connection_task(StatePtr state, std::filesystem::path dir,
                                                     BackboneClientSpec spec);

std::vector<CommandWrapper> backbone_connection_commands();

}  // namespace corvanta::commands
