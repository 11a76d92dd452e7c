/*
 * Runs the resolver against a scripted transport coroutine on the fixture's executor. A test sets
 * what the manager knows, what the path table and announces hold and whether a path wait is
 * answered, then drives the resolution to its end and checks the result, often with the number of
 * questions asked. The script is read afresh at each question, so a change between two resolutions
 * changes the answers.
 */
#include "corvanta-runtime/lxmf/resolve.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::lxmf_resolve_test {
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;

// A transport that answers the three questions of a resolution as the test scripts them and
// counts what it was asked.
class ResolveTest : public ::testing::Test {
 public:
  void SetUp() override {
    fx_.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
    base::spawn(fx_.context().get_executor(), transport(), "fake transport");
  }
  void TearDown() override {
    // Giving up the sender closes the inbox and ends the loop in transport(); run_ready then lets
    // that coroutine finish while the members it uses still exist.
    inbox_tx_.reset();
    fx_.run_ready();
  }

  asio::awaitable<void> transport() {
    while (auto command = co_await inbox_rx_.recv()) {
      if (auto* rpc = std::get_if<rt::cmd::Rpc>(&*command)) {
        if (std::holds_alternative<rt::request::GetPathTable>(rpc->request)) {
          ++path_queries_;
          (void)rpc->reply.send(rt::response::PathTable{path_table_});
        } else if (std::holds_alternative<rt::request::GetRecentAnnounces>(rpc->request)) {
          ++announce_queries_;
          (void)rpc->reply.send(rt::response::Announces{announces_});
        }
      } else if (auto* wait = std::get_if<rt::cmd::AwaitPath>(&*command)) {
        ++path_waits_;
        if (path_answer_after_) {
          // Spawned on its own, so the loop can take further commands while the delay runs.
          base::spawn(fx_.context().get_executor(), answer_path(std::move(wait->reply), *path_answer_after_),
                      "path answer");
        } else {
          // The sender is kept alive because dropping it would close the reply channel and could
          // end the wait before its 5 s are over.
          pending_waits_.push_back(std::move(wait->reply));  // never answered
        }
      }
    }
  }

  asio::awaitable<void> answer_path(base::OneshotSender<bool> reply, base::MonoDuration after) {
    co_await fx_.timers().sleep_for(after);
    // Added before the reply goes out, because the resolver reads the table again once the wait
    // succeeds.
    path_table_.push_back(live_path());
    (void)reply.send(true);
  }

  // With `expires_in` at 0 the expiry equals the current time, the edge at which a path no longer
  // counts as live.
  rt::PathTableRpcEntry live_path(double expires_in = 600.0) {
    const double now = fx_.state().clock->now_timestamp();
    return rt::PathTableRpcEntry{.hash = peer_hash_, .timestamp = now - 5, .hops = 2, .expires = now + expires_in,
                                 .interface = "tcp"};
  }
  void know_key() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    remember_identity(*fx_.state().lxmf.value, peer_hex_, peer_.public_key(), std::nullopt);
  }
  bool key_known() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return is_identity_known(*fx_.state().lxmf.value, peer_hex_);
  }
  void announce_key() {
    announces_.push_back(rt::AnnounceRpcEntry{.dest_hash = peer_hash_, .public_key = peer_.public_key()});
  }
  // An empty `dest` selects the peer, so an empty destination cannot be tested through this
  // helper. The 30 s limit lies well above the resolver's 5 s wait.
  bool resolve(std::string dest = {}) {
    return fx_.drive(resolve_destination_before_send(fx_.state_ptr(), *inbox_tx_, dest.empty() ? peer_hex_ : dest),
                     30s);
  }

  harness::RuntimeFixture fx_;
  rns::identity::Identity peer_ = rns::identity::identity_generate();
  base::Hash16 peer_hash_ = rns::identity::destination_hash("lxmf.delivery", peer_.hash());
  std::string peer_hex_ = base::to_hex(peer_hash_);
  std::optional<base::Sender<rt::TransportCommand>> inbox_tx_;
  // The initializer also fills inbox_tx_, which must therefore be declared earlier: in the other
  // order, that member's own initialization would come later and lose the sender.
  base::Receiver<rt::TransportCommand> inbox_rx_ = [this] {
    auto [tx, rx] = base::channel<rt::TransportCommand>(16);
    inbox_tx_ = std::move(tx);
    return std::move(rx);
  }();
  std::vector<rt::PathTableRpcEntry> path_table_;
  std::vector<rt::AnnounceRpcEntry> announces_;
  // Empty leaves a path wait unanswered; a value is the delay before the answer.
  std::optional<base::MonoDuration> path_answer_after_;
  std::vector<base::OneshotSender<bool>> pending_waits_;
  int path_queries_ = 0;
  int announce_queries_ = 0;
  int path_waits_ = 0;
};

TEST_F(ResolveTest, KnownKeyAndLivePathAnswerAfterOneQuery) {
  know_key();
  path_table_.push_back(live_path());
  EXPECT_TRUE(resolve());
  EXPECT_EQ(path_queries_, 1);
  EXPECT_EQ(announce_queries_, 0);
  EXPECT_EQ(path_waits_, 0);
  std::lock_guard lock(fx_.state().lxmf.mutex);
  EXPECT_EQ(fx_.state().lxmf.value->path_hops.at(peer_hash_), 2);
}

TEST_F(ResolveTest, LivePathWithoutKeyPullsTheAnnounces) {
  path_table_.push_back(live_path());
  // The pull is made but finds no announces yet, so the key stays unknown until announce_key runs.
  EXPECT_FALSE(resolve());
  EXPECT_EQ(announce_queries_, 1);
  announce_key();
  EXPECT_TRUE(resolve());
  EXPECT_TRUE(key_known());
}

TEST_F(ResolveTest, PathExpiringNowIsWaitedFor) {
  know_key();
  path_table_.push_back(live_path(0.0));
  const auto started = fx_.clock().now_mono();
  EXPECT_FALSE(resolve());
  EXPECT_EQ(path_waits_, 1);
  EXPECT_GE(fx_.clock().now_mono() - started, kResolvePathWait);
}

TEST_F(ResolveTest, PathFoundWithinTheWaitPullsTheAnnounces) {
  announce_key();
  path_answer_after_ = 2s;
  EXPECT_TRUE(resolve());
  EXPECT_EQ(path_waits_, 1);
  // One query before the wait and one after it, for the new path's hop count.
  EXPECT_EQ(path_queries_, 2);
  EXPECT_EQ(announce_queries_, 1);
  EXPECT_TRUE(key_known());
}

TEST_F(ResolveTest, PathFoundButKeyStillMissingIsFalse) {
  path_answer_after_ = 1s;
  EXPECT_FALSE(resolve());
  EXPECT_EQ(announce_queries_, 1);
}

TEST_F(ResolveTest, NoAnswerGivesFalseAfterFiveSeconds) {
  know_key();
  const auto started = fx_.clock().now_mono();
  EXPECT_FALSE(resolve());
  const auto waited = fx_.clock().now_mono() - started;
  EXPECT_GE(waited, kResolvePathWait);
  EXPECT_LT(waited, kResolvePathWait + 1s);
  // A timeout leads to no pull, since without a path the result is false whatever the key.
  EXPECT_EQ(announce_queries_, 0);
}

TEST_F(ResolveTest, BadDestinationTouchesNoTransport) {
  // 30 and 34 digits make 15 and 17 bytes; 32 times z has the right length but is not hex.
  for (std::string dest : {std::string(30, 'a'), std::string(32, 'z'), std::string(34, 'a')}) {
    EXPECT_FALSE(resolve(dest)) << dest;
  }
  EXPECT_EQ(path_queries_ + announce_queries_ + path_waits_, 0);
}

TEST_F(ResolveTest, NoManagerIsFalseEvenWithAPath) {
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value.reset();
  }
  path_table_.push_back(live_path());
  announce_key();
  // Without a manager the announced key has nowhere to be stored, so it stays unknown.
  EXPECT_FALSE(resolve());
}

TEST_F(ResolveTest, ClosedTransportIsFalse) {
  know_key();
  auto [tx, rx] = base::channel<rt::TransportCommand>(1);
  { auto dropped = std::move(rx); }
  // The failed table query only leads on to the path wait; it is the failed registration of that
  // wait that gives false.
  EXPECT_FALSE(fx_.drive(resolve_destination_before_send(fx_.state_ptr(), tx, peer_hex_), 30s));
}

}  // namespace
}  // namespace corvanta::runtime::lxmf_resolve_test
