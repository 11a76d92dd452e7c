#pragma once
// A data directory as the runtime node tool (tests/tools/runtime_node) finds it: one active
// plain identity, its file written, and the database at the current schema. Free of
// GoogleTest, so that the benchmarks can make one too.
//
//   const auto identity = rns::identity::identity_generate();
//   auto made = prepare_runtime_data_dir(dir / "data", identity);
//   ASSERT_TRUE(made) << made.error();

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rns-identity/identity.hpp"

namespace corvanta::harness {

// Makes `data_dir` a runtime's data directory with `identity` active; the failed step when one fails.
std::expected<void, std::string> prepare_runtime_data_dir(const std::filesystem::path& data_dir,
                                                          const rns::identity::Identity& identity);

// A folder for one runtime node tool: `root`/data as above and `root`/config/config holding
// `config`; the tool's arguments for them, or the failed step.
std::expected<std::vector<std::string>, std::string> prepare_runtime_tool_dirs(const std::filesystem::path& root,
                                                                               const rns::identity::Identity& identity,
                                                                               std::string_view config);

}  // namespace corvanta::harness
