/*
 * Checks both directions of the client's conversion: transport requests into dictionary requests,
 * and dictionary answers into transport replies. Each test walks a table of cases that share one
 * 16-byte hash, held both as a fixed array for the transport side and as a byte vector for the
 * dialect side. The time is passed in as a constant, so a lifetime relative to now and an absolute
 * end time can be compared exactly. Requests are compared as values, replies through their debug
 * text.
 */
#include "rns-runtime/rpc/dialect_convert.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rns::runtime::rpc_dialect_convert_test {
namespace {

using base::ByteVec;
using base::Hash16;
namespace rq = dict_request;
namespace an = dict_answer;
namespace treq = transport::request;
namespace tres = transport::response;
using transport::BlackholeReason;

// Sixteen different bytes, so a shifted, reordered or shortened copy would not compare equal.
const Hash16 kHash{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const ByteVec kBytes(kHash.begin(), kHash.end());
const base::Hash32 kPacket{0x33};
const ByteVec kPacketBytes(kPacket.begin(), kPacket.end());
// A quarter second is exact in a double, so kNow + 3600.0 and kNow - 50.0 carry no rounding and
// the tests can compare with plain equality.
constexpr double kNow = 1'000'000.25;

TEST(RpcDialectConvertTest, RequestsWithADictionaryFormAreBuiltAndTheOthersHaveNone) {
  struct Case {
    const char* what;
    transport::RpcRequest request;
    // Empty when the request has no dictionary form; an empty optional equals only another empty
    // one, so a form built by mistake fails the case.
    std::optional<RpcDictRequest> dict;
  };
  // The two blackhole rows show the derived arguments. A lifetime of 3600 seconds becomes the
  // absolute time 1'003'600.25, and no lifetime stays absent. The reason is sent as the enum's
  // text, "rate_limit", unless the request has its own text: Manual with "spam" sends "spam".
  const Case cases[] = {
      {"path table", treq::GetPathTable{}, rq::GetPathTable{}},
      {"interface stats", treq::GetInterfaceStats{}, rq::GetInterfaceStats{}},
      {"rate table", treq::GetRateTable{}, rq::GetRateTable{}},
      {"link count", treq::GetLinkCount{}, rq::GetLinkCount{}},
      {"next hop", treq::GetNextHop{kHash}, rq::GetNextHop{kBytes}},
      {"next hop name", treq::GetNextHopIfName{kHash}, rq::GetNextHopIfName{kBytes}},
      {"rssi", treq::GetPacketRssi{kPacket}, rq::GetPacketRssi{kPacketBytes}},
      {"snr", treq::GetPacketSnr{kPacket}, rq::GetPacketSnr{kPacketBytes}},
      {"q", treq::GetPacketQ{kPacket}, rq::GetPacketQ{kPacketBytes}},
      {"first hop timeout", treq::FirstHopTimeout{kHash}, rq::GetFirstHopTimeout{kBytes}},
      {"blackholed", treq::GetBlackholedIdentities{}, rq::GetBlackholedIdentities{}},
      {"is blackholed", treq::IsBlackholed{kHash}, rq::GetIsBlackholed{kBytes}},
      {"drop path", treq::DropPath{kHash}, rq::DropPath{kBytes}},
      {"drop all via", treq::DropAllVia{kHash}, rq::DropAllVia{kBytes}},
      {"drop path table", treq::DropPathTable{}, rq::DropPathTable{}},
      {"drop announces", treq::DropRecentAnnounces{}, rq::DropRecentAnnounces{}},
      {"drop queues", treq::DropAnnounceQueues{}, rq::DropAnnounceQueues{}},
      {"blackhole for an hour", treq::BlackholeIdentity{kHash, 3600.0, BlackholeReason::RateLimit, std::nullopt},
       rq::BlackholeIdentity{kBytes, kNow + 3600.0, "rate_limit"}},
      {"blackhole with its own text", treq::BlackholeIdentity{kHash, std::nullopt, BlackholeReason::Manual, "spam"},
       rq::BlackholeIdentity{kBytes, std::nullopt, "spam"}},
      {"unblackhole", treq::UnblackholeIdentity{kHash}, rq::UnblackholeIdentity{kBytes}},
      {"use", treq::UseDestination{kHash}, rq::DestinationUsed{kBytes}},
      {"retain", treq::RetainDestination{kHash}, rq::DestinationRetain{kBytes}},
      {"retain identity", treq::RetainIdentity{kHash}, rq::IdentityRetain{kBytes}},
      {"unretain", treq::UnretainDestination{kHash}, rq::DestinationUnretain{kBytes}},
      {"recent announces", treq::GetRecentAnnounces{}, std::nullopt},
      {"next hop bitrate", treq::GetNextHopBitrate{kHash}, std::nullopt},
      {"remote status", treq::RemoteStatus{}, std::nullopt},
      {"purge", treq::PurgeUnverifiedBlackholes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(to_dict_request(c.request, kNow) == c.dict);
  }
}

TEST(RpcDialectConvertTest, AnswersBecomeTransportRepliesAndShortHashesAreLeftOut) {
  transport::PathTableRpcEntry path;
  path.hash = kHash;
  path.timestamp = 1.0;
  path.hops = 2;
  path.expires = 3.0;
  path.interface = "eth0";
  // Expected for an end time 50 seconds before now: the remaining lifetime is 0.0, not -50. The
  // answer has no creation time, so the row takes now.
  transport::BlackholeRpcEntry past;
  past.identity_hash = kHash;
  past.source = kHash;
  past.created = kNow;
  past.ttl = 0.0;
  past.reason = BlackholeReason::RateLimit;
  // The label keeps the text as it came, while the enum beside it is what that text was recognised
  // as.
  past.reason_label = "RateLimit";
  // Expected for a row without an end time and with a 4-byte source: both fields keep their
  // defaults, and the row itself stays.
  transport::BlackholeRpcEntry open;
  open.identity_hash = kHash;
  open.created = kNow;
  transport::BlackholeRpcEntry future = open;
  future.ttl = 10.0;
  // Hashes longer than 16 bytes are converted, while those of 3, 8 or 15 bytes count as absent.
  const ByteVec longer(20, 0x44);
  struct Case {
    const char* what;
    RpcDictAnswer answer;
    transport::RpcResponse response;
  };
  // A row whose own hash is too short disappears from the list, but a short next hop or source
  // only empties that field. The rate row also checks the field order: the dialect has the
  // timestamps second and 5 last, the transport has 5 before 4.0 and the timestamps last.
  const Case cases[] = {
      {"path rows", an::PathRows{{{ByteVec(8, 1), "x", {}, 0, 0, 0}, {kBytes, "eth0", ByteVec(8, 2), 1.0, 3.0, 2}}},
       tres::PathTable{{path}}},
      {"rate rows", an::RateRows{{{ByteVec(3, 1), {}, 0, 0, 0, 0}, {kBytes, {1.0}, 2.0, 3.0, 4.0, 5}}},
       tres::RateTable{{{kHash, 2.0, 3.0, 5, 4.0, {1.0}}}}},
      {"20-byte hash", an::OptionalHash{longer}, tres::HashResult{*base::to_array<16>(longer)}},
      {"8-byte hash", an::OptionalHash{ByteVec(8, 1)}, tres::HashResult{}},
      {"no hash", an::OptionalHash{}, tres::HashResult{}},
      {"text", an::OptionalText{"eth0"}, tres::StringResult{"eth0"}},
      {"float", an::OptionalFloat{2.5}, tres::FloatResult{2.5}},
      {"integer", an::Integer{-3}, tres::IntResult{-3}},
      {"flag", an::Flag{true}, tres::BoolResult{true}},
      {"done", an::Done{}, tres::Ok{}},
      {"blackholes",
       an::Blackholes{{{ByteVec(15, 1), {}, {}, {}},
                       {longer, kNow - 50.0, kBytes, "RateLimit"},
                       {kBytes, std::nullopt, ByteVec(4, 1), std::nullopt},
                       {kBytes, kNow + 10.0, std::nullopt, std::nullopt}}},
       tres::BlackholeList{{[&] {
                              // The same expired row, but under the hash taken from the 20-byte
                              // value.
                              auto e = past;
                              e.identity_hash = *base::to_array<16>(longer);
                              return e;
                            }(),
                            open, future}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = to_rpc_response(c.answer, kNow);
    EXPECT_EQ(transport::debug_text(response), transport::debug_text(c.response));
  }
}

}  // namespace
}  // namespace rns::runtime::rpc_dialect_convert_test
