#pragma once
// The propagation nodes the messenger ships with, usable as an Offline Inbox before any node
// has been heard on the network. The built-in list is parsed once per process, on first use;
// invalid entries are dropped with a warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"

namespace corvanta::db {

// Rank of a node without a priority of its own (and of every node not in the list).
inline constexpr uint16_t kDefaultStaticNodePriority = 1000;

struct StaticPropNode {
  base::Hash16 hash{};
  std::string display_name;
  std::optional<std::string> region;
  std::optional<std::string> role;
  uint16_t priority = kDefaultStaticNodePriority;
};

using StaticNodeHashSet = std::unordered_set<base::Hash16, base::ArrayHash>;

// Parses a node list text: an unparseable text gives the empty list, an entry whose hash is
// not 16 bytes of hex is left out; each case logs a warning.
std::vector<StaticPropNode> load_static_nodes(std::string_view json_text);

// The built-in list, in its text's order.
const std::vector<StaticPropNode>& static_nodes();

// Priority of the first listed node with `hash`; kDefaultStaticNodePriority when none.
uint16_t static_node_priority(const base::Hash16& hash);

// The hashes of the built-in list, for quick "is this node static" tests.
const StaticNodeHashSet& static_node_hashes();

}  // namespace corvanta::db
