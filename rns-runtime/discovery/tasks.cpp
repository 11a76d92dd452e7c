/*
 * Starts up to three background tasks for an instance, waits for its shutdown signal, then aborts
 * and joins them. Discovered interfaces flow one way: the transport hands announces to the
 * receiver, which passes records through a channel to auto-connect. The announcer depends on
 * neither of those, only on the registered interfaces. Flags in the shared discovery state let the
 * receiver and the announcer start once, even when another run uses the same state.
 */
#include "rns-runtime/discovery/tasks.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "rns-runtime/discovery/announcer.hpp"
#include "rns-runtime/discovery/auto_connect.hpp"
#include "rns-transport/discovery/format.hpp"
#include "rns-transport/discovery/receiver.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime {
namespace {

// True for the one caller that turns the flag on.
bool claim(Locked<bool>& started) {
  // Reading the old flag and setting it happen under one lock, so two callers cannot both see
  // false. Nothing here clears the flag again.
  return started.with([](bool& flag) { return !std::exchange(flag, true); });
}

// Both references must stay valid across the suspension below; the caller awaits this coroutine
// directly and holds the two objects in its own frame.
asio::awaitable<base::TaskHandle> start_receiver(const ReticulumInstance& instance, const InstanceEnvironment& env,
                                                 std::shared_ptr<const transport::discovery::StampProvider> stamps,
                                                 std::filesystem::path store,
                                                 std::optional<base::Sender<DiscoveredInterface>> sink) {
  transport::discovery::DiscoveryReceiverConfig config;
  // An empty source list leaves allowed_sources at its default instead of assigning an empty list.
  if (!instance.settings.interface_discovery_sources.empty())
    config.allowed_sources = instance.settings.interface_discovery_sources;
  config.stamp_provider = std::move(stamps);
  config.store_dir = std::move(store);
  config.network_identity = instance.network_identity;
  config.sink = std::move(sink);
  config.required_value = instance.settings.required_discovery_value;
  config.clock = env.clock;
  // The call gives back the running task and the sending end for announces, which then goes to the
  // transport as its handler.
  auto [task, announces] = transport::discovery::run_discovery_receiver(env.executor, std::move(config));
  // The transport holds the only sender from here on; the receiver ends when it lets go.
  const transport::TransportClient client(instance.inbox);
  std::string aspect(transport::discovery::kDiscoveryAspect);
  co_await client.register_announce_handler(std::move(aspect), std::move(announces));
  co_return task;
}

// Gives nothing when no interface is registered or when the announcer was already claimed.
std::optional<base::TaskHandle> start_announcer(const ReticulumInstance& instance, const InstanceEnvironment& env,
                                                std::shared_ptr<const DiscoveryStamper> stamper) {
  auto registrations = instance.discovery->registrations.get();
  // The empty test comes first, so a run without registrations does not use up the claim.
  if (registrations.empty() || !claim(instance.discovery->announcer_started)) return std::nullopt;
  // The timers are passed as a plain pointer and must outlive the task.
  DiscoveryAnnouncerContext context{.inbox = instance.inbox,
                                    .shutdown = instance.shutdown,
                                    .identity = instance.identity,
                                    .network_identity = instance.network_identity,
                                    .stamper = std::move(stamper),
                                    .timers = &env.timers.get(),
                                    .clock = env.clock};
  return base::spawn(env.executor, run_discovery_announcer(std::move(context), std::move(registrations)),
                     "discovery announcer");
}

// Connecting and deregistering are built from the same registration context, so both work on the
// same inbox and interface tables.
base::TaskHandle start_autoconnect(const ReticulumInstance& instance, const InstanceEnvironment& env,
                                   base::Receiver<DiscoveredInterface> discovered) {
  const RegistrationContext registration{instance.inbox, instance.interface_tables, env.clock};
  const InterfaceBuildContext build{.io = env.executor,
                                    .local_socket_dir = instance.local_socket_dir,
                                    .inbox = instance.inbox,
                                    .next_interface_id = instance.next_interface_id,
                                    .registry = instance.registry,
                                    .timers = env.timers};
  AutoConnectContext context;
  context.io = env.executor;
  context.shutdown = instance.shutdown;
  context.discovery = instance.discovery;
  // The settings are copied into a shared constant object, so the task does not refer back to the
  // caller's instance.
  context.settings = std::make_shared<const InstanceSettings>(instance.settings);
  context.connect = backbone_connector(build, registration);
  context.deregister = registration_deregistrar(registration);
  context.address_policy.own_listening_ports = own_listening_ports(instance.interface_specs, instance.settings);
  context.pool = &env.blocking_pool.get();
  context.timers = &env.timers.get();
  context.clock = env.clock;
  return base::spawn(env.executor, run_discovered_interface_autoconnect(std::move(context), std::move(discovered)),
                     "discovered interface auto-connect");
}

}  // namespace

// Instance and environment are taken by value: the coroutine frame owns them through the wait for
// shutdown, while the helpers borrow them.
asio::awaitable<void> run_interface_discovery(ReticulumInstance instance, InstanceEnvironment env,
                                              std::shared_ptr<const transport::discovery::StampProvider> stamps) {
  auto stamper = std::make_shared<DiscoveryStamper>(stamps, env.blocking_pool.get());
  // The stamper is published even when no task is started below.
  instance.discovery->stamp_generator.set(stamper);

  std::vector<base::TaskHandle> tasks;
  bool receiver = false;
  bool autoconnect = false;
  // The receiver and auto-connect, which only learns of interfaces through it.
  if (instance.settings.discover_interfaces && claim(instance.discovery->receiver_started)) {
    std::shared_ptr<const std::filesystem::path> store = instance.discovery->storage_dir.get();
    if (!store) {
      BASE_LOG(warn, kReticulumTarget, "interface discovery not started: no discovery storage directory");
    } else {
      // With auto-connect set to 0 the sink stays empty and no channel is made.
      std::optional<base::Sender<DiscoveredInterface>> sink;
      if (instance.settings.autoconnect_discovered_interfaces != 0) {
        auto [tx, rx] = base::channel<DiscoveredInterface>(transport::discovery::kSinkChannelCapacity);
        sink = std::move(tx);
        // Auto-connect gets its receiving end before the receiver exists, so its task is already
        // spawned when the first record can be sent.
        tasks.push_back(start_autoconnect(instance, env, std::move(rx)));
        autoconnect = true;
      }
      base::TaskHandle receiver_task = co_await start_receiver(instance, env, stamps, *store, std::move(sink));
      tasks.push_back(std::move(receiver_task));
      receiver = true;
    }
  }
  // The announcer is tried whether or not discover_interfaces is set.
  auto announcer = start_announcer(instance, env, stamper);
  const bool announcer_started = announcer.has_value();
  if (announcer) tasks.push_back(std::move(*announcer));
  if (!tasks.empty()) {
    BASE_LOG(info, kReticulumTarget, "interface discovery tasks started",
             {"receiver", receiver}, {"announcer", announcer_started}, {"autoconnect", autoconnect});
  }

  // The wait also happens when no task was started, so the coroutine ends only after shutdown.
  co_await instance.shutdown.wait();
  // Tasks are stopped one after another in the order they were started, each joined before the
  // next is aborted.
  for (const base::TaskHandle& task : tasks) {
    // None has work to finish; the receiver would otherwise wait for the transport to let go.
    task.abort();
    co_await task.join();
  }
}

}  // namespace rns::runtime
