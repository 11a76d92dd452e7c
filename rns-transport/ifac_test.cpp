/*
 * Exercises the access-code functions from three sides: frames and keys are recomputed step by
 * step from the crypto primitives, valid frames are taken through apply_ifac and back through
 * verify_ifac, and altered or out-of-range input has to be refused. Small helpers supply
 * predictable keys and packets, so an expected byte can be worked out by hand. The last test looks
 * at raw memory instead, to see that a key does not outlive the object that held it.
 */
#include "rns-transport/ifac.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "rns-crypto/crypto.hpp"
#include "rns-transport/interface_handle.hpp"

namespace rns::transport {
namespace ifac_test {

using base::ByteSpan;
using base::ByteVec;

// Counts upward from `first`, wrapping at 256, so two different values of `first` give keys that
// differ in all 64 bytes, and with them in both the mask salt and the signing seed.
IfacKey test_key(uint8_t first = 0) {
  IfacKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

// Takes bytes 32..63, the same half that apply_ifac signs with, so a test can compute the expected
// signature by itself.
crypto::Key32 seed_of(const IfacKey& key) {
  crypto::Key32 seed;
  std::copy(key.begin() + 32, key.end(), seed.begin());
  return seed;
}

// A plain packet: flags byte with bit 7 clear, hops, then a counting pattern.
ByteVec plain_packet(size_t size) {
  ByteVec p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  // 0x51 keeps bit 7 clear, so verify_ifac, which clears that bit, gives back an identical packet.
  // The guard allows the empty packet that the refusal cases ask for.
  if (size > 0) p[0] = 0x51;
  return p;
}

TEST(Ifac, FrameCarriesSignatureTailAndMaskedPacket) {
  const IfacKey key = test_key();
  const ByteVec plain = plain_packet(19);
  const size_t n = 8;

  auto frame = apply_ifac(key, n, plain);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 27u);

  crypto::Signature sig = crypto::ed25519_sign(seed_of(key), plain);
  // A signature has 64 bytes, so with n = 8 the code is its bytes 56..63.
  ByteVec code(sig.end() - n, sig.end());
  EXPECT_EQ(ByteVec(frame->begin() + 2, frame->begin() + 10), code);
  EXPECT_TRUE((*frame)[0] & 0x80);

  // Every other byte is the plain byte under the HKDF stream keyed by the code, salted by K.
  ByteVec mask = crypto::hkdf(27, code, ByteSpan(key), std::nullopt).value();
  // The flag is forced on again after masking, so bit 7 of mask[0] leaves no trace in the frame.
  // The receiver loses nothing by this, because it clears that bit anyway.
  EXPECT_EQ((*frame)[0], (((plain[0] | 0x80) ^ mask[0]) | 0x80));
  EXPECT_EQ((*frame)[1], plain[1] ^ mask[1]);
  for (size_t i = 2; i < plain.size(); ++i) {
    // The mask is indexed by position in the frame, not in the packet: plain byte 2 lands at 10
    // and is masked with mask[10]. Mask bytes 2..9 go unused, since the code sits there unmasked.
    EXPECT_EQ((*frame)[i + n], plain[i] ^ mask[i + n]) << "payload byte " << i;
  }
}

TEST(Ifac, VerifyReturnsThePlainPacketForEverySizeAndLength) {
  const IfacKey key = test_key(9);
  for (size_t n : {1u, 8u, 16u, 64u}) {
    // A length of 3 is the shortest packet verify_ifac accepts, as a frame must be longer than n +
    // 2. At the other end, 8160 - n gives a frame of exactly 8160 bytes, the longest that can be
    // masked.
    for (size_t len : {size_t{3}, size_t{19}, size_t{35}, size_t{500}, 8160 - n}) {
      const ByteVec plain = plain_packet(len);
      auto frame = apply_ifac(key, n, plain);
      ASSERT_TRUE(frame) << "n=" << n << " len=" << len;
      EXPECT_EQ(frame->size(), len + n);
      EXPECT_EQ(verify_ifac(key, n, *frame), plain) << "n=" << n << " len=" << len;
    }
  }
}

TEST(Ifac, ModifiedOrMisflaggedFramesFail) {
  const IfacKey key = test_key();
  const ByteVec plain = plain_packet(40);
  const ByteVec frame = apply_ifac(key, 8, plain).value();

  ByteVec payload_flipped = frame;
  // With 8 code bytes at 2..9, frame byte 30 is payload, namely plain byte 22. The code itself
  // stays intact, so the signature comparison has to catch the change.
  payload_flipped[30] ^= 0x01;
  EXPECT_FALSE(verify_ifac(key, 8, payload_flipped));

  ByteVec flag_clear = frame;
  flag_clear[0] &= 0x7F;
  EXPECT_FALSE(verify_ifac(key, 8, flag_clear));

  EXPECT_FALSE(verify_ifac(test_key(1), 8, frame)) << "other network key";
  // Reading 16 code bytes takes in 8 bytes of masked payload, which yields a different mask and so
  // a different packet to sign.
  EXPECT_FALSE(verify_ifac(key, 16, frame)) << "other code size";
}

// apply_ifac accepts a bare two-byte header, but verify_ifac wants at least one byte after the
// code: 2 + 8 = 10 is not greater than 10.
TEST(Ifac, FramesWithoutPayloadAfterTheCodeOrTooLongToUnmaskFail) {
  const IfacKey key = test_key();
  const ByteVec header_only = apply_ifac(key, 8, plain_packet(2)).value();
  ASSERT_EQ(header_only.size(), 10u);
  EXPECT_FALSE(verify_ifac(key, 8, header_only));

  // 0xAA has bit 7 set, so this frame passes the length and flag checks and is turned down only
  // when a mask of 8161 bytes is requested.
  ByteVec oversized(8161, 0xAA);
  EXPECT_FALSE(verify_ifac(key, 8, oversized));
  EXPECT_FALSE(verify_ifac(key, 8, ByteVec{}));
}

TEST(Ifac, ForwardedPacketWithFlagBitSetVerifiesAtTheNextHop) {
  const IfacKey key = test_key();
  ByteVec plain = plain_packet(19);
  plain[0] |= 0x80;

  auto frame = apply_ifac(key, 8, plain);
  ASSERT_TRUE(frame);
  ByteVec expected = plain;
  // The packet goes in with 0xD1 as its first byte, is signed as 0x51 and comes out as 0x51: the
  // incoming flag bit is not restored.
  expected[0] &= 0x7F;
  EXPECT_EQ(verify_ifac(key, 8, *frame), expected);
}

TEST(Ifac, RefusalsAreValuesWithTheirTexts) {
  struct Case {
    size_t ifac_size;
    size_t packet_size;
    const char* text;
  };
  // The last case fails by one byte: 8153 + 8 = 8161, above the limit of 8160.
  const Case cases[] = {
      {0, 19, "ifac_size must be 1..=64"},
      {65, 19, "ifac_size must be 1..=64"},
      {8, 1, "packet must have at least 2 bytes (header)"},
      {8, 0, "packet must have at least 2 bytes (header)"},
      {8, 8153, "HKDF mask generation failed"},
  };
  for (const Case& c : cases) {
    auto result = apply_ifac(test_key(), c.ifac_size, plain_packet(c.packet_size));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.text);
  }
  EXPECT_FALSE(valid_ifac_size(0));
  EXPECT_TRUE(valid_ifac_size(1));
  EXPECT_TRUE(valid_ifac_size(64));
  EXPECT_FALSE(valid_ifac_size(65));
  // Filling with 0x80 sets the flag, and both frames are long enough for their code size, so the
  // size check alone is what refuses them.
  EXPECT_FALSE(verify_ifac(test_key(), 0, ByteVec(30, 0x80)));
  EXPECT_FALSE(verify_ifac(test_key(), 65, ByteVec(100, 0x80)));
}

// Mutated valid frames never verify; codes of 8 bytes or more make an accidental match
// negligible (a 1-byte code would pass one forgery in 256 by design).
TEST(Ifac, MutatedFramesAreNeverAccepted) {
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(20240611);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  const IfacKey key = test_key(42);
  const size_t sizes[] = {8, 12, 16, 32, 64};

  for (int round = 0; round < 400; ++round) {
    size_t n = sizes[pick(0, std::size(sizes) - 1)];
    ByteVec plain = plain_packet(pick(3, 300));
    // Bytes 0 and 1 keep their pattern. A random first byte could have bit 7 set, and then even an
    // untouched frame would not return `plain` unchanged.
    for (size_t i = 2; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(rng());
    const ByteVec frame = apply_ifac(key, n, plain).value();

    ByteVec mutated = frame;
    switch (pick(0, 3)) {
      case 0:  // one to three flipped bits anywhere
        for (size_t k = pick(1, 3); k > 0; --k) mutated[pick(0, mutated.size() - 1)] ^= uint8_t(1u << pick(0, 7));
        break;
      case 1:  // truncated
        mutated.resize(pick(0, mutated.size() - 1));
        break;
      case 2:  // extended
        mutated.push_back(static_cast<uint8_t>(rng()));
        break;
      case 3:  // a byte replaced by random garbage
        mutated[pick(0, mutated.size() - 1)] = static_cast<uint8_t>(rng());
        break;
    }
    auto result = verify_ifac(key, n, mutated);
    // A mutation can leave the frame as it was: two flips may hit the same bit, or the random byte
    // may equal the one it replaces. Such a frame must still verify.
    if (mutated == frame) {
      EXPECT_EQ(result, plain);
    } else {
      EXPECT_FALSE(result) << "round " << round;
    }
  }
}

TEST(Ifac, DerivedKeyFollowsNameThenPassphrase) {
  EXPECT_FALSE(derive_ifac_key(std::nullopt, std::nullopt));

  auto key = derive_ifac_key("corvanta-net", "hunter2");
  ASSERT_TRUE(key);
  base::Hash32 name_hash = crypto::full_hash(base::as_span("corvanta-net"));
  base::Hash32 pass_hash = crypto::full_hash(base::as_span("hunter2"));
  // The digests are joined with the name first, then hashed again. Swapping the two arguments
  // therefore gives another key, and a name alone hashes 32 bytes instead of 64.
  ByteVec origin(name_hash.begin(), name_hash.end());
  base::append(origin, pass_hash);
  base::Hash32 ikm = crypto::full_hash(origin);
  crypto::Key32 salt = crypto::ifac_salt().value();
  ByteVec expected = crypto::hkdf(64, ikm, ByteSpan(salt), std::nullopt).value();
  EXPECT_EQ(ByteVec(key->begin(), key->end()), expected);

  EXPECT_EQ(derive_ifac_key("corvanta-net", "hunter2"), key);
  EXPECT_NE(derive_ifac_key("hunter2", "corvanta-net"), key);
  auto name_only = derive_ifac_key("corvanta-net", std::nullopt);
  ASSERT_TRUE(name_only);
  EXPECT_NE(name_only, key);
  EXPECT_TRUE(derive_ifac_key(std::nullopt, "hunter2"));
}

// Whether any copy of `key` is left in the memory of a T that `make` built holding it,
// once that T is destroyed. The memory is this frame's own, so it can be read afterwards.
template <typename T, typename Make>
bool key_left_after_destruction(const IfacKey& key, Make make) {
  // Aligned for T and zeroed first, so key bytes found later can only come from the object built
  // here. The temporary returned by `make` lives elsewhere and is not searched.
  alignas(T) std::array<uint8_t, sizeof(T)> storage{};
  T* held = std::construct_at(reinterpret_cast<T*>(storage.data()), make(key));
  std::destroy_at(held);
  // Looks for the 64 key bytes as one unbroken run at any offset, so the layout of T need not be
  // known.
  return std::search(storage.begin(), storage.end(), key.begin(), key.end()) != storage.end();
}

// Covers the key alone, inside an optional, and as a member of a larger object, since each
// destroys the key by a different route.
TEST(Ifac, KeyIsWipedWhenItsHolderIsDestroyed) {
  const IfacKey key = *derive_ifac_key("corvanta-net", "hunter2");
  auto [tx, rx] = base::channel<base::Bytes>(1);
  EXPECT_FALSE(key_left_after_destruction<IfacKey>(key, [](const IfacKey& k) { return k; }));
  EXPECT_FALSE(key_left_after_destruction<std::optional<IfacKey>>(
      key, [](const IfacKey& k) { return std::optional<IfacKey>(k); }));
  EXPECT_FALSE(key_left_after_destruction<InterfaceHandle>(key, [&tx](const IfacKey& k) {
    InterfaceHandle handle(1, "coded", tx);
    handle.ifac_key = k;
    return handle;
  }));
}

}  // namespace ifac_test
}  // namespace rns::transport
