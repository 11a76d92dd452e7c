#pragma once
// Log targets of the database module.

#include <string_view>

namespace corvanta::db {

inline constexpr std::string_view kDbLogTarget = "corvanta_db::db";
inline constexpr std::string_view kStaticNodesLogTarget = "corvanta_db::static_nodes";

}  // namespace corvanta::db
