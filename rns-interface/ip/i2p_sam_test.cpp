/*
 * Drives the client side of the SAM dialogue against a scripted bridge and compares each outcome
 * with an exact text. One coroutine, dialogue, walks the steps in protocol order and turns success
 * or the first error into a string. SamDialogueTest spawns it on the runtime and passes the result
 * to the test's thread through a channel. A test scripts the bridge before it starts the dialogue,
 * because a scripted answer is spent on the next arrival of its step. The session id, reply and
 * token helpers are checked directly, without a bridge.
 */
#include "rns-interface/ip/i2p_sam.hpp"

#include "rns-interface/iface_testing.hpp"
#include "rns-interface/ip/i2p_sam_simulator_testing.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace rns::iface {
namespace i2p_sam_test {

using testing::SamAnswer;
using testing::SamBridgeSimulator;
using testing::SamStep;

// Runs the dialogue with the bridge at `port` up to and including `last`: "ok", "ok:" and the
// accepted peer's destination (then "+" and the bytes read past it, if any), or the error's
// display text.
asio::awaitable<std::string> dialogue(asio::any_io_executor io, uint16_t port, SamStep last) {
  // This connection must stay in scope to the end of the coroutine: the bridge keeps the session
  // only while it is open, and the stream steps below name that session.
  auto control = co_await sam_connect(io, "127.0.0.1", port);
  if (!control) co_return control.error().message();
  auto hello = co_await sam_hello(*control);
  if (!hello) co_return hello.error().message();
  if (last == SamStep::Hello) co_return "ok";
  const std::string session = new_sam_session_id();
  auto created = co_await sam_session_create(*control, session, std::nullopt);
  if (!created) co_return created.error().message();
  if (last == SamStep::SessionCreate) co_return "ok";
  // A stream needs a connection of its own, with its own HELLO. A scripted Hello answer has been
  // spent on the control connection by then.
  auto stream = co_await sam_connect(io, "127.0.0.1", port);
  if (!stream) co_return stream.error().message();
  auto stream_hello = co_await sam_hello(*stream);
  if (!stream_hello) co_return stream_hello.error().message();
  if (last == SamStep::StreamConnect) {
    // No session holds this destination, so an unscripted bridge answers CANT_REACH_PEER.
    auto connected = co_await sam_stream_connect(*stream, session, "nobody.b32.i2p");
    co_return connected ? "ok" : connected.error().message();
  }
  auto peer = co_await sam_stream_accept(*stream, session);
  if (!peer) co_return peer.error().message();
  // The read that finds the end of the peer line may have taken stream bytes with it. They are
  // collected here so that a test can see none were lost.
  const base::ByteVec rest = stream->take_pending();
  co_return "ok:" + *peer + (rest.empty() ? "" : "+" + std::string(rest.begin(), rest.end()));
}

class SamDialogueTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  // Starts the dialogue on the runtime; its outcome arrives on the returned receiver.
  base::Receiver<std::string> start_dialogue(SamStep last) {
    // Room for one is enough: the coroutine sends a single outcome, so try_send does not meet a
    // full channel.
    auto [tx, rx] = base::channel<std::string>(1);
    // The lambda captures nothing and takes what it needs as parameters. Parameters are moved or
    // copied into the coroutine's frame, while captures would die with the temporary lambda at the
    // end of this statement.
    runtime.spawn(
        [](asio::any_io_executor io, uint16_t port, SamStep step, base::Sender<std::string> out) -> asio::awaitable<void> {
          std::string outcome = co_await dialogue(io, port, step);
          (void)out.try_send(std::move(outcome));
        }(runtime.executor(), bridge.port(), last, std::move(tx)),
        "dialogue");
    // rx is a structured binding, which a plain return would not move.
    return std::move(rx);
  }

  std::string run_dialogue(SamStep last) {
    auto outcome = start_dialogue(last);
    // A timeout becomes a text too, so it shows up as an ordinary mismatch in the caller's
    // comparison.
    return testing::receive_within(outcome).value_or("no outcome");
  }

  // Each test gets a fresh bridge with empty scripts and counts. As a member of the derived class
  // it is destroyed before the runtime in the base.
  SamBridgeSimulator bridge;
};

TEST(SamSessionId, IsReticulumAndSixteenLowerCaseHexDigits) {
  // 255 is ff in hexadecimal, padded with zeros to sixteen digits.
  EXPECT_EQ(sam_session_id_from(255), "reticulum_00000000000000ff");
  const std::string a = new_sam_session_id(), b = new_sam_session_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("reticulum_[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
}

TEST(SamReply, SplitsWordsAtWhiteSpaceAndKeysAtTheFirstEquals) {
  struct Case {
    std::string line;
    SamReply pairs;
  };
  // Runs of blanks, also at either end, make no empty words. A=b=c is cut at its first equals sign
  // into A and b=c, and D= gives the same pair as a bare D would.
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK VERSION=3.1", {{"HELLO", ""}, {"REPLY", ""}, {"RESULT", "OK"}, {"VERSION", "3.1"}}},
      {"  A=b=c  D= \t", {{"A", "b=c"}, {"D", ""}}},
      // Quotation marks mean nothing: the quoted value falls apart into words.
      {"MESSAGE=\"two words\"", {{"MESSAGE", "\"two"}, {"words\"", ""}}},
      {"", {}},
      {"X\xc2\xa0Y", {{"X", ""}, {"Y", ""}}},  // no-break space separates too
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sam_reply(c.line), c.pairs) << c.line;
  const SamReply twice = parse_sam_reply("RESULT=first RESULT=second");
  // With a repeated key the first value wins, and keys are compared with their case.
  EXPECT_EQ(sam_reply_value(twice, "RESULT"), "first");
  EXPECT_EQ(sam_reply_value(twice, "result"), std::nullopt);
}

TEST(SamToken, RefusesTextThatWouldEndTheValueOrAddOptions) {
  EXPECT_EQ(sam_token_problem("abc.b32.i2p"), std::nullopt);
  EXPECT_EQ(sam_token_problem("AAAA-~base64=="), std::nullopt);
  // The last text is built with an explicit length of 3, since a plain literal would end at its
  // NUL and test just "a".
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a\nSTREAM ACCEPT", "a\tb", "a\rb", "\"quoted\"", "caf\xc3\xa9", std::string("a\0b", 3)})
    EXPECT_NE(sam_token_problem(bad), std::nullopt) << bad;
}

TEST_F(SamDialogueTest, FullDialogueSucceedsAgainstAWellBehavedBridge) {
  for (SamStep step : {SamStep::Hello, SamStep::SessionCreate}) EXPECT_EQ(run_dialogue(step), "ok");
  // Words in any order, and a line ending in CR LF.
  bridge.script(SamStep::Hello, SamAnswer::line("RESULT=OK REPLY HELLO\r"));
  EXPECT_EQ(run_dialogue(SamStep::Hello), "ok");
  // The peer line is trimmed at both ends; what follows it is stream data, kept for the stream.
  bridge.script(SamStep::AcceptedDestination, {" peer.b32.i2p \nDATA", false});
  // No peer connects here: the scripted line alone completes the accept. DATA arrives in the same
  // write, right behind the newline.
  EXPECT_EQ(run_dialogue(SamStep::StreamAccept), "ok:peer.b32.i2p+DATA");
  const auto commands = bridge.commands();
  // Two sessions exist by now, from the SessionCreate and the StreamAccept runs; the Hello runs
  // end before creating one. The last id therefore belongs to the accept checked below.
  const auto ids = bridge.session_ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(commands.front(), "HELLO VERSION MIN=3.1 MAX=3.1");
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      "SESSION CREATE STYLE=STREAM ID=" + ids.back() + " DESTINATION=TRANSIENT"),
            commands.end());
  EXPECT_EQ(commands.back(), "STREAM ACCEPT ID=" + ids.back() + " SILENT=false");
}

TEST_F(SamDialogueTest, EveryFaultyReplyGivesItsErrorText) {
  struct Case {
    SamStep step;
    SamAnswer answer;
    std::string error;
  };
  const std::string closed = "SAM I/O error: SAM connection closed during handshake";
  // The cases fix the order of the checks: first the reply's leading words, then the presence of
  // RESULT, then its value, compared with case. HELLO=1 does not count as the word HELLO because
  // it carries a value. A missing MESSAGE reads as "no details", and a quoted one is cut at its
  // first blank.
  const std::vector<Case> cases = {
      {SamStep::Hello, SamAnswer::line("HELLO REPLY RESULT=NOVERSION"),
       "SAM handshake failed: HELLO RESULT=NOVERSION, expected OK"},
      {SamStep::Hello, SamAnswer::line("HELLO REPLY RESULT=ok"), "SAM handshake failed: HELLO RESULT=ok, expected OK"},
      {SamStep::Hello, SamAnswer::line("HELLO REPLY"), "SAM handshake failed: no RESULT in HELLO reply: HELLO REPLY"},
      {SamStep::Hello, SamAnswer::line("HELLO=1 REPLY RESULT=OK"),
       "SAM handshake failed: expected HELLO REPLY, got: HELLO=1 REPLY RESULT=OK"},
      {SamStep::Hello, SamAnswer::line("HELLO REPLY RESULT=I2P_ERROR"),
       "SAM handshake failed: HELLO RESULT=I2P_ERROR, expected OK"},
      {SamStep::Hello, SamAnswer::closed(), closed},
      {SamStep::Hello, SamAnswer::line("\xff\xfe garbage"), "SAM I/O error: stream did not contain valid UTF-8"},
      {SamStep::Hello, {std::string(kSamLineBufferSize + 10, 'A') + "\n", false},
       "SAM I/O error: SAM reply line too long"},
      {SamStep::SessionCreate, SamAnswer::line("SESSION STATUS RESULT=DUPLICATED_ID"),
       "SAM session creation failed: SESSION RESULT=DUPLICATED_ID: no details"},
      {SamStep::SessionCreate, SamAnswer::line("SESSION STATUS RESULT=INVALID_KEY MESSAGE=bad"),
       "SAM session creation failed: SESSION RESULT=INVALID_KEY: bad"},
      {SamStep::SessionCreate, SamAnswer::line("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"tunnels failed\""),
       "SAM session creation failed: SESSION RESULT=I2P_ERROR: \"tunnels"},
      {SamStep::SessionCreate, SamAnswer::line("SESSION STATUS RESULT=OK"),
       "SAM session creation failed: SESSION STATUS OK but no DESTINATION returned"},
      {SamStep::SessionCreate, SamAnswer::line("SESSION STATUS"),
       "SAM session creation failed: no RESULT in SESSION STATUS: SESSION STATUS"},
      {SamStep::SessionCreate, SamAnswer::line("HELLO REPLY RESULT=OK"),
       "SAM session creation failed: expected SESSION STATUS, got: HELLO REPLY RESULT=OK"},
      {SamStep::SessionCreate, SamAnswer::closed(), closed},
      {SamStep::StreamConnect, SamAnswer::line("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=unreachable"),
       "SAM stream connect failed: STREAM CONNECT RESULT=CANT_REACH_PEER: unreachable"},
      {SamStep::StreamConnect, SamAnswer::line("STREAM STATUS RESULT=I2P_ERROR"),
       "SAM stream connect failed: STREAM CONNECT RESULT=I2P_ERROR: no details"},
      {SamStep::StreamConnect, SamAnswer::line("STREAM STATUS RESULT=INVALID_KEY"),
       "SAM stream connect failed: STREAM CONNECT RESULT=INVALID_KEY: no details"},
      {SamStep::StreamConnect, SamAnswer::line("STREAM STATUS"),
       "SAM stream connect failed: no RESULT in STREAM STATUS: STREAM STATUS"},
      {SamStep::StreamConnect, SamAnswer::line("garbage"), "SAM stream connect failed: expected STREAM STATUS, got: garbage"},
      {SamStep::StreamConnect, SamAnswer::closed(), closed},
      {SamStep::StreamAccept, SamAnswer::line("STREAM STATUS RESULT=INVALID_ID"),
       "SAM stream accept failed: STREAM ACCEPT RESULT=INVALID_ID: no details"},
      {SamStep::StreamAccept, SamAnswer::line("STREAM STATUS"),
       "SAM stream accept failed: no RESULT in STREAM STATUS: STREAM STATUS"},
      {SamStep::StreamAccept, SamAnswer::line("STREAM RESULT=OK"),
       "SAM stream accept failed: expected STREAM STATUS, got: STREAM RESULT=OK"},
      {SamStep::AcceptedDestination, SamAnswer::closed(), closed},
  };
  for (const auto& c : cases) {
    // One script serves one run. The dialogue has to reach the scripted step, or the answer would
    // stay queued and spoil a later case.
    bridge.script(c.step, c.answer);
    // The peer line is read as part of the accept, so its faults come out of a StreamAccept run.
    const SamStep last = c.step == SamStep::AcceptedDestination ? SamStep::StreamAccept : c.step;
    // The cut keeps the over-long line from flooding the failure output.
    EXPECT_EQ(run_dialogue(last), c.error) << c.answer.bytes.substr(0, 60);
  }
  // The bridge's own answer for a destination nobody holds: only the first quoted word stays.
  EXPECT_EQ(run_dialogue(SamStep::StreamConnect),
            "SAM stream connect failed: STREAM CONNECT RESULT=CANT_REACH_PEER: \"peer");
}

TEST_F(SamDialogueTest, SilentBridgeHoldsTheStepUntilTheConnectionBreaks) {
  bridge.script(SamStep::Hello, SamAnswer::silence());
  auto outcome = start_dialogue(SamStep::Hello);
  // Once the HELLO has arrived, the dialogue is known to be waiting for its reply. Without this,
  // the empty receiver below could just mean that it had not started.
  ASSERT_TRUE(bridge.wait_for_commands(1));
  EXPECT_FALSE(outcome.try_recv());  // no time limit of its own
  bridge.stop();
  EXPECT_EQ(testing::receive_within(outcome), "SAM I/O error: SAM connection closed during handshake");
}

TEST_F(SamDialogueTest, NoBridgeIsAnIoError) {
  // Nothing listens on this port, so the connect itself fails, before any SAM line is exchanged.
  const uint16_t port = refused_port();
  auto [tx, rx] = base::channel<std::string>(1);
  runtime.spawn(
      [](asio::any_io_executor io, uint16_t p, base::Sender<std::string> out) -> asio::awaitable<void> {
        auto connected = co_await sam_connect(io, "127.0.0.1", p);
        (void)out.try_send(connected ? "connected" : connected.error().message());
      }(runtime.executor(), port, std::move(tx)),
      "connect");
  auto got = testing::receive_within(rx);
  ASSERT_TRUE(got);
  // Searching backwards from position 0 can match only at the start. The rest of the text comes
  // from the system and differs between platforms, so it is left unchecked.
  EXPECT_EQ(got->rfind("SAM I/O error: ", 0), 0u) << *got;
}

}  // namespace i2p_sam_test
}  // namespace rns::iface
