#include "base/memory/allocator.hpp"

#include <malloc.h>

namespace base {

void fix_own_mapping_threshold() {
  // Setting either value turns glibc's adjustment of both off; the trim threshold is its
  // default's, so that the main heap still gives back what it frees at its top.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFromBytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kOwnMappingFromBytes));
}

}  // namespace base
