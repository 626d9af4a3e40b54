/*
 * Test harness around real passes. RecordingEvents keeps activities and progress under one mutex
 * and hands each activity to an optional hook; SyncWorld owns a temporary directory holding the
 * local root and the state store, opens a session to the server or a given proxy URL, and builds
 * the PassContext every pass runs with. Tests write on either side, run pass() or converge() until
 * a pass reports nothing, then check trees and rows with expect_consistent. A Tree maps relative
 * paths to file content, with nullopt for folders.
 */
#include "world.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "sync/local_walk.h"
#include "sync/transfers.h"

namespace tolvrane::test {

// The activity is stored under the lock, but the hook runs after the lock is released, so a hook
// may call activities() without deadlocking.
void RecordingEvents::emit_activity(const Activity& activity) {
  {
    std::lock_guard lock(mutex_);
    activities_.push_back(activity);
  }
  if (on_activity) {
    on_activity(activity);
  }
}

void RecordingEvents::emit_progress(const TransferProgress& progress) {
  std::lock_guard lock(mutex_);
  progress_.push_back(progress);
}

std::vector<Activity> RecordingEvents::activities() const {
  std::lock_guard lock(mutex_);
  return activities_;
}

std::vector<TransferProgress> RecordingEvents::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void RecordingEvents::clear() {
  std::lock_guard lock(mutex_);
  activities_.clear();
  progress_.clear();
}

// A pass counts as idle only when its report equals a default-built one.
bool is_idle(const SyncReport& report) { return report == SyncReport{}; }

namespace {

StateStore open_or_throw(const fs::path& path) {
  auto store = StateStore::open_store(path);
  if (!store.ok()) {
    throw std::runtime_error("state store: " + store.error().debug());
  }
  return std::move(store).value();
}

// A missing root gives an empty tree, not an error; keys are relative to root, e.g.
// "old/deeper/in.txt".
Tree tree_of(const fs::path& root, bool local = false) {
  Tree tree;
  if (!fs::exists(root)) {
    return tree;
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // What the engine keeps for itself (its marker in the local folder) is no part of the tree.
    if (local && it.depth() == 0 && it->path().filename() == kRootMarkerName) continue;
    auto rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      tree[rel] = std::nullopt;
    } else {
      tree[rel] = read_file(it->path());
    }
  }
  return tree;
}

}  // namespace

// root_ and store_ are built from dir_.path(), so dir_ must be declared before them; a store that
// fails to open throws before the body runs.
SyncWorld::SyncWorld(const ApacheServer& server, std::string device, std::string url, fs::path local_root)
    : server_(server), dir_("tolvrane-sync"), root_(local_root.empty() ? dir_.path() / "local" : local_root),
      store_(open_or_throw(dir_.path() / "state" / "state.db")), events_(std::make_shared<RecordingEvents>()) {
  fs::create_directories(root_);
  auto client = WebDavClient::open_session(url.empty() ? server.base_url() : url, server.user(), server.token());
  if (!client.ok()) {
    throw std::runtime_error("session: " + client.error().debug());
  }
  // The zone folder is made on the server only when absent; substr(1) drops kZone's first
  // character to give a path relative to the server root.
  if (!fs::exists(remote(""))) {
    server.make_dir(std::string(kZone).substr(1));
  }
  ctx_ = std::make_unique<PassContext>(PassContext{*client, root_, kZone, std::move(device), store_, events_});
}

fs::path SyncWorld::remote(const std::string& rel) const {
  return rel.empty() ? server_.root() / std::string(kZone).substr(1) : server_.root() / std::string(kZone).substr(1) / rel;
}

void SyncWorld::write_local(const std::string& rel, const std::string& content) const {
  write_file(local(rel), content);
}

void SyncWorld::write_remote(const std::string& rel, const std::string& content) const {
  server_.write_file(std::string(kZone).substr(1) + "/" + rel, content);
}

void SyncWorld::make_remote_dir(const std::string& rel) const {
  server_.make_dir(std::string(kZone).substr(1) + "/" + rel);
}

void SyncWorld::remove_remote(const std::string& rel) const { fs::remove_all(remote(rel)); }

Result<SyncReport> SyncWorld::pass() { return run_pass(*ctx_); }

// Events are cleared before each pass, so the idle check sees only that pass's activities. The
// result is how many passes ran before the idle one: 1 when the second pass is idle; a failing
// pass stops the loop and returns its own index.
int SyncWorld::converge(int max_passes) {
  for (int n = 0; n < max_passes; ++n) {
    events_->clear();
    auto report = pass();
    if (!report.ok()) {
      ADD_FAILURE() << "pass " << n + 1 << " failed: " << report.error().debug();
      return n;
    }
    if (is_idle(*report)) {
      EXPECT_TRUE(events_->activities().empty()) << "an idle pass reported activities";
      return n;
    }
  }
  ADD_FAILURE() << "no idle pass after " << max_passes << " passes";
  return max_passes;
}

Tree SyncWorld::local_tree() const { return tree_of(root_, true); }
Tree SyncWorld::remote_tree() const { return tree_of(remote("")); }

std::multiset<std::string> SyncWorld::versions() const {
  std::multiset<std::string> all;
  for (const Tree& tree : {local_tree(), remote_tree()}) {
    for (const auto& [rel, content] : tree) {
      if (content) {
        all.insert(*content);
      }
    }
  }
  return all;
}

// Beyond equal trees, every local entry needs a row whose kind matches, and for files the row's
// sizes and whole-second mtimes must match stat on both sides.
void SyncWorld::expect_consistent() const {
  Tree local = local_tree();
  Tree remote = remote_tree();
  EXPECT_EQ(local, remote) << "the local folder and the drive differ";
  for (const auto& [rel, content] : local) {
    EXPECT_EQ(rel.find(".tolvrane-part"), std::string::npos) << "temporary file left: " << rel;
  }
  auto loaded = store_.load_entries();
  ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  std::map<std::string, EntryRow> rows;
  for (const auto& row : loaded->rows) {
    rows[row.path] = row;
  }
  for (const auto& [rel, content] : local) {
    const std::string key = std::string(kZone) + "/" + rel;
    auto it = rows.find(key);
    if (it == rows.end()) {
      ADD_FAILURE() << "no row for " << key;
      continue;
    }
    const EntryRow& row = it->second;
    EXPECT_EQ(row.is_dir, !content.has_value()) << key;
    if (!content) {
      continue;
    }
    struct stat l {};
    struct stat r {};
    ASSERT_EQ(::stat(this->local(rel).c_str(), &l), 0);
    // A file missing on the drive makes the trees differ, which the first check already reported.
    if (::stat(this->remote(rel).c_str(), &r) != 0) {
      continue;  // already reported by the tree comparison
    }
    EXPECT_EQ(row.local_size, std::optional<std::int64_t>(l.st_size)) << key;
    EXPECT_EQ(row.local_mtime, std::optional<std::int64_t>(l.st_mtim.tv_sec)) << key;
    EXPECT_EQ(row.remote_size, std::optional<std::int64_t>(r.st_size)) << key;
    EXPECT_EQ(row.remote_mtime, std::optional<std::int64_t>(r.st_mtim.tv_sec)) << key;
  }
  // A file row may outlive a file that went on both sides (a delete whose answer was lost):
  // nothing plans on it. A folder row never may: it would delete a folder that comes back.
  for (const auto& [path, row] : rows) {
    // Rows are keyed as kZone + "/" + rel; the row of kZone itself maps to "", the root.
    std::string rel = path.size() > std::string(kZone).size() ? path.substr(std::string(kZone).size() + 1) : "";
    if (row.is_dir) {
      EXPECT_TRUE(local.count(rel) != 0 || remote.count(rel) != 0) << "folder row for a folder gone: " << path;
    }
  }
}

// Versions are matched by content, not by path: each one held before must still be the content of
// some file, on each side when on_both_sides is set; versions listed in gone are exempt.
void SyncWorld::expect_versions_kept(const std::multiset<std::string>& before,
                                     const std::set<std::string>& gone, bool on_both_sides) const {
  Tree local = local_tree();
  Tree remote = remote_tree();
  auto holds = [](const Tree& tree, const std::string& version) {
    for (const auto& [rel, content] : tree) {
      if (content && *content == version) {
        return true;
      }
    }
    return false;
  };
  for (const auto& version : before) {
    if (gone.count(version) != 0) {
      continue;
    }
    if (on_both_sides) {
      EXPECT_TRUE(holds(local, version)) << "version lost locally: " << version.substr(0, 80);
      EXPECT_TRUE(holds(remote, version)) << "version lost on the drive: " << version.substr(0, 80);
    } else {
      EXPECT_TRUE(holds(local, version) || holds(remote, version)) << "version lost: " << version.substr(0, 80);
    }
  }
}

void set_time(const fs::path& path, const timespec& t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

timespec time_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Keeps size and whole second while changing the content: the nanoseconds move by 0.4 s within the
// same second, e.g. 100000000 becomes 500000000 and 700000000 becomes 300000000.
void edit_in_same_second(const fs::path& path, const std::string& content) {
  timespec t = time_of(path);
  ASSERT_EQ(fs::file_size(path), content.size()) << "the edit must keep the size";
  write_file(path, content);
  t.tv_nsec = t.tv_nsec < 500000000 ? t.tv_nsec + 400000000 : t.tv_nsec - 400000000;
  set_time(path, t);
}

std::vector<std::string> conflict_copies(const Tree& tree, const std::string& stem) {
  std::vector<std::string> names;
  for (const auto& [rel, content] : tree) {
    // rfind at position 0 is a prefix test on the whole relative path, so only entries whose path
    // starts with the stem match, and a copy inside a subfolder is not found.
    if (rel.rfind(stem + " (conflit ", 0) == 0) {
      names.push_back(rel);
    }
  }
  return names;
}

}  // namespace tolvrane::test
