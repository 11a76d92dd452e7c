/*
 * Swaps the descriptor held, closing the old one unless it is negative.
 */
#include "rns-interface/unique_fd.hpp"

#include <unistd.h>

namespace rns::iface {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace rns::iface
