// A messenger runtime's voice service on a node of the in-process network, called by telephony
// services on a neighbouring node: the incoming-call gate against the real transport's blackhole
// table and recent announces and the runtime's database, a ringing call from answer to hang-up,
// and a stranger refused with a notice and, at the tenth call, blackholed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/call_gate.hpp"
#include "corvanta-runtime/voice/call_thread.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "corvanta-runtime/voice/recording_audio_port.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "lxst-telephony/service/phone_testing.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace voice_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::NodeRuntime;
using lxst::telephony::testing::Phone;
using nlohmann::json;
namespace voice = corvanta::runtime::voice;
namespace tel = lxst::telephony;
namespace rt = rns::transport;

// Runtime B on node b with the recording audio port; callers' telephony services on node a.
struct VoiceNet {
  // Members are built in this order and destroyed in reverse, so the network outlives the runtime
  // and the references into it. The audio port must exist before the constructor hands it over.
  rns::harness::TestNetwork net;
  rns::harness::Node& a = net.add_node("a");
  rns::harness::Node& b = net.add_node("b");
  rns::harness::Connection& ab = net.connect(a, b);
  std::shared_ptr<voice::RecordingAudioPort> port = std::make_shared<voice::RecordingAudioPort>();
  NodeRuntime rb{net, b};

  VoiceNet() {
    // The settings go in before start(), so the service comes up on the recording port. The
    // fixture keeps its own pointer to that port and the tests read from it which streams were
    // opened.
    voice::set_voice_service_settings(rb.state(), {.telephony = {}, .audio = port});
    // Turned on so that the log entries of a call reach the emitter as network_event events, which
    // log_entries() searches.
    corvanta::runtime::enable_network_log(rb.state(), true);
    rb.start();
  }

  bool drive(const std::function<bool()>& done) { return corvanta::harness::drive_network(net, done); }

  // Runs a coroutine to its end from ordinary test code: it is spawned on the network's executor
  // and the network is driven until the result slot is filled. Both sides hold the slot through a
  // shared pointer, so it lives as long as either needs it.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    base::spawn(net.executor(), [out, t = std::move(task)]() mutable -> asio::awaitable<void> {
      *out = co_await std::move(t);
    });
    EXPECT_TRUE(drive([&] { return out->has_value(); }));
    return std::move(**out);
  }

  std::optional<rt::RpcResponse> query(rt::RpcRequest request) {
    return run(voice::query_voice_transport(rb.fx().state_ptr(), std::move(request)));
  }
  // A query that gets no answer reads as false here, so an EXPECT_TRUE on this also demands that
  // the transport answered.
  bool blackholed(const base::Hash16& identity) {
    auto answer = query(rt::request::IsBlackholed{identity});
    return answer && std::get<rt::response::BoolResult>(*answer).value;
  }
  // The contact is stored under the delivery hash derived from the identity, not under the
  // identity hash, and belongs to b's own identity. The gate is given identity hashes, so the
  // tests rely on the same derivation to match the two.
  void add_contact(const base::Hash16& identity, const std::string& name) {
    corvanta::db::upsert_contact(rb.fx().db(), base::to_hex(voice::lxmf_hash_of(identity)), name, std::nullopt,
                                 rb.identity_hex());
  }
  // A caller whose telephony announce has reached b's recent announces.
  std::unique_ptr<Phone> caller() {
    auto phone = std::make_unique<Phone>(net, a);
    const auto telephony = voice::telephony_hash_of(phone->identity_hash());
    bool heard = false;
    // Up to 100 looks, each moving the network on by 100 ms, give the announce at least 10 s of
    // network time. A look without an answer uses up one turn and the next one tries again.
    for (int look = 0; look < 100 && !heard; ++look) {
      net.advance(100ms);
      auto answer = query(rt::request::GetRecentAnnounces{});
      if (!answer) continue;
      for (const auto& row : std::get<rt::response::Announces>(*answer).rows) heard |= row.dest_hash == telephony;
    }
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(heard);
    return phone;
  }
  std::vector<corvanta::harness::RecordingEmitter::Event> named(std::string_view name) {
    return rb.fx().emitter().named(name);
  }
  std::vector<json> updates_of(std::string_view type) {
    std::vector<json> out;
    for (const auto& e : named("voice_call_update"))
      if (e.payload.value("type", "") == type) out.push_back(e.payload);
    return out;
  }
  // Matches the whole message text, unlike updates_of(), which selects by the payload's type.
  std::vector<json> log_entries(std::string_view message) {
    std::vector<json> out;
    for (const auto& e : named("network_event"))
      if (e.payload["message"] == message) out.push_back(e.payload);
    return out;
  }
};

// An identity hash with the same value in each byte, for gate decisions that need no real caller:
// no key pair stands behind it and no announce of it is sent.
base::Hash16 vr_identity(uint8_t byte) {
  base::Hash16 hash{};
  hash.fill(byte);
  return hash;
}

TEST(VoiceRuntime, GateRefusesBlackholedAndBlockedCallersAndLetsFreshAnnouncesRing) {
  VoiceNet n;
  auto state = n.rb.fx().state_ptr();

  // A contact the network blackholed is refused all the same.
  const auto blackholed = vr_identity(0x51);
  // Being a contact rules out a refusal under the contacts rule, so the reason below can only come
  // from the blackhole table.
  n.add_contact(blackholed, "Bea");
  ASSERT_TRUE(n.query(rt::request::BlackholeIdentity{blackholed, std::nullopt, rt::BlackholeReason::Manual, "test"}));
  // Cleared after the setup, so that the check for no blackhole_update covers the decision alone.
  n.rb.fx().emitter().clear();
  auto decision = n.run(voice::decide_incoming_call(state, blackholed));
  EXPECT_EQ(decision.reason, "network_blackholed");
  EXPECT_FALSE(decision.allowed);
  // The identity was in the table already, so the gate announces nothing new.
  EXPECT_TRUE(n.named("blackhole_update").empty());

  // A blocked contact is blackholed, with the update once the transport said yes.
  const auto blocked = vr_identity(0x52);
  n.add_contact(blocked, "Cid");
  // The row is keyed by the delivery hash and by b's identity, as the contact is, while the update
  // checked below names the caller's identity hash.
  n.rb.fx().exec("INSERT INTO blocked_contacts (dest_hash, identity_id, display_name, blocked_at) VALUES ('" +
                 base::to_hex(voice::lxmf_hash_of(blocked)) + "', '" + n.rb.identity_hex() + "', 'Cid', 1)");
  decision = n.run(voice::decide_incoming_call(state, blocked));
  EXPECT_EQ(decision.reason, "blocked_contact");
  ASSERT_EQ(n.named("blackhole_update").size(), 1u);
  EXPECT_EQ(n.named("blackhole_update")[0].payload, (json{{"identity_hash", base::to_hex(blocked)}}));
  EXPECT_TRUE(n.blackholed(blocked));
  auto listed = n.query(rt::request::GetBlackholedIdentities{});
  ASSERT_TRUE(listed);
  bool manual_with_text = false;
  // The first caller's row is in this list too and is also Manual, so the identity must match
  // along with the reason, the label and the missing time limit.
  for (const auto& row : std::get<rt::response::BlackholeList>(*listed).rows)
    manual_with_text |= row.identity_hash == blocked && row.reason == rt::BlackholeReason::Manual &&
                        row.reason_label == "Blocked contact LXST call" && !row.ttl;
  EXPECT_TRUE(manual_with_text);

  // A stranger whose fresh announce came by rings; kept from storage, it falls through.
  auto phone = n.caller();
  decision = n.run(voice::decide_incoming_call(state, phone->identity_hash()));
  EXPECT_EQ(decision.reason, "allowed");
  EXPECT_TRUE(decision.announce_found);
  EXPECT_EQ(decision.public_key, phone->identity().public_key());
  // Only the retained state changes between the two decisions. The announce is still found in the
  // second one, so it is the retention, not a lost announce, that takes away the right to ring.
  ASSERT_TRUE(n.query(rt::request::RetainDestination{voice::telephony_hash_of(phone->identity_hash())}));
  decision = n.run(voice::decide_incoming_call(state, phone->identity_hash()));
  EXPECT_EQ(decision.reason, "contacts_only");
  EXPECT_TRUE(decision.announce_found);
  // The count is 1 after two decisions: the allowed one before it was not counted as a rejection.
  EXPECT_EQ(decision.rejected_attempts, 1u);
}

TEST(VoiceRuntime, AContactRingsInTheBackgroundIsAnsweredAndEndsTerminated) {
  VoiceNet n;
  auto phone = n.caller();
  n.add_contact(phone->identity_hash(), "Ann");
  corvanta::runtime::set_app_foreground(n.rb.state(), false);
  // Drops what start-up and the wait for the announce emitted, so the counts and positions below
  // start with this call.
  n.rb.fx().emitter().clear();

  phone->send(tel::command::Call{15s, n.rb.identity_hash(), 0x50});
  ASSERT_TRUE(n.drive([&] { return !n.named("voice_incoming_call").empty(); }));
  const auto incoming = n.updates_of("incoming");
  ASSERT_EQ(incoming.size(), 1u);
  const std::string link_hex = incoming[0]["link_id"];
  EXPECT_EQ(n.named("voice_incoming_call")[0].payload, incoming[0]);
  EXPECT_EQ(incoming[0]["remote_identity"], base::to_hex(phone->identity_hash()));
  const auto events = n.rb.fx().emitter().events();
  // Finds the position of each event in the emitter's single ordered list. The ring must come
  // before the general update, although both carry the same payload.
  size_t ring = 0, update = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "voice_incoming_call") ring = i;
    if (events[i].name == "voice_call_update" && events[i].payload["type"] == "incoming") update = i;
  }
  EXPECT_LT(ring, update);
  const auto shown = n.rb.fx().notifier().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Incoming call from Ann");
  EXPECT_EQ(shown[0].body, "Tap to open Corvanta");
  EXPECT_EQ(shown[0].tag, "lxst:" + link_hex);
  EXPECT_EQ(shown[0].kind, 2);
  // The notification's id and tag both come from the link id, which ties the notification to this
  // one call.
  EXPECT_EQ(shown[0].id, voice::call_notification_id(link_hex));
  const auto logged = n.log_entries("Incoming LXST call");
  ASSERT_EQ(logged.size(), 1u);
  // The payload carries the link as hex text, while call_ids_text() takes the raw hash, so it is
  // converted back before the texts are compared.
  base::Hash16 link{};
  const auto link_bytes = base::from_hex(link_hex);
  std::copy(link_bytes->begin(), link_bytes->end(), link.begin());
  EXPECT_EQ(logged[0]["details"], voice::call_ids_text(phone->identity_hash(), link));

  auto answered = n.run(voice::send_voice_command(n.rb.fx().state_ptr(), tel::command::Answer{}));
  ASSERT_TRUE(answered) << answered.error();
  // An answer that comes before the caller's preferred profile builds the call on the default
  // one and moves it to 0x50 once that arrives: the wait is for the call on 0x50.
  auto on_caller_profile = [&] {
    const auto calls = n.port->calls();
    // A past "microphone 0x50" entry is not enough by itself, since the list keeps earlier calls;
    // two streams must also be open at this moment.
    return std::find(calls.begin(), calls.end(), "microphone 0x50") != calls.end() && n.port->open_streams() == 2;
  };
  ASSERT_TRUE(n.drive([&] {
    phone->collect();
    // Searches all snapshots since the last clear, so one from before the profile change can
    // match. The caller's status and the port's streams are therefore checked in the same pass.
    for (const auto& s : n.updates_of("snapshot"))
      if (!s["active_call"].is_null() && s["active_call"]["status"] == "established" && !s["audio"].is_null())
        return phone->status() == 6 && on_caller_profile();
    return false;
  })) << ::testing::PrintToString(n.port->calls());

  phone->send(tel::command::Hangup{});
  ASSERT_TRUE(n.drive([&] { return !n.updates_of("terminated").empty(); }));
  EXPECT_EQ(n.updates_of("terminated")[0]["link_id"], link_hex);
  EXPECT_EQ(n.log_entries("LXST call ended").size(), 1u);
  // Hanging up must release both streams that the wait above saw open.
  EXPECT_EQ(n.port->open_streams(), 0);
  n.rb.shutdown();
}

TEST(VoiceRuntime, AStrangerIsRefusedWithOneNoticeAndTheTenthCallBlackholesIt) {
  VoiceNet n;
  auto phone = n.caller();
  // Its announce counts as kept, so only the contacts rule is left, and its key is known.
  ASSERT_TRUE(n.query(rt::request::RetainDestination{voice::telephony_hash_of(phone->identity_hash())}));
  const std::string caller_hex = base::to_hex(phone->identity_hash());
  // Reads the count under the mutex and lets go of it on return, so no lock is held while the
  // network is driven between two looks.
  auto silent_notices = [&] {
    std::lock_guard lock(n.rb.state().lxmf.mutex);
    return n.rb.state().lxmf.value->silent_message_hashes.size();
  };
  // Tells a caller without an entry (nullopt) from one with a count, which the last check needs:
  // blackholing removes the entry and does not set it to zero.
  auto attempts = [&]() -> std::optional<uint32_t> {
    std::lock_guard lock(n.rb.state().incoming_call_attempts.mutex);
    auto it = n.rb.state().incoming_call_attempts.value.find(caller_hex);
    if (it == n.rb.state().incoming_call_attempts.value.end()) return std::nullopt;
    return it->second.count;
  };
  auto call_and_wait_for_the_end = [&] {
    // Without this, the CallEnded left from the first call would end the second wait at once.
    phone->clear_log();
    phone->send(tel::command::Call{15s, n.rb.identity_hash(), 0x50});
    return n.drive([&] {
      phone->collect();
      return !phone->logged<tel::event::CallEnded>().empty();
    });
  };
  n.rb.fx().emitter().clear();
  ASSERT_TRUE(call_and_wait_for_the_end());
  // Waited for separately, because the notice may be prepared after the caller has already seen
  // its call end.
  ASSERT_TRUE(n.drive([&] { return silent_notices() == 1; }));
  EXPECT_EQ(attempts(), 1u);
  EXPECT_TRUE(n.named("voice_incoming_call").empty());
  auto shows_no_call = [&] {
    // Only the service's count of links whose caller is not known yet, never the call.
    for (const auto& e : n.named("voice_call_update")) {
      // Fails on an update of another type, such as "incoming" or "terminated", and on a snapshot
      // that names an active call.
      if (e.payload["type"] != "snapshot" || !e.payload["active_call"].is_null()) ADD_FAILURE() << e.text;
    }
  };
  shows_no_call();
  // The network log is on in this fixture, so an empty list means the refusal itself was not
  // logged.
  EXPECT_TRUE(n.named("network_event").empty());
  EXPECT_TRUE(n.rb.fx().notifier().shown().empty());

  // Nine counted already: the tenth is spam and blackholed, which forgets the count.
  {
    // Raises the entry left by the first call from 1 to 9, so the next call makes it 10 without
    // eight more calls being placed. The block ends the lock before the network runs again, since
    // the runtime shares this mutex.
    std::lock_guard lock(n.rb.state().incoming_call_attempts.mutex);
    n.rb.state().incoming_call_attempts.value[caller_hex].count = 9;
  }
  ASSERT_TRUE(call_and_wait_for_the_end());
  ASSERT_TRUE(n.drive([&] { return !n.named("blackhole_update").empty(); }));
  EXPECT_EQ(n.named("blackhole_update")[0].payload, (json{{"identity_hash", caller_hex}}));
  EXPECT_FALSE(attempts());
  EXPECT_TRUE(n.blackholed(phone->identity_hash()));
  // The emitter was last cleared before the first call, so this covers both refused calls.
  shows_no_call();
  n.rb.shutdown();
}

}  // namespace
}  // namespace voice_runtime_test
