// The failure bookkeeping across consecutive passes, as the user sees it: which notifications
// each pass raises, with the clock of the pass driver set for each step.

#include <gtest/gtest.h>

#include "fakes.h"
#include "log_capture.h"

namespace tolvrane::test {
namespace {

// Expected on the first successful pass after a run whose failure was notified.
const NotificationText kResumed{"La synchronisation a repris", "Le drive est de nouveau à jour."};

// U+2068 and U+2069 isolate the error text's writing direction from the sentence around it.
NotificationText failure(const std::string& text) {
  return {"La synchronisation ne passe plus",
          "\u2068" + text + "\u2069\nVos fichiers restent sur cette machine ; rien n'est perdu."};
}

NotificationText one_conflict(const std::string& name) {
  return {"Conflit — rien n'a été perdu",
          "Ce fichier a changé des deux côtés. Votre version est à côté, sous « \u2068" + name + "\u2069 »."};
}

// `at` is the driver's clock for the pass. `shown` must equal exactly what that pass displayed.
// The last two fields are the alert state expected afterwards, and `notifications` is the setting
// applied before the pass.
struct Step {
  std::int64_t at;
  Result<SyncReport> outcome;
  std::vector<NotificationText> shown;
  std::optional<std::int64_t> failing_since_after;
  bool notified_after;
  bool notifications = true;
};

void run_sequence(const std::vector<Step>& steps) {
  // One app for the whole sequence, so the alert state carries from step to step. The notifier is
  // cleared before each pass, so `shown` covers that pass alone.
  FakeApp f;
  FakeClock clock;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at));
    f.state().settings.lock()->notifications = step.notifications;
    f.notifier->clear();
    const auto outcome = step.outcome;
    clock.set(step.at);
    sync_once(f.app, PassDriver{[outcome](const PassContext&) { return outcome; }, clock.clock()});
    EXPECT_EQ(f.notifier->shown(), step.shown);
    const AlertState after = f.state().alert_state.get();
    EXPECT_EQ(after.failing_since, step.failing_since_after);
    EXPECT_EQ(after.failure_notified, step.notified_after);
  }
}

const AppError kNetwork = AppError::network("délai dépassé");
const std::string kNetworkText = "Réseau indisponible : délai dépassé";
const std::string kReconnect = "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.";

// The threshold is 300 s from the run's first failure: nothing at T+299, one notification at
// T+300, and none for the 503 at T+400 in the same run. At T+800, 300 s after the new run began,
// the notification carries the latest error's text.
TEST(FailureBookkeeping, NotifiesAfterFiveMinutesThenOnResumption) {
  const std::int64_t T = 1'000'000;
  run_sequence({
      {T, kNetwork, {}, T, false},
      {T + 120, kNetwork, {}, T, false},
      {T + 299, kNetwork, {}, T, false},
      {T + 300, kNetwork, {failure(kNetworkText)}, T, true},
      {T + 400, AppError::http(503), {}, T, true},
      {T + 460, report({.conflicts = {"r (conflit poste 2026-12-16 10-04).odt"}}),
       {kResumed, one_conflict("r (conflit poste 2026-12-16 10-04).odt")}, std::nullopt, false},
      // A new run counts from its own first failure.
      {T + 500, kNetwork, {}, T + 500, false},
      {T + 799, kNetwork, {}, T + 500, false},
      {T + 800, AppError::protocol("balise inattendue"), {failure("Réponse WebDAV illisible : balise inattendue")},
       T + 500, true},
  });
}

// A success before 300 s clears `failing_since` without a resumption notice, since no failure was
// shown.
TEST(FailureBookkeeping, RunEndingBeforeItsAlertEndsSilently) {
  run_sequence({
      {2000, kNetwork, {}, 2000, false},
      {2060, report({.received = 1}), {}, std::nullopt, false},
      {2300, kNetwork, {}, 2300, false},
  });
}

TEST(FailureBookkeeping, UnauthorizedIsNotifiedAtOnceWithTheReconnectSentence) {
  FakeApp f;
  sync_once(f.app, PassDriver{[](const PassContext&) -> Result<SyncReport> { return AppError::unauthorized(); },
                              [] { return std::int64_t{50}; }});
  EXPECT_EQ(f.notifier->shown(), std::vector{failure(kReconnect)});
  // The status keeps the error's own text.
  EXPECT_EQ(status_snapshot(f.state()).message, "Identifiants refusés. Le jeton a peut-être été révoqué.");

  // A new FakeApp, so the pass at 50 notifies again.
  run_sequence({
      {50, AppError::unauthorized(), {failure(kReconnect)}, 50, true},
      {60, AppError::unauthorized(), {}, 50, true},
      {70, SyncReport{}, {kResumed}, std::nullopt, false},
      // Unauthorized later in a run that has not been notified yet: at once, too.
      {100, kNetwork, {}, 100, false},
      {110, AppError::unauthorized(), {failure(kReconnect)}, 100, true},
  });
}

// With notifications off, `failure_notified` is still set at 300 and cleared by the success. The
// run from 400 is counted in full once notifications are back on.
TEST(FailureBookkeeping, SwitchedOffNotificationsShowNothingButTheBookkeepingRuns) {
  run_sequence({
      {0, kNetwork, {}, 0, false, false},
      {300, kNetwork, {}, 0, true, false},                                   // silent failure alert
      {360, report({.conflicts = {"a", "b"}}), {}, std::nullopt, false, false},  // silent resumption
      {400, kNetwork, {}, 400, false, true},
      {699, kNetwork, {}, 400, false, true},
      {700, kNetwork, {failure(kNetworkText)}, 400, true, true},
  });
}

// The alert state starts at time 0 and the clock reads 300, so the threshold is met; the setting
// is switched off during the pass.
TEST(FailureBookkeeping, NotificationsSettingIsReadAfterThePass) {
  FakeApp f;
  f.state().alert_state.set({0, false});
  // The user switches notifications off while the pass runs.
  sync_once(f.app, PassDriver{[&](const PassContext&) -> Result<SyncReport> {
                                f.state().settings.lock()->notifications = false;
                                return kNetwork;
                              },
                              [] { return std::int64_t{300}; }});
  EXPECT_TRUE(f.notifier->shown().empty());
  EXPECT_TRUE(f.state().alert_state.get().failure_notified);
}

// The failure was already notified, so the success tries the resumption notice. The notifier
// refuses it; that is logged as a warning, and only the conflict summary appears.
TEST(FailureBookkeeping, SeveralConflictsAndRefusedNotifications) {
  FakeApp f;
  LogCapture logs;
  f.state().alert_state.set({0, true});
  f.notifier->refused_titles = {"La synchronisation a repris"};
  sync_once(f.app, PassDriver{[](const PassContext&) -> Result<SyncReport> {
                                return report({.conflicts = {"a", "b", "c"}});
                              },
                              [] { return std::int64_t{500}; }});
  const NotificationText three{"3 conflits — rien n'a été perdu",
                               "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, "
                               "renommées « (conflit …) »."};
  EXPECT_EQ(f.notifier->shown(), std::vector{three});
  auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::alerts");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "notification refusée par le système : refusé : La synchronisation a repris");
  // The refusal changed nothing else.
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "3 conflits", 500}));
  EXPECT_FALSE(f.state().alert_state.get().failure_notified);
}

}  // namespace
}  // namespace tolvrane::test
