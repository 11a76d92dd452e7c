/*
 * Runs the blocking, peer and contact commands against a database and an in-memory transport
 * model, and checks the answers, the events with their order, and the rows and blackhole entries
 * left behind. A test names a command; `call` starts its wrapper as a task and turns the loop,
 * serving transport requests from the model, until the task is done. Database, model and emitter
 * keep their state across the calls of one test, so a test clears the emitter or the request log
 * just before the call it wants to look at. Where no fake transport is set up, the commands see a
 * stopped node.
 */
#include "corvanta-commands/commands/contacts/blocking.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/contacts/contacts.hpp"
#include "corvanta-commands/commands/peers/peers.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/db_testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::blocking_test {
namespace {

using nlohmann::json;
namespace request = rns::transport::request;
namespace response = rns::transport::response;

// All four are 32 lower-case hexadecimal digits, 16 bytes each: they fit hash16, and they compare
// equal as text with what the commands answer.
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kOwnerLxmf = "fedcba9876543210fedcba9876543210";
constexpr const char* kPeer = "a1b2c3d4e5f60718a1b2c3d4e5f60718";
constexpr const char* kPeerIdentity = "00112233445566778899aabbccddeeff";

// Takes at most 32 digits, since the copy has no bound of its own; fewer would leave the tail
// zero. Text that is not hexadecimal ends the test through value().
base::Hash16 hash16(const std::string& hex) {
  base::Hash16 out{};
  const auto bytes = base::from_hex(hex).value();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A transport with a blackhole table: it knows the identities of `known` destinations (as if
// they had announced) and answers the requests the commands send.
struct TransportModel {
  std::map<base::Hash16, base::Hash16> known;  // destination -> identity
  // Keyed by identity hash, not by destination. The reason decides which of the two bulk removals
  // can take an entry.
  std::map<base::Hash16, rns::transport::BlackholeReason> table;
  // False makes a blackhole request go unanswered, which a command must tell apart from an
  // identity that is not known.
  bool answer_blackhole = true;

  // An empty optional means that the request gets no answer at all; a refusal would be a
  // response::Error. Changes to `table` stay visible to later requests and to the test itself.
  std::optional<rns::transport::RpcResponse> operator()(const rns::transport::RpcRequest& r) {
    if (const auto* q = std::get_if<request::ResolveIdentityHash>(&r)) {
      const auto it = known.find(q->input);
      // An unknown destination is still answered, with an empty result. That is the case in which
      // the block command looks further and may queue the escalation.
      return response::HashResult{it == known.end() ? std::nullopt : std::optional(it->second)};
    }
    if (const auto* q = std::get_if<request::BlackholeIdentity>(&r)) {
      if (!answer_blackhole) return std::nullopt;
      table[q->hash] = q->reason;
      return response::Ok{};
    }
    // erase returns 0 or 1, so the answer is true only when an entry was really there; the unblock
    // command's "unblackholed" follows it.
    if (const auto* q = std::get_if<request::UnblackholeIdentity>(&r)) return response::BoolResult{table.erase(q->hash) > 0};
    if (std::holds_alternative<request::GetBlackholedIdentities>(r)) {
      response::BlackholeList list;
      for (const auto& [hash, reason] : table) list.rows.push_back({.identity_hash = hash, .reason = reason});
      return list;
    }
    if (const auto* q = std::get_if<request::FilterBlackholedDests>(&r)) {
      response::BlackholedDests found;
      for (const auto& dest : q->dests) {
        const auto it = known.find(dest);
        // A destination is found only through `known`. One whose identity is in the table but
        // which never announced is left out, so the blocked list must match that one by its stored
        // identity instead.
        if (it != known.end() && table.contains(it->second)) found.dests.push_back(dest);
      }
      return found;
    }
    // Both bulk removals share the loop below; `clear` picks the rule, and the number removed is
    // the answer.
    const bool clear = std::holds_alternative<request::ClearSystemBlackholes>(r);
    if (clear || std::holds_alternative<request::PurgeUnverifiedBlackholes>(r)) {
      int64_t n = 0;
      for (auto it = table.begin(); it != table.end();) {
        const bool manual = it->second == rns::transport::BlackholeReason::Manual;
        const bool verified = std::any_of(known.begin(), known.end(), [&](auto& k) { return k.second == it->first; });
        // Clearing takes whatever is not manual. Purging takes manual entries whose identity
        // belongs to no known destination: with a manual entry for X and `known` empty, a purge
        // removes X and a clear keeps it.
        if (clear ? !manual : (manual && !verified)) {
          // erase hands back the next position, so the iterator is advanced by hand only in the
          // other branch.
          it = table.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
      return response::IntResult{n};
    }
    // A request the model has no rule for gets an error at once, so a command that starts sending
    // a new kind shows up as a wrong result and not as a wait.
    return response::Error{"unexpected"};
  }
};

class BlockingCommandsTest : public ::testing::Test {
 protected:
  // Commands are looked up by their registered name, so a renamed command fails in wrappers_.at.
  // An identity is made active here because blocks and contacts are stored per identity.
  BlockingCommandsTest() {
    for (auto& wrapper : blocking_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
    for (auto& wrapper : peer_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
    for (auto& wrapper : contact_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
    fx_.activate_identity(kOwner, kOwnerLxmf);
  }

  // Calls `name` with the argument text on `state`, serving the transport (when there is one)
  // until it answers.
  Answer call(const std::string& name, std::string args = "{}",
              std::shared_ptr<runtime::RuntimeState> state = nullptr) {
    // Shared with the responder, so an answer that comes after run_until has given up still has a
    // place to be written to.
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    auto pending = fx_.start(wrappers_.at(name).run_task(CommandContext{state ? state : fx_.state_ptr()},
                                                         std::move(args), std::move(responder)));
    // The transport is served inside the predicate, on each turn, because the task may be waiting
    // for its answer; serving once beforehand would miss requests sent later. std::ref keeps the
    // model's changes in model_ and not in a copy.
    EXPECT_TRUE(fx_.run_until([&] {
      if (transport_) transport_->serve(std::ref(model_));
      return pending.ready();
    }));
    EXPECT_TRUE(answer->has_value());
    // A missing answer has already failed the test above; the default value only lets the caller
    // go on.
    return answer->value_or(Answer{});
  }
  // For calls that must succeed. A refused call fails the test with the error text and gives a
  // null value, so an error is never compared as if it were a result.
  json result(const std::string& name, const json& args = json::object()) {
    const auto answer = call(name, args.dump());
    EXPECT_TRUE(answer.resolved) << name << ": " << answer.json;
    return answer.resolved ? json::parse(answer.json) : json();
  }
  // The record sits under the parameter name `args`, the name the frame also puts in its refusal
  // message.
  static json block(const std::string& hash, bool escalate) {
    return json{{"args", {{"hash", hash}, {"escalate_to_blackhole", escalate}}}};
  }
  static json unblock(const std::string& hash, bool remove) {
    return json{{"args", {{"hash", hash}, {"also_remove_blackhole", remove}}}};
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : fx_.emitter().events()) names.push_back(e.name);
    return names;
  }
  void with_transport() { transport_.emplace(fx_.state()); }
  // Writes the activity row, the second place besides the transport from which a command can learn
  // the identity behind a destination. The ASSERT leaves only this helper, not the calling test.
  void add_peer(const std::string& dest, const std::string& identity, double last_seen,
                std::vector<std::string> services = {"lxmf.delivery"}) {
    const db::ActivityRecord seen{.dest_hash = dest, .services = std::move(services), .display_name = "node",
                                  .last_interface = "tcp", .identity_hash = identity, .last_seen = last_seen};
    ASSERT_TRUE(db::record_identity_activity(fx_.db(), std::span(&seen, 1)));
  }
  size_t pending_rows() { return static_cast<size_t>(count("SELECT COUNT(*) FROM pending_blackholes")); }
  // Gives -1 when no value can be read, so a failed query is not taken for an empty table; through
  // pending_rows it turns into a huge number and fails the comparison too.
  int64_t count(const std::string& sql) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(sql);
    (void)stmt->step();
    return stmt->column_int(0).value_or(-1);
  }

  // Declared first and so destroyed last: the fake transport below is built on this fixture's
  // state and has to go before it.
  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
  TransportModel model_;
  std::optional<testing::FakeTransport> transport_;
};

// The full path of an escalated block. The contact, the visible peer and the queued row are set up
// first, so that each of them can be seen to disappear.
TEST_F(BlockingCommandsTest, EscalatedBlockOfAKnownIdentityBlackholesItAndEmitsInOrder) {
  with_transport();
  model_.known[hash16(kPeer)] = hash16(kPeerIdentity);
  result("add_contact", json{{"args", {{"hash", kPeer}, {"display_name", "Bob"}}}});
  add_peer(kPeer, kPeerIdentity, fx_.clock().now_timestamp());
  ASSERT_EQ(result("api_get_peers_snapshot").size(), 1u);
  // A leftover from an earlier attempt: a blackhole that succeeds must also remove this row, or
  // the same escalation would stay queued.
  ASSERT_TRUE(db::enqueue_pending_blackhole(fx_.db(), kPeer, kOwner, std::nullopt, std::nullopt));
  fx_.emitter().clear();

  // Typed in capitals with blanks around: folded, so the inbound path's lower-case text matches.
  const std::string typed = " A1B2C3D4E5F60718A1B2C3D4E5F60718\t";
  EXPECT_EQ(result("block_contact", block(typed, true)),
            (json{{"hash", kPeer}, {"display_name", "Bob"}, {"blackholed", true}, {"blackhole_pending", false}}));
  // Comparing the whole list fixes the order and also fails on an extra or repeated event.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"blackhole_update", "contacts_update", "contact_blocked",
                                                     "peer_removed"}));
  EXPECT_EQ(fx_.emitter().named("contact_blocked")[0].payload,
            (json{{"ok", true}, {"hash", kPeer}, {"display_name", "Bob"}, {"blackholed", true},
                  {"blackhole_pending", false}}));
  EXPECT_EQ(fx_.emitter().named("peer_removed")[0].payload, (json{{"hash", kPeer}}));
  EXPECT_EQ(fx_.emitter().named("contacts_update")[0].payload, json::array());
  // The entry names the identity, though the command was given the destination hash.
  EXPECT_EQ(fx_.emitter().named("blackhole_update")[0].payload["entries"][0]["hash"], kPeerIdentity);
  EXPECT_TRUE(model_.table.contains(hash16(kPeerIdentity)));
  EXPECT_TRUE(db::is_blocked(fx_.db(), kPeer, kOwner));
  EXPECT_EQ(pending_rows(), 0u) << "the earlier queued escalation is done";
  EXPECT_EQ(result("api_contacts"), json::array());
  EXPECT_EQ(result("api_get_peers_snapshot"), json::array());

  const auto listed = result("api_blocked_contacts");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["hash"], kPeer);
  EXPECT_EQ(listed[0]["display_name"], "Bob");
  EXPECT_EQ(listed[0]["is_network_blocked"], true);
  EXPECT_EQ(listed[0]["is_blackhole_pending"], false);
}

// With neither an announced destination nor an activity row the identity cannot be resolved, so
// the block is stored and the escalation waits in the queue.
TEST_F(BlockingCommandsTest, UnknownIdentityIsQueuedAndUnblockClearsTheQueueOnly) {
  with_transport();
  EXPECT_EQ(result("block_contact", block(kPeer, true)),
            (json{{"hash", kPeer}, {"display_name", ""}, {"blackholed", false}, {"blackhole_pending", true}}));
  EXPECT_EQ(fx_.emitter().count("blackhole_update"), 0u);
  EXPECT_EQ(result("api_blocked_contacts")[0]["is_blackhole_pending"], true);
  const auto queued = db::list_pending_blackholes(fx_.db(), kOwner);
  ASSERT_TRUE(queued && queued->size() == 1u);
  // Compares the whole row, its owner and time included, not just the hash.
  EXPECT_EQ((*queued)[0], (db::PendingBlackhole{kPeer, kOwner, std::nullopt, std::nullopt, fx_.clock().now_timestamp()}))
      << "the row as the announce handler reads it";

  // Without the flag the queued row stays.
  fx_.emitter().clear();
  EXPECT_EQ(result("unblock_contact", unblock(kPeer, false)),
            (json{{"hash", kPeer}, {"unblackholed", false}, {"pending_cleared", false}}));
  // This peer has no activity row, and its update is "peer_removed"; the next test stores one and
  // gets "peers_updated".
  EXPECT_EQ(event_names(), (std::vector<std::string>{"contacts_update", "contact_unblocked", "peer_removed"}));
  EXPECT_EQ(pending_rows(), 1u);

  // Blocks again, because the call above lifted the block. The event and request logs are then
  // emptied so that the checks below see the unblock alone.
  result("block_contact", block(kPeer, true));
  fx_.emitter().clear();
  transport_->requests.clear();
  EXPECT_EQ(result("unblock_contact", unblock(kPeer, true)),
            (json{{"hash", kPeer}, {"unblackholed", false}, {"pending_cleared", true}}));
  // "blackhole_update" is sent although nothing left the blackhole table: removing the queued row
  // is reason enough.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"blackhole_update", "contacts_update", "contact_unblocked",
                                                     "peer_removed"}));
  EXPECT_EQ(pending_rows(), 0u);
  bool by_destination = false;
  for (const auto& r : transport_->requests) {
    if (const auto* q = std::get_if<request::UnblackholeIdentity>(&r)) by_destination |= q->hash == hash16(kPeer);
  }
  EXPECT_TRUE(by_destination) << "an unresolved identity still lifts an entry under the destination hash";
  EXPECT_EQ(result("api_blocked_contacts"), json::array());
}

// The counterpart of the queued case: here the identity is known and blackholed, so the model
// finds an entry to erase and "unblackholed" is true, while there is no queued row to clear.
TEST_F(BlockingCommandsTest, UnblockLiftsTheBlackholeAndThePeerReturns) {
  with_transport();
  model_.known[hash16(kPeer)] = hash16(kPeerIdentity);
  add_peer(kPeer, kPeerIdentity, fx_.clock().now_timestamp());
  result("block_contact", block(kPeer, true));
  ASSERT_TRUE(model_.table.contains(hash16(kPeerIdentity)));

  fx_.emitter().clear();
  EXPECT_EQ(result("unblock_contact", unblock(kPeer, true)),
            (json{{"hash", kPeer}, {"unblackholed", true}, {"pending_cleared", false}}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"blackhole_update", "contacts_update", "contact_unblocked",
                                                     "peers_updated"}));
  EXPECT_TRUE(model_.table.empty());
  EXPECT_FALSE(db::is_blocked(fx_.db(), kPeer, kOwner));
  EXPECT_EQ(result("api_get_peers_snapshot").size(), 1u);
  EXPECT_EQ(result("api_contacts"), json::array()) << "unblocking does not restore the contact";
}

// Three ways to end with both flags false: a hash of the wrong length, a request that gets no
// answer, and no node. The block itself is accepted each time.
TEST_F(BlockingCommandsTest, EscalationIsSkippedForOtherLengthsAndWhenTheTransportDoesNotAnswer) {
  with_transport();
  const std::string long_hash(64, 'c');
  EXPECT_EQ(result("block_contact", block(long_hash, true)),
            (json{{"hash", long_hash}, {"display_name", ""}, {"blackholed", false}, {"blackhole_pending", false}}));
  // The length is judged before the transport is asked, so not even a lookup was sent.
  EXPECT_TRUE(transport_->requests.empty());

  // The identity resolves from the stored activity, the transport drops the request: nothing queued.
  add_peer(kPeer, kPeerIdentity, 10.0);
  // Nothing is queued here because the queue is for unknown identities, and this one is known from
  // the activity row.
  model_.answer_blackhole = false;
  EXPECT_EQ(result("block_contact", block(kPeer, true)),
            (json{{"hash", kPeer}, {"display_name", ""}, {"blackholed", false}, {"blackhole_pending", false}}));
  EXPECT_EQ(pending_rows(), 0u);

  // No node at all: the identity from the database, no answer, nothing queued either.
  transport_.reset();
  {
    // The handle is part of the shared runtime state and is guarded by its own mutex, so it is
    // cleared under that lock.
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value.reset();
  }
  EXPECT_EQ(result("block_contact", block(kPeer, true))["blackholed"], false);
  EXPECT_EQ(pending_rows(), 0u);
}

// Each peer can be flagged through one source only, so losing a source shows up on exactly the
// rows that depend on it.
TEST_F(BlockingCommandsTest, BlockedListFlagsFromEachSourceAndFromTheIdentitySourceAlone) {
  with_transport();
  const std::string known_dest = kPeer;                            // the transport knows its key
  const std::string stored_dest = "b1b2c3d4e5f60718a1b2c3d4e5f60718";  // only the activity row names it
  const std::string short_dest = "c1b2c3d4e5f60718";                    // 16 characters, activity row
  const std::string queued_dest = "d1b2c3d4e5f60718a1b2c3d4e5f60718";
  const std::string other_identity = "ffeeddccbbaa99887766554433221100";
  // No activity row is written for this destination: only the transport can tie it to its
  // blackholed identity.
  model_.known[hash16(known_dest)] = hash16(kPeerIdentity);
  model_.table[hash16(kPeerIdentity)] = rns::transport::BlackholeReason::Manual;
  model_.table[hash16(other_identity)] = rns::transport::BlackholeReason::Manual;
  add_peer(stored_dest, other_identity, 1.0);
  // The blanks around the stored identity are on purpose: the flag is found only if the text is
  // trimmed before it is compared.
  add_peer(short_dest, "  " + other_identity + " ", 1.0);
  for (const auto& dest : {known_dest, stored_dest, short_dest}) {
    result("block_contact", block(dest, false));
    // Gives each block a time of its own; with equal times "newest first" would not fix an order.
    fx_.clock().advance_seconds(1);
  }
  result("block_contact", block(queued_dest, true));
  // The first row checks the defaults: its NULL time reads as 0.0, which puts it last, and its
  // NULL name reads as empty text. The second belongs to another identity; its huge time would put
  // it on top if the owner were not checked.
  fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id, display_name, blocked_at) "
           "VALUES ('e1', '" + std::string(kOwner) + "', NULL, NULL), ('f1', 'someone else', '', 9e12)");

  struct Want {
    std::string hash;
    bool network;
    bool pending;
  };
  // With the first block at time t the others follow at t+1, t+2 and t+3, so the queued one leads
  // and the row without a time closes the list.
  const std::vector<Want> want = {{queued_dest, false, true}, {short_dest, true, false}, {stored_dest, true, false},
                                  {known_dest, true, false},  {"e1", false, false}};
  auto check = [&](const std::vector<Want>& expected) {
    const auto listed = result("api_blocked_contacts");
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].hash);
      EXPECT_EQ(listed[i]["hash"], expected[i].hash) << "newest block first";
      EXPECT_EQ(listed[i]["is_network_blocked"], expected[i].network);
      EXPECT_EQ(listed[i]["is_blackhole_pending"], expected[i].pending);
    }
    EXPECT_EQ(listed.back()["blocked_at"], 0.0);
    EXPECT_EQ(listed.back()["display_name"], "");
  };
  check(want);

  // The node stops: only the activity rows and the blackhole list... which is gone too.
  transport_.reset();
  {
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value.reset();
  }
  std::vector<Want> stopped = want;
  // The pending flag comes from the database and outlives the node; the network flag needs the
  // node's answers and is false for all rows.
  for (auto& w : stopped) w.network = false;
  check(stopped);

  // A node that never heard the first peer: with no activity row for it, nothing flags it.
  transport_.emplace(fx_.state());
  // The blackhole table lives in the model and survives the restart, so the two peers with
  // activity rows are flagged again. Only index 3, the peer known through the transport alone,
  // loses its flag.
  model_.known.clear();
  std::vector<Want> unheard = want;
  unheard[3].network = false;
  check(unheard);
}

// Refusals come from two layers: the frame, when the arguments do not fit the record, and the
// command, when the hash is not 16 to 64 hexadecimal digits.
TEST_F(BlockingCommandsTest, BadHashesAndFlagsAreRefusedBeforeAnythingIsWritten) {
  with_transport();
  struct Case {
    json args;
    const char* block_message;  // nullptr: refused by the frame
  };
  // Lengths 15 and 65 lie just outside the range. The sentence is 32 characters long, the length
  // that could be escalated, so only the digit check can refuse it. Both flags are given together
  // so that one case serves both commands; a null flag is refused, as the default stands in for an
  // absent field only.
  const std::vector<Case> cases = {
      {json{{"hash", std::string(15, 'a')}}, "Invalid hash for blocking."},
      {json{{"hash", std::string(65, 'a')}}, "Invalid hash for blocking."},
      {json{{"hash", std::string(33, 'a') + "g"}}, "Invalid hash for blocking."},
      {json{{"hash", "   "}}, "Invalid hash for blocking."},
      {json{{"hash", "not hex at all, not hex at all!!"}}, "Invalid hash for blocking."},
      {json{{"hash", std::string(10'000, 'a')}}, "Invalid hash for blocking."},
      {json{{"hash", kPeer}, {"escalate_to_blackhole", "true"}, {"also_remove_blackhole", "true"}}, nullptr},
      {json{{"hash", kPeer}, {"escalate_to_blackhole", nullptr}, {"also_remove_blackhole", nullptr}}, nullptr},
      {json::array({kPeer, true, true}), nullptr},
      {json{{"escalate_to_blackhole", true}}, nullptr},
      {json{{"hash", 5}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    for (const auto* name : {"block_contact", "unblock_contact"}) {
      const auto answer = call(name, json{{"args", c.args}}.dump());
      EXPECT_FALSE(answer.resolved);
      if (c.block_message) {
        const std::string message =
            std::string(name) == "block_contact" ? c.block_message : "Invalid hash for unblocking.";
        // A command refuses with an object of code and message, the frame with a plain string, so
        // the two checks read the answer differently.
        EXPECT_EQ(json::parse(answer.json), (json{{"code", "bad_request"}, {"message", message}}));
      } else {
        EXPECT_TRUE(json::parse(answer.json).get<std::string>().starts_with("invalid args `args`")) << answer.json;
      }
    }
  }
  EXPECT_TRUE(fx_.emitter().events().empty());
  EXPECT_TRUE(transport_->requests.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_contacts"), 0);

  // Accepted shapes: an object without the flag, two- and one-element arrays, any valid length.
  for (const json& args : {json{{"hash", std::string(16, 'A')}}, json::array({std::string(16, 'b'), false}),
                           json::array({std::string(64, 'c')}), json::array({std::string(33, 'd'), true})}) {
    const auto answer = result("block_contact", json{{"args", args}});
    EXPECT_EQ(answer["blackholed"], false);
  }
  // The four hashes differ, so four rows are expected, and the one sent as sixteen capital A must
  // have been stored in lower case to be counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_contacts WHERE dest_hash = lower(dest_hash)"), 4);
  EXPECT_TRUE(transport_->requests.empty()) << "only 32 characters can be escalated";
  EXPECT_EQ(result("unblock_contact", json{{"args", json::array({std::string(16, 'b')})}})["pending_cleared"], false);
}

// A clock whose wall time fails on request: the block's first step then ends abnormally.
class FaultyClock final : public base::Clock {
 public:
  double now_timestamp() const override {
    if (fail) throw std::runtime_error("clock fault");
    return 1'700'000'000.0;
  }
  // Monotonic time stands still and sleeping returns at once, so the wall time is the only thing
  // here that can fail.
  base::MonoInstant now_mono() const override { return base::MonoInstant{}; }
  void sleep_for(base::MonoDuration) const override {}
  mutable bool fail = false;
};

TEST_F(BlockingCommandsTest, FailureTableOnTheRealDatabase) {
  // A state over a second pool of the same file, whose clock or connections fail.
  auto state_over = [&](std::shared_ptr<db::DbPool> pool) {
    // Emitter, executor, blocking pool and timers are the fixture's own, so events are seen by the
    // same emitter and `call` can drive the task; only the connection pool is different.
    runtime::RuntimeStateOptions options;
    options.data_dir = fx_.data_dir();
    options.db = std::move(pool);
    options.emitter = fx_.state().emitter;
    options.notifier = fx_.state().notifier;
    options.executor = fx_.context().get_executor();
    options.blocking = &fx_.blocking();
    options.clock = fx_.state().clock;
    options.timers = &fx_.timers();
    return runtime::create_runtime_state(options);
  };
  const auto file = fx_.data_dir() / ".corvanta" / "corvanta.db";
  {
    db::PoolOptions options;
    // One connection, taken by `held` for the whole block, makes the command's own request for one
    // run into the 10 ms timeout. Letting go of `held` earlier would turn the failure into a
    // success.
    options.max_size = 1;
    options.background_sweep = false;
    options.connection_timeout = std::chrono::milliseconds(10);
    auto pool = db::DbPool::build(file, options).value();
    auto held = pool->get();
    auto state = state_over(pool);
    // The block must fail and send no event, since nothing was stored that an event could report.
    EXPECT_EQ(call("block_contact", block(kPeer, true).dump(), state),
              (Answer{false, json{{"code", "database_unavailable"}, {"message", "Contact DB unavailable"}}.dump()}));
    EXPECT_TRUE(fx_.emitter().events().empty());
    // Unblocking goes on with an empty list.
    EXPECT_TRUE(call("unblock_contact", unblock(kPeer, false).dump(), state).resolved);
    EXPECT_EQ(fx_.emitter().named("contacts_update").at(0).payload, json::array());
    EXPECT_EQ(call("api_blocked_contacts", "{}", state), (Answer{true, "[]"}));
    EXPECT_EQ(call("api_get_peers_snapshot", "{}", state), (Answer{true, "[]"}));
  }
  fx_.emitter().clear();
  {
    auto clock = std::make_shared<FaultyClock>();
    db::PoolOptions options;
    options.background_sweep = false;
    options.clock = clock;
    auto state = state_over(db::DbPool::build(file, options).value());
    // Switched on only after the pool and the state are built, so that the fault falls into the
    // command's database step and not into the setup.
    clock->fail = true;
    // The exception does not escape the task: it comes back as an internal error that names the
    // step, and the count below shows that no row was left.
    EXPECT_EQ(call("block_contact", block(kPeer, true).dump(), state),
              (Answer{false, json{{"code", "internal_error"}, {"message", "block_contact db task panicked"}}.dump()}));
    EXPECT_TRUE(fx_.emitter().events().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_contacts"), 0);
  }
  {
    // The queue write fails: "blackhole_pending" false and one warning.
    base::log::Capture logs;
    // Comes last because the table is gone from the fixture's database for the rest of the test.
    // With no transport and no activity row the identity stays unknown, so the block tries to
    // queue it, and the block still has to succeed.
    fx_.exec("DROP TABLE pending_blackholes");
    EXPECT_EQ(result("block_contact", block(kPeer, true))["blackhole_pending"], false);
    EXPECT_EQ(logs.count("enqueue_pending_blackhole: INSERT failed"), 1u);
    EXPECT_TRUE(db::is_blocked(fx_.db(), kPeer, kOwner));
  }
}

// Both bulk removals are run twice, so that a run which removes nothing can be seen to send no
// event.
TEST_F(BlockingCommandsTest, BlackholeCommandsCountTheirRemovalsAndEmitOnlyWhenSomethingWent) {
  EXPECT_EQ(result("get_blackhole"), (json{{"entries", json::array()}})) << "node stopped";
  EXPECT_EQ(result("clear_system_blackholes"), (json{{"cleared", 0}}));
  EXPECT_EQ(result("purge_unverified_blackholes"), (json{{"purged", 0}}));
  with_transport();
  using rns::transport::BlackholeReason;
  const std::string ids[] = {"01", "02", "03", "04", "05"};
  for (const auto& id : ids) model_.table[hash16(std::string(30, '0') + id)] = BlackholeReason::Manual;
  model_.table[hash16(std::string(30, '0') + "06")] = BlackholeReason::RateLimit;
  // Makes identities 04 and 05 verified. The purge then takes 01, 02 and 03 and leaves three
  // entries; the clear takes 06, the only one that is not manual, and two remain.
  model_.known[hash16(kPeer)] = hash16(std::string(30, '0') + "04");
  model_.known[hash16(kOwnerLxmf)] = hash16(std::string(30, '0') + "05");
  EXPECT_EQ(result("get_blackhole")["entries"].size(), 6u);
  EXPECT_TRUE(fx_.emitter().events().empty());

  EXPECT_EQ(result("purge_unverified_blackholes"), (json{{"purged", 3}}));
  ASSERT_EQ(event_names(), std::vector<std::string>{"blackhole_update"});
  EXPECT_EQ(fx_.emitter().named("blackhole_update")[0].payload["entries"].size(), 3u) << "the table after removal";
  EXPECT_EQ(result("purge_unverified_blackholes"), (json{{"purged", 0}}));
  EXPECT_EQ(result("clear_system_blackholes"), (json{{"cleared", 1}}));
  EXPECT_EQ(result("clear_system_blackholes"), (json{{"cleared", 0}}));
  // Four removal calls follow the start of the transport, but only the first purge and the first
  // clear removed something.
  EXPECT_EQ(fx_.emitter().count("blackhole_update"), 2u);
  EXPECT_EQ(result("get_blackhole")["entries"].size(), 2u) << "manual blocks kept";
}

}  // namespace
}  // namespace corvanta::commands::blocking_test
