#pragma once
// The runtime's two ways out to the desktop: named events with JSON payloads for the
// interface, and desktop notifications. The shell implements both; tests record them.
//
//   state.emitter->emit("peers_updated", std::move(payload));

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::runtime {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends the event to the interface. Delivery failures are the emitter's to log; callers
  // never learn of them.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
};

struct DesktopNotification {
  std::string title;
  std::string body;
  std::string tag;  // groups the notifications of one conversation or game session
  uint32_t id = 0;
  bool game = false;  // false for chat messages, true for game actions
  uint8_t kind = 0;   // what the notification is about: 2 for a ringing call
};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  virtual void show(const DesktopNotification& notification) = 0;
};

// The payload as compact JSON text. Texts read from the database or from peers reach payloads
// unchecked, so invalid UTF-8 is replaced (U+FFFD) instead of failing the serialisation.
std::string payload_text(const nlohmann::json& payload);

}  // namespace corvanta::runtime
