#pragma once
// The process's limit of open files, which bounds how many connections its listeners can hold.

#include <cstdint>
#include <optional>

namespace base {

struct OpenFileLimit {
  uint64_t soft = 0;  // what the process may hold now
  uint64_t hard = 0;  // the most the soft limit may be raised to
};

// The current limit; nothing when the system does not tell.
std::optional<OpenFileLimit> open_file_limit();

// Raises the soft limit to the hard limit, once at a program's start, and logs both at debug.
// A refusal leaves the limit as it was: a program then serves fewer connections, never fails.
void raise_open_file_limit();

}  // namespace base
