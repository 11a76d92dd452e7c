// Two propagation nodes on the in-process line N1 - T - N2, T forwarding, and a messenger C
// behind T. N2 hosts its store behind the lxmf.propagation link manager with the node request
// handler; N1's peer sync identifies, offers what N2 has not handled with a peering key that
// meets N2's cost, and uploads what N2 asks for. C then downloads its messages from N2.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "base/file.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"
#include "base/sync/task.hpp"
#include "base/temp_dir_testing.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/sync.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {
namespace lxmf_propagation_sync_test {
namespace {

using namespace std::chrono_literals;
using base::ByteVec;
using base::Hash16;
using base::Hash32;
using transport::DestinationEvent;

constexpr std::string_view kPropagation = "lxmf.propagation";
constexpr uint8_t kStampCost = 6;
constexpr uint8_t kPeeringCost = 18;
constexpr size_t kMessages = 12;

// Stands for a sealed message to `destination`: its hash first, then bytes that decode as nothing.
ByteVec sealed_for(const Hash16& destination, size_t size, uint8_t seed) {
  ByteVec out(destination.begin(), destination.end());
  for (size_t i = out.size(); i < size; ++i) out.push_back(static_cast<uint8_t>(seed * 37 + i * 11));
  out[40] = 0xC1;
  return out;
}

ByteVec with_stamp(const ByteVec& message) {
  auto found = lxmf::generate_stamp(rns::crypto::full_hash(message), kStampCost, lxmf::kPropagationStampRounds, 2);
  ByteVec out = message;
  base::append(out, found->stamp);
  return out;
}

// The entries of a propagation transfer [time, [entry, ...]]; none when it is not one.
std::vector<ByteVec> transfer_entries(const ByteVec& data) {
  auto decoded = base::DecodedValue::parse(data);
  if (!decoded) return {};
  auto items = base::read_array(decoded->root());
  if (!items || items->size() != 2) return {};
  auto entries = base::read_array((*items)[1]);
  if (!entries) return {};
  std::vector<ByteVec> out;
  for (const msgpack::object& entry : *entries) {
    if (entry.type != msgpack::type::BIN) return {};
    const base::ByteSpan bytes = base::string_or_binary_bytes(entry);
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

class LxmfPropagationSyncTest : public ::testing::Test {
 protected:
  LxmfPropagationSyncTest() {
    dest_n2 = identity::destination_hash(kPropagation, identity_n2.hash());
    dest_c = identity::destination_hash("lxmf.delivery", identity_c.hash());
    n1_node->node =
        lxmf::load_propagation_store({.stamp_cost = kStampCost}, Hash16{}, dir_n1.path(), net.clock()).value();
    n2_node->node = lxmf::load_propagation_store({.stamp_cost = kStampCost, .peering_cost = kPeeringCost}, dest_n2,
                                                 dir_n2.path(), net.clock())
                        .value();
    start_n2();
    n1_sync.transport = n1.inbox();
    n1_sync.inbound_sender = n1_inbound.first;
    n1_sync.peer_hash = dest_n2;
    n1_sync.clock = net.clock().get();
    // The first sync waits a whole interval from here.
    n1_sync.last_attempt = net.clock()->now_mono();
    n1_peers.peers[dest_n2] = lxmf::PropagationPeer{.peer_hash = dest_n2, .peering_cost = kPeeringCost};
  }

  ~LxmfPropagationSyncTest() override { shutdown.trigger(); }

  void start_n2() {
    auto [tx, rx] = base::channel<DestinationEvent>(256);
    n2.send(transport::cmd::RegisterDestination{std::string(kPropagation), dest_n2, tx});
    link_service::LinkManager manager =
        link_service::LinkManager::create(n2.inbox(), std::move(rx), identity_n2, kPropagation, std::nullopt, net.clock());
    manager.resource_tx = n2_resources.first;
    lxmf::PropagationRequestHandler handler(n2_node, manager.link_identities, dest_n2, n2_enabled);
    manager.request_handler = [h = std::move(handler)](const Hash16& link_id, const Hash16& path, base::ByteSpan data) {
      return h.handle_propagation_request(link_id, path, data);
    };
    auto body = link_service::drive_delivery_link_manager(std::move(manager), std::move(commands.second), shutdown,
                                                     net.timers());
    task = base::spawn(net.executor(), std::move(body), "propagation link manager");
    identity::Destination destination = identity::Destination::create(identity_n2, std::string(kPropagation));
    n2.send_packet(*identity::destination_announce(destination, identity_n2, false, std::nullopt, net.now()));
    net.advance(2s);
  }

  // What the runtime does with a completed resource on N2: unwrap the transfer and store it.
  void n2_take_transfers() {
    for (auto& resource : take_queued(n2_resources.second)) {
      for (const ByteVec& entry : transfer_entries(resource.data)) {
        const std::lock_guard lock(n2_node->mutex);
        stored_results.push_back(lxmf::store_propagated_message(n2_node->node, entry));
      }
      resource.proof.fire();
    }
  }

  // N1's router tick every 500 ms of harness time, N2's runtime beside it.
  void run_sync(base::MonoDuration duration) {
    for (base::MonoDuration t{}; t < duration; t += 500ms) {
      net.advance(500ms);
      const lxmf::SyncStep before = n1_sync.sync_step;
      lxmf::poll_propagation_sync(n1_sync, n1_inbound.second, n1_context);
      note_peer_file();
      if (before != n1_sync.sync_step && n1_sync.sync_step == lxmf::SyncStep::AwaitingResponse) {
        offers.push_back(n1_sync.offered_ids.size());
      }
      n2_take_transfers();
      net.settle();
    }
  }

  // A poll after which N1's peer file is another file (a write renames a new one into place).
  void note_peer_file() {
    struct stat st {};
    if (::stat((dir_n1.path() / lxmf::peer_file_name(dest_n2)).c_str(), &st) != 0) return;
    const std::pair<ino_t, int64_t> seen{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    if (seen == peer_file_seen) return;
    peer_file_seen = seen;
    ++peer_file_writes;
  }

  // One whole round: an interval after the last, from the start of a sync to idle again.
  void run_round() {
    net.advance(lxmf::kPropagationSyncInterval);
    run_sync(500ms);
    for (int i = 0; i < 240 && n1_sync.sync_step != lxmf::SyncStep::Idle; ++i) run_sync(500ms);
  }

  std::vector<ByteVec> put_messages_at_n1() {
    std::vector<ByteVec> messages;
    for (uint8_t i = 0; i < kMessages; ++i) {
      messages.push_back(sealed_for(dest_c, 150 + 97 * i, i));
      const std::lock_guard lock(n1_node->mutex);
      EXPECT_EQ(lxmf::store_propagated_message(n1_node->node, with_stamp(messages.back())),
                lxmf::StoreResult::Accepted);
    }
    return messages;
  }

  size_t n2_count() {
    const std::lock_guard lock(n2_node->mutex);
    return n2_node->node.messages.size();
  }

  TestNetwork net;
  Node& n1 = net.add_node("n1");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& n2 = net.add_node("n2");
  Node& c = net.add_node("c");
  Connection& n1t = net.connect(n1, t);
  Connection& tn2 = net.connect(t, n2);
  Connection& ct = net.connect(c, t);
  identity::Identity identity_n1 = identity::identity_generate();
  identity::Identity identity_n2 = identity::identity_generate();
  identity::Identity identity_c = identity::identity_generate();
  Hash16 dest_n2{};
  Hash16 dest_c{};
  base::TempDir dir_n1{"sync_n1"};
  base::TempDir dir_n2{"sync_n2"};
  std::shared_ptr<lxmf::SharedPropagationNode> n1_node = std::make_shared<lxmf::SharedPropagationNode>();
  std::shared_ptr<lxmf::SharedPropagationNode> n2_node = std::make_shared<lxmf::SharedPropagationNode>();
  std::shared_ptr<std::atomic<bool>> n2_enabled = std::make_shared<std::atomic<bool>>(true);
  std::pair<base::Sender<link_service::LinkCommand>, base::Receiver<link_service::LinkCommand>> commands =
      base::channel<link_service::LinkCommand>(link_service::kLinkCommandCapacity);
  std::pair<base::Sender<link_service::ReceivedResource>, base::Receiver<link_service::ReceivedResource>> n2_resources =
      base::channel<link_service::ReceivedResource>(64);
  base::ShutdownSignal shutdown;
  base::TaskHandle task;
  std::vector<lxmf::StoreResult> stored_results;

  lxmf::PropagationSync n1_sync;
  std::pair<base::Sender<DestinationEvent>, base::Receiver<DestinationEvent>> n1_inbound =
      base::channel<DestinationEvent>(1024);
  lxmf::PropagationPeers n1_peers;
  lxmf::DeliveryKeyLookup n2_key = [this](const Hash16& peer) -> std::optional<crypto::Key32> {
    if (peer != dest_n2) return std::nullopt;
    return identity_n2.ed25519_public();
  };
  lxmf::PropagationSyncContext n1_context{n1_node->node, n1_peers, n1_node->mutex, n2_key, identity_n1, true};
  std::vector<size_t> offers;
  std::optional<std::pair<ino_t, int64_t>> peer_file_seen;
  size_t peer_file_writes = 0;
};

TEST_F(LxmfPropagationSyncTest, PeerSyncHandsEveryMessageOnOnceAndClientDownloadsThemFromThePeer) {
  const std::vector<ByteVec> messages = put_messages_at_n1();
  {
    // N2 already holds one of them: it asks only for the others.
    const std::lock_guard lock(n2_node->mutex);
    ASSERT_EQ(lxmf::store_propagated_message(n2_node->node, with_stamp(messages[3])), lxmf::StoreResult::Accepted);
  }

  // A message of N1 arrives at N2 only through an offer: at most ten ids fit in one request.
  run_round();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers.front(), 10u);
  // Ten new ones, or nine when the one it holds was among the offered.
  EXPECT_GE(n2_count(), 10u);
  EXPECT_LE(n2_count(), 11u);
  // However many messages the round handed on, N1 wrote the peer's file once.
  EXPECT_EQ(peer_file_writes, 1u);
  const lxmf::PropagationPeer& peer = n1_peers.peers[dest_n2];
  ASSERT_TRUE(peer.peering_key);
  EXPECT_TRUE(lxmf::peering_key_valid(dest_n2, identity_n1.hash(), *peer.peering_key, kPeeringCost));

  // The rest next round, with the same key.
  const lxmf::Stamp key = *peer.peering_key;
  run_round();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers.back(), 2u);
  EXPECT_EQ(*n1_peers.peers[dest_n2].peering_key, key);
  EXPECT_EQ(n2_count(), kMessages);
  EXPECT_EQ(stored_results, std::vector<lxmf::StoreResult>(kMessages - 1, lxmf::StoreResult::Accepted));
  {
    // N2 took each message with its stamp.
    const std::lock_guard lock(n2_node->mutex);
    for (const auto& [id, entry] : n2_node->node.messages) {
      EXPECT_TRUE(entry.has_trailing_stamp);
      EXPECT_GE(entry.stamp_bits, kStampCost);
      EXPECT_EQ(entry.destination_hash, dest_c);
    }
  }

  // N1's peer file lists all twelve as handled: the next round offers nothing.
  auto file = base::read_file(dir_n1.path() / lxmf::peer_file_name(dest_n2));
  ASSERT_TRUE(file);
  auto record = lxmf::decode_peer_file(*file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->peer_hash, dest_n2);
  EXPECT_EQ(record->handled_ids.size(), kMessages);
  run_round();
  EXPECT_EQ(offers.size(), 2u);
  EXPECT_EQ(peer_file_writes, 2u);  // a round that learnt nothing leaves the file alone
  EXPECT_EQ(stored_results.size(), kMessages - 1);
  EXPECT_EQ(n1_sync.sync_step, lxmf::SyncStep::Idle);
  EXPECT_FALSE(n1_sync.link_id);

  // C fetches its twelve messages from N2, without their stamps.
  auto [c_tx, c_rx] = base::channel<DestinationEvent>(1024);
  lxmf::PropagationClient client = lxmf::new_propagation_client(dest_n2, c.inbox(), c_tx, net.clock());
  const lxmf::PropagationKeyLookup n2_public = [this](const Hash16& node) -> std::optional<identity::PublicKey> {
    if (node != dest_n2) return std::nullopt;
    return identity_n2.public_key();
  };
  lxmf::start_propagation_download(client);
  lxmf::DownloadStep step = lxmf::DownloadStep::LinkEstablishing;
  for (int i = 0; i < 240 && step != lxmf::DownloadStep::Complete && step != lxmf::DownloadStep::Failed; ++i) {
    net.advance(500ms);
    step = lxmf::poll_propagation_client(client, c_rx, n2_public, &identity_c, true);
    net.settle();
  }
  ASSERT_EQ(step, lxmf::DownloadStep::Complete);
  std::vector<ByteVec> got = client.downloaded_messages;
  std::vector<ByteVec> want = messages;
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lxmf_propagation_sync_test
}  // namespace rns::harness
