/*
 * Sends network events to the interface and keeps a bounded log of recorded ones, both governed by
 * one atomic switch. Leveled messages are filtered against the configured level and are not
 * stored, while recorded events skip that filter and go into the log before they are emitted. The
 * log and the level each have their own mutex, released before emitting.
 */
#include "corvanta-runtime/network_log.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvanta::runtime {

namespace {

// Written as a negated comparison so that NaN gives 0 too, like zero and negative times. A time of
// 1.2345 s becomes 1234.
int64_t now_ms(const base::Clock& clock) {
  const double seconds = clock.now_timestamp();
  if (!(seconds > 0)) return 0;
  return static_cast<int64_t>(std::floor(seconds * 1000.0));
}

}  // namespace

// Unknown or empty text counts as Standard, both for an event's level and for the configured one.
NetworkLogLevel network_log_level(std::string_view text) {
  if (text == "essential") return NetworkLogLevel::Essential;
  if (text == "detailed") return NetworkLogLevel::Detailed;
  return NetworkLogLevel::Standard;
}

void emit_network_event(RuntimeState& state, std::string_view type, std::string_view message,
                        std::string_view details, std::string_view level) {
  if (!state.network_log_enabled.load(std::memory_order_relaxed)) return;
  std::string configured;
  {
    std::shared_lock lock(state.network_log_level.mutex);
    configured = state.network_log_level.value;
  }
  // Relies on the order of the enumerators; an event at exactly the configured level passes.
  if (network_log_level(level) > network_log_level(configured)) return;
  nlohmann::json event = {{"type", type},
                          {"message", message},
                          {"details", details},
                          {"timestamp", now_ms(*state.clock)},
                          {"level", level}};
  state.emitter->emit("network_event", std::move(event));
}

void record_event(RuntimeState& state, nlohmann::json event) {
  if (!state.network_log_enabled.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(state.event_log.mutex);
    auto& log = state.event_log.value;
    while (log.size() >= RuntimeState::event_log_capacity) log.pop_front();
    // Stores a copy, because the original is moved into the emitter below.
    log.push_back(event);
  }
  // Outside the lock: a slow interface never holds up the log.
  state.emitter->emit("event", std::move(event));
}

void enable_network_log(RuntimeState& state, bool enabled) {
  state.network_log_enabled.store(enabled, std::memory_order_relaxed);
  if (enabled) return;
  std::deque<nlohmann::json> dropped;  // freed after the lock
  // Declared after the local deque, so it is destroyed first and the mutex is free before the old
  // entries are.
  std::lock_guard lock(state.event_log.mutex);
  dropped.swap(state.event_log.value);
}

void set_network_log_level(RuntimeState& state, std::string level) {
  std::unique_lock lock(state.network_log_level.mutex);
  state.network_log_level.value = std::move(level);
}

}  // namespace corvanta::runtime
