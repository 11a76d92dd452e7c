/*
 * Drives run_link_client against a transport inbox that the test itself drains, then checks the
 * recorded commands, their order and the error text. The query and FakeTransport share one
 * io_context and a manual clock, so nothing moves until a test calls run() or advance(). To play
 * the network, a test takes the channels out of the recorded commands and sends into them, or
 * closes them.
 */
#include "rns-link-service/link_client/link_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <asio/io_context.hpp>

#include "base/async_testing.hpp"
#include "base/sync/task.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_client/testing.hpp"

namespace rns::link_service::link_client_test {
namespace {

using namespace std::chrono_literals;
using transport::TransportCommand;
namespace cmd = transport::cmd;

constexpr std::string_view kApp = "rnstransport.info.blackhole";

// A transport inbox the test reads, on one io_context with manual time.
struct FakeTransport {
  FakeTransport() {
    // Room for 64 commands, well above what a query here sends between two drains, so a full inbox
    // never decides a result.
    auto [tx, rx] = base::channel<TransportCommand>(64);
    client.emplace(std::move(tx));
    inbox.emplace(std::move(rx));
  }

  // Runs what is ready and collects the commands sent so far; a key query gets `recalled`.
  void run() {
    // Answering a key query makes the waiting coroutine ready again, so another pass is needed to
    // run it and collect what it sends next. The loop ends with the first pass that answers
    // nothing.
    for (;;) {
      base::async_test::run_ready(io);
      // With the inbox closed by the test there is nothing to collect.
      if (!inbox) return;
      bool answered = false;
      while (auto command = inbox->try_recv()) {
        if (auto* rpc = std::get_if<cmd::Rpc>(&*command)) {
          EXPECT_TRUE(std::holds_alternative<transport::request::RecallPublicKey>(rpc->request));
          (void)rpc->reply.send(transport::response::Data{recalled});
          answered = true;
        }
        // Answered queries are recorded too, which is why the expected lists start with "Rpc".
        commands.push_back(std::move(*command));
      }
      if (!answered) return;
    }
  }
  // Running after the clock has moved lets a wait whose deadline has passed finish before this
  // returns.
  void advance(base::MonoDuration d) {
    timers.advance(d);
    run();
  }

  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& command : commands) out.push_back(transport::command_name(command));
    return out;
  }
  template <typename C>
  C* find() {
    // Gives the first command of that type. The pointer goes into `commands`, so a later run()
    // that appends may invalidate it; copy what is needed beyond that.
    for (auto& command : commands) {
      if (auto* c = std::get_if<C>(&command)) return c;
    }
    return nullptr;
  }

  // The timers go in by reference, so this object has to outlive the query.
  LinkClientContext context() {
    return {*client, identity::clone_identity(local), timers, timers.clock()};
  }
  // The 10s timeout is what the tests' advance(11s) steps over.
  LinkClientQuery query() const { return {remote.hash(), std::string(kApp), "/list", {}, 10s, 8}; }
  base::Hash16 destination() const { return identity::destination_hash(kApp, remote.hash()); }

  // Answers the announce wait with `key` for the queried destination.
  void announce(const identity::PublicKey& key) {
    // Works only once the query has registered its handler, so run() must come first and
    // `recalled` must hold no key.
    auto* handler = find<cmd::RegisterAnnounceHandler>();
    ASSERT_NE(handler, nullptr);
    transport::ReceivedAnnounce received;
    received.destination_hash = destination();
    received.public_key = key;
    ASSERT_TRUE(handler->channel.try_send(std::move(received)).has_value());
    run();
  }

  asio::io_context io;
  base::ManualTimers timers;
  std::optional<transport::TransportClient> client;
  std::optional<base::Receiver<TransportCommand>> inbox;
  std::vector<TransportCommand> commands;
  // Empty bytes do not have the size of a key, so link_client_recall gives nothing and the query
  // turns to announces.
  base::ByteVec recalled;  // no key held
  identity::Identity local = identity::identity_generate();
  identity::Identity remote = identity::identity_generate();
};

// The handler is also given back when a usable announce arrives, so this sequence opens the longer
// one below as well.
const std::vector<std::string_view> kAnnounceOnly = {"Rpc", "RegisterAnnounceHandler", "RequestPath",
                                                     "DeregisterAnnounceHandler"};
// No close packet stands between the link request and the last deregistration, because without an
// accepted proof the link has no key to close with.
const std::vector<std::string_view> kUpToLink = {"Rpc", "RegisterAnnounceHandler", "RequestPath",
                                                 "DeregisterAnnounceHandler", "RegisterDestination", "Outbound",
                                                 "DeregisterDestination"};

// Each script ends the query at a different step. The command list then shows both how far it got
// and that it gave back what it had registered, in order.
TEST(LinkClientTest, FailuresBeforeTheLinkIsUpGiveTheirStepAndReleaseEveryRegistration) {
  struct Case {
    const char* name;
    std::function<void(FakeTransport&)> script;
    const char* text;
    std::vector<std::string_view> commands;
    base::MonoDuration timeout = 10s;
  };
  const identity::PublicKey no_key{};
  // With a timeout of 0s the deadline equals the start time. The check after the path request
  // therefore reports the overall query, before the wait for an announce can report its own step.
  const std::vector<Case> cases = {
      {"no time at all", [](FakeTransport&) {}, "timed out waiting for overall query", kAnnounceOnly, 0s},
      {"no announce", [](FakeTransport& t) { t.advance(11s); }, "timed out waiting for path/announce discovery",
       kAnnounceOnly},
      {"announce without key",
       [&](FakeTransport& t) {
         // link_client_has_key turns this announce down and the wait goes on, so the deadline ends
         // the query and not the announce.
         t.announce(no_key);
         t.advance(11s);
       },
       "timed out waiting for path/announce discovery", kAnnounceOnly},
      {"announce channel closed",
       [](FakeTransport& t) {
         // Overwriting the recorded sender drops it, which closes the query's receiver. The new
         // sender belongs to an unrelated channel.
         t.find<cmd::RegisterAnnounceHandler>()->channel = base::channel<transport::ReceivedAnnounce>(1).first;
         t.run();
       },
       "could not discover remote identity public key for destination", kAnnounceOnly},
      {"no proof",
       [](FakeTransport& t) {
         t.announce(t.remote.public_key());
         t.advance(11s);
       },
       "timed out waiting for link proof", kUpToLink},
      {"link channel closed",
       [](FakeTransport& t) {
         t.announce(t.remote.public_key());
         // Dropping the sender closes the packet channel while the query waits for the proof.
         t.find<cmd::RegisterDestination>()->channel.reset();
         t.run();
       },
       "link establishment failed: destination channel closed", kUpToLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    LinkClientQuery query = t.query();
    query.timeout = c.timeout;
    auto result = base::async_test::start(t.io, run_link_client(t.context(), std::move(query)));
    t.run();
    c.script(t);
    // get() is called only after this check, so a script that fails to end the query shows up
    // here.
    ASSERT_TRUE(result.ready());
    auto outcome = result.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), c.text);
    EXPECT_EQ(t.names(), c.commands);
    // Only the cases that got as far as the link have this command. The link id registered must be
    // the one given back, while the link request itself is addressed to the destination.
    if (auto* registered = t.find<cmd::RegisterDestination>()) {
      EXPECT_EQ(registered->app_name, "rnstatus.linkclient");
      EXPECT_EQ(t.find<cmd::DeregisterDestination>()->destination_hash, registered->destination_hash);
      EXPECT_EQ(t.find<cmd::Outbound>()->packet.destination_hash, t.destination());
    }
    // An empty filter means the handler was not removed by name.
    EXPECT_FALSE(t.find<cmd::DeregisterAnnounceHandler>()->aspect_filter.has_value());
  }
}

TEST(LinkClientTest, AKeyTheNodeHoldsOpensTheLinkWithoutAskingTheNetwork) {
  FakeTransport t;
  const identity::PublicKey key = t.remote.public_key();
  // The whole key is copied because link_client_recall accepts only an answer of exactly the key's
  // size.
  t.recalled.assign(key.begin(), key.end());
  auto result = base::async_test::start(t.io, run_link_client(t.context(), t.query()));
  t.run();
  t.advance(11s);
  ASSERT_TRUE(result.ready());
  EXPECT_EQ(result.get().error().message(), "timed out waiting for link proof");
  // Neither an announce handler nor a path request appears, so the recalled key alone led to the
  // link request.
  EXPECT_EQ(t.names(), (std::vector<std::string_view>{"Rpc", "RegisterDestination", "Outbound",
                                                      "DeregisterDestination"}));
  // The key is asked for by destination hash, which is derived from the app name and the identity
  // hash, not by the identity hash itself.
  EXPECT_EQ(std::get<transport::request::RecallPublicKey>(t.find<cmd::Rpc>()->request).dest, t.destination());
}

// Anyone who saw the link request can answer it: only the peer's own proof opens the link.
TEST(LinkClientTest, AForgedProofIsPassedOverAndThePeersOwnOpensTheLink) {
  FakeTransport t;
  auto result = base::async_test::start(t.io, run_link_client(t.context(), t.query()));
  t.run();
  t.announce(t.remote.public_key());
  const auto* registered = t.find<cmd::RegisterDestination>();
  ASSERT_NE(registered, nullptr);
  // Link id and request are copied out, since the commands they come from may move when more are
  // recorded.
  const base::Hash16 link_id = registered->destination_hash;
  const base::Bytes request = t.find<cmd::Outbound>()->packet.raw;
  const base::ByteSpan request_data = testing::link_test_payload(request.span());
  // Both proofs are built from the real request and sent under the real link id. They differ in
  // who signed them and in the interface they arrive on.
  auto proof_on = [&](const identity::Identity& signer, uint64_t interface_id) {
    auto responder = link::build_link_proof(request_data, *identity::clone_signing_key(signer), t.destination(), 1,
                                            t.timers.now());
    EXPECT_TRUE(responder.has_value());
    auto raw = testing::link_test_packet(link_id, wire::PacketType::PROOF, wire::PacketContext::Lrproof,
                                         responder->handshake_payload);
    ASSERT_TRUE(registered->channel->try_send(transport::InboundPacket{base::Bytes(std::move(raw)), interface_id}));
    t.run();
  };
  // The announced key is usable, so the failed proof is skipped instead of ending the query. The
  // unchanged command list shows that nothing was sent in reply.
  proof_on(identity::identity_generate(), 7);
  EXPECT_FALSE(result.ready());
  EXPECT_EQ(t.names(), (std::vector<std::string_view>{"Rpc", "RegisterAnnounceHandler", "RequestPath",
                                                      "DeregisterAnnounceHandler", "RegisterDestination",
                                                      "Outbound"}));
  // Interface 3 differs from the forged proof's 7, so the loop below also shows that the skipped
  // packet did not set the interface.
  proof_on(t.remote, 3);
  EXPECT_FALSE(result.ready());
  size_t attached = 0;
  for (const auto& command : t.commands) {
    if (const auto* sent = std::get_if<cmd::OutboundAttached>(&command)) {
      EXPECT_EQ(sent->interface_id, 3u);  // the interface the peer's proof came in on
      ++attached;
    }
  }
  EXPECT_EQ(attached, 3u);  // RTT, identification and request
  t.advance(11s);
  ASSERT_TRUE(result.ready());
  EXPECT_EQ(result.get().error().message(), "timed out waiting for response");
}

TEST(LinkClientTest, ClosedInboxGivesTransportClosed) {
  FakeTransport t;
  // With the receiver gone the key query fails first, which counts only as no key known. The
  // announce registration fails next, and that gives the error.
  t.inbox.reset();
  auto result = base::async_test::start(t.io, run_link_client(t.context(), t.query()));
  t.run();
  ASSERT_TRUE(result.ready());
  EXPECT_EQ(result.get().error().message(), "transport channel closed or full");
}

// Gives base::spawn a task without a result. Context and query are made inside the coroutine and
// moved on; `t` is a reference and must outlive the task.
asio::awaitable<void> query_task(FakeTransport& t) {
  auto context = t.context();
  auto query = t.query();
  (void)co_await run_link_client(std::move(context), std::move(query));
}

TEST(LinkClientTest, AbortedQueryReleasesItsRegistrations) {
  FakeTransport t;
  base::TaskHandle task = base::spawn(t.io.get_executor(), query_task(t), "query");
  t.run();
  t.announce(t.remote.public_key());
  // The query is now waiting for the proof with its link id registered, so the abort has something
  // to give back.
  ASSERT_EQ(t.names().back(), "Outbound");
  task.abort();
  // Lets the aborted coroutine unwind. The destructor of LinkClientRun then deregisters the link
  // id without waiting, so the commands match those of a query that failed at this step.
  t.run();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(t.names(), kUpToLink);
}

}  // namespace
}  // namespace rns::link_service::link_client_test
