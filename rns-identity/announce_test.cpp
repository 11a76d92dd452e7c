/*
 * Follows announces from building to acceptance or refusal, with a fixed private key, name and
 * manual clock so that sizes, offsets and time bytes are known in advance. The fixture supplies a
 * destination that matches the identity, and its build helper gives a correctly signed announce.
 * Tests change the packed bytes, the header's destination hash or the ratchet flag, then run
 * unpacking, validation and the destination check. Some also capture log records and compare their
 * text, so log messages and field names are pinned here too.
 */
#include "rns-identity/announce.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/log.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/software_signer.hpp"

namespace rns::identity {
namespace announce_test {

ByteVec hex(std::string_view text) { return *base::from_hex(text); }
// Brings arrays and spans to one type so that EXPECT_EQ can compare them with slices of a payload.
ByteVec to_vec(ByteSpan s) { return ByteVec(s.begin(), s.end()); }

const ByteVec kPrivateKey = hex(
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The .75 shows that the time is cut off and not rounded: rounding would give 0x6553F101.
constexpr double kNow = 1'700'000'000.75;  // 0x6553F100 whole seconds
constexpr std::string_view kName = "lxmf.delivery";

class AnnounceTest : public ::testing::Test {
 protected:
  Identity identity = *identity_from_private_key(kPrivateKey);
  base::ManualClock clock{kNow};
  // Members initialise in declaration order, so identity must stay above this line, which reads
  // it.
  Hash16 destination = destination_hash(kName, identity.hash());
  Key32 ratchet = crypto::x25519_public_from_private(Key32{7});
  ByteVec app_data = {'a', 'p', 'p', '-', 'd', 'a', 't', 'a'};

  // Returns a signed announce stamped with kNow. The result is dereferenced unchecked, which holds
  // because the fixture's identity has its private key.
  AnnounceData build(bool with_ratchet, std::optional<ByteSpan> data) {
    std::optional<Key32> r;
    if (with_ratchet) r = ratchet;
    return *build_announce(identity, kName, data, r, clock);
  }
};

TEST_F(AnnounceTest, BuiltAnnouncePacksUnpacksAndValidatesByteForByte) {
  for (bool with_ratchet : {false, true}) {
    SCOPED_TRACE(with_ratchet ? "with ratchet" : "without ratchet");
    const AnnounceData announce = build(with_ratchet, app_data);
    const ByteVec payload = pack_announce_data(announce);
    const size_t signature_at = with_ratchet ? 116 : 84;
    ASSERT_EQ(payload.size(), (with_ratchet ? 180u : 148u) + app_data.size());

    // Layout: public key, name hash, random hash ending in the time, [ratchet], signature, app data.
    EXPECT_EQ(ByteVec(payload.begin(), payload.begin() + 64), to_vec(identity.public_key()));
    // The name hash depends on the name alone, so it is a constant here, whatever identity is
    // used.
    EXPECT_EQ(ByteVec(payload.begin() + 64, payload.begin() + 74), hex("6ec60bc318e2c0f0d908"));
    EXPECT_EQ(ByteVec(payload.begin() + 79, payload.begin() + 84), hex("006553f100"));
    if (with_ratchet) {
      EXPECT_EQ(ByteVec(payload.begin() + 84, payload.begin() + 116), to_vec(ratchet));
    }
    EXPECT_EQ(ByteVec(payload.begin() + signature_at, payload.begin() + signature_at + 64),
              to_vec(announce.signature));
    EXPECT_EQ(ByteVec(payload.begin() + signature_at + 64, payload.end()), app_data);
    EXPECT_EQ(announce_emission_time(announce), 1'700'000'000u);

    // The signature covers the header's destination hash and every payload byte but itself.
    ByteVec signed_data = to_vec(destination);
    // Rebuilt from the packed bytes and not with announce_signed_data, so a mistake in that
    // function's field order shows up here.
    base::append(signed_data, ByteSpan(payload).first(signature_at));
    base::append(signed_data, ByteSpan(payload).subspan(signature_at + 64));
    EXPECT_TRUE(crypto::ed25519_verify(identity.ed25519_public(), signed_data, announce.signature));

    auto unpacked = unpack_announce(payload, with_ratchet);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(*unpacked, announce);
    EXPECT_EQ(pack_announce_data(*unpacked), payload);

    auto announcer = validate_announce(*unpacked, destination);
    ASSERT_TRUE(announcer.has_value());
    EXPECT_EQ(announcer->hash(), identity.hash());
    // The announce carries public keys alone, so the returned identity can check signatures but
    // not make them.
    EXPECT_FALSE(announcer->can_sign());
    EXPECT_TRUE(check_announce_destination(*unpacked, destination, *announcer, std::nullopt).has_value());
  }
}

TEST_F(AnnounceTest, MinimumLengthsAndMissingAppData) {
  struct Case {
    size_t length;
    bool ratchet;
    std::optional<size_t> minimum;  // set when too short
  };
  // Lengths sit on either side of each limit. 148 bytes are enough without a ratchet and too few
  // with one, since the minimum then rises to 180.
  const Case cases[] = {
      {0, false, 148}, {147, false, 148}, {148, false, std::nullopt}, {179, true, 180},
      {148, true, 180}, {180, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Filler bytes will do: unpack_announce only splits the payload and leaves keys and signature
    // to validation, so it accepts any content that is long enough.
    ByteVec payload(c.length, 0x5A);
    auto announce = unpack_announce(payload, c.ratchet);
    if (c.minimum) {
      ASSERT_FALSE(announce.has_value()) << c.length;
      EXPECT_EQ(announce.error(), AnnounceError::too_short(c.length, *c.minimum));
      EXPECT_EQ(announce.error().message(), "announce data too short: " + std::to_string(c.length) +
                                                " bytes (minimum " + std::to_string(*c.minimum) + ")");
    } else {
      ASSERT_TRUE(announce.has_value()) << c.length;
      EXPECT_FALSE(announce->app_data.has_value());
      EXPECT_EQ(announce->ratchet.has_value(), c.ratchet);
    }
  }
}

TEST_F(AnnounceTest, EmptyAppDataPacksLikeNone) {
  // A default ByteSpan still makes a present optional, which build_announce keeps as empty data;
  // std::nullopt would leave it absent.
  const AnnounceData with_empty = build(false, ByteSpan());
  ASSERT_TRUE(with_empty.app_data.has_value());
  EXPECT_TRUE(with_empty.app_data->empty());
  AnnounceData with_none = with_empty;
  with_none.app_data.reset();
  EXPECT_EQ(pack_announce_data(with_empty), pack_announce_data(with_none));
  const ByteVec payload = pack_announce_data(with_empty);
  EXPECT_EQ(payload.size(), 148u);
  auto unpacked = unpack_announce(payload, false);
  EXPECT_FALSE(unpacked->app_data.has_value());
  // Empty and absent application data sign the same bytes, so the unpacked form validates.
  EXPECT_TRUE(validate_announce(*unpacked, destination).has_value());
}

TEST_F(AnnounceTest, EveryTamperedFieldIsRefusedWithItsError) {
  using Kind = AnnounceError::Kind;
  const Key32 off_curve_key = {0x02};  // y = 2 is not on the curve
  Key32 negative_zero_key = {0x01};     // y = 1 with the sign bit: x = 0 written as -0
  negative_zero_key[31] = 0x80;
  // A genuine identity, so its public key is a proper curve point and the refusal has to come from
  // the signature.
  const Identity stranger = identity_generate();
  Key32 base_point;  // y = 4/5, x even
  base_point.fill(0x66);
  base_point[0] = 0x58;
  const Key32 kBasePoint = base_point;
  constexpr size_t kSignatureAt = 116;  // after both keys, the name and random hashes and the ratchet
  struct Case {
    const char* name;
    std::function<void(ByteVec& payload, Hash16& dest, bool& ratchet_flag)> tamper;
    Kind expected;
  };
  const Case cases[] = {
      {"x25519 public key", [](ByteVec& p, Hash16&, bool&) { p[3] ^= 0x01; }, Kind::SignatureInvalid},
      {"ed25519 public key of another identity",
       [&](ByteVec& p, Hash16&, bool&) { std::copy_n(stranger.public_key().begin() + 32, 32, p.begin() + 32); },
       Kind::SignatureInvalid},
      {"ed25519 public key off the curve",
       [&](ByteVec& p, Hash16&, bool&) { std::copy(off_curve_key.begin(), off_curve_key.end(), p.begin() + 32); },
       Kind::InvalidAnnouncedKey},
      {"ed25519 public key in a second encoding of its point",
       [&](ByteVec& p, Hash16&, bool&) {
         // The original signature does not verify under this key either, but the encoding is
         // checked first and decides the error.
         std::copy(negative_zero_key.begin(), negative_zero_key.end(), p.begin() + 32);
       },
       Kind::InvalidAnnouncedKey},
      {"ed25519 public key in a second encoding, with a signature that verifies under it",
       [&](ByteVec& p, Hash16&, bool&) {
         // x = 0 is the neutral point: R = B and S = 1 verify for any message under it.
         std::copy(negative_zero_key.begin(), negative_zero_key.end(), p.begin() + 32);
         std::copy(kBasePoint.begin(), kBasePoint.end(), p.begin() + kSignatureAt);
         // S is a little-endian number, so clearing the 32 bytes at 148 and setting the first of
         // them to 1 gives S = 1. With a signature that verifies, only the encoding check can
         // refuse this payload.
         std::fill_n(p.begin() + kSignatureAt + 32, 32, 0);
         p[kSignatureAt + 32] = 1;
       },
       Kind::InvalidAnnouncedKey},
      {"name hash", [](ByteVec& p, Hash16&, bool&) { p[64] ^= 0x80; }, Kind::SignatureInvalid},
      {"random hash", [](ByteVec& p, Hash16&, bool&) { p[74] ^= 0x01; }, Kind::SignatureInvalid},
      {"emission time", [](ByteVec& p, Hash16&, bool&) { p[83] ^= 0x01; }, Kind::SignatureInvalid},
      {"ratchet", [](ByteVec& p, Hash16&, bool&) { p[100] ^= 0x10; }, Kind::SignatureInvalid},
      {"signature", [](ByteVec& p, Hash16&, bool&) { p[120] ^= 0x04; }, Kind::SignatureInvalid},
      {"app data", [](ByteVec& p, Hash16&, bool&) { p.back() ^= 0x01; }, Kind::SignatureInvalid},
      {"app data appended", [](ByteVec& p, Hash16&, bool&) { p.push_back(0); }, Kind::SignatureInvalid},
      {"app data cut", [](ByteVec& p, Hash16&, bool&) { p.pop_back(); }, Kind::SignatureInvalid},
      {"header destination hash", [](ByteVec&, Hash16& d, bool&) { d[15] ^= 0x01; }, Kind::SignatureInvalid},
      {"ratchet flag cleared", [](ByteVec&, Hash16&, bool& r) { r = false; }, Kind::SignatureInvalid},
  };
  // 188 bytes: public key up to byte 63, name hash to 73, random hash to 83, ratchet to 115,
  // signature to 179, application data to 187. The tampering offsets above follow this layout.
  const ByteVec original = pack_announce_data(build(true, app_data));
  for (const Case& c : cases) {
    ByteVec payload = original;
    Hash16 dest = destination;
    bool ratchet_flag = true;
    c.tamper(payload, dest, ratchet_flag);
    auto announce = unpack_announce(payload, ratchet_flag);
    // No case drops below the minimum: cutting one byte leaves 187, above 180, and a cleared flag
    // lowers the minimum to 148 and takes the signature from byte 84. The refusal therefore has to
    // come from validate_announce.
    ASSERT_TRUE(announce.has_value()) << c.name;
    auto result = validate_announce(*announce, dest);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.expected) << c.name << ": " << result.error().message();
  }
}

TEST_F(AnnounceTest, ValidSignatureOverForeignDestinationHashIsADestinationMismatch) {
  base::log::Capture capture;
  base::log::set_level("rns_identity::announce", base::log::Level::trace);
  // Signed correctly, but over a destination hash that the name and identity do not give.
  AnnounceData announce = build(false, std::nullopt);
  // Same identity but another name, so the hash is a real one that does not fit the announced name
  // hash.
  const Hash16 foreign = destination_hash("lxmf.propagation", identity.hash());
  // Signing again over the foreign hash makes validate_announce succeed, which leaves the mismatch
  // for check_announce_destination to find.
  announce.signature = *identity_sign(identity, announce_signed_data(foreign, announce));

  auto announcer = validate_announce(announce, foreign);
  ASSERT_TRUE(announcer.has_value());
  auto checked = check_announce_destination(announce, foreign, *announcer, std::nullopt);
  // Done before the asserts that follow, because a failing ASSERT leaves the test at once and
  // trace would stay on for later tests.
  base::log::set_level("rns_identity::announce", base::log::Level::info);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, AnnounceError::Kind::DestinationMismatch);
  EXPECT_EQ(checked.error().message(), "destination hash mismatch");

  EXPECT_EQ(capture.count("announce: verifying signature"), 1u);
  EXPECT_EQ(capture.count("announce: destination hash mismatch"), 1u);
  for (const auto& record : capture.records()) {
    if (record.message == "announce: destination hash mismatch") {
      EXPECT_NE(record.text.find("expected=" + base::to_hex(destination)), std::string::npos) << record.text;
      EXPECT_NE(record.text.find("actual=" + base::to_hex(foreign)), std::string::npos);
      EXPECT_NE(record.text.find("name_hash=6ec60bc318e2c0f0d908"), std::string::npos);
    }
    if (record.message == "announce: verifying signature") {
      // 100 is 16 + 64 + 10 + 10, with neither ratchet nor application data. The logged head is 32
      // bytes long; the search covers its first 16, the destination hash.
      EXPECT_NE(record.text.find("signed_data_len=100 signed_data_head=" + base::to_hex(foreign)),
                std::string::npos)
          << record.text;
      // The last 16 signed bytes: the end of the name hash and the random hash.
      EXPECT_NE(record.text.find("signed_data_tail=" + base::to_hex(ByteSpan(announce.name_hash).last(6)) +
                                 base::to_hex(announce.random_hash)),
                std::string::npos);
      EXPECT_NE(record.text.find("identity_hash=" + base::to_hex(identity.hash())), std::string::npos);
    }
  }
}

TEST_F(AnnounceTest, KnownPublicKeyMustMatch) {
  base::log::Capture capture;
  const AnnounceData announce = build(false, app_data);
  const Identity announcer = *validate_announce(announce, destination);
  EXPECT_TRUE(check_announce_destination(announce, destination, announcer, announce.public_key).has_value());
  const std::string collision =
      "announce has valid signature and destination hash, but public key differs from already known key "
      "— possible hash collision attack, rejecting";
  EXPECT_EQ(capture.count(collision), 0u);

  // Changes the known key and leaves the announce alone, so signature and destination hash still
  // hold and only the key comparison can fail.
  PublicKey other = announce.public_key;
  other[63] ^= 0x01;
  auto checked = check_announce_destination(announce, destination, announcer, other);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, AnnounceError::Kind::HashCollision);
  ASSERT_EQ(capture.count(collision), 1u);
  for (const auto& record : capture.records()) {
    if (record.message != collision) continue;
    EXPECT_EQ(record.level, base::log::Level::error);
    EXPECT_EQ(record.target, "rns_identity::announce");
    EXPECT_EQ(record.text, collision + " dest=" + base::to_hex(destination));
  }
}

TEST_F(AnnounceTest, IdentityThatCannotSignBuildsNothing) {
  auto public_only = *identity_from_public_key(identity.public_key());
  auto result = build_announce(public_only, kName, std::nullopt, std::nullopt, clock);
  EXPECT_EQ(result, std::unexpected(AnnounceError::of(AnnounceError::Kind::NoSigningKey)));

  auto signer = SoftwareSigner::from_private_key(kPrivateKey);
  // Made from the same private key as the fixture's identity, so its announce validates against
  // the fixture's destination.
  auto hardware = *identity_with_external_signer(signer->public_key(), signer);
  auto signed_by_hardware = build_announce(hardware, kName, app_data, ratchet, clock);
  ASSERT_TRUE(signed_by_hardware.has_value());
  EXPECT_TRUE(validate_announce(*signed_by_hardware, destination).has_value());
  // The identity signs through this same object, so the switch affects it at once. A refusal to
  // sign is reported like a missing key.
  signer->set_refusing(true);
  EXPECT_EQ(build_announce(hardware, kName, app_data, ratchet, clock),
            std::unexpected(AnnounceError::of(AnnounceError::Kind::NoSigningKey)));
}

TEST_F(AnnounceTest, ErrorTexts) {
  using Kind = AnnounceError::Kind;
  EXPECT_EQ(AnnounceError::too_short(147, 148).message(), "announce data too short: 147 bytes (minimum 148)");
  EXPECT_EQ(AnnounceError::of(Kind::SignatureInvalid).message(), "signature verification failed");
  EXPECT_EQ(AnnounceError::of(Kind::DestinationMismatch).message(), "destination hash mismatch");
  EXPECT_EQ(AnnounceError::of(Kind::NoSigningKey).message(), "identity has no private key for signing");
  EXPECT_EQ(AnnounceError::of(Kind::InvalidAnnouncedKey).message(), "invalid public key in announce");
  EXPECT_EQ(AnnounceError::of(Kind::HashCollision).message(), "hash collision detected for destination");
}

TEST(AnnounceTimeTest, RandomHashCarriesWholeSecondsInItsLastFiveBytes) {
  struct Case {
    double now;
    uint64_t emission_time;
  };
  // Inputs cover a dropped fraction, zero and below, NaN, and times too large for the field. For
  // 1e30 the low 40 bits of the saturated count are all ones, hence the ten F digits.
  const Case cases[] = {
      {1'700'000'000.999, 0x6553F100},
      {0.5, 0},
      {-12.0, 0},
      {std::nan(""), 0},
      {1099511627781.0, 5},          // 2^40 + 5: only the low 40 bits travel
      {1e30, 0xFF'FFFF'FFFF},        // saturates to 2^64 - 1
  };
  for (const Case& c : cases) {
    RandomHash random_hash = make_random_hash(c.now);
    EXPECT_EQ(announce_emission_time(random_hash), c.emission_time) << c.now;
  }
  EXPECT_EQ(announce_emission_time(RandomHash{1, 2, 3, 4, 5, 0x00, 0x65, 0x53, 0xF1, 0x00}), 1'700'000'000u);
  // Equal times give equal last five bytes, so the difference must come from the random part; a
  // chance match is one in 2^40.
  EXPECT_NE(make_random_hash(1.0), make_random_hash(1.0));  // five fresh random bytes
}

// Mutated valid payloads must never crash the parser and never validate with a changed
// signed byte.
TEST_F(AnnounceTest, RandomlyMutatedPayloadsAreNeverAcceptedChanged) {
  // The fixed seed repeats the same choice of mutations, while the random hashes, and so the
  // signatures, vary between runs.
  std::mt19937 rng(0xA11CE);
  // Packed, these are 148, 156 and 188 bytes; each serves 500 of the 1500 rounds.
  const AnnounceData seeds[] = {build(false, std::nullopt), build(false, app_data), build(true, app_data)};
  size_t accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    const AnnounceData& original = seeds[round % 3];
    const bool original_flag = original.ratchet.has_value();
    ByteVec payload = pack_announce_data(original);
    Hash16 dest = destination;
    bool flag = original_flag;

    switch (rng() % 6) {
      case 0: {  // flip one bit
        size_t bit = rng() % (payload.size() * 8);
        payload[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        break;
      }
      case 1: {  // change a run of bytes
        size_t at = rng() % payload.size();
        size_t len = 1 + rng() % 8;
        // XOR with 1 to 255 changes each byte it touches; a 0 could leave the payload as it was,
        // and it would then validate. The run stops at the payload's end.
        for (size_t i = at; i < std::min(payload.size(), at + len); ++i) payload[i] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      }
      case 2:  // truncate
        payload.resize(rng() % payload.size());
        break;
      case 3:  // extend
        for (size_t n = 1 + rng() % 40; n > 0; --n) payload.push_back(static_cast<uint8_t>(rng()));
        break;
      case 4:  // toggle the ratchet flag
        // On the two shorter seeds this raises the minimum to 180 and unpacking fails; on the
        // 188-byte one the ratchet is read as the start of the signature.
        flag = !flag;
        break;
      case 5:  // damage the header's destination hash
        dest[rng() % 16] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
    }

    auto announce = unpack_announce(payload, flag);
    if (!announce) continue;
    auto announcer = validate_announce(*announce, dest);
    if (!announcer) continue;
    // Getting here already fails the test at the end. The asserts below show whether the signed
    // bytes still equal the original's and, if not, in which round.
    ++accepted;
    ASSERT_EQ(announce_signed_data(dest, *announce), announce_signed_data(destination, original)) << round;
    ASSERT_TRUE(check_announce_destination(*announce, dest, *announcer, original.public_key).has_value());
  }
  // Mutations are never no-ops here, so nothing validates.
  EXPECT_EQ(accepted, 0u);
}

}  // namespace announce_test
}  // namespace rns::identity
