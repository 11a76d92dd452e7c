/*
 * Carries runtime events to the listening web views, and notifications to the desktop service,
 * through the shell's event loop. emit does its work on the caller's thread: it checks the name,
 * picks the views that listen, writes the message once and posts one job per view. Each job owns
 * the sink, the name and a share of the message, so it can run after emit has returned. A bad
 * name, an unwritable payload, a lost queue or a failed delivery ends in log_failure and is not
 * reported to the caller.
 */
#include "corvanta-commands/emitter.hpp"

#include <glib.h>

#include <utility>

#include "base/log.hpp"

namespace corvanta::commands {

namespace {

constexpr std::string_view kEventsTarget = "events";

void log_failure(std::string_view event, std::string_view error) {
  BASE_LOG(warn, kEventsTarget, "Emit through the application shell failed", {"event", event}, {"error", error});
}

// Combining marks are not letters here: "é" as one code point passes, but "e" followed by U+0301
// does not.
bool is_name_char(gunichar c) {
  if (c < 0x80) {
    return g_ascii_isalnum(static_cast<char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  }
  return g_unichar_isalpha(c) || g_unichar_isdigit(c);
}

}  // namespace

std::expected<void, std::string> check_event_name(std::string_view name) {
  const char* at = name.data();
  const char* end = name.data() + name.size();
  while (at < end) {
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    // Invalid UTF-8 (a negative value as gunichar) or an embedded NUL fails like any other character.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0 || !is_name_char(c)) {
      return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: \"" +
                             std::string(name) + "\"");
    }
    // This step trusts the lead byte for the length, so it may run only after the character was
    // validated.
    at = g_utf8_next_char(at);
  }
  return {};
}

DesktopEmitter::DesktopEmitter(std::shared_ptr<WebViewSink> sink, std::shared_ptr<NotificationService> notifications)
    : sink_(std::move(sink)), notifications_(std::move(notifications)) {}

void DesktopEmitter::emit(std::string_view event, nlohmann::json payload) {
  if (auto valid = check_event_name(event); !valid) {
    log_failure(event, valid.error());
    return;
  }
  std::vector<WebViewId> listening;
  for (WebViewId view : sink_->web_views()) {
    if (sink_->has_listener(view, event)) listening.push_back(view);
  }
  if (listening.empty()) return;

  // Written once for every view and listener.
  std::shared_ptr<const std::string> message;
  try {
    nlohmann::json name(event);
    message = std::make_shared<const std::string>("{\"event\":" + runtime::payload_text(name) +
                                                  ",\"payload\":" + runtime::payload_text(payload) + "}");
  } catch (const nlohmann::json::exception& error) {
    log_failure(event, error.what());
    return;
  }
  payload = nullptr;

  for (WebViewId view : listening) {
    // The name is copied because `event` only views the caller's memory, which may be gone when
    // the job runs.
    auto job = [sink = sink_, view, name = std::string(event), message] {
      if (auto delivered = sink->deliver(view, name, *message); !delivered) log_failure(name, delivered.error());
    };
    if (!sink_->post(std::move(job))) {
      log_failure(event, "the event loop is gone");
      return;
    }
  }
}

void DesktopEmitter::show(const runtime::DesktopNotification& notification) {
  if (!notifications_) return;
  sink_->post([service = notifications_, notification] { service->show(notification); });
}

}  // namespace corvanta::commands
