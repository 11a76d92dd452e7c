/*
 * Drives the restart that follows an interface edit, and the LoRa removal command, against a
 * configuration written to the fixture's directory. The restart tests fill an UpdateRestartJob
 * whose start callback is a stub, so the test picks which attempt succeeds and records what was
 * started. The coroutine runs on the fixture, and its outcome is read from three places: the
 * progress steps collected by the emitter, the number of update events, and the configuration text
 * left behind. The last test joins both halves by asking for a removal while a restart is still
 * suspended.
 */
#include "corvanta-commands/commands/interfaces/pipeline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/sync/notify.hpp"
#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::client_section;
using interfaces_testing::InterfaceCommandTest;
using nlohmann::json;

// The remark line and ingress_control have no counterpart in TcpClientSpec. A rollback that
// rebuilt the section from the spec would lose them, so finding this exact text again shows that
// the saved text itself was put back.
const std::string kOld = "  [[Old]]\n    # hand-tuned\n    type = TCPClientInterface\n    target_host = old.example\n"
                         "    target_port = 1\n    ingress_control = No\n";
const std::string kHead = "[reticulum]\n  share_instance = No\n\n[interfaces]\n";

class UpdateRollback : public InterfaceCommandTest {};

// Runs a restart whose new interface cannot start, and varies what the rollback has to work with:
// a saved section and a working old interface, a saved section and a failing one, or no saved
// section.
TEST_F(UpdateRollback, AFailedStartPutsBackOnlyTheOldSubsection) {
  struct Case {
    std::string what;
    bool keep_old_section;
    // Empty means the stub lets the old interface start; a text becomes the error of that second
    // start.
    std::optional<std::string> old_restart_error;
    std::string error;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"old restarts", true, std::nullopt, "boom. Rolled back: TCP interface active (#7).", true},
      {"old fails to restart", true, "e2", "boom. Config restored, but old interface restart failed: e2.", true},
      {"nothing kept", false, std::nullopt, "boom. Rollback config write failed.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so steps and events of the previous case would otherwise add to
    // the exact counts checked below.
    fx_.emitter().clear();
    const std::string before = kHead + kOld;
    // The update wrote New; another command added Other since.
    const std::string after = kHead + client_section("New", "new.example", 2) + client_section("Other", "o", 3);
    write_config(after);
    std::vector<std::string> started;
    // The old section is cut from the text before the edit, since the file on disk no longer holds
    // it. With std::nullopt the job has nothing to write back, which leads to the "Rollback config
    // write failed" case.
    UpdateRestartJob job{.operation = "update_tcp",
                         .state = fx_.state_ptr(),
                         .dir = dir(),
                         .old_section = c.keep_old_section ? interface_subsection_text(before, "Old") : std::nullopt,
                         .old_spec = TcpClientSpec{"Old", "old.example", 1, {}},
                         .new_spec = TcpClientSpec{"New", "new.example", 2, {}},
                         .start = [&](StatePtr, InterfaceSpec spec) -> asio::awaitable<StartResult> {
                           // Recorded before the outcome is chosen, so failed attempts count as
                           // well: New then Old gives 2, and New alone gives 1.
                           started.push_back(spec_name(spec));
                           if (spec_name(spec) == "New") co_return std::unexpected(std::string("boom"));
                           if (c.old_restart_error) co_return std::unexpected(*c.old_restart_error);
                           co_return std::string("TCP interface active (#7)");
                         }};
    fx_.drive(restart_updated_interface(std::move(job)));
    const auto steps_seen = steps("update_tcp");
    // Fatal on purpose, because the lines below index both elements.
    ASSERT_EQ(steps_seen.size(), 2u);
    EXPECT_EQ(steps_seen[0]["step"], "Restarting interface...");
    EXPECT_EQ(steps_seen[0]["done"], false);
    EXPECT_EQ(steps_seen[1]["step"], "Update failed");
    EXPECT_EQ(steps_seen[1]["error"], c.error);
    EXPECT_EQ(started.size(), c.keep_old_section ? 2u : 1u) << "the old interface restarts only after a rollback";
    EXPECT_EQ(fx_.emitter().count("hub_interfaces_update"), 1u);
    const auto text = config().value();
    // Without a rollback the file must stay exactly as the update left it, New included. The
    // remaining checks apply to a restored file, hence the continue.
    if (!c.restored) {
      EXPECT_EQ(text, after);
      continue;
    }
    EXPECT_NE(text.find(kOld), std::string::npos) << "the old subsection byte for byte:\n" << text;
    // Parsing proves that the spliced text is still a valid configuration, which a plain text
    // search would not show.
    const auto parsed = rns::runtime::parse_config(text);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(rns::runtime::interface_section(*parsed, "New"));
    EXPECT_TRUE(rns::runtime::interface_section(*parsed, "Other")) << "another command's change survives";
  }
}

// The success path needs no old section, so old_section stays empty. What remains to be observed
// is how the old live interface is found by name and deregistered.
TEST_F(UpdateRollback, ASuccessfulStartReportsItsTextAndStopsTheOldLiveInterface) {
  testing::FakeTransport transport(fx_.state());
  UpdateRestartJob job{.operation = "update_tcp",
                       .state = fx_.state_ptr(),
                       .dir = dir(),
                       .old_section = std::nullopt,
                       .old_spec = TcpClientSpec{"Old", "h", 1, {}},
                       .new_spec = TcpClientSpec{"New", "h", 2, {}},
                       .start = [](StatePtr, InterfaceSpec) -> asio::awaitable<StartResult> {
                         co_return std::string("TCP interface active (#9)");
                       }};
  // Started without being driven to its end, because the job waits for an answer from the
  // transport that this same test has to serve in the loop below.
  auto pending = fx_.start(restart_updated_interface(std::move(job)));
  fx_.drive_until([&] {
    // The request is not inspected: whatever is asked gets the same three rows. Ids 5 and 6 share
    // the name Old, so the expected result {5} shows that the search stops at the first match.
    transport.serve([](const rns::transport::RpcRequest&) -> std::optional<rns::transport::RpcResponse> {
      rns::transport::response::InterfaceStats stats;
      stats.rows.push_back({.id = 4, .name = "Other"});
      stats.rows.push_back({.id = 5, .name = "Old"});
      stats.rows.push_back({.id = 6, .name = "Old"});
      return rns::transport::RpcResponse{stats};
    });
    return pending.ready();
  });
  // The transport keeps other commands in one mixed list, so the deregistrations are picked out by
  // type.
  std::vector<uint64_t> dropped;
  for (const auto& command : transport.others)
    if (const auto* d = std::get_if<rns::transport::cmd::DeregisterInterface>(&command)) dropped.push_back(d->interface_id);
  EXPECT_EQ(dropped, std::vector<uint64_t>{5}) << "only the first live interface of the old name";
  EXPECT_EQ(steps("update_tcp").back()["step"], "TCP interface active (#9)");
  EXPECT_EQ(steps("update_tcp").back()["done"], true);
}

// The name " Radio " matches [[Radio]] once trimmed, while an empty name and one containing "="
// end in "Failed".
TEST_F(UpdateRollback, ALoraRadioIsRemovedByNameWhateverTheAnswer) {
  struct Case {
    std::string name;
    std::string step;
  };
  const std::string radio = "  [[Radio]]\n    type = RNodeInterface\n    port = /dev/ttyUSB0\n";
  for (const auto& c : std::vector<Case>{{" Radio ", "Connection removed."}, {"", "Failed"}, {"a=b", "Failed"}}) {
    SCOPED_TRACE(c.name);
    write_config(kHead + radio + client_section("Other", "o", 3));
    fx_.emitter().clear();
    const auto answer = call("remove_lora_interface", {{"name", c.name}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    // The answer is the same for good and bad names, as it merely says that the work was queued.
    // The real outcome arrives later as a step.
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}}));
    EXPECT_EQ(final_step("remove_lora")["step"], c.step);
    const bool removed = c.step == "Connection removed.";
    // Compares two booleans, so a failed case also proves that the radio is still in the file.
    EXPECT_EQ(config()->find("[[Radio]]") == std::string::npos, removed);
    EXPECT_NE(config()->find("[[Other]]"), std::string::npos);
    EXPECT_EQ(fx_.emitter().count("hub_interfaces_update"), removed ? 1u : 0u);
  }
}

TEST_F(UpdateRollback, ARemovalRightAfterAnEditWaitsForItsRestartAndStaysRemoved) {
  // The edit's restart fails only after the removal was asked for; its rollback must not bring
  // the removed radio back.
  const std::string radio = "  [[Radio]]\n    type = RNodeInterface\n    port = /dev/ttyUSB0\n";
  write_config(kHead + radio);
  // Holds the first start open, which gives the test a moment in which the restart is provably
  // unfinished.
  base::Notify gate;
  bool waiting = false;
  std::vector<std::string> started;
  UpdateRestartJob job{.operation = "update_lora",
                       .state = fx_.state_ptr(),
                       .dir = dir(),
                       .old_section = radio,
                       .old_spec = LoraSpec{.name = "Radio", .port = "/dev/ttyUSB0"},
                       .new_spec = LoraSpec{.name = "Radio", .port = "/dev/ttyUSB1"},
                       .start = [&](StatePtr, InterfaceSpec spec) -> asio::awaitable<StartResult> {
                         // Both specs are named Radio, so the port is what tells the new attempt
                         // (ttyUSB1) from the rollback (ttyUSB0).
                         started.push_back(std::get<LoraSpec>(spec).port);
                         if (started.size() > 1) co_return std::string("RNode interface active (#3)");
                         // Set before suspending, so that drive_until below returns once the
                         // restart is inside its start call. Asking for the removal earlier would
                         // not test the overlap.
                         waiting = true;
                         co_await gate.notified();
                         co_return std::unexpected(std::string("boom"));
                       }};
  spawn_restart_task(fx_.state_ptr(), std::move(job), "update_lora");
  fx_.drive_until([&] { return waiting; });
  const auto answer = call("remove_lora_interface", {{"name", "Radio"}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_TRUE(steps("remove_lora").empty()) << "the removal waits for the restart";
  gate.notify_one();
  EXPECT_EQ(final_step("remove_lora")["step"], "Connection removed.");
  EXPECT_EQ(steps("update_lora").back()["step"], "Update failed");
  // The second entry shows that the rollback really ran and restored the radio, so its absence
  // from the file below is the work of the removal that followed.
  EXPECT_EQ(started, (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0"}));
  EXPECT_EQ(config()->find("[[Radio]]"), std::string::npos) << *config();
}

}  // namespace
}  // namespace corvanta::commands
