// The in-memory sync folder keeps the promises of the real one: never through a link, the system
// causes the item-failure rule reads, real descriptors, and a log of what was done.

#include "local_folder_twin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace tolvrane::test {
namespace {

// Reads from the current offset until read returns 0 at the end or a negative error, appending
// what came each time.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Zero on success, otherwise the system errno the error carries, so tests can compare causes
// directly.
int cause(const Status& status) { return status.ok() ? 0 : status.error().system_errno(); }
template <typename T>
int cause(const Result<T>& result) {
  return result.ok() ? 0 : result.error().system_errno();
}

TEST(LocalFolderTwin, DescribesItemsAsTheSystemWould) {
  LocalFolderTwin folder("/home/marie/Tolvrane");
  folder.write("a/b.txt", "contenu");
  // The link points outside the folder; it is seen as a link, never followed.
  folder.link("a/lien", "/etc");

  auto file = folder.look("a/b.txt");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->kind, LocalKind::File);
  EXPECT_EQ((*file)->size, 7u);
  // The item has an identity: a nonzero inode, with birth and seen times set.
  EXPECT_NE((*file)->ino, 0u);
  EXPECT_TRUE((*file)->born.has_value());
  EXPECT_TRUE((*file)->seen_at.has_value());
  EXPECT_EQ((*folder.look("a"))->kind, LocalKind::Folder);
  EXPECT_EQ((*folder.look("a/lien"))->kind, LocalKind::Link);
  // A missing name gives an ok result holding nothing, not an error.
  EXPECT_EQ(*folder.look("a/rien"), std::nullopt);
  EXPECT_EQ(*folder.look("rien/du/tout"), std::nullopt) << "a missing parent is nothing there";
  EXPECT_EQ(folder.full_path("a/b.txt"), "/home/marie/Tolvrane/a/b.txt");

  auto members = folder.list("a");
  ASSERT_TRUE(members.ok());
  // b.txt and the link lien; the link counts as a member though it is not followed.
  ASSERT_EQ(members->size(), 2u);

  // A rename keeps the identity, a new file has its own.
  const auto ino = (*file)->ino;
  // Renaming across folders, from a/b.txt to c.txt at the root, keeps the inode.
  ASSERT_TRUE(folder.rename_no_replace("a/b.txt", "c.txt").ok());
  EXPECT_EQ((*folder.look("c.txt"))->ino, ino);
  folder.write("d.txt", "x");
  EXPECT_NE((*folder.look("d.txt"))->ino, ino);

  // Seconds and nanoseconds are kept apart, and both come back as set.
  folder.set_mtime("c.txt", timespec{1'700'000'000, 123});
  EXPECT_EQ((*folder.look("c.txt"))->mtime, 1'700'000'000);
  EXPECT_EQ((*folder.look("c.txt"))->mtime_ns, 123);
}

TEST(LocalFolderTwin, NeverGoesThroughALink) {
  LocalFolderTwin folder("/racine");
  folder.write("vrai/x.txt", "X");
  folder.link("lien", "/ailleurs");

  // Each operation that would pass through lien, or open it as a file, fails with ELOOP as a
  // no-follow open does, whichever end of the path the link is on.
  EXPECT_EQ(cause(folder.look("lien/x.txt")), ELOOP);
  EXPECT_EQ(cause(folder.list("lien")), ELOOP);
  EXPECT_EQ(cause(folder.open_file("lien")), ELOOP);
  EXPECT_EQ(cause(folder.open_file("lien/x.txt")), ELOOP);
  EXPECT_EQ(cause(folder.create_file("lien", ".t-", ".part")), ELOOP);
  EXPECT_EQ(cause(folder.make_folder("lien/d")), ELOOP);
  EXPECT_EQ(cause(folder.make_folders("lien/d/e")), ELOOP);
  EXPECT_EQ(cause(folder.remove_file("lien/x.txt")), ELOOP);
  EXPECT_EQ(cause(folder.remove_folder("lien/d")), ELOOP);
  // For replace the link lies on the target's path; the source is a real file and stays.
  EXPECT_EQ(cause(folder.replace("vrai/x.txt", "lien/x.txt")), ELOOP);
  EXPECT_EQ(cause(folder.rename_no_replace("lien/x.txt", "y.txt")), ELOOP);
  EXPECT_EQ(cause(folder.sync("lien")), ELOOP);
  EXPECT_EQ(cause(folder.held_by_another_program("lien/x.txt")), ELOOP);
  // The link itself goes, never what it names.
  EXPECT_TRUE(folder.remove_file("lien").ok());
  EXPECT_EQ(folder.bytes("vrai/x.txt"), "X");
  // Nothing under vrai was touched by any of the refused calls.
  EXPECT_TRUE(folder.touched("vrai").empty());
}

TEST(LocalFolderTwin, GivesTheCausesTheItemRuleReads) {
  LocalFolderTwin folder("/racine");
  folder.write("f.txt", "F");
  folder.write("d/g.txt", "G");

  EXPECT_EQ(cause(folder.open_file("absent.txt")), ENOENT);
  EXPECT_EQ(cause(folder.list("absent")), ENOENT);
  EXPECT_EQ(cause(folder.make_folder("absent/d")), ENOENT);
  // make_folder where a file stands gives EEXIST; where a folder stands it succeeds.
  EXPECT_EQ(cause(folder.make_folder("f.txt")), EEXIST);
  EXPECT_TRUE(folder.make_folder("d").ok()) << "a folder already there is fine";
  // list on a file gives ENOTDIR, yet look through a file gives nothing there, as a missing parent
  // does.
  EXPECT_EQ(cause(folder.list("f.txt")), ENOTDIR);
  EXPECT_EQ(*folder.look("f.txt/x"), std::nullopt) << "a file on the way is nothing there";
  EXPECT_EQ(cause(folder.open_file("d")), EISDIR);
  EXPECT_EQ(cause(folder.remove_file("d")), EISDIR);
  // remove_folder does not remove contents: d still holds g.txt.
  EXPECT_EQ(cause(folder.remove_folder("d")), ENOTEMPTY);
  EXPECT_EQ(cause(folder.remove_folder("f.txt")), ENOTDIR);
  // replace onto a folder is refused with EISDIR.
  EXPECT_EQ(cause(folder.replace("d/g.txt", "d")), EISDIR);

  auto taken = folder.rename_no_replace("f.txt", "d/g.txt");
  ASSERT_FALSE(taken.ok());
  // The taken name surfaces as AlreadyExists rather than a raw errno, and neither file changes.
  EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(folder.bytes("d/g.txt"), "G");
  EXPECT_EQ(folder.bytes("f.txt"), "F");

  // Each of these is refused as Protocol: an absolute path, an empty component, a . or ..
  // component, a trailing slash.
  for (const char* bad : {"/f.txt", "a//b", "./f.txt", "d/..", "d/"}) {
    auto refused = folder.look(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Protocol) << bad;
  }
  // The root is named "" where it may be looked at, and nowhere else.
  EXPECT_TRUE(folder.look("").ok());
  EXPECT_TRUE(folder.list("").ok());
  // Removing, opening or renaming onto the root by "" is refused as Protocol.
  EXPECT_EQ(folder.remove_folder("").error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(folder.open_file("").error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(folder.rename_no_replace("f.txt", "").error().kind(), ErrorKind::Protocol);
}

TEST(LocalFolderTwin, HandsOutRealDescriptors) {
  LocalFolderTwin folder("/racine");
  folder.write("lu.txt", "à lire");
  auto opened = folder.open_file("lu.txt");
  ASSERT_TRUE(opened.ok());
  // The descriptor is real: a plain read gives the bytes, and the size given with it counts bytes,
  // so "à lire" is 7.
  EXPECT_EQ(read_all(opened->fd.get()), "à lire");
  EXPECT_EQ(opened->file.size, std::string("à lire").size());

  // A new file is made exclusively under a name of its own, written through its descriptor and
  // read back when it is renamed into place.
  auto made = folder.create_file("", ".tolvrane-", ".tolvrane-part");
  ASSERT_TRUE(made.ok());
  // The prefix, 16 characters, then the suffix: 10 + 16 + 14 = 40 characters.
  EXPECT_EQ(made->name.size(), std::string(".tolvrane-").size() + 16 + std::string(".tolvrane-part").size());
  EXPECT_TRUE(made->name.starts_with(".tolvrane-"));
  // "reçu" is five bytes, ç taking two; the look that follows sees them through the name.
  ASSERT_EQ(::write(made->fd.get(), "reçu", 5), 5);
  EXPECT_EQ((*folder.look(made->name))->size, 5u);
  // replace moves the new file over lu.txt, so the new file's own name is gone afterwards.
  ASSERT_TRUE(folder.replace(made->name, "lu.txt").ok());
  EXPECT_EQ(folder.bytes("lu.txt"), "reçu");
  EXPECT_EQ(*folder.look(made->name), std::nullopt);
  // The descriptor opened before still reads what was there then.
  ::lseek(opened->fd.get(), 0, SEEK_SET);
  // The earlier descriptor still reads the old bytes, as an open file replaced by rename does on a
  // POSIX system.
  EXPECT_EQ(read_all(opened->fd.get()), "à lire");

  folder.set_locked("lu.txt", true);
  // A locked file is reported as held by another program.
  EXPECT_TRUE(*folder.held_by_another_program("lu.txt"));
}

TEST(LocalFolderTwin, FoldsCaseLikeVfat) {
  // Folded compares names without regard to case, non-ASCII letters such as É included.
  LocalFolderTwin folder("/media/cle", LocalFolderTwin::Case::Folded);
  folder.write("Été/Rapport.TXT", "R");
  EXPECT_EQ(folder.bytes("été/rapport.txt"), "R");
  // "ÉTÉ" folds to the existing folder, so make_folder is fine; the same name where a file stands
  // gives EEXIST.
  EXPECT_TRUE(folder.make_folder("ÉTÉ").ok());
  EXPECT_EQ(cause(folder.make_folder("été/RAPPORT.txt")), EEXIST);
  // The target differs from the source only in case, so it is the same name and the rename is not
  // refused.
  auto taken = folder.rename_no_replace("Été/Rapport.TXT", "été/rapport.txt");
  EXPECT_TRUE(taken.ok()) << "a change of case alone is the same name";
  auto members = folder.list("Été");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  // The listing shows the name in the case given by the rename.
  EXPECT_EQ(members->front().name, "rapport.txt");

  LocalFolderTwin sensitive("/racine");
  sensitive.write("A.txt", "a");
  // Without folding, a name differing only in case is a different name and is not there.
  EXPECT_EQ(*sensitive.look("a.txt"), std::nullopt);
}

TEST(LocalFolderTwin, PlaysARacingWriter) {
  LocalFolderTwin folder("/racine");
  folder.write("sub/x.txt", "X");
  // The hook runs just before remove_file acts on sub/x.txt and replaces the folder sub with a
  // link, as a racing program might.
  folder.before("remove_file", "sub/x.txt", [&] { folder.swap_for_link("sub", "/ailleurs"); });

  // The remove finds the link on its way and fails with ELOOP instead of deleting through it.
  EXPECT_EQ(cause(folder.remove_file("sub/x.txt")), ELOOP);
  EXPECT_EQ(folder.kind("sub"), LocalKind::Link);
  EXPECT_TRUE(folder.touched("sub").empty());
  ASSERT_FALSE(folder.log().empty());
  EXPECT_EQ(folder.log().back().op, "remove_file");
  // The log records the failed step with its errno.
  EXPECT_EQ(folder.log().back().error, ELOOP);

  // Restores the folder sub with its file.
  folder.swap_back("sub");
  EXPECT_EQ(folder.bytes("sub/x.txt"), "X");
  EXPECT_TRUE(folder.remove_file("sub/x.txt").ok()) << "the hook ran once";
  // Now the remove went through, and sub shows one touch.
  EXPECT_EQ(folder.touched("sub").size(), 1u);
}

}  // namespace
}  // namespace tolvrane::test
