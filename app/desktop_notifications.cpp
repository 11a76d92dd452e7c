#include "app/desktop_notifications.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace corvanta::app {

namespace {

// Which server GIO hands a notification to, decided as GIO decides it: a backend named in
// GNOTIFICATION_BACKEND, the portal inside a sandbox, GTK's own service when a desktop owns
// it on the session bus, and the freedesktop server otherwise.
bool uses_freedesktop_server(GApplication* application) {
  if (const char* named = std::getenv("GNOTIFICATION_BACKEND"); named != nullptr && *named != '\0')
    return std::string_view(named) == "freedesktop";
  if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) return false;
  if (const char* portal = std::getenv("GTK_USE_PORTAL"); portal != nullptr && std::string_view(portal) == "1")
    return false;
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (bus == nullptr) return true;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", "org.gtk.Notifications"), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owner == nullptr) return true;
  g_variant_unref(owner);
  return false;
}

class GioNotifications final : public commands::NotificationService {
 public:
  explicit GioNotifications(GApplication* application) : application_(application) {}

  void show(const runtime::DesktopNotification& notification) override {
    GNotification* shown = g_notification_new(notification.title.c_str());
    if (!notification.body.empty()) {
      // A freedesktop server may read the body as markup: a peer's text must not become links,
      // images or a document its parser rejects.
      std::call_once(backend_checked_, [this] { escape_body_ = uses_freedesktop_server(application_); });
      if (escape_body_) {
        gchar* escaped = g_markup_escape_text(notification.body.c_str(), static_cast<gssize>(notification.body.size()));
        g_notification_set_body(shown, escaped);
        g_free(escaped);
      } else {
        g_notification_set_body(shown, notification.body.c_str());
      }
    }
    // One tag, one notification on screen: a newer one of a conversation replaces the older.
    g_application_send_notification(application_, notification.tag.empty() ? nullptr : notification.tag.c_str(),
                                    shown);
    g_object_unref(shown);
  }

 private:
  GApplication* application_;
  std::once_flag backend_checked_;
  bool escape_body_ = false;
};

}  // namespace

std::shared_ptr<commands::NotificationService> desktop_notifications(GApplication* application) {
  return std::make_shared<GioNotifications>(application);
}

}  // namespace corvanta::app
