/*
 * Checks the peer payload at three depths: the exact text that reaches the emitter, the telephony
 * hash on its own, and the JSON value built from awkward peer data. The expected telephony hash
 * comes from the identity layer's destination_hash, so the derivation in the tested code is
 * compared with a separate one and not with itself. Rows are built in memory with designated
 * initializers, and fields left out keep the defaults of db::PeerRow.
 */
#include "corvanta-runtime/peers_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::peers_payload_test {
namespace {

using harness::RuntimeFixture;

// The same 16 bytes in both letter cases; the two texts must give one telephony hash.
constexpr const char* kIdentityLower = "0123456789abcdef0123456789abcdef";
constexpr const char* kIdentityUpper = "0123456789ABCDEF0123456789ABCDEF";

// The telephony destination worked out with the identity layer's own destination rule.
std::string expected_telephony_hash(const std::string& identity_hex) {
  // Needs valid hex for 16 bytes, because the result of from_hex is dereferenced directly.
  auto bytes = base::from_hex(identity_hex);
  auto identity = base::to_array<16>(*bytes);
  return base::to_hex(rns::identity::destination_hash("lxst.telephony", identity));
}

TEST(PeersPayloadTest, PayloadMatchesTheGoldenText) {
  db::PeerRow full{.dest_hash = "aa000000000000000000000000000001",
                   .last_seen = 1700000000.5,
                   .first_seen = 1699999999.25,
                   .display_name = "Alice",
                   .profile_status = "around",
                   .is_contact = true,
                   .last_interface = "tcp0",
                   .identity_hash = kIdentityUpper,
                   .services = {"lxmf.delivery", "lxst.telephony"}};
  // Sets just the hash and a NaN time. NaN has no JSON form, so it has to arrive as null, and the
  // empty identity hash makes the telephony hash null too.
  db::PeerRow sparse{.dest_hash = "aa000000000000000000000000000002",
                     .last_seen = std::numeric_limits<double>::quiet_NaN()};
  const std::vector<db::PeerRow> rows{full, sparse, full};  // duplicates stay, in order

  RuntimeFixture fx;
  build_peers_payload(fx.state(), rows);
  auto events = fx.emitter().named("peers_updated");
  ASSERT_EQ(events.size(), 1u);

  // nlohmann::json keeps object keys sorted, so the expected text lists them alphabetically and
  // not in the order peer_record writes them. The identity hash keeps its upper-case digits, while
  // the telephony hash is the lower-case one worked out from the bytes.
  const std::string full_text =
      R"({"display_name":"Alice","first_seen":1699999999.25,"hash":"aa000000000000000000000000000001",)"
      R"("identity_hash":"0123456789ABCDEF0123456789ABCDEF","is_contact":true,"last_interface":"tcp0",)"
      R"("last_seen":1700000000.5,"profile_status":"around","services":["lxmf.delivery","lxst.telephony"],)"
      R"("telephony_hash":")" +
      expected_telephony_hash(kIdentityLower) + R"("})";
  const std::string sparse_text =
      R"({"display_name":"","first_seen":null,"hash":"aa000000000000000000000000000002","identity_hash":"",)"
      R"("is_contact":false,"last_interface":"","last_seen":null,"profile_status":"","services":[],)"
      R"("telephony_hash":null})";
  EXPECT_EQ(events[0].text, R"({"peers":[)" + full_text + "," + sparse_text + "," + full_text + "]}");
}

TEST(PeersPayloadTest, NoRowsEmitNothing) {
  RuntimeFixture fx;
  build_peers_payload(fx.state(), {});
  EXPECT_TRUE(fx.emitter().events().empty());
}

TEST(PeersPayloadTest, TelephonyHashNeedsExactlySixteenHexBytes) {
  EXPECT_EQ(telephony_hash_for(kIdentityLower), expected_telephony_hash(kIdentityLower));
  EXPECT_EQ(telephony_hash_for(kIdentityUpper), expected_telephony_hash(kIdentityLower));
  // In order: no bytes, 15 bytes, 17 bytes, an odd count of 31 digits, a last character outside
  // hex, and a leading space in a text of the right length.
  const std::string bad[] = {"",
                             std::string(kIdentityLower).substr(0, 30),
                             std::string(kIdentityLower) + "ab",
                             std::string(kIdentityLower).substr(0, 31),
                             "0123456789abcdef0123456789abcdeg",
                             " 123456789abcdef0123456789abcdef"};
  for (const auto& text : bad) EXPECT_EQ(telephony_hash_for(text), std::nullopt) << text;
}

TEST(PeersPayloadTest, PeerControlledTextsAndOddTimesNeverBreakThePayload) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<db::PeerRow> rows;
  // Blank text, control characters, bytes that are not UTF-8, and a very long name. None of them
  // is 32 hex digits, so as identity hashes they all give a null telephony hash.
  for (const std::string& name : {std::string("  "), std::string("a\x01\n\x1b"), std::string("bad \xff\xfe utf8"),
                                 std::string(10'000, 'x')}) {
    rows.push_back(db::PeerRow{.dest_hash = "not hex at all",
                               .last_seen = inf,
                               .first_seen = -inf,
                               .display_name = name,
                               .profile_status = name,
                               .identity_hash = name,
                               .services = {name}});
  }
  const auto payload = peers_payload(rows);
  ASSERT_EQ(payload["peers"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& peer = payload["peers"][i];
    EXPECT_TRUE(peer["last_seen"].is_null());
    EXPECT_TRUE(peer["first_seen"].is_null());
    EXPECT_TRUE(peer["telephony_hash"].is_null());
    // The JSON value still holds the original bytes, invalid ones included; replacement happens
    // when the payload becomes text.
    EXPECT_EQ(peer["display_name"], rows[i].display_name);
  }
  EXPECT_NO_THROW((void)payload_text(payload));
  // A plain dump() throws on invalid UTF-8. Here the bytes FF and FE each turn into U+FFFD, which
  // is EF BF BD in UTF-8, and the text around them survives.
  EXPECT_NE(payload_text(payload).find("bad \xEF\xBF\xBD\xEF\xBF\xBD utf8"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::runtime::peers_payload_test
