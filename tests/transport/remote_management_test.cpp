// Remote management and the probe responder of node A over the in-process network
// B - T - A (and C - U - T, so that A holds paths of three hops): B opens links to A's
// "rnstransport.remote.management" with the harness's link end, and probes A's
// "rnstransport.probe" with data packets whose receipts A's implicit proofs resolve.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "base/sync/task.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link-service/probe.hpp"
#include "rns-link-service/remote_management/remote_management.hpp"
#include "rns-link-service/remote_management/value.hpp"
#include "rns-link/link.hpp"
#include "tests/harness/link_driver.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace remote_management_test {
namespace {

using namespace std::chrono_literals;
using link_service::RequestMap;
using link_service::RequestValue;

const std::string kManagementName(link_service::kRemoteManagementDestinationName);
const std::string kProbeName(link_service::kProbeDestinationName);

ByteVec pack(const std::function<void(base::RecordWriter&)>& write) {
  base::RecordWriter w;
  write(w);
  return w.take();
}

// A failed check is recorded and an empty list returned, so the caller goes on to its own size
// checks instead of reading a value that isn't there.
std::vector<RequestValue> elements(const ByteVec& answer) {
  auto value = link_service::read_request_value(answer);
  EXPECT_TRUE(value.has_value());
  if (!value) return {};
  auto* array = std::get_if<std::vector<RequestValue>>(&value->value);
  EXPECT_NE(array, nullptr);
  return array ? *array : std::vector<RequestValue>{};
}

// Entries lie flat, a key at each even index and its value right after it: in {a, 1, b, 2} the key
// b is found at 2 and entries[3] is returned. The reference points into `map`, which must outlive
// it. A missing key throws, which fails the test.
const RequestValue& field(const RequestValue& map, std::string_view key) {
  const auto& entries = std::get<RequestMap>(map.value).entries;
  for (size_t i = 0; i < entries.size(); i += 2) {
    if (std::get<std::string>(entries[i].value) == key) return entries[i + 1];
  }
  throw std::runtime_error("no key " + std::string(key));
}

// Signs with a real key and counts the signatures.
class CountingSigner final : public identity::HardwareSigner {
 public:
  // The key is copied, so the signer doesn't depend on the identity's lifetime. The identity must
  // hold a private signing key, as the pointer is dereferenced unchecked.
  explicit CountingSigner(const identity::Identity& identity) : key_(*identity.signing_key()) {}
  std::optional<crypto::Signature> sign(base::ByteSpan message) override {
    ++signatures;
    return key_.sign(message);
  }
  // Key agreement yields nothing: the probe tests need signatures from this signer and no
  // decryption.
  std::optional<crypto::Key32> key_agreement(const crypto::Key32&) override { return std::nullopt; }
  std::string description() const override { return "counting test signer"; }

  std::atomic<size_t> signatures{0};

 private:
  identity::SigningKey key_;
};

// Builds the relay chain and starts A's two services on demand. The constructor only spreads
// announces; a test calls start_management() or start_probe_responder() before it uses that
// service.
class ManagedNetwork {
 public:
  // These announces fill A's path table with three entries: T at one hop, B at two through T, and
  // C at three through U and T. The path test relies on that count and spread.
  ManagedNetwork() {
    announce_from(t, "harness.t");
    announce_from(b, "harness.b");
    announce_from(c, "harness.c");
  }
  // The service tasks work with the network's clock, timers and A's inbox, so they are stopped
  // before the members go. A test starts one of the two services; the other handle is still empty
  // here.
  ~ManagedNetwork() {
    manager_task.abort();
    probe_task.abort();
  }

  void announce_from(Node& node, std::string name) {
    node.announce(node.add_destination(std::move(name)));
    // Time moves on after each announce so that it gets through the relays before the next one
    // starts.
    net.advance(3s);
  }

  // A's remote management with `allowed`, announced so that B can reach it.
  void start_management(std::vector<Hash16> allowed) {
    auto [tx, rx] = base::channel<transport::DestinationEvent>(256);
    management_dest = identity::destination_hash(kManagementName, service.hash());
    a.send(transport::cmd::RegisterDestination{kManagementName, management_dest, tx});
    auto manager = link_service::LinkManager::create(a.inbox(), std::move(rx), service, kManagementName,
                                                identity::clone_signing_key(service), net.clock());
    // The context takes link_identities from the manager, which is how a request handler can tell
    // who identified on a link. It has to be built, and the responder set, before the manager is
    // moved into its task.
    auto context = std::make_shared<const link_service::RemoteManagementContext>(link_service::RemoteManagementContext{
        .identified_links = manager.link_identities, .allowed = std::move(allowed), .inbox = a.inbox(),
        .timers = net.timers()});
    manager.deferred_responder = link_service::management_responder(context, net.executor());
    manager_task = base::spawn(net.executor(), link_service::run_link_manager(std::move(manager), net.timers()));
    identity::Destination destination = identity::Destination::create(service, kManagementName);
    // Announced last, when the destination is registered and its manager task exists, so a link
    // request that follows the announce finds something to answer it.
    a.send_packet(*identity::destination_announce(destination, service, false, std::nullopt, net.now()));
    net.advance(3s);
  }

  // B's link to A's management destination, identified as `as` when given.
  std::unique_ptr<LinkEnd> open_link(const identity::Identity* as) {
    // B already holds the service's public key here, so it can check the link's proof against it.
    // pump() then carries the handshake, and the link has to be active before identification or
    // requests are sent.
    auto end = LinkEnd::initiate(net, b, bt.interface_on(b), management_dest, service.ed25519_public(), 2);
    pump(net, {end.get()});
    EXPECT_EQ(end->link.state, rns::link::LinkState::Active);
    // With a null `as` the link stays anonymous, which the refusal test needs.
    if (as) {
      EXPECT_TRUE(end->send_identify(*as));
      pump(net, {end.get()});
    }
    return end;
  }

  // The response data to one request, or nothing.
  std::optional<ByteVec> request(LinkEnd& end, std::string_view path, const ByteVec& data) {
    auto id = end.send_request(path, data);
    EXPECT_TRUE(id.has_value());
    pump(net, {&end});
    // The link end gathers responses over its lifetime, so the match is by request id. If sending
    // failed, `id` is empty, equals no response's id, and the result is empty as well.
    for (const auto& response : end.responses) {
      if (response.request_id == id) return response.data;
    }
    return std::nullopt;
  }

  // A's probe responder under an identity whose signatures are counted.
  void start_probe_responder(size_t capacity = link_service::kProbeEventCapacity) {
    signer = std::make_shared<CountingSigner>(probe_key);
    // The identity has the real public key but signs through the counting signer, so peers verify
    // its proofs as usual while each signature that A makes under it is counted.
    auto identity = std::make_shared<const identity::Identity>(
        identity::identity_with_external_signer(probe_key.public_key(), signer).value());
    auto destination = identity::Destination::create(*identity, kProbeName);
    // The hash is read before the destination is moved into the responder below.
    probe_dest = destination.hash;
    // The capacity bounds how many events can wait for the responder; what arrives beyond it is
    // dropped, as the flood test shows.
    auto [tx, rx] = base::channel<transport::DestinationEvent>(capacity);
    a.send(transport::cmd::RegisterDestination{kProbeName, probe_dest, tx});
    link_service::ProbeResponder responder{std::move(destination), identity, std::move(rx), a.inbox(), net.clock()};
    probe_task = base::spawn(net.executor(), link_service::run_probe_responder(std::move(responder)));
    net.settle();
  }

  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& u = net.add_node("u", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Node& c = net.add_node("c");
  Connection& bt = net.connect(b, t);
  Connection& ta = net.connect(t, a);
  Connection& ut = net.connect(u, t);
  Connection& cu = net.connect(c, u);
  identity::Identity service = identity::identity_generate();
  identity::Identity operator_identity = identity::identity_generate();
  identity::Identity probe_key = identity::identity_generate();
  std::shared_ptr<CountingSigner> signer;
  Hash16 management_dest{};
  Hash16 probe_dest{};
  base::TaskHandle manager_task;
  base::TaskHandle probe_task;
};

TEST(RemoteManagementScenarioTest, IdentifiedOperatorReadsStatusAndPaths) {
  ManagedNetwork n;
  // The operator stands second in the list, so a check that looked at the first entry alone would
  // refuse it.
  n.start_management({Hash16{0x01}, n.operator_identity.hash()});
  auto link = n.open_link(&n.operator_identity);

  // In MessagePack these bytes are an array of one element holding true.
  auto status = n.request(*link, "/status", {0x91, 0xC3});
  ASSERT_TRUE(status.has_value());
  auto items = elements(*status);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<uint64_t>(items[1].value));
  const auto& interfaces = std::get<std::vector<RequestValue>>(field(items[0], "interfaces").value);
  // A has a single connection here, the one to T.
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(std::get<std::string>(field(interfaces[0], "type").value), "Interface");
  EXPECT_GT(std::get<uint64_t>(field(interfaces[0], "rxb").value), 0u);
  // With one interface the total received must equal that interface's own count. Both come from
  // the same answer, so traffic in between can't make them differ.
  EXPECT_EQ(std::get<uint64_t>(field(items[0], "rxb").value), std::get<uint64_t>(field(interfaces[0], "rxb").value));

  auto all = n.request(*link, "/path", pack([](auto& w) { w.array(1).text("table"); }));
  // The third element limits the hops, and nil keeps the second one's place. With paths of one,
  // two and three hops, a limit of 2 leaves two rows.
  auto near = n.request(*link, "/path", pack([](auto& w) { w.array(3).text("table").nil().u64(2); }));
  ASSERT_TRUE(all && near);
  size_t within_two = 0;
  // The expected number is taken from the full table, so the limited answer is checked against A's
  // own data and not a fixed figure.
  for (const auto& row : elements(*all)) within_two += std::get<uint64_t>(field(row, "hops").value) <= 2 ? 1 : 0;
  const auto near_rows = elements(*near);
  EXPECT_EQ(elements(*all).size(), 3u);
  EXPECT_EQ(near_rows.size(), within_two);
  // Fewer than three rows proves that the limit removed something; without this, a table where all
  // paths were short would pass too.
  EXPECT_LT(near_rows.size(), 3u);
  for (const auto& row : near_rows) EXPECT_LE(std::get<uint64_t>(field(row, "hops").value), 2u);
}

TEST(RemoteManagementScenarioTest, UnidentifiedOrUnlistedPeersGetNothing) {
  struct Case {
    const char* name;
    bool identify;
    std::string_view log;
  };
  const Case cases[] = {
      {"never identified", false, "remote management: request before identification — dropping"},
      {"identity off the allow-list", true, "remote management: peer not in allowed list — rejecting"},
  };
  // The level is lowered so that the refusals counted below are sure to be logged, and put back
  // after the loop for tests that run later.
  base::log::set_level(link_service::kRemoteManagementTarget, base::log::Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    // A new network and capture for each case start the counts from zero.
    ManagedNetwork n;
    n.start_management({n.operator_identity.hash()});
    const identity::Identity stranger = identity::identity_generate();
    auto link = n.open_link(c.identify ? &stranger : nullptr);
    // An empty result means that no response came at all, not even an error answer: a refused peer
    // is met with silence.
    EXPECT_FALSE(n.request(*link, "/status", {0x91, 0xC3}).has_value());
    EXPECT_FALSE(n.request(*link, "/path", pack([](auto& w) { w.array(1).text("table"); })).has_value());
    // Two requests went over the link, and each must be refused for the reason this case names.
    EXPECT_EQ(capture.count(c.log), 2u);
  }
  base::log::set_level(link_service::kRemoteManagementTarget, base::log::Level::info);
}

TEST(ProbeResponderScenarioTest, ProbeReceiptIsResolvedByTheImplicitProof) {
  ManagedNetwork n;
  n.start_probe_responder();
  // T passes no path request for an unknown destination on, so B asks A directly: it learns
  // the path from the announce the responder sends on the path request.
  n.net.connect(n.b, n.a);
  auto path = n.b.await_path(n.probe_dest);  // sends the path request
  n.net.advance(3s);
  // Compared with true, so both a missing answer and a path reported as not found fail here.
  ASSERT_EQ(path.try_recv(), true);
  // The announce already cost signatures, so the count is taken now as the base for the one that
  // the proof adds.
  const size_t announced = n.signer->signatures.load();
  EXPECT_GE(announced, 1u);

  Endpoint& sender = n.b.add_destination("harness.sender");
  const ByteVec probe = data_packet(n.probe_dest, ByteVec(16, 0x5A));
  const ByteVec msg_id = {1, 2, 3};
  // The receipt is registered before the probe leaves, or the proof could come back with nothing
  // to match. It is tied to the packet by its hashes, and msg_id is what the delivery proof brings
  // back.
  n.b.send(transport::cmd::RegisterReceipt{msg_id, std::nullopt, truncated_hash_of(probe), hash_of(probe)});
  n.b.send_packet(probe);
  n.net.settle();
  auto proofs = sender.take<transport::DeliveryProof>();
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].msg_id, msg_id);
  // Exactly one more signature: the probe is proved once, and nothing else was signed meanwhile.
  EXPECT_EQ(n.signer->signatures.load(), announced + 1);
}

TEST(ProbeResponderScenarioTest, FloodCostsOneSignaturePerProofAndOverflowIsDropped) {
  ManagedNetwork n;
  n.start_probe_responder();
  base::log::Capture capture;
  const size_t before = n.signer->signatures.load();
  // Packets are handed to A as if they had come in on its interface towards T, so the proofs leave
  // by that interface and can be counted there.
  const uint64_t from_t = n.ta.interface_on(n.a);
  constexpr size_t kProbes = 300;
  for (size_t i = 0; i < kProbes; ++i) {
    // The index makes each packet different: 299 gives 0x2B, 0x01. Equal packets would share one
    // hash and could be taken for repeats.
    const ByteVec payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    n.a.receive(from_t, data_packet(n.probe_dest, payload));
  }
  // Throws away what A has sent so far, so the count below covers just what leaves during
  // settle().
  n.ta.from(n.a).take_sent();
  n.net.settle();
  size_t proofs = 0;
  // The interface may carry other packets too, so headers are parsed and proofs alone are counted.
  for (const auto& raw : n.ta.from(n.a).take_sent()) {
    auto parsed = wire::parse_packet_header(raw.span());
    if (parsed && parsed->header.packet_type == wire::PacketType::PROOF) ++proofs;
  }
  const size_t dropped = capture.count("failed to deliver InboundPacket to local destination (channel full)");
  // A difference here would mean a signature spent on a probe that got no proof, or on something
  // other than a proof.
  EXPECT_EQ(n.signer->signatures.load() - before, proofs);
  // Without an overflow the sum below would hold trivially, so the test insists that the flood was
  // larger than the channel could take.
  EXPECT_GT(dropped, 0u);
  // Each of the 300 probes ends either as a proof or as a logged drop, so none vanishes
  // unreported.
  EXPECT_EQ(proofs + dropped, kProbes);
}

}  // namespace
}  // namespace remote_management_test
}  // namespace rns::harness
