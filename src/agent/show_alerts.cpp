/*
 * Shows a pass's alerts one by one through the notifier. A missing notifier, a refusal or any
 * exception becomes a single Warn record, and the loop still goes on to the next alert.
 */
#include "agent/show_alerts.h"

#include <exception>
#include <string>

#include "log.h"

namespace tolvrane {

namespace {

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::alerts"); }

void warn_refused(const std::string& reason) {
  try {
    log().warn("notification refusée par le système : {}", reason);
  } catch (...) {
    // A logging failure must not stop the remaining notifications.
  }
}

}  // namespace

void show_alerts(Notifier* notifier, const std::vector<Alert>& alerts) {
  for (const auto& alert : alerts) {
    try {
      if (notifier == nullptr) {
        warn_refused("aucun service de notification");
        continue;
      }
      const auto text = notification_text(alert);
      auto shown = notifier->show(text.title, text.body);
      // A refusal carries the service's own description of why, and that text becomes the reason
      // in the Warn record.
      if (!shown) warn_refused(error_message(shown.error()));
    } catch (const std::exception& e) {
      warn_refused(e.what());
    } catch (...) {
      warn_refused("erreur inattendue");
    }
  }
}

}  // namespace tolvrane
