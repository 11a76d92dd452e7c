#include "corvanta-commands/commands/interfaces/adapters.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace corvanta::commands {
namespace {

bool adapters_is_link_local(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

// The address text without a zone, whatever scope id the system attached.
std::string adapters_v6_text(const asio::ip::address_v6& address) {
  return asio::ip::address_v6(address.to_bytes()).to_string();
}

}  // namespace

std::expected<std::vector<AdapterAddress>, std::string> host_adapter_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::string("getifaddrs failed: ") + std::strerror(errno));
  std::vector<AdapterAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      out.push_back({entry->ifa_name, asio::ip::address_v4(ntohl(in->sin_addr.s_addr))});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      out.push_back({entry->ifa_name, asio::ip::address_v6(bytes)});
    }
  }
  freeifaddrs(list);
  return out;
}

nlohmann::json adapter_list_json(std::span<const AdapterAddress> addresses) {
  std::map<std::string, nlohmann::json> adapters;  // byte order of the names
  for (const auto& [name, address] : addresses) {
    auto [it, added] = adapters.try_emplace(name);
    auto& adapter = it->second;
    if (added) {
      adapter = {{"name", name},
                 {"addr_v4", nullptr},
                 {"addr_v6_link_local", nullptr},
                 {"is_up", false},
                 {"is_loopback", address.is_loopback()}};
    } else if (address.is_loopback()) {
      adapter["is_loopback"] = true;
    }
    if (address.is_v4() && adapter["addr_v4"].is_null()) adapter["addr_v4"] = address.to_v4().to_string();
    if (address.is_v6() && adapters_is_link_local(address.to_v6()) && adapter["addr_v6_link_local"].is_null())
      adapter["addr_v6_link_local"] = adapters_v6_text(address.to_v6());
    adapter["is_up"] = true;
  }
  nlohmann::json list = nlohmann::json::array();
  for (auto& [name, adapter] : adapters) list.push_back(std::move(adapter));
  return nlohmann::json{{"interfaces", std::move(list)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_list_network_interfaces(CommandContext) {
  auto addresses = host_adapter_addresses();
  if (!addresses) co_return std::unexpected(app_error_internal(addresses.error()));
  co_return adapter_list_json(*addresses);
}

std::vector<CommandWrapper> adapter_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_list_network_interfaces", api_list_network_interfaces));
  return out;
}

}  // namespace corvanta::commands
