/*
 * Tests the probe error texts, the proof builder and the responder loop. The builder is called
 * directly with packets made by packet(), and its output is checked byte by byte and by verifying
 * the signature. The responder runs as a coroutine on ProbeRig's own io_context: a test sends an
 * event, the rig runs the context until nothing is ready, and the resulting commands are read
 * back. Tests that count debug messages raise the probe log level first and set it to info at the
 * end.
 */
#include "rns-link-service/probe.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/mutation_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service::probe_test {
namespace {

using base::ByteVec;
using PK = ProbeError::Kind;

TEST(ProbeErrorTest, EachKindDisplaysItsText) {
  struct Case {
    ProbeError error;
    std::string text;
  };
  // The initializers are positional: kind, size, mtu, detail. The zeros before "bad key" and
  // "boom" only fill the two number fields, which those texts do not use.
  const Case cases[] = {
      {{PK::PathTimeout}, "timed out waiting for path to destination"},
      {{PK::ProbeTooLarge, 600, 500}, "probe size 600 exceeds MTU 500"},
      {{PK::ProofTimeout}, "timed out waiting for proof"},
      {{PK::Encryption, 0, 0, "bad key"}, "encryption failed: bad key"},
      {{PK::UnknownIdentity}, "destination's identity is not in the local announce cache"},
      {{PK::TransportClosed}, "transport channel closed"},
      {{PK::InvalidName}, "invalid destination name"},
      {{PK::Internal, 0, 0, "boom"}, "internal error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// A packet of `type` to `dest` with `payload`; header type 2 when `transport_id` is given.
ByteVec packet(wire::PacketType type, const base::Hash16& dest, ByteVec payload,
               std::optional<base::Hash16> transport_id = std::nullopt) {
  wire::PacketHeader header;
  header.packet_type = type;
  header.dest_hash = dest;
  // Not zero on purpose of the checks below: a proof has hops 0, so a builder that copied the
  // probe's count would be caught.
  header.hops = 3;
  // The three fields go together: a type 2 header has room for a transport id, and the transport
  // type marks the packet as relayed.
  if (transport_id) {
    header.header_type = wire::HeaderType::Header2;
    header.transport_type = wire::TransportType::TRANSPORT;
    header.transport_id = transport_id;
  }
  ByteVec raw = wire::pack_packet_header(header);
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

// Declines both operations by returning nothing, which is how a test gets an identity whose public
// key is valid but whose signing fails.
class FailingSigner final : public identity::HardwareSigner {
 public:
  std::optional<crypto::Signature> sign(base::ByteSpan) override { return std::nullopt; }
  std::optional<crypto::Key32> key_agreement(const crypto::Key32&) override { return std::nullopt; }
  std::string description() const override { return "failing test signer"; }
};

TEST(ProbeProofTest, ProofIsTheImplicitFormOverThePacketHash) {
  const identity::Identity id = identity::identity_generate();
  const base::Hash16 dest{0x42};
  const ByteVec body = {1, 2, 3, 4};
  struct Case {
    const char* name;
    ByteVec probe;
    // For a type 2 probe this is the same packet without the transport id. Equal hashes let the
    // sender match the proof even when a relay has rewritten the header on the way.
    ByteVec hashed_as;  // the header-1 packet with the same hash
  };
  const Case cases[] = {
      {"header 1 with data", packet(wire::PacketType::DATA, dest, body), packet(wire::PacketType::DATA, dest, body)},
      {"header only", packet(wire::PacketType::DATA, dest, {}), packet(wire::PacketType::DATA, dest, {})},
      {"header 2 hashed without its transport id", packet(wire::PacketType::DATA, dest, body, base::Hash16{0x77}),
       packet(wire::PacketType::DATA, dest, body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proof = build_probe_proof(id, c.probe);
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    ASSERT_EQ(proof->size(), kProbeProofLength);
    // The expected hash is taken from hashed_as, not from the probe, so the third case fails if
    // the transport id 0x77 gets into the hash.
    const base::Hash32 hash = wire::packet_hash(c.hashed_as, wire::HeaderType::Header1);
    EXPECT_EQ((*proof)[0], 0x03);
    EXPECT_EQ((*proof)[1], 0x00);
    // Layout of the 83 bytes: flags at 0, hops at 1, truncated hash at 2 to 17, context at 18,
    // signature at 19 to 82.
    EXPECT_TRUE(std::equal(hash.begin(), hash.begin() + 16, proof->begin() + 2));
    EXPECT_EQ((*proof)[18], 0x00);
    crypto::Signature signature;
    std::copy(proof->begin() + 19, proof->end(), signature.begin());
    // Verified against the full 32-byte hash, of which the proof carries just 16 bytes; a receiver
    // has to know the hash from the packet it sent.
    EXPECT_TRUE(crypto::ed25519_verify(id.ed25519_public(), hash, signature));
  }
}

TEST(ProbeProofTest, OnlyDataPacketsWithAHeaderAreProved) {
  const identity::Identity id = identity::identity_generate();
  // Shares the public key of id but signs through FailingSigner, so the last case differs from a
  // provable probe in nothing but the signer.
  auto failing = identity::identity_with_external_signer(id.public_key(), std::make_shared<FailingSigner>()).value();
  struct Case {
    const char* name;
    ByteVec probe;
    const identity::Identity* signer;
    ProbeProofError::Kind kind;
  };
  // A bare header of 19 bytes, the shortest packet that can be proved; dropping its last byte
  // gives the 18-byte case.
  const ByteVec data = packet(wire::PacketType::DATA, base::Hash16{1}, {});
  const Case cases[] = {
      {"18 bytes", ByteVec(data.begin(), data.end() - 1), &id, ProbeProofError::Kind::BadHeader},
      {"proof", packet(wire::PacketType::PROOF, base::Hash16{1}, ByteVec(64)), &id, ProbeProofError::Kind::NotData},
      {"announce", packet(wire::PacketType::ANNOUNCE, base::Hash16{1}, ByteVec(150)), &id,
       ProbeProofError::Kind::NotData},
      {"link request", packet(wire::PacketType::LINKREQUEST, base::Hash16{1}, ByteVec(64)), &id,
       ProbeProofError::Kind::NotData},
      {"signer declines", data, &failing, ProbeProofError::Kind::SignFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proof = build_probe_proof(*c.signer, c.probe);
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(proof.error().kind, c.kind);
  }
}

TEST(ProbeProofTest, DamagedProbesNeverCrashTheProver) {
  const identity::Identity id = identity::identity_generate();
  // Starts from one valid packet of each header type, so that damage reaches both parsing paths.
  base::Mutator mutator(0x9b0be, {packet(wire::PacketType::DATA, base::Hash16{5}, {1, 2, 3}),
                                  packet(wire::PacketType::DATA, base::Hash16{5}, {9}, base::Hash16{6})});
  for (int i = 0; i < 3000; ++i) {
    const ByteVec probe = mutator.next();
    auto proof = build_probe_proof(id, probe);
    // A damaged probe may still parse as data, so success and failure are both accepted; only the
    // length of a proof that was built is fixed.
    if (proof) {
      EXPECT_EQ(proof->size(), kProbeProofLength);
    }
  }
}

// A responder on a test context; the test holds the other ends of both channels.
class ProbeRig {
 public:
  explicit ProbeRig(std::shared_ptr<const identity::Identity> identity =
                        std::make_shared<const identity::Identity>(identity::identity_generate())) {
    // The responder gets the event receiver and the command sender; the rig keeps the opposite
    // ends, so a test plays the part of the transport.
    auto [etx, erx] = base::channel<transport::DestinationEvent>(kProbeEventCapacity);
    auto [itx, irx] = base::channel<transport::TransportCommand>(16);
    events.emplace(std::move(etx));
    commands.emplace(std::move(irx));
    auto destination = identity::Destination::create(*identity, std::string(kProbeDestinationName));
    ProbeResponder responder{std::move(destination), identity, std::move(erx), std::move(itx)};
    task.emplace(base::async_test::start(io, run_probe_responder(std::move(responder))));
  }

  // Runs the context after queuing the event, so the responder has dealt with it by the time this
  // returns and sent() can be read at once.
  void send(transport::DestinationEvent event) {
    ASSERT_TRUE(events->try_send(std::move(event)).has_value());
    base::async_test::run_ready(io);
  }

  // Empties the command channel without waiting; a second call returns only commands sent since
  // the first.
  std::vector<transport::TransportCommand> sent() {
    std::vector<transport::TransportCommand> out;
    while (auto command = commands->try_recv()) out.push_back(std::move(*command));
    return out;
  }

  // Declared first and so destroyed last: the task and the channel ends are gone before the
  // context they run on.
  asio::io_context io;
  // Optional so that a test can close this end with reset(), as commands can be.
  std::optional<base::Sender<transport::DestinationEvent>> events;
  std::optional<base::Receiver<transport::TransportCommand>> commands;
  std::optional<base::async_test::Pending<void>> task;
};

TEST(ProbeResponderTest, ProbesAreProvedOnTheirArrivalInterfaceAndOthersDropped) {
  base::log::set_level(kProbeTarget, base::log::Level::debug);
  base::log::Capture capture;
  ProbeRig rig;
  const ByteVec probe = packet(wire::PacketType::DATA, base::Hash16{3}, {7, 7});
  // The first two events yield no command: 18 bytes are too short for a header, and a PROOF packet
  // is not data. Only the third, from interface 9, is answered, and on that same interface.
  rig.send(transport::InboundPacket{base::Bytes(ByteVec(18, 0)), 1});
  rig.send(transport::InboundPacket{base::Bytes(packet(wire::PacketType::PROOF, base::Hash16{3}, ByteVec(64))), 1});
  rig.send(transport::InboundPacket{base::Bytes(probe), 9});
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto* proof = std::get_if<transport::cmd::OutboundAttached>(&sent[0]);
  ASSERT_NE(proof, nullptr);
  EXPECT_EQ(proof->interface_id, 9u);
  EXPECT_EQ(proof->packet.raw.size(), kProbeProofLength);
  const base::Hash32 hash = wire::packet_hash(probe, wire::HeaderType::Header1);
  EXPECT_TRUE(std::equal(hash.begin(), hash.begin() + 16, proof->packet.destination_hash.begin()));
  EXPECT_EQ(capture.count("probe responder: bad header"), 1u);
  EXPECT_EQ(capture.count("probe responder: sent proof"), 1u);
  // Still waiting for events, so the two unusable packets did not end the loop.
  EXPECT_FALSE(rig.task->ready());
  base::log::set_level(kProbeTarget, base::log::Level::info);
}

TEST(ProbeResponderTest, AnnounceGoesOnTheRequestedInterfaceOrIsRouted) {
  ProbeRig rig;
  // A request naming interface 4 becomes OutboundAttached and, as a path response, carries that
  // context; the next one names no interface and goes out as Outbound for the transport to route.
  rig.send(transport::AnnounceRequested{4, "rnstransport.probe", std::nullopt, true});
  rig.send(transport::AnnounceRequested{std::nullopt, "", std::nullopt, false});
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  auto* attached = std::get_if<transport::cmd::OutboundAttached>(&sent[0]);
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->interface_id, 4u);
  const auto header = wire::parse_packet_header(attached->packet.raw.span()).value().header;
  EXPECT_EQ(header.packet_type, wire::PacketType::ANNOUNCE);
  EXPECT_EQ(header.context, wire::PacketContext::PathResponse);
  auto* routed = std::get_if<transport::cmd::Outbound>(&sent[1]);
  ASSERT_NE(routed, nullptr);
  // Both announces are for the same destination, so the hash parsed from the first must equal the
  // routing hash of the second.
  EXPECT_EQ(routed->packet.destination_hash, header.dest_hash);
}

TEST(ProbeResponderTest, FailingSignerIsLoggedAndTheResponderGoesOn) {
  const identity::Identity base_identity = identity::identity_generate();
  auto failing = std::make_shared<const identity::Identity>(
      identity::identity_with_external_signer(base_identity.public_key(), std::make_shared<FailingSigner>()).value());
  base::log::Capture capture;
  ProbeRig rig(failing);
  const ByteVec probe = packet(wire::PacketType::DATA, base::Hash16{3}, {});
  rig.send(transport::InboundPacket{base::Bytes(probe), 1});
  // The second probe shows that the loop outlived the first failure: two warnings are expected and
  // no command.
  rig.send(transport::InboundPacket{base::Bytes(probe), 1});
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(capture.count("probe responder: sign failed"), 2u);
  EXPECT_FALSE(rig.task->ready());
}

TEST(ProbeResponderTest, EndsWhenEitherChannelCloses) {
  base::log::set_level(kProbeTarget, base::log::Level::debug);
  struct Case {
    const char* name;
    bool close_inbox;  // else the event channel ends
    std::string_view log;
  };
  const Case cases[] = {
      {"event channel ends", false, "probe responder: event loop exited"},
      {"inbox closed at the next send", true, "probe responder: transport closed, exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    ProbeRig rig;
    if (c.close_inbox) {
      rig.commands.reset();
      // The responder waits on events and does not notice a closed inbox by itself; a provable
      // probe makes it try to send, and that send fails.
      rig.send(transport::InboundPacket{base::Bytes(packet(wire::PacketType::DATA, base::Hash16{3}, {})), 1});
    } else {
      // Dropping the sender ends the event channel, and running the context lets the waiting
      // recv() return nothing.
      rig.events.reset();
      base::async_test::run_ready(rig.io);
    }
    EXPECT_TRUE(rig.task->ready());
    EXPECT_EQ(capture.count(c.log), 1u);
  }
  base::log::set_level(kProbeTarget, base::log::Level::info);
}

}  // namespace
}  // namespace rns::link_service::probe_test
