/*
 * Checks the payload's shape with one sparse record, one record that is not an object, and no
 * records at all.
 */
#include "corvanta-runtime/contacts_payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace corvanta::runtime {
namespace {

using nlohmann::json;

TEST(ContactsUpdatePayload, CopiesTheSevenKeysAndNullsWhatARecordLacks) {
  // The first record lacks six of the wanted keys and has one unwanted key; the second is a bare
  // number.
  const std::vector<json> records = {json{{"dest_hash", "ab"}, {"identity_id", "x"}}, json(3)};
  const auto list = contacts_update_payload(records);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["hash"], "ab");
  EXPECT_EQ(list[0]["services"], nullptr);
  EXPECT_FALSE(list[0].contains("identity_id"));
  for (const auto& [key, value] : list[1].items()) EXPECT_EQ(value, nullptr) << key;
  EXPECT_EQ(list[1].size(), 7u);
  EXPECT_EQ(contacts_update_payload({}), json::array());
}

}  // namespace
}  // namespace corvanta::runtime
