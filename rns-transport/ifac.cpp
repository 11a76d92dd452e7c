#include "rns-transport/ifac.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "rns-crypto/crypto.hpp"

namespace rns::transport {
namespace {

using base::ByteSpan;
using base::ByteVec;

constexpr uint8_t kIfacFlag = 0x80;

// Ed25519 signature of `message` with the seed K[32..64]; the seed copy is wiped.
crypto::Signature sign_with_key(const IfacKey& key, ByteSpan message) {
  crypto::Key32 seed;
  std::copy(key.begin() + 32, key.end(), seed.begin());
  crypto::Signature sig = crypto::ed25519_sign(seed, message);
  base::secure_zero(seed);
  return sig;
}

// The code is the tail of the signature.
ByteSpan code_of(const crypto::Signature& sig, size_t ifac_size) {
  return ByteSpan(sig).subspan(sig.size() - ifac_size);
}

std::optional<ByteVec> mask_for(size_t length, ByteSpan code, const IfacKey& key) {
  auto mask = crypto::hkdf(length, code, ByteSpan(key), std::nullopt);
  if (!mask) return std::nullopt;
  return std::move(*mask);
}

}  // namespace

std::string IfacError::message() const {
  switch (kind) {
    case Kind::InvalidSize:
      return "ifac_size must be 1..=64";
    case Kind::PacketTooShort:
      return "packet must have at least 2 bytes (header)";
    case Kind::MaskFailed:
      return "HKDF mask generation failed";
  }
  return "unknown access code error";
}

bool valid_ifac_size(size_t ifac_size) { return ifac_size >= kMinIfacSize && ifac_size <= kMaxIfacSize; }

std::expected<ByteVec, IfacError> apply_ifac(const IfacKey& key, size_t ifac_size, ByteSpan plain) {
  if (!valid_ifac_size(ifac_size)) return std::unexpected(IfacError{IfacError::Kind::InvalidSize});
  if (plain.size() < 2) return std::unexpected(IfacError{IfacError::Kind::PacketTooShort});

  // The receiver clears the flag bit before recomputing the code, so a packet that
  // arrived with the bit set (from an interface without access code) must be signed
  // without it, or it could never verify at the next hop.
  crypto::Signature sig;
  if (plain[0] & kIfacFlag) {
    ByteVec cleared(plain.begin(), plain.end());
    cleared[0] &= static_cast<uint8_t>(~kIfacFlag);
    sig = sign_with_key(key, cleared);
  } else {
    sig = sign_with_key(key, plain);
  }
  ByteSpan code = code_of(sig, ifac_size);

  // The frame is built in place over the mask: one buffer per packet.
  auto mask = mask_for(plain.size() + ifac_size, code, key);
  if (!mask) return std::unexpected(IfacError{IfacError::Kind::MaskFailed});
  ByteVec frame = std::move(*mask);
  frame[0] = static_cast<uint8_t>(((plain[0] | kIfacFlag) ^ frame[0]) | kIfacFlag);
  frame[1] ^= plain[1];
  std::copy(code.begin(), code.end(), frame.begin() + 2);
  for (size_t i = 2; i < plain.size(); ++i) frame[i + ifac_size] ^= plain[i];
  return frame;
}

std::optional<ByteVec> verify_ifac(const IfacKey& key, size_t ifac_size, ByteSpan frame) {
  if (!valid_ifac_size(ifac_size) || frame.size() <= ifac_size + 2 || !(frame[0] & kIfacFlag)) {
    return std::nullopt;
  }
  ByteSpan code = frame.subspan(2, ifac_size);
  auto mask = mask_for(frame.size(), code, key);
  if (!mask) return std::nullopt;

  // Unmask into the mask buffer itself, moving the payload down over the code's slot;
  // writes land only on bytes already read.
  ByteVec plain = std::move(*mask);
  plain[0] = static_cast<uint8_t>((frame[0] ^ plain[0]) & ~kIfacFlag);
  plain[1] ^= frame[1];
  for (size_t i = ifac_size + 2; i < frame.size(); ++i) plain[i - ifac_size] = frame[i] ^ plain[i];
  size_t plain_size = frame.size() - ifac_size;
  base::secure_zero(plain.data() + plain_size, ifac_size);
  plain.resize(plain_size);

  crypto::Signature sig = sign_with_key(key, plain);
  bool matches = CRYPTO_memcmp(code_of(sig, ifac_size).data(), code.data(), ifac_size) == 0;
  if (!matches) {
    base::secure_zero(plain);
    return std::nullopt;
  }
  return plain;
}

std::optional<IfacKey> derive_ifac_key(std::optional<std::string_view> network_name,
                                       std::optional<std::string_view> passphrase) {
  if (!network_name && !passphrase) return std::nullopt;
  auto salt = crypto::ifac_salt();
  if (!salt) return std::nullopt;

  std::array<uint8_t, 64> origin;
  size_t origin_size = 0;
  for (const auto& part : {network_name, passphrase}) {
    if (!part) continue;
    base::Hash32 digest = crypto::full_hash(base::as_span(*part));
    std::copy(digest.begin(), digest.end(), origin.begin() + origin_size);
    origin_size += digest.size();
    base::secure_zero(digest);
  }
  base::Hash32 ikm = crypto::full_hash(ByteSpan(origin.data(), origin_size));
  base::secure_zero(origin);

  auto derived = crypto::hkdf(64, ikm, ByteSpan(*salt), std::nullopt);
  base::secure_zero(ikm);
  if (!derived || derived->size() != 64) return std::nullopt;
  IfacKey key;
  std::copy(derived->begin(), derived->end(), key.begin());
  base::secure_zero(*derived);
  return key;
}

}  // namespace rns::transport
