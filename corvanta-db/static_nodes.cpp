/*
 * Turns a JSON node list into StaticPropNode values in two stages. The first checks syntax, keys
 * and types, and its first fault rejects the whole text; the second decodes the hashes and drops
 * only the entries whose hash is bad. Faults of the first stage travel up as error texts and are
 * logged once in load_static_nodes, while static_nodes_checked logs each entry it drops. The
 * built-in list takes the same path on first use, and the priority and hash lookups are answered
 * from that one result.
 */
#include "corvanta-db/static_nodes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <expected>
#include <limits>
#include <set>

#include "base/log.hpp"
#include "corvanta-db/log_targets.hpp"

namespace corvanta::db {
namespace {

// Placeholder entries: documentation names and invented hashes, pointing at no real host.
constexpr std::string_view kBuiltInStaticNodes = R"json([
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d90", "display_name": "Example Sync Hub", "region": "Example Region",
   "role": "sync_hub", "priority": 0},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d91", "display_name": "node1.example.org", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d92", "display_name": "node2.example.org", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d93", "display_name": "node3.example.org", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d94", "display_name": "node4.example.net", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d95", "display_name": "node5.example.net", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d96", "display_name": "node6.example.net", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d97", "display_name": "node7.example.com", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d98", "display_name": "node8.example.com", "role": "public_node",
   "priority": 100},
  {"hash": "5a0c7e1d9b3f4a6e8c2d0b1a3f5e7d99", "display_name": "node9.example.com", "role": "public_node",
   "priority": 100}
])json";

// An entry whose keys and types are right but whose hash is still text. The member order matters:
// static_nodes_raw_entry fills it by position.
struct RawStaticPropNode {
  std::string hash;
  std::string display_name;
  std::optional<std::string> region;
  std::optional<std::string> role;
  uint16_t priority = kDefaultStaticNodePriority;
};

// nlohmann keeps the last of two equal keys; the list format forbids them instead.
std::expected<nlohmann::json, std::string> static_nodes_parse_json(std::string_view text) {
  // One set of keys for each object now open, the innermost last. Two entries may therefore both
  // have a "hash", while a second "hash" within one entry is caught.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // The callback only watches: returning true keeps every value in the parsed result.
  auto watch_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == Event::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
      // The first repeated key is kept for the message; later ones do not replace it.
      duplicate = duplicate.value_or(parsed.get<std::string>());
    }
    return true;
  };
  try {
    // A syntax error throws from here, so it is reported even when a duplicate key was seen
    // earlier in the text.
    auto value = nlohmann::json::parse(text, watch_keys);
    if (duplicate) return std::unexpected("duplicate key `" + *duplicate + "`");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The outer result is the error, the inner one tells whether the key was there. A missing optional
// key is a success holding nullopt, but a key set to null is an error, since null is not a string.
std::expected<std::optional<std::string>, std::string> static_nodes_text_key(const nlohmann::json& entry,
                                                                             const char* key, bool required) {
  auto it = entry.find(key);
  if (it == entry.end()) {
    if (required) return std::unexpected(std::string("missing key `") + key + "`");
    return std::nullopt;
  }
  if (!it->is_string()) return std::unexpected(std::string("`") + key + "` is not a string");
  return it->get<std::string>();
}

std::expected<uint16_t, std::string> static_nodes_priority_key(const nlohmann::json& entry) {
  auto it = entry.find("priority");
  if (it == entry.end()) return kDefaultStaticNodePriority;
  // -1 and 1.5 fail the type test, 65536 the range test. The range must be checked before the cast
  // below, which would turn 65536 into 0.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint16_t>::max()) {
    return std::unexpected("`priority` is not an integer from 0 to 65535");
  }
  return static_cast<uint16_t>(it->get<uint64_t>());
}

// The keys are checked in a fixed order and the first fault is returned. Keys not named here are
// ignored.
std::expected<RawStaticPropNode, std::string> static_nodes_raw_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::unexpected("not an object");
  auto hash = static_nodes_text_key(entry, "hash", true);
  if (!hash) return std::unexpected(hash.error());
  auto display_name = static_nodes_text_key(entry, "display_name", true);
  if (!display_name) return std::unexpected(display_name.error());
  auto region = static_nodes_text_key(entry, "region", false);
  if (!region) return std::unexpected(region.error());
  auto role = static_nodes_text_key(entry, "role", false);
  if (!role) return std::unexpected(role.error());
  auto priority = static_nodes_priority_key(entry);
  if (!priority) return std::unexpected(priority.error());
  // For hash and display_name the first star opens the result and the second the optional, which
  // cannot be empty because the key was required. Region and role stay optional, so they take one
  // star.
  return RawStaticPropNode{std::move(**hash), std::move(**display_name), std::move(*region), std::move(*role),
                           *priority};
}

std::expected<std::vector<RawStaticPropNode>, std::string> static_nodes_parse(std::string_view text) {
  auto json = static_nodes_parse_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_array()) return std::unexpected("the list is not an array");
  std::vector<RawStaticPropNode> entries;
  for (size_t i = 0; i < json->size(); ++i) {
    auto entry = static_nodes_raw_entry((*json)[i]);
    // The index counts from zero: a second entry without a hash gives "entry 1: missing key
    // `hash`".
    if (!entry) return std::unexpected("entry " + std::to_string(i) + ": " + entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The hex decoder's complaint about `text`, or nothing when it decodes.
std::optional<std::string> static_nodes_hex_error(std::string_view text) {
  // Characters are checked before the length, so "0g1" is reported for position 1 and not for its
  // odd number of digits. An empty text passes and is left to the caller's length check.
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast is needed because isxdigit is undefined for the negative values a plain char can
    // hold.
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return "invalid character at position " + std::to_string(i);
    }
  }
  if (text.size() % 2 != 0) return std::string("odd number of digits");
  return std::nullopt;
}

std::optional<StaticPropNode> static_nodes_checked(RawStaticPropNode raw) {
  if (auto error = static_nodes_hex_error(raw.hash)) {
    BASE_LOG(warn, kStaticNodesLogTarget, "static node hash is not valid hex; skipping", {"hash", raw.hash},
             {"error", *error});
    return std::nullopt;
  }
  // A failed decode becomes an empty vector, which the size check below turns away.
  const auto bytes = base::from_hex(raw.hash).value_or(base::ByteVec{});
  // 32 digits give the 16 bytes wanted; 30 give 15 and the entry is dropped. This has to come
  // before the copy, which writes as many bytes as it is given into a fixed-size array.
  if (bytes.size() != 16) {
    BASE_LOG(warn, kStaticNodesLogTarget, "static node hash is not 16 bytes; skipping", {"hash", raw.hash},
             {"bytes", bytes.size()});
    return std::nullopt;
  }
  StaticPropNode node;
  std::copy(bytes.begin(), bytes.end(), node.hash.begin());
  node.display_name = std::move(raw.display_name);
  node.region = std::move(raw.region);
  node.role = std::move(raw.role);
  node.priority = raw.priority;
  return node;
}

}  // namespace

std::vector<StaticPropNode> load_static_nodes(std::string_view json_text) {
  auto raw = static_nodes_parse(json_text);
  if (!raw) {
    BASE_LOG(warn, kStaticNodesLogTarget, "static nodes.json failed to parse; bundled list is empty for this session",
             {"error", raw.error()});
    return {};
  }
  std::vector<StaticPropNode> nodes;
  for (auto& entry : *raw) {
    // Entries that pass are appended in the order of the text, and two with the same hash both
    // stay.
    if (auto node = static_nodes_checked(std::move(entry))) nodes.push_back(std::move(*node));
  }
  return nodes;
}

// The language runs the initialiser of a local static once, even when several threads arrive
// together. The returned reference stays good while the program runs, and warnings about the
// built-in list appear at most once.
const std::vector<StaticPropNode>& static_nodes() {
  static const std::vector<StaticPropNode> nodes = load_static_nodes(kBuiltInStaticNodes);
  return nodes;
}

// Scans the list from the front, so the first of two equal hashes decides. A result of 1000 does
// not prove that a node is unlisted, since an entry without a priority has the same value.
uint16_t static_node_priority(const base::Hash16& hash) {
  for (const auto& node : static_nodes()) {
    if (node.hash == hash) return node.priority;
  }
  return kDefaultStaticNodePriority;
}

const StaticNodeHashSet& static_node_hashes() {
  // Built from static_nodes(), so a first call here also parses the list. Equal hashes would
  // merge, leaving the set smaller than the list.
  static const StaticNodeHashSet hashes = [] {
    StaticNodeHashSet set;
    for (const auto& node : static_nodes()) set.insert(node.hash);
    return set;
  }();
  return hashes;
}

}  // namespace corvanta::db
