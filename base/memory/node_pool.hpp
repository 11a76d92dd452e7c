#pragma once
// Nodes of long-lived tables (destinations heard, announce rates), packed on slabs of their
// own. Such entries are made among a crowd's short-lived allocations and outlive them: from
// the heap, each would keep a page of the crowd's freed memory resident, one page per entry,
// long after the crowd has gone. From a pool they fill whole pages together.
//
// A pool keeps its slabs: a table's freed nodes serve its next ones, and a pool holds at most
// what its tables held at their largest.

#include <cstddef>
#include <memory>

namespace base {

// The nodes of one size, for every table whose nodes have that size.
class NodePool {
 public:
  // Nodes of `bytes` (at most kLargestNode), aligned to 16.
  static NodePool& of_size(size_t bytes);
  static constexpr size_t kLargestNode = 1024;

  void* take();
  void give(void* node) noexcept;
  // Bytes of slabs held, in use or free.
  size_t slab_bytes() const;

  explicit NodePool(size_t node_bytes);
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An allocator whose single nodes come from the NodePool of their size; arrays (a hash table's
// buckets) and larger nodes from the ordinary allocator. Stateless: every instance is equal.
template <typename T>
struct PooledNodeAllocator {
  using value_type = T;

  PooledNodeAllocator() noexcept = default;
  template <typename U>
  PooledNodeAllocator(const PooledNodeAllocator<U>&) noexcept {}

  static constexpr bool kPooled = sizeof(T) <= NodePool::kLargestNode && alignof(T) <= 16;

  T* allocate(size_t n) {
    if constexpr (kPooled) {
      if (n == 1) return static_cast<T*>(NodePool::of_size(sizeof(T)).take());
    }
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if constexpr (kPooled) {
      if (n == 1) return NodePool::of_size(sizeof(T)).give(p);
    }
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  bool operator==(const PooledNodeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace base
