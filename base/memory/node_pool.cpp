#include "base/memory/node_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/memory/poison.hpp"

namespace base {

namespace {

constexpr size_t kNodeStep = 16;
constexpr size_t kNodeClasses = NodePool::kLargestNode / kNodeStep;
// Slabs double from a page, so a small table costs little, up to 16 pages.
constexpr size_t kFirstNodeSlab = 4096;
constexpr size_t kLargestNodeSlab = 64 * 1024;

struct FreeNode {
  FreeNode* next;
};

}  // namespace

// Slabs come from the ordinary allocator, each one block of whole pages' worth of nodes, so
// that the leak checker of the sanitizer build still sees what the nodes point to.
struct NodePool::State {
  std::mutex mutex;
  size_t node_bytes = 0;
  FreeNode* free = nullptr;  // guarded by mutex
  std::byte* next = nullptr;  // the unused rest of the newest slab
  size_t left = 0;
  size_t next_slab = kFirstNodeSlab;
  size_t slab_bytes = 0;
  std::vector<std::pair<std::byte*, size_t>> slabs;
};

NodePool& NodePool::of_size(size_t bytes) {
  static std::array<std::atomic<NodePool*>, kNodeClasses> pools{};
  static std::mutex creating;
  const size_t index = (std::max<size_t>(bytes, sizeof(FreeNode)) + kNodeStep - 1) / kNodeStep - 1;
  NodePool* pool = pools[index].load(std::memory_order_acquire);
  if (pool) return *pool;
  const std::lock_guard lock(creating);
  pool = pools[index].load(std::memory_order_relaxed);
  if (!pool) {
    // Never destroyed: tables may free their nodes after the program's static objects are gone.
    pool = new NodePool((index + 1) * kNodeStep);
    pools[index].store(pool, std::memory_order_release);
  }
  return *pool;
}

NodePool::NodePool(size_t node_bytes) : state_(std::make_unique<State>()) {
  state_->node_bytes = (std::max(node_bytes, sizeof(FreeNode)) + kNodeStep - 1) / kNodeStep * kNodeStep;
}

NodePool::~NodePool() {
  for (auto [slab, bytes] : state_->slabs) {
    BASE_UNPOISON(slab, bytes);
    ::operator delete(slab, std::align_val_t{kNodeStep});
  }
}

void* NodePool::take() {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  if (s.free) {
    FreeNode* node = s.free;
    BASE_UNPOISON(node, sizeof(FreeNode));
    s.free = node->next;
    BASE_UNPOISON(node, s.node_bytes);
    return node;
  }
  if (s.left < s.node_bytes) {
    const size_t bytes = std::max(s.next_slab, s.node_bytes);
    auto* slab = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kNodeStep}));
    BASE_POISON(slab, bytes);
    s.slabs.emplace_back(slab, bytes);
    s.slab_bytes += bytes;
    s.next = slab;
    s.left = bytes;
    s.next_slab = std::min(2 * s.next_slab, kLargestNodeSlab);
  }
  void* node = s.next;
  s.next += s.node_bytes;
  s.left -= s.node_bytes;
  BASE_UNPOISON(node, s.node_bytes);
  return node;
}

void NodePool::give(void* node) noexcept {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  BASE_UNPOISON(node, s.node_bytes);
  s.free = ::new (node) FreeNode{s.free};
  // A read through a freed node still shows in the sanitizer build.
  BASE_POISON(node, s.node_bytes);
}

size_t NodePool::slab_bytes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->slab_bytes;
}

}  // namespace base
