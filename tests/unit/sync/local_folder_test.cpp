// The real sync folder door over real temporary trees: every operation relative to folders opened
// piece by piece, a link at any piece refused (or, as the last piece, acted on as itself), and
// nothing outside the folder read, written, renamed or deleted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "paths.h"
#include "sync/local_folder.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Everything below `top`, each item by its kind, its content (files), its link target (links)
// and which file it is: a change of any kind shows.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  // Keys are paths relative to top. Each value joins the inode, the modification time to the
  // nanosecond and the kind, with a file's content or a link's target. A replaced, rewritten,
  // touched or retargeted item therefore changes its string.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    // lstat describes a link as itself, so its target is never read.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    std::string what = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + ":";
    if (S_ISLNK(st.st_mode)) {
      what += "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      what += "folder";
    } else {
      what += "file " + read_file(p);
    }
    // recursive_directory_iterator does not follow directory links by default, so a link inside
    // top is recorded but never descended.
    out[fs::relative(p, top).string()] = what;
  }
  return out;
}

// A sync folder beside an outside folder that links may point to.
struct Tree {
  // tmp is declared first so that root and outside, both built from its path, are initialised
  // after it. Keep this member order.
  test::TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::path outside = tmp.path() / "outside";
  std::shared_ptr<LocalFolder> folder;

  // outside holds a file, a subfolder with a file and an empty folder, giving each operation below
  // a target to reach. root holds one file and an empty folder d.
  Tree() {
    write_file(outside / "secret.txt", "outside bytes");
    write_file(outside / "sub" / "deep.txt", "deep outside bytes");
    fs::create_directories(outside / "empty");
    write_file(root / "inside.txt", "inside bytes");
    fs::create_directories(root / "d");
    auto opened = open_local_folder(root);
    EXPECT_TRUE(opened.ok()) << opened.error().debug();
    folder = std::move(opened).value();
  }
};

// Reduces a Status or a Result to the errno of its failure, or 0 on success, so every operation
// can be compared the same way.
int errno_of(const Status& s) { return s.ok() ? 0 : s.error().system_errno(); }
template <class T>
int errno_of(const Result<T>& r) {
  return r.ok() ? 0 : r.error().system_errno();
}

// For every operation and both link positions, a fresh tree must refuse with ELOOP, and both trees
// must compare equal before and after.
TEST(LocalFolderDoor, ALinkAtAnyParentPieceIsRefusedForEveryOperationAndNothingOutsideIsTouched) {
  struct Op {
    const char* name;
    std::function<int(LocalFolder&, const std::string&)> run;  // the errno it failed with, 0 for success
  };
  const std::vector<Op> ops = {
      {"look", [](LocalFolder& f, const std::string& b) { return errno_of(f.look(b + "/secret.txt")); }},
      {"list of the link", [](LocalFolder& f, const std::string& b) { return errno_of(f.list(b)); }},
      {"list below it", [](LocalFolder& f, const std::string& b) { return errno_of(f.list(b + "/sub")); }},
      {"open_file", [](LocalFolder& f, const std::string& b) { return errno_of(f.open_file(b + "/secret.txt")); }},
      {"make_folder", [](LocalFolder& f, const std::string& b) { return errno_of(f.make_folder(b + "/new")); }},
      {"make_folders",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.make_folders(b + "/new/deeper")); }},
      {"create_file", [](LocalFolder& f, const std::string& b) { return errno_of(f.create_file(b, ".t-", ".part")); }},
      {"create_file below",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.create_file(b + "/sub", ".t-", ".part")); }},
      {"replace from",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.replace(b + "/secret.txt", "inside.txt")); }},
      {"replace to",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.replace("inside.txt", b + "/secret.txt")); }},
      {"rename_no_replace from",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.rename_no_replace(b + "/secret.txt", "fresh")); }},
      {"rename_no_replace to",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.rename_no_replace("inside.txt", b + "/fresh")); }},
      {"remove_file", [](LocalFolder& f, const std::string& b) { return errno_of(f.remove_file(b + "/secret.txt")); }},
      {"remove_file below",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.remove_file(b + "/sub/deep.txt")); }},
      {"remove_folder", [](LocalFolder& f, const std::string& b) { return errno_of(f.remove_folder(b + "/empty")); }},
      {"sync", [](LocalFolder& f, const std::string& b) { return errno_of(f.sync(b + "/secret.txt")); }},
      {"held_by_another_program",
       [](LocalFolder& f, const std::string& b) { return errno_of(f.held_by_another_program(b + "/secret.txt")); }},
  };
  // The link as the first piece, as a deeper one, and a deeper piece reached through it.
  for (const std::string& base : {std::string("L"), std::string("d/L")}) {
    // A fresh Tree for each operation keeps one operation's effect from changing what the next one
    // sees.
    for (const Op& op : ops) {
      Tree t;
      // base is "L" at the root or "d/L" one level down. Most operations add a piece after it, so
      // the link is a parent piece. For "list of the link" and "create_file", the link is the
      // folder acted in.
      fs::create_directory_symlink(t.outside, t.root / base);
      const auto outside_before = snapshot(t.outside);
      const auto inside_before = snapshot(t.root);
      // Only ELOOP passes. A refusal for another cause, such as ENOENT, fails the check even when
      // nothing was touched.
      EXPECT_EQ(op.run(*t.folder, base), ELOOP) << op.name << " through " << base;
      EXPECT_EQ(snapshot(t.outside), outside_before) << op.name << " through " << base;
      // root is compared too, because a replace or rename toward the outside could take inside.txt
      // away.
      EXPECT_EQ(snapshot(t.root), inside_before) << op.name << " through " << base;
    }
  }
}

// When the link is the last piece, look reports it as a Link. Operations that need a file or a
// folder refuse it. Rename, replace and remove act on the link entry itself, and the outside tree
// stays unchanged throughout.
TEST(LocalFolderDoor, ALinkAsTheLastPieceIsNeverFollowed) {
  Tree t;
  fs::create_symlink(t.outside / "secret.txt", t.root / "f");
  fs::create_directory_symlink(t.outside, t.root / "L");
  const auto outside_before = snapshot(t.outside);

  auto looked = t.folder->look("f");
  ASSERT_TRUE(looked.ok());
  ASSERT_TRUE(looked->has_value());
  EXPECT_EQ((*looked)->kind, LocalKind::Link);
  // The target holds 13 bytes, and a link's own lstat size is the length of its target path. A
  // size of 0 shows that neither is reported for a link.
  EXPECT_EQ((*looked)->size, 0u);
  looked = t.folder->look("L");
  ASSERT_TRUE(looked.ok() && looked->has_value());
  EXPECT_EQ((*looked)->kind, LocalKind::Link);

  // open_file, list, create_file and sync each refuse with ELOOP instead of opening what the link
  // points to.
  EXPECT_EQ(errno_of(t.folder->open_file("f")), ELOOP);
  EXPECT_EQ(errno_of(t.folder->list("L")), ELOOP);
  EXPECT_EQ(errno_of(t.folder->create_file("L", ".t-", ".part")), ELOOP);
  EXPECT_EQ(errno_of(t.folder->sync("f")), ELOOP);
  // The name is already taken by something that is not a folder, so make_folder gives EEXIST, the
  // same answer as for inside.txt in a later test.
  EXPECT_EQ(errno_of(t.folder->make_folder("L")), EEXIST);  // a link is no folder
  EXPECT_EQ(errno_of(t.folder->make_folders("L/x")), ELOOP);
  // remove_folder refuses with ENOTDIR. It neither deletes the link as if it were a folder nor
  // removes the target.
  EXPECT_EQ(errno_of(t.folder->remove_folder("L")), ENOTDIR);
  auto held = t.folder->held_by_another_program("f");
  ASSERT_TRUE(held.ok());
  // f reads as not held, and the snapshot that follows shows its target was left alone.
  EXPECT_FALSE(*held);
  EXPECT_EQ(snapshot(t.outside), outside_before);

  // The link itself is what is removed, renamed or replaced.
  ASSERT_TRUE(t.folder->rename_no_replace("f", "g").ok());
  EXPECT_TRUE(fs::is_symlink(t.root / "g"));
  // replace moves inside.txt over g. The link entry becomes a regular file with inside.txt's
  // bytes, and the outside file keeps its own.
  ASSERT_TRUE(t.folder->replace("inside.txt", "g").ok());
  EXPECT_EQ(read_file(t.root / "g"), "inside bytes");
  EXPECT_FALSE(fs::is_symlink(t.root / "g"));
  // remove_file deletes the directory link L as an entry. symlink_status checks the name without
  // following it, so a surviving link would still count as existing.
  ASSERT_TRUE(t.folder->remove_file("L").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / "L")));
  EXPECT_EQ(snapshot(t.outside), outside_before);
}

// The root may be reached through a link. root() and full_path keep the path as it was given,
// while every operation acts on the folder that was opened, even after that folder is renamed
// away.
TEST(LocalFolderDoor, TheRootIsOpenedOnceAndALinkThereIsFollowed) {
  Tree t;
  const fs::path via = t.tmp.path() / "chosen";
  fs::create_directory_symlink(t.root, via);
  auto opened = open_local_folder(via);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  auto& folder = **opened;
  EXPECT_EQ(folder.root(), via);
  EXPECT_EQ(folder.full_path("d/x.txt"), via / "d/x.txt");
  // An empty relative path names the root itself.
  EXPECT_EQ(folder.full_path(""), via);
  auto looked = folder.look("inside.txt");
  ASSERT_TRUE(looked.ok() && looked->has_value());
  // 12 is the length of "inside bytes".
  EXPECT_EQ((*looked)->size, 12u);

  // The folder stays the one opened: moved away whole, it is still the one acted on.
  const fs::path moved = t.tmp.path() / "moved";
  // After the rename, a new empty folder takes the old name. make_folder still creates "made" in
  // the moved folder, which shows the door holds the opened folder rather than resolving the path
  // again.
  fs::rename(t.root, moved);
  fs::create_directories(t.root);
  ASSERT_TRUE(folder.make_folder("made").ok());
  EXPECT_TRUE(fs::is_directory(moved / "made"));
  EXPECT_FALSE(fs::exists(t.root / "made"));

  // A missing path, a regular file, a relative path and an empty path are each refused with the
  // same not-found message.
  for (const fs::path& bad : {t.tmp.path() / "none", moved / "inside.txt", fs::path("relative/root"), fs::path()}) {
    auto refused = open_local_folder(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.error().message().find("Dossier local introuvable"), std::string::npos) << bad;
  }
}

TEST(LocalFolderDoor, PathsThatAreNotPlainPiecesAreRefusedBeforeAnythingIsTouched) {
  Tree t;
  const auto before = snapshot(t.tmp.path());
  // Each bad path has a parent piece, an absolute start, a trailing or doubled slash, a dot piece
  // or an embedded NUL. The explicit length 11 keeps the NUL and the text after it in the string.
  const std::vector<std::string> bads = {"..", "../outside/secret.txt", "d/../../outside/secret.txt", "/etc/passwd", "d/",
                                         "d//inside.txt", ".", "./inside.txt", std::string("in\0side.txt", 11)};
  for (const std::string& bad : bads) {
    // The error kind is Protocol rather than a system error, so the path is refused before any
    // system call. The snapshot over the whole temporary tree at the end confirms nothing changed.
    EXPECT_EQ(t.folder->look(bad).error().kind(), ErrorKind::Protocol) << bad;
    EXPECT_EQ(t.folder->remove_file(bad).error().kind(), ErrorKind::Protocol) << bad;
    EXPECT_EQ(t.folder->replace("inside.txt", bad).error().kind(), ErrorKind::Protocol) << bad;
    EXPECT_EQ(t.folder->rename_no_replace(bad, "x").error().kind(), ErrorKind::Protocol) << bad;
    EXPECT_EQ(t.folder->make_folders(bad).error().kind(), ErrorKind::Protocol) << bad;
    EXPECT_EQ(t.folder->list(bad).error().kind(), ErrorKind::Protocol) << bad;
  }
  // The root itself is listed, looked at and synced, never removed or renamed.
  EXPECT_TRUE(t.folder->look("").ok());
  EXPECT_TRUE(t.folder->sync("").ok());
  EXPECT_EQ(t.folder->remove_folder("").error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(t.folder->rename_no_replace("", "x").error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(snapshot(t.tmp.path()), before);
}

TEST(LocalFolderDoor, WhatAFileLooksLikeComesFromOneReading) {
  Tree t;
  write_file(t.root / "d" / "a.txt", "hello");
  // The second timespec is the modification time. Its 123456789 nanoseconds check that mtime holds
  // only the whole second and mtime_ns the rest.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.root / "d" / "a.txt").c_str(), times, 0), 0);
  struct stat st {};
  // stat gives the device and inode that look must report for the same file.
  ASSERT_EQ(::stat((t.root / "d" / "a.txt").c_str(), &st), 0);

  auto looked = t.folder->look("d/a.txt");
  ASSERT_TRUE(looked.ok() && looked->has_value());
  const LocalFile& file = **looked;
  EXPECT_EQ(file.kind, LocalKind::File);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.mtime, 1700000000);
  EXPECT_EQ(file.mtime_ns, 123456789);
  EXPECT_EQ(file.dev, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(file.ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_TRUE(file.seen_at.has_value());

  auto opened = t.folder->open_file("d/a.txt");
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  // same_file and an equal born show that the opened file is the one look described.
  EXPECT_TRUE(opened->file.same_file(file));
  EXPECT_EQ(opened->file.born, file.born);
  char buf[8] = {};
  // read returns 5 from an 8-byte buffer: the whole content and nothing more.
  EXPECT_EQ(::read(opened->fd.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A time before 1970 reads as 0.
  const timespec old[2] = {{-100, 0}, {-100, 0}};
  // A time 100 seconds before the epoch reads as 0.
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.root / "d" / "a.txt").c_str(), old, 0), 0);
  looked = t.folder->look("d/a.txt");
  ASSERT_TRUE(looked.ok() && looked->has_value());
  EXPECT_EQ((*looked)->mtime, 0);

  // Missing items (a missing parent, a parent that is a file) are none, not errors.
  for (const char* missing : {"nothing", "none/at/all", "inside.txt/below"}) {
    auto none = t.folder->look(missing);
    ASSERT_TRUE(none.ok()) << missing;
    EXPECT_FALSE(none->has_value()) << missing;
  }
  // A folder reports its kind and a size of 0.
  looked = t.folder->look("d");
  ASSERT_TRUE(looked.ok() && looked->has_value());
  EXPECT_TRUE((*looked)->is_folder());
  EXPECT_EQ((*looked)->size, 0u);
}

TEST(LocalFolderDoor, OpenFileTakesRegularFilesOnly) {
  Tree t;
  ASSERT_EQ(::mkfifo((t.root / "fifo").c_str(), 0600), 0);
  // A FIFO is refused without waiting for a writer.
  EXPECT_EQ(errno_of(t.folder->open_file("fifo")), EINVAL);
  // A folder gives EISDIR, and a missing name gives ENOENT.
  EXPECT_EQ(errno_of(t.folder->open_file("d")), EISDIR);
  EXPECT_EQ(errno_of(t.folder->open_file("missing")), ENOENT);
  auto failed = t.folder->open_file("d/missing.txt");
  ASSERT_FALSE(failed.ok());
  // The message carries the full path under the root, not just the relative one.
  EXPECT_NE(failed.error().message().find((t.root / "d/missing.txt").string()), std::string::npos)
      << failed.error().message();
}

TEST(LocalFolderDoor, ListsCreatesRenamesAndRemovesInsideTheFolder) {
  Tree t;
  // make_folders creates every missing level. Run again over an existing tree it succeeds, and so
  // does make_folder on an existing folder.
  ASSERT_TRUE(t.folder->make_folders("a/b/c").ok());
  EXPECT_TRUE(fs::is_directory(t.root / "a/b/c"));
  EXPECT_TRUE(t.folder->make_folders("a/b/c").ok());
  EXPECT_TRUE(t.folder->make_folder("a/b/c").ok());  // already a folder
  EXPECT_EQ(errno_of(t.folder->make_folder("inside.txt")), EEXIST);
  // make_folder creates only the last piece.
  EXPECT_EQ(errno_of(t.folder->make_folder("x/y")), ENOENT);  // its parent must exist

  auto made = t.folder->create_file("a/b", ".tolvrane-", ".tolvrane-part", 0600);
  ASSERT_TRUE(made.ok()) << made.error().debug();
  // The name is the prefix, 16 characters, then the suffix: 10 + 16 + 14 = 40 characters here.
  EXPECT_EQ(made->name.size(), std::string(".tolvrane-").size() + 16 + std::string(".tolvrane-part").size());
  ASSERT_EQ(::write(made->fd.get(), "new", 3), 3);
  // The file is synced, then the folder that holds its new name.
  ASSERT_TRUE(t.folder->sync("a/b/" + made->name).ok());
  ASSERT_TRUE(t.folder->sync("a/b").ok());

  auto listed = t.folder->list("a/b");
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{made->name, "c"}));
  // Listing reports each member's kind: the created file as File, c as Folder.
  for (const auto& m : *listed) EXPECT_EQ(m.file.kind, m.name == "c" ? LocalKind::Folder : LocalKind::File);

  // Across folders; refused over a name taken, replacing over one.
  ASSERT_TRUE(t.folder->rename_no_replace("a/b/" + made->name, "d/new.txt").ok());
  EXPECT_EQ(read_file(t.root / "d/new.txt"), "new");
  auto taken = t.folder->rename_no_replace("inside.txt", "d/new.txt");
  ASSERT_FALSE(taken.ok());
  // Over a taken name it fails with AlreadyExists, and the source keeps its content.
  EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(t.root / "inside.txt"), "inside bytes");
  // replace overwrites the target and leaves no file under the source name.
  ASSERT_TRUE(t.folder->replace("inside.txt", "d/new.txt").ok());
  EXPECT_EQ(read_file(t.root / "d/new.txt"), "inside bytes");
  EXPECT_FALSE(fs::exists(t.root / "inside.txt"));

  // A folder with content gives ENOTEMPTY, and remove_file on a folder gives EISDIR.
  EXPECT_EQ(errno_of(t.folder->remove_folder("d")), ENOTEMPTY);
  EXPECT_EQ(errno_of(t.folder->remove_file("d")), EISDIR);
  ASSERT_TRUE(t.folder->remove_file("d/new.txt").ok());
  ASSERT_TRUE(t.folder->remove_folder("d").ok());
  EXPECT_FALSE(fs::exists(t.root / "d"));
  // The file is already gone, so a second removal gives ENOENT.
  EXPECT_EQ(errno_of(t.folder->remove_file("d/new.txt")), ENOENT);
}

// A missing file reads as not held rather than as an error.
TEST(LocalFolderDoor, ALockHeldByAnotherOpenFileIsSeen) {
  Tree t;
  auto held = t.folder->held_by_another_program("inside.txt");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
  // A flock lock belongs to an open file description. This one is opened outside the door, so its
  // lock counts as another holder even within the same process.
  const int fd = ::open((t.root / "inside.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  held = t.folder->held_by_another_program("inside.txt");
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(*held);
  ::close(fd);
  held = t.folder->held_by_another_program("missing.txt");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
}

}  // namespace
}  // namespace tolvrane
