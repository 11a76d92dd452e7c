#include "corvanta-commands/commands/shared/transport_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/log.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

namespace request = rns::transport::request;
namespace response = rns::transport::response;
using testing::FakeTransport;

TEST(QueryTransportTest, NoNodeOrAnEndedActorGivesNoAnswerAtOnce) {
  harness::RuntimeFixture fx;
  EXPECT_FALSE(fx.run(query_transport(fx.state_ptr(), request::GetLinkCount{}))) << "before the node starts";

  FakeTransport transport(fx.state());
  transport.end();
  EXPECT_FALSE(fx.run(query_transport(fx.state_ptr(), request::GetLinkCount{}))) << "inbox closed";
  {
    std::unique_lock lock(fx.state().rns.mutex);
    fx.state().rns.value.reset();
  }
  EXPECT_FALSE(fx.run(query_transport(fx.state_ptr(), request::GetLinkCount{}))) << "after the node stopped";
}

TEST(QueryTransportTest, AnswersComeAsTheyCameAndADroppedReplyIsNoAnswer) {
  harness::RuntimeFixture fx;
  FakeTransport transport(fx.state());
  struct Case {
    const char* what;
    std::optional<rns::transport::RpcResponse> answer;
  };
  const Case cases[] = {
      {"hash", response::HashResult{base::Hash16{1}}},
      {"wrong kind", response::Ok{}},
      {"error", response::Error{"no"}},
      {"dropped", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = fx.start(query_transport(fx.state_ptr(), request::ResolveIdentityHash{base::Hash16{9}}));
    fx.run_ready();
    transport.serve([&](const rns::transport::RpcRequest&) { return c.answer; });
    ASSERT_TRUE(fx.run_until([&] { return pending.ready(); }));
    const auto got = pending.get();
    ASSERT_EQ(got.has_value(), c.answer.has_value());
    if (!got) continue;
    EXPECT_EQ(got->index(), c.answer->index());
    if (const auto* hash = std::get_if<response::HashResult>(&*got)) {
      EXPECT_EQ(hash->value, base::Hash16{1});
    }
  }
}

TEST(QueryTransportTest, AFullInboxIsWaitedForUntilTheLimitThenTheQueryIsGivenUp) {
  harness::RuntimeFixture fx;
  FakeTransport transport(fx.state(), 1);
  ASSERT_TRUE(transport.inbox().try_send(rns::transport::cmd::Tick{}));

  // Room comes after a second: the answer comes back.
  auto drained = fx.start(query_transport(fx.state_ptr(), request::GetLinkCount{}));
  fx.advance(std::chrono::seconds(1));
  EXPECT_FALSE(drained.ready());
  transport.serve([](const auto&) { return response::IntResult{3}; });  // takes the Tick
  fx.run_ready();
  transport.serve([](const auto&) { return response::IntResult{3}; });
  ASSERT_TRUE(fx.run_until([&] { return drained.ready(); }));
  const auto answer = drained.get();
  ASSERT_TRUE(answer && std::holds_alternative<response::IntResult>(*answer));
  EXPECT_EQ(std::get<response::IntResult>(*answer).value, 3);

  // A stalled actor: no answer after 5 s, and one warning.
  ASSERT_TRUE(transport.inbox().try_send(rns::transport::cmd::Tick{}));
  base::log::Capture logs;
  auto stalled = fx.start(query_transport(fx.state_ptr(), request::GetLinkCount{}));
  fx.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(stalled.ready());
  fx.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(fx.run_until([&] { return stalled.ready(); }));
  EXPECT_FALSE(stalled.get());
  EXPECT_EQ(logs.count("transport query slow or failed"), 1u);
}

}  // namespace
}  // namespace corvanta::commands
