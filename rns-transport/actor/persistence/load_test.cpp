/*
 * Checks how routing state left in a storage folder is read, staged and merged into a transport
 * actor. A test first writes files into a temporary folder, then sends the storage path as a
 * command. The read runs as a pool job whose answer arrives through the inbox, so nothing is
 * merged until that inbox is drained. Paths and tunnels then wait as staged entries until an
 * interface with the right name registers. State that shapes the read, such as the transport
 * identity, has to be set before the command is sent.
 */
#include "rns-transport/actor/persistence/load.hpp"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/persistence/announces.hpp"
#include "rns-transport/actor/persistence/hashlist.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"
#include "rns-transport/actor/persistence/blackholes.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"
#include "rns-transport/actor/persistence/paths.hpp"
#include "rns-transport/actor/persistence/reference.hpp"
#include "rns-transport/actor/persistence/tunnels.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport::persistence_load_test {
namespace {

namespace fs = std::filesystem;
using persistence_files_testing::Fixture;
using testing::hash16;
using testing::hash32;
using testing::kStart;

// The mask keeps the nine permission bits alone, so 0100600 for a regular file comes back as 0600.
// A failed stat is reported without stopping the test, and the zeroed struct then yields mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The header is parsed first because the hash depends on the header type. The parse result is used
// unchecked, so the bytes must be a well-formed packet.
Hash32 hash_of(const base::ByteVec& raw) {
  return wire::packet_hash(raw, wire::parse_packet_header(raw)->header.header_type);
}

// Each instance has its own folder, actor state and inbox, so files written by one test do not
// reach another.
class LoadTest : public testing::ActorTest {
 public:
  LoadTest() {
    // The state and the sending end of its inbox are created together; the state replaces the one
    // the base fixture made.
    auto [fresh, sender] = new_transport_state(clock);
    state = std::move(fresh);
    inbox_sender.emplace(std::move(sender));  // keeps the inbox open for the pool's answers
  }

  fs::path announces() const { return cached_announce_dir(storage.path()); }

  // Writes a cached announce file the way a running node does.
  Hash32 cache(const base::ByteVec& raw, std::optional<std::string> name) {
    // The file is stored under the packet's own hash, the key by which path and tunnel entries
    // refer to it. The interface name travels inside the file and may be absent.
    const Hash32 hash = hash_of(raw);
    EXPECT_TRUE(write_cached_announce_file(announces(), hash, raw, name));
    return hash;
  }

  // A failed assertion here leaves this helper only; the calling test goes on with the file
  // missing.
  void write(const std::string& name, const base::ByteVec& bytes) {
    ASSERT_TRUE(base::write_private_file(storage / name, bytes));
  }

  // Sets the storage folder and merges what the (inline) pool job read.
  void load() {
    // The job has already run when this call returns, but its result is still a command in the
    // inbox. Draining until the inbox is empty also handles commands that the earlier ones put
    // there.
    handle_message(state, cmd::SetStoragePaths{storage.path()});
    while (auto command = state.inbox.try_recv()) handle_message(state, std::move(*command));
  }

  // The name is what stored entries are matched by. The id is chosen afresh by the caller and need
  // not equal an id in a file.
  void register_interface(uint64_t id, const std::string& name) {
    InterfaceHandle handle = make_handle(id);
    handle.name = name;
    handle_message(state, cmd::RegisterInterface{std::move(handle), id});
  }

  // The text of the only record with `message`.
  std::string record_text(std::string_view message) const {
    // Without a matching record the result is empty, so a search in it gives npos and the caller's
    // expectation fails. With several matches the last one wins.
    std::string found;
    for (const auto& record : logs.records()) {
      if (record.message == message) found = record.text;
    }
    return found;
  }

  base::TempDir storage{"persistence_load_test"};
  // Optional because the sender exists only once the constructor body has made the state.
  std::optional<base::Sender<TransportCommand>> inbox_sender;
};

// A reference path entry: [destination, timestamp, received from, hops, expires, blobs,
// interface hash, packet hash].
void pack_reference_path(Fixture& f, const Hash16& destination, const Hash16& received_from, double expires,
                         const std::optional<Hash32>& interface_hash, const Hash32& packet_hash) {
  // The eight values are positional and must be packed in exactly this order. A destination equal
  // to the received-from hash describes a direct neighbour, which loads without a next hop.
  f.pack.pack_array(8);
  f.bin(destination).pack.pack_double(kStart - 10);
  f.bin(received_from).pack.pack_uint8(2);
  f.pack.pack_double(expires);
  f.pack.pack_array(1);
  f.bin(persistence_files_testing::counting_bytes<10>());
  if (interface_hash) {
    f.bin(*interface_hash);
  } else {
    f.pack.pack_nil();
  }
  f.bin(packet_hash);
}

// {identity: {"until": until, "reason": reason}}
base::ByteVec reference_blackhole_file(const Hash16& identity, double until, std::string_view reason) {
  // The inner map is keyed by text while the outer one is keyed by the raw identity bytes.
  Fixture f;
  f.pack.pack_map(1);
  f.bin(identity).pack.pack_map(2);
  f.str("until").pack.pack_double(until);
  f.str("reason").str(reason);
  return f.bytes();
}

// Covers the whole way of reference files, from disk through staging to live tables. Neither the
// path nor the tunnel entry holds an interface name; "if1" is found only in the cached announce
// each one points to.
TEST_F(LoadTest, ReferenceStorageIsStagedWithItsCachedAnnounceNamesAndPromoted) {
  const testing::Announcer direct("corvanta.direct"), tunnelled("corvanta.tunnelled");
  const Hash32 direct_hash = cache(direct.announce(kStart - 10), "if1");
  const Hash32 tunnelled_hash = cache(tunnelled.announce(kStart - 10), "if1");
  EXPECT_EQ(mode_of(announces()), 0700u);
  EXPECT_EQ(mode_of(announces().parent_path()), 0700u);
  EXPECT_EQ(mode_of(announces() / base::to_hex(direct_hash)), 0600u);
  const Hash16 peer = hash16(0x51), transport_id = hash16(0x77);
  {
    // One entry per outcome. The last one expires exactly at kStart and has no cached announce
    // either, yet it counts as expired, so expiry is judged before the cache. That gives total 3 =
    // 1 pending + 1 expired + 1 missing.
    Fixture f;
    f.pack.pack_array(3);
    pack_reference_path(f, direct.dest, direct.dest, kStart + 600, hash32(0x11), direct_hash);  // staged
    pack_reference_path(f, hash16(0xC0), hash16(0xC1), kStart + 600, hash32(0x11), hash32(0xC2));  // no cache
    pack_reference_path(f, hash16(0xD0), hash16(0xD1), kStart, hash32(0x11), hash32(0xD2));         // expired
    write(kDestinationTableFileName, f.bytes());
  }
  {
    // A tunnel is four values: its id, an interface that is nil here, its list of paths and its
    // expiry. The path inside has the same eight-value form as in the destination table.
    Fixture f;
    f.pack.pack_array(1).pack_array(4);
    f.bin(hash32(0x7A)).pack.pack_nil();
    f.pack.pack_array(1);
    pack_reference_path(f, tunnelled.dest, hash16(0x42), kStart + 600, std::nullopt, tunnelled_hash);
    f.pack.pack_double(kStart + 900);
    write(kTunnelsFileName, f.bytes());
  }
  fs::create_directories(storage / kBlackholeDirName);
  // The file name decides the source: entries of "local" get none, while entries of a file named
  // by a peer's hash in hex are credited to that peer.
  write(std::string(kBlackholeDirName) + "/local", reference_blackhole_file(hash16(0xB1), kStart + 60, "Spam"));
  write(std::string(kBlackholeDirName) + "/" + base::to_hex(peer),
        reference_blackhole_file(hash16(0xB2), kStart + 60, "Abuse"));
  // Both values are copied into the load request, so they have to be in place before the load.
  // Without a transport identity the reference blackhole files give nothing.
  state.transport_identity_hash = transport_id;
  state.blackhole_sources = {peer};

  load();

  EXPECT_NE(record_text("staged Python destination_table entries")
                .find("total=3 pending=1 expired=1 missing_cache=1"), std::string::npos);
  EXPECT_NE(record_text("staged Python tunnel entries")
                .find("total=1 pending=1 expired=0 missing_cache=0 legacy=0"), std::string::npos);
  ASSERT_EQ(state.staged_path_entries.size(), 1u);
  EXPECT_EQ(state.staged_path_entries[0].interface_name, "if1");
  EXPECT_FALSE(state.staged_path_entries[0].next_hop) << "heard from the destination itself";
  ASSERT_EQ(state.staged_tunnel_entries.size(), 1u);
  EXPECT_EQ(state.staged_tunnel_entries[0].interface_name, "if1");
  ASSERT_TRUE(state.known_destinations.contains(direct.dest));
  EXPECT_TRUE(state.known_destinations.at(direct.dest).public_key) << "the key belongs to the destination";
  EXPECT_EQ(state.known_destinations.at(direct.dest).packet_hash, direct_hash);
  EXPECT_FALSE(state.known_destinations.contains(hash16(0xC0)));
  ASSERT_TRUE(state.blackhole_table.contains(hash16(0xB1)));
  EXPECT_FALSE(state.blackhole_table.at(hash16(0xB1)).source);
  EXPECT_EQ(state.blackhole_table.at(hash16(0xB2)).source, peer);
  EXPECT_EQ(state.blackhole_table.at(hash16(0xB2)).reason_label, "Abuse");

  // Registering the awaited name promotes the staged path and tunnel. Both take the id 3 of this
  // registration.
  register_interface(3, "if1");
  EXPECT_TRUE(state.staged_path_entries.empty());
  const PathEntry* path = lookup_live_path(state, direct.dest);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->interface_id, 3u);
  EXPECT_EQ(path->packet_hash, direct_hash);
  ASSERT_TRUE(state.tunnel_table.contains(hash32(0x7A)));
  EXPECT_EQ(state.tunnel_table.at(hash32(0x7A)).interface_id, 3u);
  EXPECT_TRUE(state.tunnel_table.at(hash32(0x7A)).paths.contains(tunnelled.dest));
}

// A restored key has to hash to its destination. The altered byte lies at offset 59, 40 bytes past
// a 19-byte header, and flipping one bit leaves the length alone, so the packet still parses.
TEST_F(LoadTest, AForeignKeyInACachedAnnounceIsNotRestored) {
  const testing::Announcer real("corvanta.real");
  base::ByteVec raw = real.announce(kStart - 10);
  raw[19 + 40] ^= 0x01;  // inside the public key
  const KnownDestination known = announce_entry_from_packet(real.dest, 2, raw, kStart - 10);
  EXPECT_FALSE(known.public_key);
  EXPECT_TRUE(known.packet_hash) << "the packet itself is still the one cached";

  // The packet is valid but announces someone else, so neither its hash nor its name hash may be
  // attached to the asked destination.
  const KnownDestination other = announce_entry_from_packet(hash16(0x01), 2, real.announce(kStart), kStart);
  EXPECT_FALSE(other.packet_hash) << "an announce of another destination is unusable";
  EXPECT_EQ(other.name_hash, NameHash{});
}

// Files are read independently: one that fails leaves a trace record and nothing staged, and the
// files after it still load.
TEST_F(LoadTest, AFailedFileIsReportedAndTheOthersStillLoad) {
  // The encoder writes the version held in the table, which lets the test make a well-formed file
  // of a version the reader refuses.
  const auto path_table_of_version = [](uint32_t version) {
    PersistedPathTable table;
    table.version = version;
    return *encode_path_table(table);
  };
  struct Case {
    std::string name;
    std::function<void(LoadTest&)> prepare;
    std::string failure;  // the logged text, up to the operating system's part
  };
  // A directory in place of a file gives a path that exists but cannot be read as a file. The text
  // after "I/O error: " depends on the system, hence the comparison by prefix.
  const std::vector<Case> cases = {
      {"path table of version 5", [&](LoadTest& t) { t.write(kPathTableFileName, path_table_of_version(5)); },
       "failed to load path table: version mismatch: expected 4, found 5"},
      {"unreadable path table", [](LoadTest& t) { fs::create_directory(t.storage / kPathTableFileName); },
       "failed to load path table: I/O error: "},
      {"short destination_table entry",
       [](LoadTest& t) {
         Fixture f;
         f.pack.pack_array(1).pack_array(7);
         // Seven values against the eight of a full entry. All are nil, so the expected message
         // also shows that the length is checked before the types.
         for (int i = 0; i < 7; ++i) f.pack.pack_nil();
         t.write(kDestinationTableFileName, f.bytes());
       },
       "failed to load Python destination_table: deserialization error: short destination_table entry"},
      {"announce cache of version 4",
       [](LoadTest& t) {
         PersistedAnnounceCache cache;
         // Version 4 is refused, whereas version 5 is still accepted and migrated, as the legacy
         // cache test shows.
         cache.version = 4;
         t.write(kAnnounceCacheFileName, *encode_announce_cache(cache));
       },
       "failed to load announce cache: version mismatch: expected 6, found 4"},
      {"unreadable tunnel table", [](LoadTest& t) { fs::create_directory(t.storage / kTunnelTableFileName); },
       "failed to load tunnel table: I/O error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a fresh fixture, and LoadTest is abstract until TestBody is defined. The
    // using lines open the inherited members to this test. As the object is built by hand, gtest
    // calls neither SetUp nor TearDown on it.
    struct Run : LoadTest {
      using LoadTest::logs;
      using LoadTest::state;
      void TestBody() override {}
    } t;
    // A valid blackhole table goes next to the broken file in every case, as proof that the load
    // went on.
    PersistedBlackholeTable blackholes;
    blackholes.entries.push_back({base::ByteVec(16, 0xB5), kStart, std::nullopt, BlackholeReason::Manual, "x"});
    t.write(kBlackholeTableFileName, *encode_blackhole_table(blackholes));
    c.prepare(t);
    t.load();
    bool reported = false;
    for (const auto& record : t.logs.records()) {
      if (record.message.starts_with(c.failure) && record.level == base::log::Level::trace) reported = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(t.state.blackhole_table.contains(hash16(0xB5))) << "the next file is read all the same";
    EXPECT_TRUE(t.state.staged_path_entries.empty());
  }
}

// Staging needs an expiry still ahead and some way to find the interface, either its name or the
// hash of its name. Blackholes are restored even when they have run out.
TEST_F(LoadTest, OwnFilesStageByExpiryAndInterfaceAndRestoreBlackholesAsStored) {
  PersistedPathTable paths;
  const auto entry = [](uint8_t fill, double expires, std::optional<std::string> name,
                        std::optional<base::ByteVec> interface_hash) {
    PersistedPathEntry e;
    e.destination_hash = base::ByteVec(16, fill);
    e.expires = expires;
    e.interface_name = std::move(name);
    e.interface_hash = std::move(interface_hash);
    return e;
  };
  // The stored interface hash is the full hash of the name's bytes, so the entry without a name
  // can still be matched once "if9" registers.
  const Hash32 if_hash = crypto::full_hash(base::as_span(std::string("if9")));
  paths.entries = {entry(1, kStart + 60, "if9", std::nullopt), entry(2, kStart + 60, std::nullopt,
                   base::ByteVec(if_hash.begin(), if_hash.end())),
                   entry(3, kStart, "if9", std::nullopt), entry(4, kStart + 60, std::nullopt, std::nullopt)};
  write(kPathTableFileName, *encode_path_table(paths));
  PersistedBlackholeTable blackholes;
  // The first entry has run out by kStart and the second has no time limit.
  blackholes.entries = {{base::ByteVec(16, 0xE1), kStart - 100, 50.0, BlackholeReason::Manual, "gone"},
                        {base::ByteVec(16, 0xE2), kStart - 100, std::nullopt, BlackholeReason::Manual, "kept"}};
  write(kBlackholeTableFileName, *encode_blackhole_table(blackholes));

  load();

  // Entries 1 and 2 are pending, 3 expires exactly at kStart and so counts as expired, and 4 has
  // neither name nor hash and counts as legacy.
  EXPECT_NE(record_text("staged path entries from disk").find("total=4 pending=2 expired=1 legacy=1"),
            std::string::npos);
  EXPECT_EQ(logs.count("loaded 2 blackhole entries from disk"), 1u);
  // The table keeps the expired entry, but the set of identities in force leaves it out.
  EXPECT_TRUE(state.blackhole_table.contains(hash16(0xE1))) << "loaded although its time is up";
  EXPECT_FALSE(state.blackholed_identities->contains(hash16(0xE1)));
  EXPECT_TRUE(state.blackholed_identities->contains(hash16(0xE2)));
  register_interface(9, "if9");
  EXPECT_NE(lookup_live_path(state, hash16(1)), nullptr);
  EXPECT_NE(lookup_live_path(state, hash16(2)), nullptr) << "matched by the hash of the name";
}

// With a slow pool the node already serves while its tables are being read. An interface may
// register before the entries arrive, and a save in that time would replace the stored tables with
// nearly empty ones.
TEST_F(LoadTest, TablesReadWhileTheNodeServesReachInterfacesAlreadyThereAndAreNotSavedOver) {
  PersistedPathTable paths;
  for (uint8_t fill = 1; fill <= 3; ++fill) {
    PersistedPathEntry e;
    e.destination_hash = base::ByteVec(16, fill);
    e.timestamp = kStart;
    e.expires = kStart + 600;
    e.interface_name = "if9";
    paths.entries.push_back(std::move(e));
  }
  write(kPathTableFileName, *encode_path_table(paths));
  const base::ByteVec stored = *base::read_file(storage / kPathTableFileName);

  std::vector<std::function<void()>> pool;
  // Jobs are collected instead of run, so the test decides when each read finishes. The full load
  // is queued first and the blackhole read second.
  state.blocking_runner = [&](std::function<void()> job) { pool.push_back(std::move(job)); };
  state.transport_identity_hash = hash16(0x70);
  handle_message(state, cmd::SetStoragePaths{storage.path()});
  handle_message(state, cmd::SetBlackholeSources{});
  register_interface(9, "if9");
  EXPECT_EQ(lookup_live_path(state, hash16(1)), nullptr) << "unknown until the read is done";
  // The blackhole files, read on their own, come back first.
  ASSERT_EQ(pool.size(), 2u);
  // Finishing the smaller read first must not count as the end of the full load, or the saves
  // below would be let through.
  pool.back()();
  while (auto command = state.inbox.try_recv()) handle_message(state, std::move(*command));

  // Saves asked for meanwhile, in the background or at a stop, leave the stored tables be.
  state.routing_state_dirty = true;
  schedule_routing_state_save(state);
  save_hashlist(state);
  EXPECT_EQ(*base::read_file(storage / kPathTableFileName), stored);
  EXPECT_FALSE(fs::exists(storage / kPacketHashlistFileName));
  // Jobs stay in the vector after they have run, so a size of 2 means that nothing was added.
  EXPECT_EQ(pool.size(), 2u) << "no save queued";

  // The interface registered before this result came in, so the merge itself has to promote the
  // entries; no later registration would do it.
  pool.front()();
  while (auto command = state.inbox.try_recv()) handle_message(state, std::move(*command));
  for (uint8_t fill = 1; fill <= 3; ++fill) {
    const PathEntry* path = lookup_live_path(state, hash16(fill));
    ASSERT_NE(path, nullptr) << int{fill};
    EXPECT_EQ(path->interface_id, 9u);
  }
  save_hashlist(state);
  EXPECT_TRUE(fs::exists(storage / kPacketHashlistFileName)) << "saves go on once the tables are in";
}

// An older cache carries whole packets inside its entries. Loading moves each packet to a file of
// its own and leaves its hash in the known destination.
TEST_F(LoadTest, LegacyAnnounceCacheMovesItsPacketsToCachedAnnounceFiles) {
  const testing::Announcer announcer("corvanta.legacy");
  const base::ByteVec raw = announcer.announce(kStart - 10);
  Fixture f;
  // The file is [entries, version] with one entry of nine values; the raw packet is the seventh
  // and the version after the entry is 5.
  f.pack.pack_array(2).pack_array(1).pack_array(9);
  f.bin(announcer.dest).pack.pack_uint8(2);
  f.pack.pack_nil().pack_double(kStart - 10).pack_nil().pack_nil();
  f.bin(raw).pack.pack_false();
  f.bin(base::ByteVec(10, 0));
  f.pack.pack_uint8(5);
  write(kAnnounceCacheFileName, f.bytes());

  load();

  EXPECT_NE(record_text("migrated legacy announce cache to disk-backed v6").find("count=1"), std::string::npos);
  ASSERT_TRUE(state.known_destinations.contains(announcer.dest));
  EXPECT_EQ(state.known_destinations.at(announcer.dest).packet_hash, hash_of(raw));
  auto cached = read_cached_announce_file(announces(), hash_of(raw));
  // The outer check is for a read error, the inner one for an absent file.
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->raw, raw);
  EXPECT_FALSE((*cached)->interface_name);
}

// The limit is 7 * 86400 = 604800 seconds and is inclusive: that age is kept and one second more
// is dropped. A retained entry is kept at 9000000 seconds too.
TEST_F(LoadTest, AnnounceCacheEntriesOlderThanAWeekAreDroppedUnlessRetained) {
  struct Case {
    uint8_t fill;
    double age;
    bool retained;
    bool restored;
  };
  const std::vector<Case> cases = {
      {1, 604800.0, false, true}, {2, 604801.0, false, false}, {3, 9e6, true, true}};
  PersistedAnnounceCache cache;
  for (const Case& c : cases) {
    PersistedAnnounceEntry entry;
    entry.destination_hash = base::ByteVec(16, c.fill);
    entry.timestamp = kStart - c.age;
    entry.retained = c.retained;
    entry.name_hash = base::ByteVec(10, 0);
    cache.entries.push_back(entry);
  }
  write(kAnnounceCacheFileName, *encode_announce_cache(cache));
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill);
    EXPECT_EQ(state.known_destinations.contains(hash16(c.fill)), c.restored);
  }
  // The count covers all entries of the file, including the dropped one.
  EXPECT_NE(record_text("loaded announce cache entries from disk").find("count=3 expired=1"), std::string::npos);
}

// Just the first name qualifies, and it is listed in lower case. The others have 63 characters, a
// letter outside hex and a suffix.
TEST_F(LoadTest, CachedAnnounceListingTakesHexNamesInLowerCase) {
  // A missing directory gives an empty listing, not an empty optional, which would mean that
  // listing failed.
  EXPECT_EQ(list_cached_announce_files(announces()), CachedAnnounceListing{}) << "no directory yet";
  const std::string upper(64, 'A');
  fs::create_directories(announces());
  for (const std::string& name : {upper, std::string(63, 'a'), std::string(64, 'g'), upper + ".tmp"}) {
    ASSERT_TRUE(base::write_private_file(announces() / name, base::ByteVec{1}));
  }
  EXPECT_EQ(list_cached_announce_files(announces()), CachedAnnounceListing{std::string(64, 'a')});

  const Hash32 unlisted = hash32(0x99);
  // The two bytes are no packet with this hash, and the read below returns them all the same: the
  // file is found by name alone.
  ASSERT_TRUE(write_cached_announce_file(announces(), unlisted, base::ByteVec{1, 2}, std::nullopt));
  EXPECT_FALSE(*read_cached_announce_if_listed(announces(), unlisted, CachedAnnounceListing{}))
      << "not in the listing: not looked up";
  EXPECT_TRUE(*read_cached_announce_if_listed(announces(), unlisted, std::nullopt));
}

}  // namespace
}  // namespace rns::transport::persistence_load_test
