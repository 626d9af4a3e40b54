/*
 * Tests sync_once, pass_summary and trigger_sync on a FakeApp. A PassDriver replaces the pass and
 * the clock, the recording sink captures each event sent to the page, and status_snapshot and
 * alert_state show what a call left behind. A pass publishes syncing and then a final idle or
 * error status. Checks on the settings come first and can end the call with disabled or error
 * without invoking the driver. The sync_running flag lets one pass run at a time, and it is
 * cleared before the final status is published, so a listener on that event can start the next
 * pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "config/settings.h"
#include "env.h"
#include "fakes.h"
#include "file_helpers.h"
#include "log_capture.h"
#include "agent/app_events.h"

namespace tolvrane::test {
namespace {

using namespace std::chrono_literals;

// Returns the same outcome on every call and uses a fixed clock. When runs is given it counts how
// many times the pass actually started, which lets tests prove that a pass was skipped.
PassDriver fixed_driver(Result<SyncReport> outcome, std::int64_t now, std::atomic<int>* runs = nullptr) {
  return PassDriver{[outcome, runs](const PassContext&) -> Result<SyncReport> {
                      if (runs) ++*runs;
                      return outcome;
                    },
                    FakeClock(now).clock()};
}

// The parts come in a fixed order: received, sent, renamed, deletions, conflicts, left out. They
// are joined by a middle dot, and zero parts are omitted. Local and remote deletions are added
// into one count, so 4 + 5 gives "9 suppressions", and a report with nothing in it reads "à jour".
TEST(PassSummary, CountersInTableOrderWithSingularAndPlural) {
  struct Case {
    Counts counts;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "à jour"},
      {{.received = 1, .sent = 2}, "1 fichier reçu · 2 fichiers envoyés"},
      {{.deleted_local = 1, .deleted_remote = 1}, "2 suppressions"},
      {{.deleted_remote = 1}, "1 suppression"},
      {{.received = 1, .sent = 1, .renamed = 1, .deleted_local = 1, .conflicts = {"a (conflit poste).txt"}},
       "1 fichier reçu · 1 fichier envoyé · 1 fichier renommé · 1 suppression · 1 conflit"},
      {{.received = 12, .sent = 3, .renamed = 2, .deleted_local = 4, .deleted_remote = 5, .conflicts = {"x", "y", "z"}},
       "12 fichiers reçus · 3 fichiers envoyés · 2 fichiers renommés · 9 suppressions · 3 conflits"},
      {{.renamed = 1}, "1 fichier renommé"},
      {{.conflicts = {"x", "y"}}, "2 conflits"},
      // Items left out come last, and a pass that only left items out is not "à jour".
      {{.left_out = {{"/Z/a", "a", "r"}}}, "1 élément laissé de côté"},
      {{.sent = 1, .left_out = {{"/Z/a", "a", "r"}, {"/Z/b", "b", "r"}}}, "1 fichier envoyé · 2 éléments laissés de côté"},
      {{.received = 2, .conflicts = {"x"}, .left_out = {{"/Z/a", "a", "r"}}},
       "2 fichiers reçus · 1 conflit · 1 élément laissé de côté"},
  };
  for (const auto& c : cases) EXPECT_EQ(pass_summary(report(c.counts)), c.expected);
}

// What a pass left out is in its final status; the next pass carries it while it runs and when
// it fails, and the first one that succeeds replaces it (empty once nothing is left out).
TEST(SyncOnce, TheItemsLeftOutStayListedUntilAPassSucceedsWithoutThem) {
  FakeApp f;
  const std::vector<LeftOutItem> left = {{"/Equipe/a.txt", "a.txt", "Le serveur a répondu 500."}};
  // The first pass succeeds at 1700 and leaves one item out. The second fails at 1800, so lastSync
  // stays at 1700 and the list is kept. The third succeeds at 1900 with nothing left out, which
  // empties the list.
  sync_once(f.app, fixed_driver(report({.sent = 1, .left_out = left}), 1700));
  sync_once(f.app, fixed_driver(AppError::network("délai dépassé"), 1800));
  sync_once(f.app, fixed_driver(report({}), 1900));

  // Each pass publishes two statuses. A syncing status carries the previous pass's lastSync and
  // left-out list, and an error status keeps them as well.
  EXPECT_EQ(f.sink->statuses(),
            (std::vector{status_json("syncing", std::nullopt, std::nullopt),
                         status_json("idle", "1 fichier envoyé · 1 élément laissé de côté", 1700, left),
                         status_json("syncing", std::nullopt, 1700, left),
                         status_json("error", "Réseau indisponible : délai dépassé", 1700, left),
                         status_json("syncing", std::nullopt, 1700, left), status_json("idle", "à jour", 1900)}));
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "à jour", 1900}));
}

TEST(SyncOnce, SuccessfulPassPublishesSyncingThenIdleWithSummary) {
  FakeApp f;
  // Seeds lastSync 500 so the test can see that the syncing status carries the previous value.
  f.state().status.set({SyncPhase::Idle, "à jour", 500});
  bool flag_cleared_at_final_status = false;
  // The callback runs inside emit, so it reads the flag at the moment the idle status is
  // published.
  f.sink->on_emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
    if (event == "sync:status" && payload["phase"] == "idle") {
      flag_cleared_at_final_status = !f.state().sync_running.load();
    }
  };

  sync_once(f.app, fixed_driver(report({.received = 1, .sent = 2}), 1700));

  EXPECT_EQ(f.sink->statuses(), (std::vector{status_json("syncing", std::nullopt, 500),
                                             status_json("idle", "1 fichier reçu · 2 fichiers envoyés", 1700)}));
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "1 fichier reçu · 2 fichiers envoyés", 1700}));
  EXPECT_TRUE(flag_cleared_at_final_status) << "the final status must come after the flag is cleared";
  // A plain successful pass shows no notification.
  EXPECT_TRUE(f.notifier->shown().empty());
}

TEST(SyncOnce, FailedPassKeepsLastSyncAndLogsWarning) {
  FakeApp f;
  LogCapture logs;
  f.state().status.set({SyncPhase::Idle, "à jour", 500});

  sync_once(f.app, fixed_driver(AppError::network("délai dépassé"), 1700));

  // The error keeps lastSync 500 rather than the failed pass's 1700. The error's display text is
  // the status message and also ends the single warning logged under the sync target.
  EXPECT_EQ(f.sink->statuses().back(), status_json("error", "Réseau indisponible : délai dépassé", 500));
  EXPECT_FALSE(f.state().sync_running.load());
  auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "passe de synchronisation en échec : Réseau indisponible : délai dépassé");
}

TEST(SyncOnce, ALocalFolderThatNamesAnotherPlaceFailsThePassWithoutRunningIt) {
  // A hand-edited settings.json may name "Documents", walked from wherever the program was
  // started, or hold a NUL ("\u0000"), which the system calls would cut the path at: either way
  // the rows would later describe another folder and read as files deleted locally.
  struct Case {
    std::string root;
    std::string message;
  };
  // Covers a relative path and a path with an embedded NUL. In the message the NUL is shown as the
  // Unicode replacement character.
  const Case cases[] = {
      {"local", "Le dossier local doit être un chemin absolu : local"},
      {std::string("/tmp/a\0b", 8), "Le dossier local contient un caractère nul : /tmp/a\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeApp f;
    f.state().settings.lock()->sync_root = std::filesystem::path(c.root);
    std::atomic<int> runs{0};
    // The folder check comes before the pass, so the driver is never called.
    sync_once(f.app, fixed_driver(SyncReport{}, 1700, &runs));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(status_snapshot(f.state()).message, c.message);
    EXPECT_EQ(status_snapshot(f.state()).phase, SyncPhase::Error);
    // A refused folder counts as a failure: failing_since takes the clock value of the refused
    // call.
    EXPECT_EQ(f.state().alert_state.get().failing_since, 1700);
    EXPECT_FALSE(f.state().sync_running.load());
  }
}

TEST(SyncOnce, ASettingsFileNamingTheAgentsOwnFoldersPausesEveryPass) {
  // Written by hand, or before the folder was refused: with the home folder as sync folder one
  // pass would send settings.json, state.db, its journals and the logs to the drive, and every
  // later pass would send them again. The passes stop with the reason, as for a lost marker.
  FakeApp f;
  // HOME points at a fake home and the XDG variables are unset. The agent's own folders are
  // therefore looked up under this home, where the config folder is created.
  const std::filesystem::path home = f.dir.path() / "maison";
  const std::filesystem::path config = home / ".config" / "com.tolvrane.drive";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(home / "Documents");
  // A symlink to the home folder checks that a root reached through a link is refused like the
  // home itself.
  std::filesystem::create_directory_symlink(home, f.dir.path() / "lien");
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
  ScopedEnv cache_env("XDG_CACHE_HOME", nullptr);
  ScopedEnv state_env("XDG_STATE_HOME", nullptr);
  ScopedEnv data_env("XDG_DATA_HOME", nullptr);
  struct Case {
    std::filesystem::path root;
    std::string message;
  };
  const std::string choose = " ; choisissez un dossier réservé à la synchronisation.";
  // The cases are the home folder that contains the config folder, the same home through the link,
  // the config folder itself, and the filesystem root.
  const Case cases[] = {
      {home, "Dossier local refusé : « " + home.string() + " » contient les fichiers de Tolvrane Drive lui-même (" +
                 config.string() + ")" + choose},
      {f.dir.path() / "lien", "Dossier local refusé : « " + (f.dir.path() / "lien").string() +
                                  " » contient les fichiers de Tolvrane Drive lui-même (" + config.string() + ")" +
                                  choose},
      {config, "Dossier local refusé : « " + config.string() + " » est un dossier de Tolvrane Drive lui-même (" +
                   config.string() + ")" + choose},
      {"/", "Dossier local refusé : « / » est la racine du système" + choose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string());
    // The root is written to settings.json and read back with load_settings, so the refusal is
    // checked on settings as loaded from disk and not only as set in memory.
    test::write_file(config / "settings.json",
                     nlohmann::ordered_json{{"webdavUrl", "http://127.0.0.1:9/dav"},
                                            {"appUrl", "http://127.0.0.1:9"},
                                            {"username", "marie@exemple.fr"},
                                            {"org", nullptr},
                                            {"syncRoot", c.root.string()},
                                            {"syncZone", "/Equipe"},
                                            {"deviceName", "poste-test"},
                                            {"forcedWritable", nlohmann::ordered_json::array()},
                                            {"forcedReadonly", nlohmann::ordered_json::array()},
                                            {"notifications", true}}
                         .dump());
    const Settings loaded = load_settings();
    ASSERT_EQ(loaded.sync_root, c.root);
    *f.state().settings.lock() = loaded;
    std::atomic<int> runs{0};
    // Two passes per case show that the refusal holds on every pass and not just the first.
    for (int pass = 0; pass < 2; ++pass) {
      sync_once(f.app, fixed_driver(SyncReport{}, 1700, &runs));
      EXPECT_EQ(runs.load(), 0) << "a pass ran on the agent's own folder";
      EXPECT_EQ(status_snapshot(f.state()).phase, SyncPhase::Error);
      EXPECT_EQ(status_snapshot(f.state()).message, c.message);
      EXPECT_FALSE(f.state().sync_running.load());
    }
  }
  // A folder of its own beside them syncs as before.
  f.state().settings.lock()->sync_root = home / "Documents";
  std::atomic<int> runs{0};
  sync_once(f.app, fixed_driver(SyncReport{}, 1800, &runs));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(status_snapshot(f.state()).phase, SyncPhase::Idle);
}

TEST(SyncOnce, ExceptionFromThePassBecomesAnOtherErrorAndReleasesTheFlag) {
  FakeApp f;
  PassDriver throwing{[](const PassContext&) -> Result<SyncReport> { throw std::runtime_error("boom"); },
                      [] { return std::int64_t{42}; }};
  sync_once(f.app, throwing);
  // lastSync is null because no earlier status was seeded. failing_since is 42, the clock value of
  // the throwing pass.
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Error, "erreur inattendue : boom", std::nullopt}));
  EXPECT_EQ(f.state().alert_state.get().failing_since, 42);

  // A thrown value that is not a std::exception leaves only the bare message, with no suffix.
  PassDriver throwing_int{[](const PassContext&) -> Result<SyncReport> { throw 7; }, [] { return std::int64_t{43}; }};
  sync_once(f.app, throwing_int);
  EXPECT_EQ(status_snapshot(f.state()).message, "erreur inattendue");

  std::atomic<int> runs{0};
  sync_once(f.app, fixed_driver(SyncReport{}, 50, &runs));
  EXPECT_EQ(runs.load(), 1) << "a pass that threw must not block the next one";
  EXPECT_EQ(status_snapshot(f.state()).phase, SyncPhase::Idle);
}

TEST(SyncOnce, PassGetsTheConfiguredContextAndItsEventsReachThePage) {
  FakeApp f;
  const Activity activity{ActivityKind::Uploaded, "b.txt", "/Equipe/a/b.txt", 99};
  const TransferProgress progress{"b.txt", Direction::Up, 10, 20};
  // Checks that the context comes from the settings and the session, and that the flag is set
  // while the pass runs.
  PassDriver driver{[&](const PassContext& ctx) -> Result<SyncReport> {
                      EXPECT_EQ(ctx.sync_root, f.dir.path() / "local");
                      EXPECT_EQ(ctx.sync_zone, "/Equipe");
                      EXPECT_EQ(ctx.device_name, "poste-test");
                      EXPECT_EQ(ctx.client.username(), "marie@exemple.fr");
                      EXPECT_EQ(ctx.client.token(), "jeton-secret");
                      EXPECT_TRUE(f.state().sync_running.load());
                      ctx.events->emit_activity(activity);
                      ctx.events->emit_progress(progress);
                      return SyncReport{};
                    },
                    [] { return std::int64_t{1}; }};
  sync_once(f.app, driver);

  auto events = f.sink->events();
  // Exactly four events: the pass's activity and progress are forwarded, in the order they were
  // emitted, between the syncing status and the final status.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "sync:status");
  EXPECT_EQ(events[1].name, "sync:activity");
  EXPECT_EQ(events[1].payload, to_json(activity));
  EXPECT_EQ(events[2].name, "sync:progress");
  EXPECT_EQ(events[2].payload, to_json(progress));
  EXPECT_EQ(events[3].name, "sync:status");
}

TEST(SyncOnce, EventsWithoutChannelOrWithFailingChannelAreDropped) {
  FakeApp f;
  // With no channel the events are dropped, but the final status is still stored in the state.
  f.app.events.reset();
  sync_once(f.app, fixed_driver(report({.sent = 1}), 10));
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "1 fichier envoyé", 10}));

  auto throwing = std::make_shared<RecordingEventSink>();
  // The channel throws on every emit. This covers both statuses and the pass's own activity event,
  // and none of it stops the pass's result from being stored.
  throwing->on_emit = [](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("no window"); };
  f.app.events = throwing;
  PassDriver driver{[](const PassContext& ctx) -> Result<SyncReport> {
                      ctx.events->emit_activity({ActivityKind::Downloaded, "x", "/Equipe/x", 1});
                      return report({.received = 1});
                    },
                    [] { return std::int64_t{11}; }};
  sync_once(f.app, driver);
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "1 fichier reçu", 11}));
}

TEST(SyncOnce, UnconfiguredEngineReportsDisabledAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> unconfigure;
  };
  // Each case removes one requirement: the session, the local folder or the zone.
  const Case cases[] = {
      {"signed out", [](AppState& s) { s.client.set(std::nullopt); }},
      {"no local folder", [](AppState& s) { s.settings.lock()->sync_root.reset(); }},
      {"no zone", [](AppState& s) { s.settings.lock()->sync_zone.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp f;
    c.unconfigure(f.state());
    // Seeds an error status and an already-notified failure. Disabled must leave them alone: the
    // published status keeps lastSync 1234, and the alert state is unchanged.
    f.state().status.set({SyncPhase::Error, "Introuvable.", 1234});
    f.state().alert_state.set({100, true});
    std::atomic<int> runs{0};

    // This driver would fail at 9999, but it is never called.
    sync_once(f.app, fixed_driver(AppError::network("x"), 9999, &runs));

    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(f.sink->statuses(), (std::vector{status_json("disabled", std::nullopt, 1234)}));
    EXPECT_EQ(f.state().alert_state.get().failing_since, 100);
    EXPECT_TRUE(f.state().alert_state.get().failure_notified);
    EXPECT_FALSE(f.state().sync_running.load());
    EXPECT_TRUE(f.notifier->shown().empty());
  }
}

TEST(SyncOnce, SecondCallDuringAPassReturnsAtOnceWithoutTouchingTheStatus) {
  FakeApp f;
  Gate gate;
  std::atomic<int> runs{0};
  PassDriver blocking{[&](const PassContext&) -> Result<SyncReport> {
                        ++runs;
                        gate.arrive();
                        return report({.received = 1});
                      },
                      [] { return std::int64_t{77}; }};
  // The first pass blocks inside the gate with sync_running set, after publishing only its syncing
  // status.
  std::thread first([&] { sync_once(f.app, blocking); });
  gate.wait_arrived();
  ASSERT_EQ(f.sink->statuses().size(), 1u);

  // Runs on another thread with a timeout, so a call that wrongly waits fails the test instead of
  // hanging it.
  auto second = std::async(std::launch::async, [&] { sync_once(f.app, blocking); });
  const bool returned = second.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the second call waited for the running pass";
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(f.sink->statuses().size(), 1u) << "a skipped call must not publish a status";
  EXPECT_EQ(status_snapshot(f.state()).phase, SyncPhase::Syncing);
  // A skipped call is not recorded as a failure.
  EXPECT_EQ(f.state().alert_state.get().failing_since, std::nullopt);

  gate.open();
  first.join();
  // If the second call did wait, it can finish only now that the gate is open.
  if (!returned) second.wait();
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "1 fichier reçu", 77}));
  EXPECT_EQ(runs.load(), 1);
}

TEST(SyncOnce, UnconfiguredCallDuringAPassStillReportsDisabled) {
  FakeApp f;
  Gate gate;
  PassDriver blocking{[&](const PassContext&) -> Result<SyncReport> {
                        gate.arrive();
                        return SyncReport{};
                      },
                      [] { return std::int64_t{5}; }};
  std::thread first([&] { sync_once(f.app, blocking); });
  gate.wait_arrived();
  // Removing the zone while the first pass holds the flag shows that the configuration check still
  // publishes disabled despite the running pass.
  f.state().settings.lock()->sync_zone.reset();
  sync_once(f.app, blocking);
  EXPECT_EQ(f.sink->statuses().back(), status_json("disabled", std::nullopt, std::nullopt));
  gate.open();
  first.join();
}

TEST(SyncOnce, NewPassCanStartFromTheFinalStatusEvent) {
  FakeApp f;
  std::atomic<int> runs{0};
  PassDriver driver = fixed_driver(SyncReport{}, 3, &runs);
  bool restarted = false;
  // Starts a nested pass from inside the idle emit. This works only because the flag is cleared
  // before that status is published. restarted stops the nested pass's own idle status from
  // starting a third.
  f.sink->on_emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
    if (event == "sync:status" && payload["phase"] == "idle" && !restarted) {
      restarted = true;
      sync_once(f.app, driver);  // what a page's "sync now" on this event does
    }
  };
  sync_once(f.app, driver);
  EXPECT_EQ(runs.load(), 2);
}

TEST(TriggerSync, ReturnsAtOnceAndTheBackgroundPassPublishesItsStatus) {
  FakeApp f;
  Gate gate;
  // token is captured by the pass lambda, so its use count rises while background tasks hold the
  // driver. Waiting for the count to drop shows when those tasks have ended.
  auto token = std::make_shared<int>(0);
  std::atomic<int> runs{0};
  PassDriver blocking{[&, token](const PassContext&) -> Result<SyncReport> {
                        ++runs;
                        gate.arrive();
                        return report({.sent = 2});
                      },
                      [] { return std::int64_t{88}; }};
  const long held_by_test = token.use_count();

  // Returns without waiting for the pass; the gate shows when the background pass has started.
  trigger_sync(f.app, blocking);
  gate.wait_arrived();
  // A second trigger while the first pass runs: its task finds the pass running and ends.
  trigger_sync(f.app, blocking);
  while (token.use_count() > held_by_test + 1) std::this_thread::sleep_for(1ms);
  // The second trigger's task has ended without running a pass or publishing a status.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(f.sink->statuses().size(), 1u);

  // Releasing the gate lets the first pass publish its final idle status with the clock value 88.
  gate.open();
  while (token.use_count() > held_by_test) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(status_snapshot(f.state()), (SyncStatus{SyncPhase::Idle, "2 fichiers envoyés", 88}));
}

}  // namespace
}  // namespace tolvrane::test
