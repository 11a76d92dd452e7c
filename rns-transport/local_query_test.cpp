/*
 * Drives query_local_transport on an io_context with manually advanced timers, while each test
 * plays the transport actor by holding the receiving end of the inbox. A query is started and run
 * until it waits; then the clock is moved and a reply is sent, dropped or withheld. The clock
 * given to the query comes from the same timers, so the durations in the expected log texts are
 * exact.
 */
#include "rns-transport/local_query.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <optional>
#include <string>

#include "base/async_testing.hpp"
#include "base/sync/channel.hpp"
#include "base/log.hpp"

namespace rns::transport {
namespace local_query_test {

using namespace std::chrono_literals;
using transport::TransportCommand;

// The inbox has room here, so send_ms stays 0 and total_ms is the delay before the reply or the
// limit.
TEST(LocalQueryTest, AnswersComeBackAndSlowOrMissingOnesAreLogged) {
  struct Case {
    const char* what;
    base::MonoDuration answer_after;
    bool answer;  // false: the transport drops the reply unanswered
    bool expect_response;
    std::string log;  // empty: nothing logged
  };
  // 1 s is the longest delay that passes unlogged. A dropped reply gives timed_out=true with
  // total_ms=0, because the flag only says that no reply came.
  const Case cases[] = {
      {"at once", 0s, true, true, ""},
      {"after exactly 1 s", 1s, true, true, ""},
      {"after 1.5 s", 1500ms, true, true,
       "transport query slow or failed query=\"RpcRequest GetLinkCount\" send_ms=0 total_ms=1500 timed_out=false"},
      {"reply dropped", 0s, false, false,
       "transport query slow or failed query=\"RpcRequest GetLinkCount\" send_ms=0 total_ms=0 timed_out=true"},
      {"never", 6s, true, false,
       "transport query slow or failed query=\"RpcRequest GetLinkCount\" send_ms=0 total_ms=5000 timed_out=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::log::Capture logs;
    asio::io_context io;
    base::ManualTimers timers;
    auto [inbox, inbox_rx] = base::channel<TransportCommand>(4);
    auto pending = base::async_test::start(
        io, query_local_transport(inbox, transport::request::GetLinkCount{}, timers.clock(), timers));
    // Lets the query queue its command and start waiting for the reply before the clock moves.
    base::async_test::run_ready(io);
    auto command = inbox_rx.try_recv();
    ASSERT_TRUE(command);
    auto* rpc = std::get_if<transport::cmd::Rpc>(&*command);
    ASSERT_NE(rpc, nullptr);
    EXPECT_TRUE(std::holds_alternative<transport::request::GetLinkCount>(rpc->request));
    // In the "never" case the limit alone must end the query; the reply sender stays alive inside
    // `command`, so this is not a dropped reply.
    if (c.answer_after > 5s) {
      timers.advance(5s);
    } else {
      timers.advance(c.answer_after);
      if (c.answer) {
        (void)rpc->reply.send(transport::response::Error{"answer"});
      } else {
        auto unanswered = std::move(rpc->reply);  // dropped here
      }
    }
    ASSERT_TRUE(base::async_test::run_until(io, [&] { return pending.ready(); }));
    auto response = pending.get();
    EXPECT_EQ(response.has_value(), c.expect_response);
    auto records = logs.records();
    if (c.log.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, c.log);
      EXPECT_EQ(records[0].level, base::log::Level::warn);
    }
  }
}

TEST(LocalQueryTest, AnEndedTransportGivesNoAnswer) {
  base::log::Capture logs;
  asio::io_context io;
  base::ManualTimers timers;
  // Only the sender is kept; the receiver goes with the temporary pair, so the query's first
  // try_send finds the channel closed.
  auto inbox = base::channel<TransportCommand>(4).first;
  auto response = base::async_test::run_to_end(
      io, query_local_transport(inbox, transport::request::GetLinkCount{}, timers.clock(), timers));
  EXPECT_FALSE(response);
  EXPECT_EQ(logs.count("transport query channel closed"), 1u);
}

// A one-slot inbox already holding a Tick makes try_send fail and forces the query into its timed
// send.
TEST(LocalQueryTest, TheWaitForRoomCountsAgainstTheLimit) {
  struct Case {
    const char* what;
    base::MonoDuration room_after;  // when the actor takes the command already queued
    base::MonoDuration answer_after;  // after the query is taken
    bool expect_response;
  };
  // With 2 s spent on the send, 3 s remain: an answer 2.9 s later is in time, one 3.1 s later is
  // not.
  const Case cases[] = {
      {"room after 2 s, answer 2.9 s later", 2s, 2900ms, true},
      {"room after 2 s, answer 3.1 s later", 2s, 3100ms, false},
      {"no room within 5 s", 6s, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::log::Capture logs;
    asio::io_context io;
    base::ManualTimers timers;
    auto [inbox, inbox_rx] = base::channel<TransportCommand>(1);
    ASSERT_TRUE(inbox.try_send(transport::cmd::Tick{}));
    auto pending = base::async_test::start(
        io, query_local_transport(inbox, transport::request::GetLinkCount{}, timers.clock(), timers));
    base::async_test::run_ready(io);
    if (c.room_after > 5s) {
      timers.advance(5s);
      ASSERT_TRUE(base::async_test::run_until(io, [&] { return pending.ready(); }));
      EXPECT_FALSE(pending.get());
      (void)inbox_rx.try_recv();
      // The call above took the Tick; nothing may follow it, since the send was cancelled when the
      // limit won.
      EXPECT_FALSE(inbox_rx.try_recv()) << "a query given up on is not queued";
      EXPECT_EQ(logs.count("transport query slow or failed"), 1u);
      continue;
    }
    timers.advance(c.room_after);
    ASSERT_TRUE(inbox_rx.try_recv());  // the actor takes the earlier command
    // The freed slot lets the waiting send finish, but the query has to run before its command can
    // be taken below.
    base::async_test::run_ready(io);
    auto command = inbox_rx.try_recv();
    ASSERT_TRUE(command);
    auto* rpc = std::get_if<transport::cmd::Rpc>(&*command);
    ASSERT_NE(rpc, nullptr);
    timers.advance(c.answer_after);
    base::async_test::run_ready(io);  // a deadline passed on the way has its say first
    (void)rpc->reply.send(transport::response::IntResult{7});
    ASSERT_TRUE(base::async_test::run_until(io, [&] { return pending.ready(); }));
    // In the first case the answer comes after 4.9 s in total: past the 1 s logging threshold, yet
    // still returned.
    EXPECT_EQ(pending.get().has_value(), c.expect_response);
  }
}

}  // namespace local_query_test
}  // namespace rns::transport
