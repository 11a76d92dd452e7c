/*
 * Runs the inbound propagation path against a store directory on disk and judges it from outside:
 * by the counts in the log, the node's messages, the files written and the moment the proof fires.
 * The helpers build msgpack by hand, so that malformed transfers are as easy to write as valid
 * ones, and search for stamps of an exact value. The fixture hosts a node at stamp cost 0, and its
 * feed method takes one transfer to its end. A separate test gives mutated bytes straight to the
 * decoder.
 */
#include "corvanta-runtime/propagation/inbound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "base/mutation_testing.hpp"
#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::propagation_inbound_test {
namespace {

using base::ByteVec;
using harness::RuntimeFixture;
namespace ls = rns::link_service;

// Both texts have to stay equal to the messages the code under test logs: feed tells a processed
// transfer from a refused one by the first, and the tests count refusals by the second.
constexpr std::string_view kProcessed = "processed inbound propagation transfer";
constexpr std::string_view kInvalid = "failed to unpack inbound propagation wrapper";

// Writes the low `width` bytes with the highest first: 200 at width 2 gives 00 C8. Bits above the
// width are cut off silently.
void put_be(ByteVec& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Picks the shortest msgpack head for the count: 3 gives 93, 20 gives DC 00 14 and 70000 gives DD
// 00 01 11 70.
void put_array_head(ByteVec& out, uint64_t count) {
  if (count < 16) {
    out.push_back(static_cast<uint8_t>(0x90 | count));
  } else if (count <= 0xFFFF) {
    out.push_back(0xDC);
    put_be(out, count, 2);
  } else {
    out.push_back(0xDD);
    put_be(out, count, 4);
  }
}

// The length decides the marker: an entry of 200 bytes plus a 32-byte stamp starts with C4 E8, one
// of 300 bytes with C5 01 2C.
void put_bin(ByteVec& out, base::ByteSpan body) {
  if (body.size() <= 0xFF) {
    out.push_back(0xC4);
    put_be(out, body.size(), 1);
  } else if (body.size() <= 0xFFFF) {
    out.push_back(0xC5);
    put_be(out, body.size(), 2);
  } else {
    out.push_back(0xC6);
    put_be(out, body.size(), 4);
  }
  out.insert(out.end(), body.begin(), body.end());
}

// [timestamp, [entry, ...]] with a float64 timestamp.
ByteVec transfer_of(const std::vector<ByteVec>& entries) {
  // 92 opens the pair and CB marks the float64. The timestamp can be the same in each transfer
  // because the decoder checks its type alone.
  ByteVec out{0x92, 0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0x00, 0x00, 0x00};
  put_array_head(out, entries.size());
  for (const auto& entry : entries) put_bin(out, entry);
  return out;
}

// A propagated message of `size` bytes (before its stamp) to a fixed recipient, followed by a
// stamp whose value is exactly `value`.
ByteVec entry_with_stamp_value(unsigned value, size_t size = 200) {
  // Random content gives separate calls different messages, so an entry is a repeat only where a
  // test uses the same bytes twice.
  ByteVec message = rns::crypto::random_bytes(size);
  std::fill_n(message.begin(), 16, uint8_t{0xAB});
  // The workblock is derived from the hash of the message without its stamp, so the message must
  // be final before the search begins.
  const ByteVec workblock = lxmf::stamp_workblock(rns::crypto::full_hash(message), lxmf::kPropagationStampRounds);
  lxmf::StampHasher hasher(workblock);
  // The search has no bound and takes longer for higher values, which is why the tests stay at 12
  // or below.
  for (;;) {
    ByteVec stamp = rns::crypto::random_bytes(32);
    // Equality rather than a minimum lets a test put a stamp exactly at a cost or one below it.
    if (hasher.value(stamp) != value) continue;
    message.insert(message.end(), stamp.begin(), stamp.end());
    return message;
  }
}

size_t files_in(const std::filesystem::path& dir) {
  // A directory that does not exist counts as holding 0 files; the iterator would throw on it.
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class InboundPropagationTest : public ::testing::Test {
 protected:
  InboundPropagationTest() {
    fx.state().propagation_hosting_enabled = true;
    fx.state().propagation_stamp_cost = 0;
    auto loaded = lxmf::load_propagation_store(lxmf::PropagationNodeConfig{.stamp_cost = 0}, base::Hash16{}, store_dir,
                                               fx.state().clock);
    EXPECT_TRUE(loaded.has_value());
    // The tests hand the shared node to the code under test, so the loaded store is moved into it
    // before a test body runs.
    node->node = std::move(*loaded);
  }

  // Runs one transfer to its end; the counts of its "processed" line, or nothing when it logged none.
  std::optional<TransferCounts> feed(ByteVec transfer, uint64_t limit = kPropagationTransferLimit) {
    // Taken before the run, so that a line from an earlier transfer in the same test is not
    // mistaken for this one's.
    const size_t processed = logs.count(kProcessed);
    fx.run(handle_propagation_transfer(std::move(transfer), limit, fx.state_ptr(), node));
    if (logs.count(kProcessed) == processed) return std::nullopt;
    // Newest first: the first match belongs to the transfer that has just run.
    for (const auto& rec : logs.records() | std::views::reverse) {
      if (rec.message != kProcessed) continue;
      TransferCounts counts;
      const auto field = [&](std::string_view name) {
        const auto at = rec.text.find(std::string(name) + "=");
        // stoull stops at the first character that is not a digit, so the text after the number
        // does no harm: "accepted=1 " gives 1.
        return std::stoull(rec.text.substr(at + name.size() + 1));
      };
      counts.accepted = field("accepted");
      counts.rejected = field("rejected");
      // The processed line carries neither dropped nor skipped, so both stay 0 here and a
      // comparison with this result says nothing about them.
      return counts;
    }
    return std::nullopt;
  }

  size_t stored() {
    std::lock_guard lock(node->mutex);
    return node->node.messages.size();
  }

  // The order of these members matters. The level is lowered to debug first, since the processed
  // line is logged at debug, and store_dir is computed from fx, so fx has to be built before it.
  base::log::ScopedLevel debug{"corvanta_runtime", base::log::Level::debug};
  base::log::Capture logs;
  RuntimeFixture fx;
  std::filesystem::path store_dir = fx.data_dir() / "propagation";
  std::shared_ptr<lxmf::SharedPropagationNode> node = std::make_shared<lxmf::SharedPropagationNode>();
};

TEST_F(InboundPropagationTest, TransfersAreCountedStoredOrRefusedAsAWhole) {
  const ByteVec valid = entry_with_stamp_value(3);
  const ByteVec other = entry_with_stamp_value(0);
  // One byte under the minimum of 145.
  ByteVec short_entry(144, 0x11);
  struct Case {
    std::string name;
    std::vector<ByteVec> entries;
    std::optional<TransferCounts> counts;  // nothing: refused as invalid
    size_t stored_after;
  };
  // The cases run in order on one node and build on each other: the repeat needs the first
  // delivery, and stored_after is a running total.
  const std::vector<Case> cases{
      {"empty entry array", {}, TransferCounts{0, 0}, 0},
      {"one 144-byte entry spoils the transfer", {valid, short_entry, other}, std::nullopt, 0},
      {"first delivery", {valid}, TransferCounts{1, 0}, 1},
      {"repeat is neither accepted nor rejected", {valid}, TransferCounts{0, 0}, 1},
      {"repeat inside one transfer", {other, other}, TransferCounts{1, 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t warned = logs.count(kInvalid);
    EXPECT_EQ(feed(transfer_of(c.entries)), c.counts);
    // A refused transfer adds exactly one warning, and a counted one adds none.
    EXPECT_EQ(logs.count(kInvalid), warned + (c.counts ? 0 : 1));
    EXPECT_EQ(stored(), c.stored_after);
    // There is one file per stored message, so disk and memory have to agree after each case.
    EXPECT_EQ(files_in(store_dir), c.stored_after);
  }
}

TEST_F(InboundPropagationTest, StampsArePricedAtTheCostCurrentWhenTheTransferArrives) {
  fx.state().propagation_stamp_cost = 8;
  // A stamp equal to the cost is enough: at cost 8 the value 7 is rejected and the value 8
  // accepted.
  EXPECT_EQ(feed(transfer_of({entry_with_stamp_value(7), entry_with_stamp_value(8)})), (TransferCounts{1, 1}));
  // A cost raised while running prices the next transfer, though the node was made at 0.
  fx.state().propagation_stamp_cost = 12;
  // The value 8 that paid for the transfer above is now too low, and 12 just reaches the new cost.
  EXPECT_EQ(feed(transfer_of({entry_with_stamp_value(8), entry_with_stamp_value(12)})), (TransferCounts{1, 1}));
  EXPECT_EQ(stored(), 2u);
  // stored() takes this lock itself, so it is called before the lock is held here.
  std::lock_guard lock(node->mutex);
  EXPECT_EQ(node->node.config.stamp_cost, 12);
  for (const auto& [id, entry] : node->node.messages) {
    // The file keeps the stamp, and its name the value.
    EXPECT_TRUE(entry.has_trailing_stamp);
    // entry.size leaves out the stamp, which accounts for the 32 bytes more in the file.
    EXPECT_EQ(std::filesystem::file_size(store_dir / entry.file_name), entry.size + 32);
    EXPECT_TRUE(entry.file_name.ends_with("_" + std::to_string(entry.stamp_bits)));
  }
}

// A failed stamp costs this node a workblock and the sender only bytes: one transfer buys at
// most a fixed number of them, whatever follows.
TEST_F(InboundPropagationTest, ATransferStopsAfterItsAllowanceOfFailedStamps) {
  fx.state().propagation_stamp_cost = 8;
  std::vector<ByteVec> entries;
  for (uint64_t i = 0; i < kMaxRejectedStampsPerTransfer + 4; ++i) entries.push_back(entry_with_stamp_value(0));
  entries.push_back(entry_with_stamp_value(8));
  // There are 20 failing entries and then a good one. The loop stops at 16 failures, so the good
  // entry is not reached and accepted stays 0.
  EXPECT_EQ(feed(transfer_of(entries)), (TransferCounts{0, kMaxRejectedStampsPerTransfer}));
  EXPECT_EQ(logs.count("inbound propagation transfer stopped after rejected stamps"), 1u);
  EXPECT_EQ(stored(), 0u);
  // A transfer of its own is judged afresh.
  EXPECT_EQ(feed(transfer_of({entries.back()})), (TransferCounts{1, 0}));
}

TEST_F(InboundPropagationTest, WithHostingOffNothingIsDecodedLoggedOrWritten) {
  fx.state().propagation_hosting_enabled = false;
  const size_t before = logs.records().size();
  EXPECT_EQ(feed(transfer_of({entry_with_stamp_value(0)})), std::nullopt);
  EXPECT_EQ(feed(ByteVec{0xC1, 0x00}), std::nullopt);  // not even a bad one is looked at
  // feed returns nothing for a refused transfer as well, so its result alone would prove little.
  // The unchanged record count shows that the decoder did not run, as the bad bytes would have
  // caused a warning.
  EXPECT_EQ(logs.records().size(), before);
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(files_in(store_dir), 0u);
}

TEST_F(InboundPropagationTest, FailedFileWriteIsNotCountedAsKept) {
  // The directory may exist by now, so it is cleared away first. A plain file under its name then
  // makes the write of a message fail.
  std::filesystem::remove_all(store_dir);
  std::filesystem::create_directories(store_dir.parent_path());
  {
    std::ofstream blocker(store_dir);  // a file where the directory should be
  }
  // The failed entry ends up as dropped, which the processed line does not show, hence 0 and 0.
  EXPECT_EQ(feed(transfer_of({entry_with_stamp_value(0)})), (TransferCounts{0, 0}));
  EXPECT_EQ(logs.count("failed to persist propagated message"), 1u);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(InboundPropagationTest, SizeLimitAdmitsExactlyTheLimit) {
  // [fixint, [bin32]]: 1 + 1 + 1 + 5 header bytes.
  const auto sized = [](uint64_t total) {
    ByteVec out{0x92, 0x00, 0x91, 0xC6};
    // The body takes what the 8 header bytes leave: a total of 268435456 declares 268435448 bytes.
    put_be(out, total - 8, 4);
    out.resize(total, 0x5A);
    return out;
  };
  // The one entry is over the node's per-message size: dropped uncounted, but the transfer passed.
  EXPECT_EQ(feed(sized(kPropagationTransferLimit)), (TransferCounts{0, 0}));
  EXPECT_EQ(logs.count(kInvalid), 0u);
  // The shape is as valid as before; the one extra byte is what gets it refused.
  EXPECT_EQ(feed(sized(kPropagationTransferLimit + 1)), std::nullopt);
  EXPECT_EQ(logs.count(kInvalid), 1u);
}

TEST_F(InboundPropagationTest, HostileTransfersGiveOneWarnEachAndStoreNothing) {
  const ByteVec entry = entry_with_stamp_value(0);
  // Wraps a nil in `depth` arrays of one element: nested(2) is 91 91 C0.
  const auto nested = [](size_t depth) {
    ByteVec out(depth, 0x91);
    out.push_back(0xC0);
    return out;
  };
  // Puts the given bytes behind a valid pair head and a timestamp of 0, so that the fault lies
  // where the entries belong.
  const auto with_list = [&](ByteVec list) {
    ByteVec out{0x92, 0x00};
    out.insert(out.end(), list.begin(), list.end());
    return out;
  };
  // DA 00 C8 declares a string of 200 bytes. That is long enough for an entry, so its type is the
  // reason for refusal.
  ByteVec str_entry{0x92, 0x00, 0x91, 0xDA, 0x00, 0xC8};
  str_entry.resize(str_entry.size() + 200, 'a');
  // Declares 4294967295 entries and carries one.
  ByteVec huge_declared{0x92, 0x00, 0xDD, 0xFF, 0xFF, 0xFF, 0xFF};
  put_bin(huge_declared, entry);
  // A well-formed map of 0 to 0 and 1 to an empty array, so it passes as msgpack and fails on the
  // outer kind.
  ByteVec map_outer{0x82, 0x00, 0x00, 0x01, 0x90};
  ByteVec three{0x93, 0x00, 0x90, 0x00};
  ByteVec text_timestamp{0x92, 0xA1, 'x', 0x90};
  ByteVec valid = transfer_of({entry});
  // Without its last byte, the binary's declared length runs one past the end of the data.
  ByteVec truncated(valid.begin(), valid.end() - 1);
  const std::vector<std::pair<std::string, ByteVec>> cases{
      {"nesting 1024", nested(1024)},
      {"nesting 1025", nested(1025)},
      {"nesting 1024 where the entries belong", with_list(nested(1022))},
      {"2^32-1 entries declared over a few bytes", huge_declared},
      {"bin32 declaring 4 GiB", with_list(ByteVec{0x91, 0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})},
      {"str entry", str_entry},
      {"nil entry", with_list(ByteVec{0x91, 0xC0})},
      {"float where the array belongs", with_list(ByteVec{0xCB, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"map where the transfer belongs", map_outer},
      {"three elements", three},
      {"text timestamp", text_timestamp},
      {"truncated", truncated},
      {"empty", ByteVec{}},
      {"reserved marker", ByteVec{0xC1}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const size_t warned = logs.count(kInvalid);
    EXPECT_EQ(feed(bytes), std::nullopt);
    EXPECT_EQ(logs.count(kInvalid), warned + 1);
  }
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(files_in(store_dir), 0u);
}

TEST(PropagationTransferDecode, MutatedTransfersDecodeOnlyToEntriesInsideTheData) {
  ByteVec small(150, 0x22);
  // Starting from well-formed transfers keeps mutants near the right shape, so that some still
  // decode and reach the checks below.
  base::Mutator mutator(0x43, {transfer_of({small, small}), transfer_of({}), transfer_of({ByteVec(300, 0x33)})});
  for (int i = 0; i < 5000; ++i) {
    const ByteVec bytes = mutator.next(1 + i % 3);
    auto entries = decode_propagation_transfer(bytes, kPropagationTransferLimit);
    // Refusing a mutant is a good outcome; the test is about what gets through.
    if (!entries) continue;
    for (const auto& entry : *entries) {
      EXPECT_GE(entry.size(), kMinPropagationEntrySize);
      EXPECT_GE(entry.data(), bytes.data());
      // An entry may end exactly where the data ends. Comparing addresses also shows that the
      // entries are views into these bytes and not copies.
      EXPECT_LE(entry.data() + entry.size(), bytes.data() + bytes.size());
    }
  }
}

// A deposit is proven to its depositor once its entries went through the store (their files
// written), never for a transfer that does not decode or while hosting is off.
TEST_F(InboundPropagationTest, DepositsAreProvenOnlyOnceTheirEntriesWereStored) {
  struct Case {
    const char* name;
    ByteVec transfer;
    bool hosting;
    size_t stored_when_proven;  // 0: never proven
  };
  const Case cases[] = {
      {"two entries", transfer_of({entry_with_stamp_value(0), entry_with_stamp_value(0)}), true, 2},
      {"not a transfer", ByteVec(200, 0xC1), true, 0},
      {"hosting off", transfer_of({entry_with_stamp_value(0)}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.state().propagation_hosting_enabled = c.hosting;
    // Files of earlier cases are still there, so the growth from here on is what counts.
    const size_t before = files_in(store_dir);
    size_t stored_when_proven = 0;
    // Counts the files at the moment of firing instead of after the run: a proof sent before both
    // entries were written would see fewer than 2. If it does not fire, the value stays 0.
    ls::ProofTicket proof([&] { stored_when_proven = files_in(store_dir) - before; });
    fx.run(handle_propagation_transfer(c.transfer, kPropagationTransferLimit, fx.state_ptr(), node, std::move(proof)));
    EXPECT_EQ(stored_when_proven, c.stored_when_proven);
  }
}

TEST_F(InboundPropagationTest, TaskTakesBothChannelsAndEndsWhenASenderSideIsGone) {
  auto [data_tx, data_rx] = base::channel<ls::ReceivedLinkData>(kPropagationChannelCapacity);
  auto [resource_tx, resource_rx] = base::channel<ls::ReceivedResource>(kPropagationChannelCapacity);
  base::ShutdownSignal shutdown;
  auto task = fx.start(process_inbound_propagation(shutdown, kPropagationTransferLimit, std::move(data_rx),
                                                   std::move(resource_rx), fx.state_ptr(), node));
  ASSERT_TRUE(data_tx.try_send({transfer_of({entry_with_stamp_value(0)}), base::Hash16{}}));
  ASSERT_TRUE(resource_tx.try_send({transfer_of({entry_with_stamp_value(0)}), base::Hash16{}}));
  // Waits for two processed lines and asks for no order between the channels.
  ASSERT_TRUE(fx.run_until([&] { return logs.count(kProcessed) == 2; }));
  EXPECT_EQ(stored(), 2u);
  { auto gone = std::move(resource_tx); }
  // data_tx is still alive, so this shows that losing one sender side is enough to end the task.
  ASSERT_TRUE(fx.run_until([&] { return task.ready(); }));

  auto [data_tx2, data_rx2] = base::channel<ls::ReceivedLinkData>(kPropagationChannelCapacity);
  auto [resource_tx2, resource_rx2] = base::channel<ls::ReceivedResource>(kPropagationChannelCapacity);
  base::ShutdownSignal second;
  auto stopped = fx.start(process_inbound_propagation(second, kPropagationTransferLimit, std::move(data_rx2),
                                                      std::move(resource_rx2), fx.state_ptr(), node));
  // Gives the task a chance to reach its wait first, so that the signal has to wake it.
  fx.run_ready();
  // Both sender sides are still alive, which leaves the signal as the reason for the end.
  second.trigger();
  EXPECT_TRUE(fx.run_until([&] { return stopped.ready(); }));
}

}  // namespace
}  // namespace corvanta::runtime::propagation_inbound_test
