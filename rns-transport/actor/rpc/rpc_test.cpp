/*
 * Runs handle_rpc against a small transport built afresh for each case, and checks both the answer
 * and the state left behind. A table pairs each request with a setup, a check and the expected
 * value of routing_state_dirty; the loop below it runs them in that order, then verifies that
 * every alternative of the request variant had a case. Two further tests cover the debug text of
 * requests and answers, and the way a request leaves its save to the maintenance pass. The clock
 * stands at kStart, so ages, expiries and deadlines can be compared exactly.
 */
#include "rns-transport/actor/rpc/rpc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/msgpack/reader.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/rpc/manifest.hpp"

namespace rns::transport::rpc_test {
namespace {

using testing::hash16;
using testing::hash32;
using testing::kStart;

PublicKey key_of(uint8_t fill) {
  PublicKey key;
  key.fill(fill);
  return key;
}

// Links the identity cases to destinations: an identity is the truncated hash of a public key, so
// identity_of(0x11) is the one behind whichever destination known() stored with fill 0x11.
Hash16 identity_of(uint8_t fill) { return crypto::truncated_hash(key_of(fill)); }

const Hash16 kRouted = hash16(0xA1);    // live path through kNextHop on interface 1
const Hash16 kDirect = hash16(0xA2);    // live neighbour on interface 2 (bitrate 0)
const Hash16 kStale = hash16(0xA3);     // expired path on interface 1
// The missing registration shows differently by query: the path table makes up the name
// interface_9, GetNextHopIfName answers with no value, and GetNextHopInterfaceId still gives 9.
const Hash16 kGone = hash16(0xA4);      // live path on interface 9, which is not registered
// Next-hop queries answer for a local destination without a path: the hop is this node's own
// transport identity and the bitrate is 0.0, whereas kUnknown gets no bitrate value.
const Hash16 kLocal = hash16(0xA5);     // a destination of this process, no path
const Hash16 kUnknown = hash16(0xAF);
const Hash16 kNextHop = hash16(0xB1);
// Besides being the next hop of local destinations, this hash is reported as the source of
// blackhole entries that record none.
const Hash16 kTransportId = hash16(0xC1);
const Hash16 kPeer = hash16(0xC2);
const Hash32 kHeard = hash32(0xE1);  // in the signal cache with RSSI and SNR only

// Reads the answer as T. A wrong alternative is recorded as a failure and a default T is returned,
// so std::get does not throw; the default is static because the caller receives a reference that
// must outlive the call.
template <typename T>
const T& as(const RpcResponse& r) {
  static const T empty{};
  EXPECT_TRUE(std::holds_alternative<T>(r)) << "variant index " << r.index();
  return std::holds_alternative<T>(r) ? std::get<T>(r) : empty;
}

// A transport with a few paths, interfaces and cached announces; one per case.
class RpcWorld : public testing::ActorTest {
 public:
  using ActorTest::logs;
  using ActorTest::state;
  // Several checks count rows over the whole of a table, so an entry added here changes their
  // numbers: 3 live paths listed, 4 paths dropped, 2 announces, 2 interfaces. A case that needs
  // more state adds it in its own setup.
  RpcWorld() {
    base::log::set_level("rns_transport::actor::rpc", base::log::Level::trace);
    // At this bitrate the timeout cases add 4000 bits / 10,000,000 bits per second = 0.0004
    // seconds: ExtraLinkProofTimeout answers 0.0004 and FirstHopTimeout 6.0 + 0.0004 = 6.0004.
    add(1).bitrate = 10'000'000;
    auto& shared = add(2, InterfaceRole::SharedServer, InterfaceMode::Gateway);
    // A zero bitrate must not be used as a divisor: the extra time for this interface is 0.0 and
    // the first-hop timeout stays at 6.0.
    shared.bitrate = 0;
    shared.online = std::make_shared<std::atomic<bool>>(true);
    state.transport_identity_hash = kTransportId;
    add_path(kRouted, 1, 2, kNextHop);
    add_path(kDirect, 2, 1);
    // A path is live while expires is not below the current time, so one second before kStart
    // makes this one expired. It still occupies the table until something removes it.
    add_path(kStale, 1, 3).expires = kStart - 1;
    add_path(kGone, 9, 4);
    state.local_destinations.insert(kLocal);
    state.path_states[kRouted] = static_cast<uint8_t>(PathState::Unresponsive);
    // The two times give the announce list a definite order, kDirect at kStart - 1 ahead of
    // kRouted at kStart - 5, and the differing key fills put the destinations behind different
    // identities.
    known(kRouted, 0x11, kStart - 5);
    known(kDirect, 0x12, kStart - 1);
    // Both readings are exact in binary floating point, so the checks can compare the widened
    // doubles with plain equality.
    state.packet_signal_cache.readings[kHeard] = SignalReadings{-70.5f, 9.25f, std::nullopt};
    state.rate_table[kRouted].last = kStart;
    state.interface_traffic[1] = InterfaceTraffic{1000, 2000};
  }

  KnownDestination& known(const Hash16& dest, uint8_t key_fill, double timestamp) {
    KnownDestination entry;
    entry.destination_hash = dest;
    entry.timestamp = timestamp;
    entry.public_key = key_of(key_fill);
    return state.known_destinations.insert_or_assign(dest, entry).first->second;
  }

  // Writes straight into blackhole_table, dated ten seconds back, and leaves blackholed_identities
  // as it was. With a ttl of 5.0 the entry ended at kStart - 5 and has lapsed; with 50.0 it runs
  // until kStart + 40; without a ttl it still counts as blackholed.
  void blackhole(const Hash16& identity, BlackholeReason reason, std::optional<Hash16> source = std::nullopt,
                 std::optional<double> ttl = std::nullopt) {
    state.blackhole_table[identity] = BlackholeEntry{kStart - 10, ttl, reason, std::nullopt, source};
  }

  RpcResponse ask(RpcRequest request) { return handle_rpc(state, std::move(request)); }
  // GoogleTest's Test class leaves TestBody pure virtual; the empty override lets a test create
  // this fixture as a plain local object, as often as it needs.
  void TestBody() override {}
};

struct Case {
  const char* name;
  std::function<void(RpcWorld&)> setup;
  RpcRequest request;
  std::function<void(const RpcResponse&, RpcWorld&)> check;
  // Expected routing_state_dirty after the request. A row that leaves it out asserts that the
  // request did not mark the state, which includes DropAllVia even when it removes a path;
  // DropPath expects true even for an unknown destination.
  bool dirty = false;
};

TEST(RpcTest, EveryRequestIsAnsweredAsDescribed) {
  // Requests that take an identity match it against the hashed public keys of known destinations,
  // and kRouted was stored with fill 0x11. ResolveIdentityHash gives this same value for kRouted
  // and for the identity itself.
  const Hash16 kIdentity = identity_of(0x11);  // behind kRouted
  const auto none = [](RpcWorld&) {};
  const Case cases[] = {
      {"GetPathTable", none, request::GetPathTable{},
       [](const RpcResponse& r, RpcWorld&) {
         const auto& rows = as<response::PathTable>(r).rows;
         // Three of the four paths are live: kRouted, kDirect and kGone. A failed ASSERT in a
         // lambda leaves only that lambda, so the remaining cases still run.
         ASSERT_EQ(rows.size(), 3u);  // the expired path is left out
         for (const auto& row : rows) {
           if (row.hash == kGone) {
             EXPECT_EQ(row.interface, "interface_9");
             EXPECT_EQ(row.interface_mode, InterfaceMode::Full);
           }
           if (row.hash == kDirect) {
             EXPECT_EQ(row.interface, "if2");
             EXPECT_EQ(row.interface_role, InterfaceRole::SharedServer);
             EXPECT_EQ(row.via, std::nullopt);
           }
           if (row.hash == kRouted) {
             EXPECT_EQ(row.via, kNextHop);
           }
         }
       }},
      {"GetInterfaceStats", none, request::GetInterfaceStats{},
       [](const RpcResponse& r, RpcWorld&) {
         const auto& rows = as<response::InterfaceStats>(r).rows;
         ASSERT_EQ(rows.size(), 2u);
         // These rows are read by position, interface 1 first, whereas the path rows above are
         // picked out by hash.
         EXPECT_EQ(rows[0].rx_bytes, 1000u);
         EXPECT_EQ(rows[0].tx_bytes, 2000u);
         EXPECT_EQ(rows[1].rx_bytes, 0u);
         EXPECT_EQ(rows[1].mode, "Gateway");
         EXPECT_EQ(rows[1].role, "shared_server");
         EXPECT_EQ(rows[0].announce_queue, 0u);
         EXPECT_EQ(rows[0].clients, std::nullopt);
       }},
      {"GetRateTable", none, request::GetRateTable{},
       [](const RpcResponse& r, RpcWorld&) {
         const auto& rows = as<response::RateTable>(r).rows;
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0].last, kStart);
       }},
      {"GetLinkCount", [](RpcWorld& t) { t.state.link_table[kRouted] = LinkEntry{}; }, request::GetLinkCount{},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::IntResult>(r).value, 1); }},
      {"GetRecentAnnounces", none, request::GetRecentAnnounces{},
       [](const RpcResponse& r, RpcWorld&) {
         const auto& rows = as<response::Announces>(r).rows;
         ASSERT_EQ(rows.size(), 2u);
         EXPECT_EQ(rows[0].dest_hash, kDirect);  // newest first
       }},
      {"GetNextHop routed", none, request::GetNextHop{kRouted},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::HashResult>(r).value, kNextHop); }},
      {"GetNextHop neighbour", none, request::GetNextHop{kDirect},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::HashResult>(r).value, std::nullopt); }},
      {"GetNextHop local", none, request::GetNextHop{kLocal},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::HashResult>(r).value, kTransportId); }},
      {"GetNextHopIfName", none, request::GetNextHopIfName{kRouted},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::StringResult>(r).value, "if1"); }},
      {"GetNextHopIfName deregistered", none, request::GetNextHopIfName{kGone},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::StringResult>(r).value, std::nullopt); }},
      {"GetNextHopBitrate local", none, request::GetNextHopBitrate{kLocal},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, 0.0); }},
      {"GetNextHopBitrate unknown", none, request::GetNextHopBitrate{kUnknown},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, std::nullopt); }},
      {"GetNextHopInterfaceId deregistered", none, request::GetNextHopInterfaceId{kGone},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::IntResult>(r).value, 9); }},
      {"GetNextHopInterfaceId unknown", none, request::GetNextHopInterfaceId{kUnknown},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::IntResult>(r).value, -1); }},
      {"GetPacketRssi", none, request::GetPacketRssi{kHeard},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, -70.5); }},
      {"GetPacketSnr", none, request::GetPacketSnr{kHeard},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, 9.25); }},
      {"GetPacketQ absent value", none, request::GetPacketQ{kHeard},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, std::nullopt); }},
      {"GetPacketRssi unknown packet", none, request::GetPacketRssi{hash32(0xEE)},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, std::nullopt); }},
      {"FirstHopTimeout", none, request::FirstHopTimeout{kRouted},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_DOUBLE_EQ(*as<response::FloatResult>(r).value, 6.0004); }},
      {"FirstHopTimeout bitrate 0", none, request::FirstHopTimeout{kDirect},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, 6.0); }},
      {"FirstHopTimeout unknown", none, request::FirstHopTimeout{kUnknown},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, 6.0); }},
      {"ExtraLinkProofTimeout", none, request::ExtraLinkProofTimeout{1},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_DOUBLE_EQ(*as<response::FloatResult>(r).value, 0.0004); }},
      {"ExtraLinkProofTimeout bitrate 0", none, request::ExtraLinkProofTimeout{2},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, 0.0); }},
      {"ExtraLinkProofTimeout unknown", none, request::ExtraLinkProofTimeout{7},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::FloatResult>(r).value, 0.0); }},
      {"DropPath takes expired paths along", none, request::DropPath{kRouted},
       [](const RpcResponse& r, RpcWorld& t) {
         as<response::Ok>(r);
         EXPECT_FALSE(t.state.path_table.contains(kRouted));
         // Removing a path that exists sweeps out kStale as well, although the request did not
         // name it. The next case shows that an unknown destination triggers no such sweep.
         EXPECT_FALSE(t.state.path_table.contains(kStale));
         // The remembered state goes with the path, or a later path to the same destination would
         // find the old Unresponsive mark.
         EXPECT_FALSE(t.state.path_states.contains(kRouted));
       },
       true},
      {"DropPath unknown", none, request::DropPath{kUnknown},
       [](const RpcResponse& r, RpcWorld& t) {
         as<response::Ok>(r);
         EXPECT_TRUE(t.state.path_table.contains(kStale));
       },
       true},
      {"SuppressPathInterface", none, request::SuppressPathInterface{kRouted, 2, 30.0},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_TRUE(as<response::BoolResult>(r).value);
         // What is stored is the end of the suppression, not its length, under a key of
         // destination and interface together.
         EXPECT_EQ(t.state.suppressed_path_interfaces.at({kRouted, 2}), kStart + 30.0);
       }},
      {"SuppressPathInterface infinite", none,
       request::SuppressPathInterface{kRouted, 2, std::numeric_limits<double>::infinity()},
       [](const RpcResponse& r, RpcWorld& t) {
         // An infinite duration would give a suppression that does not end, so it is refused and
         // nothing is stored.
         EXPECT_FALSE(as<response::BoolResult>(r).value);
         EXPECT_TRUE(t.state.suppressed_path_interfaces.empty());
       }},
      {"SuppressCurrentPathInterface", none, request::SuppressCurrentPathInterface{kRouted, 5.0},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_TRUE(as<response::BoolResult>(r).value);
         // The request names no interface; it is taken from the live path, which for kRouted runs
         // over interface 1.
         EXPECT_TRUE(t.state.suppressed_path_interfaces.contains({kRouted, 1}));
       }},
      {"SuppressCurrentPathInterface on the only interface that sends",
       [](RpcWorld& t) { t.state.interfaces.at(2).outbound = false; },
       request::SuppressCurrentPathInterface{kRouted, 5.0},
       [](const RpcResponse& r, RpcWorld& t) {
         // With sending switched off on interface 2, interface 1 is the last one that sends.
         // Suppressing it would leave no way out, so the request answers false and stores nothing.
         EXPECT_FALSE(as<response::BoolResult>(r).value);
         EXPECT_TRUE(t.state.suppressed_path_interfaces.empty());
       }},
      {"SuppressCurrentPathInterface without path", none, request::SuppressCurrentPathInterface{kStale, 5.0},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_FALSE(as<response::BoolResult>(r).value); }},
      {"DropAnnounceQueues", [](RpcWorld& t) { t.state.interfaces.at(1).announce_queue.push_back(QueuedAnnounce{}, t.state.queued_announce_sources); },
       request::DropAnnounceQueues{},
       [](const RpcResponse& r, RpcWorld& t) {
         as<response::Ok>(r);
         EXPECT_TRUE(t.state.interfaces.at(1).announce_queue.empty());
       }},
      {"GetBlackholedIdentities",
       [&](RpcWorld& t) {
         t.blackhole(kIdentity, BlackholeReason::Manual);
         t.blackhole(hash16(0x77), BlackholeReason::RateLimit, kPeer);
       },
       request::GetBlackholedIdentities{},
       [&](const RpcResponse& r, RpcWorld&) {
         const auto& rows = as<response::BlackholeList>(r).rows;
         ASSERT_EQ(rows.size(), 2u);
         for (const auto& row : rows) {
           // An entry without a recorded source is reported under this node's own identity; one
           // with a source keeps it.
           EXPECT_EQ(row.source, row.identity_hash == kIdentity ? kTransportId : kPeer);
           // kIdentity counts as verified because the fixture knows a public key that hashes to
           // it; none is known for 0x77.
           EXPECT_EQ(row.verified, row.identity_hash == kIdentity);
         }
       }},
      {"BlackholeIdentity drops the identity's paths",
       [&](RpcWorld& t) { t.blackhole(kIdentity, BlackholeReason::Manual, kPeer); },
       request::BlackholeIdentity{kIdentity, std::nullopt, BlackholeReason::Manual, "spam"},
       [&](const RpcResponse& r, RpcWorld& t) {
         as<response::Ok>(r);
         // kRouted goes because its known public key hashes to kIdentity; kDirect carries the key
         // with fill 0x12 and stays.
         EXPECT_FALSE(t.state.path_table.contains(kRouted));
         EXPECT_FALSE(t.state.path_states.contains(kRouted));
         EXPECT_TRUE(t.state.path_table.contains(kDirect));
         // The setup left an entry from kPeer and the request carries no source, so the new entry
         // must replace the old source too.
         EXPECT_EQ(t.state.blackhole_table.at(kIdentity).source, std::nullopt);
         // This set is kept beside the table and has to change with it. The setup wrote only the
         // table, so the identity's presence here comes from the request.
         EXPECT_TRUE(t.state.blackholed_identities->contains(kIdentity));
       },
       true},
      {"UnblackholeIdentity", [&](RpcWorld& t) { t.blackhole(kIdentity, BlackholeReason::Manual); },
       request::UnblackholeIdentity{kIdentity},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_TRUE(as<response::BoolResult>(r).value); }, true},
      {"UnblackholeIdentity unknown", none, request::UnblackholeIdentity{kIdentity},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_FALSE(as<response::BoolResult>(r).value); }},
      {"IsBlackholed lapsed", [&](RpcWorld& t) { t.blackhole(kIdentity, BlackholeReason::Manual, {}, 5.0); },
       request::IsBlackholed{kIdentity},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_FALSE(as<response::BoolResult>(r).value); }},
      {"IsBlackholed", [&](RpcWorld& t) { t.blackhole(kIdentity, BlackholeReason::Manual, {}, 50.0); },
       request::IsBlackholed{kIdentity},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_TRUE(as<response::BoolResult>(r).value); }},
      {"ClearSystemBlackholes",
       [&](RpcWorld& t) {
         t.blackhole(kIdentity, BlackholeReason::Manual);
         t.blackhole(hash16(0x77), BlackholeReason::Malformed, kPeer);
       },
       request::ClearSystemBlackholes{},
       [&](const RpcResponse& r, RpcWorld& t) {
         // The Malformed entry is cleared although it names kPeer as its source, and the manual
         // one stays. With only manual entries, as in the next case, the answer is 0 and the state
         // is not marked dirty.
         EXPECT_EQ(as<response::IntResult>(r).value, 1);
         EXPECT_TRUE(t.state.blackhole_table.contains(kIdentity));
       },
       true},
      {"ClearSystemBlackholes only manual", [&](RpcWorld& t) { t.blackhole(kIdentity, BlackholeReason::Manual); },
       request::ClearSystemBlackholes{},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::IntResult>(r).value, 0); }},
      {"BuildBlackholeManifest empty cache",
       [&](RpcWorld& t) {
         t.blackhole(kIdentity, BlackholeReason::Manual);
         // Without a known public key for kIdentity its entry is left out of the manifest, which
         // leaves the empty msgpack map, the single byte 0x80. The case that follows sends 0x90,
         // an empty array, and is refused for its type.
         t.state.known_destinations.clear();
       },
       request::BuildBlackholeManifest{kTransportId},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::Data>(r).bytes, base::ByteVec{0x80}); }},
      {"ApplyBlackholeManifest not a map", none, request::ApplyBlackholeManifest{{0x90}, kPeer},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::Error>(r).text, "manifest root is not a map"); }},
      {"ApplyBlackholeManifest empty", none, request::ApplyBlackholeManifest{{0x80}, kPeer},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::IntResult>(r).value, 0); }},
      {"HaltInterface", none, request::HaltInterface{2},
       [](const RpcResponse& r, RpcWorld& t) {
         as<response::Ok>(r);
         EXPECT_FALSE(t.state.interfaces.at(2).online->load());
         EXPECT_EQ(t.logs.count("interface halted via RPC"), 1u);
       }},
      {"HaltInterface unknown", none, request::HaltInterface{42},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_EQ(as<response::Error>(r).text, "interface 42 not found");
         EXPECT_EQ(t.logs.count("interface halted via RPC"), 0u);
       }},
      {"ResumeInterface", [](RpcWorld& t) { t.state.interfaces.at(2).online->store(false); },
       request::ResumeInterface{2},
       [](const RpcResponse& r, RpcWorld& t) {
         as<response::Ok>(r);
         EXPECT_TRUE(t.state.interfaces.at(2).online->load());
       }},
      {"ResumeInterface unknown", none, request::ResumeInterface{7},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::Error>(r).text, "interface 7 not found"); }},
      {"DropAllVia", none, request::DropAllVia{kNextHop},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_EQ(as<response::IntResult>(r).value, 1);
         EXPECT_FALSE(t.state.path_table.contains(kRouted));
       }},
      {"DropAllVia unused", none, request::DropAllVia{kUnknown},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_EQ(as<response::IntResult>(r).value, 0);
         // The line is logged even when no path used the next hop.
         EXPECT_EQ(t.logs.count("dropped paths via next hop"), 1u);
       }},
      {"DropPathTable", [](RpcWorld& t) { t.state.path_request_times[kUnknown] = kStart; }, request::DropPathTable{},
       [](const RpcResponse& r, RpcWorld& t) {
         // The count covers the whole table, expired kStale included, unlike the 3 rows that
         // GetPathTable lists.
         EXPECT_EQ(as<response::IntResult>(r).value, 4);
         EXPECT_TRUE(t.state.path_table.empty());
         EXPECT_TRUE(t.state.path_states.empty());
         EXPECT_TRUE(t.state.path_request_times.empty());
       },
       true},
      {"DropRecentAnnounces", none, request::DropRecentAnnounces{},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_EQ(as<response::IntResult>(r).value, 2);
         EXPECT_TRUE(t.state.known_destinations.empty());
       },
       true},
      {"RemoteStatus", none, request::RemoteStatus{true},
       [](const RpcResponse& r, RpcWorld&) {
         auto decoded = base::DecodedValue::parse(as<response::Data>(r).bytes);
         // The next check dereferences the decoded value, so a parse failure has to end the case
         // here.
         ASSERT_TRUE(decoded);
         EXPECT_EQ(decoded->root().via.array.size, 2u);
       }},
      {"RemotePath", none, request::RemotePath{kDirect, std::nullopt},
       [](const RpcResponse& r, RpcWorld&) {
         auto decoded = base::DecodedValue::parse(as<response::Data>(r).bytes);
         ASSERT_TRUE(decoded);
         EXPECT_EQ(decoded->root().via.array.size, 1u);
       }},
      {"SetPathState", none, request::SetPathState{kDirect, PathState::Responsive},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_TRUE(as<response::BoolResult>(r).value);
         EXPECT_EQ(t.state.path_states.at(kDirect), static_cast<uint8_t>(PathState::Responsive));
       }},
      {"SetPathState without path", none, request::SetPathState{kStale, PathState::Responsive},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_FALSE(as<response::BoolResult>(r).value);
         // An expired path counts as none, so no state entry may be left behind for the
         // destination.
         EXPECT_FALSE(t.state.path_states.contains(kStale));
       }},
      {"GetPathState", none, request::GetPathState{kRouted},
       [](const RpcResponse& r, RpcWorld&) {
         EXPECT_EQ(as<response::PathStateResult>(r).value, PathState::Unresponsive);
       }},
      {"GetPathState unknown", none, request::GetPathState{kUnknown},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::PathStateResult>(r).value, PathState::Unknown); }},
      {"PathIsUnresponsive", none, request::PathIsUnresponsive{kRouted},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_TRUE(as<response::BoolResult>(r).value); }},
      {"RetainDestination", none, request::RetainDestination{kRouted},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_TRUE(as<response::BoolResult>(r).value);
         EXPECT_TRUE(t.state.known_destinations.at(kRouted).retained);
       },
       true},
      {"RetainDestination unknown", none, request::RetainDestination{kUnknown},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_FALSE(as<response::BoolResult>(r).value); }},
      {"RetainIdentity", none, request::RetainIdentity{kIdentity},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_TRUE(as<response::BoolResult>(r).value);
         EXPECT_TRUE(t.state.known_destinations.at(kRouted).retained);
         // The flag goes to destinations whose key hashes to the identity, so kDirect, with
         // another key, is passed over.
         EXPECT_FALSE(t.state.known_destinations.at(kDirect).retained);
       },
       true},
      {"UseDestination", none, request::UseDestination{kDirect},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_TRUE(as<response::BoolResult>(r).value);
         EXPECT_EQ(t.state.known_destinations.at(kDirect).last_used, kStart);
       },
       true},
      {"UnretainDestination", [](RpcWorld& t) { t.state.known_destinations.at(kRouted).retained = true; },
       request::UnretainDestination{kRouted},
       [](const RpcResponse& r, RpcWorld& t) {
         EXPECT_TRUE(as<response::BoolResult>(r).value);
         EXPECT_FALSE(t.state.known_destinations.at(kRouted).retained);
       },
       true},
      {"CleanKnownDestinations", [](RpcWorld& t) { t.known(kStale, 0x13, kStart - 361); },
       request::CleanKnownDestinations{},
       [](const RpcResponse& r, RpcWorld& t) {
         // Of the three known destinations, the one removed was heard 361 seconds ago and has no
         // live path; kRouted and kDirect were heard five and one seconds ago.
         EXPECT_EQ(as<response::IntResult>(r).value, 2);
         EXPECT_FALSE(t.state.known_destinations.contains(kStale));
       }},
      {"ResolveIdentityHash destination", none, request::ResolveIdentityHash{kRouted},
       [&](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::HashResult>(r).value, kIdentity); }},
      {"ResolveIdentityHash identity", none, request::ResolveIdentityHash{kIdentity},
       [&](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::HashResult>(r).value, kIdentity); }},
      {"RecallPublicKey known", none, request::RecallPublicKey{kRouted},
       [](const RpcResponse& r, RpcWorld& t) {
         const auto& key = *t.state.known_destinations.at(kRouted).public_key;
         EXPECT_EQ(as<response::Data>(r).bytes, base::ByteVec(key.begin(), key.end()));
       }},
      {"RecallPublicKey unknown", none, request::RecallPublicKey{kUnknown},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_TRUE(as<response::Data>(r).bytes.empty()); }},
      {"ResolveIdentityHash unknown", none, request::ResolveIdentityHash{kUnknown},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_EQ(as<response::HashResult>(r).value, std::nullopt); }},
      {"FilterBlackholedDests", [&](RpcWorld& t) { t.blackhole(kIdentity, BlackholeReason::Manual); },
       request::FilterBlackholedDests{{kRouted, kDirect, kUnknown, kRouted}},
       [](const RpcResponse& r, RpcWorld&) {
         // The answer keeps the order and the duplicates of the request: out of kRouted, kDirect,
         // kUnknown, kRouted it returns kRouted twice.
         EXPECT_EQ(as<response::BlackholedDests>(r).dests, (std::vector<Hash16>{kRouted, kRouted}));
       }},
      {"FilterBlackholedDests empty", none, request::FilterBlackholedDests{},
       [](const RpcResponse& r, RpcWorld&) { EXPECT_TRUE(as<response::BlackholedDests>(r).dests.empty()); }},
      {"PurgeUnverifiedBlackholes",
       [&](RpcWorld& t) {
         t.blackhole(kIdentity, BlackholeReason::Manual);
         t.blackhole(hash16(0x78), BlackholeReason::Manual);
         t.blackhole(hash16(0x79), BlackholeReason::RateLimit);
       },
       request::PurgeUnverifiedBlackholes{},
       [&](const RpcResponse& r, RpcWorld& t) {
         // The manual entry for 0x78 goes, since no known key hashes to it. kIdentity is kept
         // because its key is known, and 0x79 because its reason is RateLimit, not Manual.
         EXPECT_EQ(as<response::IntResult>(r).value, 1);
         EXPECT_TRUE(t.state.blackhole_table.contains(kIdentity));
         EXPECT_TRUE(t.state.blackhole_table.contains(hash16(0x79)));
       },
       true},
  };
  std::vector<size_t> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row keeps one request's changes, above all the dirty flag, out of the
    // next.
    RpcWorld t;
    c.setup(t);
    // The table is const and ask() consumes its argument, so the request is copied first and its
    // index noted before the move.
    RpcRequest request = c.request;
    seen.push_back(request.index());
    c.check(t.ask(std::move(request)), t);
    EXPECT_EQ(t.state.routing_state_dirty, c.dirty);
  }
  // unique drops only adjacent repeats, hence the sort. The subrange it returns begins where the
  // distinct values end: indices 5, 5, 6 leave 2. A request alternative added without a case makes
  // this count fall short and the test fail.
  std::ranges::sort(seen);
  EXPECT_EQ(std::ranges::unique(seen).begin() - seen.begin(), static_cast<long>(std::variant_size_v<RpcRequestVariant>));
}

TEST(RpcTest, DebugTextNamesTheVariantAndItsFields) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The expected texts fix the format: an absent optional is None and a present one Some(...), a
  // hash is 32 hex digits, whole floating-point values lose their fraction (2.0 gives 2), and a
  // type without fields is its bare name.
  const Case cases[] = {
      {debug_text(request::GetPathTable{}), "GetPathTable"},
      {debug_text(request::SuppressPathInterface{hash16(0x01), 3, 1.5}),
       "SuppressPathInterface { dest: 01010101010101010101010101010101, interface_id: 3, duration: 1.5 }"},
      {debug_text(request::RemotePath{std::nullopt, 4}), "RemotePath { destination: None, max_hops: Some(4) }"},
      {debug_text(response::PathStateResult{PathState::Responsive}), "PathStateResult { value: Responsive }"},
      {debug_text(response::Ok{}), "Ok"},
      {debug_text(response::RateTable{{RateTableRpcEntry{hash16(0x02), 0.5, 2.0, 1, 0.0, {1.0}}}}),
       "RateTable { rows: [RateTableRpcEntry { hash: 02020202020202020202020202020202, rate: 0.5, last: 2, "
       "rate_violations: 1, blocked_until: 0, timestamps: [1] }] }"},
      {debug_text(BlackholeRpcEntry{hash16(0x03), std::nullopt, 7.0, 60.0, BlackholeReason::RateLimit, "x", true}),
       "BlackholeRpcEntry { identity_hash: 03030303030303030303030303030303, source: None, created: 7, "
       "ttl: Some(60), reason: RateLimit, reason_label: Some(\"x\"), verified: true }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(RpcTest, EmptyingTablesQueuesASaveForTheNextPassWithoutBlocking) {
  const RpcRequest requests[] = {request::DropPathTable{}, request::DropRecentAnnounces{}};
  for (const RpcRequest& r : requests) {
    SCOPED_TRACE(r.index());
    RpcWorld t;
    t.state.storage_dir = "/nonexistent-storage";
    t.state.last_routing_save_at = kStart - 1;  // saved a second ago
    std::vector<std::function<void()>> jobs;
    // The runner only collects the jobs, so the test decides when the blocking work happens and
    // can look at the state before it.
    t.state.blocking_runner = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
    (void)t.ask(r);
    EXPECT_TRUE(jobs.empty());  // nothing ran on the actor
    run_maintenance_pass(t.state);
    // The time is taken when the save starts, not when it ends, and the previous save one second
    // earlier does not hold it back.
    EXPECT_EQ(t.state.last_routing_save_at, kStart);  // the save started on this pass
    // The flag is still set because the collected jobs have not run yet.
    EXPECT_TRUE(t.state.routing_save_in_flight->load());
    // The jobs run while the transport they were made for is still in scope.
    for (auto& job : jobs) job();
  }
}

}  // namespace
}  // namespace rns::transport::rpc_test
