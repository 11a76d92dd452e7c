/*
 * Turns raw 32-byte keys into libcrypto key objects for X25519 and Ed25519 and derives public
 * keys, shared secrets, signatures and verdicts from them. The free functions taking private bytes
 * import the key on each call, while the key classes keep an imported one. Outcomes that depend on
 * a peer's key or a signature come back as an empty optional or a KeyError; other libcrypto
 * failures go to detail::fatal, which does not return. Whether bytes encode a curve point is
 * worked out here with bignum arithmetic on field constants shared by the process.
 */
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "rns-crypto/crypto.hpp"
#include "rns-crypto/openssl_util.hpp"

namespace rns::crypto {
namespace {

// Any 32 bytes are an acceptable secret for both key types, so a null result means a library
// failure and is fatal.
detail::PkeyPtr private_key(int type, const Key32& bytes) {
  detail::PkeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size()));
  if (!key) detail::fatal("import raw private key");
  return key;
}

Key32 raw_public_key(EVP_PKEY* key) {
  Key32 out;
  size_t len = out.size();
  // `len` goes in as the buffer's capacity and comes back as the count written, so it is compared
  // again after the call.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    detail::fatal("export raw public key");
  }
  return out;
}

// Field constants for deciding whether 32 bytes encode an Ed25519 curve point.
struct Ed25519Field {
  BIGNUM* p;                  // 2^255 - 19
  BIGNUM* d;                  // -121665 / 121666 mod p
  BIGNUM* legendre_exponent;  // (p - 1) / 2

  // Builds d as a fraction: p - 121665 stands for -121665, and dividing by 121666 is multiplying
  // by its inverse mod p. The && chain stops at the first failure, so no step runs on a bignum
  // that was not allocated. p - 1 is even, so the right shift halves it exactly.
  Ed25519Field() {
    detail::BnCtxPtr ctx(BN_CTX_new());
    p = BN_new();
    d = BN_new();
    legendre_exponent = BN_new();
    BIGNUM* numerator = BN_new();
    BIGNUM* denominator = BN_new();
    bool ok = ctx && p && d && legendre_exponent && numerator && denominator && BN_set_bit(p, 255) &&
              BN_sub_word(p, 19) && BN_copy(numerator, p) && BN_sub_word(numerator, 121665) &&
              BN_set_word(denominator, 121666) && BN_mod_inverse(denominator, denominator, p, ctx.get()) &&
              BN_mod_mul(d, numerator, denominator, p, ctx.get()) && BN_copy(legendre_exponent, p) &&
              BN_sub_word(legendre_exponent, 1) && BN_rshift1(legendre_exponent, legendre_exponent);
    BN_free(numerator);
    BN_free(denominator);
    if (!ok) detail::fatal("Ed25519 field constants");
  }
};

// Built on first use, which C++ guards against concurrent first calls; afterwards the constants
// are only read.
const Ed25519Field& ed25519_field() {
  static const Ed25519Field* field = new Ed25519Field();  // kept for the process
  return *field;
}

// p = 2^255 - 19, little-endian.
constexpr Key32 kEd25519Prime = {0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};

// Whether the 255-bit little-endian y (sign bit already cleared) is below p.
bool y_is_canonical(const Key32& y) {
  // Reverse iterators start at the most significant byte, which little-endian order puts last, so
  // byte order becomes numeric order. Equality gives false: y = p is refused, y = p - 1 passes.
  return std::lexicographical_compare(y.rbegin(), y.rend(), kEd25519Prime.rbegin(), kEd25519Prime.rend());
}

// y = 1 and y = p - 1 are the two points with x = 0. Zero has no negative, so a set sign
// bit on them is a second encoding of the same point.
bool x_is_zero(const Key32& y) {
  Key32 one{};
  one[0] = 1;
  Key32 minus_one = kEd25519Prime;
  // No borrow can arise: 0xED - 1 = 0xEC leaves the other bytes alone.
  minus_one[0] -= 1;
  return y == one || y == minus_one;
}

}  // namespace

namespace detail {

// Copies share one libcrypto object, each holding a reference that its destructor drops. A
// moved-from source holds null, hence the check.
SharedPkey::SharedPkey(const SharedPkey& other) noexcept : key_(other.key_) {
  if (key_) EVP_PKEY_up_ref(key_);
}

SharedPkey::SharedPkey(SharedPkey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

SharedPkey& SharedPkey::operator=(const SharedPkey& other) noexcept {
  // The temporary takes the new reference first; the move assignment then swaps, and the
  // temporary's end drops the old key.
  if (this != &other) *this = SharedPkey(other);
  return *this;
}

// The previous key passes to `other` and lives until that object lets go of it; a self-move
// changes nothing.
SharedPkey& SharedPkey::operator=(SharedPkey&& other) noexcept {
  std::swap(key_, other.key_);
  return *this;
}

SharedPkey::~SharedPkey() { EVP_PKEY_free(key_); }

}  // namespace detail

// release() ends the PkeyPtr's ownership, so the import's reference passes to key_ instead of
// being dropped with the temporary.
X25519PrivateKey::X25519PrivateKey(const Key32& private_key_bytes)
    : key_(private_key(EVP_PKEY_X25519, private_key_bytes).release()) {}

Key32 X25519PrivateKey::public_key() const { return raw_public_key(key_.get()); }

std::optional<Key32> X25519PrivateKey::shared_secret(const Key32& peer_public) const {
  detail::PkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) detail::fatal("import X25519 public key");
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx) detail::fatal("allocate X25519 context");
  Key32 secret;
  size_t len = secret.size();
  // libcrypto refuses to derive the all-zero secret of a low-order peer key.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    // A refused peer key is ordinary input, so its error is taken off the thread's queue, where a
    // later lookup would find it.
    ERR_clear_error();
    base::secure_zero(secret);
    return std::nullopt;
  }
  return secret;
}

Key32 x25519_public_from_private(const Key32& private_key_bytes) {
  return X25519PrivateKey(private_key_bytes).public_key();
}

std::optional<Key32> x25519_shared_secret(const Key32& private_key_bytes, const Key32& peer_public) {
  return X25519PrivateKey(private_key_bytes).shared_secret(peer_public);
}

Key32 ed25519_public_from_seed(const Key32& seed) {
  auto key = private_key(EVP_PKEY_ED25519, seed);
  return raw_public_key(key.get());
}

namespace {
Signature sign_with(EVP_PKEY* key, ByteSpan message) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::fatal("allocate Ed25519 context");
  // An empty span may carry a null pointer; the call then gets this byte's address with length 0.
  static const uint8_t kEmpty = 0;
  Signature sig;
  size_t len = sig.size();
  // The digest arguments are null because Ed25519 does its own hashing, and the whole message goes
  // in through the one-shot EVP_DigestSign.
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &kEmpty : message.data(), message.size()) != 1 ||
      len != sig.size()) {
    detail::fatal("Ed25519 sign");
  }
  return sig;
}
}  // namespace

Signature ed25519_sign(const Key32& seed, ByteSpan message) {
  auto key = private_key(EVP_PKEY_ED25519, seed);
  return sign_with(key.get(), message);
}

Ed25519PrivateKey::Ed25519PrivateKey(const Key32& seed) : key_(private_key(EVP_PKEY_ED25519, seed).release()) {}

Key32 Ed25519PrivateKey::public_key() const { return raw_public_key(key_.get()); }

Signature Ed25519PrivateKey::sign(ByteSpan message) const { return sign_with(key_.get(), message); }

// Splits bit 255, the sign of x, from the 255 bits of y. The bytes 01 00 .. 00 80 give y = 1 with
// the sign set and are refused; with a last byte of 00 they pass. Whether y lies on the curve is
// not decided here.
bool ed25519_public_key_canonical(const Key32& public_key) {
  Key32 y_bytes = public_key;
  y_bytes[31] &= 0x7F;
  const bool sign = (public_key[31] & 0x80) != 0;
  return y_is_canonical(y_bytes) && !(sign && x_is_zero(y_bytes));
}

bool ed25519_public_key_valid(const Key32& public_key) {
  // Decompression succeeds iff x^2 = (y^2 - 1) / (d*y^2 + 1) has a root, i.e. iff
  // (y^2 - 1) * (d*y^2 + 1) is a square mod p (zero included). The sign bit (bit 255)
  // only picks the root. A point has one encoding: y >= p and the sign bit on x = 0 are
  // refused here, as libcrypto verifies signatures against such keys all the same.
  if (!ed25519_public_key_canonical(public_key)) return false;
  const Ed25519Field& field = ed25519_field();
  Key32 y_bytes = public_key;
  y_bytes[31] &= 0x7F;

  detail::BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) detail::fatal("allocate bignum context");
  BN_CTX_start(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* uv = BN_CTX_get(ctx.get());
  BIGNUM* symbol = BN_CTX_get(ctx.get());
  // Once BN_CTX_get fails, later calls fail too, so testing the last bignum covers all six. For y
  // = 0, u becomes -1, which BN_nnmod turns into p - 1; v is 1 and uv is p - 1. Its symbol is 1,
  // as p leaves 1 when divided by 4, so y = 0 is a point.
  bool ok = symbol != nullptr &&
            BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr &&
            BN_nnmod(y, y, field.p, ctx.get()) && BN_mod_sqr(y2, y, field.p, ctx.get()) && BN_copy(u, y2) &&
            BN_sub_word(u, 1) && BN_nnmod(u, u, field.p, ctx.get()) &&
            BN_mod_mul(v, field.d, y2, field.p, ctx.get()) && BN_add_word(v, 1) &&
            BN_nnmod(v, v, field.p, ctx.get()) && BN_mod_mul(uv, u, v, field.p, ctx.get()) &&
            BN_mod_exp(symbol, uv, field.legendre_exponent, field.p, ctx.get());
  if (!ok) detail::fatal("Ed25519 point check");
  // Euler's criterion: 1 for a non-zero square, 0 for zero, p - 1 otherwise.
  bool square = BN_is_zero(uv) || BN_is_one(symbol);
  // Hands the bignums back to the context, so `square` has to be computed before.
  BN_CTX_end(ctx.get());
  return square;
}

// Tells a key that libcrypto will not import from a signature that does not check out. The point
// check of ed25519_public_key_valid is a separate call, left to the caller.
std::expected<void, KeyError> ed25519_verify(const Key32& public_key, ByteSpan message,
                                             const Signature& sig) {
  detail::PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    ERR_clear_error();
    return std::unexpected(KeyError{KeyError::Kind::InvalidPublicKey});
  }
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::fatal("allocate Ed25519 context");
  static const uint8_t kEmpty = 0;
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.empty() ? &kEmpty : message.data(),
                       message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(KeyError{KeyError::Kind::VerificationFailed});
  }
  return {};
}

}  // namespace rns::crypto
