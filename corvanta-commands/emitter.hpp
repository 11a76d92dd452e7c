#pragma once
// The desktop side of the runtime's events and notifications: events go to every web view
// whose page listens for the name, notifications to the desktop notification service, both
// through the shell's event loop, so no caller ever waits for the page or the desktop.
//
//   auto desktop = std::make_shared<DesktopEmitter>(sink, notifications);
//   desktop->emit("unread_total", {{"count", 3}});
//   // a listener of the page gets {"event": "unread_total", "payload": {"count": 3}}
//
// Events are not replayed: one emitted before the page listens is gone. The runtime's start
// emits four about when the page loads, so the page asks for their state with a command too:
//
//   event                  the command that answers the same state
//   "contacts_update"      "api_contacts" (the same payload)
//   "conversations_update" "api_lxmf_conversations" (the same payload)
//   "lxmf_identity"        none: a page that loads after the start does not learn it
//   "system_status"        none: a page that loads after the start does not learn it

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-runtime/events.hpp"

namespace corvanta::commands {

using WebViewId = uint64_t;

// What the shell offers: its web views, the listeners their pages registered, and a queue of
// jobs run on the event-loop thread. The first two are safe from any thread.
class WebViewSink {
 public:
  virtual ~WebViewSink() = default;
  virtual std::vector<WebViewId> web_views() = 0;
  // Whether the page in `view` has a listener for `event` now (its listen and unlisten keep this
  // current).
  virtual bool has_listener(WebViewId view, std::string_view event) = 0;
  // Queues `job` on the event-loop thread, to run after every job queued before it; false when
  // the loop is gone.
  virtual bool post(std::move_only_function<void()> job) = 0;
  // On the event-loop thread: calls each listener that the page in `view` has for `event` with
  // `message`, the JSON text of {"event", "payload"}.
  virtual std::expected<void, std::string> deliver(WebViewId view, std::string_view event,
                                                   const std::string& message) = 0;
};

// The desktop notification service, called on the event-loop thread.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual void show(const runtime::DesktopNotification& notification) = 0;
};

// Whether `name` may be sent: letters and digits of any script, "-", "/", ":" and "_"; empty
// passes. The failure text otherwise.
std::expected<void, std::string> check_event_name(std::string_view name);

class DesktopEmitter final : public runtime::EventEmitter, public runtime::DesktopNotifier {
 public:
  DesktopEmitter(std::shared_ptr<WebViewSink> sink, std::shared_ptr<NotificationService> notifications);

  // Failures (a bad name, a failed queue or delivery) are logged once, target "events".
  void emit(std::string_view event, nlohmann::json payload) override;
  void show(const runtime::DesktopNotification& notification) override;

 private:
  const std::shared_ptr<WebViewSink> sink_;
  const std::shared_ptr<NotificationService> notifications_;
};

}  // namespace corvanta::commands
