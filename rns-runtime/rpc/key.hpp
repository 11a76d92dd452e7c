#pragma once
// The local RPC's authentication key, a secret of any length.

#include <algorithm>
#include <utility>

#include "base/bytes.hpp"

namespace rns::runtime {

// The authentication key; wiped when released. A copy is a second key to wipe; a move hands
// on the one buffer and leaves the source empty, and an assignment wipes the key it replaces.
class RpcKey {
 public:
  explicit RpcKey(base::ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  RpcKey(const RpcKey& other) = default;
  RpcKey(RpcKey&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  RpcKey& operator=(RpcKey other) noexcept {
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~RpcKey() { base::secure_zero(bytes_); }
  base::ByteSpan bytes() const { return bytes_; }

  friend bool operator==(const RpcKey& a, const RpcKey& b) { return std::ranges::equal(a.bytes_, b.bytes_); }

 private:
  base::ByteVec bytes_;
};

}  // namespace rns::runtime
