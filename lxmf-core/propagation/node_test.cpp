/*
 * Drives a propagation node through its request handler with hand-built MessagePack bodies and
 * compares the exact answer bytes, then checks what the request left behind in the throttle table,
 * the index and the directory. Each test works on a Node fixture with its own temporary directory
 * and a manual clock, so time moves when a test advances it. The table tests store their messages
 * once in an original node and give each case a copy, because a case may change the throttle times
 * or delete messages. One test goes through the deferred responder instead, with a real io_context
 * and a one-thread pool.
 */
#include "lxmf-core/propagation/node.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cmath>
#include <future>
#include <limits>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "lxmf-core/propagation/node_responder.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace lxmf::propagation_node_test {
namespace {

using base::ByteVec;
using base::Hash16;
using base::Hash32;
using Kind = PropagationResponse::Kind;

constexpr double kStart = 1'700'000'000.0;
const Hash16 kOwnHash{0x0A, 0x0B};
const Hash16 kPeerIdentity{0x51, 0x52, 0x53};
const Hash16 kLink{0x11};
// This link is left out of the identity table, so requests on it come from an unidentified peer.
const Hash16 kOtherLink{0x22};

Hash32 id_of(uint8_t n) {
  Hash32 id{};
  id.fill(n);
  return id;
}

Hash16 delivery_of(const Hash16& identity) { return rns::identity::destination_hash("lxmf.delivery", identity); }

// A stored file of `file_size` bytes for `destination`: message, then a 32-byte stamp.
ByteVec propagated(const Hash16& destination, size_t file_size, uint8_t seed) {
  // The destination fills bytes 0 to 15 and the pattern starts at index 16. Different seeds give
  // files for the same destination different contents, and so different ids. `file_size` must be
  // at least 21, because index 20 is overwritten below.
  ByteVec out(destination.begin(), destination.end());
  for (size_t i = out.size(); i < file_size; ++i) out.push_back(static_cast<uint8_t>(seed + i * 13));
  out[20] = 0xC1;  // never a MessagePack value
  return out;
}

// The handler shares `shared`, `links` and `enabled` with the fixture, so a test can change any of
// them after construction and the next request sees it. The members are initialised in declaration
// order, so the handler must stay below the pointers it is built from.
struct Node {
  base::TempDir dir{"propagation_node_test"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kStart);
  std::shared_ptr<SharedPropagationNode> shared = std::make_shared<SharedPropagationNode>();
  std::shared_ptr<rns::link_service::LinkIdentities> links = std::make_shared<rns::link_service::LinkIdentities>();
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  PropagationRequestHandler handler{shared, links, kOwnHash, enabled};

  // A node on a copy of `from`'s files, when given (storing is slow: each stamp is checked).
  explicit Node(uint8_t peering_cost = 0, const Node* from = nullptr) {
    // The copy has to come before the load below, which builds the node from the files it finds in
    // the directory.
    if (from) std::filesystem::copy(from->dir.path(), dir.path());
    PropagationNodeConfig config;
    config.peering_cost = peering_cost;
    shared->node = load_propagation_store(config, kOwnHash, dir.path(), clock).value();
    links->by_link[kLink] = kPeerIdentity;
  }
  Hash32 store(const ByteVec& file) {
    EXPECT_EQ(store_propagated_message(shared->node, file), StoreResult::Accepted);
    // The id is the hash of the message without its trailing stamp, so a 300-byte file is hashed
    // over its first 268 bytes.
    return rns::crypto::full_hash(base::ByteSpan(file).first(file.size() - kPropagationStampSize));
  }
  std::optional<ByteVec> offer(const Hash16& link, const ByteVec& body) {
    return handler.handle_propagation_request(link, request_path_hash(kOfferPath), body);
  }
  std::optional<ByteVec> get(const Hash16& link, const ByteVec& body) {
    return handler.handle_propagation_request(link, request_path_hash(kGetPath), body);
  }
};

ByteVec offer_body(base::ByteSpan key, const std::vector<Hash32>& ids) {
  base::RecordWriter w;
  // An offer is a two-element array: the peering key, then the ids. An empty key is still written
  // as an empty bin value, so the array keeps its shape.
  w.array(2).bin(key).array(ids.size());
  for (const auto& id : ids) w.bin(id);
  return w.take();
}

ByteVec id_list(const std::vector<Hash32>& ids) {
  base::RecordWriter w;
  w.array(ids.size());
  for (const auto& id : ids) w.bin(id);
  return w.take();
}

TEST(PropagationNode, ResponsesEncodeAsSingleValues) {
  struct Case {
    PropagationResponse response;
    ByteVec bytes;
  };
  // 0x92 opens an array of two, and 0xC4 0x20 opens a bin value of 32 bytes, so the whole answer
  // is 1 + 2 * 34 = 69 bytes.
  ByteVec two_ids{0x92, 0xC4, 0x20};
  base::append(two_ids, id_of(1));
  base::append(two_ids, ByteVec{0xC4, 0x20});
  base::append(two_ids, id_of(2));
  const std::vector<Case> cases = {
      {{Kind::Accepted, {}}, {0xC3}},         {{Kind::Nothing, {}}, {0xC2}},
      {{Kind::NotIdentified, {}}, {0xCC, 0xF0}}, {{Kind::InvalidKey, {}}, {0xCC, 0xF3}},
      {{Kind::InvalidData, {}}, {0xCC, 0xF4}},   {{Kind::Throttled, {}}, {0xCC, 0xF6}},
      {{Kind::Ids, {id_of(1), id_of(2)}}, two_ids},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.response.kind));
    EXPECT_EQ(encode_propagation_response(c.response), c.bytes);
  }
}

// Pins the order of the checks as well as their results. The throttle comes before decoding, so an
// unreadable body sent too soon gets the throttle answer. A body of the wrong shape is refused
// without recording a time, while a refusal for the key or the missing identity does record one.
TEST(PropagationNode, OffersAreJudgedThrottledAndRecordedOnlyAfterADecision) {
  struct Case {
    const char* name;
    uint8_t peering_cost;
    Hash16 link;
    // The limit itself is allowed: an offer 179 s after the last is throttled, one exactly 180 s
    // after is judged.
    std::optional<double> last_offer_ago;  // seconds before now, for the link's throttle key
    enum { NoKey, GoodKey, BadKey, ShortKey } key;
    int body;  // 0: ids 1,2,3 (1 stored); 1: element 1 a map; 2: not MessagePack; 3: no ids; 4: only stored
    ByteVec answer;
    bool recorded;
  };
  ByteVec two_absent = id_list({id_of(2), id_of(3)});
  const std::vector<Case> cases = {
      {"partial ids", 0, kLink, std::nullopt, Case::NoKey, 0, two_absent, true},
      {"within 180 s", 0, kLink, 179.0, Case::NoKey, 0, {0xCC, 0xF6}, false},
      {"180 s on", 0, kLink, 180.0, Case::NoKey, 0, two_absent, true},
      {"throttled before reading", 0, kLink, 1.0, Case::NoKey, 2, {0xCC, 0xF6}, false},
      {"element 1 a map", 0, kLink, std::nullopt, Case::NoKey, 1, {0xCC, 0xF4}, false},
      {"not MessagePack", 0, kLink, std::nullopt, Case::NoKey, 2, {0xCC, 0xF4}, false},
      {"unidentified", 0, kOtherLink, std::nullopt, Case::NoKey, 0, {0xCC, 0xF0}, true},
      {"bad key", 8, kLink, std::nullopt, Case::BadKey, 0, {0xCC, 0xF3}, true},
      {"empty key with a cost", 8, kLink, std::nullopt, Case::NoKey, 0, {0xCC, 0xF3}, true},
      {"31-byte key", 0, kLink, std::nullopt, Case::ShortKey, 0, {0xCC, 0xF3}, true},
      {"good key", 8, kLink, std::nullopt, Case::GoodKey, 0, two_absent, true},
      {"unidentified good key", 8, kOtherLink, std::nullopt, Case::GoodKey, 0, {0xCC, 0xF0}, true},
      {"no ids", 0, kLink, std::nullopt, Case::NoKey, 3, {0xC2}, true},
      {"all stored", 0, kLink, std::nullopt, Case::NoKey, 4, {0xC2}, true},
  };
  // The key is made over the node's own hash followed by the offering peer's identity. The reverse
  // order would be different material, and the good key would fail.
  ByteVec material(kOwnHash.begin(), kOwnHash.end());
  base::append(material, kPeerIdentity);
  const Stamp good_key = generate_stamp(material, 8, kPeeringKeyRounds, 1).value().stamp;
  // The store happens once here; each case then loads a copy, with the peering cost it needs.
  Node original;
  const Hash32 stored = original.store(propagated(Hash16{9}, 300, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(c.peering_cost, &original);
    // An offer from an unidentified link is timed under a value-initialised hash, so such links
    // share a single throttle entry.
    const Hash16 throttle_key = c.link == kLink ? kPeerIdentity : Hash16{};
    if (c.last_offer_ago) n.shared->node.offer_throttle[throttle_key] = kStart - *c.last_offer_ago;
    ByteVec key;
    if (c.key == Case::GoodKey) key.assign(good_key.begin(), good_key.end());
    if (c.key == Case::BadKey) key.assign(32, 0xFF);
    if (c.key == Case::ShortKey) key.assign(31, 0);
    // The index is `Case::body`. Body 1 is an array of nil and an empty map, so it decodes but has
    // no id list; body 2 starts with 0xC1, a byte MessagePack does not use, so it does not decode
    // at all.
    std::vector<ByteVec> bodies = {offer_body(key, {stored, id_of(2), id_of(3)}), {0x92, 0xC0, 0x80}, {0xC1, 0x00},
                                   offer_body(key, {}), offer_body(key, {stored})};
    EXPECT_EQ(n.offer(c.link, bodies[c.body]), c.answer);
    // A seeded time must survive a request that is not recorded and be replaced by one that is:
    // the 179 s case keeps kStart - 179, the 180 s case ends at kStart. With neither, no entry may
    // exist.
    std::optional<double> expected;
    if (c.last_offer_ago) expected = kStart - *c.last_offer_ago;
    if (c.recorded) expected = kStart;
    auto it = n.shared->node.offer_throttle.find(throttle_key);
    EXPECT_EQ(it == n.shared->node.offer_throttle.end() ? std::nullopt : std::optional(it->second), expected);
  }
}

TEST(PropagationNode, OfferSkipsIdsThatAreNotThirtyTwoBytes) {
  Node n;
  base::RecordWriter w;
  // The key is nil, which passes at cost 0. The 31-byte value and the integer are skipped without
  // failing the whole offer.
  w.array(2).nil().array(3).bin(ByteVec(31, 1)).bin(id_of(2)).u64(5);
  EXPECT_EQ(n.offer(kLink, w.take()), ByteVec{0xC3});  // the one valid id is absent: all wanted
}

// A body has a list of wanted ids, a list of confirmed ids and an optional limit; nil for both
// lists asks for the listing. Each case checks the answer and also which messages are left, since
// a confirmation deletes.
TEST(PropagationNode, GetListsServesLimitsAndConfirms) {
  struct Case {
    const char* name;
    Hash16 link;
    std::function<ByteVec(const std::vector<Hash32>&)> body;  // given the stored ids
    std::function<ByteVec(const std::vector<Hash32>&, const std::vector<ByteVec>&)> answer;
    std::vector<size_t> left;  // stored ids left afterwards, by index
  };
  // Requester's messages: files of 961, 960 and 500 bytes; one more for somebody else.
  const Hash16 mine = delivery_of(kPeerIdentity);
  // The first three sizes descend, so the expected listing by size, ids 2, 1, 0, cannot come out
  // right by mere storage order.
  const std::vector<ByteVec> files = {propagated(mine, 961, 1), propagated(mine, 960, 2), propagated(mine, 500, 3),
                                      propagated(Hash16{7}, 400, 4)};
  auto served = [&](const std::vector<size_t>& which) {
    base::RecordWriter w;
    w.array(which.size());
    // Messages are served without their stamps, so the 960-byte file appears as a 928-byte bin
    // value.
    for (size_t i : which) w.bin(base::ByteSpan(files[i]).first(files[i].size() - kPropagationStampSize));
    return w.take();
  };
  // Wants the 961- and 960-byte messages and confirms nothing. Give at most one of `limit` and
  // `third`: both together would write four elements under an array header of three. In the case
  // with limit 1, the first message is too large and is passed over, yet the second is still
  // served.
  auto fetch = [](std::optional<double> limit, std::function<void(base::RecordWriter&)> third = nullptr) {
    return [limit, third](const std::vector<Hash32>& ids) {
      base::RecordWriter w;
      w.array(limit || third ? 3 : 2).array(2).bin(ids[0]).bin(ids[1]).array(0);
      if (limit) w.f64(*limit);
      if (third) third(w);
      return w.take();
    };
  };
  auto fixed = [](ByteVec bytes) { return [bytes](const std::vector<Hash32>&) { return bytes; }; };
  auto answer = [](ByteVec bytes) {
    return [bytes](const std::vector<Hash32>&, const std::vector<ByteVec>&) { return bytes; };
  };
  auto serve = [&](std::vector<size_t> which) {
    // `which` is copied because the returned function outlives this call; `served` can be held by
    // reference, as it lives until the end of the test.
    return [&served, which](const std::vector<Hash32>&, const std::vector<ByteVec>&) { return served(which); };
  };
  const std::vector<Case> cases = {
      {"list by size", kLink, fixed({0x92, 0xC0, 0xC0}),
       [](const std::vector<Hash32>& ids, const std::vector<ByteVec>&) { return id_list({ids[2], ids[1], ids[0]}); },
       {0, 1, 2, 3}},
      {"unidentified list", kOtherLink, fixed({0x92, 0xC0, 0xC0}), answer({0x90}), {0, 1, 2, 3}},
      {"not MessagePack", kLink, fixed({0xC1}), answer({0xC0}), {0, 1, 2, 3}},
      {"one element", kLink, fixed({0x91, 0xC0}), answer({0xC0}), {0, 1, 2, 3}},
      {"limit 1: 960 fits, 961 not", kLink, fetch(1.0), serve({1}), {0, 1, 2, 3}},
      {"no limit", kLink, fetch(std::nullopt), serve({0, 1}), {0, 1, 2, 3}},
      {"NaN limit", kLink, fetch(std::nan("")), answer({0x90}), {0, 1, 2, 3}},
      {"negative limit", kLink, fetch(-5.0), answer({0x90}), {0, 1, 2, 3}},
      {"limit past 64 bits", kLink, fetch(1e300), serve({0, 1}), {0, 1, 2, 3}},
      {"integer limit past 64 bits", kLink,
       fetch(std::nullopt, [](base::RecordWriter& w) { w.u64(std::numeric_limits<uint64_t>::max()); }),
       serve({0, 1}), {0, 1, 2, 3}},
      {"text limit", kLink, fetch(std::nullopt, [](base::RecordWriter& w) { w.text("x"); }), serve({0, 1}),
       {0, 1, 2, 3}},
      {"confirm removes only own",
       kLink,
       [](const std::vector<Hash32>& ids) {
         // Id 0 belongs to the requester and is removed. Id 3 is addressed to somebody else and
         // stays, and the 31-byte value is ignored. Nothing was wanted, so the answer is an empty
         // array.
         base::RecordWriter w;
         w.array(2).nil().array(3).bin(ids[0]).bin(ids[3]).bin(ByteVec(31, 0));
         return w.take();
       },
       answer({0x90}),
       {1, 2, 3}},
      {"fetch and confirm",
       kLink,
       [](const std::vector<Hash32>& ids) {
         // One request may do both: message 2 is served and stays stored, while message 0 is
         // confirmed and goes.
         base::RecordWriter w;
         w.array(2).array(1).bin(ids[2]).array(1).bin(ids[0]);
         return w.take();
       },
       serve({2}),
       {1, 2, 3}},
      {"fetch of another's message", kLink,
       [](const std::vector<Hash32>& ids) {
         // The answer is an empty list and not an error, so a requester cannot tell this id from
         // one that is not stored.
         base::RecordWriter w;
         w.array(2).array(1).bin(ids[3]).nil();
         return w.take();
       },
       answer({0x90}), {0, 1, 2, 3}},
  };
  Node original;
  std::vector<Hash32> ids;
  for (const auto& f : files) ids.push_back(original.store(f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because the confirming cases delete files.
    Node n(0, &original);
    const ByteVec body = c.body(ids);
    EXPECT_EQ(n.get(c.link, body), c.answer(ids, files));
    std::vector<size_t> left;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (contains_propagation_entry(n.shared->node, ids[i])) left.push_back(i);
    }
    EXPECT_EQ(left, c.left);
    // Counting the files shows that a confirmed message left the directory too, not just the
    // index; otherwise it would be back after the next load.
    size_t on_disk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(n.dir.path())) on_disk += entry.is_regular_file();
    EXPECT_EQ(on_disk, c.left.size());
  }
}

// Ten copies of one wanted id in one request, with the client's default limit.
ByteVec get_ten_copies(const Hash32& id) {
  base::RecordWriter w;
  // The header announces three elements: the ten wanted ids, an empty confirm list and the limit.
  w.array(3).array(10);
  for (int i = 0; i < 10; ++i) w.bin(id);
  w.array(0).f64(1000.0);
  return w.take();
}

ByteVec served_alone(const ByteVec& file) {
  base::RecordWriter w;
  w.array(1).bin(base::ByteSpan(file).first(file.size() - kPropagationStampSize));
  return w.take();
}

// Without removing duplicates, ten copies of this 50,000-byte file would turn a request of a few
// hundred bytes into an answer of about 500 kB, still inside the limit if that counts in
// kilobytes.
TEST(PropagationNode, GetServesAMessageOnceHoweverOftenItIsWanted) {
  Node n;
  const ByteVec file = propagated(delivery_of(kPeerIdentity), 50'000, 1);
  const Hash32 id = n.store(file);
  const ByteVec body = get_ten_copies(id);
  const ByteVec answer = n.get(kLink, body).value();
  EXPECT_EQ(answer, served_alone(file));
  EXPECT_LT(answer.size(), file.size() + 16) << "a " << body.size() << "-byte request";
}

TEST(PropagationNode, ResponderReadsServedFilesOnTheBlockingPool) {
  using rns::link_service::RequestReply;
  Node n;
  const ByteVec file = propagated(delivery_of(kPeerIdentity), 700, 1);
  const Hash32 id = n.store(file);
  asio::io_context io;
  // A single thread, so that one held job is enough to block every later file read.
  base::BlockingPool pool(1);
  auto responder = propagation_responder(n.handler, io.get_executor(), pool);
  // Gives nothing both when no reply has arrived and when the reply holds no packet. The unknown
  // path below therefore looks at the reply itself, to tell the two apart.
  auto packet_of = [](auto& reply) -> std::optional<ByteVec> {
    auto answer = reply.try_recv();
    if (!answer) return std::nullopt;
    const auto* packet = std::get_if<RequestReply::Packet>(&answer->reply);
    return packet ? std::optional(packet->response) : std::nullopt;
  };

  // Lists, offers and unknown paths need no file: answered at once.
  auto listed = responder(kLink, request_path_hash(kGetPath), ByteVec{0x92, 0xC0, 0xC0});
  // io has not been run yet, so a reply that is present here was sent inside the responder call
  // itself.
  EXPECT_EQ(packet_of(listed), id_list({id}));
  auto offered = responder(kLink, request_path_hash(kOfferPath), offer_body({}, {id}));
  EXPECT_EQ(packet_of(offered), ByteVec{0xC2});
  auto other = responder(kLink, request_path_hash("/other"), ByteVec{0x92, 0xC0, 0xC0});
  auto nothing = other.try_recv();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(std::holds_alternative<RequestReply::NoResponse>(nothing->reply));

  // While the pool's one thread is held, the runtime runs on and the download waits for it.
  std::promise<void> release;
  // This job must be posted before the download, which then queues behind it on the pool's one
  // thread.
  asio::post(pool, [held = release.get_future()]() mutable { held.wait(); });
  auto fetched = responder(kLink, request_path_hash(kGetPath), get_ten_copies(id));
  // Runs the coroutine up to its wait for the pool and returns. An empty channel afterwards, not a
  // closed one, shows that the sender is still held by the waiting coroutine.
  io.poll();
  auto early = fetched.try_recv();
  EXPECT_TRUE(!early && early.error().is_empty());
  // The release has to come before io.run(), which returns when its work is done and would
  // otherwise wait for the held thread without end.
  release.set_value();
  io.run();
  EXPECT_EQ(packet_of(fetched), served_alone(file));
}

TEST(PropagationNode, OfferTimesArePrunedOnceTheThrottleTimeHasPassed) {
  Node n;
  // Every link gets an identity of its own, so none throttles another and the table gains one
  // entry per offer, at seconds 0 to 49.
  for (uint8_t i = 0; i < 50; ++i) {
    const Hash16 link{0x40, i};
    n.links->by_link[link] = Hash16{0x60, i};
    ASSERT_EQ(n.offer(link, offer_body({}, {id_of(1)})), ByteVec{0xC3});
    n.clock->advance_seconds(1.0);
  }
  EXPECT_EQ(n.shared->node.offer_throttle.size(), 50u);
  // 180 s after the first offers: those are gone, the ten within the throttle time stay.
  n.clock->advance_seconds(180.0 - 50.0 + 39.5);
  ASSERT_EQ(n.offer(kLink, offer_body({}, {id_of(1)})), ByteVec{0xC3});
  EXPECT_EQ(n.shared->node.offer_throttle.size(), 11u);
  // A still throttled identity stays throttled.
  EXPECT_EQ(n.offer(Hash16{0x40, 49}, offer_body({}, {id_of(1)})), (ByteVec{0xCC, 0xF6}));
  // Now at 400.5 s, the previous offer from kPeerIdentity is 181 s old, so it may offer again and
  // its new entry is the only one left.
  n.clock->advance_seconds(181.0);
  ASSERT_EQ(n.offer(kLink, offer_body({}, {id_of(1)})), ByteVec{0xC3});
  EXPECT_EQ(n.shared->node.offer_throttle.size(), 1u);
}

TEST(PropagationNode, DisabledNodeAndOtherPathsAnswerNothing) {
  Node n;
  EXPECT_EQ(n.handler.handle_propagation_request(kLink, request_path_hash("/other"), ByteVec{0x92, 0xC0, 0xC0}),
            std::nullopt);
  // The flag is shared with the handler, so the change takes effect on the next request. No value
  // at all differs from an error answer: the handler stays silent.
  n.enabled->store(false);
  EXPECT_EQ(n.get(kLink, ByteVec{0x92, 0xC0, 0xC0}), std::nullopt);
  EXPECT_EQ(n.offer(kLink, offer_body({}, {id_of(1)})), std::nullopt);
}

TEST(PropagationNode, MutatedBodiesGetAnAnswerAndLeaveOthersMessagesAlone) {
  Node n(8);
  const Hash16 mine = delivery_of(kPeerIdentity);
  std::vector<Hash32> ids;
  // Messages 0 and 1 belong to the requester, 2 and 3 to somebody else. Only the last two are
  // checked at the end, since a mutated confirmation may rightly delete the requester's own.
  for (uint8_t i = 0; i < 4; ++i) ids.push_back(n.store(propagated(i < 2 ? mine : Hash16{7}, 200 + i, i)));
  base::RecordWriter fetch;
  // This seed body confirms message 2, which the requester does not own, so mutations start close
  // to the forbidden deletion.
  fetch.array(3).array(2).bin(ids[0]).bin(ids[1]).array(1).bin(ids[2]).f64(1.5);
  base::RecordWriter confirm;
  confirm.array(2).nil().array(1).bin(ids[1]);
  std::vector<ByteVec> corpus = {offer_body(ByteVec(32, 3), {ids[0], id_of(9)}), fetch.take(), confirm.take(),
                                 ByteVec{0x92, 0xC0, 0xC0}};
  base::Mutator mutator(0x21A, corpus);
  for (int i = 0; i < 3000; ++i) {
    // Steps past the 180 s throttle on each round; otherwise most offers would be turned away
    // before their body is read.
    n.clock->advance(std::chrono::seconds(181));
    const ByteVec body = mutator.next(1 + static_cast<int>(mutator.below(3)));
    const bool offer = mutator.below(2) == 0;
    const auto answer = offer ? n.offer(i % 2 ? kLink : kOtherLink, body) : n.get(i % 2 ? kLink : kOtherLink, body);
    // However damaged the body, an enabled node must reply on its two paths, and the reply must
    // itself parse as MessagePack.
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(base::DecodedValue::parse(*answer).has_value());
  }
  EXPECT_TRUE(contains_propagation_entry(n.shared->node, ids[2]));
  EXPECT_TRUE(contains_propagation_entry(n.shared->node, ids[3]));
}

}  // namespace
}  // namespace lxmf::propagation_node_test
