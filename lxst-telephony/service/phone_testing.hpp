#pragma once
// A telephony service on a node of the in-process test network, with the test's view of its
// events and, between settles, of its state.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "base/sync/task.hpp"
#include "lxst-telephony/service/service.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/network.hpp"

namespace lxst::telephony::testing {

class Phone {
 public:
  Phone(rns::harness::TestNetwork& net, rns::harness::Node& node, TelephonyConfig config = {},
        std::optional<rns::identity::Identity> identity = std::nullopt)
      : identity_(identity ? std::move(*identity) : rns::identity::identity_generate()) {
    TelephonyStart start{node.inbox(), rns::identity::clone_identity(identity_), net.clock(), &net.timers(),
                         net.executor(), config};
    auto prepared = prepare_telephony_service(std::move(start));
    EXPECT_TRUE(prepared);
    state_ = prepared->service.get();
    handle_.emplace(std::move(prepared->handle));
    handle_->task = base::spawn(net.executor(), run_telephony_service(std::move(prepared->service)), "telephony");
  }

  const rns::identity::Identity& identity() const { return identity_; }
  const Hash16& identity_hash() const { return identity_.hash(); }
  // The service's state: read it only between settles, while the task runs.
  TelephonyService& state() const { return *state_; }
  bool stopped() const { return handle_->task.is_finished(); }

  void send(TelephonyCommand command) { ASSERT_TRUE(handle_->commands.try_send(std::move(command))); }
  // Drops the command sender, as when every sender of the voice service is gone.
  void drop_commands() { handle_->commands = base::channel<TelephonyCommand>(1).first; }
  void close_events() { handle_->events = base::channel<TelephonyEvent>(1).second; }

  // Moves what the service published since the last call into the log; returns it.
  std::vector<TelephonyEvent> collect() {
    std::vector<TelephonyEvent> fresh;
    while (auto event = handle_->events.try_recv()) fresh.push_back(std::move(*event));
    for (const auto& event : fresh) log_.push_back(event);
    return fresh;
  }
  const std::vector<TelephonyEvent>& log() const { return log_; }
  void clear_log() { log_.clear(); }

  template <typename E>
  std::vector<E> logged() const {
    std::vector<E> out;
    for (const auto& event : log_) {
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& error : logged<ServiceError>()) out.push_back(error.message);
    return out;
  }
  int32_t status() const {
    const auto states = logged<event::CallStateChanged>();
    return states.empty() ? -1 : states.back().snapshot.status;
  }

 private:
  rns::identity::Identity identity_;
  TelephonyService* state_ = nullptr;
  std::optional<TelephonyServiceHandle> handle_;
  std::vector<TelephonyEvent> log_;
};

// One mono frame of a sine at `hz`, continuing the phase across frames.
inline AudioFrame tone_frame(double hz, size_t samples, uint32_t rate, size_t& position) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i, ++position) {
    out[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(position) / rate));
  }
  return *AudioFrame::create(std::move(out), 1);
}

// A chirp rising from `from` to `to` Hz over each frame.
inline AudioFrame chirp_frame(double from, double to, size_t samples, uint32_t rate) {
  std::vector<float> out(samples);
  const double duration = static_cast<double>(samples) / rate;
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * std::numbers::pi * (from * t + (to - from) * t * t / (2 * duration));
    out[i] = 0.4f * static_cast<float>(std::sin(phase));
  }
  return *AudioFrame::create(std::move(out), 1);
}

// The frequency a frame's zero crossings suggest.
inline double crossing_hz(const AudioFrame& frame, uint32_t rate) {
  const auto& s = frame.samples();
  size_t crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  return static_cast<double>(crossings) * rate / (2.0 * static_cast<double>(s.size()));
}

}  // namespace lxst::telephony::testing
