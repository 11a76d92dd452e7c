/*
 * Plays the propagation node against a real client, with channels standing between them and a
 * clock moved by hand. `Download` holds both ends: it completes the link handshake, decrypts the
 * client's requests and encrypts answers with the shared link key. Most tests open the link this
 * way, feed answers or packets, and compare the requests sent, the step reached and the messages
 * kept. The others check link closing, deregistration and mutated input.
 */
#include "lxmf-core/propagation/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"
#include "lxmf-core/delivery/link_delivery_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf::propagation_client_test {
namespace {

using base::ByteVec;
using base::Hash16;
using base::Hash32;
using rns::transport::DestinationEvent;
using rns::transport::TransportCommand;
using rns::wire::PacketContext;
using rns::wire::PacketType;
namespace cmd = rns::transport::cmd;

Hash32 id_of(uint8_t n) {
  Hash32 id{};
  id.fill(n);
  return id;
}

// Size and fill byte both depend on `n`, so each message has its own content and its own hash.
ByteVec message_of(uint8_t n) { return ByteVec(40 + n, n); }

// Serves for both kinds of answer, since a list of ids and a list of messages are each an array of
// byte strings.
ByteVec ids_answer(const std::vector<ByteVec>& items) {
  base::RecordWriter w;
  w.array(items.size());
  for (const auto& item : items) w.bin(item);
  return w.take();
}

// A made-up id that is not the hash of a test message. It suits cases about listing and held ids,
// where no message has to arrive.
ByteVec id_bytes(uint8_t n) {
  const Hash32 id = id_of(n);
  return ByteVec(id.begin(), id.end());
}

// The transient id of message_of(n), as the node lists it.
ByteVec message_id_bytes(uint8_t n) {
  const Hash32 id = rns::crypto::full_hash(message_of(n));
  return ByteVec(id.begin(), id.end());
}

// The client against a node played here by a responder link.
struct Download {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1'700'000'000.0);
  std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> inbox =
      base::channel<TransportCommand>(256);
  std::pair<base::Sender<DestinationEvent>, base::Receiver<DestinationEvent>> inbound =
      base::channel<DestinationEvent>(256);
  rns::identity::SigningKey node_key = link_delivery_testing::random_signing_key();
  Hash16 node_hash{0x4E, 0x4F};
  PropagationClient client = new_propagation_client(node_hash, inbox.first, inbound.first, clock);
  std::optional<rns::link::Link> responder;
  std::vector<ByteVec> requests;  // request data the node received, in order
  PropagationKeyLookup key_lookup = [this](const Hash16& hash) -> std::optional<rns::identity::PublicKey> {
    if (hash != node_hash) return std::nullopt;
    rns::identity::PublicKey key{};
    // The signing key fills the second half of the 64-byte public key. The first half stays zero,
    // as the link proof is checked here without it.
    std::ranges::copy(node_key.public_key(), key.begin() + 32);
    return key;
  };

  // Empties the client's outgoing inbox and keeps the packets; registrations and other commands
  // are dropped on the way.
  std::vector<ByteVec> drain_packets() {
    std::vector<ByteVec> out;
    while (auto c = inbox.second.try_recv()) {
      if (auto* o = std::get_if<cmd::Outbound>(&*c)) {
        out.emplace_back(o->packet.raw.span().begin(), o->packet.raw.span().end());
      }
    }
    return out;
  }

  // Addresses the packet to the client's current link id, so a download must have been started and
  // its link not yet released.
  ByteVec link_packet(PacketType type, PacketContext context, base::ByteSpan payload) const {
    ByteVec raw = rns::wire::pack_packet_header({.destination_type = rns::wire::DestinationType::LINK,
                                                 .packet_type = type,
                                                 .context = context,
                                                 .dest_hash = *client.link_id});
    base::append(raw, payload);
    return raw;
  }

  // Starts, proves the link and lets the tick send the list request.
  void open() {
    start_propagation_download(client);
    (void)drain_packets();
    const base::MonoInstant now = clock->now_mono();
    // The node's side of the link is built from the client's own handshake payload, which gives
    // both ends the same derived key.
    responder = *rns::link::build_link_proof(client.link->link().handshake_payload, node_key, node_hash, 1, now);
    handle_propagation_client_packet(client, link_packet(PacketType::PROOF, PacketContext::Lrproof,
                                                         responder->handshake_payload), key_lookup);
    ASSERT_EQ(client.download_step, DownloadStep::LinkEstablished);
    // The client's answer to the proof is its RTT packet. The responder has to process it to
    // finish its side of the link.
    for (const auto& raw : drain_packets()) {
      rns::link::handle_link_rtt(*responder, base::ByteSpan(raw).subspan(rns::wire::kHeader1Size), now);
    }
    // This poll finds LinkEstablished and sends the list request, which stays in the inbox until
    // take_requests reads it.
    poll();
  }

  // Passes no identity, so no identification packet mixes with the requests.
  DownloadStep poll() { return poll_propagation_client(client, inbound.second, key_lookup, nullptr, false); }

  // Reads the requests sent since the last call; the answer goes to the last one.
  std::optional<Hash16> take_requests() {
    std::optional<Hash16> last;
    for (const auto& raw : drain_packets()) {
      auto parsed = rns::wire::parse_packet_header(raw);
      // Close packets and other traffic are passed over; the `requests` list holds just "/get"
      // data.
      if (!parsed || parsed->header.context != PacketContext::Request) continue;
      const base::ByteSpan payload = base::ByteSpan(raw).subspan(parsed->header_len);
      // Each request read by any test is also checked against the packet limit.
      EXPECT_LE(rns::link::link_decrypt(*responder->derived_key, payload)->size(), rns::link::kLinkMdu);
      auto request = rns::link::unpack_link_request(*responder, payload);
      requests.push_back(request->data);
      // The request id is the first 16 bytes of the request packet's hash. An answer must carry it
      // for the client's session to match the two.
      const Hash32 hash = rns::wire::packet_hash(raw, rns::wire::HeaderType::Header1);
      Hash16 id;
      std::copy_n(hash.begin(), id.size(), id.begin());
      last = id;
    }
    return last;
  }

  void answer(const ByteVec& response) {
    auto request_id = take_requests();
    // Fails the test when the client has sent nothing to answer, which catches a stalled chain of
    // requests.
    ASSERT_TRUE(request_id.has_value());
    respond(*request_id, response);
  }

  void respond(const Hash16& request_id, const ByteVec& response) {
    const ByteVec plain = rns::link::pack_link_response(request_id, rns::link::msgpack_value_from_bytes(response));
    const ByteVec token = *rns::link::link_encrypt(*responder->derived_key, plain);
    // The answer takes the same way as a packet from the transport: header check, decryption,
    // session and then the step's handler.
    handle_propagation_client_packet(client, link_packet(PacketType::DATA, PacketContext::Response, token), key_lookup);
  }
};

// A request as text: ids by their fill byte, messages' ids as "m" and their fill byte.
std::string describe(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL: return "nil";
    case msgpack::type::FLOAT64: return "f" + std::to_string(static_cast<int>(o.via.f64));
    case msgpack::type::BIN: {
      const base::ByteSpan bytes = base::string_or_binary_bytes(o);
      // Test messages have small fill bytes, so trying 64 hashes is enough to name an id. An id
      // that matches none is shown by its first byte, as id_of(7) gives "7".
      for (uint8_t n = 0; n < 64; ++n) {
        Hash32 id{};
        std::ranges::copy(bytes.first(std::min<size_t>(32, bytes.size())), id.begin());
        if (id == rns::crypto::full_hash(message_of(n))) return "m" + std::to_string(n);
      }
      return std::to_string(bytes.empty() ? 0 : bytes[0]);
    }
    case msgpack::type::ARRAY: {
      std::string out = "[";
      for (uint32_t i = 0; i < o.via.array.size; ++i) out += (i ? "," : "") + describe(o.via.array.ptr[i]);
      return out + "]";
    }
    default: return "?";
  }
}

std::vector<std::string> describe_all(const std::vector<ByteVec>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(describe(base::DecodedValue::parse(r)->root()));
  return out;
}

TEST(PropagationClient, AForgedLinkProofLeavesTheDownloadWaitingForTheNodes) {
  Download d;
  start_propagation_download(d.client);
  (void)d.drain_packets();
  const base::MonoInstant now = d.clock->now_mono();
  const ByteVec& request = d.client.link->link().handshake_payload;
  // A proof over the right request but signed with a random key, as a node other than the chosen
  // one would make it.
  const rns::link::Link forged =
      *rns::link::build_link_proof(request, link_delivery_testing::random_signing_key(), d.node_hash, 1, now);
  handle_propagation_client_packet(
      d.client, d.link_packet(PacketType::PROOF, PacketContext::Lrproof, forged.handshake_payload), d.key_lookup);
  // The step must not become Failed, or a stranger's proof could end the download before the
  // node's arrives.
  EXPECT_EQ(d.client.download_step, DownloadStep::LinkEstablishing);
  EXPECT_TRUE(d.drain_packets().empty());
  // The same request is proved again with the node's key, which shows the rejected proof did not
  // spoil the waiting link.
  const rns::link::Link genuine = *rns::link::build_link_proof(request, d.node_key, d.node_hash, 1, now);
  handle_propagation_client_packet(
      d.client, d.link_packet(PacketType::PROOF, PacketContext::Lrproof, genuine.handshake_payload), d.key_lookup);
  EXPECT_EQ(d.client.download_step, DownloadStep::LinkEstablished);
}

TEST(PropagationClient, DownloadsFollowTheNodesAnswers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> held;
    std::optional<double> limit;
    std::vector<ByteVec> answers;  // the list answer, then the answers that follow
    std::vector<std::string> requests;
    DownloadStep step;
    size_t downloaded;
  };
  ByteVec short_id(31, 7);
  // Each row lists the answers in order and the requests they should cause. In "three messages" id
  // 2 is held, so the fetch names it in its second array, and the acknowledgement names the three
  // messages received. Rows whose last request is unanswered end in GetRequested or
  // PurgeRequested.
  const std::vector<Case> cases = {
      {"31 and 32-byte ids", {}, 1000.0, {ids_answer({short_id, id_bytes(1)})},
       {"[nil,nil]", "[[1],[],f1000]"}, DownloadStep::GetRequested, 0},
      {"all held", {1, 2}, 1000.0, {ids_answer({id_bytes(1), id_bytes(2)}), {0xC2}},
       {"[nil,nil]", "[nil,[1,2]]"}, DownloadStep::Complete, 0},
      {"all held, unanswered", {1, 2}, 1000.0, {ids_answer({id_bytes(1), id_bytes(2)})},
       {"[nil,nil]", "[nil,[1,2]]"}, DownloadStep::PurgeRequested, 0},
      {"empty list", {}, 1000.0, {{0x90}}, {"[nil,nil]"}, DownloadStep::Complete, 0},
      {"list not an array", {}, 1000.0, {{0xC2}}, {"[nil,nil]"}, DownloadStep::Failed, 0},
      {"list not MessagePack", {}, 1000.0, {{0xC1}}, {"[nil,nil]"}, DownloadStep::Failed, 0},
      {"three messages", {2}, 1000.0,
       {ids_answer({message_id_bytes(1), id_bytes(2), message_id_bytes(3), message_id_bytes(4)}),
        ids_answer({message_of(1), message_of(3), message_of(4)}), {0x90}},
       {"[nil,nil]", "[[m1,m3,m4],[2],f1000]", "[nil,[m1,m3,m4]]"}, DownloadStep::Complete, 3},
      {"no limit", {}, std::nullopt, {ids_answer({message_id_bytes(1)}), ids_answer({message_of(1)})},
       {"[nil,nil]", "[[m1],[]]", "[nil,[m1]]"}, DownloadStep::PurgeRequested, 1},
      {"repeated and unasked entries", {}, 1000.0,
       {ids_answer({message_id_bytes(1), message_id_bytes(2)}),
        ids_answer({message_of(1), message_of(1), message_of(3), message_of(2), message_of(2), message_of(1)}),
        {0x90}},
       {"[nil,nil]", "[[m1,m2],[],f1000]", "[nil,[m1,m2]]"}, DownloadStep::Complete, 2},
      {"empty fetch answer", {}, 1000.0, {ids_answer({id_bytes(1)}), {0x90}},
       {"[nil,nil]", "[[1],[],f1000]"}, DownloadStep::Complete, 0},
      {"fetch answer not an array", {}, 1000.0, {ids_answer({id_bytes(1)}), {0x01}},
       {"[nil,nil]", "[[1],[],f1000]"}, DownloadStep::Failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d;
    d.client.transfer_limit = c.limit;
    // Held ids have to be in place before the list answer arrives, because that is when listed ids
    // are sorted.
    for (uint8_t n : c.held) d.client.held_ids.insert(id_of(n));
    d.open();
    EXPECT_EQ(d.client.download_step, DownloadStep::ListRequested);
    // Each answer goes to the newest request, and handling it sends the next one.
    for (const auto& a : c.answers) d.answer(a);
    (void)d.take_requests();
    // The unanswered request, if there is one, has been collected just above, so both lists cover
    // the whole exchange.
    EXPECT_EQ(describe_all(d.requests), c.requests);
    EXPECT_EQ(d.client.download_step, c.step);
    EXPECT_EQ(d.client.downloaded_messages.size(), c.downloaded);
    // Ids and messages are parallel lists: the entry at each position must be the hash of the
    // message there.
    for (size_t i = 0; i < d.client.downloaded_messages.size(); ++i) {
      EXPECT_EQ(d.client.downloaded_ids[i], rns::crypto::full_hash(d.client.downloaded_messages[i]));
    }
  }
}

TEST(PropagationClient, AnAnswerOfOneEntryThousandsOfTimesYieldsItOnce) {
  // About 1 MiB that compresses to almost nothing: large answers come as a resource, whose
  // data reaches the same handling.
  Download d;
  d.open();
  d.answer(ids_answer({message_id_bytes(1)}));
  (void)d.take_requests();
  ASSERT_EQ(d.client.download_step, DownloadStep::GetRequested);
  // Handed straight to the answer handler, since a response of this size would not fit one link
  // packet.
  handle_get_response(d.client, ids_answer(std::vector<ByteVec>(8600, message_of(1))));
  // The first copy takes the id out of the requested set, and the other 8599 are skipped.
  EXPECT_EQ(d.client.downloaded_messages, std::vector<ByteVec>{message_of(1)});
  EXPECT_EQ(d.client.downloaded_ids, std::vector<Hash32>{rns::crypto::full_hash(message_of(1))});
  (void)d.take_requests();
  // The repeats must not swell the acknowledgement either: it names the id once.
  EXPECT_EQ(describe_all(d.requests).back(), "[nil,[m1]]");
  // Sent again in a later answer, it is not taken twice.
  d.client.download_step = DownloadStep::GetRequested;
  handle_get_response(d.client, ids_answer({message_of(1)}));
  EXPECT_EQ(d.client.downloaded_messages.size(), 1u);
}

// The ids of one of a request's id arrays (nil: none).
std::vector<Hash32> ids_in(const msgpack::object& array) {
  std::vector<Hash32> out;
  // A purge request has nil where a fetch has its wanted ids, so it reads as an empty list.
  if (array.type != msgpack::type::ARRAY) return out;
  for (uint32_t i = 0; i < array.via.array.size; ++i) {
    Hash32 id{};
    std::ranges::copy(base::string_or_binary_bytes(array.via.array.ptr[i]), id.begin());
    out.push_back(id);
  }
  return out;
}

TEST(PropagationClient, ManyIdsAreFetchedAndAcknowledgedInRequestsThatFitOnePacket) {
  Download d;
  // One held id next to 29 wanted ones shows that it reaches the node without being mistaken for a
  // received message.
  d.client.held_ids.insert(id_of(30));
  d.open();
  std::vector<ByteVec> listed;
  std::vector<Hash32> expected;
  for (uint8_t n = 1; n < 30; ++n) {
    listed.push_back(message_id_bytes(n));
    expected.push_back(rns::crypto::full_hash(message_of(n)));
  }
  listed.push_back(id_bytes(30));
  d.answer(ids_answer(listed));
  std::vector<Hash32> asked;
  std::vector<Hash32> acknowledged;
  size_t fetches = 0;
  size_t acknowledgements = 0;
  size_t answered = 0;
  // Plays the node until the client stops asking. If 11 ids fit a request, the fetches take 11, 11
  // and 7 ids, the answers bring 5, 17 and 7 messages, and these need 1, 2 and 1 acknowledgements.
  while (d.client.download_step == DownloadStep::GetRequested ||
         d.client.download_step == DownloadStep::PurgeRequested) {
    auto request_id = d.take_requests();
    ASSERT_TRUE(request_id.has_value());
    auto request = base::DecodedValue::parse(d.requests.back());
    const auto& first = request->root().via.array.ptr[0];
    const auto& second = request->root().via.array.ptr[1];
    if (d.client.download_step == DownloadStep::PurgeRequested) {
      ++acknowledgements;
      for (const auto& id : ids_in(second)) {
        // The held id may travel in such a request too, but it was not downloaded and would upset
        // the comparison at the end.
        if (id != id_of(30)) acknowledged.push_back(id);
      }
      d.respond(*request_id, {0xC2});
      continue;
    }
    // Stops the test if the client keeps fetching without using up its ids.
    ASSERT_LT(++fetches, 10u);
    const auto wanted = ids_in(first);
    asked.insert(asked.end(), wanted.begin(), wanted.end());
    // The first answer holds only a few of the asked messages, a later one the rest with its
    // own: more messages than one acknowledgement holds.
    const size_t upto = fetches == 1 ? answered + 5 : asked.size();
    std::vector<ByteVec> messages;
    // Fill bytes start at 1 while `answered` counts from 0. Ids are asked in list order, so this
    // count also picks the next message that was asked for.
    for (; answered < upto; ++answered) messages.push_back(message_of(static_cast<uint8_t>(answered + 1)));
    d.respond(*request_id, ids_answer(messages));
  }
  EXPECT_EQ(d.client.download_step, DownloadStep::Complete);
  // The client must ask for each id once and in the order listed, across all its requests.
  EXPECT_EQ(asked, expected);
  EXPECT_GT(fetches, 2u);
  // Needed to show that ids too many for one acknowledgement are carried into another before the
  // next fetch.
  EXPECT_GT(acknowledgements, fetches) << "one answer needed two acknowledgements";
  EXPECT_EQ(acknowledged, d.client.downloaded_ids);
  EXPECT_EQ(d.client.downloaded_ids, expected);
}

TEST(PropagationClient, OnlyTheNodesOwnCloseEndsTheDownload) {
  Download d;
  d.open();
  Hash16 other = *d.client.link_id;
  // One flipped bit gives an id of the right length that is not this link's.
  other[0] ^= 1;
  struct Case {
    const char* name;
    ByteVec payload;
    DownloadStep step;
  };
  // Order matters here: the rows share one download, and the last one ends it. The short payload
  // decrypts well but has 8 bytes, fewer than the 16 of a link id.
  const std::vector<Case> cases = {
      {"garbage", ByteVec(48, 1), DownloadStep::ListRequested},
      {"another link id", *rns::link::link_encrypt(*d.responder->derived_key, other), DownloadStep::ListRequested},
      {"too short", *rns::link::link_encrypt(*d.responder->derived_key, ByteVec(8, 0)), DownloadStep::ListRequested},
      {"own link id", *rns::link::link_encrypt(*d.responder->derived_key, *d.client.link_id), DownloadStep::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle_propagation_client_packet(d.client, d.link_packet(PacketType::DATA, PacketContext::LinkClose, c.payload),
                                     d.key_lookup);
    EXPECT_EQ(d.client.download_step, c.step);
  }
  // The session saw the close as well. The link object is still there because releasing it is left
  // to the next poll.
  EXPECT_EQ(d.client.link->link().state, rns::link::LinkState::Closed);
}

TEST(PropagationClient, TickEndsDownloadsAndLinksAreDeregisteredOnce) {
  Download d;
  d.open();
  const Hash16 first = *d.client.link_id;
  start_propagation_download(d.client);  // a new download closes the old link first
  std::vector<Hash16> deregistered;
  bool closed_sent = false;
  // Sorts the commands queued so far; the deregistration must name the first link and nothing
  // else.
  while (auto c = d.inbox.second.try_recv()) {
    if (auto* dr = std::get_if<cmd::DeregisterDestination>(&*c)) deregistered.push_back(dr->destination_hash);
    if (auto* o = std::get_if<cmd::Outbound>(&*c)) closed_sent |= o->packet.destination_hash == first;
  }
  EXPECT_EQ(deregistered, std::vector<Hash16>{first});
  EXPECT_TRUE(closed_sent);
  // One second past the 120-second timeout, as the deadline itself does not count as passed.
  d.clock->advance(std::chrono::seconds(121));
  // The poll returns the step it found, while the client has already moved to Failed. The next
  // poll reports that failure and leaves the client Idle, so an expired download takes two ticks
  // to clear.
  EXPECT_EQ(d.poll(), DownloadStep::LinkEstablishing);
  EXPECT_EQ(d.client.download_step, DownloadStep::Failed);
  EXPECT_EQ(d.poll(), DownloadStep::Failed);
  EXPECT_EQ(d.client.download_step, DownloadStep::Idle);
  EXPECT_FALSE(d.client.link_id.has_value());
}

TEST(PropagationClient, RefusedDeregistrationIsOfferedAgain) {
  Download d;
  d.open();
  const Hash16 link_id = *d.client.link_id;
  (void)d.drain_packets();
  // Fills the inbox until it refuses, so that the close packet and the deregistration both find it
  // full.
  while (d.inbox.first.try_send(cmd::Tick{})) {
  }
  on_propagation_client_link_closed(d.client);
  // The close packet is lost, but the deregistration has to be kept.
  EXPECT_EQ(d.client.pending_deregistrations, std::vector<Hash16>{link_id});
  // Makes room again, which also removes what was queued before, so the next command read is the
  // one sent by the poll.
  while (d.inbox.second.try_recv()) {
  }
  d.poll();
  // Once accepted, the id leaves the list and is not offered again.
  EXPECT_TRUE(d.client.pending_deregistrations.empty());
  auto c = d.inbox.second.try_recv();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<cmd::DeregisterDestination>(*c).destination_hash, link_id);
}

TEST(PropagationClient, MutatedAnswersAndPacketsNeverBreakTheDownload) {
  Download d;
  d.open();
  // Starts from well-formed answers of each kind, so mutations reach past the parser into the
  // handling of entries.
  const std::vector<ByteVec> corpus = {ids_answer({id_bytes(1), id_bytes(2), ByteVec(31, 3)}),
                                       ids_answer({message_of(1), message_of(2)}), {0x90}, {0xC3}};
  base::Mutator mutator(0x21A2, corpus);
  const std::vector<DownloadStep> steps = {DownloadStep::ListRequested, DownloadStep::GetRequested,
                                           DownloadStep::PurgeRequested, DownloadStep::Idle};
  for (int i = 0; i < 3000; ++i) {
    // The step is set anew for each round, because most answers would otherwise leave the client
    // in a step that ignores the rest.
    d.client.download_step = steps[mutator.below(steps.size())];
    handle_get_response(d.client, mutator.next(1 + static_cast<int>(mutator.below(3))));
    // 7 is Failed, the highest step, so a larger number would not be a valid one.
    EXPECT_LE(static_cast<int>(d.client.download_step), 7);
    (void)d.drain_packets();
    // Keeps the list from growing without bound over the 3000 rounds.
    if (d.client.downloaded_messages.size() > 1000) d.client.downloaded_messages.clear();
  }
  // These packets carry the client's link id and contexts it handles, so those whose header
  // survives mutation get past the first checks. The payloads are not encrypted with the link key.
  base::Mutator packets(0x21A3, {d.link_packet(PacketType::DATA, PacketContext::Response, ByteVec(64, 1)),
                                 d.link_packet(PacketType::DATA, PacketContext::ResourceAdv, ByteVec(96, 2)),
                                 d.link_packet(PacketType::DATA, PacketContext::LinkClose, ByteVec(48, 3))});
  for (int i = 0; i < 2000; ++i) {
    // There is no expectation on the step here; the loop passes if handling the packets does not
    // crash or throw.
    handle_propagation_client_packet(d.client, packets.next(), d.key_lookup);
    (void)d.drain_packets();
  }
}

}  // namespace
}  // namespace lxmf::propagation_client_test
