/*
 * Keeps the driver tasks of interfaces attached to a test network's nodes and registers those
 * interfaces with the nodes. A handle comes in directly through attach(), or over a channel made
 * by registry(), whose spawned task passes it to the same attach(). State is kept per node under
 * the node's address, so a node must not move while it is in use here.
 */
#include "tests/harness/live.hpp"

#include "rns-interface/registration.hpp"
#include "rns-transport/ingress.hpp"

namespace rns::harness {

namespace {

asio::awaitable<void> attach_from_registry(LiveInterfaces& live, Node& node,
                                           base::Receiver<iface::InterfaceHandle> registry) {
  while (auto handle = co_await registry.recv()) live.attach(node, std::move(*handle));
}

}  // namespace

LiveInterfaces::~LiveInterfaces() {
  for (auto& task : registry_tasks_) task.abort();
  for (auto& [node, per_node] : nodes_) {
    for (auto& [id, task] : per_node.tasks) task.abort();
  }
}

iface::InterfaceIdCounter LiveInterfaces::ids(Node& node) { return of(node).ids; }

iface::HandleRegistry LiveInterfaces::registry(Node& node) {
  auto [tx, rx] = base::channel<iface::InterfaceHandle>(iface::kHandleRegistryCapacity);
  registry_tasks_.push_back(
      base::spawn(net_.executor(), attach_from_registry(*this, node, std::move(rx)), "harness registry"));
  return std::move(tx);
}

void LiveInterfaces::attach(Node& node, iface::InterfaceHandle handle) {
  auto registered = iface::registration_record(handle, transport::new_ingress_control(*net_.clock()));
  auto& per_node = of(node);
  per_node.interfaces.emplace_back(handle.id, handle.name);
  // The record above is made while the handle still holds its driver task. Filing the task under
  // the interface's id lets remove() and the destructor abort it later.
  per_node.tasks[handle.id] = std::move(handle.driver_task);
  node.send(transport::cmd::RegisterInterface{std::move(registered), handle.id});
}

size_t LiveInterfaces::attached(const Node& node) const {
  auto it = nodes_.find(&node);
  return it == nodes_.end() ? 0 : it->second.interfaces.size();
}

std::vector<std::pair<uint64_t, std::string>> LiveInterfaces::attached_interfaces(const Node& node) const {
  auto it = nodes_.find(&node);
  if (it == nodes_.end()) return {};
  return it->second.interfaces;
}

// The entry in the interfaces list stays, so attached() does not fall after a removal. The
// deregistration is sent even when no task is held for the id.
void LiveInterfaces::remove(Node& node, uint64_t id) {
  auto& per_node = of(node);
  if (auto it = per_node.tasks.find(id); it != per_node.tasks.end()) {
    it->second.abort();
    per_node.tasks.erase(it);
  }
  node.send(transport::cmd::DeregisterInterface{id});
}

}  // namespace rns::harness
