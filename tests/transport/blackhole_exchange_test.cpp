// Blackhole lists shared over the in-process network P - T - S: P publishes its list on its
// "rnstransport.info.blackhole" destination, S subscribes to P and takes the entries over.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <variant>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/blackhole_exchange.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {
namespace blackhole_exchange_test {
namespace {

using namespace std::chrono_literals;
namespace request = transport::request;
namespace response = transport::response;

const std::string kName(link_service::kBlackholeDestinationName);

// One network with P publishing; `named_publisher` is whom P's manifest names.
class Exchange {
 public:
  explicit Exchange(std::optional<Hash16> named_publisher = std::nullopt) {
    spammer_identity = blackhole_spammer();
    start_publisher(named_publisher.value_or(publisher.hash()));
  }

  // An identity P and S both know from an announce, which P blackholes by hand.
  Hash16 blackhole_spammer() {
    Endpoint& spammer = t.add_destination("harness.spam");
    t.announce(spammer);
    net.advance(2s);
    const auto resolved = ask_for<response::HashResult>(p, request::ResolveIdentityHash{spammer.hash()}).value;
    EXPECT_TRUE(resolved);
    const Hash16 id = resolved.value_or(Hash16{});
    ask(p, request::BlackholeIdentity{id, std::nullopt, transport::BlackholeReason::Manual, "spam"});
    return id;
  }

  // P's link manager with the "/list" handler (counting requests) and its first announce.
  void start_publisher(const Hash16& named) {
    auto [tx, rx] = base::channel<transport::DestinationEvent>(256);
    const Hash16 dest = identity::destination_hash(kName, publisher.hash());
    p.send(transport::cmd::RegisterDestination{kName, dest, tx});
    auto manager = link_service::LinkManager::create(p.inbox(), std::move(rx), publisher, kName,
                                                identity::clone_signing_key(publisher), net.clock());
    auto handler = link_service::blackhole_list_handler({p.inbox(), named, net.executor(), net.timers()});
    manager.deferred_responder = [this, handler](const Hash16& link, const Hash16& path, base::ByteSpan data) {
      ++list_requests;
      return handler(link, path, data);
    };
    manager_task = base::spawn(net.executor(), link_service::run_link_manager(std::move(manager), net.timers()));
    announce_publisher();
    net.advance(28s);  // T's rebroadcasts are over before S joins
  }

  void announce_publisher() {
    identity::Destination destination = identity::Destination::create(publisher, kName);
    p.send_packet(*identity::destination_announce(destination, publisher, false, std::nullopt, net.now()));
    net.advance(2s);
  }

  // S joins late: the link client learns P's key from the path response, which an announce S
  // had heard already would not give it (the transport drops it as a replay).
  void start_subscriber(std::vector<Hash16> sources) {
    ts = &net.connect(t, s);
    auto identity = std::make_shared<const identity::Identity>(identity::clone_identity(subscriber));
    link_service::BlackholeSubscriber config{
        link_service::link_client_blackhole_pull(s.client(), identity, net.timers(), net.clock()),
        s.inbox(), std::move(sources), 600.0, shutdown, net.timers(), net.clock()};
    subscriber_task = base::spawn(net.executor(), link_service::run_blackhole_subscriber(std::move(config)));
  }

  transport::RpcResponse ask(Node& node, transport::RpcRequest r) {
    auto reply = node.client().try_query(std::move(r));
    EXPECT_TRUE(reply);
    if (!reply) return response::Error{"not sent"};
    net.settle();
    auto answer = reply->try_recv();
    return answer ? std::move(*answer) : transport::RpcResponse{response::Error{"no answer"}};
  }

  template <typename T>
  T ask_for(Node& node, transport::RpcRequest r) {
    transport::RpcResponse answer = ask(node, std::move(r));
    EXPECT_TRUE(std::holds_alternative<T>(answer)) << "variant index " << answer.index();
    return std::holds_alternative<T>(answer) ? std::get<T>(std::move(answer)) : T{};
  }

  std::vector<transport::BlackholeRpcEntry> rows_on(Node& node) {
    return ask_for<response::BlackholeList>(node, request::GetBlackholedIdentities{}).rows;
  }

  base::TempDir storage{"blackhole_exchange_test"};
  TestNetwork net;
  Node& p = net.add_node("p");
  // T answers S's path request for P's destination from its announce cache.
  Node& t = net.add_node("t", {.transport_enabled = true, .storage_dir = storage.path() / "t"});
  Node& s = net.add_node("s");
  Connection& pt = net.connect(p, t);
  Connection* ts = nullptr;
  identity::Identity publisher = identity::identity_generate();
  identity::Identity subscriber = identity::identity_generate();
  base::ShutdownSignal shutdown;
  Hash16 spammer_identity{};
  int list_requests = 0;
  base::TaskHandle manager_task;
  base::TaskHandle subscriber_task;
};

TEST(BlackholeExchangeScenarioTest, SubscriberTakesOverThePublishersListAndAsksAgainAfterTheInterval) {
  Exchange f;
  f.start_subscriber({f.publisher.hash()});
  f.net.advance(19s);
  EXPECT_EQ(f.list_requests, 0);
  f.net.advance(30s);
  EXPECT_EQ(f.list_requests, 1);
  const auto rows = f.rows_on(f.s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].identity_hash, f.spammer_identity);
  EXPECT_EQ(rows[0].source, f.publisher.hash());

  // S holds P's announce now and would drop T's cached path response as a replay: the next
  // pull takes P's key from S's own announce cache, with no new announce from P.
  f.net.advance(530s);
  EXPECT_EQ(f.list_requests, 1);
  f.net.advance(90s);
  EXPECT_EQ(f.list_requests, 2);
  EXPECT_EQ(f.rows_on(f.s).size(), 1u);
  f.shutdown.trigger();
  f.net.advance(1s);
  EXPECT_TRUE(f.subscriber_task.is_finished());
}

TEST(BlackholeExchangeScenarioTest, NothingIsTakenOverWhenTheListCannotBeHad) {
  struct Case {
    const char* name;
    std::optional<Hash16> named_publisher;  // whom P's manifest names; P itself when absent
    std::function<void(Exchange&)> arrange;
    bool asks_known_publisher;  // else a source nobody announced
    int list_requests;          // at P in the first pass
    std::string_view log;       // what S's subscriber says about the pull
  };
  const Case cases[] = {
      {"unknown source", std::nullopt, [](Exchange&) {}, false, 0, "blackhole manifest pull failed"},
      {"publisher unreachable", std::nullopt, [](Exchange& f) { f.pt.pause(); }, true, 0,
       "blackhole manifest pull failed"},
      {"empty list", std::nullopt,
       [](Exchange& f) { f.ask(f.p, request::UnblackholeIdentity{f.spammer_identity}); }, true, 1,
       "blackhole manifest applied"},
      {"manifest naming another publisher refused", Hash16{0x77}, [](Exchange&) {}, true, 1,
       "blackhole manifest rejected"},
  };
  base::log::set_level(link_service::kBlackholeTarget, base::log::Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    Exchange f(c.named_publisher);
    c.arrange(f);
    f.start_subscriber({c.asks_known_publisher ? f.publisher.hash() : Hash16{0x42}});
    f.net.advance(50s);
    EXPECT_EQ(f.list_requests, c.list_requests);
    EXPECT_TRUE(f.rows_on(f.s).empty());
    EXPECT_EQ(capture.count(c.log), 1u);
    f.shutdown.trigger();
    f.net.advance(1s);
    EXPECT_TRUE(f.subscriber_task.is_finished());
  }
  base::log::set_level(link_service::kBlackholeTarget, base::log::Level::info);
}

}  // namespace
}  // namespace blackhole_exchange_test
}  // namespace rns::harness
