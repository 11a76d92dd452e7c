// Announce floods and fast announcers as a forwarding node sees them: A - T - B, where B
// announces and T decides what it passes on to A.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {
namespace transport_announce_control_test {

using namespace std::chrono_literals;

// The number after "<field>=" in a log record's text.
double field_value(const std::string& text, const std::string& field) {
  const size_t at = text.find(field + "=");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? -1.0 : std::stod(text.substr(at + field.size() + 1));
}

class AnnounceControlTest : public ::testing::Test {
 protected:
  AnnounceControlTest() {
    base::log::set_level("rns_transport::actor::inbound", base::log::Level::debug);
    base::log::set_level("rns_transport::actor::maintenance", base::log::Level::debug);
    base::log::set_level("rns_transport::rate_limit", base::log::Level::debug);
  }

  // B's interface on T gets `t_side`; A's own ingress control is off, so that everything
  // held back is held by T.
  void build(InterfaceOptions t_side = {}) {
    net.connect(a, t, InterfaceOptions{.ingress_control = false}, InterfaceOptions{});
    net.connect(t, b, t_side, InterfaceOptions{});
    heard_by_a.emplace(a.watch_announces());
    net.settle();
  }

  size_t heard() { return take_queued(*heard_by_a).size(); }

  base::log::Capture logs;
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  std::optional<base::Receiver<transport::ReceivedAnnounce>> heard_by_a;
};

TEST_F(AnnounceControlTest, FloodOfNewDestinationsIsHeldAndReleasedOneAtATime) {
  build();
  constexpr size_t kFlood = 8;
  std::vector<Endpoint*> destinations;
  for (size_t i = 0; i < kFlood; ++i) destinations.push_back(&b.add_destination("harness.flood"));

  const double flood_start = net.now();
  for (Endpoint* destination : destinations) {
    b.announce(*destination);
    net.advance(100ms);  // 10 per second on an interface that is new to T: a burst
  }
  net.advance(2s);
  // The first two arrive before the rate can be measured; the rest wait at T.
  EXPECT_EQ(heard(), 2u);
  EXPECT_EQ(logs.count("announce held by ingress controller (burst active)"), kFlood - 2);

  std::vector<double> releases;
  size_t total_heard = 2;
  for (int step = 0; step < 120 * 4 && total_heard < kFlood; ++step) {
    net.advance(250ms);
    while (releases.size() < logs.count("releasing held announce")) releases.push_back(net.now());
    total_heard += heard();
  }
  EXPECT_EQ(total_heard, kFlood);
  ASSERT_FALSE(releases.empty());
  EXPECT_GE(releases.front() - flood_start, 15.0);  // the burst penalty
  for (size_t i = 1; i < releases.size(); ++i) {
    EXPECT_GE(releases[i] - releases[i - 1], 5.0) << "release " << i;  // the release interval
  }
}

TEST_F(AnnounceControlTest, AnnouncerAboveOnePerSecondIsBlockedWithGrowingPenalties) {
  build();
  Endpoint& noisy = b.add_destination("harness.noisy");
  for (int i = 0; i < 420; ++i) {  // every 0.5 s for 210 s
    b.announce(noisy);
    net.advance(500ms);
  }

  std::vector<double> penalties;
  for (const auto& record : logs.records()) {
    if (record.message == "rate limit penalty applied") penalties.push_back(field_value(record.text, "penalty_secs"));
  }
  ASSERT_GE(penalties.size(), 3u);
  EXPECT_EQ(penalties[0], 60.0);
  EXPECT_EQ(penalties[1], 120.0);
  EXPECT_EQ(penalties[2], 240.0);
}

TEST_F(AnnounceControlTest, InterfaceRateTargetStopsRebroadcastsUntilTheBlockHasPassed) {
  build(InterfaceOptions{.announce_rate_target = 60.0, .announce_rate_grace = 0, .announce_rate_penalty = 30.0});
  Endpoint& destination = b.add_destination("harness.paced");
  const double start = net.now();
  // Announces `offset` seconds after the start; returns how many announces A heard.
  auto announce_at = [&](double offset) {
    const std::chrono::duration<double> wait(start + offset - net.now());
    net.advance(std::chrono::duration_cast<base::MonoDuration>(wait));
    b.announce(destination);
    net.advance(2s);
    return heard();
  };

  EXPECT_EQ(announce_at(0), 1u);
  EXPECT_EQ(announce_at(10), 0u);  // 10 s after the last: blocked until 0 + 60 + 30
  EXPECT_EQ(announce_at(50), 0u);  // still blocked
  EXPECT_EQ(announce_at(95), 1u);  // the block has passed
  EXPECT_EQ(logs.count("announce blocked by per-interface rate limit"), 2u);
}

}  // namespace transport_announce_control_test
}  // namespace rns::harness
