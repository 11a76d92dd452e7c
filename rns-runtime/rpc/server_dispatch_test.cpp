/*
 * Plays the transport actor by hand: every scripted test holds the receiving end of the inbox, so
 * it can read the command that was sent and then reply, stay silent or drop it. Time comes from a
 * manual clock and timer source, so a wait of seconds passes when the test advances it. One table
 * of operations drives both the scripted run and a later run against a real transport actor. The
 * other tests cover a full or closed inbox, the path wait and the lifetime arithmetic.
 */
#include "rns-runtime/rpc/server_dispatch.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "base/async_testing.hpp"
#include "base/sync/channel.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime::rpc_server_dispatch_test {
namespace {

using namespace std::chrono_literals;
using base::ByteVec;
using base::Hash16;
using transport::TransportCommand;
namespace rq = dict_request;
namespace an = dict_answer;
namespace treq = transport::request;
namespace tres = transport::response;

const ByteVec kDest(20, 0xD1);  // longer than a hash: the transport gets the first 16 bytes
// The result is dereferenced unchecked, so kDest must stay long enough to yield 16 bytes.
const Hash16 kDest16 = *base::to_array<16>(kDest);
const ByteVec kPacket(32, 0x5A);
// One byte less than a hash needs, which puts the length check right at its edge.
const ByteVec kShort(15, 0x01);

// A dispatcher on a one-thread context with manual time, its inbox in the test's hands.
struct Bench {
  asio::io_context io;
  // The operation table depends on this wall time: an end of 1100.0 becomes a lifetime of 100.0,
  // while an end of 10.0 is already past and becomes 0.001.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1000.0);
  // Built from `clock`, so it has to be declared after it.
  base::ManualTimers timers{clock};
  std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> ends;
  // These two only name the halves of `ends`, which must be declared before them.
  base::Sender<TransportCommand>& inbox = ends.first;
  base::Receiver<TransportCommand>& inbox_rx = ends.second;

  // Eight slots are ample for the two commands a path request queues; a capacity of 1 lets a
  // single command fill the inbox.
  explicit Bench(size_t capacity = 8) : ends(base::channel<TransportCommand>(capacity)) {}
  // Runs the coroutine as far as it gets without time passing. On return the command is in
  // `inbox_rx`, the answer is ready, or the send still waits for room. The dispatcher keeps a
  // plain pointer to `timers`, so the bench must outlive the pending answer.
  base::async_test::Pending<RpcDictAnswer> dispatch(RpcDictRequest request) {
    auto pending = base::async_test::start(io, dispatch_dict_request(std::move(request), inbox, {clock, &timers}));
    base::async_test::run_ready(io);
    return pending;
  }
  // Moves no time itself: a test that wants a timeout advances the timers first, and without that
  // the answer must come from a reply or a closed channel.
  RpcDictAnswer finish(base::async_test::Pending<RpcDictAnswer>& pending) {
    EXPECT_TRUE(base::async_test::run_until(io, [&] { return pending.ready(); }));
    return pending.get();
  }
};

// The end time in the answer is `created` plus `ttl`, so a ttl of 60.0 is listed as 1060.0 and no
// ttl as no end. A label takes the place of the reason's own name: "spam" is listed although the
// reason is Manual.
transport::BlackholeRpcEntry blackhole_entry(std::optional<double> ttl, std::optional<std::string> label,
                                             transport::BlackholeReason reason) {
  transport::BlackholeRpcEntry e;
  e.identity_hash = kDest16;
  e.created = 1000.0;
  e.ttl = ttl;
  e.reason = reason;
  e.reason_label = std::move(label);
  return e;
}

// The interface name is made from the hop count, so rows that differ in hops also differ in name
// and a wrongly kept row shows up.
transport::PathTableRpcEntry path_entry(uint8_t hops, bool via) {
  transport::PathTableRpcEntry e;
  e.hash = kDest16;
  e.hops = hops;
  e.timestamp = 5.0;
  e.expires = 9.0;
  e.interface = "eth" + std::to_string(hops);
  if (via) e.via = Hash16{7};
  return e;
}

// The row expected for path_entry with the same arguments. Hash, interface and next hop are taken
// from the entry, but 5.0 and 9.0 are repeated here and must change together with it.
DictPathRow path_row(uint8_t hops, bool via) {
  auto e = path_entry(hops, via);
  return {ByteVec(e.hash.begin(), e.hash.end()), e.interface,
          via ? std::optional<ByteVec>(ByteVec(e.via->begin(), e.via->end())) : std::nullopt, 5.0, 9.0, hops};
}

// One operation with both of its outcomes: what a matching reply turns into, and what silence
// turns into.
struct Case {
  const char* what;
  RpcDictRequest request;
  std::string asked;  // the transport request as debug text; empty: nothing is sent
  // Not used when `asked` is empty; such cases carry an Ok only to fill the field.
  transport::RpcResponse reply;
  RpcDictAnswer answer;
  RpcDictAnswer neutral;  // when the transport does not answer within 5 s
};

// RequestPath is left out because it sends two commands and has a test of its own. Cases with a
// short hash give the same value as answer and neutral answer, since no question is asked.
std::vector<Case> operation_cases() {
  auto text = [](transport::RpcRequest r) { return transport::debug_text(r); };
  using transport::BlackholeReason;
  // The hop limit is not part of the transport request, so the dispatcher filters the reply: with
  // a limit of 2, entries of 1, 3 and 2 hops leave 1 and 2 in that order. For a blackhole,
  // "Rate_Limit" matches its reason regardless of case and "whatever" falls back to Manual, yet
  // both texts travel on unchanged as the label.
  return {
      {"path table, at most 2 hops", rq::GetPathTable{2}, text(treq::GetPathTable{}),
       tres::PathTable{{path_entry(1, true), path_entry(3, true), path_entry(2, false)}},
       an::PathRows{{path_row(1, true), path_row(2, false)}}, an::PathRows{}},
      {"path table, 0 hops", rq::GetPathTable{0}, text(treq::GetPathTable{}),
       tres::PathTable{{path_entry(1, true), path_entry(0, false)}}, an::PathRows{{path_row(0, false)}},
       an::PathRows{}},
      {"interface stats", rq::GetInterfaceStats{}, text(treq::GetInterfaceStats{}),
       tres::InterfaceStats{{transport::InterfaceStatRpcEntry{}}}, an::InterfaceStats{{{}}},
       an::Error{"transport actor did not answer interface stats query"}},
      {"interface stats, another reply", rq::GetInterfaceStats{}, text(treq::GetInterfaceStats{}), tres::Ok{},
       an::Error{"transport actor did not answer interface stats query"},
       an::Error{"transport actor did not answer interface stats query"}},
      {"rate table", rq::GetRateTable{}, text(treq::GetRateTable{}),
       tres::RateTable{{{kDest16, 1.5, 2.5, 3, 4.5, {6.0}}}},
       an::RateRows{{{ByteVec(kDest16.begin(), kDest16.end()), {6.0}, 1.5, 2.5, 4.5, 3}}}, an::RateRows{}},
      {"next hop interface name", rq::GetNextHopIfName{kDest}, text(treq::GetNextHopIfName{kDest16}),
       tres::StringResult{"eth0"}, an::OptionalText{"eth0"}, an::OptionalText{}},
      {"next hop interface name, short", rq::GetNextHopIfName{kShort}, "", tres::Ok{}, an::OptionalText{},
       an::OptionalText{}},
      {"next hop", rq::GetNextHop{kDest}, text(treq::GetNextHop{kDest16}), tres::HashResult{Hash16{9}},
       an::OptionalHash{ByteVec{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, an::OptionalHash{}},
      {"next hop, 15 bytes", rq::GetNextHop{kShort}, "", tres::Ok{}, an::OptionalHash{}, an::OptionalHash{}},
      {"first hop timeout", rq::GetFirstHopTimeout{kDest}, text(treq::FirstHopTimeout{kDest16}),
       tres::FloatResult{6.0}, an::OptionalFloat{6.0}, an::OptionalFloat{}},
      {"first hop timeout, short", rq::GetFirstHopTimeout{kShort}, "", tres::Ok{}, an::OptionalFloat{},
       an::OptionalFloat{}},
      {"link count", rq::GetLinkCount{}, text(treq::GetLinkCount{}), tres::IntResult{4}, an::Integer{4},
       an::Integer{0}},
      {"packet rssi", rq::GetPacketRssi{kPacket}, text(treq::GetPacketRssi{*base::to_array<32>(kPacket)}),
       tres::FloatResult{-70.0}, an::OptionalFloat{-70.0}, an::OptionalFloat{}},
      {"packet snr", rq::GetPacketSnr{kPacket}, text(treq::GetPacketSnr{*base::to_array<32>(kPacket)}),
       tres::FloatResult{8.5}, an::OptionalFloat{8.5}, an::OptionalFloat{}},
      {"packet q", rq::GetPacketQ{kPacket}, text(treq::GetPacketQ{*base::to_array<32>(kPacket)}),
       tres::FloatResult{std::nullopt}, an::OptionalFloat{}, an::OptionalFloat{}},
      {"packet q, 31 bytes", rq::GetPacketQ{ByteVec(31, 1)}, "", tres::Ok{}, an::OptionalFloat{},
       an::OptionalFloat{}},
      {"blackholed identities", rq::GetBlackholedIdentities{}, text(treq::GetBlackholedIdentities{}),
       tres::BlackholeList{{blackhole_entry(60.0, std::nullopt, BlackholeReason::ProtocolViolation),
                            blackhole_entry(std::nullopt, "spam", BlackholeReason::Manual)}},
       an::Blackholes{{{ByteVec(kDest16.begin(), kDest16.end()), 1060.0, std::nullopt, "protocol_violation"},
                       {ByteVec(kDest16.begin(), kDest16.end()), std::nullopt, std::nullopt, "spam"}}},
       an::Blackholes{}},
      {"is blackholed", rq::GetIsBlackholed{kDest}, text(treq::IsBlackholed{kDest16}), tres::BoolResult{true},
       an::Flag{true}, an::Flag{false}},
      {"is blackholed, short", rq::GetIsBlackholed{kShort}, "", tres::Ok{}, an::Flag{false}, an::Flag{false}},
      {"drop path", rq::DropPath{kDest}, text(treq::DropPath{kDest16}), tres::Ok{}, an::Done{}, an::Done{}},
      {"drop path, 4 bytes", rq::DropPath{ByteVec(4, 1)}, "", tres::Ok{}, an::Done{}, an::Done{}},
      {"drop all via", rq::DropAllVia{kDest}, text(treq::DropAllVia{kDest16}), tres::IntResult{3}, an::Integer{3},
       an::Integer{0}},
      {"drop all via, short", rq::DropAllVia{kShort}, "", tres::Ok{}, an::Integer{0}, an::Integer{0}},
      {"drop path table", rq::DropPathTable{}, text(treq::DropPathTable{}), tres::IntResult{12}, an::Integer{12},
       an::Integer{0}},
      {"drop recent announces", rq::DropRecentAnnounces{}, text(treq::DropRecentAnnounces{}), tres::IntResult{2},
       an::Integer{2}, an::Integer{0}},
      {"drop announce queues", rq::DropAnnounceQueues{}, text(treq::DropAnnounceQueues{}), tres::Ok{}, an::Done{},
       an::Done{}},
      {"blackhole, past until, mixed-case reason", rq::BlackholeIdentity{kDest, 10.0, "Rate_Limit"},
       text(treq::BlackholeIdentity{kDest16, 0.001, BlackholeReason::RateLimit, "Rate_Limit"}), tres::Ok{},
       an::Done{}, an::Done{}},
      {"blackhole, future until, unknown reason", rq::BlackholeIdentity{kDest, 1100.0, "whatever"},
       text(treq::BlackholeIdentity{kDest16, 100.0, BlackholeReason::Manual, "whatever"}), tres::Ok{}, an::Done{},
       an::Done{}},
      {"blackhole without until", rq::BlackholeIdentity{kDest, std::nullopt, std::nullopt},
       text(treq::BlackholeIdentity{kDest16}), tres::Ok{}, an::Done{}, an::Done{}},
      {"blackhole, short", rq::BlackholeIdentity{kShort, std::nullopt, std::nullopt}, "", tres::Ok{}, an::Done{},
       an::Done{}},
      {"unblackhole", rq::UnblackholeIdentity{kDest}, text(treq::UnblackholeIdentity{kDest16}), tres::Ok{},
       an::Done{}, an::Done{}},
      {"destination used", rq::DestinationUsed{kDest}, text(treq::UseDestination{kDest16}), tres::BoolResult{true},
       an::Flag{true}, an::Flag{false}},
      {"destination retain", rq::DestinationRetain{kDest}, text(treq::RetainDestination{kDest16}),
       tres::BoolResult{true}, an::Flag{true}, an::Flag{false}},
      {"identity retain", rq::IdentityRetain{kDest}, text(treq::RetainIdentity{kDest16}), tres::BoolResult{true},
       an::Flag{true}, an::Flag{false}},
      {"destination unretain", rq::DestinationUnretain{kDest}, text(treq::UnretainDestination{kDest16}),
       tres::BoolResult{false}, an::Flag{false}, an::Flag{false}},
      {"destination unretain, short", rq::DestinationUnretain{kShort}, "", tres::Ok{}, an::Flag{false},
       an::Flag{false}},
  };
}

// Each case gets a new bench for each pass, so neither queued commands nor elapsed time carry over
// from the answered pass to the silent one.
TEST(RpcServerDispatchTest, EachOperationAsksTheTransportAndShapesItsReplyOrTheNeutralAnswer) {
  for (const auto& c : operation_cases()) {
    for (bool answered : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << (answered ? "" : ", unanswered"));
      Bench bench;
      auto pending = bench.dispatch(c.request);
      auto command = bench.inbox_rx.try_recv();
      // With nothing to ask, the answer must be there before any time has moved.
      if (c.asked.empty()) {
        EXPECT_FALSE(command);
        ASSERT_TRUE(pending.ready());
        EXPECT_TRUE(pending.get() == c.answer);
        // No reply is involved, so an unanswered pass would only repeat this one.
        break;
      }
      ASSERT_TRUE(command);
      // `rpc` points into `command`, which therefore has to stay alive until the end of the pass.
      auto* rpc = std::get_if<transport::cmd::Rpc>(&*command);
      ASSERT_NE(rpc, nullptr);
      EXPECT_EQ(transport::debug_text(rpc->request), c.asked);
      if (answered) {
        ASSERT_TRUE(rpc->reply.send(c.reply));
        EXPECT_TRUE(bench.finish(pending) == c.answer);
        continue;
      }
      // 4999 ms and then 1 ms enclose the limit of 5 s from both sides. `command` still holds the
      // reply end meanwhile; destroying it would bring the neutral answer early and hide the
      // timeout.
      bench.timers.advance(4999ms);
      base::async_test::run_ready(bench.io);
      EXPECT_FALSE(pending.ready());  // even a discarded reply is waited for
      bench.timers.advance(1ms);
      EXPECT_TRUE(bench.finish(pending) == c.neutral);
    }
  }
}

// The only slot is taken, so the query hangs in its send and never reaches the wait for a reply.
// Advancing 5 s once must be enough, which it would not be if the send and the reply each had a
// limit of their own.
TEST(RpcServerDispatchTest, TheFiveSecondsCoverAWaitForInboxRoom) {
  Bench bench(1);
  ASSERT_TRUE(bench.inbox.try_send(transport::cmd::RequestPath{}));  // the inbox is full
  auto pending = bench.dispatch(rq::GetLinkCount{});
  bench.timers.advance(5s);
  EXPECT_TRUE(bench.finish(pending) == RpcDictAnswer(an::Integer{0}));
  // Takes out the filler first, so that the next receive shows whether anything was queued behind
  // it.
  ASSERT_TRUE(bench.inbox_rx.try_recv());
  EXPECT_FALSE(bench.inbox_rx.try_recv());  // the query was never queued
}

// The timers are never advanced here, so the answers cannot come from the five-second limit.
TEST(RpcServerDispatchTest, AClosedInboxOrADroppedReplyGivesTheNeutralAnswerAtOnce) {
  {
    Bench bench;
    // The assignment destroys the old receiver and so closes the channel that `inbox` sends to;
    // the new receiver belongs to an unrelated channel.
    bench.inbox_rx = base::channel<TransportCommand>(1).second;  // the actor is gone
    auto pending = bench.dispatch(rq::GetPathTable{});
    EXPECT_TRUE(bench.finish(pending) == RpcDictAnswer(an::PathRows{}));
  }
  Bench bench;
  auto pending = bench.dispatch(rq::GetLinkCount{});
  { auto dropped = bench.inbox_rx.try_recv(); }
  // The block above destroyed the command together with the reply end inside it, and that alone
  // has to wake the dispatcher.
  EXPECT_TRUE(bench.finish(pending) == RpcDictAnswer(an::Integer{0}));
}

// Two commands go out: one asks for the path, the other carries the reply channel on which its
// arrival is reported. The caller's timeout bounds the wait, with 5 s when it gives none.
TEST(RpcServerDispatchTest, RequestPathWaitsForThePathWithinItsClampedTimeout) {
  struct Case {
    const char* what;
    std::optional<double> timeout;
    base::MonoDuration wait;  // after which it answers false
  };
  // The wait is kept between 100 ms and 60 s. NaN compares false with everything, so it needs its
  // own row to show that it lands on the lower bound, and 1e30 seconds would not fit a 64-bit
  // duration if it were converted before being limited.
  const Case cases[] = {
      {"no timeout", std::nullopt, 5s},
      {"timeout 0", 0.0, 100ms},
      {"not a number", std::nan(""), 100ms},
      {"2 s", 2.0, 2s},
      {"beyond a minute", 1e30, 60s},
  };
  for (const auto& c : cases) {
    for (bool found : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << (found ? ", found" : ", not found"));
      Bench bench;
      auto pending = bench.dispatch(rq::RequestPath{kDest, c.timeout});
      // Both commands must already be queued although nothing has replied to the first.
      auto first = bench.inbox_rx.try_recv();
      auto second = bench.inbox_rx.try_recv();
      ASSERT_TRUE(first && second);
      auto* request = std::get_if<transport::cmd::RequestPath>(&*first);
      auto* waiter = std::get_if<transport::cmd::AwaitPath>(&*second);
      ASSERT_TRUE(request && waiter);
      EXPECT_EQ(request->destination_hash, kDest16);
      EXPECT_EQ(waiter->destination_hash, kDest16);
      if (found) {
        // A path found 1 ms before the end still counts: for a timeout of 2 s the reply arrives at
        // 1999 ms.
        bench.timers.advance(c.wait - 1ms);
        ASSERT_TRUE(waiter->reply.send(true));
        EXPECT_TRUE(bench.finish(pending) == RpcDictAnswer(an::Flag{true}));
        continue;
      }
      // `second` keeps the reply end open, so the false answer comes from the timeout and not from
      // a dropped reply.
      bench.timers.advance(c.wait - 1ms);
      base::async_test::run_ready(bench.io);
      EXPECT_FALSE(pending.ready());
      bench.timers.advance(1ms);
      EXPECT_TRUE(bench.finish(pending) == RpcDictAnswer(an::Flag{false}));
    }
  }
  // A short hash is answered false at once, and neither of the two commands is sent.
  Bench bench;
  auto short_hash = bench.dispatch(rq::RequestPath{kShort, 1.0});
  EXPECT_TRUE(short_hash.ready() && short_hash.get() == RpcDictAnswer(an::Flag{false}));
  EXPECT_FALSE(bench.inbox_rx.try_recv());
}

TEST(RpcServerDispatchTest, LifetimeFromAnEndTime) {
  struct Case {
    std::optional<double> until;
    double now;
    std::optional<double> ttl;
  };
  // 160 - 100 gives 60, while 50 - 100 is negative and is raised to 0.001, as are a difference of
  // zero and NaN. In the last row -3 is taken as 0, so the result is 5 and not 8.
  const Case cases[] = {
      {std::nullopt, 100.0, std::nullopt},
      {160.0, 100.0, 60.0},
      {50.0, 100.0, 0.001},
      {100.0, 100.0, 0.001},
      {std::nan(""), 100.0, 0.001},
      {5.0, -3.0, 5.0},  // a clock before the epoch counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(ttl_from_until(c.until, c.now), c.ttl);
}

// The same operations against a running transport actor.
TEST(RpcServerDispatchTest, ARealTransportActorAnswersEveryOperation) {
  asio::io_context io;
  auto clock = std::make_shared<base::ManualClock>(1'700'000'000.0);
  base::ManualTimers timers{clock};
  transport::TransportOptions options;
  options.clock = clock;
  options.timers = timers;
  auto running = transport::start_transport(io.get_executor(), std::move(options));
  // Time stands still during each call, so a reply has to come from the actor itself and not from
  // the dispatcher's timeout.
  auto ask = [&](RpcDictRequest request) {
    return base::async_test::run_to_end(io, dispatch_dict_request(std::move(request), running.client.inbox(),
                                                                  {clock, &timers}));
  };
  // The end lies 60 s after the clock's start, so the entry is still in force for the queries that
  // follow.
  EXPECT_TRUE(ask(rq::BlackholeIdentity{kDest, 1'700'000'060.0, "malformed"}) == RpcDictAnswer(an::Done{}));
  EXPECT_TRUE(ask(rq::GetIsBlackholed{kDest}) == RpcDictAnswer(an::Flag{true}));
  auto listed = ask(rq::GetBlackholedIdentities{});
  const auto* blackholes = std::get_if<an::Blackholes>(&listed);
  ASSERT_NE(blackholes, nullptr);
  ASSERT_EQ(blackholes->rows.size(), 1u);
  EXPECT_EQ(blackholes->rows[0].identity, ByteVec(kDest16.begin(), kDest16.end()));
  EXPECT_EQ(blackholes->rows[0].reason, "malformed");
  ASSERT_TRUE(blackholes->rows[0].until);
  // The end time was turned into a lifetime on the way in and added up again on the way out, so it
  // is compared with a tolerance.
  EXPECT_NEAR(*blackholes->rows[0].until, 1'700'000'060.0, 1e-3);
  EXPECT_TRUE(ask(rq::UnblackholeIdentity{kDest}) == RpcDictAnswer(an::Done{}));
  EXPECT_TRUE(ask(rq::GetIsBlackholed{kDest}) == RpcDictAnswer(an::Flag{false}));

  // Every other operation gets an answer of its own shape from an empty transport.
  for (const auto& c : operation_cases()) {
    SCOPED_TRACE(c.what);
    if (std::holds_alternative<rq::BlackholeIdentity>(c.request)) continue;  // done above
    if (std::holds_alternative<rq::RequestPath>(c.request)) continue;
    // The plain interface stats case is still asked, as its expected answer is not an Error.
    if (std::holds_alternative<an::Error>(c.answer)) continue;  // a reply no real actor gives
    auto answer = ask(c.request);
    // Only the kind of answer is compared, since the scripted values do not exist in an empty
    // transport. For interface stats this also rules out the neutral answer, which is an Error.
    EXPECT_EQ(answer.index(), c.answer.index());
  }
  // Started by hand instead of through `ask`, because this answer needs time to pass: no path ever
  // turns up, and 0.5 s has to run out.
  auto path = base::async_test::start(
      io, dispatch_dict_request(rq::RequestPath{kDest, 0.5}, running.client.inbox(), {clock, &timers}));
  // Lets the dispatcher begin its wait before time moves; a wait begun after the advance would
  // count its 500 ms from the later time.
  base::async_test::run_ready(io);
  timers.advance(500ms);
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return path.ready(); }));
  EXPECT_TRUE(path.get() == RpcDictAnswer(an::Flag{false}));

  // Ends the actor and sees its task finish while the io_context it runs on still exists.
  ASSERT_TRUE(running.client.try_shutdown());
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return running.task.is_finished(); }));
}

}  // namespace
}  // namespace rns::runtime::rpc_server_dispatch_test
