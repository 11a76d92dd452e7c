#pragma once
// The Offline Inbox, stamp and hosting commands on a runtime fixture (real corvanta.db, manual
// time, no network): an active identity, by default a manager of its own, no built-in static
// nodes, and the commands called by name with JSON argument text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/propagation/mode.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::propagation_testing {

inline constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";

class PropagationCommandTest : public ::testing::Test {
 protected:
  explicit PropagationCommandTest(bool with_manager = true) {
    fx_.activate_identity(kIdentity, kLxmfHash);
    if (with_manager) fx_.install_manager(kIdentity, kLxmfHash);
  }

  nlohmann::json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return commands_.ok(name, args.dump());
  }
  nlohmann::json refused(const std::string& name, const nlohmann::json& args) {
    return commands_.refused(name, args.dump());
  }
  nlohmann::json refused_text(const std::string& name, const std::string& args) {
    return commands_.refused(name, args);
  }

  // A column of the identity's row as text; "NULL" for NULL.
  std::string column(std::string_view name) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT CAST(" + std::string(name) + " AS TEXT) FROM identities WHERE hash = ?1");
    stmt->bind(1, kIdentity);
    if (!stmt->step().value_or(false)) return "";
    return stmt->column_text(0).value_or("NULL");
  }
  std::optional<std::string> setting(std::string_view key) { return db::get_setting(fx_.db(), key); }
  size_t updates() { return fx_.emitter().count("propagation_update"); }

  runtime::LxmfManager& manager() { return *fx_.state().lxmf.value; }
  std::optional<base::Hash16> manager_node() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return manager().propagation_node;
  }
  std::optional<base::Hash16> relay() {
    std::shared_lock lock(fx_.state().auto_active_node.mutex);
    return fx_.state().auto_active_node.value;
  }
  void set_relay(std::optional<base::Hash16> node) {
    std::unique_lock lock(fx_.state().auto_active_node.mutex);
    fx_.state().auto_active_node.value = node;
  }
  // A discovered node the automatic choice may take now.
  void add_candidate(uint8_t fill, int hops = 1) {
    std::lock_guard lock(fx_.state().discovered_propagation_nodes.mutex);
    fx_.state().discovered_propagation_nodes.value[runtime::propagation_testing::hex(fill)] =
        runtime::propagation_testing::eligible_record(fill, fx_.clock().now_timestamp(), hops);
  }

  runtime::propagation_testing::ScopedStaticList statics_{{}};
  harness::RuntimeFixture fx_;
  testing::CommandCaller commands_{fx_, propagation_commands()};
};

}  // namespace corvanta::commands::propagation_testing
