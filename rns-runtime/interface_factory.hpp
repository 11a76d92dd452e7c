#pragma once
// The keys any interface subsection may carry. Only the access-code keys are held so far;
// the other common keys join when the factory reads subsections.

#include <cstdint>
#include <optional>
#include <string>

namespace rns::runtime {

inline constexpr uint64_t kDefaultIfacSize = 8;

struct CommonInterfaceSettings {
  std::optional<std::string> network_name;
  std::optional<std::string> passphrase;
  uint64_t ifac_size = kDefaultIfacSize;

  friend bool operator==(const CommonInterfaceSettings&, const CommonInterfaceSettings&) = default;
};

}  // namespace rns::runtime
