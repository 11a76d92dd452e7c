/*
 * Exercises identity switching through the two commands and, where a start has to be tampered
 * with, through run_identity_activation directly. The tests follow the possible ends of a switch:
 * already active, switched, refused, locked, rolled back, and two at once. Besides the answer they
 * compare the emitted events, the generation counter, the loaded session and the active row, since
 * a switch that answers well could still leave these out of step. The event list is cleared after
 * the first start, so only events of the switch itself are counted.
 */
#include "corvanta-commands/commands/identity/activation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-commands/commands/identity/log_target.hpp"
#include "corvanta-runtime/start/runtime.hpp"

namespace corvanta::commands::identity_activation_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

// The shape in which a refused command shows its AppError, for comparison with refused().
json error(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }

const json kNotLoaded = error("bad_request", kTargetNotLoadedMessage);

class IdentityActivationTest : public testing::IdentityCommandTest {
 protected:
  // The identity_switching and identity_switched events so far, as [name, payload].
  std::vector<json> switch_events() {
    std::vector<json> out;
    for (const auto& e : fx_.emitter().events())
      if (e.name == "identity_switching" || e.name == "identity_switched") out.push_back({e.name, e.payload});
    return out;
  }
  std::string status() { return runtime::system_status(fx_.state()); }
  uint64_t generation() { return fx_.state().runtime_generation.load(); }
};

// Goes through the three cases for a valid target: active and loaded, not active, and active with
// no run going. Only the last two restart the runtime.
TEST_F(IdentityActivationTest, SwitchingRestartsOnTheTargetAndAnActiveOneAnswersAtOnce) {
  const uint16_t port = listen_on_loopback();
  const Made a = make_identity("Ana");
  const Made b = make_identity("Bo");
  fx_.start_runtime();
  ASSERT_EQ(session_hash(), a.hash);
  ASSERT_EQ(status(), "ready");
  fx_.emitter().clear();

  // Already active and loaded, by either command and in any case: the row's four texts.
  const json already = {{"display_name", "Ana"}, {"hash", a.hash}, {"lxmf_hash", a.lxmf_hash}, {"status", ""}};
  EXPECT_EQ(commands_.ok("switch_identity", json{{"hash", "  " + a.hash + "\n"}}.dump()), already);
  EXPECT_EQ(commands_.ok("api_activate_identity", json{{"hashHex", testing::upper(a.hash)}}.dump()), already);
  // Neither early answer may look like a switch to a listener: no event was emitted and no
  // generation was used.
  EXPECT_TRUE(switch_events().empty());
  EXPECT_EQ(generation(), 0u);

  const json switched = commands_.ok("switch_identity", json{{"hash", b.hash}}.dump());
  // The generation is 1 because the counter started at 0 and the two early answers did not touch
  // it. The same value serves for the answer and for the event, which must be equal.
  const json expected = {{"display_name", "Bo"}, {"generation", 1}, {"hash", b.hash}, {"lxmf_hash", b.lxmf_hash},
                         {"status", ""}};
  EXPECT_EQ(switched, expected);
  EXPECT_EQ(switch_events(), (std::vector<json>{{"identity_switching", {{"generation", 1}, {"hash", b.hash}}},
                                                 {"identity_switched", expected}}));
  EXPECT_EQ(session_hash(), b.hash);
  EXPECT_EQ(active_hash(), b.hash);
  EXPECT_EQ(status(), "ready");
  EXPECT_TRUE(accepts_connections(port)) << "the new run listens on loopback";
  ASSERT_EQ(fx_.emitter().count("hub_interfaces_update"), 1u) << "the new identity's interfaces are published";
  EXPECT_TRUE(fx_.emitter().named("hub_interfaces_update")[0].payload.contains("transport"));

  // The database-active identity with no run going: a full restart.
  fx_.shutdown_runtime();
  const json again = commands_.ok("api_activate_identity", json{{"hashHex", b.hash}}.dump());
  // The second real switch takes the second number, even though its target was already the active
  // row.
  EXPECT_EQ(again["generation"], 2);
  EXPECT_EQ(session_hash(), b.hash);
  fx_.shutdown_runtime();
}

// Each bad argument or unusable target is tried while an identity runs, and that run must come
// through untouched.
TEST_F(IdentityActivationTest, ArgumentsAndMissingIdentitiesAreAnsweredBeforeAnythingStops) {
  listen_on_loopback();
  const Made a = make_identity();
  const Made seed_only = make_identity();
  // Leaves an identity with a row and a seed file but no key file, which is what "Identity file
  // not found" is meant for.
  fs::remove(folder(seed_only.hash) / "identity");
  fx_.start_runtime();
  ASSERT_EQ(session_hash(), a.hash);
  fx_.emitter().clear();
  const uint64_t stops = fx_.state().shutdown_count.load();

  struct Case {
    std::string command;
    std::string args;
    json refusal;  // null: refused by the frame
  };
  // The near misses matter most: 15 digits are one short of the minimum, and 32 characters ending
  // in "g" have a good length but a bad digit. A leading space fails for api_activate_identity,
  // while for switch_identity an argument of blanks is trimmed to nothing and fails as malformed.
  std::vector<Case> cases = {
      {"api_activate_identity", json{{"hashHex", std::string(15, 'a')}}.dump(), error("bad_request", "Invalid hash")},
      {"api_activate_identity", json{{"hashHex", " " + a.hash}}.dump(), error("bad_request", "Invalid hash")},
      {"api_activate_identity", json{{"hashHex", std::string(31, 'a') + "g"}}.dump(),
       error("bad_request", "Invalid hash")},
      {"switch_identity", json{{"hash", std::string(129, 'a')}}.dump(), error("not_found", "Identity not found")},
      {"switch_identity", json{{"hash", std::string(32, 'f')}}.dump(), error("not_found", "Identity not found")},
      {"switch_identity", json{{"hash", seed_only.hash}}.dump(), error("not_found", "Identity file not found")},
      {"switch_identity", json{{"hash", " \t"}}.dump(), error("bad_request", "Invalid identity hash")},
      {"switch_identity", R"({"hash": 5})", nullptr},
      {"switch_identity", "{}", nullptr},
      {"api_activate_identity", R"({"hashHex": null})", nullptr},
  };
  for (const auto& hash : testing::malformed_hashes()) {
    cases.push_back({"api_activate_identity", json{{"hashHex", hash}}.dump(), error("bad_request", "Invalid hash")});
    // switch_identity reads only the first 128 characters: 64 KB of digits is a hash of no identity.
    const bool digits_beyond = hash.size() > 128 && hash[0] == 'a';
    cases.push_back({"switch_identity", json{{"hash", hash}}.dump(),
                     digits_beyond ? error("not_found", "Identity not found")
                                   : error("bad_request", "Invalid identity hash")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 60));
    const json refusal = commands_.refused(c.command, c.args);
    // Arguments of the wrong type or missing ones never reach the command. The frame turns them
    // down with a plain string instead of an object with code and message, so only the type is
    // checked.
    if (c.refusal.is_null()) {
      EXPECT_TRUE(refusal.is_string()) << refusal;
    } else {
      EXPECT_EQ(refusal, c.refusal);
    }
  }
  EXPECT_TRUE(switch_events().empty());
  EXPECT_EQ(generation(), 0u);
  EXPECT_EQ(session_hash(), a.hash);
  EXPECT_EQ(fx_.state().shutdown_count.load(), stops) << "nothing stopped";
  // The refusal must not tidy up the incomplete folder: the seed is still there.
  EXPECT_TRUE(fs::exists(folder(seed_only.hash) / "identity.seed"));
  fx_.shutdown_runtime();
}

// A target with a passcode cannot load without its secret. That is a finished switch with a locked
// answer and not a failure, so no rollback may follow.
TEST_F(IdentityActivationTest, APasscodeTargetAnswersLockedAndWaitsForItsSecret) {
  listen_on_loopback();
  const Made a = make_identity();
  const Made b = make_identity();
  ASSERT_TRUE(commands_.ok("set_identity_passcode", json{{"args", {{"hash", b.hash}, {"passcode", "sesame"}}}}.dump())
                  .is_object());
  fx_.start_runtime();
  fx_.emitter().clear();
  const json locked = {{"hash", b.hash}, {"locked", true}};
  EXPECT_EQ(commands_.ok("switch_identity", json{{"hash", b.hash}}.dump()), locked);
  // The same two events as in a full switch, but the second one carries the locked answer, which
  // has no generation.
  EXPECT_EQ(switch_events(), (std::vector<json>{{"identity_switching", {{"generation", 1}, {"hash", b.hash}}},
                                                 {"identity_switched", locked}}));
  EXPECT_EQ(status(), "hw_locked");
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), b.hash);
  // Nothing is loaded although the row is active; this pair is the state in which the unlock
  // screen waits.
  EXPECT_EQ(session_hash(), "");
  EXPECT_EQ(active_hash(), b.hash);

  // Away from the unlock screen to the plain identity.
  EXPECT_EQ(commands_.ok("switch_identity", json{{"hash", a.hash}}.dump())["generation"], 2);
  EXPECT_EQ(session_hash(), a.hash);
  fx_.shutdown_runtime();
}

// Makes the target fail in three ways: another identity in its place, damaged key files, and
// damage with no identity to return to.
TEST_F(IdentityActivationTest, ATargetThatDoesNotLoadRollsBackToThePreviousIdentity) {
  base::log::ScopedLevel level(kIdentityLogTarget, base::log::Level::info);
  base::log::Capture capture;
  listen_on_loopback();
  const Made a = make_identity();
  const Made b = make_identity();
  const std::string other = std::string(32, 'e');
  // The start runs, then another identity takes the slot.
  auto starter = [this, b, other](fs::path data_dir, std::shared_ptr<runtime::RuntimeState> state) -> asio::awaitable<void> {
    auto started = runtime::start_runtime(std::move(data_dir), state);
    co_await std::move(started);
    // The same starter is also used for the rollback. The condition limits the swap to the start
    // that loaded b, so the restart of the previous identity is left alone.
    if (session_hash() == b.hash) fx_.install_manager(other, other);
  };
  fx_.start_runtime();
  fx_.emitter().clear();
  // Called directly, because the commands have no parameter for a starter.
  auto answer = fx_.drive(run_identity_activation(fx_.state_ptr(), b.hash, starter));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), (AppError{"bad_request", kTargetNotLoadedMessage}));
  EXPECT_EQ(session_hash(), a.hash) << "the previous identity runs again";
  EXPECT_EQ(active_hash(), a.hash);
  EXPECT_EQ(status(), "ready");
  // The switch was announced but never completed: a rollback emits no "identity_switched", not
  // even for the identity it returns to.
  EXPECT_EQ(switch_events(), (std::vector<json>{{"identity_switching", {{"generation", 1}, {"hash", b.hash}}}}));
  ASSERT_EQ(capture.count("identity switch failed to load target; rolling back"), 1u);
  for (const auto& record : capture.records()) {
    // Other records may be captured as well. The count above has already shown that exactly one
    // passes this filter, so the checks below do run.
    if (record.message != "identity switch failed to load target; rolling back") continue;
    EXPECT_EQ(record.level, base::log::Level::error);
    EXPECT_NE(record.text.find("requested=" + b.hash), std::string::npos) << record.text;
    EXPECT_NE(record.text.find("loaded=" + other), std::string::npos) << record.text;
    EXPECT_NE(record.text.find("generation=1"), std::string::npos) << record.text;
  }

  // Key files cut or changed: the start loads nothing of the target; each attempt takes a generation.
  const std::string key = read_text(folder(b.hash) / "identity");
  std::string changed = key;
  // Changes bits of a single byte and keeps the length, so this case cannot be caught by a size
  // check alone.
  changed[40] ^= 0x5a;
  // In order: the first 32 bytes of the key, an empty file, the right length with one altered
  // byte, and the key written twice.
  for (const std::string& content : {key.substr(0, 32), std::string(), changed, key + key}) {
    write_text(folder(b.hash) / "identity", content);
    EXPECT_EQ(commands_.refused("switch_identity", json{{"hash", b.hash}}.dump()), kNotLoaded);
    EXPECT_EQ(session_hash(), a.hash);
    EXPECT_EQ(read_text(folder(b.hash) / "identity"), content) << "the key file is left as it was";
  }
  // One attempt with the starter and four with damaged files make 5. The rollbacks take no number
  // of their own.
  EXPECT_EQ(generation(), 5u);

  // With no previous identity the runtime stays stopped.
  fx_.exec("UPDATE identities SET is_active = 0");
  // The file still holds the doubled key from the last pass, so the target fails again, this time
  // with no active row to fall back to.
  EXPECT_EQ(commands_.refused("switch_identity", json{{"hash", b.hash}}.dump()), kNotLoaded);
  EXPECT_EQ(session_hash(), "");
  // The status reads "ready" although nothing runs; the next line tells the two apart.
  EXPECT_EQ(status(), "ready");
  EXPECT_FALSE(fx_.state().run_active.load());
}

// Both switches are under way before either has answered. The lifecycle lock has to keep them
// apart, so that the second starts from the state the first one left.
TEST_F(IdentityActivationTest, TwoSwitchesAtOnceRunOneAfterTheOther) {
  listen_on_loopback();
  (void)make_identity();
  const Made b = make_identity();
  const Made c = make_identity();
  fx_.start_runtime();
  fx_.emitter().clear();
  // start() only begins the command; drive_until below runs the loop until both have an answer.
  auto first = commands_.start("switch_identity", json{{"hash", b.hash}}.dump());
  auto second = commands_.start("api_activate_identity", json{{"hashHex", c.hash}}.dump());
  fx_.drive_until([&] { return first->has_value() && second->has_value(); });
  ASSERT_TRUE((*first)->resolved && (*second)->resolved);
  const auto events = switch_events();
  ASSERT_EQ(events.size(), 4u);
  // The order is what proves the lock: each "identity_switching" is followed by its own
  // "identity_switched". Interleaved switches would put generation 2 before the end of generation
  // 1.
  EXPECT_EQ(events[0], (json{"identity_switching", {{"generation", 1}, {"hash", b.hash}}}));
  EXPECT_EQ(events[1][0], "identity_switched");
  EXPECT_EQ(events[1][1]["hash"], b.hash);
  EXPECT_EQ(events[1][1]["generation"], 1);
  EXPECT_EQ(events[2], (json{"identity_switching", {{"generation", 2}, {"hash", c.hash}}}));
  EXPECT_EQ(events[3][1]["generation"], 2);
  // The switch that was started last decides which identity remains.
  EXPECT_EQ(session_hash(), c.hash);
  fx_.shutdown_runtime();
}

}  // namespace
}  // namespace corvanta::commands::identity_activation_test
