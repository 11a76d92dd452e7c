/*
 * Checks how a manager reacts to the events of its destination and how a link leaves it. A test
 * feeds an event to a ManagerRig's manager, or calls remove_link, then looks at the commands
 * drained with rig.sent(), the entries in manager.links and the captured log text. No run loop is
 * involved, so the results can be read as soon as the handler returns. Reading drains the inbox,
 * so a later count covers just what came after it.
 */
#include "rns-link-service/link_manager/events.hpp"

#include <variant>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-transport/commands.hpp"

namespace rns::link_service::link_manager_events_test {
namespace {

using link::LinkState;
using lm_testing::ManagerRig;

// Starts from a real initiator's payload, so the 64 bytes of keys are its own and a refusal comes
// from the mode or the length. Length 63 cuts into the keys, 65 leaves one signalling byte and 67
// keeps all three.
ByteVec request_data(uint8_t mode, uint32_t mtu, size_t length) {
  link::Link initiator = link::build_link_request(Hash16{}, 1, base::MonoInstant{});
  ByteVec data = initiator.handshake_payload;
  const auto signalling = link::pack_signalling(mode, mtu);
  // Written before the resize: on data already cut to 63 or 64 bytes this copy would run past the
  // end.
  std::copy(signalling.begin(), signalling.end(), data.begin() + 64);
  data.resize(length, 0x00);
  return data;
}

TEST(LinkManagerEventsTest, LinkRequestsAreAnsweredOrRefusedWithTheirText) {
  struct Case {
    const char* name;
    ByteVec data;
    const char* warning;  // nullptr: accepted
    std::string error;
  };
  const Case cases[] = {
      {"no payload", {}, "link request has no payload data", ""},
      {"63 bytes", request_data(1, 500, 63), "link handshake failed", "handshake data too short"},
      {"65 bytes", request_data(1, 500, 65), "link handshake failed", "invalid handshake data length: 65"},
      {"mode 2", request_data(2, 500, 67), "link handshake failed", "unsupported encryption mode: 2"},
      {"MTU 1200", request_data(1, 1200, 67), nullptr, ""},
      {"no signalling", request_data(1, 500, 64), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    base::log::Capture logs;
    const ByteVec raw = lm_testing::link_request_raw(rig.manager.local_destination_hash, c.data);
    handle_link_event(rig.manager, transport::LinkRequest{base::Bytes(raw), lm_testing::kRigInterface});
    auto commands = rig.sent();
    if (c.warning) {
      // A refusal leaves nothing behind: no command for the transport and no half-built entry in
      // links.
      EXPECT_TRUE(commands.empty());
      EXPECT_TRUE(rig.manager.links.empty());
      ASSERT_EQ(logs.count(c.warning), 1u);
      if (!c.error.empty()) {
        bool found = false;
        // The closing quote is part of the search, so a longer message with the same beginning
        // does not match.
        for (const auto& r : logs.records()) found |= r.text.find("error=\"" + c.error + "\"") != std::string::npos;
        EXPECT_TRUE(found);
      }
      continue;
    }
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<transport::cmd::Rpc>(commands[2]));  // the path table's view
    // The link is registered before its proof leaves: the peer's first packets follow the proof.
    const auto& registered = std::get<transport::cmd::RegisterLink>(commands[0]);
    const auto& proof = std::get<transport::cmd::OutboundAttached>(commands[1]);
    EXPECT_EQ(proof.interface_id, lm_testing::kRigInterface);
    // 19 bytes of header, 96 of proof and 3 of signalling make 118.
    EXPECT_EQ(proof.packet.raw.size(), 118u);
    const ByteSpan signalling = proof.packet.raw.span().subspan(19 + 96);
    // The answer says mode 1 and MTU 500 whether the request asked for 1200 or carried no
    // signalling, and the entry's mtu below agrees with it.
    const auto announced = link::pack_signalling(1, 500);
    EXPECT_EQ(ByteVec(signalling.begin(), signalling.end()), ByteVec(announced.begin(), announced.end()));
    EXPECT_EQ(registered.destination_hash, rig.manager.local_destination_hash);
    EXPECT_FALSE(registered.initiator);
    const LinkEntry& entry = rig.manager.links.at(registered.link_id);
    EXPECT_EQ(entry.link.state, LinkState::Handshake);
    EXPECT_EQ(entry.link.mtu, 500u);
    EXPECT_EQ(entry.interface_id, lm_testing::kRigInterface);
  }
}

// With one free slot the link would go out unregistered or registered without its proof: the
// request waits for the peer to ask again, which is answered in full once there is room.
TEST(LinkManagerEventsTest, AFullInboxLeavesTheRequestUnansweredUntilThereIsRoom) {
  // Two slots, one of them taken by the Tick, while a link needs two: one for RegisterLink and one
  // for its proof.
  ManagerRig rig(2);
  ASSERT_TRUE(rig.manager.transport_tx.try_send(transport::cmd::Tick{}).has_value());
  base::log::Capture logs;
  const ByteVec raw = lm_testing::link_request_raw(rig.manager.local_destination_hash, request_data(1, 500, 67));
  handle_link_event(rig.manager, transport::LinkRequest{base::Bytes(raw), lm_testing::kRigInterface});
  EXPECT_EQ(logs.count("link request dropped: transport inbox full"), 1u);
  EXPECT_TRUE(rig.manager.links.empty());
  EXPECT_EQ(rig.sent().size(), 1u);  // only what filled it

  // The drain above freed both slots. The dropped attempt kept no entry, so the same bytes count
  // as a new request and not as a repeat.
  handle_link_event(rig.manager, transport::LinkRequest{base::Bytes(raw), lm_testing::kRigInterface});
  auto commands = rig.sent();
  // Not three as with a roomy inbox: registration and proof already fill both slots, so the path
  // table question need not fit.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<transport::cmd::RegisterLink>(commands[0]));
  EXPECT_TRUE(std::holds_alternative<transport::cmd::OutboundAttached>(commands[1]));
  EXPECT_EQ(rig.manager.links.size(), 1u);
}

TEST(LinkManagerEventsTest, EstablishmentTimeoutFollowsTheRequestHops) {
  struct Case {
    uint8_t hops;
    int seconds;
  };
  // The numbers fit 360 s plus 6 s a hop, with zero hops counted as one: 360 + 6 = 366 and 360 + 4
  // * 6 = 384.
  for (const Case& c : {Case{0, 366}, Case{4, 384}}) {
    ManagerRig rig;
    const link::Link initiator = lm_testing::request_link(rig, c.hops);
    EXPECT_EQ(rig.manager.links.at(initiator.link_id).link.establishment_timeout, std::chrono::seconds(c.seconds));
    auto commands = rig.sent();
    EXPECT_EQ(std::get<transport::cmd::RegisterLink>(commands.at(0)).remaining_hops, c.hops);
  }
}

TEST(LinkManagerEventsTest, IdentityWithoutPrivateKeysStillProvesWithTheSigningKey) {
  // create() leaves proof_identity empty without the private keys, so signing_key has to make a
  // proof the initiator accepts, or the link would not reach Active.
  ManagerRig rig(256, /*full_identity=*/false);
  EXPECT_FALSE(rig.manager.proof_identity);
  const link::Link initiator = lm_testing::establish_link(rig);
  EXPECT_EQ(rig.manager.links.at(initiator.link_id).link.state, LinkState::Active);
}

TEST(LinkManagerEventsTest, ManagerWithoutSignerRefusesLinks) {
  ManagerRig rig;
  rig.manager.proof_identity.reset();
  base::log::Capture logs;
  lm_testing::request_link(rig);
  EXPECT_EQ(logs.count("link request received but no identity signer configured"), 1u);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(LinkManagerEventsTest, RepeatedRequestResendsTheProofInHandshakeAndIsIgnoredLater) {
  ManagerRig rig;
  const link::Link initiator = lm_testing::request_link(rig);
  const base::Bytes proof = rig.sent_packets().at(0);
  // The same request with other signalling bytes: the same link id.
  ByteVec replay = initiator.handshake_payload;
  const auto signalling = link::pack_signalling(1, 300);
  std::copy(signalling.begin(), signalling.end(), replay.begin() + 64);
  const ByteVec raw = lm_testing::link_request_raw(rig.manager.local_destination_hash, replay);
  handle_link_event(rig.manager, transport::LinkRequest{base::Bytes(raw), lm_testing::kRigInterface});
  auto again = rig.sent_packets();
  ASSERT_EQ(again.size(), 1u);
  // The stored proof goes out again byte for byte; the 300 in the replay changes neither it nor
  // the link.
  EXPECT_EQ(again[0], proof);
  EXPECT_EQ(rig.manager.links.size(), 1u);

  // Validation works on a copy that plays the peer, and the data it returns is what takes the
  // manager's link out of Handshake.
  link::Link active = initiator;
  auto rtt = link::validate_link_proof(active, proof.span().subspan(19), rig.identity.ed25519_public(),
                                       rig.clock->now_mono());
  rig.receive(lm_testing::lm_packet(active.link_id, wire::PacketType::DATA, wire::PacketContext::Lrrtt, *rtt));
  // The link is Active now, so the same bytes get no proof and must not set it back to Handshake.
  handle_link_event(rig.manager, transport::LinkRequest{base::Bytes(raw), lm_testing::kRigInterface});
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.manager.links.at(active.link_id).link.state, LinkState::Active);
}

TEST(LinkManagerEventsTest, RemoveLinkClosesTellsAndForgets) {
  struct Case {
    const char* name;
    bool send_close;
    bool closed_before;
    bool close_packet;
  };
  // send_close is a wish: a link that is already closed sends no close packet, so the last case
  // expects the deregistration alone.
  const Case cases[] = {
      {"with close", true, false, true},
      {"without close", false, false, false},
      {"already closed", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    auto [closed_tx, closed_rx] = base::channel<Hash16>(4);
    rig.manager.link_closed_tx = closed_tx;
    const link::Link initiator = lm_testing::establish_link(rig);
    rig.sent();
    if (c.closed_before) link::close_link(rig.manager.links.at(initiator.link_id).link, link::LinkCloseReason::Timeout);
    EXPECT_TRUE(remove_link(rig.manager, initiator.link_id, link::LinkCloseReason::InitiatorClosed, c.send_close));
    // The second call finds no entry. The command count below spans both calls, so it also shows
    // that a repeat sends nothing.
    EXPECT_FALSE(remove_link(rig.manager, initiator.link_id, link::LinkCloseReason::InitiatorClosed, c.send_close));
    auto commands = rig.sent();
    ASSERT_EQ(commands.size(), c.close_packet ? 2u : 1u);
    if (c.close_packet) {
      const auto& close = std::get<transport::cmd::OutboundAttached>(commands[0]);
      link::Link peer = initiator;
      EXPECT_TRUE(link::handle_link_close(peer, close.packet.raw.span().subspan(19)));
    }
    // Deregistration comes last, so the close packet is queued while the transport still has the
    // link registered.
    EXPECT_EQ(std::get<transport::cmd::DeregisterDestination>(commands.back()).destination_hash, initiator.link_id);
    EXPECT_EQ(closed_rx.try_recv().value(), initiator.link_id);
  }
}

TEST(LinkManagerEventsTest, AnnounceRequestsGoToTheHookOrOutOnTheAskingInterface) {
  struct Case {
    const char* name;
    std::optional<uint64_t> attached;
    bool path_response;
    bool hook;
    bool hook_called;
    bool attached_out;
  };
  // The hook replaces an ordinary announce; a path response still goes out on the interface that
  // asked, here 7, even with a hook set.
  const Case cases[] = {
      {"attached", 7, true, false, false, true},
      {"broadcast", std::nullopt, false, false, false, false},
      {"hook", std::nullopt, false, true, true, false},
      {"path response despite hook", 7, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    bool called = false;
    if (c.hook) rig.manager.announce_hook = [&] { called = true; };
    handle_link_event(rig.manager, transport::AnnounceRequested{c.attached, "", std::nullopt, c.path_response});
    EXPECT_EQ(called, c.hook_called);
    auto commands = rig.sent();
    if (c.hook_called) {
      EXPECT_TRUE(commands.empty());
      continue;
    }
    ASSERT_EQ(commands.size(), 1u);
    if (c.attached_out) {
      EXPECT_EQ(std::get<transport::cmd::OutboundAttached>(commands[0]).interface_id, *c.attached);
    } else {
      EXPECT_EQ(std::get<transport::cmd::Outbound>(commands[0]).packet.destination_hash,
                rig.manager.local_destination_hash);
    }
  }
}

TEST(LinkManagerEventsTest, AnnounceFailuresAreLogged) {
  // A signing key alone is enough to prove links, but not to announce.
  ManagerRig signing_only(256, false);
  base::log::Capture logs;
  handle_link_event(signing_only.manager, transport::AnnounceRequested{});
  EXPECT_EQ(logs.count("announce requested but no private identity is available"), 1u);

  // The Tick fills the single slot, so queueing the announce fails at once.
  ManagerRig full(1);
  (void)full.transport.first.try_send(transport::cmd::Tick{});
  handle_link_event(full.manager, transport::AnnounceRequested{});
  EXPECT_EQ(logs.count("failed to queue requested announce"), 1u);
  bool no_capacity = false;
  for (const auto& r : logs.records()) no_capacity |= r.text.find("err=\"no available capacity\"") != std::string::npos;
  EXPECT_TRUE(no_capacity);
  full.sent();
  // The failed announce was not kept for later: after the drain, a new request yields exactly one
  // command.
  handle_link_event(full.manager, transport::AnnounceRequested{});
  EXPECT_EQ(full.sent().size(), 1u);
}

TEST(LinkManagerEventsTest, DeliveryProofsAreLoggedAndOtherKindsIgnored) {
  ManagerRig rig;
  base::log::set_level("rns_runtime::link_manager", base::log::Level::debug);
  base::log::Capture logs;
  handle_link_event(rig.manager, transport::DeliveryProof{{1, 2}, {}});
  handle_link_event(rig.manager, transport::ReceiverSignal{5});
  handle_link_event(rig.manager, transport::ReceiverValue{6});
  EXPECT_EQ(logs.count("delivery proof (unhandled in link manager)"), 1u);
  EXPECT_TRUE(rig.sent().empty());
  // The debug level set above would otherwise stay on for tests that run later in the same
  // process.
  base::log::load_env_levels();
}

}  // namespace
}  // namespace rns::link_service::link_manager_events_test
