/*
 * Checks the pure helpers of device pairing: building the pairing address, telling web addresses
 * from others, making a fresh state value, parsing the callback's query, rendering the answer page
 * and comparing secrets. Each test feeds fixed inputs and pins the exact output, so any change in
 * encoding or parsing rules shows up here.
 */
#include "auth/pairing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace tolvrane {
namespace {

// Trailing slashes of the app address are dropped before the path is added. The device name is
// percent-encoded for every byte but letters and digits: '-' becomes %2D, a blank becomes %20, and
// each byte of a multi-byte letter gets its own escape. An empty app address leaves just the path.
TEST(PairingUrl, EncodesStateAndDeviceNameAndDropsTrailingSlashes) {
  struct Case {
    std::string app_url;
    std::string device;
    std::string url;
  };
  const std::string state = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"https://app.example.org", "Poste de travail",
       "https://app.example.org/auth/device?port=49152&state=" + state + "&name=Poste%20de%20travail"},
      {"https://app.example.org///", "PC-Compta",
       "https://app.example.org/auth/device?port=49152&state=" + state + "&name=PC%2DCompta"},
      {"https://app.example.org/base/", "Bureau d'\xC3\xA9t\xC3\xA9 & co_1.x~",
       "https://app.example.org/base/auth/device?port=49152&state=" + state +
           "&name=Bureau%20d%27%C3%A9t%C3%A9%20%26%20co%5F1%2Ex%7E"},
      {"", "a+b/c?d", "/auth/device?port=49152&state=" + state + "&name=a%2Bb%2Fc%3Fd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairing_url(c.app_url, 49152, state, c.device), c.url);
  }
}

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* address;
    bool web;
  };
  const Case cases[] = {
      {"https://app.example.org", true},
      {"http://127.0.0.1:8080/base", true},
      {"HTTPS://App.Example.org", true},  // the scheme's letter case does not count
      {"https://[::1]:8443", true},
      {"https://app.example.org/ ", true},
      {"file:///home/ana/.bashrc", false},
      {"tolvrane://ouvrir", false},
      {"ms-settings:privacy", false},
      {"javascript:alert(1)", false},
      {"ftp://app.example.org", false},
      {"httpx://app.example.org", false},
      {"app.example.org", false},
      {"//app.example.org", false},
      {"https:app.example.org", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {" https://app.example.org", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_address(c.address), c.web) << c.address;
  }
}

// Eight draws must all differ. Being only lower-case hex digits, the state needs no escaping,
// which the percent_encode_all check confirms.
TEST(PairingState, SixtyFourLowerCaseHexDigitsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto state = new_pairing_state();
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(state->size(), 64u);
    for (char c : *state) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *state;
    EXPECT_EQ(percent_encode_all(*state), *state);  // passes the URL unchanged
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// Only what follows the first '?' is read, and the result is a map, so pair order does not matter
// and a repeated key keeps its last value.
TEST(CallbackQuery, Rules) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string target;
    Map pairs;
  };
  const Case cases[] = {
      {"/callback", {}},
      {"/callback?", {}},
      {"/?token=abc&state=s&username=u&org=o", {{"token", "abc"}, {"state", "s"}, {"username", "u"}, {"org", "o"}}},
      // A plus in a value is a blank; %2B is a plus; a plus in a key stays.
      {"/?tok+en=a+b&x=%2B%2b", {{"tok+en", "a b"}, {"x", "++"}}},
      // A "%" without two hexadecimal digits stays as it is.
      {"/?a=%&b=%zz&c=%4&d=100%25", {{"a", "%"}, {"b", "%zz"}, {"c", "%4"}, {"d", "100%"}}},
      // The last occurrence wins.
      {"/?token=one&token=two", {{"token", "two"}}},
      // Everything after the first "=" is the value.
      {"/?a=b=c", {{"a", "b=c"}}},
      // Pieces without "=" (empty ones included) are skipped; an empty key or value is kept.
      {"/?flag&&=v&k=&token", {{"", "v"}, {"k", ""}}},
      // Only the first "?" starts the query.
      {"/p?a=1?b=2", {{"a", "1?b=2"}}},
      // Percent-escapes give UTF-8; invalid sequences become U+FFFD.
      {"/?name=%C3%A9t%C3%A9&bad=%FF&k%C3%A9=1", {{"name", "\xC3\xA9t\xC3\xA9"}, {"bad", "\xEF\xBF\xBD"}, {"k\xC3\xA9", "1"}}},
      {"/?nul=a%00b", {{"nul", std::string("a\0b", 3)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_callback_query(c.target), c.pairs) << c.target;
  }
}

// html_response wraps answer_page: the status passes through, the content type is fixed as HTML in
// UTF-8, and the body starts with the doctype at offset 0.
TEST(AnswerPage, StatusTypeAndMessageVerbatim) {
  auto reply = html_response(404, "Requête inattendue.");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find("<p>Requête inattendue.</p>"), std::string::npos);
  EXPECT_EQ(reply.body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(reply.body.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(reply.body.find("<title>Tolvrane Drive</title>"), std::string::npos);
  EXPECT_NE(reply.body.find("<div class=\"card\"><div class=\"mark\">T</div><p>"), std::string::npos);
  // Inserted as given: nothing is escaped (the messages are fixed texts).
  EXPECT_NE(answer_page("a <b> {}").find("<p>a <b> {}</p>"), std::string::npos);
}

// Equal means the same length and the same bytes: letter case differs, a prefix differs, and an
// embedded NUL counts as a byte, so a three-byte string holding a NUL does not match "abc".
TEST(SameSecret, LengthAndEveryByteCount) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "ABC"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("abc", ""));
  EXPECT_FALSE(same_secret(std::string("a\0c", 3), "abc"));
}

}  // namespace
}  // namespace tolvrane
