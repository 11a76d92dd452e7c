#pragma once
// Byte buffers shared by every module.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using ByteVec = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Immutable, reference-counted bytes: copying a Bytes never copies its contents,
// so a frame travels from an interface through the transport without a copy. Bytes made
// from a span or by `build` hold their count and contents in one allocation; a vector
// handed over is kept as it is.
class Bytes {
 public:
  Bytes() noexcept = default;
  explicit Bytes(ByteVec v);
  explicit Bytes(ByteSpan s);
  Bytes(const Bytes& other) noexcept : block_(other.block_) { retain(); }
  Bytes(Bytes&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  Bytes& operator=(const Bytes& other) noexcept {
    Bytes(other).swap(*this);
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    Bytes(std::move(other)).swap(*this);
    return *this;
  }
  ~Bytes() { release(); }

  // `size` bytes written in place by `fill(std::span<uint8_t>)`, in one allocation.
  template <typename Fill>
  static Bytes build(size_t size, Fill&& fill) {
    Bytes out = uninitialized(size);
    fill(std::span<uint8_t>(out.block_ ? out.inline_data() : nullptr, size));
    return out;
  }

  const uint8_t* data() const { return block_ ? block_->data : nullptr; }
  size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  uint8_t operator[](size_t i) const { return block_->data[i]; }
  ByteSpan span() const { return ByteSpan(data(), size()); }
  operator ByteSpan() const { return span(); }  // NOLINT: implicit by design
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  ByteVec to_vec() const { return ByteVec(begin(), end()); }

  void swap(Bytes& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  // The count and where the contents are: right behind the block, or in `kept`.
  struct Block {
    std::atomic<size_t> refs{1};
    const uint8_t* data = nullptr;
    size_t size = 0;
    ByteVec kept;
  };

  static Bytes uninitialized(size_t size);
  uint8_t* inline_data() const { return reinterpret_cast<uint8_t*>(block_ + 1); }
  void retain() const noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(block_);
  }
  static void destroy(Block* block) noexcept;

  Block* block_ = nullptr;
};

// Fixed-size hashes: 16-byte truncated hashes, 32-byte full hashes.
using Hash16 = std::array<uint8_t, 16>;
using Hash32 = std::array<uint8_t, 32>;

// Lower-case hexadecimal, two digits per byte, no separators.
std::string to_hex(ByteSpan bytes);
// Decodes hexadecimal text (either case); nothing on an odd length or a non-hex digit.
std::optional<ByteVec> from_hex(std::string_view text);

// Copies exactly N bytes from the front of `s`; nothing when `s` is shorter.
template <size_t N>
std::optional<std::array<uint8_t, N>> to_array(ByteSpan s) {
  if (s.size() < N) return std::nullopt;
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), s.data(), N);
  return out;
}

inline ByteSpan as_span(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline void append(ByteVec& out, ByteSpan s) { out.insert(out.end(), s.begin(), s.end()); }

// Hands the blocks every thread keeps for its next Bytes back to the allocator, before the
// heap is trimmed: each pins a page of the heap it was freed into. The bytes handed back.
size_t release_cached_blocks();

// Overwrites memory with zeros in a way the optimizer keeps.
void secure_zero(void* p, size_t n);
template <typename C>
void secure_zero(C& c) {
  secure_zero(c.data(), c.size() * sizeof(*c.data()));
}

// A fixed byte array for key material: an std::array that wipes itself when destroyed. A
// copy is a second key to wipe, so hand it on by reference where that serves.
template <size_t N>
struct SecretArray : std::array<uint8_t, N> {
  ~SecretArray() { secure_zero(this->data(), N); }
};

// Per-process random seed of ArrayHash, so that peers cannot craft keys that collide.
uint64_t hash_seed();

// The splitmix64 finalizer: a cheap, well-mixing 64-bit permutation.
constexpr uint64_t mix64(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Seeded hasher for fixed-size hashes in unordered containers. The keys are already
// uniform, but many come from the network, and an unseeded hash would let a peer grind
// keys into one bucket.
struct ArrayHash {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& a) const noexcept {
    static_assert(N >= 16);
    uint64_t lo, hi;
    std::memcpy(&lo, a.data(), sizeof(lo));
    std::memcpy(&hi, a.data() + 8, sizeof(hi));
    return static_cast<size_t>(mix64(lo ^ hash_seed()) ^ hi);
  }
};

}  // namespace base
