/*
 * Pins the packet hash list down to its bytes and follows it through encoding, writing, reading
 * and the background save. Tests that touch the disk work in a temporary directory. Fixtures for
 * foreign or older layouts are packed with the plain msgpack packer, so the reader is checked
 * against bytes that its own encoder did not produce.
 */
#include "rns-transport/actor/persistence/hashlist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"

namespace rns::transport::persistence_hashlist_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::counting_bytes;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

// 0x90 is the MessagePack array of zero elements; the file carries no version or other wrapper
// around it.
TEST(PacketHashlistFile, EmptyListIsOneByte) {
  EXPECT_EQ(*encode_packet_hashlist({}, {}), hex_bytes("90"));
  auto decoded = decode_packet_hashlist(hex_bytes("90"));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(PacketHashlistFile, WrittenListReadsBackCurrentFirst) {
  base::TempDir dir("hashlist_test");
  const std::vector<Hash32> current = {counting<32>(1), counting<32>(2)};
  const std::vector<Hash32> previous = {counting<32>(3)};
  ASSERT_TRUE(write_packet_hashlist(dir / kPacketHashlistFileName, current, previous));
  const auto bytes = *base::read_file(dir / kPacketHashlistFileName);
  // One byte of array header, then 34 bytes for each of three hashes: c4 20 (a binary of 0x20 = 32
  // bytes) and the hash itself. That makes 103 bytes.
  EXPECT_EQ(bytes.size(), 1u + 3 * 34);
  EXPECT_EQ(base::ByteVec(bytes.begin(), bytes.begin() + 3), hex_bytes("93 c4 20"));
  auto read = read_packet_hashlist_file(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (std::vector<Hash32>{counting<32>(1), counting<32>(2), counting<32>(3)}));
}

TEST(PacketHashlistFile, ReferenceFileKeepsOnly32ByteHashes) {
  Fixture f;
  f.pack.pack_array(4);
  // The 16- and 33-byte values are dropped without failing the list, and the longer one is not
  // truncated to 32.
  f.bin(counting_bytes<32>(1)).bin(counting_bytes<16>()).bin(counting_bytes<33>()).bin(counting_bytes<32>(2));
  auto decoded = decode_packet_hashlist(f.bytes());
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(*decoded, (std::vector<Hash32>{counting<32>(1), counting<32>(2)}));
}

TEST(PacketHashlistFile, OlderOwnLayoutIsReadWhenTheReferenceFileIsAbsent) {
  base::TempDir dir("hashlist_test");
  Fixture legacy;
  legacy.pack.pack_map(2);
  // "version" is packed ahead of "hashes", the reverse of the layout's field order, so this also
  // shows that map fields are found by name.
  legacy.str("version").pack.pack_uint32(77);  // any version
  legacy.str("hashes").pack.pack_array(1);
  // The hash is an array of 32 integers instead of a binary, which takes the read_bytes branch of
  // hashlist_read_hashes.
  legacy.pack.pack_array(32);
  for (uint8_t b : counting<32>(5)) legacy.pack.pack_uint8(b);
  ASSERT_TRUE(base::write_private_file(dir / kLegacyHashlistFileName, legacy.bytes()));
  auto read = read_packet_hashlist_file(dir.path());
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message());
  EXPECT_EQ(**read, std::vector<Hash32>{counting<32>(5)});

  // The older file is still in the directory at this point, so the next read has both to choose
  // from.
  ASSERT_TRUE(write_packet_hashlist(dir / kPacketHashlistFileName, std::vector<Hash32>{counting<32>(9)}, {}));
  read = read_packet_hashlist_file(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, std::vector<Hash32>{counting<32>(9)});  // the reference file wins
}

TEST(PacketHashlistFile, FailureNamesBothLayouts) {
  base::TempDir dir("hashlist_test");
  EXPECT_FALSE(*read_packet_hashlist_file(dir.path()));  // neither file: nothing
  // An array holding the one-character string "x". As a plain list it fails because a string is
  // not a byte string; as a record it fails because one element cannot fill two fields. The
  // expected message joins both texts in that order.
  ASSERT_TRUE(base::write_private_file(dir / kPacketHashlistFileName, hex_bytes("91 a1 78")));
  auto read = read_packet_hashlist_file(dir.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "deserialization error: invalid type: string \"x\", expected a byte string; "
            "invalid length 1, expected struct PersistedHashlist with 2 elements");
}

// The guard starts out true and must be false after the job whether the write worked or not. The
// second case points at a directory that does not exist, which makes the write fail.
TEST(PacketHashlistFile, BackgroundFlushWritesTheFileAndClearsItsGuard) {
  base::TempDir dir("hashlist_test");
  base::log::Capture logs;
  base::log::set_level(kPersistenceTarget, base::log::Level::trace);
  struct Case {
    std::filesystem::path storage;
    std::string message;
  };
  const Case cases[] = {
      {dir.path(), "flushed hashlist"},
      {dir / "missing", "failed to save hashlist: I/O error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto guard = std::make_shared<std::atomic<bool>>(true);
    save_hashlist_blocking(HashlistSaveJob{c.storage, {counting<32>(1)}, {counting<32>(2)}, 100, guard});
    EXPECT_FALSE(guard->load());
    const auto records = logs.records();
    // Records pile up over both cases, but the two messages begin differently, so one case cannot
    // satisfy the other's check.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const auto& r) { return r.message.starts_with(c.message); }));
  }
  // Only the first case wrote here; the failed one had another directory and left this file alone.
  auto read = read_packet_hashlist_file(dir.path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (std::vector<Hash32>{counting<32>(1), counting<32>(2)}));
}

}  // namespace
}  // namespace rns::transport::persistence_hashlist_test
