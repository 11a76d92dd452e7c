#pragma once
// A data directory as the runtime node tool (tests/tools/runtime_node) finds it: one active
// plain identity, its file written, and the database at the current schema. A fatal failure
// when any step fails, so call it under ASSERT_NO_FATAL_FAILURE.
//
//   const auto identity = rns::identity::identity_generate();
//   ASSERT_NO_FATAL_FAILURE(prepare_runtime_data_dir(dir / "data", identity));

#include <filesystem>

#include "rns-identity/identity.hpp"

namespace corvanta::harness {

// Makes `data_dir` a runtime's data directory with `identity` active.
void prepare_runtime_data_dir(const std::filesystem::path& data_dir, const rns::identity::Identity& identity);

}  // namespace corvanta::harness
