#pragma once
// The extension-to-MIME-type table, generated at build time from the system's mime.types
// (scripts/generate-mime-table); an extension takes the first type listed for it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvanta::commands {

// The type for `extension` (no dot), ASCII case ignored; nothing when the table lacks it.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);
size_t mime_table_size();

}  // namespace corvanta::commands
