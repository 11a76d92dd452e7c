#include "app/desktop_notifications.hpp"

#include <gio/gio.h>

namespace corvanta::app {

namespace {

class GioNotifications final : public commands::NotificationService {
 public:
  explicit GioNotifications(GApplication* application) : application_(application) {}

  void show(const runtime::DesktopNotification& notification) override {
    GNotification* shown = g_notification_new(notification.title.c_str());
    if (!notification.body.empty()) g_notification_set_body(shown, notification.body.c_str());
    // One tag, one notification on screen: a newer one of a conversation replaces the older.
    g_application_send_notification(application_, notification.tag.empty() ? nullptr : notification.tag.c_str(),
                                    shown);
    g_object_unref(shown);
  }

 private:
  GApplication* application_;
};

}  // namespace

std::shared_ptr<commands::NotificationService> desktop_notifications(GApplication* application) {
  return std::make_shared<GioNotifications>(application);
}

}  // namespace corvanta::app
