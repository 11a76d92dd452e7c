#include "corvanta-commands/commands/identity/unlock.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-runtime/lxmf/identity_unlock.hpp"

namespace corvanta::commands::identity_unlock_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_text;

json bad_request(const std::string& message) { return {{"code", "bad_request"}, {"message", message}}; }
std::string secret_args(const std::string& secret) { return json{{"secret", secret}}.dump(); }

TEST(UnlockAttemptsRemaining, TheNumberRightBeforeTheFirstMarkCounts) {
  struct Case {
    std::string error;
    std::optional<uint8_t> remaining;
  };
  const std::vector<Case> cases = {
      {"PIN verification failed (2 attempts remaining)", 2},
      {"PIN verification failed (12 attempts remaining)", 12},
      {"0 attempts remaining", 0},
      {"(255 attempts remaining)", 255},
      {"(0007 attempts remaining)", 7},
      {"(256 attempts remaining)", std::nullopt},
      {"(300 attempts remaining)", std::nullopt},
      {"(99999999999999999999999 attempts remaining)", std::nullopt},
      {"(2a attempts remaining)", std::nullopt},
      {"(2+ attempts remaining)", std::nullopt},
      {"(-2 attempts remaining) ", 2},
      {"( attempts remaining)", std::nullopt},
      {" attempts remaining", std::nullopt},
      {"3 attempts remaining, then 4 attempts remaining", 3},
      {"x attempts remaining, then 4 attempts remaining", std::nullopt},
      {"2 attempt remaining", std::nullopt},
      {"PIN locked", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unlock_attempts_remaining(c.error), c.remaining) << c.error;
}

// A security key whose every PIN attempt fails with the text it is given.
class RefusingKey final : public runtime::HardwareIdentityOpener {
 public:
  std::expected<runtime::HwidConfig, std::string> parse_hwid_file(const fs::path&) const override {
    return runtime::HwidConfig{};
  }
  std::expected<rns::identity::Identity, std::string> open_hardware_identity(const runtime::HwidConfig&,
                                                                             std::string_view,
                                                                             std::string_view) const override {
    std::lock_guard lock(mutex_);
    return std::unexpected(error_);
  }
  void refuse_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;
  std::string error_;  // guarded by mutex_
};

class UnlockIdentityTest : public testing::IdentityCommandTest {
 protected:
  std::string status() { return runtime::system_status(fx_.state()); }
};

TEST_F(UnlockIdentityTest, APasscodeIdentityOpensOnlyWithItsPasscode) {
  const uint16_t port = listen_on_loopback();
  const Made a = make_identity();
  ASSERT_TRUE(
      commands_.ok("set_identity_passcode", json{{"args", {{"hash", a.hash}, {"passcode", "open sesame"}}}}.dump())
          .is_object());
  fx_.start_runtime();
  ASSERT_EQ(status(), "hw_locked");
  ASSERT_EQ(runtime::get_locked_identity_hash(fx_.state()), a.hash);

  const uint64_t stops = fx_.state().shutdown_count.load();
  EXPECT_EQ(commands_.refused("unlock_identity", secret_args("12345")), bad_request("PIN must be at least 6 characters"));
  EXPECT_EQ(commands_.refused("unlock_identity", secret_args(std::string(129, 'p'))),
            bad_request("PIN must be at most 128 characters"));
  EXPECT_EQ(commands_.refused("unlock_identity", secret_args(std::string(65536, 'p'))),
            bad_request("PIN must be at most 128 characters"));
  EXPECT_TRUE(commands_.refused("unlock_identity", R"({"secret": null})").is_string());
  EXPECT_EQ(fx_.state().shutdown_count.load(), stops) << "refused before anything stopped";

  // Nine bytes are a passcode like any other: wrong here.
  const json wrong = commands_.ok("unlock_identity", secret_args("123456789"));
  ASSERT_TRUE(wrong.is_object());
  EXPECT_EQ(wrong.size(), 5u);
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_EQ(wrong["kind"], "passcode");
  EXPECT_TRUE(wrong["error"].get<std::string>().ends_with("incorrect passcode or corrupt vault")) << wrong;
  EXPECT_EQ(wrong["locked"], false);
  EXPECT_EQ(wrong["remaining"], nullptr);
  EXPECT_EQ(status(), "hw_locked");
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), a.hash);
  EXPECT_EQ(runtime::take_unlock_error(fx_.state()), std::nullopt) << "consumed by the answer";
  // Any bytes at all: still only a wrong passcode.
  const json odd = commands_.ok("unlock_identity", secret_args(std::string(6, '\0') + "\u00e9\u2028"));
  EXPECT_EQ(odd["ok"], false);
  EXPECT_EQ(odd["kind"], "passcode");

  EXPECT_EQ(commands_.ok("unlock_identity", secret_args("open sesame")), (json{{"kind", "passcode"}, {"ok", true}}));
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(session_hash(), a.hash);
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), std::nullopt);
  EXPECT_EQ(runtime::take_unlock_error(fx_.state()), std::nullopt);
  EXPECT_EQ(runtime::take_pending_unlock_secret(fx_.state()), std::nullopt);
  EXPECT_TRUE(accepts_connections(port));
  fx_.shutdown_runtime();
}

TEST_F(UnlockIdentityTest, ASecurityKeyAnswersItsAttemptsAndItsLock) {
  listen_on_loopback();
  const Made a = make_identity();
  fs::remove(folder(a.hash) / "identity");
  write_text(folder(a.hash) / "identity.hwid", "serial = 1\n");
  RefusingKey key;
  {
    std::lock_guard lock(fx_.state().start_hooks.mutex);
    fx_.state().start_hooks.value.unlockers.hardware = &key;
  }
  fx_.start_runtime();
  ASSERT_EQ(status(), "hw_locked");

  EXPECT_EQ(commands_.refused("unlock_identity", secret_args("12345")), bad_request("PIN must be at least 6 characters"));
  for (size_t length : {9u, 128u, 129u})
    EXPECT_EQ(commands_.refused("unlock_identity", secret_args(std::string(length, '1'))),
              bad_request("PIN must be 6-8 characters"));

  struct Case {
    std::string refusal;
    bool locked;
    json remaining;
  };
  const std::vector<Case> cases = {
      {"PIN verification failed (2 attempts remaining)", false, 2},
      {"PIN verification failed (12 attempts remaining)", false, 12},
      {"PIN verification failed (300 attempts remaining)", false, nullptr},
      {"PIN verification failed (2a attempts remaining)", false, nullptr},
      {"PIN locked", true, nullptr},
      {"PIN locked (0 attempts remaining)", true, 0},
      {"security key not present", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    key.refuse_with(c.refusal);
    const json answer = commands_.ok("unlock_identity", secret_args("12345678"));
    EXPECT_EQ(answer, (json{{"error", "hardware identity load failed: " + c.refusal},
                            {"kind", "hardware"},
                            {"locked", c.locked},
                            {"ok", false},
                            {"remaining", c.remaining}}));
    EXPECT_EQ(status(), "hw_locked");
    EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), a.hash);
  }
}

TEST_F(UnlockIdentityTest, AStartOnAnotherIdentityIsAFailureAndNothingLockedUnlocksWhatLoads) {
  listen_on_loopback();
  const Made a = make_identity();
  const Made b = make_identity();
  ASSERT_TRUE(commands_.ok("set_identity_passcode", json{{"args", {{"hash", b.hash}, {"passcode", "sesame"}}}}.dump())
                  .is_object());
  // B waits for its passcode, but A is the active identity: the start loads A and leaves no error.
  runtime::set_locked_identity_hash(fx_.state(), b.hash);
  EXPECT_EQ(commands_.ok("unlock_identity", secret_args("sesame")),
            (json{{"error", "Could not unlock the identity."},
                  {"kind", "passcode"},
                  {"locked", false},
                  {"ok", false},
                  {"remaining", nullptr}}));
  EXPECT_EQ(session_hash(), a.hash) << "that run goes on";
  EXPECT_EQ(status(), "hw_locked");
  EXPECT_EQ(runtime::get_locked_identity_hash(fx_.state()), b.hash);

  runtime::set_locked_identity_hash(fx_.state(), std::nullopt);
  EXPECT_EQ(commands_.refused("unlock_identity", secret_args("12345")), bad_request("PIN must be at least 6 characters"));
  EXPECT_EQ(commands_.ok("unlock_identity", secret_args(std::string(128, 'x'))), (json{{"kind", "unknown"}, {"ok", true}}));
  EXPECT_EQ(session_hash(), a.hash);
  fx_.shutdown_runtime();
}

}  // namespace
}  // namespace corvanta::commands::identity_unlock_test
