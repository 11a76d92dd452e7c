#include "rns-runtime/interface_registration.hpp"

#include <asio/this_coro.hpp>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "rns-interface/registration.hpp"
#include "rns-runtime/runtime_interfaces.hpp"
#include "rns-runtime/config/instance_settings.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime {

namespace {

constexpr std::string_view kLogTarget = "rns_runtime::reticulum";
constexpr double kDefaultAnnounceCap = 0.02;

// Enters the handle's task and controls into the tables, then sends the record, waiting for
// room; a transport that has stopped is logged and the entries stay for the removal.
asio::awaitable<void> enter_and_send(uint64_t id, base::TaskHandle driver_task, InterfaceControls controls,
                                     transport::InterfaceHandle record, const RegistrationContext& ctx) {
  ctx.tables->insert_task(id, std::move(driver_task));
  ctx.tables->put_controls(id, std::move(controls));
  std::string name = record.name;
  transport::TransportClient client(ctx.inbox);
  auto sent = co_await client.register_interface(std::move(record));
  if (!sent) {
    BASE_LOG(error, kLogTarget, "RegisterInterface failed — transport actor gone", {"name", name},
             {"id", std::to_string(id)}, {"error", sent.error().message()});
  }
}

void apply_section_settings(transport::InterfaceHandle& record, const SectionTransportSettings& section,
                            bool can_transmit) {
  if (section.bitrate) record.bitrate = *section.bitrate;
  record.announce_cap = section.announce_cap.value_or(kDefaultAnnounceCap);
  if (section.announce_rate.target) record.announce_rate_target = static_cast<double>(*section.announce_rate.target);
  if (section.announce_rate.penalty) {
    record.announce_rate_penalty = static_cast<double>(*section.announce_rate.penalty);
  }
  record.announce_rate_grace = section.announce_rate.grace;
  record.outbound = can_transmit && section.outgoing;
  record.recursive_prs = section.recursive_prs;
  record.announces_from_internal = section.announces_from_internal;
}

transport::InterfaceHandle base_record(const iface::InterfaceHandle& handle, const InterfaceControls& controls,
                                       const base::Clock& clock) {
  auto record = iface::registration_record(handle, ingress_for(controls, clock));
  record.role = controls.role;
  record.accepted_peer = handle.parent_id.has_value();
  record.ifac_size = controls.ifac_size;
  if (controls.ifac_key) record.ifac_key = *controls.ifac_key;
  if (controls.section) apply_section_settings(record, *controls.section, handle.can_transmit);
  return record;
}

// Peers still queued when the registry task is aborted never reach the tables, where the stop
// would find them: their drivers end here.
class QueuedPeerStopper {
 public:
  explicit QueuedPeerStopper(base::Receiver<iface::InterfaceHandle>& children) : children_(children) {}
  QueuedPeerStopper(const QueuedPeerStopper&) = delete;
  QueuedPeerStopper& operator=(const QueuedPeerStopper&) = delete;
  ~QueuedPeerStopper() {
    std::vector<iface::InterfaceHandle> queued;
    children_.try_recv_many(queued, iface::kHandleRegistryCapacity);
    for (const auto& peer : queued) peer.driver_task.abort();
  }

 private:
  base::Receiver<iface::InterfaceHandle>& children_;
};

// An accepted peer's connection ends by itself and tells the transport; its task and controls
// leave the tables with it, or every connection a listener ever served would stay listed.
asio::awaitable<void> forget_when_ended(base::TaskHandle driver, uint64_t id, SharedInterfaceTables tables) {
  (void)co_await driver.join();
  (void)tables->take_task(id);
  (void)tables->take_controls(id);
}

}  // namespace

void InterfaceTables::insert_task(uint64_t id, base::TaskHandle task) {
  std::lock_guard lock(tasks_mutex_);
  tasks_[id] = std::move(task);
}

std::optional<base::TaskHandle> InterfaceTables::take_task(uint64_t id) {
  std::lock_guard lock(tasks_mutex_);
  auto node = tasks_.extract(id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

void InterfaceTables::put_controls(uint64_t id, InterfaceControls controls) {
  std::lock_guard lock(controls_mutex_);
  controls_.insert_or_assign(id, std::move(controls));
}

std::optional<InterfaceControls> InterfaceTables::controls(uint64_t id) const {
  std::lock_guard lock(controls_mutex_);
  auto it = controls_.find(id);
  if (it == controls_.end()) return std::nullopt;
  return it->second;
}

std::optional<InterfaceControls> InterfaceTables::take_controls(uint64_t id) {
  std::lock_guard lock(controls_mutex_);
  auto node = controls_.extract(id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<uint64_t> InterfaceTables::task_ids() const {
  std::lock_guard lock(tasks_mutex_);
  std::vector<uint64_t> ids;
  ids.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) ids.push_back(id);
  return ids;
}

void InterfaceTables::abort_all_tasks() {
  std::map<uint64_t, base::TaskHandle> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (const auto& [id, task] : tasks) task.abort();
}

transport::IngressControl ingress_for(const InterfaceControls& controls, const base::Clock& clock) {
  transport::IngressControl ingress = transport::new_ingress_control(clock);
  apply_interface_control_overrides(ingress, static_cast<uint8_t>(controls.role), controls.overrides, clock);
  return ingress;
}

asio::awaitable<void> register_interface(iface::InterfaceHandle handle, std::optional<IngressOverrides> overrides,
                                         transport::InterfaceRole role, uint64_t ifac_size,
                                         std::optional<transport::IfacKey> ifac_key, RegistrationContext ctx) {
  InterfaceControls controls{overrides.value_or(IngressOverrides{}), ifac_size, std::move(ifac_key), role,
                             std::nullopt};
  co_await register_interface_with_controls(std::move(handle), std::move(controls), std::move(ctx));
}

asio::awaitable<void> register_interface_with_controls(iface::InterfaceHandle handle, InterfaceControls controls,
                                                       RegistrationContext ctx) {
  auto record = base_record(handle, controls, *ctx.clock);
  const uint64_t id = handle.id;
  co_await enter_and_send(id, std::move(handle.driver_task), std::move(controls), std::move(record), ctx);
}

asio::awaitable<void> register_configured_interface(iface::InterfaceHandle handle, CommonInterfaceSettings settings,
                                                    std::optional<transport::IfacKey> ifac_key,
                                                    RegistrationContext ctx) {
  SectionTransportSettings section{settings.bitrate,       settings.announce_cap,
                                   settings.announce_rate, settings.outgoing,
                                   settings.recursive_prs, settings.announces_from_internal,
                                   settings.written_announce_rate};
  InterfaceControls controls{settings.ingress, settings.ifac_size, std::move(ifac_key),
                             transport::InterfaceRole::Normal, std::move(section)};
  auto record = base_record(handle, controls, *ctx.clock);
  const uint64_t id = handle.id;
  co_await enter_and_send(id, std::move(handle.driver_task), std::move(controls), std::move(record), ctx);
}

asio::awaitable<void> register_shared_instance_peer(iface::InterfaceHandle handle, RegistrationContext ctx,
                                                    ShutdownSignal shutdown, base::TimerSource& timers) {
  const uint64_t id = handle.id;
  iface::SharedFlag online = handle.online;
  transport::TransportInbox inbox = ctx.inbox;
  co_await register_interface(std::move(handle), std::nullopt, transport::InterfaceRole::SharedInstancePeer, 0,
                              std::nullopt, std::move(ctx));
  auto executor = co_await asio::this_coro::executor;
  base::spawn(executor,
              run_shared_connection_watch(std::move(shutdown), id, std::move(online), std::move(inbox), timers),
              "shared connection watch");
}

asio::awaitable<void> register_child_interfaces(base::Receiver<iface::InterfaceHandle> children,
                                                RegistrationContext ctx) {
  const QueuedPeerStopper stopper(children);
  for (;;) {
    auto child = co_await children.recv();
    if (!child) co_return;
    InterfaceControls controls;
    if (child->parent_id) {
      if (auto parent = ctx.tables->controls(*child->parent_id)) {
        const bool of_shared_server = parent->role == transport::InterfaceRole::SharedServer;
        controls = std::move(*parent);
        controls.role = of_shared_server ? transport::InterfaceRole::LocalClient : transport::InterfaceRole::Normal;
        if (controls.section) controls.section->announce_rate = controls.section->written_announce_rate;
      }
    }
    const uint64_t id = child->id;
    const iface::SharedFlag online = child->online;
    const base::TaskHandle driver = child->driver_task;
    co_await register_interface_with_controls(std::move(*child), std::move(controls), ctx);
    // A peer whose connection ended before its record reached the transport sent its removal
    // first, which found nothing: without a second one it would be listed for good.
    if (online && !online->load()) {
      co_await deregister_interface(ctx, id);
    } else {
      base::spawn(co_await asio::this_coro::executor, forget_when_ended(driver, id, ctx.tables), "peer tables entry");
    }
  }
}

}  // namespace rns::runtime
