/*
 * Checks the application error type: the code and user message of each kind, its JSON form and its
 * debug rendering. It also covers the value-or-error result types, the early-return macro, and
 * errors made from system error numbers. The JSON tests rely on ordered JSON, so that code always
 * comes before message, and on a dump that replaces invalid UTF-8 instead of throwing.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace tolvrane {
namespace {

struct Case {
  AppError error;
  const char* code;
  const char* message;
};

// Messages are built by plain concatenation: braces in a protocol text stay as written, an empty
// network detail leaves the prefix ending in a blank, and other carries its text with no prefix at
// all.
TEST(AppError, CodesAndMessagesOfEveryKind) {
  const Case cases[] = {
      {AppError::unauthorized(), "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué."},
      {AppError::read_only(), "read_only",
       "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation."},
      {AppError::not_found(), "not_found", "Introuvable."},
      {AppError::already_exists(), "already_exists", "La cible existe déjà."},
      {AppError::missing_parent(), "missing_parent", "Dossier parent manquant."},
      {AppError::quota_exceeded(), "quota_exceeded", "Espace de stockage insuffisant."},
      {AppError::http(503), "http", "Le serveur a répondu 503."},
      {AppError::network(""), "network", "Réseau indisponible : "},
      {AppError::protocol("bad {} xml"), "protocol", "Réponse WebDAV illisible : bad {} xml"},
      {AppError::not_connected(), "not_connected", "Aucun compte connecté."},
      {AppError::keychain("No matching entry found in secure storage"), "keychain",
       "Trousseau système inaccessible : No matching entry found in secure storage"},
      {AppError::state("database is locked"), "state", "Base d'état locale : database is locked"},
      {AppError::other(""), "other", ""},
      {AppError::other("lecture de /x : é \"q\"\n"), "other", "lecture de /x : é \"q\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(error_message(c.error), c.message);
    // The serialized form has exactly two keys, code first and message second, checked both by
    // position and by value.
    auto json = serialize_error(c.error);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json.begin().key(), "code");
    EXPECT_EQ(std::next(json.begin()).key(), "message");
    EXPECT_EQ(json["code"], c.code);
    EXPECT_EQ(json["message"], c.message);
  }
}

// The numeric values of the kinds are fixed: Unauthorized is 0, Http is 6 and Other is 12, so
// reordering the enumeration breaks this test.
TEST(AppError, KindsKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(ErrorKind::Unauthorized), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Http), 6);
  EXPECT_EQ(static_cast<int>(ErrorKind::Other), 12);
}

TEST(AppError, SerializedTextEscapesOnlyWhatJsonRequires) {
  auto json = serialize_error(AppError::other("a \"b\"\nç"));
  EXPECT_EQ(dump_json(json), "{\"code\":\"other\",\"message\":\"a \\\"b\\\"\\nç\"}");
}

TEST(AppError, DebugRendering) {
  EXPECT_EQ(AppError::not_found().debug(), "NotFound");
  EXPECT_EQ(AppError::http(500).debug(), "Http(500)");
  // Network's text is shown quoted, with its inner quote escaped.
  EXPECT_EQ(AppError::network("x\"y").debug(), "Network(\"x\\\"y\")");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  nlohmann::ordered_json j = {{"name", std::string("a\xFF" "b")}};
  EXPECT_EQ(dump_json(j), "{\"name\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(ResultType, CarriesValueOrError) {
  Result<int> good = 4;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  Result<int> bad = AppError::not_found();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::NotFound);
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = AppError::state("x");
  EXPECT_FALSE(failed.ok());
  auto propagate = [](bool fail) -> Status {
    // TOLVRANE_TRY returns the error from the lambda at once, so the final empty return is reached
    // only when nothing failed.
    TOLVRANE_TRY(fail ? Status(AppError::other("stop")) : Status());
    return {};
  };
  EXPECT_TRUE(propagate(false).ok());
  EXPECT_EQ(propagate(true).error().text(), "stop");
}

// A system error keeps the text every caller wrote before ("{context} : {system's message}"),
// reaches the page as an `other` error like any other, and carries its error code beside it.
TEST(AppError, ASystemErrorKeepsItsTextAndCarriesItsCause) {
  const auto by_errno = AppError::system("lecture de /x", ENAMETOOLONG);
  EXPECT_EQ(by_errno.kind(), ErrorKind::Other);
  // The text is the context, then " : ", then the system's message for the errno.
  EXPECT_EQ(by_errno.message(), "lecture de /x : File name too long");
  EXPECT_EQ(by_errno.system_errno(), ENAMETOOLONG);
  EXPECT_EQ(dump_json(serialize_error(by_errno)),
            "{\"code\":\"other\",\"message\":\"lecture de /x : File name too long\"}");

  const auto by_code = AppError::system("création de /y", std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(by_code.message(), "création de /y : No space left on device");
  EXPECT_EQ(by_code.system_errno(), ENOSPC);

  // Without a context the text is the system's message alone.
  EXPECT_EQ(AppError::system({}, EACCES).message(), "Permission denied");
  // The state database's own folder: the `state` kind, the same cause.
  const auto state = AppError::system("création de /z", ENOENT, ErrorKind::State);
  // With the State kind, the state prefix goes in front of the same context and system text.
  EXPECT_EQ(state.message(), "Base d'état locale : création de /z : No such file or directory");
  EXPECT_EQ(state.system_errno(), ENOENT);

  // Errors of no system call have no cause; the same text is the same error for the user.
  EXPECT_EQ(AppError::other("lecture de /x : File name too long").system_errno(), 0);
  EXPECT_FALSE(AppError::http(500).cause());
  // Equality looks at the visible error, not the cause: an other error with the same text equals
  // the one built from the errno.
  EXPECT_EQ(AppError::other("lecture de /x : File name too long"), by_errno);
}

// The cleared flag comes only from cleared_during_pass(); neither a state error with the same text
// nor a system error of the State kind carries it.
TEST(AppError, AStoreClearedDuringAPassIsKnownByItsCauseNotItsText) {
  const auto cleared = AppError::cleared_during_pass();
  EXPECT_EQ(cleared.kind(), ErrorKind::State);
  EXPECT_EQ(cleared.message(), std::string("Base d'état locale : ") + kClearedDuringPassText);
  EXPECT_TRUE(cleared.cleared_during_pass_cause());
  EXPECT_FALSE(AppError::state(kClearedDuringPassText).cleared_during_pass_cause());
  EXPECT_FALSE(AppError::system("x", ENOENT, ErrorKind::State).cleared_during_pass_cause());
}

}  // namespace
}  // namespace tolvrane
