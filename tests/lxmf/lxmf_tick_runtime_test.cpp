// The LXMF tick on two messenger runtimes on the line A - T - B (real corvanta.db each, the
// network's manual clock): A's send chain writes the row, A's tick task carries the message over
// a Direct link, and B's runtime stores it.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/lxmf/tick.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace lxmf_tick_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::NodeRuntime;
using corvanta::runtime::StepRecords;
namespace rt = corvanta::runtime;

// The content of the messages B's database holds from `source`.
std::vector<std::string> stored_from(NodeRuntime& runtime, const std::string& source) {
  std::vector<std::string> out;
  auto conn = runtime.fx().db().get();
  if (!conn) return out;
  auto statement = (*conn)->prepare("SELECT content FROM messages WHERE source = ?1 AND direction = 'inbound'");
  if (!statement) return out;
  statement->bind(1, source);
  while (statement->step().value_or(false)) out.push_back(statement->column_text(0).value_or(""));
  return out;
}

TEST(LxmfTickOnRuntimes, ADirectMessageFromTheSendChainIsDeliveredAndStoredAtB) {
  rns::harness::TestNetwork net;
  auto& a = net.add_node("a");
  auto& t = net.add_node("t", {.transport_enabled = true});
  auto& b = net.add_node("b");
  net.connect(a, t);
  net.connect(t, b);
  NodeRuntime ra(net, a);
  NodeRuntime rb(net, b);
  ra.start();
  rb.start();
  // B's announce (its announce task is not part of this) gives A and T the path.
  auto destination = rns::identity::Destination::create(rb.identity(), "lxmf.delivery");
  b.send_packet(*rns::identity::destination_announce(destination, rb.identity(), false, std::nullopt, net.now()));
  net.advance(2s);
  {
    // A knows B's key and path, as its announce handler and state task would tell it.
    std::lock_guard lock(ra.state().lxmf.mutex);
    auto& manager = *ra.state().lxmf.value;
    rt::remember_identity(manager, rb.delivery_hex(), rb.identity().public_key(), std::nullopt);
    rns::transport::PathTableRpcEntry path;
    path.hash = rb.delivery_hash();
    path.hops = 2;
    path.timestamp = net.now();
    path.expires = net.now() + 86'400;
    manager.path_snapshots[path.hash] = path;
    manager.path_hops[path.hash] = 2;
  }
  rt::OutboundLxmfRequest request;
  request.destination = rb.delivery_hex();
  request.content = "a message between two runtimes";
  request.identity_id = ra.identity_hex();
  request.db = ra.fx().db_handle();
  request.method = rt::kMethodDirect;
  request.requested_method = rt::kMethodDirect;
  const auto id = rt::queue_outbound_lxmf(ra.state().lxmf, std::move(request));
  ASSERT_TRUE(id);

  // The runtime's tick task carries it and reports each step.
  std::vector<std::string> steps;
  ASSERT_TRUE(corvanta::harness::drive_network(net, [&] {
    steps.clear();
    for (const auto& e : ra.fx().emitter().named("lxmf_step")) {
      if (e.payload["msg_id"] == *id) steps.push_back(e.payload["step"].get<std::string>());
    }
    return !steps.empty() && steps.back() == "delivered";
  }, std::chrono::seconds(60)));
  EXPECT_EQ(steps.front(), "link_establishing");
  EXPECT_TRUE(corvanta::harness::drive_network(
      net, [&] { return stored_from(rb, ra.delivery_hex()) == std::vector<std::string>{"a message between two runtimes"}; }));
}

}  // namespace
}  // namespace lxmf_tick_runtime_test
