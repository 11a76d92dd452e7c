/*
 * Tests the RPC handshake at two levels. Some tests call the body, response and verification
 * functions directly, with fixed MACs, near misses and mutated bytes. The others build a Pair, two
 * connected streams on one io_context, and run both sides as coroutines until both have finished.
 * One side may be a scripted peer that writes its frames by hand, which places a wrong answer or
 * verdict at an exact step. Handshake outcomes are compared as text through error_text.
 */
#include "rns-runtime/rpc/handshake.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>

#include <string>

#include "base/async_testing.hpp"
#include "base/mutation_testing.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::runtime::rpc_handshake_test {
namespace {

using base::ByteVec;
using Socket = asio::local::stream_protocol::socket;
using Result = std::expected<void, RpcError>;

ByteVec text(std::string_view s) { return ByteVec(s.begin(), s.end()); }
ByteVec unhex(std::string_view s) { return base::from_hex(s).value(); }
// Takes `a` by value, so the caller's vector stays as it was: building a 41-byte response from a
// good one leaves the good one usable.
ByteVec concat(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The handshake coroutines take the key as a span, so its bytes must outlive them; at namespace
// scope they do.
const ByteVec kKey = text("corvanta-rpc-key");
// As long as kKey (16 bytes), so a refusal comes from the content of the key and not from its
// length.
const ByteVec kOtherKey = text("another-rpc-key!");

// The bodies are fixed, without random bytes, so the MACs can be constants. The bare marker is
// already a modern body; its response is the 8 marker bytes and a 32-byte MAC, 40 bytes in all.
TEST(RpcHandshakeTest, ResponsesMatchKnownMacs) {
  // HMAC values computed independently with Python's hmac module.
  EXPECT_EQ(challenge_response(body_dialect(text("{sha256}")), kKey, text("{sha256}")),
            concat(text("{sha256}"), unhex("590f5d99875caf6d0916d74aabc7d246416c81daa4abffd9677d807e71886bcf")));
  // An empty body has no marker and is therefore legacy: the response is the bare 16-byte
  // HMAC-MD5.
  EXPECT_EQ(challenge_response(body_dialect({}), kKey, {}), unhex("35fb5f86e167f3c5db686f9fd2a917f7"));
}

TEST(RpcHandshakeTest, BodiesAndDialects) {
  const ByteVec modern = new_challenge_body(RpcDialect::Modern);
  // 8 bytes of marker and 40 random bytes.
  EXPECT_EQ(modern.size(), 48u);
  EXPECT_EQ(body_dialect(modern), RpcDialect::Modern);
  EXPECT_EQ(new_challenge_body(RpcDialect::Legacy).size(), 20u);
  EXPECT_NE(new_challenge_body(RpcDialect::Modern), modern);
  // One character short of the marker, so a partial match must not count as modern.
  EXPECT_EQ(body_dialect(text("{sha256")), RpcDialect::Legacy);
  // A prefix with nothing after it is a valid challenge with an empty body, which differs from the
  // missing prefix below.
  EXPECT_EQ(challenge_body(text("#CHALLENGE#")).value().size(), 0u);
  EXPECT_FALSE(challenge_body(text("#CHALLENGE")).has_value());
  // The prefix is matched with its case, even when a modern marker follows.
  EXPECT_FALSE(challenge_body(text("#challenge#{sha256}")).has_value());
}

// Runs each response through both checks. They differ when a response is correct for its own
// dialect but not for the dialect asked for: verify_response reads the dialect from the response,
// while verify_response_as holds it to the one given.
TEST(RpcHandshakeTest, VerificationRefusesNearMisses) {
  const ByteVec body = new_challenge_body(RpcDialect::Modern);
  const ByteVec modern = challenge_response(RpcDialect::Modern, kKey, body);
  const ByteVec legacy = challenge_response(RpcDialect::Legacy, kKey, body);
  ByteVec last_byte = modern;
  last_byte.back() ^= 1;
  // Still begins with the marker, so it is judged as a modern response of 39 bytes and fails on
  // length; it does not fall back to legacy.
  ByteVec short_one(modern.begin(), modern.end() - 1);
  ByteVec long_one = concat(modern, {0});
  struct Case {
    const char* name;
    RpcDialect dialect;
    ByteVec response;
    bool as_dialect;     // verify_response_as
    bool self_declared;  // verify_response
  };
  const Case cases[] = {
      {"modern", RpcDialect::Modern, modern, true, true},
      {"legacy answer to a modern body", RpcDialect::Modern, legacy, false, true},
      {"legacy checked as legacy", RpcDialect::Legacy, legacy, true, true},
      {"modern answer to a legacy body", RpcDialect::Legacy, modern, false, true},
      {"last byte differs", RpcDialect::Modern, last_byte, false, false},
      {"39 bytes", RpcDialect::Modern, short_one, false, false},
      {"41 bytes", RpcDialect::Modern, long_one, false, false},
      {"other key", RpcDialect::Modern, challenge_response(RpcDialect::Modern, kOtherKey, body), false, false},
      {"empty", RpcDialect::Legacy, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_response_as(c.dialect, kKey, body, c.response), c.as_dialect);
    EXPECT_EQ(verify_response(kKey, body, c.response), c.self_declared);
  }
}

// Both ends of one exchange on a Unix socket pair, driven on the test's thread.
struct Pair {
  // Declared first and so destroyed last: the streams hold sockets that are tied to this context.
  asio::io_context io;
  // Optional because a stream is made from a connected socket, and the sockets are connected in
  // the constructor's body.
  std::optional<RpcStream> server;
  std::optional<RpcStream> client;
  // No test here advances these timers, so a step that waits for its peer is not ended by a time
  // limit; the scripted peers must answer or close.
  base::ManualTimers timers;

  Pair() {
    Socket a(io);
    Socket b(io);
    asio::local::connect_pair(a, b);
    server.emplace(std::move(a));
    client.emplace(std::move(b));
  }
  RpcStepTimer timer() { return RpcStepTimer{&timers}; }

  // Starts both sides before driving the context, since each one waits for frames from the other.
  // The results come back in argument order.
  template <typename A, typename B>
  std::pair<A, B> run(asio::awaitable<A> first, asio::awaitable<B> second) {
    auto a = base::async_test::start(io, std::move(first));
    auto b = base::async_test::start(io, std::move(second));
    EXPECT_TRUE(base::async_test::run_until(io, [&] { return a.ready() && b.ready(); }));
    return {a.get(), b.get()};
  }
};

std::string error_text(const Result& r) { return r ? "ok" : r.error().message(); }

TEST(RpcHandshakeTest, SidesWithOneKeyAgreeAndOtherKeysFail) {
  struct Case {
    ByteVec client_key;
    std::string server_result;
    std::string client_result;
  };
  const Case cases[] = {
      {kKey, "ok", "ok"},
      {kOtherKey, "authentication failed", "authentication failed"},
  };
  // Every case gets a new Pair, because a handshake consumes the frames of its stream and may
  // leave it half way through.
  for (const auto& c : cases) {
    Pair pair;
    auto [server, client] = pair.run(run_server_handshake(*pair.server, kKey, pair.timer()),
                                     run_client_handshake(*pair.client, c.client_key, pair.timer()));
    // With different keys both ends fail: the server refuses the client's response, and the client
    // then reads "#FAILURE#" where it needs "#WELCOME#".
    EXPECT_EQ(error_text(server), c.server_result);
    EXPECT_EQ(error_text(client), c.client_result);
  }
}

// A peer that speaks the legacy dialect, or answers wrongly, written frame by frame.
asio::awaitable<std::string> legacy_client(RpcStream& stream) {
  auto challenge = co_await read_frame(stream, kHandshakeReadLimit);
  // Skips the 11 characters of "#CHALLENGE#"; the MAC covers the body alone.
  const ByteVec body = ByteVec(challenge->begin() + 11, challenge->end());
  // Answers a modern challenge with HMAC-MD5 over the whole body, marker included.
  const ByteVec response = challenge_response(RpcDialect::Legacy, kKey, body);
  (void)co_await write_frame(stream, response);
  auto verdict = co_await read_frame(stream, kHandshakeReadLimit);
  // Ends the server's next read, for the client's challenge, with an end of file instead of
  // leaving it waiting.
  stream.close();
  co_return std::string(verdict->begin(), verdict->end());
}

// The server judges a response in the dialect it shows, so a legacy answer to its modern challenge
// earns the welcome. The later I/O error, in place of "authentication failed", shows that the
// server had moved on to the next step.
TEST(RpcHandshakeTest, ServerTakesALegacyResponse) {
  Pair pair;
  auto [server, verdict] =
      pair.run(run_server_handshake(*pair.server, kKey, pair.timer()), legacy_client(*pair.client));
  EXPECT_EQ(verdict, "#WELCOME#");
  EXPECT_EQ(error_text(server), "I/O error: early eof");  // got past the verdict
}

// A server that passes step 3 and then answers the client's challenge with `answer(body)`.
template <typename Answer>
asio::awaitable<std::string> scripted_server(RpcStream& stream, ByteVec welcome, Answer answer) {
  const ByteVec body = new_challenge_body(RpcDialect::Modern);
  const ByteVec challenge = concat(text("#CHALLENGE#"), body);
  (void)co_await write_frame(stream, challenge);
  (void)co_await read_frame(stream, kHandshakeReadLimit);
  (void)co_await write_frame(stream, welcome);
  auto client_challenge = co_await read_frame(stream, kHandshakeReadLimit);
  // The client gave up after the welcome and closed its stream, so no challenge arrived.
  if (!client_challenge) co_return "closed";
  const ByteVec reply = answer(ByteVec(client_challenge->begin() + 11, client_challenge->end()));
  (void)co_await write_frame(stream, reply);
  auto verdict = co_await read_frame(stream, kHandshakeReadLimit);
  co_return verdict ? std::string(verdict->begin(), verdict->end()) : "closed";
}

// A client that refuses the server's verdict stops before it sends its own challenge, so the
// server sees "closed". A client that refuses the server's answer has got further and sends
// "#FAILURE#". The legacy case shows that the client, unlike the server, insists on the dialect of
// the challenge it answered.
TEST(RpcHandshakeTest, ClientRefusesWrongAnswersAndVerdicts) {
  using AnswerFn = ByteVec (*)(const ByteVec&);
  struct Case {
    const char* name;
    ByteVec welcome;
    AnswerFn answer;
    std::string client_result;
    std::string server_saw;
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointers in the
  // table.
  const AnswerFn modern = [](const ByteVec& b) { return challenge_response(RpcDialect::Modern, kKey, b); };
  const AnswerFn legacy = [](const ByteVec& b) { return challenge_response(RpcDialect::Legacy, kKey, b); };
  const Case cases[] = {
      {"good", text("#WELCOME#"), modern, "ok", "#WELCOME#"},
      {"legacy answer", text("#WELCOME#"), legacy, "authentication failed", "#FAILURE#"},
      {"welcome and one byte", text("#WELCOME#!"), modern, "authentication failed", "closed"},
      {"failure verdict", text("#FAILURE#"), modern, "authentication failed", "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    // The Pair is a parameter and not a capture: a coroutine keeps its parameters in its frame,
    // but would reach captures through the lambda object.
    auto client_task = [](Pair& p) -> asio::awaitable<Result> {
      auto result = co_await run_client_handshake(*p.client, kKey, p.timer());
      // Without this close, the scripted server would go on waiting for a frame after the client
      // has refused it.
      p.client->close();
      co_return result;
    };
    auto [server_saw, client] = pair.run(scripted_server(*pair.server, c.welcome, c.answer), client_task(pair));
    EXPECT_EQ(error_text(client), c.client_result);
    EXPECT_EQ(server_saw, c.server_saw);
  }
}

// The mutations start from both good responses and from other handshake messages. Whatever comes
// out may verify only if it equals one of the two good responses byte for byte. The parsers are
// fed the same bytes with their results dropped, so they just have to return.
TEST(RpcHandshakeTest, DamagedHandshakeMessagesAreRefused) {
  const ByteVec body = new_challenge_body(RpcDialect::Modern);
  const ByteVec good = challenge_response(RpcDialect::Modern, kKey, body);
  const ByteVec good_legacy = challenge_response(RpcDialect::Legacy, kKey, body);
  base::Mutator mutator(0xc0ffee, {good, good_legacy,
                                   concat(text("#CHALLENGE#"), body), text("#WELCOME#")});
  for (int i = 0; i < 5000; ++i) {
    const ByteVec damaged = mutator.next();
    const bool accepted = verify_response(kKey, body, damaged);
    if (accepted) {
      EXPECT_TRUE(damaged == good || damaged == good_legacy);
    }
    (void)challenge_body(damaged);
    (void)body_dialect(damaged);
  }
}

}  // namespace
}  // namespace rns::runtime::rpc_handshake_test
