/*
 * Tests the JSON that to_json and dump_json produce for sync events. A status carries its phase,
 * message, last sync time and left-out items. An activity carries its kind, the name derived from
 * its path, the path and a time. A transfer's progress carries its name, direction, bytes done and
 * total. Absent values print as null, and the keys appear in the fixed order the strings spell
 * out. The helpers that build an Activity, activity_name, unix_now and make_activity, are checked
 * against these forms.
 */
#include "sync/events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "error.h"

namespace tolvrane {
namespace {

TEST(SyncEventsJson, StatusForms) {
  struct Case {
    SyncStatus status;
    const char* json;
  };
  // A default SyncStatus prints as phase "disabled" with a null message, a null time and an empty
  // leftOut list. Non-ASCII text is written as it is, and embedded quotes are escaped.
  const Case cases[] = {
      {SyncStatus{}, R"({"phase":"disabled","message":null,"lastSync":null,"leftOut":[]})"},
      {SyncStatus{SyncPhase::Idle, "à jour", 1700000000},
       R"({"phase":"idle","message":"à jour","lastSync":1700000000,"leftOut":[]})"},
      {SyncStatus{SyncPhase::Syncing, std::nullopt, 1700000000},
       R"({"phase":"syncing","message":null,"lastSync":1700000000,"leftOut":[]})"},
      {SyncStatus{SyncPhase::Error, "Réseau indisponible : \"x\"", std::nullopt},
       R"({"phase":"error","message":"Réseau indisponible : \"x\"","lastSync":null,"leftOut":[]})"},
      {SyncStatus{SyncPhase::Idle,
                  "1 élément laissé de côté",
                  1700000000,
                  {{"/Equipe/a/refusé.txt", "refusé.txt", "Le serveur a répondu 500."}}},
       R"({"phase":"idle","message":"1 élément laissé de côté","lastSync":1700000000,)"
       R"("leftOut":[{"path":"/Equipe/a/refusé.txt","name":"refusé.txt","reason":"Le serveur a répondu 500."}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(to_json(c.status)), c.json);
  }
}

TEST(SyncEventsJson, ActivityFormsAndNames) {
  struct Case {
    ActivityKind kind;
    const char* path;
    const char* json;
  };
  // activity_name keeps what follows the last slash. It is empty for a path that ends in a slash,
  // and it is the whole string when the path has no slash.
  const Case cases[] = {
      {ActivityKind::Downloaded, "/Equipe/a/b.txt", R"({"kind":"downloaded","name":"b.txt","path":"/Equipe/a/b.txt","at":42})"},
      {ActivityKind::Uploaded, "/Equipe/b.txt", R"({"kind":"uploaded","name":"b.txt","path":"/Equipe/b.txt","at":42})"},
      {ActivityKind::Moved, "/Equipe/c", R"({"kind":"moved","name":"c","path":"/Equipe/c","at":42})"},
      {ActivityKind::Folder, "/Equipe/d/", R"({"kind":"folder","name":"","path":"/Equipe/d/","at":42})"},
      {ActivityKind::Removed, "sans-barre", R"({"kind":"removed","name":"sans-barre","path":"sans-barre","at":42})"},
      {ActivityKind::Pushed, "/Equipe/é", R"({"kind":"pushed","name":"é","path":"/Equipe/é","at":42})"},
      {ActivityKind::Conflict, "/Equipe/x (conflit).txt",
       R"({"kind":"conflict","name":"x (conflit).txt","path":"/Equipe/x (conflit).txt","at":42})"},
  };
  for (const auto& c : cases) {
    // The time is fixed at 42 so the expected JSON can be constant.
    Activity activity{c.kind, activity_name(c.path), c.path, 42};
    EXPECT_EQ(dump_json(to_json(activity)), c.json);
  }
}

TEST(SyncEventsJson, InvalidUtf8InANameIsReplacedNotThrown) {
  // The 0xff byte is not valid UTF-8. to_json replaces it with the three-byte sequence shown, in
  // both the name and the path, instead of throwing.
  Activity activity{ActivityKind::Downloaded, "b\xff.txt", "/Z/b\xff.txt", 1};
  EXPECT_EQ(dump_json(to_json(activity)), "{\"kind\":\"downloaded\",\"name\":\"b\xEF\xBF\xBD.txt\",\"path\":\"/Z/b\xEF\xBF\xBD.txt\",\"at\":1}");
}

TEST(SyncEventsJson, ProgressForms) {
  EXPECT_EQ(dump_json(to_json(TransferProgress{"a.bin", Direction::Down, 4096, std::nullopt})),
            R"({"name":"a.bin","direction":"down","done":4096,"total":null})");
  // total is an unsigned 64-bit value: its maximum prints in full and never as a negative number.
  // A done of 0 is printed, not dropped.
  EXPECT_EQ(dump_json(to_json(TransferProgress{"a.bin", Direction::Up, 0, 18446744073709551615ull})),
            R"({"name":"a.bin","direction":"up","done":0,"total":18446744073709551615})");
}

TEST(SyncEventsClock, UnixNowAndMakeActivity) {
  auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // unix_now is read after expected, so it can only be equal to it or slightly later. The
  // two-second margin covers a slow machine.
  auto now = unix_now();
  EXPECT_GE(now, expected);
  EXPECT_LE(now, expected + 2);
  // make_activity takes the name from activity_name and stamps the time with the current clock.
  Activity activity = make_activity(ActivityKind::Uploaded, "/Equipe/a/b.txt");
  EXPECT_EQ(activity.name, "b.txt");
  EXPECT_EQ(activity.path, "/Equipe/a/b.txt");
  EXPECT_GE(activity.at, now);
  EXPECT_LE(activity.at, now + 2);
}

}  // namespace
}  // namespace tolvrane
