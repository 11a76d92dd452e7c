// Direct messages, single packets and resources, from a runtime on a corvanta-node hub to a
// runtime that runs as a child process (the runtime node tool) and is killed with SIGKILL at
// random points, then started again on its data directory: every message the sender shows
// delivered is in the receiver's database.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_data_dir.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace direct_delivery_kill_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using corvanta::harness::NodeProcess;
namespace rt = corvanta::runtime;

constexpr size_t kMessages = 200;
// Messages queued at A and not ended yet, at most: a transfer cut by a kill ends the messages
// queued behind it on its link as failed, so only a few are queued at a time.
constexpr size_t kInFlight = 4;
// Messages delivered or stored between two kills, at most.
constexpr uint32_t kMostBetweenKills = 40;

// The ids of the messages in the database at `pool` with `condition` on their row.
std::set<std::string> message_ids(corvanta::db::DbPool& pool, const std::string& condition) {
  std::set<std::string> ids;
  auto conn = pool.get();
  auto stmt = (*conn)->prepare("SELECT id FROM messages WHERE " + condition);
  for (auto row = stmt->step(); row && *row; row = stmt->step()) ids.insert(stmt->column_text(0).value_or(""));
  return ids;
}

// The receiver: the runtime node tool on a data directory that outlives each of its processes.
class Receiver {
 public:
  explicit Receiver(uint16_t hub_port) : hub_port_(hub_port) {}

  // A fatal failure when the directories cannot be made.
  void prepare() {
    auto made = corvanta::harness::prepare_runtime_data_dir(data_dir(), identity);
    ASSERT_TRUE(made) << made.error();
    fs::create_directories(dir_ / "config");
    const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" +
                               corvanta::harness::tcp_client("Hub B", hub_port_);
    ASSERT_TRUE(base::write_private_file(dir_ / "config" / "config", base::as_span(config)));
  }

  // The child's log level is its own, whatever this process was given: warnings, and the
  // runtime's own line for each message it begins to handle.
  void start() {
    process_.emplace(NodeProcess::Program{"env"},
                     std::vector<std::string>{"SPDLOG_LEVEL=warn,corvanta_runtime=info", TOOL_RUNTIME_NODE_PATH,
                                              "--data-dir", data_dir().string(), "--config",
                                              (dir_ / "config").string()});
    counts_ = {};
  }

  void kill() {
    process_->signal(SIGKILL);
    (void)process_->wait_exit();
    process_.reset();
  }

  // What this process has done with the messages it was given, from its output.
  struct Counts {
    size_t received = 0;  // begun to handle
    size_t stored = 0;    // stored and shown
  };
  // Reads what the process printed, so that its output never fills the pipe and holds it up.
  const Counts& drain() {
    counts_.received = process_->count_lines_now({"inbound LXMF message received"});
    counts_.stored = process_->count_lines_now({R"("event":"lxmf_message")"});
    return counts_;
  }

  std::string log() const { return process_ ? process_->log() : std::string(); }
  std::string delivery_hex() const {
    return base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
  }
  fs::path data_dir() const { return dir_ / "data"; }

  const rns::identity::Identity identity = rns::identity::identity_generate();

 private:
  uint16_t hub_port_;
  base::TempDir dir_{"direct_delivery_kill_test"};
  std::optional<NodeProcess> process_;
  Counts counts_;
};

// A Direct message from A queued as the send commands queue it; its id.
std::string queue_direct(CommandRuntime& a, const std::string& to, std::string content) {
  rt::OutboundLxmfRequest request;
  request.destination = to;
  request.content = std::move(content);
  request.identity_id = a.hash();
  request.db = a.fx->db_handle();
  request.method = rt::kMethodDirect;
  request.requested_method = rt::kMethodDirect;
  auto& state = a.fx->state();
  auto id = corvanta::commands::queue_send_on(state.lxmf, *state.clock, std::move(request), false);
  if (id) corvanta::commands::note_queued_send(state, *id, std::nullopt);
  return id.value_or("");
}

// Every third message is a few kilobytes and goes as a resource; the others as one packet.
std::string content_of(size_t i, std::mt19937& rng) {
  if (i % 3 != 2) return "message " + std::to_string(i);
  std::string text = "resource " + std::to_string(i) + " ";
  const size_t size = 600 + rng() % 12'000;
  while (text.size() < size) text.push_back(static_cast<char>('a' + rng() % 26));
  return text;
}

// The links of A's Direct deliveries.
std::set<base::Hash16> delivery_links(CommandRuntime& a) {
  std::set<base::Hash16> links;
  std::lock_guard lock(a.fx->state().lxmf.mutex);
  const auto& manager = a.fx->state().lxmf.value;
  if (manager && manager->link_delivery) {
    for (const auto& [link_id, session] : manager->link_delivery->sessions) links.insert(link_id);
  }
  return links;
}

bool any_left(CommandRuntime& a, const std::set<base::Hash16>& links) {
  for (const auto& link_id : delivery_links(a)) {
    if (links.contains(link_id)) return true;
  }
  return false;
}

TEST(DirectDeliveryKill, EveryMessageShownDeliveredIsInTheKilledReceiversDatabase) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  LoopbackHub hub;
  CommandRuntime& a = hub.add("A");
  ASSERT_NO_FATAL_FAILURE(hub.start({&a}));
  Receiver b(hub.port);
  ASSERT_NO_FATAL_FAILURE(b.prepare());
  b.start();

  // A's view, read every few milliseconds of real time; the receiver's output read as well.
  auto last_look = std::chrono::steady_clock::now() - 1s;
  std::set<std::string> delivered;
  size_t ended = 0;
  const auto look = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look < 20ms) return;
    last_look = now;
    delivered = message_ids(a.fx->db(), "direction = 'outbound' AND state = 'delivered'");
    ended = message_ids(a.fx->db(), "direction = 'outbound' AND state IN ('delivered', 'failed')").size();
  };
  ASSERT_TRUE(hub.run_until([&] {
    look();
    (void)b.drain();
    return corvanta::harness::knows(*a.fx, b.delivery_hex());
  }, 120s)) << b.log();

  size_t queued = 0;
  const auto top_up = [&] {
    for (; queued < kMessages && queued < ended + kInFlight; ++queued) {
      EXPECT_FALSE(queue_direct(a, b.delivery_hex(), content_of(queued, rng)).empty());
    }
  };

  // Killed at a point drawn anew for each process, after a number of messages: as it begins to
  // handle one (its row not written yet: half of the kills), once it has stored and shown one
  // (its proof on the way), or once A has seen one more delivered (often right after the
  // proof). The receiver's output is read on every turn, so that the kill follows its line
  // closely.
  enum class Trigger { Received, Stored, Delivered };
  struct Point {
    Trigger trigger;
    size_t at;
  };
  const auto next_point = [&] {
    static constexpr Trigger kDraws[] = {Trigger::Received, Trigger::Received, Trigger::Stored, Trigger::Delivered};
    const Trigger trigger = kDraws[rng() % 4];
    const size_t more = 1 + rng() % kMostBetweenKills;
    return Point{trigger, (trigger == Trigger::Delivered ? delivered.size() : 0) + more};
  };
  const auto reached = [&](const Point& p) {
    const Receiver::Counts& counts = b.drain();
    switch (p.trigger) {
      case Trigger::Received: return counts.received >= p.at;
      case Trigger::Stored: return counts.stored >= p.at;
      case Trigger::Delivered: return delivered.size() >= p.at;
    }
    return false;
  };
  int kills = 0;
  Point point = next_point();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const bool moved = hub.run_until([&] {
      look();
      top_up();
      return ended == kMessages || reached(point);
    }, 600s);
    ASSERT_TRUE(moved) << "delivered " << delivered.size() << ", ended " << ended << "\n" << b.log();
    if (ended == kMessages) break;
    const auto links = delivery_links(a);
    b.kill();
    ++kills;
    b.start();
    // A learns that B went away only from its links' silence: its clock runs on until they
    // are gone.
    for (int second = 0; second < 3600 && any_left(a, links); ++second) a.fx->advance(1s);
    ASSERT_FALSE(any_left(a, links));
    point = next_point();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  b.kill();
  delivered = message_ids(a.fx->db(), "direction = 'outbound' AND state = 'delivered'");

  auto pool = corvanta::db::open_database(b.data_dir());
  ASSERT_TRUE(pool) << pool.error();
  const std::set<std::string> stored = message_ids(**pool, "direction = 'inbound'");
  std::vector<std::string> lost;
  for (const auto& id : delivered) {
    if (!stored.contains(id)) lost.push_back(id);
  }
  std::cout << "[ kill ] " << kMessages << " messages, " << kills << " kills in "
            << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s: " << delivered.size()
            << " shown delivered, " << kMessages - delivered.size() << " failed, " << stored.size()
            << " stored at the receiver, " << lost.size() << " delivered but not stored\n";
  EXPECT_TRUE(lost.empty()) << lost.size() << " messages shown delivered are not in the receiver's database";
  EXPECT_GT(kills, 0);
  EXPECT_FALSE(delivered.empty());
}

}  // namespace
}  // namespace direct_delivery_kill_test
