// The Offline Inbox on the line A - T - N, with C joining T later: A deposits a message for C
// at the propagation node N over its link delivery; N keeps it in its folder across a reload;
// C's client lists, fetches and acknowledges what waits for it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/sync/task.hpp"
#include "base/temp_dir_testing.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_dispatch.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {
namespace lxmf_offline_inbox_test {
namespace {

using namespace std::chrono_literals;
using transport::DestinationEvent;
using transport::TransportCommand;
using base::ByteSpan;

// A store-and-forward round trip runs inside one test process on simulated time. N's link manager
// runs as a task, while the test plays the owners around it: run() polls A's delivery, moves
// arrived transfers from N's channels into the store, fires their proofs and polls C's client. The
// task's request handler and the test share the store, so once the service is running the test
// takes the mutex before touching it. A download needs join_c() first, because C has neither a
// connection nor a client until then.
constexpr std::string_view kPropagation = "lxmf.propagation";
// N's configuration and the stamps made in sealed_for_c() both use this cost, so a deposit meets
// what N asks for.
constexpr uint8_t kNodeStampCost = 4;

class LxmfOfflineInboxTest : public ::testing::Test {
 protected:
  // The order matters: the identities already exist as member initialisers, the hashes are derived
  // from them, the store is loaded with dest_n and the stamp cost, and only then does the service
  // start on that store.
  LxmfOfflineInboxTest() {
    config.stamp_cost = kNodeStampCost;
    dest_n = identity::destination_hash(kPropagation, identity_n.hash());
    dest_c = identity::destination_hash("lxmf.delivery", identity_c.hash());
    source_a = identity::destination_hash("lxmf.delivery", identity_a.hash());
    shared->node = *lxmf::load_propagation_store(config, dest_n, folder.path(), net.clock());
    start_node_service();

    auto [inbound_tx, inbound_rx] = base::channel<DestinationEvent>(1024);
    delivery.transport_sender = a.inbox();
    delivery.inbound_sender = inbound_tx;
    delivery.clock = net.clock().get();
    a_inbound.emplace(std::move(inbound_rx));
    // A gets N's signing key straight from the fixture rather than from an announce; for other
    // destinations the key counts as unknown.
    dispatch.known_key = [this](const Hash16& destination) -> std::optional<crypto::Key32> {
      if (destination != dest_n) return std::nullopt;
      return identity_n.ed25519_public();
    };
  }

  ~LxmfOfflineInboxTest() override { shutdown.trigger(); }

  // N serves lxmf.propagation with the request handler and hands transfers to its store.
  void start_node_service() {
    // N's transport puts events for the destination into tx, and the link manager created below
    // reads them from rx.
    auto [tx, rx] = base::channel<DestinationEvent>(256);
    n.send(transport::cmd::RegisterDestination{std::string(kPropagation), dest_n, tx});
    link_service::LinkManager manager =
        link_service::LinkManager::create(n.inbox(), std::move(rx), identity_n, kPropagation, std::nullopt, net.clock());
    manager.link_data_tx = link_data.first;
    manager.resource_tx = resources.first;
    // The lambda holds its own shared pointer and reads the flag on each call, so a test can
    // switch hosting off while the service is running.
    manager.inbound_gate = [enabled = enabled] { return enabled->load(); };
    // The handler takes link_identities from the manager, so it has to be built before the manager
    // is moved into the task.
    lxmf::PropagationRequestHandler handler(shared, manager.link_identities, dest_n, enabled);
    manager.request_handler = [handler](const Hash16& link_id, const Hash16& path, ByteSpan data) {
      return handler.handle_propagation_request(link_id, path, data);
    };
    // The manager is moved away here, so its channels, gate and handler must all be set by now.
    task = base::spawn(net.executor(), link_service::run_link_manager(std::move(manager), net.timers()), "propagation");
    announce_node();
  }

  // Sends N's announce and gives it 2 s to travel. It reaches just the nodes connected at that
  // moment, which is why join_c() calls it again.
  void announce_node() {
    identity::Destination destination = identity::Destination::create(identity_n, std::string(kPropagation));
    n.send_packet(*identity::destination_announce(destination, identity_n, false, std::nullopt, net.now()));
    net.advance(2s);
  }

  // What N does with a propagation transfer [time, [message ‖ stamp, ...]].
  void store_transfer(const ByteVec& transfer) {
    auto decoded = base::DecodedValue::parse(transfer);
    // A failed ASSERT leaves this helper but not the calling test: a malformed transfer is
    // reported as a failure, stores nothing, and the caller carries on.
    ASSERT_TRUE(decoded.has_value());
    const msgpack::object& root = decoded->root();
    ASSERT_TRUE(root.type == msgpack::type::ARRAY && root.via.array.size >= 2);
    const msgpack::object& items = root.via.array.ptr[1];
    ASSERT_EQ(items.type, msgpack::type::ARRAY);
    // Held over the whole loop, so the request handler cannot see a transfer that is half stored.
    std::lock_guard lock(shared->mutex);
    for (uint32_t i = 0; i < items.via.array.size; ++i) {
      // The span is a view and owns no bytes, so `decoded` has to stay alive until the loop ends.
      const ByteSpan item = base::string_or_binary_bytes(items.via.array.ptr[i]);
      stored.push_back(lxmf::store_propagated_message(shared->node, item));
    }
  }

  // A's message for C, signed, packed and sealed for C: (message, C's ‖ ciphertext ‖ stamp).
  std::pair<lxmf::LxmfMessage, ByteVec> sealed_for_c(std::string content) {
    lxmf::LxmfMessage m = lxmf::new_lxmf_message(dest_c, source_a, "while you were out", std::move(content),
                                                 lxmf::DeliveryMethod::Propagated);
    m.compress = false;
    // Signing comes before packing because the packed form carries the signature; it also sets the
    // message hash that the tests compare later.
    EXPECT_TRUE(lxmf::sign_lxmf_message(m, *identity::clone_signing_key(identity_a)));
    const ByteVec packed = *lxmf::pack_lxmf_message(m);
    // Rebuilt from the public key, so sealing works with no more than a real sender would know
    // about C.
    const identity::Identity c_public = *identity::identity_from_public_key(identity_c.public_key());
    ByteVec data(dest_c.begin(), dest_c.end());
    // The first 16 packed bytes are the destination hash, which already stands in clear at the
    // front of `data`; the rest is encrypted.
    base::append(data, *identity::identity_encrypt(c_public, ByteSpan(packed).subspan(16)));
    // The id must be taken before the stamp is appended: it covers destination and ciphertext, and
    // the stamp is then computed for that id.
    const Hash32 transient_id = crypto::full_hash(data);
    base::append(data, lxmf::generate_stamp(transient_id, kNodeStampCost, lxmf::kPropagationStampRounds, 1)->stamp);
    return {std::move(m), std::move(data)};
  }

  // Packs one item as [time, [item]]. The counts 2 and 1 are written ahead of their elements, so
  // adding an element means raising its count.
  static ByteVec transfer_of(const ByteVec& item, double now) {
    base::RecordWriter w;
    w.array(2).f64(now).array(1).bin(item);
    return w.take();
  }

  // C's reading of a downloaded message: decrypted, unpacked, A's signature holds.
  std::optional<lxmf::LxmfMessage> opened_at_c(const ByteVec& downloaded) const {
    // The length is tested first, because std::equal would otherwise read past the end of a short
    // download.
    if (downloaded.size() < 16 || !std::equal(dest_c.begin(), dest_c.end(), downloaded.begin())) return std::nullopt;
    auto plain = identity::identity_decrypt(identity_c, ByteSpan(downloaded).subspan(16));
    if (!plain) return std::nullopt;
    // Puts back the destination hash that was left out of the encrypted part, since unpacking
    // expects the full message.
    ByteVec packed(dest_c.begin(), dest_c.end());
    base::append(packed, *plain);
    auto message = lxmf::unpack_lxmf_message(packed);
    if (!message || !message->signature || !message->hash) return std::nullopt;
    // The signature covers destination, source, payload and message hash in this order. The
    // payload is used as received, because encoding it again could give different bytes.
    ByteVec signed_data(message->destination_hash.begin(), message->destination_hash.end());
    base::append(signed_data, message->source_hash);
    base::append(signed_data, *message->received_payload);
    base::append(signed_data, *message->hash);
    if (message->source_hash != source_a ||
        !crypto::ed25519_verify(identity_a.ed25519_public(), signed_data, *message->signature)) {
      return std::nullopt;
    }
    return std::move(*message);
  }

  // C's side: its commands go through here, where the requests are measured.
  void forward_c_commands() {
    // The client writes to this channel instead of to C's transport, so nothing it sends leaves C
    // until this loop passes it on.
    for (auto& command : take_queued(c_commands.second)) {
      if (auto* out = std::get_if<transport::cmd::Outbound>(&command)) {
        // The header is read before the command is moved into C's transport at the end of the loop
        // body.
        auto parsed = wire::parse_packet_header(out->packet.raw.span());
        if (parsed && parsed->header.context == wire::PacketContext::Request) {
          ++c_requests;
          // Unlike c_requests, the maximum is not reset by download(), so it holds for the whole
          // test.
          largest_request = std::max(largest_request, out->packet.raw.size());
        }
      }
      c.send(std::move(command));
    }
  }

  // C's events, with the response resources counted on the way.
  void poll_c() {
    for (auto& event : take_queued(*c_inbound)) {
      if (auto* packet = std::get_if<transport::InboundPacket>(&event)) {
        auto parsed = wire::parse_packet_header(packet->raw.span());
        // The condition adds 0 or 1: a packet counts when its header parses and marks a resource
        // advertisement.
        c_resource_advertisements += parsed && parsed->header.context == wire::PacketContext::ResourceAdv;
      }
      (void)c_events.first.try_send(std::move(event));
    }
    const lxmf::PropagationKeyLookup key = [this](const Hash16& hash) -> std::optional<identity::PublicKey> {
      if (hash != dest_n) return std::nullopt;
      return identity_n.public_key();
    };
    // The client reads from c_events, which the loop above has just filled, so it sees this step's
    // events without delay.
    const lxmf::DownloadStep found = lxmf::poll_propagation_client(*client, c_events.second, key, &identity_c, true);
    if (found == lxmf::DownloadStep::Complete || found == lxmf::DownloadStep::Failed) ended = found;
    // Polling may have queued new requests; passing them on now saves them from waiting for the
    // next step.
    forward_c_commands();
  }

  // Everyone's work on harness time, every 500 ms.
  void run(base::MonoDuration duration) {
    // A duration is rounded up to whole steps: 60 s makes 120 of them, and 500 ms makes one.
    for (base::MonoDuration t{}; t < duration; t += 500ms) {
      net.advance(500ms);
      // A's link events are dispatched before its deliveries are polled, so an answer that has
      // just arrived counts in the same step.
      lxmf::dispatch_delivery_link_events(delivery, *a_inbound, dispatch);
      for (auto& outcome : lxmf::poll_link_deliveries(delivery)) a_outcomes.push_back(std::move(outcome));
      for (auto& data : take_queued(link_data.second)) {
        // Stored first and proved afterwards, so when A learns of the delivery, N has already
        // processed the transfer.
        store_transfer(data.data);
        data.proof.fire();
      }
      for (auto& resource : take_queued(resources.second)) {
        store_transfer(resource.data);
        resource.proof.fire();
      }
      // Until join_c() there is no client, and C is left out of the step.
      if (client) poll_c();
      net.settle();
    }
  }

  // The connection has to exist before the announce: C was not on the network when the constructor
  // sent the first one.
  void join_c() {
    net.connect(c, t);
    auto [inbound_tx, inbound_rx] = base::channel<DestinationEvent>(1024);
    c_inbound.emplace(std::move(inbound_rx));
    client = lxmf::new_propagation_client(dest_n, c_commands.first, inbound_tx, net.clock());
    announce_node();
  }

  // One download from start to its end; what C received.
  std::optional<lxmf::DownloadStep> download() {
    // A result left from an earlier download would end the loop below before its first step.
    ended.reset();
    c_requests = 0;
    lxmf::start_propagation_download(*client);
    forward_c_commands();
    // At most 240 steps of 500 ms, or 120 s. If the client reaches no end by then, the result is
    // empty and the caller's comparison fails.
    for (int i = 0; i < 240 && !ended; ++i) run(500ms);
    return ended;
  }

  // Counts the regular files directly in N's folder, so a test can tell whether a message has also
  // gone from disk.
  size_t files_at_n() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) count += entry.is_regular_file();
    return count;
  }

  // Members are built in this order and destroyed in reverse: the nodes, connections and channels
  // that follow are gone before the network is.
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& n = net.add_node("n");
  // C is added here without a connection; join_c() connects it to T.
  Node& c = net.add_node("c");
  Connection& at = net.connect(a, t);
  Connection& tn = net.connect(t, n);
  identity::Identity identity_a = identity::identity_generate();
  identity::Identity identity_c = identity::identity_generate();
  identity::Identity identity_n = identity::identity_generate();
  Hash16 dest_n{};
  Hash16 dest_c{};
  Hash16 source_a{};
  base::TempDir folder{"offline_inbox"};
  lxmf::PropagationNodeConfig config;
  // Shared with the request handler inside N's task. A restart is played by replacing `node` in
  // this object, not the object itself, so the handler sees the new store.
  std::shared_ptr<lxmf::SharedPropagationNode> shared = std::make_shared<lxmf::SharedPropagationNode>();
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::vector<lxmf::StoreResult> stored;
  std::pair<base::Sender<link_service::ReceivedLinkData>, base::Receiver<link_service::ReceivedLinkData>> link_data =
      base::channel<link_service::ReceivedLinkData>(64);
  std::pair<base::Sender<link_service::ReceivedResource>, base::Receiver<link_service::ReceivedResource>> resources =
      base::channel<link_service::ReceivedResource>(64);
  base::ShutdownSignal shutdown;
  base::TaskHandle task;
  lxmf::LinkDeliveryManager delivery;
  std::optional<base::Receiver<DestinationEvent>> a_inbound;
  lxmf::DeliveryDispatch dispatch;
  lxmf::LinkDeliveryOutcomes a_outcomes;

  std::optional<lxmf::PropagationClient> client;
  std::optional<base::Receiver<DestinationEvent>> c_inbound;
  // A second queue behind c_inbound: poll_c() inspects the events on their way through and the
  // client reads from here.
  std::pair<base::Sender<DestinationEvent>, base::Receiver<DestinationEvent>> c_events =
      base::channel<DestinationEvent>(1024);
  std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> c_commands =
      base::channel<TransportCommand>(1024);
  std::optional<lxmf::DownloadStep> ended;
  size_t c_requests = 0;
  size_t largest_request = 0;
  size_t c_resource_advertisements = 0;
};

TEST_F(LxmfOfflineInboxTest, MessageDepositedWhileRecipientIsAwayIsDownloadedOnce) {
  auto [message, item] = sealed_for_c("kept for you at the node");
  // The last 32 bytes are the stamp, which the id does not cover; an item of 300 bytes is hashed
  // over its first 268.
  const Hash32 transient_id = crypto::full_hash(ByteSpan(item).first(item.size() - 32));
  auto link_id = lxmf::start_link_delivery(delivery, message, dest_n, 1, transfer_of(item, net.now()), false, false);
  ASSERT_TRUE(link_id.has_value());
  // Up to 40 steps of 500 ms, so A's deposit has 20 s to be proved.
  for (int i = 0; i < 40 && a_outcomes.empty(); ++i) run(500ms);
  ASSERT_EQ(a_outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<lxmf::LinkDelivered>(a_outcomes[0]));
  EXPECT_EQ(stored, std::vector<lxmf::StoreResult>{lxmf::StoreResult::Accepted});

  {  // N restarts from its folder.
    std::lock_guard lock(shared->mutex);
    // The new store is read from the folder alone, so finding the entry afterwards shows that the
    // deposit was written to disk.
    shared->node = *lxmf::load_propagation_store(config, dest_n, folder.path(), net.clock());
    EXPECT_TRUE(lxmf::contains_propagation_entry(shared->node, transient_id));
  }

  join_c();
  EXPECT_EQ(download(), lxmf::DownloadStep::Complete);
  ASSERT_EQ(client->downloaded_messages.size(), 1u);
  EXPECT_EQ(client->downloaded_ids, std::vector<Hash32>{transient_id});
  auto opened = opened_at_c(client->downloaded_messages[0]);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->hash, message.hash);
  EXPECT_EQ(opened->content, "kept for you at the node");
  EXPECT_EQ(c_requests, 3u);  // list, fetch, acknowledgement
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_FALSE(lxmf::contains_propagation_entry(shared->node, transient_id));
  }
  // The acknowledgement has to remove the file as well as the entry, or a reload would bring the
  // message back.
  EXPECT_EQ(files_at_n(), 0u);

  EXPECT_EQ(download(), lxmf::DownloadStep::Complete);
  EXPECT_TRUE(client->downloaded_messages.empty());
  EXPECT_EQ(c_requests, 1u);  // the list came back empty
}

TEST_F(LxmfOfflineInboxTest, DepositAtANodeNotHostingIsNeverDeliveredAndKeepsNothing) {
  // The running gate and request handler share this flag, so N stops hosting without a restart.
  enabled->store(false);
  // A deposit that fits a link packet stays unproven; one that goes as a resource is cancelled
  // by N. Neither is ever delivered (the tick's retry window ends the attempt).
  for (size_t size : {size_t{4000}, size_t{20}}) {
    SCOPED_TRACE(size);
    a_outcomes.clear();
    auto [message, item] = sealed_for_c(std::string(size, 'r'));
    auto link_id = lxmf::start_link_delivery(delivery, message, dest_n, 1, transfer_of(item, net.now()), false, false);
    ASSERT_TRUE(link_id.has_value());
    // Runs the full time instead of stopping at a first outcome: having no outcome is acceptable
    // here, and a late delivery must still be noticed.
    run(60s);
    for (const auto& outcome : a_outcomes) EXPECT_FALSE(std::holds_alternative<lxmf::LinkDelivered>(outcome));
  }
  // `stored` is not cleared between the two sizes, so this covers both attempts.
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(files_at_n(), 0u);
}

TEST_F(LxmfOfflineInboxTest, TwentyMessagesArriveInOneSessionInRequestsOfOnePacket) {
  std::vector<Hash32> hashes;
  // The messages go straight into N's store without A's link, so the test is about the download
  // alone. The number in each text keeps the messages distinct.
  for (int i = 0; i < 20; ++i) {
    auto [message, item] = sealed_for_c("message " + std::to_string(i) + std::string(200, 'x'));
    hashes.push_back(*message.hash);
    store_transfer(transfer_of(item, net.now()));
  }
  EXPECT_EQ(stored, std::vector<lxmf::StoreResult>(20, lxmf::StoreResult::Accepted));
  join_c();
  EXPECT_EQ(download(), lxmf::DownloadStep::Complete);
  ASSERT_EQ(client->downloaded_messages.size(), 20u);
  std::vector<Hash32> received;
  for (const auto& downloaded : client->downloaded_messages) {
    auto opened = opened_at_c(downloaded);
    ASSERT_TRUE(opened.has_value());
    received.push_back(*opened->hash);
  }
  // Both lists are sorted because the order in which N hands out messages is not part of the
  // check.
  std::ranges::sort(received);
  std::ranges::sort(hashes);
  EXPECT_EQ(received, hashes);
  // One message took three requests. Twenty ids of 32 bytes are 640 bytes before any framing, so
  // the requests that name them are expected to be split.
  EXPECT_GT(c_requests, 3u);
  // A request packet: header, then the token of at most one link MDU of plaintext.
  EXPECT_LE(largest_request, wire::kHeader1Size + 16 + (link::kLinkMdu / 16 + 1) * 16 + 32);
  EXPECT_GE(c_resource_advertisements, 1u);
  EXPECT_EQ(files_at_n(), 0u);
}

}  // namespace
}  // namespace lxmf_offline_inbox_test
}  // namespace rns::harness
