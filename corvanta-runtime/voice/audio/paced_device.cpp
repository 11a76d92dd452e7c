/*
 * Simulates an audio host whose streams exchange sample blocks between their callbacks and a
 * configured signal, sink or recorder. The host opens devices, devices build streams, and they all
 * hold one Shared state, in which a stream lists itself for as long as it lives. A started stream
 * gets its blocks either from its own thread, paced by the clock, or from step() on the caller's
 * thread; both paths end in block(). One mutex guards the stream list, the injected failures and
 * the recorded output, and step() and report_error() hold it while they run callbacks.
 */
#include "corvanta-runtime/voice/audio/paced_device.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace corvanta::runtime::audio {

namespace {

// Declared ahead because Shared stores pointers to streams, while the class itself needs Shared to
// be complete.
class PacedStream;

}  // namespace

// The options, clock and threaded flag are set in the host's constructor, before a device can
// exist, and are only read afterwards, so they are used without the mutex.
struct PacedHost::Shared {
  PacedDeviceOptions capture;
  PacedDeviceOptions playback;
  std::shared_ptr<const base::Clock> clock;
  bool threaded = false;

  mutable std::mutex mutex;
  // Guarded by mutex:
  int failing_capture_opens = 0;
  int failing_playback_opens = 0;
  std::string open_error;
  std::optional<std::string> capture_build_error;
  std::optional<std::string> playback_build_error;
  // Not owned: a stream adds itself on construction and removes itself in its destructor, so a
  // pointer found here under the mutex is valid.
  std::vector<PacedStream*> streams;
  std::vector<PlayedBlock> played;

  const PacedDeviceOptions& options(Direction d) const { return d == Direction::Capture ? capture : playback; }
};

namespace {

float paced_to_float(int16_t x) { return static_cast<float>(x) / 32767.0f; }
// Maps 0 to -1 and 65535 to 1.
float paced_to_float(uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; }
float paced_to_float(float x) { return x; }

// The device's direction must match the builder that was called: only that builder's callback is
// set, and block_with() picks the callback by direction_.
class PacedStream final : public AudioStream {
 public:
  // block_frames_ is computed through shared_, because the parameter has been moved from by then;
  // shared_ must therefore stay declared before it.
  PacedStream(std::shared_ptr<PacedHost::Shared> shared, Direction direction, StreamConfig config,
              CaptureCallback capture, PlaybackCallback playback, StreamErrorCallback error)
      : shared_(std::move(shared)),
        direction_(direction),
        config_(config),
        block_frames_(block_frames_for(shared_->options(direction), config)),
        capture_(std::move(capture)),
        playback_(std::move(playback)),
        error_(std::move(error)) {
    std::lock_guard lock(shared_->mutex);
    shared_->streams.push_back(this);
  }

  ~PacedStream() override {
    stop_.store(true);
    // Join before taking the lock: the thread may itself need the mutex to record a block, so
    // joining with it held could deadlock.
    if (thread_.joinable()) thread_.join();
    // Taking the lock also waits for a step() that is running this stream's block.
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->streams, this);
  }

  std::expected<void, std::string> play() override {
    // The exchange makes a second call a no-op, which matters because assigning to a thread_ that
    // is still joinable would terminate the process.
    if (playing_.exchange(true)) return {};
    // Without threads, play() only marks the stream, and step() then picks it up.
    if (shared_->threaded) thread_ = std::thread([this] { run(); });
    return {};
  }

  bool playing() const { return playing_.load(); }
  Direction direction() const { return direction_; }
  void report(const std::string& error) { error_(error); }

  // One block; with the host's lock held when called from step().
  void block(std::vector<PlayedBlock>* record) {
    switch (config_.format) {
      case SampleFormat::I16: block_with<int16_t>(record); break;
      case SampleFormat::U16: block_with<uint16_t>(record); break;
      // Any format other than the two integer ones is handled as float.
      default: block_with<float>(record); break;
    }
  }

 private:
  // A block_frames of 0 gives a hundredth of the rate: 480 frames at 48000 Hz, 441 at 44100. Rates
  // below 100 would divide to 0, so at least one frame is used and position_ keeps advancing.
  static size_t block_frames_for(const PacedDeviceOptions& options, const StreamConfig& config) {
    if (options.block_frames > 0) return options.block_frames;
    return std::max<size_t>(config.sample_rate / 100, 1);
  }

  template <typename Sample>
  void block_with(std::vector<PlayedBlock>* record) {
    const size_t channels = config_.channels;
    const size_t count = block_frames_ * channels;
    const PacedDeviceOptions& options = shared_->options(direction_);
    if (direction_ == Direction::Capture) {
      std::vector<Sample>& buffer = buffer_for<Sample>();
      buffer.resize(count);
      // Samples are interleaved: in stereo, frame 3 of channel 1 lands at index 3 * 2 + 1 = 7. The
      // signal gets the frame index counted from this stream's own first block, so the waveform
      // runs on across blocks.
      for (size_t f = 0; f < block_frames_; ++f)
        for (size_t c = 0; c < channels; ++c) {
          const float x = options.signal ? options.signal(position_ + f, static_cast<uint16_t>(c)) : 0.0f;
          buffer[f * channels + c] = from_float<Sample>(x);
        }
      position_ += block_frames_;
      capture_(std::span<const Sample>(buffer));
      return;
    }
    std::vector<Sample>& buffer = buffer_for<Sample>();
    // The buffer is preset to silence in the stream's format, so whatever the callback leaves
    // unwritten plays as silence.
    buffer.assign(count, from_float<Sample>(0.0f));
    playback_(std::span<Sample>(buffer));
    position_ += block_frames_;
    const base::MonoInstant at = shared_->clock->now_mono();
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = paced_to_float(buffer[i]);
    // A sink takes precedence over recording. In threaded mode it runs on the stream's thread
    // without the mutex; from step() it runs with the mutex held.
    if (options.sink)
      options.sink(at, out);
    else if (record)
      record->push_back(PlayedBlock{at, std::move(out)});
    else {
      // Reached only from run(), which passes no record and does not hold the mutex. step()
      // already holds it and passes the vector instead, as locking again here would deadlock.
      std::lock_guard lock(shared_->mutex);
      shared_->played.push_back(PlayedBlock{at, std::move(out)});
    }
  }

  template <typename Sample>
  static Sample from_float(float x) {
    // Out-of-range floats are clamped first, because converting a float that does not fit the
    // integer type is undefined. The casts truncate, so 0 becomes 32767 in U16 (32767.5 cut down).
    x = std::clamp(x, -1.0f, 1.0f);
    if constexpr (std::is_same_v<Sample, int16_t>)
      return static_cast<int16_t>(x * 32767.0f);
    else if constexpr (std::is_same_v<Sample, uint16_t>)
      return static_cast<uint16_t>((x * 0.5f + 0.5f) * 65535.0f);
    else
      return x;
  }

  template <typename Sample>
  std::vector<Sample>& buffer_for() {
    if constexpr (std::is_same_v<Sample, int16_t>)
      return i16_;
    else if constexpr (std::is_same_v<Sample, uint16_t>)
      return u16_;
    else
      return f32_;
  }

  // Each block starts when its time has come by the host's clock, counted from the first.
  void run() {
    const base::Clock& clock = *shared_->clock;
    const auto start = clock.now_mono();
    const double rate = std::max<uint32_t>(config_.sample_rate, 1);
    uint64_t blocks = 0;
    while (!stop_.load()) {
      // The due time is derived from the total block count rather than from the previous block, so
      // rounding and late wake-ups don't add up. With 480 frames at 48000 Hz, block 3 is due at
      // 1440 / 48000 = 30 ms. After a stall, overdue blocks run back to back until caught up.
      const auto due = start + std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(
                                   static_cast<double>(blocks * block_frames_) / rate));
      const auto now = clock.now_mono();
      // Sleeping at most 20 ms at a time keeps the destructor's join short even when blocks are
      // long; the loop rechecks stop_ between slices.
      if (due > now) clock.sleep_for(std::min<base::MonoDuration>(due - now, std::chrono::milliseconds(20)));
      if (clock.now_mono() < due) continue;
      block(nullptr);
      ++blocks;
    }
  }

  // Keeps the host's state alive for the destructor and the thread even if the host and device are
  // destroyed first.
  std::shared_ptr<PacedHost::Shared> shared_;
  Direction direction_;
  StreamConfig config_;
  size_t block_frames_;
  CaptureCallback capture_;
  PlaybackCallback playback_;
  StreamErrorCallback error_;
  uint64_t position_ = 0;  // frames delivered; only the stream's thread or step() touches it
  std::vector<int16_t> i16_;
  std::vector<uint16_t> u16_;
  std::vector<float> f32_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PacedDevice final : public AudioDevice {
 public:
  PacedDevice(std::shared_ptr<PacedHost::Shared> shared, Direction direction)
      : shared_(std::move(shared)), direction_(direction) {}

  std::expected<std::vector<ConfigRange>, std::string> supported_configs() override {
    const PacedDeviceOptions& options = shared_->options(direction_);
    if (options.enumerate_error) return std::unexpected(*options.enumerate_error);
    return options.supported;
  }

  std::expected<StreamConfig, std::string> default_config() override {
    const PacedDeviceOptions& options = shared_->options(direction_);
    if (options.default_error) return std::unexpected(*options.default_error);
    return options.default_config;
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_capture_stream(const StreamConfig& config,
                                                                                CaptureCallback data,
                                                                                StreamErrorCallback error) override {
    if (auto failed = build_error()) return std::unexpected(*failed);
    return std::make_unique<PacedStream>(shared_, direction_, config, std::move(data), PlaybackCallback{},
                                         std::move(error));
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_playback_stream(const StreamConfig& config,
                                                                                 PlaybackCallback data,
                                                                                 StreamErrorCallback error) override {
    if (auto failed = build_error()) return std::unexpected(*failed);
    return std::make_unique<PacedStream>(shared_, direction_, config, CaptureCallback{}, std::move(data),
                                         std::move(error));
  }

 private:
  // Returns a copy and releases the mutex before the stream is built, since the stream's
  // constructor locks it again.
  std::optional<std::string> build_error() const {
    std::lock_guard lock(shared_->mutex);
    return direction_ == Direction::Capture ? shared_->capture_build_error : shared_->playback_build_error;
  }

  std::shared_ptr<PacedHost::Shared> shared_;
  Direction direction_;
};

}  // namespace

PacedHost::PacedHost(PacedDeviceOptions capture, PacedDeviceOptions playback, std::shared_ptr<const base::Clock> clock,
                     bool threaded)
    : shared_(std::make_shared<Shared>()) {
  shared_->capture = std::move(capture);
  shared_->playback = std::move(playback);
  shared_->clock = std::move(clock);
  shared_->threaded = threaded;
}

PacedHost::~PacedHost() = default;

std::expected<std::unique_ptr<AudioDevice>, std::string> PacedHost::open_default(Direction direction) {
  std::lock_guard lock(shared_->mutex);
  // A reference, so the decrement below uses up one of the failures set by fail_opens(): after a
  // count of 2, two opens fail and the third succeeds.
  int& failing = direction == Direction::Capture ? shared_->failing_capture_opens : shared_->failing_playback_opens;
  if (failing > 0) {
    --failing;
    return std::unexpected(shared_->open_error);
  }
  return std::make_unique<PacedDevice>(shared_, direction);
}

// The count replaces what was left from an earlier call, and 0 cancels it.
void PacedHost::fail_opens(Direction direction, int count, std::string error) {
  std::lock_guard lock(shared_->mutex);
  (direction == Direction::Capture ? shared_->failing_capture_opens : shared_->failing_playback_opens) = count;
  shared_->open_error = std::move(error);
}

// Checked only while building, so streams that already exist carry on.
void PacedHost::fail_builds(Direction direction, std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  (direction == Direction::Capture ? shared_->capture_build_error : shared_->playback_build_error) = std::move(error);
}

// Playing streams run in the order they were built, one block each per round: step(2) with streams
// A and B runs A, B, A, B. The mutex is held for a whole round, so callbacks must not call the
// host or destroy a stream; it is released between rounds.
void PacedHost::step(size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) {
    std::lock_guard lock(shared_->mutex);
    for (PacedStream* stream : shared_->streams)
      if (stream->playing()) stream->block(&shared_->played);
  }
}

// The callbacks run with the mutex held, so a handler must not destroy its stream or call back
// into the host.
void PacedHost::report_error(Direction direction, const std::string& error) {
  std::lock_guard lock(shared_->mutex);
  for (PacedStream* stream : shared_->streams)
    if (stream->playing() && stream->direction() == direction) stream->report(error);
}

// Counts streams that were built and not yet destroyed, whether or not play() was called.
size_t PacedHost::live_streams(Direction direction) const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<size_t>(std::count_if(shared_->streams.begin(), shared_->streams.end(),
                                           [direction](PacedStream* s) { return s->direction() == direction; }));
}

std::vector<PlayedBlock> PacedHost::played() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->played;
}

}  // namespace corvanta::runtime::audio
