/*
 * Tests the RPC client against live instances in this process and against a server that stays
 * silent. Each query is a coroutine on one io_context, which run_until drives until the result is
 * ready. The fixture compares a query put through a client with the same query put straight to an
 * instance's own inbox, and counts the fallback message in the captured log to tell whether the
 * RPC answered. Start order matters, because it decides which instance is the shared one.
 */
#include "rns-runtime/rpc/client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <string>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/local_query.hpp"

namespace rns::runtime::rpc_client_test {
namespace {

namespace fs = std::filesystem;
using base::async_test::run_until;
using transport::RpcRequest;
using transport::RpcResponse;
namespace request = transport::request;
namespace response = transport::response;

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";

// The process id keeps parallel test runs apart and the counter keeps tests of one run apart: with
// pid 42 the names end in -42-0, then -42-1.
std::string fresh_instance_name() {
  static std::atomic<int> counter{0};
  return "corvanta-rpc-client-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Two instances of one name in this process: the first shares itself, the second is its client.
class RpcClientTest : public ::testing::Test {
 protected:
  using StartResult = std::expected<ReticulumInstance, ReticulumError>;

  fs::path config_dir(const std::string& key_hex) {
    dirs_.push_back(std::make_unique<base::TempDir>("rpc_client_test"));
    // The stream is a temporary, closed at the end of this statement, so the config is complete
    // before the path is returned.
    std::ofstream(dirs_.back()->path() / "config")
        << "[reticulum]\n  instance_name = " << name_ << "\n  rpc_key = " << key_hex << "\n";
    return dirs_.back()->path();
  }

  // Both parameters are taken by value so that they live in the coroutine's frame; the directory
  // is a temporary in start().
  static asio::awaitable<std::optional<StartResult>> start_task(InstanceEnvironment env, fs::path dir) {
    co_return co_await start_reticulum_instance(env, dir, std::nullopt, new_shutdown_signal(),
                                                std::make_shared<std::atomic<bool>>(true));
  }

  // Returns only after the start has finished, so the next call finds the earlier instance already
  // up and becomes its client.
  ReticulumInstance start(const std::string& key_hex) {
    InstanceEnvironment env{.executor = io_.get_executor(), .blocking_pool = pool_};
    auto pending = base::async_test::start(io_, start_task(env, config_dir(key_hex)));
    EXPECT_TRUE(run_until(io_, [&] { return pending.ready(); }));
    auto started = *pending.get();
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }

  void stop(const ReticulumInstance& instance) {
    auto pending = base::async_test::start(io_, stop_reticulum_instance(instance));
    EXPECT_TRUE(run_until(io_, [&] { return pending.ready(); }));
  }

  std::optional<RpcResponse> ask(const ReticulumInstance& instance, RpcRequest request) {
    auto pending = base::async_test::start(io_, query_transport_state(instance, std::move(request)));
    EXPECT_TRUE(run_until(io_, [&] { return pending.ready(); }));
    return pending.get();
  }

  // Goes to the instance's inbox and so around the RPC, which gives the expected value to compare
  // ask() with.
  std::optional<RpcResponse> ask_own(const ReticulumInstance& instance, RpcRequest request) {
    auto pending = base::async_test::start(
        io_,
        transport::query_local_transport(instance.inbox, std::move(request), base::system_clock_ptr(),
                                         base::steady_timers()));
    EXPECT_TRUE(run_until(io_, [&] { return pending.ready(); }));
    return pending.get();
  }

  void SetUp() override { base::log::set_level(kRpcClientTarget, base::log::Level::debug); }
  void TearDown() override {
    base::log::set_level(kRpcClientTarget, base::log::Level::info);
    // Last started, first stopped: clients go before the shared instance. One that a test has
    // stopped itself must be erased from running_, or it would be stopped again here.
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) stop(*it);
  }

  std::string name_ = fresh_instance_name();
  // Members are destroyed from the bottom up, so the instances go before the directories, the pool
  // and the io_context they were started with.
  asio::io_context io_;
  base::BlockingPool pool_{2};
  std::vector<std::unique_ptr<base::TempDir>> dirs_;
  std::vector<ReticulumInstance> running_;
};

constexpr const char* kFallback = "shared instance control RPC failed; falling back to local actor";

// Gives an empty list both for no answer and for an answer of another kind.
std::vector<std::string> interface_names(const std::optional<RpcResponse>& answer) {
  std::vector<std::string> names;
  if (!answer) return names;
  if (auto* stats = std::get_if<response::InterfaceStats>(&*answer)) {
    for (const auto& row : stats->rows) names.push_back(row.name);
  }
  return names;
}

TEST_F(RpcClientTest, ClientAsksTheSharedInstanceAndFallsBackWhenItIsGone) {
  running_.push_back(start(kKeyHex));
  running_.push_back(start(kKeyHex));
  const ReticulumInstance& shared = running_[0];
  const ReticulumInstance& client = running_[1];
  ASSERT_EQ(shared.mode, InstanceMode::Shared);
  ASSERT_EQ(client.mode, InstanceMode::Client);
  base::log::Capture log;

  const auto via_rpc = interface_names(ask(client, RpcRequest{request::GetInterfaceStats{}}));
  EXPECT_EQ(via_rpc, interface_names(ask_own(shared, RpcRequest{request::GetInterfaceStats{}})));
  // The client's own list differs, so the answer above cannot have come from the local fallback.
  EXPECT_NE(via_rpc, interface_names(ask_own(client, RpcRequest{request::GetInterfaceStats{}})));

  const base::Hash16 identity{0x51, 0x52};
  ask(client, RpcRequest{request::BlackholeIdentity{identity, 3600.0, transport::BlackholeReason::RateLimit, {}}});
  // A second question on its own connection: the entry can be listed only if the shared instance
  // kept it.
  auto listed = ask(client, RpcRequest{request::GetBlackholedIdentities{}});
  ASSERT_TRUE(listed);
  auto* rows = std::get_if<response::BlackholeList>(&*listed);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].identity_hash, identity);
  EXPECT_EQ(rows->rows[0].reason_label, "rate_limit");
  // The dialect's blackhole row has no such flag, so a row read over the RPC shows false.
  EXPECT_FALSE(rows->rows[0].verified);
  EXPECT_EQ(log.count(kFallback), 0u);

  ask(client, RpcRequest{request::GetRecentAnnounces{}});  // no dictionary form: never over the RPC
  EXPECT_EQ(log.count(kFallback), 0u);

  stop(running_[0]);
  // The client moves down to running_[0], so `shared` and `client` must not be used from here on.
  running_.erase(running_.begin());
  // The link count has a dictionary form, so the RPC is tried first, fails, and the local actor
  // answers with one fallback logged.
  auto fallback = ask(running_[0], RpcRequest{request::GetLinkCount{}});
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(std::holds_alternative<response::IntResult>(*fallback));
  EXPECT_EQ(log.count(kFallback), 1u);
}

TEST_F(RpcClientTest, ClientWithAnotherKeyFallsBackAndTheNextIsServed) {
  running_.push_back(start(kKeyHex));
  // The same instance name with another key: this client reaches the shared instance's socket but
  // fails the handshake.
  running_.push_back(start("ffeeddccbbaa99887766554433221100"));
  running_.push_back(start(kKeyHex));
  base::log::Capture log;
  EXPECT_TRUE(ask(running_[1], RpcRequest{request::GetLinkCount{}}));
  const auto records = log.records();
  ASSERT_EQ(log.count(kFallback), 1u);
  bool saw_auth = false;
  // Message and error must stand in the same record, so a fallback for some other reason does not
  // pass.
  for (const auto& r : records)
    saw_auth |= r.message == kFallback && r.text.find("error=\"authentication failed\"") != std::string::npos;
  EXPECT_TRUE(saw_auth);
  const auto names = interface_names(ask(running_[2], RpcRequest{request::GetInterfaceStats{}}));
  EXPECT_EQ(names, interface_names(ask_own(running_[0], RpcRequest{request::GetInterfaceStats{}})));
  // Still the one from the wrong key: the third instance was served over the RPC after that
  // refusal.
  EXPECT_EQ(log.count(kFallback), 1u);
}

TEST(RpcExchangeTest, SilentServerAndOverlongNamesFailTheExchange) {
  asio::io_context io;
  base::ManualTimers timers;
  RpcEndpoint silent;
  silent.instance_name = fresh_instance_name();
  const std::string socket_name = rpc_socket_name(silent.instance_name);
  const auto endpoint = abstract_endpoint(std::string_view(socket_name).substr(1)).value();
  asio::local::stream_protocol::acceptor acceptor(io, endpoint);
  RpcEndpoint overlong;
  // The socket name made from these 100 characters has 108 bytes, which is refused before any
  // connect.
  overlong.instance_name = std::string(100, 'x');
  struct Case {
    const char* name;
    RpcEndpoint where;
    std::string error;
  };
  const Case cases[] = {
      {"accepts and never speaks", silent, "I/O error: challenge read timeout"},
      {"name of 108 bytes", overlong, "I/O error: abstract socket name must be shorter than SUN_LEN"},
  };
  // An empty MessagePack map; both cases fail before it would be written.
  const base::ByteVec request{0x80};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = base::async_test::start(io, rpc_exchange(c.where, base::ByteVec{1}, request, RpcStepTimer{&timers}));
    std::optional<asio::local::stream_protocol::socket> accepted;
    acceptor.async_accept(
        [&](asio::error_code, asio::local::stream_protocol::socket peer) { accepted.emplace(std::move(peer)); });
    // The overlong name ends by itself. For the silent server, time may move only once the peer is
    // accepted and a sleep is pending, so that the advance expires the challenge read.
    ASSERT_TRUE(run_until(io, [&] { return pending.ready() || (accepted && timers.sleepers() == 1); }));
    timers.advance(kRpcStepLimit);
    ASSERT_TRUE(run_until(io, [&] { return pending.ready(); }));
    auto got = pending.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace rns::runtime::rpc_client_test
