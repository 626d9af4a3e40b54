// The remote walk's logic over a scripted folder lister (the same function the drive client
// feeds with its depth-1 PROPFIND answers).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sync/paths.h"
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
  Result<RemoteMap> walk(const std::string& zone = "/Z", std::vector<LeftOutItem>* left_out = nullptr) {
    return walk_remote(
        zone,
        [this](std::string_view folder) -> Result<std::vector<RemoteEntry>> {
          calls.emplace_back(folder);
          auto it = answers.find(std::string(folder));
          if (it == answers.end()) return AppError::other("unscripted folder " + std::string(folder));
          return it->second;
        },
        1, left_out);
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

// Given the zone's check, a sub-folder whose listing is refused, or fails with a 5xx or a
// transport error while the zone answers, is left out alone (listed, warned once, its entry kept
// and nothing below it); the zone's failure, a protocol error or the zone failing too still end
// the walk.
TEST(RemoteWalk, ASubFolderWhoseListingFailsAloneIsLeftOutWhenTheZoneAnswers) {
  struct Case {
    const char* label;
    AppError error;
    bool zone_answers;
    bool left_out;
  };
  const Case cases[] = {
      {"403", AppError::read_only(), false, true},
      {"414", AppError::http(414), false, true},
      {"500, zone answering", AppError::http(500), true, true},
      {"transport error, zone answering", AppError::network("coupé"), true, true},
      {"500, zone failing too", AppError::http(500), false, false},
      {"transport error, zone failing too", AppError::network("coupé"), false, false},
      {"protocol", AppError::protocol("xml"), true, false},
      {"unauthorized", AppError::unauthorized(), true, false},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    Script s;
    s.on("/Z", {dir("/Z/long"), file("/Z/f")}).on("/Z/long", {dir("/Z/long/x")}).fail("/Z/long/x", c.error);
    std::size_t asked = 0;
    UnlistedFolders unlisted;
    unlisted.zone_answers = [&] {
      ++asked;
      return c.zone_answers;
    };
    std::vector<LeftOutItem> left_out;
    auto got = walk_remote(
        "/Z", [&s](std::string_view folder) -> Result<std::vector<RemoteEntry>> {
          auto it = s.answers.find(std::string(folder));
          if (it == s.answers.end()) return AppError::other("unscripted folder " + std::string(folder));
          return it->second;
        },
        1, &left_out, &unlisted);
    if (!c.left_out) {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().debug();
    EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/f", "/Z/long", "/Z/long/x"})) << c.label;
    EXPECT_EQ(unlisted.folders, std::vector<std::string>{"/Z/long/x"}) << c.label;
    EXPECT_EQ(left_out, (std::vector<LeftOutItem>{{"/Z/long/x", "x", c.error.message()}})) << c.label;
    EXPECT_EQ(logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync").size(), 1u) << c.label;
    // Only a failure that may be the zone's asks it.
    EXPECT_EQ(asked, c.zone_answers ? 1u : 0u) << c.label;
  }
}

TEST(RemoteWalk, IgnoredNamesAreDroppedWithTheirSubtree) {
  Script s;
  s.on("/Z", {file("/Z/Thumbs.db"), dir("/Z/.tolvrane-cache"), file("/Z/doc.docx.tolvrane-part"),
              file("/Z/real.txt", "desktop.ini"), file("/Z/~$lock.docx", "visible.docx"), file("/Z/keep.txt")});
  auto got = s.walk();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The last piece of the path decides, as it names the local file; a display name decides nothing.
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/keep.txt", "/Z/real.txt"}));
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

// What the reader makes of a name that is not UTF-8 on the drive: U+FFFD in place of the bytes.
RemoteEntry replaced(RemoteEntry entry) {
  entry.path_replaced = true;
  return entry;
}

TEST(RemoteWalk, NamesThatCannotBeLocalNamesAreSkippedWithAWarning) {
  test::LogCapture logs;
  Script s;
  // The same U+FFFD written by the drive itself is a name like any other, and so is its folder.
  s.on("/Z", {file("/Z/a\\b"), dir("/Z/C:x"), file("/Z/ok"), file("/Z/10:30 ok"),
              replaced(file("/Z/caf\xEF\xBF\xBD.txt")), replaced(dir("/Z/d\xEF\xBF\xBD")),
              file("/Z/vrai \xEF\xBF\xBD.txt"), dir("/Z/e\xEF\xBF\xBD")})
      .on("/Z/e\xEF\xBF\xBD", {file("/Z/e\xEF\xBF\xBD/in")});
  std::vector<LeftOutItem> left_out;
  auto got = s.walk("/Z", &left_out);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/10:30 ok", "/Z/e\xEF\xBF\xBD", "/Z/e\xEF\xBF\xBD/in", "/Z/ok",
                                                  "/Z/vrai \xEF\xBF\xBD.txt"}));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"/Z", "/Z/e\xEF\xBF\xBD"}));
  const auto warns = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_NE(warns[0].message.find("/Z/a\\b"), std::string::npos) << warns[0].message;
  EXPECT_NE(warns[1].message.find("/Z/C:x"), std::string::npos) << warns[1].message;
  EXPECT_NE(warns[2].message.find("/Z/caf\xEF\xBF\xBD.txt"), std::string::npos) << warns[2].message;
  // Each is listed for the window too, in key order.
  const std::string reason = kDriveNameRefused;
  EXPECT_EQ(left_out, (std::vector<LeftOutItem>{{"/Z/C:x", "C:x", reason},
                                                {"/Z/a\\b", "a\\b", reason},
                                                {"/Z/caf\xEF\xBF\xBD.txt", "caf\xEF\xBF\xBD.txt", reason},
                                                {"/Z/d\xEF\xBF\xBD", "d\xEF\xBF\xBD", reason}}));
}

// A lister for the walk with several connections: answers from a map, safe to call from several
// threads, and keeps count of the calls under way. Each successful call of a folder other than
// the zone waits (up to 5 s) until `gather` calls have been under way together, then
// `hold` more; failures answer at once.
struct SharedScript {
  std::map<std::string, Result<std::vector<RemoteEntry>>> answers;
  std::size_t gather = 1;
  std::chrono::milliseconds hold{0};
  std::string throw_on;

  std::mutex mutex;
  std::condition_variable cv;
  std::multiset<std::string> calls;
  std::size_t running = 0;
  std::size_t peak = 0;

  Result<std::vector<RemoteEntry>> list(std::string_view folder) {
    std::unique_lock lock(mutex);
    calls.emplace(folder);
    peak = std::max(peak, ++running);
    cv.notify_all();
    auto it = answers.find(std::string(folder));
    const bool fails = it == answers.end() || !it->second.ok();
    if (folder != "/Z" && !fails) {
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return running >= gather || peak >= gather; });
      lock.unlock();
      std::this_thread::sleep_for(hold);
      lock.lock();
    }
    --running;
    if (folder == throw_on) throw std::runtime_error("lister broke");
    if (it == answers.end()) return AppError::other("unscripted folder " + std::string(folder));
    return it->second;
  }
  Result<RemoteMap> walk(std::size_t connections) {
    return walk_remote("/Z", [this](std::string_view f) { return list(f); }, connections);
  }
};

// /Z with `n` folders d0..d(n-1), each holding one file and one empty sub-folder.
void wide_tree(SharedScript& s, int n) {
  std::vector<RemoteEntry> top{file("/Z/top.txt")};
  for (int i = 0; i < n; ++i) {
    const std::string d = "/Z/d" + std::to_string(i);
    top.push_back(dir(d));
    s.answers.insert_or_assign(d, std::vector<RemoteEntry>{file(d + "/f"), dir(d + "/sub")});
    s.answers.insert_or_assign(d + "/sub", std::vector<RemoteEntry>{});
  }
  s.answers.insert_or_assign("/Z", std::move(top));
}

TEST(RemoteWalkAtOnce, UpToTheGivenNumberOfFoldersAreListedTogetherEachOnceWithTheSameResult) {
  SharedScript one;
  wide_tree(one, 12);
  auto sequential = one.walk(1);
  ASSERT_TRUE(sequential.ok()) << sequential.error().message();
  EXPECT_EQ(one.peak, 1u);

  SharedScript four;
  wide_tree(four, 12);
  four.gather = 4;
  auto together = four.walk(4);
  ASSERT_TRUE(together.ok()) << together.error().message();
  EXPECT_EQ(four.peak, 4u) << "the listings did not overlap, or more than four ran at once";
  EXPECT_EQ(keys(*together), keys(*sequential));
  EXPECT_EQ(keys(*together).size(), 1u + 12u * 3u);
  EXPECT_EQ(four.calls.size(), 1u + 12u * 2u);
  for (const auto& folder : four.calls) EXPECT_EQ(four.calls.count(folder), 1u) << folder;
}

TEST(RemoteWalkAtOnce, TheFirstFailureEndsTheWalkAfterTheListingsUnderWay) {
  for (const AppError& e : {AppError::unauthorized(), AppError::network("coupé"), AppError::http(500)}) {
    SharedScript s;
    wide_tree(s, 40);
    s.hold = std::chrono::milliseconds(30);
    // The last folder of the zone's answer is among the first listed (depth first).
    s.answers.insert_or_assign("/Z/d39", Result<std::vector<RemoteEntry>>(e));
    auto got = s.walk(4);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), e);
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.running, 0u) << "a listing still ran after the walk returned";
    // The zone, the first four folders, and at most one more taken as the failure came in.
    EXPECT_LE(s.calls.size(), 6u);
  }
  {
    // The zone's own 404 still fails, a deeper one still leaves its folder out.
    SharedScript s;
    s.answers.insert_or_assign("/Z", Result<std::vector<RemoteEntry>>(AppError::not_found()));
    auto got = s.walk(4);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  }
  SharedScript s;
  wide_tree(s, 6);
  s.answers.insert_or_assign("/Z/d2", Result<std::vector<RemoteEntry>>(AppError::not_found()));
  auto got = s.walk(4);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->contains("/Z/d2"));
  EXPECT_FALSE(got->contains("/Z/d2/f"));
  EXPECT_TRUE(got->contains("/Z/d3/sub"));
}

TEST(RemoteWalkAtOnce, AListerThatThrowsOnAnotherThreadThrowsToTheCaller) {
  SharedScript s;
  wide_tree(s, 8);
  s.throw_on = "/Z/d5/sub";
  EXPECT_THROW(s.walk(4), std::runtime_error);
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.running, 0u);
}

}  // namespace
}  // namespace tolvrane
