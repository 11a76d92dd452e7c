/*
 * Checks the remote management answers both as exact bytes and as decoded values. Rows are built
 * by hand and passed through build_status_report or a row encoder, and the result is compared byte
 * for byte or read back with read_request_value. The byte checks pin header sizes and number
 * forms, which decoding can hide; the decoded checks pin keys, their order and values. map_keys
 * and map_value rely on a decoded map being a flat list with keys at even and values at odd
 * positions.
 */
#include "rns-link-service/remote_management/report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rns-link-service/remote_management/value.hpp"

namespace rns::link_service::remote_management_report_test {
namespace {

using base::ByteVec;

// The text alone, without a length: the caller gives the MessagePack header byte in front of it
// separately.
ByteVec ascii(std::string_view text) { return ByteVec(text.begin(), text.end()); }

ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The keys of the map at the front of `encoded`, in wire order.
std::vector<std::string> map_keys(const RequestValue& value) {
  std::vector<std::string> keys;
  const auto& entries = std::get<RequestMap>(value.value).entries;
  // A key that is not text makes std::get throw, which fails the test.
  for (size_t i = 0; i < entries.size(); i += 2) keys.push_back(std::get<std::string>(entries[i].value));
  return keys;
}

// Returns a reference into `map`, so the map must stay alive as long as the result is used. A
// missing key throws and fails the test.
const RequestValue& map_value(const RequestValue& map, std::string_view key) {
  const auto& entries = std::get<RequestMap>(map.value).entries;
  for (size_t i = 0; i < entries.size(); i += 2) {
    if (std::get<std::string>(entries[i].value) == key) return entries[i + 1];
  }
  throw std::runtime_error("no key " + std::string(key));
}

TEST(RemoteStatusReportTest, NoInterfacesWithLinkCountGivesTheGoldenBytes) {
  // 0x92 is an array of two, 0x85 a map of five, 0xAA and 0xA3 start texts of 10 and 3 bytes, 0x90
  // is the empty interface list, each 0x00 a total of zero and the final 0x03 the link count. The
  // parts add up to 3 + 10 + 2 + 4 * (3 + 2) = 35 bytes.
  const ByteVec expected = concat({{0x92, 0x85, 0xAA},
                                   ascii("interfaces"),
                                   {0x90, 0xA3},
                                   ascii("rxb"),
                                   {0x00, 0xA3},
                                   ascii("txb"),
                                   {0x00, 0xA3},
                                   ascii("rxs"),
                                   {0x00, 0xA3},
                                   ascii("txs"),
                                   {0x00, 0x03}});
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(encode_status_answer(build_status_report({}), 3), expected);
  // Without a link count the last byte goes and the outer array has one element, 0x91. The report
  // in between stays the same.
  ByteVec without = expected;
  without.pop_back();
  without[0] = 0x91;
  EXPECT_EQ(encode_status_answer(build_status_report({}), std::nullopt), without);
}

TEST(RemoteStatusReportTest, InterfaceMapHasItsKeysInOrderWithOptionalOnesLast) {
  const std::vector<std::string> base_keys = {
      "name", "short_name", "type", "rxb", "txb", "incoming_announce_frequency", "outgoing_announce_frequency",
      "incoming_pr_frequency", "outgoing_pr_frequency", "held_announces", "burst_active", "burst_activated",
      "pr_burst_active", "pr_burst_activated", "status", "mode", "bitrate", "rxs", "txs"};
  struct Case {
    const char* name;
    std::optional<uint64_t> announce_queue;
    std::optional<uint64_t> clients;
    uint64_t ifac_size;
    std::vector<std::string> extra_keys;
  };
  // The last case tells presence from value: a queue of 0 is written because the optional is set,
  // while an ifac_size of 0 is left out.
  const Case cases[] = {
      {"none of the optional values", std::nullopt, std::nullopt, 0, {}},
      {"all three", 4, 2, 16, {"announce_queue", "clients", "ifac_size"}},
      {"only ifac", std::nullopt, std::nullopt, 8, {"ifac_size"}},
      {"queue of zero is still written", 0, std::nullopt, 0, {"announce_queue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::InterfaceStatRpcEntry row;
    row.name = "tcp";
    row.announce_queue = c.announce_queue;
    row.clients = c.clients;
    row.ifac_size = c.ifac_size;
    const ByteVec encoded = encode_status_answer(build_status_report({row}), std::nullopt).value();
    // [ {interfaces: [ map16 ...
    const size_t map_at = 3 + 10 + 1;
    ASSERT_GT(encoded.size(), map_at + 3);
    // Index 14 follows three header bytes, the 10 letters of "interfaces" and a one-byte array
    // header. A map of more than 15 entries needs the 0xDE header with a two-byte count, high byte
    // first, so 19 to 22 keys give 0x00 and then the count.
    EXPECT_EQ(encoded[map_at], 0xDE);
    EXPECT_EQ(encoded[map_at + 1], 0x00);
    EXPECT_EQ(encoded[map_at + 2], base_keys.size() + c.extra_keys.size());
    // Kept in a variable because `report` and `iface` below are references into it.
    auto answer = read_request_value(encoded).value();
    const auto& report = std::get<std::vector<RequestValue>>(answer.value).at(0);
    const auto& iface = std::get<std::vector<RequestValue>>(map_value(report, "interfaces").value).at(0);
    std::vector<std::string> keys = base_keys;
    keys.insert(keys.end(), c.extra_keys.begin(), c.extra_keys.end());
    EXPECT_EQ(map_keys(iface), keys);
    EXPECT_EQ(std::get<std::string>(map_value(iface, "short_name").value), "tcp");
    EXPECT_EQ(std::get<std::string>(map_value(iface, "type").value), "Interface");
  }
}

TEST(RemoteStatusReportTest, ValuesAndTotalsComeFromTheRows) {
  transport::InterfaceStatRpcEntry a;
  a.name = "a";
  a.rx_bytes = 300;
  a.tx_bytes = 70'000;
  a.online = false;
  a.bitrate = 1'000'000;
  a.mode = "Gateway";
  transport::InterfaceStatRpcEntry b;
  b.name = "b";
  b.rx_bytes = UINT64_MAX;
  b.tx_bytes = 5;
  // The receive total, 300 + (2^64 - 1), does not fit and stops at the maximum; the send total is
  // 70000 + 5 = 70005.
  const StatusReport report = build_status_report({a, b});
  EXPECT_EQ(report.rxb, UINT64_MAX);  // saturates instead of wrapping
  EXPECT_EQ(report.txb, 70'005u);
  const ByteVec encoded = encode_status_answer(report, std::nullopt).value();
  auto answer = read_request_value(encoded).value();
  const auto& map = std::get<std::vector<RequestValue>>(answer.value).at(0);
  const auto& first = std::get<std::vector<RequestValue>>(map_value(map, "interfaces").value).at(0);
  // Saturation touches the total alone: the first row still reports its own 300.
  EXPECT_EQ(std::get<uint64_t>(map_value(first, "rxb").value), 300u);
  EXPECT_EQ(std::get<uint64_t>(map_value(first, "txb").value), 70'000u);
  EXPECT_EQ(std::get<bool>(map_value(first, "status").value), false);
  EXPECT_EQ(std::get<uint64_t>(map_value(first, "mode").value), 6u);
  EXPECT_EQ(std::get<uint64_t>(map_value(first, "bitrate").value), 1'000'000u);
  EXPECT_EQ(std::get<uint64_t>(map_value(map, "txb").value), 70'005u);
}

TEST(RemoteStatusReportTest, ZeroFloatIsWrittenAsNineBytes) {
  transport::InterfaceStatRpcEntry row;
  row.name = "x";
  const ByteVec encoded = encode_status_answer(build_status_report({row}), std::nullopt).value();
  // 0xBB is 0xA0 + 27, the header of a text of 27 bytes. The search finds header and key together,
  // so the value starts right behind the match.
  const ByteVec key = concat({{0xBB}, ascii("incoming_announce_frequency")});
  auto at = std::search(encoded.begin(), encoded.end(), key.begin(), key.end());
  ASSERT_NE(at, encoded.end());
  const ByteVec value(at + static_cast<long>(key.size()), at + static_cast<long>(key.size()) + 9);
  // 0xCB marks a 64-bit float and eight bytes follow. Shortening 0.0 to the integer 0 would send a
  // single byte and change the kind of value the client reads.
  EXPECT_EQ(value, (ByteVec{0xCB, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RemoteStatusReportTest, ModeTextMapsToItsNumber) {
  struct Case {
    std::string_view text;
    uint64_t number;
  };
  // Unknown, empty and differently cased texts give 1, the same as "Full", so a 1 does not show
  // that the name was recognised.
  const Case cases[] = {{"PointToPoint", 2}, {"AccessPoint", 3}, {"Access", 3},      {"Roaming", 4},
                        {"Boundary", 5},     {"Gateway", 6},     {"Full", 1},        {"", 1},
                        {"accesspoint", 1},  {"Internal", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(interface_mode_number(c.text), c.number);
  }
}

TEST(RemotePathRowsTest, TableAndRateRowsHaveTheirKeysAndKinds) {
  // The trailing 7 and 8 fill a field that has no key among the six checked below, so they do not
  // reach the wire.
  transport::PathTableRpcEntry direct{base::Hash16{1}, 10.0, std::nullopt, 1, 20.0, "eth", 7};
  transport::PathTableRpcEntry via{base::Hash16{2}, 11.0, base::Hash16{9}, 3, 21.0, "lora", 8};
  const ByteVec table = encode_path_rows({direct, via}).value();
  // An array of two rows, a map of six, then the header of a four-byte text, the key "hash".
  EXPECT_EQ(table[0], 0x92);
  EXPECT_EQ(table[1], 0x86);
  EXPECT_EQ(table[2], 0xA4);
  auto rows = std::get<std::vector<RequestValue>>(read_request_value(table).value().value);
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> keys = {"hash", "timestamp", "via", "hops", "expires", "interface"};
  EXPECT_EQ(map_keys(rows[0]), keys);
  EXPECT_TRUE(std::holds_alternative<RequestValue::Nil>(map_value(rows[0], "via").value));
  const base::Hash16 next_hop{9};
  EXPECT_EQ(std::get<ByteVec>(map_value(rows[1], "via").value), ByteVec(next_hop.begin(), next_hop.end()));
  EXPECT_EQ(std::get<double>(map_value(rows[1], "expires").value), 21.0);
  EXPECT_EQ(std::get<std::string>(map_value(rows[1], "interface").value), "lora");

  // Of these values the hash and 0.5 are sent; the key check below shows that the rest is left
  // out.
  transport::RateTableRpcEntry rate{base::Hash16{3}, 0.5, 1.0, 2, 3.0, {1.0, 2.0}};
  auto rates = std::get<std::vector<RequestValue>>(read_request_value(encode_rate_rows({rate}).value()).value().value);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(map_keys(rates[0]), (std::vector<std::string>{"hash", "rate"}));
  EXPECT_EQ(std::get<double>(map_value(rates[0], "rate").value), 0.5);
  EXPECT_EQ(encode_path_rows({}), ByteVec{0x90});
}

}  // namespace
}  // namespace rns::link_service::remote_management_report_test
