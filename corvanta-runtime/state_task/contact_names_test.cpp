/*
 * Runs refresh_contact_names on a fixture database whose contacts are inserted with plain SQL,
 * then checks the stored names and the emitted updates. hex and announces build the same hash from
 * one byte, which ties an inserted contact to its announce.
 */
#include "corvanta-runtime/state_task/contact_names.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::contact_names_test {
using namespace corvanta::runtime;
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;

constexpr std::string_view kIdentity = "11111111111111111111111111111111";
constexpr std::string_view kOther = "33333333333333333333333333333333";

// Repeats one byte over the whole hash: 1 gives "01" sixteen times.
std::string hex(uint8_t dest) {
  base::Hash16 hash;
  hash.fill(dest);
  return base::to_hex(hash);
}

std::shared_ptr<const AnnounceRows> announces(std::vector<std::pair<uint8_t, std::optional<std::string>>> list) {
  auto out = std::make_shared<AnnounceRows>();
  for (const auto& [dest, name] : list) {
    rt::AnnounceRpcEntry entry;
    entry.dest_hash.fill(dest);
    // Without a name the app data stays unset, and the refresh skips the announce.
    if (name) entry.app_data = base::ByteVec(name->begin(), name->end());
    out->push_back(std::move(entry));
  }
  return out;
}

std::string name_of(harness::RuntimeFixture& fx, const std::string& dest, std::string_view identity) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(
      "SELECT COALESCE(display_name, '<null>') || '@' || CAST(last_seen AS TEXT) FROM contacts "
      "WHERE dest_hash = ?1 AND identity_id = ?2");
  stmt->bind(1, dest).bind(2, identity);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

TEST(ContactNames, NamelessContactIsNamedOnceOthersStay) {
  harness::RuntimeFixture fx;
  fx.activate_identity(kIdentity, "22222222222222222222222222222222");
  const std::string insert =
      "INSERT INTO contacts (dest_hash, identity_id, display_name, first_seen, last_seen, trust, notes) VALUES ";
  fx.exec(insert + "('" + hex(1) + "', '" + std::string(kIdentity) + "', '', 1.0, 1.0, 'trusted', '')");
  fx.exec(insert + "('" + hex(2) + "', '" + std::string(kIdentity) + "', 'Named', 1.0, 1.0, 'trusted', '')");
  fx.exec(insert + "('" + hex(3) + "', '" + std::string(kIdentity) + "', NULL, 1.0, 1.0, 'trusted', '')");
  // The same destination under another identity, to show that the update stays within the active
  // one.
  fx.exec(insert + "('" + hex(1) + "', '" + std::string(kOther) + "', '', 1.0, 1.0, 'trusted', '')");
  // Destination 4 has no contact row, so its name has nowhere to go.
  const auto list = announces({{1, "Xena"}, {2, "Yves"}, {3, std::nullopt}, {4, "Nobody"}});

  fx.run(refresh_contact_names(fx.state_ptr(), list), 10s);
  const std::string now = std::to_string(static_cast<int64_t>(fx.clock().now_timestamp()));
  // Compares only "Xena@" (5 characters) and the whole seconds, because the stored time is printed
  // with a fraction.
  EXPECT_EQ(name_of(fx, hex(1), kIdentity).substr(0, 5 + now.size()), "Xena@" + now);
  EXPECT_EQ(name_of(fx, hex(2), kIdentity), "Named@1.0");
  EXPECT_EQ(name_of(fx, hex(3), kIdentity), "<null>@1.0") << "no name in its announce";
  EXPECT_EQ(name_of(fx, hex(1), kOther), "@1.0") << "another identity's contact";
  const auto updates = fx.emitter().named("contacts_update");
  ASSERT_EQ(updates.size(), 1u);
  // The payload lists all three contacts of the active identity, not just the renamed one.
  ASSERT_EQ(updates[0].payload.size(), 3u);
  for (const auto& contact : updates[0].payload) {
    EXPECT_EQ(contact.size(), 7u);
    if (contact["hash"] == hex(1)) {
      EXPECT_EQ(contact["display_name"], "Xena");
    }
  }

  // Contact 1 now has a name, so the same announces change no row and no event follows.
  fx.run(refresh_contact_names(fx.state_ptr(), list), 10s);
  EXPECT_EQ(fx.emitter().count("contacts_update"), 1u) << "nothing changed the second time";
}

TEST(ContactNames, WithoutAnActiveIdentityNothingHappens) {
  harness::RuntimeFixture fx;
  // Stored under an empty identity id, which an empty active hash would match if it were passed
  // on.
  fx.exec("INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES ('" + hex(1) + "', '', '')");
  fx.run(refresh_contact_names(fx.state_ptr(), announces({{1, "Xena"}})), 10s);
  EXPECT_EQ(fx.emitter().count("contacts_update"), 0u);
  EXPECT_EQ(name_of(fx, hex(1), ""), "");
}

}  // namespace
}  // namespace corvanta::runtime::contact_names_test
