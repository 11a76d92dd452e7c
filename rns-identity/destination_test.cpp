#include "rns-identity/destination.hpp"

#include <gtest/gtest.h>

#include "rns-identity/announce.hpp"
#include "rns-identity/software_signer.hpp"

namespace rns::identity {
namespace destination_test {

ByteVec hex(std::string_view text) { return *base::from_hex(text); }
ByteVec to_vec(ByteSpan s) { return ByteVec(s.begin(), s.end()); }

const ByteVec kPrivateKey = hex(
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
constexpr double kNow = 1'700'000'000.5;
constexpr size_t kHeaderLength = 19;

TEST(DestinationHashTest, NameHashThenIdentityHash) {
  const Identity identity = *identity_from_private_key(kPrivateKey);
  ASSERT_EQ(to_vec(identity.hash()), hex("48f7e3807dce41a286611331ddfbe99d"));
  EXPECT_EQ(to_vec(destination_hash("lxmf.delivery", identity.hash())), hex("91eb19b62a69a9913d50e49f6376e7a0"));
  EXPECT_EQ(to_vec(destination_hash("lxmf.delivery", std::nullopt)), hex("9497d16c52ac5faec04c36db5c301e8e"));

  // The same rule written out with the hash helpers.
  ByteVec hashed = to_vec(crypto::name_hash("lxmf.delivery"));
  base::append(hashed, identity.hash());
  const Hash32 digest = crypto::full_hash(hashed);
  EXPECT_EQ(to_vec(destination_hash("lxmf.delivery", identity.hash())), ByteVec(digest.begin(), digest.begin() + 16));
}

TEST(DestinationErrorTest, Texts) {
  using Kind = DestinationError::Kind;
  const std::pair<DestinationError, std::string> cases[] = {
      {DestinationError::from_identity(IdentityError::invalid_public_key_length(3)),
       "identity error: invalid public key length: expected 64, got 3"},
      {DestinationError::of(Kind::SingleRequiresIdentity), "SINGLE destination requires an identity"},
      {DestinationError::of(Kind::OutboundSingleRequiresIdentity), "outbound SINGLE destination requires an identity"},
      {DestinationError::of(Kind::PlainCannotHaveIdentity), "PLAIN destination cannot have an identity"},
      {DestinationError::of(Kind::EncryptionNotAvailable), "encryption not available for this destination type"},
      {DestinationError::of(Kind::DecryptionFailed), "decryption failed"},
      {DestinationError::of(Kind::OnlySingleCanBeProved), "only SINGLE destinations can be proved"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

class DestinationTest : public ::testing::Test {
 protected:
  Identity identity = *identity_from_private_key(kPrivateKey);
  Destination destination = Destination::create(identity, "lxmf.delivery");

  ByteVec announce(bool path_response, std::optional<ByteSpan> tag, double now) {
    auto packet = destination_announce(destination, identity, path_response, tag, now);
    EXPECT_TRUE(packet.has_value()) << packet.error().message();
    return packet.value_or(ByteVec{});
  }

  static ByteVec data_of(const ByteVec& packet) { return ByteVec(packet.begin() + kHeaderLength, packet.end()); }

  // Unpacks, validates and checks the announce as a receiver would.
  AnnounceData receive(const ByteVec& packet) {
    auto parsed = wire::parse_packet_header(packet);
    EXPECT_TRUE(parsed.has_value());
    const wire::PacketHeader& header = parsed->header;
    EXPECT_EQ(parsed->header_len, kHeaderLength);
    auto data = unpack_announce(ByteSpan(packet).subspan(kHeaderLength), header.context_flag);
    EXPECT_TRUE(data.has_value());
    auto announcer = validate_announce(*data, header.dest_hash);
    EXPECT_TRUE(announcer.has_value());
    EXPECT_TRUE(check_announce_destination(*data, header.dest_hash, *announcer, identity.public_key()).has_value());
    return *data;
  }
};

TEST_F(DestinationTest, CreateGivesSingleInboundDestinationWithoutStoredIdentity) {
  EXPECT_EQ(destination.name, "lxmf.delivery");
  EXPECT_EQ(to_vec(destination.name_hash), hex("6ec60bc318e2c0f0d908"));
  EXPECT_EQ(to_vec(destination.hash), hex("91eb19b62a69a9913d50e49f6376e7a0"));
  EXPECT_EQ(destination.type, DestinationType::SINGLE);
  EXPECT_EQ(destination.direction, Direction::IN);
  EXPECT_FALSE(destination.identity.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(destination.default_app_data));
  EXPECT_TRUE(destination.path_response_cache.empty());
}

TEST_F(DestinationTest, AnnouncePacketHeaderAndData) {
  const ByteVec packet = announce(false, std::nullopt, kNow);
  ASSERT_EQ(packet.size(), kHeaderLength + 148);
  // Header1, no context flag, BROADCAST, SINGLE, ANNOUNCE; hops 0; destination; context None.
  EXPECT_EQ(packet[0], 0x01);
  EXPECT_EQ(packet[1], 0x00);
  EXPECT_EQ(ByteVec(packet.begin() + 2, packet.begin() + 18), to_vec(destination.hash));
  EXPECT_EQ(packet[18], 0x00);
  EXPECT_EQ(ByteVec(packet.begin() + 19, packet.begin() + 83), to_vec(identity.public_key()));

  const AnnounceData data = receive(packet);
  EXPECT_EQ(announce_emission_time(data), 1'700'000'000u);
  EXPECT_FALSE(data.ratchet.has_value());
  EXPECT_FALSE(data.app_data.has_value());
}

TEST_F(DestinationTest, UntaggedAnnouncesAreFreshEachTime) {
  const AnnounceData first = receive(announce(false, std::nullopt, kNow));
  const AnnounceData second = receive(announce(false, std::nullopt, kNow));
  EXPECT_NE(first.random_hash, second.random_hash);
  EXPECT_NE(first.signature, second.signature);
  EXPECT_TRUE(destination.path_response_cache.empty());
}

TEST_F(DestinationTest, TaggedPathResponseIsReusedForThirtySeconds) {
  const ByteVec tag = {0xAA, 0xBB, 0xCC};
  const ByteVec other_tag = {0x01};
  const ByteVec first = announce(true, tag, kNow);
  EXPECT_EQ(first[18], 0x0B);
  EXPECT_EQ(data_of(announce(true, tag, kNow + 10)), data_of(first));
  EXPECT_EQ(data_of(announce(true, tag, kNow + 30)), data_of(first));  // 30 s is not yet past
  EXPECT_NE(data_of(announce(true, other_tag, kNow + 30)), data_of(first));
  EXPECT_EQ(destination.path_response_cache.size(), 2u);

  const ByteVec rebuilt = announce(true, tag, kNow + 30.5);
  EXPECT_NE(data_of(rebuilt), data_of(first));
  receive(rebuilt);
  EXPECT_EQ(destination.path_response_cache.size(), 2u);  // the other tag is 0.5 s old
  EXPECT_EQ(destination.path_response_cache.at(tag).built_at, kNow + 30.5);
}

TEST_F(DestinationTest, PathResponseFlagChangesOnlyTheContextByte) {
  const ByteVec tag = {0x42};
  const ByteVec response = announce(true, tag, kNow);
  const ByteVec plain = announce(false, tag, kNow);  // same tag: same announce data
  ASSERT_EQ(response.size(), plain.size());
  for (size_t i = 0; i < response.size(); ++i) {
    if (i == 18) {
      EXPECT_EQ(response[i], 0x0B);
      EXPECT_EQ(plain[i], 0x00);
    } else {
      EXPECT_EQ(response[i], plain[i]) << i;
    }
  }
}

TEST_F(DestinationTest, DefaultAppDataIsFixedOrProvided) {
  const ByteVec fixed = {'f', 'i', 'x', 'e', 'd'};
  destination.default_app_data = fixed;
  EXPECT_EQ(receive(announce(false, std::nullopt, kNow)).app_data, fixed);

  int calls = 0;
  destination.default_app_data = AppDataProvider([&calls]() -> std::optional<ByteVec> {
    ++calls;
    if (calls == 1) return std::nullopt;
    return ByteVec(calls, 0x33);
  });
  const ByteVec without = announce(false, std::nullopt, kNow);
  EXPECT_EQ(without.size(), kHeaderLength + 148);
  EXPECT_FALSE(receive(without).app_data.has_value());
  EXPECT_EQ(receive(announce(false, std::nullopt, kNow)).app_data, ByteVec(2, 0x33));
  EXPECT_EQ(calls, 2);
}

TEST_F(DestinationTest, TimeBeforeTheEpochIsWrittenAsZero) {
  EXPECT_EQ(announce_emission_time(receive(announce(false, std::nullopt, -5.0))), 0u);
}

TEST_F(DestinationTest, AnnounceNeedsSigningInboundSingleDestination) {
  const ByteVec tag = {0x07};
  const Identity public_only = *identity_from_public_key(identity.public_key());
  auto refused = destination_announce(destination, public_only, true, tag, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DestinationError::of(DestinationError::Kind::EncryptionNotAvailable));
  EXPECT_TRUE(destination.path_response_cache.empty());

  Destination outbound = destination;
  outbound.direction = Direction::OUT;
  EXPECT_FALSE(destination_announce(outbound, identity, false, std::nullopt, kNow).has_value());
  Destination plain = destination;
  plain.type = DestinationType::PLAIN;
  EXPECT_FALSE(destination_announce(plain, identity, false, std::nullopt, kNow).has_value());

  auto signer = SoftwareSigner::from_private_key(kPrivateKey);
  const Identity hardware = *identity_with_external_signer(signer->public_key(), signer);
  auto signed_by_hardware = destination_announce(destination, hardware, false, std::nullopt, kNow);
  ASSERT_TRUE(signed_by_hardware.has_value());
  receive(*signed_by_hardware);
  signer->set_refusing(true);
  EXPECT_FALSE(destination_announce(destination, hardware, false, tag, kNow).has_value());
  EXPECT_TRUE(destination.path_response_cache.empty());
}

}  // namespace destination_test
}  // namespace rns::identity
