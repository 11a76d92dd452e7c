/*
 * Calls the cancel command through its wrapper on a runtime fixture and compares the answer with
 * what is left behind: the router's queues, the message row, the two id maps, the emitted steps
 * and the tick wake-up. Messages are queued for real and stay in the router, so a test can look
 * before and after the cancel. Shared state is read under the same mutexes the command takes, in
 * short scopes that end before the next command runs, since a lock still held would block it.
 */
#include "corvanta-commands/commands/messaging/cancel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/router_step.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::cancel_test {
namespace {

using nlohmann::json;

constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "fedcba9876543210fedcba9876543210";
const std::string kRecipient = "0011223344556677889900aabbccddee";

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class CancelTest : public ::testing::Test {
 protected:
  // The identity is activated with the same hashes the manager gets, so rows queued under kOwner
  // belong to the identity the command looks up.
  CancelTest() {
    fx_.activate_identity(kOwner, kOwnerLxmf);
    fx_.install_manager(kOwner, kOwnerLxmf);
  }

  // Takes any JSON value, so a test can also send a wrong type. A missing or unresolved answer
  // becomes the string "rejected", which can't be mistaken for the object a successful command
  // gives.
  json cancel(const json& msg_id) {
    auto answer = std::make_shared<std::optional<Answer>>();
    CommandWrapper wrapper;
    for (auto& w : conversation_commands()) {
      if (w.name == "cancel_lxmf_message") wrapper = std::move(w);
    }
    fx_.run(wrapper.run_task(CommandContext{fx_.state_ptr()}, json{{"args", {{"msg_id", msg_id}}}}.dump(),
                             [answer](Answer given) { *answer = std::move(given); }));
    if (!answer->has_value() || !(*answer)->resolved) return json("rejected");
    return json::parse((*answer)->json);
  }
  // Queued for a recipient that is not reachable: it waits in the router.
  std::string queue(const std::string& client_id, uint8_t method = runtime::kMethodDirect) {
    runtime::OutboundLxmfRequest request;
    request.destination = kRecipient;
    request.content = "withdraw me";
    request.identity_id = kOwner;
    request.db = fx_.db_handle();
    request.method = method;
    request.requested_method = method;
    auto id = runtime::queue_outbound_lxmf(fx_.state().lxmf, std::move(request));
    EXPECT_TRUE(id);
    // The request carries no client id, so the pair is recorded here by hand, where the command
    // will look it up.
    std::lock_guard lock(fx_.state().client_msg_ids.mutex);
    fx_.state().client_msg_ids.value[*id] = client_id;
    return *id;
  }
  std::string row_state(const std::string& id) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT state FROM messages WHERE id = ?1");
    stmt->bind(1, id);
    // A missing row and a failed read both give an empty text, which equals none of the states the
    // tests expect.
    return stmt->step().value_or(false) ? stmt->column_text(0).value_or("") : "";
  }
  // Counts over both places a message can wait in, the outbound queue and the messages still
  // lacking a stamp. One means held exactly once; an outbound entry without a hash is not counted.
  size_t router_holds(const std::string& id) {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    const auto& router = fx_.state().lxmf.value->router;
    size_t n = 0;
    for (const auto& m : router.pending_outbound) n += m.hash && base::to_hex(*m.hash) == id;
    for (const auto& [hash, m] : router.deferred_stamps) n += base::to_hex(hash) == id;
    return n;
  }
  std::vector<json> steps() {
    std::vector<json> out;
    for (const auto& e : fx_.emitter().named("lxmf_step")) out.push_back(e.payload);
    return out;
  }

  harness::RuntimeFixture fx_;
};

TEST_F(CancelTest, AQueuedMessageIsWithdrawnByItsIdOrItsClientId) {
  struct Case {
    std::string name;
    bool by_client_id;
    bool upper_case;
  };
  const std::vector<Case> cases = {
      {"message id", false, false}, {"client id", true, false}, {"message id in capitals", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a client id of its own, such as "out_client id", so no case can find an entry
    // of another.
    const std::string client = "out_" + c.name;
    const std::string id = queue(client);
    ASSERT_EQ(router_holds(id), 1u);
    {
      std::lock_guard lock(fx_.state().sent_awaiting_proof.mutex);
      // Nothing is sent here, so the entry is planted; without it the check that the cancel erases
      // it would pass on an empty map.
      fx_.state().sent_awaiting_proof.value[id] = 1.0;
    }
    // Events and a pending wake-up left by queueing are dropped, so what is seen below comes from
    // the cancel.
    fx_.emitter().clear();
    (void)fx_.state().tick_wakeup.try_notified();

    // The capitals case also has blanks around it; the answer must still hold the trimmed id in
    // lower case.
    const std::string given = c.by_client_id ? client : c.upper_case ? "  " + upper(id) + " " : id;
    EXPECT_EQ(cancel(given), (json{{"cancelled", true}, {"client_msg_id", client}, {"msg_id", id}, {"ok", true}}));
    EXPECT_EQ(router_holds(id), 0u);
    EXPECT_EQ(row_state(id), "cancelled");
    EXPECT_EQ(steps(), (std::vector<json>{
                           {{"client_msg_id", client}, {"method", "direct"}, {"msg_id", id}, {"step", "cancelled"}}}));
    EXPECT_TRUE(fx_.state().tick_wakeup.try_notified());
    {
      std::lock_guard lock(fx_.state().client_msg_ids.mutex);
      EXPECT_FALSE(fx_.state().client_msg_ids.value.contains(id));
    }
    {
      std::lock_guard lock(fx_.state().sent_awaiting_proof.mutex);
      EXPECT_FALSE(fx_.state().sent_awaiting_proof.value.contains(id));
    }

    fx_.emitter().clear();
    // The first cancel erased the client id, hence null, and the row's "cancelled" state is one
    // the update skips.
    EXPECT_EQ(cancel(id), (json{{"cancelled", false}, {"client_msg_id", nullptr}, {"msg_id", id}, {"ok", true}}))
        << "a second cancel finds nothing left";
    EXPECT_TRUE(steps().empty());
  }
}

TEST_F(CancelTest, FinishedUnknownAndMalformedIdsCancelNothing) {
  const std::string other = queue("out_other");
  // Sixty-four times 'd' is valid hex, so this takes the message id path and the answer has
  // "client_msg_id" as null instead of leaving the key out.
  const std::string delivered(64, 'd');
  fx_.exec("INSERT INTO messages (id, source, destination, timestamp, state, direction, identity_id) VALUES ('" +
           delivered + "', '" + kOwnerLxmf + "', '" + kRecipient + "', 1, 'delivered', 'outbound', '" + kOwner + "')");
  fx_.emitter().clear();
  EXPECT_EQ(cancel(delivered),
            (json{{"cancelled", false}, {"client_msg_id", nullptr}, {"msg_id", delivered}, {"ok", true}}));
  EXPECT_EQ(row_state(delivered), "delivered");

  // None of these is 64 hex digits after trimming and cutting: wrong lengths, a letter outside
  // hex, plain words, and a real id whose last digit became a quote. Each is therefore looked up
  // as a client id and missed.
  const std::vector<std::string> texts = {"",
                                          std::string(10'000, 'a'),
                                          std::string(63, 'a'),
                                          std::string(65, 'a'),
                                          std::string(64, 'g'),
                                          "out_never_sent",
                                          "ünïcödé ✓",
                                          other.substr(0, 63) + "'"};
  for (const auto& text : texts) {
    const json answer = cancel(text);
    ASSERT_TRUE(answer.is_object()) << text.substr(0, 40);
    EXPECT_EQ(answer["cancelled"], false) << text.substr(0, 40);
    EXPECT_FALSE(answer.contains("client_msg_id")) << "a client id nobody sent";
    // size() counts bytes, so the bound is 128 characters of up to four UTF-8 bytes each, 512 in
    // all.
    EXPECT_LE(answer["msg_id"].get<std::string>().size(), 128u * 4);
  }
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(router_holds(other), 1u);
  EXPECT_EQ(row_state(other), "sending");
  // A number where the record wants a string yields no resolved answer.
  EXPECT_EQ(cancel(json(5)), json("rejected"));
}

TEST_F(CancelTest, WithoutAnIdentityOnlyTheRouterDecides) {
  const std::string id = queue("out_1");
  // Both the table and the cache have to lose the identity, as a filled cache could still supply
  // it.
  fx_.exec("UPDATE identities SET is_active = 0");
  {  // the cached identity is stale
    std::lock_guard lock(fx_.state().active_identity_cache.mutex);
    fx_.state().active_identity_cache.value.reset();
  }
  // The router's removal alone makes this true; the update, bound to no active identity, leaves
  // kOwner's row alone.
  EXPECT_EQ(cancel(id)["cancelled"], true);
  EXPECT_EQ(row_state(id), "sending") << "the row belongs to an identity that is not active";
}

TEST_F(CancelTest, AMessageWaitingForItsStampLeavesAndItsSearchStops) {
  const auto recipient = *base::from_hex(kRecipient);
  base::Hash16 destination{};
  std::copy(recipient.begin(), recipient.end(), destination.begin());
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    auto& router = fx_.state().lxmf.value->router;
    // A cost no search ends within the test's life.
    lxmf::record_outbound_stamp_cost(router.outbound_stamp_costs, destination, 60, fx_.clock().now_timestamp());
  }
  const std::string waiting = queue("out_waiting");
  const std::string searching = queue("out_searching");
  std::shared_ptr<lxmf::BackgroundStampSearch> search;
  std::string running;
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    auto& router = fx_.state().lxmf.value->router;
    // The recorded cost makes both messages wait for a stamp, so neither is in the outbound queue
    // yet.
    ASSERT_EQ(router.deferred_stamps.size(), 2u);
    lxmf::router_stamp_step(router);
    ASSERT_TRUE(router.stamp_job);
    // This handle keeps the search alive after the router has dropped its job, so its end can be
    // checked below.
    search = router.stamp_job->search;
    ASSERT_TRUE(search);
    running = base::to_hex(router.stamp_job->message_id);
  }
  ASSERT_TRUE(running == waiting || running == searching);
  // Which message the step picks is left open; the test follows whichever is running.
  const std::string idle = running == waiting ? searching : waiting;

  // The idle message goes first, while the other search still runs; in the reverse order there
  // would be no search left to prove untouched.
  EXPECT_EQ(cancel(idle)["cancelled"], true);
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    EXPECT_TRUE(fx_.state().lxmf.value->router.stamp_job) << "another message's search goes on";
  }
  EXPECT_EQ(cancel(running)["cancelled"], true);
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    EXPECT_FALSE(fx_.state().lxmf.value->router.stamp_job);
    EXPECT_TRUE(fx_.state().lxmf.value->router.deferred_stamps.empty());
  }
  // At this cost the search would not end by itself in time, so wait() returning at all shows the
  // cancel stopped it.
  EXPECT_FALSE(search->wait().has_value()) << "the search stopped without a stamp";
  EXPECT_EQ(row_state(running), "cancelled");
  EXPECT_EQ(row_state(idle), "cancelled");
}

}  // namespace
}  // namespace corvanta::commands::cancel_test
