/*
 * Fills eight bytes from getrandom, asking again for whatever a short or interrupted read left
 * out, and spells a session id as the hex form of one such draw.
 */
#include "kibu/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.hpp"

namespace kibu {

std::array<uint8_t, 8> random_nonce() {
  std::array<uint8_t, 8> out{};
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since a source that kept giving nothing would keep this loop
    // running.
    if (got <= 0) {
      std::fputs("Error: the system's random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

std::string random_session_id() { return base::to_hex(random_nonce()); }

}  // namespace kibu
