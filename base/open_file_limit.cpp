/*
 * Reads and raises the process's RLIMIT_NOFILE through getrlimit and setrlimit. Neither function
 * keeps state, so open_file_limit() called after the raise reads the new value from the system. A
 * failed system call comes back as nullopt or as a debug line.
 */
#include "base/open_file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"

namespace base {

namespace {

constexpr const char* kLogTarget = "base::open_file_limit";

}  // namespace

std::optional<OpenFileLimit> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return OpenFileLimit{static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(limit.rlim_max)};
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    BASE_LOG(debug, kLogTarget, "open file limit unknown", {"error", std::string(std::strerror(errno))});
    return;
  }
  // Kept for the log, as rlim_cur is overwritten before setrlimit can refuse: from soft 1024 and
  // hard 4096, success logs soft 4096, was 1024.
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      BASE_LOG(debug, kLogTarget, "open file limit not raised", {"soft", static_cast<uint64_t>(before)},
               {"hard", static_cast<uint64_t>(limit.rlim_max)}, {"error", std::string(std::strerror(errno))});
      return;
    }
  }
  BASE_LOG(debug, kLogTarget, "open file limit", {"soft", static_cast<uint64_t>(limit.rlim_cur)},
           {"was", static_cast<uint64_t>(before)}, {"hard", static_cast<uint64_t>(limit.rlim_max)});
}

}  // namespace base
