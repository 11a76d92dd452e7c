#pragma once
// Counts the heap allocations one thread makes, through the allocator hooks of the sanitizer
// the test programs run under, so that a test can show what a step on a hot path allocates.
// Other threads' allocations are not counted. Without a sanitizer there are no hooks, and
// `available()` is false.
//
//   base::testing::AllocationCount count;  // this thread's allocations from here on
//   work();
//   EXPECT_LE(count.allocations(), 1u);

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BASE_ALLOCATION_COUNT_HOOKS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace base::testing {

namespace allocation_count {
// The counter of the thread that counts, if it does. Lives in the test program itself, so
// the hook reads it without a call that could allocate.
inline thread_local uint64_t* counter = nullptr;
inline void on_malloc(const volatile void*, size_t) {
  if (counter) ++*counter;
}
inline void on_free(const volatile void*) {}
}  // namespace allocation_count

class AllocationCount {
 public:
  // Whether allocations can be counted in this build; installs the hooks on first use.
  static bool available() {
#if defined(BASE_ALLOCATION_COUNT_HOOKS)
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(allocation_count::on_malloc, allocation_count::on_free) != 0;
    return installed;
#else
    return false;
#endif
  }

  AllocationCount() {
    if (available()) allocation_count::counter = &count_;
  }
  ~AllocationCount() { allocation_count::counter = nullptr; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  uint64_t allocations() const { return count_; }

 private:
  uint64_t count_ = 0;
};

}  // namespace base::testing
