// The network commands end to end: runtimes A and B, each on its own data directory and
// corvanta.db, TCP clients of one corvanta-node over loopback, their commands called by name
// as JSON text through their dispatchers. The paths, the byte counters and the hub's stop are
// real.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/contacts/blocking.hpp"
#include "corvanta-commands/commands/network/network_commands.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace network_commands_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using nlohmann::json;

constexpr auto kWait = 90s;

std::vector<corvanta::commands::CommandWrapper> commands() {
  auto out = corvanta::commands::network_commands();
  for (auto& wrapper : corvanta::commands::blocking_commands()) out.push_back(std::move(wrapper));
  return out;
}

json answer_of(const Answer& answer) {
  EXPECT_TRUE(answer.resolved) << answer.json;
  return answer.resolved ? json::parse(answer.json) : json();
}

// The hashes of the announce records, in their order.
std::vector<std::string> announce_hashes(const json& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.value("hash", ""));
  return out;
}

std::string hub_transport_identity(LoopbackHub& hub) {
  auto key = base::read_file(hub.node.dir() / "storage" / "transport_identity");
  if (!key) return "";
  auto identity = rns::identity::identity_from_private_key(*key);
  return identity ? base::to_hex(identity->hash()) : "";
}

// Asks `check` (which may call commands) until it holds, letting the runtimes run a little
// between two asks; false past kWait.
bool poll(LoopbackHub& hub, const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    int looks = 0;
    hub.run_until([&] { return ++looks > 50; }, 5s);
  }
  return false;
}

class NetworkCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait)); }

  LoopbackHub hub;
  CommandRuntime& a = hub.add("A", {.commands = commands()});
  CommandRuntime& b = hub.add("B", {.commands = commands()});
};

TEST_F(NetworkCommandsEndToEnd, PathsAnnouncesAndBlackholesBetweenTwoRuntimes) {
  std::string upper = b.delivery_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(answer_of(hub.invoke(a, "request_path", json{{"hash", "  " + upper + " "}})),
            (json{{"hash", upper}, {"success", true}}));

  json path;
  ASSERT_TRUE(poll(hub, [&] {
    path = answer_of(hub.invoke(a, "api_path_query", json{{"destHash", b.delivery_hex()}}));
    return path.value("has_path", false);
  })) << path;
  EXPECT_EQ(path["interface"], "Hub A");
  const std::string hub_identity = hub_transport_identity(hub);
  ASSERT_FALSE(hub_identity.empty());
  EXPECT_EQ(path["via"], hub_identity) << "the hub forwards";

  // B's announce leaves B: its counters moved within the check's window.
  json before;
  ASSERT_TRUE(poll(hub, [&] {
    before = answer_of(hub.invoke(a, "api_announces", json::object()));
    const auto hashes = announce_hashes(before);
    return std::find(hashes.begin(), hashes.end(), b.delivery_hex()) != hashes.end();
  })) << before;
  const auto old_hashes = announce_hashes(before);
  const auto place = std::find(old_hashes.begin(), old_hashes.end(), b.delivery_hex()) - old_hashes.begin();
  ASSERT_LT(static_cast<size_t>(place), old_hashes.size()) << before;
  const json first_record = before[static_cast<size_t>(place)];
  // An announce emitted within the second of the last one heard counts as a repeat: a second of
  // B's time lies between them, whatever the machine's pace.
  b.fx->advance(std::chrono::seconds(1));
  const json announced = answer_of(hub.invoke(b, "trigger_announce", json::object()));
  EXPECT_EQ(announced["success"], true) << announced;
  EXPECT_EQ(announced["retried"], false) << announced;
  EXPECT_TRUE(announced["sent_bytes"].is_number() && announced["sent_bytes"].get<double>() > 0) << announced;
  ASSERT_EQ(b.fx->emitter().named("announce_triggered").back().payload, announced);

  // A keeps B's record once, at its first place, with the new announce.
  json after;
  ASSERT_TRUE(poll(hub, [&] {
    after = answer_of(hub.invoke(a, "api_announces", json::object()));
    for (const auto& record : after)
      if (record.value("hash", "") == b.delivery_hex()) return record != first_record;
    return false;
  })) << after;
  const auto hashes = announce_hashes(after);
  EXPECT_EQ(std::count(hashes.begin(), hashes.end(), b.delivery_hex()), 1);
  EXPECT_EQ(std::find(hashes.begin(), hashes.end(), b.delivery_hex()) - hashes.begin(), place);

  // B blocked at A, for the whole node: the transport drops B's identity.
  answer_of(hub.invoke(a, "block_contact",
                       json{{"args", {{"hash", b.delivery_hex()}, {"escalate_to_blackhole", true}}}}));
  json listed;
  ASSERT_TRUE(poll(hub, [&] {
    listed = answer_of(hub.invoke(a, "api_network_blackhole", json::object()));
    return !listed["entries"].empty();
  })) << listed;
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["hash"], b.hash());
  EXPECT_EQ(listed["entries"][0]["reason"], "manual");
  EXPECT_EQ(listed["entries"][0]["expires_in"], nullptr);

  // The hub gone: nothing can leave B, and B says so without announcing.
  hub.node.signal(SIGTERM);
  ASSERT_TRUE(hub.node.wait_exit(30s).has_value()) << hub.log();
  Answer last;
  ASSERT_TRUE(poll(hub, [&] {
    last = hub.invoke(b, "trigger_announce", json::object());
    return last.resolved && last.json == "null";
  })) << last.json;
  EXPECT_EQ(b.fx->emitter().named("announce_triggered").back().payload,
            (json{{"success", false}, {"error", "no_interfaces"}}));
}

}  // namespace
}  // namespace network_commands_end_to_end_test
