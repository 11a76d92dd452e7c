/*
 * Seals a plaintext into a token made of a 16-byte IV, AES-CBC ciphertext and a 32-byte
 * HMAC-SHA256 over both, and opens such tokens again. Encryption pads, encrypts and then signs;
 * decryption checks the MAC before it decrypts anything. The bare CBC functions run on the same
 * core but add neither padding nor MAC. Bad keys and bad tokens are returned as errors, while a
 * failed context allocation or random draw stops the process.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "rns-crypto/crypto.hpp"
#include "rns-crypto/openssl_util.hpp"

namespace rns::crypto {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kIvLength = 16;
constexpr size_t kMacLength = 32;
// Padding adds at least one byte, so even an empty plaintext fills a block: 16 + 16 + 32 = 64
// bytes.
constexpr size_t kMinTokenLength = kIvLength + kBlock + kMacLength;

CryptoError invalid_key_length(size_t length) {
  return CryptoError{CryptoError::Kind::InvalidKeyLength, length};
}
CryptoError authentication_failed() { return CryptoError{CryptoError::Kind::AuthenticationFailed}; }

const EVP_CIPHER* cbc_cipher_for(size_t key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// AES-CBC without padding over whole blocks, writing `in.size()` bytes to `out`.
bool cbc_crypt(bool encrypt, ByteSpan key, ByteSpan iv, ByteSpan in, uint8_t* out) {
  const EVP_CIPHER* cipher = cbc_cipher_for(key.size());
  if (cipher == nullptr || iv.size() != kIvLength || in.size() % kBlock != 0) return false;
  // Comes after the size checks, so a wrong key or IV length is refused even when there is no
  // data.
  if (in.empty()) return true;
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::fatal("allocate cipher context");
  int written = 0;
  int final_written = 0;
  // Padding is turned off before any data goes in; otherwise encryption would add a block that
  // `out` has no room for. `in` and `out` may be the same buffer, as in token_encrypt.
  bool ok = EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out + written, &final_written) == 1 &&
            static_cast<size_t>(written + final_written) == in.size();
  if (!ok) ERR_clear_error();
  return ok;
}

std::optional<ByteVec> cbc(bool encrypt, ByteSpan key, ByteSpan iv, ByteSpan data) {
  ByteVec out(data.size());
  if (!cbc_crypt(encrypt, key, iv, data, out.data())) return std::nullopt;
  return out;
}

// The signing half and the encryption half of a token key.
struct TokenKeys {
  ByteSpan signing;
  ByteSpan encryption;
};

std::optional<TokenKeys> split_token_key(ByteSpan key) {
  if (key.size() != 32 && key.size() != 64) return std::nullopt;
  size_t half = key.size() / 2;
  // A 32-byte key gives two 16-byte halves and so AES-128; a 64-byte key gives AES-256.
  return TokenKeys{key.first(half), key.subspan(half)};
}

}  // namespace

std::optional<ByteVec> aes_cbc_encrypt(ByteSpan key, ByteSpan iv, ByteSpan data) {
  return cbc(true, key, iv, data);
}

std::optional<ByteVec> aes_cbc_decrypt(ByteSpan key, ByteSpan iv, ByteSpan data) {
  return cbc(false, key, iv, data);
}

std::expected<ByteVec, CryptoError> token_encrypt(ByteSpan plaintext, ByteSpan key) {
  auto keys = split_token_key(key);
  if (!keys) return std::unexpected(invalid_key_length(key.size()));

  // Ranges from 1 to 16, never 0: 5 bytes get 11 more, and 16 bytes get a whole extra block.
  size_t padding = kBlock - plaintext.size() % kBlock;
  size_t ciphertext_length = plaintext.size() + padding;
  ByteVec token(kIvLength + ciphertext_length + kMacLength);
  std::span<uint8_t> iv(token.data(), kIvLength);
  random_fill(iv);

  // PKCS#7, padded in place in the output buffer and encrypted over itself.
  uint8_t* body = token.data() + kIvLength;
  // memcpy must not be given a null pointer even for length 0, and an empty span may hold one.
  if (!plaintext.empty()) std::memcpy(body, plaintext.data(), plaintext.size());
  std::memset(body + plaintext.size(), static_cast<int>(padding), padding);
  if (!cbc_crypt(true, keys->encryption, iv, ByteSpan(body, ciphertext_length), body)) {
    base::secure_zero(token);
    return std::unexpected(CryptoError{CryptoError::Kind::EncryptionFailed});
  }
  // Signs the finished ciphertext together with the IV, so a change to either shows up in the MAC.
  Hash32 mac = hmac_sha256(keys->signing, ByteSpan(token.data(), kIvLength + ciphertext_length));
  std::memcpy(token.data() + kIvLength + ciphertext_length, mac.data(), kMacLength);
  return token;
}

std::expected<ByteVec, CryptoError> token_decrypt(ByteSpan token, ByteSpan key) {
  auto keys = split_token_key(key);
  if (!keys) return std::unexpected(invalid_key_length(key.size()));
  // Keeps the subtraction below from wrapping, and leaves at least one ciphertext block, so
  // plaintext.back() has a byte to read.
  if (token.size() < kMinTokenLength) return std::unexpected(authentication_failed());

  ByteSpan signed_part = token.first(token.size() - kMacLength);
  Hash32 expected_mac = hmac_sha256(keys->signing, signed_part);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  if (CRYPTO_memcmp(expected_mac.data(), token.data() + signed_part.size(), kMacLength) != 0) {
    return std::unexpected(authentication_failed());
  }
  // Checked after the MAC so that a forged token of any length fails the same way.
  if (token.size() % kBlock != 0) return std::unexpected(authentication_failed());

  ByteSpan iv = token.first(kIvLength);
  ByteSpan ciphertext = signed_part.subspan(kIvLength);
  ByteVec plaintext(ciphertext.size());
  if (!cbc_crypt(false, keys->encryption, iv, ciphertext, plaintext.data())) {
    return std::unexpected(authentication_failed());
  }

  // The last byte gives the padding length, and that many bytes must repeat it: an ending of 03 03
  // 03 drops three bytes, while 00 or 11 (17) is out of range.
  size_t padding = plaintext.back();
  bool padding_ok = padding >= 1 && padding <= kBlock && padding <= plaintext.size();
  for (size_t i = 0; padding_ok && i < padding; ++i) {
    padding_ok = plaintext[plaintext.size() - 1 - i] == padding;
  }
  if (!padding_ok) {
    base::secure_zero(plaintext);
    // The same error as for a wrong MAC, so the caller cannot tell which step refused the token.
    return std::unexpected(authentication_failed());
  }
  plaintext.resize(plaintext.size() - padding);
  return plaintext;
}

}  // namespace rns::crypto
