// No header line is built from raw bytes: a value holding CR, LF or NUL, whatever put it there,
// is refused by the client before anything goes out, with an error that says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "file_helpers.h"
#include "paths.h"
#include "scripted_server.h"
#include "webdav/client.h"

namespace tolvrane {
namespace {

using test::ScriptedResponse;
using test::ScriptedServer;
using test::TempDir;

// Builds a condition with only If-Match set, passing the tag through unchanged so that a CR, LF or
// NUL in it reaches the client as written.
PutCondition if_match(std::string tag) {
  PutCondition c;
  c.if_match = std::move(tag);
  return c;
}

// Same for the weak tag, which the DELETE sends inside an If header, shaped as checked at the end
// of the test.
PutCondition if_weak_tag(std::string tag) {
  PutCondition c;
  c.if_weak_tag = std::move(tag);
  return c;
}

TEST(HeaderLines, AValueWithCrLfOrNulIsRefusedAndNothingIsSent) {
  test::ensure_loopback_without_proxy();
  // The server accepts anything, so each refusal below must come from the client; its recorded
  // requests show whether anything left.
  ScriptedServer server([](const test::RecordedRequest&) { return ScriptedResponse::with_status(201); });
  TempDir work;
  const std::filesystem::path local = work.path() / "rapport.txt";
  test::write_file(local, "contenu");
  auto opened = WebDavClient::open_session(server.url(), "alice@example.org", "tok");
  ASSERT_TRUE(opened.ok());
  const WebDavClient& client = *opened;

  // Turns the upload's result into a plain Status so that PUT and DELETE cases share one send
  // signature.
  const auto put = [&](const PutCondition& condition) -> Status {
    auto up = client.put_file(local, "/Z/rapport.txt", {}, condition);
    if (!up.ok()) return std::move(up).error();
    return {};
  };
  const auto del = [&](const PutCondition& condition) { return client.delete_path("/Z/rapport.txt", ItemKind::File, condition); };
  struct Case {
    const char* what;
    PutCondition condition;
    std::function<Status(const PutCondition&)> send;
    const char* header;
  };
  // The NUL case passes an explicit length of 5, since building from the literal alone would stop
  // at the NUL.
  const Case cases[] = {
      {"CR LF in an If-Match of a PUT", if_match("\"a\r\nX-Injected: 1\""), put, "If-Match"},
      {"a lone LF in an If-Match of a DELETE", if_match("\"a\nb\""), del, "If-Match"},
      {"a lone CR in an If-Match", if_match("\"a\rb\""), put, "If-Match"},
      {"a NUL, which would cut the line short", if_match(std::string("\"a\0b\"", 5)), put, "If-Match"},
      {"CR LF in the weak tag of an If header", if_weak_tag("W/\"a\r\nX-Injected: 1\""), del, "If"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status sent = c.send(c.condition);
    ASSERT_FALSE(sent.ok());
    // The message names the header the bad value was bound for, "If-Match" or "If".
    EXPECT_EQ(sent.error(), AppError::other(std::string("requête invalide : l'en-tête « ") + c.header +
                                            " » contient un retour chariot, un saut de ligne ou un caractère nul"));
  }
  // The streamed text is only evaluated when the expectation fails, and then the list is not
  // empty, so front() is valid.
  EXPECT_TRUE(server.requests().empty()) << "a request went out with " << server.requests().front().method;

  // The same requests with clean values go out, with their header.
  ASSERT_TRUE(put(if_match("\"a-b\"")).ok());
  ASSERT_TRUE(del(if_weak_tag("W/\"a-b\"")).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("If-Match"), "\"a-b\"");
  // The If header puts the full URL from url_for in angle brackets, then the weak tag in square
  // brackets inside parentheses.
  EXPECT_EQ(reqs[1].header("If"), "<" + client.url_for("/Z/rapport.txt") + "> ([W/\"a-b\"])");
}

}  // namespace
}  // namespace tolvrane
