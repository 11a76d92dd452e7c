/*
 * Exercises the frame reader and writer over connected local socket pairs, with the peer end
 * driven by plain blocking calls. Fixed byte strings pin both length forms, the limits and the
 * error texts. Further tests check what an oversized frame leaves in the stream, when a step times
 * out, and how the reader copes with mutated input. Coroutines run on an io_context owned by the
 * test, and manual timers replace real waiting.
 */
#include "rns-runtime/rpc/frame.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>

#include <string>

#include "base/async_testing.hpp"
#include "base/mutation_testing.hpp"

namespace rns::runtime::rpc_frame_test {
namespace {

using base::ByteVec;
using Socket = asio::local::stream_protocol::socket;

ByteVec unhex(std::string_view text) { return base::from_hex(text).value(); }

// A stream whose peer has sent `raw` and closed its sending side.
struct FedStream {
  // Declared first so that it is destroyed last, after the sockets that refer to it.
  asio::io_context io;
  Socket peer{io};
  // Optional because it can only be built once the pair is connected, inside the constructor body.
  std::optional<RpcStream> stream;

  explicit FedStream(const ByteVec& raw) {
    Socket near(io);
    asio::local::connect_pair(near, peer);
    // Blocks with nobody reading yet, so `raw` has to fit into the socket's buffer.
    asio::write(peer, asio::buffer(raw));
    // Without this a truncated frame would leave the reader waiting for more bytes instead of
    // ending in "early eof".
    peer.shutdown(asio::socket_base::shutdown_send);
    stream.emplace(std::move(near));
  }

  std::expected<ByteVec, RpcError> read(size_t limit) {
    return base::async_test::run_to_end(io, read_frame(*stream, limit));
  }
};

ByteVec written_frame(const ByteVec& payload) {
  asio::io_context io;
  Socket near(io);
  Socket far(io);
  asio::local::connect_pair(near, far);
  RpcStream stream(std::move(near));
  auto written = base::async_test::run_to_end(io, write_frame(stream, payload));
  EXPECT_TRUE(written.has_value());
  // Closed before the blocking read, so that too few bytes end it with an error and not a hang.
  stream.close();
  ByteVec out(4 + payload.size());
  asio::read(far, asio::buffer(out));
  return out;
}

TEST(RpcFrameTest, ReadsBothLengthFormsAndRefusesBadHeaders) {
  struct Case {
    const char* name;
    std::string raw_hex;
    size_t limit;
    std::expected<ByteVec, std::string> result;
  };
  // Two hex digits make a byte: 512 of them decode to 256 bytes of 0xaa, exactly the limit.
  const std::string payload_256(512, 'a');
  // The refused lengths sit just past an edge: 0x101 is 257 against 256, and 0x100001 is 1048577
  // against 1048576. The over-limit rows carry no payload, so checking the length any later than
  // the header would turn their result into "early eof". The row with 2^63 shows that the long
  // form is unsigned.
  const Case cases[] = {
      {"empty", "00000000", 256, ByteVec{}},
      {"short form", "000000030a0b0c", 256, unhex("0a0b0c")},
      {"long form", "ffffffff00000000000000050102030405", 256, unhex("0102030405")},
      {"at limit", "00000100" + payload_256, 256, ByteVec(256, 0xaa)},
      {"negative", "80000000", 256,
       std::unexpected("deserialization error: invalid multiprocessing frame length: -2147483648")},
      {"minus two", "fffffffe", 256,
       std::unexpected("deserialization error: invalid multiprocessing frame length: -2")},
      {"over limit", "00000101", 256, std::unexpected("deserialization error: frame too large: 257 > 256")},
      {"request over limit", "00100001", kRequestReadLimit,
       std::unexpected("deserialization error: frame too large: 1048577 > 1048576")},
      {"long form over limit", "ffffffff8000000000000000", kAnswerReadLimit,
       std::unexpected("deserialization error: frame too large: 9223372036854775808 > 16777216")},
      {"half header", "0000", 256, std::unexpected("I/O error: early eof")},
      {"half long length", "ffffffff0000", 256, std::unexpected("I/O error: early eof")},
      {"half payload", "00000004aabb", 256, std::unexpected("I/O error: early eof")},
      {"nothing", "", 256, std::unexpected("I/O error: early eof")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedStream fed(unhex(c.raw_hex));
    auto got = fed.read(c.limit);
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.result.error());
    }
  }
}

TEST(RpcFrameTest, OversizedPayloadIsLeftUnread) {
  // Announces 257 bytes, one more than kHandshakeReadLimit, and then really supplies them.
  ByteVec raw = unhex("00000101");
  raw.resize(raw.size() + 257, 0x5a);
  FedStream fed(raw);
  EXPECT_FALSE(fed.read(kHandshakeReadLimit).has_value());
  ByteVec rest(257);
  // Getting all 257 bytes back shows that the refused read consumed the header and nothing else.
  auto error = base::async_test::run_to_end(fed.io, fed.stream->read_exact(rest));
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(rest, ByteVec(257, 0x5a));
}

TEST(RpcFrameTest, WritesTheShortForm) {
  EXPECT_EQ(written_frame({}), unhex("00000000"));
  EXPECT_EQ(written_frame(unhex("0102030405")), unhex("000000050102030405"));
  // Tests the header alone, which spares the test a 2 GiB payload: 2^31 is the first size refused,
  // 2^31 - 1 the last accepted.
  const auto too_large = frame_header(size_t{2147483648});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "serialization error: frame too large");
  EXPECT_EQ(frame_header(size_t{2147483647}).value(), (std::array<uint8_t, 4>{0x7f, 0xff, 0xff, 0xff}));
}

TEST(RpcFrameTest, StepRunsOutOfTime) {
  asio::io_context io;
  Socket near(io);
  Socket far(io);
  asio::local::connect_pair(near, far);
  RpcStream stream(std::move(near));
  base::ManualTimers timers;
  auto pending = base::async_test::start(
      io, read_frame_within(stream, kHandshakeReadLimit, RpcStepTimer{&timers}, "challenge read timeout"));
  // The sleep has to be registered before time moves; otherwise its deadline would be counted from
  // the advanced clock. `far` never writes, so only the timer can end the step.
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return timers.sleepers() == 1; }));
  // The timer keeps the default limit of 5 s: at 4999 ms the read must still be pending, and the
  // last millisecond ends it.
  timers.advance(kRpcStepLimit - std::chrono::milliseconds(1));
  base::async_test::run_ready(io);
  EXPECT_FALSE(pending.ready());
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(base::async_test::run_until(io, [&] { return pending.ready(); }));
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "I/O error: challenge read timeout");
}

TEST(RpcFrameTest, DamagedFramesNeverCrashTheReader) {
  // The seeds cover an empty frame, a short one, a long-form one, and a header announcing 11 bytes
  // with only 4 behind it.
  base::Mutator mutator(0x5eed, {unhex("00000000"), unhex("000000050102030405"),
                                 unhex("ffffffff00000000000000030a0b0c"), unhex("0000000b23434841")});
  asio::io_context io;
  for (int i = 0; i < 2000; ++i) {
    Socket near(io);
    Socket far(io);
    asio::local::connect_pair(near, far);
    const ByteVec raw = mutator.next(1 + i % 3);
    asio::write(far, asio::buffer(raw));
    far.shutdown(asio::socket_base::shutdown_send);
    RpcStream stream(std::move(near));
    auto got = base::async_test::run_to_end(io, read_frame(stream, kHandshakeReadLimit));
    // An error is a fine outcome for damaged input; a frame that does get through must still
    // respect the limit.
    if (got) {
      EXPECT_LE(got->size(), kHandshakeReadLimit);
    }
  }
}

}  // namespace
}  // namespace rns::runtime::rpc_frame_test
