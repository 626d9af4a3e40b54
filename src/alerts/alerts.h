#pragma once
// What a pass reports through desktop notifications: the failure bookkeeping that decides
// when a run of failed passes deserves a notification, and the texts. They are shown by
// agent/show_alerts.h, through the notifier port.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.h"

namespace tolvrane {

// The failure bookkeeping of a run of passes.
struct AlertState {
  std::optional<std::int64_t> failing_since;
  bool failure_notified = false;
};

// A successful pass made conflict copies (their names).
struct ConflictsAlert {
  std::vector<std::string> names;
  bool operator==(const ConflictsAlert&) const = default;
};
// A failed pass met the failure rule; `text` is what the notification says of the cause.
struct FailureAlert {
  std::string text;
  bool operator==(const FailureAlert&) const = default;
};
// A pass succeeded after the failure notification of its run was raised.
struct ResumedAlert {
  bool operator==(const ResumedAlert&) const = default;
};

using Alert = std::variant<ConflictsAlert, FailureAlert, ResumedAlert>;

// A run of failures is notified once this long after its first failed pass ended.
inline constexpr std::int64_t kFailureAlertDelaySeconds = 300;

// Bookkeeping of a failed pass that ended at `now`: the failure alert when the run deserves it.
std::vector<Alert> record_failed_pass(AlertState& state, const AppError& error, std::int64_t now);
// Bookkeeping of a successful pass: the resumption (when the run's failure was notified),
// then the conflicts, in that order.
std::vector<Alert> record_successful_pass(AlertState& state, const std::vector<std::string>& conflicts);

struct NotificationText {
  std::string title;
  std::string body;
  bool operator==(const NotificationText&) const = default;
};

// The texts of an alert; each file name and error text in a body is isolated for the
// bidirectional algorithm (U+2068 ... U+2069). Plain text: markup is the notifier's affair.
NotificationText notification_text(const Alert& alert);

}  // namespace tolvrane
