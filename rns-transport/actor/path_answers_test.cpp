#include "rns-transport/actor/path_answers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"

namespace rns::transport {
namespace path_answers_test {

using std::chrono::milliseconds;
using testing::announce_packet;
using testing::hash16;
using testing::kStart;

const Hash16 kDest = hash16(0xD1);
constexpr uint64_t kFastBitrate = 1'000'000'000;
constexpr double kGrace = 0.4;

class PathAnswersTest : public testing::ActorTest {
 protected:
  InterfaceHandle& from_host(uint64_t id, const std::string& host) {
    InterfaceHandle& iface = add(id);
    iface.listener_id = 1;
    iface.remote_host = host;
    iface.bitrate = kFastBitrate;
    return iface;
  }

  // A request from `id` answered from the path table, as the request handling files it.
  void ask(uint64_t id) {
    const double now = clock->now_timestamp();
    AnnounceEntry response;
    response.attached_interface = id;
    response.packet = base::Bytes(announce_packet(kDest, 2, 167, static_cast<uint8_t>(id)));
    response.timestamp = now;
    response.retransmit_at = now + kGrace;
    response.block_rebroadcasts = true;
    response.hops = 2;
    file_path_response(state, kDest, response);
  }

  // Runs passes every 250 ms for `duration`: the announce-table run (once a second, the
  // first at the first pass) in which each interface got each of its answers.
  std::map<uint64_t, std::vector<int>> answered_during(milliseconds duration) {
    std::map<uint64_t, std::vector<int>> runs;
    const double first = clock->now_timestamp() + 0.25;
    for (milliseconds elapsed{0}; elapsed < duration; elapsed += milliseconds(250)) {
      clock->advance(milliseconds(250));
      run_maintenance_pass(state);
      const int run = static_cast<int>(std::floor(clock->now_timestamp() - first + 1e-9));
      for (const auto& [id, iface] : state.interfaces) {
        for (size_t n = sent(id).size(); n > 0; --n) runs[id].push_back(run);
      }
    }
    return runs;
  }
};

TEST_F(PathAnswersTest, AnswersLeaveInOrderOnceEachAndOneSourceDelaysNoOther) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> interfaces;  // id, remote host
    std::vector<uint64_t> asks;                                // in this order
    std::map<uint64_t, std::vector<int>> runs;                 // the run each answer left in
  };
  const std::vector<Case> cases = {
      {"one host's sessions leave first in, first out, one a run",
       {{2, "10.0.0.66"}, {3, "10.0.0.66"}, {4, "10.0.0.66"}},
       {4, 2, 3},
       {{4, {1}}, {2, {2}}, {3, {3}}}},
      {"an interface asking again is answered once, in its first place",
       {{2, "10.0.0.66"}, {3, "10.0.0.66"}},
       {2, 3, 2, 3, 2},
       {{2, {1}}, {3, {2}}}},
      {"each source has its answer in the first run",
       {{2, "10.0.1.2"}, {3, "10.0.1.3"}, {4, "10.0.1.4"}},
       {2, 3, 4},
       {{2, {1}}, {3, {1}}, {4, {1}}}},
      {"a host's many sessions keep four answers and delay nobody else",
       {{10, "10.0.0.66"}, {11, "10.0.0.66"}, {12, "10.0.0.66"}, {13, "10.0.0.66"}, {14, "10.0.0.66"},
        {15, "10.0.0.66"}, {16, "10.0.0.66"}, {5, "10.0.1.5"}},
       {10, 11, 12, 13, 14, 15, 16, 5},
       {{10, {1}}, {14, {2}}, {15, {3}}, {16, {4}}, {5, {1}}}},
  };
  for (const Case& c : cases) {
    state = new_transport_state(clock).first;
    for (const auto& [id, host] : c.interfaces) from_host(id, host);
    for (uint64_t id : c.asks) ask(id);
    EXPECT_EQ(answered_during(milliseconds(8'000)), c.runs) << c.name;
    EXPECT_TRUE(state.held_announces.empty()) << c.name;
    EXPECT_FALSE(state.announce_table.contains(kDest)) << c.name;
  }
}

// Past kMaxWaitingAnswers for one destination the source holding the most gives up its
// oldest waiting answer; lone requesters, the newest among them, keep theirs.
TEST_F(PathAnswersTest, WaitingAnswersPastTheBoundLeaveTheLoudestSource) {
  for (uint64_t id = 1; id <= 4; ++id) from_host(id, "10.0.0.66");
  const uint64_t lone = kMaxWaitingAnswers - 2;
  for (uint64_t id = 100; id < 100 + lone; ++id) add(id);  // interfaces of their own
  for (uint64_t id = 1; id <= 4; ++id) ask(id);
  for (uint64_t id = 100; id < 100 + lone; ++id) ask(id);
  const HeldAnnounces& held = state.held_announces.at(kDest);
  EXPECT_EQ(held.answers.size(), kMaxWaitingAnswers);
  EXPECT_EQ(state.announce_table.at(kDest).attached_interface, std::optional<uint64_t>(1));
  std::vector<uint64_t> host_waiting;
  size_t lone_waiting = 0;
  for (const WaitingPathAnswer& answer : held.answers) {
    const uint64_t id = *answer.entry.attached_interface;
    if (id < 100) host_waiting.push_back(id);
    lone_waiting += id >= 100;
  }
  EXPECT_EQ(host_waiting, (std::vector<uint64_t>{3, 4})) << "the host's oldest waiting answer went";
  EXPECT_EQ(lone_waiting, lone);
}

// A destination's rebroadcast set aside by an answer still goes out on time while one host's
// sessions keep asking for it.
TEST_F(PathAnswersTest, ADisplacedRebroadcastLeavesOnTimeWhileAnswersWait) {
  add(1).bitrate = kFastBitrate;
  add(2).bitrate = kFastBitrate;
  for (uint64_t id = 10; id < 20; ++id) from_host(id, "10.0.0.66");
  add_path(kDest, 1);
  const base::ByteVec announce = announce_packet(kDest, 1, 167, 0xEE);
  AnnounceEntry rebroadcast;
  rebroadcast.packet = base::Bytes(announce);
  rebroadcast.received_on = 1;
  rebroadcast.timestamp = kStart;
  rebroadcast.retransmit_at = kStart + 0.3;
  state.announce_table.insert_or_assign(kDest, rebroadcast);
  size_t heard = 0;
  for (int pass = 0; pass < 48; ++pass) {  // 12 s, two requests a second
    if (pass % 2 == 0) ask(10 + (pass / 2) % 10);
    clock->advance(milliseconds(250));
    run_maintenance_pass(state);
    for (const base::ByteVec& frame : sent(2)) heard += frame == announce;
  }
  EXPECT_EQ(heard, 2u);
}

// An interface that goes takes its waiting answers along.
TEST_F(PathAnswersTest, AnswersOfAnInterfaceThatGoesAreForgotten) {
  for (uint64_t id = 1; id <= 3; ++id) from_host(id, "10.0.1." + std::to_string(id));
  for (uint64_t id = 1; id <= 3; ++id) ask(id);
  forget_path_answers_of(state, 2);
  ASSERT_EQ(state.held_announces.at(kDest).answers.size(), 1u);
  EXPECT_EQ(state.held_announces.at(kDest).answers.front().entry.attached_interface, std::optional<uint64_t>(3));
  forget_path_answers_of(state, 3);
  EXPECT_FALSE(state.held_announces.contains(kDest));
}

}  // namespace path_answers_test
}  // namespace rns::transport
