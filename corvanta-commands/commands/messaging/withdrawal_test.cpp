/*
 * Runs the deletion commands against a loaded runtime and checks which queued sends go and which
 * stay. A fixture sets up two identities, only the first with a loaded manager, and reads the
 * places where a send leaves a trace: the router's queue, the outbox file and the tracking entry.
 * One table of cases then runs each command on a fresh fixture, with sends to two peers queued
 * beforehand. The fixture's helpers take the locks themselves, so a test calls them without
 * holding one.
 */
#include "corvanta-commands/commands/messaging/withdrawal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/identity/deletion.hpp"
#include "corvanta-commands/commands/messaging/command_fixture_testing.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-commands/commands/system/clearing.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/outbox.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/router_step.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::withdrawal_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testing::kIdentity;
using testing::kLxmfHash;
const std::string kPeer = testing::kPeer;
const std::string kOther(32, 'b');
const std::string kSecond = "22222222222222222222222222222222";
// Serves as both the row's id and the outbox file's name, so it has the 64 hex digits of a message
// hash.
const std::string kSecondSend(64, 'e');

// A loaded manager of the active identity, its outbox where the identity's folder keeps it, and
// a second identity that is not loaded, with a send of its own kept in its outbox.
class DeletionTest {
 public:
  DeletionTest() {
    fx_.activate_identity(kIdentity, kLxmfHash);
    fx_.install_manager(kIdentity, kLxmfHash);
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      // Must be set before the first queue() call: kept() looks under this directory, and the
      // deletions remove files from it.
      fx_.state().lxmf.value->lxmf_dir = fx_.data_dir() / ".corvanta" / "identities" / kIdentity / "lxmf";
    }
    // Each list is taken by value because the elements of a braced list are const; the wrappers
    // can then be moved out of the copy.
    for (auto list : {conversation_commands(), clearing_commands(), identity_deletion_commands()}) {
      for (auto& wrapper : list) wrappers_.push_back(std::move(wrapper));
    }
    db::upsert_identity(fx_.db(), kSecond, std::string(32, '3'), "Second", "");
    // The state 'sending' makes this an outbound row that has not ended, held by an identity whose
    // queue is not in memory.
    fx_.exec("INSERT INTO messages (id, source, destination, timestamp, state, direction, identity_id) VALUES ('" +
             kSecondSend + "', 'x', '" + kPeer + "', 1, 'sending', 'outbound', '" + kSecond + "')");
    const fs::path second = second_outbox() / kSecondSend;
    fs::create_directories(second.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on disk before a
    // command runs.
    std::ofstream(second) << "signed text";
  }

  // Queues a Direct message for the active identity and returns its hex id. The tracking entry is
  // added by hand, so that tracked() has something to lose when the rows are deleted.
  std::string queue(const std::string& peer, const std::string& content) {
    runtime::OutboundLxmfRequest request;
    request.destination = peer;
    request.content = content;
    request.identity_id = kIdentity;
    request.db = fx_.db_handle();
    request.method = runtime::kMethodDirect;
    request.requested_method = runtime::kMethodDirect;
    auto id = runtime::queue_outbound_lxmf(fx_.state().lxmf, std::move(request));
    EXPECT_TRUE(id);
    std::lock_guard lock(fx_.state().client_msg_ids.mutex);
    fx_.state().client_msg_ids.value[*id] = "out_" + content;
    return id.value_or("");
  }
  // Tried once already, as an Opportunistic message waits between its tries.
  void mark_sent_once(const std::string& id) {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    // Only the state changes and the message stays in the queue. A withdrawal therefore still
    // finds it there, but has to report it as sent.
    for (auto& m : fx_.state().lxmf.value->router.pending_outbound) {
      if (base::to_hex(*m.hash) == id) m.state = lxmf::kMessageStateSent;
    }
  }
  bool queued(const std::string& id) {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    for (const auto& m : fx_.state().lxmf.value->router.pending_outbound) {
      if (base::to_hex(*m.hash) == id) return true;
    }
    return false;
  }
  // The file is checked apart from the queue, since a file left behind could bring the send back
  // after a restart.
  bool kept(const std::string& id) {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return fs::exists(runtime::outbox_dir(fx_.state().lxmf.value->lxmf_dir) / id);
  }
  bool tracked(const std::string& id) {
    std::lock_guard lock(fx_.state().client_msg_ids.mutex);
    return fx_.state().client_msg_ids.value.contains(id);
  }
  fs::path second_outbox() { return runtime::outbox_dir_of(fx_.data_dir() / ".corvanta", kSecond); }

  // Runs the named command to its end and tells whether it resolved. An unknown name leaves the
  // answer empty and gives false, so a misspelt command fails the test instead of passing unseen.
  bool call(const std::string& name, const json& args) {
    auto answer = std::make_shared<std::optional<Answer>>();
    for (const auto& w : wrappers_) {
      if (w.name != name) continue;
      fx_.run(w.run_task(CommandContext{fx_.state_ptr()}, args.dump(),
                         [answer](Answer given) { *answer = std::move(given); }));
    }
    return answer->has_value() && (*answer)->resolved;
  }

 private:
  harness::RuntimeFixture fx_;
  std::vector<CommandWrapper> wrappers_;
};

TEST(Deletion, QueuedSendsOfDeletedRowsLeaveTheRouterAndTheirOutboxFilesGo) {
  // What each command must take away: peer_goes covers both sends to kPeer, other_goes the one to
  // kOther, second_goes the file of the identity that is not loaded.
  struct Case {
    std::string command;
    json args;
    bool peer_goes;
    bool other_goes;
    bool second_goes;
  };
  const std::vector<Case> cases = {
      {"delete_conversation", {{"hash", kPeer}}, true, false, false},
      {"api_clear_messages", json::object(), true, true, false},
      {"api_reset_database", json::object(), true, true, false},
      // Never the active one: its queue is not touched, the other's outbox goes with its folder.
      {"api_delete_identity", {{"hashHex", kSecond}, {"cascade", true}}, false, false, true},
      {"api_delete_identity", {{"hashHex", kSecond}}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Built anew for each case, because a command deletes rows, files or a whole identity that the
    // next case needs.
    DeletionTest t;
    const std::string waiting = t.queue(kPeer, "waiting");
    const std::string tried = t.queue(kPeer, "tried");
    const std::string other = t.queue(kOther, "other");
    t.mark_sent_once(tried);
    // Without this check a send that was never queued or written would later pass as withdrawn.
    for (const auto& id : {waiting, tried, other}) ASSERT_TRUE(t.queued(id) && t.kept(id));

    // Capturing starts after the queueing, just ahead of the command under test.
    base::log::Capture cap;
    ASSERT_TRUE(t.call(c.command, c.args));
    for (const auto& id : {waiting, tried}) {
      EXPECT_EQ(t.queued(id), !c.peer_goes) << id;
      EXPECT_EQ(t.kept(id), !c.peer_goes) << id;
      EXPECT_EQ(t.tracked(id), !c.peer_goes) << id;
    }
    EXPECT_EQ(t.queued(other), !c.other_goes);
    EXPECT_EQ(t.kept(other), !c.other_goes);
    EXPECT_EQ(fs::exists(t.second_outbox() / kSecondSend), !c.second_goes);
    // The message tried once may have reached the peer: it cannot be called back.
    const std::string expected = c.other_goes ? "withdrawn=2 already_sent=1" : "withdrawn=1 already_sent=1";
    const auto records = cap.records();
    // The counts are disjoint. Clearing all messages takes three sends: "waiting" and "other" give
    // withdrawn=2, "tried" gives already_sent=1. Deleting one conversation leaves "other" alone,
    // hence withdrawn=1.
    const auto said = std::ranges::count_if(records, [&](const base::log::Record& r) {
      return r.message == "queued messages of deleted rows withdrawn" && r.text.find(expected) != std::string::npos;
    });
    // One record per command, not one per message; deleting the second identity must not write
    // this one.
    EXPECT_EQ(said, c.peer_goes ? 1 : 0);
  }
}

}  // namespace
}  // namespace corvanta::commands::withdrawal_test
