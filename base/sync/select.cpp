/*
 * Picks select's random starting source with one engine per thread, needing no lock.
 */
#include "base/sync/select.hpp"

#include <random>

namespace base::detail {

size_t random_index(size_t n) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  // Both bounds are inclusive; n must be at least 1.
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

}  // namespace base::detail
