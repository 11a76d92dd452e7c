// Two messengers, each a runtime process of its own, as TCP clients of one node on loopback:
// once A's link to B is up, B's answer goes back over that link as fast as A's messages come,
// even when B answers the moment a message arrives.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_data_dir.hpp"

namespace reply_process_test {
namespace {

namespace fs = std::filesystem;
using corvanta::harness::NodeProcess;
using namespace std::chrono_literals;

// A first message waits for a path and a link, which on a loaded machine can take minutes.
constexpr std::chrono::milliseconds kFirstContact = 150s;
constexpr int kRounds = 7;

struct Side {
  rns::identity::Identity identity = rns::identity::identity_generate();
  std::string delivery = base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
  std::unique_ptr<NodeProcess> tool;

  Side(const fs::path& root, uint16_t hub_port) {
    const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" +
                               corvanta::harness::tcp_client("Hub", hub_port);
    auto args = corvanta::harness::prepare_runtime_tool_dirs(root, identity, config);
    EXPECT_TRUE(args) << args.error();
    if (args) tool = std::make_unique<NodeProcess>(NodeProcess::Program{TOOL_RUNTIME_NODE_PATH}, std::move(*args));
  }

  // Queues `text` for `to`; the monotonic stamp of the tool's answer, none when nothing was queued.
  std::optional<int64_t> send(const Side& to, const std::string& text) {
    if (!tool->write_line("send " + to.delivery + " " + text)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + corvanta::harness::kLineLimit;
    while (std::chrono::steady_clock::now() < deadline && !tool->output_ended()) {
      auto line = tool->next_line(200ms);
      if (!line || !line->starts_with(R"({"command":"send")")) continue;
      const auto answer = nlohmann::json::parse(*line, nullptr, false);
      if (!answer.is_object() || !answer["id"].is_string()) return std::nullopt;
      return answer["mono_us"].get<int64_t>();
    }
    return std::nullopt;
  }

  // The stamp of the message event whose text begins with `word`.
  std::optional<int64_t> received(std::string_view word, std::chrono::milliseconds limit) {
    const std::string content = R"("content":")" + std::string(word) + " ";
    auto line = tool->wait_for_line({R"("event":"lxmf_message")", content}, limit);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line)["mono_us"].get<int64_t>();
  }
};

double median_ms(std::vector<int64_t> spans_us) {
  std::sort(spans_us.begin(), spans_us.end());
  return static_cast<double>(spans_us[spans_us.size() / 2]) / 1e3;
}

TEST(ReplyProcesses, AnAnswerOverTheLinkThePeerOpenedComesAsFastAsThePeersMessages) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  base::TempDir dir("reply_process_test");
  Side a(dir / "a", port);
  Side b(dir / "b", port);
  for (Side* side : {&a, &b}) {
    ASSERT_TRUE(side->tool);
    ASSERT_TRUE(side->tool->wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"}))
        << side->tool->log();
  }

  // A's first message brings its link up; A identifies on it, and B keeps it as A's way back.
  ASSERT_TRUE(a.send(b, "first message")) << a.tool->log();
  ASSERT_TRUE(b.received("first", kFirstContact)) << b.tool->log() << "\n--- A ---\n" << a.tool->log();
  ASSERT_TRUE(b.tool->wait_for_line({"remote peer identified on link"})) << b.tool->log();

  // B answers each message as soon as it is shown, the moment its link was last heard from.
  std::vector<int64_t> to_b, to_a;
  for (int round = 0; round < kRounds; ++round) {
    const std::string ask = "a" + std::to_string(round);
    const std::string answer = "b" + std::to_string(round);
    const auto asked = a.send(b, ask + " from the opener");
    ASSERT_TRUE(asked) << a.tool->log();
    const auto shown_at_b = b.received(ask, corvanta::harness::kLineLimit);
    ASSERT_TRUE(shown_at_b) << b.tool->log();
    const auto answered = b.send(a, answer + " back over its link");
    ASSERT_TRUE(answered) << b.tool->log();
    const auto shown_at_a = a.received(answer, corvanta::harness::kLineLimit);
    ASSERT_TRUE(shown_at_a) << a.tool->log();
    to_b.push_back(*shown_at_b - *asked);
    to_a.push_back(*shown_at_a - *answered);
  }
  // The answers took the link A opened; B opened none of its own.
  EXPECT_TRUE(b.tool->wait_for_line({"routing Direct LXMF message over authenticated backchannel"})) << b.tool->log();
  EXPECT_EQ(b.tool->count_lines({"link_establishing"}), 0u);

  const double opener = median_ms(to_b);
  const double backchannel = median_ms(to_a);
  RecordProperty("opener_median_ms", std::to_string(opener));
  RecordProperty("backchannel_median_ms", std::to_string(backchannel));
  EXPECT_LE(backchannel, 2 * opener) << "A to B " << opener << " ms, B to A " << backchannel << " ms";
  EXPECT_LE(opener, 2 * backchannel) << "A to B " << opener << " ms, B to A " << backchannel << " ms";
}

}  // namespace
}  // namespace reply_process_test
