// The showing of a pass's alerts: a refusing, throwing or missing service never stops the rest.
#include "agent/show_alerts.h"

#include <gtest/gtest.h>

#include "doubles.h"
#include "log_capture.h"

namespace tolvrane::test {
namespace {

TEST(ShowAlerts, RefusalIsAWarningAndTheNextAlertIsStillShown) {
  LogCapture logs;
  RecordingNotifier notifier;
  // Only the first alert is refused. The warning carries the refusal's reason, and the second
  // alert still reaches the service.
  notifier.refusals["La synchronisation a repris"] = "serveur de notifications occupé";
  show_alerts(&notifier, {ResumedAlert{}, ConflictsAlert{{"a"}}});
  EXPECT_EQ(notifier.calls(), (std::vector<std::string>{"La synchronisation a repris", "Conflit — rien n'a été perdu"}));
  auto warnings = logs.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "tolvrane_drive_lib::alerts");
  EXPECT_EQ(warnings[0].message, "notification refusée par le système : serveur de notifications occupé");
}

// An exception thrown by the notifier is logged in the same way as a refusal, with the exception's
// message as the reason, and both alerts are still attempted.
TEST(ShowAlerts, ThrowingOrMissingServiceNeverEscapes) {
  LogCapture logs;
  RecordingNotifier notifier;
  notifier.throwing["La synchronisation a repris"] = "panne du service";
  show_alerts(&notifier, {ResumedAlert{}, ConflictsAlert{{"a"}}});
  EXPECT_EQ(notifier.calls().size(), 2u);
  // With no notifier the single alert produces one warning instead of a crash.
  show_alerts(nullptr, {ResumedAlert{}});
  auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::alerts");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "notification refusée par le système : panne du service");
  EXPECT_EQ(warnings[1].message, "notification refusée par le système : aucun service de notification");
}

}  // namespace
}  // namespace tolvrane::test
