// A security key through the real PC/SC service (pcscd with vpcd's virtual reader and the PIV
// card simulator): detection, the key's worker and signer, bad answers from the card, and a
// messenger runtime whose active identity lives on the key, heard and written to over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/vault/hardware_identity.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/identity.hpp"
#include "rns-tolkey/backend/piv_signer.hpp"
#include "rns-tolkey/detect/token_detect.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/piv_card_fixture.hpp"
#include "tests/harness/piv_card_service.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace security_key_runtime_test {
namespace {

namespace fs = std::filesystem;
namespace tolkey = rns::tolkey;
namespace rt = corvanta::runtime;
using corvanta::harness::LoopbackRuntime;
using corvanta::harness::run_both_until;
using namespace std::chrono_literals;

class SecurityKeyRuntime : public corvanta::harness::PivCardTest {
 protected:
  static void provision(const rns::identity::Identity& identity) { put_identity_on_card(identity); }

  static tolkey::HwidConfig record_of(const rns::identity::Identity& identity) {
    tolkey::HwidConfig config;
    config.keys.ed25519_pub = base::to_hex(identity.ed25519_public());
    config.keys.x25519_pub = base::to_hex(identity.x25519_public());
    return config;
  }

  static void pull() {
    service().control({{"op", "pull"}});
    ASSERT_TRUE(service().wait_card(false));
  }
};

TEST_F(SecurityKeyRuntime, DetectionListsTheKeyAndSkipsTheEmptySlot) {
  provision(rns::identity::identity_generate());
  auto tokens = tolkey::detect_tokens();
  ASSERT_TRUE(tokens) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 1u);
  const tolkey::DetectedToken expected{"yubikey5", "Yubico YubiKey 00 00", "5.7.1", 12345678, true, true};
  EXPECT_EQ(tokens->front(), expected);
}

TEST_F(SecurityKeyRuntime, IdentityOnTheKeySignsAgreesAndSurvivesAPullWithinItsWindow) {
  const auto identity = rns::identity::identity_generate();
  provision(identity);
  auto opened = tolkey::open_hardware_identity(record_of(identity), "123456");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->public_key(), identity.public_key());
  EXPECT_EQ(opened->hash(), identity.hash());

  const base::ByteVec long_message(300, 0x42);
  auto signature = rns::identity::identity_sign(*opened, long_message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(rns::crypto::ed25519_verify(identity.ed25519_public(), long_message, *signature));
  auto token = rns::identity::identity_encrypt(*opened, long_message);
  ASSERT_TRUE(token);
  auto plain = rns::identity::identity_decrypt(*opened, *token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, long_message);

  // Pulled: nothing at once. Back within the PIN cache window: the worker takes the key back.
  pull();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(rns::identity::identity_sign(*opened, long_message));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  service().control({{"op", "insert"}});
  ASSERT_TRUE(service().wait_card(true));
  EXPECT_TRUE(rns::identity::identity_sign(*opened, long_message));

  // Another program's detection meanwhile leaves the key verified.
  ASSERT_TRUE(tolkey::detect_tokens());
  EXPECT_TRUE(rns::identity::identity_sign(*opened, long_message));

  // Locked: the key forgets the PIN and nothing signs any more.
  opened->external_signer()->release();
  EXPECT_FALSE(service().control({{"op", "state"}})["pin_verified"].get<bool>());
  EXPECT_FALSE(rns::identity::identity_sign(*opened, long_message));
}

TEST_F(SecurityKeyRuntime, WrongPinsAndForeignKeysFailTheOpen) {
  const auto identity = rns::identity::identity_generate();
  provision(identity);
  auto wrong = tolkey::open_hardware_identity(record_of(identity), "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "PIN verification failed (2 attempts remaining)");
  EXPECT_EQ(service().control({{"op", "state"}})["pin_retries"], 2);

  auto foreign = tolkey::open_hardware_identity(record_of(rns::identity::identity_generate()), "000000");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "key mismatch: hardware public key does not match .hwid file");
  EXPECT_EQ(service().control({{"op", "state"}})["pin_retries"], 2);  // no PIN was sent
}

// The key pulled while unlocked and another card put in its place, one that takes the same
// PIN and would sign without one: it is sent no PIN and no request. The key put back signs
// again once its PIN is entered, as an unlock does.
TEST_F(SecurityKeyRuntime, AnotherCardInTheKeysPlaceIsSentNoPinAndSignsNothing) {
  const auto identity = rns::identity::identity_generate();
  provision(identity);
  int resets = 0;
  {
    auto opened = tolkey::open_hardware_identity(record_of(identity), "123456");
    ASSERT_TRUE(opened) << opened.error().message();
    const base::ByteVec message{1, 2, 3};
    ASSERT_TRUE(rns::identity::identity_sign(*opened, message));

    const auto card_heard = [] {
      std::vector<std::string> commands;
      const auto journal = service().control({{"op", "journal"}, {"clear", true}});
      for (const auto& command : journal["commands"]) commands.push_back(command.get<std::string>().substr(2, 2));
      return commands;
    };
    pull();
    service().control({{"op", "factory"}});
    const auto stranger = rns::identity::identity_generate();
    auto seed = stranger.ed25519_seed();
    service().control({{"op", "put"}, {"slot", "9a"}, {"private", base::to_hex(*seed)}, {"pin_policy", 1}});
    service().control({{"op", "put"}, {"slot", "9d"}, {"private", base::to_hex(*stranger.x25519_private())},
                       {"pin_policy", 1}});
    base::secure_zero(*seed);
    service().control({{"op", "insert"}});
    ASSERT_TRUE(service().wait_card(true));
    EXPECT_FALSE(rns::identity::identity_sign(*opened, message));
    EXPECT_FALSE(opened->external_signer()->key_agreement(stranger.x25519_public()));
    const auto heard = card_heard();
    EXPECT_FALSE(heard.empty());  // the card was reached, and asked for its keys only
    for (const auto& ins : heard) {
      EXPECT_NE(ins, "20") << "VERIFY reached the other card";
      EXPECT_NE(ins, "87") << "the other card was asked to sign or agree";
    }
    // Found foreign, it is left to whoever uses it: later requests reach nothing.
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(rns::identity::identity_sign(*opened, message));
      EXPECT_FALSE(opened->external_signer()->key_agreement(stranger.x25519_public()));
    }
    EXPECT_EQ(card_heard(), std::vector<std::string>{}) << "the other card was spoken to again";
    EXPECT_EQ(service().control({{"op", "state"}})["pin_retries"], 3);

    // The identity's key back: it is sent no PIN either, and signs after the PIN is entered.
    pull();
    service().control({{"op", "factory"}});
    provision(identity);
    service().control({{"op", "insert"}});
    ASSERT_TRUE(service().wait_card(true));
    EXPECT_FALSE(rns::identity::identity_sign(*opened, message));
    const auto heard_back = card_heard();
    EXPECT_NE(std::find(heard_back.begin(), heard_back.end(), "a4"), heard_back.end()) << "the key back was not looked at";
    for (const auto& ins : heard_back) EXPECT_NE(ins, "20");
    auto unlocked = tolkey::open_hardware_identity(record_of(identity), "123456");
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    auto signature = rns::identity::identity_sign(*unlocked, message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(rns::crypto::ed25519_verify(identity.ed25519_public(), message, *signature));
    resets = service().control({{"op", "wait_reset"}, {"after", -1}})["resets"].get<int>();
  }
  // Both workers end on their own threads, each resetting the key: the next test starts after.
  EXPECT_GT(service().control({{"op", "wait_reset"}, {"after", resets + 1}})["resets"].get<int>(), resets + 1);
}

TEST_F(SecurityKeyRuntime, DamagedAnswersGiveErrorsNeverACrashOrAHang) {
  const auto identity = rns::identity::identity_generate();
  provision(identity);
  auto opened = tolkey::open_hardware_identity(record_of(identity), "123456");
  ASSERT_TRUE(opened) << opened.error().message();
  service().control({{"op", "mutate"}, {"seed", 7}});
  const base::ByteVec message{1, 2, 3};
  for (int i = 0; i < 40; ++i) {
    auto signature = rns::identity::identity_sign(*opened, message);
    if (signature) {
      (void)rns::crypto::ed25519_verify(identity.ed25519_public(), message, *signature);
    }
    (void)opened->external_signer()->key_agreement(identity.x25519_public());
  }
  for (int i = 0; i < 10; ++i) {
    (void)tolkey::detect_tokens();
    auto again = tolkey::open_hardware_identity(record_of(identity), "123456");
    if (again) {
      (void)rns::identity::identity_sign(*again, message);
    }
  }
  service().control({{"op", "mutate"}});
}

std::string message_state(corvanta::harness::RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT state FROM messages WHERE id = ?1");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

TEST_F(SecurityKeyRuntime, RuntimeRunsOnAnIdentityOnTheKey) {
  const uint16_t port = corvanta::harness::free_port();
  LoopbackRuntime a(corvanta::harness::tcp_server("A", port));
  LoopbackRuntime b(corvanta::harness::tcp_client("B", port));
  provision(b.identity);
  {
    // B's identity lives on the key now: its folder holds the record and no key file.
    const fs::path identities = b.fx->data_dir() / ".corvanta" / "identities";
    auto written = tolkey::write_hwid_file({tolkey::DeviceType::YubiKey5, 12345678, "5.7.1"},
                                           {"B", tolkey::TouchPolicy::Never, tolkey::TouchPolicy::Never, identities},
                                           b.identity.ed25519_public(), b.identity.x25519_public());
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_EQ(written->hash_hex, b.hash());
    fs::remove(identities / b.hash() / "identity");
    std::lock_guard lock(b.fx->state().start_hooks.mutex);
    b.fx->state().start_hooks.value.unlockers.hardware = &rt::piv_hardware_identity_opener();
  }
  a.fx->start_runtime();
  ASSERT_EQ(rt::system_status(a.fx->state()), "ready");
  rt::set_pending_unlock_secret(b.fx->state(), "123456");
  b.fx->start_runtime();
  ASSERT_EQ(rt::system_status(b.fx->state()), "ready") << rt::take_unlock_error(b.fx->state()).value_or("");
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    ASSERT_TRUE(b.fx->state().lxmf.value.has_value());
    EXPECT_TRUE(b.fx->state().lxmf.value->is_hardware_identity);
    EXPECT_FALSE(b.fx->state().lxmf.value->identity.private_key());
    EXPECT_EQ(b.fx->state().lxmf.value->identity.public_key(), b.identity.public_key());
  }

  // B's announce, signed on the key, is validated by A.
  a.fx->emitter().clear();
  auto heard = [&] { return a.fx->emitter().count("peers_updated") > 0; };
  for (int attempt = 0; attempt < 6 && !heard(); ++attempt) {
    (void)b.fx->run(rt::send_announces(b.fx->state_ptr(), false));
    run_both_until(*a.fx, *b.fx, heard, 5s);
  }
  ASSERT_TRUE(heard());
  EXPECT_EQ(a.fx->emitter().named("peers_updated").at(0).payload["peers"][0]["hash"], b.delivery_hex());

  // A message from A, encrypted to B, is decrypted through the key's agreement.
  auto message = lxmf::new_lxmf_message(b.delivery, a.delivery, "", "to the key", lxmf::DeliveryMethod::Opportunistic);
  ASSERT_TRUE(lxmf::sign_lxmf_message(message, *a.identity.signing_key()));
  const std::string id = base::to_hex(*message.message_id);
  auto packet = lxmf::build_opportunistic_packet(
      message, rns::identity::identity_from_verified_public_key(b.identity.public_key()));
  ASSERT_TRUE(packet) << packet.error().message();
  for (int attempt = 0; attempt < 6 && message_state(*b.fx, id).empty(); ++attempt) {
    {
      std::lock_guard lock(a.fx->state().lxmf.mutex);
      ASSERT_TRUE(lxmf::send_opportunistic_packet(a.fx->state().lxmf.value->router, message, *packet));
    }
    run_both_until(*a.fx, *b.fx, [&] { return !message_state(*b.fx, id).empty(); }, 5s);
  }
  EXPECT_EQ(message_state(*b.fx, id), "received");

  // Pulled, the key signs nothing, at once.
  std::optional<rns::identity::Identity> held;
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    held = rns::identity::clone_identity(b.fx->state().lxmf.value->identity);
  }
  pull();
  EXPECT_FALSE(rns::identity::identity_sign(*held, base::ByteVec{1}));
  held.reset();

  b.fx->shutdown_runtime();
  a.fx->shutdown_runtime();
}

}  // namespace
}  // namespace security_key_runtime_test
