#include "lxmf-core/stamp.hpp"

// The per-candidate hash copies a SHA-256 state that already holds the workblock. The EVP
// interface duplicates a provider context (an allocation) on every copy, which costs more
// than the hash itself, so this uses the plain SHA256_CTX, whose copy is a struct copy.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <msgpack.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf {
namespace {

constexpr size_t kWorkblockRoundBytes = 256;
constexpr uint64_t kBatch = 1000;
constexpr const char* kLogTarget = "lxmf_core::stamper";

ByteVec msgpack_uint(uint32_t i) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_uint32(i);  // msgpack-cxx writes the shortest form
  return ByteVec(buffer.data(), buffer.data() + buffer.size());
}

// Shared by the workers of one search.
struct SearchShared {
  const StampHasher& hasher;
  uint8_t cost;
  uint64_t max_attempts;  // 0: unlimited
  const std::atomic<bool>* cancel;
  std::atomic<uint64_t> claimed{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::optional<FoundStamp> found;  // guarded by mu
};

bool should_stop(const SearchShared& s) {
  return s.done.load(std::memory_order_relaxed) ||
         (s.cancel != nullptr && s.cancel->load(std::memory_order_relaxed));
}

// Claims the next batch; 0 when the budget is spent.
uint64_t claim_batch(SearchShared& s) {
  uint64_t start = s.claimed.fetch_add(kBatch, std::memory_order_relaxed);
  if (s.max_attempts == 0) return kBatch;
  if (start >= s.max_attempts) return 0;
  return std::min(kBatch, s.max_attempts - start);
}

void search_worker(SearchShared& s) {
  std::vector<uint8_t> candidates(kBatch * sizeof(Stamp));
  while (!should_stop(s)) {
    uint64_t count = claim_batch(s);
    if (count == 0) return;
    rns::crypto::random_fill(std::span(candidates.data(), count * sizeof(Stamp)));
    for (uint64_t i = 0; i < count; ++i) {
      ByteSpan candidate(candidates.data() + i * sizeof(Stamp), sizeof(Stamp));
      unsigned value = s.hasher.value(candidate);
      if (value < s.cost) continue;
      std::lock_guard lock(s.mu);
      if (!s.found) {
        s.found.emplace();
        std::memcpy(s.found->stamp.data(), candidate.data(), sizeof(Stamp));
        s.found->value = value;
      }
      s.done.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

ByteVec stamp_workblock(ByteSpan material, uint32_t rounds) {
  ByteVec workblock;
  workblock.reserve(size_t{rounds} * kWorkblockRoundBytes);
  for (uint32_t i = 0; i < rounds; ++i) {
    ByteVec index = msgpack_uint(i);
    base::Hash32 salt = rns::crypto::full_hash_parts({material, index});
    auto block = rns::crypto::hkdf(kWorkblockRoundBytes, material, ByteSpan(salt), std::nullopt);
    // 256 bytes with a 32-byte salt is within HKDF's limit; this cannot fail.
    base::append(workblock, *block);
  }
  return workblock;
}

unsigned leading_zero_bits(const base::Hash32& digest) {
  unsigned bits = 0;
  for (uint8_t byte : digest) {
    if (byte != 0) return bits + static_cast<unsigned>(std::countl_zero(byte));
    bits += 8;
  }
  return bits;
}

unsigned stamp_value(ByteSpan workblock, ByteSpan stamp) {
  return leading_zero_bits(rns::crypto::full_hash_parts({workblock, stamp}));
}

bool stamp_valid(ByteSpan workblock, ByteSpan stamp, uint8_t cost) {
  return cost == 0 || stamp_value(workblock, stamp) >= cost;
}

struct StampHasher::State {
  SHA256_CTX prefix;
};

StampHasher::StampHasher(ByteSpan workblock) : state_(std::make_unique<State>()) {
  SHA256_Init(&state_->prefix);
  SHA256_Update(&state_->prefix, workblock.data(), workblock.size());
}

StampHasher::~StampHasher() = default;

unsigned StampHasher::value(ByteSpan stamp) const {
  SHA256_CTX ctx = state_->prefix;
  SHA256_Update(&ctx, stamp.data(), stamp.size());
  base::Hash32 digest;
  SHA256_Final(digest.data(), &ctx);
  return leading_zero_bits(digest);
}

unsigned default_search_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::optional<FoundStamp> search_stamp(const StampHasher& hasher, uint8_t cost, uint64_t max_attempts,
                                       unsigned threads, const std::atomic<bool>* cancel) {
  SearchShared shared{hasher, cost, max_attempts, cancel};
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < std::max(1u, threads); ++i) {
    helpers.emplace_back([&shared] { search_worker(shared); });
  }
  search_worker(shared);
  helpers.clear();  // joins
  return shared.found;
}

std::optional<FoundStamp> generate_stamp(ByteSpan material, uint8_t cost, uint32_t rounds, unsigned threads) {
  if (cost == 0) return FoundStamp{};
  auto start = std::chrono::steady_clock::now();
  if (cost > kMaxSearchableCost) return std::nullopt;
  StampHasher hasher(stamp_workblock(material, rounds));
  auto found = search_stamp(hasher, cost, uint64_t{64} << cost, threads);
  uint64_t elapsed = elapsed_ms(start);
  if (!found) {
    BASE_LOG(warn, kLogTarget, "stamp search exhausted iteration cap", {"cost", cost}, {"elapsed_ms", elapsed});
    return std::nullopt;
  }
  if (elapsed > 250) {
    BASE_LOG(info, kLogTarget, "stamp generated", {"cost", cost}, {"value", found->value},
             {"elapsed_ms", elapsed});
  }
  return found;
}

BackgroundStampSearch::BackgroundStampSearch(ByteSpan material, uint32_t rounds, uint8_t cost,
                                             unsigned threads) {
  coordinator_ = std::thread([this, m = ByteVec(material.begin(), material.end()), rounds, cost, threads] {
    run(m, rounds, cost, threads);
    finished_.store(true, std::memory_order_release);
  });
}

BackgroundStampSearch::~BackgroundStampSearch() {
  cancel();
  if (coordinator_.joinable()) coordinator_.join();
}

void BackgroundStampSearch::cancel() { cancelled_.store(true, std::memory_order_relaxed); }

std::optional<FoundStamp> BackgroundStampSearch::wait() {
  if (coordinator_.joinable()) coordinator_.join();
  return result_;
}

std::optional<std::optional<FoundStamp>> BackgroundStampSearch::try_result() {
  if (!finished_.load(std::memory_order_acquire)) return std::nullopt;
  return wait();
}

void BackgroundStampSearch::run(ByteVec material, uint32_t rounds, uint8_t cost, unsigned threads) {
  if (cost == 0) {
    result_ = FoundStamp{};
    return;
  }
  // Without an attempt limit such a cost would never finish.
  if (cost > kMaxSearchableCost) return;
  StampHasher hasher(stamp_workblock(material, rounds));
  if (cancelled_.load(std::memory_order_relaxed)) return;
  searching_.store(true, std::memory_order_release);
  result_ = search_stamp(hasher, cost, 0, threads, &cancelled_);
}

std::array<uint8_t, 16> ticket_stamp(ByteSpan ticket, ByteSpan message_id) {
  base::Hash32 digest = rns::crypto::full_hash_parts({ticket, message_id});
  std::array<uint8_t, 16> stamp;
  std::memcpy(stamp.data(), digest.data(), stamp.size());
  return stamp;
}

NetworkStamper::NetworkStamper(uint64_t max_tries, unsigned threads)
    : max_tries_(max_tries == 0 ? kDefaultMaxTries : max_tries), threads_(threads) {}

std::optional<ByteVec> NetworkStamper::generate(ByteSpan material, uint8_t cost) const {
  if (cost == 0) return ByteVec(sizeof(Stamp), 0);
  StampHasher hasher(stamp_workblock(material, kNetworkStampRounds));
  auto found = search_stamp(hasher, cost, max_tries_, threads_);
  if (!found) return std::nullopt;
  return ByteVec(found->stamp.begin(), found->stamp.end());
}

uint8_t NetworkStamper::value(ByteSpan material, ByteSpan stamp) const {
  if (stamp.size() != sizeof(Stamp)) return 0;
  unsigned value = stamp_value(stamp_workblock(material, kNetworkStampRounds), stamp);
  return static_cast<uint8_t>(std::min(value, 255u));
}

bool NetworkStamper::validate(ByteSpan material, ByteSpan stamp, uint8_t required) const {
  if (required == 0) return true;
  if (stamp.size() != sizeof(Stamp)) return false;
  return value(material, stamp) >= required;
}

}  // namespace lxmf
