#pragma once
// A stamp ticket a recipient gave this system: a stamp of SHA-256(token | message id) stands
// in for proof of work on messages to that recipient until it expires.

#include "base/bytes.hpp"

namespace lxmf {

struct Ticket {
  base::Hash16 token{};
  base::Hash16 destination_hash{};
  double expires = 0.0;
  bool used = false;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

}  // namespace lxmf
