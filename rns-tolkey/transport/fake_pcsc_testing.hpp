/*
 * Routes each command from a connection handle to the reader it was opened on, and from there to
 * the card object that makes up the answer. Removing, swapping or resetting a card marks the
 * handles open on that reader as stale, and a stale handle fails with the stored code until it is
 * reconnected. One mutex guards the service's state and is held while a card answers, so a card or
 * its intercept hook must not call back into the service. Commands, connection attempts and
 * disconnects are logged for tests to compare.
 */
#pragma once
// A PC/SC service in memory for the layer's tests: readers with scripted or simulated PIV
// cards, the commands sent, cards pulled, reinserted, swapped or reset by another connection.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/transport/apdu.hpp"
#include "rns-tolkey/transport/pcsc_api.hpp"

namespace rns::tolkey::testing {

// The text must be valid hex, as the result is dereferenced unchecked.
inline base::ByteVec hex(std::string_view text) { return *base::from_hex(text); }

inline crypto::Key32 filled(uint8_t value) {
  crypto::Key32 key;
  key.fill(value);
  return key;
}

// An answer is the complete reply, data followed by the status word. Reset does nothing unless
// overridden, so a ScriptedCard carries on with its queue after one.
class FakeCard {
 public:
  virtual ~FakeCard() = default;
  virtual base::ByteVec answer(base::ByteSpan command) = 0;
  // The card was reset (power cycle, or a connection that ended with the reset disposition).
  virtual void reset() {}
};

// Answers with the queued answers in order, then 6D 00.
class ScriptedCard final : public FakeCard {
 public:
  explicit ScriptedCard(std::vector<base::ByteVec> answers) : answers_(answers.begin(), answers.end()) {}
  base::ByteVec answer(base::ByteSpan) override {
    if (answers_.empty()) return {0x6D, 0x00};
    base::ByteVec next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }

 private:
  std::deque<base::ByteVec> answers_;
};

// A PIV application with an Ed25519 key in 9A and an X25519 key in 9D and a PIN.
class FakePivCard final : public FakeCard {
 public:
  // The PIN may have at most 8 bytes, since verify copies it into an 8-byte block.
  FakePivCard(const crypto::Key32& ed25519_seed, const crypto::Key32& x25519_private, std::string pin = "123456")
      : seed_(ed25519_seed), x25519_(x25519_private), pin_(std::move(pin)) {}

  crypto::Key32 ed25519_public() const { return crypto::ed25519_public_from_seed(seed_); }
  crypto::Key32 x25519_public() const { return crypto::x25519_public_from_private(x25519_); }

  // Answers a command before the card does when it gives a value.
  std::function<std::optional<base::ByteVec>(base::ByteSpan)> intercept;
  // Survives a reset or removal, only a correct PIN brings it back to 3. Setting it to 0 makes a
  // locked card.
  int pin_retries = 3;
  // Set by a correct PIN and cleared by a wrong one, a SELECT or a reset. It is not used up, so
  // one VERIFY covers several key operations.
  bool verified = false;
  // Without a value the card answers GET SERIAL with 6D 00, like an instruction it does not know.
  std::optional<uint32_t> serial = 12345678;

  void reset() override { verified = false; }

  base::ByteVec answer(base::ByteSpan c) override {
    // Runs before the length check and the switch, so a hook sees every command and can replace
    // any answer. Card state stays as it was unless the hook changes it.
    if (intercept) {
      if (auto scripted = intercept(c)) return *scripted;
    }
    if (c.size() < 4) return {0x67, 0x00};
    const uint8_t ins = c[1], p1 = c[2], p2 = c[3];
    // Five bytes or fewer are a bare header, perhaps with an Le, and carry no data.
    const base::ByteSpan data = c.size() > 5 ? data_of(c) : base::ByteSpan();
    switch (ins) {
      case 0xA4:
        verified = false;
        // 61 00 is data here, an empty template with tag 61. The status word is the 90 00 at the
        // end, so transmit_apdu does not take it for a chained answer.
        return {0x61, 0x00, 0x90, 0x00};
      case 0xF8:
        if (!serial) return {0x6D, 0x00};
        return {uint8_t(*serial >> 24), uint8_t(*serial >> 16), uint8_t(*serial >> 8), uint8_t(*serial), 0x90, 0x00};
      case 0xFD:
        return {0x05, 0x07, 0x01, 0x90, 0x00};
      case 0xF7:
        return metadata(p2);
      case 0x20:
        return verify(data);
      case 0x87:
        return authenticate(p1, p2, data);
      default:
        return {0x6D, 0x00};
    }
  }

 private:
  // Needs more than 5 bytes. A zero fifth byte marks the extended form: 00 87 E0 9A 00 01 2C has
  // its data at offset 7, while 00 20 00 80 08 has it at offset 5. Everything up to the end counts
  // as data and Lc is not compared with it.
  static base::ByteSpan data_of(base::ByteSpan c) {
    if (c[4] == 0 && c.size() >= 7) return c.subspan(7);
    return c.subspan(5);
  }

  base::ByteVec metadata(uint8_t slot) {
    crypto::Key32 key;
    if (slot == 0x9A) key = ed25519_public();
    else if (slot == 0x9D) key = x25519_public();
    else return {0x6A, 0x88};
    // 01 holds the algorithm, E0 for slot 9A and E1 for 9D, the same pairs authenticate accepts.
    // 04 holds 34 bytes (0x22): 86 20 and the 32-byte key.
    base::ByteVec out{0x01, 0x01, uint8_t(slot == 0x9A ? 0xE0 : 0xE1), 0x04, 0x22, 0x86, 0x20};
    base::append(out, key);
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }

  base::ByteVec verify(base::ByteSpan data) {
    // Checked before the PIN is compared, so even the right PIN is refused once no attempts are
    // left.
    if (pin_retries == 0) return {0x69, 0x83};
    // PINs travel as 8 bytes filled up with FF: "123456" is 31 32 33 34 35 36 FF FF. A PIN sent
    // without the filling counts as wrong.
    base::ByteVec padded(8, 0xFF);
    std::copy(pin_.begin(), pin_.end(), padded.begin());
    if (data.size() == 8 && std::equal(data.begin(), data.end(), padded.begin())) {
      verified = true;
      pin_retries = 3;
      return {0x90, 0x00};
    }
    verified = false;
    // Lowered before the answer is built, so the answer tells what is left: the first wrong PIN
    // gives 63 C2 and the third 63 C0.
    --pin_retries;
    return {0x63, uint8_t(0xC0 | pin_retries)};
  }

  base::ByteVec authenticate(uint8_t algorithm, uint8_t slot, base::ByteSpan data) {
    // The PIN comes first, so without it even a malformed request gets 69 82.
    if (!verified) return {0x69, 0x82};
    auto inner = tlv_find(data, 0x7C);
    if (!inner) return {0x6A, 0x80};
    base::ByteVec value;
    if (algorithm == 0xE0 && slot == 0x9A) {
      auto message = tlv_find(*inner, 0x81);
      if (!message) return {0x6A, 0x80};
      auto signature = crypto::ed25519_sign(seed_, *message);
      value.assign(signature.begin(), signature.end());
    } else if (algorithm == 0xE1 && slot == 0x9D) {
      auto peer = tlv_find(*inner, 0x85);
      // The size must be checked before the copy, as peer_key holds exactly 32 bytes.
      if (!peer || peer->size() != 32) return {0x6A, 0x80};
      crypto::Key32 peer_key;
      std::copy(peer->begin(), peer->end(), peer_key.begin());
      auto secret = crypto::x25519_shared_secret(x25519_, peer_key);
      if (!secret) return {0x6A, 0x80};
      value.assign(secret->begin(), secret->end());
    } else {
      return {0x6A, 0x86};
    }
    // Tag 82 inside 7C: a 64-byte signature gives 7C 42 82 40 and a 32-byte secret 7C 22 82 20,
    // each followed by its value.
    base::ByteVec out = tlv_encode(0x7C, tlv_encode(0x82, value));
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  }

  crypto::Key32 seed_;
  crypto::Key32 x25519_;
  std::string pin_;
};

// The service. Thread-safe: a worker thread talks to it while the test looks on.
class FakePcsc final : public PcscApi {
 public:
  struct Reader {
    std::string name;
    std::shared_ptr<FakeCard> card;  // nothing: the reader has no card and cannot connect
    bool present = true;
  };

  void add_reader(std::string name, std::shared_ptr<FakeCard> card) {
    std::lock_guard lock(mutex_);
    // Readers are only ever added, so the position in this list is a lasting index. Tests use it
    // to name a reader, and handles store it.
    readers_.push_back({std::move(name), std::move(card), true});
  }
  void set_service_down(bool down) {
    std::lock_guard lock(mutex_);
    // Affects new contexts only; contexts and cards already open go on working.
    service_down_ = down;
  }
  // The card leaves the reader: open connections see it removed.
  void pull(size_t reader) {
    std::lock_guard lock(mutex_);
    // The card object stays in the slot for reinsert, but loses its PIN state through the reset.
    // The reader must hold a card.
    readers_[reader].present = false;
    mark_stale(reader, kPcscRemovedCard);
    readers_[reader].card->reset();
  }
  void reinsert(size_t reader) {
    std::lock_guard lock(mutex_);
    // Old handles stay stale: they go on failing with the removal code until they are reconnected.
    readers_[reader].present = true;
  }
  // Another card put in the reader in place of the one there: open connections see a removal.
  void swap(size_t reader, std::shared_ptr<FakeCard> card) {
    std::lock_guard lock(mutex_);
    mark_stale(reader, kPcscRemovedCard);
    // The card going out is reset before it is replaced. Handles point to the reader and not to
    // the card, so a reconnect on an old handle reaches the new card.
    readers_[reader].card->reset();
    readers_[reader].card = std::move(card);
    readers_[reader].present = true;
  }
  // Another program's connection ended with the reset disposition.
  void reset_by_other(size_t reader) {
    std::lock_guard lock(mutex_);
    // The card never leaves, so the code differs from a removal, yet a PIN verified earlier is
    // lost all the same.
    mark_stale(reader, kPcscResetCard);
    readers_[reader].card->reset();
  }

  std::vector<base::ByteVec> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  std::vector<Disposition> disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  int open_contexts() const {
    std::lock_guard lock(mutex_);
    return open_contexts_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    connected_.clear();
    disconnects_.clear();
  }

  std::expected<PcscContext, PcscCode> establish_context() override {
    std::lock_guard lock(mutex_);
    if (service_down_) return std::unexpected(0x8010001D);  // SCARD_E_NO_SERVICE
    ++open_contexts_;
    return ++next_context_;
  }
  void release_context(PcscContext) override {
    {
      std::lock_guard lock(mutex_);
      --open_contexts_;
    }
    // Wakes wait_idle, which checks the count again under the mutex.
    idle_.notify_all();
  }
  // Waits for every context to be released (a detached worker ending); false after `limit`.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    // Returns at once when no context is open, so it must be called after the worker has
    // established its own.
    return idle_.wait_for(lock, limit, [this] { return open_contexts_ == 0; });
  }
  std::expected<base::ByteVec, PcscCode> list_readers(PcscContext) override {
    std::lock_guard lock(mutex_);
    // No readers is an error code here and not an empty list.
    if (readers_.empty()) return std::unexpected(kPcscNoReaders);
    base::ByteVec names;
    for (const auto& reader : readers_) {
      base::append(names, base::as_span(reader.name));
      names.push_back(0);
    }
    // Each name ends in a zero byte and one more ends the list: readers A and B give 41 00 42 00
    // 00.
    names.push_back(0);
    return names;
  }
  std::expected<PcscConnection, PcscCode> connect(PcscContext, const std::string& name) override {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so failed attempts show up in connected() too.
    connected_.push_back(name);
    for (size_t i = 0; i < readers_.size(); ++i) {
      if (readers_[i].name != name) continue;
      if (!readers_[i].card || !readers_[i].present) return std::unexpected(kPcscNoSmartcard);
      const PcscCard card = ++next_card_;
      handles_[card] = {i, 0};
      return PcscConnection{card, PcscProtocol::T1};
    }
    return std::unexpected(0x80100009);  // SCARD_E_UNKNOWN_READER
  }
  std::expected<PcscProtocol, PcscCode> reconnect(PcscCard card) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(card);
    if (it == handles_.end()) return std::unexpected(0x80100003);  // SCARD_E_INVALID_HANDLE
    if (!readers_[it->second.reader].present) return std::unexpected(kPcscNoSmartcard);
    // Clears this handle alone, others on the same reader stay stale. The card is not reset here.
    it->second.stale = 0;
    return PcscProtocol::T1;
  }
  std::expected<base::ByteVec, PcscCode> transmit(PcscCard card, PcscProtocol, base::ByteSpan command,
                                                  size_t capacity) override {
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so sent() also holds commands that never reached a card.
    sent_.emplace_back(command.begin(), command.end());
    auto it = handles_.find(card);
    if (it == handles_.end()) return std::unexpected(0x80100003);
    const Reader& reader = readers_[it->second.reader];
    if (!reader.present) return std::unexpected(kPcscRemovedCard);
    if (it->second.stale) return std::unexpected(it->second.stale);
    base::ByteVec answer = reader.card->answer(command);
    // The card has already acted on the command by now, so a PIN attempt, for example, is spent
    // even though the caller gets an error.
    if (answer.size() > capacity) return std::unexpected(0x80100008);  // SCARD_E_INSUFFICIENT_BUFFER
    return answer;
  }
  std::expected<void, PcscCode> card_status(PcscCard card) override {
    std::lock_guard lock(mutex_);
    ++status_checks_;
    auto it = handles_.find(card);
    if (it == handles_.end()) return std::unexpected(0x80100003);
    if (!readers_[it->second.reader].present) return std::unexpected(kPcscRemovedCard);
    if (it->second.stale) return std::unexpected(it->second.stale);
    return {};
  }
  int status_checks() const {
    std::lock_guard lock(mutex_);
    return status_checks_;
  }
  void disconnect(PcscCard card, Disposition disposition) override {
    std::lock_guard lock(mutex_);
    disconnects_.push_back(disposition);
    auto it = handles_.find(card);
    if (it == handles_.end()) return;
    // Copied out because erasing the entry invalidates the iterator. With the entry gone,
    // mark_stale touches only the other connections to the reader.
    const size_t reader = it->second.reader;
    handles_.erase(it);
    if (disposition == Disposition::Reset && readers_[reader].present) {
      mark_stale(reader, kPcscResetCard);
      readers_[reader].card->reset();
    }
  }

 private:
  struct Handle {
    size_t reader = 0;
    PcscCode stale = 0;  // the code every exchange gets until a reconnect
  };

  // The caller must hold the mutex.
  void mark_stale(size_t reader, PcscCode code) {
    for (auto& [card, handle] : handles_)
      if (handle.reader == reader) handle.stale = code;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::vector<Reader> readers_;
  std::map<PcscCard, Handle> handles_;
  std::vector<base::ByteVec> sent_;
  std::vector<std::string> connected_;
  std::vector<Disposition> disconnects_;
  bool service_down_ = false;
  int open_contexts_ = 0;
  int status_checks_ = 0;
  PcscContext next_context_ = 0;
  PcscCard next_card_ = 0;
};

}  // namespace rns::tolkey::testing
