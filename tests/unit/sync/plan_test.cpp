// The three-way comparison, folder classes, folder orders and rename detection, as tables
// over the pure planning core.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sync/planning.h"

namespace tolvrane {

void PrintTo(const SyncAction& a, std::ostream* os) {
  static const char* names[] = {"Download", "Upload", "Conflict", "DeleteLocal", "DeleteRemote", "Move"};
  *os << names[static_cast<int>(a.kind)] << "(" << a.path;
  if (!a.from.empty()) *os << " from " << a.from;
  *os << ")";
}

namespace {

using K = SyncActionKind;

RemoteEntry rfile(const std::string& path, std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime) {
  return RemoteEntry{path, path.substr(path.rfind('/') + 1), false, size, mtime};
}
RemoteEntry rdir(const std::string& path) {
  return RemoteEntry{path, path.substr(path.rfind('/') + 1), true, std::nullopt, std::nullopt};
}
LocalEntry lfile(std::uint64_t size, std::int64_t mtime) { return LocalEntry{size, mtime, false}; }
LocalEntry ldir() { return LocalEntry{0, 0, true}; }
EntryRow row(const std::string& path, std::optional<std::int64_t> rs, std::optional<std::int64_t> rm,
             std::optional<std::int64_t> ls, std::optional<std::int64_t> lm) {
  return EntryRow{path, false, rs, rm, ls, lm};
}
RemoteEntry tagged(RemoteEntry e, std::string etag) {
  e.etag = std::move(etag);
  return e;
}
EntryRow tagged(EntryRow d, std::string etag) {
  d.remote_etag = std::move(etag);
  return d;
}
EntryRow dirrow(const std::string& path) { return EntryRow{path, true, {}, {}, {}, {}}; }

struct Views {
  RemoteMap remote;
  LocalMap local;
  RowMap rows;

  Views& r(RemoteEntry e) {
    std::string k = e.path;
    remote[k] = std::move(e);
    return *this;
  }
  Views& l(const std::string& k, LocalEntry e) {
    local[k] = e;
    return *this;
  }
  Views& d(EntryRow e) {
    std::string k = e.path;
    rows[k] = std::move(e);
    return *this;
  }
  PassPlan plan() const { return plan_changes(remote, local, rows); }
};

std::vector<SyncAction> sorted(std::vector<SyncAction> a) {
  std::sort(a.begin(), a.end(), [](const SyncAction& x, const SyncAction& y) { return x.path < y.path; });
  return a;
}
std::vector<std::string> sorted(std::vector<std::string> a) {
  std::sort(a.begin(), a.end());
  return a;
}
std::vector<std::string> keys(const std::vector<FolderStep>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.push_back(step.key);
  return out;
}

// The file /Z/f as last agreed: drive 10 bytes at 100, local 20 bytes at 200.
const std::string F = "/Z/f";
const EntryRow known = row(F, 10, 100, 20, 200);

struct FileCase {
  const char* what;
  std::optional<RemoteEntry> r;
  std::optional<LocalEntry> l;
  std::optional<EntryRow> d;
  std::optional<K> expected;
};

TEST(FileDecisions, FollowTheThreeWayTable) {
  const RemoteEntry same = rfile(F, 10, 100);
  const RemoteEntry newer = rfile(F, 10, 101);
  const LocalEntry untouched = lfile(20, 200);
  const LocalEntry edited = lfile(20, 201);
  const std::vector<FileCase> cases = {
      {"changed on both sides", newer, edited, known, K::Conflict},
      {"changed on the drive only", newer, untouched, known, K::Download},
      {"changed locally only", same, edited, known, K::Upload},
      {"unchanged", same, untouched, known, std::nullopt},
      {"on both sides without a row, even identical", same, untouched, std::nullopt, K::Conflict},
      {"gone locally, changed on the drive", newer, std::nullopt, known, K::Download},
      {"gone locally, unchanged on the drive", same, std::nullopt, known, K::DeleteRemote},
      {"new on the drive", same, std::nullopt, std::nullopt, K::Download},
      {"gone on the drive, unchanged locally", std::nullopt, untouched, known, K::DeleteLocal},
      {"gone on the drive, changed locally", std::nullopt, edited, known, K::Upload},
      {"new locally", std::nullopt, untouched, std::nullopt, K::Upload},
      {"gone on both sides: the row stays", std::nullopt, std::nullopt, known, std::nullopt},
      // The fine points of the two comparisons.
      {"drive size differs", rfile(F, 11, 100), untouched, known, K::Download},
      {"drive size absent against a stored one", rfile(F, std::nullopt, 100), untouched, known, K::Download},
      {"drive time absent against a stored one", rfile(F, 10, std::nullopt), untouched, known, K::Download},
      {"drive size and time absent on both", rfile(F, std::nullopt, std::nullopt), untouched,
       row(F, std::nullopt, std::nullopt, 20, 200), std::nullopt},
      {"drive values present against an empty row", same, untouched, row(F, std::nullopt, std::nullopt, 20, 200),
       K::Download},
      {"local size differs", same, lfile(21, 200), known, K::Upload},
      {"stored local time absent: counts as changed", same, untouched, row(F, 10, 100, 20, std::nullopt),
       K::Upload},
      {"stored local size absent: counts as changed", same, untouched, row(F, 10, 100, std::nullopt, 200),
       K::Upload},
      // A row without local values must never let a local file be deleted.
      {"gone on the drive, stored local values absent", std::nullopt, untouched,
       row(F, 10, 100, std::nullopt, std::nullopt), K::Upload},
      {"local time 0 matches a stored 0", same, lfile(20, 0), row(F, 10, 100, 20, 0), std::nullopt},
      {"a local folder where the drive has a file, no row", same, ldir(), std::nullopt, K::Conflict},
      // Drive tags, when the listing and the row both hold one: a same-size edit within the
      // second the row was written changes the tag alone.
      {"drive tag differs, size and time the same", tagged(same, "\"b\""), untouched, tagged(known, "\"a\""),
       K::Download},
      {"drive tag differs and the local file changed", tagged(same, "\"b\""), edited, tagged(known, "\"a\""),
       K::Conflict},
      {"drive tag differs, gone locally: never deleted", tagged(same, "\"b\""), std::nullopt,
       tagged(known, "\"a\""), K::Download},
      {"drive tags differing only in case", tagged(same, "\"A\""), untouched, tagged(known, "\"a\""), K::Download},
      {"the same tag", tagged(same, "\"a\""), untouched, tagged(known, "\"a\""), std::nullopt},
      {"the same tag, weak on one side", tagged(same, "\"a\""), untouched, tagged(known, "W/\"a\""), std::nullopt},
      {"the same tag, weak on the other", tagged(same, "W/\"a\""), edited, tagged(known, "\"a\""), K::Upload},
      {"a tag listed, none stored", tagged(same, "\"a\""), untouched, known, std::nullopt},
      {"a tag stored, none listed", same, untouched, tagged(known, "\"a\""), std::nullopt},
      {"the same tag does not hide another time", tagged(newer, "\"a\""), untouched, tagged(known, "\"a\""),
       K::Download},
  };
  for (const FileCase& c : cases) {
    Views v;
    if (c.r) v.r(*c.r);
    if (c.l) v.l(F, *c.l);
    if (c.d) v.d(*c.d);
    const PassPlan plan = v.plan();
    std::vector<SyncAction> expected;
    if (c.expected) expected.push_back({F, *c.expected, {}});
    EXPECT_EQ(plan.actions, expected) << c.what;
  }
}

TEST(FileDecisions, EveryKeyOfEveryViewIsPlannedOnceAndTheMapsAreKept) {
  Views v;
  v.r(rfile("/Z/down", 1, 1)).l("/Z/up", lfile(2, 2)).d(row("/Z/gone", 1, 1, 1, 1)).r(rfile("/Z/gone", 1, 1));
  v.r(rfile("/Z/same", 1, 1)).l("/Z/same", lfile(1, 1)).d(row("/Z/same", 1, 1, 1, 1));
  const PassPlan plan = v.plan();
  EXPECT_EQ(sorted(plan.actions), (std::vector<SyncAction>{{"/Z/down", K::Download, {}},
                                                           {"/Z/gone", K::DeleteRemote, {}},
                                                           {"/Z/up", K::Upload, {}}}));
  EXPECT_EQ(plan.remote.size(), 3u);
  EXPECT_EQ(plan.local.size(), 2u);
  EXPECT_EQ(plan.rows.size(), 2u);
  EXPECT_EQ(plan.generation, 0u);
}

struct FolderCase {
  const char* what;
  bool r, l, d;
  std::vector<FolderStep> PassPlan::*list;  // nullptr: in no list
};

TEST(FolderClasses, FollowTheFolderTable) {
  const std::string D = "/Z/d";
  const std::vector<FolderCase> cases = {
      {"everywhere", true, true, true, nullptr},
      {"on both sides, no row", true, true, false, &PassPlan::dirs_to_record},
      {"gone locally", true, false, true, &PassPlan::dirs_to_delete_remote},
      {"new on the drive", true, false, false, &PassPlan::dirs_to_create_local},
      {"new locally", false, true, false, &PassPlan::dirs_to_create_remote},
      {"gone on the drive, nothing sent into it", false, true, true, &PassPlan::dirs_to_remove_local},
      {"gone on both sides", false, false, true, &PassPlan::dirs_to_forget},
  };
  for (const FolderCase& c : cases) {
    Views v;
    if (c.r) v.r(rdir(D));
    if (c.l) v.l(D, ldir());
    if (c.d) v.d(dirrow(D));
    PassPlan planned = v.plan();
    // The steps point into the plan's maps, which keep their entries when the plan moves.
    const PassPlan plan = std::move(planned);
    for (auto list : {&PassPlan::dirs_to_record, &PassPlan::dirs_to_create_local, &PassPlan::dirs_to_create_remote,
                      &PassPlan::dirs_to_remove_local, &PassPlan::dirs_to_delete_remote, &PassPlan::dirs_to_forget}) {
      const std::vector<std::string> expected = list == c.list ? std::vector<std::string>{D} : std::vector<std::string>{};
      EXPECT_EQ(keys(plan.*list), expected) << c.what;
    }
    EXPECT_TRUE(plan.actions.empty()) << c.what;
    if (!c.list || (plan.*c.list).size() != 1) continue;
    // Execution reads each folder step's drive entry, local entry and row from the step itself.
    const FolderStep& step = (plan.*c.list).front();
    EXPECT_EQ(step.remote, c.r ? &plan.remote.at(D) : nullptr) << c.what;
    EXPECT_EQ(step.local, c.l ? &plan.local.at(D) : nullptr) << c.what;
    EXPECT_EQ(step.row, c.d ? &plan.rows.at(D) : nullptr) << c.what;
  }
}

TEST(FolderClasses, MixedFileAndFolderAtOneKey) {
  const std::string K1 = "/Z/x";
  {
    // The drive says folder: no file action; the folder is created locally.
    const PassPlan plan = Views().r(rdir(K1)).l(K1, lfile(3, 3)).plan();
    EXPECT_TRUE(plan.actions.empty());
    EXPECT_EQ(keys(plan.dirs_to_create_local), std::vector<std::string>{K1});
  }
  {
    // Same, with a folder row: the folder counts as gone locally.
    const PassPlan plan = Views().r(rdir(K1)).l(K1, lfile(3, 3)).d(dirrow(K1)).plan();
    EXPECT_TRUE(plan.actions.empty());
    EXPECT_EQ(keys(plan.dirs_to_delete_remote), std::vector<std::string>{K1});
    EXPECT_TRUE(plan.dirs_to_create_local.empty());
  }
  {
    // The drive says file, the local side has a folder: a conflict and a folder to create.
    const PassPlan plan = Views().r(rfile(K1, 3, 3)).l(K1, ldir()).plan();
    EXPECT_EQ(plan.actions, (std::vector<SyncAction>{{K1, K::Conflict, {}}}));
    EXPECT_EQ(keys(plan.dirs_to_create_remote), std::vector<std::string>{K1});
  }
  {
    // A file row, but the local side has a folder now and the drive nothing: the local view
    // decides (a folder), so no file action, and the folder is created on the drive.
    const PassPlan plan = Views().l(K1, ldir()).d(row(K1, 1, 1, 1, 1)).plan();
    EXPECT_TRUE(plan.actions.empty());
    EXPECT_EQ(keys(plan.dirs_to_create_remote), std::vector<std::string>{K1});
  }
}

TEST(FolderClasses, AFolderGoneOnTheDriveIsRecreatedWhenSomethingIsSentIntoIt) {
  const std::string D = "/Z/d";
  struct Case {
    const char* what;
    Views views;
    bool recreated;
  };
  auto base = [&] { return Views().l(D, ldir()).d(dirrow(D)); };
  std::vector<Case> cases;
  cases.push_back({"a new file inside", base().l(D + "/new.txt", lfile(1, 1)), true});
  cases.push_back({"a new file two levels down", base().l(D + "/s", ldir()).l(D + "/s/new.txt", lfile(1, 1)), true});
  cases.push_back({"a changed known file inside", base().l(D + "/k.txt", lfile(2, 2)).d(row(D + "/k.txt", 1, 1, 1, 1)),
                   true});
  cases.push_back({"an unchanged known file inside", base().l(D + "/k.txt", lfile(1, 1)).d(row(D + "/k.txt", 1, 1, 1, 1)),
                   false});
  cases.push_back({"a new file in a sibling sharing the prefix", base().l("/Z/d2", ldir()).l("/Z/d2/n", lfile(1, 1)),
                   false});
  cases.push_back({"a conflict inside",
                   base().l(D + "/c.txt", lfile(1, 1)).r(rdir("/Z")).r(rfile(D + "/c.txt", 1, 1)), true});
  // A file moved into the folder is a Move, not an Upload: the folder is not kept for it.
  cases.push_back({"only a move into it",
                   base().l(D + "/moved.txt", lfile(7, 70)).r(rfile("/Z/old.txt", 7, 9)).d(row("/Z/old.txt", 7, 9, 7, 70)),
                   false});
  for (const Case& c : cases) {
    const PassPlan plan = c.views.plan();
    const auto create_remote = keys(plan.dirs_to_create_remote);
    const auto remove_local = keys(plan.dirs_to_remove_local);
    const bool created = std::count(create_remote.begin(), create_remote.end(), D) == 1;
    const bool removed = std::count(remove_local.begin(), remove_local.end(), D) == 1;
    EXPECT_EQ(created, c.recreated) << c.what;
    EXPECT_EQ(removed, !c.recreated) << c.what;
  }
}

TEST(FolderOrders, ParentsFirstForCreationChildrenFirstForRemoval) {
  Views v;
  for (const char* k : {"/Z/a/b/c", "/Z/a", "/Z/x/y", "/Z/a/b", "/Z/x"}) v.r(rdir(k));
  for (const char* k : {"/Z/p/q/r", "/Z/p", "/Z/p/q"}) v.l(k, ldir());
  for (const char* k : {"/Z/m", "/Z/m/n/o", "/Z/m/n"}) v.l(k, ldir()).d(dirrow(k));
  for (const char* k : {"/Z/g", "/Z/g/h/i", "/Z/g/h"}) v.r(rdir(k)).d(dirrow(k));
  const PassPlan plan = v.plan();

  auto depths = [](const std::vector<std::string>& keys) {
    std::vector<std::size_t> out;
    for (const auto& k : keys) out.push_back(path_depth(k));
    return out;
  };
  EXPECT_EQ(depths(keys(plan.dirs_to_create_local)), (std::vector<std::size_t>{2, 2, 3, 3, 4}));
  EXPECT_EQ(sorted(keys(plan.dirs_to_create_local)),
            (std::vector<std::string>{"/Z/a", "/Z/a/b", "/Z/a/b/c", "/Z/x", "/Z/x/y"}));
  EXPECT_EQ(keys(plan.dirs_to_create_remote), (std::vector<std::string>{"/Z/p", "/Z/p/q", "/Z/p/q/r"}));
  EXPECT_EQ(keys(plan.dirs_to_remove_local), (std::vector<std::string>{"/Z/m/n/o", "/Z/m/n", "/Z/m"}));
  EXPECT_EQ(keys(plan.dirs_to_delete_remote), (std::vector<std::string>{"/Z/g/h/i", "/Z/g/h", "/Z/g"}));
}

TEST(Renames, AUniqueSizeAndTimeBecomesOneMove) {
  struct Case {
    const char* what;
    std::string old_key, new_key;
  };
  for (const Case& c : {Case{"in place", "/Z/old.txt", "/Z/new.txt"},
                        Case{"to another folder", "/Z/a/x.txt", "/Z/b/x.txt"},
                        Case{"to the zone's top", "/Z/a/b/x.txt", "/Z/y.txt"}}) {
    const PassPlan plan = Views()
                              .r(rfile(c.old_key, 5, 999))
                              .d(row(c.old_key, 5, 999, 5, 50))
                              .l(c.new_key, lfile(5, 50))
                              .l("/Z/other", lfile(6, 60))
                              .plan();
    EXPECT_EQ(sorted(plan.actions), sorted({{c.new_key, K::Move, c.old_key}, {"/Z/other", K::Upload, {}}}))
        << c.what;
  }
}

// The same size and time are not the same file: the row's file identity decides when it has
// one, else the move is made only once the bytes compare equal.
TEST(Renames, TheRowsFileIdentityDecidesWhetherItIsTheSameFile) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> dev, ino;  // recorded for the vanished file
    std::vector<SyncAction> expected;
    bool verify;
  };
  const std::vector<SyncAction> sent_and_deleted = {{"/Z/new.txt", K::Upload, {}}, {"/Z/old.txt", K::DeleteRemote, {}}};
  for (const Case& c : {Case{"the very file, renamed", 7, 42, {{"/Z/new.txt", K::Move, "/Z/old.txt"}}, false},
                        Case{"another file given its size and time", 7, 43, sent_and_deleted, false},
                        Case{"on another device", 8, 42, sent_and_deleted, false},
                        Case{"a row that does not say", std::nullopt, std::nullopt,
                             {{"/Z/new.txt", K::Move, "/Z/old.txt"}}, true}}) {
    EntryRow d = row("/Z/old.txt", 5, 999, 5, 50);
    d.local_dev = c.dev;
    d.local_ino = c.ino;
    const PassPlan plan =
        Views().r(rfile("/Z/old.txt", 5, 999)).d(d).l("/Z/new.txt", LocalEntry{5, 50, false, 7, 42}).plan();
    EXPECT_EQ(sorted(plan.actions), sorted(c.expected)) << c.what;
    if (plan.actions.size() == 1) {
      EXPECT_EQ(plan.actions[0].verify, c.verify) << c.what;
    }
  }
}

// A row read in the second of its file's last write cannot tell a later edit of that second by
// the whole-second time: the nanoseconds recorded with it must still be the file's.
TEST(FileDecisions, ARowWrittenInItsFilesSecondAlsoComparesTheNanoseconds) {
  struct Case {
    const char* what;
    std::int64_t seen_at;   // when the row's local side was read
    std::int64_t local_ns;  // the file's nanoseconds now (recorded: 100)
    bool drive_changed;
    std::optional<K> expected;
  };
  for (const Case& c : {Case{"racy, rewritten, drive unchanged", 200, 900, false, K::Upload},
                        Case{"racy, rewritten, drive changed", 200, 900, true, K::Conflict},
                        Case{"racy, untouched, drive unchanged", 200, 100, false, std::nullopt},
                        Case{"racy, untouched, drive changed", 200, 100, true, K::Download},
                        Case{"read a second later, nanoseconds differ", 201, 900, false, std::nullopt},
                        Case{"read a second later, drive changed", 201, 900, true, K::Download}}) {
    EntryRow d = known;
    d.local_seen_at = c.seen_at;
    d.local_mtime_ns = 100;
    const PassPlan plan = Views()
                              .r(rfile(F, 10, c.drive_changed ? 101 : 100))
                              .l(F, LocalEntry{20, 200, false, 0, 0, c.local_ns})
                              .d(d)
                              .plan();
    if (c.expected) {
      EXPECT_EQ(plan.actions, (std::vector<SyncAction>{{F, *c.expected, {}}})) << c.what;
    } else {
      EXPECT_TRUE(plan.actions.empty()) << c.what;
    }
  }
}

// An upload of this device whose file changed while it was sent left what the drive shows: the
// next pass sends the file over it, unless someone changed the drive's file since.
TEST(FileDecisions, TheDrivesFileAsAnInterruptedUploadLeftItIsSentOver) {
  for (const bool drive_changed_since : {false, true}) {
    PassPlan plan = plan_changes(RemoteMap{{F, rfile(F, 50, drive_changed_since ? 301 : 300)}},
                                 LocalMap{{F, lfile(30, 400)}}, RowMap{{F, known}},
                                 UploadMap{{F, UploadBegun{F, 50, 300, {}}}});
    EXPECT_EQ(plan.actions, (std::vector<SyncAction>{{F, drive_changed_since ? K::Conflict : K::Upload, {}}}))
        << drive_changed_since;
  }
}

// A file removed here, or replaced by a folder, while it was sent: the drive's file is this
// device's own upload (the one its note describes, to the tag) and goes, with or without a row,
// never fetched back. Any other version of the drive's file is fetched as usual.
TEST(FileDecisions, TheDrivesFileAnUploadLeftForAFileRemovedSinceIsDeleted) {
  struct Case {
    const char* what;
    RemoteEntry remote;
    bool row;
    bool local_folder;
    std::optional<K> expected;  // the file action; none when the name is a type change
    bool type_change = false;
  };
  const RemoteEntry left = tagged(rfile(F, 50, 300), "\"up\"");
  const std::vector<Case> cases = {
      {"removed, with a row", left, true, false, K::DeleteRemote},
      {"removed, never synced before", left, false, false, K::DeleteRemote},
      {"removed, the drive's file written again since", tagged(rfile(F, 50, 301), "\"up\""), true, false, K::Download},
      {"removed, another version of the same size and second", tagged(rfile(F, 50, 300), "\"other\""), false, false,
       K::Download},
      {"replaced by a folder, with a row", left, true, true, std::nullopt, true},
      {"replaced by a folder, never synced before", left, false, true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    LocalMap local;
    if (c.local_folder) local[F] = ldir();
    RowMap rows;
    if (c.row) rows[F] = known;
    UploadBegun note{F, 50, 300, "\"up\""};
    PassPlan plan = plan_changes(RemoteMap{{F, c.remote}}, std::move(local), std::move(rows), UploadMap{{F, note}});
    const auto changes = find_type_changes(plan);
    if (c.type_change) {
      ASSERT_EQ(changes.size(), 1u) << c.what;
      EXPECT_EQ(changes[0].kind, TypeChangeKind::LocalFolderOverDriveFile) << c.what;
      EXPECT_TRUE(changes[0].other_side_unchanged) << c.what << ": the drive's file does not give way";
    } else {
      EXPECT_TRUE(changes.empty()) << c.what;
    }
    if (c.expected) {
      EXPECT_EQ(plan.actions, (std::vector<SyncAction>{{F, *c.expected, {}}})) << c.what;
    }
  }
}

// The drive's file left by an upload of a file removed while it was sent is never taken for the
// old file moved to a new name: it holds other bytes than the row's.
TEST(Renames, NoMoveFromAFileTheDriveHoldsNoLongerAsItsRowSays) {
  const EntryRow old_row = row("/Z/old", 5, 9, 5, 50);
  PassPlan plan = plan_changes(RemoteMap{{"/Z/old", rfile("/Z/old", 7, 12)}}, LocalMap{{"/Z/new", lfile(5, 50)}},
                               RowMap{{"/Z/old", old_row}}, UploadMap{{"/Z/old", UploadBegun{"/Z/old", 7, 12, {}}}});
  EXPECT_EQ(sorted(plan.actions),
            (std::vector<SyncAction>{{"/Z/new", K::Upload, {}}, {"/Z/old", K::DeleteRemote, {}}}));
}

TEST(Renames, NoMoveWithoutAUniquePairOrWithoutTheStoredLocalValues) {
  struct Case {
    const char* what;
    Views views;
    std::vector<SyncAction> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"two new files carry the pair",
                   Views().r(rfile("/Z/old", 5, 9)).d(row("/Z/old", 5, 9, 5, 50)).l("/Z/n1", lfile(5, 50)).l("/Z/n2", lfile(5, 50)),
                   {{"/Z/n1", K::Upload, {}}, {"/Z/n2", K::Upload, {}}, {"/Z/old", K::DeleteRemote, {}}}});
  cases.push_back({"two vanished files carry the pair",
                   Views()
                       .r(rfile("/Z/o1", 5, 9)).d(row("/Z/o1", 5, 9, 5, 50))
                       .r(rfile("/Z/o2", 5, 9)).d(row("/Z/o2", 5, 9, 5, 50))
                       .l("/Z/n", lfile(5, 50)),
                   {{"/Z/n", K::Upload, {}}, {"/Z/o1", K::DeleteRemote, {}}, {"/Z/o2", K::DeleteRemote, {}}}});
  cases.push_back({"the vanished row has no local time",
                   Views().r(rfile("/Z/old", 5, 9)).d(row("/Z/old", 5, 9, 5, std::nullopt)).l("/Z/n", lfile(5, 50)),
                   {{"/Z/n", K::Upload, {}}, {"/Z/old", K::DeleteRemote, {}}}});
  cases.push_back({"the vanished row has no local size",
                   Views().r(rfile("/Z/old", 5, 9)).d(row("/Z/old", 5, 9, std::nullopt, 50)).l("/Z/n", lfile(5, 50)),
                   {{"/Z/n", K::Upload, {}}, {"/Z/old", K::DeleteRemote, {}}}});
  cases.push_back({"the time differs by a second",
                   Views().r(rfile("/Z/old", 5, 9)).d(row("/Z/old", 5, 9, 5, 50)).l("/Z/n", lfile(5, 51)),
                   {{"/Z/n", K::Upload, {}}, {"/Z/old", K::DeleteRemote, {}}}});
  // An upload of a file that has a row is a local edit, not a new file.
  cases.push_back({"the uploaded file is a known one",
                   Views()
                       .r(rfile("/Z/old", 5, 9)).d(row("/Z/old", 5, 9, 5, 50))
                       .l("/Z/k", lfile(5, 50)).d(row("/Z/k", std::nullopt, std::nullopt, 4, 40)),
                   {{"/Z/k", K::Upload, {}}, {"/Z/old", K::DeleteRemote, {}}}});
  // The vanished file changed on the drive: it is downloaded again, never moved over.
  cases.push_back({"the vanished file changed on the drive",
                   Views().r(rfile("/Z/old", 5, 10)).d(row("/Z/old", 5, 9, 5, 50)).l("/Z/n", lfile(5, 50)),
                   {{"/Z/n", K::Upload, {}}, {"/Z/old", K::Download, {}}}});
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(c.views.plan().actions), sorted(c.expected)) << c.what;
  }
}

TEST(Renames, TheMoveTakesThePlaceOfItsUploadAndOtherActionsKeepTheirOrder) {
  LocalMap local{{"/Z/a", lfile(1, 1)}, {"/Z/n1", lfile(5, 50)}, {"/Z/n2", lfile(6, 60)}};
  RowMap rows{{"/Z/o1", row("/Z/o1", 5, 9, 5, 50)}, {"/Z/o2", row("/Z/o2", 6, 9, 6, 60)}};
  std::vector<SyncAction> actions = {
      {"/Z/a", K::Upload, {}},   {"/Z/o2", K::DeleteRemote, {}}, {"/Z/n1", K::Upload, {}},
      {"/Z/z", K::Download, {}}, {"/Z/o1", K::DeleteRemote, {}}, {"/Z/n2", K::Upload, {}},
  };
  detect_renames(actions, local, rows);
  EXPECT_EQ(actions, (std::vector<SyncAction>{{"/Z/a", K::Upload, {}},
                                              {"/Z/n1", K::Move, "/Z/o1"},
                                              {"/Z/z", K::Download, {}},
                                              {"/Z/n2", K::Move, "/Z/o2"}}));
  std::vector<SyncAction> untouched = {{"/Z/a", K::Upload, {}}, {"/Z/z", K::Download, {}}};
  const auto before = untouched;
  detect_renames(untouched, local, rows);
  EXPECT_EQ(untouched, before);
}

TEST(Planning, TheFirstPassAfterAClearPlansAConflictForEveryFilePresentOnBothSides) {
  Views v;
  v.r(rdir("/Z/s")).l("/Z/s", ldir());
  for (int i = 0; i < 5; ++i) {
    const std::string k = "/Z/s/f" + std::to_string(i);
    v.r(rfile(k, 3, 3)).l(k, lfile(3, 3));
  }
  const PassPlan plan = v.plan();
  EXPECT_EQ(plan.actions.size(), 5u);
  for (const auto& a : plan.actions) EXPECT_EQ(a.kind, K::Conflict) << a.path;
  EXPECT_EQ(keys(plan.dirs_to_record), std::vector<std::string>{"/Z/s"});
}

}  // namespace
}  // namespace tolvrane

namespace tolvrane {
namespace {

// Execution reads each action's drive entry, local entry and row from the action itself.
TEST(Planning, EachActionCarriesTheViewsItWasPlannedFrom) {
  Views v;
  v.r(rfile("/Z/down", 2, 20)).l("/Z/down", lfile(1, 10)).d(row("/Z/down", 1, 10, 1, 10));
  v.l("/Z/new", lfile(3, 30));
  v.r(rfile("/Z/old", 5, 9)).d(row("/Z/old", 5, 9, 5, 50)).l("/Z/moved", lfile(5, 50));
  const PassPlan plan = v.plan();
  ASSERT_EQ(plan.actions.size(), 3u);
  for (const SyncAction& a : plan.actions) {
    if (a.path == "/Z/down") {
      EXPECT_EQ(a.kind, K::Download);
      EXPECT_EQ(a.remote, &plan.remote.at("/Z/down"));
      EXPECT_EQ(a.local, &plan.local.at("/Z/down"));
      EXPECT_EQ(a.row, &plan.rows.at("/Z/down"));
    } else if (a.path == "/Z/new") {
      EXPECT_EQ(a.kind, K::Upload);
      EXPECT_EQ(a.remote, nullptr);
      EXPECT_EQ(a.local, &plan.local.at("/Z/new"));
      EXPECT_EQ(a.row, nullptr);
    } else {
      // The move stands for the old file's delete: its drive entry and row are the old file's.
      EXPECT_EQ(a.kind, K::Move);
      EXPECT_EQ(a.path, "/Z/moved");
      EXPECT_EQ(a.remote, &plan.remote.at("/Z/old"));
      EXPECT_EQ(a.local, &plan.local.at("/Z/moved"));
      EXPECT_EQ(a.row, &plan.rows.at("/Z/old"));
    }
  }
}

}  // namespace
}  // namespace tolvrane
