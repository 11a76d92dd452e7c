/*
 * Brings an instance up, takes it down and answers queries about its transport. A start goes
 * through the directory layout, the configuration, the identities, the transport, the
 * shared-instance role, the interfaces and finally the services, each step using results of
 * earlier ones, with file work moved to the blocking pool. One registration context, holding the
 * transport's inbox and the interface tables, runs through the later steps, so a failed start or a
 * later stop can find the interfaces that came up. The finished instance carries the handles and
 * channels that stopping and querying need.
 */
#include "rns-runtime/reticulum.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "rns-identity/identity.hpp"
#include "rns-runtime/config/directory.hpp"
#include "rns-runtime/config/file.hpp"
#include "rns-runtime/configured_interfaces.hpp"
#include "rns-runtime/instance_services.hpp"
#include "rns-runtime/rpc/client.hpp"
#include "rns-runtime/rpc/dialect_convert.hpp"
#include "rns-runtime/rpc/handshake.hpp"
#include "rns-runtime/rpc/service.hpp"
#include "rns-runtime/services/blackhole_services.hpp"
#include "rns-runtime/services/management_services.hpp"
#include "rns-runtime/shared_instance.hpp"
#include "rns-transport/local_query.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime {

namespace {

using StartResult = std::expected<ReticulumInstance, ReticulumError>;

ReticulumError config_error(ConfigError error) { return {ReticulumError::Config{std::move(error)}}; }
ReticulumError io_error(base::IoError error) { return {ReticulumError::Io{std::move(error)}}; }

std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir && *tmpdir) ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

// CORVANTA_DESTINATION_BUDGET, a whole number: process tests shrink the budget so that a
// flood reaches it in seconds.
std::optional<size_t> destination_budget_from_environment() {
  const char* text = std::getenv("CORVANTA_DESTINATION_BUDGET");
  if (!text || !*text) return std::nullopt;
  size_t budget = 0;
  const char* end = text + std::strlen(text);
  // from_chars neither skips spaces nor throws. "5000" gives 5000, while "5000x" stops before the
  // end and is refused, as are 0 and a number too large for size_t. A refused value counts as none
  // given.
  const auto [at, error] = std::from_chars(text, end, budget);
  if (error != std::errc() || at != end || budget == 0) return std::nullopt;
  return budget;
}

// The identities read before the transport starts; file work, so it runs on the blocking pool.
struct StartIdentities {
  SharedIdentity transport;
  SharedIdentity per_run;  // null unless transport and a static identity are both off
};

// The transport identity is loaded or created even when a per-run one is made, because the
// transport starts with its hash and the RPC key is derived with it.
StartIdentities load_start_identities(const InstancePaths& paths, const InstanceSettings& settings) {
  StartIdentities out;
  out.transport = std::make_shared<const identity::Identity>(
      load_or_create_identity(paths.storage_dir / "transport_identity", InstanceIdentityFile::Transport));
  if (!settings.enable_transport && !settings.static_transport_identity)
    out.per_run = std::make_shared<const identity::Identity>(identity::identity_generate());
  return out;
}

transport::RunningTransport start_instance_transport(const InstanceEnvironment& env, const InstancePaths& paths,
                                                     const InstanceSettings& settings,
                                                     const identity::Identity& transport_identity,
                                                     const SharedFlag& app_foreground) {
  transport::TransportOptions options;
  options.clock = env.clock;
  options.timers = env.timers;
  // Captures the pool's address, because env is only borrowed for this call while the runner lives
  // on in the transport. The pool must therefore outlive the transport.
  options.blocking_runner = [pool = &env.blocking_pool.get()](std::function<void()> job) {
    asio::post(*pool, std::move(job));
  };
  options.active = app_foreground;
  // Switched on after the shared-instance role is known: a client must not forward.
  options.transport_enabled = false;
  options.static_transport_identity = settings.static_transport_identity;
  options.transport_identity = transport_identity.hash();
  options.local_hops_delta = settings.local_hops_delta ? random_local_hops_delta() : 0;
  options.storage_dir = paths.storage_dir;
  options.destination_budget = destination_budget_from_environment();
  return transport::start_transport(env.executor, std::move(options));
}

ReticulumError interface_error(std::string text);

// A start that fails after interfaces came up leaves none of them behind: their tasks are
// ended and the transport forgets them before it is told to stop.
asio::awaitable<StartResult> fail_with_interfaces_stopped(std::string text, const RegistrationContext& ctx,
                                                          base::Receiver<iface::InterfaceHandle>& accepted) {
  // Comes before the Shutdown command, since the transport has to be running to be told to forget
  // the interfaces.
  co_await stop_registered_interfaces(ctx);
  // Peers still in the channel never entered the tables, so the call above could not reach their
  // drivers. The channel was made with this same capacity, so one pass can take everything it
  // holds.
  std::vector<iface::InterfaceHandle> queued;
  accepted.try_recv_many(queued, iface::kHandleRegistryCapacity);
  for (auto& peer : queued) {
    peer.driver_task.abort();
    // Waits for the driver to be really over; an abort by itself only asks for it.
    co_await peer.driver_task.join();
  }
  transport::TransportCommand shutdown = transport::cmd::Shutdown{};
  co_await ctx.inbox.send(std::move(shutdown));
  ReticulumError error = interface_error(std::move(text));
  co_return std::unexpected(std::move(error));
}

// Built outside the coroutine: g++ 12 frees temporaries of a braced list in a coroutine early.
RegistrationContext new_registration_context(transport::TransportInbox inbox,
                                             std::shared_ptr<const base::Clock> clock) {
  return RegistrationContext{std::move(inbox), std::make_shared<InterfaceTables>(), std::move(clock)};
}

ReticulumError interface_error(std::string text) { return {ReticulumError::Interface{std::move(text)}}; }

}  // namespace

std::string_view instance_mode_name(InstanceMode mode) {
  switch (mode) {
    case InstanceMode::Shared:
      return "Shared";
    case InstanceMode::Client:
      return "Client";
    case InstanceMode::Standalone:
      return "Standalone";
  }
  return "Standalone";
}

std::string ReticulumError::text() const {
  // One overload for each alternative, so an error kind added without its text does not compile.
  struct Visitor {
    std::string operator()(const Config& v) const { return "Config(" + v.error.text() + ")"; }
    std::string operator()(const Io& v) const { return "Io(" + v.error.message() + ")"; }
    std::string operator()(const AlreadyInitialized&) const { return "AlreadyInitialized"; }
    std::string operator()(const Transport& v) const { return "Transport(" + v.text + ")"; }
    std::string operator()(const Interface& v) const { return "Interface(" + v.text + ")"; }
  };
  return std::visit(Visitor{}, kind);
}

// The steps up to the configured interfaces return their failure as an error and none throws it
// onward by design of the results they check. Once interfaces may exist, a failure goes through
// fail_with_interfaces_stopped instead of a plain return.
asio::awaitable<std::expected<ReticulumInstance, ReticulumError>> start_reticulum_instance(
    InstanceEnvironment env, std::optional<std::filesystem::path> config_dir,
    std::optional<std::filesystem::path> local_socket_dir, ShutdownSignal shutdown, SharedFlag app_foreground) {
  base::BlockingPool& pool = env.blocking_pool.get();
  const InstancePaths paths = instance_paths(select_config_dir(config_dir));
  // May hold paths by reference, because both live in the coroutine's frame until the job is done.
  auto create_layout = [&paths] { return create_instance_layout(paths); };
  auto layout = co_await base::run_blocking(pool, std::move(create_layout));
  // Two layers of result: the outer one fails when the job itself did, the inner one carries the
  // verdict of create_instance_layout. Both end as an Io error.
  if (!layout) co_return std::unexpected(io_error(base::IoError::other(layout.error())));
  if (!*layout) co_return std::unexpected(io_error(layout->error()));

  auto config = co_await load_config_for_start(paths.config_file, pool, env.timers.get());
  if (!config) co_return std::unexpected(config_error(std::move(config.error())));
  auto read_settings = read_instance_settings(*config);
  if (!read_settings) co_return std::unexpected(config_error(std::move(read_settings.error())));
  InstanceSettings settings = std::move(*read_settings);

  auto load_identities = [&] { return load_start_identities(paths, settings); };
  auto identities = co_await base::run_blocking(pool, std::move(load_identities));
  if (!identities) {
    co_return std::unexpected(config_error(ConfigError::from_io(base::IoError::other(identities.error()))));
  }
  transport::RunningTransport transport =
      start_instance_transport(env, paths, settings, *identities->transport, app_foreground);
  transport::TransportClient& client = transport.client;
  client.try_set_blackhole_sources(settings.blackhole_sources);
  // Uses the transport identity from the storage directory and not the per-run one, which is new
  // at each start and so could not lead two starts to the same key.
  settings.rpc_key = derive_rpc_key(settings.rpc_key, *identities->transport);
  SharedIdentity instance_identity = identities->per_run ? identities->per_run : identities->transport;

  // Stays null when the configuration names no network identity.
  SharedIdentity network_identity;
  if (settings.network_identity) {
    auto load_network_identity = [path = std::filesystem::path(*settings.network_identity)] {
      return load_or_create_network_identity(path);
    };
    auto loaded = co_await base::run_blocking(pool, std::move(load_network_identity));
    if (!loaded) co_return std::unexpected(config_error(ConfigError::from_io(base::IoError::other(loaded.error()))));
    if (!*loaded) co_return std::unexpected(config_error(std::move(loaded->error())));
    network_identity = std::move(**loaded);
  }

  iface::InterfaceIdCounter next_interface_id = iface::new_interface_id_counter();
  // Numbering starts at 1 at the lowest: a first id of 0 becomes 1, while 40 stays 40.
  next_interface_id->store(std::max<uint64_t>(env.first_interface_id, 1));
  // Listeners put accepted peers into registry. Nothing reads accepted until the registry task
  // starts below, so peers that arrive earlier wait in the channel.
  auto [registry, accepted] = base::channel<iface::InterfaceHandle>(iface::kHandleRegistryCapacity);
  const RegistrationContext registration = new_registration_context(client.inbox(), env.clock);
  const std::filesystem::path socket_dir = local_socket_dir.value_or(temporary_directory());

  const SharedInstanceContext role_context{env.executor, registration, next_interface_id,
                                           registry,     shutdown,     env.timers};
  // The role has to be settled before forwarding is switched on and before configured interfaces
  // start, since a client does neither.
  const InstanceMode mode = co_await take_shared_instance_role(settings, role_context);
  if (mode == InstanceMode::Client) {
    suppress_client_features(settings);
  } else if (settings.enable_transport) {
    // The transport was started with forwarding off, and this is where the start turns it on.
    client.try_set_transport_enabled(true);
    BASE_LOG(info, kReticulumTarget, "transport node mode enabled");
  }

  // A client reads the specs too, since the instance keeps them, although it starts none of them.
  auto specs = read_interface_specs(*config, settings.panic_on_interface_error);
  // Taking the role may already have registered interfaces, so even a mere reading error has to go
  // through the cleanup.
  if (!specs) co_return co_await fail_with_interfaces_stopped(std::move(specs.error()), registration, accepted);
  apply_discovery_mode_rule(*specs, *config);
  auto discovery = new_interface_discovery_state();
  auto create_storage = [&] { create_discovery_storage(*discovery, paths.storage_dir); };
  co_await base::run_blocking(pool, std::move(create_storage));

  if (mode != InstanceMode::Client) {
    const InterfaceStartContext start{env.executor, socket_dir, registration, next_interface_id, registry,
                                      env.timers, app_foreground, &pool};
    auto started = co_await start_configured_interfaces(*specs, *config, settings, *discovery, start);
    if (!started) co_return co_await fail_with_interfaces_stopped(std::move(started.error()), registration, accepted);
  }
  // Spawned only after the last step that can fail, because the cleanup needs accepted to drain
  // waiting peers and the task takes it over for good.
  base::TaskHandle registry_task =
      base::spawn(env.executor, register_child_interfaces(std::move(accepted), registration), "handle registry");

  // Settings and specs are moved out only now, after their last use above; from here on they are
  // read through the instance. Its tables are the very ones the registrations fill, which is how a
  // stop finds the interfaces.
  ReticulumInstance instance{
      .settings = std::move(settings),
      .config_dir = paths.config_dir,
      .interface_specs = std::move(*specs),
      .local_socket_dir = socket_dir,
      .inbox = client.inbox(),
      .next_interface_id = std::move(next_interface_id),
      .registry = std::move(registry),
      .interface_tables = registration.tables,
      .app_foreground = std::move(app_foreground),
      .shutdown = std::move(shutdown),
      .identity = std::move(instance_identity),
      .discovery = std::move(discovery),
      .network_identity = std::move(network_identity),
      .mode = mode,
      .transport_task = transport.task,
      .registry_task = std::move(registry_task),
  };
  // The three installs fill env.services, which start_instance_services receives through env, so
  // they have to come first.
  install_blackhole_services(env.services, {env.executor, env.timers, env.clock});
  install_management_services(env.services, {env.executor, env.timers, env.clock, env.blocking_pool});
  install_rpc_services(env.services, {env.executor, env.timers, env.clock});
  start_instance_services(instance, env, paths.cache_dir);
  co_return instance;
}

// The order matters: the signal goes out first, and the registry is over before the interfaces are
// stopped, because a registry still at work could add a peer behind the sweep. The instance is
// held by reference across the waits, so the caller must keep it alive until this finishes.
asio::awaitable<void> stop_reticulum_instance(const ReticulumInstance& instance) {
  trigger_shutdown(instance.shutdown);
  co_await instance.transport_task.join();
  // Copies of the instance hold registry senders, so the task would wait for peers forever.
  instance.registry_task.abort();
  co_await instance.registry_task.join();
  // The context used at the start is not kept, so an equal one is put together from the instance's
  // inbox and shared tables.
  const RegistrationContext registration{instance.inbox, instance.interface_tables};
  co_await stop_registered_interfaces(registration);
}

// A client first asks the shared instance over the control RPC; other modes, and a client whose
// RPC fails, ask the transport of this process.
asio::awaitable<std::optional<transport::RpcResponse>> query_transport_state(const ReticulumInstance& instance,
                                                                            transport::RpcRequest request,
                                                                            TransportQueryTime time) {
  // Everything needed is copied before the first wait: the caller's instance may move on.
  transport::TransportInbox inbox = instance.inbox;
  std::optional<RpcDictRequest> dict;
  std::optional<RpcKey> key;
  const RpcEndpoint where = rpc_endpoint_of(instance.settings);
  if (instance.mode == InstanceMode::Client && instance.settings.rpc_key) {
    // The request is only read here, so it is still whole for the local query below. A clock set
    // before the epoch would give a negative time, which is raised to 0.
    dict = to_dict_request(request, std::max(0.0, time.clock->now_timestamp()));
    if (dict) key.emplace(*instance.settings.rpc_key);
  }
  // Without a dictionary form of the request, or without a key, no RPC is tried and the local
  // transport answers.
  if (dict && key) {
    auto asked = ask_shared_instance(where, key->bytes(), std::move(*dict), time.clock, RpcStepTimer{time.timers});
    auto answer = co_await std::move(asked);
    // An answer from the shared instance is final and is not merged with local state.
    if (answer) co_return std::move(*answer);
    BASE_LOG(debug, kRpcClientTarget, "shared instance control RPC failed; falling back to local actor",
             {"error", answer.error().message()});
  }
  co_return co_await transport::query_local_transport(std::move(inbox), std::move(request), time.clock, *time.timers);
}

}  // namespace rns::runtime
