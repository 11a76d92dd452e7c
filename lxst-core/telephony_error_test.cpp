/*
 * Checks the display text of TelephonyError and the delivery rules of the event emitters. The text
 * half compares message() with the expected string for a table of errors, including ones nested
 * several layers deep. The emitter half runs the coroutines on a local io_context against small
 * bounded channels, and looks at what arrives, in which order, and what happens once one end of
 * the channel is gone.
 */
#include "lxst-core/telephony_error.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <variant>
#include <vector>

#include "base/async_testing.hpp"

namespace lxst {
namespace {

using TelephonyKind = TelephonyError::Kind;

// The strings are written out in full, so rewording a message, here or in a nested error's own
// text, fails this test and has to be followed in the table.
TEST(TelephonyError, EveryVariantShowsItsText) {
  const auto not_active = ReticulumBoundaryError::not_active(rns::link::LinkState::Stale);
  // One wire error is used at two depths: wrapped directly as a core error, and wrapped in a codec
  // error inside a boundary error, where one more prefix appears.
  const auto wire = LxstWireError::of(LxstWireError::Kind::UnknownCodec, 3);
  struct Case {
    TelephonyError error;
    std::string text;
  };
  // Only the first row takes its tail from the nested error's message(), so it pins the prefix
  // alone. The two mismatch rows cover both ways of showing an id: 0x50 is a known profile and
  // prints as QualityHigh, while 0x45 is none and prints as hex.
  const std::vector<Case> cases = {
      {TelephonyError::destination(rns::identity::DestinationError::of(
           rns::identity::DestinationError::Kind::EncryptionNotAvailable)),
       "Reticulum destination error: " +
           rns::identity::DestinationError::of(rns::identity::DestinationError::Kind::EncryptionNotAvailable).message()},
      {TelephonyError::boundary(not_active), "LXST Reticulum boundary error: Reticulum link is not active: Stale"},
      {TelephonyError::opus(OpusCodecError::malformed("missing frame length")),
       "LXST Opus codec error: malformed Opus packet: missing frame length"},
      {TelephonyError::of(TelephonyKind::UnknownLink), "unknown LXST link"},
      {TelephonyError::of(TelephonyKind::LineBusy), "line is busy"},
      {TelephonyError::of(TelephonyKind::NoActiveCall), "no active call"},
      {TelephonyError::of(TelephonyKind::CallNotEstablished), "active call is not established"},
      {TelephonyError::profile_mismatch(0x50, LxstProfile::QualityMedium),
       "requested media profile QualityHigh does not match active call profile QualityMedium"},
      {TelephonyError::of(TelephonyKind::DifferentLink), "active call is on a different link"},
      {TelephonyError::of(TelephonyKind::NoSigningKey), "local identity does not contain a signing key"},
      {TelephonyError::of(TelephonyKind::SecurityKeyRemoved), "the security key was removed"},
      {TelephonyError::of(TelephonyKind::TransportClosed), "Reticulum transport queue is closed"},
      {TelephonyError::of(TelephonyKind::TransportFull), "Reticulum transport queue is full"},
      {TelephonyError::of(TelephonyKind::EventQueueClosed), "LXST telephony service event queue is closed"},
      {TelephonyError::of(TelephonyKind::EventQueueFull), "LXST telephony service event queue is full"},
      {TelephonyError::of(TelephonyKind::QueryChannelClosed), "Reticulum transport query channel closed"},
      {TelephonyError::of(TelephonyKind::UnexpectedQueryResponse), "unexpected Reticulum transport query response"},
      {TelephonyError::link_operation("encryption failed"), "Reticulum link operation failed: encryption failed"},
      {TelephonyError::link_proof(rns::link::LinkError::key_derivation({rns::link::KeyDerivationError::Kind::HkdfFailed})),
       "Reticulum link proof validation failed: KeyDerivation(HkdfFailed)"},
      {TelephonyError::of(TelephonyKind::LinkDestinationClosed), "Reticulum link destination channel closed"},
      {TelephonyError::of(TelephonyKind::UnexpectedDestinationEvent), "unexpected Reticulum destination event for link"},
      {TelephonyError::of(TelephonyKind::AnnounceWithoutKey),
       "remote LXST telephony announce did not include a Reticulum public key"},
      {TelephonyError::of(TelephonyKind::AnnounceTimeout), "remote LXST telephony announce was not discovered before timeout"},
      {TelephonyError::of(TelephonyKind::PathTimeout),
       "remote LXST telephony Reticulum path was not discovered before timeout"},
      {TelephonyError::profile_mismatch(0x45, LxstProfile::QualityMax),
       "requested media profile 0x45 does not match active call profile QualityMax"},
      // Nesting two and three deep, and the other proof forms.
      {TelephonyError::boundary(ReticulumBoundaryError::core(wire)), "LXST Reticulum boundary error: LXST core error: unknown LXST codec id 0x03"},
      {TelephonyError::boundary(ReticulumBoundaryError::of_opus(OpusCodecError::from_wire(wire))),
       "LXST Reticulum boundary error: LXST Opus codec error: LXST wire error: unknown LXST codec id 0x03"},
      {TelephonyError::boundary(ReticulumBoundaryError::of_stream(StreamConfigError::ZeroBatchSize)),
       "LXST Reticulum boundary error: LXST stream error: frame packetizer batch size must be greater than zero"},
      {TelephonyError::boundary(ReticulumBoundaryError::too_long(432, 431)),
       "LXST Reticulum boundary error: LXST payload length 432 exceeds link MDU 431"},
      {TelephonyError::boundary(ReticulumBoundaryError::encryption("encryption failed")),
       "LXST Reticulum boundary error: Reticulum link encryption failed: encryption failed"},
      {TelephonyError::boundary(ReticulumBoundaryError::of(ReticulumBoundaryError::Kind::OutboundFull)),
       "LXST Reticulum boundary error: Reticulum outbound queue is full"},
      {TelephonyError::link_proof(rns::link::LinkError::invalid_length(95)),
       "Reticulum link proof validation failed: InvalidLength(95)"},
      {TelephonyError::link_proof(rns::link::LinkError::key_derivation({rns::link::KeyDerivationError::Kind::UnsupportedMode, 7})),
       "Reticulum link proof validation failed: KeyDerivation(UnsupportedMode(7))"},
      {TelephonyError::link_proof(rns::link::LinkError::unsupported_mode(3)),
       "Reticulum link proof validation failed: UnsupportedMode(3)"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // The enumerators are numbered by position from Destination = 0, so this one, the twenty-fourth,
  // is 23. Inserting a kind before it, rather than after, would shift the numbers and fail here.
  EXPECT_EQ(static_cast<int>(TelephonyKind::SecurityKeyRemoved), 23);
}

using TestEvent = std::variant<int, ServiceError>;

// Event 1 fills the single slot and event 2 has to wait. Taking event 1 and then destroying the
// receiver means that one of the remaining sends meets a closed channel, which ends the list with
// false.
TEST(TelephonyEvents, AListStopsAtTheFirstSendAfterTheReceiverWent) {
  asio::io_context ctx;
  auto [tx, rx] = base::channel<TestEvent>(1);
  // The emitter gets a copy of tx, so the test's own sender stays alive and only the loss of the
  // receiver can end the sending.
  auto emitted = base::async_test::start(ctx, emit_service_events<TestEvent>(tx, {TestEvent(1), TestEvent(2), TestEvent(3)}));
  base::async_test::run_ready(ctx);
  ASSERT_FALSE(emitted.ready());  // the second waits for room
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<int>(*first), 1);
  { auto gone = std::move(rx); }
  // Destroying the receiver does not run the coroutine by itself; the context has to be driven
  // until the waiting send resumes and the emitter returns.
  ASSERT_TRUE(base::async_test::run_until(ctx, [&] { return emitted.ready(); }));
  EXPECT_FALSE(emitted.get());
}

// Nothing is received while the emitters run, so the four slots must hold the whole output: one
// error event and two numbers.
TEST(TelephonyEvents, ErrorsAndEmptyListsAreDeliveredInOrder) {
  asio::io_context ctx;
  auto [tx, rx] = base::channel<TestEvent>(4);
  // An empty list never enters the send loop and counts as delivered.
  EXPECT_TRUE(base::async_test::run_to_end(ctx, emit_service_events<TestEvent>(tx, {})));
  // Empty and closed are different receive errors. Here the channel is still open with nothing in
  // it, which shows that the empty list sent nothing.
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  EXPECT_TRUE(base::async_test::run_to_end(
      ctx, emit_error_event<TestEvent>(tx, TelephonyError::of(TelephonyKind::CallNotEstablished))));
  EXPECT_TRUE(base::async_test::run_to_end(ctx, emit_service_events<TestEvent>(tx, {TestEvent(7), TestEvent(8)})));
  // The error was emitted before the list, so it comes out first, already reduced to its display
  // text.
  EXPECT_EQ(std::get<ServiceError>(*rx.try_recv()).message, "active call is not established");
  EXPECT_EQ(std::get<int>(*rx.try_recv()), 7);
  EXPECT_EQ(std::get<int>(*rx.try_recv()), 8);
  // The emitters hold no sender of their own once done: dropping the caller's closes the channel.
  { auto last = std::move(tx); }
  // The three events were taken above, so nothing is left to deliver and closed is what the
  // receiver reports. A sender still held by a finished emitter would make it report empty
  // instead.
  EXPECT_TRUE(rx.try_recv().error().is_closed());
}

}  // namespace
}  // namespace lxst
