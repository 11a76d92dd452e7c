/*
 * Checks the hashes, both HMACs and HKDF against published vectors and against each other. Besides
 * the digests it tests two properties of the hash path: after its first use on a thread it makes
 * no libcrypto allocation, and threads hashing at once do not disturb each other. The allocation
 * count comes from memory hooks installed before main runs, so those hooks serve every test in the
 * program. The HKDF tests lean on hmac_sha256, which has its own vectors here.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "rns-crypto/crypto.hpp"

namespace rns::crypto {
namespace hash_test {

ByteVec unhex(std::string_view text) { return base::from_hex(text).value(); }
ByteVec repeat(uint8_t byte, size_t n) { return ByteVec(n, byte); }
// Consecutive byte values that wrap after 255: range(7, 500) holds 255 at index 248 and 0 at index
// 249.
ByteVec range(uint8_t first, size_t n) {
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Counts every allocation libcrypto makes, so the hash path can prove it makes none.
std::atomic<size_t> openssl_allocations{0};
void* counting_malloc(size_t n, const char*, int) {
  // Atomic because libcrypto may allocate from several threads, as in the thread test below.
  ++openssl_allocations;
  return std::malloc(n);
}
void* counting_realloc(void* p, size_t n, const char*, int) {
  ++openssl_allocations;
  return std::realloc(p, n);
}
// Frees are not counted, but the hook must still match the malloc and realloc above.
void counting_free(void* p, const char*, int) { std::free(p); }
// Must run before libcrypto allocates anything, hence at static initialization.
const bool counting_installed =
    CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

// The two shorter hashes must be the first 16 and first 10 bytes of the same digest.
TEST(FullHash, EmptyInputIsSha256OfEmptyString) {
  auto empty = unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Hash32 full = full_hash({});
  EXPECT_EQ(ByteVec(full.begin(), full.end()), empty);
  Hash16 truncated = truncated_hash({});
  EXPECT_EQ(ByteVec(truncated.begin(), truncated.end()), ByteVec(empty.begin(), empty.begin() + 16));
  NameHash name = name_hash("");
  EXPECT_EQ(ByteVec(name.begin(), name.end()), ByteVec(empty.begin(), empty.begin() + 10));
}

TEST(FullHash, KnownDigestAndNameHashOfText) {
  auto abc = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Hash32 full = full_hash(base::as_span("abc"));
  EXPECT_EQ(ByteVec(full.begin(), full.end()), abc);
  NameHash name = name_hash("abc");
  EXPECT_EQ(ByteVec(name.begin(), name.end()), ByteVec(abc.begin(), abc.begin() + 10));
}

TEST(FullHash, PartsHashLikeTheirConcatenation) {
  // The empty part sits in the middle, so the test also shows that it neither changes the digest
  // nor ends the hashing early.
  ByteVec a = range(0, 1), b = range(1, 100), c = {};
  ByteVec all = a;
  base::append(all, b);
  EXPECT_EQ(full_hash_parts({a, c, b}), full_hash(all));
  // No parts at all must hash like empty data.
  EXPECT_EQ(full_hash_parts({}), full_hash({}));
}

TEST(FullHash, RepeatedHashingAllocatesNothing) {
  // libcrypto refuses new memory functions once it has allocated. The counter would then stay at
  // zero and the comparison below would pass without proving anything.
  ASSERT_TRUE(counting_installed);
  ByteVec data = range(7, 500);
  full_hash(data);  // first use on this thread sets up the reusable context
  size_t before = openssl_allocations.load();
  for (int i = 0; i < 100; ++i) {
    full_hash(data);
    // Slices of 1 and 482 bytes, leaving out bytes 1 to 17, so hashing in parts is covered as well
    // as hashing in one piece.
    full_hash_parts({ByteSpan(data).first(1), ByteSpan(data).subspan(18)});
  }
  EXPECT_EQ(openssl_allocations.load(), before);
}

TEST(FullHash, ThreadsHashIndependently) {
  ByteVec data = range(9, 300);
  // Computed on the main thread, while each worker below creates its own state on its first hash.
  const Hash32 expected = full_hash(data);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Parts of 100 and 200 bytes give a shared state room to be mixed up between two updates.
        if (full_hash_parts({ByteSpan(data).first(100), ByteSpan(data).subspan(100)}) != expected)
          ++mismatches;
      }
    });
  }
  // The threads use data, expected and mismatches by reference, so they must end before the count
  // is read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(HmacSha256, Rfc4231TestCases) {
  struct Case {
    const char* name;
    ByteVec key;
    ByteVec data;
    const char* mac_hex;  // case 5 is truncated to 128 bits
  };
  // Longer than SHA-256's 64-byte block, as is the 131-byte key used with it; cases 6 and 7 cover
  // keys that HMAC hashes first.
  const std::string case7_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
      "be "
      "hashed before being used by the HMAC algorithm.";
  // Going through string_view leaves out the literal's terminating zero, which would change the
  // MAC.
  auto text = [](std::string_view s) { return ByteVec(s.begin(), s.end()); };
  const Case cases[] = {
      {"1", repeat(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", range(0x01, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131), text(case7_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    Hash32 mac = hmac_sha256(c.key, c.data);
    ByteVec expected = unhex(c.mac_hex);
    // Compares only as many bytes as the vector gives: 16 of 32 for case 5, all 32 for the others.
    EXPECT_EQ(ByteVec(mac.begin(), mac.begin() + expected.size()), expected) << "case " << c.name;
  }
}

// HMAC fills a short key with zeros up to the 64-byte block, so keys of 0, 32 and 64 zero bytes
// must all give the same result.
TEST(HmacSha256, EmptyKeyActsAsZeroBlock) {
  ByteVec message = range(3, 40);
  EXPECT_EQ(hmac_sha256({}, message), hmac_sha256(repeat(0, 64), message));
  EXPECT_EQ(hmac_sha256({}, {}), hmac_sha256(repeat(0, 32), {}));
}

TEST(HmacMd5, Rfc2202TestCases) {
  struct Case {
    const char* name;
    ByteVec key;
    ByteVec data;
    const char* mac_hex;
  };
  auto text = [](std::string_view s) { return ByteVec(s.begin(), s.end()); };
  // The 80-byte key of case 6 is above MD5's 64-byte block and is hashed first. The last case has
  // both key and message empty, where the spans may carry null pointers.
  const Case cases[] = {
      {"1", repeat(0x0b, 16), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {"2", text("Jefe"), text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {"3", repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"6", repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"empty", {}, {}, "74e6f7298a9c2d168935f58c001bad88"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hash16 mac = hmac_md5(c.key, c.data);
    EXPECT_EQ(ByteVec(mac.begin(), mac.end()), unhex(c.mac_hex));
  }
}

TEST(Hkdf, Rfc5869TestCases) {
  struct Case {
    const char* name;
    ByteVec ikm;
    ByteVec salt;
    ByteVec info;
    const char* okm_hex;
  };
  // The outputs are 42 and 82 bytes for the first two cases, so both end in a partly used 32-byte
  // block. Case 3 passes a salt and context that are present but empty, not absent.
  const Case cases[] = {
      {"1", repeat(0x0b, 22), range(0x00, 13), range(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", range(0x00, 80), range(0x60, 80), range(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3",
       repeat(0x0b, 22),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    ByteVec expected = unhex(c.okm_hex);
    auto okm = hkdf(expected.size(), c.ikm, c.salt, c.info);
    ASSERT_TRUE(okm.has_value()) << "case " << c.name;
    EXPECT_EQ(*okm, expected) << "case " << c.name;
  }
}

TEST(Hkdf, LengthLimitsAndDefaults) {
  ByteVec ikm = range(1, 32);
  // 8160 is 255 blocks of 32 bytes, the most HKDF can number with its one-byte block counter.
  auto longest = hkdf(8160, ikm, std::nullopt, std::nullopt);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 8160u);

  auto too_long = hkdf(8161, ikm, std::nullopt, std::nullopt);
  ASSERT_FALSE(too_long.has_value());
  // The error must carry the length that was asked for, not the limit.
  EXPECT_EQ(too_long.error(), (CryptoError{CryptoError::Kind::InvalidKeyLength, 8161}));

  // Zero bytes is a valid request with an empty result, not an error.
  auto nothing = hkdf(0, ikm, std::nullopt, std::nullopt);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());

  // A missing salt must act as 32 zero bytes, the size of one SHA-256 digest.
  ByteVec zero_salt(32, 0);
  EXPECT_EQ(hkdf(64, ikm, std::nullopt, std::nullopt), hkdf(64, ikm, zero_salt, std::nullopt));
  // An absent context is the empty context, and a prefix of a longer output is the shorter output.
  EXPECT_EQ(hkdf(64, ikm, zero_salt, std::nullopt), hkdf(64, ikm, zero_salt, ByteSpan()));
  auto prefix = hkdf(40, ikm, std::nullopt, std::nullopt);
  // 40 bytes take the whole first block and 8 bytes of the second, so the cut falls inside a
  // block.
  EXPECT_EQ(*prefix, ByteVec(longest->begin(), longest->begin() + 40));
}

TEST(Hkdf, EmptyInputKeyMaterialDerives) {
  auto okm = hkdf(32, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(okm.has_value());
  // Extract then one expand block, spelled out with HMAC.
  Hash32 prk = hmac_sha256(repeat(0, 32), {});
  // The first expand block is the HMAC of the previous block, the context and the counter. The
  // first two are empty here, which leaves the single byte 1, and 32 bytes of output need no
  // second block.
  Hash32 t1 = hmac_sha256(prk, ByteVec{0x01});
  EXPECT_EQ(*okm, ByteVec(t1.begin(), t1.end()));
}

}  // namespace hash_test
}  // namespace rns::crypto
