#pragma once
// A FIFO queue in one array used as a ring, for a queue with a known upper bound (the
// bounded channel). The array starts small and doubles as the queue fills, up to the first
// power of two not below the bound: a channel of 4096 large commands takes megabytes only
// once it has held that many. Memory is kept once grown; push and pop then never allocate.

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace base::detail {

template <typename T>
class RingQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "growing moves every queued value");

 public:
  // A queue that will never hold more than `bound` (at least 1) values.
  explicit RingQueue(size_t bound) : max_slots_(std::bit_ceil(bound)) {
    assert(bound > 0 && bound <= (size_t{1} << (sizeof(size_t) * 8 - 2)));
  }
  // Takes the values and the memory of `other`, which is left empty (its bound unchanged).
  RingQueue(RingQueue&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        slot_count_(std::exchange(other.slot_count_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)),
        max_slots_(other.max_slots_) {}
  RingQueue& operator=(RingQueue&&) = delete;
  ~RingQueue() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, slot_count_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Makes room for `count` (at most the bound) values, so that pushing up to that many
  // cannot fail.
  void reserve(size_t count) {
    if (count > slot_count_) grow_to(std::max(std::bit_ceil(count), first_slots()));
  }

  // Needs size() below the bound.
  void push_back(T&& value) {
    if (size_ == slot_count_) grow_to(slot_count_ == 0 ? first_slots() : slot_count_ * 2);
    std::construct_at(slots_ + ((head_ + size_) & (slot_count_ - 1)), std::move(value));
    ++size_;
  }

  // The oldest value; needs !empty().
  T& front() {
    assert(size_ > 0);
    return slots_[head_];
  }
  void pop_front() {
    assert(size_ > 0);
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) & (slot_count_ - 1);
    --size_;
  }

  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  // The first array holds about 4 KiB (one value at least).
  static constexpr size_t kFirstSlots = std::bit_floor(std::max<size_t>(1, 4096 / sizeof(T)));

  size_t first_slots() const { return std::min(kFirstSlots, max_slots_); }

  void grow_to(size_t count) {
    assert(count > slot_count_ && count <= max_slots_);
    T* fresh = std::allocator<T>().allocate(count);
    for (size_t i = 0; i < size_; ++i) {
      T* old = slots_ + ((head_ + i) & (slot_count_ - 1));
      std::construct_at(fresh + i, std::move(*old));
      std::destroy_at(old);
    }
    if (slots_) std::allocator<T>().deallocate(slots_, slot_count_);
    slots_ = fresh;
    slot_count_ = count;
    head_ = 0;
  }

  T* slots_ = nullptr;
  size_t slot_count_ = 0;  // 0 or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
  const size_t max_slots_;
};

}  // namespace base::detail
