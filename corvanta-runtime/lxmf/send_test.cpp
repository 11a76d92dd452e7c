/*
 * Runs the outbound send chain against a manager, router and database built per fixture, with the
 * clock fixed at kNow and transport commands caught in a channel. Tests seed peer state in the
 * manager's maps or in an activity row, then call either single steps (method choice, field
 * encoding, message building) or the whole queue_outbound_lxmf. They compare the traces a send
 * leaves: the messages row, the router's pending queue and the drained commands. The fixture's
 * manager is read without locking, before or after a send on the test's own thread. The mutex must
 * not be held around queue_outbound_lxmf, which takes it itself.
 */
#include "corvanta-runtime/lxmf/send.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/msgpack/writer.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/messages/messages_testing.hpp"
#include "lxmf-core/router.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/software_signer.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime::send_test {
namespace {

using rns::transport::TransportCommand;

// Whole seconds, so that sums such as kNow + 7.0 are exact doubles and can be compared with
// EXPECT_EQ.
constexpr double kNow = 1'800'000'000.0;

// Members are destroyed in reverse order, so the manager in slot goes before the database and the
// clock it was built with.
struct SendFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kNow);
  // One connection, so a pragma set on it holds for every operation.
  db::TestDatabase db{db::TestDatabase::Options{.connections = 1}};
  Guarded<std::optional<LxmfManager>> slot;
  // Empty until the constructor body makes the channel, because the receiver exists only as one
  // half of that pair.
  std::optional<base::Receiver<TransportCommand>> transport_rx;
  // Hex form of peer_hash: 32 times 'a' decodes to 16 bytes of 0xaa. The string keys database rows
  // and requests, the hash keys the manager's maps, so the two must change together.
  std::string peer = std::string(32, 'a');
  base::Hash16 peer_hash{};

  // The identity is a parameter so that a test can pass one whose key sits behind an external
  // signer; by default a fresh software identity is generated.
  explicit SendFixture(rns::identity::Identity identity = rns::identity::identity_generate()) {
    slot.value.emplace(new_lxmf_manager(std::move(identity), db.data_dir() / ".corvanta",
                                        lxmf::new_lxmf_router({}, *clock), clock));
    // Set by hand from the delivery hash; the stored row's source column is later compared with
    // this string.
    slot.value->lxmf_hash_hex = base::to_hex(slot.value->delivery_destination_hash);
    // Holds 64 commands. Path commands are offered without waiting, so a test that provokes more
    // than that before draining would lose some.
    auto [tx, rx] = base::channel<TransportCommand>(64);
    lxmf::set_outbound_sender(slot.value->router, std::move(tx));
    transport_rx.emplace(std::move(rx));
    peer_hash.fill(0xaa);
  }
  LxmfManager& manager() { return *slot.value; }

  // Sets method and requested_method to the same value, so the request counts as an explicit
  // choice and not as an automatic one. Tests of the automatic choice call the resolver directly
  // instead.
  OutboundLxmfRequest request(std::string content, uint8_t method = kMethodDirect) {
    return OutboundLxmfRequest{.destination = peer,
                               .content = std::move(content),
                               .identity_id = "ident",
                               .db = db.pool_handle(),
                               .method = method,
                               .requested_method = method};
  }
  // Takes what is waiting without blocking, so an empty result means nothing was sent up to now.
  // The commands are consumed, and a second call returns only later ones.
  std::vector<TransportCommand> drained_commands() {
    std::vector<TransportCommand> out;
    while (auto cmd = transport_rx->try_recv()) out.push_back(std::move(*cmd));
    return out;
  }
  std::string row(std::string_view column, std::string_view id) {
    return db.query_text(fmt::format("SELECT {} FROM messages WHERE id = '{}'", column, id));
  }
  // Replaces the peer's whole activity row, so a second call also overwrites the compression text.
  // Three decimals keep the half second that separates 7200.0 from 7200.5 seconds ago.
  void seen(double last_seen, std::string_view compression = "") {
    db.exec(fmt::format("INSERT OR REPLACE INTO identity_activity (dest_hash, last_seen, first_seen, "
                        "lxmf_compression_support) VALUES ('{}', {:.3f}, {:.3f}, '{}')",
                        peer, last_seen, last_seen, compression));
  }
};

// The choice the manager alone settles (`in_memory`) is the full one; a stored "unsupported" or
// a sighting, which only the database knows, leaves it open.
TEST(SendChain, AutomaticMethodFollowsCompressionPropagationAndLastSeen) {
  // in_memory is nullopt where the database must be consulted. cached comes last with a default,
  // so the rows that need no cache entry can leave it out.
  struct Case {
    const char* name;
    uint8_t requested;
    bool propagation;
    std::optional<double> seen_ago;
    std::string_view compression;
    bool ignore_compression;
    uint8_t expected;
    std::optional<uint8_t> in_memory;
    std::optional<uint8_t> cached = std::nullopt;
  };
  // The boundary is inclusive: with propagation on, a peer seen exactly 7200 s ago gets Direct and
  // one seen 7200.5 s ago gets Propagated. Ignoring compression settles the method in memory only
  // while propagation is off; with it on, the last sighting still has to be read. The padded "
  // unsupported " must count like the bare word.
  const Case cases[] = {
      {"requested kept even for unsupported", kMethodPropagated, true, std::nullopt, "unsupported", false,
       kMethodPropagated, kMethodPropagated},
      {"unsupported peer", kMethodAutomatic, true, std::nullopt, " unsupported ", false, kMethodOpportunistic,
       std::nullopt},
      {"unsupported peer, propagation off", kMethodAutomatic, false, std::nullopt, "unsupported", false,
       kMethodOpportunistic, std::nullopt},
      {"unsupported cached", kMethodAutomatic, true, std::nullopt, "", false, kMethodOpportunistic,
       kMethodOpportunistic, kCompressionUnsupported},
      {"supported cached over stored", kMethodAutomatic, false, std::nullopt, "unsupported", false, kMethodDirect,
       kMethodDirect, kCompressionSupported},
      {"unsupported ignored, propagation off", kMethodAutomatic, false, std::nullopt, "unsupported", true,
       kMethodDirect, kMethodDirect},
      {"seen 7200 s ago", kMethodAutomatic, true, 7200.0, "supported", false, kMethodDirect, std::nullopt},
      {"seen 7200 s ago, compression ignored", kMethodAutomatic, true, 7200.0, "", true, kMethodDirect,
       std::nullopt},
      {"seen 7200.5 s ago", kMethodAutomatic, true, 7200.5, "", false, kMethodPropagated, std::nullopt},
      {"never seen", kMethodAutomatic, true, std::nullopt, "", false, kMethodPropagated, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture per case, since a cached support value or an activity row left by one case
    // would decide the next.
    SendFixture fx;
    fx.manager().propagation_enabled = c.propagation;
    if (c.cached) fx.manager().peer_compression[fx.peer_hash] = *c.cached;
    if (c.seen_ago) {
      fx.seen(kNow - *c.seen_ago, c.compression);
    } else if (!c.compression.empty()) {
      // Stores compression support without a real sighting: last_seen 0 lies far outside the 7200
      // s window, so the row cannot make the peer look recently seen.
      fx.seen(0.0, c.compression);
    }
    EXPECT_EQ(resolve_auto_delivery_method(fx.manager(), &fx.db.pool(), fx.peer, c.requested, c.ignore_compression),
              c.expected)
        << c.name;
    EXPECT_EQ(resolve_delivery_method_in_memory(fx.manager(), fx.peer, c.requested, c.ignore_compression),
              c.in_memory)
        << c.name;
  }
  SendFixture fx;
  // "zz" is not hex of a destination hash, so the answer is 0, unknown, and not an error.
  EXPECT_EQ(peer_compression_support(fx.manager(), &fx.db.pool(), "zz"), 0);
}

// Content length whose Opportunistic payload packs to exactly `target` bytes.
size_t content_for_payload(SendFixture& fx, size_t target) {
  // Measures the packing overhead with a 300-byte body and takes it off the target: if the probe
  // packs to size bytes, the overhead is size - 300 and the content may have target - (size - 300)
  // bytes. This is exact only while the result stays above 255, because MessagePack uses a shorter
  // length header up to there.
  auto probe = build_lxmf_message(fx.manager(), fx.peer, std::string(300, 'x'), "", kMethodOpportunistic, {});
  const size_t size = lxmf::pack_lxmf_payload(*probe)->size();
  return 300 + target - size;
}

TEST(SendChain, OpportunisticPayloadOver311BytesIsStoredDirect) {
  // Both sides of the limit: 311 bytes stays Opportunistic, 312 is downgraded. The row and the
  // queued message are both checked, as the downgrade has to happen before either is written.
  for (const auto& [payload, method] : {std::pair{311u, "opportunistic"}, std::pair{312u, "direct"}}) {
    SendFixture fx;
    fx.manager().path_snapshots[fx.peer_hash].expires = kNow + 60;  // no path request
    const size_t length = content_for_payload(fx, payload);
    auto id = queue_outbound_lxmf(fx.slot, fx.request(std::string(length, 'x'), kMethodOpportunistic));
    ASSERT_TRUE(id);
    EXPECT_EQ(fx.row("delivery_method", *id), method) << payload;
    EXPECT_EQ(fx.row("state", *id), "sending");
    ASSERT_EQ(fx.manager().router.pending_outbound.size(), 1u);
    EXPECT_EQ(lxmf::delivery_method_name(fx.manager().router.pending_outbound[0].method),
              payload == 311 ? "Opportunistic" : "Direct");
  }
}

// Pins the wire form of the chat fields. A 64-digit target becomes 32 raw bytes under the v2 tag;
// a 63-digit one cannot, so it stays text under v1 and gets no field 48. An empty preview drops
// field 49, and a "remove" reaction carries no field 64.
TEST(SendChain, ChatFieldsForRepliesAndReactions) {
  const std::string target(64, 'b');
  const base::ByteVec target_bytes(32, 0xbb);
  auto text = [](std::string_view s) { return base::ByteVec(s.begin(), s.end()); };
  struct Case {
    const char* name;
    ChatFieldRequest request;
    std::vector<uint8_t> ids;
    std::string tag;
    base::ByteVec data;
  };
  base::RecordWriter reply_v2, reply_v1, reaction_add, reaction_remove, field64;
  reply_v2.map(3).text("kind").text("reply").text("target").bin(target_bytes).text("preview").text("hi");
  reply_v1.map(3).text("kind").text("reply").text("target").text(target.substr(1)).text("preview").text("hi");
  // map(4) announces four pairs but three are written here; the next statement adds "action" to
  // complete the map.
  reaction_add.map(4).text("kind").text("reaction").text("target").bin(target_bytes).text("emoji").text("👍");
  reaction_add.text("action").text("add");
  reaction_remove.map(4).text("kind").text("reaction").text("target").bin(target_bytes).text("emoji").text("👍");
  reaction_remove.text("action").text("remove");
  field64.map(2).u64(0).bin(target_bytes).u64(1).bin(text("👍"));
  const Case cases[] = {
      {"reply v2", ChatReply{target, "hi"}, {48, 49, 251, 252}, "corvanta.chat.v2", reply_v2.take()},
      {"reply v2 no preview", ChatReply{target, ""}, {48, 251, 252}, "corvanta.chat.v2", {}},
      {"reply 63 hex", ChatReply{target.substr(1), "hi"}, {251, 252}, "corvanta.chat.v1", reply_v1.take()},
      {"reaction add", ChatReaction{target, "👍", "add"}, {64, 251, 252}, "corvanta.chat.v2", reaction_add.take()},
      {"reaction remove", ChatReaction{target, "👍", "remove"}, {251, 252}, "corvanta.chat.v2",
       reaction_remove.take()},
  };
  for (const auto& c : cases) {
    const ChatFields fields = encode_chat_fields(c.request);
    std::vector<uint8_t> ids;
    for (const auto& [id, value] : fields) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.name;
    // Relies on the order of the list: the tag (251) is second to last and the data (252) last.
    EXPECT_EQ(fields[fields.size() - 2].second, text(c.tag)) << c.name;
    // Empty data marks a case whose field 252 is not compared, here the reply without a preview.
    if (!c.data.empty()) {
      EXPECT_EQ(fields.back().second, c.data) << c.name;
    }
    if (ids.front() == 64) {
      EXPECT_EQ(fields.front().second, field64.data());
    }
    if (ids.front() == 48) {
      EXPECT_EQ(fields.front().second, target_bytes);
    }
  }
  // The fields reach a built message for both tags; a field 64 that is not one value refuses.
  SendFixture fx;
  for (const auto& c : cases) {
    auto message = build_lxmf_message(fx.manager(), fx.peer, "x", "", kMethodDirect, encode_chat_fields(c.request));
    ASSERT_TRUE(message) << c.name;
    for (uint8_t id : c.ids) EXPECT_TRUE(message->fields.contains(id)) << c.name << " " << int(id);
    EXPECT_TRUE(message->fields.contains(kFieldTicket));
  }
  // 0x01 and 0x02 are each a complete MessagePack integer, so the buffer holds two values where
  // field 64 allows one.
  const base::ByteVec two_values{0x01, 0x02};
  EXPECT_FALSE(build_lxmf_message(fx.manager(), fx.peer, "x", "", kMethodDirect, {{64, two_values}}));
  // 0x92 opens an array of two but a single element follows, so the value is cut short. The next
  // line covers a destination that does not decode, three hex digits.
  EXPECT_FALSE(build_lxmf_message(fx.manager(), fx.peer, "x", "", kMethodDirect, {{64, {0x92, 0x01}}}));
  EXPECT_FALSE(build_lxmf_message(fx.manager(), "abc", "x", "", kMethodDirect, {}));
}

// Two kinds of ticket must not mix: available_tickets holds those a recipient gave us and supplies
// message->ticket, issued_tickets holds those we hand out in the ticket field. Building twice adds
// two issued tickets with different tokens and leaves the available list at two entries, so a
// given ticket is not used up.
TEST(SendChain, TicketsAreIssuedApartFromTheOnesRecipientsGave) {
  SendFixture fx;
  const lxmf::Ticket given{.token = base::Hash16{7}, .destination_hash = fx.peer_hash, .expires = kNow + 100};
  fx.manager().router.available_tickets = {{.token = base::Hash16{6}, .destination_hash = fx.peer_hash,
                                            .expires = kNow - 1},
                                           given};
  auto first = build_lxmf_message(fx.manager(), fx.peer, "one", "", kMethodDirect, {});
  auto second = build_lxmf_message(fx.manager(), fx.peer, "two", "", kMethodDirect, {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->fields.at(kFieldTicket), second->fields.at(kFieldTicket));
  EXPECT_EQ(first->ticket, given.token);  // the expired one is skipped
  EXPECT_EQ(fx.manager().router.available_tickets.size(), 2u);
  const auto& issued = fx.manager().router.issued_tickets;
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_NE(issued[0].token, issued[1].token);
  EXPECT_EQ(issued[0].expires, kNow + kIssuedTicketLifetimeSeconds);
  base::RecordWriter expected;
  // The field is an array of expiry and token, in that order. The expiry is kNow + 1,814,400 =
  // 1,801,814,400.
  expected.array(2).f64(issued[0].expires).bin(issued[0].token);
  EXPECT_EQ(first->fields.at(kFieldTicket), expected.data());
}

// The conversation already holds a message 50 s ahead of the clock. The new row is placed one
// millisecond after it, at kNow + 50.001 and not at kNow, so it sorts below the message it
// follows.
TEST(SendChain, RowTimestampFollowsANewerMessageOfTheConversation) {
  SendFixture fx;
  ASSERT_TRUE(db::save_message(fx.db.pool(), db::inbound_message("older", fx.peer, kNow + 50)));
  auto id = queue_outbound_lxmf(fx.slot, fx.request("later"));
  ASSERT_TRUE(id);
  EXPECT_EQ(std::stod(fx.row("timestamp", *id)), kNow + 50.001);
  EXPECT_EQ(fx.row("source", *id), fx.manager().lxmf_hash_hex);
  EXPECT_EQ(fx.manager().direct_sends.size(), 1u);
  EXPECT_TRUE(fx.manager().auto_sends.empty());  // requested Direct, not automatic
}

TEST(SendChain, PathRequestOnlyWithoutALiveSnapshot) {
  for (const bool live : {true, false}) {
    SendFixture fx;
    // A snapshot that expires exactly now no longer counts as live, so kNow is the tightest value
    // for the expired case.
    fx.manager().path_snapshots[fx.peer_hash].expires = live ? kNow + 1 : kNow;
    fx.manager().path_hops[fx.peer_hash] = 2;
    ASSERT_TRUE(queue_outbound_lxmf(fx.slot, fx.request("hi", kMethodOpportunistic)));
    const auto& queued = fx.manager().router.pending_outbound.at(0);
    const auto commands = fx.drained_commands();
    if (live) {
      EXPECT_TRUE(commands.empty());
      EXPECT_EQ(queued.next_attempt_at, 0.0);
    } else {
      ASSERT_EQ(commands.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<rns::transport::cmd::RequestPath>(commands[0]));
      EXPECT_EQ(std::get<rns::transport::cmd::RequestPath>(commands[0]).destination_hash, fx.peer_hash);
      // The first attempt waits 7 s after the path request; with a live path next_attempt_at stays
      // 0.
      EXPECT_EQ(queued.next_attempt_at, kNow + 7.0);
      EXPECT_TRUE(fx.manager().path_hops.contains(fx.peer_hash));  // no drop for a preempt
    }
  }
}

TEST(SendChain, FailedRowWriteQueuesNothing) {
  SendFixture fx;
  // SQLite then rejects writes on this connection while reads go on working, so the chain gets as
  // far as saving the row and fails there. The row comes before the queue, which is why neither
  // the router nor direct_sends may know the message.
  fx.db.exec("PRAGMA query_only = ON");
  auto id = queue_outbound_lxmf(fx.slot, fx.request("lost?"));
  EXPECT_FALSE(id);
  EXPECT_TRUE(fx.manager().router.pending_outbound.empty());
  EXPECT_TRUE(fx.manager().direct_sends.empty());
}

// A signer that records whether the manager lock was free while it signed.
class RecordingSigner final : public rns::identity::HardwareSigner {
 public:
  explicit RecordingSigner(std::shared_ptr<rns::identity::SoftwareSigner> keys) : keys_(std::move(keys)) {}
  std::optional<rns::crypto::Signature> sign(base::ByteSpan message) override {
    // The try needs its own thread: calling try_lock on a std::mutex the same thread already holds
    // is undefined. Joining before signing settles the result for this call.
    std::thread probe([this] {
      if (lock->try_lock()) {
        lock_free = true;
        lock->unlock();
      }
    });
    probe.join();
    ++calls;
    return keys_->sign(message);
  }
  std::optional<rns::crypto::Key32> key_agreement(const rns::crypto::Key32& peer) override {
    return keys_->key_agreement(peer);
  }
  std::string description() const override { return "recording signer"; }

  // Must point at the manager's mutex before the first sign(), which dereferences it. It is set
  // later than construction because the mutex lives in the fixture, and the fixture needs the
  // identity first.
  std::mutex* lock = nullptr;
  std::atomic<int> calls{0};
  // Stays true once any call found the lock free, so it speaks for a particular call only together
  // with calls == 1.
  std::atomic<bool> lock_free{false};

 private:
  std::shared_ptr<rns::identity::SoftwareSigner> keys_;
};

// The external signer holds the same keys as the full identity, so the signature can be checked
// against that identity's public key.
TEST(SendChain, HardwareIdentitySignsOutsideTheLockAndSends) {
  const auto full = rns::identity::identity_generate();
  auto keys = rns::identity::SoftwareSigner::from_private_key(*full.private_key());
  ASSERT_TRUE(keys);
  auto signer = std::make_shared<RecordingSigner>(keys);
  auto hardware = rns::identity::identity_with_external_signer(full.public_key(), signer);
  ASSERT_TRUE(hardware);
  SendFixture fx(std::move(*hardware));
  signer->lock = &fx.slot.mutex;
  fx.manager().is_hardware_identity = true;
  auto id = queue_outbound_lxmf(fx.slot, fx.request("from a key"));
  ASSERT_TRUE(id);
  EXPECT_EQ(signer->calls, 1);
  EXPECT_TRUE(signer->lock_free);
  const auto& queued = fx.manager().router.pending_outbound.at(0);
  // Packs the queued message again; the signature verifies only if this gives the very bytes that
  // were signed, so nothing in the payload may change between signing and queueing.
  auto payload = lxmf::pack_lxmf_payload(queued);
  ASSERT_TRUE(payload && queued.signature && queued.hash);
  base::ByteVec signed_data;
  // The signed bytes are destination hash, source hash, payload and message hash, in this order;
  // another order would not verify.
  base::append(signed_data, queued.destination_hash);
  base::append(signed_data, queued.source_hash);
  base::append(signed_data, *payload);
  base::append(signed_data, *queued.hash);
  EXPECT_TRUE(rns::crypto::ed25519_verify(full.ed25519_public(), signed_data, *queued.signature));
  EXPECT_EQ(fx.row("state", *id), "sending");
}

TEST(SendChain, RandomRequestsAreSentWholeOrRefusedWithoutTrace) {
  SendFixture fx;
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(37);
  auto random_bytes = [&](size_t max) {
    std::string out(std::uniform_int_distribution<size_t>(0, max)(rng), '\0');
    for (auto& ch : out) ch = static_cast<char>(rng());
    return out;
  };
  auto random_hex = [&](size_t length) {
    // The last two characters, x and g, are not hex digits, so a string of the right length can
    // still fail to decode.
    static constexpr char kDigits[] = "0123456789abcdefABCDEFxg";
    std::string out(length, '0');
    for (auto& ch : out) ch = kDigits[std::uniform_int_distribution<int>(0, 23)(rng)];
    return out;
  };
  size_t queued = 0;
  for (int i = 0; i < 300; ++i) {
    auto request = fx.request(random_bytes(64));
    // Multiples of three get raw bytes. Otherwise odd i gives 32 characters, the valid length, and
    // even i gives 31 or 33: i = 4 gives 31, i = 2 gives 33.
    request.destination = i % 3 == 0 ? random_bytes(40) : random_hex(i % 2 ? 32 : 31 + i % 4);
    if (i % 2) request.reply_to = i % 4 == 1 ? random_hex(64) : random_bytes(70);
    if (i % 5 == 0) request.reply_preview = random_bytes(30);
    // Cycles through Opportunistic, Direct and Propagated; i = 0, 1, 2 give 1, 2, 3.
    request.method = static_cast<uint8_t>(1 + i % 3);
    const auto rows_before = fx.db.query_text("SELECT COUNT(*) FROM messages");
    // Passes a copy, because the checks below still read the request.
    auto id = queue_outbound_lxmf(fx.slot, request);
    const auto rows_after = fx.db.query_text("SELECT COUNT(*) FROM messages");
    if (id) {
      ++queued;
      EXPECT_NE(request.method, kMethodPropagated);
      EXPECT_EQ(fx.row("state", *id), "sending");
      EXPECT_EQ(fx.row("destination", *id), request.destination);
      EXPECT_EQ(std::stoul(rows_after), std::stoul(rows_before) + 1);
    } else if (id.error() == QueueFailure::Refused) {
      // Without an Offline Inbox node a Propagated message fails at once, visibly.
      EXPECT_EQ(request.method, kMethodPropagated);
      EXPECT_EQ(std::stoul(rows_after), std::stoul(rows_before) + 1);
      EXPECT_EQ(fx.db.query_text("SELECT state FROM messages ORDER BY rowid DESC LIMIT 1"), "failed");
    } else {
      // NotQueued must leave no row behind, unlike Refused, which keeps one marked "failed".
      EXPECT_EQ(rows_after, rows_before) << request.destination;
    }
    // The fixture is shared by all rounds, so the total is cumulative. A message may wait in
    // deferred_stamps instead of pending_outbound, hence the sum; refused messages must be in
    // neither.
    EXPECT_EQ(fx.manager().router.pending_outbound.size() + fx.manager().router.deferred_stamps.size(), queued);

    // A reaction with random emoji and target, and random bytes as field 64.
    const ChatReaction reaction{i % 2 ? random_hex(64) : random_bytes(64), random_bytes(16), i % 3 ? "add" : "x"};
    ChatFields fields = encode_chat_fields(reaction);
    const std::string raw = random_bytes(24);
    // The reaction may already have produced a field 64, in which case the list now holds that id
    // twice.
    fields.emplace_back(64, base::ByteVec(raw.begin(), raw.end()));
    // Builds without queueing or writing a row, so the counts checked in the next round are
    // unaffected. A refusal is a valid outcome here.
    auto built = build_lxmf_message(fx.manager(), fx.peer, "r", "", kMethodDirect, fields);
    if (built) {
      EXPECT_TRUE(lxmf_message_fits_resource_limit(*built));
    }
  }
  // Guards against an empty proof: if no random destination had decoded, the checks on successful
  // sends would never have run.
  EXPECT_GT(queued, 0u);
}

}  // namespace
}  // namespace corvanta::runtime::send_test
