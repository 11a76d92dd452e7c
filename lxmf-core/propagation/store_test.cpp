#include "lxmf-core/propagation/store.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf::propagation_store_test {
namespace {

using base::ByteVec;
namespace fs = std::filesystem;

constexpr double kStart = 1'700'000'000.6;
constexpr double kDay = 86'400.0;

// Stands for an encrypted message: destination hash first, then bytes that decode as nothing.
ByteVec sealed(size_t size, uint8_t seed) {
  ByteVec out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  if (size > 96) out[96] = 0xC1;  // never a MessagePack value
  return out;
}

// `data` followed by a stamp whose value over the data's workblock meets `cost` (or, with
// `below`, stays under it).
ByteVec with_stamp(const ByteVec& data, uint8_t cost, bool below = false) {
  const base::Hash32 material = rns::crypto::full_hash(data);
  ByteVec out = data;
  if (!below) {
    auto found = generate_stamp(material, cost, kPropagationStampRounds, 1);
    base::append(out, found->stamp);
    return out;
  }
  const ByteVec workblock = stamp_workblock(material, kPropagationStampRounds);
  Stamp stamp{};
  for (uint8_t i = 0; stamp_value(workblock, stamp) >= cost; ++i) stamp[0] = i;
  base::append(out, stamp);
  return out;
}

struct Store {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kStart);
  PropagationNode node;

  explicit Store(PropagationNodeConfig config = {}) : node(new_in_memory_propagation_node(config, {})) {
    node.clock = clock;
  }
  Store(const fs::path& dir, PropagationNodeConfig config = {}) {
    node = load_propagation_store(config, {}, dir, clock).value();
  }
};

TEST(PropagationStore, AcceptanceFollowsSizeStampDuplicateAndLimitRules) {
  const ByteVec good = with_stamp(sealed(113, 1), 4);  // 145 bytes
  struct Case {
    const char* name;
    ByteVec message;
    uint64_t stored_bytes;  // before the message
    std::optional<base::Hash16> ignored;
    StoreResult result;
  } cases[] = {
      {"144 bytes", with_stamp(sealed(112, 2), 4), 0, std::nullopt, StoreResult::Rejected},
      {"145 bytes with a good stamp", good, 0, std::nullopt, StoreResult::Accepted},
      {"stamp below the cost", with_stamp(sealed(113, 3), 4, true), 0, std::nullopt, StoreResult::Rejected},
      {"store exactly at its limit", good, 1000, std::nullopt, StoreResult::Accepted},
      {"store over its limit", good, 1001, std::nullopt, StoreResult::Dropped},
      // The limits are checked before the stamp's work.
      {"over the limit, weak stamp", with_stamp(sealed(113, 3), 4, true), 1001, std::nullopt, StoreResult::Dropped},
      {"larger than the largest message", with_stamp(sealed(301, 4), 4), 0, std::nullopt, StoreResult::Dropped},
      {"ignored destination", good, 0, *base::to_array<16>(good), StoreResult::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store({.storage_limit = 1000, .max_message_size = 300, .stamp_cost = 4});
    store.node.stored_bytes = c.stored_bytes;
    if (c.ignored) store.node.ignored_destinations.insert(*c.ignored);
    EXPECT_EQ(store_propagated_message(store.node, c.message), c.result);
    EXPECT_EQ(store.node.messages.size(), c.result == StoreResult::Accepted ? 1u : 0u);
  }

  Store store({.stamp_cost = 4});
  ASSERT_EQ(store_propagated_message(store.node, good), StoreResult::Accepted);
  EXPECT_EQ(store_propagated_message(store.node, good), StoreResult::Dropped);
  // A repeat is dropped before its stamp is looked at.
  ByteVec repeat_without_stamp = good;
  std::fill(repeat_without_stamp.end() - 32, repeat_without_stamp.end(), 0xFF);
  EXPECT_EQ(store_propagated_message(store.node, repeat_without_stamp), StoreResult::Dropped);
  const PropagationEntry& entry = store.node.messages.begin()->second;
  EXPECT_EQ(entry.transient_id, rns::crypto::full_hash(ByteSpan(good).first(113)));
  EXPECT_EQ(entry.message_hash, entry.transient_id);
  EXPECT_EQ(entry.size, 113u);
  EXPECT_GE(entry.stamp_bits, 4);
  EXPECT_EQ(entry.received, kStart);
  EXPECT_EQ(store.node.stored_bytes, 113u);
}

TEST(PropagationStore, AcceptedMessageSurvivesAReloadWithItsStamp) {
  base::TempDir dir("propagation_store");
  const ByteVec data = sealed(200, 5);
  const ByteVec message = with_stamp(data, 2);
  PropagationEntry accepted;
  {
    Store store(dir.path());
    ASSERT_EQ(store_propagated_message(store.node, message), StoreResult::Accepted);
    accepted = store.node.messages.begin()->second;
  }
  EXPECT_TRUE(accepted.has_trailing_stamp);
  EXPECT_EQ(parse_store_filename(accepted.file_name)->received, 1'700'000'001.0);
  EXPECT_EQ(base::read_file(dir / accepted.file_name).value(), message);

  Store reloaded(dir.path());
  ASSERT_EQ(reloaded.node.messages.size(), 1u);
  PropagationEntry expected = accepted;
  expected.received = 1'700'000'001.0;
  EXPECT_EQ(reloaded.node.messages.at(accepted.transient_id), expected);
  EXPECT_EQ(reloaded.node.stored_bytes, data.size());

  auto paths = message_paths_for_ids(reloaded.node, {base::Hash32{}, accepted.transient_id});
  ASSERT_EQ(paths.size(), 1u);
  ByteVec file = base::read_file(paths[0].first).value();
  file.resize(file.size() - kPropagationStampSize);
  EXPECT_EQ(file, data);
}

TEST(PropagationStore, FailedWriteIsDroppedAndLogged) {
  base::TempDir dir("propagation_store");
  Store store(dir / "gone");
  fs::remove(dir / "gone");
  base::log::ScopedLevel level("lxmf_core::propagation_node", base::log::Level::info);
  base::log::Capture capture;
  EXPECT_EQ(store_propagated_message(store.node, with_stamp(sealed(150, 6), 0)), StoreResult::Dropped);
  EXPECT_EQ(capture.count("failed to persist propagated message"), 1u);
  EXPECT_TRUE(store.node.messages.empty());
  EXPECT_EQ(store.node.stored_bytes, 0u);
}

// A packed message with an empty title and content and no fields.
ByteVec packed_message(uint8_t seed) {
  ByteVec out = sealed(96, seed);
  base::append(out, ByteVec{0x94, 0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0, 0, 0, 0xC4, 0x00, 0xC4, 0x00, 0x80});
  return out;
}

TEST(PropagationStore, LoadReadsEachFileByItsNameAndContent) {
  base::TempDir dir("propagation_store");
  const ByteVec plain = sealed(150, 7);
  const ByteVec stamped = sealed(150, 8);
  const ByteVec packed = packed_message(9);
  const ByteVec legacy = sealed(180, 10);  // its name's id matches no part of it
  const auto id_of = [](const ByteVec& b) { return base::to_hex(rns::crypto::full_hash(b)); };
  const std::string untouched_id = id_of(sealed(10, 11));
  struct File {
    std::string name;
    ByteVec content;
  } files[] = {
      {id_of(plain) + "_1700000000", plain},
      {id_of(stamped) + "_1700000000.75_9", with_stamp(stamped, 0)},
      {id_of(packed) + "_1700000100_3", packed},
      {id_of(legacy).substr(0, 63) + "0_1700000000_1", legacy},
      {untouched_id + "_1700000000_12.peer", plain},
      {untouched_id + "_1700000000_12.msgpack", plain},
      {untouched_id + "_1700000000_12.corrupt", plain},
      {untouched_id + "_1700000000_256", plain},
      {untouched_id + "_1700000000_-1", plain},
      {untouched_id.substr(1) + "_1700000000_1", plain},
      {"notes.txt", plain},
  };
  for (const auto& f : files) ASSERT_TRUE(base::write_private_file(dir / f.name, f.content));

  base::log::ScopedLevel level("lxmf_core::propagation_node", base::log::Level::info);
  base::log::Capture capture;
  Store store(dir.path());
  EXPECT_EQ(capture.count("loaded propagation messages from disk"), 1u);
  ASSERT_EQ(store.node.messages.size(), 4u);
  const auto& by_plain = store.node.messages.at(rns::crypto::full_hash(plain));
  EXPECT_EQ(by_plain.received, 1'700'000'000.0);
  EXPECT_EQ(by_plain.stamp_bits, 0);
  EXPECT_FALSE(by_plain.has_trailing_stamp);
  EXPECT_EQ(by_plain.size, plain.size());
  const auto& by_stamped = store.node.messages.at(rns::crypto::full_hash(stamped));
  EXPECT_TRUE(by_stamped.has_trailing_stamp);
  EXPECT_EQ(by_stamped.size, stamped.size());
  EXPECT_EQ(by_stamped.received, 1'700'000'000.75);
  const auto& by_packed = store.node.messages.at(rns::crypto::full_hash(packed));
  EXPECT_FALSE(by_packed.has_trailing_stamp);
  EXPECT_EQ(by_packed.message_hash,
            rns::crypto::full_hash_parts({ByteSpan(packed).first(32), ByteSpan(packed).subspan(96)}));
  EXPECT_EQ(by_packed.destination_hash, *base::to_array<16>(packed));
  const auto legacy_id = *base::to_array<32>(*base::from_hex(id_of(legacy).substr(0, 63) + "0"));
  const auto& by_legacy = store.node.messages.at(legacy_id);
  EXPECT_TRUE(by_legacy.has_trailing_stamp);
  EXPECT_EQ(by_legacy.size, legacy.size());
  EXPECT_EQ(by_legacy.message_hash, rns::crypto::full_hash(legacy));

  // Every file keeps its own name for later reads, two-part and fractional ones included.
  std::vector<base::Hash32> ids;
  for (const auto& [id, entry] : store.node.messages) ids.push_back(id);
  for (const auto& [path, id] : message_paths_for_ids(store.node, ids)) EXPECT_TRUE(fs::exists(path)) << path;
  for (const auto& f : files) EXPECT_TRUE(fs::exists(dir / f.name)) << f.name;
}

TEST(PropagationStore, EmptyOrMissingDirectoryLoadsEmptyWithoutALogLine) {
  base::TempDir dir("propagation_store");
  base::log::ScopedLevel level("lxmf_core::propagation_node", base::log::Level::info);
  base::log::Capture capture;
  for (const fs::path& path : {dir.path(), dir / "a" / "b"}) {
    Store store(path);
    EXPECT_TRUE(store.node.messages.empty());
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_EQ(capture.count("loaded propagation messages from disk"), 0u);
}

TEST(PropagationStore, UnreadableFileIsSetAsideAndCounted) {
  base::TempDir dir("propagation_store");
  const std::string id = base::to_hex(rns::crypto::full_hash(sealed(1, 1)));
  // A link to a file whose reads fail, under both name shapes.
  fs::create_symlink("/proc/self/mem", dir / (id + "_1700000000_1"));
  fs::create_symlink("/proc/self/mem", dir / (id + "_1700000000.5"));
  base::log::ScopedLevel level("lxmf_core::propagation_node", base::log::Level::info);
  base::log::Capture capture;
  Store store(dir.path());
  EXPECT_TRUE(store.node.messages.empty());
  EXPECT_EQ(capture.count("quarantining unreadable propagation message"), 2u);
  EXPECT_TRUE(fs::is_symlink(dir / (id + "_1700000000_1.corrupt")));
  EXPECT_TRUE(fs::is_symlink(dir / (id + "_1700000000.corrupt")));
  bool counted = false;
  for (const auto& r : capture.records()) counted |= r.text.find("quarantined=2") != std::string::npos;
  EXPECT_TRUE(counted);
}

PropagationEntry entry_of(uint8_t id, uint64_t size, double age_days, double now) {
  PropagationEntry e;
  e.transient_id[0] = id;
  e.message_hash = e.transient_id;
  e.destination_hash[0] = id;
  e.size = size;
  e.received = now - age_days * kDay;
  return e;
}

TEST(PropagationStore, TrimmingRemovesTheHeaviestEntriesFirst) {
  struct Case {
    const char* name;
    std::optional<uint8_t> prioritised;
    std::vector<uint8_t> left;
  } cases[] = {
      {"only A, the oldest, goes", std::nullopt, {2, 3}},
      {"A prioritised: B goes instead", 1, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store({.storage_limit = 100});
    const double now = store.clock->now_timestamp();
    for (const auto& e : {entry_of(1, 60, 10, now), entry_of(2, 60, 1, now), entry_of(3, 30, 1, now)}) {
      ASSERT_TRUE(insert_propagation_entry(store.node, e));
    }
    if (c.prioritised) store.node.prioritised_destinations.insert(entry_of(*c.prioritised, 0, 0, 0).destination_hash);
    ASSERT_EQ(store.node.stored_bytes, 150u);
    enforce_propagation_storage_limit(store.node, store.node.config.storage_limit);
    std::vector<uint8_t> left;
    for (const auto& [id, entry] : store.node.messages) left.push_back(id[0]);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(store.node.stored_bytes, 150u - 60u);
  }
}

TEST(PropagationStore, ExpiryAndRemovalKeepTheirBoundaries) {
  Store store;
  const double now = store.clock->now_timestamp();
  ASSERT_TRUE(insert_propagation_entry(store.node, entry_of(1, 10, 30, now)));         // exactly at the expiry
  ASSERT_TRUE(insert_propagation_entry(store.node, entry_of(2, 10, 30.0001, now)));    // just past it
  expire_propagation_entries(store.node, 30 * 86'400);
  EXPECT_EQ(store.node.messages.size(), 1u);
  EXPECT_TRUE(store.node.messages.begin()->first[0] == 1);

  store.node.stored_bytes = 4;  // less than the entry's size
  EXPECT_TRUE(remove_propagation_entry(store.node, entry_of(1, 0, 0, 0).transient_id));
  EXPECT_EQ(store.node.stored_bytes, 0u);
  EXPECT_FALSE(remove_propagation_entry(store.node, entry_of(1, 0, 0, 0).transient_id));
}

TEST(PropagationStore, PruneDeletesOnlyTheFilesOfRemovedEntries) {
  base::TempDir dir("propagation_store");
  const ByteVec old_message = with_stamp(sealed(160, 12), 0);
  const ByteVec new_message = with_stamp(sealed(160, 13), 0);
  Store store(dir.path(), {.message_expiry = 5 * 86'400});
  ASSERT_EQ(store_propagated_message(store.node, old_message), StoreResult::Accepted);
  const std::string old_name = store.node.messages.begin()->second.file_name;
  store.clock->advance_seconds(6 * kDay);
  ASSERT_EQ(store_propagated_message(store.node, new_message), StoreResult::Accepted);
  const std::string old_id = old_name.substr(0, 64);
  for (const std::string& other : {old_id + "_1.peer", old_id + "_1.corrupt", std::string("notes")}) {
    ASSERT_TRUE(base::write_private_file(dir / other, ByteVec{1}));
  }

  const size_t files_before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  prune_propagation_node(store.node);
  EXPECT_EQ(store.node.messages.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / old_name));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), files_before - 1);
}

TEST(PropagationStore, MutatedMessagesAndFilesNeverCrashTheStore) {
  base::TempDir dir("propagation_store");
  const ByteVec packed = packed_message(3);
  const ByteVec stamped = with_stamp(sealed(150, 4), 0);
  base::Mutator mutator(0x7125, {packed, stamped, with_stamp(packed, 0)});
  Store memory({.stamp_cost = 0});
  for (int i = 0; i < 40; ++i) (void)store_propagated_message(memory.node, mutator.next());
  for (int i = 0; i < 300; ++i) {
    const ByteVec content = mutator.next(1 + i % 3);
    const std::string name = base::to_hex(rns::crypto::full_hash(content)) + "_1700000000_" + std::to_string(i % 4);
    ASSERT_TRUE(base::write_private_file(dir / name, content));
  }
  Store loaded(dir.path());
  uint64_t sum = 0;
  for (const auto& [id, entry] : loaded.node.messages) sum += entry.size;
  EXPECT_EQ(loaded.node.stored_bytes, sum);
}

}  // namespace
}  // namespace lxmf::propagation_store_test
