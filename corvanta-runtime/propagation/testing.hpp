#pragma once
// Helpers for the Offline Inbox tests: node hashes, records and a static list installed for
// the test's lifetime.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"

namespace corvanta::runtime::propagation_testing {

inline base::Hash16 node(uint8_t fill) {
  base::Hash16 hash;
  hash.fill(fill);
  return hash;
}

inline std::string hex(uint8_t fill) { return base::to_hex(node(fill)); }

// A discovered node that may serve as relay at `now`.
inline nlohmann::json eligible_record(uint8_t fill, double now, int hops = 1) {
  return {{"hash", hex(fill)},     {"node_state", "enabled"}, {"stamp_cost", 8},
          {"last_seen", now - 60}, {"hops", hops},            {"path_status", "reachable"}};
}

// Installs a static list for the test's lifetime.
class ScopedStaticList {
 public:
  explicit ScopedStaticList(std::vector<db::StaticPropNode> nodes) {
    set_static_node_list_for_testing(StaticNodeList::of(std::move(nodes)));
  }
  ~ScopedStaticList() { set_static_node_list_for_testing(nullptr); }
  ScopedStaticList(const ScopedStaticList&) = delete;
  ScopedStaticList& operator=(const ScopedStaticList&) = delete;
};

inline db::StaticPropNode static_node(uint8_t fill, uint16_t priority, std::string name = "Static") {
  return {node(fill), std::move(name), std::string("eu"), std::string("public_node"), priority};
}

}  // namespace corvanta::runtime::propagation_testing
