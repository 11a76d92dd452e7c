// Direct LXMF delivery over a link on A - T - B when the wire loses frames or B's owner is
// slow: every message ends delivered or failed with a reason, and what B was handed is what A
// packed. A's side is driven the way the messenger's tick drives it: dispatch, poll, retry.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>

#include "base/sync/task.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_attempt.hpp"
#include "lxmf-core/delivery/link_delivery_dispatch.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "tests/harness/keeping_owner.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {
namespace lxmf_link_delivery_lossy_test {
namespace {

using namespace std::chrono_literals;
using transport::DestinationEvent;

constexpr std::string_view kDelivery = "lxmf.delivery";

template <typename T>
using Channel = std::pair<base::Sender<T>, base::Receiver<T>>;

// B serves lxmf.delivery with a link manager; A runs a link-delivery manager beside its actor.
class LossyDeliveryTest : public ::testing::Test {
 protected:
  explicit LossyDeliveryTest(size_t link_data_capacity = 256, size_t destination_capacity = 256)
      : link_data(base::channel<link_service::ReceivedLinkData>(link_data_capacity)) {
    auto [tx, rx] = base::channel<DestinationEvent>(destination_capacity);
    dest_b = identity::destination_hash(kDelivery, identity_b.hash());
    source_a = identity::destination_hash(kDelivery, identity_a.hash());
    b.send(transport::cmd::RegisterDestination{std::string(kDelivery), dest_b, tx});
    link_service::LinkManager manager =
        link_service::LinkManager::create(b.inbox(), std::move(rx), identity_b, kDelivery, std::nullopt, net.clock());
    manager.link_data_tx = link_data.first;
    manager.resource_tx = resources.first;
    auto body = link_service::drive_delivery_link_manager(std::move(manager), std::move(commands.second), shutdown,
                                                     net.timers());
    task = base::spawn(net.executor(), std::move(body), "delivery link manager");
    identity::Destination destination = identity::Destination::create(identity_b, std::string(kDelivery));
    b.send_packet(*identity::destination_announce(destination, identity_b, false, std::nullopt, net.now()));
    net.advance(2s);

    auto [inbound_tx, inbound_rx] = base::channel<DestinationEvent>(1024);
    delivery.transport_sender = a.inbox();
    delivery.inbound_sender = inbound_tx;
    delivery.clock = net.clock().get();
    inbound.emplace(std::move(inbound_rx));
    dispatch.known_key = [this](const Hash16& d) -> std::optional<crypto::Key32> {
      if (d != dest_b) return std::nullopt;
      return identity_b.ed25519_public();
    };
  }

  ~LossyDeliveryTest() override { shutdown.trigger(); }

  lxmf::LxmfMessage signed_message(std::string content) {
    lxmf::LxmfMessage m = lxmf::new_lxmf_message(dest_b, source_a, "t", std::move(content),
                                                 lxmf::DeliveryMethod::Direct);
    m.compress = false;
    EXPECT_TRUE(lxmf::sign_lxmf_message(m, *identity::clone_signing_key(identity_a)));
    return m;
  }

  // One router tick of A on harness time: what arrived, then the state machine.
  lxmf::LinkDeliveryOutcomes tick_a() {
    net.advance(500ms);
    lxmf::dispatch_delivery_link_events(delivery, *inbound, dispatch);
    lxmf::LinkDeliveryOutcomes out = lxmf::poll_link_deliveries(delivery);
    net.settle();
    return out;
  }

  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  identity::Identity identity_a = identity::identity_generate();
  identity::Identity identity_b = identity::identity_generate();
  Hash16 dest_b{};
  Hash16 source_a{};
  Channel<link_service::LinkCommand> commands = base::channel<link_service::LinkCommand>(link_service::kLinkCommandCapacity);
  Channel<link_service::ReceivedLinkData> link_data;
  Channel<link_service::ReceivedResource> resources = base::channel<link_service::ReceivedResource>(256);
  base::ShutdownSignal shutdown;
  base::TaskHandle task;
  lxmf::LinkDeliveryManager delivery;
  std::optional<base::Receiver<DestinationEvent>> inbound;
  lxmf::DeliveryDispatch dispatch;
};

// Where one message stands with the messenger: waiting for its next attempt, on a link, or done.
struct Tracked {
  lxmf::LxmfMessage message;
  ByteVec packed;
  bool on_link = false;
  std::vector<lxmf::LinkDeliveryOutcome> finals;
};

std::optional<Hash32> outcome_hash(const lxmf::LinkDeliveryOutcome& outcome) {
  return std::visit([](const auto& o) { return o.message_hash; }, outcome);
}

class LxmfLossyRunTest : public LossyDeliveryTest {
 protected:
  // Mixed sizes: mostly short notes, some of a few KB, every 20th a resource of 50-300 KB.
  void make_messages(size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto text = [&rng](size_t n) {
      std::string s(n, ' ');
      for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
      return s;
    };
    for (size_t i = 0; i < count; ++i) {
      size_t size = 10 + rng() % 290;
      if (i % 5 == 3) size = 1000 + rng() % 5000;
      if (i % 20 == 7) size = 50'000 + rng() % 250'000;
      lxmf::LxmfMessage m = signed_message(text(size));
      ByteVec packed = *lxmf::pack_lxmf_message(m);
      by_hash.emplace(*m.hash, tracked.size());
      tracked.push_back({std::move(m), std::move(packed), false, {}});
    }
  }

  lxmf::LinkReadiness readiness() const {
    auto status = lxmf::delivery_link_status(delivery, dest_b);
    if (!status) {
      const bool recent = last_link_attempt && net.now() - *last_link_attempt <= 3.0;
      return recent ? lxmf::LinkReadiness::Busy : lxmf::LinkReadiness::NoSession;
    }
    if (status->state == lxmf::DeliveryState::Failed || status->link_state == link::LinkState::Closed ||
        status->idle_expired) {
      return lxmf::LinkReadiness::Unusable;
    }
    const bool ready = status->link_state == link::LinkState::Active && status->state == lxmf::DeliveryState::Idle;
    return ready ? lxmf::LinkReadiness::Ready : lxmf::LinkReadiness::Busy;
  }

  // One attempt for a waiting message whose time has come.
  void attempt(Tracked& m) {
    const double now = net.now();
    lxmf::DirectAttemptContext context{ByteVec{1}, 2, true, readiness()};
    const lxmf::DirectAttemptResult r = lxmf::process_delivery_attempt(m.message, std::move(context), now);
    switch (r.action) {
      case lxmf::DirectAttemptAction::SendNow: {
        lxmf::LinkDeliverySession& s = delivery.sessions.at(delivery.link_cache.at(dest_b));
        s.queue.push_back({m.message, std::nullopt, net.clock()->now_mono(), false, m.message.hash});
        lxmf::start_queued_link_delivery(s, net.clock()->now_mono());
        m.on_link = true;
        return;
      }
      case lxmf::DirectAttemptAction::OpenLink: {
        last_link_attempt = now;
        auto started = lxmf::start_link_delivery(delivery, m.message, dest_b, *r.value, std::nullopt, false, true);
        m.on_link = started.has_value();
        return;
      }
      case lxmf::DirectAttemptAction::GiveUp:
        m.finals.push_back(lxmf::LinkFailed{{m.message.hash, m.message, "attempts exhausted", {}, dest_b}});
        return;
      default:
        return;  // waits for its next attempt time
    }
  }

  // A link-level failure sends the message back for another attempt, as does a link that went
  // before the message's turn; anything else is final.
  void apply(lxmf::LinkDeliveryOutcome outcome) {
    auto hash = outcome_hash(outcome);
    ASSERT_TRUE(hash.has_value());
    Tracked& m = tracked.at(by_hash.at(*hash));
    m.on_link = false;
    if (auto* returned = std::get_if<lxmf::LinkReturned>(&outcome)) {
      m.message = std::move(returned->message);
      return;
    }
    if (const auto* failed = std::get_if<lxmf::LinkFailed>(&outcome)) {
      retry_reasons[failed->reason] += 1;
      if (lxmf::classify_link_error(failed->reason) && m.finals.empty()) {
        m.message = failed->message;
        m.message.next_attempt_at = net.now() + 7.0;
        return;
      }
    }
    m.finals.push_back(std::move(outcome));
  }

  bool all_final() const {
    return std::all_of(tracked.begin(), tracked.end(), [](const Tracked& m) { return !m.finals.empty(); });
  }

  void collect_b() {
    for (auto& d : take_kept(link_data.second)) received[d.data] += 1;
    for (auto& r : take_kept(resources.second)) received[r.data] += 1;
  }

  void run(base::MonoDuration limit) {
    for (base::MonoDuration elapsed{}; elapsed < limit && !all_final(); elapsed += 500ms) {
      for (auto& outcome : tick_a()) apply(std::move(outcome));
      for (auto& m : tracked) {
        if (m.finals.empty() && !m.on_link && m.message.next_attempt_at <= net.now()) attempt(m);
      }
      collect_b();
      // The pipes keep what they carried; nothing here reads it.
      for (Pipe* p : {&at.from(a), &at.from(t), &tb.from(t), &tb.from(b)}) p->take_sent();
    }
  }

  std::vector<Tracked> tracked;
  std::map<Hash32, size_t> by_hash;
  std::map<ByteVec, int> received;
  std::map<std::string, int> retry_reasons;
  std::optional<double> last_link_attempt;
};

TEST_F(LxmfLossyRunTest, EveryMessageEndsOnceAndWhatWasDeliveredArrivedIntact) {
  at.set_disorder(0x5EED, 0.05, 0.0);
  tb.set_disorder(0x5EED + 7, 0.05, 0.0);
  make_messages(200, 0xA11CE);
  run(20'000s);

  std::map<std::string, int> ends;
  for (const Tracked& m : tracked) {
    SCOPED_TRACE(base::to_hex(*m.message.hash));
    ASSERT_EQ(m.finals.size(), 1u);
    const lxmf::LinkDeliveryOutcome& end = m.finals[0];
    if (std::holds_alternative<lxmf::LinkDelivered>(end)) {
      ends["delivered"] += 1;
      EXPECT_TRUE(received.contains(m.packed)) << "delivered but never handed to B";
    } else if (const auto* failed = std::get_if<lxmf::LinkFailed>(&end)) {
      ends[failed->reason] += 1;
      EXPECT_FALSE(failed->reason.empty());
    } else {
      ADD_FAILURE() << "rejected";
    }
  }
  // B got nothing that A did not pack.
  std::map<ByteVec, bool> packed;
  for (const Tracked& m : tracked) packed[m.packed] = true;
  int twice = 0;
  for (const auto& [data, count] : received) {
    EXPECT_TRUE(packed.contains(data)) << "B was handed bytes A never sent, " << data.size() << " bytes";
    if (count > 1) twice += 1;
  }
  // Most get through; the exact count moves with the random keys and link ids of a run.
  EXPECT_GT(ends["delivered"], 120);
  for (const auto& [what, n] : ends) std::cout << "[ ends ] " << what << ": " << n << "\n";
  for (const auto& [what, n] : retry_reasons) std::cout << "[ failures ] " << what << ": " << n << "\n";
  std::cout << "[ B ] distinct messages " << received.size() << ", handed more than once " << twice << "\n";
}

// B's owner takes one message at a time; its channel starts full.
class LxmfSlowOwnerTest : public LossyDeliveryTest {
 protected:
  LxmfSlowOwnerTest() : LossyDeliveryTest(1) {}
};

TEST_F(LxmfSlowOwnerTest, DataIsProvenOnlyOnceHandedOnAndNeverReportedDeliveredWhenItWasNot) {
  ASSERT_TRUE(link_data.first.try_send(link_service::ReceivedLinkData{ByteVec{0x01}, Hash16{}}).has_value());
  const lxmf::LxmfMessage message = signed_message("while the owner is busy");
  auto link_id = lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true);
  ASSERT_TRUE(link_id.has_value());

  // The packet reaches B, which cannot hand it on: no proof, the delivery keeps waiting.
  std::optional<base::Bytes> data_packet;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(tick_a().empty());
    for (auto& frame : at.from(a).take_sent()) {
      auto parsed = wire::parse_packet_header(frame.span());
      if (parsed && parsed->header.dest_hash == *link_id && parsed->header.packet_type == wire::PacketType::DATA &&
          parsed->header.context == wire::PacketContext::None) {
        data_packet = frame;
      }
    }
  }
  ASSERT_TRUE(data_packet.has_value());
  EXPECT_EQ(delivery.sessions.at(*link_id).state, lxmf::DeliveryState::AwaitingProof);

  // B's owner drains. The very same packet again is a duplicate to B's transport: it is not
  // handed on a second time, and still nothing proves it.
  auto drained = take_queued(link_data.second);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].data, ByteVec{0x01});
  ASSERT_TRUE(a.inbox().try_send(transport::cmd::Outbound{{*data_packet, *link_id}}).has_value());
  lxmf::LinkDeliveryOutcomes outcomes;
  for (int i = 0; i < 800 && outcomes.empty(); ++i) outcomes = tick_a();
  EXPECT_TRUE(take_queued(link_data.second).empty());

  // The message B's owner never got ends failed, not delivered.
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* failed = std::get_if<lxmf::LinkFailed>(&outcomes[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "delivery timeout");
  EXPECT_EQ(failed->message_hash, message.hash);
}

// B's transport hands link packets to a channel of the messenger's size, 64: a window of parts
// arriving at once overflows it, and the parts it drops must be asked for again.
class LxmfSmallChannelTest : public LossyDeliveryTest {
 protected:
  LxmfSmallChannelTest() : LossyDeliveryTest(256, 64) {}
};

TEST_F(LxmfSmallChannelTest, MessageOfAMegabyteArrivesWholeThoughBsChannelOverflows) {
  std::mt19937 rng(5);
  std::string content(1'048'000, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  const lxmf::LxmfMessage message = signed_message(std::move(content));
  const ByteVec packed = *lxmf::pack_lxmf_message(message);
  ASSERT_TRUE(lxmf::start_link_delivery(delivery, message, dest_b, 1, std::nullopt, false, true).has_value());

  lxmf::LinkDeliveryOutcomes outcomes;
  std::vector<link_service::ReceivedResource> received;
  base::MonoDuration took{};
  for (; took < 360s && outcomes.empty(); took += 500ms) {
    outcomes = tick_a();
    for (auto& kept : take_kept(resources.second)) received.push_back(std::move(kept));
  }
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* failed = std::get_if<lxmf::LinkFailed>(&outcomes[0]);
  ASSERT_EQ(failed, nullptr) << failed->reason;
  EXPECT_TRUE(std::holds_alternative<lxmf::LinkDelivered>(outcomes[0]));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].data == packed);
  std::cout << "[ took ] " << std::chrono::duration<double>(took).count() << " s of harness time\n";
}

}  // namespace
}  // namespace lxmf_link_delivery_lossy_test
}  // namespace rns::harness
