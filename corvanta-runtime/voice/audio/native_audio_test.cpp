/*
 * Drives the live audio port against paced devices and a clock moved by hand, in two set-ups.
 * NativeAudioTest calls the port directly, one sync at a time, and holds the record itself;
 * SpeakerphoneRig runs the whole voice thread and feeds it call events and speakerphone switches.
 * Outcomes are read from the emitted payloads, the kinds of telephony commands sent and the number
 * of live streams at the host. Reading the commands empties their queue, so the order of the
 * sent() calls is part of each test.
 */
#include "corvanta-runtime/voice/audio/native_audio.hpp"

#include "base/async_testing.hpp"
#include "corvanta-runtime/voice/audio/paced_device.hpp"
#include "corvanta-runtime/voice/call_thread.hpp"
#include "tests/harness/runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <vector>

namespace corvanta::runtime::audio {
namespace {

using namespace std::chrono_literals;

// Checks the event name on each emit, so a wrong name fails the test that caused it, and keeps the
// payloads in order.
struct NativeAudioEvents final : EventEmitter {
  void emit(std::string_view event, nlohmann::json payload) override {
    EXPECT_EQ(event, "voice_call_update");
    payloads.push_back(std::move(payload));
  }
  std::vector<nlohmann::json> payloads;
};

// No default configuration: each stream is built at its profile's rate.
PacedDeviceOptions native_audio_device() {
  PacedDeviceOptions options;
  options.default_error = "no default configuration";
  return options;
}

// The port on an unpaced device, with the record the voice thread would own.
class NativeAudioTest : public ::testing::Test {
 protected:
  // The flag is global and would otherwise carry a mute from one test into the next.
  NativeAudioTest() { voice::microphone_muted = false; }

  // The order of these members matters: `port` is built from the clock, context, host and emitter
  // above it, and `record`, declared after them, is destroyed first, so its streams go while the
  // host still exists.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  asio::io_context ctx;
  std::shared_ptr<PacedHost> host = std::make_shared<PacedHost>(native_audio_device(), native_audio_device(), clock, false);
  std::pair<TelephonyCommandSender, base::Receiver<lxst::telephony::TelephonyCommand>> commands =
      base::channel<lxst::telephony::TelephonyCommand>(lxst::telephony::kCommandCapacity);
  std::shared_ptr<NativeAudioEvents> events_ptr = std::make_shared<NativeAudioEvents>();
  NativeAudioEvents& events = *events_ptr;
  NativeAudio port{host, ctx.get_executor(), events_ptr, clock};
  std::optional<voice::NativeAudio> record;
  std::optional<voice::FailedAudioAttempt> last_failed;

  // Without a status the snapshot gets -1, which is not an established call; without a profile it
  // keeps its own initial value. `link` fills just the first byte of the id, which is enough to
  // tell calls apart. Returns when the coroutine has finished.
  void sync(std::optional<uint32_t> status, std::optional<uint32_t> profile, uint8_t link) {
    lxst::telephony::CallSnapshot snapshot;
    snapshot.status = status ? static_cast<int32_t>(*status) : -1;
    if (profile) snapshot.profile = *profile;
    snapshot.link_id[0] = link;
    base::async_test::run_to_end(ctx, port.sync_native_audio(snapshot, record, last_failed, commands.first));
  }
  bool running() const { return record.has_value(); }
  bool microphone_running() const { return record && record->microphone_running; }
  bool speaker_running() const { return record && record->speaker_running; }
  std::optional<base::MonoInstant> microphone_retry_at() const {
    return record ? record->microphone_retry_at : std::nullopt;
  }
  // Null when there is no record, when the record has no speaker stream, or when that stream is
  // not a LiveSpeaker; a dynamic_cast of a null pointer gives null.
  const SpeakerStream* speaker() const {
    const auto* live = record ? dynamic_cast<const LiveSpeaker*>(record->speaker.stream.get()) : nullptr;
    return live ? &live->stream() : nullptr;
  }
  // The kinds of the commands sent since the last call.
  std::vector<size_t> sent() {
    std::vector<size_t> kinds;
    while (auto c = commands.second.try_recv()) kinds.push_back(c->index());
    return kinds;
  }
  // Positions of the alternatives in the TelephonyCommand variant, as index() reports them.
  // Reordering that variant means changing these numbers.
  static constexpr size_t kAttachInput = 6, kDetachInput = 7, kAttachOutput = 8, kDetachOutput = 9;
};

TEST_F(NativeAudioTest, ABandwidthProfileGivesOnlyTheErrorPayload) {
  sync(kCallEstablished, 0x30, 1);
  EXPECT_FALSE(running());
  ASSERT_EQ(events.payloads.size(), 1u);
  EXPECT_EQ(events.payloads[0],
            (nlohmann::json{{"type", "error"},
                            {"message", "Only Opus LXST voice profiles are supported by the live audio bridge"}}));
  // The profile is refused before the host is asked for a device, so there is neither a command
  // nor a stream.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(host->live_streams(Direction::Capture) + host->live_streams(Direction::Playback), 0u);
}

// Follows one failing microphone from the start through six failed retries to its recovery, with
// the speaker running throughout.
TEST_F(NativeAudioTest, WithoutAMicrophoneTheSpeakerStartsAloneAndTheMicrophoneIsRetriedWithBackOff) {
  host->fail_builds(Direction::Capture, "no capture device");
  sync(kCallEstablished, 0x40, 1);
  ASSERT_TRUE(running());
  EXPECT_FALSE(microphone_running());
  EXPECT_TRUE(speaker_running());
  ASSERT_EQ(events.payloads.size(), 1u);
  const nlohmann::json& started = events.payloads[0];
  EXPECT_EQ(started["type"], "audio");
  EXPECT_EQ(started["state"], "started");
  EXPECT_EQ(started["link_id"], "01000000000000000000000000000000");
  EXPECT_EQ(started["profile"], "quality_medium");
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["microphone"], false);
  EXPECT_EQ(started["speaker"], true);
  // f32 comes from the fallback choice, as the device of these tests reports no default
  // configuration.
  EXPECT_EQ(started["warnings"], nlohmann::json::array({"Failed to build f32 microphone stream: no capture device"}));
  // Only the stream that was built is attached.
  EXPECT_EQ(sent(), std::vector<size_t>{kAttachOutput});

  // Tried again 0.75 s after the start, then after 1.5, 3, 6 and 10 s, and 10 s from then on.
  base::MonoInstant last = clock->now_mono();
  // The delay doubles from 0.75 s to 6 s; the next doubling would be 12 s and is held at 10 s.
  for (auto delay : {750ms, 1500ms, 3000ms, 6000ms, 10000ms, 10000ms}) {
    SCOPED_TRACE(delay.count());
    ASSERT_EQ(microphone_retry_at(), last + delay);
    // One millisecond early, a sync must leave the retry time as it was. The last millisecond
    // makes the retry due; it fails again, and the next delay counts from that moment, which is
    // why `last` moves on.
    clock->advance(delay - 1ms);
    sync(kCallEstablished, 0x40, 1);
    EXPECT_EQ(microphone_retry_at(), last + delay) << "not before its time";
    clock->advance(1ms);
    sync(kCallEstablished, 0x40, 1);
    last = clock->now_mono();
  }
  EXPECT_EQ(events.payloads.size(), 1u) << "failed recoveries emit nothing";

  host->fail_builds(Direction::Capture, std::nullopt);
  // The last failure in the loop set another wait of 10 s. This lands exactly on its end, which is
  // enough because a retry is due at its time and not just after it.
  clock->advance(10s);
  sync(kCallEstablished, 0x40, 1);
  EXPECT_TRUE(microphone_running());
  ASSERT_EQ(events.payloads.size(), 2u);
  EXPECT_EQ(events.payloads[1]["state"], "recovered");
  // Both streams run now, so the text from the start is gone.
  EXPECT_EQ(events.payloads[1]["warnings"], nlohmann::json::array());
  EXPECT_EQ(sent(), std::vector<size_t>{kAttachInput});
}

TEST_F(NativeAudioTest, AProfileSwitchRebuildsTheStreamsAtTheNewRate) {
  // 0x50 runs at 48000 and 0x40 at 24000. The rates can differ because the device has no default
  // configuration; a usable default would be taken for both profiles.
  sync(kCallEstablished, 0x50, 1);
  ASSERT_TRUE(microphone_running() && speaker_running());
  EXPECT_EQ(speaker()->device_config().sample_rate, 48000u);
  EXPECT_EQ(sent(), (std::vector<size_t>{kAttachInput, kAttachOutput}));
  sync(kCallEstablished, 0x40, 1);
  // Both detach commands come before the first attach, as the old audio is torn down before the
  // new one is started.
  EXPECT_EQ(sent(), (std::vector<size_t>{kDetachInput, kDetachOutput, kAttachInput, kAttachOutput}));
  ASSERT_TRUE(speaker());
  EXPECT_EQ(speaker()->device_config().sample_rate, 24000u);
  // One stream per direction, so the switch left no old stream behind.
  EXPECT_EQ(host->live_streams(Direction::Capture), 1u);
  EXPECT_EQ(host->live_streams(Direction::Playback), 1u);
  // The call ends: everything goes.
  sync(std::nullopt, std::nullopt, 0);
  EXPECT_FALSE(running());
  EXPECT_EQ(sent(), (std::vector<size_t>{kDetachInput, kDetachOutput}));
  EXPECT_EQ(host->live_streams(Direction::Capture) + host->live_streams(Direction::Playback), 0u);
}

TEST_F(NativeAudioTest, ACompleteFailureIsNotRepeatedForTheSameCallButANewLinkStartsAgain) {
  host->fail_builds(Direction::Capture, "no microphone");
  host->fail_builds(Direction::Playback, "no speaker");
  // Names no profile, while the later syncs name 0x40. They count as the same attempt because the
  // profile recorded here is 0x40 as well.
  sync(kCallEstablished, std::nullopt, 1);
  EXPECT_FALSE(running());
  ASSERT_EQ(events.payloads.size(), 1u);
  EXPECT_EQ(events.payloads[0]["message"],
            "Failed to start LXST audio: Failed to build f32 microphone stream: no microphone; Failed to build f32 "
            "speaker stream: no speaker");
  host->fail_builds(Direction::Capture, std::nullopt);
  host->fail_builds(Direction::Playback, std::nullopt);
  // Well past the 0.75 s of a first retry. A complete failure leaves no record, so there is no
  // retry time that could come due.
  clock->advance(5s);
  sync(kCallEstablished, 0x40, 1);
  EXPECT_FALSE(running()) << "the same call and profile start nothing";
  EXPECT_EQ(events.payloads.size(), 1u);
  // Only the link differs from the call before, and that alone makes it a new attempt.
  sync(kCallEstablished, 0x40, 2);
  EXPECT_TRUE(running()) << "a new link starts";
  EXPECT_EQ(events.payloads.back()["state"], "started");
}

// Covers both ends of a call: the flag is cleared when audio starts and again when it is torn
// down.
TEST_F(NativeAudioTest, StartingTheAudioOfANewCallClearsAMute) {
  voice::microphone_muted = true;
  sync(kCallEstablished, 0x80, 1);
  EXPECT_FALSE(voice::microphone_muted.load());
  EXPECT_EQ(events.payloads.back()["microphone_muted"], false);
  EXPECT_EQ(events.payloads.back()["profile"], "latency_low");
  voice::microphone_muted = true;
  sync(2, 0x80, 1);  // no longer established
  EXPECT_FALSE(running());
  EXPECT_FALSE(voice::microphone_muted.load());
}

// The voice thread with this port on an unpaced device, fed call events by the test.
struct SpeakerphoneRig {
  // First, because the host takes its clock from the fixture's state, and so that it outlives the
  // members below.
  harness::RuntimeFixture fx;
  std::shared_ptr<PacedHost> host = std::make_shared<PacedHost>(native_audio_device(), native_audio_device(),
                                                                fx.state().clock, false);
  std::pair<TelephonyCommandSender, base::Receiver<lxst::telephony::TelephonyCommand>> commands =
      base::channel<lxst::telephony::TelephonyCommand>(lxst::telephony::kCommandCapacity);
  std::pair<base::Sender<lxst::telephony::TelephonyEvent>, base::Receiver<lxst::telephony::TelephonyEvent>> events =
      base::channel<lxst::telephony::TelephonyEvent>(lxst::telephony::kEventCapacity);
  std::pair<base::Sender<bool>, base::Receiver<bool>> controls = base::channel<bool>(voice::kAudioControlCapacity);
  base::TaskHandle thread;

  SpeakerphoneRig() {
    voice::microphone_muted = false;
    auto port = std::make_shared<NativeAudio>(host, fx.context().get_executor(), fx.state().emitter, fx.state().clock);
    // The thread takes over the receiving ends of the events and controls. The rig keeps their
    // senders, to feed the thread, and the receiver of the commands, to see what it sent.
    thread = base::spawn(fx.context().get_executor(),
                         voice::run_voice_thread({fx.state_ptr(), commands.first, std::move(events.second),
                                                  std::move(controls.second), port}));
  }
  ~SpeakerphoneRig() {
    { auto ended = std::move(events.first); }  // the event stream ends: the thread tears down and returns
    // Waits for the thread to return before the members are destroyed, since it still uses the
    // fixture's state and the channels.
    fx.run_until([&] { return thread.is_finished(); });
  }
  void establish() {
    lxst::telephony::CallSnapshot call;
    call.status = static_cast<int32_t>(kCallEstablished);
    call.profile = 0x50;  // high: a clean line asks for no switch
    // Tests that send events about this call must use the same id.
    call.link_id[0] = 7;
    ASSERT_TRUE(events.first.try_send(lxst::telephony::event::CallStateChanged{call}));
    fx.run_ready();
  }
  void speakerphone(bool on) {
    ASSERT_TRUE(controls.first.try_send(on));
    fx.run_ready();
  }
  // Takes the commands sent so far; the frame channels they carry close with them.
  std::vector<size_t> sent() {
    std::vector<size_t> kinds;
    while (auto c = commands.second.try_recv()) kinds.push_back(c->index());
    // Lets the tasks at the other end of those channels notice that they have closed before the
    // test takes its next step.
    fx.run_ready();
    return kinds;
  }
  std::vector<nlohmann::json> audio_updates() {
    std::vector<nlohmann::json> out;
    for (const auto& e : fx.emitter().named("voice_call_update"))
      if (e.payload["type"] == "audio") out.push_back(e.payload);
    // Empties the emitter, events of other types included, so the next call returns just what came
    // after this one.
    fx.emitter().clear();
    return out;
  }
};

// Switches the speakerphone on with both devices working, then off with a failing speaker, and
// lets the retry bring the speaker back.
TEST(NativeAudioSpeakerphone, ARestartReportsRestartedUnlessAStreamThatRanDoesNotComeBack) {
  constexpr size_t kAttachInput = 6, kDetachInput = 7, kAttachOutput = 8, kDetachOutput = 9;
  using Kinds = std::vector<size_t>;
  SpeakerphoneRig rig;
  rig.establish();
  EXPECT_EQ(rig.sent(), (Kinds{kAttachInput, kAttachOutput}));
  auto updates = rig.audio_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["state"], "started");

  // Both come back.
  rig.speakerphone(true);
  // A switch tears down both streams, not just the speaker, and builds both again.
  EXPECT_EQ(rig.sent(), (Kinds{kDetachInput, kDetachOutput, kAttachInput, kAttachOutput}));
  updates = rig.audio_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["state"], "restarted");
  EXPECT_EQ(updates[0]["speakerphone"], true);
  EXPECT_EQ(updates[0]["microphone"], true);
  EXPECT_EQ(updates[0]["speaker"], true);
  EXPECT_EQ(updates[0]["warnings"], nlohmann::json::array());
  EXPECT_EQ(rig.host->live_streams(Direction::Playback), 1u);

  // The speaker ran and does not come back: the failure alone is reported, and it is retried.
  rig.host->fail_builds(Direction::Playback, "speaker unplugged");
  rig.speakerphone(false);
  EXPECT_EQ(rig.sent(), (Kinds{kDetachInput, kDetachOutput, kAttachInput}));
  updates = rig.audio_updates();
  // Exactly one update: the failure takes the place of "restarted" and does not come in addition
  // to it.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["state"], "speaker_restart_failed");
  EXPECT_EQ(updates[0]["speakerphone"], false);
  EXPECT_EQ(updates[0]["microphone"], true);
  EXPECT_EQ(updates[0]["speaker"], false);
  EXPECT_EQ(updates[0]["warnings"],
            nlohmann::json::array({"Failed to restart LXST audio route: Failed to build f32 speaker stream: "
                                   "speaker unplugged"}));
  EXPECT_EQ(rig.host->live_streams(Direction::Playback), 0u);
  rig.host->fail_builds(Direction::Playback, std::nullopt);
  rig.fx.advance(std::chrono::milliseconds(1500));  // the tick after the 0.75 s retry delay
  // The retry rebuilds the speaker alone; the running microphone is neither detached nor attached
  // again.
  EXPECT_EQ(rig.sent(), Kinds{kAttachOutput});
  updates = rig.audio_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["state"], "recovered");
  EXPECT_EQ(updates[0]["warnings"], nlohmann::json::array()) << "both run again";
  EXPECT_EQ(rig.host->live_streams(Direction::Playback), 1u);
}

// The microphone was already down before the switch, so its failure does not turn the state into a
// failed restart.
TEST(NativeAudioSpeakerphone, AMicrophoneThatDidNotRunAndStillFailsOnlyAddsAWarning) {
  SpeakerphoneRig rig;
  rig.host->fail_builds(Direction::Capture, "no microphone");
  rig.establish();
  // Throws away the commands and updates of the start, so that the checks below see the switch
  // alone.
  rig.sent();
  rig.audio_updates();
  rig.speakerphone(true);
  const auto updates = rig.audio_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["state"], "restarted");
  EXPECT_EQ(updates[0]["microphone"], false);
  EXPECT_EQ(updates[0]["speaker"], true);
  // The same text twice: one is left from the start, the other was added by the restart, which
  // keeps the earlier list.
  EXPECT_EQ(updates[0]["warnings"], nlohmann::json::array({"Failed to build f32 microphone stream: no microphone",
                                                           "Failed to build f32 microphone stream: no microphone"}));
}

TEST(NativeAudioSpeakerphone, OnlyFramesTheSpeakerDroppedStepTheProfileDown) {
  // The position of SwitchProfile in the command variant.
  constexpr size_t kSwitchProfile = 10;
  struct Case {
    const char* name;
    std::vector<uint64_t> dropped;  // per stats report
    bool steps_down;
  };
  // The counts add up over the reports: 1 + 0 + 2 = 3 changes nothing, while 1 + 2 + 1 = 4 steps
  // down from 0x50 to 0x40.
  const std::vector<Case> cases = {
      {"lost packets only: everything that arrived was played", {0, 0, 0, 0, 0}, false},
      {"three dropped frames", {1, 0, 2}, false},
      {"the fourth dropped frame", {1, 2, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so that dropped frames counted in one do not carry over to the next.
    SpeakerphoneRig rig;
    rig.establish();
    rig.sent();
    base::Hash16 link{};
    // The id that establish() gives its call.
    link[0] = 7;
    for (uint64_t dropped : c.dropped)
      ASSERT_TRUE(rig.events.first.try_send(lxst::telephony::event::AudioOutputStats{link, 5, dropped, 0x50}));
    std::optional<uint32_t> switched;
    rig.fx.run_ready();
    // Reads the queue to its end and passes over other commands; without a switch `switched` stays
    // empty, which is what the rows that do not step down expect.
    while (auto command = rig.commands.second.try_recv())
      if (command->index() == kSwitchProfile)
        switched = std::get<lxst::telephony::command::SwitchProfile>(*command).profile;
    EXPECT_EQ(switched, c.steps_down ? std::optional<uint32_t>(0x40) : std::nullopt);
  }
}

}  // namespace
}  // namespace corvanta::runtime::audio
