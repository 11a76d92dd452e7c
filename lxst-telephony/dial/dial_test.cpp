/*
 * Tests an outgoing call in two halves: finding the callee, and acting on what was found. In the
 * first, the resolver coroutine runs against a transport inbox that the test empties and answers
 * itself, with timers that move only when told to, and its command sequence and single DialResult
 * are checked. In the second, a hand-made DialResult or a Call command goes into a service bench,
 * and the events, the queued transport commands and the state left behind are checked. No test
 * waits in real time for a timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/sync/task.hpp"
#include "lxst-telephony/dial/outgoing.hpp"
#include "lxst-telephony/dial/resolver.hpp"
#include "lxst-telephony/service/service_testing.hpp"

namespace lxst::telephony {
namespace {

using namespace std::chrono_literals;
using testing::ServiceBench;
using testing::only;
namespace cmd = rns::transport::cmd;
namespace request = rns::transport::request;
namespace response = rns::transport::response;

const Hash16 kCallee{0xCE};
// The resolver is given the identity hash, but announces and paths are looked up by this derived
// destination hash. It has to stay below kCallee, because constants in one file are initialised in
// order.
const Hash16 kCalleeDestination = telephony_destination_hash(kCallee);
const std::array<uint8_t, 64> kCalleeKey = [] {
  std::array<uint8_t, 64> key{};
  key.fill(0x5A);
  return key;
}();

// A resolver against a transport the test plays: it answers each query from `answers`.
struct ResolverRun {
  struct Answers {
    std::vector<rns::transport::AnnounceRpcEntry> recent;
    std::optional<bool> path = true;  // nothing: the path reply never comes
    std::vector<rns::transport::PathTableRpcEntry> path_table;
  };

  // The members, declared further down, are all built before this body runs. When the constructor
  // returns, the resolver has either finished or is waiting for an announce, a timer or a withheld
  // path reply.
  explicit ResolverRun(Answers a) : answers(std::move(a)) {
    // The 15 s is the wait for an announce, which one case below uses up as 10 s and then 5 s.
    ResolverInput input{15s, transport.first, results.first, kCallee, 0x50};
    base::spawn(io.get_executor(), run_call_resolver(std::move(input), timers), "resolver");
    serve();
  }
  void poll() {
    // An io_context that runs out of work is stopped, and poll() then does nothing until
    // restart(). The loop goes on until a pass runs no handler, so work started by one handler is
    // run too.
    io.restart();
    while (io.poll() > 0) io.restart();
  }
  // Answers what the resolver asked until it waits for something else.
  void serve() {
    for (;;) {
      poll();
      // An empty inbox after poll() means the resolver can go no further without an announce, a
      // timer or a withheld reply, or that it has finished.
      auto command = transport.second.try_recv();
      if (!command) return;
      const std::string name(rns::transport::command_name(*command));
      // Queries are listed by the request they carry rather than by the command name, so a new
      // request kind needs its own branch here to appear in names.
      if (auto* rpc = std::get_if<cmd::Rpc>(&*command)) {
        if (std::holds_alternative<request::GetRecentAnnounces>(rpc->request)) {
          names.push_back("GetRecentAnnounces");
          (void)rpc->reply.send(response::Announces{answers.recent});
        } else if (const auto* drop = std::get_if<request::DropPath>(&rpc->request)) {
          // A drop aimed at some other hash gets a different name, so comparing the command list
          // also checks the destination.
          names.push_back(drop->dest == kCalleeDestination ? "DropPath" : "DropPath of another");
          (void)rpc->reply.send(response::Ok{});
        } else if (std::holds_alternative<request::GetPathTable>(rpc->request)) {
          names.push_back("GetPathTable");
          (void)rpc->reply.send(response::PathTable{answers.path_table});
        }
        // Skips the generic name below, so a query is not listed twice.
        continue;
      }
      names.push_back(name);
      // The channel is copied out because the command is gone after this pass, and announce()
      // needs it later.
      if (auto* handler = std::get_if<cmd::RegisterAnnounceHandler>(&*command)) announces.emplace(handler->channel);
      if (auto* await = std::get_if<cmd::AwaitPath>(&*command)) {
        // With no answer set, the reply sender is moved into path_reply instead of being destroyed
        // with the command, so the query stays pending.
        if (answers.path) (void)await->reply.send(*answers.path);
        else path_reply.emplace(std::move(await->reply));
      }
    }
  }
  // The resolver must have registered its handler first, as announces is empty until then. Serving
  // afterwards lets it act on the announce and answers what it asks next.
  void announce(const Hash16& destination, uint8_t hops) {
    rns::transport::ReceivedAnnounce received;
    received.destination_hash = destination;
    received.public_key = kCalleeKey;
    received.hops = hops;
    ASSERT_TRUE(announces->try_send(received));
    serve();
  }
  // Takes the result out of the channel, so a second call finds nothing unless another was sent.
  std::optional<DialResult> result() {
    poll();
    auto taken = results.second.try_recv();
    if (!taken) return std::nullopt;
    return std::move(*taken);
  }

  Answers answers;
  asio::io_context io;
  base::ManualTimers timers;
  std::pair<base::Sender<rns::transport::TransportCommand>, base::Receiver<rns::transport::TransportCommand>> transport =
      base::channel<rns::transport::TransportCommand>(64);
  std::pair<base::Sender<DialResult>, base::Receiver<DialResult>> results = base::channel<DialResult>(4);
  std::optional<base::Sender<rns::transport::ReceivedAnnounce>> announces;
  std::optional<base::OneshotSender<bool>> path_reply;
  std::vector<std::string> names;
};

rns::transport::AnnounceRpcEntry recent(const Hash16& destination, bool with_key, uint8_t hops) {
  rns::transport::AnnounceRpcEntry row;
  row.dest_hash = destination;
  if (with_key) row.public_key = kCalleeKey;
  row.hops = hops;
  return row;
}

// The whole command list is compared, in order, so a skipped, extra or swapped step fails even
// when the outcome is right. In every case the announce handler is deregistered, on the timeout as
// well, and before any path is awaited.
TEST(CallResolverTest, FindsTheCalleeOrSaysWhyNot) {
  struct Case {
    std::string name;
    ResolverRun::Answers answers;
    std::function<void(ResolverRun&)> during;
    std::vector<std::string> commands;
    std::string error;  // empty: found
    uint8_t hops = 0;
  };
  const std::string kRecent = "GetRecentAnnounces";
  const std::string kDrop = "DropPath";
  // The hop counts tell the sources apart. In the first case the announce says 1 and the path
  // table 3, and 3 is reported; in the second the table is empty, so the 2 of the live announce
  // stands. The old path is dropped only where no recent announce with a key was found.
  const std::vector<Case> cases = {
      {"a recent announce with a key; the path table's hops win",
       {{recent(kCalleeDestination, true, 1)}, true, {rns::transport::PathTableRpcEntry{.hash = kCalleeDestination, .hops = 3}}},
       nullptr,
       {"RegisterAnnounceHandler", kRecent, "RequestPath", "DeregisterAnnounceHandler", "AwaitPath", "GetPathTable"},
       "",
       3},
      {"a recent announce without a key falls back to the wait",
       {{recent(kCalleeDestination, false, 1)}, true, {}},
       [](ResolverRun& r) { r.announce(kCalleeDestination, 2); },
       {"RegisterAnnounceHandler", kRecent, kDrop, "RequestPath", "DeregisterAnnounceHandler", "AwaitPath",
        "GetPathTable"},
       "",
       2},
      {"other telephony announces do not extend the wait",
       {{}, true, {}},
       [](ResolverRun& r) {
         // The other destination's announce arrives at 10 s. If it restarted the wait, the next 5
         // s would not be enough and no result would be there; counted from the start, 10 + 5
         // reaches the 15 s limit.
         r.timers.advance(10s);
         r.announce(Hash16{0x01}, 1);
         r.timers.advance(5s);
         // Moving the timer only makes the resolver ready to run; serving runs it and records the
         // deregistration that follows the timeout.
         r.serve();
       },
       {"RegisterAnnounceHandler", kRecent, kDrop, "RequestPath", "DeregisterAnnounceHandler"},
       "remote LXST telephony announce was not discovered before timeout"},
      {"a false path answer fails at once",
       {{recent(kCalleeDestination, true, 1)}, false, {}},
       nullptr,
       {"RegisterAnnounceHandler", kRecent, "RequestPath", "DeregisterAnnounceHandler", "AwaitPath"},
       "remote LXST telephony Reticulum path was not discovered before timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the run already serves everything up to the first wait, so during only has to
    // supply what the resolver is waiting for.
    ResolverRun run(c.answers);
    if (c.during) c.during(run);
    auto result = run.result();
    // ASSERT leaves the test here, since the lines below dereference the result.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->destination, kCallee);
    EXPECT_EQ(result->profile, 0x50u);
    EXPECT_EQ(run.names, c.commands);
    if (c.error.empty()) {
      ASSERT_TRUE(result->outcome) << result->outcome.error().message();
      EXPECT_EQ(result->outcome->hops, c.hops);
      EXPECT_EQ(result->outcome->public_key, kCalleeKey);
      EXPECT_EQ(result->outcome->destination_hash, kCalleeDestination);
    } else {
      ASSERT_FALSE(result->outcome);
      EXPECT_EQ(result->outcome.error().message(), c.error);
    }
  }
}

// Uses its own channels because ResolverRun keeps the transport's receiver alive. The receiver is
// dropped before the resolver starts, so its first command already fails, and the failure still
// arrives as an ordinary DialResult.
TEST(CallResolverTest, ClosedInboxIsReportedFromTheFirstCommand) {
  asio::io_context io;
  base::ManualTimers timers;
  auto [transport_tx, transport_rx] = base::channel<rns::transport::TransportCommand>(4);
  { auto dropped = std::move(transport_rx); }
  auto [results_tx, results_rx] = base::channel<DialResult>(1);
  base::spawn(io.get_executor(), run_call_resolver(ResolverInput{15s, transport_tx, results_tx, kCallee, 0x50}, timers));
  io.run();
  auto result = results_rx.try_recv();
  ASSERT_TRUE(result && !result->outcome);
  EXPECT_EQ(result->outcome.error().message(), "Reticulum transport queue is closed");
}

// Matches a pending dial of kCallee with profile 0x50, as the cases below set it up; only the hop
// count varies.
DialResult found(uint8_t hops) { return DialResult{DialPeer{kCalleeKey, kCallee, kCalleeDestination, hops}, kCallee, 0x50}; }

// Each case gets a fresh bench, so the calls, links and queue contents of one do not reach the
// next.
TEST(OutgoingCallTest, DialsWhenTheLineIsFreeAndRequestsTheLink) {
  struct Case {
    std::string name;
    std::function<void(ServiceBench&)> run;
  };
  const std::vector<Case> cases = {
      {"a found callee at hop count 0 gets a request built for one hop",
       [](ServiceBench& b) {
         // Set by hand in place of a Call command. Without a pending dial the result would be
         // dropped, as a later case shows.
         b.service().pending_dial = PendingDial{0x50, kCallee};
         b.run(handle_dial_result(b.service(), found(0)));
         const auto events = b.events();
         const auto requested = only<event::DialLinkRequested>(events);
         ASSERT_EQ(requested.size(), 1u);
         const Hash16 id = requested[0].link_id;
         EXPECT_EQ(b.service().pending_outgoing.at(id).link.hops, std::optional<uint8_t>(1));
         const auto state = only<event::CallStateChanged>(events).back().snapshot;
         EXPECT_EQ(state.status, 2);
         EXPECT_EQ(state.outgoing, 1);
         EXPECT_EQ(state.link_id, id);
         const auto sent = b.sent();
         std::vector<std::string> names;
         for (const auto& c : sent) names.emplace_back(rns::transport::command_name(c));
         // The order matters here: the path is requested and the link's destination registered
         // before the link request itself goes out.
         EXPECT_EQ(names, (std::vector<std::string>{"RequestPath", "RegisterDestination", "Outbound"}));
         EXPECT_EQ(testing::outbound_to(sent, kCalleeDestination).size(), 1u);
         EXPECT_TRUE(b.service().deadline) << "the 70 s wait is armed";
       }},
      {"line is busy with the busy flag, a call or a dial",
       [](ServiceBench& b) {
         // Three causes of a busy line are set up in turn, and the first two are undone before the
         // next, so each refusal has a single cause. No DialStarted may appear, as each call is
         // refused before a dial begins.
         b.service().engine.busy = true;
         b.command(command::Call{15s, kCallee, 0x50});
         b.service().engine.busy = false;
         start_outgoing_call(b.service().engine, Hash16{1}, Hash16{2}, 0x50);
         b.command(command::Call{15s, kCallee, 0x50});
         b.service().engine.call.reset();
         b.service().pending_dial = PendingDial{0x50, Hash16{3}};
         b.command(command::Call{15s, kCallee, 0x50});
         const auto events = b.events();
         EXPECT_EQ(testing::error_texts(events), std::vector<std::string>(3, "line is busy"));
         EXPECT_TRUE(only<event::DialStarted>(events).empty());
       }},
      {"a callee found after an incoming call became active is busy",
       [](ServiceBench& b) {
         b.service().pending_dial = PendingDial{0x50, kCallee};
         // The line was free when the dial began and is taken while the callee is being looked up,
         // so the result handler has to check it again. The dial fails and nothing is sent to the
         // callee.
         b.ringing_call(b.incoming_link());
         b.run(handle_dial_result(b.service(), found(1)));
         const auto failed = only<event::DialFailed>(b.events());
         ASSERT_EQ(failed.size(), 1u);
         EXPECT_EQ(failed[0].reason, "line is busy");
         EXPECT_TRUE(testing::outbound_to(b.sent(), kCalleeDestination).empty());
       }},
      {"call, hang-up, call again takes the first resolver's result",
       [](ServiceBench& b) {
         b.command(command::Call{15s, kCallee, 0x50});
         b.command(command::Hangup{});
         b.command(command::Call{15s, kCallee, 0x50});
         // A DialResult names only the callee and the profile, not which Call it belongs to. The
         // second dial has the same two values, so a result from the first lookup satisfies it,
         // and one link request follows from two started dials.
         b.run(handle_dial_result(b.service(), found(1)));
         const auto events = b.events();
         EXPECT_EQ(only<event::DialStarted>(events).size(), 2u);
         EXPECT_EQ(only<event::DialFailed>(events).at(0).reason, "cancelled");
         EXPECT_EQ(only<event::DialLinkRequested>(events).size(), 1u);
       }},
      {"the result of a cancelled dial is dropped",
       [](ServiceBench& b) {
         // No pending dial is set, so the result is for nobody: no call, and not even a failure
         // event.
         b.run(handle_dial_result(b.service(), found(1)));
         EXPECT_TRUE(b.events().empty());
       }},
      {"a request that cannot be queued gives the line back",
       [](ServiceBench& b) {
         b.service().pending_dial = PendingDial{0x50, kCallee};
         // One slot of four left: the path request takes it, the registration finds none.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.transport().try_send(rns::transport::cmd::Tick{}));
         b.run(handle_dial_result(b.service(), found(1)));
         const auto events = b.events();
         const auto failed = only<event::DialFailed>(events);
         ASSERT_EQ(failed.size(), 1u);
         EXPECT_EQ(failed[0].reason, "Reticulum transport queue is full");
         // Everything the attempt had set up must be taken back: the status returns to -1 and the
         // call, its link, the deadline and the pending link are gone. A call left in the engine
         // would keep the line busy.
         EXPECT_EQ(only<event::CallStateChanged>(events).back().snapshot.status, -1);
         EXPECT_FALSE(b.service().engine.call);
         EXPECT_TRUE(b.service().engine.call_links.empty());
         EXPECT_FALSE(b.service().deadline);
         EXPECT_TRUE(b.service().pending_outgoing.empty());
       }},
      {"a closed inbox fails the dial",
       [](ServiceBench& b) {
         b.service().pending_dial = PendingDial{0x50, kCallee};
         b.close_transport();
         b.run(handle_dial_result(b.service(), found(1)));
         const auto failed = only<event::DialFailed>(b.events());
         ASSERT_EQ(failed.size(), 1u);
         // A closed inbox and a full one are reported with different texts, though both end the
         // dial and leave no call.
         EXPECT_EQ(failed[0].reason, "Reticulum transport queue is closed");
         EXPECT_FALSE(b.service().engine.call);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The small queue is chosen by the start of the case's name. Renaming that case would give it
    // 256 slots, and its three filler commands would no longer leave the registration without
    // room.
    ServiceBench bench({}, std::nullopt, c.name.starts_with("a request that") ? 4 : 256);
    c.run(bench);
  }
}

}  // namespace
}  // namespace lxst::telephony
