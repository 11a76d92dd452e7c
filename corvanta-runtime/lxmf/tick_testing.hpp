/*
 * Gives the manager's router the sending end of a channel and keeps the receiving end, so what a
 * tick sends to the transport can be drained and compared. A test first sets up the state it
 * wants, such as the recipient's key, a path or queued messages, then runs a tick and reads the
 * returned step records and the drained commands. Key and path start out unset, so a test can
 * leave either out.
 */
#pragma once
// An LXMF manager on a manual clock with a transport inbox the test reads, and a recipient
// whose key and path it knows: the ground the tick's unit tests stand on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/lxmf/tick.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime::tick_testing {

using rns::transport::TransportCommand;
namespace cmd = rns::transport::cmd;

inline constexpr double kNow = 1'800'000'000.0;

struct TickFixture {
  // Declared before `manager`, whose initialiser uses it: members are initialised in declaration
  // order.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kNow);
  rns::identity::Identity recipient = rns::identity::identity_generate();
  LxmfManager manager = new_lxmf_manager(rns::identity::identity_generate(), "/nonexistent/.corvanta",
                                         lxmf::new_lxmf_router({}, *clock), clock);
  // Empty until the constructor body has made the channel.
  std::optional<base::Receiver<TransportCommand>> transport_rx;
  base::Hash16 peer = rns::identity::destination_hash("lxmf.delivery", recipient.hash());
  std::string peer_hex = base::to_hex(peer);

  explicit TickFixture(size_t inbox_capacity = 256) {
    auto [tx, rx] = base::channel<TransportCommand>(inbox_capacity);
    lxmf::set_outbound_sender(manager.router, std::move(tx));
    transport_rx.emplace(std::move(rx));
    manager.received_ratchets_dir.clear();
  }
  void know_recipient() { manager.known_identities[peer_hex] = recipient.public_key(); }
  // Path lasts an hour from the clock's present time, so moving the clock by more than 3600
  // seconds outdates it. The hop count goes into both maps to keep them in agreement.
  void live_path(uint8_t hops = 1) {
    manager.path_snapshots[peer].hash = peer;
    manager.path_snapshots[peer].expires = clock->now_timestamp() + 3600;
    manager.path_snapshots[peer].hops = hops;
    manager.path_hops[peer] = hops;
  }
  lxmf::LxmfMessage message(std::string content, uint8_t method = kMethodDirect) {
    auto m = build_lxmf_message(manager, peer_hex, std::move(content), "", method, {});
    EXPECT_TRUE(m);
    return *m;
  }
  // Queues a Direct message as the send chain does, its window starting now.
  lxmf::LxmfMessage queue_direct(std::string content, uint8_t requested = kMethodDirect) {
    // Built as Direct whatever `requested` is; Automatic just adds the hash to `auto_sends`.
    auto m = message(std::move(content));
    manager.direct_sends[*m.hash] = clock->now_timestamp();
    if (requested == kMethodAutomatic) manager.auto_sends.insert(*m.hash);
    lxmf::queue_outbound_message(manager.router, m);
    return m;
  }
  StepRecords tick(bool auto_download = false) { return run_lxmf_manager_tick(manager, auto_download); }
  // Empties the inbox without waiting, so a second call returns just what arrived since the first.
  std::vector<TransportCommand> commands() {
    std::vector<TransportCommand> out;
    while (auto c = transport_rx->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  static std::vector<std::string> names(const StepRecords& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.step);
    return out;
  }
};

}  // namespace corvanta::runtime::tick_testing
