#include "rns-interface/ip/auto/peering.hpp"

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace rns::iface {
namespace auto_peering_test {

using namespace std::chrono_literals;

Ipv6Bytes v6(const char* text) { return asio::ip::make_address_v6(text).to_bytes(); }

class AutoPeeringTest : public ::testing::Test {
 protected:
  base::MonoInstant t0{std::chrono::seconds(1000)};
  const std::vector<LinkLocalAddress> local = {
      {"eth0", v6("fe80::a1"), 2}, {"wlan0", v6("fe80::b1"), 3}, {"wlan0", v6("fe80::b2"), 3}};
  AutoPeerTable table;

  const AutoPeer& at(const char* addr, uint32_t scope) { return table.at({v6(addr), scope}); }
};

TEST_F(AutoPeeringTest, ScopeChoiceFollowsHowTheDatagramArrived) {
  EXPECT_EQ(upsert_auto_peer(table, v6("fe80::5"), 42671, 3, local, t0, "multicast"), 1u);
  EXPECT_EQ(at("fe80::5", 3).ifname, "wlan0");
  EXPECT_EQ(at("fe80::5", 3).scope_source, ScopeSource::Received);
  EXPECT_EQ(at("fe80::5", 3).data_addr, auto_endpoint(v6("fe80::5"), 42671, 3));

  EXPECT_EQ(upsert_auto_peer(table, v6("fe80::6"), 42671, 7, local, t0, "multicast"), 1u);
  EXPECT_EQ(at("fe80::6", 7).ifname, "ifindex:7");

  EXPECT_EQ(upsert_auto_peer(table, v6("2001:db8::9"), 42671, 0, local, t0, "unicast"), 1u);
  EXPECT_EQ(at("2001:db8::9", 0).ifname, "");
  EXPECT_EQ(at("2001:db8::9", 0).scope_source, ScopeSource::UnscopedNonLinkLocal);

  // Without a scope a link-local peer may sit behind any NIC: one entry per distinct NIC.
  EXPECT_EQ(upsert_auto_peer(table, v6("fe80::7"), 42671, 0, local, t0, "unicast"), 2u);
  EXPECT_EQ(at("fe80::7", 2).scope_source, ScopeSource::LocalCandidate);
  EXPECT_EQ(at("fe80::7", 3).ifname, "wlan0");
  EXPECT_EQ(table.size(), 5u);
}

TEST_F(AutoPeeringTest, UnscopedLinkLocalPeerWithoutLocalNicsMakesNoEntry) {
  base::log::Capture logs;
  EXPECT_EQ(upsert_auto_peer(table, v6("fe80::7"), 42671, 0, {}, t0, "multicast"), 0u);
  EXPECT_TRUE(table.empty());
  const auto records = logs.records();
  auto record = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "auto: discovered link-local peer but no usable scope candidates are available";
  });
  ASSERT_NE(record, records.end());
  EXPECT_NE(record->text.find("local_candidates=0"), std::string::npos) << record->text;
}

TEST_F(AutoPeeringTest, RefreshKeepsTheReversePeeringTime) {
  upsert_auto_peer(table, v6("fe80::5"), 42671, 3, local, t0, "multicast");
  EXPECT_EQ(upsert_auto_peer(table, v6("fe80::5"), 42671, 3, local, t0 + 4s, "multicast"), 0u);
  EXPECT_EQ(at("fe80::5", 3).last_seen, t0 + 4s);
  EXPECT_EQ(at("fe80::5", 3).last_reverse_peering, t0);
  EXPECT_TRUE(reverse_peering_due(table, t0 + 5100ms).empty());
  EXPECT_EQ(reverse_peering_due(table, t0 + 5200ms).size(), 1u);
  EXPECT_TRUE(reverse_peering_due(table, t0 - 1s).empty());
}

TEST_F(AutoPeeringTest, QuietPeersExpireAfterTwentyTwoSeconds) {
  upsert_auto_peer(table, v6("fe80::5"), 42671, 3, local, t0, "multicast");
  upsert_auto_peer(table, v6("fe80::6"), 42671, 3, local, t0 + 100ms, "multicast");
  upsert_auto_peer(table, v6("fe80::8"), 42671, 3, local, t0 + 30s, "multicast");  // after the pass: stays
  expire_auto_peers(table, t0 + 22s);
  EXPECT_FALSE(table.contains({v6("fe80::5"), 3}));
  EXPECT_TRUE(table.contains({v6("fe80::6"), 3}));  // 21.9 s
  EXPECT_TRUE(table.contains({v6("fe80::8"), 3}));
}

TEST_F(AutoPeeringTest, FloodOfPeersStaysWithinTheLimitAndKnownPeersStillRefresh) {
  upsert_auto_peer(table, v6("fe80::1:1"), 42671, 2, local, t0, "multicast");
  for (uint32_t i = 0; i < kAutoMaxPeers + 100; ++i) {
    Ipv6Bytes addr = v6("fe80::");
    addr[12] = static_cast<uint8_t>(i >> 8);
    addr[13] = static_cast<uint8_t>(i);
    addr[15] = 0x77;
    upsert_auto_peer(table, addr, 42671, 2, local, t0, "multicast");
  }
  EXPECT_EQ(table.size(), kAutoMaxPeers);
  upsert_auto_peer(table, v6("fe80::1:1"), 42671, 2, local, t0 + 10s, "multicast");
  EXPECT_EQ(at("fe80::1:1", 2).last_seen, t0 + 10s);
}

TEST(AutoDedupWindowTest, RepeatsWithinTheWindowAreDuplicates) {
  AutoDedupWindow window;
  const base::MonoInstant t0{std::chrono::seconds(50)};
  const auto hash = [](uint8_t n) { return rns::crypto::full_hash(base::ByteVec{n}); };
  EXPECT_FALSE(window.check_and_record(hash(1), t0));
  EXPECT_TRUE(window.check_and_record(hash(1), t0 + 500ms));
  EXPECT_TRUE(window.check_and_record(hash(1), t0 + 750ms));
  EXPECT_FALSE(window.check_and_record(hash(1), t0 + 800ms));  // the first copy is gone

  AutoDedupWindow full;
  for (uint8_t n = 0; n < 48; ++n) EXPECT_FALSE(full.check_and_record(hash(n), t0));
  EXPECT_TRUE(full.check_and_record(hash(0), t0));
  EXPECT_FALSE(full.check_and_record(hash(100), t0));  // pushes out hash(0)
  EXPECT_FALSE(full.check_and_record(hash(0), t0));
  EXPECT_TRUE(full.check_and_record(hash(47), t0));
}

TEST(AutoLinkLocalChangeTest, NicThatKeepsAnAddressStaysInTheGroup) {
  const std::vector<LinkLocalAddress> before = {
      {"eth0", v6("fe80::1"), 2}, {"eth0", v6("fe80::2"), 2}, {"wlan0", v6("fe80::3"), 3}, {"wlan0", v6("fe80::4"), 3}};
  const std::vector<LinkLocalAddress> after = {{"eth0", v6("fe80::2"), 2}, {"veth1", v6("fe80::5"), 9}};
  const auto change = compare_link_local(before, after);
  EXPECT_EQ(change.added, (std::vector<LinkLocalAddress>{{"veth1", v6("fe80::5"), 9}}));
  EXPECT_EQ(change.removed.size(), 3u);
  // eth0 keeps fe80::2; wlan0 lost both addresses and is named once.
  EXPECT_EQ(change.gone_nics, (std::vector<LinkLocalAddress>{{"wlan0", v6("fe80::3"), 3}}));
  EXPECT_TRUE(compare_link_local(after, after).removed.empty());
}

TEST(AutoCarrierTest, TransitionsCarryTheirReasons) {
  struct Case {
    std::optional<bool> previous;
    bool now;
    std::optional<std::string> reason;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, true, "first multicast echo received", true},
      {std::nullopt, false, "initial: no echo seen yet", false},
      {false, true, "multicast echo recovered", true},
      {true, false, "no multicast echo for >6.5s (firewall? bridge? AP reboot?)", true},
      {true, true, std::nullopt, false},
      {false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto t = carrier_transition(c.previous, c.now);
    ASSERT_EQ(t.has_value(), c.reason.has_value());
    if (!t) continue;
    EXPECT_EQ(t->reason, *c.reason);
    EXPECT_EQ(t->ok, c.now);
    EXPECT_EQ(t->logged, c.logged);
  }
  const base::MonoInstant t0{std::chrono::seconds(10)};
  EXPECT_TRUE(echo_is_recent(t0, t0 + 6500ms));
  EXPECT_FALSE(echo_is_recent(t0, t0 + 6600ms));
  EXPECT_TRUE(echo_is_recent(t0 + 1s, t0));
  EXPECT_FALSE(echo_is_recent(std::nullopt, t0));
}

}  // namespace auto_peering_test
}  // namespace rns::iface
