#include "base/bytes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "base/memory/poison.hpp"

namespace base {

namespace {

// Blocks of packet-sized Bytes go back to a cache of the thread that drops them, by size in
// steps of 64 bytes, and the next Bytes of that size on the thread takes one from there: a
// flood of frames then reuses the same few blocks instead of asking the allocator twice a
// packet. Each thread keeps at most kCachedBytes; a block dropped on another thread than the
// one that made it joins that thread's cache.
constexpr size_t kStep = 64;
constexpr size_t kSmallestCached = 256;
constexpr size_t kLargestCached = 2048;
constexpr size_t kClasses = kLargestCached / kStep - kSmallestCached / kStep + 1;
constexpr size_t kCachedBytes = 512 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that it can still be reached by Bytes dropped while the thread
// ends, after the closer below has emptied it. Its owner holds `busy` while it takes or gives
// a block, and so does release_cached_blocks on another thread: the flag is never contended
// but during a release.
struct BlockCache {
  std::array<FreeBlock*, kClasses> heads;
  size_t bytes;
  bool closed;
  std::atomic_flag busy;
};
constinit thread_local BlockCache t_cache{};

class CacheLock {
 public:
  explicit CacheLock(BlockCache& cache) : cache_(cache) {
    while (cache_.busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~CacheLock() { cache_.busy.clear(std::memory_order_release); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  BlockCache& cache_;
};

// The caches of the threads that have cached a block and not ended. Never destroyed: threads
// may end after the program's static objects are gone.
struct CacheRegistry {
  std::mutex mutex;
  std::vector<BlockCache*> caches;
};
CacheRegistry& registry() {
  static CacheRegistry* const caches = new CacheRegistry;
  return *caches;
}

// Registers the thread's cache with its first cached block and empties it when the thread ends.
struct CacheCloser {
  CacheCloser();
  ~CacheCloser();
};

// Frees every block of `cache`, whose lock the caller holds; the bytes freed.
size_t drain(BlockCache& cache) {
  const size_t freed = cache.bytes;
  for (size_t i = 0; i < kClasses; ++i) {
    const size_t rounded = kSmallestCached + i * kStep;
    for (FreeBlock* block = cache.heads[i]; block;) {
      BASE_UNPOISON(block, rounded);
      FreeBlock* next = block->next;
      ::operator delete(block);
      block = next;
    }
    cache.heads[i] = nullptr;
  }
  cache.bytes = 0;
  return freed;
}

// The rounded size of a block of `bytes`, 0 when blocks that size are not cached.
constexpr size_t cached_size(size_t bytes) {
  const size_t rounded = (bytes + kStep - 1) / kStep * kStep;
  return rounded >= kSmallestCached && rounded <= kLargestCached ? rounded : 0;
}
constexpr size_t class_of(size_t rounded) { return rounded / kStep - kSmallestCached / kStep; }

// A block of `bytes` that holds `rounded`: only the bytes asked for are addressable in the
// sanitizer build, so an overrun into the rounding shows as one past an allocation's end would.
void* take_block(size_t bytes) {
  const size_t rounded = cached_size(bytes);
  if (rounded == 0) return ::operator new(bytes);
  {
    const CacheLock lock(t_cache);
    FreeBlock*& head = t_cache.heads[class_of(rounded)];
    if (head) {
      FreeBlock* block = head;
      BASE_UNPOISON(block, sizeof(FreeBlock));
      head = block->next;
      t_cache.bytes -= rounded;
      BASE_UNPOISON(block, bytes);
      return block;
    }
  }
  void* fresh = ::operator new(rounded);
  BASE_POISON(static_cast<uint8_t*>(fresh) + bytes, rounded - bytes);
  return fresh;
}

void give_block(void* memory, size_t bytes) {
  const size_t rounded = cached_size(bytes);
  if (rounded != 0 && !t_cache.closed) {
    static thread_local CacheCloser closer;
    (void)closer;
    const CacheLock lock(t_cache);
    if (t_cache.bytes + rounded <= kCachedBytes) {
      BASE_UNPOISON(memory, sizeof(FreeBlock));
      FreeBlock*& head = t_cache.heads[class_of(rounded)];
      auto* block = ::new (memory) FreeBlock{head};
      head = block;
      t_cache.bytes += rounded;
      BASE_POISON(memory, rounded);  // a read through a dropped Bytes still shows in the sanitizer build
      return;
    }
  }
  if (rounded != 0) BASE_UNPOISON(memory, rounded);  // the tail take_block poisoned
  ::operator delete(memory);
}

CacheCloser::CacheCloser() {
  CacheRegistry& caches = registry();
  const std::lock_guard lock(caches.mutex);
  caches.caches.push_back(&t_cache);
}

CacheCloser::~CacheCloser() {
  {
    CacheRegistry& caches = registry();
    const std::lock_guard lock(caches.mutex);
    std::erase(caches.caches, &t_cache);
  }
  const CacheLock lock(t_cache);
  drain(t_cache);
  t_cache.closed = true;
}

}  // namespace

size_t release_cached_blocks() {
  CacheRegistry& caches = registry();
  const std::lock_guard lock(caches.mutex);
  size_t freed = 0;
  for (BlockCache* cache : caches.caches) {
    const CacheLock cache_lock(*cache);
    freed += drain(*cache);
  }
  return freed;
}

Bytes::Bytes(ByteVec v) {
  if (v.empty()) return;
  block_ = ::new (::operator new(sizeof(Block))) Block;
  block_->kept = std::move(v);
  block_->data = block_->kept.data();
  block_->size = block_->kept.size();
}

Bytes::Bytes(ByteSpan s) : Bytes(uninitialized(s.size())) {
  if (!s.empty()) std::memcpy(inline_data(), s.data(), s.size());
}

Bytes Bytes::uninitialized(size_t size) {
  Bytes out;
  if (size == 0) return out;
  void* memory = take_block(sizeof(Block) + size);
  out.block_ = ::new (memory) Block;
  out.block_->data = out.inline_data();
  out.block_->size = size;
  return out;
}

void Bytes::destroy(Block* block) noexcept {
  // A block holding its contents behind it came from take_block; one keeping a vector (never
  // an empty one) did not.
  const bool inline_contents = block->kept.capacity() == 0;
  const size_t bytes = sizeof(Block) + block->size;
  block->~Block();
  if (inline_contents) {
    give_block(block, bytes);
  } else {
    ::operator delete(block);
  }
}

std::string to_hex(ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ByteVec> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  ByteVec out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

uint64_t hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

void secure_zero(void* p, size_t n) {
  if (n == 0) return;
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace base
