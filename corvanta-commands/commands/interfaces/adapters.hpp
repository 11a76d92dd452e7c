#pragma once
// The host's network adapters with their addresses, for choosing the adapters the Local
// Network uses.
//
//   auto listed = co_await api_list_network_interfaces(ctx);
//   // {"interfaces": [{"name": "eth0", "addr_v4": "192.0.2.7", "addr_v6_link_local": "fe80::1", ...}]}

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// One address of an adapter as the system lists it.
struct AdapterAddress {
  std::string name;
  asio::ip::address address;
};

// Every IPv4 and IPv6 address of the host in the system's order; "getifaddrs failed: {}" when
// the list cannot be read.
std::expected<std::vector<AdapterAddress>, std::string> host_adapter_addresses();
// The addresses folded into one object per adapter, ordered by name: the first IPv4 address,
// the first fe80::/10 address without its zone, and whether any address is a loopback one.
nlohmann::json adapter_list_json(std::span<const AdapterAddress> addresses);

asio::awaitable<std::expected<nlohmann::json, AppError>> api_list_network_interfaces(CommandContext context);

std::vector<CommandWrapper> adapter_commands();

}  // namespace corvanta::commands
