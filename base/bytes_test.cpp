#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

namespace base {
namespace bytes_test {

TEST(Hex, RoundTripsAndRejectsMalformedText) {
  ByteVec bytes{0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(to_hex(bytes), "00ab7fff");
  EXPECT_EQ(from_hex("00AB7fff"), bytes);
  struct Case {
    const char* text;
  } bad[] = {{"0"}, {"0g"}, {"zz"}, {"abc"}, {" 0"}};
  for (auto& c : bad) EXPECT_FALSE(from_hex(c.text).has_value()) << c.text;
  EXPECT_EQ(from_hex(""), ByteVec{});
}

TEST(Bytes, CopiesShareTheBufferAndCompareByContent) {
  Bytes a(ByteVec{1, 2, 3});
  Bytes b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, Bytes(ByteVec{1, 2, 3}));
  EXPECT_FALSE(a == Bytes(ByteVec{1, 2}));
  EXPECT_TRUE(Bytes().empty());
  EXPECT_EQ(Bytes(), Bytes(ByteVec{}));
}

TEST(Bytes, SpansAndBuildsHoldTheirOwnCopyAndAVectorIsKeptAsItIs) {
  ByteVec vec{1, 2, 3};
  const uint8_t* const kept = vec.data();
  const Bytes adopted(std::move(vec));
  EXPECT_EQ(adopted.data(), kept);
  const ByteVec source{1, 2, 3};
  const Bytes copied{ByteSpan(source)};
  EXPECT_NE(copied.data(), source.data());
  const Bytes built = Bytes::build(3, [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
  });
  for (const Bytes* b : {&copied, &built}) {
    EXPECT_EQ(*b, adopted);
    EXPECT_EQ(b->to_vec(), source);
  }
  EXPECT_TRUE(Bytes::build(0, [](std::span<uint8_t> out) { EXPECT_TRUE(out.empty()); }).empty());
  Bytes moved = built;
  const Bytes taken = std::move(moved);
  EXPECT_EQ(taken.data(), built.data());
  EXPECT_TRUE(moved.empty());  // NOLINT: a moved-from Bytes is empty
}

// A flood's frames reuse the blocks of the frames before them, on whichever thread drops them,
// and a reused block holds only what its new owner wrote.
TEST(Bytes, ADroppedFrameSizedBlockIsTakenByTheNextBytesOfItsSizeOnThatThread) {
  const ByteVec first(500, 0xAA);
  const ByteVec second(490, 0x55);  // the same step of sizes
  const uint8_t* reused = nullptr;
  {
    const Bytes a{ByteSpan(first)};
    reused = a.data();
  }
  const Bytes b{ByteSpan(second)};
  EXPECT_EQ(b.data(), reused);
  EXPECT_EQ(b.to_vec(), second);
  const Bytes other_size{ByteSpan(ByteVec(1500, 1))};
  EXPECT_NE(other_size.data(), reused);
  const Bytes small{ByteSpan(ByteVec(20, 2))};  // small Bytes stay with the allocator
  EXPECT_NE(small.data(), reused);

  // Made on a thread that ends, dropped here: this thread's next one of its size takes it. The
  // ended thread's own cache went back to the allocator (the leak check of the sanitizer build
  // sees it otherwise).
  std::optional<Bytes> made;
  std::thread([&] {
    made.emplace(Bytes::build(700, [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 7); }));
    const Bytes dropped_there{ByteSpan(ByteVec(700, 3))};
  }).join();
  const uint8_t* handed = made->data();
  made.reset();
  const Bytes here = Bytes::build(700, [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 9); });
  EXPECT_EQ(here.data(), handed);
  EXPECT_EQ(here.to_vec(), ByteVec(700, 9));
}

// A release hands back what every living thread keeps, its own and others': a thread that
// cached a block and went quiet no longer holds it, and caches again afterwards.
TEST(Bytes, AReleaseHandsBackTheBlocksOfEveryThread) {
  release_cached_blocks();
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;
  auto wait_for = [&](int wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return step == wanted; });
  };
  auto go_to = [&](int next) {
    const std::lock_guard lock(mutex);
    step = next;
    changed.notify_all();
  };
  std::thread quiet([&] {
    { const Bytes dropped{ByteSpan(ByteVec(700, 3))}; }
    go_to(1);
    wait_for(2);
    { const Bytes dropped{ByteSpan(ByteVec(700, 4))}; }
    go_to(3);
    wait_for(4);
  });
  wait_for(1);
  EXPECT_GE(release_cached_blocks(), 700u);
  EXPECT_EQ(release_cached_blocks(), 0u) << "nothing is handed back twice";
  go_to(2);
  wait_for(3);
  EXPECT_GE(release_cached_blocks(), 700u) << "the thread caches again after a release";
  go_to(4);
  quiet.join();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Cached blocks are rounded up to a step of sizes; the rounding must stay out of reach, or the
// sanitizer misses every small overrun of a frame.
TEST(BytesDeathTest, AWriteOnePastABytesFromTheBlockCacheIsReported) {
  if (!kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto write_past = [](const Bytes& bytes) { const_cast<uint8_t*>(bytes.data())[bytes.size()] = 1; };
  struct Case {
    const char* name;
    size_t dropped;  // the size of a Bytes dropped first on the thread, 0 for none
    size_t size;
  };
  // 300 bytes leave the most rounding in their block; a block first held by a larger Bytes of
  // the same step was unpoisoned whole.
  const Case cases[] = {{"a fresh block", 0, 300}, {"a reused block", 300, 300}, {"a block a larger one held", 330, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(std::thread([&] {
                   if (c.dropped) {
                     const Bytes dropped{ByteSpan(ByteVec(c.dropped, 1))};
                   }
                   const Bytes bytes{ByteSpan(ByteVec(c.size, 2))};
                   write_past(bytes);
                 }).join(),
                 "AddressSanitizer");
  }
}

TEST(Bytes, SecureZeroClearsEveryByte) {
  std::array<uint8_t, 33> key;
  key.fill(0xAA);
  secure_zero(key);
  for (auto b : key) EXPECT_EQ(b, 0);
}

TEST(Bytes, SecretArrayIsWipedWhenDestroyed) {
  alignas(SecretArray<33>) std::array<uint8_t, sizeof(SecretArray<33>)> storage{};
  auto* key = std::construct_at(reinterpret_cast<SecretArray<33>*>(storage.data()));
  key->fill(0xAA);
  std::destroy_at(key);
  for (auto b : storage) EXPECT_EQ(b, 0);
}

}  // namespace bytes_test
}  // namespace base
