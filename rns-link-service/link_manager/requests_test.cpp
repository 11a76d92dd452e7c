/*
 * Drives a link manager through a rig with one established link, playing the peer's side with a
 * second link object that shares its keys. The tests feed raw packets in with rig.receive, then
 * read back the contexts and contents of what the manager sent. They cover which handler is asked,
 * the size at which a response becomes a resource, request ids, deferred answers and damaged
 * input. Sent packets are taken out as they are read, so each check sees what was sent since the
 * one before.
 */
#include "rns-link-service/link_manager/requests.hpp"

#include <gtest/gtest.h>

#include "base/mutation_testing.hpp"
#include "rns-link-service/link_client/testing.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link-service/link_manager/tick.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/resource_adv.hpp"

namespace rns::link_service::link_manager_requests_test {
namespace {

using namespace std::chrono_literals;
using lm_testing::ManagerRig;
using wire::PacketContext;
using wire::PacketType;

class LinkManagerRequestsTest : public ::testing::Test {
 protected:
  // Takes out what establishing the link sent, so that a test's first look finds its own packets
  // alone.
  LinkManagerRequestsTest() { rig.sent(); }

  ByteVec request_packet(std::string_view path, ByteSpan data) {
    // The timestamp moves on with each call, 1001.0 for the first and 1002.0 for the second, so
    // equal paths and data still make different requests.
    auto sent = link::link_request(peer, path, data, 15s, timestamp += 1.0, rig.clock->now_mono()).value();
    return lm_testing::lm_packet(peer.link_id, PacketType::DATA, PacketContext::Request, sent.token);
  }

  // Returns the contexts in sending order; `keep` also collects the raw packets for tests that
  // read their contents.
  std::vector<PacketContext> sent_contexts(std::vector<base::Bytes>* keep = nullptr) {
    std::vector<PacketContext> out;
    for (auto& raw : rig.sent_packets()) {
      out.push_back(wire::parse_packet_header(raw.span()).value().header.context);
      if (keep) keep->push_back(raw);
    }
    return out;
  }

  // The response the peer reads from a Response packet.
  link::LinkResponse read_response(const base::Bytes& raw) {
    return link::decrypt_link_response(peer, testing::link_test_payload(raw.span()), rig.clock->now_mono()).value();
  }

  ManagerRig rig;
  // Declared after `rig` because it is initialised from it; members are built in declaration
  // order.
  link::Link peer = lm_testing::establish_link(rig);
  double timestamp = 1000.0;
};

TEST_F(LinkManagerRequestsTest, HandlersAreAskedInOrderAndTheirAnswerIsSent) {
  enum class Responder { None, Nothing, Packet, WithResource };
  struct Case {
    const char* name;
    bool handler;
    Responder responder;
    std::vector<PacketContext> sent;
    bool handler_called;
  };
  // A handler next to a responder that says nothing must stay uncalled: a silent responder is an
  // answer, not a reason to ask further.
  const std::vector<Case> cases = {
      {"no handler", false, Responder::None, {}, false},
      {"handler only", true, Responder::None, {PacketContext::Response}, true},
      {"responder says nothing, handler ignored", true, Responder::Nothing, {}, false},
      {"responder packet", true, Responder::Packet, {PacketContext::Response}, false},
      {"response then extra resource", false, Responder::WithResource,
       {PacketContext::Response, PacketContext::ResourceAdv}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool handler_called = false;
    // Both are cleared because the handler of the round before refers to that round's
    // handler_called, which no longer exists.
    rig.manager.request_handler.reset();
    rig.manager.request_responder.reset();
    if (c.handler) {
      rig.manager.request_handler = [&](const Hash16&, const Hash16&, ByteSpan) -> std::optional<ByteVec> {
        handler_called = true;
        return ByteVec{'h'};
      };
    }
    if (c.responder != Responder::None) {
      rig.manager.request_responder = [&c](const Hash16&, const Hash16&, ByteSpan) {
        if (c.responder == Responder::Packet) return RequestReply{RequestReply::Packet{ByteVec{'r'}}};
        if (c.responder == Responder::WithResource) {
          // The one-byte response fits a packet; the 2000 bytes are the extra resource, of which
          // just the advertisement is seen here.
          return RequestReply{RequestReply::WithResource{ByteVec{'r'}, ByteVec(2000, 7), std::nullopt, false}};
        }
        return RequestReply{};
      };
    }
    rig.receive(request_packet("/q", ByteVec{'x'}));
    EXPECT_EQ(sent_contexts(), c.sent);
    EXPECT_EQ(handler_called, c.handler_called);
  }
}

TEST_F(LinkManagerRequestsTest, HandlerSeesPathHashAndData) {
  Hash16 seen_link{};
  Hash16 seen_path{};
  ByteVec seen_data;
  rig.manager.request_handler = [&](const Hash16& link_id, const Hash16& path, ByteSpan data) {
    seen_link = link_id;
    seen_path = path;
    seen_data.assign(data.begin(), data.end());
    // Returning nullopt is enough: the test looks at what the handler was given, not at a reply.
    return std::optional<ByteVec>{};
  };
  rig.receive(request_packet("/list", ByteVec{1, 2, 3}));
  EXPECT_EQ(seen_link, peer.link_id);
  const std::string_view path = "/list";
  // Handlers get the truncated hash of the path's bytes, not the path, so they must compare
  // hashes.
  EXPECT_EQ(seen_path, crypto::truncated_hash(ByteSpan(reinterpret_cast<const uint8_t*>(path.data()), path.size())));
  EXPECT_EQ(seen_data, (ByteVec{1, 2, 3}));
}

TEST_F(LinkManagerRequestsTest, ResponseOfExactlyTheMduIsOnePacketOneMoreIsAResource) {
  // Bytes that are no MessagePack value travel as a binary string.
  auto packed_size = [](size_t n) {
    // 0xC1 is the byte MessagePack leaves unused, so the filler cannot pass for a value and its
    // packed size follows from n.
    return link::pack_link_response(Hash16{}, link::msgpack_value_from_bytes(ByteVec(n, 0xC1))).size();
  };
  size_t fits = 0;
  while (packed_size(fits + 1) <= peer.mdu) ++fits;
  // The packed size does not always grow by one: a binary string of 255 bytes takes 257, one of
  // 256 takes 259. If the mdu fell into such a gap, the edge could not be tested, and this stops
  // the test.
  ASSERT_EQ(packed_size(fits), peer.mdu);
  struct Case {
    size_t size;
    PacketContext sent;
  };
  // With `fits` bytes the packed response equals the mdu and goes as one packet; one byte more
  // passes it and is advertised.
  for (const Case& c : {Case{fits, PacketContext::Response}, Case{fits + 1, PacketContext::ResourceAdv}}) {
    SCOPED_TRACE(c.size);
    rig.manager.request_handler = [&c](const Hash16&, const Hash16&, ByteSpan) {
      return std::optional<ByteVec>(ByteVec(c.size, 0xC1));
    };
    const ByteVec raw = request_packet("/big", {});
    rig.receive(raw);
    std::vector<base::Bytes> packets;
    ASSERT_EQ(sent_contexts(&packets), std::vector<PacketContext>{c.sent});
    if (c.sent != PacketContext::ResourceAdv) continue;
    // The advertisement is encrypted for the link, so the peer's key opens it. It must name the
    // request, or the peer could not tell what the resource answers.
    auto plain = link::link_decrypt(*peer.derived_key, testing::link_test_payload(packets[0].span())).value();
    auto adv = protocol::unpack_resource_advertisement(plain).value();
    EXPECT_TRUE(adv.is_response);
    const Hash16 id = testing::link_test_request_id(raw);
    EXPECT_EQ(adv.request_id, ByteVec(id.begin(), id.end()));
  }
}

TEST_F(LinkManagerRequestsTest, RequestIdIsTheHashOfThePacketAsReceived) {
  rig.manager.request_handler = [](const Hash16&, const Hash16&, ByteSpan) {
    return std::optional<ByteVec>(ByteVec{'o', 'k'});
  };
  const ByteVec first = request_packet("/q", ByteVec{'a'});
  const ByteVec again = request_packet("/q", ByteVec{'a'});
  std::vector<Hash16> ids;
  // The same packet twice, then a new request with the same path and data: the first two ids must
  // agree and the third must differ.
  for (const ByteVec* raw : {&first, &first, &again}) {
    rig.receive(*raw);
    std::vector<base::Bytes> packets;
    sent_contexts(&packets);
    ASSERT_EQ(packets.size(), 1u);
    ids.push_back(read_response(packets[0]).request_id);
  }
  EXPECT_EQ(ids[0], testing::link_test_request_id(first));
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[0]);
}

TEST_F(LinkManagerRequestsTest, ResponseForAnUnknownRequestStillReachesTheOwner) {
  auto [tx, rx] = base::channel<ReceivedResponse>(4);
  rig.manager.response_tx = tx;
  // No request with this id was made; the response must reach the owner all the same.
  const Hash16 id{0x42};
  rig.receive(testing::link_test_response(peer, id, ByteVec{'z'}));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->request_id, id);
  EXPECT_EQ(got->link_id, peer.link_id);
  EXPECT_EQ(got->data, ByteVec{'z'});
}

TEST_F(LinkManagerRequestsTest, DeferredAnswerIsSentWhenItComesAndDroppedWhenAbandoned) {
  std::vector<base::OneshotSender<RequestReply>> answers;
  rig.manager.deferred_responder = [&](const Hash16&, const Hash16&, ByteSpan) {
    auto [tx, rx] = base::oneshot<RequestReply>();
    answers.push_back(std::move(tx));
    return std::move(rx);
  };
  // Set as well to show that it is not asked: its 's' would show up as an early Response packet.
  rig.manager.request_handler = [](const Hash16&, const Hash16&, ByteSpan) {
    return std::optional<ByteVec>(ByteVec{'s'});
  };
  const ByteVec raw = request_packet("/slow", {});
  rig.receive(raw);
  rig.receive(request_packet("/given-up", {}));
  ASSERT_EQ(answers.size(), 2u);
  // A tick with both answers outstanding must send nothing and keep both entries.
  link_manager_tick(rig.manager);
  EXPECT_TRUE(sent_contexts().empty());
  ASSERT_TRUE(answers[0].send(RequestReply{RequestReply::Packet{ByteVec{'l', 'a', 't', 'e'}}}).has_value());
  // Assigning over the sender destroys it, so its receiver reports an error other than empty at
  // the next collection.
  answers[1] = base::oneshot<RequestReply>().first;  // its handler gave up
  link_manager_tick(rig.manager);
  std::vector<base::Bytes> packets;
  EXPECT_EQ(sent_contexts(&packets), std::vector<PacketContext>{PacketContext::Response});
  auto response = read_response(packets.at(0));
  EXPECT_EQ(response.request_id, testing::link_test_request_id(raw));
  EXPECT_EQ(response.data, (ByteVec{'l', 'a', 't', 'e'}));
  // The answered and the abandoned request must both be gone, or abandoned ones would fill up the
  // pending bound.
  EXPECT_TRUE(rig.manager.pending_answers.empty());
}

TEST_F(LinkManagerRequestsTest, DamagedRequestsAndResponsesChangeNothing) {
  rig.manager.request_handler = [](const Hash16&, const Hash16&, ByteSpan data) {
    return std::optional<ByteVec>(ByteVec(data.begin(), data.end()));
  };
  auto [tx, rx] = base::channel<ReceivedResponse>(8);
  rig.manager.response_tx = tx;
  // Valid plaintexts are the starting point, so that damage reaches past the first check of the
  // parsers.
  const ByteVec request_plain = link::link_decrypt(*peer.derived_key,
                                                   testing::link_test_payload(request_packet("/q", ByteVec{1})))
                                    .value();
  const ByteVec response_plain = testing::link_test_response_plaintext(Hash16{7}, ByteVec{'r'});
  base::Mutator mutator(0x5eed11, {request_plain, response_plain});
  // The fixed seed makes a failing round repeatable. Odd rounds pose as requests and even ones as
  // responses.
  for (int i = 0; i < 3000; ++i) {
    const ByteVec damaged = mutator.next(1 + i % 3);
    const PacketContext context = i % 2 ? PacketContext::Request : PacketContext::Response;
    // The damaged bytes go in twice: encrypted with the link's key, so they decrypt and reach the
    // parser, and then bare, so the decryption step has to cope with them.
    rig.receive(testing::link_test_encrypted(peer, context, damaged));
    rig.receive(lm_testing::lm_packet(peer.link_id, PacketType::DATA, context, damaged));
    rig.sent();
    // Emptied each round, since some damaged responses may still parse and the channel holds 8.
    while (rx.try_recv()) {
    }
  }
  EXPECT_EQ(rig.manager.links.size(), 1u);
}

}  // namespace
}  // namespace rns::link_service::link_manager_requests_test
