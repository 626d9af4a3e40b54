// The in-memory drive answers the real drive client as a WebDAV server that honours conditions
// would: listings the reader takes, conditional writes refused with 412, and the faults it is
// told to inject.

#include "drive_twin.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "files.h"
#include "paths.h"
#include "sync/transfers.h"

namespace tolvrane::test {
namespace {

// A local file to upload, on a real descriptor.
struct Upload {
  // Members are built in declaration order, so dir exists before path is formed from it; the file
  // holds exactly the given bytes, e.g. "nouveau" makes a 7-byte upload.
  explicit Upload(const std::string& bytes) : path(dir.path() / "f.txt") {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(files::write_all(fd.get(), bytes));
  }
  TempDir dir{"tolvrane-twin"};
  std::filesystem::path path;
};

TEST(DriveTwin, ListsAsTheReaderExpects) {
  auto drive = DriveTwin::create();
  // The name carries #, & and %, which need escaping in a URL; the listing must give the path back
  // exactly as it was put.
  drive->put("/Equipe/rapport #1 & 50%.pdf", "12345");
  drive->make_folder("/Equipe/Espace commun");
  auto client = drive->client();

  auto listing = client.list_folder("/Equipe");
  ASSERT_TRUE(listing.ok()) << listing.error().debug();
  // Two entries, the file and the folder, as the members of /Equipe.
  ASSERT_EQ(listing->size(), 2u);
  const RemoteEntry* file = nullptr;
  // Keeps the last entry that is not a folder; with one file in the listing, that is the file.
  for (const auto& e : *listing) {
    if (!e.is_dir) file = &e;
  }
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path, "/Equipe/rapport #1 & 50%.pdf");
  EXPECT_EQ(file->size, 5u);
  // The twin's clock has not moved since the put, so the entry's time is now.
  EXPECT_EQ(file->lastModified, drive->now());
  EXPECT_EQ(file->etag, drive->etag("/Equipe/rapport #1 & 50%.pdf"));

  auto one = client.stat("/Equipe/rapport #1 & 50%.pdf");
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->size, 5u);
  auto absent = client.stat("/Equipe/absent");
  // A missing item is an error of kind NotFound, not an ok result holding an empty optional.
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), ErrorKind::NotFound);
}

TEST(DriveTwin, EveryWriteGivesANewTagAndTheClocksTime) {
  auto drive = DriveTwin::create();
  drive->put("/a.txt", "1");
  const auto first = drive->etag("/a.txt");
  drive->advance(3);
  // Same bytes as before, after three ticks of the clock: the tag must still change and the time
  // must follow the clock.
  drive->put("/a.txt", "1");
  EXPECT_NE(drive->etag("/a.txt"), first);
  EXPECT_EQ(drive->mtime("/a.txt"), drive->now());
  drive->set_weak("/a.txt", true);
  // A weak tag starts with W/" as HTTP writes it.
  EXPECT_TRUE(drive->etag("/a.txt")->starts_with("W/\""));
  drive->set_tags(DriveTwin::Tags::None);
  drive->put("/b.txt", "2");
  // With tags turned off, new writes carry no tag at all.
  EXPECT_EQ(drive->etag("/b.txt"), std::nullopt);
}

TEST(DriveTwin, HonoursTheConditionsOfAWrite) {
  auto drive = DriveTwin::create();
  auto client = drive->client();
  Upload up("nouveau");
  drive->put("/f.txt", "ancien");
  // The plan's view of the old file: size 6 is "ancien", with its time and strong tag as they
  // stand now.
  const RemoteEntry planned{"/f.txt", "f.txt", false, 6, drive->mtime("/f.txt"), false, drive->etag("/f.txt")};

  // Nothing must be there.
  auto absent = client.put_file(up.path, "/f.txt", {}, put_over(nullptr));
  // put_over(nullptr) asks that nothing be there; the drive holds "ancien", so the write is
  // refused as a failed precondition.
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(is_precondition_failed(absent.error()));
  // The version the plan saw, strong tag: accepted once, then that tag is stale.
  EXPECT_TRUE(client.put_file(up.path, "/f.txt", {}, put_over(&planned)).ok());
  EXPECT_EQ(drive->bytes("/f.txt"), "nouveau");
  // The accepted write gave the file a new tag, so the same planned entry no longer matches.
  auto stale = client.put_file(up.path, "/f.txt", {}, put_over(&planned));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(is_precondition_failed(stale.error()));
  // A weak tag goes in the If list and is compared weakly; If-Match never matches it.
  drive->set_weak("/f.txt", true);
  RemoteEntry weak = planned;
  weak.etag = drive->etag("/f.txt");
  weak.lastModified = drive->mtime("/f.txt");
  // Seven bytes, the "nouveau" just written.
  weak.size = 7;
  // Deleting with the weak tag, time and size of the current file succeeds, so the weak comparison
  // matched.
  EXPECT_TRUE(client.delete_path("/f.txt", ItemKind::File, put_over(&weak)).ok());
  EXPECT_FALSE(drive->exists("/f.txt"));
  drive->put("/f.txt", "x");
  drive->set_weak("/f.txt", true);
  PutCondition if_match;
  if_match.if_match = drive->etag("/f.txt");
  // The file's current weak tag, sent as If-Match, is still refused.
  auto weak_match = client.put_file(up.path, "/f.txt", {}, if_match);
  ASSERT_FALSE(weak_match.ok());
  EXPECT_TRUE(is_precondition_failed(weak_match.error()));
  // Without tags, the time: a later write fails If-Unmodified-Since.
  PutCondition since;
  since.unmodified_since = drive->mtime("/f.txt");
  drive->advance(1);
  // The clock moved before this write, so the file's time is later than the one in the condition.
  drive->put("/f.txt", "y");
  auto later = client.put_file(up.path, "/f.txt", {}, since);
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(is_precondition_failed(later.error()));
  // The refused upload left the bytes of the last write in place.
  EXPECT_EQ(drive->bytes("/f.txt"), "y");
}

TEST(DriveTwin, AnswersFoldersAndMovesAsApacheDoes) {
  auto drive = DriveTwin::create();
  auto client = drive->client();
  ASSERT_TRUE(client.mkcol("/d").ok());
  // A second MKCOL on the same path answers AlreadyExists, and one whose parent is missing answers
  // MissingParent.
  EXPECT_EQ(client.mkcol("/d").error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(client.mkcol("/x/y").error().kind(), ErrorKind::MissingParent);
  drive->put("/d/a.txt", "A");
  drive->put("/b.txt", "B");
  // Without overwrite, a move onto an existing file is refused and the target keeps its bytes.
  EXPECT_FALSE(client.move_to("/d/a.txt", "/b.txt", false).ok());
  EXPECT_EQ(drive->bytes("/b.txt"), "B");
  ASSERT_TRUE(client.move_to("/d", "/e", false, ItemKind::Folder).ok());
  EXPECT_EQ(drive->bytes("/e/a.txt"), "A");
  EXPECT_FALSE(drive->exists("/d"));
  ASSERT_TRUE(client.delete_path("/e", ItemKind::Folder).ok());
  EXPECT_FALSE(drive->exists("/e/a.txt"));
  // Every request is recorded, refused ones too, and folders are written with a trailing slash
  // while files are not.
  EXPECT_EQ(drive->writes(), (std::vector<std::string>{"MKCOL /d/", "MKCOL /d/", "MKCOL /x/y/", "MOVE /d/a.txt",
                                                        "MOVE /d/", "DELETE /e/"}));
}

TEST(DriveTwin, InjectsFaults) {
  auto drive = DriveTwin::create();
  auto client = drive->client();
  drive->put("/a.txt", "0123456789");
  TempDir dir("tolvrane-twin");

  // Answers 423 to the next single GET of /a.txt.
  drive->fail("GET", "/a.txt", 423, 1);
  auto locked = client.get_to_file("/a.txt", dir.path() / "a");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().status(), 423);
  // Only the first: the second GET is served, in pieces.
  auto served = client.get_to_file("/a.txt", dir.path() / "a");
  ASSERT_TRUE(served.ok());
  // All ten bytes of "0123456789" arrive, whatever pieces they came in.
  EXPECT_EQ(*served, 10u);

  drive->add_fault(DriveTwin::Fault{"GET", "/a.txt", 1, DriveTwin::FaultKind::CutBody, 0, 4});
  auto cut = client.get_to_file("/a.txt", dir.path() / "a");
  ASSERT_FALSE(cut.ok());
  // A body cut short surfaces as a Network error.
  EXPECT_EQ(cut.error().kind(), ErrorKind::Network);

  bool ran = false;
  drive->before("PROPFIND", "/a.txt", [&] {
    ran = true;
    // "changé" is seven bytes in UTF-8, é taking two.
    drive->put("/a.txt", "changé");
  });
  auto seen = client.stat("/a.txt");
  EXPECT_TRUE(ran);
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ((*seen)->size, 7u) << "the hook runs before the answer";

  drive->go_down(503);
  // While down, every request gets 503, even a stat of the root.
  EXPECT_EQ(client.stat("/").error().status(), 503);
  drive->clear_faults();
  EXPECT_TRUE(client.stat("/").ok());
  // Three GETs: the one answered 423, the one served and the one cut short.
  EXPECT_EQ(drive->count("GET", "/a.txt"), 3u);
  // The last request was the stat of the root, answered 207 as a PROPFIND listing is.
  EXPECT_EQ(drive->log().back().status, 207);
}

}  // namespace
}  // namespace tolvrane::test
