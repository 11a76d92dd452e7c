/*
 * Tests the receiver and the store loader against real files in a temporary directory, with a
 * clock set by hand and a stamp provider whose values the tests pick. Most cases build announce
 * data, pass it straight to process_discovery_announce and then inspect the reject reason, the
 * store file or the captured log. The loader and reader cases write store files themselves, and
 * the last case runs the whole task on an io_context. The fixture's required stamp value of 8 is
 * what makes stamps of 9 pass and stamps of 7 fail.
 */
#include "rns-transport/discovery/receiver.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <fstream>

#include "base/async_testing.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/discovery/discovery_testing.hpp"

namespace rns::transport::discovery {
namespace receiver_test {

using namespace testing;
namespace fs = std::filesystem;

// The two ids differ in their first byte, which is enough to tell whether a record's network id
// came from the announce's identity or from the transport id.
const Hash16 kTransportId = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Hash16 kSource = {0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// A whole number of seconds, so uint64_t(kStart) matches the receiver's truncated time exactly.
constexpr double kStart = 1'700'000'000.0;

// Values a stamp by its first byte, so tests choose a stamp's value directly.
class FirstByteStamps final : public StampProvider {
 public:
  std::optional<ByteVec> generate(ByteSpan, uint8_t cost) const override { return ByteVec(32, cost); }
  uint8_t value(ByteSpan, ByteSpan stamp) const override { return stamp.size() == 32 ? stamp[0] : 0; }
  bool validate(ByteSpan m, ByteSpan stamp, uint8_t required) const override {
    // A requirement of 0 accepts stamps of any length; otherwise a stamp that is not 32 bytes
    // fails.
    return required == 0 || (stamp.size() == 32 && value(m, stamp) >= required);
  }
};

// Gives each test its own directory and a config pointing to it. The config shares `clock_`, so
// advancing the clock in a test also moves the receiver's time.
class DiscoveryReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests running at the same time from sharing a store.
    dir_ = fs::temp_directory_path() / ("discovery-" + base::to_hex(rns::crypto::random_bytes(8)));
    fs::create_directories(dir_);
    config_.stamp_provider = std::make_shared<FirstByteStamps>();
    config_.store_dir = dir_;
    config_.required_value = 8;
    config_.clock = clock_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Passing Hash16{} as identity makes an announce without one; by default it comes from kSource,
  // not from the transport id.
  static ReceivedAnnounce announce(std::optional<ByteVec> app_data, const Hash16& identity = kSource) {
    ReceivedAnnounce a;
    a.destination_hash = {0xDD};
    a.identity_hash = identity;
    a.app_data = std::move(app_data);
    a.hops = 3;
    return a;
  }
  // Builds unencrypted app data with a stamp of 32 equal bytes, so `stamp_value` is exactly what
  // FirstByteStamps reports.
  static ByteVec plain(ByteVec info, uint8_t stamp_value) {
    return *build_discovery_announce_data(std::move(info), ByteVec(32, stamp_value), false, 0, nullptr);
  }
  // Derives the path the same way as the receiver does, with kTransportId fixed; a record stored
  // under another transport id would not be found here.
  fs::path stored_path(std::string_view name) const {
    return dir_ / base::to_hex(discovered_interface_id(kTransportId, base::as_span(name)));
  }

  fs::path dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(kStart);
  DiscoveryReceiverConfig config_;
};

// The announces arrive at kStart, +100 and +200. The clock moves once more after the last, so
// last_heard is +200 although the clock then shows +300, while `discovered` stays at the first
// arrival.
TEST_F(DiscoveryReceiverTest, RepeatedAnnouncesCountHearingsInOneFile) {
  auto [sink_tx, sink_rx] = base::channel<DiscoveredInterface>(kSinkChannelCapacity);
  config_.sink = sink_tx;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(process_discovery_announce(config_, announce(plain(tcp_server_info(kTransportId, "Node A"), 9))));
    clock_->advance_seconds(100);
  }
  ASSERT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  auto stored = read_discovered_interface_file(stored_path("Node A"));
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->heard_count, 3u);
  EXPECT_EQ(stored->discovered, uint64_t(kStart));
  EXPECT_EQ(stored->last_heard, uint64_t(kStart) + 200);
  EXPECT_EQ(stored->network_id, kSource);
  EXPECT_EQ(stored->hops, 3);
  EXPECT_EQ(stored->value, 9);
  EXPECT_EQ(stored->reachable_on, "192.0.2.7");
  EXPECT_EQ(stored->port, 4242);
  // The store file must be readable and writable by its owner alone.
  EXPECT_EQ(fs::status(stored_path("Node A")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The sink gets the record as received, not the merged store values.
  auto first = sink_rx.try_recv();
  ASSERT_TRUE(first);
  // This is the first of three queued records. Its count is 0, whereas the file written for the
  // same announce began at 1.
  EXPECT_EQ(first->heard_count, 0u);
  EXPECT_EQ(first->name, "Node A");
}

TEST_F(DiscoveryReceiverTest, UndecodableStoreFileIsReplaced) {
  // MessagePack never uses the byte 0xC1, so parsing fails, and the receiver must start a new
  // record instead of rejecting the announce.
  ASSERT_TRUE(base::write_private_file(stored_path("Node A"), ByteVec{0xC1}));
  ASSERT_TRUE(process_discovery_announce(config_, announce(plain(tcp_server_info(kTransportId, "Node A"), 9))));
  auto stored = read_discovered_interface_file(stored_path("Node A"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->heard_count, 1u);
  EXPECT_EQ(stored->discovered, uint64_t(kStart));
}

// One encrypted announce is processed three times while only the configured identity changes:
// none, a wrong one, then the right one.
TEST_F(DiscoveryReceiverTest, EncryptedAnnounceNeedsTheNetworkIdentity) {
  auto network = std::make_shared<rns::identity::Identity>(rns::identity::identity_generate());
  DiscoveryEncryptor encrypt = [&](ByteSpan plain) -> std::optional<ByteVec> {
    auto out = rns::identity::identity_encrypt(*network, plain);
    return out ? std::optional(*out) : std::nullopt;
  };
  auto data = build_discovery_announce_data(tcp_server_info(kTransportId, "Secret"), ByteVec(32, 9), true, 0, &encrypt);
  ASSERT_TRUE(data);

  auto without_key = process_discovery_announce(config_, announce(data));
  EXPECT_EQ(without_key.error(), DiscoveryRejectReason::EncryptedWithoutKey);

  config_.network_identity = std::make_shared<rns::identity::Identity>(rns::identity::identity_generate());
  EXPECT_EQ(process_discovery_announce(config_, announce(data)).error(), DiscoveryRejectReason::DecryptFailed);

  config_.network_identity = network;
  EXPECT_TRUE(process_discovery_announce(config_, announce(data)));
  EXPECT_TRUE(fs::exists(stored_path("Secret")));
  // A plain announce is accepted with a network identity too.
  EXPECT_TRUE(process_discovery_announce(config_, announce(plain(tcp_server_info(kTransportId, "Open"), 9))));
}

TEST_F(DiscoveryReceiverTest, MalformedAnnouncesAreRejected) {
  using R = DiscoveryRejectReason;
  // The map has a single entry with a number as key. Its stamp of 9 passes, so the failure must
  // come from decoding.
  ByteVec bad_map_good_stamp = plain(packed_map(1, [](Packer& p) { p.pack_uint8(1); p.pack_true(); }), 9);
  // Both the info and the stamp are bad here. Expecting StampInvalid shows that the stamp is
  // judged before the info is decoded.
  ByteVec bad_map_bad_stamp = plain(ByteVec{0xC1, 0xC1}, 7);
  struct Case {
    std::string label;
    ReceivedAnnounce event;
    R reason;
  };
  std::vector<Case> cases = {
      {"no app data", announce(std::nullopt), R::MissingAppData},
      {"empty app data", announce(ByteVec{}), R::Malformed},
      {"payload of 32 bytes", announce(ByteVec(33, 0)), R::Malformed},
      {"stamp below required value", announce(plain(tcp_server_info(kTransportId, "x"), 7)), R::StampInvalid},
      {"malformed map behind a bad stamp", announce(bad_map_bad_stamp), R::StampInvalid},
      {"map without type", announce(bad_map_good_stamp), R::DecodeFailed},
  };
  // The decode failure is logged at trace level, so the count below would stay 0 without this.
  base::log::set_level("", base::log::Level::trace);
  for (const Case& c : cases) {
    // A new capture for each case keeps log lines of earlier cases out of the count.
    base::log::Capture capture;
    auto result = process_discovery_announce(config_, c.event);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.reason) << c.label;
    EXPECT_EQ(capture.count("discovery: info decode failed"), c.reason == R::DecodeFailed ? 1u : 0u) << c.label;
  }
  base::log::load_env_levels();
  // None of the rejected announces may leave a file behind.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// With only kTransportId allowed, an announce from kSource is refused even though its info names
// that transport id. The same info without an identity falls back to the transport id and passes.
TEST_F(DiscoveryReceiverTest, AllowedSourcesUseTransportIdWithoutIdentity) {
  config_.allowed_sources = std::vector<Hash16>{kTransportId};
  auto from_source = process_discovery_announce(config_, announce(plain(tcp_server_info(kTransportId, "x"), 9)));
  EXPECT_EQ(from_source.error(), DiscoveryRejectReason::UnauthorizedSource);
  EXPECT_TRUE(process_discovery_announce(config_, announce(plain(tcp_server_info(kTransportId, "x"), 9), Hash16{})));
}

TEST_F(DiscoveryReceiverTest, StoreFailureIsLoggedAndRejected) {
  // The receiver does not create the store directory. The failed read counts as a first hearing,
  // so it is the write that makes the announce fail.
  config_.store_dir = dir_ / "missing";
  base::log::Capture capture;
  auto result = process_discovery_announce(config_, announce(plain(tcp_server_info(kTransportId, "x"), 9)));
  EXPECT_EQ(result.error(), DiscoveryRejectReason::StorageFailed);
  EXPECT_EQ(capture.count("discovery: storage upsert failed"), 1u);
}

TEST_F(DiscoveryReceiverTest, LoaderRatesSortsAndPrunes) {
  // Writes a record last heard `age` seconds before kStart. The clock is not moved in this test,
  // so the loader computes exactly that age.
  auto store = [&](std::string name, uint64_t age, uint8_t value, Hash16 network = kSource) {
    DiscoveredInterface r;
    r.type = "TCPServerInterface";
    r.name = name;
    r.transport_id = kTransportId;
    r.network_id = network;
    r.value = value;
    r.stamp = ByteVec(32, value);
    r.last_heard = uint64_t(kStart) - age;
    r.heard_count = 1;
    ASSERT_TRUE(base::write_private_file(stored_path(name), encode_discovered_interface(r)));
  };
  // The ages sit on both sides of the limits: 604'800 is still Stale and 604'801 is deleted,
  // 86'400 is still Fresh and 86'401 is Recent.
  store("stale edge", 604'800, 20);
  store("too old", 604'801, 20);
  store("fresh edge", 86'400, 8);
  store("recent", 86'401, 30);
  store("fresh newer", 10, 8);
  store("fresh high", 500, 12);
  store("other source", 10, 8, kTransportId);
  // The byte 0x01 is valid MessagePack for the number 1, so this fails on shape, not on parsing.
  // The file after it has the same content and survives because of the dot in its name.
  ASSERT_TRUE(base::write_private_file(dir_ / "broken", ByteVec{0x01}));  // not a map
  ASSERT_TRUE(base::write_private_file(dir_ / "kept.tmp", ByteVec{0x01}));

  auto loaded = load_discovered_interfaces(dir_, std::vector<Hash16>{kSource}, *clock_);
  ASSERT_TRUE(loaded);
  std::vector<std::string> names;
  std::vector<Freshness> rates;
  for (const auto& r : *loaded) names.push_back(r.name), rates.push_back(r.freshness);
  // Value 12 leads the Fresh group, and the two of value 8 are ordered by age, 10 before 86'400
  // seconds. The record of value 30 comes after them all because it is merely Recent.
  EXPECT_EQ(names, (std::vector<std::string>{"fresh high", "fresh newer", "fresh edge", "recent", "stale edge"}));
  EXPECT_EQ(rates, (std::vector<Freshness>{Freshness::Fresh, Freshness::Fresh, Freshness::Fresh, Freshness::Recent,
                                           Freshness::Stale}));
  EXPECT_FALSE(fs::exists(stored_path("too old")));
  EXPECT_FALSE(fs::exists(stored_path("other source")));
  EXPECT_FALSE(fs::exists(dir_ / "broken"));
  EXPECT_TRUE(fs::exists(dir_ / "kept.tmp"));

  auto missing = load_discovered_interfaces(dir_ / "none", std::nullopt, *clock_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(DiscoveryReceiverTest, StoredFileReaderIsLenient) {
  ByteVec file = packed_map(5, [](Packer& p) {
    // An odd number of hex digits cannot decode to 16 bytes, so the id is expected to be all zero.
    pack_str(p, "transport_id"); pack_str(p, std::string(31, 'a'));
    // Hex digits in upper case have to be accepted too, giving 16 bytes of 0xBB.
    pack_str(p, "network_id"); pack_str(p, std::string(32, 'B'));
    pack_str(p, "hops"); p.pack_int8(-4);
    // Too large for 16 bits, so it is expected back as 65535; the negative hops above count as
    // absent and give 0.
    pack_str(p, "port"); p.pack_uint32(70000);
    // Binary data is accepted as text. The invalid byte 0xFF turns into the replacement character,
    // whose UTF-8 form is EF BF BD.
    pack_str(p, "name"); pack_bin(p, ByteVec{'o', 'k', 0xFF});
  });
  ASSERT_TRUE(base::write_private_file(dir_ / "f", file));
  auto r = read_discovered_interface_file(dir_ / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transport_id, Hash16{});
  Hash16 all_bb;
  all_bb.fill(0xBB);
  EXPECT_EQ(r->network_id, all_bb);
  EXPECT_EQ(r->hops, 0);
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->name, "ok\xEF\xBF\xBD");
  // The file has no stamp entry, so the reader supplies 32 zero bytes.
  EXPECT_EQ(r->stamp, ByteVec(32, 0));
}

TEST_F(DiscoveryReceiverTest, TaskLogsOutcomesAndEndsWhenSendersAreGone) {
  base::log::set_level("", base::log::Level::trace);
  base::log::Capture capture;
  asio::io_context ctx;
  auto [task, sender] = run_discovery_receiver(ctx.get_executor(), config_);
  // Both announces are queued before the context runs, and the sender is dropped right after. The
  // counts below therefore also show that queued announces are still processed before the task
  // ends.
  ASSERT_TRUE(sender.try_send(announce(plain(tcp_server_info(kTransportId, "x"), 9))));
  ASSERT_TRUE(sender.try_send(announce(std::nullopt)));
  { auto dropped = std::move(sender); }
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return task.is_finished(); }));
  base::log::load_env_levels();
  EXPECT_EQ(capture.count("discovery announce accepted"), 1u);
  EXPECT_EQ(capture.count("discovery announce rejected"), 1u);
  EXPECT_EQ(capture.count("discovery receiver task exiting"), 1u);
  bool reason_logged = false;
  for (const auto& rec : capture.records()) {
    if (rec.message == "discovery announce rejected") {
      // Checks that the reject reason appears by name as a log field and that the line carries the
      // receiver's log target, on which level filters can depend.
      reason_logged = rec.text.find("reason=MissingAppData") != std::string::npos &&
                      rec.target == "rns_transport::discovery::receiver";
    }
  }
  EXPECT_TRUE(reason_logged);
}

}  // namespace receiver_test
}  // namespace rns::transport::discovery
