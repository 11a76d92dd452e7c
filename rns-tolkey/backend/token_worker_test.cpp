#include "rns-tolkey/backend/token_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "rns-tolkey/detect/token_detect.hpp"
#include "rns-tolkey/transport/fake_pcsc_testing.hpp"

namespace rns::tolkey {
namespace {

using testing::FakePcsc;
using testing::FakePivCard;

using testing::hex;

using testing::filled;

bool is_verify(const base::ByteVec& c) { return c.size() > 2 && c[1] == kInsVerify; }

size_t verifies(const FakePcsc& pcsc) {
  size_t n = 0;
  for (const auto& c : pcsc.sent()) n += is_verify(c);
  return n;
}

// One worker on its own thread over a fake service, driven by a manual clock.
class WorkerRig {
 public:
  WorkerRig() : card(std::make_shared<FakePivCard>(filled(1), filled(2))) {
    pcsc.add_reader("Yubico YubiKey 00 00", card);
  }
  ~WorkerRig() { stop(); }

  StartupResult start(std::string_view pin, std::optional<crypto::Key32> ed25519 = std::nullopt,
                      std::optional<crypto::Key32> x25519 = std::nullopt) {
    TokenWorkerParams params;
    params.pcsc = &pcsc;
    params.clock = clock;
    params.requests = requests;
    params.pin.assign(pin.begin(), pin.end());
    params.expected_ed25519 = ed25519.value_or(card->ed25519_public());
    params.expected_x25519 = x25519.value_or(card->x25519_public());
    params.presence_poll = presence_poll;
    auto started = params.started.get_future();
    thread_ = std::thread(run_token_worker, std::move(params));
    return started.get();
  }

  TokenReply ask(TokenRequest::Kind kind, base::ByteVec payload = {}) {
    TokenRequest request{kind, std::move(payload), {}};
    auto reply = request.reply.get_future();
    if (!requests->push(std::move(request))) return {};
    return reply.get();
  }

  void stop() {
    requests->close();
    if (thread_.joinable()) thread_.join();
  }

  FakePcsc pcsc;
  std::shared_ptr<FakePivCard> card;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<TokenRequestQueue> requests = std::make_shared<TokenRequestQueue>();
  // The idle worker's own look at the key; the tests that do not watch it keep it out of the way.
  base::MonoDuration presence_poll = std::chrono::hours(1);

 private:
  std::thread thread_;
};

bool signature_holds(const FakePivCard& card, base::ByteSpan message, const std::optional<base::ByteVec>& value) {
  if (!value || value->size() != 64) return false;
  crypto::Signature signature;
  std::copy(value->begin(), value->end(), signature.begin());
  return crypto::ed25519_verify(card.ed25519_public(), message, signature).has_value();
}

TEST(TokenWorkerTest, StartUpChecksKeysBeforeThePinAndMapsPinAnswers) {
  using K = HardwareKeyError::Kind;
  struct Case {
    std::string name;
    std::string pin;
    int retries;
    bool wrong_x25519;
    std::optional<HardwareKeyError> error;
    size_t verifies_sent;
  };
  const Case cases[] = {
      {"9D differs while 9A matches", "123456", 3, true, HardwareKeyError::of(K::KeyMismatch), 0},
      {"wrong PIN answered 63 C2", "654321", 3, false, HardwareKeyError::pin_incorrect(2), 1},
      {"wrong PIN answered 63 C0", "654321", 1, false, HardwareKeyError::of(K::PinLocked), 1},
      {"blocked PIN answered 69 83", "123456", 0, false, HardwareKeyError::of(K::PinLocked), 1},
      {"PIN longer than 8 bytes is refused unsent", "1234567890", 3, false, HardwareKeyError::of(K::PinTooLong), 0},
      {"PIN whose first 8 bytes are right is refused too", "123456\xff\xff" "9", 3, false,
       HardwareKeyError::of(K::PinTooLong), 0},
      {"right PIN", "123456", 3, false, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    WorkerRig rig;
    rig.card->pin_retries = c.retries;
    auto started = rig.start(c.pin, std::nullopt, c.wrong_x25519 ? std::optional(filled(3)) : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error(), *c.error) << c.name;
      // A failed start leaves nothing: the key is reset and the context released.
      rig.stop();
      EXPECT_EQ(rig.pcsc.open_contexts(), 0) << c.name;
    } else {
      EXPECT_TRUE(started) << c.name;
    }
    EXPECT_EQ(verifies(rig.pcsc), c.verifies_sent) << c.name;
  }
}

TEST(TokenWorkerTest, ShortPinIsPaddedWithFf) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start("123456"));
  std::vector<base::ByteVec> sent_verifies;
  for (const auto& c : rig.pcsc.sent())
    if (is_verify(c)) sent_verifies.push_back(c);
  ASSERT_EQ(sent_verifies.size(), 1u);
  EXPECT_EQ(base::to_hex(sent_verifies[0]), "0020008008313233343536ffff");
}

TEST(TokenWorkerTest, RequestsFollowThePinCacheWindowAndLock) {
  const base::ByteVec message = base::ByteVec{'h', 'i'};
  struct Case {
    std::string name;
    int forget_after_seconds;  // the key forgets its verification, then time passes; -1 keeps it
    bool lock_first;
    bool pull;
    bool signs;
    size_t verifies_after_start;
  };
  const Case cases[] = {
      {"verified key signs", -1, false, false, true, 0},
      {"69 82 at 299 s verifies again and signs", 299, false, false, true, 1},
      {"69 82 at 300 s gives none without VERIFY", 300, false, false, false, 0},
      {"after Lock nothing signs within the window", -1, true, false, false, 0},
      {"a pulled key gives none at once", -1, false, true, false, 0},
  };
  for (const auto& c : cases) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start("123456")) << c.name;
    rig.pcsc.clear_log();
    if (c.forget_after_seconds >= 0) {
      rig.card->verified = false;
      rig.clock->advance(std::chrono::seconds(c.forget_after_seconds));
    }
    if (c.lock_first) {
      EXPECT_TRUE(rig.ask(TokenRequest::Kind::Lock).locked) << c.name;
    }
    if (c.pull) rig.pcsc.pull(0);
    auto reply = rig.ask(TokenRequest::Kind::Sign, message);
    EXPECT_EQ(reply.value.has_value(), c.signs) << c.name;
    if (c.signs) {
      EXPECT_TRUE(signature_holds(*rig.card, message, reply.value)) << c.name;
    }
    EXPECT_EQ(verifies(rig.pcsc), c.verifies_after_start) << c.name;
  }
}

TEST(TokenWorkerTest, LockOnAPulledKeyAnswersFalseAndLogsIt) {
  base::log::ScopedLevel level("rns_tolkey::backend", base::log::Level::debug);
  base::log::Capture logs;
  WorkerRig rig;
  ASSERT_TRUE(rig.start("123456"));
  rig.pcsc.pull(0);
  EXPECT_FALSE(rig.ask(TokenRequest::Kind::Lock).locked);
  std::vector<std::string> lines;
  for (const auto& record : logs.records())
    if (record.message == "PIV applet re-selected (PIN cache dropped)") lines.push_back(record.text);
  EXPECT_EQ(lines, std::vector<std::string>{"PIV applet re-selected (PIN cache dropped) locked=false"});
  // Back in the reader, the locked identity still signs nothing: the cache went with the lock.
  rig.pcsc.reinsert(0);
  EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, {1}).value);
}

TEST(TokenWorkerTest, MalformedAnswersAndLongMessages) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start("123456"));
  // A 63-byte signature.
  rig.card->intercept = [](base::ByteSpan c) -> std::optional<base::ByteVec> {
    if (c[1] != kInsGeneralAuthenticate) return std::nullopt;
    base::ByteVec answer = tlv_encode(0x7C, tlv_encode(0x82, base::ByteVec(63, 5)));
    base::append(answer, hex("9000"));
    return answer;
  };
  EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, {1, 2}).value);
  rig.card->intercept = nullptr;

  rig.pcsc.clear_log();
  const base::ByteVec message(300, 0x4D);
  auto reply = rig.ask(TokenRequest::Kind::Sign, message);
  EXPECT_TRUE(signature_holds(*rig.card, message, reply.value));
  const auto sent = rig.pcsc.sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 7u + 310u);
  EXPECT_EQ(base::to_hex(base::ByteSpan(sent[0]).first(17)), "0087e09a0001367c8201328200818201" "2c");

  // Key agreement gives the card's X25519 secret.
  const crypto::Key32 peer_private = filled(4);
  const crypto::Key32 peer_public = crypto::x25519_public_from_private(peer_private);
  auto secret = rig.ask(TokenRequest::Kind::Ecdh, base::ByteVec(peer_public.begin(), peer_public.end()));
  ASSERT_TRUE(secret.value);
  EXPECT_EQ(base::to_hex(*secret.value), base::to_hex(*crypto::x25519_shared_secret(peer_private,
                                                                                     rig.card->x25519_public())));
}

TEST(TokenWorkerTest, TheFirstListedKeyIsTaken) {
  WorkerRig rig;
  FakePcsc pcsc;
  auto other = std::make_shared<FakePivCard>(filled(8), filled(9));
  pcsc.add_reader("Yubico YubiKey 00 00", other);
  pcsc.add_reader("Yubico YubiKey 01 00", rig.card);
  TokenWorkerParams params;
  params.pcsc = &pcsc;
  params.clock = rig.clock;
  params.requests = rig.requests;
  params.pin = {'1', '2', '3', '4', '5', '6'};
  params.expected_ed25519 = rig.card->ed25519_public();
  params.expected_x25519 = rig.card->x25519_public();
  auto started = params.started.get_future();
  run_token_worker(std::move(params));
  auto result = started.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "key mismatch: hardware public key does not match .hwid file");
}

// Another program's connection resets the key, the key is pulled and put back, or a
// detection runs: within the cache window the worker takes the key back and goes on.
TEST(TokenWorkerTest, KeyLostAndFoundAgainIsTakenBackWithinTheWindow) {
  struct Case {
    std::string name;
    int event;  // 0 reset by another program, 1 pulled and reinserted, 2 a detection
    int seconds;
    bool signs;
  };
  const Case cases[] = {
      {"reset by another program", 0, 10, true},
      {"pulled and put back", 1, 10, true},
      {"a detection in between", 2, 10, true},
      {"reset by another program after the window", 0, 300, false},
  };
  for (const auto& c : cases) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start("123456")) << c.name;
    rig.clock->advance(std::chrono::seconds(c.seconds));
    if (c.event == 0) rig.pcsc.reset_by_other(0);
    if (c.event == 1) {
      rig.pcsc.pull(0);
      EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, {1}).value) << c.name;
      rig.pcsc.reinsert(0);
    }
    if (c.event == 2) {
      ASSERT_TRUE(detect_tokens(rig.pcsc)) << c.name;
    }
    const base::ByteVec message{9, 9};
    auto reply = rig.ask(TokenRequest::Kind::Sign, message);
    EXPECT_EQ(reply.value.has_value(), c.signs) << c.name;
    if (c.signs) {
      EXPECT_TRUE(signature_holds(*rig.card, message, reply.value)) << c.name;
    }
  }
}

// A card put in the key's place, with the same PIN, is sent neither the cached PIN nor a
// request, however many come; the key put back needs its PIN again.
TEST(TokenWorkerTest, AnotherCardInTheKeysPlaceGetsNoPinAndTheKeyBackNeedsIt) {
  struct Case {
    std::string name;
    bool same_signing_key;  // only slot 9D differs
  };
  const Case cases[] = {{"both keys differ", false}, {"only the key-agreement key differs", true}};
  for (const auto& c : cases) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start("123456")) << c.name;
    const base::ByteVec message{5, 5};
    ASSERT_TRUE(rig.ask(TokenRequest::Kind::Sign, message).value) << c.name;
    auto other = std::make_shared<FakePivCard>(c.same_signing_key ? filled(1) : filled(8), filled(9));
    std::vector<uint8_t> heard;  // what reached the other card; the worker's thread only
    other->intercept = [&heard](base::ByteSpan command) -> std::optional<base::ByteVec> {
      if (command.size() > 1) heard.push_back(command[1]);
      return std::nullopt;
    };
    rig.pcsc.swap(0, other);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, message).value) << c.name;
      EXPECT_FALSE(rig.ask(TokenRequest::Kind::Ecdh, base::ByteVec(32, 5)).value) << c.name;
    }
    EXPECT_TRUE(rig.requests->key_removed()) << c.name;
    EXPECT_FALSE(heard.empty()) << c.name;
    for (const uint8_t ins : heard) {
      EXPECT_NE(ins, kInsVerify) << c.name;
      EXPECT_NE(ins, kInsGeneralAuthenticate) << c.name;
    }

    // The key is back within the window: it is reached, but no PIN is left to verify it.
    rig.pcsc.swap(0, rig.card);
    rig.pcsc.clear_log();
    EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, message).value) << c.name;
    EXPECT_FALSE(rig.requests->key_removed()) << c.name;
    EXPECT_EQ(verifies(rig.pcsc), 0u) << c.name;
  }
}

TEST(TokenWorkerTest, APulledKeyIsReportedOnceAndUntilItIsBack) {
  WorkerRig rig;
  std::atomic<int> told{0};
  std::atomic<int> back{0};
  rig.requests->watch_key_presence([&](bool present) { ++(present ? back : told); });
  ASSERT_TRUE(rig.start("123456"));
  const base::ByteVec message{7};
  EXPECT_TRUE(rig.ask(TokenRequest::Kind::Sign, message).value);
  EXPECT_FALSE(rig.requests->key_removed());
  rig.pcsc.pull(0);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, message).value);
  EXPECT_TRUE(rig.requests->key_removed());
  EXPECT_EQ(told.load(), 1) << "told once, not for every failed request";
  rig.pcsc.reinsert(0);
  EXPECT_TRUE(signature_holds(*rig.card, message, rig.ask(TokenRequest::Kind::Sign, message).value));
  EXPECT_FALSE(rig.requests->key_removed());
  EXPECT_EQ(back.load(), 1) << "told once that it answers again";
  rig.pcsc.pull(0);
  EXPECT_FALSE(rig.ask(TokenRequest::Kind::Ecdh, base::ByteVec(32, 5)).value);
  EXPECT_EQ(told.load(), 2) << "pulled again";
}

// Presence changes as the watcher reports them, in order, for a test thread to wait on.
class PresenceLog {
 public:
  void operator()(bool present) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(present);
    }
    changed_.notify_all();
  }
  // Waits for the `count`th report (generous: a loaded machine's thread may be late).
  std::vector<bool> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> seen_;
};

// Nobody asks for the key: the idle worker notices it pulled and put back by the service's
// state alone, sends the card nothing while it is in, and a reset by another program is left
// for the next request.
TEST(TokenWorkerTest, AnIdleWorkerNoticesThePulledKeyWithoutTouchingTheCard) {
  WorkerRig rig;
  rig.presence_poll = std::chrono::milliseconds(2);
  auto log = std::make_shared<PresenceLog>();
  rig.requests->watch_key_presence([log](bool present) { (*log)(present); });
  ASSERT_TRUE(rig.start("123456"));
  rig.pcsc.clear_log();
  const int checks = rig.pcsc.status_checks();
  rig.pcsc.reset_by_other(0);
  // A few looks at the service go by before the key is pulled.
  while (rig.pcsc.status_checks() < checks + 3) std::this_thread::yield();
  EXPECT_TRUE(rig.pcsc.sent().empty()) << "the card is not spoken to while it is in";
  EXPECT_FALSE(rig.requests->key_removed());

  rig.pcsc.pull(0);
  EXPECT_EQ(log->wait_for(1), std::vector<bool>{false});
  EXPECT_TRUE(rig.requests->key_removed());
  rig.pcsc.reinsert(0);
  EXPECT_EQ(log->wait_for(2), (std::vector<bool>{false, true}));
  EXPECT_FALSE(rig.requests->key_removed());
  // Back within the PIN window: verified again, it signs at the next request.
  const base::ByteVec message{4, 2};
  EXPECT_TRUE(signature_holds(*rig.card, message, rig.ask(TokenRequest::Kind::Sign, message).value));
}

// Another card in the key's place, one with other keys or one without PIV: once found foreign it
// is sent nothing, by the idle worker's looks or by requests, until the service sees the card
// change; a reset of it by another program is no change. The key put back is taken up again.
TEST(TokenWorkerTest, AForeignCardIsLeftAloneUntilTheServiceSeesTheCardChange) {
  struct Case {
    std::string name;
    std::shared_ptr<testing::FakeCard> card;
  };
  const Case cases[] = {
      {"other keys", std::make_shared<FakePivCard>(filled(8), filled(9))},
      {"no PIV", std::make_shared<testing::ScriptedCard>(std::vector<base::ByteVec>{})},
  };
  for (const auto& c : cases) {
    WorkerRig rig;
    rig.presence_poll = std::chrono::milliseconds(2);
    auto log = std::make_shared<PresenceLog>();
    rig.requests->watch_key_presence([log](bool present) { (*log)(present); });
    ASSERT_TRUE(rig.start("123456")) << c.name;
    rig.pcsc.swap(0, c.card);
    ASSERT_EQ(log->wait_for(1), std::vector<bool>{false}) << c.name;
    rig.pcsc.clear_log();
    // The idle worker's looks at the service; a worker that speaks to the card instead gives up
    // the wait (generous: a loaded machine's thread may be late).
    const auto polls_go_by = [&rig](int count) {
      const int checks = rig.pcsc.status_checks();
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (rig.pcsc.status_checks() < checks + count && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    };
    polls_go_by(5);
    EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, base::ByteVec{1}).value) << c.name;
    rig.pcsc.reset_by_other(0);
    polls_go_by(5);
    EXPECT_TRUE(rig.pcsc.sent().empty()) << c.name << ": " << rig.pcsc.sent().size() << " commands";
    EXPECT_TRUE(rig.pcsc.connected().empty()) << c.name;

    rig.pcsc.swap(0, rig.card);
    EXPECT_EQ(log->wait_for(2), (std::vector<bool>{false, true})) << c.name;
    EXPECT_FALSE(rig.pcsc.sent().empty()) << c.name;
  }
}

TEST(TokenWorkerTest, ACachedPinTheKeyNoLongerTakesIsTriedOnce) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start("123456"));
  // The PIN was changed by another session, which ended with a reset of the key.
  rig.card->intercept = [card = rig.card.get()](base::ByteSpan c) -> std::optional<base::ByteVec> {
    if (c.size() <= 5 || c[1] != kInsVerify) return std::nullopt;
    card->verified = false;
    --card->pin_retries;
    return base::ByteVec{0x63, uint8_t(0xC0 | card->pin_retries)};
  };
  rig.pcsc.reset_by_other(0);
  rig.pcsc.clear_log();
  for (int request = 0; request < 3; ++request) {
    EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, {1, 2}).value) << request;
    EXPECT_FALSE(rig.ask(TokenRequest::Kind::Ecdh, base::ByteVec(32, 7)).value) << request;
  }
  EXPECT_EQ(verifies(rig.pcsc), 1u);
  EXPECT_EQ(rig.card->pin_retries, 2);
}

TEST(TokenWorkerTest, APinChangedElsewhereIsHandedToTheWorkerBeforeTheKeyIsReset) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start("123456"));
  const base::ByteVec new_pin = {'6', '5', '4', '3', '2', '1'};
  EXPECT_TRUE(rig.ask(TokenRequest::Kind::Repin, new_pin).locked);
  // The key takes only the new PIN now.
  rig.card->intercept = [card = rig.card.get()](base::ByteSpan c) -> std::optional<base::ByteVec> {
    if (c.size() <= 5 || c[1] != kInsVerify) return std::nullopt;
    const base::ByteVec padded = {'6', '5', '4', '3', '2', '1', 0xFF, 0xFF};
    card->verified = std::equal(padded.begin(), padded.end(), c.begin() + 5, c.end());
    if (card->verified) return base::ByteVec{0x90, 0x00};
    --card->pin_retries;
    return base::ByteVec{0x63, uint8_t(0xC0 | card->pin_retries)};
  };
  rig.pcsc.reset_by_other(0);
  rig.pcsc.clear_log();
  const base::ByteVec message{4, 2};
  EXPECT_TRUE(signature_holds(*rig.card, message, rig.ask(TokenRequest::Kind::Sign, message).value));
  EXPECT_EQ(verifies(rig.pcsc), 1u);
  EXPECT_EQ(rig.card->pin_retries, 3);

  // A locked worker holds no PIN and takes none.
  EXPECT_TRUE(rig.ask(TokenRequest::Kind::Lock).locked);
  EXPECT_FALSE(rig.ask(TokenRequest::Kind::Repin, new_pin).locked);
  EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, message).value);
}

TEST(TokenWorkerTest, ThePinIsWipedWhenItsWindowCloses) {
  // Repin answers whether the worker still holds a PIN.
  const base::ByteVec pin = {'1', '2', '3', '4', '5', '6'};
  struct Case {
    std::string name;
    int seconds;
    bool sign_first;  // a sign request comes first and finds the window as it is
    bool held;
  };
  const Case cases[] = {
      {"299 s after the VERIFY", 299, false, true},
      {"301 s after the VERIFY", 301, false, false},
      {"a sign request at 301 s", 301, true, false},
      {"exactly 300 s", 300, false, false},
  };
  for (const auto& c : cases) {
    WorkerRig rig;
    ASSERT_TRUE(rig.start("123456")) << c.name;
    rig.clock->advance(std::chrono::seconds(c.seconds));
    if (c.sign_first) {
      rig.card->verified = false;
      EXPECT_FALSE(rig.ask(TokenRequest::Kind::Sign, base::ByteVec{1}).value) << c.name;
    }
    EXPECT_EQ(rig.ask(TokenRequest::Kind::Repin, pin).locked, c.held) << c.name;
  }
}

TEST(TokenWorkerTest, EndingTheQueueResetsTheKey) {
  WorkerRig rig;
  ASSERT_TRUE(rig.start("123456"));
  rig.pcsc.clear_log();
  rig.stop();
  EXPECT_EQ(rig.pcsc.disconnects(), std::vector{Disposition::Reset});
  EXPECT_FALSE(rig.card->verified);
  EXPECT_EQ(rig.pcsc.open_contexts(), 0);
}

}  // namespace
}  // namespace rns::tolkey
