#pragma once
// The proof-of-work stamp operations that interface discovery needs. The stamp code lives in
// the LXMF layer above the transport, so the transport only declares what it calls and the
// messenger runtime hands it an implementation (lxmf::NetworkStamper).

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace rns::transport::discovery {

class StampProvider {
 public:
  virtual ~StampProvider() = default;
  // A 32-byte stamp over `material` whose value reaches `cost`, or nothing when none was found.
  virtual std::optional<base::ByteVec> generate(base::ByteSpan material, uint8_t cost) const = 0;
  // The value of `stamp` over `material` (0 for a stamp that is not 32 bytes), at most 255.
  virtual uint8_t value(base::ByteSpan material, base::ByteSpan stamp) const = 0;
  // Whether `stamp` meets `required` (always true for 0).
  virtual bool validate(base::ByteSpan material, base::ByteSpan stamp, uint8_t required) const = 0;
};

}  // namespace rns::transport::discovery
