#pragma once
// One device synchronising a local folder with the zone /Equipe of a test Apache, and the checks
// every scenario ends with.

#include <gtest/gtest.h>

#include <ctime>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apache_server.h"
#include "paths.h"
#include "state/store.h"
#include "sync/events.h"
#include "sync/pass.h"
#include "webdav/client.h"
#include "file_helpers.h"

namespace tolvrane::test {

namespace fs = std::filesystem;

inline constexpr const char* kZone = "/Equipe";

class RecordingEvents : public SyncEvents {
 public:
  void emit_activity(const Activity& activity) override;
  void emit_progress(const TransferProgress& progress) override;
  std::vector<Activity> activities() const;
  std::vector<TransferProgress> progress() const;
  void clear();
  // Called after each recorded activity (outside the lock), e.g. to disturb a running pass.
  std::function<void(const Activity&)> on_activity;

 private:
  mutable std::mutex mutex_;
  std::vector<Activity> activities_;
  std::vector<TransferProgress> progress_;
};

// A file tree: relative path -> content, folders as nullopt.
using Tree = std::map<std::string, std::optional<std::string>>;

class SyncWorld {
 public:
  // `url` overrides the server's address (a proxy in front of it); `local_root` the local folder
  // (created when missing).
  SyncWorld(const ApacheServer& server, std::string device = "PC test", std::string url = "",
            fs::path local_root = {});

  const fs::path& root() const { return root_; }
  fs::path local(const std::string& rel) const { return root_ / rel; }
  fs::path remote(const std::string& rel) const;
  const PassContext& context() const { return *ctx_; }
  StateStore& store() { return store_; }
  RecordingEvents& events() { return *events_; }

  void write_local(const std::string& rel, const std::string& content) const;
  void write_remote(const std::string& rel, const std::string& content) const;
  void make_remote_dir(const std::string& rel) const;
  void remove_remote(const std::string& rel) const;

  Result<SyncReport> pass();
  // Runs passes until one has nothing to do (each must succeed), and checks that the last one
  // really did nothing. Returns the number of passes that did something.
  int converge(int max_passes = 4);

  Tree local_tree() const;
  Tree remote_tree() const;
  // Every content present on either side.
  std::multiset<std::string> versions() const;

  // Both trees equal, no temporary download file, and one row per path matching both sides.
  void expect_consistent() const;
  // Every version of `before` is still present (on both sides), except those listed as gone.
  // With `on_both_sides` false, on at least one side (after a failed pass).
  void expect_versions_kept(const std::multiset<std::string>& before,
                            const std::set<std::string>& gone = {}, bool on_both_sides = true) const;

 private:
  const ApacheServer& server_;
  TempDir dir_;
  fs::path root_;
  StateStore store_;
  std::shared_ptr<RecordingEvents> events_;
  std::unique_ptr<PassContext> ctx_;
};

// Gives a file the time `t` (whole seconds and nanoseconds), as an edit saved in that very
// instant would have.
void set_time(const fs::path& path, const timespec& t);
timespec time_of(const fs::path& path);
// Writes new bytes of the same size over a file and gives it a time in the same whole second as
// before: an edit saved later within the second the file was last written, which its size and
// whole-second time cannot tell apart.
void edit_in_same_second(const fs::path& path, const std::string& content);

// Names of the files of `tree` that are conflict copies of `rel`'s stem.
std::vector<std::string> conflict_copies(const Tree& tree, const std::string& stem);
bool is_idle(const SyncReport& report);

}  // namespace tolvrane::test
