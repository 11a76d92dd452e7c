#pragma once
// The messaging commands on a runtime fixture with a manager of its own (no network), called by
// name: queued messages stay in its router, where a test reads them.
//
//   class ReplyCommandTest : public testing::MessagingCommandTest {
//    protected:
//     ReplyCommandTest() : MessagingCommandTest(send_commands) {}
//   };

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::testing {

// The fixture's own identity and delivery hash, and a peer to send to.
inline constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";
inline constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";

inline std::string hex_of(std::string_view text) {
  return base::to_hex(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class MessagingCommandTest : public ::testing::Test {
 protected:
  // `commands` gives the wrappers to call, once the fixture's identity and manager are in place.
  explicit MessagingCommandTest(std::vector<CommandWrapper> (*commands)()) {
    fx_.activate_identity(kIdentity, kLxmfHash);
    fx_.install_manager(kIdentity, kLxmfHash);
    for (auto& wrapper : commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }

  Answer call(const std::string& name, const nlohmann::json& args) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    fx_.drive(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, args.dump(), std::move(responder)));
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(Answer{});
  }
  // Every "lxmf_step" payload so far, in order.
  std::vector<nlohmann::json> steps() {
    std::vector<nlohmann::json> out;
    for (const auto& e : fx_.emitter().named("lxmf_step")) out.push_back(e.payload);
    return out;
  }

  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
};

}  // namespace corvanta::commands::testing
