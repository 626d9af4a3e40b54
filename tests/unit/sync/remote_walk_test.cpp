// The remote walk's logic over a scripted folder lister (the same function the drive client
// feeds with its depth-1 PROPFIND answers).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sync/remote_walk.h"

namespace tolvrane {
namespace {

RemoteEntry file(const std::string& path, std::string name = {}) {
  if (name.empty()) name = path.substr(path.rfind('/') + 1);
  return RemoteEntry{path, name, false, 1, 1};
}
RemoteEntry dir(const std::string& path, std::string name = {}) {
  if (name.empty()) name = path.substr(path.rfind('/') + 1);
  return RemoteEntry{path, name, true, std::nullopt, std::nullopt};
}

struct Script {
  std::map<std::string, Result<std::vector<RemoteEntry>>> answers;
  std::vector<std::string> calls;

  Script& on(const std::string& folder, std::vector<RemoteEntry> entries) {
    answers.insert_or_assign(folder, Result<std::vector<RemoteEntry>>(std::move(entries)));
    return *this;
  }
  Script& fail(const std::string& folder, AppError e) {
    answers.insert_or_assign(folder, Result<std::vector<RemoteEntry>>(std::move(e)));
    return *this;
  }
  Result<RemoteMap> walk(const std::string& zone = "/Z") {
    return walk_remote(zone, [this](std::string_view folder) -> Result<std::vector<RemoteEntry>> {
      calls.emplace_back(folder);
      auto it = answers.find(std::string(folder));
      if (it == answers.end()) return AppError::other("unscripted folder " + std::string(folder));
      return it->second;
    });
  }
};

std::vector<std::string> keys(const RemoteMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RemoteWalk, ListsEveryFolderOnceDepthFirstAndKeysEntriesByPath) {
  Script s;
  s.on("/Z", {dir("/Z/a"), file("/Z/f.txt"), dir("/Z/b")})
      .on("/Z/a", {file("/Z/a/g.txt"), dir("/Z/a/c")})
      .on("/Z/a/c", {})
      .on("/Z/b", {file("/Z/b/h b.txt")});
  auto got = s.walk();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/a", "/Z/a/c", "/Z/a/g.txt", "/Z/b", "/Z/b/h b.txt", "/Z/f.txt"}));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"/Z", "/Z/b", "/Z/a", "/Z/a/c"}));
  EXPECT_TRUE(got->at("/Z/a").is_dir);
  EXPECT_FALSE(got->at("/Z/f.txt").is_dir);
}

TEST(RemoteWalk, TheZoneAnswering404FailsThePassButADeeperFolderIsSkipped) {
  {
    Script s;
    s.fail("/Z", AppError::not_found());
    auto got = s.walk();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  }
  {
    Script s;
    s.on("/Z", {dir("/Z/gone"), dir("/Z/here"), file("/Z/f")})
        .fail("/Z/gone", AppError::not_found())
        .on("/Z/here", {file("/Z/here/x")});
    auto got = s.walk();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/f", "/Z/gone", "/Z/here", "/Z/here/x"}));
  }
}

TEST(RemoteWalk, AnyOtherListingFailureEndsTheWalkWithThatError) {
  for (const AppError& e : {AppError::unauthorized(), AppError::network("coupé"), AppError::protocol("xml"),
                            AppError::http(500)}) {
    Script s;
    s.on("/Z", {dir("/Z/a")}).fail("/Z/a", e);
    auto got = s.walk();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), e);
  }
}

TEST(RemoteWalk, IgnoredNamesAreDroppedWithTheirSubtree) {
  Script s;
  s.on("/Z", {file("/Z/Thumbs.db"), dir("/Z/.tolvrane-cache"), file("/Z/doc.docx.tolvrane-part"),
              file("/Z/real.txt", "desktop.ini"), file("/Z/~$lock.docx", "visible.docx"), file("/Z/keep.txt")});
  auto got = s.walk();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The display name decides, not the last piece of the path.
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/keep.txt", "/Z/~$lock.docx"}));
  EXPECT_EQ(s.calls, std::vector<std::string>{"/Z"});
}

TEST(RemoteWalk, AFolderNamedTwiceIsListedOnceAndTheLaterEntryDecides) {
  Script s;
  s.on("/Z", {dir("/Z/a"), file("/Z/x"), dir("/Z/a"), dir("/Z/x"), dir("/Z/y"), file("/Z/y")})
      .on("/Z/a", {file("/Z/a/1")})
      .on("/Z/x", {file("/Z/x/2")});
  auto got = s.walk();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/a", "/Z/a/1", "/Z/x", "/Z/x/2", "/Z/y"}));
  EXPECT_FALSE(got->at("/Z/y").is_dir);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "/Z/a"), 1);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "/Z/y"), 0);
}

TEST(RemoteWalk, AListingNamingAnythingButADirectChildIsAProtocolError) {
  const std::vector<std::string> strays = {
      "/Z",          // the ancestor
      "/Z/a",        // the folder itself
      "/z/a/x",      // another spelling of the folder
      "/Z/a/",       // an empty piece
      "/Z/a//x",
      "/Z/a/b/c",    // deeper
      "/Z/a/..",     // the parent under another form
      "/Z/a/.",
      "/Z/ab",       // a sibling sharing the prefix
      "/",
      "",
      "relative",
  };
  for (const std::string& stray : strays) {
    Script s;
    s.on("/Z", {dir("/Z/a")}).on("/Z/a", {file("/Z/a/ok"), file(stray, "n")});
    auto got = s.walk();
    ASSERT_FALSE(got.ok()) << stray;
    EXPECT_EQ(got.error().kind(), ErrorKind::Protocol) << stray;
  }
  // A stray entry is refused even when its name is an ignored one.
  Script s;
  s.on("/Z", {file("/Other/Thumbs.db")});
  EXPECT_FALSE(s.walk().ok());
}

TEST(RemoteWalk, NamesThatCannotBeLocalNamesAreSkippedWithAWarning) {
  test::LogCapture logs;
  Script s;
  // "caf\uFFFD": what the reader makes of a name that is not UTF-8 on the drive.
  s.on("/Z", {file("/Z/a\\b"), dir("/Z/C:x"), file("/Z/ok"), file("/Z/10:30 ok"), file("/Z/caf\xEF\xBF\xBD.txt"),
              dir("/Z/d\xEF\xBF\xBD")});
  auto got = s.walk();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/10:30 ok", "/Z/ok"}));
  EXPECT_EQ(s.calls, std::vector<std::string>{"/Z"});
  const auto warns = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_NE(warns[0].message.find("/Z/a\\b"), std::string::npos) << warns[0].message;
  EXPECT_NE(warns[1].message.find("/Z/C:x"), std::string::npos) << warns[1].message;
  EXPECT_NE(warns[2].message.find("/Z/caf\xEF\xBF\xBD.txt"), std::string::npos) << warns[2].message;
}

}  // namespace
}  // namespace tolvrane
