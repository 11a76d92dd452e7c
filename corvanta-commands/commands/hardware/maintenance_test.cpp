#include "corvanta-commands/commands/hardware/maintenance.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/commands/hardware/hardware_testing.hpp"

namespace corvanta::commands::hardware_maintenance_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::hw_bad_request;
using testing::kKeyPin;
using testing::malformed_hashes;
using testing::upper;

std::string hash_args(const std::string& hash) { return json{{"hash", hash}}.dump(); }

class HardwareRemoveTest : public testing::HardwareCommandTest {
 protected:
  // Adds up the identity's own row and its contacts: an identity with one contact counts 2, and 0
  // shows that both tables were cleared.
  int64_t rows_of(const std::string& hash) {
    return count("SELECT COUNT(*) FROM identities WHERE hash = ?1", hash) +
           count("SELECT COUNT(*) FROM contacts WHERE identity_id = ?1", hash);
  }
};

TEST_F(HardwareRemoveTest, OnlyAHardwareIdentityGoesAndItsHashMayComeInUpperCase) {
  listen_on_loopback();
  const Made soft = make_identity("Soft");
  const Made key = make_hardware_identity("Key");
  // Gives the key identity a dependent row, so that the later count of 0 also covers contacts.
  fx_.exec("INSERT INTO contacts (identity_id, dest_hash, display_name) VALUES ('" + key.hash + "', '" +
           std::string(32, 'c') + "', 'Cee')");
  fx_.start_runtime();
  ASSERT_EQ(session_hash(), soft.hash);
  // Removing an idle identity must not raise this count; it is compared again after the removal.
  const uint64_t stops = fx_.state().shutdown_count.load();

  // Malformed text is refused by the hash check. The loop after it uses well-formed hashes, one of
  // a software identity and one of 32 letters "e" that was never created, and both get the same
  // answer from the missing hardware record.
  for (const auto& hash : malformed_hashes())
    EXPECT_EQ(hw_.refused("hw_remove", hash_args(hash)), hw_bad_request("Invalid hash")) << hash.substr(0, 40);
  // A software identity keeps its rows and key file, even when it is not the running one.
  for (const auto& hash : {soft.hash, std::string(32, 'e')})
    EXPECT_EQ(hw_.refused("hw_remove", hash_args(hash)), hw_bad_request("Identity is not a hardware key identity"));
  EXPECT_TRUE(fs::exists(folder(soft.hash) / "identity"));
  EXPECT_EQ(rows_of(soft.hash), 1);

  // The folder and rows are stored under the lower-case hash, so success here shows that the
  // argument was folded first.
  EXPECT_EQ(hw_.ok("hw_remove", hash_args(upper(key.hash))), (json{{"needs_setup", false}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(folder(key.hash)));
  EXPECT_EQ(rows_of(key.hash), 0);
  // Not the running identity: the run goes on untouched.
  EXPECT_EQ(fx_.state().shutdown_count.load(), stops);
  EXPECT_EQ(session_hash(), soft.hash);
  EXPECT_EQ(status(), "ready");
  fx_.shutdown_runtime();
}

TEST_F(HardwareRemoveTest, TheRunningIdentityIsStoppedAndTheLastLockedOneSendsTheUserToSetup) {
  listen_on_loopback();
  const Made soft = make_identity("Soft");
  const Made running = make_hardware_identity("Running");
  fx_.start_runtime();
  // Switches the run from Soft to the hardware identity, so that the removal takes the branch that
  // shuts the runtime down.
  ASSERT_EQ(hw_.ok("hw_activate_and_unlock", json{{"hash", running.hash}, {"pin", kKeyPin}}.dump())["ok"], true);
  ASSERT_EQ(session_hash(), running.hash);

  EXPECT_EQ(hw_.ok("hw_remove", hash_args(running.hash)), (json{{"needs_setup", false}, {"removed", true}}));
  EXPECT_FALSE(fx_.state().run_active.load());
  EXPECT_EQ(session_hash(), "");
  // Soft still counts as 1 identity, so the status is not set back to "ready".
  EXPECT_EQ(status(), "stopped") << "another identity is left";
  EXPECT_FALSE(fs::exists(folder(running.hash)));
  EXPECT_EQ(rows_of(running.hash), 0);
  EXPECT_EQ(rows_of(soft.hash), 1);

  // The last identity, waiting for its PIN: its unlock state goes with it.
  commands_.ok("api_delete_identity", json{{"hashHex", soft.hash}, {"cascade", true}}.dump());
  // Soft was deleted just before, so this is the only identity and its removal must leave a count
  // of 0.
  const Made locked = make_hardware_identity("Locked");
  // Activated without a PIN, the identity is only locked, not running: the removal clears the
  // unlock state without a shutdown.
  commands_.ok("api_activate_identity", json{{"hashHex", locked.hash}}.dump());
  ASSERT_EQ(status(), "hw_locked");
  // The error and the pending secret are planted by hand; otherwise the empty results below would
  // prove nothing about the clearing.
  runtime::set_unlock_error(fx_.state(), "PIN verification failed (2 attempts remaining)");
  runtime::set_pending_unlock_secret(fx_.state(), "135791");
  EXPECT_EQ(hw_.ok("hw_remove", hash_args(locked.hash)), (json{{"needs_setup", true}, {"removed", true}}));
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), std::nullopt);
  EXPECT_EQ(runtime::take_unlock_error(fx_.state()), std::nullopt);
  EXPECT_EQ(runtime::take_pending_unlock_secret(fx_.state()), std::nullopt);
  EXPECT_EQ(active_hash(), std::nullopt);
}

// The hash is valid in the PIN cases, so the message expected there can come only from the length
// checks.
TEST_F(HardwareRemoveTest, ChangePinRefusesItsArgumentsBeforeAnyFile) {
  const Made key = make_hardware_identity("Key");
  struct Case {
    std::string hash;
    std::string current;
    std::string next;
    std::string message;
  };
  // Lengths are in bytes: seven digits and a two-byte letter make 9, and three euro signs of three
  // bytes make 9 as well, so both are too long despite their 8 and 3 characters.
  std::vector<Case> cases = {
      {key.hash, "12345", "654321", "Current PIN must be 6-8 characters"},
      {key.hash, "", "654321", "Current PIN must be 6-8 characters"},
      {key.hash, "123456789", "654321", "Current PIN must be 6-8 characters"},
      {key.hash, "1234567\u00e9", "654321", "Current PIN must be 6-8 characters"},
      {key.hash, std::string(10240, '\0'), "654321", "Current PIN must be 6-8 characters"},
      {key.hash, "123456", "12345", "New PIN must be 6-8 characters"},
      {key.hash, "123456", "\u20ac\u20ac\u20ac", "New PIN must be 6-8 characters"},
  };
  // Both PINs are too short here, yet the hash message is expected, which pins the order of the
  // checks.
  for (const auto& hash : malformed_hashes()) cases.push_back({hash, "1", "2", "Invalid hash"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.hash.substr(0, 40));
    EXPECT_EQ(hw_.refused("hw_change_pin", json{{"hash", c.hash}, {"currentPin", c.current}, {"newPin", c.next}}.dump()),
              hw_bad_request(c.message));
  }
}

}  // namespace
}  // namespace corvanta::commands::hardware_maintenance_test
