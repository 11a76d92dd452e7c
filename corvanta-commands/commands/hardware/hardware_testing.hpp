#pragma once
// The security-key commands on the identity commands' fixture, with a key stand-in behind the
// runtime's hardware opener: an identity made by the creation command has its key file
// replaced by a hardware record, and the stand-in opens it with one PIN and records each PIN
// it was offered.
//
//   class MyTest : public testing::HardwareCommandTest {};
//   const Made h = make_hardware_identity("Key");   // opens with kKeyPin
//   hw_.ok("hw_activate_and_unlock", json{{"hash", h.hash}, {"pin", kKeyPin}}.dump());

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/hardware/hardware_commands.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-runtime/lxmf/identity_unlock.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands::testing {

inline constexpr std::string_view kKeyPin = "246810";

// Opens the identities it holds with kKeyPin; any other PIN fails as a key with two tries left
// answers.
class KeyStandIn final : public runtime::HardwareIdentityOpener {
 public:
  std::expected<runtime::HwidConfig, std::string> parse_hwid_file(const std::filesystem::path&) const override {
    return runtime::HwidConfig{};
  }
  std::expected<rns::identity::Identity, std::string> open_hardware_identity(const runtime::HwidConfig&,
                                                                             std::string_view hash,
                                                                             std::string_view pin) const override {
    std::lock_guard lock(mutex_);
    offered_.emplace_back(hash, pin);
    if (pin != kKeyPin) return std::unexpected(std::string("PIN verification failed (2 attempts remaining)"));
    auto it = keys_.find(std::string(hash));
    if (it == keys_.end()) return std::unexpected(std::string("key mismatch: hardware public key does not match .hwid file"));
    auto opened = rns::identity::identity_from_private_key(it->second);
    if (!opened) return std::unexpected(std::string("stand-in key unreadable"));
    return std::move(*opened);
  }

  void hold(const std::string& hash, base::ByteVec private_key) {
    std::lock_guard lock(mutex_);
    keys_[hash] = std::move(private_key);
  }
  // The (hash, PIN) pairs offered so far, emptied.
  std::vector<std::pair<std::string, std::string>> take_offered() {
    std::lock_guard lock(mutex_);
    return std::exchange(offered_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, base::ByteVec> keys_;                             // guarded by mutex_
  mutable std::vector<std::pair<std::string, std::string>> offered_;     // guarded by mutex_
};

class HardwareCommandTest : public IdentityCommandTest {
 protected:
  HardwareCommandTest() {
    std::lock_guard lock(fx_.state().start_hooks.mutex);
    fx_.state().start_hooks.value.unlockers.hardware = &key_;
  }

  // An identity whose key the stand-in holds: its folder has a hardware record, no key file.
  Made make_hardware_identity(const std::string& nickname = "") {
    Made made = make_identity(nickname);
    const auto key_file = folder(made.hash) / "identity";
    const std::string key = read_text(key_file);
    key_.hold(made.hash, base::ByteVec(key.begin(), key.end()));
    std::filesystem::remove(key_file);
    std::filesystem::remove(folder(made.hash) / "identity.seed");
    write_text(folder(made.hash) / "identity.hwid", "[device]\nserial = 1\n");
    return made;
  }

  std::string status() { return runtime::system_status(fx_.state()); }

  KeyStandIn key_;
  CommandCaller hw_{fx_, hardware_commands()};
};

inline nlohmann::json hw_bad_request(const std::string& message) {
  return {{"code", "bad_request"}, {"message", message}};
}

}  // namespace corvanta::commands::testing
