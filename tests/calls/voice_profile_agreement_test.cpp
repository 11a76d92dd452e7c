// A callee that answers before the caller's choice of profile has reached it: a messenger runtime
// on node b, with its voice thread and sound devices stepped by the test, answers a call from a
// telephony service on node a while a's frames to b are held. Both ends must come out on one
// profile, and every frame must decode both ways from then on.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/voice/audio/native_audio.hpp"
#include "corvanta-runtime/voice/audio/paced_device.hpp"
#include "corvanta-runtime/voice/call_gate.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-telephony/service/phone_testing.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace voice_profile_agreement_test {
namespace {

using namespace std::chrono_literals;
using lxst::telephony::testing::Phone;
namespace audio = corvanta::runtime::audio;
namespace voice = corvanta::runtime::voice;
namespace tel = lxst::telephony;
namespace rt = rns::transport;

// b's microphone hears a steady tone; its speaker keeps the loudest sample it played.
struct AgreementDevices {
  std::shared_ptr<float> loudest = std::make_shared<float>(0.0f);
  audio::PacedDeviceOptions capture() const {
    audio::PacedDeviceOptions options;
    options.signal = [](uint64_t frame, uint16_t) {
      return 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 700.0 * static_cast<double>(frame) / 48000));
    };
    return options;
  }
  audio::PacedDeviceOptions playback() const {
    audio::PacedDeviceOptions options;
    options.sink = [loudest = loudest](base::MonoInstant, std::span<const float> samples) {
      for (float s : samples) *loudest = std::max(*loudest, std::abs(s));
    };
    return options;
  }
};

struct AgreementCall {
  rns::harness::TestNetwork net;
  rns::harness::Node& a = net.add_node("a");
  rns::harness::Node& b = net.add_node("b");
  rns::harness::Connection& ab = net.connect(a, b);
  corvanta::harness::NodeRuntime rb{net, b};
  AgreementDevices devices;
  std::shared_ptr<audio::PacedHost> host =
      std::make_shared<audio::PacedHost>(devices.capture(), devices.playback(), rb.state().clock, false);
  std::unique_ptr<Phone> caller;
  // The caller's microphone and speaker, attached for the profile they were built for.
  std::optional<base::Sender<lxst::AudioFrame>> caller_mic;
  std::optional<base::Receiver<lxst::AudioFrame>> caller_speaker;
  uint32_t caller_audio_profile = 0;
  base::MonoDuration caller_mic_due{};
  size_t tone_position = 0;
  size_t caller_heard = 0;
  bool caller_speaks = false;  // off while its frames are held: a backlog is not what this measures

  AgreementCall() {
    auto port = std::make_shared<audio::NativeAudio>(host, net.executor(), rb.state().emitter, rb.state().clock);
    voice::set_voice_service_settings(rb.state(), {.telephony = {}, .audio = port});
    rb.start();
  }

  bool drive(const std::function<bool()>& done) { return corvanta::harness::drive_network(net, done); }

  // A caller whose telephony announce b has heard, so that its call rings there.
  void start_caller() {
    caller = std::make_unique<Phone>(net, a);
    const auto telephony = voice::telephony_hash_of(caller->identity_hash());
    bool heard = false;
    for (int look = 0; look < 100 && !heard; ++look) {
      net.advance(100ms);
      auto out = std::make_shared<std::optional<std::optional<rt::RpcResponse>>>();
      base::spawn(net.executor(), [out, state = rb.fx().state_ptr()]() -> asio::awaitable<void> {
        *out = co_await voice::query_voice_transport(state, rt::request::GetRecentAnnounces{});
      });
      ASSERT_TRUE(drive([&] { return out->has_value(); }));
      if (!**out) continue;
      for (const auto& row : std::get<rt::response::Announces>(***out).rows) heard |= row.dest_hash == telephony;
    }
    ASSERT_TRUE(heard);
  }

  std::vector<nlohmann::json> b_updates(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& e : rb.fx().emitter().named("voice_call_update"))
      if (e.payload.value("type", "") == type) out.push_back(e.payload);
    return out;
  }
  // The profile of b's newest (or first) snapshot of an established call, or "".
  std::string b_profile(bool newest = true) {
    auto snapshots = b_updates("snapshot");
    if (newest) std::reverse(snapshots.begin(), snapshots.end());
    for (const auto& snapshot : snapshots) {
      const auto& call = snapshot["active_call"];
      if (!call.is_null() && call["status"] == "established") return call["profile"].is_null() ? "" : call["profile"];
    }
    return "";
  }
  uint32_t caller_profile() {
    const auto states = caller->logged<tel::event::CallStateChanged>();
    return states.empty() ? 0 : states.back().snapshot.profile;
  }

  // The caller's side of a voice thread: its audio follows its call's profile.
  void caller_audio() {
    if (!caller_speaks || caller->status() != 6) return;
    const uint32_t profile = caller_profile();
    if (profile != caller_audio_profile) {
      auto [mic_tx, mic_rx] = base::channel<lxst::AudioFrame>(8);
      auto [speaker_tx, speaker_rx] = base::channel<lxst::AudioFrame>(32);
      caller->send(tel::command::AttachAudioInput{std::move(mic_rx), profile});
      caller->send(tel::command::AttachAudioOutput{std::move(speaker_tx)});
      caller_mic.emplace(std::move(mic_tx));
      caller_speaker.emplace(std::move(speaker_rx));
      caller_audio_profile = profile;
    }
    const auto shape = *lxst::profile_from_id(profile);
    const auto now = net.clock()->now_mono().time_since_epoch();
    if (now >= caller_mic_due) {
      (void)caller_mic->try_send(tel::testing::tone_frame(440, lxst::profile_frame_samples(shape),
                                                          lxst::profile_audio_rate(shape), tone_position));
      caller_mic_due = now + std::chrono::milliseconds(lxst::profile_frame_ms(shape));
    }
    while (auto frame = caller_speaker->try_recv()) ++caller_heard;
  }

  // Moves time in 10 ms steps: b's devices play and record a block, the caller speaks.
  void talk(base::MonoDuration total) {
    for (; total > base::MonoDuration::zero(); total -= 10ms) {
      net.advance(10ms);
      host->step();
      caller->collect();
      caller_audio();
    }
  }
};

class VoiceProfileAgreement : public ::testing::TestWithParam<std::pair<uint32_t, const char*>> {};

// The caller asks for a profile; b answers while that choice is still on its way, on the
// default medium profile. Whatever b's adaptation does then must not cross the caller's
// choice: both ends end on the profile the caller asked for (a clean medium call steps up to
// high, which both ends then share), and every frame decodes both ways.
TEST_P(VoiceProfileAgreement, ACalleeThatAnsweredEarlyEndsOnTheCallersProfile) {
  const auto [asked, expected] = GetParam();
  AgreementCall n;
  ASSERT_NO_FATAL_FAILURE(n.start_caller());
  n.caller->send(tel::command::Call{15s, n.rb.identity_hash(), asked});
  // The caller saw "available" and sent its identity: from here its frames to b are held, so
  // its choice, sent when it hears b ring, reaches b only after b has answered.
  ASSERT_TRUE(n.drive([&] {
    n.caller->collect();
    return n.caller->status() == 3;
  }));
  n.ab.from(n.a).pause();
  ASSERT_TRUE(n.drive([&] { return !n.rb.fx().emitter().named("voice_incoming_call").empty(); }));
  auto answered = std::make_shared<std::optional<std::expected<void, std::string>>>();
  base::spawn(n.net.executor(), [answered, state = n.rb.fx().state_ptr()]() -> asio::awaitable<void> {
    *answered = co_await voice::send_voice_command(state, tel::command::Answer{});
  });
  ASSERT_TRUE(n.drive([&] { return answered->has_value(); }));
  ASSERT_TRUE(**answered);
  ASSERT_TRUE(n.drive([&] {
    n.caller->collect();
    return n.caller->status() == 6 && !n.b_profile().empty();
  }));
  EXPECT_EQ(n.b_profile(false), "quality_medium") << "b answered before the caller's choice came";
  n.talk(2s);  // anything b asks for meanwhile reaches the caller
  n.ab.from(n.a).resume();
  n.caller_speaks = true;
  n.talk(4s);

  const std::string expected_name = expected;
  EXPECT_EQ(n.b_profile(), expected_name);
  EXPECT_EQ(voice::profile_key(n.caller_profile()).get<std::string>(), expected_name);

  // From here every frame decodes, both ways.
  n.rb.fx().emitter().clear();
  n.caller->clear_log();
  n.caller_heard = 0;
  *n.devices.loudest = 0;
  n.talk(6s);
  EXPECT_EQ(n.caller->errors(), std::vector<std::string>{});
  EXPECT_EQ(n.b_updates("error"), std::vector<nlohmann::json>{});
  EXPECT_GT(n.caller_heard, 0u) << "b's audio decodes at the caller";
  uint64_t b_heard = 0;
  for (const auto& stats : n.b_updates("speaker_frames")) b_heard += stats["frames"].get<uint64_t>();
  EXPECT_GT(b_heard, 0u) << "the caller's audio decodes at b";
  EXPECT_GT(*n.devices.loudest, 0.1f) << "and b's speaker plays it";
  EXPECT_EQ(n.b_updates("profile_adaptation"), std::vector<nlohmann::json>{}) << "the profile holds";
  n.rb.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Profiles, VoiceProfileAgreement,
                         ::testing::Values(std::pair<uint32_t, const char*>{0x40, "quality_high"},
                                           std::pair<uint32_t, const char*>{0x50, "quality_high"},
                                           std::pair<uint32_t, const char*>{0x80, "latency_low"}));

}  // namespace
}  // namespace voice_profile_agreement_test
