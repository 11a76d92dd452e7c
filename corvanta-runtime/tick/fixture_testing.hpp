#pragma once
// A runtime state on a real database with an active identity and outbound rows to write: the
// ground of the tick task's tests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::tick_testing {

inline constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kLxmfHash = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kPeer = "fedcba9876543210fedcba9876543210";

class TickStateTest : public ::testing::Test {
 protected:
  TickStateTest() { fx_.activate_identity(kIdentity, kLxmfHash); }

  void add_outbound(const std::string& id, std::string_view state, std::string_view method) {
    ASSERT_TRUE(db::save_message(fx_.db(), {.id = id, .source = kLxmfHash, .destination = kPeer, .content = "hi",
                                            .timestamp = 1.0, .state = state, .direction = "outbound",
                                            .identity_id = kIdentity, .delivery_method = std::string(method)}));
  }
  // "state/method" of the row, "" without one.
  std::string row(const std::string& id) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT state || '/' || IFNULL(delivery_method, 'NULL') FROM messages WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->step().value_or(false)) return "";
    return stmt->column_text(0).value_or("");
  }
  std::vector<nlohmann::json> payloads(std::string_view event) {
    std::vector<nlohmann::json> out;
    for (const auto& e : fx_.emitter().named(event)) out.push_back(e.payload);
    return out;
  }

  harness::RuntimeFixture fx_;
};

}  // namespace corvanta::runtime::tick_testing
