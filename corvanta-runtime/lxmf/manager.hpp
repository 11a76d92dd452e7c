#pragma once
// The LXMF side of the active identity, held in the runtime state's `lxmf` slot. Only the
// fields the runtime state and its payloads read so far; the router and the identity's LXMF
// state join them with the manager itself.

#include <string>

namespace corvanta::runtime {

struct LxmfManager {
  std::string identity_hash_hex;  // lower-case hex
  std::string lxmf_hash_hex;      // the LXMF delivery address, lower-case hex
};

}  // namespace corvanta::runtime
