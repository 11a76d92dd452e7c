/*
 * Declares the backbone server commands with the records that carry their arguments, and the kind
 * and start task that the listener steps work with. Each record pairs plain members with a kRecord
 * table that ties field names to those members. The update record holds the add record's fields
 * plus the name of the entry to change.
 */
#pragma once
// The backbone listeners of the active identity's configuration, which backbone clients join,
// bound to an address or a device: the TCP server steps with their own subsection and start.
//
//   auto answer = co_await add_backbone_server(ctx, {.listen_ip = "127.0.0.1", .device = "eth0"});
//   // {"queued": true, "iface_name": "Backbone Server"}

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/tcp_servers.hpp"

namespace corvanta::commands {

std::string default_backbone_server_name();  // "Backbone Server"

struct BackboneServerArgs {
  // The same text as default_backbone_server_name() and the update record's default, but a literal
  // of its own: change them together.
  std::string name = "Backbone Server";
  // The IPv4 wildcard, which stands for all local IPv4 addresses.
  std::string listen_ip = "0.0.0.0";
  uint16_t listen_port = 4242;
  std::optional<std::string> device;
  bool prefer_ipv6 = false;
  // The four IFAC members are optional so that "not given" stays distinct from false, empty or 0
  // when they are combined with stored options.
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  // A new member needs an entry here too, as the table is written by hand and does not follow the
  // struct.
  static constexpr auto kRecord = record<BackboneServerArgs>(
      "BackboneServerArgs", defaulted_field("name", &BackboneServerArgs::name),
      defaulted_field("listen_ip", &BackboneServerArgs::listen_ip),
      defaulted_field("listen_port", &BackboneServerArgs::listen_port), field("device", &BackboneServerArgs::device),
      defaulted_field("prefer_ipv6", &BackboneServerArgs::prefer_ipv6),
      field("ifac_enabled", &BackboneServerArgs::ifac_enabled),
      field("ifac_network_name", &BackboneServerArgs::ifac_network_name),
      field("ifac_passphrase", &BackboneServerArgs::ifac_passphrase),
      field("ifac_size", &BackboneServerArgs::ifac_size));
};

struct UpdateBackboneServerArgs {
  // The name the entry has now, while `name` is the one it is built with. A caller who wants to
  // keep the name gives it in both: with `name` left out, the entry is built as "Backbone Server".
  std::string old_name;
  std::string name = "Backbone Server";
  std::string listen_ip = "0.0.0.0";
  uint16_t listen_port = 4242;
  std::optional<std::string> device;
  bool prefer_ipv6 = false;
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
  static constexpr auto kRecord = record<UpdateBackboneServerArgs>(
      "UpdateBackboneServerArgs", field("old_name", &UpdateBackboneServerArgs::old_name),
      defaulted_field("name", &UpdateBackboneServerArgs::name),
      defaulted_field("listen_ip", &UpdateBackboneServerArgs::listen_ip),
      defaulted_field("listen_port", &UpdateBackboneServerArgs::listen_port),
      field("device", &UpdateBackboneServerArgs::device),
      defaulted_field("prefer_ipv6", &UpdateBackboneServerArgs::prefer_ipv6),
      field("ifac_enabled", &UpdateBackboneServerArgs::ifac_enabled),
      field("ifac_network_name", &UpdateBackboneServerArgs::ifac_network_name),
      field("ifac_passphrase", &UpdateBackboneServerArgs::ifac_passphrase),
      field("ifac_size", &UpdateBackboneServerArgs::ifac_size));
};

asio::awaitable<ListenerAnswer> add_backbone_server(CommandContext context, BackboneServerArgs args);
asio::awaitable<ListenerAnswer> update_backbone_server(CommandContext context, UpdateBackboneServerArgs args);
asio::awaitable<ListenerAnswer> remove_backbone_server(CommandContext context, std::string name);

const ListenerKind& backbone_server_kind();
asio::awaitable<void> start_backbone_server_task(StatePtr state, std::filesystem::path dir, BackboneServerSpec spec,
                                                 std::optional<ReplacedListener> replaced);

std::vector<CommandWrapper> backbone_server_commands();

}  // namespace corvanta::commands
