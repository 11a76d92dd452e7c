/*
 * Computes SHA-256 for the whole module and cuts the shorter hashes from its front. Each public
 * function ends in sha256_of, which runs init, update and final on a state owned by the calling
 * thread. The provider's function table and the fetched algorithm are looked up once and then
 * shared read-only by all threads. A libcrypto failure stops the process, so callers get a plain
 * digest and no error to check.
 */
#include <openssl/core_dispatch.h>
#include <openssl/provider.h>

#include <cstring>

#include "rns-crypto/crypto.hpp"
#include "rns-crypto/openssl_util.hpp"

namespace rns::crypto {
namespace {

// libcrypto 3.0 frees and re-creates the provider's digest state on every EVP_DigestInit,
// one allocation per hash. Packet hashing must not allocate, so the hashes call the
// provider's own SHA-256 functions (the ones EVP dispatches to) on one state per thread.
struct Sha256Functions {
  // Handed to newctx, which needs it to create a state.
  void* provider_context = nullptr;
  OSSL_FUNC_digest_newctx_fn* newctx = nullptr;
  OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;
};

// Looks for an exact, case-sensitive entry in a colon-separated list. With "A:BC" and wanted "BC",
// the first pass compares "A", drops two characters, and the second compares "BC" and succeeds.
bool names_include(std::string_view names, std::string_view wanted) {
  while (!names.empty()) {
    size_t colon = names.find(':');
    // Without a colon left, substr(0, npos) takes the whole rest, so the last name is compared
    // too.
    if (names.substr(0, colon) == wanted) return true;
    if (colon == std::string_view::npos) break;
    names.remove_prefix(colon + 1);
  }
  return false;
}

Sha256Functions find_sha256_functions() {
  const OSSL_PROVIDER* provider = EVP_MD_get0_provider(detail::sha256_md());
  std::string_view name = EVP_MD_get0_name(detail::sha256_md());
  int no_cache = 0;
  const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_DIGEST, &no_cache);
  Sha256Functions fns;
  for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (!names_include(a->algorithm_names, name)) continue;
    // The dispatch table ends at function id 0, as the algorithm table ends at a null name.
    for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_DIGEST_NEWCTX:
          fns.newctx = OSSL_FUNC_digest_newctx(f);
          break;
        case OSSL_FUNC_DIGEST_FREECTX:
          fns.freectx = OSSL_FUNC_digest_freectx(f);
          break;
        case OSSL_FUNC_DIGEST_INIT:
          fns.init = OSSL_FUNC_digest_init(f);
          break;
        case OSSL_FUNC_DIGEST_UPDATE:
          fns.update = OSSL_FUNC_digest_update(f);
          break;
        case OSSL_FUNC_DIGEST_FINAL:
          fns.final = OSSL_FUNC_digest_final(f);
          break;
      }
    }
    break;
  }
  // The query is released only after the loop has copied the function pointers out of the tables.
  if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_DIGEST, algorithms);
  fns.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
  // Checking once here lets digest call the pointers without testing them.
  if (!fns.newctx || !fns.freectx || !fns.init || !fns.update || !fns.final) {
    detail::fatal("find SHA256 implementation");
  }
  return fns;
}

const Sha256Functions& sha256_functions() {
  // A local static is initialised once even when several threads arrive together.
  static const Sha256Functions fns = find_sha256_functions();
  return fns;
}

// The calling thread's SHA-256 state, created on first use and re-initialised per hash.
class ThreadSha256 {
 public:
  ThreadSha256() : state_(sha256_functions().newctx(sha256_functions().provider_context)) {
    if (state_ == nullptr) detail::fatal("allocate SHA256 state");
  }
  ~ThreadSha256() { sha256_functions().freectx(state_); }
  ThreadSha256(const ThreadSha256&) = delete;
  ThreadSha256& operator=(const ThreadSha256&) = delete;

  Hash32 digest(std::initializer_list<ByteSpan> parts) {
    const Sha256Functions& fns = sha256_functions();
    if (fns.init(state_, nullptr) != 1) detail::fatal("SHA256 init");
    for (ByteSpan part : parts) {
      // An empty part may have a null data pointer and adds nothing to the hash, so it is skipped.
      if (!part.empty() && fns.update(state_, part.data(), part.size()) != 1) detail::fatal("SHA256 update");
    }
    Hash32 out;
    size_t len = 0;
    if (fns.final(state_, out.data(), &len, out.size()) != 1 || len != out.size()) {
      detail::fatal("SHA256 final");
    }
    return out;
  }

 private:
  void* state_;
};

Hash32 sha256_of(std::initializer_list<ByteSpan> parts) {
  // One state per thread means no lock is needed; it is freed when the thread ends.
  thread_local ThreadSha256 sha256;
  return sha256.digest(parts);
}

}  // namespace

namespace detail {

const EVP_MD* sha256_md() {
  // Fetched once and kept for the life of the process, which spares each hash the lookup.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) fatal("fetch SHA256");
    return fetched;
  }();
  return md;
}

}  // namespace detail

Hash32 full_hash(ByteSpan data) { return sha256_of({data}); }

Hash32 full_hash_parts(std::initializer_list<ByteSpan> parts) { return sha256_of(parts); }

Hash16 truncated_hash(ByteSpan data) {
  Hash32 full = full_hash(data);
  Hash16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

NameHash name_hash(std::string_view name) {
  Hash32 full = full_hash(base::as_span(name));
  NameHash out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

}  // namespace rns::crypto
