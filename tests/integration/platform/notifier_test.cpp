// The libnotify notifier against a real notification service on a private bus.

#include <gtest/gtest.h>

#include <thread>

#include "agent/show_alerts.h"
#include "log_capture.h"
#include "notification_bus.h"
#include "platform/notifier_libnotify.h"

namespace tolvrane::test {
namespace {

TEST_F(NotificationServiceTest, SendsTitleAndBodyAndNothingElse) {
  auto notifier = platform::make_libnotify_notifier();
  // Two conflicting names give the plural title "2 conflits", checked at index 0 below.
  const auto text = notification_text(ConflictsAlert{{"a", "b"}});
  auto shown = notifier->show(text.title, text.body);
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  // From a worker thread too, as the passes do.
  std::thread([&] {
    // Runs on a thread of its own and is joined before records() is read, so this notification is
    // the second record.
    auto again = notifier->show("La synchronisation ne passe plus", "ligne 1\nligne 2");
    EXPECT_TRUE(again.ok()) << again.error().message();
  }).join();

  // records() lists what the private service received, one JSON object per notification, in the
  // order they arrived.
  auto sent = records();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["app"], "Tolvrane Drive");
  EXPECT_EQ(sent[0]["summary"], "2 conflits — rien n'a été perdu");
  EXPECT_EQ(sent[0]["body"],
            "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) ».");
  EXPECT_EQ(sent[0]["icon"], "");
  // A replaces id of 0 asks for a new notification rather than replacing an earlier one. A timeout
  // of -1 leaves the display time to the service.
  EXPECT_EQ(sent[0]["replaces"], 0);
  EXPECT_EQ(sent[0]["actions"], nlohmann::json::array());
  EXPECT_EQ(sent[0]["timeout"], -1);
  // Any hint other than sender-pid would mean the notifier added one of its own.
  for (const auto& hint : sent[0]["hints"]) EXPECT_EQ(hint, "sender-pid") << "only the library's own hint";
  // The newline reaches the service untouched in the body.
  EXPECT_EQ(sent[1]["body"], "ligne 1\nligne 2");
}

TEST_F(NotificationServiceTest, RefusalBecomesAWarningAndTheNextAlertIsShown) {
  LogCapture logs;
  auto notifier = platform::make_libnotify_notifier();
  // refuse() makes the service reject any notification with this summary. The error text it sends
  // back is the one searched for below.
  refuse("La synchronisation a repris");

  auto refused = notifier->show("La synchronisation a repris", "Le drive est de nouveau à jour.");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_NE(refused.error().text().find("notification refusée pour le test"), std::string::npos)
      << refused.error().text();

  // The resumed alert carries the refused title, so only the conflict alert reaches the records.
  // The refusal is logged as a warning instead of stopping the rest of the list.
  show_alerts(notifier.get(), {ResumedAlert{}, ConflictsAlert{{"plan (conflit poste 2026-12-16 10-04).pdf"}}});
  auto sent = records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["summary"], "Conflit — rien n'a été perdu");
  // The copy's name sits between U+2068 and U+2069 (first strong isolate, pop directional
  // isolate), so the name's own text direction cannot reorder the sentence around it.
  EXPECT_EQ(sent[0]["body"],
            "Ce fichier a changé des deux côtés. Votre version est à côté, sous « \u2068plan (conflit poste 2026-12-16 "
            "10-04).pdf\u2069 ».");
  auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::alerts");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 matches only at the start. The warning begins with this fixed prefix and
  // then carries the service's own text.
  EXPECT_EQ(warnings[0].message.rfind("notification refusée par le système : ", 0), 0u);
  EXPECT_NE(warnings[0].message.find("notification refusée pour le test"), std::string::npos);
}

TEST_F(NotificationServiceTest, NamesAreShownAsNamesWhateverTheServiceReads) {
  auto notifier = platform::make_libnotify_notifier();
  // The name mixes an already escaped entity, tags and a U+202E right-to-left override, so both
  // escaping and isolation show in the result.
  const std::string name = "a &amp; <b>b</b> (conflit poste 2026-12-16 10-04)\u202Efdp.exe";
  const std::vector<Alert> alerts = {ConflictsAlert{{name}},
                                     FailureAlert{"Réseau indisponible : <i>x</i> & y"}};
  const std::string conflict_body =
      "Ce fichier a changé des deux côtés. Votre version est à côté, sous « \u2068" + name + "\u2069 ».";
  const std::string failure_body =
      "\u2068Réseau indisponible : <i>x</i> & y\u2069\nVos fichiers restent sur cette machine ; rien n'est perdu.";

  // A service that reads body markup gets it escaped: it shows the names as they are.
  advertise({"body", "body-markup", "actions"});
  show_alerts(notifier.get(), alerts);
  // One that does not read it gets the text as it stands.
  advertise({"body"});
  show_alerts(notifier.get(), alerts);

  auto sent = records();
  ASSERT_EQ(sent.size(), 4u);
  // With body-markup, & becomes &amp; (so the existing &amp; turns into &amp;amp;) and < > become
  // &lt; &gt;. The service then renders these back to the literal name, and U+202E stays inside
  // the isolates.
  EXPECT_EQ(sent[0]["body"],
            "Ce fichier a changé des deux côtés. Votre version est à côté, sous « \u2068a &amp;amp; &lt;b&gt;b&lt;/b&gt; "
            "(conflit poste 2026-12-16 10-04)\u202Efdp.exe\u2069 ».");
  EXPECT_EQ(sent[1]["body"],
            "\u2068Réseau indisponible : &lt;i&gt;x&lt;/i&gt; &amp; y\u2069\nVos fichiers restent sur cette machine ; "
            "rien n'est perdu.");
  // Without markup support, the same alerts are sent byte for byte as they were built.
  EXPECT_EQ(sent[2]["body"], conflict_body);
  EXPECT_EQ(sent[3]["body"], failure_body);
}

TEST_F(NotificationServiceTest, NoServiceIsARefusalAndARestartedServiceIsUsedAgain) {
  auto notifier = platform::make_libnotify_notifier();
  // This first show runs while the service is up, so the later calls face a service that went away
  // after it had been reached.
  ASSERT_TRUE(notifier->show("avant", "le service tourne").ok());
  stop_server();

  auto refused = notifier->show("pendant", "aucun service");
  ASSERT_FALSE(refused.ok());
  // Only the error's kind is checked, and that it carries some text; its wording is not.
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(refused.error().text().empty());

  start_server();
  auto shown = notifier->show("après", "le service est revenu");
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  auto sent = records();
  // Two records, not three: the notification sent while the service was stopped never arrived.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["summary"], "après");
}

TEST_F(NotificationServiceTest, TextsThatAreNotUtf8AreSentWithReplacementCharacters) {
  // An error's text can carry bytes of a name that is not UTF-8; the bus only carries UTF-8.
  auto notifier = platform::make_libnotify_notifier();
  // \xff can never appear in UTF-8, and \xc3 opens a two-byte sequence that "(" does not continue.
  // Each bad byte becomes one U+FFFD, and the rest of the text is kept.
  auto shown = notifier->show("titre \xff", "corps \xc3(");
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  auto sent = records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["summary"], "titre \uFFFD");
  EXPECT_EQ(sent[0]["body"], "corps \uFFFD(");
}

}  // namespace
}  // namespace tolvrane::test
