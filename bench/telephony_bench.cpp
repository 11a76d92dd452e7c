// The telephony service's tick against the bare work under it, in the same run:
// - one tick of an established QualityHigh call that takes four microphone frames, against the
//   lxst-core encode, seal and queue of the same four frames (BM_TickEstablishedCall against
//   BM_BareSendFourFrames; bound 1.2x);
// - one tick with no call, against five bare non-waiting receives (BM_TickNoCall against
//   BM_BareFiveReceives; bound 2x).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/timers.hpp"
#include "lxst-core/media_transmit.hpp"
#include "lxst-telephony/service/service.hpp"
#include "rns-link/link_testing.hpp"

namespace {

using lxst::AudioFrame;
using lxst::LxstProfile;
using namespace lxst::telephony;

// A multiple of four, because the bare benchmark takes its frames in slices of four: the start
// runs 0, 4, up to 44, then (44 + 4) % 48 is 0 again, so no slice passes the end.
constexpr size_t kBenchFrames = 48;
constexpr uint32_t kHigh = 0x50;

// The generator has a fixed seed, so each call returns the same samples and both sides of the
// comparison encode identical audio.
std::vector<AudioFrame> tb_voice() {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const uint32_t n = lxst::profile_frame_samples(LxstProfile::QualityHigh);
  std::vector<AudioFrame> frames;
  for (size_t f = 0; f < kBenchFrames; ++f) {
    std::vector<float> samples(n);
    // The pitch moves between 140 and 160 Hz from frame to frame: frame 0 has 150 Hz, frame 1
    // about 158.4 Hz.
    const double pitch = 150 + 10 * std::sin(double(f));
    for (uint32_t i = 0; i < n; ++i) {
      // Time runs on over the frames instead of starting at zero in each, so successive frames
      // begin at different points of the wave.
      const double t = double(f * n + i) / 48000.0;
      samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * pitch * t)) + noise(rng);
    }
    frames.push_back(*AudioFrame::create(std::move(samples), 1));
  }
  return frames;
}

// A service built without its task, on a clock that does not move.
struct TbService {
  // The destination and command receivers move into the service, while the transport and event
  // receivers stay here for drain() to empty. The drain at the end keeps what the first tick
  // queued out of the measured loops.
  TbService() {
    TelephonyServiceParts parts{transport.first, rns::identity::identity_generate(), std::move(destination.second),
                                std::move(commands.second), events.first, clock, &timers, io.get_executor(), {}};
    service = std::make_unique<TelephonyService>(std::move(parts));
    run(run_service_tick(*service));  // the first tick announces
    drain();
  }
  // Runs one task to its end on the calling thread. An io_context that has run out of work stays
  // stopped, so without restart() a second run() would return at once and leave the task undone.
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.run();
  }
  // Nothing else reads these two bounded queues, so a benchmark whose ticks keep sending has to
  // empty them itself.
  void drain() {
    while (transport.second.try_recv()) {
    }
    while (events.second.try_recv()) {
    }
  }

  // Member order matters: the timers are built from the clock, and the service, declared last, is
  // destroyed first, while the clock, timers and io_context it was given still exist.
  asio::io_context io;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::ManualTimers timers{clock};
  std::pair<base::Sender<rns::transport::TransportCommand>, base::Receiver<rns::transport::TransportCommand>> transport =
      base::channel<rns::transport::TransportCommand>(4096);
  std::pair<base::Sender<rns::transport::DestinationEvent>, base::Receiver<rns::transport::DestinationEvent>>
      destination = base::channel<rns::transport::DestinationEvent>(256);
  std::pair<base::Sender<TelephonyCommand>, base::Receiver<TelephonyCommand>> commands =
      base::channel<TelephonyCommand>(kCommandCapacity);
  std::pair<base::Sender<TelephonyEvent>, base::Receiver<TelephonyEvent>> events =
      base::channel<TelephonyEvent>(kEventCapacity);
  std::unique_ptr<TelephonyService> service;
};

void BM_TickEstablishedCall(benchmark::State& state) {
  TbService bench;
  TelephonyService& s = *bench.service;
  auto pair = rns::link::testing::active_pair(bench.clock->now_mono());
  const auto link_id = pair.responder.link_id;
  rns::link_service::LinkEntry entry;
  entry.link = pair.responder;
  s.links.links.emplace(link_id, std::move(entry));
  // The engine is led by hand through an incoming call: link up, caller identified, answered. The
  // profile is written through the call pointer, so it must come after the steps that create the
  // call.
  on_link_established(s.engine, link_id);
  (void)on_caller_identified(s.engine, link_id, base::Hash16{0xCA});
  s.engine.call->profile = kHigh;
  (void)answer_call(s.engine);
  auto [mic_tx, mic_rx] = base::channel<AudioFrame>(8);
  s.attachments.input.emplace(AudioInputAttachment{std::move(mic_rx), link_id, kHigh});
  const auto frames = tb_voice();
  // The whole measuring loop lives in one coroutine, so an iteration pays for no spawn of its own.
  // Capturing by reference works because run() below returns only once the loop is done.
  asio::co_spawn(
      bench.io,
      [&]() -> asio::awaitable<void> {
        size_t next = 0;
        for (auto _ : state) {
          // Handing over the frames and draining the queues are inside the measured time, along
          // with the tick.
          for (int i = 0; i < 4; ++i) (void)mic_tx.try_send(frames[next++ % kBenchFrames]);
          if (auto work = begin_service_tick(s)) co_await finish_service_tick(s, std::move(*work));
          bench.drain();
        }
      },
      asio::detached);
  // The constructor's first tick has already run this context to a stop; without the restart the
  // loop would never execute.
  bench.io.restart();
  bench.io.run();
}

void BM_BareSendFourFrames(benchmark::State& state) {
  base::ManualClock clock;
  auto pair = rns::link::testing::active_pair(clock.now_mono());
  auto [inbox_tx, inbox_rx] = base::channel<rns::transport::TransportCommand>(4096);
  // The core gets the same kind of responder link, profile and caller hash as the service
  // benchmark, but no service around it.
  lxst::TelephonyState core{rns::identity::identity_generate(), inbox_tx, base::Hash16{}, &clock};
  core.incoming_links.emplace(pair.responder.link_id, pair.responder);
  core.active_call = lxst::ActiveCall{static_cast<int32_t>(lxst::CallStatus::Established), kHigh, false, true,
                                      pair.responder.link_id, base::Hash16{0xCA}};
  const auto frames = tb_voice();
  size_t next = 0;
  for (auto _ : state) {
    const auto batch = std::span<const AudioFrame>(frames).subspan(next, 4);
    next = (next + 4) % kBenchFrames;
    benchmark::DoNotOptimize(lxst::send_call_audio(core, kHigh, batch));
    // Emptied in every iteration so that the 4096 places never fill up, as drain() does on the
    // service's side.
    while (inbox_rx.try_recv()) {
    }
  }
}

void BM_TickNoCall(benchmark::State& state) {
  TbService bench;
  TelephonyService& s = *bench.service;
  asio::co_spawn(
      bench.io,
      [&]() -> asio::awaitable<void> {
        // As the service's loop runs a tick: a quiet one never enters a coroutine of its own.
        for (auto _ : state) {
          if (auto work = begin_service_tick(s)) co_await finish_service_tick(s, std::move(*work));
        }
      },
      asio::detached);
  bench.io.restart();
  bench.io.run();
}

// The pairs keep their senders alive, so each receive meets an open, empty channel and not a
// closed one.
void BM_BareFiveReceives(benchmark::State& state) {
  auto destination = base::channel<rns::transport::DestinationEvent>(256);
  auto established = base::channel<base::Hash16>(64);
  auto identified = base::channel<rns::link_service::PeerIdentified>(64);
  auto data = base::channel<rns::link_service::ReceivedLinkData>(64);
  auto closed = base::channel<base::Hash16>(64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(destination.second.try_recv());
    benchmark::DoNotOptimize(established.second.try_recv());
    benchmark::DoNotOptimize(identified.second.try_recv());
    benchmark::DoNotOptimize(data.second.try_recv());
    benchmark::DoNotOptimize(closed.second.try_recv());
  }
}

// Both halves of a pair report in the same unit, so their ratio can be read straight from the
// output.
BENCHMARK(BM_TickEstablishedCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSendFourFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickNoCall)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BareFiveReceives)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
