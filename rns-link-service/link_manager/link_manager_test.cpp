/*
 * Tests what create() keeps, how the loop keeps time and ends, and how the manager takes damaged
 * bytes. In the loop test time passes only through timers.advance(), and io.poll() then lets the
 * coroutine do what has come due before the commands are read. The damage test calls the handlers
 * directly, without the loop.
 */
#include "rns-link-service/link_manager/link_manager.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/log.hpp"
#include "base/mutation_testing.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/channel_envelope.hpp"

namespace rns::link_service::link_manager_test {
namespace {

using lm_testing::lm_packet;
using lm_testing::ManagerRig;
using namespace std::chrono_literals;
using wire::PacketContext;
using wire::PacketType;

TEST(LinkManagerTest, KeepsOnlyAnIdentityThatCanSignAndDecrypt) {
  ManagerRig full;
  EXPECT_TRUE(full.manager.proof_identity);
  EXPECT_EQ(full.manager.local_destination_hash, identity::destination_hash("test.service", full.identity.hash()));
  ManagerRig public_only(16, false);
  EXPECT_FALSE(public_only.manager.proof_identity);
  EXPECT_TRUE(public_only.manager.signing_key);
}

// The loop: the first tick at once, then one a second, events in between, the end when the
// last event sender is gone.
TEST(LinkManagerTest, LoopTicksAtOnceThenEverySecondAndEndsWithItsEvents) {
  asio::io_context io;
  base::ManualTimers timers;
  ManagerRig rig;
  // Link ages and ticks must follow the same clock, or advancing the timers would not make a link
  // time out.
  rig.manager.clock = timers.clock();
  const Hash16 due_now = lm_testing::request_link(rig).link_id;
  const Hash16 due_in_two = lm_testing::request_link(rig).link_id;
  rig.sent();
  auto& first = rig.manager.links.at(due_now).link;
  // One second overdue, so the tick at start removes it.
  first.request_time = timers.now() - first.establishment_timeout - 1s;
  auto& second = rig.manager.links.at(due_in_two).link;
  // Falls due 1.5 s from now: the tick at 1 s comes half a second early and leaves the link, the
  // tick at 2 s removes it.
  second.request_time = timers.now() - second.establishment_timeout + 1500ms;
  // Taken out of the rig so that the reset() below drops the last sender and the loop can end.
  std::optional<base::Sender<transport::DestinationEvent>> events_tx(std::move(rig.events.first));
  auto removed = [&] {
    std::vector<Hash16> out;
    for (auto& command : rig.sent()) {
      if (auto* d = std::get_if<transport::cmd::DeregisterDestination>(&command)) out.push_back(d->destination_hash);
    }
    return out;
  };

  auto body = run_link_manager(std::move(rig.manager), timers);
  base::TaskHandle task = base::spawn(io.get_executor(), std::move(body), "link manager");
  io.poll();
  EXPECT_EQ(removed(), std::vector<Hash16>{due_now});
  timers.advance(1s);
  io.poll();
  EXPECT_TRUE(removed().empty());
  timers.advance(1s);
  io.poll();
  EXPECT_EQ(removed(), std::vector<Hash16>{due_in_two});

  (void)events_tx->try_send(transport::AnnounceRequested{7, "", std::nullopt, true});
  io.poll();
  auto commands = rig.sent();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<transport::cmd::OutboundAttached>(commands[0]).interface_id, 7u);
  EXPECT_FALSE(task.is_finished());

  events_tx.reset();
  io.poll();
  EXPECT_TRUE(task.is_finished());
}

// Damaged packets and link requests of every kind: logged and dropped, never a crash, and
// the manager still answers a good request afterwards.
TEST(LinkManagerTest, DamagedInputIsDropped) {
  ManagerRig rig(1 << 16);
  // The receiver is dropped at once, so a raw packet offered to the owner meets a closed channel.
  rig.manager.raw_packet_tx = base::channel<base::Bytes>(4).first;
  const link::Link initiator = lm_testing::establish_link(rig);
  rig.sent();
  // Encrypted with the link's real key, so the packets are well formed until the mutator damages
  // them.
  auto token = [&](ByteSpan plaintext) { return *link::link_encrypt(*initiator.derived_key, plaintext); };
  const identity::Identity peer = identity::identity_generate();
  const Hash16& id = initiator.link_id;
  std::vector<ByteVec> corpus = {
      lm_packet(id, PacketType::DATA, PacketContext::None, token(ByteVec{1, 2, 3})),
      lm_packet(id, PacketType::DATA, PacketContext::Channel, token(protocol::pack_envelope(1, 0, ByteVec{9}))),
      lm_packet(id, PacketType::PROOF, PacketContext::None, *link::link_prove_packet(initiator, Hash32{3})),
      lm_packet(id, PacketType::DATA, PacketContext::LinkIdentify,
                *link::link_identify(initiator, peer.public_key(), *peer.signing_key())),
      lm_packet(id, PacketType::DATA, PacketContext::Keepalive, ByteVec{0xFF}),
      lm_packet(id, PacketType::DATA, PacketContext::Lrrtt, token(ByteVec{0xCB, 0, 0, 0, 0, 0, 0, 0, 0})),
      lm_testing::link_request_raw(rig.manager.local_destination_hash,
                                   link::build_link_request(Hash16{}, 1, {}).handshake_payload),
  };
  base::Mutator mutator(0x11EE, corpus);
  for (int i = 0; i < 3000; ++i) {
    ByteVec damaged = mutator.next(1 + static_cast<int>(mutator.below(3)));
    // Drawn independently of the input, so damaged data packets also reach accept_link_request and
    // damaged requests also reach the packet path.
    const bool as_request = mutator.below(4) == 0;
    if (as_request) {
      accept_link_request(rig.manager, transport::LinkRequest{base::Bytes(std::move(damaged)), 1});
    } else {
      rig.receive(damaged);
    }
    // Drained each round, so a full inbox does not become the reason for dropping a request.
    rig.sent();
    // Keep the handshake cap out of the way.
    std::erase_if(rig.manager.links, [&](const auto& item) { return item.first != id; });
  }
  // Damaged input may have changed the first link, so the last check starts from none and goes
  // through a whole handshake.
  rig.manager.links.clear();
  lm_testing::establish_link(rig);
  EXPECT_EQ(rig.manager.links.size(), 1u);
}

}  // namespace
}  // namespace rns::link_service::link_manager_test
