/*
 * Drives the three unlock commands with JSON arguments against a runtime fixture and a key fixture
 * that records the PINs offered to it. Answers are compared as whole JSON values, then the side
 * effects are checked: the loaded session, the active row, the system status and take_offered(),
 * which shows whether a try was spent. The first identity made in a test becomes the active one,
 * so the order of the make calls decides what the runtime starts on.
 */
#include "corvanta-commands/commands/hardware/unlock.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta-commands/commands/hardware/hardware_testing.hpp"

namespace corvanta::commands::hardware_unlock_test {
namespace {

using nlohmann::json;
using testing::hw_bad_request;
using testing::kKeyPin;
using testing::malformed_hashes;
using testing::upper;
using Offered = std::vector<std::pair<std::string, std::string>>;

// The arguments are built as JSON and then dumped, so the library does the escaping for malformed
// hashes and PINs that are not plain digits.
std::string activate_args(const std::string& hash, std::string_view pin) {
  return json{{"hash", hash}, {"pin", pin}}.dump();
}
std::string pin_args(std::string_view pin) { return json{{"pin", pin}}.dump(); }

class HardwareUnlockTest : public testing::HardwareCommandTest {};

// Covers the refusals that come before the activation: wrong kind of identity, unknown hash, bad
// PIN length and malformed hash. The plain identity runs throughout and must still be running at
// the end.
TEST_F(HardwareUnlockTest, ActivateAndUnlockRefusesWhatIsNoKeyIdentityWithTheRuntimeLeftRunning) {
  listen_on_loopback();
  const Made soft = make_identity("Soft");
  const Made key = make_hardware_identity("Key");
  ASSERT_EQ(active_hash(), soft.hash);
  fx_.start_runtime();
  ASSERT_EQ(status(), "ready");
  // Taken after the start, so that the comparison at the end counts only stops caused by the
  // refused calls.
  const uint64_t stops = fx_.state().shutdown_count.load();

  struct Case {
    std::string hash;
    std::string pin;
    json refusal;
  };
  std::vector<Case> cases = {
      {soft.hash, std::string(kKeyPin), hw_bad_request("Identity is not a hardware key identity")},
      {std::string(32, 'e'), std::string(kKeyPin), {{"code", "not_found"}, {"message", "Identity not found"}}},
      // Rows are stored in lower case: the upper-case form of a stored hash finds none.
      {upper(key.hash), std::string(kKeyPin), {{"code", "not_found"}, {"message", "Identity not found"}}},
      {key.hash, "12345", hw_bad_request("PIN must be 6-8 characters")},
      {key.hash, "123456789", hw_bad_request("PIN must be 6-8 characters")},
      {key.hash, "1234567\u00e9", hw_bad_request("PIN must be 6-8 characters")},
      {key.hash, std::string(10240, '1'), hw_bad_request("PIN must be 6-8 characters")},
  };
  for (const auto& hash : malformed_hashes()) cases.push_back({hash, std::string(kKeyPin), hw_bad_request("Invalid hash")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash.substr(0, 40));
    EXPECT_EQ(hw_.refused("hw_activate_and_unlock", activate_args(c.hash, c.pin)), c.refusal);
  }
  EXPECT_EQ(fx_.state().shutdown_count.load(), stops);
  EXPECT_EQ(session_hash(), soft.hash);
  EXPECT_EQ(active_hash(), soft.hash);
  EXPECT_EQ(status(), "ready");
  // No refusal may reach the key, because an offered PIN would cost one of its tries.
  EXPECT_TRUE(key_.take_offered().empty());
  fx_.shutdown_runtime();
}

// Goes from a plain identity to a key identity with a wrong PIN, then repeats the call with the
// right one from the locked state that the first call left.
TEST_F(HardwareUnlockTest, ActivateAndUnlockStopsAtTheUnlockStageOnAWrongPinAndRunsOnTheRightOne) {
  listen_on_loopback();
  const Made soft = make_identity("Soft");
  const Made key = make_hardware_identity("Key");
  fx_.start_runtime();
  ASSERT_EQ(session_hash(), soft.hash);

  // "999999" has a valid length, so it passes the argument check and is turned down only by the
  // key. That is why the call is expected through ok() and not refused().
  const json wrong = hw_.ok("hw_activate_and_unlock", activate_args(key.hash, "999999"));
  EXPECT_EQ(wrong, (json{{"error", "hardware identity load failed: PIN verification failed (2 attempts remaining)"},
                         {"hash", key.hash},
                         {"locked", false},
                         {"ok", false},
                         {"remaining", 2}}));
  EXPECT_EQ(status(), "hw_locked");
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), key.hash);
  EXPECT_EQ(active_hash(), key.hash) << "nothing is rolled back";
  EXPECT_EQ(session_hash(), "");
  // The key saw exactly one offer: a failed start must not try the same PIN again.
  EXPECT_EQ(key_.take_offered(), (Offered{{key.hash, "999999"}}));

  EXPECT_EQ(hw_.ok("hw_activate_and_unlock", activate_args(key.hash, kKeyPin)),
            (json{{"hash", key.hash}, {"ok", true}}));
  EXPECT_EQ(session_hash(), key.hash);
  EXPECT_EQ(status(), "ready");
  // Success has to leave nothing behind: no locked hash, no unlock error and no staged PIN that a
  // later start could pick up.
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), std::nullopt);
  EXPECT_EQ(runtime::take_unlock_error(fx_.state()), std::nullopt);
  EXPECT_EQ(runtime::take_pending_unlock_secret(fx_.state()), std::nullopt);
  fx_.shutdown_runtime();
}

// Stages a PIN while the first identity is active, starts the second one, then returns to the
// first. The PIN has to survive the foreign start unused and be spent on its own identity.
TEST_F(HardwareUnlockTest, AStagedPinIsTriedOnlyOnTheIdentityItWasStagedFor) {
  listen_on_loopback();
  const Made first = make_hardware_identity("First");
  const Made second = make_hardware_identity("Second");
  ASSERT_EQ(active_hash(), first.hash);
  fx_.start_runtime();
  // The runtime started without a staged PIN, so it waits at the unlock stage and the key has been
  // offered nothing.
  ASSERT_EQ(status(), "hw_locked");
  EXPECT_TRUE(key_.take_offered().empty());

  for (const std::string pin : {"12345", "123456789"})
    EXPECT_EQ(hw_.refused("hw_stage_unlock", pin_args(pin)), hw_bad_request("PIN must be 6-8 characters"));
  // Staged twice: only the second reaches the key.
  EXPECT_EQ(hw_.ok("hw_stage_unlock", pin_args("111111")), (json{{"ok", true}}));
  EXPECT_EQ(hw_.ok("hw_stage_unlock", pin_args(kKeyPin)), (json{{"ok", true}}));
  EXPECT_EQ(status(), "hw_locked") << "staging touches no runtime";

  // The other identity starts first: the PIN meant for the first is not spent on its key.
  EXPECT_EQ(commands_.ok("api_activate_identity", json{{"hashHex", second.hash}}.dump()),
            (json{{"hash", second.hash}, {"locked", true}}));
  EXPECT_TRUE(key_.take_offered().empty());
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), second.hash);

  // Its own identity's start takes it.
  commands_.ok("api_activate_identity", json{{"hashHex", first.hash}}.dump());
  // One offer, although two PINs were staged: "111111" was replaced by the later one and not
  // queued before it.
  EXPECT_EQ(key_.take_offered(), (Offered{{first.hash, std::string(kKeyPin)}}));
  EXPECT_EQ(session_hash(), first.hash);
  EXPECT_EQ(runtime::take_pending_unlock_secret(fx_.state()), std::nullopt);
  fx_.shutdown_runtime();
}

// hw_unlock differs from the other two commands in its answers: a short PIN is refused with "at
// least 6 characters" instead of "6-8 characters", and the result carries "kind" where
// hw_activate_and_unlock gives "hash".
TEST_F(HardwareUnlockTest, UnlockAnswersAsTheSharedUnlockPath) {
  listen_on_loopback();
  const Made key = make_hardware_identity("Key");
  fx_.start_runtime();
  ASSERT_EQ(status(), "hw_locked");
  EXPECT_EQ(hw_.refused("hw_unlock", pin_args("12345")), hw_bad_request("PIN must be at least 6 characters"));
  EXPECT_EQ(hw_.ok("hw_unlock", pin_args("999999")),
            (json{{"error", "hardware identity load failed: PIN verification failed (2 attempts remaining)"},
                  {"kind", "hardware"},
                  {"locked", false},
                  {"ok", false},
                  {"remaining", 2}}));
  // The right PIN works straight after the wrong one, with no activation or restart command in
  // between.
  EXPECT_EQ(hw_.ok("hw_unlock", pin_args(kKeyPin)), (json{{"kind", "hardware"}, {"ok", true}}));
  EXPECT_EQ(session_hash(), key.hash);
  fx_.shutdown_runtime();
}

}  // namespace
}  // namespace corvanta::commands::hardware_unlock_test
