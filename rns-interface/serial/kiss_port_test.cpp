/*
 * Checks the time unit conversion, then feeds both modem readers long runs of damaged frames. A
 * separate deframer takes each stream whole and predicts the packets and ready flag, while the
 * reader gets the same bytes in random pieces. A marker frame closes each round, so the test knows
 * when to compare. Both deframers keep their state between rounds and must therefore see the same
 * bytes in the same order.
 */
#include "rns-interface/serial/kiss_port.hpp"

#include "base/mutation_testing.hpp"
#include "rns-interface/serial/ax25kiss.hpp"
#include "rns-interface/serial/kiss_iface.hpp"
#include "rns-interface/serial/kiss_modem_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace rns::iface::kiss_port_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeModemPort;
using testing::InterfaceFixture;

TEST(KissTimeUnits, TensOfMillisecondsCappedAt255) {
  struct Case {
    uint32_t ms;
    uint8_t units;
  };
  // 2550 ms reaches 255 exactly; 5000 ms and the largest input show the cap, and 9 ms rounds down
  // to zero.
  for (const auto& c : {Case{350, 0x23}, Case{20, 2}, Case{9, 0}, Case{2550, 255}, Case{5000, 255},
                        Case{UINT32_MAX, 255}}) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(kiss_time_units(c.ms), c.units);
  }
}

enum class Kind { Kiss, Ax25 };

// What the reader of `kind` must deliver for `stream`, and the ready flag it must leave (none
// when the stream holds no READY report).
std::pair<std::vector<base::ByteVec>, std::optional<bool>> expected_for(Kind kind, KissDeframer& reference,
                                                                         const base::ByteVec& stream) {
  std::vector<base::ByteVec> packets;
  std::optional<bool> ready;
  // A later READY overwrites an earlier one, so only the last report in the stream decides the
  // flag.
  for (auto& frame : kiss_deframe(reference, stream)) {
    const uint8_t command = frame.command & 0x0F;
    if (command == 0x0F) {
      // For AX.25 any READY frame means ready, whatever it carries. For KISS the first payload
      // byte must be present and non-zero.
      ready = kind == Kind::Ax25 || (!frame.payload.empty() && frame.payload[0] != 0);
    } else if (command == 0x00 && kind == Kind::Kiss && !frame.payload.empty()) {
      packets.push_back(std::move(frame.payload));
    } else if (command == 0x00 && kind == Kind::Ax25 && frame.payload.size() > kAx25HeaderLength) {
      // A payload of just the header length, or shorter, holds no packet and is skipped.
      packets.emplace_back(frame.payload.begin() + kAx25HeaderLength, frame.payload.end());
    }
  }
  return {std::move(packets), ready};
}

// Damaged modem streams, split anywhere, give the reader exactly what one deframing of the
// whole stream gives; frames beyond the partial-frame cap are dropped.
void run_random_stream(Kind kind) {
  InterfaceFixture fx;
  FakeModemPort port;
  SharedFlag online = new_flag(true);
  SharedFlag ready = new_flag(false);
  KissReaderInputs in{.read = port.reader(), .id = 1, .inbox = *fx.inbox, .online = online, .rx_bytes = new_counter()};
  base::TaskHandle reader = kind == Kind::Kiss ? fx.runtime.spawn(run_kiss_reader(std::move(in), ready))
                                               : fx.runtime.spawn(run_ax25kiss_reader(std::move(in), ready));
  const auto ax25 = new_ax25kiss_interface_config("a", "p", "N0CALL", 7);
  const base::ByteVec packet = {0x41, 0x42, 0xC0, 0xDB, 0x43};
  const base::ByteVec data = kiss_frame(kind == Kind::Kiss ? packet : ax25_ui_frame(ax25, packet));
  const base::ByteVec port1 = [&] {
    base::ByteVec f = data;
    // Index 0 is the delimiter and index 1 the command, so this makes the same frame come from
    // modem port 1.
    f[1] = 0x10;
    return f;
  }();
  base::Mutator mutator(kind == Kind::Kiss ? 0x4b155 : 0xa25, {data, port1, {0xC0, 0x0F, 0x00, 0xC0},
                                                               {0xC0, 0x1F, 0x01, 0xC0}, {0xC0, 0x0F, 0xC0},
                                                               {0xC0, 0x06, 0x07, 0xC0}, {0xC0, 0xC0, 0xC0}});
  // Eight bytes longer than the AX.25 header, so that both kinds deliver the marker: KISS with the
  // whole payload, AX.25 with the last eight bytes.
  base::ByteVec marker_payload(kAx25HeaderLength + 8, 0x5A);
  const base::ByteVec marker = kiss_frame(marker_payload);
  const base::ByteVec marker_packet =
      kind == Kind::Kiss ? marker_payload
                         : base::ByteVec(marker_payload.begin() + kAx25HeaderLength, marker_payload.end());
  KissDeframer reference;

  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    base::ByteVec stream;
    for (size_t n = 1 + mutator.below(4); n > 0; --n) base::append(stream, mutator.next(1 + int(mutator.below(3))));
    // Happens in rounds 250, 750, 1250 and 1750. The extra byte puts the frame over the cap
    // whatever the random part is. The 200 reports alternate between 0 and 1 and end on 1, as k is
    // 199 last.
    if (i % 500 == 250) {  // a frame beyond the cap, then a READY flood
      stream.push_back(0xC0);
      stream.resize(stream.size() + kMaxKissPartialFrame + 1 + mutator.below(4096), 0x00);
      for (int k = 0; k < 200; ++k) base::append(stream, base::ByteVec{0xC0, 0x0F, uint8_t(k & 1), 0xC0});
    }
    base::append(stream, marker);
    auto [expected, expected_ready] = expected_for(kind, reference, stream);
    for (size_t at = 0; at < stream.size();) {
      // A piece must fit the reader's buffer, because the fake port copies only what fits and
      // drops the rest.
      const size_t n = std::min(stream.size() - at, 1 + mutator.below(kKissModemReadSize));
      port.feed(base::ByteVec(stream.begin() + long(at), stream.begin() + long(at + n)));
      at += n;
    }
    std::vector<base::ByteVec> got;
    // Emptying the inbox up to the marker keeps packets of this round out of the next comparison.
    while (got.empty() || got.back() != marker_packet) {
      auto inbound = fx.next_inbound();
      ASSERT_TRUE(inbound);
      got.push_back(std::move(inbound->first));
    }
    ASSERT_EQ(got, expected);
    // Without a READY in the stream the flag keeps its value from an earlier round, so there is
    // nothing to compare.
    if (expected_ready) {
      ASSERT_EQ(ready->load(), *expected_ready);
    }
  }
  // Damaged input alone must not take the interface offline.
  EXPECT_TRUE(online->load());
}

TEST(KissModemReaders, DamagedStreamsSplitAnywhereAreDroppedOrDeliveredAsOneDeframing) {
  run_random_stream(Kind::Kiss);
  run_random_stream(Kind::Ax25);
}

}  // namespace
}  // namespace rns::iface::kiss_port_test
