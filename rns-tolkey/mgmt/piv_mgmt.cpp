/*
 * Builds and parses the smart-card commands that manage PIV keys, and runs the mutual
 * authentication with the management key that a PIV card demands before it will generate or import
 * one. The builders and parsers work on bytes alone; only the functions taking a PivSession talk
 * to the card, all through send_piv_command. Authentication reads the key's algorithm from
 * metadata, decrypts the card's witness, then checks the card's encryption of a fresh challenge.
 * Both directions share one ECB helper, and failures come back as HardwareKeyError values.
 */
#include "rns-tolkey/mgmt/piv_mgmt.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "rns-tolkey/transport/apdu.hpp"
#include "rns-tolkey/transport/exchange.hpp"

namespace rns::tolkey {
namespace {

constexpr uint8_t kInsGenerate = 0x47;
constexpr uint8_t kInsImportKey = 0xFE;
// Goes into both generated and imported keys, so the two kinds ask for the PIN in the same way.
constexpr uint8_t kPinPolicyOnce = 0x02;

std::string mgmt_hex(uint8_t value) {
  // Two hex digits and the terminating NUL: 0x0A gives "0A", and a uint8_t can't need more.
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

HardwareKeyError mgmt_unsupported_algorithm(uint8_t algorithm) {
  return HardwareKeyError::unsupported_device("unsupported management-key algorithm 0x" + mgmt_hex(algorithm));
}

// Lengths are in bytes. The block size also sets how long the authentication challenge is.
struct MgmtCipher {
  const EVP_CIPHER* cipher;
  size_t key_length;
  size_t block;
};

// Triple DES and AES-192 both take 24-byte keys, so key length can't identify the cipher; the
// block sizes, 8 and 16, differ.
std::expected<MgmtCipher, HardwareKeyError> mgmt_cipher_for(uint8_t algorithm) {
  switch (algorithm) {
    case kMgmtTripleDes:
      return MgmtCipher{EVP_des_ede3_ecb(), 24, 8};
    case kMgmtAes128:
      return MgmtCipher{EVP_aes_128_ecb(), 16, 16};
    case kMgmtAes192:
      return MgmtCipher{EVP_aes_192_ecb(), 24, 16};
    case kMgmtAes256:
      return MgmtCipher{EVP_aes_256_ecb(), 32, 16};
    default:
      return std::unexpected(mgmt_unsupported_algorithm(algorithm));
  }
}

// One-shot ECB without padding: output is as long as input. A wrong key length or a partial block
// is refused before OpenSSL sees the pointers, since it would read key_length bytes whatever the
// span holds.
std::expected<base::ByteVec, HardwareKeyError> mgmt_ecb(uint8_t algorithm, base::ByteSpan data, base::ByteSpan key,
                                                        bool encrypt) {
  auto cipher = mgmt_cipher_for(algorithm);
  if (!cipher) return std::unexpected(cipher.error());
  if (key.size() != cipher->key_length) {
    return std::unexpected(HardwareKeyError::invalid_hwid("management key length " + std::to_string(key.size()) +
                                                          " does not match algorithm 0x" + mgmt_hex(algorithm) +
                                                          " (expected " + std::to_string(cipher->key_length) + ")"));
  }
  // Empty input needs its own test because 0 % block is 0 and would pass as aligned.
  if (data.empty() || data.size() % cipher->block != 0) {
    return std::unexpected(
        HardwareKeyError::invalid_hwid("management-key ECB input not block-aligned: " + std::to_string(data.size()) +
                                       " bytes (block " + std::to_string(cipher->block) + ")"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto failed = [] { return HardwareKeyError::unsupported_device("management-key cipher failed"); };
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher->cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    return std::unexpected(failed());
  // With padding left on, encrypting a 16-byte challenge would give 32 bytes and never equal the
  // card's answer, and decrypting a witness would fail or lose bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The spare block is the room EVP_CipherUpdate may ask for beyond its input; the resize below
  // trims it.
  base::ByteVec out(data.size() + cipher->block);
  int written = 0;
  int last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1)
    return std::unexpected(failed());
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// A missing tag is reported as status 6A80 even though the card itself answered with success. The
// value is copied, so it outlives the response buffer.
std::expected<base::ByteVec, HardwareKeyError> mgmt_tag_value(base::ByteSpan data, uint8_t tag) {
  auto value = tlv_find(data, tag);
  if (!value) return std::unexpected(HardwareKeyError::apdu(0x6A, 0x80));
  return base::ByteVec(value->begin(), value->end());
}

}  // namespace

// Returns the answer with its status word still attached; callers pass it through
// check_status_word before reading any data.
std::expected<base::ByteVec, HardwareKeyError> send_piv_command(PivSession& session, base::ByteSpan command) {
  auto& token = session.token;
  return transmit_apdu(token.pcsc(), token.card(), token.protocol(), command);
}

std::expected<base::ByteVec, HardwareKeyError> read_piv_metadata(PivSession& session, uint8_t key_ref) {
  const base::ByteVec command = build_apdu(kInsGetMetadata, 0x00, key_ref);
  auto answer = send_piv_command(session, command);
  if (!answer) return std::unexpected(answer.error());
  return check_status_word(*answer);
}

// The algorithm travels inside the AC template here, whereas import_key_to_slot puts it in the
// command header. The template holds three one-byte entries, nine bytes in all: algorithm, PIN
// policy, touch policy.
base::ByteVec generate_key_in_slot(uint8_t slot, uint8_t algorithm) {
  const base::ByteVec control{0x80, 0x01, algorithm, 0xAA, 0x01, kPinPolicyOnce, 0xAB, 0x01, kTouchNever};
  return build_apdu(kInsGenerate, 0x00, slot, tlv_encode(0xAC, control));
}

std::expected<crypto::Key32, HardwareKeyError> parse_generated_public_key(base::ByteSpan data) {
  auto point = tlv_find(data, 0x86);
  if (!point) return std::unexpected(HardwareKeyError::apdu(0x6A, 0x80));
  // Only 32-byte keys fit Key32; a longer point, such as an uncompressed P-256 one of 65 bytes, is
  // refused rather than cut.
  if (point->size() != 32) {
    return std::unexpected(
        HardwareKeyError::invalid_hwid("expected 32-byte public key, got " + std::to_string(point->size()) + " bytes"));
  }
  crypto::Key32 key;
  std::copy(point->begin(), point->end(), key.begin());
  return key;
}

// The returned command contains the private key in the clear, so wiping it after sending falls to
// the caller.
base::ByteVec import_key_to_slot(uint8_t slot, uint8_t algorithm, uint8_t key_tag, const crypto::Key32& private_key,
                                 uint8_t touch_policy) {
  base::ByteVec data{key_tag, 0x20};
  // 2 bytes of tag and length, 32 of key and 6 of policies make exactly 40. Reserving before the
  // key is appended prevents a reallocation that would leave an unwiped copy on the heap.
  data.reserve(40);
  base::append(data, private_key);
  base::append(data, base::ByteVec{0xAA, 0x01, kPinPolicyOnce, 0xAB, 0x01, touch_policy});
  base::ByteVec command = build_apdu(kInsImportKey, algorithm, slot, data);
  base::secure_zero(data);
  return command;
}

// Nests both values in one 7C template: tag 80 returns the decrypted witness, tag 81 carries our
// challenge. With AES the inner part is 2 + 16 + 2 + 16 = 36 bytes.
base::ByteVec mgmt_general_authenticate(uint8_t algorithm, base::ByteSpan decrypted_witness, base::ByteSpan challenge) {
  base::ByteVec inner = tlv_encode(0x80, decrypted_witness);
  base::append(inner, tlv_encode(0x81, challenge));
  return build_apdu(kInsGeneralAuthenticate, algorithm, kManagementKeyRef, tlv_encode(0x7C, inner));
}

std::expected<base::ByteVec, HardwareKeyError> parse_witness(base::ByteSpan data) { return mgmt_tag_value(data, 0x80); }

std::expected<base::ByteVec, HardwareKeyError> parse_auth_response(base::ByteSpan data) {
  return mgmt_tag_value(data, 0x82);
}

std::expected<base::ByteVec, HardwareKeyError> mgmt_ecb_decrypt(uint8_t algorithm, base::ByteSpan data,
                                                                base::ByteSpan key) {
  return mgmt_ecb(algorithm, data, key, /*encrypt=*/false);
}

std::expected<base::ByteVec, HardwareKeyError> mgmt_ecb_encrypt(uint8_t algorithm, base::ByteSpan data,
                                                                base::ByteSpan key) {
  return mgmt_ecb(algorithm, data, key, /*encrypt=*/true);
}

// Must run in the same card session as the commands that depend on it. Success means both sides
// proved they hold the key.
std::expected<void, HardwareKeyError> authenticate_management_key(PivSession& session) {
  auto metadata = read_piv_metadata(session, kManagementKeyRef);
  if (!metadata) return std::unexpected(metadata.error());
  auto algorithm_tag = tlv_find(*metadata, 0x01);
  if (!algorithm_tag || algorithm_tag->empty()) return std::unexpected(HardwareKeyError::apdu(0x6A, 0x80));
  const uint8_t algorithm = (*algorithm_tag)[0];
  // Looked up before the exchange starts, so an unknown algorithm ends here without an
  // authentication attempt.
  auto cipher = mgmt_cipher_for(algorithm);
  if (!cipher) return std::unexpected(cipher.error());
  const size_t challenge_length = cipher->block;

  // A 7C template holding an empty tag 80, which asks the card to produce a witness.
  const base::ByteVec empty_witness{0x7C, 0x02, 0x80, 0x00};
  const base::ByteVec ask = build_apdu(kInsGeneralAuthenticate, algorithm, kManagementKeyRef, empty_witness);
  auto answer = send_piv_command(session, ask);
  if (!answer) return std::unexpected(answer.error());
  auto data = check_status_word(*answer);
  if (!data) return std::unexpected(data.error());
  auto witness = parse_witness(*data);
  if (!witness) return std::unexpected(witness.error());
  auto decrypted = mgmt_ecb_decrypt(algorithm, *witness);
  if (!decrypted) return std::unexpected(decrypted.error());

  // Fresh random bytes each time, so a recorded card answer can't be replayed; 8 bytes for Triple
  // DES, 16 for AES.
  const base::ByteVec challenge = crypto::random_bytes(challenge_length);
  const base::ByteVec respond = mgmt_general_authenticate(algorithm, *decrypted, challenge);
  auto reply = send_piv_command(session, respond);
  if (!reply) return std::unexpected(reply.error());
  auto reply_data = check_status_word(*reply);
  // A refusal at this step means the card rejected our witness, so its status word is replaced by
  // the authentication error. Transport errors above keep their own kind.
  if (!reply_data) return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::ManagementKeyAuthFailed));
  auto card_answer = parse_auth_response(*reply_data);
  if (!card_answer) return std::unexpected(card_answer.error());
  // The card must have encrypted our challenge with the same key. Without this comparison only the
  // host would be authenticated.
  auto expected = mgmt_ecb_encrypt(algorithm, challenge);
  if (!expected || *expected != *card_answer)
    return std::unexpected(HardwareKeyError::of(HardwareKeyError::Kind::ManagementKeyAuthFailed));
  return {};
}

}  // namespace rns::tolkey
