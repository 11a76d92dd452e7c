#include "rns-tolkey/backend/token_worker.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "rns-tolkey/detect/token_detect.hpp"
#include "rns-tolkey/transport/apdu.hpp"
#include "rns-tolkey/transport/exchange.hpp"

namespace rns::tolkey {
namespace {

constexpr std::string_view kBackendLogTarget = "rns_tolkey::backend";
constexpr size_t kPinBytes = 8;

// Wipes a buffer when it goes out of scope.
struct WipeOnExit {
  base::ByteVec& bytes;
  ~WipeOnExit() { base::secure_zero(bytes); }
};

bool is_lost_card(PcscCode code) { return code == kPcscResetCard || code == kPcscRemovedCard; }

// Whether the card on the connection holds the session's identity (any card, for a session
// that serves none).
bool holds_identity_keys(PivSession& session) {
  if (!session.identity_keys) return true;
  auto& token = session.token;
  auto ed25519 = read_slot_metadata(token.pcsc(), token.card(), token.protocol(), kSlotSigning);
  if (!ed25519 || *ed25519 != session.identity_keys->ed25519) return false;
  auto x25519 = read_slot_metadata(token.pcsc(), token.card(), token.protocol(), kSlotKeyAgreement);
  return x25519 && *x25519 == session.identity_keys->x25519;
}

// Takes the key back after PC/SC reported it reset (another program's connection) or back
// after removal: reconnect leaving the card, select PIV, check that the card in the reader
// holds the identity, and verify again while the cache window is open. False when the key
// is not reachable, or another card is in its place: that card is sent no PIN, and the
// cached one is dropped, so the identity's key needs its PIN again once it is back.
bool recover_session(PivSession& session, bool reverify) {
  auto& token = session.token;
  auto protocol = token.pcsc().reconnect(token.card());
  if (!protocol) return false;
  token.set_protocol(*protocol);
  const base::ByteVec select = select_piv_command();
  auto selected = transmit_apdu(token.pcsc(), token.card(), token.protocol(), select);
  if (!selected) return false;
  // A card that answers without PIV is as foreign as one with other keys.
  if (!ends_ok(*selected) || !holds_identity_keys(session)) {
    if (!session.foreign_card)
      BASE_LOG(warn, kBackendLogTarget, "the card in the reader does not hold the identity's keys (PIN cache dropped)");
    session.foreign_card = true;
    drop_pin_cache(session);
    return false;
  }
  session.foreign_card = false;
  if (reverify && pin_cache_usable(session)) {
    base::ByteVec pin = *session.cached_pin;
    WipeOnExit wipe{pin};
    (void)verify_pin(session, pin);
  }
  return true;
}

// Whether the service saw the card leave the reader (or another put in) since the connection was
// last taken back; asks the service only, never the card. A reset by another program is not a
// change of card.
bool card_changed(PivSession& session) {
  auto& token = session.token;
  auto status = token.pcsc().card_status(token.card());
  return !status && (status.error() == kPcscRemovedCard || status.error() == kPcscNoSmartcard);
}

void note_key_removed(PivSession& session, bool removed) {
  if (session.note_key_removed) session.note_key_removed(removed);
}

// One command with chaining; a key lost to a reset or a removal is taken back once.
std::expected<base::ByteVec, HardwareKeyError> exchange(PivSession& session, base::ByteSpan command,
                                                        bool reverify) {
  auto& token = session.token;
  // A card found foreign is left alone until the service sees a card change: another program
  // may be using it, and each look would reconnect and select PIV under it.
  if (session.foreign_card && (!card_changed(session) || !recover_session(session, reverify))) {
    note_key_removed(session, true);
    return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::Disconnected));
  }
  PcscCode failure = 0;
  auto answer = transmit_apdu(token.pcsc(), token.card(), token.protocol(), command, &failure);
  if (answer) note_key_removed(session, false);
  if (failure == kPcscNoSmartcard) note_key_removed(session, true);
  if (answer || !is_lost_card(failure)) return answer;
  if (!recover_session(session, reverify)) {
    note_key_removed(session, true);
    return answer;
  }
  auto again = transmit_apdu(token.pcsc(), token.card(), token.protocol(), command);
  note_key_removed(session, !again.has_value());
  return again;
}

// Between requests: a key pulled out is noticed without waiting for its next use, and one put
// back is taken up again. Only the service is asked while the key or a foreign card is in; a
// reset by another program is left to the next request, so that nothing reaches the card
// mid-way through someone else's session.
void watch_presence(PivSession& session, TokenRequestQueue& requests) {
  if ((session.foreign_card || !requests.key_removed()) && !card_changed(session)) return;
  note_key_removed(session, !recover_session(session, /*reverify=*/true));
}

std::optional<base::ByteVec> authenticate(PivSession& session, const base::ByteVec& command, size_t expected_bytes) {
  auto data = transmit_with_pin_retry(session, command);
  if (!data) return std::nullopt;
  auto value = tlv_find(*data, 0x82);
  if (!value || value->size() != expected_bytes) return std::nullopt;
  return base::ByteVec(value->begin(), value->end());
}

bool lock_session(PivSession& session) {
  const base::ByteVec select = select_piv_command();
  auto answer = exchange(session, select, /*reverify=*/false);
  const bool locked = answer && ends_ok(*answer);
  // The runtime locks to end the key's use: a cache kept after a failed SELECT would verify
  // the key again once it is reachable.
  drop_pin_cache(session);
  BASE_LOG(debug, kBackendLogTarget, "PIV applet re-selected (PIN cache dropped)", {"locked", locked});
  return locked;
}

TokenReply serve(PivSession& session, TokenRequest& request) {
  TokenReply reply;
  switch (request.kind) {
    case TokenRequest::Kind::Sign:
      reply.value = authenticate(session, piv_sign(request.payload), 64);
      break;
    case TokenRequest::Kind::Ecdh: {
      if (request.payload.size() != 32) break;
      crypto::Key32 peer;
      std::copy(request.payload.begin(), request.payload.end(), peer.begin());
      reply.value = authenticate(session, piv_ecdh(peer), 32);
      break;
    }
    case TokenRequest::Kind::Lock:
      reply.locked = lock_session(session);
      break;
    case TokenRequest::Kind::Repin:
      // Only a PIN in use is replaced: a locked session stays locked.
      reply.locked = session.cached_pin.has_value() && request.payload.size() <= kPinBytes;
      if (reply.locked) {
        const auto cached_at = session.cached_at;  // the cache window keeps its start
        cache_pin(session, request.payload);
        session.cached_at = cached_at;
      }
      base::secure_zero(request.payload);
      break;
  }
  return reply;
}

StartupResult start_session(PivSession& session, const TokenWorkerParams& params) {
  auto& token = session.token;
  auto ed25519 = read_slot_metadata(token.pcsc(), token.card(), token.protocol(), kSlotSigning);
  auto x25519 = read_slot_metadata(token.pcsc(), token.card(), token.protocol(), kSlotKeyAgreement);
  if (!ed25519) return std::unexpected(ed25519.error());
  if (!x25519) return std::unexpected(x25519.error());
  if (*ed25519 != params.expected_ed25519 || *x25519 != params.expected_x25519)
    return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::KeyMismatch));
  return verify_pin(session, params.pin);
}

}  // namespace

bool TokenRequestQueue::push(TokenRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(request));
  }
  ready_.notify_one();
  return true;
}

std::optional<TokenRequest> TokenRequestQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  TokenRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

std::optional<TokenRequest> TokenRequestQueue::pop_for(base::MonoDuration wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  TokenRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

bool TokenRequestQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

void TokenRequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

base::ByteVec piv_sign(base::ByteSpan message) {
  base::ByteVec inner{0x82, 0x00};
  base::append(inner, tlv_encode(0x81, message));
  return build_apdu(kInsGeneralAuthenticate, 0xE0, kSlotSigning, tlv_encode(0x7C, inner));
}

base::ByteVec piv_ecdh(const crypto::Key32& peer_public) {
  base::ByteVec inner{0x82, 0x00};
  base::append(inner, tlv_encode(0x85, peer_public));
  return build_apdu(kInsGeneralAuthenticate, 0xE1, kSlotKeyAgreement, tlv_encode(0x7C, inner));
}

std::expected<crypto::Key32, HardwareKeyError> read_slot_metadata(PcscApi& pcsc, PcscCard card, PcscProtocol protocol,
                                                                  uint8_t slot) {
  const base::ByteVec command = build_apdu(kInsGetMetadata, 0x00, slot);
  auto answer = transmit_apdu(pcsc, card, protocol, command);
  if (!answer) return std::unexpected(answer.error());
  auto data = check_status_word(*answer);
  if (!data) return std::unexpected(data.error());
  return parse_metadata_public_key(*data);
}

std::expected<void, HardwareKeyError> verify_pin(PivSession& session, base::ByteSpan pin) {
  // Cutting a longer PIN would let any PIN with the same first 8 bytes unlock the key.
  if (pin.size() > kPinBytes) return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::PinTooLong));
  base::ByteVec padded(kPinBytes, 0xFF);
  std::copy(pin.begin(), pin.end(), padded.begin());
  base::ByteVec command = build_apdu(kInsVerify, 0x00, 0x80, padded);
  base::secure_zero(padded);
  WipeOnExit wipe{command};
  auto& token = session.token;
  auto answer = transmit_apdu(token.pcsc(), token.card(), token.protocol(), command);
  if (!answer) return std::unexpected(answer.error());
  auto checked = check_status_word(*answer);
  if (!checked) {
    // The key refused the PIN (changed since it was cached, or now blocked): trying it again
    // on the next request would spend the key's remaining tries one by one.
    const auto kind = checked.error().kind;
    if (kind == HardwareKeyError::Kind::PinIncorrect || kind == HardwareKeyError::Kind::PinLocked)
      drop_pin_cache(session);
    return std::unexpected(checked.error());
  }
  cache_pin(session, pin);
  return {};
}

std::expected<base::ByteVec, HardwareKeyError> transmit_with_pin_retry(PivSession& session, base::ByteSpan command) {
  auto answer = exchange(session, command, /*reverify=*/true);
  if (!answer) return std::unexpected(answer.error());
  const bool not_verified =
      answer->size() >= 2 && (*answer)[answer->size() - 2] == 0x69 && (*answer)[answer->size() - 1] == 0x82;
  if (!not_verified) return check_status_word(*answer);
  if (!pin_cache_usable(session)) return std::unexpected(HardwareKeyError::apdu(0x69, 0x82));
  base::ByteVec pin = *session.cached_pin;
  WipeOnExit wipe{pin};
  if (auto verified = verify_pin(session, pin); !verified) return std::unexpected(verified.error());
  auto again = exchange(session, command, /*reverify=*/false);
  if (!again) return std::unexpected(again.error());
  return check_status_word(*again);
}

void run_token_worker(TokenWorkerParams params) {
  WipeOnExit wipe_pin{params.pin};
  auto token = open_token_session(*params.pcsc);
  if (!token) {
    params.requests->close();
    params.started.set_value(std::unexpected(token.error()));
    return;
  }
  PivSession session(std::move(*token), params.clock);
  session.identity_keys = PivIdentityKeys{params.expected_ed25519, params.expected_x25519};
  if (auto started = start_session(session, params); !started) {
    close_piv_session(session);
    params.requests->close();
    params.started.set_value(std::unexpected(started.error()));
    return;
  }
  base::secure_zero(params.pin);
  session.note_key_removed = [requests = params.requests.get()](bool removed) { requests->set_key_removed(removed); };
  params.started.set_value({});
  // The PIN is wiped when its window closes, whether or not a request comes then.
  for (;;) {
    const auto left = expire_pin_cache(session);
    const auto poll = params.presence_poll;
    auto request = params.requests->pop_for(left ? std::min<base::MonoDuration>(*left, poll) : poll);
    if (!request) {
      if (params.requests->closed()) break;
      watch_presence(session, *params.requests);
      continue;
    }
    expire_pin_cache(session);
    TokenReply reply = serve(session, *request);
    request->reply.set_value(std::move(reply));
  }
  close_piv_session(session);
}

}  // namespace rns::tolkey
