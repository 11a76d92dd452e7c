#include "corvanta-runtime/announce/handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;

void install_stand_in_instance(RuntimeState& state, rt::TransportInbox inbox) {
  std::unique_lock lock(state.rns.mutex);
  state.rns.value.emplace(rns::runtime::ReticulumInstance{
      .inbox = std::move(inbox),
      .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
      .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
  });
}

TEST(AnnounceHandlerRegistration, ClosedInboxGivesThreeAttemptsHalfASecondApartPerAspect) {
  harness::RuntimeFixture fx;
  install_stand_in_instance(fx.state(), base::channel<rt::TransportCommand>(4).first);  // receiver gone: closed
  base::log::Capture logs;
  base::ShutdownSignal shutdown;
  auto task = base::spawn(fx.context().get_executor(), start_announce_handlers(fx.state_ptr(), shutdown));
  const std::string retry = "announce-handler register failed; retrying";
  const std::string give_up =
      "announce-handler register: giving up after retries — aspect-driven updates disabled for this session";
  fx.run_ready();
  EXPECT_EQ(logs.count(retry), 1u);
  fx.advance(499ms);
  EXPECT_EQ(logs.count(retry), 1u);
  fx.advance(1ms);
  EXPECT_EQ(logs.count(retry), 2u);
  fx.advance(500ms);
  EXPECT_EQ(logs.count(retry), 3u);
  EXPECT_EQ(logs.count(give_up), 0u);
  fx.advance(500ms);
  EXPECT_EQ(logs.count(give_up), 1u);
  EXPECT_EQ(logs.count(retry), 4u) << "the next aspect is still tried";
  for (int i = 0; i < 6; ++i) fx.advance(500ms);
  EXPECT_EQ(logs.count(give_up), 3u);
  EXPECT_EQ(logs.count(retry), 9u);
  EXPECT_TRUE(fx.run_until([&] { return task.is_finished(); }));
  std::vector<std::string> aspects;
  for (const auto& r : logs.records()) {
    if (r.message == give_up) aspects.push_back(r.text.substr(r.text.find("aspect=")));
  }
  EXPECT_EQ(aspects, (std::vector<std::string>{"aspect=lxmf.delivery", "aspect=lxmf.propagation",
                                                "aspect=lxst.telephony"}));
}

// A delivery handler on a stand-in transport that the test answers.
struct DeliveryHandlerRig {
  harness::RuntimeFixture fx;
  base::Receiver<rt::TransportCommand> inbox_rx;
  std::optional<base::Sender<rt::ReceivedAnnounce>> announces;
  base::ShutdownSignal shutdown;
  base::TaskHandle task;
  std::vector<rt::RpcRequest> requests;
  std::vector<rt::PathTableRpcEntry> path_rows;
  bool refuse_blackholes = false;

  DeliveryHandlerRig() : inbox_rx(make_inbox()) {
    fx.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
    auto [tx, rx] = base::channel<rt::ReceivedAnnounce>(kAnnounceHandlerCapacity);
    announces.emplace(std::move(tx));
    task = base::spawn(fx.context().get_executor(), handle_delivery_announces(shutdown, std::move(rx), fx.state_ptr()));
  }
  ~DeliveryHandlerRig() {
    shutdown.trigger();
    fx.run_until([&] { return task.is_finished(); });
  }

  base::Receiver<rt::TransportCommand> make_inbox() {
    auto [tx, rx] = base::channel<rt::TransportCommand>(16);
    install_stand_in_instance(fx.state(), std::move(tx));
    return std::move(rx);
  }

  void serve() {
    while (auto command = inbox_rx.try_recv()) {
      auto* rpc = std::get_if<rt::cmd::Rpc>(&*command);
      if (!rpc) continue;
      requests.push_back(rpc->request);
      if (std::holds_alternative<rt::request::GetPathTable>(rpc->request)) {
        (void)rpc->reply.send(rt::response::PathTable{path_rows});
      } else if (refuse_blackholes) {
        (void)rpc->reply.send(rt::response::Error{"refused"});
      } else {
        (void)rpc->reply.send(rt::response::Ok{});
      }
    }
  }

  // Hands one announce to the handler and serves its requests until it is done with it.
  void handle(rt::ReceivedAnnounce announce) {
    (void)state().state_task_wake.try_notified();
    ASSERT_TRUE(announces->try_send(std::move(announce)));
    ASSERT_TRUE(fx.run_until([&] {
      serve();
      return state().state_task_wake.try_notified();
    }));
  }
  RuntimeState& state() { return fx.state(); }
};

struct AnnouncingPeer {
  rns::identity::Identity identity = rns::identity::identity_generate();
  base::Hash16 delivery = rns::identity::destination_hash("lxmf.delivery", identity.hash());
  std::string hex() const { return base::to_hex(delivery); }

  rt::ReceivedAnnounce announce(std::optional<base::ByteVec> app_data, bool path_response = false) const {
    rt::ReceivedAnnounce a;
    a.destination_hash = delivery;
    a.identity_hash = identity.hash();
    a.public_key = identity.public_key();
    a.app_data = std::move(app_data);
    a.is_path_response = path_response;
    return a;
  }
};

base::ByteVec delivery_app_data(std::string name) {
  lxmf::DeliveryAnnounceInputs inputs;
  inputs.display_name = base::ByteVec(name.begin(), name.end());
  inputs.capabilities_on = true;
  inputs.status_text = "here";
  return lxmf::build_delivery_app_data(inputs);
}

std::string stored_text(harness::RuntimeFixture& fx, const std::string& sql) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

TEST(DeliveryAnnounceHandler, RefusedEscalationStaysQueuedWithOneWarning) {
  DeliveryHandlerRig rig;
  rig.refuse_blackholes = true;
  AnnouncingPeer peer;
  rig.fx.exec("INSERT INTO pending_blackholes (dest_hash, identity_id, reason_label, ttl_seconds, queued_at) VALUES ('" +
              peer.hex() + "', 'me', NULL, 60.0, 1.0)");
  rig.path_rows.push_back({.hash = peer.delivery, .hops = 2, .interface = "TCP to hub"});
  base::log::Capture logs;
  rig.handle(peer.announce(delivery_app_data("Carol")));
  EXPECT_EQ(logs.count("pending blackhole escalation failed; row left in queue"), 1u);
  EXPECT_EQ(stored_text(rig.fx, "SELECT CAST(COUNT(*) AS TEXT) FROM pending_blackholes"), "1");
  EXPECT_EQ(rig.fx.emitter().count("blackhole_promoted") + rig.fx.emitter().count("blackhole_update"), 0u);
  auto* request = std::get_if<rt::request::BlackholeIdentity>(&rig.requests.at(0));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->hash, peer.identity.hash());
  EXPECT_EQ(request->ttl, 60.0);
  EXPECT_EQ(stored_text(rig.fx, "SELECT display_name || '|' || status || '|' || last_interface FROM identity_activity"),
            "Carol|here|TCP to hub");
  EXPECT_EQ(rig.fx.emitter().count("peers_updated"), 1u);
  EXPECT_FALSE(rig.state().tick_wakeup.try_notified()) << "nothing queued for the peer";
  std::lock_guard lock(rig.state().lxmf.mutex);
  EXPECT_EQ(rig.state().lxmf.value->path_hops.at(peer.delivery), 2);
}

TEST(DeliveryAnnounceHandler, PathResponseWritesNoRowButStillExpeditesQueuedMessages) {
  DeliveryHandlerRig rig;
  AnnouncingPeer peer;
  {
    std::lock_guard lock(rig.state().lxmf.mutex);
    auto message = lxmf::new_lxmf_message(peer.delivery, base::Hash16{}, "", "hi", lxmf::DeliveryMethod::Opportunistic);
    message.next_attempt_at = 1e12;
    rig.state().lxmf.value->router.pending_outbound.push_back(std::move(message));
  }
  (void)rig.state().tick_wakeup.try_notified();
  rig.handle(peer.announce(delivery_app_data("Dan"), true));
  EXPECT_EQ(stored_text(rig.fx, "SELECT CAST(COUNT(*) AS TEXT) FROM identity_activity"), "0");
  EXPECT_EQ(rig.fx.emitter().count("peers_updated"), 0u) << "no row to show";
  EXPECT_TRUE(rig.state().tick_wakeup.try_notified());
  std::lock_guard lock(rig.state().lxmf.mutex);
  const auto& manager = *rig.state().lxmf.value;
  EXPECT_TRUE(is_identity_known(manager, peer.hex()));
  EXPECT_LE(manager.router.pending_outbound.at(0).next_attempt_at, rig.fx.clock().now_timestamp());
}

TEST(DeliveryAnnounceHandler, HostileAppDataGivesAbsentValuesAndTheHandlerGoesOn) {
  DeliveryHandlerRig rig;
  std::mt19937 rng(391);
  const auto valid = delivery_app_data("Eve");
  std::vector<base::ByteVec> inputs{{},
                                    base::ByteVec(1025, 0x91),
                                    {0xdd, 0xff, 0xff, 0xff, 0xff},
                                    {0xa3, 0xff, 0xfe, 0xfd}};
  for (int i = 0; i < 60; ++i) {
    base::ByteVec data = valid;
    data[rng() % data.size()] = static_cast<uint8_t>(rng());
    if (i % 3 == 0) data.resize(rng() % data.size());
    inputs.push_back(std::move(data));
  }
  for (auto& data : inputs) {
    AnnouncingPeer peer;
    rig.handle(peer.announce(std::move(data)));
    EXPECT_TRUE(stored_text(rig.fx, "SELECT services FROM identity_activity WHERE dest_hash = '" + peer.hex() + "'")
                    .starts_with("lxmf.delivery"));
  }
  EXPECT_FALSE(rig.task.is_finished());
}

}  // namespace
}  // namespace corvanta::runtime
