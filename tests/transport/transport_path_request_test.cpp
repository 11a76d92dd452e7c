// Path requests answered by a transport node: from its path table, by replaying the announce
// it cached on disk (also while a newer announce of the destination comes in), and for its own
// destinations, by asking the owner to announce.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {
namespace transport_path_request_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory for one test, removed with it.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("path_request_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class PathRequestTest : public ::testing::Test {
 protected:
  TempDir storage;  // outlives the network
  TestNetwork net;
  Node& t = net.add_node("t", {.transport_enabled = true, .storage_dir = storage.path() / "t"});
  Node& b = net.add_node("b");
  Connection& tb = net.connect(t, b);
};

TEST_F(PathRequestTest, LateJoinerGetsPathFromTransportNodesAnnounceCache) {
  Endpoint& dest_b = b.add_destination("harness.late");
  b.announce(dest_b);
  net.advance(2s);

  // T learnt the path and cached the announce before A existed.
  auto t_knows = t.await_path(dest_b.hash());
  net.settle();
  ASSERT_TRUE(t_knows.try_recv().value_or(false));
  const fs::path cache = storage.path() / "t" / "cache" / "announces";
  ASSERT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);

  Node& a = net.add_node("a");
  net.connect(a, t);
  auto announces = a.watch_announces(std::nullopt, /*receive_path_responses=*/true);
  auto path = a.await_path(dest_b.hash());
  net.advance(2s);

  auto known = path.try_recv();
  ASSERT_TRUE(known);
  EXPECT_TRUE(*known);
  auto heard = take_queued(announces);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].destination_hash, dest_b.hash());
  EXPECT_TRUE(heard[0].is_path_response);
  EXPECT_EQ(heard[0].hops, 2);
}

TEST_F(PathRequestTest, RequestForTransportNodesOwnDestinationAsksItToAnnounce) {
  Endpoint& dest_t = t.add_destination("harness.local");
  Node& a = net.add_node("a");
  net.connect(a, t);

  auto path = a.await_path(dest_t.hash());
  net.advance(1s);

  auto requested = dest_t.take<transport::AnnounceRequested>();
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_TRUE(requested[0].path_response);
  EXPECT_TRUE(requested[0].tag.has_value());
}

// The destination announces anew while T's answer to A waits out its grace: A still gets the
// answer, and then the newer announce.
TEST_F(PathRequestTest, RequestAnsweredWhileANewerAnnounceArrivesStillGetsItsResponse) {
  Endpoint& dest_b = b.add_destination("harness.moving");
  b.announce(dest_b);
  net.advance(12s);  // rebroadcast twice and gone from T's announce table

  Node& a = net.add_node("a");
  net.connect(a, t);
  auto announces = a.watch_announces(std::nullopt, /*receive_path_responses=*/true);
  auto path = a.await_path(dest_b.hash());
  net.settle();  // T has queued its answer
  b.announce(dest_b);
  net.settle();  // and learnt the newer announce before the answer left
  net.advance(3s);  // the answer in the next announce-table run, the newer one in the run after

  auto heard = take_queued(announces);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard[0].is_path_response);
  EXPECT_EQ(heard[0].destination_hash, dest_b.hash());
  EXPECT_FALSE(heard[1].is_path_response);
  EXPECT_EQ(heard[1].destination_hash, dest_b.hash());
  EXPECT_TRUE(path.try_recv().value_or(false));
}

// T's path to D runs out of an interface that goes down (a client reconnecting to B) while a
// longer route over C and E is there. On a gateway interface T passes A's request on; C's
// answer, a copy of the announce T already holds, replaces the dead path and reaches A.
TEST(PathFailoverTest, RequestOnGatewayInterfaceIsAnsweredOverTheSecondRouteWhenThePathsInterfaceIsDown) {
  TempDir storage;  // outlives the network
  TestNetwork net;
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b", {.transport_enabled = true});
  // C answers from the announce it cached.
  Node& c = net.add_node("c", {.transport_enabled = true, .storage_dir = storage.path() / "c"});
  Node& e = net.add_node("e", {.transport_enabled = true});
  Node& d = net.add_node("d");
  auto to_b_online = std::make_shared<std::atomic<bool>>(true);
  Connection& tb =
      net.connect(t, b, {.configure = [to_b_online](transport::InterfaceHandle& handle) { handle.online = to_b_online; }},
                  {});
  Connection& tc = net.connect(t, c);
  net.connect(c, e);
  net.connect(b, d);
  net.connect(e, d);
  Endpoint& dest = d.add_destination("harness.failover");
  // C learns D over E alone, so that it can answer for T later; T learns it over B.
  tc.pause();
  d.announce(dest);
  net.advance(5s);
  tc.resume();
  net.advance(20s);  // every rebroadcast and its retry done

  Node& a = net.add_node("a");
  net.connect(a, t, {}, {.mode = transport::InterfaceMode::Gateway});
  auto announces = a.watch_announces(std::nullopt, /*receive_path_responses=*/true);
  to_b_online->store(false);
  tb.pause();
  ASSERT_TRUE(a.client().try_request_path(dest.hash()));
  net.advance(5s);

  auto heard = take_queued(announces);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].destination_hash, dest.hash());
  EXPECT_TRUE(heard[0].is_path_response);
  EXPECT_EQ(heard[0].hops, 4);  // over T, C and E
}

}  // namespace transport_path_request_test
}  // namespace rns::harness
