// The local walk over a real temporary tree: what is recorded, what is skipped, and the errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "paths.h"
#include "sync/local_walk.h"
#include "sync/paths.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::size_t size, std::int64_t mtime) {
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  const timespec times[2] = {{mtime, 0}, {mtime, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> keys(const LocalMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalWalk, RecordsFilesAndFoldersWithWholeSecondTimesAndSkipsSpecialEntries) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "sub" / "deep");
  write_file(root / "a.txt", 12, 1700000000);
  write_file(root / "sub" / "b c é.txt", 0, 1600000000);
  write_file(root / "sub" / "deep" / "d", 3, 1500000000);
  write_file(root / "old", 1, -86400);  // before 1970
  // Links to a file and to a folder, and what the folder link points to, stay out.
  fs::create_directories(tmp.path() / "elsewhere");
  write_file(tmp.path() / "elsewhere" / "secret", 5, 5);
  fs::create_symlink(root / "a.txt", root / "link-to-file");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "link-to-dir");
  fs::create_symlink(root / "missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "sub" / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "s").string();
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Ignored names, and an ignored folder that is not descended.
  write_file(root / ".tolvrane-00112233445566ff.tolvrane-part", 1, 1);
  write_file(root / "Thumbs.db", 1, 1);
  write_file(root / "~$lock.docx", 1, 1);
  fs::create_directories(root / ".tolvrane" / "inner");
  write_file(root / ".tolvrane" / "inner" / "x", 1, 1);

  std::vector<std::string> links;
  auto got = walk_local(root, "/Equipe", nullptr, &links);
  ::close(sock);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The links are named, so that a pass can leave a known name out; a leftover temporary file
  // of a download is removed, the other ignored names stay.
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"/Equipe/dangling", "/Equipe/link-to-dir", "/Equipe/link-to-file"}));
  EXPECT_FALSE(fs::exists(root / ".tolvrane-00112233445566ff.tolvrane-part"));
  EXPECT_TRUE(fs::exists(root / "Thumbs.db"));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "secret"));
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Equipe/a.txt", "/Equipe/old", "/Equipe/sub",
                                                  "/Equipe/sub/b c é.txt", "/Equipe/sub/deep", "/Equipe/sub/deep/d"}));
  EXPECT_EQ(got->at("/Equipe/a.txt"), (LocalEntry{12, 1700000000, false}));
  EXPECT_EQ(got->at("/Equipe/sub/b c é.txt"), (LocalEntry{0, 1600000000, false}));
  EXPECT_EQ(got->at("/Equipe/sub/deep/d"), (LocalEntry{3, 1500000000, false}));
  EXPECT_EQ(got->at("/Equipe/old"), (LocalEntry{1, 0, false}));
  EXPECT_EQ(got->at("/Equipe/sub"), (LocalEntry{0, 0, true}));
}

// Only names of the engine's own temporary form are its leftovers; any other name ending like
// them is a user's file (copied from another machine, say): ignored, never deleted.
TEST(LocalWalk, RemovesOnlyTheEnginesOwnTemporaryFiles) {
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {".tolvrane-0123456789abcdef.tolvrane-part", true},
      {"film.mkv.tolvrane-part", false},
      {".tolvrane-part", false},
      {"a.txt.tolvrane-part", false},
      {".tolvrane-0123456789abcde.tolvrane-part", false},    // 15 digits
      {".tolvrane-0123456789abcdef0.tolvrane-part", false},  // 17
      {".tolvrane-0123456789abcdeg.tolvrane-part", false},   // not hex
      {".tolvrane-0123456789ABCDEF.tolvrane-part", false},   // never written in capitals
      {"x.tolvrane-0123456789abcdef.tolvrane-part", false},
  };
  test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "sub");
  for (const Case& c : cases) {
    write_file(root / c.name, 3, 10);
    write_file(root / "sub" / c.name, 3, 10);
  }
  // A folder of the engine's form is no temporary file of a download: it stays too.
  fs::create_directories(root / ".tolvrane-fedcba9876543210.tolvrane-part" / "inner");

  test::LogCapture logs;
  auto got = walk_local(root, "/Z");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/sub"})) << "every such name stays out of the walk";
  for (const Case& c : cases) {
    for (const fs::path& p : {root / c.name, root / "sub" / c.name}) {
      EXPECT_EQ(fs::exists(p), !c.removed) << p;
      if (!c.removed && fs::exists(p)) {
        EXPECT_EQ(fs::file_size(p), 3u) << p;
      }
    }
  }
  EXPECT_TRUE(fs::exists(root / ".tolvrane-fedcba9876543210.tolvrane-part" / "inner"));
  EXPECT_TRUE(logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync").empty());
}

TEST(LocalWalk, NamesThatCannotBecomeKeysAreSkippedWithAWarningNamingThem) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "ok.txt", 1, 10);
  write_file(root / "bad\xff.txt", 1, 10);
  write_file(root / "a\\b", 1, 10);
  write_file(root / "C:x", 1, 10);
  fs::create_directories(root / "dir\xe9" / "inside");
  write_file(root / "dir\xe9" / "inside" / "f", 1, 10);
  write_file(root / "10:30 notes.txt", 1, 10);
  write_file(root / "literal \xEF\xBF\xBD.txt", 1, 10);  // valid UTF-8: a name like any other

  test::LogCapture logs;
  std::vector<LeftOutItem> left_out;
  auto got = walk_local(root, "/Z", &left_out);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"/Z/10:30 notes.txt", "/Z/literal \xEF\xBF\xBD.txt", "/Z/ok.txt"}));
  // Each is listed for the window too, under the name it is shown with.
  std::vector<std::string> listed;
  for (const auto& item : left_out) {
    EXPECT_EQ(item.reason, kLocalNameRefused) << item.path;
    EXPECT_EQ(item.path, "/Z/" + item.name);
    listed.push_back(item.name);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"C:x", "a\\b", "bad\xEF\xBF\xBD.txt", "dir\xEF\xBF\xBD"}));
  const auto warns = logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync");
  ASSERT_EQ(warns.size(), 4u);
  std::vector<std::string> named;
  for (const auto& w : warns) named.push_back(w.message);
  for (const std::string piece : {"bad\xEF\xBF\xBD.txt", "a\\b", "C:x", "dir\xEF\xBF\xBD"}) {
    EXPECT_EQ(std::count_if(named.begin(), named.end(),
                            [&](const std::string& m) { return m.find(root.string() + "/" + piece) != std::string::npos; }),
              1)
        << piece;
  }
}

TEST(LocalWalk, TheRootMustBeAnExistingFolderAndLinksToItAreFollowed) {
  test::TempDir tmp;
  const std::string tail = ". La synchronisation est en pause tant qu'il n'est pas de retour.";
  for (const fs::path& missing : {tmp.path() / "nope", fs::path()}) {
    Status st = check_local_root(missing);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Other);
    EXPECT_EQ(st.error().text(), "Dossier local introuvable : " + missing.string() + tail);
  }
  write_file(tmp.path() / "file", 1, 1);
  EXPECT_FALSE(check_local_root(tmp.path() / "file").ok());

  fs::create_directories(tmp.path() / "real");
  write_file(tmp.path() / "real" / "x", 2, 20);
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "via-link");
  EXPECT_TRUE(check_local_root(tmp.path() / "via-link").ok());
  auto got = walk_local(tmp.path() / "via-link", "/Z");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(keys(*got), std::vector<std::string>{"/Z/x"});
}

TEST(LocalWalk, AFolderThatCannotBeReadFailsThePass) {
  test::TempDir tmp;
  // A missing root is the simplest unreadable folder (the pass checks the root first).
  auto got = walk_local(tmp.path() / "missing", "/Z");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "lecture de " + (tmp.path() / "missing").string() + " : No such file or directory");
}

// Without the list of unreadable folders to fill, an unreadable folder fails the walk; with it,
// the folder is left out alone and the rest is walked.
TEST(LocalWalk, AFolderWithoutReadPermissionFailsTheWalkOrIsLeftOut) {
  test::TempDir tmp;
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root (the sync tests drop to another user)";
  fs::create_directories(tmp.path() / "locked");
  write_file(tmp.path() / "ok", 1, 1);
  ::chmod((tmp.path() / "locked").c_str(), 0);
  auto got = walk_local(tmp.path(), "/Z");
  std::vector<LeftOutItem> left_out;
  std::vector<std::string> unreadable;
  auto walked = walk_local(tmp.path(), "/Z", &left_out, nullptr, &unreadable);
  ::chmod((tmp.path() / "locked").c_str(), 0700);
  ASSERT_FALSE(got.ok());
  const std::string reason = "lecture de " + (tmp.path() / "locked").string() + " : Permission denied";
  EXPECT_EQ(got.error().text(), reason);
  ASSERT_TRUE(walked.ok()) << walked.error().debug();
  EXPECT_EQ(keys(*walked), (std::vector<std::string>{"/Z/locked", "/Z/ok"}));
  EXPECT_EQ(unreadable, std::vector<std::string>{"/Z/locked"});
  EXPECT_EQ(left_out, (std::vector<LeftOutItem>{{"/Z/locked", "locked", reason}}));
}

}  // namespace
}  // namespace tolvrane
