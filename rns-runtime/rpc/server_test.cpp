/*
 * Runs the RPC server and the client against each other in one process, with an echo handler, so
 * that an answer shows the request arrived unchanged. The fixture serves a Unix socket on manual
 * time, and its tests read the server's side of a failure from captured log lines. Raw sockets
 * play clients that connect and send nothing. Separate tests cover TCP on loopback and the length
 * limit of socket names.
 */
#include "rns-runtime/rpc/server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <string>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "rns-runtime/rpc/client.hpp"

namespace rns::runtime::rpc_server_test {
namespace {

using base::ByteVec;
using base::async_test::run_until;
using UnixSocket = asio::local::stream_protocol::socket;

ByteVec text(std::string_view s) { return ByteVec(s.begin(), s.end()); }

const ByteVec kKey = text("rpc-server-test-key");

// The process id keeps parallel test runs apart and the counter keeps servers within one run
// apart, as two listeners cannot hold the same name.
std::string fresh_instance_name() {
  static std::atomic<int> counter{0};
  return "corvanta-rpc-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Answers every request with "re:" and the request.
RpcRequestHandler echo_handler() {
  // The request is taken by value, so it lives in the coroutine itself.
  return [](ByteVec request) -> asio::awaitable<std::expected<ByteVec, RpcError>> {
    ByteVec answer = text("re:");
    answer.insert(answer.end(), request.begin(), request.end());
    co_return answer;
  };
}

// A Unix server of a fresh name on the test's io_context, with test time.
class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::set_level(kRpcServerTarget, base::log::Level::debug);
    start_server(kMaxRpcConnections);
  }
  // Waits until the serving coroutine has returned, because its context holds a plain pointer to
  // `timers_`.
  void TearDown() override {
    base::log::set_level(kRpcServerTarget, base::log::Level::info);
    shutdown_.trigger();
    run_until(io_, [&] { return server_done_->load(); });
  }

  // Each call takes a fresh name, so a test can start a second server after stopping the first.
  void start_server(size_t max_connections) {
    where_.instance_name = fresh_instance_name();
    auto acceptor = listen_unix_rpc(io_.get_executor(), rpc_socket_name(where_.instance_name));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    // The context gets a copy of `shutdown_`; triggering the member still reaches the server.
    RpcServerContext ctx{RpcKey(kKey), echo_handler(), shutdown_, &timers_, max_connections};
    auto done = server_done_;
    // The lambda captures nothing and receives all it needs as parameters. Those are kept in the
    // coroutine, whereas captures would vanish with the lambda when start_server returns.
    auto serve = [](asio::local::stream_protocol::acceptor a, RpcServerContext c,
                    std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
      co_await serve_unix_rpc(std::move(a), std::move(c));
      flag->store(true);
    };
    base::spawn(io_.get_executor(), serve(std::move(*acceptor), std::move(ctx), done), "test rpc server");
  }

  // Performs one complete client exchange without advancing time, so no step limit can expire in
  // it.
  std::expected<ByteVec, RpcError> exchange(const ByteVec& key, const ByteVec& request) {
    auto pending = base::async_test::start(io_, rpc_exchange(where_, key, request, RpcStepTimer{&timers_}));
    EXPECT_TRUE(run_until(io_, [&] { return pending.ready(); }));
    return pending.get();
  }

  UnixSocket raw_connection() {
    UnixSocket socket(io_);
    const std::string name = rpc_socket_name(where_.instance_name);
    // The first character of the socket name is left out, as abstract_endpoint takes the name
    // without it.
    socket.connect(abstract_endpoint(std::string_view(name).substr(1)).value());
    return socket;
  }

  // What the server sends on a raw connection before it closes it.
  ByteVec drain(UnixSocket& socket) {
    ByteVec got;
    bool done = false;
    // The read handlers refer to these locals, so the loop has to end before drain returns. Any
    // error, end of stream included, ends it.
    std::function<void()> read_more;
    std::array<uint8_t, 512> chunk{};
    read_more = [&] {
      socket.async_read_some(asio::buffer(chunk), [&](asio::error_code error, size_t n) {
        got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        if (error) {
          done = true;
          return;
        }
        read_more();
      });
    };
    read_more();
    EXPECT_TRUE(run_until(io_, [&] { return done; }));
    return got;
  }

  asio::io_context io_;
  base::ManualTimers timers_;
  ShutdownSignal shutdown_;
  RpcEndpoint where_;
  std::shared_ptr<std::atomic<bool>> server_done_ = std::make_shared<std::atomic<bool>>(false);
};

// The count of exactly one shows that the refused client was logged and the accepted one added no
// such error.
TEST_F(RpcServerTest, WrongKeyFailsAndTheNextClientIsServed) {
  base::log::Capture log;
  auto refused = exchange(text("not the key"), text("q"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "authentication failed");
  auto served = exchange(kKey, text("q"));
  ASSERT_TRUE(served.has_value()) << served.error().message();
  EXPECT_EQ(*served, text("re:q"));
  EXPECT_EQ(log.count("Unix RPC client error: authentication failed"), 1u);
}

// The idle client connects first and stays silent, so the second is served only if connections are
// handled side by side.
TEST_F(RpcServerTest, IdleClientDoesNotHoldOthersAndIsDroppedAfterFiveSeconds) {
  base::log::Capture log;
  UnixSocket idle = raw_connection();
  auto served = exchange(kKey, text("q"));
  EXPECT_TRUE(served.has_value());
  // The server must be sleeping on its limit before time moves, or the advance would come too
  // early to end the wait.
  ASSERT_TRUE(run_until(io_, [&] { return timers_.sleepers() >= 1; }));
  timers_.advance(kRpcStepLimit);
  const ByteVec got = drain(idle);
  EXPECT_EQ(got.size(), 4u + 11u + 48u);  // the challenge frame, then the close
  EXPECT_EQ(log.count("Unix RPC client error: I/O error: hmac read timeout"), 1u);
}

// One byte over the limit is enough; the client gets an error, and the server goes on to serve the
// next one.
TEST_F(RpcServerTest, OversizedRequestIsRefusedUnread) {
  base::log::Capture log;
  ByteVec request(kRequestReadLimit + 1, 0x42);
  auto refused = exchange(kKey, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(log.count("Unix RPC client error: deserialization error: frame too large: 1048577 > 1048576"), 1u);
  auto served = exchange(kKey, text("after"));
  EXPECT_TRUE(served.has_value());
}

TEST_F(RpcServerTest, StopEndsTheLoopButNotAnExchangeInProgress) {
  base::log::Capture log;
  const ByteVec late = text("late");
  auto pending = base::async_test::start(io_, rpc_exchange(where_, kKey, late, RpcStepTimer{&timers_}));
  // Stopping before the connection is accepted would test something else: the loop could end
  // without ever taking it.
  ASSERT_TRUE(run_until(io_, [&] { return log.count("Unix RPC connection accepted") == 1; }));
  shutdown_.trigger();
  ASSERT_TRUE(run_until(io_, [&] { return pending.ready() && server_done_->load(); }));
  EXPECT_EQ(pending.get().value(), text("re:late"));
  EXPECT_EQ(log.count("Unix RPC server shutting down"), 1u);
  EXPECT_FALSE(exchange(kKey, text("q")).has_value());
}

TEST_F(RpcServerTest, SurplusConnectionsAreClosedAtOnce) {
  shutdown_.trigger();
  ASSERT_TRUE(run_until(io_, [&] { return server_done_->load(); }));
  // The old signal has already been triggered, so the new server needs one of its own.
  shutdown_ = ShutdownSignal();
  // Reset before the start; otherwise TearDown would take the new server for finished.
  server_done_->store(false);
  start_server(2);
  base::log::Capture log;
  UnixSocket first = raw_connection();
  UnixSocket second = raw_connection();
  // Both slots must be taken before the third client connects. It is then closed without receiving
  // a single byte.
  ASSERT_TRUE(run_until(io_, [&] { return log.count("Unix RPC connection accepted") == 2; }));
  UnixSocket third = raw_connection();
  EXPECT_TRUE(drain(third).empty());
  first.close();
  auto client_errors = [&] {
    size_t n = 0;
    // Only the beginning is matched, since the rest of the message depends on the system's error
    // text.
    for (const auto& r : log.records()) n += r.message.starts_with("Unix RPC client error: I/O error: ");
    return n;
  };
  // The error for the closed first connection shows that the server noticed it. One of the two
  // slots is then free while `second` still holds the other.
  ASSERT_TRUE(run_until(io_, [&] { return client_errors() == 1; }));
  EXPECT_TRUE(exchange(kKey, text("q")).has_value());
}

TEST(RpcServerTcpTest, ListensOnLoopbackOnlyAndServes) {
  asio::io_context io;
  auto acceptor = listen_tcp_rpc(io.get_executor(), 0);
  ASSERT_TRUE(acceptor.has_value());
  // Port 0 lets the system choose, so the real port is read here, before the acceptor is moved
  // into the server.
  const auto local = acceptor->local_endpoint();
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  ShutdownSignal shutdown;
  RpcServerContext ctx{RpcKey(kKey), echo_handler(), shutdown};
  base::spawn(io.get_executor(), serve_tcp_rpc(std::move(*acceptor), std::move(ctx)), "test tcp rpc server");
  const RpcEndpoint where{SharedInstanceType::Tcp, "unused", local.port()};
  auto answer = base::async_test::run_to_end(io, rpc_exchange(where, kKey, text("t"), RpcStepTimer{}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, text("re:t"));
  shutdown.trigger();
}

// The limit applies to the whole socket name, including what rpc_socket_name adds, which leaves 99
// characters for the instance name.
TEST(RpcServerNameTest, OverlongAbstractNamesAreRefused) {
  asio::io_context io;
  struct Case {
    size_t instance_name_size;
    bool fits;
  };
  for (const Case& c : {Case{99, true}, Case{100, false}}) {
    SCOPED_TRACE(c.instance_name_size);
    std::string instance_name = fresh_instance_name();
    // Pads the unique name with 'n' to the exact length under test.
    instance_name.resize(c.instance_name_size, 'n');
    auto listened = listen_unix_rpc(io.get_executor(), rpc_socket_name(instance_name));
    EXPECT_EQ(listened.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(listened.error().message(), "I/O error: abstract socket name must be shorter than SUN_LEN");
    }
  }
}

}  // namespace
}  // namespace rns::runtime::rpc_server_test
