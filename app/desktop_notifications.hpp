#pragma once
// Desktop notifications through the application's GNotification support.

#include <memory>

#include "corvanta-commands/emitter.hpp"

typedef struct _GApplication GApplication;

namespace corvanta::app {

// Called on the event-loop thread, as the emitter does; `application` outlives it.
std::shared_ptr<commands::NotificationService> desktop_notifications(GApplication* application);

}  // namespace corvanta::app
