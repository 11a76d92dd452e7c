#include "corvanta-runtime/announce/send.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-runtime/announce/first_send.hpp"
#include "corvanta-runtime/announce/tasks.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/announce.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

using namespace std::chrono_literals;
using harness::RuntimeFixture;
namespace rt = rns::transport;

// The voice service's command end: a bounded channel the test reads.
class StubVoice final : public VoiceCommandSender {
 public:
  explicit StubVoice(base::Sender<int> tx) : tx_(std::move(tx)) {}
  asio::awaitable<bool> request_announce() override {
    auto sent = co_await tx_.send(1);
    co_return sent.has_value();
  }

 private:
  base::Sender<int> tx_;
};

// A runtime state with the pieces an announce pass looks at, each present or not.
struct RigSetup {
  bool manager = true;
  bool instance = true;
  bool inbox_open = true;
  bool voice = false;
  bool hosting = false;
  std::optional<bool> online;  // nothing: no statistics snapshot yet
};

struct Rig {
  std::unique_ptr<RuntimeFixture> fx = std::make_unique<RuntimeFixture>();
  std::optional<base::Receiver<rt::TransportCommand>> inbox_rx;
  std::optional<base::Receiver<int>> voice_rx;

  RuntimeState& state() { return fx->state(); }

  // The Outbound destinations queued so far, in order.
  std::vector<base::Hash16> sent() {
    std::vector<base::Hash16> out;
    while (inbox_rx) {
      auto command = inbox_rx->try_recv();
      if (!command) break;
      if (auto* outbound = std::get_if<rt::cmd::Outbound>(&*command)) {
        out.push_back(outbound->packet.destination_hash);
        packets.push_back(outbound->packet.raw);
      }
    }
    return out;
  }
  size_t voice_requests() {
    size_t n = 0;
    while (voice_rx && voice_rx->try_recv()) ++n;
    return n;
  }
  std::vector<base::Bytes> packets;
};

void set_online(RuntimeState& state, bool online) {
  store_interface_stats_snapshot(
      state, nlohmann::json{{"interface_stats", {{"interfaces", {{{"name", "tcp"}, {"online", online}}}}}}});
}

void put_instance(RuntimeState& state, rt::TransportInbox inbox) {
  std::unique_lock lock(state.rns.mutex);
  state.rns.value.emplace(rns::runtime::ReticulumInstance{
      .inbox = std::move(inbox),
      .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
      .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
  });
}

std::unique_ptr<Rig> make_rig(const RigSetup& setup) {
  auto rig = std::make_unique<Rig>();
  auto& state = rig->state();
  if (setup.manager) rig->fx->install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  if (setup.instance) {
    auto [tx, rx] = base::channel<rt::TransportCommand>(16);
    if (setup.inbox_open) rig->inbox_rx.emplace(std::move(rx));
    put_instance(state, std::move(tx));
  }
  if (setup.voice) {
    auto [tx, rx] = base::channel<int>(4);
    rig->voice_rx.emplace(std::move(rx));
    std::lock_guard lock(state.voice.mutex);
    state.voice.value = std::make_shared<StubVoice>(std::move(tx));
  }
  state.propagation_hosting_enabled = setup.hosting;
  if (setup.online) set_online(state, *setup.online);
  enable_network_log(state, true);
  set_network_log_level(state, "detailed");
  return rig;
}

base::Hash16 delivery_hash(Rig& rig) {
  std::lock_guard lock(rig.state().lxmf.mutex);
  return rig.state().lxmf.value->delivery_destination_hash;
}
base::Hash16 propagation_hash(Rig& rig) {
  std::lock_guard lock(rig.state().lxmf.mutex);
  return rig.state().lxmf.value->propagation_destination_hash;
}

std::vector<std::string> network_messages(Rig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.fx->emitter().named("network_event")) {
    out.push_back(e.payload["type"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
  }
  return out;
}

TEST(AnnounceSending, OutcomeCountsWhatWasPreparedQueuedAndRefused) {
  struct Case {
    std::string name;
    RigSetup setup;
    bool require_online;
    AnnounceOutcome expected;
    size_t voice_requests;
    std::vector<std::string> network;
  };
  const std::vector<Case> cases{
      {"offline", {.voice = true, .online = false}, true, {0, 0, 0}, 0, {}},
      {"offline, asked by the user", {.online = false}, false, {1, 1, 0}, 0,
       {"announce: Identity announced on all interfaces"}},
      {"no snapshot yet", {}, true, {1, 1, 0}, 0, {"announce: Identity announced on all interfaces"}},
      {"hosting, no voice", {.hosting = true, .online = true}, true, {2, 2, 0}, 0,
       {"announce: Identity announced on all interfaces", "announce: Propagation node announced on all interfaces"}},
      {"closed inbox, voice", {.inbox_open = false, .voice = true, .hosting = true, .online = true}, true, {3, 1, 2}, 1,
       {"error: Announce failed: channel closed", "error: Announce failed: channel closed",
        "announce: LXST telephony announced on all interfaces"}},
      {"no instance", {.instance = false, .voice = true, .hosting = true}, true, {2, 0, 0}, 0, {}},
      {"no manager, voice", {.manager = false, .voice = true}, true, {1, 1, 0}, 1,
       {"announce: LXST telephony announced on all interfaces"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = make_rig(c.setup);
    base::log::Capture logs;
    const auto outcome = rig->fx->run(send_announces(rig->fx->state_ptr(), c.require_online));
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(rig->voice_requests(), c.voice_requests);
    EXPECT_EQ(network_messages(*rig), c.network);
    const auto sent = rig->sent();
    EXPECT_EQ(sent.size(), outcome.queued - c.voice_requests);
    if (c.setup.manager && !sent.empty()) {
      EXPECT_EQ(sent[0], delivery_hash(*rig)) << "delivery first";
    }
    if (sent.size() == 2) {
      EXPECT_EQ(sent[1], propagation_hash(*rig));
    }
    const bool delivery_accepted = c.setup.manager && !sent.empty();
    EXPECT_EQ(rig->state().last_delivery_announce_ms.load() != 0, delivery_accepted);
    if (delivery_accepted) {
      EXPECT_EQ(rig->state().last_delivery_announce_ms.load(), epoch_millis(rig->fx->clock().now_timestamp()));
    }
    EXPECT_EQ(logs.count("announce skipped: no interfaces online"), c.expected == AnnounceOutcome{} ? 1u : 0u);
    EXPECT_EQ(logs.count("announce sent"), sent.size());
    size_t refused = 0;
    for (const auto& r : logs.records()) refused += r.message == "Failed to send announce: channel closed";
    EXPECT_EQ(refused, c.setup.instance && !c.setup.inbox_open ? 2u : 0u);
  }
}

TEST(AnnounceSending, ClosedVoiceChannelCountsAsFailed) {
  auto rig = make_rig({.manager = false, .voice = true});
  rig->voice_rx.reset();
  base::log::Capture logs;
  EXPECT_EQ(rig->fx->run(send_announces(rig->fx->state_ptr(), true)), (AnnounceOutcome{1, 0, 1}));
  EXPECT_EQ(logs.count("Failed to queue LXST telephony announce: LXST voice service is not accepting commands"), 1u);
  EXPECT_EQ(network_messages(*rig),
            std::vector<std::string>{"error: LXST telephony announce failed: LXST voice service is not accepting commands"});
}

size_t app_data_elements(const base::Bytes& packet) {
  auto parsed = rns::wire::parse_packet_header(packet.span());
  EXPECT_TRUE(parsed);
  auto announce = rns::identity::unpack_announce(packet.span().subspan(parsed->header_len), parsed->header.context_flag);
  EXPECT_TRUE(announce && announce->app_data);
  auto items = base::DecodedValue::parse(*announce->app_data);
  EXPECT_TRUE(items);
  return items->root().via.array.size;
}

TEST(AnnounceSending, SwitchingProductUsageOffDropsTheCapabilityBlockAtTheNextAnnounce) {
  auto rig = make_rig({});
  (void)rig->fx->run(send_announces(rig->fx->state_ptr(), true));
  (void)rig->sent();
  rig->state().announce_corvanta_usage = false;
  (void)rig->fx->run(send_announces(rig->fx->state_ptr(), true));
  (void)rig->sent();
  ASSERT_EQ(rig->packets.size(), 2u);
  EXPECT_EQ(app_data_elements(rig->packets[0]), 4u);
  EXPECT_EQ(app_data_elements(rig->packets[1]), 3u);
}

// ---- The periodic task ----

struct TaskRig {
  std::unique_ptr<Rig> rig = make_rig({.online = true});
  base::ShutdownSignal shutdown;
  size_t announced = 0;

  explicit TaskRig(uint64_t interval) { rig->state().auto_announce_interval.send(interval); }
  RuntimeFixture& fx() { return *rig->fx; }
  // Moves time on and counts the announces that went out meanwhile.
  size_t advance(base::MonoDuration d) {
    const size_t before = announced;
    fx().advance(d);
    fx().run_until([&] {
      announced += rig->sent().size();
      return announced > before;
    }, 300ms);
    return announced;
  }
};

TEST(PeriodicAnnounce, IntervalZeroIdlesAndANewIntervalStartsItsWaitFromNow) {
  TaskRig t(0);
  auto task = base::spawn(t.fx().context().get_executor(), run_announce_task(t.rig->fx->state_ptr(), t.shutdown));
  EXPECT_EQ(t.advance(10h), 0u);
  t.rig->state().auto_announce_interval.send(60);  // T
  EXPECT_EQ(t.advance(59s), 0u);
  EXPECT_EQ(t.advance(1s), 1u) << "T + 60";
  EXPECT_EQ(t.advance(30s), 1u);
  t.rig->state().auto_announce_interval.send(60);  // the same value again restarts the wait
  EXPECT_EQ(t.advance(59s), 1u);
  EXPECT_EQ(t.advance(1s), 2u);
  t.rig->state().auto_announce_interval.send(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(t.advance(24h), 2u);
  t.shutdown.trigger();
  EXPECT_TRUE(t.fx().run_until([&] { return task.is_finished(); }));
}

TEST(PeriodicAnnounce, AWallClockSetBackAnHourKeepsThePeriod) {
  TaskRig t(60);
  auto task = base::spawn(t.fx().context().get_executor(), run_announce_task(t.rig->fx->state_ptr(), t.shutdown));
  EXPECT_EQ(t.advance(59s), 0u);
  t.fx().clock().set_timestamp(t.fx().clock().now_timestamp() - 3600.0);
  EXPECT_EQ(t.advance(1s), 1u);
  EXPECT_EQ(t.advance(59s), 1u);
  EXPECT_EQ(t.advance(1s), 2u);
  t.shutdown.trigger();
  EXPECT_TRUE(t.fx().run_until([&] { return task.is_finished(); }));
}

// ---- The startup announce ----

TEST(StartupAnnounce, AnnouncesAtTheFirstCheckAfterAnInterfaceComesOnline) {
  TaskRig t(1800);
  t.rig->state().stats_snapshot.value.reset();
  base::log::Capture logs;
  auto task = base::spawn(t.fx().context().get_executor(), run_startup_announce(t.rig->fx->state_ptr(), t.shutdown));
  t.fx().run_ready();
  EXPECT_TRUE(t.rig->state().state_task_wake.try_notified());
  EXPECT_EQ(t.advance(6s), 0u) << "no snapshot: keeps waiting";
  set_online(t.rig->state(), false);
  EXPECT_EQ(t.advance(1s), 0u);
  set_online(t.rig->state(), true);  // 7 s
  EXPECT_EQ(t.advance(1s), 1u) << "the check at 8 s";
  EXPECT_TRUE(t.fx().run_until([&] { return task.is_finished(); }));
  const auto events = t.fx().emitter().named("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], "Startup auto-announce queued");
  EXPECT_EQ(events[0].payload["category"], "system");
  bool info = false;
  for (const auto& r : logs.records()) {
    info |= r.message == "startup auto-announce queued" && r.text.find("packets=1 queued=1 failed=0") != std::string::npos;
  }
  EXPECT_TRUE(info);
}

TEST(StartupAnnounce, EndsQuietlyWithoutAnOnlineInterfaceOrWithIntervalZero) {
  base::log::ScopedLevel level("corvanta_runtime", base::log::Level::debug);
  {
    TaskRig t(1800);
    set_online(t.rig->state(), false);
    base::log::Capture logs;
    auto task = base::spawn(t.fx().context().get_executor(), run_startup_announce(t.rig->fx->state_ptr(), t.shutdown));
    EXPECT_EQ(t.advance(18s), 0u);
    EXPECT_FALSE(task.is_finished());
    EXPECT_EQ(t.advance(2s), 0u);
    EXPECT_TRUE(t.fx().run_until([&] { return task.is_finished(); }));
    EXPECT_EQ(logs.count("startup auto-announce skipped: no online interface observed"), 1u);
    EXPECT_EQ(logs.count("announce skipped: no interfaces online"), 0u);
  }
  {
    TaskRig t(0);
    auto task = base::spawn(t.fx().context().get_executor(), run_startup_announce(t.rig->fx->state_ptr(), t.shutdown));
    EXPECT_TRUE(t.fx().run_until([&] { return task.is_finished(); }));
    EXPECT_FALSE(t.rig->state().state_task_wake.try_notified());
  }
  {
    // The pass runs but nothing is queued: no event, no info line.
    TaskRig t(1800);
    {
      std::unique_lock lock(t.rig->state().rns.mutex);
      t.rig->state().rns.value.reset();
    }
    base::log::Capture logs;
    auto task = base::spawn(t.fx().context().get_executor(), run_startup_announce(t.rig->fx->state_ptr(), t.shutdown));
    t.advance(2s);
    EXPECT_TRUE(t.fx().run_until([&] { return task.is_finished(); }));
    EXPECT_EQ(t.fx().emitter().count("event"), 0u);
    EXPECT_EQ(logs.count("startup auto-announce queued"), 0u);
  }
}

// ---- The first-send gate ----

void seen_at(RuntimeFixture& fx, const std::string& dest, double when) {
  const db::ActivityRecord record{.dest_hash = dest, .services = {"lxmf.delivery"}, .last_seen = when};
  ASSERT_TRUE(db::record_identity_activity(fx.db(), std::span<const db::ActivityRecord>(&record, 1)));
}

TEST(FirstSendGate, AnnouncesOnlyForPeersNewerThanTheLastAnnounceAndAtMostOnceAMinute) {
  const std::string peer_a(32, 'a');
  const std::string peer_b(32, 'b');
  const std::string peer_c(32, 'c');
  auto rig = make_rig({.online = true});
  auto& fx = *rig->fx;
  auto gate = [&](const std::string& dest) { return fx.run(maybe_announce_for_recipient(fx.state_ptr(), dest)); };
  const double now = fx.clock().now_timestamp();
  seen_at(fx, peer_a, now - 100);
  seen_at(fx, peer_b, now + 5);
  seen_at(fx, peer_c, now + 5);

  rig->state().last_delivery_announce_ms = epoch_millis(now);
  EXPECT_EQ(gate(peer_a), AnnounceOutcome{}) << "first seen before the last announce";
  EXPECT_EQ(gate(std::string(32, 'd')), AnnounceOutcome{}) << "no row";
  EXPECT_EQ(gate(std::string(30, 'b')), AnnounceOutcome{});
  EXPECT_EQ(gate(std::string(34, 'b')), AnnounceOutcome{});
  rig->state().auto_announce_interval.send(0);
  EXPECT_EQ(gate(peer_b), AnnounceOutcome{}) << "interval 0";
  rig->state().auto_announce_interval.send(1800);
  EXPECT_EQ(rig->sent().size(), 0u);

  // The lookup binds the text as given: upper case finds no row.
  EXPECT_EQ(gate("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"), AnnounceOutcome{});
  EXPECT_EQ(gate(peer_b), (AnnounceOutcome{1, 1, 0}));
  EXPECT_EQ(rig->sent().size(), 1u);
  fx.advance(10s);
  EXPECT_EQ(gate(peer_c), AnnounceOutcome{}) << "10 s after the last gated announce";
  fx.advance(50s);
  EXPECT_EQ(gate(peer_c), (AnnounceOutcome{1, 1, 0})) << "a minute later";
  EXPECT_EQ(gate(peer_b), AnnounceOutcome{}) << "the announce moved past its first sighting";
}

TEST(FirstSendGate, TwoConcurrentSendsToOneNewPeerAnnounceOnce) {
  const std::string peer(32, 'e');
  auto rig = make_rig({.online = true});
  auto& fx = *rig->fx;
  seen_at(fx, peer, fx.clock().now_timestamp() + 5);
  auto first = fx.start(maybe_announce_for_recipient(fx.state_ptr(), peer));
  auto second = fx.start(maybe_announce_for_recipient(fx.state_ptr(), peer));
  ASSERT_TRUE(fx.run_until([&] { return first.ready() && second.ready(); }));
  EXPECT_EQ(first.get().queued + second.get().queued, 1u);
  EXPECT_EQ(rig->sent().size(), 1u);
  std::lock_guard lock(rig->state().first_send_announce_targets.mutex);
  EXPECT_TRUE(rig->state().first_send_announce_targets.value.empty());
}

}  // namespace
}  // namespace corvanta::runtime
