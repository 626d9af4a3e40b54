#include "alerts/alerts.h"

#include <gtest/gtest.h>

namespace tolvrane::test {
namespace {

TEST(NotificationText, ExactTextsOfEveryAlert) {
  struct Case {
    Alert alert;
    NotificationText expected;
  };
  const Case cases[] = {
      {FailureAlert{"Réseau indisponible : délai dépassé"},
       {"La synchronisation ne passe plus",
        "\u2068Réseau indisponible : délai dépassé\u2069\nVos fichiers restent sur cette machine ; rien n'est perdu."}},
      {ResumedAlert{}, {"La synchronisation a repris", "Le drive est de nouveau à jour."}},
      {ConflictsAlert{{"rapport (conflit poste 2026-12-16 10-04).odt"}},
       {"Conflit — rien n'a été perdu",
        "Ce fichier a changé des deux côtés. Votre version est à côté, sous « \u2068rapport (conflit poste "
        "2026-12-16 10-04).odt\u2069 »."}},
      // A name is isolated whole: its own override reverses nothing of the text around it.
      {ConflictsAlert{{"rapport\u202Efdp.exe"}},
       {"Conflit — rien n'a été perdu",
        "Ce fichier a changé des deux côtés. Votre version est à côté, sous « \u2068rapport\u202Efdp.exe\u2069 »."}},
      {FailureAlert{"écriture de « \u202Eabc.odt » impossible"},
       {"La synchronisation ne passe plus",
        "\u2068écriture de « \u202Eabc.odt » impossible\u2069\nVos fichiers restent sur cette machine ; rien n'est "
        "perdu."}},
      {ConflictsAlert{{"a", "b"}},
       {"2 conflits — rien n'a été perdu",
        "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) »."}},
      {ConflictsAlert{{"a", "b", "c"}},
       {"3 conflits — rien n'a été perdu",
        "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) »."}},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_text(c.alert), c.expected);
  // The dash, the ellipsis and the guillemets' spaces are the exact characters.
  const auto several = notification_text(ConflictsAlert{{"a", "b"}});
  EXPECT_NE(several.title.find("\u2014"), std::string::npos);
  EXPECT_NE(several.body.find("\u00ab (conflit \u2026) \u00bb"), std::string::npos);
}

TEST(FailureRule, SignedDifferenceAndRunBoundaries) {
  AlertState state;
  // A clock that went back during a run never reaches the delay.
  EXPECT_TRUE(record_failed_pass(state, AppError::network("x"), 1000).empty());
  EXPECT_TRUE(record_failed_pass(state, AppError::network("x"), 500).empty());
  EXPECT_EQ(state.failing_since, 1000);
  EXPECT_EQ(record_failed_pass(state, AppError::network("x"), 1300), (std::vector<Alert>{FailureAlert{"Réseau indisponible : x"}}));
  // A success without conflicts after a notified run: the resumption only.
  EXPECT_EQ(record_successful_pass(state, {}), (std::vector<Alert>{ResumedAlert{}}));
  EXPECT_EQ(state.failing_since, std::nullopt);
  EXPECT_FALSE(state.failure_notified);
  EXPECT_TRUE(record_successful_pass(state, {}).empty());
}

}  // namespace
}  // namespace tolvrane::test
