/*
 * Exercises the dictionary dialect from single values up to whole requests and answers. The first
 * tests pin the exact bytes of the value writer and the errors of the reader; later ones build
 * payloads from values with the helpers below and pass them to the request and answer decoders. An
 * answer's bytes do not say which operation they belong to, so decoding one needs the request as
 * well. The last test feeds damaged payloads to the readers and decoders, and requires that
 * whatever still decodes can be encoded again.
 */
#include "rns-runtime/rpc/dialect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/mutation_testing.hpp"

namespace rns::runtime::rpc_dialect_test {
namespace {

using base::ByteVec;
using V = RpcValue;

// The result is dereferenced unchecked, so the text must be valid hex.
ByteVec hex(std::string_view text) { return *base::from_hex(text); }

ByteVec text_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// A map with Text keys, in the order given.
V dict(std::vector<std::pair<std::string, V>> entries) {
  // The map is a list of entries, which keeps the given order and would keep duplicate keys; the
  // byte comparisons below rely on that order.
  V::Map map;
  for (auto& [key, value] : entries) map.push_back({V::KeyKind::Text, key, std::move(value)});
  return V::map(std::move(map));
}

// A failed write is reported as a test failure, and the caller still gets the buffer.
ByteVec pack(const V& value) {
  ByteVec out;
  EXPECT_TRUE(write_rpc_value(value, out));
  return out;
}

// An unexpected success comes back as the text "decoded", so it shows up as a mismatch against the
// expected error.
std::string decode_request_error(const ByteVec& payload) {
  auto decoded = decode_dict_request(payload);
  return decoded ? std::string("decoded") : decoded.error().message();
}

// Walks the edges where the encoding changes size, then reads each result back.
TEST(RpcDialectTest, ValuesAreWrittenInTheirShortestForm) {
  struct Case {
    const char* what;
    V value;
    std::string bytes;  // hex
  };
  // The neighbours matter: 127 fits in the type byte, 128 needs cc and one more byte; -32 is the
  // last one-byte negative, -33 becomes d0 df. A float keeps its nine bytes even when it is whole,
  // so 1.0 does not come back as an integer. A Bytes key is written as bin (c4 01 6b) and must not
  // turn into text.
  const Case cases[] = {
      {"nil", V::nil(), "c0"},
      {"false", V::boolean(false), "c2"},
      {"true", V::boolean(true), "c3"},
      {"127", V::integer(127), "7f"},
      {"128", V::integer(128), "cc80"},
      {"255", V::integer(255), "ccff"},
      {"256", V::integer(256), "cd0100"},
      {"65536", V::integer(65536), "ce00010000"},
      {"2^64-1", V::integer(~uint64_t{0}), "cfffffffffffffffff"},
      {"-1", V::integer(-1), "ff"},
      {"-32", V::integer(-32), "e0"},
      {"-33", V::integer(-33), "d0df"},
      {"-129", V::integer(-129), "d1ff7f"},
      {"-2^63", V::integer(INT64_MIN), "d38000000000000000"},
      {"1.0", V::real(1.0), "cb3ff0000000000000"},
      {"0.0", V::real(0.0), "cb0000000000000000"},
      {"bytes", V::bytes({1, 2}), "c4020102"},
      {"empty array", V::array({}), "90"},
      {"map with a bytes key", V::map({{V::KeyKind::Bytes, "k", V::nil()}}), "81c4016bc0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base::to_hex(pack(c.value)), c.bytes);
    size_t pos = 0;
    auto back = read_rpc_value(hex(c.bytes), pos);
    ASSERT_TRUE(back) << back.error().message();
    // Equality covers the kind as well as the number, so an integer read back as a float would
    // fail.
    EXPECT_TRUE(*back == c.value);
  }
  // 31 bytes is the longest text whose length fits in the type byte: 0xA0 + 31 = 0xBF, 32 bytes in
  // all. At 32 the length moves to a byte of its own after 0xD9.
  auto thirty_one = pack(V::text(std::string(31, 'a')));
  EXPECT_EQ(thirty_one.size(), 32u);
  EXPECT_EQ(thirty_one[0], 0xBF);
  auto thirty_two = pack(V::text(std::string(32, 'a')));
  EXPECT_EQ(thirty_two[0], 0xD9);
  EXPECT_EQ(thirty_two[1], 32);
}

TEST(RpcDialectTest, IntegersOutsideMessagePackAreRefusedAndNothingIsAppended) {
  struct Case {
    RpcInt value;
    std::string error;
  };
  // Each value is one step beyond the range, 2^64 above and -2^63 - 1 below. RpcInt is wider than
  // 64 bits, so it can hold them and the writer has to refuse them.
  const Case cases[] = {
      {RpcInt{1} << 64, "serialization error: huge unsigned int"},
      {-(RpcInt{1} << 63) - 1, "serialization error: huge signed int"},
  };
  for (const auto& c : cases) {
    // The buffer starts with a byte of its own, and the array has a writable 5 before the bad
    // integer. After the failure that one byte must be all there is: neither the array header nor
    // the 5 may stay behind.
    ByteVec out{0x01};
    auto written = write_rpc_value(V::array({V::integer(5), V::integer(c.value)}), out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.error);
    EXPECT_EQ(out, ByteVec{0x01});
  }
}

TEST(RpcDialectTest, BadPayloadsGetTheReadersTexts) {
  // Builds `levels` one-item arrays inside each other, with the integer 7 in the innermost.
  auto nested = [](size_t levels) {
    ByteVec out(levels, 0x91);
    out.push_back(0x07);
    return out;
  };
  struct Case {
    const char* what;
    ByteVec payload;
    std::string error;  // empty: reads
  };
  // Several cases declare far more than they hold, such as a 4 GiB bin with one byte behind it;
  // they must end as truncated and not be taken at their word. In the bad text, C3 opens a
  // two-byte character but 28 cannot continue it. Nesting is accepted up to 128 levels and refused
  // at 129. The trailing-bytes case reads, because the reader stops after one value and never sees
  // the two C1 codes.
  const Case cases[] = {
      {"empty", {}, "truncated msgpack"},
      {"never used code", {0xC1}, "unsupported msgpack type code 0xc1"},
      {"ext 8", {0xC7, 0x01, 0x01, 0x00}, "unsupported msgpack type code 0xc7"},
      {"fixext 1", {0xD4, 0x01, 0x00}, "unsupported msgpack type code 0xd4"},
      {"half a uint 32", {0xCE, 0x00, 0x01}, "truncated msgpack"},
      {"half a float", {0xCB, 0x3F}, "truncated msgpack"},
      {"text shorter than declared", {0xA3, 'a', 'b'}, "truncated msgpack"},
      {"bin 32 of 4 GiB", {0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "truncated msgpack"},
      {"map16 of 65535 entries and nothing", {0xDE, 0xFF, 0xFF}, "truncated msgpack"},
      {"array32 of 2^32-1 items and one", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "truncated msgpack"},
      {"invalid utf-8", {0xA2, 0xC3, 0x28}, "unpacked string is invalid utf-8"},
      {"integer key", {0x81, 0x01, 0xC0}, "dictionary key is not a string or bytes"},
      {"nil key", {0x81, 0xC0, 0xC0}, "dictionary key is not a string or bytes"},
      {"128 levels", nested(128), ""},
      {"129 levels", nested(129), "msgpack nesting too deep"},
      {"trailing bytes", {0x05, 0xC1, 0xC1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t pos = 0;
    auto read = read_rpc_value(c.payload, pos);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      // Compares the whole error, its kind as well as its text.
      EXPECT_EQ(read.error(), RpcError::deserialization(c.error));
    }
  }
}

// Covers both ends of the integer range, which no single 64-bit type can hold, and the one float
// size that the writer does not produce.
TEST(RpcDialectTest, ReadingWidensFloat32AndHoldsEveryIntegerExactly) {
  size_t pos = 0;
  auto f = read_rpc_value(hex("ca3fc00000"), pos);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<double>(f->v), 1.5);
  // The position ends just past the value: one type byte and four bytes of float.
  EXPECT_EQ(pos, 5u);
  pos = 0;
  auto u = read_rpc_value(hex("cfffffffffffffffff"), pos);
  ASSERT_TRUE(u);
  EXPECT_TRUE(std::get<RpcInt>(u->v) == RpcInt(~uint64_t{0}));
  pos = 0;
  auto i = read_rpc_value(hex("d38000000000000000"), pos);
  ASSERT_TRUE(i);
  EXPECT_TRUE(std::get<RpcInt>(i->v) == RpcInt(INT64_MIN));
}

// The Bytes key "get" comes first but is skipped, and of the two Text keys the earlier wins, so
// the result is 2 and not 1 or 3. The lookup is case-sensitive.
TEST(RpcDialectTest, LookupTakesTheFirstTextKeyOnly) {
  V map = V::map({{V::KeyKind::Bytes, "get", V::integer(1)},
                  {V::KeyKind::Text, "get", V::integer(2)},
                  {V::KeyKind::Text, "get", V::integer(3)}});
  ASSERT_NE(map.find("get"), nullptr);
  EXPECT_TRUE(*map.find("get") == V::integer(2));
  EXPECT_EQ(map.find("GET"), nullptr);
}

// Pins the bytes: 86 opens a map of six entries, aa and a3 are texts of 10 and 3 characters, 90 is
// the empty list. The four counters are integer zeros, and the absent rss is written as c0 (Nil)
// and not left out.
TEST(RpcDialectTest, EmptyInterfaceStatsAnswerIsByteExact) {
  auto out = encode_dict_answer(dict_answer::InterfaceStats{});
  ASSERT_TRUE(out);
  EXPECT_EQ(base::to_hex(*out),
            "86" "aa" + base::to_hex(text_bytes("interfaces")) + "90" "a3" + base::to_hex(text_bytes("rxb")) + "00"
            "a3" + base::to_hex(text_bytes("txb")) + "00" "a3" + base::to_hex(text_bytes("rxs")) + "00"
            "a3" + base::to_hex(text_bytes("txs")) + "00" "a3" + base::to_hex(text_bytes("rss")) + "c0");
}

// Compares against the same dictionary built by hand, so both the order of the keys and the Nil
// for an absent argument are fixed.
TEST(RpcDialectTest, RequestKeysAreWrittenInTheirOrderWithAbsentArgumentsAsNil) {
  auto out = encode_dict_request(dict_request::GetPathTable{});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, pack(dict({{"get", V::text("path_table")}, {"max_hops", V::nil()}})));
  auto blackhole = encode_dict_request(dict_request::BlackholeIdentity{{7, 7}, 12.5, std::nullopt});
  ASSERT_TRUE(blackhole);
  EXPECT_EQ(*blackhole, pack(dict({{"blackhole_identity", V::bytes({7, 7})},
                                  {"until", V::real(12.5)},
                                  {"reason", V::nil()}})));
}

// A row with distinct values in many fields, so that swapped fields show. The id 9 differs from 1
// and 2, the ids that rows without one receive by position, which proves that a given id is
// carried.
transport::InterfaceStatRpcEntry sample_interface() {
  transport::InterfaceStatRpcEntry row;
  row.id = 9;
  row.name = "TCPClientInterface[peer]";
  row.rx_bytes = 1000;
  row.tx_bytes = 2000;
  row.online = true;
  row.bitrate = 10'000'000;
  row.mtu = 1064;
  row.mode = "AccessPoint";
  row.role = "normal";
  row.announce_queue = 3;
  row.held_announces = 1;
  row.incoming_announce_frequency = 0.5;
  row.burst_active = true;
  row.burst_activated = 17.0;
  row.ifac_size = 16;
  row.tx_drops = 4;
  return row;  // the rate target, grace, penalty and cap are not carried
}

const ByteVec kHash16(16, 0xAB);

// Every request case, and for each an answer of its shape: both round-trip through the bytes.
TEST(RpcDialectTest, EveryRequestAndAnswerRoundTrips) {
  namespace rq = dict_request;
  namespace an = dict_answer;
  // Three bytes are no full hash, but the dialect carries hashes of other lengths unchanged in
  // both directions.
  const ByteVec h3{1, 2, 3};
  const ByteVec p32(32, 0x11);
  struct Case {
    RpcDictRequest request;
    RpcDictAnswer answer;
  };
  // Optional arguments and results appear both present and absent, since the two take different
  // paths through writer and reader. The integer answers include INT64_MAX and INT64_MIN, the
  // limits of what the decoder accepts. An empty hash must survive as an empty value and not
  // become a missing one.
  const Case cases[] = {
      {rq::GetPathTable{2},
       an::PathRows{{{kHash16, "eth0", ByteVec(16, 1), 10.5, 20.25, 3}, {h3, "", std::nullopt, 0, 0, 0}}}},
      {rq::GetPathTable{}, an::PathRows{}},
      {rq::GetInterfaceStats{}, an::InterfaceStats{{sample_interface(), sample_interface()}}},
      {rq::GetRateTable{}, an::RateRows{{{kHash16, {1.0, 2.5}, 0.25, 3.0, 4.0, 5}}}},
      {rq::GetNextHopIfName{kHash16}, an::OptionalText{"eth0"}},
      {rq::GetNextHopIfName{h3}, an::OptionalText{}},
      {rq::GetNextHop{kHash16}, an::OptionalHash{ByteVec(16, 2)}},
      {rq::GetNextHop{{}}, an::OptionalHash{}},
      {rq::RequestPath{kHash16, 2.5}, an::Flag{true}},
      {rq::RequestPath{kHash16, std::nullopt}, an::Flag{false}},
      {rq::GetFirstHopTimeout{kHash16}, an::OptionalFloat{6.0}},
      {rq::GetLinkCount{}, an::Integer{-7}},
      {rq::GetPacketRssi{p32}, an::OptionalFloat{-80.5}},
      {rq::GetPacketSnr{p32}, an::OptionalFloat{}},
      {rq::GetPacketQ{p32}, an::OptionalFloat{0.0}},
      {rq::GetBlackholedIdentities{},
       an::Blackholes{{{kHash16, 100.0, ByteVec(16, 3), "rate_limit"}, {ByteVec(16, 4), {}, ByteVec(16, 5), {}}}}},
      {rq::GetIsBlackholed{kHash16}, an::Flag{true}},
      {rq::DropPath{kHash16}, an::Done{}},
      {rq::DropAllVia{kHash16}, an::Integer{INT64_MAX}},
      {rq::DropPathTable{}, an::Integer{INT64_MIN}},
      {rq::DropRecentAnnounces{}, an::Integer{0}},
      {rq::DropAnnounceQueues{}, an::Done{}},
      {rq::BlackholeIdentity{kHash16, 1e9, "spam"}, an::Done{}},
      {rq::BlackholeIdentity{h3, std::nullopt, std::nullopt}, an::Done{}},
      {rq::UnblackholeIdentity{kHash16}, an::Done{}},
      {rq::DestinationUsed{kHash16}, an::Flag{true}},
      {rq::DestinationRetain{kHash16}, an::Flag{false}},
      {rq::IdentityRetain{kHash16}, an::Flag{true}},
      {rq::DestinationUnretain{kHash16}, an::Flag{true}},
  };
  // One mark per variant case. The tables are sized from the variants themselves, so a newly added
  // request or answer leaves an unset mark and fails the counts at the end until it gets a row
  // above.
  std::vector<bool> request_seen(std::variant_size_v<RpcDictRequest>);
  std::vector<bool> answer_seen(std::variant_size_v<RpcDictAnswer>);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request case " << c.request.index());
    request_seen[c.request.index()] = answer_seen[c.answer.index()] = true;
    auto request_bytes = encode_dict_request(c.request);
    ASSERT_TRUE(request_bytes);
    auto request = decode_dict_request(*request_bytes);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_TRUE(*request == c.request);
    auto answer_bytes = encode_dict_answer(c.answer);
    ASSERT_TRUE(answer_bytes);
    // The request selects the shape to read: the same bytes would be a flag for one request and an
    // integer for another.
    auto answer = decode_dict_answer(c.request, *answer_bytes);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(*answer == c.answer);
  }
  // The error answer is the one case that reads back as another (an empty statistics list).
  answer_seen[std::variant_size_v<RpcDictAnswer> - 1] = true;
  EXPECT_EQ(std::ranges::count(request_seen, false), 0);
  EXPECT_EQ(std::ranges::count(answer_seen, false), 0);
}

// Tells apart three outcomes: a key that is passed over, an argument that counts as absent, and an
// error that refuses the request.
TEST(RpcDialectTest, RequestDictionariesAreDecodedByTheirFirstUsableOperationKey) {
  namespace rq = dict_request;
  const V hash = V::bytes(kHash16);
  struct Case {
    const char* what;
    V payload;
    std::optional<RpcDictRequest> request;
    std::string error;
  };
  // The hash is a required argument, so a missing or text-valued one is an error, whereas a
  // max_hops of 300, -1 or 2.0 or a timeout given as text just reads as absent. max_hops 0 is kept
  // as a limit. The error texts also fix the order of the checks: an unknown destination_data name
  // is reported only once its hash is there. The reason text keeps its case, "RATE_limit".
  const Case cases[] = {
      {"get wins over drop", dict({{"drop", V::text("path_table")}, {"get", V::text("link_count")}}),
       rq::GetLinkCount{}, ""},
      {"a non-text get is passed over", dict({{"get", V::integer(5)}, {"drop", V::text("path_table")}}),
       rq::DropPathTable{}, ""},
      {"bin operation key", V::map({{V::KeyKind::Bytes, "get", V::text("link_count")}}), std::nullopt,
       "deserialization error: Python RPC request dictionary has no known operation"},
      {"not a map", V::array({}), std::nullopt, "deserialization error: expected dictionary"},
      {"unknown get", dict({{"get", V::text("nope")}}), std::nullopt,
       "deserialization error: unknown Python RPC get path: nope"},
      {"unknown drop", dict({{"drop", V::text("x")}}), std::nullopt,
       "deserialization error: unknown Python RPC drop path: x"},
      {"unknown request", dict({{"request", V::text("x")}}), std::nullopt,
       "deserialization error: unknown Python RPC request path: x"},
      {"missing hash", dict({{"get", V::text("next_hop")}}), std::nullopt,
       "deserialization error: missing destination_hash"},
      {"hash as text", dict({{"get", V::text("packet_q")}, {"packet_hash", V::text("ab")}}), std::nullopt,
       "deserialization error: packet_hash is not bytes"},
      {"3-byte hash", dict({{"get", V::text("next_hop")}, {"destination_hash", V::bytes({1, 2, 3})}}),
       rq::GetNextHop{{1, 2, 3}}, ""},
      {"unknown destination_data without hash", dict({{"destination_data", V::text("x")}}), std::nullopt,
       "deserialization error: missing destination_hash"},
      {"unknown destination_data with hash", dict({{"destination_data", V::text("x")}, {"destination_hash", hash}}),
       std::nullopt, "deserialization error: unknown Python RPC destination_data operation: x"},
      {"unknown identity_data", dict({{"identity_data", V::text("used")}, {"identity_hash", hash}}), std::nullopt,
       "deserialization error: unknown Python RPC identity_data operation: used"},
      {"max_hops 300", dict({{"get", V::text("path_table")}, {"max_hops", V::integer(300)}}), rq::GetPathTable{}, ""},
      {"max_hops -1", dict({{"get", V::text("path_table")}, {"max_hops", V::integer(-1)}}), rq::GetPathTable{}, ""},
      {"max_hops 2.0", dict({{"get", V::text("path_table")}, {"max_hops", V::real(2.0)}}), rq::GetPathTable{}, ""},
      {"max_hops 0", dict({{"get", V::text("path_table")}, {"max_hops", V::integer(0)}}), rq::GetPathTable{0}, ""},
      {"timeout 7", dict({{"request", V::text("path")}, {"destination_hash", hash}, {"timeout", V::integer(7)}}),
       rq::RequestPath{kHash16, 7.0}, ""},
      {"timeout as text",
       dict({{"request", V::text("path")}, {"destination_hash", hash}, {"timeout", V::text("7")}}),
       rq::RequestPath{kHash16, std::nullopt}, ""},
      {"blackhole with reason", dict({{"blackhole_identity", hash}, {"reason", V::text("RATE_limit")}}),
       rq::BlackholeIdentity{kHash16, std::nullopt, "RATE_limit"}, ""},
      {"blackhole key of text", dict({{"blackhole_identity", V::text("ab")}}), std::nullopt,
       "deserialization error: Python RPC request dictionary has no known operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_dict_request(pack(c.payload));
    if (c.request) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_TRUE(*decoded == *c.request);
    } else {
      EXPECT_EQ(decode_request_error(pack(c.payload)), c.error);
    }
  }
}

// Sends well-formed values of fitting and unfitting kinds to the answer decoder, and pins what is
// converted, what falls back to a default and what is refused.
TEST(RpcDialectTest, AnswersAreShapedByTheRequestAndAcceptBothKeyNamings) {
  namespace rq = dict_request;
  namespace an = dict_answer;
  // What an interface dictionary with no usable field decodes to: the id is its position counted
  // from 1, the mode is "Full" and the role "normal".
  auto defaults_row = [] {
    transport::InterfaceStatRpcEntry row;
    row.id = 1;
    row.online = false;
    row.mode = "Full";
    row.role = "normal";
    return row;
  };
  auto mode_row = [&](std::string mode) {
    auto row = defaults_row();
    row.mode = std::move(mode);
    return row;
  };
  // The long field names are read as well as the short ones. The "type" entry in that payload
  // leaves no trace in the expected row, where the role comes from "role".
  auto own_names_row = [&] {
    auto row = defaults_row();
    row.rx_bytes = 5;
    row.online = true;
    row.role = "boundary";
    return row;
  };
  struct Case {
    const char* what;
    RpcDictRequest request;
    V payload;
    std::optional<RpcDictAnswer> answer;
    std::string error;
  };
  // A flag is read by truthiness, so Nil is false and 2 is true, while a count accepts true as 1
  // but refuses Nil. The count 18446744073709551615 fits the value type but not the signed 64-bit
  // answer. Of two names for one field, the short one decides by being present: a text under "rxb"
  // hides a good "rx_bytes", and the field keeps its default. In the dictionary form of the
  // blackholes the key is the identity in hex of either case, so "aB0f" gives AB 0F and "abc"
  // fails for its odd length.
  const Case cases[] = {
      {"error map as statistics", rq::GetInterfaceStats{}, dict({{"error", V::text("x")}}), an::InterfaceStats{}, ""},
      {"error map as link count", rq::GetLinkCount{}, dict({{"error", V::text("x")}}), std::nullopt,
       "deserialization error: expected integer"},
      {"nil as link count", rq::GetLinkCount{}, V::nil(), std::nullopt, "deserialization error: expected integer"},
      {"nil as flag", rq::GetIsBlackholed{kHash16}, V::nil(), an::Flag{false}, ""},
      {"integer 2 as flag", rq::DestinationUsed{kHash16}, V::integer(2), an::Flag{true}, ""},
      {"true as link count", rq::GetLinkCount{}, V::boolean(true), an::Integer{1}, ""},
      {"uint64 max as count", rq::DropPathTable{}, V::integer(~uint64_t{0}), std::nullopt,
       "deserialization error: integer out of range: 18446744073709551615"},
      {"a list of statistics", rq::GetInterfaceStats{}, V::array({dict({{"mode", V::integer(3)}})}),
       an::InterfaceStats{{mode_row("AccessPoint")}}, ""},
      {"mode 1 and mode 9", rq::GetInterfaceStats{},
       dict({{"interfaces", V::array({dict({{"mode", V::integer(1)}}), dict({{"mode", V::integer(9)}})})}}),
       an::InterfaceStats{{mode_row("Full"), [&] {
                             // The second row has no id and gets 2 from its position; its mode
                             // number 9 is unknown and falls back to "Full".
                             auto r = mode_row("Full");
                             r.id = 2;
                             return r;
                           }()}},
       ""},
      {"own field names", rq::GetInterfaceStats{},
       V::array({dict({{"rx_bytes", V::integer(5)}, {"online", V::boolean(true)}, {"role", V::text("boundary")},
                       {"type", V::text("x")}})}),
       an::InterfaceStats{{own_names_row()}}, ""},
      {"a present rxb of the wrong kind hides rx_bytes", rq::GetInterfaceStats{},
       V::array({dict({{"rxb", V::text("5")}, {"rx_bytes", V::integer(5)}})}), an::InterfaceStats{{mode_row("Full")}},
       ""},
      {"statistics of a number", rq::GetInterfaceStats{}, V::integer(1), std::nullopt,
       "deserialization error: expected interface stats dictionary"},
      {"path table of a map", rq::GetPathTable{}, dict({}), std::nullopt,
       "deserialization error: expected path table list"},
      {"path row without hash", rq::GetPathTable{}, V::array({dict({})}), std::nullopt,
       "deserialization error: missing hash"},
      {"path row not a map", rq::GetPathTable{}, V::array({V::nil()}), std::nullopt,
       "deserialization error: expected dictionary"},
      {"rate table of nil", rq::GetRateTable{}, V::nil(), std::nullopt,
       "deserialization error: expected rate table list"},
      {"text as hash", rq::GetNextHop{kHash16}, V::text("x"), std::nullopt,
       "deserialization error: expected optional bytes"},
      {"bytes as name", rq::GetNextHopIfName{kHash16}, V::bytes({}), std::nullopt,
       "deserialization error: expected optional string"},
      {"integer as float", rq::GetPacketQ{kHash16}, V::integer(3), an::OptionalFloat{3.0}, ""},
      {"text as float", rq::GetPacketQ{kHash16}, V::text("3"), std::nullopt,
       "deserialization error: expected optional float"},
      {"anything as done", rq::DropPath{kHash16}, dict({{"error", V::nil()}}), an::Done{}, ""},
      {"blackholes of a number", rq::GetBlackholedIdentities{}, V::integer(0), std::nullopt,
       "deserialization error: expected blackhole list or dictionary"},
      {"blackhole list form", rq::GetBlackholedIdentities{},
       V::array({dict({{"identity_hash", V::bytes({1})}, {"until", V::integer(5)}})}),
       an::Blackholes{{{{1}, 5.0, std::nullopt, std::nullopt}}}, ""},
      {"blackhole list without identity", rq::GetBlackholedIdentities{}, V::array({dict({})}), std::nullopt,
       "deserialization error: missing identity_hash"},
      {"mixed-case hex key", rq::GetBlackholedIdentities{}, dict({{"aB0f", dict({})}}),
       an::Blackholes{{{{0xAB, 0x0F}, std::nullopt, std::nullopt, std::nullopt}}}, ""},
      {"three digits", rq::GetBlackholedIdentities{}, dict({{"abc", dict({})}}), std::nullopt,
       "deserialization error: invalid blackhole identity hash key: Odd number of digits"},
      {"not hex", rq::GetBlackholedIdentities{}, dict({{"zz", dict({})}}), std::nullopt,
       "deserialization error: invalid blackhole identity hash key: Invalid character 'z' at position 0"},
      {"blackhole value not a map", rq::GetBlackholedIdentities{}, dict({{"ab", V::nil()}}), std::nullopt,
       "deserialization error: expected dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_dict_answer(c.request, pack(c.payload));
    if (c.answer) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_TRUE(*decoded == *c.answer);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

// The whole table has to be readable before the fault of a single row is reported, so the decoder
// cannot return at the first bad row.
TEST(RpcDialectTest, AReadFailureLaterInATableWinsOverAnEarlierRowFault) {
  struct Case {
    RpcDictRequest request;
    ByteVec payload;
    std::string error;
  };
  // 0x92 announces two rows and 0x80 is an empty map, a row that lacks its hash. When the second
  // row is cut short or has an unsupported code, that error is reported; when it is another empty
  // map, the table reads to its end and the missing hash comes out. The 0xDC and 0xDD payloads
  // repeat this for the longer array headers, and the last one breaks off inside the header
  // itself.
  const Case cases[] = {
      {dict_request::GetPathTable{}, {0x92, 0x80, 0xA3, 'a'}, "deserialization error: truncated msgpack"},
      {dict_request::GetRateTable{}, {0xDC, 0x00, 0x02, 0x80, 0xC1},
       "deserialization error: unsupported msgpack type code 0xc1"},
      {dict_request::GetPathTable{}, {0x92, 0x80, 0x80}, "deserialization error: missing hash"},
      {dict_request::GetRateTable{}, {0xDD, 0x00, 0x00, 0x00, 0x02, 0x80}, "deserialization error: truncated msgpack"},
      {dict_request::GetPathTable{}, {0xDC, 0x00}, "deserialization error: truncated msgpack"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_dict_answer(c.request, c.payload);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

// This is a one-way change: the absent source comes back filled with the identity, so such a row
// does not round-trip. That is why the blackhole rows in the round-trip test all have a source.
TEST(RpcDialectTest, ABlackholeRowWithoutSourceIsWrittenWithItsIdentityAsSource) {
  auto bytes = encode_dict_answer(dict_answer::Blackholes{{{kHash16, std::nullopt, std::nullopt, "manual"}}});
  ASSERT_TRUE(bytes);
  auto back = decode_dict_answer(dict_request::GetBlackholedIdentities{}, *bytes);
  ASSERT_TRUE(back);
  const auto& rows = std::get<dict_answer::Blackholes>(*back).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, kHash16);
}

// Damaged payloads never crash a decoder (the sanitizers watch) and never decode into
// something that cannot be written back.
TEST(RpcDialectTest, DamagedPayloadsAreRefusedOrDecodedSafely) {
  // Starts from valid encodings of requests and answers, so that the damaged ones still get past
  // the first checks and reach the deeper code.
  std::vector<ByteVec> corpus;
  const std::vector<RpcDictRequest> requests = {
      dict_request::GetPathTable{3},         dict_request::RequestPath{kHash16, 1.0},
      dict_request::BlackholeIdentity{kHash16, 5.0, "x"}, dict_request::GetPacketQ{ByteVec(32, 1)},
      dict_request::GetInterfaceStats{},     dict_request::GetBlackholedIdentities{},
      dict_request::GetRateTable{},          dict_request::GetLinkCount{}};
  // The encodings are dereferenced unchecked; the samples must be ones that can be written.
  for (const auto& r : requests) corpus.push_back(*encode_dict_request(r));
  corpus.push_back(*encode_dict_answer(dict_answer::InterfaceStats{{sample_interface()}}));
  corpus.push_back(*encode_dict_answer(dict_answer::PathRows{{{kHash16, "eth0", kHash16, 1, 2, 3}}}));
  corpus.push_back(*encode_dict_answer(dict_answer::RateRows{{{kHash16, {1.0}, 1, 2, 3, 4}}}));
  corpus.push_back(*encode_dict_answer(dict_answer::Blackholes{{{kHash16, 1.0, kHash16, "x"}}}));
  base::Mutator mutator(0x5eed'd1c7, corpus);
  for (int i = 0; i < 4000; ++i) {
    const ByteVec payload = mutator.next(1 + static_cast<int>(mutator.below(3)));
    size_t pos = 0;
    auto value = read_rpc_value(payload, pos);
    if (value) {
      // The reader may stop before the end, but never beyond it.
      EXPECT_LE(pos, payload.size());
      ByteVec again;
      EXPECT_TRUE(write_rpc_value(*value, again));
    }
    if (auto request = decode_dict_request(payload)) {
      EXPECT_TRUE(encode_dict_request(*request));
    }
    // The shape comes from the request and not from the bytes, so each payload is tried against
    // all the sample requests, including payloads that began as a request or as the answer to
    // another operation.
    for (const auto& r : requests) {
      if (auto answer = decode_dict_answer(r, payload)) {
        // What the decoder lets through must lie within what the encoder can write, such as
        // integers in the MessagePack range.
        EXPECT_TRUE(encode_dict_answer(*answer));
      }
    }
  }
}

}  // namespace
}  // namespace rns::runtime::rpc_dialect_test
