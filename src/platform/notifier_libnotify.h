#pragma once
// Desktop notifications through libnotify (the org.freedesktop.Notifications service of the
// session bus).

#include <memory>
#include <string>

#include "session/ports.h"

namespace tolvrane::platform {

// A notifier that sends each notification with `app_name` as the sending application.
// Notifications are sent synchronously from the calling thread; calls are serialised.
std::shared_ptr<Notifier> make_libnotify_notifier(std::string app_name = "Tolvrane Drive");

}  // namespace tolvrane::platform
