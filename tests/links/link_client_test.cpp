// The link client over the in-process network A - T - B: A asks a service on B once. B is
// played by the harness's link end and a small responder that answers with one packet or a
// response resource.

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/async_testing.hpp"
#include "base/sync/task.hpp"
#include "rns-link-service/link_client/link_client.hpp"
#include "rns-link-service/link_client/testing.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "tests/harness/link_driver.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace link_client_test {
namespace {

using namespace std::chrono_literals;
using link_service::LinkClientError;
using transport::TransportCommand;

// A link client on A queries a service on B through the transport node T, and the tests check both
// the outcome and the commands the client sent. A relay stands between the client and A's inbox
// and records those commands in `seen`. In the parameterised tests B is stepped by hand along with
// the network clock, so it can answer, stay silent, refuse or close; in the second fixture a real
// link manager serves B. The client has to be listening before B announces, so both fixtures start
// the query, let the network settle and then announce.
constexpr std::string_view kService = "corvanta.test.query";

// What B does with the link and the request.
enum class Behaviour { Answer, Silent, RefuseLink, CloseLink };

// A command the client sent, as far as registrations and routing go.
struct SentCommand {
  std::string_view name;
  std::optional<Hash16> destination;  // RegisterDestination, DeregisterDestination
  std::optional<uint64_t> interface_id;  // OutboundAttached
};

// A command holds one alternative, so at most one of these tests matches; for other commands just
// the name is filled in.
SentCommand describe(const TransportCommand& command) {
  SentCommand out{transport::command_name(command), std::nullopt, std::nullopt};
  if (auto* c = std::get_if<transport::cmd::RegisterDestination>(&command)) out.destination = c->destination_hash;
  if (auto* c = std::get_if<transport::cmd::DeregisterDestination>(&command)) out.destination = c->destination_hash;
  if (auto* c = std::get_if<transport::cmd::OutboundAttached>(&command)) out.interface_id = c->interface_id;
  return out;
}

// Passes the client's commands on to A's inbox and notes each of them.
asio::awaitable<void> relay_commands(base::Receiver<TransportCommand> from, base::Sender<TransportCommand> to,
                                     std::vector<SentCommand>* seen) {
  // Ends when recv yields nothing, which happens once the client has dropped its sender and the
  // channel is drained.
  while (auto command = co_await from.recv()) {
    // Noted before the command is moved on, since its fields may be gone afterwards.
    seen->push_back(describe(*command));
    TransportCommand forwarded = std::move(*command);
    (void)co_await to.send(std::move(forwarded));
  }
}

// Seeded with the length, so the same size gives the same bytes in each run and a failure can be
// repeated.
ByteVec random_data(size_t n) {
  std::mt19937_64 rng(n);
  ByteVec out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

struct Case {
  const char* name;
  Behaviour behaviour;
  ByteVec answer;
  std::optional<std::string> error;  // the expected failure; else the answer comes back
};

// gtest uses this to print the parameter; otherwise it would dump the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LinkClientScenarioTest : public ::testing::TestWithParam<Case> {
 protected:
  // Starts A's query for B's service; its commands pass through the relay.
  void start_query(base::ByteVec data = {}) {
    auto [tx, rx] = base::channel<TransportCommand>(64);
    asio::co_spawn(net.executor(), relay_commands(std::move(rx), a.inbox(), &seen), asio::detached);
    link_service::LinkClientContext context{transport::TransportClient(std::move(tx)), identity::clone_identity(local),
                                       net.timers(), net.clock()};
    link_service::LinkClientQuery query{dest_b.identity->hash(), std::string(kService), "/query", std::move(data), 25s,
                                   8};
    auto task = link_service::run_link_client(std::move(context), std::move(query));
    result.emplace(base::async_test::start(io(), std::move(task)));
  }

  // The cast is unchecked and holds as long as the network's executor runs on an asio::io_context.
  asio::io_context& io() { return *static_cast<asio::io_context*>(&net.executor().context()); }

  // Plays B until the query ends or `limit` has passed.
  void serve(Behaviour behaviour, const ByteVec& answer, base::MonoDuration limit = 30s) {
    // Up to 300 steps of 100 ms. The default 30 s exceeds the 25 s given to the query, so a query
    // that times out still ends within the loop.
    for (base::MonoDuration spent{}; spent < limit && !result->ready(); spent += 100ms) {
      net.advance(100ms);
      step_b(behaviour, answer);
    }
  }

  // One step of B's side: wait for a link request, then on later steps read packets, serve a
  // running resource and react to a request. An incoming link request and the packets that follow
  // it are thus handled in different steps.
  void step_b(Behaviour behaviour, const ByteVec& answer) {
    if (!b_end) {
      auto requests = dest_b.take<transport::LinkRequest>();
      // When refusing, the request is taken and dropped, so `b_end` stays null and the client gets
      // no proof.
      if (requests.empty() || behaviour == Behaviour::RefuseLink) return;
      b_end = LinkEnd::accept(net, b, dest_b, requests.at(0));
      return;
    }
    // Marks where the new packets begin; without it the resource server would be fed old packets
    // again at each step.
    const size_t before = b_end->received.size();
    b_end->poll();
    if (server) {
      for (size_t i = before; i < b_end->received.size(); ++i) {
        // The call stands first so that it runs for each packet; the other way round, `||` would
        // skip it once `proven` is true. A proof once seen is kept.
        proven = server->proven_by(b_end->received[i]) || proven;
        for (auto& packet : server->serve(b_end->received[i], net.clock()->now_mono())) b.send_packet(packet);
      }
    }
    if (b_end->requests.empty()) return;
    // The id is copied before the list is cleared, and clearing it keeps the same request from
    // being answered again in the next step.
    const Hash16 id = b_end->requests.at(0).request_id;
    b_end->requests.clear();
    if (behaviour == Behaviour::CloseLink) return b_end->close();
    if (behaviour != Behaviour::Answer) return;
    // Half the link MDU leaves room for what wraps the answer in its packet. The two-byte answer
    // goes this way, the one of three MDUs becomes a resource.
    if (answer.size() <= rns::link::kLinkMdu / 2) {
      ASSERT_TRUE(b_end->respond(id, answer));
    } else {
      server.emplace(b_end->link, id, answer, net.clock()->now_mono());
      // Only the advertisement goes out here. The rest is sent in later steps, as the server's
      // replies to the client's packets.
      b.send_packet(server->advertisement);
    }
  }

  // Every registration the client made was taken back.
  void expect_released() const {
    // Unsigned, so a deregistration without a registration before it would wrap to a huge number
    // and fail the check just as a leftover would.
    size_t handlers = 0;
    std::vector<Hash16> destinations;
    for (const auto& c : seen) {
      if (c.name == "RegisterAnnounceHandler") ++handlers;
      if (c.name == "DeregisterAnnounceHandler") --handlers;
      if (c.name == "RegisterDestination") destinations.push_back(*c.destination);
      if (c.name == "DeregisterDestination") std::erase(destinations, *c.destination);
    }
    EXPECT_EQ(handlers, 0u);
    EXPECT_TRUE(destinations.empty());
  }

  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  // A and B have no connection of their own, so all traffic between them passes through T.
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  Endpoint& dest_b = b.add_destination(std::string(kService));
  identity::Identity local = identity::identity_generate();
  std::vector<SentCommand> seen;
  std::optional<base::async_test::Pending<std::expected<ByteVec, LinkClientError>>> result;
  // Null until B accepts a link, which tells step_b what phase it is in.
  std::unique_ptr<LinkEnd> b_end;
  std::optional<link_service::testing::ResponseResourceServer> server;
  bool proven = false;
};

TEST_P(LinkClientScenarioTest, QueryEndsAsBehavesAndLeavesNoRegistration) {
  const Case& c = GetParam();
  start_query(ByteVec{'q'});
  // Lets the client's announce handler reach A before B announces; an announce that came earlier
  // would go unheard.
  net.settle();
  b.announce(dest_b);
  serve(c.behaviour, c.answer);
  ASSERT_TRUE(result->ready());
  auto outcome = result->get();
  if (c.error) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), *c.error);
  } else {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, c.answer);
    ASSERT_TRUE(b_end->peer_identity.has_value());
    // The client identified itself on the link with the identity it was given.
    EXPECT_EQ(*b_end->peer_identity, local.public_key());
    // Only a resource is proven by the receiver: true for the answer of three MDUs, false for the
    // one of two bytes.
    EXPECT_EQ(proven, c.answer.size() > rns::link::kLinkMdu);
  }
  // The result can be ready before the last commands have passed the relay, so these are let
  // through before the registrations are counted.
  net.settle();
  expect_released();
  // There is no link end after a refusal, and in the closing case B ended the link itself. In the
  // others the client must have closed it.
  if (b_end && c.behaviour != Behaviour::CloseLink) {
    b_end->poll();
    EXPECT_TRUE(b_end->closed_by_peer);
  }
  // After the proof every link packet goes on the interface the proof came in on.
  bool attached = false;
  // `seen` keeps the order of sending, so once the first attached packet is found, no plain
  // Outbound may follow.
  for (const auto& sent : seen) {
    if (sent.name == "OutboundAttached") {
      attached = true;
      EXPECT_EQ(sent.interface_id, at.interface_on(a));
    }
    if (attached) {
      EXPECT_NE(sent.name, "Outbound");
    }
  }
  // Without a proof there is no interface to attach to, so a refused link must show no such packet
  // at all.
  EXPECT_EQ(attached, c.behaviour != Behaviour::RefuseLink);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, LinkClientScenarioTest,
    ::testing::Values(Case{"small_answer", Behaviour::Answer, ByteVec{'o', 'k'}, std::nullopt},
                      Case{"resource_answer", Behaviour::Answer, random_data(3 * rns::link::kLinkMdu), std::nullopt},
                      Case{"silent", Behaviour::Silent, {}, "timed out waiting for response"},
                      Case{"refused_link", Behaviour::RefuseLink, {}, "timed out waiting for link proof"},
                      Case{"closed_link", Behaviour::CloseLink, {},
                           "link establishment failed: link closed by remote"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- B served by its real link manager ----

class LinkClientToManagerTest : public ::testing::Test {
 protected:
  // A fresh manager for B's service; it takes over the destination's events.
  void make_manager() {
    auto [tx, rx] = base::channel<transport::DestinationEvent>(256);
    const Hash16 hash = identity::destination_hash(kService, service.hash());
    // The sender is registered under the service's hash at B, so events for that destination reach
    // the receiver handed to the manager below.
    b.send(transport::cmd::RegisterDestination{std::string(kService), hash, tx});
    manager.emplace(link_service::LinkManager::create(b.inbox(), std::move(rx), service, kService, std::nullopt,
                                                 net.clock()));
    // The queue belongs to the fixture, so it can still be read after the manager has moved into
    // its task.
    manager->peer_identified_tx = identified.first;
  }
  ~LinkClientToManagerTest() override { task.abort(); }

  // Moves the manager into its task, so handlers must be set between make_manager and this call.
  // The reset leaves the optional empty, and settling lets the manager begin before a query comes.
  void start() {
    auto body = link_service::run_link_manager(std::move(*manager), net.timers());
    task = base::spawn(net.executor(), std::move(body), "link manager");
    manager.reset();
    net.settle();
  }

  // Built by hand, because the service's identity belongs to the fixture and not to an Endpoint of
  // `b`.
  void announce() {
    identity::Destination destination = identity::Destination::create(service, std::string(kService));
    auto packet = identity::destination_announce(destination, service, false, std::nullopt, net.now());
    b.send_packet(*packet);
  }

  std::expected<ByteVec, LinkClientError> ask(ByteVec data) {
    auto [tx, rx] = base::channel<TransportCommand>(64);
    asio::co_spawn(net.executor(), relay_commands(std::move(rx), a.inbox(), &seen), asio::detached);
    link_service::LinkClientContext context{transport::TransportClient(std::move(tx)), identity::clone_identity(local),
                                       net.timers(), net.clock()};
    link_service::LinkClientQuery query{service.hash(), std::string(kService), "/query", std::move(data), 25s, 8};
    auto* io = static_cast<asio::io_context*>(&net.executor().context());
    auto pending = base::async_test::start(*io, link_service::run_link_client(std::move(context), std::move(query)));
    net.settle();
    announce();
    // 300 steps of 100 ms are 30 s, longer than the 25 s of the query, so a query that fails by
    // timeout also gets to its end here.
    for (int step = 0; step < 300 && !pending.ready(); ++step) net.advance(100ms);
    EXPECT_TRUE(pending.ready());
    return pending.get();
  }

  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  identity::Identity service = identity::identity_generate();
  identity::Identity local = identity::identity_generate();
  std::optional<link_service::LinkManager> manager;
  std::pair<base::Sender<link_service::PeerIdentified>, base::Receiver<link_service::PeerIdentified>> identified =
      base::channel<link_service::PeerIdentified>(8);
  std::vector<SentCommand> seen;
  base::TaskHandle task;
};

TEST_F(LinkClientToManagerTest, SmallAnswerComesAsAPacketLargeAsAResponseResource) {
  struct Case {
    const char* name;
    ByteVec answer;
  };
  const Case cases[] = {{"packet", ByteVec{'o', 'k'}}, {"resource", random_data(5 * rns::link::kLinkMdu)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_manager();
    ByteVec asked;
    // The answer is copied into the handler, which lives on in the manager's task. `asked` is held
    // by reference and is written while ask() runs, within the same pass.
    manager->request_handler = [&, answer = c.answer](const Hash16&, const Hash16& path, base::ByteSpan data) {
      asked.assign(data.begin(), data.end());
      const std::string_view expected_path = "/query";
      // The handler is given the truncated hash of the path, not its text.
      EXPECT_EQ(path, crypto::truncated_hash(base::ByteSpan(
                          reinterpret_cast<const uint8_t*>(expected_path.data()), expected_path.size())));
      return std::optional<ByteVec>(answer);
    };
    // On the first pass the handle is still empty; on the second this ends the previous manager,
    // so the new one alone serves the destination.
    task.abort();
    start();
    auto answer = ask(ByteVec{'q'});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(asked, ByteVec{'q'});
    // Draining the queue in each pass keeps the count at one; a leftover from the packet case
    // would make it two in the resource case.
    auto peers = take_queued(identified.second);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].identity_hash, local.hash());
  }
}

}  // namespace
}  // namespace link_client_test
}  // namespace rns::harness
