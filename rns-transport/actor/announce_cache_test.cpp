// The announce cache kept off the actor's thread: cache files written in batches on the
// blocking pool, announces served from memory until their files are written, and reads from
// disk whose answers come back through the inbox. The pool is a runner the test controls: the
// jobs run, on another thread, only when the test says so.

#include "rns-transport/actor/announce_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"

namespace rns::transport {
namespace announce_cache_test {

namespace fs = std::filesystem;
using testing::Announcer;
using testing::hash16;
using testing::kStart;

// The tests count log lines by these texts, so each has to match the logged message character for
// character.
constexpr const char* kAnswered = "answering path request — path is known, queueing path response";
constexpr const char* kPassedOn = "ignoring unknown path request on non-discovery interface";

// The hash depends on the header type, so the header is parsed first. The parse result is
// dereferenced unchecked, so `raw` must hold a readable header.
Hash32 packet_hash_of(const base::ByteVec& raw) {
  return wire::packet_hash(raw, wire::parse_packet_header(raw)->header.header_type);
}

// The payload is the 16-byte destination followed by 16 bytes of `tag_fill`, so two requests for
// one destination differ when their fills do.
base::ByteVec path_request(const Hash16& destination, uint8_t tag_fill) {
  testing::PacketSpec spec;
  spec.dest = path_request_destination();
  spec.payload.assign(destination.begin(), destination.end());
  spec.payload.resize(spec.payload.size() + 16, tag_fill);
  return testing::make_packet(spec);
}

// A node with a storage folder in a fresh temporary directory; its inbox stays open, so
// reads can hand their answers back.
class AnnounceCacheActorTest : public testing::InboundTest {
 protected:
  AnnounceCacheActorTest() {
    auto [fresh, sender] = new_transport_state(clock);
    // This replaces the state the base fixture made, so the storage folder, the runner and the
    // interfaces have to be set after it.
    state = std::move(fresh);
    inbox.emplace(std::move(sender));
    state.storage_dir = storage;
    // The runner only stores the job. Until run_jobs() is called the node sees a pool that has
    // accepted work and not finished it.
    state.blocking_runner = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    add(1);
    add(2);
  }

  // Runs the jobs handed to the pool so far, in order, on a thread of their own.
  void run_jobs() {
    // Emptying `jobs` before running lets a later jobs.size() count just what was handed over
    // since. The join makes the results visible to the test thread and keeps `due` alive while the
    // pool thread uses it.
    std::vector<std::function<void()>> due = std::exchange(jobs, {});
    std::thread pool([&due] {
      for (auto& job : due) job();
    });
    pool.join();
  }

  // Handles what the jobs handed back to the inbox.
  void handle_inbox() {
    while (auto command = state.inbox.try_recv()) handle_message(state, std::move(*command));
  }

  // Goes through handle_message as a real command would, so the cache flush that follows a command
  // happens here too.
  void deliver(const base::ByteVec& raw, uint64_t interface_id) {
    InboundFrame frame;
    frame.raw = base::Bytes(raw);
    frame.interface_id = interface_id;
    handle_message(state, cmd::Inbound{std::move(frame)});
  }

  fs::path cache_dir() const { return cached_announce_dir(storage); }
  bool on_disk(const Hash32& hash) const { return fs::exists(cache_dir() / base::to_hex(hash)); }

  // The announce of `announcer`, cached on disk only, and a path made by it over interface 1.
  Hash32 path_with_announce_on_disk(const Announcer& announcer, bool file = true) {
    const base::ByteVec raw = announcer.announce(kStart);
    const Hash32 hash = packet_hash_of(raw);
    // The file is written directly, past cache_announce, so memory does not hold the announce and
    // a request for it needs a read. With `file` false the path still names the packet hash, but
    // the read finds nothing.
    if (file) {
      EXPECT_TRUE(write_cached_announce_file(cache_dir(), hash, raw, "if1"));
    }
    add_path(announcer.dest, 1, 2, hash16(0xE1), hash);
    return hash;
  }

  base::TempDir temp{"announce_cache_test"};
  // Must stay below `temp`: members are initialised in declaration order, and this one takes its
  // value from it.
  fs::path storage = temp.path();
  std::optional<base::Sender<TransportCommand>> inbox;
  std::vector<std::function<void()>> jobs;
};

TEST_F(AnnounceCacheActorTest, AcceptedAnnouncesAreWrittenInBatchesOffTheActorAsTheSameFiles) {
  std::vector<base::ByteVec> raws;
  std::vector<Hash32> hashes;
  for (int i = 0; i < 3; ++i) {
    raws.push_back(Announcer().announce(kStart));
    hashes.push_back(packet_hash_of(raws.back()));
  }
  const uint64_t received_on[] = {1, 2, 1};

  for (size_t i = 0; i < raws.size(); ++i) deliver(raws[i], received_on[i]);
  // The flush after the first delivery takes a batch of one and marks a write in flight. That job
  // has not run, so the second and third announces stay queued.
  ASSERT_EQ(jobs.size(), 1u) << "the first announce goes at once; the others wait for its batch";
  for (const Hash32& hash : hashes) {
    EXPECT_FALSE(on_disk(hash)) << "written on the actor";
    EXPECT_TRUE(cached_announce_in_memory(state, hash));
  }

  run_jobs();
  EXPECT_TRUE(on_disk(hashes[0]));
  EXPECT_FALSE(on_disk(hashes[1]));
  // The first batch is done, so this flush forgets its bytes and hands over the two queued files
  // as one job.
  flush_announce_cache(state);  // as after the next command: the second batch goes
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(cached_announce_in_memory(state, hashes[0])) << "written: read from disk from now on";
  EXPECT_TRUE(cached_announce_in_memory(state, hashes[1]));
  run_jobs();
  // Nothing is queued any more, but a written batch is forgotten only at a flush, so this call is
  // what empties `in_memory`.
  flush_announce_cache(state);
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(state.announce_cache.in_memory.empty());

  // Byte for byte what a single write of each file gives.
  const fs::path reference = storage / "reference";
  // The interface name is part of what is compared: the announce at index 1 came in on interface
  // 2, so its reference is written with "if2".
  for (size_t i = 0; i < raws.size(); ++i) {
    const std::string name = base::to_hex(hashes[i]);
    ASSERT_TRUE(write_cached_announce_file(reference, hashes[i], raws[i], "if" + std::to_string(received_on[i])));
    EXPECT_EQ(base::read_file(cache_dir() / name), base::read_file(reference / name)) << i;
  }
}

TEST_F(AnnounceCacheActorTest, QueuedFilesGoWhenTheActorStopsEvenWhileABatchIsBeingWritten) {
  const base::ByteVec first = Announcer().announce(kStart);
  const base::ByteVec second = Announcer().announce(kStart);
  deliver(first, 1);
  deliver(second, 1);
  ASSERT_EQ(jobs.size(), 1u);
  // The first batch has not run, so an ordinary flush would leave the second announce queued. The
  // flush at exit ignores that and adds a second job.
  flush_announce_cache_at_exit(state);
  ASSERT_EQ(jobs.size(), 2u);
  run_jobs();
  EXPECT_TRUE(on_disk(packet_hash_of(first)));
  EXPECT_TRUE(on_disk(packet_hash_of(second)));
}

// Two requests while the announce is read: one read, and both go on when it is back.
TEST_F(AnnounceCacheActorTest, PathRequestWaitsForItsAnnounceToBeReadFromDisk) {
  enable_transport();
  for (const bool file : {true, false}) {
    SCOPED_TRACE(file ? "announce on disk" : "no file");
    // Removes the response the previous round left, so an entry found below comes from this round.
    state.announce_table.clear();
    const Announcer announcer;
    path_with_announce_on_disk(announcer, file);
    // Log counts add up over both rounds, so each round compares against the counts taken before
    // its requests.
    const size_t answered = logs.count(kAnswered);
    const size_t passed_on = logs.count(kPassedOn);

    deliver(path_request(announcer.dest, 0x01), 2);
    deliver(path_request(announcer.dest, 0x02), 2);
    // Both requests need the same packet hash, so the second joins the callers of the read already
    // started. Neither is answered or passed on until that read returns.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(state.announce_table.contains(announcer.dest));
    EXPECT_EQ(logs.count(kPassedOn), passed_on);

    run_jobs();
    handle_inbox();
    EXPECT_EQ(logs.count(kAnswered) - answered, file ? 2u : 0u);
    EXPECT_EQ(logs.count(kPassedOn) - passed_on, file ? 0u : 2u);
    auto response = state.announce_table.find(announcer.dest);
    ASSERT_EQ(response != state.announce_table.end(), file);
    if (file) {
      // Interface 2 is where the requests came in, not interface 1 where the path leads; the hop
      // count equals the 2 the path was added with.
      EXPECT_EQ(response->second.attached_interface, 2u);
      EXPECT_EQ(response->second.hops, 2);
    }
    EXPECT_TRUE(state.announce_cache.reads.empty());
  }
}

TEST_F(AnnounceCacheActorTest, WithoutRoomInTheInboxForTheAnswerTheReadWaitsForRoom) {
  enable_transport();
  const Announcer announcer;
  path_with_announce_on_disk(announcer);
  // A read needs an inbox slot for its answer before it may start. Holding the full capacity
  // leaves none, so the request has to wait without being treated as unknown.
  auto reserved = inbox->try_reserve(kInboxCapacity);
  ASSERT_TRUE(reserved);
  std::optional<base::Permit<TransportCommand>> every_slot(std::move(*reserved));

  deliver(path_request(announcer.dest, 0x01), 2);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(logs.count(kPassedOn), 0u);

  // Gives the slots back; the flush that follows then starts the waiting read.
  every_slot.reset();
  flush_announce_cache(state);  // as after the next command
  ASSERT_EQ(jobs.size(), 1u);
  run_jobs();
  handle_inbox();
  EXPECT_EQ(logs.count(kAnswered), 1u);
  EXPECT_EQ(logs.count(kPassedOn), 0u);
}

// Far more requests than reads may run at once, each for a path held with its announce on
// disk: every one is answered at its first asking, none is taken for an unknown path.
TEST_F(AnnounceCacheActorTest, EveryHeldPathAskedForAtOnceIsAnswered) {
  enable_transport();
  // More than twice the limit of 64 reads: 64 start at once and 86 callers wait. It also fits in a
  // byte, so each request below gets its own tag.
  constexpr size_t kPaths = 150;
  std::vector<Hash16> destinations;
  for (size_t i = 0; i < kPaths; ++i) {
    const Announcer announcer;
    path_with_announce_on_disk(announcer);
    destinations.push_back(announcer.dest);
  }
  for (size_t i = 0; i < kPaths; ++i) deliver(path_request(destinations[i], static_cast<uint8_t>(i)), 2);
  EXPECT_EQ(jobs.size(), kMaxCachedAnnounceReads);
  EXPECT_EQ(logs.count(kPassedOn), 0u);

  // Each answer handled makes room for a waiting read, so 150 paths need about three rounds (64,
  // 64, 22). The cap of ten ends the loop if reads keep coming back without finishing.
  for (int round = 0; round < 10 && !jobs.empty(); ++round) {
    run_jobs();
    handle_inbox();
  }
  EXPECT_EQ(logs.count(kAnswered), kPaths);
  EXPECT_EQ(logs.count(kPassedOn), 0u);
  for (const Hash16& destination : destinations) {
    auto response = state.announce_table.find(destination);
    ASSERT_NE(response, state.announce_table.end());
    EXPECT_EQ(response->second.attached_interface, 2u);
  }
  EXPECT_TRUE(state.announce_cache.reads.empty());
  EXPECT_TRUE(state.announce_cache.waiting.empty());
  // The count must return to zero with the containers: callers left in it would use up the bound
  // on waiting callers for good.
  EXPECT_EQ(state.announce_cache.readers, 0u);
}

TEST_F(AnnounceCacheActorTest, LocalCacheRequestIsAnsweredFromMemoryOrDiskOrAsksTheNetwork) {
  enable_transport();
  enum class Where { Memory, Disk, Nowhere };
  struct Case {
    const char* name;
    Where where;
    // Jobs the request itself should put on the pool. "Nowhere" still costs one, because only the
    // read can tell that there is no file.
    size_t reads;
    const char* event;
  };
  const Case cases[] = {
      {"just accepted", Where::Memory, 0, "cache request: local hit, replaying"},
      {"on disk", Where::Disk, 1, "cache request: local hit, replaying"},
      {"nowhere", Where::Nowhere, 1, "cache request: local miss, querying network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Announcer announcer;
    const base::ByteVec raw = announcer.announce(kStart);
    const Hash32 hash = packet_hash_of(raw);
    if (c.where == Where::Memory) deliver(raw, 1);
    if (c.where == Where::Disk) {
      ASSERT_TRUE(write_cached_announce_file(cache_dir(), hash, raw, "if1"));
    }
    // In the memory case this writes the file, yet the bytes stay in memory until the next flush.
    // That flush comes after the request is handled, so the request needs no read.
    run_jobs();
    // Takes away the frames sent so far, so that the check below sees just what the request sends.
    sent(1);
    sent(2);
    const size_t before = logs.count(c.event);

    handle_message(state, cmd::CacheRequest{hash, announcer.dest});
    EXPECT_EQ(jobs.size(), c.reads);
    run_jobs();
    handle_inbox();
    EXPECT_EQ(logs.count(c.event), before + 1);
    if (c.where == Where::Nowhere) {
      for (uint64_t id : {1, 2}) {
        auto frames = sent(id);
        ASSERT_EQ(frames.size(), 1u);
        // The query sent to the network ends with the 32-byte packet hash being asked for.
        EXPECT_EQ(base::ByteVec(frames[0].end() - 32, frames[0].end()), base::ByteVec(hash.begin(), hash.end()));
      }
    }
  }
}

TEST_F(AnnounceCacheActorTest, NetworkCacheRequestFindsItsPathByPacketHashAndReplaysTheAnnounceFromDisk) {
  enable_transport();
  const Announcer announcer;
  const Hash32 hash = path_with_announce_on_disk(announcer);
  testing::PacketSpec spec;
  spec.dest = hash16(0xCA);
  spec.context = wire::PacketContext::CacheRequest;
  // The payload carries the packet hash and no destination, so the node has to find the path by
  // the hash stored with it.
  spec.payload.assign(hash.begin(), hash.end());

  deliver(testing::make_packet(spec), 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(logs.count("cache request hit — replaying cached announce"), 0u);
  run_jobs();
  handle_inbox();
  EXPECT_EQ(logs.count("cache request hit — replaying cached announce"), 1u);
  // Handling the inbox does not serve the announce queues, so the replayed announce is still
  // waiting on interface 2.
  ASSERT_EQ(state.interfaces.at(2).announce_queue.size(), 1u);
  EXPECT_EQ(state.interfaces.at(2).announce_queue.front().destination_hash, announcer.dest);
}

TEST_F(AnnounceCacheActorTest, RoutingTablesReadOnThePoolAreStagedForTheFolderTheyCameFrom) {
  handle_message(state, cmd::SetStoragePaths{storage});
  ASSERT_EQ(jobs.size(), 1u);
  run_jobs();
  // Taken out by hand instead of through handle_inbox(), so the folder in the answer can be
  // checked and its tables are not staged.
  auto loaded = state.inbox.try_recv();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(std::holds_alternative<cmd::RoutingStateLoaded>(*loaded));
  EXPECT_EQ(std::get<cmd::RoutingStateLoaded>(*loaded).storage_dir, storage);

  auto tables = [] {
    auto loaded_tables = std::make_shared<PersistedRoutingState>();
    loaded_tables->paths.push_back(PersistedPathEntry{.destination_hash = base::ByteVec(16, 0xD5)});
    return loaded_tables;
  };
  // An answer can arrive after the storage folder has changed, so its folder is compared with the
  // current one and tables from another folder are dropped.
  handle_message(state, cmd::RoutingStateLoaded{storage / "elsewhere", tables()});
  EXPECT_TRUE(state.staged_path_entries.empty()) << "read for a folder no longer in use";
  handle_message(state, cmd::RoutingStateLoaded{storage, tables()});
  ASSERT_EQ(state.staged_path_entries.size(), 1u);
  EXPECT_EQ(state.staged_path_entries[0].destination_hash, base::ByteVec(16, 0xD5));
}

}  // namespace announce_cache_test
}  // namespace rns::transport
