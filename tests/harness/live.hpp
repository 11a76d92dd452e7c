#pragma once
// Real interface drivers (TCP, backbone, local, pipe...) attached to the nodes of a
// TestNetwork: the stand-in for the instance's registration until the instance exists.
//
//   harness::TestNetwork net;
//   harness::LiveInterfaces live(net);            // declared after the network
//   auto& a = net.add_node("a");
//   auto listener = iface::start_tcp_server(net.executor(), config, live.ids(a), a.inbox(),
//                                           live.registry(a), live.next_id(a));
//   live.attach(a, std::move(*listener));         // accepted peers attach themselves
//   net.run_until([&] { return live.attached(a) == 2; });

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "base/sync/task.hpp"
#include "rns-interface/interface.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {

class LiveInterfaces {
 public:
  explicit LiveInterfaces(TestNetwork& net) : net_(net) {}
  // Aborts every driver task and registry task it holds.
  ~LiveInterfaces();
  LiveInterfaces(const LiveInterfaces&) = delete;
  LiveInterfaces& operator=(const LiveInterfaces&) = delete;

  // The node's interface id counter (ids from 1; the harness's own connect() is not used
  // together with live interfaces).
  iface::InterfaceIdCounter ids(Node& node);
  uint64_t next_id(Node& node) { return iface::next_interface_id(*ids(node)); }
  // A handle registry whose handles are attached to `node` as they arrive.
  iface::HandleRegistry registry(Node& node);
  // Registers the driver's interface with the node's transport and keeps its driver task.
  void attach(Node& node, iface::InterfaceHandle handle);
  // How many interfaces have been attached to `node` so far.
  size_t attached(const Node& node) const;
  // The ids attached to `node`, in order, with their names.
  std::vector<std::pair<uint64_t, std::string>> attached_interfaces(const Node& node) const;
  // Removes an interface as the instance would: aborts its driver task and deregisters it.
  void remove(Node& node, uint64_t id);

 private:
  struct PerNode {
    iface::InterfaceIdCounter ids = iface::new_interface_id_counter();
    std::vector<std::pair<uint64_t, std::string>> interfaces;
    std::map<uint64_t, base::TaskHandle> tasks;
  };
  PerNode& of(Node& node) { return nodes_[&node]; }

  TestNetwork& net_;
  std::map<const Node*, PerNode> nodes_;
  std::vector<base::TaskHandle> registry_tasks_;
};

}  // namespace rns::harness
