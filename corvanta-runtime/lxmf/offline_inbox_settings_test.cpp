/*
 * Runs propagation setting changes against a runtime fixture with a database and checks that the
 * manager's fields, the router's peer lists and the identity's row agree after each one. The
 * helpers enable and choose both go through apply, which changes memory first and then persists
 * the write it got back. The tests read the results through manager() and row(). Sessions appear
 * only when propagation is on, a node is applied and the router has a transport sender, so the
 * order of these steps matters in each test.
 */
#include "corvanta-runtime/lxmf/offline_inbox_settings.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <algorithm>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "lxmf-core/router.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::offline_inbox_settings_test {
namespace {

constexpr const char* kNodeA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kNodeB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// The bytes that kNodeA spells in hex: each pair "aa" is one byte 0xAA, so 32 digits make 16
// bytes. The tests pass the text in and compare the router's entries with this form.
const base::Hash16 kA = [] {
  base::Hash16 h;
  h.fill(0xAA);
  return h;
}();
const base::Hash16 kB = [] {
  base::Hash16 h;
  h.fill(0xBB);
  return h;
}();

class OfflineInboxSettingsTest : public ::testing::Test {
 protected:
  // The identity has to be loaded before the optional manager is dereferenced, so a failed load
  // throws here instead of letting every test read an empty value.
  OfflineInboxSettingsTest() {
    if (!fx_.load_identity()) throw std::runtime_error("start-up failed");
    std::lock_guard lock(fx_.state().lxmf.mutex);
    identity_ = fx_.state().lxmf.value->identity_hash_hex;
    fx_.activate_identity(identity_, fx_.state().lxmf.value->lxmf_hash_hex);
  }

  // Runs one setting change as a command does: memory under the lock, the row after it.
  template <typename Change>
  void apply(Change change) {
    // Stays empty when the change is refused, and then no row is written.
    std::optional<PropagationSettingWrite> write;
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      write = change(*fx_.state().lxmf.value);
    }
    if (write) fx_.run(persist_propagation_setting(fx_.blocking(), fx_.db_handle(), std::move(*write)));
  }
  // set_propagation_enabled yields a plain write, so it is wrapped to fit apply, which expects an
  // optional; the node setter can refuse and already returns one.
  void enable(bool on) {
    apply([&](LxmfManager& m) { return std::optional(set_propagation_enabled(m, on, identity_)); });
  }
  void choose(const std::string& node) {
    apply([&](LxmfManager& m) { return set_outbound_propagation_node(m, node, identity_); });
  }
  LxmfManager& manager() { return *fx_.state().lxmf.value; }
  // Reads the database again on every call, so an expectation sees what was persisted and not a
  // remembered value.
  nlohmann::json row() { return *db::get_identity(fx_.db(), identity_); }
  // True only when the node is in both the peer map and the static list; an entry in just one of
  // them counts as missing.
  bool in_router(const base::Hash16& node) {
    const auto& statics = manager().router.static_peers;
    return manager().router.propagation_peers.contains(node) &&
           std::find(statics.begin(), statics.end(), node) != statics.end();
  }
  // Both sessions must exist, point at the same node and have their event channels; a client left
  // on an earlier node fails this.
  bool sessions_for(const base::Hash16& node) {
    return manager().propagation_client && manager().propagation_client->node_hash == node &&
           manager().propagation_sync && manager().propagation_sync->peer_hash == node &&
           manager().propagation_client_events && manager().propagation_sync_events;
  }

  harness::RuntimeFixture fx_;
  std::string identity_;
};

TEST_F(OfflineInboxSettingsTest, StateTableOnTheRealDatabase) {
  // Without a sender, choosing a node creates no sessions, as the last test shows, so it is set
  // before the first choice.
  manager().router.transport_sender = base::channel<rns::transport::TransportCommand>(16).first;

  enable(true);
  EXPECT_TRUE(manager().propagation_enabled);
  EXPECT_EQ(row()["propagation_enabled"], 1);
  EXPECT_FALSE(manager().router.outbound_propagation_node);
  EXPECT_FALSE(manager().propagation_client || manager().propagation_sync);

  choose(kNodeA);
  EXPECT_EQ(row()["propagation_node"], kNodeA);
  EXPECT_EQ(manager().router.outbound_propagation_node, kA);
  EXPECT_TRUE(sessions_for(kA));
  EXPECT_TRUE(in_router(kA));
  EXPECT_EQ(manager().propagation_sync->last_attempt, fx_.clock().now_mono());

  // Moving from one node to another must take the old one out of both peer collections, not just
  // add the new one.
  choose(kNodeB);
  EXPECT_EQ(row()["propagation_node"], kNodeB);
  EXPECT_FALSE(manager().router.propagation_peers.contains(kA));
  EXPECT_EQ(manager().router.static_peers, std::vector<base::Hash16>{kB});
  EXPECT_TRUE(in_router(kB));
  EXPECT_TRUE(sessions_for(kB));

  // Refused texts change nothing, in memory or in the row.
  base::log::Capture logs;
  // Three ways to be no 16-byte hash: 30 digits are too short, 31 digits and a "g" have the right
  // length but are not hex, and 34 digits are too long.
  for (const std::string& bad : {std::string(30, 'a'), std::string(31, 'b') + "g", std::string(34, 'c')}) {
    choose(bad);
  }
  EXPECT_EQ(logs.count("invalid propagation node hash ignored"), 3u);
  EXPECT_EQ(manager().propagation_node, kB);
  EXPECT_TRUE(sessions_for(kB));
  EXPECT_EQ(row()["propagation_node"], kNodeB);

  enable(false);
  EXPECT_EQ(row()["propagation_enabled"], 0);
  EXPECT_FALSE(manager().router.outbound_propagation_node);
  EXPECT_FALSE(manager().propagation_client || manager().propagation_sync);
  EXPECT_EQ(manager().propagation_node, kB);  // the choice stays

  enable(true);  // on again: no sessions until a node is applied
  EXPECT_FALSE(manager().propagation_client || manager().propagation_sync);
  choose(kNodeB);
  EXPECT_TRUE(sessions_for(kB));

  // Empty text is a valid choice that clears the node, unlike the malformed texts above: the row
  // becomes empty and the peer entry goes.
  choose("");
  EXPECT_EQ(row()["propagation_node"], "");
  EXPECT_FALSE(manager().propagation_node || manager().router.outbound_propagation_node);
  EXPECT_FALSE(manager().router.propagation_peers.contains(kB));
  EXPECT_FALSE(manager().propagation_client || manager().propagation_sync);
}

TEST_F(OfflineInboxSettingsTest, SameNodeAgainRecreatesBothSessions) {
  manager().router.transport_sender = base::channel<rns::transport::TransportCommand>(16).first;
  enable(true);
  choose(kNodeA);
  const auto first_attempt = manager().propagation_sync->last_attempt;
  // Moves the clock so that a session left in place can be told from a new one: its last_attempt
  // would still show the first time, not 30 seconds later.
  fx_.advance(std::chrono::seconds(30));
  choose(kNodeA);
  EXPECT_TRUE(in_router(kA));
  EXPECT_EQ(manager().router.propagation_peers.size(), 1u);
  EXPECT_EQ(manager().propagation_sync->last_attempt, *first_attempt + std::chrono::seconds(30));
}

TEST_F(OfflineInboxSettingsTest, WithoutTransportSenderOnlyTheChoiceAndPeerEntryAreKept) {
  enable(true);
  choose(kNodeA);
  EXPECT_EQ(manager().router.outbound_propagation_node, kA);
  EXPECT_TRUE(in_router(kA));
  EXPECT_FALSE(manager().propagation_client || manager().propagation_sync);

  // Switching off clears the router's outbound node but keeps the choice, so the next choose
  // replaces A with B in propagation_node while neither is left as a peer.
  enable(false);
  choose(kNodeB);  // disabled: only the choice moves
  EXPECT_EQ(manager().propagation_node, kB);
  EXPECT_FALSE(manager().router.outbound_propagation_node);
  EXPECT_FALSE(manager().router.propagation_peers.contains(kA));
  EXPECT_FALSE(manager().router.propagation_peers.contains(kB));
}

}  // namespace
}  // namespace corvanta::runtime::offline_inbox_settings_test
