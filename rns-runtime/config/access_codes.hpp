#pragma once
// Interface access codes of the instance: the key of an interface, and the checked
// access-code settings of an interface added at run time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "rns-runtime/config/interface_factory.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::runtime {

inline constexpr uint64_t kRuntimeIfacSize = 16;

// Access-code fields of a command that adds an interface at run time.
struct RuntimeIfacInput {
  std::optional<uint64_t> ifac_size;
  std::optional<std::string> network_name;
  std::optional<std::string> passphrase;
};

// The 64-byte key of an interface; nothing without network name and passphrase.
std::optional<transport::IfacKey> derive_ifac_key(const CommonInterfaceSettings& settings);

// Nothing when the input carries neither a non-empty network name nor a non-empty
// passphrase; the user-facing text of an IFAC size outside 1 to 64.
std::expected<std::optional<CommonInterfaceSettings>, std::string> runtime_ifac_settings(
    const std::optional<RuntimeIfacInput>& input);

}  // namespace rns::runtime
