#include "corvanta-commands/commands/network/paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

namespace response = rns::transport::response;
using namespace std::chrono_literals;
using nlohmann::json;
using rns::transport::RpcRequest;
using rns::transport::RpcResponse;

constexpr const char* kOwnIdentity = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnLxmf = "00112233445566778899aabbccddeeff";
constexpr const char* kDest = "A1B2C3D4E5F60718293A4B5C6D7E8F90";

std::vector<base::Hash16> requested_paths(const testing::FakeTransport& transport) {
  std::vector<base::Hash16> out;
  for (const auto& command : transport.others)
    if (auto* request = std::get_if<rns::transport::cmd::RequestPath>(&command)) out.push_back(request->destination_hash);
  return out;
}

class PathCommandTest : public ::testing::Test {
 protected:
  PathCommandTest() {
    for (auto& wrapper : network_path_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }

  Answer call(const std::string& name, const std::string& args) {
    auto settled = std::make_shared<std::optional<Answer>>();
    Responder responder = [settled](Answer given) { *settled = std::move(given); };
    fx_.start(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, args, std::move(responder)));
    fx_.drive_until([&] { return settled->has_value(); });
    return settled->value_or(Answer{});
  }
  json ok(const std::string& name, const json& args) {
    const Answer got = call(name, args.dump());
    EXPECT_TRUE(got.resolved) << name << " " << args << " -> " << got.json;
    return got.resolved ? json::parse(got.json) : json();
  }
  void add_contact(const std::string& dest) {
    fx_.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('" + dest + "', '" + kOwnIdentity + "')");
  }
  void use_manager_sender(const testing::FakeTransport& transport) {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->router.transport_sender = transport.inbox();
  }
  void stop_node() {
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value.reset();
  }

  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
};

TEST_F(PathCommandTest, RequestPathHashTable) {
  testing::FakeTransport transport(fx_.state());
  const json invalid = {{"code", "bad_request"}, {"message", "Invalid hash"}};
  const std::string dest = kDest;
  struct Case {
    const char* what;
    json hash;
    bool accepted;
  };
  const Case cases[] = {
      {"32 digits in capitals with blanks", "  " + dest + "\t", true},
      {"31 digits", dest.substr(0, 31), false},
      {"33 digits", dest + "0", false},
      {"g among 32", "g" + dest.substr(1), false},
      {"16 digits", dest.substr(0, 16), false},
      {"64 digits", dest + dest, false},
      {"10 KB", std::string(10'240, 'a'), false},
      {"NUL", dest.substr(0, 10) + std::string(1, '\0') + dest.substr(11), false},
      {"full-width digits", "\xef\xbc\x91" + dest.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer got = call("request_path", json{{"hash", c.hash}}.dump());
    if (c.accepted) {
      ASSERT_TRUE(got.resolved) << got.json;
      EXPECT_EQ(json::parse(got.json), (json{{"hash", dest}, {"success", true}})) << "the echo keeps the case";
    } else {
      ASSERT_FALSE(got.resolved);
      EXPECT_EQ(json::parse(got.json), invalid);
    }
  }
  transport.serve([](const RpcRequest&) { return std::nullopt; });
  const auto sent = requested_paths(transport);
  ASSERT_EQ(sent.size(), 1u) << "only the accepted text was sent";
  EXPECT_EQ(base::to_hex(sent[0]), "a1b2c3d4e5f60718293a4b5c6d7e8f90") << "the same bytes as lower case";

  for (const char* args : {R"({"hash": 5})", R"({"hash": [1]})", R"({})", R"({"hash": {"a": 1}})"}) {
    const Answer refused = call("request_path", args);
    EXPECT_FALSE(refused.resolved) << args << " -> " << refused.json;
  }
}

TEST_F(PathCommandTest, RequestPathReportsAHandOverThatDidNotHappen) {
  testing::FakeTransport transport(fx_.state(), 1);
  runtime::enable_network_log(fx_.state(), true);
  runtime::set_network_log_level(fx_.state(), "detailed");
  EXPECT_EQ(ok("request_path", {{"hash", kDest}}), (json{{"hash", kDest}, {"success", true}}));
  const auto lines = fx_.emitter().named("network_event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload["message"], "Path requested for A1B2C3D4");
  EXPECT_EQ(lines[0].payload["details"], kDest);
  EXPECT_EQ(lines[0].payload["type"], "path");

  EXPECT_EQ(ok("request_path", {{"hash", kDest}}), (json{{"hash", kDest}, {"success", false}})) << "inbox full";
  runtime::enable_network_log(fx_.state(), false);
  transport.serve([](const RpcRequest&) { return std::nullopt; });
  EXPECT_EQ(ok("request_path", {{"hash", kDest}}), (json{{"hash", kDest}, {"success", true}}));
  EXPECT_EQ(fx_.emitter().count("network_event"), 1u) << "no line while the log is off";
  stop_node();
  EXPECT_EQ(ok("request_path", {{"hash", kDest}}), (json{{"hash", kDest}, {"success", false}}));
}

TEST_F(PathCommandTest, RequestAllPathsCountsTheContactsWithAUsableDestination) {
  EXPECT_EQ(ok("request_all_paths", json::object()), (json{{"count", 0}, {"success", true}})) << "no identity";
  fx_.activate_identity(kOwnIdentity, kOwnLxmf);
  EXPECT_EQ(ok("request_all_paths", json::object()), (json{{"count", 0}, {"success", true}})) << "no manager";
  fx_.install_manager(kOwnIdentity, kOwnLxmf);
  testing::FakeTransport transport(fx_.state(), 8);
  use_manager_sender(transport);
  add_contact("00112233445566778899aabbccddee");    // 15 bytes
  add_contact("zz112233445566778899aabbccddeeff");  // not hex
  add_contact("ffeeddccbbaa99887766554433221100");
  runtime::enable_network_log(fx_.state(), true);
  runtime::set_network_log_level(fx_.state(), "detailed");
  EXPECT_EQ(ok("request_all_paths", json::object()), (json{{"count", 1}, {"success", true}}));
  transport.serve([](const RpcRequest&) { return std::nullopt; });
  ASSERT_EQ(requested_paths(transport).size(), 1u);
  EXPECT_EQ(base::to_hex(requested_paths(transport)[0]), "ffeeddccbbaa99887766554433221100");
  ASSERT_EQ(fx_.emitter().count("network_event"), 1u);
  EXPECT_EQ(fx_.emitter().named("network_event")[0].payload["message"], "Requested paths for 1 contacts");
}

TEST_F(PathCommandTest, AFullInboxStillCountsEachContactAndWarnsForEach) {
  fx_.activate_identity(kOwnIdentity, kOwnLxmf);
  fx_.install_manager(kOwnIdentity, kOwnLxmf);
  testing::FakeTransport transport(fx_.state(), 1);
  use_manager_sender(transport);
  ASSERT_TRUE(transport.inbox().try_send(rns::transport::cmd::RequestPath{}));  // the inbox is full
  for (const char* dest : {"10000000000000000000000000000000", "20000000000000000000000000000000",
                           "30000000000000000000000000000000"})
    add_contact(dest);
  base::log::Capture logs;
  EXPECT_EQ(ok("request_all_paths", json::object()), (json{{"count", 3}, {"success", true}}));
  EXPECT_EQ(logs.count("path request drop (transport backpressure); next sweep will retry"), 3u);
}

// trigger_announce on the manual clock, the stand-in transport answering the statistics with
// one interface whose counters the announce pass may move.
class TriggerAnnounceTest : public ::testing::Test {
 protected:
  struct Run {
    std::expected<json, AppError> outcome;
    base::MonoDuration took{};
    int announces = 0;
  };

  TriggerAnnounceTest() { fx_.install_manager(kOwnIdentity, kOwnLxmf); }

  // Runs one manual announce; each pass moves the counters by `moved` and hands `queued`
  // announces to the transport.
  Run trigger(uint64_t moved, uint64_t queued) {
    Run run{std::unexpected(AppError{})};
    Announcer announce = [&, moved, queued](std::shared_ptr<runtime::RuntimeState>,
                                            bool require_online) -> asio::awaitable<runtime::AnnounceOutcome> {
      EXPECT_FALSE(require_online);
      ++run.announces;
      tx_bytes_ += moved;
      co_return runtime::AnnounceOutcome{.packets = 1, .queued = queued, .failed = 1 - std::min<uint64_t>(queued, 1)};
    };
    const auto started = fx_.clock().now_mono();
    auto pending = fx_.start(trigger_announce_with(fx_.state_ptr(), announce));
    fx_.drive_until([&] {
      transport_.serve([&](const RpcRequest&) -> std::optional<RpcResponse> {
        if (!statistics_) return std::nullopt;
        rns::transport::InterfaceStatRpcEntry row;
        row.online = online_;
        row.tx_bytes = tx_bytes_;
        return response::InterfaceStats{{row}};
      });
      return pending.ready();
    });
    run.outcome = pending.get();
    run.took = fx_.clock().now_mono() - started;
    return run;
  }
  json last_event() {
    const auto events = fx_.emitter().named("announce_triggered");
    return events.empty() ? json() : events.back().payload;
  }

  harness::RuntimeFixture fx_;
  testing::FakeTransport transport_{fx_.state()};
  bool statistics_ = true;
  bool online_ = true;
  uint64_t tx_bytes_ = 1000;
};

TEST_F(TriggerAnnounceTest, OutcomeTable) {
  struct Case {
    const char* what;
    bool statistics;
    bool online;
    bool cached_online;
    uint64_t moved;
    uint64_t queued;
    json want;
    int announces;
    base::MonoDuration at_least;
    base::MonoDuration at_most;
  };
  const Case cases[] = {
      {"counters move", true, true, false, 120, 1,
       {{"success", true}, {"retried", false}, {"sent_bytes", 120}}, 1, 450ms, 500ms},
      {"nothing moves twice", true, true, false, 0, 1,
       {{"success", false}, {"error", "not_sent"}, {"retried", true}}, 2, 2100ms, 2200ms},
      {"handed count 0, counters moving", true, true, false, 50, 0,
       {{"success", false}, {"error", "not_ready"}}, 1, 450ms, 500ms},
      {"statistics fail, cached status online", false, false, true, 0, 1,
       {{"success", true}, {"retried", false}, {"sent_bytes", nullptr}}, 1, 0ms, 40ms},
      {"statistics fail, nothing cached", false, false, false, 0, 1, nullptr, 0, 0ms, 40ms},
      {"no interface online", true, false, true, 10, 1, nullptr, 0, 0ms, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statistics_ = c.statistics;
    online_ = c.online;
    json snapshot = {{"interface_stats", {{"interfaces", json::array({{{"online", c.cached_online}}})}}}};
    runtime::store_interface_stats_snapshot(fx_.state(), snapshot);
    const Run run = trigger(c.moved, c.queued);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(*run.outcome, c.want);
    EXPECT_EQ(run.announces, c.announces);
    EXPECT_GE(run.took, c.at_least);
    EXPECT_LE(run.took, c.at_most);
    if (c.want.is_null()) {
      EXPECT_EQ(last_event(), (json{{"success", false}, {"error", "no_interfaces"}}));
    } else {
      EXPECT_EQ(last_event(), c.want) << "the event carries the result";
    }
  }
}

TEST_F(TriggerAnnounceTest, WithoutNodeOrManagerTheEventComesFirstThenTheError) {
  const json event = {{"success", false}, {"error", "RNS or LXMF not initialized"}};
  const AppError error{"service_unavailable", "RNS or LXMF not initialized"};
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value.reset();
  }
  Run run = trigger(0, 1);
  EXPECT_EQ(run.outcome, std::unexpected(error));
  EXPECT_EQ(last_event(), event);
  EXPECT_EQ(run.announces, 0);

  fx_.install_manager(kOwnIdentity, kOwnLxmf);
  {
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value.reset();
  }
  run = trigger(0, 1);
  EXPECT_EQ(run.outcome, std::unexpected(error));
  EXPECT_EQ(fx_.emitter().count("announce_triggered"), 2u);
  EXPECT_TRUE(transport_.requests.empty()) << "nothing was asked";
}

}  // namespace
}  // namespace corvanta::commands
