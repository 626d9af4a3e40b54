/*
 * Builds and drives a test bench where one local folder, on disk or in a twin, syncs with the zone
 * of an in-memory drive. The write, read, remove, rename, mkdirs, exists and is_folder operations
 * use the twin whenever one was set in the constructor, and otherwise work on disk under root_.
 * pass() and converge() run the engine through the shared PassContext, while local_tree and
 * drive_tree give comparable maps for the checks. The link helpers record link_ and a snapshot of
 * the outside folder, which expect_outside_untouched later compares against, so a link helper must
 * run before that check.
 */
#include "bench.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "file_helpers.h"
#include "sync/local_walk.h"

namespace tolvrane::test {

namespace {

// Throws rather than returning an error because it runs inside the constructor's member
// initializer list.
StateStore open_store(const fs::path& path) {
  auto store = StateStore::open_store(path);
  if (!store.ok()) throw std::runtime_error("state store: " + store.error().debug());
  return std::move(store).value();
}

// Uses lstat so a link's own time counts, not its target's; returns -1 when the path is missing.
// For example, 2 s and 5 ns gives 2000000005.
std::int64_t mtime_ns(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Maps each relative path to its bytes, or to "<dossier>" for anything that is not a regular file,
// paired with its mtime. A missing folder yields an empty map.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  if (!fs::exists(folder)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).generic_string();
    out[rel] = {it->is_regular_file() ? read_file(it->path()) : std::string("<dossier>"), mtime_ns(it->path())};
  }
  return out;
}

}  // namespace

// dir_ is declared before root_ and store_, so its path already exists when they are initialized
// here.
Bench::Bench(FolderKind kind)
    : root_(dir_.path() / "local"), store_(open_store(dir_.path() / "state" / "state.db")) {
  fs::create_directories(root_);
  drive->make_folder(kZone);
  ctx_ = std::make_unique<PassContext>(PassContext{drive->client(), root_, kZone, "PC test", store_, nullptr});
  if (kind != FolderKind::Disk) {
    twin = std::make_shared<LocalFolderTwin>(
        root_, kind == FolderKind::FoldedTwin ? LocalFolderTwin::Case::Folded : LocalFolderTwin::Case::Sensitive);
    // Only a twin bench hands the pass a folder door; a Disk bench leaves it null and lets the
    // pass open root_ itself.
    ctx_->folder = twin;
  }
}

void Bench::write(const std::string& rel, const std::string& content) const {
  if (twin) return twin->write(rel, content);
  write_file(local(rel), content);
}

std::optional<std::string> Bench::read(const std::string& rel) const {
  if (twin) return twin->bytes(rel);
  std::error_code ec;
  // symlink_status makes a link read as not a file, and the error_code keeps a missing path from
  // throwing.
  if (!fs::is_regular_file(fs::symlink_status(local(rel), ec))) return std::nullopt;
  return read_file(local(rel));
}

void Bench::remove(const std::string& rel) const {
  if (twin) return twin->erase(rel);
  fs::remove_all(local(rel));
}

void Bench::rename(const std::string& from, const std::string& to) const {
  if (twin) {
    // A failed ASSERT_TRUE only returns from this method; the calling test keeps running.
    ASSERT_TRUE(twin->replace(from, to).ok());
    return;
  }
  fs::rename(local(from), local(to));
}

void Bench::mkdirs(const std::string& rel) const {
  if (twin) return twin->mkdirs(rel);
  fs::create_directories(local(rel));
}

bool Bench::exists(const std::string& rel) const {
  if (twin) return twin->kind(rel).has_value();
  std::error_code ec;
  return fs::exists(fs::symlink_status(local(rel), ec));
}

bool Bench::is_folder(const std::string& rel) const {
  if (twin) return twin->kind(rel) == LocalKind::Folder;
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(local(rel), ec));
}

// Runs at most 5 passes, and a failed pass stops it. The first pass whose report equals an empty
// SyncReport counts as idle, and only then are the trees compared and leftover part files checked.
void Bench::converge() const {
  for (int n = 0; n < 5; ++n) {
    auto report = pass();
    ASSERT_TRUE(report.ok()) << "pass " << n + 1 << ": " << report.error().debug();
    if (*report == SyncReport{}) {
      EXPECT_EQ(local_tree(), drive_tree());
      EXPECT_TRUE(part_files().empty());
      return;
    }
  }
  ADD_FAILURE() << "no idle pass after 5 passes";
}

std::map<std::string, std::optional<std::string>> Bench::local_tree() const {
  std::map<std::string, std::optional<std::string>> out;
  if (twin) {
    for (auto& [rel, content] : twin->tree()) {
      if (rel == kRootMarkerName) continue;
      // The twin shows links as content starting with "-> ", which is mapped to the same "<lien>"
      // the disk branch uses.
      out[rel] = content && content->starts_with("-> ") ? std::optional<std::string>("<lien>") : content;
    }
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    // The marker is skipped only at the top level, so a file with that name deeper down still
    // counts.
    if (it.depth() == 0 && it->path().filename() == kRootMarkerName) continue;
    const std::string rel = fs::relative(it->path(), root_).generic_string();
    if (it->is_symlink()) {
      out[rel] = "<lien>";
      // Listing a linked folder's contents would treat outside files as synced ones, so recursion
      // stops at the link.
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[rel] = std::nullopt;
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

std::map<std::string, std::optional<std::string>> Bench::drive_tree() const {
  std::map<std::string, std::optional<std::string>> out;
  const std::string prefix = std::string(kZone) + "/";
  // Strips "/Equipe/", so "/Equipe/a/b.txt" becomes "a/b.txt".
  for (auto& [path, content] : drive->tree(kZone)) out[path.substr(prefix.size())] = content;
  return out;
}

bool Bench::held_locally(const std::string& content) const {
  for (auto& [rel, c] : local_tree()) {
    if (c == content) return true;
  }
  return false;
}

bool Bench::held_on_drive(const std::string& content) const {
  for (auto& [rel, c] : drive_tree()) {
    if (c == content) return true;
  }
  return false;
}

std::vector<std::string> Bench::part_files() const {
  std::vector<std::string> out;
  for (auto& [rel, c] : local_tree()) {
    if (rel.find(".tolvrane-part") != std::string::npos) out.push_back(rel);
  }
  return out;
}

void Bench::between(std::function<void()> hook) const {
  // Because "déclic" exists only locally, the next pass must create it on the drive, and the hook
  // fires just before that MKCOL.
  mkdirs("déclic");
  drive->before("MKCOL", key("déclic"), std::move(hook));
}

void Bench::swap_for_link(const std::string& rel) const {
  fs::create_directories(outside());
  if (twin) {
    twin->swap_for_link(rel, outside().string());
    // Clearing the log means touched() later reports only steps made after the swap.
    twin->clear_log();
    link_ = rel;
    outside_snapshot_ = snapshot(outside());
    return;
  }
  const fs::path real = local(rel);
  // The outside copy of a file has its size and times but other bytes ("#"): were it read, they
  // would show on the drive.
  auto copy = [](const fs::path& from, const fs::path& to) {
    struct stat st {};
    ::lstat(from.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      fs::create_directories(to);
    } else {
      write_file(to, std::string(static_cast<std::size_t>(st.st_size), '#'));
    }
    // The access and modification times are copied so the outside item's times match the
    // original's.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // The snapshot is taken after every copy and time is set, but before the link exists.
  if (fs::is_directory(fs::symlink_status(real))) {
    std::vector<std::pair<fs::path, fs::path>> folders;
    for (auto it = fs::recursive_directory_iterator(real); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path to = outside() / fs::relative(it->path(), real);
      copy(it->path(), to);
      if (it->is_directory()) folders.emplace_back(it->path(), to);
    }
    // A folder's time is given again once its members are in it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) copy(it->first, it->second);
    outside_snapshot_ = snapshot(outside());
    // The real item is moved into scratch, out of the sync folder, so only the link stays at rel.
    fs::rename(real, dir_.path() / "moved");
    fs::create_directory_symlink(outside(), real);
  } else {
    const fs::path target = outside() / real.filename();
    copy(real, target);
    outside_snapshot_ = snapshot(outside());
    fs::rename(real, dir_.path() / "moved");
    fs::create_symlink(target, real);
  }
}

void Bench::link_to_outside(const std::string& rel) const {
  fs::create_directories(outside());
  // Gives the outside folder one file whose changes the snapshot would show.
  write_file(outside() / "dehors.txt", "dehors");
  outside_snapshot_ = snapshot(outside());
  if (twin) {
    twin->link(rel, outside().string());
    twin->clear_log();
    link_ = rel;
    return;
  }
  // Parents are made so that a nested rel works.
  fs::create_directories(local(rel).parent_path());
  fs::create_directory_symlink(outside(), local(rel));
}

void Bench::expect_outside_untouched() const {
  // The step check applies only to a twin bench after a link helper has set link_.
  if (twin && link_) {
    for (const auto& step : twin->touched(*link_)) {
      ADD_FAILURE() << step.op << " " << step.rel << " " << step.to << " went through the link at " << *link_;
    }
  }
  EXPECT_EQ(snapshot(outside()), outside_snapshot_) << "something outside the sync folder was changed";
  for (const auto& [rel, content] : drive_tree()) {
    // A non-empty drive file made only of '#' can only be a copied outside file, so it means bytes
    // were read through the link.
    EXPECT_FALSE(content && !content->empty() && content->find_first_not_of('#') == std::string::npos)
        << "bytes from outside the sync folder reached the drive as " << rel;
  }
}

std::size_t left_out_warnings(const Bench& bench, const std::string& key) {
  std::size_t n = 0;
  // Counts only warn records of the sync logger whose message starts with the key followed by "
  // ignoré".
  for (const auto& record : bench.logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync")) {
    if (record.message.starts_with(key + " ignoré")) ++n;
  }
  return n;
}

}  // namespace tolvrane::test
