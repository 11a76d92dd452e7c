#include "rns-runtime/shared_instance.hpp"

#include <sys/un.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "rns-interface/ip/local.hpp"
#include "rns-interface/ip/tcp.hpp"

namespace rns::runtime {

namespace {

constexpr std::string_view kServerName = "SharedInstanceServer";
constexpr std::string_view kClientName = "SharedInstanceClient";
constexpr std::string_view kLoopback = "127.0.0.1";

asio::awaitable<bool> connect_loopback(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(kLoopback), port);
  asio::error_code error;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

asio::awaitable<void> register_server(iface::InterfaceHandle handle, const RegistrationContext& ctx) {
  co_await register_interface(std::move(handle), std::nullopt, transport::InterfaceRole::SharedServer, 0,
                              std::nullopt, ctx);
}

asio::awaitable<InstanceMode> attach_as_client(iface::InterfaceHandle handle, const SharedInstanceContext& ctx) {
  co_await register_shared_instance_peer(std::move(handle), ctx.registration, ctx.shutdown, ctx.timers.get());
  co_return InstanceMode::Client;
}

asio::awaitable<InstanceMode> take_local_role(const InstanceSettings& settings, const SharedInstanceContext& ctx) {
  const std::string socket_name = shared_instance_socket_name(settings.instance_name);
  if (probe_local_shared_instance(socket_name)) {
    BASE_LOG(info, kReticulumTarget, "existing shared instance detected on " + socket_display_name(socket_name));
  } else {
    iface::LocalServerConfig config{.socket_path = socket_name,
                                    .name = std::string(kServerName),
                                    .next_interface_id = ctx.next_interface_id,
                                    .inbox = ctx.registration.inbox,
                                    .registry = ctx.registry};
    auto server = iface::start_local_server(ctx.executor, std::move(config));
    if (server) {
      co_await register_server(std::move(*server), ctx.registration);
      co_return InstanceMode::Shared;
    }
  }
  iface::LocalClientConfig config{.socket_path = socket_name,
                                  .name = std::string(kClientName),
                                  .inbox = ctx.registration.inbox,
                                  .id = iface::next_interface_id(*ctx.next_interface_id)};
  auto client = iface::start_local_client(ctx.executor, std::move(config));
  if (!client) co_return InstanceMode::Standalone;
  co_return co_await attach_as_client(std::move(*client), ctx);
}

asio::awaitable<InstanceMode> attach_tcp_client(const InstanceSettings& settings, const SharedInstanceContext& ctx) {
  auto config = iface::new_tcp_client_config(std::string(kClientName), std::string(kLoopback),
                                             settings.shared_instance_port);
  const uint64_t id = iface::next_interface_id(*ctx.next_interface_id);
  auto handle = iface::start_tcp_client(ctx.executor, std::move(config), ctx.registration.inbox, id, ctx.timers.get());
  co_return co_await attach_as_client(std::move(handle), ctx);
}

asio::awaitable<InstanceMode> take_tcp_role(const InstanceSettings& settings, const SharedInstanceContext& ctx) {
  if (co_await probe_shared_instance(settings.shared_instance_port, ctx.timers.get()))
    co_return co_await attach_tcp_client(settings, ctx);
  auto config = iface::new_tcp_server_config(std::string(kServerName), std::string(kLoopback),
                                             settings.shared_instance_port);
  // On loopback every program that shares the instance comes from this one host.
  config.max_peers_per_host = config.max_peers;
  const uint64_t id = iface::next_interface_id(*ctx.next_interface_id);
  auto server = iface::start_tcp_server(ctx.executor, std::move(config), ctx.next_interface_id,
                                        ctx.registration.inbox, ctx.registry, id);
  if (server) {
    co_await register_server(std::move(*server), ctx.registration);
    co_return InstanceMode::Shared;
  }
  if (co_await probe_shared_instance(settings.shared_instance_port, ctx.timers.get()))
    co_return co_await attach_tcp_client(settings, ctx);
  co_return InstanceMode::Standalone;
}

}  // namespace

std::string shared_instance_socket_name(std::string_view instance_name) {
  std::string name(1, '\0');
  name += "rns/";
  name += instance_name;
  return name;
}

asio::awaitable<bool> probe_shared_instance(uint16_t port, base::TimerSource& timers) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (connect_loopback(port) || timers.sleep_for(kSharedInstanceProbeTimeout));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

bool probe_local_shared_instance(std::string_view socket_name) {
  // An abstract name longer than sun_path cannot be reached (asio would throw).
  if (socket_name.size() > sizeof(sockaddr_un::sun_path) - 1) return false;
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  asio::error_code error;
  socket.connect(asio::local::stream_protocol::endpoint(socket_name), error);
  return !error;
}

asio::awaitable<InstanceMode> take_shared_instance_role(const InstanceSettings& settings, SharedInstanceContext ctx) {
  if (!settings.share_instance) co_return InstanceMode::Standalone;
  if (settings.shared_instance_type == SharedInstanceType::Unix) co_return co_await take_local_role(settings, ctx);
  co_return co_await take_tcp_role(settings, ctx);
}

void suppress_client_features(InstanceSettings& settings) {
  const bool any_on = settings.enable_transport || settings.enable_remote_management || settings.respond_to_probes ||
                      settings.discover_interfaces || settings.publish_blackhole ||
                      settings.autoconnect_discovered_interfaces != 0 || !settings.blackhole_sources.empty();
  if (any_on) {
    BASE_LOG(info, kReticulumTarget,
             "shared-instance client mode suppresses local transport, management and discovery features");
  }
  settings.enable_transport = false;
  settings.enable_remote_management = false;
  settings.respond_to_probes = false;
  settings.discover_interfaces = false;
  settings.publish_blackhole = false;
  settings.autoconnect_discovered_interfaces = 0;
  settings.blackhole_sources.clear();
}

}  // namespace rns::runtime
