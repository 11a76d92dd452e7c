#pragma once
// Messenger runtimes on the nodes of an in-process test network: each runtime's Reticulum
// instance is its node's transport actor, and the runtime shares the network's loop and
// manual clock, so settle() and advance() drive both.
//
//   rns::harness::TestNetwork net;
//   auto& a = net.add_node("a");  ... net.connect(a, t); net.connect(t, b);
//   corvanta::harness::NodeRuntime ra(net, a);
//   ra.start();                     // "ready", delivery destination registered at `a`
//   ra.fx().state() ...             // the RuntimeFixture behind it
//   ra.shutdown();                  // the node keeps running

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::harness {

// An instance starter whose instance is `node`'s actor: the runtime registers its
// destinations and links there, and its stop leaves the actor and its interfaces alone.
runtime::InstanceStarter instance_starter_on(rns::harness::Node& node);

// Runs the network's loop until `done` holds, moving the manual time on in small steps
// whenever nothing is ready (blocking jobs of a runtime finish on real threads meanwhile).
// False when `limit` of real time passed first.
bool drive_network(rns::harness::TestNetwork& net, const std::function<bool()>& done,
                   base::MonoDuration limit = std::chrono::seconds(30));

struct NodeRuntimeOptions {
  // Stored in the settings table before the state is created.
  std::map<std::string, std::string> settings;
};

// A runtime with a fresh identity (its file written, its row active) on `node`.
class NodeRuntime {
 public:
  NodeRuntime(rns::harness::TestNetwork& net, rns::harness::Node& node, NodeRuntimeOptions options = {});
  ~NodeRuntime();
  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;

  RuntimeFixture& fx() { return *fx_; }
  runtime::RuntimeState& state() { return fx_->state(); }
  const rns::identity::Identity& identity() const { return identity_; }
  // The identity's and the LXMF delivery destination's hashes.
  const base::Hash16& identity_hash() const { return identity_hash_; }
  const base::Hash16& delivery_hash() const { return delivery_hash_; }
  std::string identity_hex() const;
  std::string delivery_hex() const;

  // The runtime start and the runtime shutdown, each driven through the network to its end.
  void start();
  void shutdown();

 private:
  rns::harness::TestNetwork& net_;
  rns::identity::Identity identity_;
  base::Hash16 identity_hash_;
  base::Hash16 delivery_hash_;
  std::unique_ptr<RuntimeFixture> fx_;
  bool started_ = false;
};

}  // namespace corvanta::harness
