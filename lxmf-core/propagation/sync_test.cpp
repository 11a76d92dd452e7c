#include "lxmf-core/propagation/sync.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <filesystem>
#include <future>

#include "base/file.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_testing.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf::propagation_sync_test {
namespace {

using namespace std::chrono_literals;
using base::ByteVec;
using base::Hash16;
using base::Hash32;
using rns::transport::TransportCommand;
using Kind = PropagationAnswer::Kind;

Hash32 id(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

ByteVec packed(const std::function<void(base::RecordWriter&)>& write) {
  base::RecordWriter w;
  write(w);
  return w.take();
}

TEST(PropagationAnswer, ReadsEveryKindOfPeerAnswer) {
  const ByteVec a32(32, 0xA1);
  struct Case {
    const char* name;
    ByteVec encoded;
    PropagationAnswer answer;
  } cases[] = {
      {"true", {0xC3}, {.kind = Kind::Accepted}},
      {"false", {0xC2}, {.kind = Kind::Nothing}},
      {"empty array", {0x90}, {.kind = Kind::Nothing}},
      {"array without byte strings", {0x92, 0x01, 0xC0}, {.kind = Kind::Nothing}},
      {"bin and str kept, others skipped",
       packed([&](auto& w) { w.array(3).bin(a32).u64(5).text("ab"); }),
       {.kind = Kind::Ids, .ids = {a32, ByteVec{'a', 'b'}}}},
      {"0xF0", {0xCC, 0xF0}, {.kind = Kind::Error, .code = 0xF0}},
      {"0x1F0 counts by its low byte", {0xCD, 0x01, 0xF0}, {.kind = Kind::Error, .code = 0xF0}},
      {"0xF6", {0xCC, 0xF6}, {.kind = Kind::Error, .code = 0xF6}},
      {"0xF2", {0xCC, 0xF2}, {}},
      {"negative", {0xD0, 0xF0}, {}},
      {"float", packed([](auto& w) { w.f64(240.0); }), {}},
      {"nil", {0xC0}, {}},
      {"map", {0x81, 0x01, 0x02}, {}},
      {"not MessagePack", {0xC1}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_propagation_response(c.encoded), c.answer);
  }
}

TEST(PropagationAnswer, ReadsWhatTheNodeHandlerWrites) {
  struct Case {
    PropagationResponse written;
    PropagationAnswer read;
  } cases[] = {
      {{.kind = PropagationResponse::Kind::Accepted}, {.kind = Kind::Accepted}},
      {{.kind = PropagationResponse::Kind::Nothing}, {.kind = Kind::Nothing}},
      {{.kind = PropagationResponse::Kind::Ids, .ids = {id(7)}}, {.kind = Kind::Ids, .ids = {ByteVec(32, 7)}}},
      {{.kind = PropagationResponse::Kind::NotIdentified}, {.kind = Kind::Error, .code = 0xF0}},
      {{.kind = PropagationResponse::Kind::InvalidKey}, {.kind = Kind::Error, .code = 0xF3}},
      {{.kind = PropagationResponse::Kind::InvalidData}, {.kind = Kind::Error, .code = 0xF4}},
      {{.kind = PropagationResponse::Kind::Throttled}, {.kind = Kind::Error, .code = 0xF6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.written.kind));
    EXPECT_EQ(parse_propagation_response(encode_propagation_response(c.written)), c.read);
  }
}

TEST(PropagationAnswer, MutatedAnswersNeverCrashOrInventIds) {
  const std::vector<ByteVec> corpus = {
      {0xC3},
      {0xCC, 0xF4},
      encode_propagation_response({.kind = PropagationResponse::Kind::Ids, .ids = {id(1), id(2), id(3)}}),
      packed([](auto& w) { w.array(2).bin(ByteVec(32, 1)).text("x"); }),
  };
  base::Mutator mutator(0xA115, corpus);
  for (int i = 0; i < 4000; ++i) {
    const ByteVec bytes = mutator.next(1 + static_cast<int>(mutator.below(3)));
    const PropagationAnswer answer = parse_propagation_response(bytes);
    if (answer.kind != Kind::Ids) {
      EXPECT_TRUE(answer.ids.empty());
    } else {
      EXPECT_LE(answer.ids.size(), bytes.size());
    }
  }
}

// The request's plaintext: array header, float64 time, bin16 path hash, then the offer.
constexpr size_t kRequestOverhead = 28;

TEST(PropagationOffer, OffersOnlyAsManyIdsAsFitInOneLinkPacket) {
  std::vector<Hash32> ids;
  for (uint8_t n = 1; n <= 25; ++n) ids.push_back(id(n));
  const ByteVec key(32, 0x5A);
  struct Case {
    size_t available;
    uint64_t mdu;
    size_t offered;
  } cases[] = {{25, 431, 10}, {3, 431, 3}, {0, 431, 0}, {25, 28 + 1 + 34 + 1 + 34, 1}, {25, 28 + 1 + 34 + 1 + 33, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mdu);
    const std::vector<Hash32> available(ids.begin(), ids.begin() + static_cast<long>(c.available));
    size_t count = 99;
    const ByteVec data = pack_offer(key, available, c.mdu, count);
    EXPECT_EQ(count, c.offered);
    EXPECT_LE(data.size() + kRequestOverhead, c.mdu);
    auto decoded = base::DecodedValue::parse(data);
    ASSERT_TRUE(decoded);
    const msgpack::object& root = decoded->root();
    ASSERT_EQ(root.type, msgpack::type::ARRAY);
    ASSERT_EQ(root.via.array.size, 2u);
    EXPECT_EQ(root.via.array.ptr[0].type, msgpack::type::BIN);
    ASSERT_EQ(root.via.array.ptr[1].via.array.size, count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(base::string_or_binary_bytes(root.via.array.ptr[1].via.array.ptr[i]).size(), 32u);
    }
  }
  // One more id than offered would no longer fit.
  size_t count = 0;
  const ByteVec ten = pack_offer(key, ids, 431, count);
  EXPECT_LE(ten.size() + kRequestOverhead, 431u);
  EXPECT_GT(ten.size() + kRequestOverhead + 34, 431u);
}

TEST(PropagationTransfer, IsTimeThenOneEntry) {
  const ByteVec transfer = pack_propagation_transfer(2.0, ByteVec{1, 2, 3});
  EXPECT_EQ(transfer, (ByteVec{0x92, 0xCB, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x91, 0xC4, 0x03, 1, 2, 3}));
}

TEST(PropagationCollect, ReadsTheWantedFilesThatCanBeRead) {
  struct Case {
    const char* name;
    std::vector<Hash32> wanted;
    bool delete_second;
    size_t queued;
    SyncStep step;
  } cases[] = {
      {"both", {id(1), id(2)}, false, 2, SyncStep::Transferring},
      {"one file gone", {id(1), id(2)}, true, 1, SyncStep::Transferring},
      {"only the gone one", {id(2)}, true, 0, SyncStep::Complete},
      {"none stored", {id(9)}, false, 0, SyncStep::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("sync_collect");
    PropagationNode node = new_in_memory_propagation_node({}, {});
    node.storage_path = dir.path();
    for (uint8_t n : {1, 2}) {
      const std::string name = store_file_name(id(n), 1.0, 0);
      node.messages[id(n)] = PropagationEntry{.transient_id = id(n), .file_name = name};
      ASSERT_TRUE(base::write_private_file(dir.path() / name, ByteVec(40, n)));
    }
    if (c.delete_second) std::filesystem::remove(dir.path() / node.messages[id(2)].file_name);
    std::mutex mutex;
    PropagationSync sync;
    collect_unhandled_for_peer(sync, node, mutex, c.wanted);
    EXPECT_EQ(sync.upload_queue.size(), c.queued);
    EXPECT_EQ(sync.upload_ids.size(), c.queued);
    EXPECT_EQ(sync.sync_step, c.step);
    if (c.queued > 0) {
      EXPECT_EQ(sync.upload_queue.front(), ByteVec(40, 1));
    }
  }
}

// A sync on a manual clock whose transport inbox the test reads.
struct SyncRig {
  base::ManualClock clock;
  std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> inbox =
      base::channel<TransportCommand>(4);
  std::pair<base::Sender<rns::transport::DestinationEvent>, base::Receiver<rns::transport::DestinationEvent>>
      inbound = base::channel<rns::transport::DestinationEvent>(8);
  PropagationNode node = new_in_memory_propagation_node({}, {});
  PropagationPeers peers;
  std::mutex mutex;
  DeliveryKeyLookup keys = [](const Hash16&) { return std::nullopt; };
  rns::identity::Identity identity = rns::identity::identity_generate();
  PropagationSyncContext context{node, peers, mutex, keys, identity, true, 1};
  PropagationSync sync;
  Hash16 peer{};

  SyncRig() {
    peer.fill(0x42);
    sync.peer_hash = peer;
    sync.transport = inbox.first;
    sync.inbound_sender = inbound.first;
    sync.clock = &clock;
  }

  void poll() { poll_propagation_sync(sync, inbound.second, context); }

  std::vector<TransportCommand> drain() {
    std::vector<TransportCommand> out;
    while (auto c = inbox.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(PropagationSyncPoll, EmptyStoreNeverOpensALink) {
  SyncRig rig;
  rig.poll();  // the first attempt waits a whole interval
  for (int round = 0; round < 3; ++round) {
    rig.clock.advance(300s);
    rig.poll();
    EXPECT_EQ(rig.sync.sync_step, SyncStep::Idle);
    EXPECT_EQ(rig.sync.last_attempt, rig.clock.now_mono());
    EXPECT_TRUE(rig.drain().empty());
  }
}

TEST(PropagationSyncPoll, UnansweredLinkFailsAtTheDeadlineAndDeregistersEvenWhenTheInboxWasFull) {
  SyncRig rig;
  rig.node.messages[id(1)] = PropagationEntry{.transient_id = id(1)};
  rig.poll();
  rig.clock.advance(299s);
  rig.poll();
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Idle);
  rig.clock.advance(1s);
  rig.poll();
  ASSERT_EQ(rig.sync.sync_step, SyncStep::Establishing);
  const Hash16 link_id = *rig.sync.link_id;
  const auto opened = rig.drain();
  ASSERT_EQ(opened.size(), 2u);
  const auto* registered = std::get_if<rns::transport::cmd::RegisterDestination>(&opened[0]);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->app_name, kPropagationSyncDestinationName);
  EXPECT_EQ(registered->destination_hash, link_id);
  EXPECT_GT(rig.peers.peers[rig.peer].last_sync_attempt, 0.0);

  // The inbox is full when the deadline closes the link: the deregistration waits its turn.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.inbox.first.try_send(rns::transport::cmd::DeregisterDestination{}));
  rig.clock.advance(120s);
  rig.poll();
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Establishing);
  rig.clock.advance(1s);
  rig.poll();
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Failed);
  EXPECT_FALSE(rig.sync.link_id);
  EXPECT_EQ(rig.sync.pending_deregistrations, std::vector<Hash16>{link_id});
  rig.drain();
  rig.poll();
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Idle);
  EXPECT_TRUE(rig.sync.pending_deregistrations.empty());
  const auto retried = rig.drain();
  ASSERT_EQ(retried.size(), 1u);
  const auto* deregistered = std::get_if<rns::transport::cmd::DeregisterDestination>(&retried[0]);
  ASSERT_TRUE(deregistered);
  EXPECT_EQ(deregistered->destination_hash, link_id);
}

TEST(PropagationSyncPoll, DisabledSyncStaysIdle) {
  SyncRig rig;
  rig.context.enabled = false;
  rig.node.messages[id(1)] = PropagationEntry{.transient_id = id(1)};
  rig.poll();
  rig.clock.advance(600s);
  rig.poll();
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Idle);
  EXPECT_TRUE(rig.drain().empty());
}

// A packet from the peer on the sync link.
ByteVec peer_packet(const Hash16& link_id, rns::wire::PacketType type, rns::wire::PacketContext context,
                    base::ByteSpan payload) {
  ByteVec raw = rns::wire::pack_packet_header(delivery_link_header(link_id, type, context));
  base::append(raw, payload);
  return raw;
}

TEST(PropagationSyncDispatch, MutatedPeerPacketsNeverCollectWhatWasNotOffered) {
  SyncRig rig;
  auto pair = rns::link::testing::active_pair(rig.clock.now_mono());
  const Hash16 link_id = pair.initiator.link_id;
  PropagationSync base_sync;
  base_sync.link = pair.initiator;
  base_sync.link_id = link_id;
  base_sync.peer_hash = rig.peer;
  base_sync.clock = &rig.clock;
  base_sync.offered_ids = {id(1), id(2)};
  base_sync.sync_step = SyncStep::AwaitingResponse;
  auto request = rns::link::link_request(*base_sync.link, "/offer", ByteVec{0x90}, 60s, 1.0, rig.clock.now_mono());
  ASSERT_TRUE(request);
  const auto& key = *pair.responder.derived_key;
  const auto sealed = [&key](const ByteVec& plain) { return rns::link::link_encrypt(key, plain).value(); };
  const ByteVec answer = encode_propagation_response(
      {.kind = PropagationResponse::Kind::Ids, .ids = {id(2), id(3)}});
  const ByteVec response =
      rns::link::pack_link_response(request->request_id, rns::link::msgpack_value_from_bytes(answer));
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  {
    // Unharmed: id 2 is wanted (nothing stored to send), id 1 the peer had, id 3 was never offered.
    PropagationSync sync = base_sync;
    dispatch_propagation_sync_packet(
        sync, peer_packet(link_id, PacketType::DATA, PacketContext::Response, sealed(response)), rig.context);
    EXPECT_EQ(sync.sync_step, SyncStep::Complete);
    EXPECT_EQ(rig.peers.peers[rig.peer].handled_ids, (HashSet32{id(1)}));
  }
  base::Mutator mutator(0x5A1C, {
      peer_packet(link_id, PacketType::DATA, PacketContext::Response, sealed(response)),
      peer_packet(link_id, PacketType::DATA, PacketContext::LinkClose, sealed(ByteVec(link_id.begin(), link_id.end()))),
      peer_packet(link_id, PacketType::DATA, PacketContext::ResourceReq, sealed(ByteVec(40, 7))),
      peer_packet(link_id, PacketType::PROOF, PacketContext::ResourcePrf, ByteVec(64, 1)),
  });
  for (int i = 0; i < 3000; ++i) {
    PropagationSync sync = base_sync;
    const ByteVec raw = mutator.next(1 + static_cast<int>(mutator.below(2)));
    dispatch_propagation_sync_packet(sync, raw, rig.context);
    for (const Hash32& queued : sync.upload_ids) EXPECT_NE(queued, id(3));
    EXPECT_LE(static_cast<int>(sync.sync_step), static_cast<int>(SyncStep::Failed));
  }
}

TEST(PropagationSyncDispatch, AForgedLinkProofLeavesTheSyncWaitingForThePeers) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  SyncRig rig;
  const rns::identity::Identity peer_identity = rns::identity::identity_generate();
  const rns::identity::Identity forger = rns::identity::identity_generate();
  rig.keys = [&](const Hash16&) { return std::optional(peer_identity.ed25519_public()); };
  const Hash16 destination{0xDE};
  const base::MonoInstant now = rig.clock.now_mono();
  rig.sync.link = rns::link::build_link_request(destination, 1, now);
  const Hash16 link_id = rig.sync.link->link_id;
  rig.sync.link_id = link_id;
  rig.sync.sync_step = SyncStep::Establishing;
  const ByteVec request = rig.sync.link->handshake_payload;
  const auto proof_by = [&](const rns::identity::Identity& by) {
    const rns::link::Link responder = *rns::link::build_link_proof(request, *by.signing_key(), destination, 1, now);
    return peer_packet(link_id, PacketType::PROOF, PacketContext::Lrproof, responder.handshake_payload);
  };
  dispatch_propagation_sync_packet(rig.sync, proof_by(forger), rig.context);
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Establishing);
  EXPECT_TRUE(rig.drain().empty());
  dispatch_propagation_sync_packet(rig.sync, proof_by(peer_identity), rig.context);
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Offering);
  EXPECT_EQ(rig.drain().size(), 2u);  // the RTT and the identification
}

TEST(PropagationSyncPeerFile, IsWrittenOnceAsTheRoundEndsOnTheBlockingPool) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  SyncRig rig;
  base::TempDir dir("sync_peer_file");
  rig.node.storage_path = dir.path();
  for (uint8_t n : {1, 2, 3}) rig.node.messages[id(n)] = PropagationEntry{.transient_id = id(n)};
  base::BlockingPool pool(1);
  rig.context.blocking_pool = &pool;
  auto pair = rns::link::testing::active_pair(rig.clock.now_mono());
  const Hash16 link_id = pair.initiator.link_id;
  rig.sync.link = pair.initiator;
  rig.sync.link_id = link_id;
  rig.sync.offered_ids = {id(1), id(2), id(3)};
  rig.sync.sync_step = SyncStep::AwaitingResponse;
  auto request = rns::link::link_request(*rig.sync.link, "/offer", ByteVec{0x90}, 60s, 1.0, rig.clock.now_mono());
  ASSERT_TRUE(request);
  // The peer had ids 1 and 3 and wants 2, whose file is gone: the round completes.
  const ByteVec answer = encode_propagation_response({.kind = PropagationResponse::Kind::Ids, .ids = {id(2)}});
  const ByteVec response =
      rns::link::pack_link_response(request->request_id, rns::link::msgpack_value_from_bytes(answer));
  const ByteVec sealed = rns::link::link_encrypt(*pair.responder.derived_key, response).value();
  dispatch_propagation_sync_packet(rig.sync, peer_packet(link_id, PacketType::DATA, PacketContext::Response, sealed),
                                   rig.context);
  ASSERT_EQ(rig.sync.sync_step, SyncStep::Complete);
  const std::filesystem::path file = dir.path() / peer_file_name(rig.peer);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The poll that ends the round hands the write to the pool; while the pool is held, no file.
  std::promise<void> release;
  asio::post(pool, [held = release.get_future()]() mutable { held.wait(); });
  rig.poll();
  EXPECT_EQ(rig.sync.sync_step, SyncStep::Idle);
  EXPECT_FALSE(std::filesystem::exists(file));
  release.set_value();
  const auto pool_idle = [&pool] {
    std::promise<void> done;
    asio::post(pool, [&done] { done.set_value(); });
    done.get_future().wait();
  };
  pool_idle();
  EXPECT_EQ(base::read_file(file), encode_peer_file(rig.peer, {id(1), id(3)}));

  // Nothing new learnt: the next polls write nothing.
  std::filesystem::remove(file);
  rig.poll();
  rig.poll();
  pool_idle();
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace lxmf::propagation_sync_test
