/*
 * Runs the path and blackhole commands through their wrappers with JSON argument text, and calls
 * the two functions that turn rows into JSON directly where no transport is needed. For a command,
 * the fixture starts the task, then drives the loop and serves the fake transport until the
 * responder has stored an answer, which is parsed and checked. The failure test takes the
 * transport and then the node away step by step, so its statements depend on their order.
 */
#include "corvanta-commands/commands/network/views.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

namespace response = rns::transport::response;
using nlohmann::json;
using rns::transport::BlackholeReason;
using rns::transport::BlackholeRpcEntry;
using rns::transport::InterfaceStatRpcEntry;
using rns::transport::PathTableRpcEntry;
using rns::transport::RpcRequest;
using rns::transport::RpcResponse;

// JSON has no infinity, so the tests expect null wherever this value goes in.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The first byte tells the hashes apart. The last one gives the hex text letters at its end:
// hash_of(0xc0) reads "c0", 28 zeros, "ab", so an upper-case copy really differs and a cut text is
// no longer the same hash.
base::Hash16 hash_of(uint8_t first) {
  base::Hash16 hash{};
  hash[0] = first;
  hash[15] = 0xab;
  return hash;
}

// The two frequencies differ, 1.5 and 0.25, so an entry that mixed them up would not compare
// equal.
InterfaceStatRpcEntry stat_row(std::string name, uint64_t held, bool burst, bool pr_burst, double frequency = 1.5) {
  InterfaceStatRpcEntry row;
  row.name = std::move(name);
  row.held_announces = held;
  row.burst_active = burst;
  row.pr_burst_active = pr_burst;
  row.incoming_announce_frequency = frequency;
  row.incoming_pr_frequency = 0.25;
  return row;
}

class NetworkViewTest : public ::testing::Test {
 protected:
  // Calls `name` with the argument text, the stand-in transport (when there is one) answering
  // with `answer` until the call is settled; time moves while nothing is ready.
  Answer call(const std::string& name, const std::string& args,
              const testing::FakeTransport::Answer& answer = [](const RpcRequest&) { return std::nullopt; }) {
    // Shared with the responder, which keeps its own reference; an answer that comes after this
    // method has returned still has somewhere to go.
    auto settled = std::make_shared<std::optional<Answer>>();
    Responder responder = [settled](Answer given) { *settled = std::move(given); };
    CommandWrapper* wrapper = nullptr;
    for (auto& w : wrappers_)
      if (w.name == name) wrapper = &w;
    fx_.start(wrapper->run_task(CommandContext{fx_.state_ptr()}, args, std::move(responder)));
    // The condition does work as well: each check first serves the requests waiting at the
    // transport, then looks for the answer. With transport_ empty nothing is served, and the
    // command has to end by its own timeout or failure.
    fx_.drive_until([&] {
      if (transport_) transport_->serve(answer);
      return settled->has_value();
    });
    return settled->value_or(Answer{});
  }
  // For calls that must succeed. A refusal fails the test here with its text shown and gives back
  // a null value, so the refusal text is not parsed as a result.
  json result(const std::string& name, const json& args, const testing::FakeTransport::Answer& answer) {
    const Answer got = call(name, args.dump(), answer);
    EXPECT_TRUE(got.resolved) << got.json;
    return got.resolved ? json::parse(got.json) : json();
  }
  // Empties the node's slot under its exclusive lock. Commands called later in the same test find
  // no node.
  void stop_node() {
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value.reset();
  }

  // Declared before transport_, whose initializer takes the state from it; members are also
  // destroyed in reverse order, so the transport goes first.
  harness::RuntimeFixture fx_;
  // Optional so that a test can drop it and attach a transport of its own that nobody serves.
  std::optional<testing::FakeTransport> transport_{std::in_place, fx_.state()};
  std::vector<CommandWrapper> wrappers_ = network_view_commands();
};

TEST_F(NetworkViewTest, PathQueryHashTable) {
  const base::Hash16 known = hash_of(0xc0);
  const std::string known_hex = base::to_hex(known);
  std::string upper = known_hex;
  // The cast matters because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both rows carry the wanted hash and differ in every other field set, so the result shows which
  // one was taken: the first match, 3 hops over "Hub". The answer below puts a row with another
  // hash in front, so taking the first row unseen would fail too.
  PathTableRpcEntry first{.hash = known, .via = hash_of(0x11), .hops = 3, .expires = 5000.0, .interface = "Hub"};
  PathTableRpcEntry second{.hash = known, .hops = 9, .expires = 1.0, .interface = "Other"};
  // One query may ask twice: for the path table, and for the interface statistics when no row
  // matches. Anything that is not the path table request gets the statistics.
  const auto answer = [&](const RpcRequest& request) -> std::optional<RpcResponse> {
    if (std::holds_alternative<rns::transport::request::GetPathTable>(request))
      return response::PathTable{{PathTableRpcEntry{.hash = hash_of(1)}, first, second}};
    return response::InterfaceStats{{stat_row("quiet", 0, false, false)}};
  };
  const json found = {{"has_path", true}, {"hops", 3}, {"interface", "Hub"}, {"expires", 5000.0},
                      {"via", base::to_hex(hash_of(0x11))}};
  // The key path_response_burst_active proves that the statistics arrived, since the reduced
  // diagnosis leaves it out. The "quiet" row holds nothing and has no burst, so it is not listed.
  const json not_found = {{"has_path", false},
                          {"diagnostics",
                           {{"ingress_burst_active", false},
                            {"path_response_burst_active", false},
                            {"held_announces", 0},
                            {"interfaces_holding_announces", json::array()}}}};
  const json invalid = {{"has_path", false}, {"error", "Invalid hash"}};
  struct Case {
    const char* what;
    std::string hash;
    json want;
  };
  // From 16 to 64 hex digits are accepted, though only the full 32 can equal a table hash; other
  // accepted lengths end in the diagnosis, not in an error. The NUL and full-width cases are built
  // to be 32 bytes long (16 + 1 + 15 and 6 + 26), so it is the digit check that must refuse them,
  // not the length check.
  const Case cases[] = {
      {"lower case, first of two rows", known_hex, found},
      {"upper case", upper, found},
      {"31 digits pass but never match", known_hex.substr(0, 31), not_found},
      {"33 digits pass but never match", known_hex + "a", not_found},
      {"g among 32", "g" + known_hex.substr(1), invalid},
      {"16 digits pass but never match", known_hex.substr(0, 16), not_found},
      {"64 digits pass but never match", known_hex + known_hex, not_found},
      {"15 digits", known_hex.substr(0, 15), invalid},
      {"65 digits", known_hex + known_hex + "a", invalid},
      {"empty", "", invalid},
      {"blanks are not trimmed", " " + known_hex, invalid},
      {"10 KB", std::string(10'240, 'a'), invalid},
      {"NUL", known_hex.substr(0, 16) + std::string(1, '\0') + known_hex.substr(17), invalid},
      {"full-width digits", "\xef\xbc\x91\xef\xbc\x92" + known_hex.substr(0, 26), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(result("api_path_query", {{"destHash", c.hash}}, answer), c.want);
  }

  // A path without next hop or with an endless lifetime.
  const auto bare = [&](const RpcRequest&) -> std::optional<RpcResponse> {
    // The missing via and the infinite expiry both come out as null, with their keys still
    // present.
    return response::PathTable{{PathTableRpcEntry{.hash = known, .hops = 1, .expires = kInf, .interface = "Hub"}}};
  };
  EXPECT_EQ(result("api_path_query", {{"destHash", known_hex}}, bare),
            (json{{"has_path", true}, {"hops", 1}, {"interface", "Hub"}, {"expires", nullptr}, {"via", nullptr}}));
}

TEST_F(NetworkViewTest, PathQueryFailuresAreOrdinaryAnswers) {
  const std::string hex = base::to_hex(hash_of(5));
  const auto error = [](const char* text) { return json{{"has_path", false}, {"error", text}}; };
  // A reply of the wrong kind and a reply that never comes share one error text, so a caller
  // cannot tell them apart.
  EXPECT_EQ(result("api_path_query", {{"destHash", hex}}, [](const RpcRequest&) { return response::Ok{}; }),
            error("Unexpected response"))
      << "another kind of answer";
  EXPECT_EQ(result("api_path_query", {{"destHash", hex}}, [](const RpcRequest&) { return std::nullopt; }),
            error("Unexpected response"))
      << "a dropped reply";

  // A transport that never answers is given up on within the services' bound, not awaited
  // for ever.
  transport_.reset();
  // Nothing serves this transport, because call() only serves transport_, now empty. That is also
  // why the calls below can pass a null answer: it is never invoked.
  testing::FakeTransport silent(fx_.state());
  const auto started = fx_.clock().now_mono();
  EXPECT_EQ(result("api_path_query", {{"destHash", hex}}, nullptr), error("Unexpected response"));
  // Measured on the fixture's monotonic clock, the one that moves while nothing is ready, so the
  // wait is not spent in real time.
  EXPECT_LE(fx_.clock().now_mono() - started, std::chrono::seconds(6));
  // The blackhole view has no error form: a timeout here, and a missing node below, both read as
  // an empty list.
  EXPECT_EQ(result("api_network_blackhole", json::object(), nullptr), (json{{"entries", json::array()}}));

  // Ending the transport changes the error from a timeout's to an unreachable one. The node is
  // stopped after that, and its error then wins although the transport is still ended, so the
  // steps cannot be swapped.
  silent.end();
  EXPECT_EQ(result("api_path_query", {{"destHash", hex}}, nullptr), error("Transport unreachable"));
  stop_node();
  EXPECT_EQ(result("api_path_query", {{"destHash", hex}}, nullptr), error("RNS not initialized"));
  EXPECT_EQ(result("api_network_blackhole", json::object(), nullptr), (json{{"entries", json::array()}}));

  // The frame refuses what is not text before the command runs.
  for (const char* args : {R"({"destHash": 7})", R"({"destHash": ["a"]})", R"({})", R"({"destHash": null})",
                           R"({"destHash": "a", "destHash": "b"})"}) {
    // Uses call(), since result() would count a refusal as a failure. The arguments are raw text
    // because a json object could not hold the repeated destHash key.
    const Answer refused = call("api_path_query", args);
    EXPECT_FALSE(refused.resolved) << args << " -> " << refused.json;
  }
}

TEST(PathDiagnosticsTest, RowsBecomeTheDiagnosisOfAMissingPath) {
  struct Case {
    const char* what;
    std::optional<std::vector<InterfaceStatRpcEntry>> rows;
    json want;
  };
  // Frequency infinity becomes null. This test compares values that were never written out as
  // text, so the null must come from the function itself and not from the JSON writer.
  const json burst_entry = {{"name", "b"}, {"held_announces", 3}, {"incoming_announce_frequency", nullptr},
                            {"incoming_pr_frequency", 0.25}, {"burst_active", true}, {"pr_burst_active", false}};
  const json pr_entry = {{"name", "p"}, {"held_announces", 0}, {"incoming_announce_frequency", 1.5},
                         {"incoming_pr_frequency", 0.25}, {"burst_active", false}, {"pr_burst_active", true}};
  // In the second case the held counts add up over all rows, 0 + 3 + 0 + 2 = 5, and each flag is
  // true because a single row sets it. Row "p" holds nothing but is listed for its path response
  // burst, "c" has no burst but is listed for its 2 held announces, and "quiet" is left out.
  // Without statistics the path_response_burst_active key is absent, not false.
  const Case cases[] = {
      {"nothing held, no burst",
       std::vector{stat_row("a", 0, false, false)},
       {{"ingress_burst_active", false}, {"path_response_burst_active", false}, {"held_announces", 0},
        {"interfaces_holding_announces", json::array()}}},
      {"held and burst flags, infinite frequency",
       std::vector{stat_row("quiet", 0, false, false), stat_row("b", 3, true, false, kInf), stat_row("p", 0, false, true),
                   stat_row("c", 2, false, false)},
       {{"ingress_burst_active", true}, {"path_response_burst_active", true}, {"held_announces", 5},
        {"interfaces_holding_announces",
         {burst_entry, pr_entry,
          {{"name", "c"}, {"held_announces", 2}, {"incoming_announce_frequency", 1.5}, {"incoming_pr_frequency", 0.25},
           {"burst_active", false}, {"pr_burst_active", false}}}}}},
      {"statistics unavailable",
       std::nullopt,
       {{"ingress_burst_active", false}, {"held_announces", 0}, {"interfaces_holding_announces", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(path_diagnostics(c.rows), c.want);
  }
}

TEST(NetworkBlackholeTest, RowsNewestFirstWithTheirLifetimeLeft) {
  const double now = 1000.0;
  // The third value is the creation time and the fourth the lifetime. Time left is creation plus
  // lifetime minus now: 900 + 300 - 1000 = 200 for hash 3, while 500 + 10 - 1000 = -490 for hash 2
  // is raised to 0. No lifetime gives null. The NaN row needs a defined place, as NaN compares
  // false with every number and would leave a sort without a valid order.
  std::vector<BlackholeRpcEntry> rows = {
      {hash_of(1), std::nullopt, 100.0, std::nullopt, BlackholeReason::Manual, std::nullopt, true},
      {hash_of(2), std::nullopt, 500.0, 10.0, BlackholeReason::RateLimit, std::nullopt, false},
      {hash_of(3), std::nullopt, 900.0, 300.0, BlackholeReason::Malformed, "blocked by you", false},
      {hash_of(4), std::nullopt, 500.0, std::nullopt, BlackholeReason::ProtocolViolation, std::nullopt, false},
      {hash_of(5), std::nullopt, std::numeric_limits<double>::quiet_NaN(), std::nullopt, BlackholeReason::Manual,
       std::nullopt, false},
  };
  const auto entry = [](uint8_t first, json created, json expires_in, const char* reason) {
    return json{{"hash", base::to_hex(hash_of(first))}, {"created", created}, {"expires_in", expires_in},
                {"reason", reason}};
  };
  // Hash 3 shows that a row's own text takes the place of the name of its reason.
  const json want = json::array({
      entry(3, 900.0, 200.0, "blocked by you"),
      entry(2, 500.0, 0.0, "rate_limit"),  // expired, still listed
      entry(4, 500.0, nullptr, "protocol_violation"),  // same time: the transport's order
      entry(1, 100.0, nullptr, "manual"),
      entry(5, nullptr, nullptr, "manual"),  // no time counts as 0
  });
  EXPECT_EQ(network_blackhole_entries(rows, now), want);
}

TEST_F(NetworkViewTest, BlackholeCommandAsksTheTransportAndReadsTheWallClock) {
  const double now = fx_.clock().now_timestamp();
  const auto answer = [&](const RpcRequest&) -> std::optional<RpcResponse> {
    // Created 50 seconds ago with a lifetime of 80, so about 30 are left. This only works out if
    // the command reads the same wall clock as the test, not the monotonic one.
    return response::BlackholeList{{{hash_of(1), std::nullopt, now - 50, 80.0, BlackholeReason::Manual, std::nullopt,
                                     true}}};
  };
  const json got = result("api_network_blackhole", json::object(), answer);
  // Stops the test on a wrong size, before element 0 of an empty list is read.
  ASSERT_EQ(got["entries"].size(), 1u);
  // The tolerance of one second allows for time that passes while the command is driven.
  EXPECT_NEAR(got["entries"][0]["expires_in"].get<double>(), 30.0, 1.0);
  EXPECT_EQ(result("api_network_blackhole", json::object(), [](const RpcRequest&) { return response::Ok{}; }),
            (json{{"entries", json::array()}}));
}

}  // namespace
}  // namespace corvanta::commands
