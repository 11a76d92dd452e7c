/*
 * Hashes bytes with SipHash-1-3 through libcrypto's MAC interface and returns the tag as an
 * integer. The algorithm is fetched and keyed once, on first use; each hash then works on a
 * duplicate, so the keyed template stays unchanged.
 */
#include "rns-crypto/siphash.hpp"

#include "rns-crypto/openssl_util.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace rns::crypto {

namespace {

struct SiphashMacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using SiphashMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, SiphashMacCtxFree>;

// A context keyed once; each hash starts from a copy of it.
const EVP_MAC_CTX* siphash13_template() {
  static const SiphashMacCtxPtr prepared = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac == nullptr) detail::fatal("SipHash unavailable");
    SiphashMacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    // The context keeps its own reference to the algorithm, so the fetched one can be dropped
    // here.
    EVP_MAC_free(mac);
    if (!ctx) detail::fatal("SipHash context");
    std::array<uint8_t, 16> key{};
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    size_t size = 8;
    // The entries point at the locals above, which must live until EVP_MAC_init has read them.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) detail::fatal("SipHash init");
    return ctx;
  }();
  return prepared.get();
}

}  // namespace

uint64_t siphash13_zero_key(base::ByteSpan data) {
  SiphashMacCtxPtr ctx(EVP_MAC_CTX_dup(siphash13_template()));
  if (!ctx) detail::fatal("SipHash context copy");
  std::array<uint8_t, 8> out{};
  size_t written = 0;
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size())
    detail::fatal("SipHash");
  uint64_t value = 0;
  // Goes from byte 7 down to byte 0, so out[0] ends up lowest: 01 02 00 .. 00 gives 0x0201.
  for (size_t i = out.size(); i-- > 0;) value = (value << 8) | out[i];
  return value;
}

}  // namespace rns::crypto
