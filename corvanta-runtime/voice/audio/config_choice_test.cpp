/*
 * Checks the choice of a stream configuration with two tables of cases, one for the ranking alone
 * and one for the default with its fallback. Each row becomes the options of a fresh paced host,
 * whose device is handed to the function under test, and one shared helper compares the result
 * with either a configuration or an exact error text. The texts are compared in full, so a change
 * of wording in the code has to be made here too.
 */
#include "corvanta-runtime/voice/audio/config_choice.hpp"

#include "corvanta-runtime/voice/audio/paced_device.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta::runtime::audio {
namespace {

using ConfigChoiceFormat = SampleFormat;

// Opens the capture side even for speaker rows: the role changes only the wording of errors, and
// both directions get the same options. The host comes back through `keep`, so that it stays alive
// while the caller uses the device.
std::unique_ptr<AudioDevice> config_choice_device(PacedDeviceOptions options, std::shared_ptr<PacedHost>& keep) {
  keep = std::make_shared<PacedHost>(options, options, std::make_shared<base::ManualClock>(), false);
  return *keep->open_default(Direction::Capture);
}

// An ASSERT that fails in here returns from this helper alone and not from the test, so callers
// make it the last step of a row. `error` is looked at only when `want` is empty.
void config_choice_expect(const std::expected<StreamConfig, std::string>& chosen, const std::optional<StreamConfig>& want,
                          const std::string& error) {
  if (want) {
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, *want);
  } else {
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), error);
  }
}

TEST(ConfigChoice, RanksByRateDistanceThenChannelsThenFormat) {
  // An empty `want` marks a row that must fail with `error`; rows that expect a configuration
  // leave `error` empty.
  struct Case {
    const char* name;
    std::vector<ConfigRange> ranges;
    uint32_t preferred;
    Role role;
    std::optional<StreamConfig> want;
    std::string error;
  };
  // In the first row both ranges contain 24000, so the ranks are (0, 2, 0) and (0, 1, 1), and one
  // channel wins despite the lower-placed format. In the second, 48000 is clamped to 16000 and to
  // 44100; the distances are 32000 and 3900, so the two-channel range wins. In the full tie, 16000
  // and 32000 both lie 8000 away from 24000, and the earlier one stays.
  const std::vector<Case> cases = {
      {"preferred rate inside both: fewer channels wins",
       {{2, 8000, 48000, ConfigChoiceFormat::F32}, {1, 8000, 48000, ConfigChoiceFormat::I16}}, 24000, Role::Microphone, StreamConfig{1, 24000, ConfigChoiceFormat::I16}, ""},
      {"nearest range, clamped to its edge",
       {{1, 8000, 16000, ConfigChoiceFormat::F32}, {2, 44100, 44100, ConfigChoiceFormat::U16}}, 48000, Role::Microphone, StreamConfig{2, 44100, ConfigChoiceFormat::U16},
       ""},
      {"above the range clamps to its maximum", {{1, 8000, 32000, ConfigChoiceFormat::I16}}, 96000, Role::Speaker,
       StreamConfig{1, 32000, ConfigChoiceFormat::I16}, ""},
      {"format decides a tie: f32, then i16, then u16",
       {{1, 48000, 48000, ConfigChoiceFormat::U16}, {1, 48000, 48000, ConfigChoiceFormat::I16}, {1, 48000, 48000, ConfigChoiceFormat::F32}}, 48000, Role::Microphone,
       StreamConfig{1, 48000, ConfigChoiceFormat::F32}, ""},
      {"i16 before u16", {{1, 48000, 48000, ConfigChoiceFormat::U16}, {1, 48000, 48000, ConfigChoiceFormat::I16}}, 48000, Role::Speaker,
       StreamConfig{1, 48000, ConfigChoiceFormat::I16}, ""},
      {"distance before channels", {{1, 8000, 8000, ConfigChoiceFormat::F32}, {2, 48000, 48000, ConfigChoiceFormat::F32}}, 44100, Role::Microphone,
       StreamConfig{2, 48000, ConfigChoiceFormat::F32}, ""},
      {"first in device order wins a full tie", {{1, 16000, 16000, ConfigChoiceFormat::I16}, {1, 32000, 32000, ConfigChoiceFormat::I16}}, 24000,
       Role::Microphone, StreamConfig{1, 16000, ConfigChoiceFormat::I16}, ""},
      {"preferred 0 counts as 1", {{1, 1, 48000, ConfigChoiceFormat::F32}}, 0, Role::Microphone, StreamConfig{1, 1, ConfigChoiceFormat::F32}, ""},
      {"a 768 kHz device is taken as it is", {{1, 768000, 768000, ConfigChoiceFormat::F32}}, 48000, Role::Speaker,
       StreamConfig{1, 768000, ConfigChoiceFormat::F32}, ""},
      {"a 1 Hz device is taken as it is", {{2, 1, 1, ConfigChoiceFormat::I16}}, 24000, Role::Microphone, StreamConfig{2, 1, ConfigChoiceFormat::I16}, ""},
      {"zero channels are skipped", {{0, 48000, 48000, ConfigChoiceFormat::F32}, {1, 8000, 8000, ConfigChoiceFormat::U16}}, 48000, Role::Microphone,
       StreamConfig{1, 8000, ConfigChoiceFormat::U16}, ""},
      {"only 8- and 64-bit formats: microphone", {{1, 48000, 48000, ConfigChoiceFormat::I8}, {2, 48000, 48000, ConfigChoiceFormat::F64}}, 48000,
       Role::Microphone, std::nullopt, "no supported microphone configuration was found"},
      {"only 8- and 64-bit formats: speaker", {{1, 48000, 48000, ConfigChoiceFormat::U8}, {1, 48000, 48000, ConfigChoiceFormat::F64}}, 48000,
       Role::Speaker, std::nullopt, "no supported speaker configuration was found"},
      {"nothing offered", {}, 48000, Role::Speaker, std::nullopt, "no supported speaker configuration was found"},
  };
  for (const Case& c : cases) {
    // Puts the row's name into the message of a failing check, which would otherwise show just the
    // loop's line.
    SCOPED_TRACE(c.name);
    PacedDeviceOptions options;
    options.supported = c.ranges;
    // Declared before `device`, so it is destroyed after it.
    std::shared_ptr<PacedHost> host;
    auto device = config_choice_device(options, host);
    auto chosen = choose_stream_config(*device, c.role, c.preferred);
    config_choice_expect(chosen, c.want, c.error);
  }
}

TEST(ConfigChoice, DefaultConfigurationOrTheComposedFallbackTexts) {
  // Rows with a `default_error` leave `default_config` at its zeros, and rows with an
  // `enumerate_error` offer no ranges, so each row has one cause per step.
  struct Case {
    const char* name;
    Role role;
    std::optional<std::string> default_error;
    StreamConfig default_config;
    std::optional<std::string> enumerate_error;
    std::vector<ConfigRange> ranges;
    std::optional<StreamConfig> want;
    std::string error;
  };
  // The first row keeps 44100 in u16 although the preferred rate is 24000 and an f32 range is on
  // offer: a usable default is never ranked against the ranges. The rows that fail twice show how
  // the texts nest, with the reason for the default first, then the fallback's own, which may
  // itself contain the device's text.
  const std::vector<Case> cases = {
      {"a readable default in a stream format is used", Role::Microphone, std::nullopt, {2, 44100, ConfigChoiceFormat::U16},
       std::nullopt, {{1, 48000, 48000, ConfigChoiceFormat::F32}}, StreamConfig{2, 44100, ConfigChoiceFormat::U16}, ""},
      {"an unreadable default falls back to the choice", Role::Microphone, "device busy", {}, std::nullopt,
       {{1, 8000, 48000, ConfigChoiceFormat::F32}}, StreamConfig{1, 24000, ConfigChoiceFormat::F32}, ""},
      {"unreadable default, failing enumeration", Role::Microphone, "device busy", {}, "no such device", {},
       std::nullopt,
       "Failed to read microphone configuration: device busy; fallback configuration failed: failed to enumerate "
       "microphone configurations: no such device"},
      {"unreadable default, nothing usable", Role::Speaker, "device busy", {}, std::nullopt,
       {{1, 48000, 48000, ConfigChoiceFormat::I8}}, std::nullopt,
       "Failed to read speaker configuration: device busy; fallback configuration failed: no supported speaker "
       "configuration was found"},
      {"default in an unsupported format falls back", Role::Speaker, std::nullopt, {2, 48000, ConfigChoiceFormat::I32}, std::nullopt,
       {{2, 48000, 48000, ConfigChoiceFormat::I16}}, StreamConfig{2, 48000, ConfigChoiceFormat::I16}, ""},
      {"default in an unsupported format, nothing usable", Role::Microphone, std::nullopt, {2, 48000, ConfigChoiceFormat::I32},
       std::nullopt, {{2, 48000, 48000, ConfigChoiceFormat::F64}}, std::nullopt,
       "Default microphone sample format i32 is unsupported, and no fallback configuration could be used: no "
       "supported microphone configuration was found"},
      {"default in an unsupported format, failing enumeration", Role::Speaker, std::nullopt, {1, 48000, ConfigChoiceFormat::U8},
       "gone", {}, std::nullopt,
       "Default speaker sample format u8 is unsupported, and no fallback configuration could be used: failed to "
       "enumerate speaker configurations: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedDeviceOptions options;
    options.default_error = c.default_error;
    options.default_config = c.default_config;
    options.enumerate_error = c.enumerate_error;
    options.supported = c.ranges;
    std::shared_ptr<PacedHost> host;
    auto device = config_choice_device(options, host);
    // The preferred 24000 shows up in just one result, that of the range from 8000 to 48000; the
    // other ranges are fixed at 48000 and clamp to it.
    auto chosen = resolve_stream_config(*device, c.role, 24000);
    config_choice_expect(chosen, c.want, c.error);
  }
}

}  // namespace
}  // namespace corvanta::runtime::audio
