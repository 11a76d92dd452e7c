#pragma once
// Names of message files in a propagation node's directory:
// "<transient id, 64 hex digits>_<received, whole seconds>_<stamp value>". Two-part names
// (no stamp value) and fractional times are read but never written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace lxmf {

struct StoreFileName {
  base::Hash32 transient_id{};
  double received = 0.0;
  uint8_t stamp_value = 0;
  friend bool operator==(const StoreFileName&, const StoreFileName&) = default;
};

// The parts of a message file name; nothing when the name is not one.
std::optional<StoreFileName> parse_store_filename(std::string_view name);

// The name a message file is written under; `received` is rounded half to even.
std::string store_file_name(const base::Hash32& transient_id, double received, uint8_t stamp_value);

// Whether a directory entry of this name is never a message file (peer files, caches, set aside).
bool is_reserved_store_name(std::string_view name);

// The name an unreadable file is moved to: its extension becomes "corrupt".
std::string corrupt_store_name(std::string_view name);

}  // namespace lxmf
