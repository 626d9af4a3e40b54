#include "platform/notifier_libnotify.h"

#include <libnotify/notify.h>

#include <mutex>

#include "utf8.h"

namespace tolvrane::platform {

namespace {

// libnotify keeps process-wide state (its name, its connection to the service): one caller
// at a time, whichever notifier instance it goes through.
std::mutex& libnotify_mutex() {
  static std::mutex m;
  return m;
}

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  Status show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(libnotify_mutex());
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return AppError::other("initialisation des notifications impossible");
    }
    // The bus carries only UTF-8; an error's text may hold the bytes of a name that is not.
    const std::string safe_title = utf8::sanitized(title);
    const std::string safe_body = utf8::sanitized(body);
    NotifyNotification* notification = notify_notification_new(safe_title.c_str(), safe_body.c_str(), nullptr);
    if (notification == nullptr) return AppError::other("création de la notification impossible");
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
      std::string text = error != nullptr && error->message != nullptr ? error->message : "refus sans motif";
      if (error != nullptr) g_error_free(error);
      return AppError::other(std::move(text));
    }
    if (error != nullptr) g_error_free(error);
    return {};
  }

 private:
  std::string app_name_;
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier(std::string app_name) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name));
}

}  // namespace tolvrane::platform
