/*
 * Starts the two halves of the blackhole list exchange as tasks on the environment's executor and
 * offers them as hooks to the instance. The publisher registers a destination, serves it with a
 * link manager and announces it; the subscriber pulls from the configured sources with a copy of
 * the private identity. Both tasks outlive the calls that start them, so they are given their own
 * copies or shared handles, except for the timer source, which is only referenced and must outlive
 * them.
 */
#include "rns-runtime/services/blackhole_services.hpp"

#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/blackhole_exchange.hpp"
#include "rns-runtime/destination_registration.hpp"

namespace rns::runtime {

using link_service::BlackholeSubscriber;
using link_service::kBlackholeDestinationName;
using link_service::LinkManager;

// The hook owns its inbox and a share of the identity, so it stays usable inside the manager's
// task after the caller has returned.
link_service::AnnounceHook blackhole_announce_hook(transport::TransportInbox inbox, SharedIdentity identity) {
  return [inbox = std::move(inbox), identity = std::move(identity)] {
    announce_named_destination(inbox, *identity, kBlackholeDestinationName);
  };
}

void start_blackhole_publisher(const ReticulumInstance& instance, const BlackholeServiceEnvironment& env) {
  const identity::Identity& identity = *instance.identity;
  auto signing_key = identity::clone_signing_key(identity);
  // Checked before anything is registered, so an identity lacking either private key leaves no
  // destination without a manager behind.
  if (!signing_key || !identity.x25519_private()) {
    BASE_LOG(warn, kReticulumTarget,
             "failed to start blackhole publisher: No signing key available for blackhole publisher");
    return;
  }
  const std::string name(kBlackholeDestinationName);
  const base::Hash16 dest = identity::destination_hash(name, identity.hash());
  // Comes before the announce, so that whoever answers it finds a destination whose events already
  // have a queue.
  auto events = register_destination_with_transport(instance.inbox, dest, name);
  LinkManager manager =
      LinkManager::create(instance.inbox, std::move(events), identity, name, std::move(signing_key), env.clock);
  // The handler and the hook have to be set before the manager is moved into its task; afterwards
  // nothing here can reach it.
  manager.deferred_responder =
      link_service::blackhole_list_handler({instance.inbox, identity.hash(), env.executor, env.timers});
  manager.announce_hook = blackhole_announce_hook(instance.inbox, instance.identity);
  base::spawn(env.executor, link_service::run_link_manager(std::move(manager), env.timers.get()),
              "blackhole publisher");
  // The first announce is made here directly; the hook is for those the manager asks for later.
  announce_named_destination(instance.inbox, identity, name);
  BASE_LOG(info, kReticulumTarget, "blackhole publisher started", {"dest", base::to_hex(dest)});
}

void start_blackhole_subscriber(const ReticulumInstance& instance, const identity::Identity& private_identity,
                                const BlackholeServiceEnvironment& env) {
  // The caller's identity is only borrowed for this call, while the pull goes on using one in the
  // spawned task, hence the clone.
  auto identity = std::make_shared<const identity::Identity>(identity::clone_identity(private_identity));
  BlackholeSubscriber subscriber{
      .pull = link_service::link_client_blackhole_pull(transport::TransportClient(instance.inbox),
                                                       std::move(identity), env.timers.get(), env.clock),
      .inbox = instance.inbox,
      .sources = instance.settings.blackhole_sources,
      .update_interval = instance.settings.blackhole_update_interval,
      .shutdown = instance.shutdown,
      .timers = env.timers,
      .clock = env.clock,
  };
  base::spawn(env.executor, link_service::run_blackhole_subscriber(std::move(subscriber)), "blackhole subscriber");
}

// A hook that is already set is kept, so callers can put in their own beforehand, and a second
// call changes nothing.
void install_blackhole_services(InstanceServices& services, const BlackholeServiceEnvironment& env) {
  if (!services.blackhole_publisher) {
    // The environment is captured by value because the hook may run after `env` is gone.
    services.blackhole_publisher = [env](const ReticulumInstance& instance) {
      start_blackhole_publisher(instance, env);
    };
  }
  if (!services.blackhole_subscriber) {
    services.blackhole_subscriber = [env](const ReticulumInstance& instance, const identity::Identity& identity) {
      start_blackhole_subscriber(instance, identity, env);
    };
  }
}

}  // namespace rns::runtime
