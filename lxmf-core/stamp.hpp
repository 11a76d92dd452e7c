#pragma once
// Proof-of-work stamps and ticket stamps.
//
// A stamp is 32 bytes whose SHA-256, taken after a workblock derived from some material,
// starts with at least `cost` zero bits. The workblock is fixed per search, so a search feeds
// it into one SHA-256 state once and finishes a copy of that state per candidate.
//
// Search decomposition: a search runs on `threads` workers (the calling thread plus
// threads - 1 std::threads it starts and joins). Workers claim batches of 1000 candidates
// from one shared atomic counter, which keeps the attempt budget exact across workers, and
// check one shared stop flag before every batch; the first worker to find a stamp sets the
// flag, and so does cancel(). A batch takes well under a millisecond, so a cancelled search
// stops within one batch per worker. Each worker draws a batch's candidates with one call
// to the system's secure random source.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/discovery/stamp_provider.hpp"

namespace lxmf {

using base::ByteSpan;
using base::ByteVec;
using Stamp = std::array<uint8_t, 32>;

// Workblock rounds by use.
inline constexpr uint32_t kMessageStampRounds = 3000;
inline constexpr uint32_t kPropagationStampRounds = 1000;
inline constexpr uint32_t kPeeringKeyRounds = 25;
inline constexpr uint32_t kNetworkStampRounds = 20;
// Costs from this one up are refused instead of searched.
inline constexpr uint8_t kMaxSearchableCost = 57;
// Value of a ticket stamp, by definition.
inline constexpr unsigned kTicketStampValue = 256;

struct FoundStamp {
  Stamp stamp{};
  unsigned value = 0;
  friend bool operator==(const FoundStamp&, const FoundStamp&) = default;
};

// rounds x 256 bytes: HKDF-SHA256 of the material, salted per round with
// SHA-256(material | msgpack(round index)).
ByteVec stamp_workblock(ByteSpan material, uint32_t rounds);
// Leading zero bits of a digest, most significant bit of byte 0 first (256 when all zero).
unsigned leading_zero_bits(const base::Hash32& digest);
// Leading zero bits of SHA-256(workblock | stamp).
unsigned stamp_value(ByteSpan workblock, ByteSpan stamp);
// Whether `stamp` meets `cost` over `workblock` (cost 0 always does).
bool stamp_valid(ByteSpan workblock, ByteSpan stamp, uint8_t cost);

// A SHA-256 state already fed with a workblock; values candidates against it. Thread-safe
// for concurrent value() calls.
class StampHasher {
 public:
  explicit StampHasher(ByteSpan workblock);
  ~StampHasher();
  StampHasher(const StampHasher&) = delete;
  StampHasher& operator=(const StampHasher&) = delete;

  unsigned value(ByteSpan stamp) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Worker threads a search uses unless told otherwise: the machine's cores.
unsigned default_search_threads();

// Searches at most `max_attempts` random candidates (0: no limit) until one reaches `cost`,
// on `threads` workers. `cancel`, when given, stops the search when it becomes true.
std::optional<FoundStamp> search_stamp(const StampHasher& hasher, uint8_t cost, uint64_t max_attempts,
                                       unsigned threads, const std::atomic<bool>* cancel = nullptr);

// The bounded search: cost 0 gives 32 zero bytes at once, cost 58 and above nothing at once;
// otherwise up to 64 << cost candidates over the workblock of `material` and `rounds`.
std::optional<FoundStamp> generate_stamp(ByteSpan material, uint8_t cost, uint32_t rounds,
                                         unsigned threads = default_search_threads());

// A search without an attempt limit on its own threads, ended by cancel(). The destructor
// cancels and joins.
class BackgroundStampSearch {
 public:
  BackgroundStampSearch(ByteSpan material, uint32_t rounds, uint8_t cost,
                        unsigned threads = default_search_threads());
  ~BackgroundStampSearch();
  BackgroundStampSearch(const BackgroundStampSearch&) = delete;
  BackgroundStampSearch& operator=(const BackgroundStampSearch&) = delete;

  // Asks the workers to stop; returns at once.
  void cancel();
  // Waits for the search to end: the stamp found, or nothing when cancelled or refused.
  std::optional<FoundStamp> wait();
  // True once the workers are trying candidates.
  bool searching() const { return searching_.load(std::memory_order_acquire); }
  // Without waiting: nothing while the search runs, else its result as wait() gives it.
  std::optional<std::optional<FoundStamp>> try_result();

 private:
  void run(ByteVec material, uint32_t rounds, uint8_t cost, unsigned threads);

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> searching_{false};
  std::atomic<bool> finished_{false};
  std::optional<FoundStamp> result_;
  std::thread coordinator_;
};

// The 16-byte stamp a ticket gives: the first 16 bytes of SHA-256(ticket | message id).
std::array<uint8_t, 16> ticket_stamp(ByteSpan ticket, ByteSpan message_id);

// The stamp provider handed to the network layer: 20-round workblocks over the caller's
// material, searches bounded by max_tries (5,000,000 when 0).
class NetworkStamper final : public rns::transport::discovery::StampProvider {
 public:
  static constexpr uint64_t kDefaultMaxTries = 5'000'000;

  explicit NetworkStamper(uint64_t max_tries = 0, unsigned threads = default_search_threads());

  std::optional<ByteVec> generate(ByteSpan material, uint8_t cost) const override;
  uint8_t value(ByteSpan material, ByteSpan stamp) const override;
  bool validate(ByteSpan material, ByteSpan stamp, uint8_t required) const override;

 private:
  uint64_t max_tries_;
  unsigned threads_;
};

}  // namespace lxmf
