#pragma once
// One device syncing a local folder with the zone /Equipe of an in-memory drive: a real state
// database, a real WebDavClient over the drive twin, and the local folder either a temporary
// folder on disk or the local-folder twin.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drive_twin.h"
#include "local_folder_twin.h"
#include "log_capture.h"
#include "paths.h"
#include "state/store.h"
#include "sync/pass.h"

namespace tolvrane::test {

namespace fs = std::filesystem;

inline constexpr const char* kZone = "/Equipe";

// Where the local folder lives: a temporary folder on disk (the pass opens it itself), or the
// in-memory twin given to the pass as its door (the folder on disk then stays empty), in its
// case-folding variant too.
enum class FolderKind { Disk, Twin, FoldedTwin };

class Bench {
 public:
  explicit Bench(FolderKind kind = FolderKind::Disk);

  // The drive path of a relative name ("a/b.txt" → "/Equipe/a/b.txt").
  static std::string key(const std::string& rel) { return std::string(kZone) + "/" + rel; }
  fs::path local(const std::string& rel) const { return root_ / rel; }
  const fs::path& root() const { return root_; }
  const fs::path& scratch() const { return dir_.path(); }

  // The user's own changes to the local folder (parents made as needed).
  void write(const std::string& rel, const std::string& content) const;
  std::optional<std::string> read(const std::string& rel) const;
  void remove(const std::string& rel) const;  // a file, or a folder with everything in it
  void rename(const std::string& from, const std::string& to) const;
  void mkdirs(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  bool is_folder(const std::string& rel) const;
  void put(const std::string& rel, const std::string& content) const { drive->put(key(rel), content); }

  Result<SyncReport> pass() const { return run_pass(*ctx_); }
  // Passes until one has nothing to do (each must succeed); both sides then hold the same tree.
  void converge() const;

  // Files and folders below the zone, relative, as the local folder and the drive hold them
  // (the engine's own marker left out).
  std::map<std::string, std::optional<std::string>> local_tree() const;
  std::map<std::string, std::optional<std::string>> drive_tree() const;
  // Whether `content` is the content of some file on that side.
  bool held_locally(const std::string& content) const;
  bool held_on_drive(const std::string& content) const;
  // Temporary download files left in the local folder.
  std::vector<std::string> part_files() const;

  // Runs `hook` after planning and before any file action: a local folder made for the purpose
  // ("déclic") is created on the drive in the folder phase, and its MKCOL calls the hook.
  void between(std::function<void()> hook) const;

  // A folder outside the sync folder, and the local folder (or file) `rel` turned into a link to
  // it. On disk, the real folder moves to scratch()/"moved" and the outside one holds copies of
  // its files with the same sizes and times, so the link looks like the folder it replaced; in the
  // twin, the item is set aside and a link put in its place.
  fs::path outside() const { return dir_.path() / "outside"; }
  void swap_for_link(const std::string& rel) const;
  // A link to the outside folder made at `rel` (nothing was there).
  void link_to_outside(const std::string& rel) const;
  // Nothing was changed through the link: on disk the outside folder is as it was (bytes and
  // times); in the twin no step at or below the link's name succeeded since the swap.
  void expect_outside_untouched() const;

  // The twin, for a bench of FolderKind::Twin or FoldedTwin.
  std::shared_ptr<LocalFolderTwin> twin;

  std::shared_ptr<DriveTwin> drive = DriveTwin::create();
  LogCapture logs;

  const PassContext& context() const { return *ctx_; }
  PassContext& context() { return *ctx_; }

 private:
  TempDir dir_{"tolvrane-executor"};
  fs::path root_;
  StateStore store_;
  std::unique_ptr<PassContext> ctx_;
  mutable std::map<std::string, std::pair<std::string, std::int64_t>> outside_snapshot_;
  mutable std::optional<std::string> link_;  // the twin's piece swapped for a link
};

// The warnings of the sync log that name `key` as left out ("{key} ignoré : ...").
std::size_t left_out_warnings(const Bench& bench, const std::string& key);

}  // namespace tolvrane::test
