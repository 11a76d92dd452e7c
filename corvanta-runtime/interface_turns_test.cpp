/*
 * Checks the order in which queued work starts and ends, using coroutines that log a line, wait at
 * a gate and log another. A test queues work, lets the io_context run until nothing is ready, then
 * opens gates one by one and compares the lines logged since the last look. The last test instead
 * destroys the io_context with work still held and checks that nothing keeps the owner alive.
 */
#include "corvanta-runtime/interface_turns.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async_testing.hpp"
#include "base/sync/notify.hpp"

namespace corvanta::runtime {
namespace {

// Work that logs its start, waits for its gate and logs its end.
struct Log {
  std::vector<std::string> lines;
  // A map keeps its elements in place, so a gate being waited on stays valid while others are
  // added.
  std::map<std::string, base::Notify> gates;
};

asio::awaitable<void> gated(std::shared_ptr<Log> log, std::string id, bool fail = false) {
  log->lines.push_back(id + " starts");
  co_await log->gates[id].notified();
  log->lines.push_back(id + " ends");
  if (fail) throw std::runtime_error("failed");
}

class InterfaceTurnsTest : public ::testing::Test {
 protected:
  void settle() { base::async_test::run_ready(io_); }
  // Settles as well, so that whatever the opened gate lets start has logged its line before the
  // next check.
  void open(const std::string& id) {
    log_->gates[id].notify_one();
    settle();
  }
  // Empties the log, so each comparison sees only what happened since the previous one.
  std::vector<std::string> take() { return std::exchange(log_->lines, {}); }

  asio::io_context io_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  InterfaceTurns turns_;
};

TEST_F(InterfaceTurnsTest, WorkOnOneNameTakesTurnsInOrderWhileOtherNamesRunAlongside) {
  for (const char* id : {"a", "b", "c", "d"}) log_->gates[id];
  turns_.run(io_.get_executor(), {"Radio"}, gated(log_, "a"), "a");
  // The repeated name must count as one turn, or "b" could end up waiting for itself.
  turns_.run(io_.get_executor(), {"Radio", "Radio"}, gated(log_, "b"), "b");
  turns_.run(io_.get_executor(), {"Other"}, gated(log_, "c"), "c");
  turns_.run(io_.get_executor(), {}, gated(log_, "d"), "d");
  settle();
  EXPECT_EQ(take(), (std::vector<std::string>{"a starts", "c starts", "d starts"}));
  // "c" and "d" finish while "a" still holds Radio, which shows that they share no line with it.
  open("c");
  open("d");
  EXPECT_EQ(take(), (std::vector<std::string>{"c ends", "d ends"}));
  open("a");
  EXPECT_EQ(take(), (std::vector<std::string>{"a ends", "b starts"}));
  open("b");
  EXPECT_EQ(turns_.pending(), 0u);
}

TEST_F(InterfaceTurnsTest, ARenameWaitsForBothNamesAndHoldsBothUntilItEnds) {
  for (const char* id : {"old", "new", "rename", "after"}) log_->gates[id];
  turns_.run(io_.get_executor(), {"Old"}, gated(log_, "old"), "old");
  turns_.run(io_.get_executor(), {"New"}, gated(log_, "new"), "new");
  turns_.run(io_.get_executor(), {"Old", "New"}, gated(log_, "rename"), "rename");
  // New is then queued as new, rename, after: "after" must stay behind the rename even once "new"
  // has ended, although the rename may still be waiting for Old.
  turns_.run(io_.get_executor(), {"New"}, gated(log_, "after"), "after");
  settle();
  EXPECT_EQ(take(), (std::vector<std::string>{"old starts", "new starts"}));
  open("old");
  EXPECT_EQ(take(), (std::vector<std::string>{"old ends"})) << "the rename still waits for New";
  open("new");
  EXPECT_EQ(take(), (std::vector<std::string>{"new ends", "rename starts"}));
  open("rename");
  EXPECT_EQ(take(), (std::vector<std::string>{"rename ends", "after starts"}));
  open("after");
  EXPECT_EQ(turns_.pending(), 0u);
}

// The exception is thrown after "a ends" is logged, so "b starts" can follow only if a throwing
// piece gives up its turn like any other.
TEST_F(InterfaceTurnsTest, FailedWorkEndsItsTurn) {
  log_->gates["a"];
  log_->gates["b"];
  turns_.run(io_.get_executor(), {"Radio"}, gated(log_, "a", true), "a");
  turns_.run(io_.get_executor(), {"Radio"}, gated(log_, "b"), "b");
  settle();
  open("a");
  EXPECT_EQ(take(), (std::vector<std::string>{"a starts", "a ends", "b starts"}));
  open("b");
  EXPECT_EQ(turns_.pending(), 0u);
}

TEST(InterfaceTurnsEnd, WorkLeftWhenTheExecutorGoesIsDroppedWithIt) {
  // Work that owns what queued it (as interface work owns the runtime state) must not keep it alive.
  struct Owner {
    InterfaceTurns turns;
  };
  std::weak_ptr<Owner> weak;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>();
    weak = owner;
    auto log = std::make_shared<Log>();
    log->gates["a"];
    // Captures nothing: the owner and the log are parameters, so they live in the coroutine frame,
    // which outlasts this lambda.
    auto holding = [](std::shared_ptr<Owner> keep, std::shared_ptr<Log> log) -> asio::awaitable<void> {
      co_await gated(std::move(log), "a");
      (void)keep;
    };
    owner->turns.run(io.get_executor(), {"Radio"}, holding(owner, log), "a");
    owner->turns.run(io.get_executor(), {"Radio"}, holding(owner, log), "b");
    base::async_test::run_ready(io);
    EXPECT_EQ(log->lines, (std::vector<std::string>{"a starts"}));
  }
  // "b" waits inside the owner's own turns while holding the owner, a cycle that would never free
  // itself. Destroying `io` destroys the suspended "a", whose turn ends as not ended; that drops
  // "b" and releases the last reference.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace corvanta::runtime
