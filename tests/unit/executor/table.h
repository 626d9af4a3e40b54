#pragma once
// The executor's table: every kind of step a pass carries out, each against the outcomes it can
// meet — done; refused for that item alone while the zone answers (the item is left out with one
// warning and the pass goes on); the drive failing as a whole (the pass fails); a change on either
// side between planning and acting (nothing is lost: the step is skipped or becomes a conflict);
// a link appearing in the local folder (nothing outside it is touched). Each row runs whole passes
// over the in-memory drive and a temporary local folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "file_helpers.h"
#include "webdav/propfind.h"

namespace tolvrane::test {

using Fault = DriveTwin::Fault;
using FaultKind = DriveTwin::FaultKind;

enum class Expect {
  Done,     // the pass succeeds with nothing left out
  LeftOut,  // the pass succeeds; `item` is left out with one warning, and a bystander is still fetched
  Fails,    // the pass fails
  Kept,     // the pass succeeds, the step was not carried out as planned, nothing is left out
  Safe,     // the pass succeeds; whether the step was skipped or left out is not the point
};

struct Row {
  std::string name;
  std::function<void(Bench&)> given;   // synced by passes before the one under test (may be empty)
  std::function<void(Bench&)> change;  // what the pass under test finds
  std::function<void(Bench&)> arm;     // faults and hooks for the pass under test
  Expect expect = Expect::Done;
  std::string item;                    // LeftOut: the key left out
  std::function<void(Bench&, const SyncReport*)> then = {};  // further checks after that pass
  std::vector<std::string> survive = {};  // contents that must be held somewhere, and on both sides once converged
  bool converges = true;                  // whether later passes settle to one tree
};

inline std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

inline std::string test_name(const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

inline constexpr const char* kBystander = "zz-témoin.txt";

inline void run_row(const Row& row, FolderKind kind = FolderKind::Disk) {
  Bench b(kind);
  if (row.given) {
    row.given(b);
    b.converge();
    b.drive->clear_log();
  }
  row.change(b);
  if (row.expect == Expect::LeftOut) b.put(kBystander, "témoin");
  if (row.arm) row.arm(b);
  b.logs.clear();

  auto report = b.pass();
  switch (row.expect) {
    case Expect::Done:
      ASSERT_TRUE(report.ok()) << report.error().debug();
      EXPECT_TRUE(report->left_out.empty());
      break;
    case Expect::Kept:
      ASSERT_TRUE(report.ok()) << report.error().debug();
      EXPECT_TRUE(report->left_out.empty()) << report->left_out.front().path << ": " << report->left_out.front().reason;
      break;
    case Expect::Safe:
      ASSERT_TRUE(report.ok()) << report.error().debug();
      break;
    case Expect::LeftOut: {
      ASSERT_TRUE(report.ok()) << report.error().debug();
      EXPECT_EQ(report->left_out.size(), 1u);
      if (!report->left_out.empty()) {
        EXPECT_EQ(report->left_out[0].path, Bench::key(row.item));
      }
      EXPECT_EQ(left_out_warnings(b, Bench::key(row.item)), 1u);
      EXPECT_EQ(b.read(kBystander), "témoin") << "the pass did not go on after the item";
      break;
    }
    case Expect::Fails:
      EXPECT_FALSE(report.ok());
      break;
  }
  if (row.then) row.then(b, report.ok() ? &*report : nullptr);
  EXPECT_TRUE(b.part_files().empty());
  for (const auto& content : row.survive) {
    EXPECT_TRUE(b.held_locally(content) || b.held_on_drive(content)) << "lost: " << content;
  }
  if (!row.converges) return;
  b.drive->clear_faults();
  b.converge();
  for (const auto& content : row.survive) {
    EXPECT_TRUE(b.held_locally(content)) << "not held locally once converged: " << content;
    EXPECT_TRUE(b.held_on_drive(content)) << "not held on the drive once converged: " << content;
  }
}

// A fault on one request, and the drive failing every request from then on.
inline std::function<void(Bench&)> zone_down(std::string method, std::string rel, int nth = 1) {
  return [method, rel, nth](Bench& b) {
    auto drive = b.drive.get();
    b.drive->add_fault(Fault{method, Bench::key(rel), nth, FaultKind::Status, 503, 0, [drive] { drive->go_down(503); }});
  };
}

inline std::function<void(Bench&)> refuse(std::string method, std::string rel, long status, int nth = 1) {
  return [method, rel, status, nth](Bench& b) { b.drive->fail(method, Bench::key(rel), status, nth); };
}

inline bool sent_header(const Bench& b, const std::string& method, const std::string& rel, const std::string& prefix) {
  for (const auto& logged : b.drive->log()) {
    if (logged.method != method || normalize_path(logged.path) != Bench::key(rel)) continue;
    for (const auto& h : logged.headers) {
      if (h.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}



// --- Downloads: a file new or changed on the drive ---------------------------------------------

inline auto new_on_drive = [](Bench& b) { b.put("a.txt", "A"); };

inline std::vector<Row> download_rows() {
  return {
    Row{"done", {}, new_on_drive, {}, Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(b.read("a.txt"), "A");
          EXPECT_EQ(r->received, 1u);
        }},
    Row{"404 of the listed file", {}, new_on_drive, refuse("GET", "a.txt", 404), Expect::LeftOut, "a.txt",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("a.txt"), std::nullopt); }},
    Row{"423 locked", {}, new_on_drive, refuse("GET", "a.txt", 423), Expect::LeftOut, "a.txt"},
    Row{"500 on the item", {}, new_on_drive, refuse("GET", "a.txt", 500), Expect::LeftOut, "a.txt"},
    Row{"body cut short", {}, new_on_drive,
        [](Bench& b) { b.drive->add_fault(Fault{"GET", Bench::key("a.txt"), 1, FaultKind::CutBody, 0, 1}); },
        Expect::LeftOut, "a.txt", [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("a.txt"), std::nullopt); }},
    Row{"no answer", {}, new_on_drive,
        [](Bench& b) { b.drive->add_fault(Fault{"GET", Bench::key("a.txt"), 1, FaultKind::Transport}); },
        Expect::LeftOut, "a.txt"},
    Row{"zone down", {}, new_on_drive, zone_down("GET", "a.txt"), Expect::Fails, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("a.txt"), std::nullopt); }, {"A"}},
    Row{"local file appears before it is put in place", {}, new_on_drive,
        [](Bench& b) { b.drive->before("GET", Bench::key("a.txt"), [&b] { b.write("a.txt", "mine"); }); },
        Expect::Kept, "", [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("a.txt"), "mine"); }, {"A", "mine"}},
    Row{"local edit while the new version arrives", [](Bench& b) { b.put("a.txt", "v1"); },
        [](Bench& b) { b.put("a.txt", "v2 drive"); },
        [](Bench& b) { b.drive->before("GET", Bench::key("a.txt"), [&b] { b.write("a.txt", "v1 edited"); }); },
        Expect::Kept, "", [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("a.txt"), "v1 edited"); },
        {"v2 drive", "v1 edited"}}};
}

// --- Uploads: a file new or changed here --------------------------------------------------------

inline auto new_here = [](Bench& b) { b.write("b.txt", "B"); };
inline auto synced_b = [](Bench& b) { b.write("b.txt", "v1"); };
inline auto edited_here = [](Bench& b) { b.write("b.txt", "v2 local"); };
// Another device's edit of b.txt on the drive, landing just before the PUT: within the second of
// the version the plan saw (only its entity tag tells them apart), or a second later.
inline auto drive_edit_before_put(std::int64_t later) {
  return [later](Bench& b) {
    b.drive->before("PUT", Bench::key("b.txt"), [&b, later] {
      b.drive->advance(later);
      b.put("b.txt", "v2 drive");
    });
  };
}

inline std::vector<Row> upload_rows() {
  return {
    Row{"done", {}, new_here, {}, Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(b.drive->bytes(Bench::key("b.txt")), "B");
          EXPECT_EQ(r->sent, 1u);
          EXPECT_TRUE(sent_header(b, "PUT", "b.txt", "If-None-Match: *"));
        }},
    Row{"423 locked", {}, new_here, refuse("PUT", "b.txt", 423), Expect::LeftOut, "b.txt", {}, {"B"}},
    Row{"500 on the item", {}, new_here, refuse("PUT", "b.txt", 500), Expect::LeftOut, "b.txt", {}, {"B"}},
    Row{"connection cut while sending", {}, new_here,
        [](Bench& b) { b.drive->add_fault(Fault{"PUT", Bench::key("b.txt"), 1, FaultKind::CutBody, 0, 0}); },
        Expect::LeftOut, "b.txt", {}, {"B"}},
    Row{"zone down", {}, new_here, zone_down("PUT", "b.txt"), Expect::Fails, "", {}, {"B"}},
    Row{"a drive file appears under its name", {}, new_here,
        [](Bench& b) { b.drive->before("PUT", Bench::key("b.txt"), [&b] { b.put("b.txt", "theirs"); }); },
        Expect::Kept, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(r->sent, 0u);
          EXPECT_EQ(b.drive->bytes(Bench::key("b.txt")), "theirs");
        },
        {"B", "theirs"}},
    Row{"drive edit, strong tag (If-Match)", synced_b, edited_here, drive_edit_before_put(0), Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("b.txt")), "v2 drive"); },
        {"v2 local", "v2 drive"}},
    Row{"drive edit, weak tag (If list)",
        [](Bench& b) {
          b.drive->set_tags(DriveTwin::Tags::Weak);
          b.write("b.txt", "v1");
        },
        edited_here, drive_edit_before_put(0), Expect::Kept, "",
        [](Bench& b, const SyncReport*) {
          EXPECT_EQ(b.drive->bytes(Bench::key("b.txt")), "v2 drive");
          EXPECT_TRUE(sent_header(b, "PUT", "b.txt", "If: <"));
        },
        {"v2 local", "v2 drive"}},
    Row{"drive edit, no tags (If-Unmodified-Since)",
        [](Bench& b) {
          b.drive->set_tags(DriveTwin::Tags::None);
          b.write("b.txt", "v1");
        },
        edited_here, drive_edit_before_put(1), Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("b.txt")), "v2 drive"); },
        {"v2 local", "v2 drive"}},
    Row{"local edit while it is sent", synced_b, edited_here,
        [](Bench& b) { b.drive->before("PUT", Bench::key("b.txt"), [&b] { b.write("b.txt", "v3 local, longer"); }); },
        Expect::Kept, "", [](Bench&, const SyncReport* r) { EXPECT_EQ(r->sent, 0u); }, {"v3 local, longer"}}};
}

// --- Conflicts: both sides changed ---------------------------------------------------------------

inline auto synced_c = [](Bench& b) { b.write("c.txt", "v1"); };
inline auto both_edited = [](Bench& b) {
  b.write("c.txt", "mine");
  b.put("c.txt", "theirs");
};

inline std::vector<Row> conflict_rows() {
  return {
    Row{"done", synced_c, both_edited, {}, Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(r->conflicts.size(), 1u);
          EXPECT_EQ(b.read("c.txt"), "theirs");
        },
        {"mine", "theirs"}},
    Row{"the same bytes on both sides", synced_c,
        [](Bench& b) {
          b.write("c.txt", "same");
          b.put("c.txt", "same");
        },
        {}, Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_TRUE(r->conflicts.empty());
          EXPECT_EQ(b.local_tree().size(), 1u);
        }},
    Row{"423 on the drive's version", synced_c, both_edited, refuse("GET", "c.txt", 423), Expect::LeftOut, "c.txt",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("c.txt"), "mine"); }, {"mine", "theirs"}},
    Row{"zone down", synced_c, both_edited, zone_down("GET", "c.txt"), Expect::Fails, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("c.txt"), "mine"); }, {"mine", "theirs"}},
    Row{"local file gone before acting", synced_c, both_edited,
        [](Bench& b) { b.between([&b] { b.remove("c.txt"); }); }, Expect::Kept, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_TRUE(r->conflicts.empty());
          EXPECT_EQ(b.drive->bytes(Bench::key("c.txt")), "theirs");
        },
        {"theirs"}},
    Row{"local edited again before acting", synced_c, both_edited,
        [](Bench& b) { b.between([&b] { b.write("c.txt", "mine again"); }); }, Expect::Kept, "", {},
        {"mine again", "theirs"}}};
}

// --- Local deletes: a file deleted on the drive ------------------------------------------------

inline auto synced_d = [](Bench& b) { b.write("d.txt", "D"); };
inline auto gone_on_drive = [](Bench& b) { b.drive->remove(Bench::key("d.txt")); };

inline std::vector<Row> delete_local_rows() {
  return {
    Row{"done", synced_d, gone_on_drive, {}, Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(b.read("d.txt"), std::nullopt);
          EXPECT_EQ(r->deleted_local, 1u);
        }},
    Row{"back on the drive at the second look", synced_d, gone_on_drive,
        [](Bench& b) { b.drive->before("PROPFIND", Bench::key("d.txt"), [&b] { b.put("d.txt", "D back"); }); },
        Expect::Kept, "", [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("d.txt"), "D"); }, {"D back"}},
    Row{"two gone, one back at the folder's second look",
        [](Bench& b) {
          b.write("d.txt", "D");
          b.write("d2.txt", "D2");
        },
        [](Bench& b) {
          b.drive->remove(Bench::key("d.txt"));
          b.drive->remove(Bench::key("d2.txt"));
        },
        // With two names in one folder the second look lists the folder (the planning's listing
        // is the first).
        [](Bench& b) { b.drive->before("PROPFIND", kZone, [&b] { b.put("d.txt", "D back"); }, 2); }, Expect::Kept, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(b.read("d.txt"), "D");
          EXPECT_EQ(b.read("d2.txt"), std::nullopt);
          EXPECT_EQ(r->deleted_local, 1u);
        },
        {"D back"}},
    Row{"second look fails", synced_d, gone_on_drive, refuse("PROPFIND", "d.txt", 503), Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("d.txt"), "D"); }, {}, false},
    Row{"local edit before acting", synced_d, gone_on_drive,
        [](Bench& b) { b.between([&b] { b.write("d.txt", "D edited"); }); }, Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("d.txt"), "D edited"); }, {"D edited"}}};
}

// --- Drive deletes: a file deleted here ---------------------------------------------------------

inline auto synced_e = [](Bench& b) { b.write("e.txt", "E"); };
inline auto gone_here = [](Bench& b) { b.remove("e.txt"); };
// Another device's edit of e.txt, before the given request: within the second of the version
// the plan saw (only the tag tells), or `later` seconds after it.
inline auto drive_edit_before(std::string method, std::int64_t later = 0) {
  return [method, later](Bench& b) {
    b.drive->before(method, Bench::key("e.txt"), [&b, later] {
      b.drive->advance(later);
      b.put("e.txt", "E drive");
    });
  };
}

inline std::vector<Row> delete_remote_rows() {
  return {
    Row{"done", synced_e, gone_here, {}, Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_FALSE(b.drive->exists(Bench::key("e.txt")));
          EXPECT_EQ(r->deleted_remote, 1u);
          EXPECT_TRUE(sent_header(b, "DELETE", "e.txt", "If-Match: "));
        }},
    Row{"423 locked", synced_e, gone_here, refuse("DELETE", "e.txt", 423), Expect::LeftOut, "e.txt",
        [](Bench& b, const SyncReport*) { EXPECT_TRUE(b.drive->exists(Bench::key("e.txt"))); }, {}, true},
    Row{"zone down", synced_e, gone_here, zone_down("DELETE", "e.txt"), Expect::Fails, "",
        [](Bench& b, const SyncReport*) { EXPECT_TRUE(b.drive->exists(Bench::key("e.txt"))); }},
    Row{"drive edit before the look", synced_e, gone_here, drive_edit_before("PROPFIND"), Expect::Kept, "",
        [](Bench& b, const SyncReport*) {
          EXPECT_EQ(b.drive->count("DELETE", Bench::key("e.txt")), 0u);
          EXPECT_EQ(b.drive->bytes(Bench::key("e.txt")), "E drive");
        },
        {"E drive"}},
    Row{"drive edit before the DELETE, strong tag", synced_e, gone_here, drive_edit_before("DELETE"), Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("e.txt")), "E drive"); }, {"E drive"}},
    Row{"drive edit before the DELETE, weak tag",
        [](Bench& b) {
          b.drive->set_tags(DriveTwin::Tags::Weak);
          b.write("e.txt", "E");
        },
        gone_here, drive_edit_before("DELETE"), Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("e.txt")), "E drive"); }, {"E drive"}},
    Row{"drive edit before the DELETE, no tags",
        [](Bench& b) {
          b.drive->set_tags(DriveTwin::Tags::None);
          b.write("e.txt", "E");
        },
        gone_here, drive_edit_before("DELETE", 1), Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("e.txt")), "E drive"); }, {"E drive"}}};
}

// --- Moves: a file renamed here -------------------------------------------------------------------

inline auto synced_m = [](Bench& b) { b.write("m.txt", "M"); };
inline auto renamed_here = [](Bench& b) { b.rename("m.txt", "n.txt"); };

inline std::vector<Row> move_rows() {
  return {
    Row{"done", synced_m, renamed_here, {}, Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(r->renamed, 1u);
          EXPECT_EQ(b.drive->count("MOVE"), 1u);
          EXPECT_EQ(b.drive->bytes(Bench::key("n.txt")), "M");
          EXPECT_FALSE(b.drive->exists(Bench::key("m.txt")));
        }},
    Row{"MOVE refused: sent in full", synced_m, renamed_here, refuse("MOVE", "m.txt", 423), Expect::Done, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(r->sent, 1u);
          EXPECT_EQ(b.drive->bytes(Bench::key("n.txt")), "M");
          EXPECT_FALSE(b.drive->exists(Bench::key("m.txt")));
        }},
    Row{"zone down", synced_m, renamed_here, zone_down("MOVE", "m.txt"), Expect::Fails, "", {}, {"M"}},
    Row{"a drive file appears at the new name", synced_m, renamed_here,
        [](Bench& b) { b.drive->before("MOVE", Bench::key("m.txt"), [&b] { b.put("n.txt", "N theirs"); }); },
        Expect::Kept, "",
        [](Bench& b, const SyncReport*) {
          EXPECT_EQ(b.drive->bytes(Bench::key("n.txt")), "N theirs");
          EXPECT_EQ(b.drive->count("PUT", Bench::key("n.txt")), 0u);
        },
        {"M", "N theirs"}},
    // Of the same size, within the same second: only the entity tag tells the edit that went with
    // the MOVE from the version the plan saw.
    Row{"drive edit of the old name before the MOVE", synced_m, renamed_here,
        [](Bench& b) { b.drive->before("MOVE", Bench::key("m.txt"), [&b] { b.put("m.txt", "X"); }); }, Expect::Kept,
        "", {}, {"M", "X"}}};
}

// --- Folders ------------------------------------------------------------------------------------

inline auto synced_folder = [](Bench& b) { b.write("dossier/f.txt", "F"); };

inline std::vector<Row> folder_rows() {
  return {
    Row{"created here", {}, [](Bench& b) { b.drive->make_folder(Bench::key("dossier")); }, {}, Expect::Done, "",
        [](Bench& b, const SyncReport*) { EXPECT_TRUE(b.is_folder("dossier")); }},
    Row{"created here, the name taken by a link", {},
        [](Bench& b) {
          b.link_to_outside("dossier");
          b.put("dossier/f.txt", "F");
        },
        {}, Expect::LeftOut, "dossier",
        [](Bench& b, const SyncReport*) {
          b.expect_outside_untouched();
          EXPECT_EQ(b.drive->bytes(Bench::key("dossier/f.txt")), "F");
        },
        {}, false},
    Row{"created on the drive", {}, [](Bench& b) { b.mkdirs("dossier"); }, {}, Expect::Done, "",
        [](Bench& b, const SyncReport*) { EXPECT_TRUE(b.drive->is_folder(Bench::key("dossier"))); }},
    Row{"MKCOL refused", {}, [](Bench& b) { b.write("dossier/f.txt", "F"); }, refuse("MKCOL", "dossier", 423),
        Expect::LeftOut, "dossier",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->count("PUT", Bench::key("dossier/f.txt")), 0u); }, {"F"}},
    Row{"MKCOL, zone down", {}, [](Bench& b) { b.write("dossier/f.txt", "F"); }, zone_down("MKCOL", "dossier"),
        Expect::Fails, "", {}, {"F"}},
    Row{"made on the drive meanwhile", {}, [](Bench& b) { b.mkdirs("dossier"); },
        [](Bench& b) {
          b.drive->before("MKCOL", Bench::key("dossier"), [&b] { b.drive->make_folder(Bench::key("dossier")); });
        },
        Expect::Done, ""},
    Row{"removed here", synced_folder, [](Bench& b) { b.drive->remove(Bench::key("dossier")); }, {}, Expect::Done, "",
        [](Bench& b, const SyncReport*) { EXPECT_FALSE(b.exists("dossier")); }},
    Row{"removed here, a file added meanwhile", synced_folder,
        [](Bench& b) { b.drive->remove(Bench::key("dossier")); },
        [](Bench& b) {
          b.drive->before("PROPFIND", Bench::key("dossier/f.txt"), [&b] { b.write("dossier/nouveau.txt", "N"); });
        },
        Expect::Kept, "", [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("dossier/nouveau.txt"), "N"); }, {"N"}},
    Row{"deleted on the drive", synced_folder, [](Bench& b) { b.remove("dossier"); }, {}, Expect::Done,
        "", [](Bench& b, const SyncReport*) { EXPECT_FALSE(b.drive->exists(Bench::key("dossier"))); }},
    Row{"deleted on the drive, a file added there meanwhile", synced_folder,
        [](Bench& b) { b.remove("dossier"); },
        [](Bench& b) {
          b.drive->before("DELETE", Bench::key("dossier/f.txt"), [&b] { b.put("dossier/g.txt", "G"); });
        },
        Expect::Kept, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("dossier/g.txt")), "G"); }, {"G"}},
    Row{"deleted on the drive, zone down", synced_folder, [](Bench& b) { b.remove("dossier"); },
        zone_down("DELETE", "dossier"), Expect::Fails, "",
        [](Bench& b, const SyncReport*) { EXPECT_TRUE(b.drive->exists(Bench::key("dossier"))); }}};
}

// --- Names that changed type ------------------------------------------------------------------

inline auto synced_t_file = [](Bench& b) { b.write("t", "T"); };
inline auto synced_t_folder = [](Bench& b) { b.write("t/in.txt", "IN"); };
inline auto folder_here = [](Bench& b) {
  b.remove("t");
  b.write("t/in.txt", "IN");
};
inline auto file_on_drive = [](Bench& b) {
  b.drive->remove(Bench::key("t"));
  b.put("t", "FILE");
};
inline auto file_here = [](Bench& b) {
  b.remove("t");
  b.write("t", "LOCAL FILE");
};

inline std::vector<Row> type_change_rows() {
  return {
    Row{"folder here over the drive's file", synced_t_file, folder_here, {}, Expect::Done, "",
        [](Bench& b, const SyncReport*) {
          EXPECT_TRUE(b.drive->is_folder(Bench::key("t")));
          EXPECT_EQ(b.drive->bytes(Bench::key("t/in.txt")), "IN");
        }},
    Row{"folder here, the drive's file edited before it gives way", synced_t_file, folder_here,
        [](Bench& b) {
          b.drive->before("DELETE", Bench::key("t"), [&b] {
            b.drive->advance(1);
            b.put("t", "T edited");
          });
        },
        Expect::Kept, "", [](Bench&, const SyncReport* r) { EXPECT_EQ(r->conflicts.size(), 1u); },
        {"IN", "T edited"}},
    Row{"folder here, the drive's file edited before it is looked at again", synced_t_file, folder_here,
        [](Bench& b) { b.drive->before("PROPFIND", Bench::key("t"), [&b] { b.put("t", "X"); }); }, Expect::Kept, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_EQ(b.drive->count("DELETE", Bench::key("t")), 0u);
          EXPECT_EQ(r->conflicts.size(), 1u);
        },
        {"IN", "X"}},
    Row{"folder here, DELETE refused", synced_t_file, folder_here, refuse("DELETE", "t", 423), Expect::LeftOut, "t",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("t/in.txt"), "IN"); }, {}, false},
    Row{"folder here, zone down", synced_t_file, folder_here, zone_down("DELETE", "t"), Expect::Fails, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("t")), "T"); }, {"IN"}},
    Row{"file on the drive over the folder here", synced_t_folder, file_on_drive, {}, Expect::Done, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.read("t"), "FILE"); }},
    Row{"file on the drive, a file of the folder edited meanwhile", synced_t_folder, file_on_drive,
        [](Bench& b) { b.drive->before("PROPFIND", Bench::key("t"), [&b] { b.write("t/in.txt", "IN edited"); }); },
        Expect::Kept, "", [](Bench&, const SyncReport* r) { EXPECT_EQ(r->conflicts.size(), 1u); },
        {"IN edited", "FILE"}},
    // Nothing of the folder goes until every file in it has been found unchanged: the files are
    // removed in the order the folder lists them, and the edited one may come last.
    Row{"file on the drive, one of several files of the folder edited meanwhile",
        [](Bench& b) {
          for (int i = 1; i <= 5; ++i) b.write("t/a" + std::to_string(i) + ".txt", "A" + std::to_string(i));
          b.write("t/in.txt", "IN");
        },
        file_on_drive,
        [](Bench& b) { b.drive->before("PROPFIND", Bench::key("t"), [&b] { b.write("t/in.txt", "IN edited"); }); },
        Expect::Kept, "", [](Bench&, const SyncReport* r) { EXPECT_EQ(r->conflicts.size(), 1u); },
        {"A1", "A2", "A3", "A4", "A5", "IN edited", "FILE"}},
    Row{"file here over the drive's folder", synced_t_folder, file_here, {}, Expect::Done, "",
        [](Bench& b, const SyncReport*) { EXPECT_EQ(b.drive->bytes(Bench::key("t")), "LOCAL FILE"); }},
    Row{"file here, a file added to the drive's folder meanwhile", synced_t_folder, file_here,
        [](Bench& b) { b.drive->before("PROPFIND", Bench::key("t"), [&b] { b.put("t/new.txt", "NEW"); }, 2); },
        Expect::Kept, "", [](Bench&, const SyncReport* r) { EXPECT_EQ(r->conflicts.size(), 1u); },
        {"LOCAL FILE", "NEW"}}};
}

// --- A link appearing in the local folder between planning and acting ---------------------------

inline auto synced_sub = [](Bench& b) { b.write("sub/x.txt", "X"); };

inline std::vector<Row> link_rows() {
  return {
    Row{"download over a file swapped for a link", [](Bench& b) { b.write("sub/a.txt", "v1"); },
        [](Bench& b) { b.put("sub/a.txt", "v2"); },
        [](Bench& b) { b.drive->before("GET", Bench::key("sub/a.txt"), [&b] { b.swap_for_link("sub/a.txt"); }); },
        Expect::Safe, "", [](Bench& b, const SyncReport*) { b.expect_outside_untouched(); }, {}, false},
    // The bytes sent are those of the file opened before the swap, never the link's.
    Row{"upload of a file swapped for a link while it is sent", synced_sub, [](Bench& b) { b.write("sub/b.txt", "B"); },
        [](Bench& b) { b.drive->before("PUT", Bench::key("sub/b.txt"), [&b] { b.swap_for_link("sub"); }); },
        Expect::Safe, "", [](Bench& b, const SyncReport*) { b.expect_outside_untouched(); }, {}, false},
    Row{"download into a folder swapped for a link", synced_sub, [](Bench& b) { b.put("sub/a.txt", "A"); },
        [](Bench& b) { b.between([&b] { b.swap_for_link("sub"); }); }, Expect::LeftOut, "sub/a.txt",
        [](Bench& b, const SyncReport*) {
          b.expect_outside_untouched();
        },
        {}, false},
    Row{"local delete in a folder swapped for a link", synced_sub,
        [](Bench& b) { b.drive->remove(Bench::key("sub/x.txt")); },
        [](Bench& b) { b.between([&b] { b.swap_for_link("sub"); }); }, Expect::LeftOut, "sub/x.txt",
        [](Bench& b, const SyncReport*) {
          b.expect_outside_untouched();
        },
        {}, false}};
}

// Rows the engine passes once every step goes through the door (today conflicts, type changes
// and uploads still act on whole paths, and a link met in a parent piece is followed).
inline std::vector<Row> door_link_rows() {
  return {
    Row{"upload from a folder swapped for a link", synced_sub, [](Bench& b) { b.write("sub/b.txt", "B"); },
        [](Bench& b) { b.between([&b] { b.swap_for_link("sub"); }); }, Expect::LeftOut, "sub/b.txt",
        [](Bench& b, const SyncReport*) { b.expect_outside_untouched(); }, {}, false},
    Row{"conflict set aside in a folder swapped for a link",
        [](Bench& b) { b.write("sub/c.txt", "v1"); },
        [](Bench& b) {
          b.write("sub/c.txt", "mine");
          b.put("sub/c.txt", "theirs");
        },
        [](Bench& b) { b.drive->before("GET", Bench::key("sub/c.txt"), [&b] { b.swap_for_link("sub"); }); },
        Expect::Safe, "", [](Bench& b, const SyncReport*) { b.expect_outside_untouched(); }, {}, false},
    Row{"local folder giving way to a drive file, swapped for a link", synced_t_folder, file_on_drive,
        [](Bench& b) { b.drive->before("PROPFIND", Bench::key("t"), [&b] { b.swap_for_link("t"); }); },
        Expect::Safe, "", [](Bench& b, const SyncReport*) { b.expect_outside_untouched(); }, {}, false},
    Row{"local file giving way to a drive folder, its folder swapped for a link",
        [](Bench& b) { b.write("sub/t", "T"); },
        [](Bench& b) {
          b.drive->remove(Bench::key("sub/t"));
          b.put("sub/t/in.txt", "IN");
        },
        // The first PROPFIND of sub/t is the planning's listing of the new folder; the second is the
        // second look before the local file gives way.
        [](Bench& b) { b.drive->before("PROPFIND", Bench::key("sub/t"), [&b] { b.swap_for_link("sub"); }, 2); },
        Expect::Safe, "", [](Bench& b, const SyncReport*) { b.expect_outside_untouched(); }, {}, false},
  };
}

// Rows of a local folder whose file system folds case (vfat, exFAT): only the twin plays one.
inline std::vector<Row> folded_rows() {
  return {
    Row{"drive folders differing by case alone", {},
        [](Bench& b) {
          b.put("Dossier/a.txt", "A");
          b.put("dossier/b.txt", "B");
        },
        {}, Expect::Safe, "",
        [](Bench& b, const SyncReport* r) {
          ASSERT_EQ(r->left_out.size(), 1u);
          EXPECT_EQ(r->left_out[0].path, Bench::key("dossier"));
          EXPECT_EQ(b.read("Dossier/a.txt"), "A");
          EXPECT_EQ(b.read("Dossier/b.txt"), std::nullopt) << "the two folders were merged into one";
          EXPECT_EQ(b.drive->bytes(Bench::key("dossier/b.txt")), "B");
          EXPECT_EQ(b.drive->count("DELETE"), 0u);
        },
        {"A", "B"}, false},
  };
}

// Rows that need the folder twin's own hooks: a local change at the very step of the engine.
inline std::vector<Row> twin_rows() {
  return {
    // The folder goes file by file; one edited after the others were checked is kept still.
    Row{"file on the drive, a file of the folder edited while the others go",
        [](Bench& b) {
          b.write("t/a.txt", "A");
          b.write("t/in.txt", "IN");
        },
        file_on_drive,
        [](Bench& b) { b.twin->before("remove_file", "t/a.txt", [&b] { b.write("t/in.txt", "IN edited"); }); },
        Expect::Kept, "", {}, {"IN edited", "FILE"}},
    // Another program removes the file just as it is to be set aside: the step is the item's
    // alone (the folder is still there), so the pass goes on and the next one takes the drive's.
    Row{"conflict, the local file removed as it is set aside", synced_c, both_edited,
        [](Bench& b) {
          // Once, once the drive's version is fetched: the conflict looks at the name first, then
          // again to compare and set it aside.
          b.twin->before("look", "c.txt", [&b] { b.remove("c.txt"); }, 2);
        },
        Expect::Kept, "",
        [](Bench& b, const SyncReport* r) {
          EXPECT_TRUE(r->conflicts.empty());
          EXPECT_EQ(b.drive->bytes(Bench::key("c.txt")), "theirs");
        },
        {"theirs"}},
  };
}

}  // namespace tolvrane::test
