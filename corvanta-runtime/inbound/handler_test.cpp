/*
 * Runs packets and packed messages through inbound handling on a manual clock and the fixture's
 * database, with a channel read by a coroutine in place of the transport. Peer a_ signs and sends,
 * and b_ is the identity installed in the runtime. Opportunistic packets go in through deliver,
 * link and propagated messages through dispatch_inbound_lxmf; the tests then compare rows, emitted
 * events, and proofs found in sent_ or fired as tickets. The fake transport shares the fixture's
 * executor, so run_ready comes before proofs are counted.
 */
#include "corvanta-runtime/inbound/handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/inbound/links.hpp"
#include "corvanta-runtime/inbound/packets.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/hostile_message_testing.hpp"
#include "lxmf-core/message.hpp"
#include "base/msgpack/writer.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;
using rns::identity::Identity;

// The identity id under which rows, blocks and the files folder are kept. It is a fixed text, not
// the hash of b_'s identity, so SQL in the tests has to use it too.
constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";

// A fresh random identity for each object. The delivery hash is computed from the identity, so the
// two members must stay in this order.
struct Peer {
  Identity identity = rns::identity::identity_generate();
  base::Hash16 delivery = rns::identity::destination_hash("lxmf.delivery", identity.hash());
  std::string hex() const { return base::to_hex(delivery); }
};

// Keeps the order of emission, so a whole sequence can be compared at once.
std::vector<std::string> event_names(const std::vector<harness::RecordingEmitter::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// B: a manager on the fixture whose transport is a channel the test reads. The fake transport
// answers blackhole questions as told and keeps every packet sent.
class InboundTest : public ::testing::Test {
 public:
  void SetUp() override {
    fx_.activate_identity(kIdentity, b_.hex());
    install_b();
    base::spawn(fx_.context().get_executor(), fake_transport(), "fake transport");
  }
  // Both holders of the channel's sending end have to go, the manager's router and inbox_tx_,
  // before the receive loop in fake_transport can end; run_ready then lets it finish while the
  // fixture still exists. One test also calls this between its cases.
  void TearDown() override {
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value.reset();
    }
    inbox_tx_.reset();
    fx_.run_ready();
  }

  // Builds the manager off the lock and takes the lock only to put it in place. inbox_tx_ must
  // hold a sender by then, since the router gets a copy of it.
  void install_b() {
    auto manager = new_lxmf_manager(rns::identity::clone_identity(b_.identity), fx_.data_dir() / ".corvanta",
                                    lxmf::new_lxmf_router(lxmf::RouterConfig{}, *fx_.state().clock),
                                    fx_.state().clock);
    manager.identity_hash_hex = kIdentity;
    manager.lxmf_hash_hex = b_.hex();
    manager.router.transport_sender = *inbox_tx_;
    // With A's public key known, its signatures can be checked and its identity asked about;
    // without it, A would count as an unknown sender.
    remember_identity(manager, a_.hex(), a_.identity.public_key(), std::nullopt);
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value = std::move(manager);
  }

  asio::awaitable<void> fake_transport() {
    while (auto command = co_await inbox_rx_.recv()) {
      if (auto* rpc = std::get_if<rt::cmd::Rpc>(&*command)) {
        ++blackhole_questions_;
        // Answered in a coroutine of its own, so a delayed answer does not hold up the commands
        // behind it, such as proofs.
        base::spawn(fx_.context().get_executor(), answer(std::move(rpc->reply)), "answer");
      } else if (auto* out = std::get_if<rt::cmd::Outbound>(&*command)) {
        sent_.push_back(base::ByteVec(out->packet.raw.span().begin(), out->packet.raw.span().end()));
      } else if (auto* attached = std::get_if<rt::cmd::OutboundAttached>(&*command)) {
        attached_to_.push_back(attached->interface_id);
      }
    }
  }
  // The delay runs on the fixture's timers, so it passes only as the test moves the clock. The
  // result of the send is ignored because the handler may have stopped waiting by then.
  asio::awaitable<void> answer(base::OneshotSender<rt::RpcResponse> reply) {
    co_await fx_.timers().sleep_for(blackhole_delay_);
    (void)reply.send(rt::response::BoolResult{blackholed_});
  }

  // The edit runs before signing, so the signature and the message id cover the edited fields.
  // Stamps are the exception: they are worked out from the id, and tests add them to the signed
  // message.
  lxmf::LxmfMessage message_from_a(std::string content = "hello",
                                   const std::function<void(lxmf::LxmfMessage&)>& edit = {}) {
    auto message = lxmf::new_lxmf_message(b_.delivery, a_.delivery, "title", std::move(content),
                                          lxmf::DeliveryMethod::Opportunistic);
    if (edit) edit(message);
    EXPECT_TRUE(lxmf::sign_lxmf_message(message, *a_.identity.signing_key()));
    return message;
  }
  // Built from B's public key alone, which is all that a sender has of B.
  base::ByteVec packet_to_b(const lxmf::LxmfMessage& message) {
    auto recipient = rns::identity::identity_from_verified_public_key(b_.identity.public_key());
    auto packet = lxmf::build_opportunistic_packet(message, recipient);
    EXPECT_TRUE(packet) << (packet ? "" : packet.error().message());
    return packet->raw;
  }
  // Runs one delivery event to its end, time moving as needed.
  void deliver(base::ByteVec raw) {
    fx_.drive(handle_delivery_event(fx_.state_ptr(), rt::InboundPacket{base::Bytes(std::move(raw)), 1}));
  }
  // Every inbound row, for a failure's message.
  std::string rows() {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT id, source, content, title, state FROM messages WHERE direction = 'inbound'");
    std::string out;
    // A failed step ends the loop just as the last row does.
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      for (int i = 0; i < 5; ++i) out += stmt->column_text(i).value_or("(null)") + (i < 4 ? " | " : "\n");
    }
    return out;
  }
  // The condition is pasted into the SQL as it stands; the default counts all inbound rows. If no
  // number can be read the result is -1, so that it does not pass for an empty table.
  int64_t stored(std::string_view where = "1") {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages WHERE direction = 'inbound' AND " +
                                 std::string(where));
    (void)stmt->step();
    return stmt->column_int(0).value_or(-1);
  }

  harness::RuntimeFixture fx_;
  Peer a_;
  Peer b_;
  std::optional<base::Sender<rt::TransportCommand>> inbox_tx_;
  // This initialiser also fills inbox_tx_, which must therefore be declared before it: members are
  // initialised in order of declaration.
  base::Receiver<rt::TransportCommand> inbox_rx_ = [this] {
    auto [tx, rx] = base::channel<rt::TransportCommand>(64);
    inbox_tx_ = std::move(tx);
    return std::move(rx);
  }();
  bool blackholed_ = false;
  base::MonoDuration blackhole_delay_ = 0ms;
  int blackhole_questions_ = 0;
  // The raw bytes of each outbound packet, in the order sent.
  std::vector<base::ByteVec> sent_;
  std::vector<uint64_t> attached_to_;
};

TEST_F(InboundTest, OpportunisticMessageIsStoredShownAndProvenToItsSender) {
  const auto message = message_from_a("hello B");
  const auto raw = packet_to_b(message);
  deliver(raw);

  const std::string id = base::to_hex(*message.message_id);
  EXPECT_EQ(stored("id = '" + id + "' AND state = 'received' AND source = '" + a_.hex() + "'"), 1);
  // The order is part of the check: the sender's activity is shown before the message, and the
  // counts follow it. The conversation list is updated later, so it is waited for separately
  // below.
  EXPECT_EQ(event_names(fx_.emitter().events()),
            (std::vector<std::string>{"peers_updated", "lxmf_message", "contacts_update", "unread_total"}));
  const auto shown = fx_.emitter().named("lxmf_message")[0].payload;
  EXPECT_EQ(shown["content"], "hello B");
  EXPECT_EQ(shown["id"], id);
  EXPECT_EQ(fx_.emitter().named("unread_total")[0].payload, (nlohmann::json{{"count", 1}}));
  fx_.drive_until([&] { return fx_.emitter().count("conversations_update") == 1; });

  // The proof: 83 bytes to the packet's truncated hash, signed by B over the full hash.
  fx_.run_ready();
  // Stops the test if no proof was sent, as the lines below read the first one.
  ASSERT_EQ(sent_.size(), 1u);
  const auto& proof = sent_[0];
  ASSERT_EQ(proof.size(), 83u);
  auto header = rns::wire::parse_packet_header(proof);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header.packet_type, rns::wire::PacketType::PROOF);
  const auto hash = rns::wire::packet_hash(raw, rns::wire::HeaderType::Header1);
  EXPECT_TRUE(std::equal(hash.begin(), hash.begin() + 16, header->header.dest_hash.begin()));
  rns::crypto::Signature signature{};
  // The header takes the first 19 bytes and the signature the remaining 64, 83 together.
  std::copy(proof.begin() + 19, proof.end(), signature.begin());
  rns::crypto::Key32 ed25519{};
  // A public identity key is 64 bytes: the encryption key first, then the Ed25519 signing key in
  // the last 32, which is the half that verifies a proof.
  std::copy(b_.identity.public_key().begin() + 32, b_.identity.public_key().end(), ed25519.begin());
  EXPECT_TRUE(rns::crypto::ed25519_verify(ed25519, hash, signature));
}

TEST_F(InboundTest, ReturningProofMarksTheSentRowDeliveredAndTellsTheInterface) {
  const std::string id(64, 'a');
  // An outbound row as it stands after sending, waiting for its proof.
  ASSERT_TRUE(db::save_message(fx_.db(), {.id = id, .source = b_.hex(), .destination = a_.hex(), .content = "x",
                                          .timestamp = 1.0, .state = "sent", .direction = "outbound",
                                          .identity_id = kIdentity, .delivery_method = "opportunistic"}));
  // The two in-memory records of a sent message. The first proof has to remove both, which is
  // checked below.
  fx_.state().client_msg_ids.value[id] = "client-7";
  fx_.state().sent_awaiting_proof.value[id] = 1.0;
  enable_network_log(fx_.state(), true);

  // The proof names its message by the id's text as bytes. 42500 microseconds are the 42.5 ms
  // expected in the row and the event.
  fx_.drive(handle_delivery_event(fx_.state_ptr(),
                                  rt::DeliveryProof{base::ByteVec(id.begin(), id.end()), 42500us}));

  auto conn = fx_.db().get();
  auto stmt = (*conn)->prepare("SELECT state, rtt_ms FROM messages WHERE id = ?1");
  stmt->bind(1, id);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), "delivered");
  EXPECT_EQ(stmt->column_number(1), 42.5);
  const auto steps = fx_.emitter().named("lxmf_step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].payload, (nlohmann::json{{"step", "delivered"}, {"msg_id", id}, {"client_msg_id", "client-7"},
                                              {"rtt_ms", 42.5}, {"method", "opportunistic"}}));
  EXPECT_TRUE(fx_.state().client_msg_ids.value.empty());
  EXPECT_TRUE(fx_.state().sent_awaiting_proof.value.empty());
  const auto events = fx_.emitter().named("network_event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], "Message delivered (42ms RTT)");  // a half goes to even

  // A row already failed stays failed; the interface still hears "delivered".
  fx_.exec("UPDATE messages SET state = 'failed'");
  fx_.drive(handle_delivery_event(fx_.state_ptr(), rt::DeliveryProof{base::ByteVec(id.begin(), id.end()), 5ms}));
  // Counts inbound rows, and the one row here is outbound.
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(fx_.emitter().named("lxmf_step").size(), 2u);
  // The first proof already removed the client's id for this message, so the second event carries
  // null.
  EXPECT_EQ(fx_.emitter().named("lxmf_step")[1].payload["client_msg_id"], nullptr);
}

TEST_F(InboundTest, AcceptanceChecksDropOrKeepMessagesAndProveOnlyKeptOnes) {
  struct Case {
    const char* name;
    std::function<void(InboundTest&)> setup;
    int64_t stored;
    size_t proofs;
  };
  // The delays of 99 and 101 ms lie on either side of the 100 ms wait: the first answer drops the
  // message, the second comes too late to. An unknown sender is neither asked about nor verified,
  // and its message is kept. A blocked sender gets a proof although no row is written, while a
  // missing manager gives neither.
  const Case cases[] = {
      // At once: it is in before the verification ends.
      {"blackhole answer at once", [](InboundTest& t) { t.blackholed_ = true; }, 0, 0},
      {"blackhole answer in time", [](InboundTest& t) { t.blackholed_ = true, t.blackhole_delay_ = 99ms; }, 0, 0},
      {"blackhole answer too late", [](InboundTest& t) { t.blackholed_ = true, t.blackhole_delay_ = 101ms; }, 1, 1},
      {"unknown sender",
       [](InboundTest& t) { t.fx_.state().lxmf.value->known_identities.clear(); }, 1, 1},
      {"blocked sender",
       [](InboundTest& t) {
         t.fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id, display_name, blocked_at) VALUES ('" +
                    t.a_.hex() + "', '" + std::string(kIdentity) + "', '', 0)");
       },
       0, 1},
      {"no manager", [](InboundTest& t) { t.fx_.state().lxmf.value.reset(); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous round's transport, so each case needs the new channel, manager and
    // transport coroutine set up below; otherwise a late answer could reach into the next case.
    TearDown();
    fx_.exec("DELETE FROM messages; DELETE FROM blocked_contacts");
    sent_.clear();
    blackholed_ = false;
    blackhole_delay_ = 0ms;
    auto [tx, rx] = base::channel<rt::TransportCommand>(64);
    inbox_tx_ = std::move(tx);
    inbox_rx_ = std::move(rx);
    install_b();
    base::spawn(fx_.context().get_executor(), fake_transport(), "fake transport");
    // Comes after install_b, because two of the cases change or remove the manager it put in
    // place.
    c.setup(*this);

    auto pending = fx_.start(handle_delivery_event(
        fx_.state_ptr(), rt::InboundPacket{base::Bytes(packet_to_b(message_from_a())), 1}));
    // The blackhole answer and its deadline sit on the manual clock: move it in 1 ms steps.
    for (int ms = 0; ms < 200 && !pending.ready(); ++ms) {
      // Pending work gets to run before each step of the clock. A larger jump could pass 99 and
      // 100 ms at once and leave it to chance whether the answer or the deadline came first. The
      // 200 steps reach well beyond both.
      fx_.run_until([&] { return pending.ready(); }, 5ms);
      fx_.advance(1ms);
    }
    fx_.drive_until([&] { return pending.ready(); });
    // Lets the fake transport read a proof that was queued as the handler ended.
    fx_.run_ready();
    EXPECT_EQ(stored(), c.stored);
    EXPECT_EQ(sent_.size(), c.proofs);
  }
}

TEST_F(InboundTest, DuplicatesAreProvenAgainAndBadSignaturesDropped) {
  const auto raw = packet_to_b(message_from_a());
  deliver(raw);
  // The same bytes carry the same message id, so the second delivery is a duplicate: one row and
  // one shown message, but two proofs.
  deliver(raw);
  fx_.run_ready();
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(fx_.emitter().count("lxmf_message"), 1u);

  // Signed by someone else in A's name.
  Peer mallory;
  // Names A as the source but is signed with another key. B knows A's public key, so the signature
  // is found invalid, not merely unverifiable.
  auto forged = lxmf::new_lxmf_message(b_.delivery, a_.delivery, "t", "forged", lxmf::DeliveryMethod::Opportunistic);
  ASSERT_TRUE(lxmf::sign_lxmf_message(forged, *mallory.identity.signing_key()));
  base::log::ScopedLevel level("corvanta_runtime", base::log::Level::debug);
  base::log::Capture logs;
  deliver(packet_to_b(forged));
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(logs.count("inbound signature INVALID — dropping message"), 1u);
  fx_.run_ready();
  // Still the two proofs from before: the forged message got none.
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(InboundTest, MessageThatCouldNotBeStoredIsNeitherProvenNorShown) {
  // Without its table the row cannot be written. The table is renamed back before stored() is
  // called, which reads it too.
  fx_.exec("ALTER TABLE messages RENAME TO messages_away");
  deliver(packet_to_b(message_from_a()));
  fx_.exec("ALTER TABLE messages_away RENAME TO messages");
  fx_.run_ready();
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(fx_.emitter().count("lxmf_message"), 0u);
}

TEST_F(InboundTest, LinkAndPropagatedMessagesAreStoredWithoutProofAndTheLinkIsNoted) {
  const base::Hash16 link_id{7, 7, 7};
  auto over_link = message_from_a("over a link");
  auto packed = lxmf::pack_lxmf_message(over_link);
  ASSERT_TRUE(packed);
  // This link carries no ticket, so nothing is fired here; the case looks at the row, the noted
  // link and the activity.
  fx_.drive(dispatch_inbound_lxmf(*packed, InboundLink{link_id}, fx_.state_ptr()));
  EXPECT_EQ(stored("content = 'over a link'"), 1);
  EXPECT_EQ(fx_.state().lxmf.value->inbound_link_sources.at(a_.delivery).link_id, link_id);
  EXPECT_EQ(fx_.emitter().count("peers_updated"), 1u);

  // From the Offline Inbox: stored, but the sender's activity is not touched.
  fx_.exec("DELETE FROM identity_activity");
  auto propagated = lxmf::pack_lxmf_message(message_from_a("from the inbox"));
  fx_.drive(dispatch_inbound_lxmf(*propagated, InboundPropagated{}, fx_.state_ptr()));
  EXPECT_EQ(stored("content = 'from the inbox'"), 1);
  // Still one, from the link message: the propagated one announced no activity.
  EXPECT_EQ(fx_.emitter().count("peers_updated"), 1u);
  auto conn = fx_.db().get();
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM identity_activity");
  (void)stmt->step();
  EXPECT_EQ(stmt->column_int(0), 0);
  fx_.run_ready();
  EXPECT_TRUE(sent_.empty());

  base::log::Capture logs;
  // 96 bytes are just the two 16-byte hashes and a 64-byte signature, with no payload left to
  // unpack.
  fx_.drive(dispatch_inbound_lxmf(base::ByteVec(96, 1), InboundLink{link_id}, fx_.state_ptr()));
  EXPECT_EQ(logs.count("inbound LXMF unpack failed"), 1u);
  EXPECT_EQ(stored(), 2);
}

// A link message's proof ticket fires once the message is kept (its row written, or known
// already), never for one refused or lost: the inbound rows at the moment it fired, or -1.
TEST_F(InboundTest, LinkMessagesAreProvenOnceKeptAndNeverWhenRefused) {
  Peer mallory;
  // Made once and sent twice, so both copies share one message id.
  const auto repeated = message_from_a("sent twice");
  struct Case {
    const char* name;
    std::function<base::ByteVec(InboundTest&)> packed;
    std::function<void(InboundTest&)> setup;
    int64_t rows_when_proven;  // -1: never proven
    std::function<void(InboundTest&)> restore = {};
  };
  const auto pack = [](const lxmf::LxmfMessage& m) { return *lxmf::pack_lxmf_message(m); };
  // A blocked sender's ticket fires with no rows present, which is not the same as -1: the proof
  // was given, but nothing was kept. For the new message a 1 also shows that the row was there
  // before the proof.
  const Case cases[] = {
      {"new message", [&](InboundTest& t) { return pack(t.message_from_a("new")); }, {}, 1},
      {"duplicate", [&](InboundTest&) { return pack(repeated); },
       [&](InboundTest& t) {
         // Delivers the first copy over a link without a ticket, so only the second copy can set
         // the count.
         t.fx_.drive(dispatch_inbound_lxmf(pack(repeated), InboundLink{}, t.fx_.state_ptr()));
       },
       1},
      {"blocked sender", [&](InboundTest& t) { return pack(t.message_from_a("blocked")); },
       [](InboundTest& t) {
         t.fx_.exec("INSERT INTO blocked_contacts (dest_hash, identity_id, display_name, blocked_at) VALUES ('" +
                    t.a_.hex() + "', '" + std::string(kIdentity) + "', '', 0)");
       },
       0},
      {"forged signature",
       [&](InboundTest& t) {
         auto forged = lxmf::new_lxmf_message(t.b_.delivery, t.a_.delivery, "t", "forged",
                                              lxmf::DeliveryMethod::Direct);
         EXPECT_TRUE(lxmf::sign_lxmf_message(forged, *mallory.identity.signing_key()));
         return pack(forged);
       },
       {}, -1},
      {"not a message", [](InboundTest&) { return base::ByteVec(96, 1); }, {}, -1},
      {"row not written", [&](InboundTest& t) { return pack(t.message_from_a("lost")); },
       [](InboundTest& t) { t.fx_.exec("ALTER TABLE messages RENAME TO messages_away"); }, -1,
       [](InboundTest& t) { t.fx_.exec("ALTER TABLE messages_away RENAME TO messages"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.exec("DELETE FROM messages; DELETE FROM blocked_contacts");
    if (c.setup) c.setup(*this);
    int64_t rows_when_proven = -1;
    // Counts the rows at the moment of firing, so the number tells both whether the proof was
    // given and whether the row came first.
    rns::link_service::ProofTicket ticket([&] { rows_when_proven = stored(); });
    fx_.drive(dispatch_inbound_lxmf(c.packed(*this), InboundLink{base::Hash16{3}, std::move(ticket)},
                                    fx_.state_ptr()));
    // The table has to be back before the next round, which begins by deleting from it.
    if (c.restore) c.restore(*this);
    EXPECT_EQ(rows_when_proven, c.rows_when_proven);
  }
}

TEST_F(InboundTest, LinkLoopStoresLinkDataAndResourcesUntilShutdownAndProvesWhatItKept) {
  namespace ls = rns::link_service;
  auto [data_tx, data_rx] = base::channel<ls::ReceivedLinkData>(64);
  auto [resource_tx, resource_rx] = base::channel<ls::ReceivedResource>(64);
  base::ShutdownSignal shutdown;
  auto loop = fx_.start(run_inbound_lxmf_loop(fx_.state_ptr(), shutdown, std::move(data_rx), std::move(resource_rx)));
  std::vector<std::string> proven;
  // The name is captured by value because the ticket outlives this call; proven is shared by all
  // the tickets and collects their names in the order of firing.
  const auto ticket = [&](std::string name) { return ls::ProofTicket([&proven, name] { proven.push_back(name); }); };

  const base::Hash16 small_link{1};
  const base::Hash16 large_link{2};
  auto small = lxmf::pack_lxmf_message(message_from_a("small"));
  // 300 * 1024 characters are the 307200 that the length check below expects.
  auto large = lxmf::pack_lxmf_message(message_from_a(std::string(300 * 1024, 'x')));
  ASSERT_TRUE(small && large);
  base::log::Capture logs;
  // Sent alone and waited for before the small ones, so the order of the names in proven is fixed.
  ASSERT_TRUE(resource_tx.try_send({*large, large_link, ticket("large")}));
  // The link is noted once the row is written, before the message is shown.
  const auto noted = [&] { return fx_.state().lxmf.value->inbound_link_sources.contains(a_.delivery); };
  fx_.drive_until([&] { return stored() == 1 && noted(); });
  EXPECT_EQ(stored("length(content) = 307200"), 1);
  EXPECT_EQ(fx_.state().lxmf.value->inbound_link_sources.at(a_.delivery).link_id, large_link);
  ASSERT_TRUE(data_tx.try_send({*small, small_link, ticket("small")}));
  // Its ticket must not fire: the name "garbage" is absent from the final list.
  ASSERT_TRUE(data_tx.try_send({base::ByteVec(96, 0), small_link, ticket("garbage")}));
  fx_.drive_until([&] { return stored() == 2 && logs.count("inbound LXMF unpack failed") == 1; });
  // The later link has taken the place of the earlier one for the same sender.
  EXPECT_EQ(fx_.state().lxmf.value->inbound_link_sources.at(a_.delivery).link_id, small_link);

  // The loop has to end on the signal alone, while both sending ends are still open.
  shutdown.trigger();
  fx_.drive_until([&] { return loop.ready(); });
  fx_.run_ready();
  EXPECT_TRUE(sent_.empty()) << "a link's proof goes through its ticket, not the transport";
  EXPECT_EQ(proven, (std::vector<std::string>{"large", "small"}));
}

// Messages whose decoding costs far more than their bytes are decoded (and refused) on the
// blocking pool: the runtime's thread stays free for everything else meanwhile. An accepted one
// costs the runtime's thread what a plain message of its size costs.
TEST_F(InboundTest, CostlyMessagesAreDecodedOffTheRuntimeThread) {
  using namespace std::chrono;
  // A MessagePack nil is one byte, so this many make 4 MB that unpack into four million separate
  // values.
  constexpr uint32_t kNils = 4'000'000;
  const base::Hash16 link{5};
  struct Refused {
    const char* name;
    base::ByteVec payload;
  };
  const Refused refused[] = {
      {"4 MB of nils after the four elements", lxmf::testing::payload_with_trailing_nils(kNils)},
      {"4 MB of nils in a field", lxmf::testing::payload_with_field(1, lxmf::testing::nil_array(kNils))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    base::ByteVec packed = lxmf::testing::packed_with_payload(c.payload);
    // Measures the longest single stretch for which the runtime's thread was held, not the whole
    // time the message took.
    const auto longest =
        fx_.drive_longest_step(dispatch_inbound_lxmf(std::move(packed), InboundLink{link}, fx_.state_ptr()), 300s);
    EXPECT_LT(longest, 50ms) << duration_cast<milliseconds>(longest).count() << " ms";
  }
  EXPECT_EQ(stored(), 0);

  // 8 MB of nested JSON arrays with the reaction tag, beside 8 MB of plain text: both are stored
  // and shown as text, which costs the same; reading the brackets as JSON cost twenty times that.
  auto packed_text = [&](std::string content, bool reaction_tag) {
    // The tag makes the text a candidate for a reaction, so the handler has to look at its content
    // before treating it as plain text.
    auto message = message_from_a(std::move(content), [&](lxmf::LxmfMessage& m) {
      if (reaction_tag) lxmf::set_message_field(m, kFieldCustomType, base::as_span("corvanta.reaction"));
    });
    return *lxmf::pack_lxmf_message(message);
  };
  const auto plain = fx_.drive_longest_step(
      dispatch_inbound_lxmf(packed_text(std::string(8 << 20, 'a'), false), InboundLink{link}, fx_.state_ptr()), 300s);
  const auto nested = fx_.drive_longest_step(
      dispatch_inbound_lxmf(packed_text(std::string(8 << 20, '['), true), InboundLink{link}, fx_.state_ptr()), 300s);
  // Compared with the plain message and not with a fixed time, so the speed of the machine matters
  // less. Both texts are 8 << 20 = 8388608 bytes long.
  EXPECT_LT(nested, 2 * plain) << duration_cast<milliseconds>(nested).count() << " ms beside "
                                  << duration_cast<milliseconds>(plain).count() << " ms";
  EXPECT_EQ(stored("length(content) = 8388608"), 2);
}

// Repeats whole UTF-8 sequences, which the std::string fill constructor cannot do, as it repeats a
// single byte.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Adds messages with one file to the inbound fixture, and ways to find what became of the file in
// the row and on disk.
class InboundAttachmentTest : public InboundTest {
 public:
  // One message over a link with a file attachment called `name`, handled to its end. The
  // manual clock stands still meanwhile: messages sent one after another share a millisecond.
  std::string deliver_file(const std::string& name, const base::ByteVec& data, std::string content) {
    auto message = message_from_a(std::move(content), [&](lxmf::LxmfMessage& m) {
      base::RecordWriter w;
      // The field is a list of attachments, here one, each a pair of name and contents.
      w.array(1).array(2).text(name).bin(data);
      EXPECT_TRUE(lxmf::set_msgpack_field(m, kFieldFileAttachments, w.take()));
    });
    auto packed = lxmf::pack_lxmf_message(message);
    EXPECT_TRUE(packed);
    fx_.run(dispatch_inbound_lxmf(*packed, InboundLink{base::Hash16{9}}, fx_.state_ptr()));
    return base::to_hex(*message.message_id);
  }
  // The row's attachment name and stored name.
  std::pair<std::string, std::string> attachment_of(const std::string& id) {
    // Two empty strings stand for a row that is not there.
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT attachment_name, attachment_stored_name FROM messages WHERE id = ?1");
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row) return {};
    return {stmt->column_text(0).value_or(""), stmt->column_text(1).value_or("")};
  }
  std::filesystem::path files_dir() { return fx_.data_dir() / ".corvanta" / "identities" / kIdentity / "files"; }
};

TEST_F(InboundAttachmentTest, NamesOverTheNameLimitAreStoredShortenedWithTheirExtension) {
  // The fraction .125 is exact in binary, so the time in milliseconds is exactly 1718000000125.
  fx_.clock().set_timestamp(1718000000.125);
  // These 14 bytes precede each stored name. The names below fill at most 238 more, 252 in all,
  // which leaves room under 255 for an ending such as "_1".
  const std::string at = "1718000000125_";
  // One pair is 6 bytes. After "a", 38 pairs and ".txt" make 233 of the 238 bytes; the next letter
  // would fit at 236 but its mark would not, so neither is kept. Without the "a", 39 pairs and
  // ".txt" make exactly 238.
  const std::string thai = "\u0E01\u0E31";  // a letter and the vowel sign drawn on it
  struct Case {
    const char* what;
    std::string name;
    std::string stored;
  };
  // Letters are cut whole and the extension counts: 78 letters of 3 bytes and ".pdf" make 238, and
  // 58 letters of 4 bytes and ".jpg" make 236, where one more would make 240. When nothing of a
  // name can be kept, "file" takes its place.
  const Case cases[] = {
      {"90 CJK letters", repeat("\u4E2D", 90) + ".pdf", at + repeat("\u4E2D", 78) + ".pdf"},
      {"240 ASCII letters", std::string(240, 'a'), at + std::string(238, 'a')},
      {"the same name in the same millisecond", std::string(240, 'a'), at + std::string(238, 'a') + "_1"},
      {"300 emoji, which no name keeps", repeat("\U0001F600", 300), at + "file"},
      {"300 four-byte letters", repeat("\U00020000", 300) + ".jpg", at + repeat("\U00020000", 58) + ".jpg"},
      {"only an extension", ".pdf", at + ".pdf"},
      {"a cut between a letter and its mark", "a" + repeat(thai, 60) + ".txt", at + "a" + repeat(thai, 38) + ".txt"},
      {"a cut after a mark", repeat(thai, 60) + ".txt", at + repeat(thai, 39) + ".txt"},
  };
  // The order of the cases matters: the clock stands still, so the third finds the second's file
  // under the same name and gets "_1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each file holds its own case's description, so reading it back shows that no other case's
    // file was overwritten or mixed up with it.
    const base::ByteVec data(c.what, c.what + std::strlen(c.what));
    const std::string id = deliver_file(c.name, data, c.what);
    const auto [name, stored] = attachment_of(id);
    // The row keeps the sender's name in full; only the name on disk is shortened.
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(stored, c.stored);
    EXPECT_LE(stored.size(), 255u);
    EXPECT_TRUE(base::is_valid_utf8(stored));
    EXPECT_EQ(base::read_file(files_dir() / stored), data);
  }
}

TEST_F(InboundAttachmentTest, FileThatCannotBeWrittenIsLoggedAndShownMissing) {
  base::log::ScopedLevel level(kRuntimeLogTarget, base::log::Level::info);
  // A plain file where the attachment folder belongs: nothing can be written below it.
  std::filesystem::create_directories(files_dir().parent_path());
  ASSERT_TRUE(base::write_private_file(files_dir(), base::as_span("in the way")));
  fx_.clock().set_timestamp(1718000000.125);
  base::log::Capture logs;
  const std::string id = deliver_file("report.pdf", {1, 2, 3}, "with a file");

  EXPECT_EQ(logs.count("failed to write inbound attachment; the message shows it missing"), 1u);
  const auto [name, stored] = attachment_of(id);
  EXPECT_EQ(name, "report.pdf");
  // The stored name is given even though the write failed, and the event below carries it, so the
  // message can show the file as missing.
  EXPECT_EQ(stored, "1718000000125_report.pdf");
  EXPECT_FALSE(std::filesystem::exists(files_dir() / stored));
  const auto shown = fx_.emitter().named("lxmf_message").at(0).payload;
  EXPECT_EQ(shown["attachments"], (nlohmann::json::array({{{"filename", name}, {"stored_name", stored}}})));
}

// A 32-byte stamp whose value over the message id's workblock is exactly `value`.
base::ByteVec stamp_of_value(const base::Hash32& id, unsigned value) {
  const auto workblock = lxmf::stamp_workblock(id, lxmf::kMessageStampRounds);
  // The workblock is computed once and reused for each try. A value counts leading zero bits, so
  // exactly 7 comes up about once in 256 random stamps and exactly 8 about once in 512.
  lxmf::StampHasher hasher(workblock);
  for (;;) {
    base::ByteVec stamp = rns::crypto::random_bytes(32);
    if (hasher.value(stamp) == value) return stamp;
  }
}

base::ByteVec ticket_field(const base::Hash16& token, double expires) {
  base::RecordWriter w;
  // Expiry first, then the token.
  w.array(2).f64(expires).bin(token);
  return w.take();
}

TEST_F(InboundTest, StampsAndTicketsWithEnforcementOn) {
  fx_.state().enforce_stamps = true;
  fx_.state().required_stamp_cost = 8;
  // Two tickets in opposite directions: B issued the first to A, which admits A's messages, while
  // A offers the second for B's messages to A.
  const base::Hash16 issued{1, 2, 3};
  const base::Hash16 offered{4, 5, 6};
  // An hour ahead, so neither ticket expires during the test.
  const double later = fx_.state().clock->now_timestamp() + 3600;
  fx_.state().lxmf.value->router.issued_tickets.push_back({issued, a_.delivery, later, false});

  enum class Stamp { None, Value7, Value8, IssuedTicket, OfferedTicket };
  struct Case {
    const char* name;
    Stamp stamp;
    bool manager;
    bool accepted;
  };
  // Values 7 and 8 lie on either side of the required cost of 8. A ticket that A offered does not
  // admit A's own messages, and without a manager even a sufficient stamp does not get a message
  // stored.
  const Case cases[] = {
      {"no stamp", Stamp::None, true, false},
      {"value 7", Stamp::Value7, true, false},
      {"value 8", Stamp::Value8, true, true},
      {"issued ticket", Stamp::IssuedTicket, true, true},
      {"ticket the sender offered itself", Stamp::OfferedTicket, true, false},
      {"no manager", Stamp::Value8, false, false},
  };
  // The sender offers a ticket first; it goes to the tickets for messages to the sender.
  auto offer = message_from_a("offer", [&](lxmf::LxmfMessage& m) {
    (void)lxmf::set_msgpack_field(m, kFieldTicket, ticket_field(offered, later));
  });
  // A ticket stamp depends on the message id, so it can be made only once the message is signed.
  // Enforcement is already on, so the offer itself has to carry a valid stamp for its ticket to be
  // stored.
  const auto offer_stamp = lxmf::ticket_stamp(issued, *offer.message_id);
  offer.stamp = base::ByteVec(offer_stamp.begin(), offer_stamp.end());
  deliver(packet_to_b(offer));
  deliver(packet_to_b(offer));  // offered again: kept once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = message_from_a(c.name);
    const auto& id = *message.message_id;
    switch (c.stamp) {
      case Stamp::None: break;
      case Stamp::Value7: message.stamp = stamp_of_value(id, 7); break;
      case Stamp::Value8: message.stamp = stamp_of_value(id, 8); break;
      case Stamp::IssuedTicket: {
        auto s = lxmf::ticket_stamp(issued, id);
        message.stamp = base::ByteVec(s.begin(), s.end());
        break;
      }
      case Stamp::OfferedTicket: {
        auto s = lxmf::ticket_stamp(offered, id);
        message.stamp = base::ByteVec(s.begin(), s.end());
        break;
      }
    }
    std::optional<LxmfManager> held;
    // The manager is set aside, not rebuilt, so its tickets are still there for the checks at the
    // end. The reset is needed because an optional that was moved from still holds a value.
    if (!c.manager) held = std::move(fx_.state().lxmf.value), fx_.state().lxmf.value.reset();
    auto packed = lxmf::pack_lxmf_message(message);
    ASSERT_TRUE(packed);
    fx_.drive(dispatch_inbound_lxmf(*packed, InboundLink{}, fx_.state_ptr()));
    if (held) fx_.state().lxmf.value = std::move(held);
    // Each message's content is its case's name, so the count concerns this case alone.
    EXPECT_EQ(stored("content = '" + std::string(c.name) + "'"), c.accepted ? 1 : 0);
  }
  const auto& tickets = fx_.state().lxmf.value->router.available_tickets;
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].token, offered);
  // The ticket is filed under A, the peer whose demands it will meet.
  EXPECT_EQ(tickets[0].destination_hash, a_.delivery);
}

// Mutated packets: header-parse and decrypt failures are logged and dropped (an undecryptable
// payload is never read as plaintext); a packet that still carries A's signed message can only
// ever store that one message. A signed message sent in the clear to the single destination
// would be a forgery nobody could check, so it is dropped as well.
TEST_F(InboundTest, MutatedPacketsNeverStoreAnythingElse) {
  base::log::ScopedLevel level("corvanta_runtime", base::log::Level::info);
  const auto message = message_from_a("the one");
  const auto raw = packet_to_b(message);
  // A fixed seed gives the same sequence of random numbers in every run, though the packet itself
  // changes with the fresh identities.
  std::mt19937 rng(36);
  base::log::Capture logs;
  for (int round = 0; round < 300; ++round) {
    base::ByteVec mutated = raw;
    switch (rng() % 4) {
      // The new length is below the old one, so this cuts at least one byte and may leave none.
      case 0: mutated.resize(rng() % mutated.size()); break;
      // XOR with 1 to 255, not 0, so the chosen byte does change.
      case 1: mutated[rng() % mutated.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
      case 2: mutated.insert(mutated.begin() + static_cast<long>(rng() % mutated.size()), static_cast<uint8_t>(rng())); break;
      default:
        for (auto& b : mutated) b = static_cast<uint8_t>(rng());
        break;
    }
    deliver(std::move(mutated));
  }
  // A change may leave the encrypted part whole, so the original message can still arrive once;
  // repeats of it are duplicates. Anything beyond that one row would be a failure.
  EXPECT_LE(stored(), 1) << rows();
  EXPECT_EQ(stored("content != 'the one'"), 0) << rows();
  // Shows that some of the mutated packets got past the header and reached decryption.
  EXPECT_GT(logs.count("inbound LXMF decrypt failed — dropping"), 0u);
  const auto clear = lxmf::pack_lxmf_message(message_from_a("in the clear"));
  ASSERT_TRUE(clear);
  // Takes the real packet's 19-byte header and puts the packed message behind it unencrypted,
  // without its first 16 bytes, because the header already carries the destination.
  base::ByteVec plaintext_packet(raw.begin(), raw.begin() + 19);
  plaintext_packet.insert(plaintext_packet.end(), clear->begin() + 16, clear->end());
  deliver(std::move(plaintext_packet));
  EXPECT_EQ(stored("content != 'the one'"), 0) << rows();
  deliver(base::ByteVec(10, 0));
  // Ten bytes are too short for a header. The expected text is built from the parser's own error,
  // so rewording that error does not break the test.
  EXPECT_EQ(logs.count("Inbound packet header parse failed: " +
                       rns::wire::parse_packet_header(base::ByteVec(10, 0)).error().message()),
            1u);
}

}  // namespace
}  // namespace corvanta::runtime
