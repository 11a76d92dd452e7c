/*
 * Sends game messages through send_message_with_kibu_fields and checks what ends up in the
 * router's pending_outbound queue. A GameSendFixture supplies the manager in its Guarded slot, a
 * manual clock, a test database holding peer activity, and the receiving end of the transport
 * channel. The tests arrange activity or propagation first, send, and then read the queued message
 * back: its fields, delivery method, compression and signature. LockProbeSigner stands in for a
 * hardware key and probes the manager's mutex while the send is signing.
 */
#include "corvanta-runtime/lxmf/game_send.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/msgpack/writer.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/router.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/hardware_signer.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/software_signer.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime::lxmf_game_send_test {
namespace {

constexpr double kNow = 1'800'000'000.0;

// `clock` and `db` are declared ahead of `slot` because the manager in the slot is built on them;
// members are destroyed in reverse order, so the manager goes first.
struct GameSendFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kNow);
  db::TestDatabase db{db::TestDatabase::Options{.connections = 2}};
  Guarded<std::optional<LxmfManager>> slot;
  std::optional<base::Receiver<rns::transport::TransportCommand>> transport_rx;
  std::string peer = std::string(32, 'a');

  explicit GameSendFixture(rns::identity::Identity identity = rns::identity::identity_generate()) {
    slot.value.emplace(new_lxmf_manager(std::move(identity), db.data_dir() / ".corvanta",
                                        lxmf::new_lxmf_router({}, *clock), clock));
    // The receiving end stays in the fixture so that a test can check that a refused send emitted
    // no command.
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(64);
    lxmf::set_outbound_sender(slot.value->router, std::move(tx));
    transport_rx.emplace(std::move(rx));
  }
  LxmfManager& manager() { return *slot.value; }
  // An empty `dest` stands for `peer`, so an empty destination cannot be tested through this
  // helper.
  std::optional<std::string> send(const kibu::GameFields& fields, uint8_t method, std::string dest = {}) {
    return send_message_with_kibu_fields(slot, dest.empty() ? peer : dest, "game", fields, &db.pool(), method);
  }
  // Writes the activity row that the automatic method and the compression choice depend on.
  // Without this call the peer counts as never seen.
  void seen(double last_seen, std::string_view compression) {
    db.exec(fmt::format("INSERT OR REPLACE INTO identity_activity (dest_hash, last_seen, first_seen, "
                        "lxmf_compression_support) VALUES ('{}', {:.3f}, {:.3f}, '{}')",
                        peer, last_seen, last_seen, compression));
  }
};

// `payload_bytes` sizes the board string, which is how the oversize test drives the packed payload
// past the opportunistic limit.
kibu::GameFields challenge_fields(size_t payload_bytes = 4) {
  const kibu::TextMap payload{{"board", kibu::Value(std::string(payload_bytes, 'x'))}};
  return kibu::build_game_fields({{"a", kibu::Value("chess.1")},
                                  {"c", kibu::Value("challenge")},
                                  {"s", kibu::Value("session-1")},
                                  {"p", kibu::encode_string_map(payload)},
                                  {"n", kibu::Value(kibu::Binary{{1, 2, 3, 4, 5, 6, 7, 8}})}});
}

TEST(GameSend, CarriesExactlyTheGameFieldsAndNoTicket) {
  GameSendFixture fx;
  const auto fields = challenge_fields();
  auto id = fx.send(fields, kMethodDirect);
  ASSERT_TRUE(id);
  ASSERT_EQ(fx.manager().router.pending_outbound.size(), 1u);
  const auto& queued = fx.manager().router.pending_outbound[0];
  EXPECT_EQ(*id, base::to_hex(*queued.hash));
  // Comparing the whole map makes an extra field fail as well as a missing one.
  EXPECT_EQ(queued.fields, (std::map<uint8_t, base::ByteVec>{{0xFB, fields.at(0xFB)}, {0xFD, fields.at(0xFD)}}));
  // Each value travels in place: the marker a string, the envelope a nested map.
  EXPECT_EQ(queued.msgpack_field_keys, (std::set<uint8_t>{0xFB, 0xFD}));
  // Already implied by the map comparison, but 0x0C is LXMF's ticket field, so a failure here
  // names the cause.
  EXPECT_FALSE(queued.fields.contains(0x0C));
  EXPECT_TRUE(fx.manager().router.issued_tickets.empty());
  EXPECT_EQ(queued.method, lxmf::DeliveryMethod::Direct);
  EXPECT_EQ(queued.source_hash, fx.manager().delivery_destination_hash);
  // The send is handed the database pool, yet it must leave no row in messages.
  EXPECT_EQ(fx.db.query_text("SELECT COUNT(*) FROM messages"), "0");
}

TEST(GameSend, MethodChoiceAndRefusedDestinations) {
  struct Case {
    const char* name;
    uint8_t requested;
    // Switches on both the manager's flag and an outbound node; the loop sets the two together.
    bool propagation;
    // Nothing means no activity row at all, hence no recorded compression support either.
    std::optional<double> seen_ago;
    std::optional<lxmf::DeliveryMethod> expected;  // nothing: nothing queued
    std::string dest;
  };
  // The two middle automatic rows pin the limit as inclusive: a peer seen 7200 s ago still gets
  // Direct, one seen 7201 s ago gets Propagated. With propagation off, Automatic gives Direct.
  const Case cases[] = {
      {"automatic, inbox off, unsupported peer", kMethodAutomatic, false, 10.0, lxmf::DeliveryMethod::Direct, ""},
      {"automatic, seen 7200 s ago", kMethodAutomatic, true, 7200.0, lxmf::DeliveryMethod::Direct, ""},
      {"automatic, seen earlier", kMethodAutomatic, true, 7201.0, lxmf::DeliveryMethod::Propagated, ""},
      {"automatic, never seen", kMethodAutomatic, true, std::nullopt, lxmf::DeliveryMethod::Propagated, ""},
      {"propagated without a node", kMethodPropagated, false, std::nullopt, std::nullopt, ""},
      {"requested opportunistic", kMethodOpportunistic, true, std::nullopt, lxmf::DeliveryMethod::Opportunistic, ""},
      {"odd hex length", kMethodDirect, false, std::nullopt, std::nullopt, std::string(31, 'a')},
      {"30 hex digits", kMethodDirect, false, std::nullopt, std::nullopt, std::string(30, 'a')},
      {"not hex", kMethodDirect, false, std::nullopt, std::nullopt, std::string(32, 'z')},
  };
  // A new fixture per case keeps queued messages and activity rows from leaking into the next one.
  for (const auto& c : cases) {
    GameSendFixture fx;
    fx.manager().propagation_enabled = c.propagation;
    if (c.propagation) fx.manager().router.outbound_propagation_node = base::Hash16{9};
    if (c.seen_ago) fx.seen(kNow - *c.seen_ago, "unsupported");
    auto id = fx.send(challenge_fields(), c.requested, c.dest);
    auto& pending = fx.manager().router.pending_outbound;
    if (!c.expected) {
      EXPECT_FALSE(id) << c.name;
      EXPECT_TRUE(pending.empty()) << c.name;
      // A refusal must come before the send has asked anything of the transport.
      EXPECT_FALSE(fx.transport_rx->try_recv()) << c.name;
      continue;
    }
    ASSERT_TRUE(id) << c.name;
    ASSERT_EQ(pending.size(), 1u) << c.name;
    EXPECT_EQ(pending[0].method, *c.expected) << c.name;
    // seen() is called with "unsupported" whenever `seen_ago` is set, so compression is expected
    // exactly in the cases without an activity row.
    EXPECT_EQ(pending[0].compress, !c.seen_ago) << c.name;  // an unsupported peer gets no compression
  }
}

TEST(GameSend, OversizedOpportunisticGoesDirect) {
  for (size_t size : {100u, 400u}) {
    GameSendFixture fx;
    ASSERT_TRUE(fx.send(challenge_fields(size), kMethodOpportunistic));
    const auto& queued = fx.manager().router.pending_outbound.at(0);
    auto payload = lxmf::pack_lxmf_payload(queued);
    ASSERT_TRUE(payload);
    // The limit applies to the packed payload, which also holds the other fields and the message's
    // own parts, so it is measured here instead of being derived from `size`.
    EXPECT_EQ(queued.method, payload->size() > 311 ? lxmf::DeliveryMethod::Direct
                                                   : lxmf::DeliveryMethod::Opportunistic)
        << size;
    // Pins the two sizes to opposite sides of the limit: 100 must stay Opportunistic and 400 must
    // turn Direct. The check above alone would also pass if both fell on one side.
    EXPECT_EQ(size > 300, queued.method == lxmf::DeliveryMethod::Direct) << size;
  }
}

// A signer that records whether the manager lock was free while it signed.
class LockProbeSigner final : public rns::identity::HardwareSigner {
 public:
  explicit LockProbeSigner(std::shared_ptr<rns::identity::SoftwareSigner> keys) : keys_(std::move(keys)) {}
  std::optional<rns::crypto::Signature> sign(base::ByteSpan message) override {
    ++calls;
    // try_lock instead of lock: a blocking call would hang the test if the send kept the mutex
    // while signing.
    if (lock && lock->try_lock()) {
      lock_free = true;
      lock->unlock();
    }
    // The signature is a real one from the software keys, so the test can verify it against the
    // public key.
    return keys_->sign(message);
  }
  std::optional<rns::crypto::Key32> key_agreement(const rns::crypto::Key32& peer) override {
    return keys_->key_agreement(peer);
  }
  std::string description() const override { return "probe signer"; }

  // Null until the test points it at the slot's mutex, which exists only once the fixture is
  // built; a call before that is counted but not probed.
  std::mutex* lock = nullptr;
  int calls = 0;
  bool lock_free = false;

 private:
  std::shared_ptr<rns::identity::SoftwareSigner> keys_;
};

TEST(GameSend, HardwareIdentitySignsOutsideTheLock) {
  const auto full = rns::identity::identity_generate();
  auto keys = rns::identity::SoftwareSigner::from_private_key(*full.private_key());
  ASSERT_TRUE(keys);
  auto signer = std::make_shared<LockProbeSigner>(keys);
  auto hardware = rns::identity::identity_with_external_signer(full.public_key(), signer);
  ASSERT_TRUE(hardware);
  GameSendFixture fx(std::move(*hardware));
  signer->lock = &fx.slot.mutex;
  ASSERT_TRUE(fx.send(challenge_fields(), kMethodDirect));
  // `lock_free` stays true after one successful probe, so it speaks for the whole send only if
  // there was a single signing call.
  EXPECT_EQ(signer->calls, 1);
  EXPECT_TRUE(signer->lock_free);
  const auto& queued = fx.manager().router.pending_outbound.at(0);
  auto payload = lxmf::pack_lxmf_payload(queued);
  ASSERT_TRUE(payload && queued.signature && queued.hash);
  base::ByteVec signed_data;
  // The order is part of the signature: destination, source, payload, then the message hash.
  // check_inbound_signature rebuilds the same sequence on the receiving side.
  base::append(signed_data, queued.destination_hash);
  base::append(signed_data, queued.source_hash);
  base::append(signed_data, *payload);
  base::append(signed_data, *queued.hash);
  EXPECT_TRUE(rns::crypto::ed25519_verify(full.ed25519_public(), signed_data, *queued.signature));
}

TEST(GameSend, IdentityThatCannotSignQueuesNothing) {
  const auto full = rns::identity::identity_generate();
  // Built from the public key alone, this identity has nothing to sign with; the send must fail
  // instead of queueing an unsigned message.
  GameSendFixture fx(rns::identity::identity_from_verified_public_key(full.public_key()));
  EXPECT_FALSE(fx.send(challenge_fields(), kMethodDirect));
  EXPECT_TRUE(fx.manager().router.pending_outbound.empty());
}

}  // namespace
}  // namespace corvanta::runtime::lxmf_game_send_test
