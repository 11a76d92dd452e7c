/*
 * Tests the parts of the send sequence that work without a coroutine: trimming and limiting the
 * text, parsing the method, the queue step and what follows a queued message. The queue step tests
 * share a fixture with an active identity and an installed manager, call queue_send_on directly
 * and then read the messages table or the captured log. Where a test changes the manager it takes
 * the manager's mutex in a block of its own, because queue_send_on locks the same one.
 * run_send_sequence itself is not run here.
 */
#include "corvanta-commands/commands/messaging/send_sequence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::send_sequence_test {
namespace {

using namespace std::chrono_literals;
namespace rt = corvanta::runtime;

// Each of the three is 32 hex digits, the 16 bytes that the queue step needs of a destination.
constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";
constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";

TEST(ValidateMessageContent, TrimsAndRefusesOnlyPastTheResourceLimit) {
  // One buffer, cut into the cases: limit + 1 digits and two blanks.
  const std::string buffer = std::string(kMaxContentBytes + 1, 'x') + " \n";
  // The cases are views into the one buffer, so it must outlive them, and the large text is not
  // copied per case.
  const std::string_view all(buffer);
  struct Case {
    std::string_view content;
    std::optional<size_t> kept;  // nothing: refused
  };
  // The third case drops one digit from the front and keeps the two blanks: 134,217,729 bytes
  // before the trim, exactly the limit after it. In the last one the ideographic space and the
  // no-break space count as white space, leaving the 2 bytes of "hi".
  const std::vector<Case> cases{
      {all.substr(0, kMaxContentBytes), kMaxContentBytes},
      {all.substr(0, kMaxContentBytes + 1), std::nullopt},
      // The limit applies after the trim.
      {all.substr(1), kMaxContentBytes},
      {" \t\r\n ", 0},
      {"\u3000 hi \u00a0", 2},
  };
  for (const auto& c : cases) {
    auto out = validate_message_content(c.content);
    if (!c.kept) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), (AppError{"bad_request", "Message exceeds protocol resource limit"}));
      continue;
    }
    // Prints the size and not the content, which can be over 134 million characters.
    ASSERT_TRUE(out) << c.content.size();
    EXPECT_EQ(out->size(), *c.kept);
  }
  EXPECT_EQ(*validate_message_content("\u3000 hi \u00a0"), "hi");
}

TEST(ParseDeliveryMethod, KnowsThreeWordsAndReadsEverythingElseAsAutomatic) {
  const std::vector<std::pair<std::optional<std::string>, uint8_t>> cases{
      {"opportunistic", 1}, {" Direct ", 2},   {"PROPAGATED", 3}, {"\tdirect\n", 2}, {"auto", 0},
      {"AUTO", 0},          {"", 0},           {std::nullopt, 0}, {"fast", 0},       {"direct!", 0},
  };
  // An absent text is printed as "<absent>", which tells it from the empty string; both read as 0.
  for (const auto& [text, code] : cases) EXPECT_EQ(parse_delivery_method(text), code) << text.value_or("<absent>");
  EXPECT_EQ(default_reaction_action(), "add");
}

// The manual clock, counting its monotonic readings so a test knows when the sender asked for the lock.
class CountingClock final : public base::Clock {
 public:
  double now_timestamp() const override { return manual.now_timestamp(); }
  // The reading is taken before it is counted: a test that moves the time after seeing the
  // count must not change the reading.
  base::MonoInstant now_mono() const override {
    const base::MonoInstant now = manual.now_mono();
    {
      std::lock_guard lock(mutex_);
      ++reads_;
    }
    // Notified after the mutex is released, so a woken waiter does not at once block on it.
    read_.notify_all();
    return now;
  }
  void sleep_for(base::MonoDuration d) const override { manual.sleep_for(d); }
  // The predicate also covers a reading that came before the wait began: the count is already
  // there and the wait returns at once.
  void wait_for_reads(size_t count) const {
    std::unique_lock lock(mutex_);
    read_.wait(lock, [&] { return reads_ >= count; });
  }

  base::ManualClock manual;

 private:
  // These are mutable because now_mono is const in the Clock interface, yet has to count.
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable size_t reads_ = 0;
};

class QueueStepTest : public ::testing::Test {
 protected:
  // Without the manager every queue attempt would end in NotQueued, so the tests start with one
  // and take it away where that is the case under test.
  QueueStepTest() {
    fx_.activate_identity(kIdentity, kLxmfHash);
    fx_.install_manager(kIdentity, kLxmfHash);
  }
  // Both method fields start equal, as run_send_sequence fills them; with resolve_method the queue
  // step may replace the first.
  rt::OutboundLxmfRequest request(uint8_t method) {
    rt::OutboundLxmfRequest r;
    r.destination = kPeer;
    r.content = "hello";
    r.identity_id = kIdentity;
    r.db = fx_.db_handle();
    r.method = method;
    r.requested_method = method;
    return r;
  }
  // Tells a missing row, "<no row>", from a row whose method is null, "NULL", so a failed
  // comparison shows which of the two happened.
  std::string stored_method(const std::string& id) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT delivery_method FROM messages WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->step().value_or(false)) return "<no row>";
    return stmt->column_text(0).value_or("NULL");
  }

  harness::RuntimeFixture fx_;
};

// The test holds the manager lock while a second thread asks for it, and moves a manual clock on
// during the wait. No real second passes.
TEST_F(QueueStepTest, AWaitForTheManagerLockIsLoggedOnlyPastOneSecond) {
  struct Case {
    base::MonoDuration wait;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {1000ms, {}},
      {1001ms, {"send waited on lxmf manager lock waited_ms=1001"}},
      {2500ms, {"send waited on lxmf manager lock waited_ms=2500"}},
  };
  for (const auto& c : cases) {
    base::log::Capture logs;
    CountingClock clock;
    // Starts as a failure, since a default constructed expected would hold an empty string and
    // pass the check below even if the sender had set nothing.
    std::expected<std::string, rt::QueueFailure> id = std::unexpected(rt::QueueFailure::NotQueued);
    // Taken before the thread starts, so the sender is sure to find the lock held.
    std::unique_lock held(fx_.state().lxmf.mutex);
    std::thread sender([&] { id = queue_send_on(fx_.state().lxmf, clock, request(rt::kMethodDirect), true); });
    // The first reading is the sender's time of asking. Advancing before it would put the whole
    // wait ahead of that reading and give 0 ms; once it is taken, 1001 ms of advance reads as a
    // wait of 1001 ms.
    clock.wait_for_reads(1);
    clock.manual.advance(c.wait);
    held.unlock();
    // The join comes before id and the log are read, so the sender has finished with both.
    sender.join();
    EXPECT_TRUE(id);
    std::vector<std::string> lines;
    // Lines of other log targets are skipped, as the queue step may log through those as well.
    for (const auto& r : logs.records()) {
      if (r.target == kMessagingLogTarget) lines.push_back(r.text);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(QueueStepTest, TheAutomaticChoiceIsStoredByName) {
  const double now = fx_.clock().now_timestamp();
  struct Case {
    std::string name;
    std::optional<double> seen_ago;  // nothing: never seen
    std::optional<std::string> compression;
    bool propagation_on;
    std::string method;
  };
  // The first two cases sit on either side of the 7200 s edge. The compression case was seen
  // 864,000 s ago, which by age alone would be propagated, so it shows the unsupported mark
  // deciding instead.
  const std::vector<Case> cases{
      {"seen within 7200 s", 7200.0, std::nullopt, true, "direct"},
      {"seen earlier", 7201.0, std::nullopt, true, "propagated"},
      {"never seen", std::nullopt, std::nullopt, true, "propagated"},
      {"compression unsupported", 10.0 * 86400, "unsupported", true, "opportunistic"},
      {"propagation off", std::nullopt, std::nullopt, false, "direct"},
  };
  for (const auto& c : cases) {
    // Clears the row of the case before, so that "never seen" really has none.
    fx_.exec("DELETE FROM identity_activity");
    if (c.seen_ago) {
      const db::ActivityRecord seen{.dest_hash = kPeer, .services = {"lxmf.delivery"},
                                    .lxmf_compression_support = c.compression, .last_seen = now - *c.seen_ago};
      ASSERT_TRUE(db::record_identity_activity(fx_.db(), std::span(&seen, 1)));
    }
    {
      // The block ends before queue_send_on is called, which would otherwise deadlock on this
      // mutex.
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value->propagation_enabled = c.propagation_on;
      fx_.state().lxmf.value->peer_compression.clear();
      // A relay to take the propagated ones: without one the router refuses them.
      fx_.state().lxmf.value->router.outbound_propagation_node = base::Hash16{0x5e};
    }
    const auto id = queue_send_on(fx_.state().lxmf, fx_.clock(), request(rt::kMethodAutomatic), true);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(stored_method(*id), c.method) << c.name;
  }
  // A method given as forced stands without the choice.
  const auto forced = queue_send_on(fx_.state().lxmf, fx_.clock(), request(rt::kMethodPropagated), false);
  ASSERT_TRUE(forced);
  // The last case left propagation off, where the automatic choice gave direct, so "propagated"
  // here shows that no choice was made.
  EXPECT_EQ(stored_method(*forced), "propagated");
}

TEST_F(QueueStepTest, NothingIsQueuedWithoutAManagerOrForADestinationOtherThan16Bytes) {
  // 40 hex digits are 20 bytes, so this one is refused although a manager is installed.
  auto forty = request(rt::kMethodDirect);
  forty.destination = std::string(40, 'a');
  EXPECT_FALSE(queue_send_on(fx_.state().lxmf, fx_.clock(), forty, true));
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    // Empties the slot, which the next call finds under the lock and answers with NotQueued.
    fx_.state().lxmf.value.reset();
  }
  EXPECT_FALSE(queue_send_on(fx_.state().lxmf, fx_.clock(), request(rt::kMethodDirect), true));
  auto conn = fx_.db().get();
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(stmt->step().value_or(false));
  // One count covers both refusals: neither may have left a row behind.
  EXPECT_EQ(stmt->column_int(0).value_or(-1), 0);
}

// The row must never name a file that was not written: it could be another message's, which
// deleting this conversation would then remove.
TEST_F(QueueStepTest, AnAttachmentThatCannotBeWrittenQueuesNothing) {
  std::filesystem::path files;
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    files = rt::identity_files_dir(*fx_.state().lxmf.value);
  }
  const auto with_file = [&] {
    auto r = request(rt::kMethodDirect);
    r.attachment = rt::OutboundAttachment{.image = false, .name = "report.pdf", .mime = "", .data = {1, 2, 3}};
    return r;
  };
  // The parent must exist for the blocking file to be created. With a regular file at the folder's
  // path, the folder cannot be made and the attachment cannot be written.
  std::filesystem::create_directories(files.parent_path());
  { std::ofstream blocker(files); }  // a file where the folder should be
  const auto failed = queue_send_on(fx_.state().lxmf, fx_.clock(), with_file(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), rt::QueueFailure::AttachmentNotStored);
  {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_int(0).value_or(-1), 0);
  }

  // With the blocker gone the same request goes through, which shows that the file was what
  // stopped the first one.
  std::filesystem::remove(files);
  const auto sent = queue_send_on(fx_.state().lxmf, fx_.clock(), with_file(), false);
  ASSERT_TRUE(sent);
  auto conn = fx_.db().get();
  auto stmt = (*conn)->prepare("SELECT attachment_stored_name FROM messages WHERE id = ?1");
  stmt->bind(1, *sent);
  ASSERT_TRUE(stmt->step().value_or(false));
  const std::string stored = stmt->column_text(0).value_or("");
  ASSERT_FALSE(stored.empty());
  // Checks the disk as well as the row: the stored name must belong to a file in the identity's
  // folder.
  EXPECT_TRUE(std::filesystem::exists(files / stored));
}

// The runtime node tool queues through this too: without the wake its message would wait for
// the next period of the tick task.
TEST_F(QueueStepTest, AQueuedSendKeepsItsClientIdAndWakesTheTickTask) {
  // Runs once with a client id and once without, since the wake must come in both cases but the
  // map entry in the first alone.
  for (const std::optional<std::string>& client_id : {std::optional<std::string>("out_1"), std::optional<std::string>()}) {
    (void)fx_.state().tick_wakeup.try_notified();
    const auto id = queue_send_on(fx_.state().lxmf, fx_.clock(), request(rt::kMethodDirect), false);
    ASSERT_TRUE(id);
    // try_notified takes a pending wake, and the call at the top of the loop has drained any
    // earlier one, so a wake seen here could only come from after it.
    ASSERT_FALSE(fx_.state().tick_wakeup.try_notified()) << "the queue step alone wakes nothing";
    note_queued_send(fx_.state(), *id, client_id);
    EXPECT_TRUE(fx_.state().tick_wakeup.try_notified()) << client_id.value_or("no client id");
    // Locked after note_queued_send has returned, because that takes the same mutex when there is
    // a client id.
    std::lock_guard lock(fx_.state().client_msg_ids.mutex);
    // Uses find, since operator[] would insert an empty entry and hide a missing one.
    const auto kept = fx_.state().client_msg_ids.value.find(*id);
    EXPECT_EQ(kept == fx_.state().client_msg_ids.value.end() ? std::nullopt : std::optional(kept->second), client_id);
  }
}

}  // namespace
}  // namespace corvanta::commands::send_sequence_test
