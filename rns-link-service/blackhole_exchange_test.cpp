/*
 * Tests both sides of the exchange on manual time, without a network or a real transport. The
 * handler test plays the transport over a small channel of its own and checks which answers become
 * a response. The subscriber test replaces the pull with a stub and lets the fixture answer apply
 * queries, then compares which sources were asked, how often and what reached the transport. Time
 * moves only through advance calls, and ready coroutines run only in run_ready, so the order of
 * the two matters throughout.
 */
#include "rns-link-service/blackhole_exchange.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "base/async_testing.hpp"
#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service::blackhole_exchange_test {
namespace {

using namespace std::chrono_literals;
using base::Hash16;
namespace request = transport::request;
namespace response = transport::response;

// Hashes that differ only in their first byte sort by that byte, which makes the expected order
// easy to read.
Hash16 hash_of(uint8_t first) {
  Hash16 h{};
  h[0] = first;
  return h;
}

class BlackholeExchangeTest : public ::testing::Test {
 protected:
  // Moves test time by `d` in one-second steps, running what becomes ready.
  void advance(base::MonoDuration d) {
    // Small steps let a coroutine set its next timer before time moves on; one big jump would skip
    // the passes in between.
    for (base::MonoDuration spent{}; spent < d; spent += 1s) {
      timers.advance(1s);
      base::async_test::run_ready(io);
      // Runs between two rounds of ready work: the first lets the subscriber send its query, the
      // second lets it go on with the answer. If it then queries for a further source, that is
      // answered one step later.
      answer_transport();
      base::async_test::run_ready(io);
    }
  }

  // Plays the transport: answers every queued query.
  void answer_transport() {
    while (auto command = inbox_rx.try_recv()) {
      auto* rpc = std::get_if<transport::cmd::Rpc>(&*command);
      if (!rpc) continue;
      if (auto* apply = std::get_if<request::ApplyBlackholeManifest>(&rpc->request)) {
        // Recorded before the answer is chosen, so refused manifests appear in the list too.
        applies.emplace_back(apply->publisher, apply->payload);
        (void)rpc->reply.send(apply_answer(apply->publisher));
      } else {
        // Held on to so that the reply channel stays open and the asker does not see it as
        // dropped.
        pending_rpcs.push_back(std::move(*rpc));
      }
    }
  }

  transport::RpcResponse apply_answer(const Hash16& source) const {
    if (rejecting.contains(source)) return response::Error{"manifest publisher mismatch"};
    // The subscriber only logs this count, so its value does not affect the tests.
    return response::IntResult{2};
  }

  asio::io_context io;
  // Declared before the timers, which are initialised from it, since members are built in order of
  // declaration. The same goes for the inbox pair and the two references into it.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::ManualTimers timers{clock};
  std::pair<transport::TransportInbox, base::Receiver<transport::TransportCommand>> inbox =
      base::channel<transport::TransportCommand>(4);
  transport::TransportInbox& inbox_tx = inbox.first;
  base::Receiver<transport::TransportCommand>& inbox_rx = inbox.second;
  std::vector<std::pair<Hash16, base::ByteVec>> applies;  // (publisher, manifest)
  std::vector<transport::cmd::Rpc> pending_rpcs;
  std::set<Hash16> rejecting;
};

// ---- The "/list" handler ----

enum class TransportDoes { Builds, Fails, AnswersOtherwise, Stops, StaysSilent };

// Runs the handler once for each thing that can happen to a request. In all cases the receiver
// must end up with a reply; only a built manifest makes it a packet.
TEST_F(BlackholeExchangeTest, ListHandlerAnswersOnlyWithABuiltManifest) {
  struct Case {
    const char* name;
    Hash16 path;
    bool inbox_full;
    TransportDoes transport;
    std::optional<base::ByteVec> response;
  };
  const Hash16 list = blackhole_list_path_hash();
  const base::ByteVec manifest{0x92, 0x01, 0x02};
  const Case cases[] = {
      {"manifest built", list, false, TransportDoes::Builds, manifest},
      {"other path", hash_of(7), false, TransportDoes::Builds, std::nullopt},
      {"inbox full", list, true, TransportDoes::Builds, std::nullopt},
      {"build fails", list, false, TransportDoes::Fails, std::nullopt},
      {"unexpected answer", list, false, TransportDoes::AnswersOtherwise, std::nullopt},
      {"transport stopped", list, false, TransportDoes::Stops, std::nullopt},
      {"no answer within the limit", list, false, TransportDoes::StaysSilent, std::nullopt},
  };
  const Hash16 publisher = hash_of(0xaa);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for a single command, so the one Tick below is enough to make the handler's try_send
    // fail.
    auto [tx, rx] = base::channel<transport::TransportCommand>(1);
    if (c.inbox_full) {
      ASSERT_TRUE(tx.try_send(transport::cmd::Tick{}));
    }
    auto handler = blackhole_list_handler({tx, publisher, io.get_executor(), timers});
    auto answer = handler(hash_of(1), c.path, base::ByteSpan{});
    base::async_test::run_ready(io);
    std::optional<transport::cmd::Rpc> asked;
    // Takes whatever was queued. With the inbox full this finds only the Tick, and with another
    // path nothing, so no query is left to answer.
    while (auto command = rx.try_recv()) {
      if (auto* rpc = std::get_if<transport::cmd::Rpc>(&*command)) asked = std::move(*rpc);
    }
    if (asked) {
      const auto* build = std::get_if<request::BuildBlackholeManifest>(&asked->request);
      ASSERT_NE(build, nullptr);
      EXPECT_EQ(build->publisher, publisher);
      if (c.transport == TransportDoes::Builds) (void)asked->reply.send(response::Data{manifest});
      if (c.transport == TransportDoes::Fails) (void)asked->reply.send(response::Error{"no signing key"});
      if (c.transport == TransportDoes::AnswersOtherwise) (void)asked->reply.send(response::Ok{});
      // Destroying the query drops its reply sender, which is how a stopped transport looks to the
      // waiting coroutine.
      if (c.transport == TransportDoes::Stops) asked.reset();
    }
    base::async_test::run_ready(io);
    if (c.transport == TransportDoes::StaysSilent) {
      // Before the limit the answer must be pending, neither filled nor closed. The query is still
      // held in asked, so its open reply channel cannot end the wait early.
      EXPECT_FALSE(answer.try_recv().has_value() || !answer.try_recv().error().is_empty());
      timers.advance(kBlackholeManifestBuildLimit);
      base::async_test::run_ready(io);
    }
    auto reply = answer.try_recv();
    // Even a refusal must arrive as a value; it is told apart by the missing packet.
    ASSERT_TRUE(reply.has_value());
    const auto* packet = std::get_if<RequestReply::Packet>(&reply->reply);
    EXPECT_EQ(packet != nullptr, c.response.has_value());
    if (packet && c.response) {
      EXPECT_EQ(packet->response, *c.response);
    }
  }
}

// ---- The subscriber ----

asio::awaitable<std::expected<base::ByteVec, LinkClientError>> bh_test_pull(std::vector<Hash16>* asked,
                                                                           std::set<Hash16> unreachable,
                                                                           Hash16 source) {
  // Noted before the outcome is decided, so failed pulls count as asked.
  asked->push_back(source);
  if (unreachable.contains(source)) {
    co_return std::unexpected(LinkClientError::of(LinkClientError::Kind::TimedOutWaiting, std::string(kWaitOverall)));
  }
  // The manifest is the source's own hash, which lets the test check that each manifest was
  // applied under the right source.
  co_return base::ByteVec(source.begin(), source.end());
}

// Passes start at 20 s and then every 60 s, as the stubbed pulls take no time. Each case compares
// the pulls and applies over its whole run with that schedule.
TEST_F(BlackholeExchangeTest, SubscriberPullsDueSourcesInOrderUntilShutdown) {
  const Hash16 a = hash_of(0x0a);
  const Hash16 b = hash_of(0x0b);
  struct Case {
    const char* name;
    std::vector<Hash16> sources;
    double interval;
    std::set<Hash16> unreachable;
    std::set<Hash16> rejected;
    std::optional<base::MonoDuration> shutdown_at;
    base::MonoDuration run;
    std::vector<Hash16> first_asked;      // the first pulls, in their order
    std::map<Hash16, size_t> pull_count;  // over the whole run
    std::vector<Hash16> applied;          // sources whose manifest reached the transport, in order
  };
  // In the 700 s case, passes at 20, 80 and so on up to 680 make 12, so unreachable b is asked 12
  // times. Source a is applied at 20 and due again at 620, when 600 s have gone by, so it is asked
  // twice. In the 150 s case, passes at 20, 80 and 140 ask the refused source three times.
  const Case cases[] = {
      {"B, A, B asked once each as A, B", {b, a, b}, 3600, {}, {}, std::nullopt, 25s, {a, b}, {{a, 1}, {b, 1}},
       {a, b}},
      {"applied source waits 600 s; unreachable one asked every pass", {a, b}, 600, {b}, {}, std::nullopt, 700s,
       {a, b}, {{a, 2}, {b, 12}}, {a, a}},
      {"refused manifest asked every pass", {a}, 600, {}, {a}, std::nullopt, 150s, {a}, {{a, 3}}, {a, a, a}},
      {"no request after a shutdown in the first 20 s", {a, b}, 600, {}, {}, 10s, 100s, {}, {}, {}},
      {"already raised signal ends the task at once", {a}, 600, {}, {}, 0s, 30s, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all the cases, so what the last one recorded must go. Its clock is
    // not reset and simply runs on.
    applies.clear();
    rejecting = c.rejected;
    std::vector<Hash16> asked;
    base::ShutdownSignal shutdown;
    // A case without a shutdown time does not match here, as an empty optional is unequal to any
    // duration.
    if (c.shutdown_at == base::MonoDuration{}) shutdown.trigger();
    BlackholePull pull = [&asked, unreachable = c.unreachable](const Hash16& source) {
      return bh_test_pull(&asked, unreachable, source);
    };
    BlackholeSubscriber subscriber{pull, inbox_tx, c.sources, c.interval, shutdown, timers, clock};
    auto task = base::async_test::start(io, run_blackhole_subscriber(std::move(subscriber)));
    // Starts the coroutine before time moves, so that its start delay is counted from second 0 of
    // the run.
    base::async_test::run_ready(io);
    for (base::MonoDuration spent{}; spent < c.run; spent += 1s) {
      // Raised before the step is taken, so a shutdown at 10 s falls within the start delay.
      if (c.shutdown_at && spent == *c.shutdown_at) shutdown.trigger();
      advance(1s);
    }
    // Cases without a shutdown of their own are ended here. The task must finish before the next
    // case, because the stub holds a pointer to the local list asked.
    if (!c.shutdown_at) shutdown.trigger();
    advance(1s);
    EXPECT_TRUE(task.ready());
    // Must stop the test on failure, since the slice below would otherwise run past the end of the
    // list.
    ASSERT_GE(asked.size(), c.first_asked.size());
    EXPECT_EQ(std::vector<Hash16>(asked.begin(), asked.begin() + static_cast<long>(c.first_asked.size())),
              c.first_asked);
    std::map<Hash16, size_t> counts;
    for (const auto& s : asked) ++counts[s];
    // Comparing whole maps also catches a source that should not have been asked at all.
    EXPECT_EQ(counts, c.pull_count);
    std::vector<Hash16> applied;
    for (const auto& [publisher, manifest] : applies) {
      EXPECT_EQ(manifest, base::ByteVec(publisher.begin(), publisher.end()));  // the source asked is named
      applied.push_back(publisher);
    }
    EXPECT_EQ(applied, c.applied);
  }
}

}  // namespace
}  // namespace rns::link_service::blackhole_exchange_test
