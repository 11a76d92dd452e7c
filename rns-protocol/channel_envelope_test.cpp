/*
 * Pins the envelope's wire format from both sides: fixed hex strings for packing, then parsing of
 * packed, hand-written, truncated and mutated bytes. The same rule runs through the parsing tests:
 * six bytes or more always parse, whatever the length field says, and fewer always give
 * InvalidEnvelope. The numeric tags and exact texts of the errors are fixed here too.
 */
#include "rns-protocol/channel_envelope.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/mutation_testing.hpp"

namespace rns::protocol::channel_envelope_test {
namespace {

// Dereferences the result unchecked, so the text must be valid hex.
base::ByteVec hex(std::string_view text) { return *base::from_hex(text); }

TEST(ChannelEnvelopeTest, PacksTheBigEndianHeaderBeforeThePayload) {
  struct Case {
    uint16_t type;
    uint16_t sequence;
    base::ByteVec payload;
    std::string golden;
  };
  const std::vector<Case> cases = {
      {0x0000, 0x0000, {}, "000000000000"},
      {0xABCD, 0x0102, hex("68656c6c6f"), "abcd01020005" "68656c6c6f"},
      {0x00FF, 0xFFFF, base::ByteVec(300, 0x11), "00ffffff012c" + std::string(600, '1')},
      // The length field keeps only the low 16 bits.
      {0x0001, 0x0000, base::ByteVec(65536 + 3, 0), "000100000003" + std::string(2 * (65536 + 3), '0')},
  };
  for (const auto& c : cases) {
    // Twelve digits are the six header bytes; the longest golden string runs to over 131,000
    // digits.
    SCOPED_TRACE(c.golden.substr(0, 12));
    const auto packed = pack_envelope(c.type, c.sequence, c.payload);
    EXPECT_EQ(base::to_hex(packed), c.golden);
    const auto view = parse_envelope(packed);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->message_type, c.type);
    EXPECT_EQ(view->sequence, c.sequence);
    EXPECT_EQ(view->length_field, static_cast<uint16_t>(c.payload.size()));
    EXPECT_TRUE(std::ranges::equal(view->payload, c.payload));
  }
}

TEST(ChannelEnvelopeTest, TakesEverythingAfterTheHeaderWhateverTheLengthFieldSays) {
  struct Case {
    std::string bytes;
    size_t payload_size;
  };
  // The length fields disagree with the payload on purpose: the first claims 0 with three bytes
  // present, the last claims 9 with one.
  for (const auto& c : {Case{"000100020000aabbcc", 3}, Case{"00010002ffff", 0}, Case{"000100020001", 0},
                        Case{"000100020009aa", 1}}) {
    SCOPED_TRACE(c.bytes);
    // The parsed bytes are a temporary that ends with this statement, so the checks below read
    // only the span's size and never its contents.
    const auto view = parse_envelope(hex(c.bytes));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->payload.size(), c.payload_size);
  }
}

TEST(ChannelEnvelopeTest, FewerThanSixBytesAreInvalid) {
  for (size_t n = 0; n < kEnvelopeHeaderSize; ++n) {
    SCOPED_TRACE(n);
    const base::ByteVec bytes(n, 0xFF);
    const auto view = parse_envelope(bytes);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message(), "invalid envelope");
  }
}

TEST(ChannelEnvelopeTest, ErrorsCarryTheirTagAndText) {
  using Kind = ChannelError::Kind;
  struct Case {
    ChannelError error;
    uint16_t tag;
    std::string text;
  };
  // The type 0x00ab shows that the text pads to four digits and uses upper case.
  const std::vector<Case> cases = {
      {{Kind::Closed}, 0, "channel is closed"},
      {{Kind::NotReady}, 1, "channel not ready to send"},
      {{Kind::MaxRetries}, 2, "max retries exceeded"},
      {{Kind::InvalidEnvelope}, 3, "invalid envelope"},
      {{Kind::UnknownMessageType, 0x00ab}, 4, "unknown message type: 0x00AB"},
      {{Kind::InvalidMessageType, 0xF00D}, 5, "invalid message type: 0xF00D (reserved for system use)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(ChannelEnvelopeTest, MutatedEnvelopesParseOrGiveInvalidEnvelope) {
  const auto valid = pack_envelope(0x1234, 0xFFFE, base::as_span("a message on the channel"));
  base::Mutator mutator(0x5eed, {valid});
  for (int i = 0; i < 4000; ++i) {
    const base::ByteVec bytes = mutator.next();
    const auto view = parse_envelope(bytes);
    // Size alone decides the outcome, so every mutation has a known expected result.
    if (bytes.size() < kEnvelopeHeaderSize) {
      ASSERT_FALSE(view.has_value());
      ASSERT_EQ(view.error().kind, ChannelError::Kind::InvalidEnvelope);
    } else {
      ASSERT_TRUE(view.has_value());
      ASSERT_EQ(view->payload.size(), bytes.size() - kEnvelopeHeaderSize);
      // Equal pointers prove that the payload is a view into the input and not a copy.
      ASSERT_EQ(view->payload.data(), bytes.data() + kEnvelopeHeaderSize);
    }
  }
}

}  // namespace
}  // namespace rns::protocol::channel_envelope_test
