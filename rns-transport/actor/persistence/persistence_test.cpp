/*
 * Exercises the announce cache and its sweep against real files in a temporary folder made for
 * each test. Announces go in through cache_announce and flush_announce_cache and come back through
 * the two read functions; malformed, old or oddly named files are put in the folder directly. The
 * fixture sets no blocking runner, so jobs have finished when a call returns and the tests can
 * look at the disk, the guard and the captured log at once. The last test sets a runner, to see
 * the state between posting a job and running it.
 */
#include "rns-transport/actor/persistence/persistence.hpp"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/announce_cache.hpp"

namespace rns::transport {
namespace persistence_test {

namespace fs = std::filesystem;
using testing::hash32;

// Log target whose level the tests raise; the expected records are found only while it matches the
// target the persistence code logs under.
constexpr const char* kTarget = "rns_transport::actor::persistence";

class AnnounceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel out of each other's folders; remove_all then
    // clears what an aborted run with the same id may have left.
    storage_ = fs::temp_directory_path() /
               ("announce_cache_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(storage_);
    fs::create_directories(storage_);
    state_.storage_dir = storage_;
    // The only registered interface: id 7 gives the name "radio0", while 42 and 99, used below,
    // have no name to find.
    state_.interfaces.emplace(7, InterfaceHandle(7, "radio0", base::channel<base::Bytes>(4).first));
    base::log::set_level(kTarget, base::log::Level::trace);
  }
  void TearDown() override {
    // Puts the log levels back, so the trace or debug level of one test does not carry over into
    // the next.
    base::log::load_env_levels();
    fs::remove_all(storage_);
  }

  fs::path dir() const { return cached_announce_dir(storage_); }

  // Puts an announce in the cache and writes its batch (the jobs run at once: no runner).
  void cache_and_write(const Hash32& hash, const base::ByteVec& raw, uint64_t interface_id) {
    cache_announce(state_, hash, base::Bytes(raw), interface_id);
    flush_announce_cache(state_);
  }
  fs::path file_of(const Hash32& hash) const { return dir() / base::to_hex(hash); }

  // An ASSERT in a helper returns from the helper only: after a failed write the test goes on and
  // fails again at its own checks.
  void write_raw_file(const Hash32& hash, const base::ByteVec& content) {
    fs::create_directories(dir());
    ASSERT_TRUE(base::write_private_file(file_of(hash), content));
  }

  // Dates a file `age` into the past (negative: into the future).
  void age_file(const fs::path& path, std::chrono::seconds age) {
    // Ages count from the file system's real clock, not the state's ManualClock: a CacheSweepJob
    // carries no clock of its own.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  // The 300 s minimum age is what the file ages in the sweep tests are chosen around. The guard is
  // shared with the job, so a test can see it cleared.
  CacheSweepJob sweep_job(std::unordered_set<Hash32, base::ArrayHash> keep = {}) {
    return CacheSweepJob{storage_, std::move(keep), std::chrono::seconds(300), guard_};
  }

  fs::path storage_;
  TransportState state_ = new_transport_state(std::make_shared<base::ManualClock>(testing::kStart)).first;
  // Starts true, as if a sweep were in flight, so that a false afterwards can only come from the
  // job.
  std::shared_ptr<std::atomic<bool>> guard_ = std::make_shared<std::atomic<bool>>(true);
};

base::ByteVec pack(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& fill) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  fill(packer);
  const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
  // Copied out, since the sbuffer frees its memory on return.
  return base::ByteVec(data, data + buffer.size());
}

TEST_F(AnnounceCacheTest, WrittenAnnounceReadsBackWithInterfaceName) {
  const base::ByteVec raw(300, 0xA5);  // needs bin16
  cache_and_write(hash32(1), raw, 7);

  auto read = read_cached_announce_file(dir(), hash32(1));
  // Two layers: the expected holds no error, and the optional inside it says that a file was
  // there. Both must hold before the double dereference below.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->raw, raw);
  EXPECT_EQ((*read)->interface_name, "radio0");
  auto loaded = load_cached_announce(storage_, hash32(1));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->to_vec(), raw);

  // The file is exactly [bin16 raw, "radio0"].
  auto bytes = base::read_file(file_of(hash32(1)));
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 4u);
  // 0x92 opens an array of two and 0xC5 a bin16. 300 bytes exceed the 255 a bin8 can hold.
  EXPECT_EQ((*bytes)[0], 0x92);
  EXPECT_EQ((*bytes)[1], 0xC5);
}

TEST_F(AnnounceCacheTest, FirstFileForAHashIsKept) {
  cache_and_write(hash32(2), base::ByteVec{1, 2, 3}, 7);
  flush_announce_cache(state_);  // the batch is written: memory forgets it
  // With memory empty, only the file on disk can make the first announce win; otherwise the second
  // might be turned away before reaching the file rule. Its different bytes and unregistered
  // interface would show up as a changed raw or a missing name.
  ASSERT_TRUE(state_.announce_cache.in_memory.empty());
  cache_and_write(hash32(2), base::ByteVec{9, 9}, 99);

  auto read = read_cached_announce_file(dir(), hash32(2));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->raw, (base::ByteVec{1, 2, 3}));
  EXPECT_EQ((*read)->interface_name, "radio0");
}

TEST_F(AnnounceCacheTest, UnregisteredInterfaceIsWrittenAsNil) {
  cache_and_write(hash32(3), base::ByteVec{1}, 42);
  auto read = read_cached_announce_file(dir(), hash32(3));
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->interface_name);
}

TEST_F(AnnounceCacheTest, NothingIsWrittenWithoutStorageOrAsSharedInstanceClient) {
  TransportState no_storage = new_transport_state().first;
  cache_announce(no_storage, hash32(4), base::Bytes(base::ByteVec{1}), 7);
  // Without a storage folder the announce is not held in memory either, so nothing queues up that
  // could never be written.
  EXPECT_FALSE(cached_announce_in_memory(no_storage, hash32(4)));
  EXPECT_TRUE(no_storage.announce_cache.queued.empty());

  state_.shared_instance_client = true;
  cache_and_write(hash32(4), base::ByteVec{1}, 7);
  EXPECT_FALSE(fs::exists(file_of(hash32(4))));
  EXPECT_FALSE(cached_announce_in_memory(state_, hash32(4)));

  // A client still reads what is there.
  write_raw_file(hash32(5), pack([](auto& p) {
                   p.pack_array(2);
                   p.pack_bin(1);
                   p.pack_bin_body("x", 1);
                   p.pack_nil();
                 }));
  EXPECT_TRUE(load_cached_announce(storage_, hash32(5)));
}

TEST_F(AnnounceCacheTest, MissingFileGivesNothingSilently) {
  // SetUp turned trace on, so an empty capture means that nothing was logged, not that a record
  // was filtered out.
  base::log::Capture capture;
  EXPECT_FALSE(load_cached_announce(storage_, hash32(6)));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(AnnounceCacheTest, MalformedFilesGiveNothingAndTrace) {
  struct Case {
    std::string name;
    base::ByteVec content;
    std::string error;  // empty: any decoder text
  };
  // "truncated" announces a bin of 0x10 = 16 bytes but holds one. "deep nesting" is 5000
  // one-element arrays inside each other, which has to end as a decoding error and not as a stack
  // overflow.
  const std::vector<Case> cases = {
      {"one element", pack([](auto& p) {
         p.pack_array(1);
         p.pack_bin(1);
         p.pack_bin_body("x", 1);
       }),
       "deserialization error: expected cached announce array, got "},
      {"not an array", pack([](auto& p) { p.pack(7); }), "deserialization error: expected cached announce array, got 7"},
      {"text raw", pack([](auto& p) {
         p.pack_array(2);
         p.pack(std::string("raw"));
         p.pack_nil();
       }),
       "deserialization error: cached announce raw packet was not binary"},
      {"truncated", base::ByteVec{0x92, 0xC4, 0x10, 0x01}, "deserialization error: "},
      {"empty", base::ByteVec{}, "deserialization error: "},
      {"deep nesting", base::ByteVec(5000, 0x91), "deserialization error: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A hash of its own for each case, from 0x40 for the first to 0x45 for the sixth, so that no
    // case reads another's file.
    const Hash32 hash = hash32(static_cast<uint8_t>(0x40 + i));
    write_raw_file(hash, cases[i].content);
    base::log::Capture capture;
    EXPECT_FALSE(load_cached_announce(storage_, hash));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::trace);
    const std::string prefix = "failed to load cached announce: " + cases[i].error;
    // Only the start is compared, as the rest may be the msgpack decoder's own wording.
    EXPECT_EQ(records[0].message.substr(0, prefix.size()), prefix) << records[0].message;
    EXPECT_TRUE(fs::exists(file_of(hash)));  // a bad file is left for the sweep
  }
}

TEST_F(AnnounceCacheTest, NonTextInterfaceNameReadsAsNoName) {
  // Two leniencies in one file: the integer 12 in the name's place counts as no name, and a third
  // element is ignored, neither being an error.
  write_raw_file(hash32(7), pack([](auto& p) {
                   p.pack_array(3);
                   p.pack_bin(2);
                   p.pack_bin_body("ab", 2);
                   p.pack(12);
                   p.pack(std::string("ignored"));
                 }));
  auto read = read_cached_announce_file(dir(), hash32(7));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->raw, (base::ByteVec{'a', 'b'}));
  EXPECT_FALSE((*read)->interface_name);
}

TEST_F(AnnounceCacheTest, UnreadableFileIsAnIoError) {
  // Something exists under the name, so this is not the missing-file case, yet it cannot be read
  // as a file. Unlike permission bits, this also works when the tests run as root.
  fs::create_directories(file_of(hash32(8)));  // a directory where the file should be
  auto read = read_cached_announce_file(dir(), hash32(8));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PersistenceError::Kind::Io);
  EXPECT_EQ(read.error().message().substr(0, 11), "I/O error: ");
}

TEST_F(AnnounceCacheTest, SweepDeletesOnlyOldUnreferencedFiles) {
  const Hash32 kept_old = hash32(0x10);
  const Hash32 young = hash32(0x11);
  const Hash32 stale = hash32(0x12);
  const Hash32 future = hash32(0x13);
  const Hash32 kept_upper = hash32(0xAB);
  // A lone nil is no valid announce; content plays no part in which files are expected to go.
  for (const Hash32& h : {kept_old, young, stale, future}) write_raw_file(h, base::ByteVec{0xC0});
  age_file(file_of(kept_old), std::chrono::hours(24));
  // 290 s leaves a slow run ten seconds before the file reaches the 300 s limit; 301 s is just
  // past it.
  age_file(file_of(young), std::chrono::seconds(290));
  age_file(file_of(stale), std::chrono::seconds(301));
  // A date in the future makes the age negative, which must count as young and not wrap round to a
  // huge age.
  age_file(file_of(future), std::chrono::seconds(-3600));

  // The file exists only under the upper-case spelling and is an hour old, so it survives only if
  // the sweep matches the hash itself, whatever the case of the digits.
  std::string upper = base::to_hex(kept_upper);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(base::write_private_file(dir() / upper, base::ByteVec{0xC0}));
  age_file(dir() / upper, std::chrono::hours(1));
  const fs::path leftover_temp = dir() / (base::to_hex(hash32(0x14)) + ".tmp");
  ASSERT_TRUE(base::write_private_file(leftover_temp, base::ByteVec{0xC0}));
  age_file(leftover_temp, std::chrono::hours(1));
  fs::create_directories(dir() / "subdir");
  age_file(dir() / "subdir", std::chrono::hours(1));
  fs::create_symlink(file_of(stale), dir() / "link");

  base::log::set_level(kTarget, base::log::Level::debug);
  base::log::Capture capture;
  clean_cached_announces(sweep_job({kept_old, kept_upper}));

  EXPECT_TRUE(fs::exists(file_of(kept_old)));
  EXPECT_TRUE(fs::exists(file_of(young)));
  EXPECT_TRUE(fs::exists(file_of(future)));
  EXPECT_TRUE(fs::exists(dir() / upper));
  EXPECT_FALSE(fs::exists(file_of(stale)));
  EXPECT_FALSE(fs::exists(leftover_temp));
  EXPECT_TRUE(fs::is_directory(dir() / "subdir"));
  // The link's target was just deleted, so fs::exists, which follows links, would say false even
  // though the link is still there.
  EXPECT_TRUE(fs::is_symlink(dir() / "link"));
  EXPECT_FALSE(guard_->load());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "cleaned cached announces");
  // Six regular files count: the four hashes, the upper-case name and the .tmp file. The folder
  // and the link do not. The stale file and the .tmp are the two removed.
  EXPECT_NE(records[0].text.find("removed=2 total=6"), std::string::npos) << records[0].text;
}

TEST_F(AnnounceCacheTest, SweepOfMissingOrCleanDirectoryLogsNothing) {
  base::log::set_level(kTarget, base::log::Level::debug);
  base::log::Capture capture;
  // SetUp creates only the storage folder, so the cache directory does not exist yet; the guard
  // must be cleared on this early way out too.
  clean_cached_announces(sweep_job());
  EXPECT_FALSE(guard_->load());

  // Unreferenced but just written, so its age alone keeps it.
  write_raw_file(hash32(0x20), base::ByteVec{0xC0});
  guard_->store(true);
  clean_cached_announces(sweep_job());
  EXPECT_TRUE(fs::exists(file_of(hash32(0x20))));
  EXPECT_FALSE(guard_->load());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(AnnounceCacheTest, JobsGoThroughTheBlockingRunnerWhenSet) {
  std::vector<std::function<void()>> posted;
  // Holds the jobs back instead of running them, which makes the in-flight state visible.
  state_.blocking_runner = [&](std::function<void()> job) { posted.push_back(std::move(job)); };

  request_inactivity_saves(state_);
  ASSERT_EQ(posted.size(), 2u);  // routing state, packet hash list
  EXPECT_TRUE(state_.routing_save_in_flight->load());
  EXPECT_TRUE(state_.hashlist_save_in_flight->load());
  // Cleared when the save is scheduled, before any file is written, so a change made in the
  // meantime can mark the state dirty again.
  EXPECT_FALSE(state_.routing_state_dirty);

  for (auto& job : posted) job();
  EXPECT_FALSE(state_.routing_save_in_flight->load());
  EXPECT_FALSE(state_.hashlist_save_in_flight->load());
}

}  // namespace persistence_test
}  // namespace rns::transport
