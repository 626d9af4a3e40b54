/*
 * Checks the headers and bodies that serve_page_file gives for each kind of request, using the
 * embedded asset table. Page requests, including unknown paths, must get the document with status
 * 200, an HTML type, the table's policy and the no-sniff header. Every other table entry must come
 * back at its recorded size, with its own type and no policy. headers_of turns each answer's
 * header list into a map, so asking for a header that was never sent yields an empty string.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/page_files.h"
#include "assets/assets.h"

using namespace tolvrane;

namespace {

// Fails the test when a header name appears twice, since the map keeps only the last value and
// would hide the repeat.
std::map<std::string, std::string> headers_of(const app::ServedFile& f) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : f.headers) {
    EXPECT_FALSE(out.count(k)) << "header sent twice: " << k;
    out[k] = v;
  }
  return out;
}

}  // namespace

// The web view's header setter replaces every header: each answer carries its own Content-Type,
// and only documents carry the policy.
TEST(PageFiles, HeadersOfEachKindOfFile) {
  const auto& table = assets::AssetTable::embedded();
  const auto document_policy = table.policy_header("/index.html");
  ASSERT_TRUE(document_policy.has_value());

  // "/index" and "/no/such/page" name no entry, so they show that unknown page paths fall back to
  // the document.
  for (const char* path : {"/", "/index.html", "/no/such/page", "/index"}) {
    app::ServedFile f = app::serve_page_file(path);
    auto h = headers_of(f);
    EXPECT_EQ(f.status, 200) << path;
    EXPECT_EQ(h["Content-Type"].rfind("text/html", 0), 0u) << path;
    EXPECT_EQ(h["Content-Type"], f.content_type) << path;
    EXPECT_EQ(h["Content-Security-Policy"], *document_policy) << path;
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
    EXPECT_NE(f.body.find("id=\"root\""), std::string::npos) << path;
  }

  int scripts = 0;
  // HTML entries are skipped because the loop above already covers documents.
  for (const auto& entry : table.entries()) {
    if (std::string_view(entry.path).ends_with(".html")) continue;
    app::ServedFile f = app::serve_page_file(entry.path);
    auto h = headers_of(f);
    EXPECT_EQ(f.status, 200) << entry.path;
    EXPECT_EQ(f.body.size(), entry.size) << entry.path;
    EXPECT_EQ(h["Content-Type"], std::string(entry.content_type)) << entry.path;
    EXPECT_FALSE(h.count("Content-Security-Policy")) << entry.path;
    if (std::string_view(entry.path).ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(h["Content-Type"].rfind("text/javascript", 0), 0u) << entry.path;
    }
  }
  EXPECT_EQ(scripts, 1);
}
