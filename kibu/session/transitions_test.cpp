/*
 * Checks status changes and expiry from tables, and a session's round trip through its JSON
 * object. Each table row starts from a fresh session made at kBefore, and a copy taken before the
 * call shows that a refused command or an unexpired session changes no field.
 */
#include "kibu/session/transitions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kibu {
namespace {

// Differs from kNow, so a time that was not updated fails the comparison.
constexpr double kBefore = 1000;
constexpr double kNow = 5000;

// Sets the status directly, so a row can begin at "expired" or "completed" without going through
// the transitions that lead there.
GameSession in_status(std::string status) {
  GameSession s = new_session("s1", kBefore);
  s.status = std::move(status);
  return s;
}

TEST(SessionTransitions, TheTableAndNothingElse) {
  struct Case {
    const char* status;
    const char* command;
    bool terminal;
    const char* next;  // nullptr: refused
  };
  // "Move" is refused because command texts are matched by exact case. The completed row with
  // terminal set shows that the flag does not reopen a finished session.
  const std::vector<Case> cases = {
      {"pending", "challenge", false, "pending"}, {"pending", "accept", false, "active"},
      {"pending", "decline", false, "declined"},  {"active", "move", false, "active"},
      {"active", "move", true, "completed"},      {"active", "error", false, "active"},
      {"active", "error", true, "completed"},     {"active", "draw_offer", false, "active"},
      {"active", "draw_offer", true, "completed"}, {"active", "resign", false, "completed"},
      {"active", "draw_accept", false, "completed"},
      // refused
      {"pending", "move", false, nullptr},        {"pending", "resign", false, nullptr},
      {"active", "accept", false, nullptr},       {"active", "draw_decline", false, nullptr},
      {"active", "draw_claim", false, nullptr},   {"active", "Move", false, nullptr},
      {"completed", "resign", false, nullptr},    {"completed", "move", true, nullptr},
      {"declined", "accept", false, nullptr},     {"expired", "move", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " + " + c.command);
    GameSession s = in_status(c.status);
    const GameSession before = s;
    auto next = session_status_after(s, c.command, c.terminal, kNow);
    if (c.next) {
      // Has to stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, c.next);
      EXPECT_EQ(s.status, c.next);
      EXPECT_EQ(s.updated_at, kNow);
      EXPECT_EQ(s.last_action_at, kNow);
    } else {
      ASSERT_FALSE(next);
      // The text names the status the session had before the call, which a refusal leaves in
      // place.
      EXPECT_EQ(next.error().message(), std::string("illegal transition: cannot apply '") + c.command +
                                            "' to session in '" + c.status + "' state");
      EXPECT_EQ(s, before);
    }
  }
}

TEST(SessionTransitions, ExpiryCountsFromTheLastActionWithAnHourOfGrace) {
  struct Case {
    const char* status;
    TimeToLive ttl;
    // Seconds added to kBefore to get the time of the call.
    double since_last_action;
    bool expired;
  };
  // Gives active sessions one day instead of seven, so the active row at 86400 + 3601 expires
  // although the default would keep it until 608400 seconds.
  const TimeToLive ttt{{"pending", 86400}, {"active", 86400}};
  // Rows come in pairs, one exactly at the limit and one a second past it, because the limit
  // itself does not expire. The 1e9 rows show that finished statuses are left alone however old
  // they are.
  const std::vector<Case> cases = {
      {"active", {}, 604800 + 3600, false},      {"active", {}, 604800 + 3601, true},
      {"pending", {}, 86400 + 3600, false},      {"pending", {}, 86400 + 3601, true},
      {"pending", ttt, 86400 + 3600, false},     {"pending", ttt, 86400 + 3601, true},
      {"active", ttt, 86400 + 3601, true},       {"expired", {}, 1e9, false},
      {"completed", {}, 1e9, false},             {"declined", {}, 1e9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " after " + std::to_string(c.since_last_action));
    GameSession s = in_status(c.status);
    const GameSession before = s;
    const double now = kBefore + c.since_last_action;
    EXPECT_EQ(expire_session(s, c.ttl, now), c.expired);
    if (c.expired) {
      EXPECT_EQ(s.status, "expired");
      EXPECT_EQ(s.updated_at, now);
      // Expiry is not an action, so only updated_at moves.
      EXPECT_EQ(s.last_action_at, kBefore);
    } else {
      EXPECT_EQ(s, before);
    }
  }
}

TEST(SessionJson, HoldsTheTwelveFieldsAndReadsBack) {
  GameSession s = new_session("s1", 10.5);
  s.identity_id = "me";
  s.app_id = "ttt";
  s.contact_hash = "them";
  s.initiator = "them";
  s.metadata = {{"board", "_________"}, {"move_count", 0}};
  s.unread = 1;
  auto json = session_to_json(s);
  EXPECT_EQ(json.size(), 12u);
  EXPECT_EQ(session_from_json(json), s);
  // JSON has no infinity, so the time has to come out as null.
  s.updated_at = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(session_to_json(s).at("updated_at").is_null());
  // A missing text field makes the whole object unreadable, unlike a missing number.
  json.erase("status");
  EXPECT_FALSE(session_from_json(json));
}

}  // namespace
}  // namespace kibu
