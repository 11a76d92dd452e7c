/*
 * Checks the built-in node list, then feeds load_static_nodes texts built by node_entry and
 * node_list. A good list must keep its values and order. In the table of faults, a bad hash costs
 * one entry and any other fault the whole list, with exactly one warning in each case.
 */
#include "corvanta-db/static_nodes.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace corvanta::db::static_nodes_test {
namespace {

// `rest` is pasted in after the display name, so it has to bring its own leading comma: `,
// "priority": 7` adds a third key to the object.
std::string node_entry(std::string_view hash, std::string_view rest = "") {
  return R"({"hash": ")" + std::string(hash) + R"(", "display_name": "n")" + std::string(rest) + "}";
}

std::string node_list(std::initializer_list<std::string> entries) {
  std::string text = "[";
  // The text is longer than its opening bracket once an entry has been added, so the comma goes
  // between entries and never before the first.
  for (const auto& e : entries) text += (text.size() > 1 ? "," : "") + e;
  return text + "]";
}

// Both are 32 digits, thus 16 bytes, and in lower case so that they compare directly with what
// to_hex returns.
const std::string kHashA = "00112233445566778899aabbccddeeff";
const std::string kHashB = "ffeeddccbbaa99887766554433221100";

TEST(StaticNodesTest, BuiltInListHasOneSyncHubThenNinePublicNodes) {
  const auto& nodes = static_nodes();
  ASSERT_EQ(nodes.size(), 10u);
  EXPECT_EQ(nodes[0].role, "sync_hub");
  EXPECT_EQ(nodes[0].priority, 0);
  EXPECT_TRUE(nodes[0].region.has_value());
  for (size_t i = 1; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i].role, "public_node");
    EXPECT_EQ(nodes[i].priority, 100);
    EXPECT_EQ(nodes[i].region, std::nullopt);
  }
  const auto& hashes = static_node_hashes();
  EXPECT_EQ(hashes.size(), nodes.size());  // distinct
  for (const auto& node : nodes) EXPECT_TRUE(hashes.contains(node.hash));
  EXPECT_EQ(&static_nodes(), &nodes);  // parsed once

  EXPECT_EQ(static_node_priority(nodes[0].hash), 0);
  EXPECT_EQ(static_node_priority(nodes[5].hash), 100);
  EXPECT_EQ(static_node_priority(base::Hash16{}), kDefaultStaticNodePriority);
  EXPECT_FALSE(hashes.contains(base::Hash16{}));
}

TEST(StaticNodesTest, EntriesKeepTheirValuesAndOrder) {
  // The first and third entries hold the same hash in different letter case. The second has an
  // unknown key, which must not cost it its place, and no priority, so it gets the default. 65535
  // is the highest priority accepted.
  const auto nodes = load_static_nodes(node_list({
      node_entry("00112233445566778899AABBCCDDEEFF", R"(, "region": "R", "role": "x", "priority": 65535)"),
      node_entry(kHashB, R"(, "comment": "ignored")"),
      node_entry(kHashA, R"(, "priority": 7)"),
  }));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(base::to_hex(nodes[0].hash), kHashA);  // upper-case digits decode alike
  EXPECT_EQ(nodes[0].region, "R");
  EXPECT_EQ(nodes[0].role, "x");
  EXPECT_EQ(nodes[0].priority, 65535);
  EXPECT_EQ(base::to_hex(nodes[1].hash), kHashB);
  EXPECT_EQ(nodes[1].display_name, "n");
  EXPECT_EQ(nodes[1].region, std::nullopt);
  EXPECT_EQ(nodes[1].role, std::nullopt);
  EXPECT_EQ(nodes[1].priority, kDefaultStaticNodePriority);
  EXPECT_EQ(nodes[2].priority, 7);  // a duplicate hash stays
}

TEST(StaticNodesTest, BadEntriesAreDroppedAndABadTextEmptiesTheList) {
  const char* kParse = "static node hash is not valid hex; skipping";
  const char* kLength = "static node hash is not 16 bytes; skipping";
  const char* kWhole = "static nodes.json failed to parse; bundled list is empty for this session";
  struct Case {
    const char* name;
    std::string text;
    size_t kept;  // of the entries around the bad one, which are kHashA and kHashB
    const char* warning;
    // A piece of text that the logged record must contain, to show that the warning names the
    // right fault.
    const char* field;
  };
  // The bad entry stands between two good ones, so a loader that stopped at it, or lost what came
  // before it, would be noticed.
  const auto around = [](std::string bad) { return node_list({node_entry(kHashA), bad, node_entry(kHashB)}); };
  // Cutting two digits from kHashA leaves 30, which decode to 15 bytes and fail on length. Cutting
  // one leaves 31, which cannot be decoded at all. The "0g" case keeps 32 digits, so only the
  // character is wrong. From "missing name" on, the fault lies in the shape of the text, and
  // nothing is kept.
  const Case cases[] = {
      {"30 digits", around(node_entry(kHashA.substr(2))), 2, kLength, "bytes=15"},
      {"34 digits", around(node_entry(kHashA + "00")), 2, kLength, "bytes=17"},
      {"31 digits", around(node_entry(kHashA.substr(1))), 2, kParse, "error="},
      {"non-hex", around(node_entry("0g" + kHashA.substr(2))), 2, kParse, "hash=0g"},
      {"missing name", around(R"({"hash": ")" + kHashA + "\"}"), 0, kWhole, "display_name"},
      {"missing hash", around(R"({"display_name": "n"})"), 0, kWhole, "hash"},
      {"duplicate key", around(node_entry(kHashA, R"(, "role": "a", "role": "b")")), 0, kWhole, "role"},
      {"negative priority", around(node_entry(kHashA, R"(, "priority": -1)")), 0, kWhole, "priority"},
      {"fractional priority", around(node_entry(kHashA, R"(, "priority": 1.5)")), 0, kWhole, "priority"},
      {"text priority", around(node_entry(kHashA, R"(, "priority": "5")")), 0, kWhole, "priority"},
      {"priority above 65535", around(node_entry(kHashA, R"(, "priority": 65536)")), 0, kWhole, "priority"},
      {"numeric region", around(node_entry(kHashA, R"(, "region": 5)")), 0, kWhole, "region"},
      {"not an entry", around("[]"), 0, kWhole, "object"},
      {"not a list", node_entry(kHashA), 0, kWhole, "array"},
      {"not json", "[{", 0, kWhole, "error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the single record expected below belongs to this text
    // alone.
    base::log::Capture capture;
    const auto nodes = load_static_nodes(c.text);
    // An ASSERT, because the indexing below needs both nodes to be there.
    ASSERT_EQ(nodes.size(), c.kept);
    if (c.kept == 2) {
      EXPECT_EQ(base::to_hex(nodes[0].hash), kHashA);
      EXPECT_EQ(base::to_hex(nodes[1].hash), kHashB);
    }
    const auto records = capture.records();
    // One fault gives one line: a dropped entry does not also cause the warning about the whole
    // list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::warn);
    EXPECT_EQ(records[0].target, "corvanta_db::static_nodes");
    EXPECT_EQ(records[0].message, c.warning);
    EXPECT_NE(records[0].text.find(c.field), std::string::npos) << records[0].text;
  }
}

}  // namespace
}  // namespace corvanta::db::static_nodes_test
