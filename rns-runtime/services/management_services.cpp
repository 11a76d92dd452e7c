#include "rns-runtime/services/management_services.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link-service/probe.hpp"
#include "rns-link-service/remote_management/remote_management.hpp"
#include "rns-runtime/config/directory.hpp"
#include "rns-runtime/destination_registration.hpp"
#include "rns-runtime/instance_identities.hpp"

namespace rns::runtime {

namespace {

using link_service::hex_of;
using link_service::kProbeDestinationName;
using link_service::kProbeEventCapacity;
using link_service::kRemoteManagementDestinationName;
using link_service::LinkManager;
using link_service::ProbeResponder;
using link_service::RemoteManagementContext;

// What the service takes from the instance.
struct RmStart {
  std::filesystem::path identity_path;
  std::vector<base::Hash16> allowed;
  transport::TransportInbox inbox;
};

asio::awaitable<void> rm_run_service(RmStart start, ManagementServiceEnvironment env) {
  auto load = [path = start.identity_path] {
    return load_or_create_identity(path, InstanceIdentityFile::RemoteManagement);
  };
  auto loaded = co_await base::run_blocking(env.blocking_pool.get(), std::move(load));
  if (!loaded) {
    BASE_LOG(warn, kReticulumTarget, "failed to start remote management: " + loaded.error());
    co_return;
  }
  const identity::Identity& identity = *loaded;
  if (start.allowed.empty()) {
    BASE_LOG(warn, kReticulumTarget,
             "remote management enabled with an empty allow-list; all remote management requests will be denied");
  }
  auto signing_key = identity::clone_signing_key(identity);
  if (!signing_key) {
    BASE_LOG(warn, kReticulumTarget,
             "failed to start remote management: No signing key available for remote management");
    co_return;
  }
  const std::string name(kRemoteManagementDestinationName);
  const base::Hash16 dest = identity::destination_hash(name, identity.hash());
  auto events = register_destination_with_transport(start.inbox, dest, name);
  LinkManager manager =
      LinkManager::create(start.inbox, std::move(events), identity, name, std::move(signing_key), env.clock);
  BASE_LOG(info, kReticulumTarget, "remote management destination registered", {"dest", hex_of(dest)});
  auto context = std::make_shared<const RemoteManagementContext>(
      RemoteManagementContext{.identified_links = manager.link_identities,
                              .allowed = std::move(start.allowed),
                              .inbox = start.inbox,
                              .timers = env.timers});
  manager.deferred_responder = link_service::management_responder(std::move(context), env.executor);
  BASE_LOG(info, kReticulumTarget, "remote management started", {"dest", hex_of(dest)});
  co_await link_service::run_link_manager(std::move(manager), env.timers.get());
}

asio::awaitable<void> probe_start_and_run(std::filesystem::path identity_path, transport::TransportInbox inbox,
                                          ProbeServiceEnvironment env) {
  auto load = [path = std::move(identity_path)] { return load_or_create_identity(path, InstanceIdentityFile::Probe); };
  auto loaded = co_await base::run_blocking(env.blocking_pool.get(), std::move(load));
  if (!loaded) {
    BASE_LOG(warn, kReticulumTarget, "failed to start probe responder: " + loaded.error());
    co_return;
  }
  auto identity = std::make_shared<const identity::Identity>(std::move(*loaded));
  identity::Destination destination = identity::Destination::create(*identity, std::string(kProbeDestinationName));
  const base::Hash16 dest = destination.hash;
  auto [tx, rx] = base::channel<transport::DestinationEvent>(kProbeEventCapacity);
  transport::TransportCommand command =
      transport::cmd::RegisterDestination{std::string(kProbeDestinationName), dest, std::move(tx)};
  if (!co_await inbox.send(std::move(command))) {
    BASE_LOG(warn, kReticulumTarget, "failed to start probe responder: transport channel closed");
    co_return;
  }
  BASE_LOG(info, kReticulumTarget, "probe responder registered", {"dest", hex_of(dest)},
           {"app_name", kProbeDestinationName});
  BASE_LOG(info, kReticulumTarget, "probe responder started", {"dest", hex_of(dest)});
  ProbeResponder responder{std::move(destination), std::move(identity), std::move(rx), std::move(inbox), env.clock};
  co_await link_service::run_probe_responder(std::move(responder));
}

}  // namespace

void start_remote_management(const ReticulumInstance& instance, const ManagementServiceEnvironment& env) {
  RmStart start{instance_paths(instance.config_dir).storage_dir / link_service::kRemoteManagementIdentityFile,
                instance.settings.remote_management_allowed, instance.inbox};
  base::spawn(env.executor, rm_run_service(std::move(start), env), "remote management");
}

void start_probe_responder(const ReticulumInstance& instance, const ProbeServiceEnvironment& env) {
  auto path = instance_paths(instance.config_dir).storage_dir / link_service::kProbeIdentityFile;
  base::spawn(env.executor, probe_start_and_run(std::move(path), instance.inbox, env), "probe responder");
}

void install_management_services(InstanceServices& services, const ManagementServiceEnvironment& env) {
  if (!services.remote_management) {
    services.remote_management = [env](const ReticulumInstance& instance) { start_remote_management(instance, env); };
  }
  if (!services.probe_responder) {
    services.probe_responder = [env](const ReticulumInstance& instance) {
      start_probe_responder(instance, {env.executor, env.clock, env.blocking_pool});
    };
  }
}

}  // namespace rns::runtime
