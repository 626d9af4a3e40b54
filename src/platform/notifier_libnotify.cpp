#include "platform/notifier_libnotify.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string_view>

#include "utf8.h"

namespace tolvrane::platform {

namespace {

// Whether the notification service reads markup in bodies ("body-markup" among its
// capabilities), asked at each notification: the service may have been replaced meanwhile.
bool reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (c->data != nullptr && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// The body as text for a service that reads markup: a name such as "a &amp; b.txt" or one
// holding "<b>" is shown as it is, never read as markup.
std::string escaped_for_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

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
    std::string safe_body = utf8::sanitized(body);
    if (reads_body_markup()) safe_body = escaped_for_markup(safe_body);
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
