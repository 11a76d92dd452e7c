#pragma once
// The process's allocator policy, set once by each program before its threads start.

#include <cstddef>

namespace base {

// Blocks of this size or more are mapped on their own and unmapped when freed.
inline constexpr size_t kOwnMappingFromBytes = 128 * 1024;

// glibc raises its own bar for mapping a block to the size of each mapped block freed (up to
// 32 MiB). After one compression (megabytes of work space) or one large message, blocks of that
// size come from the heap of whichever thread asked, and each thread's heap keeps them once
// freed: a runtime's memory creeps up with every blocking thread that has compressed once. A
// fixed bar keeps such blocks off the heaps.
void fix_own_mapping_threshold();

}  // namespace base
