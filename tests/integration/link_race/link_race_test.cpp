// Another local writer swaps a synced sub-folder and a synced file of the sync folder for
// symbolic links to a folder and a file outside it, and back, in a tight loop, while passes
// settle conflicts, type changes both ways, uploads, local deletes and downloads there. Whatever
// the writer's timing, a pass never reads, writes, renames or deletes anything outside the sync
// folder, and no byte from outside reaches the drive.
//
// The outside folder holds twins of the synced items: the same names, sizes and modification
// times, bytes of their own that begin with a marker. A step that reaches them through a link
// would find every file as the plan saw it; only the marker (on the drive) and the watch on the
// outside tree tell them apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apache_server.h"
#include "apache_suite.h"
#include "fault_proxy.h"
#include "file_helpers.h"
#include "link_swapper.h"
#include "log_capture.h"
#include "outside_watch.h"
#include "paths.h"
#include "state/store.h"
#include "sync/events.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace tolvrane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZone = "/Equipe";
constexpr std::string_view kMarker = "@OUTSIDE-TWIN@";
// Trials of each case: over all cases well past two hundred.
constexpr int kTrialsPerCase = 30;
// Generous: a loaded machine may take seconds to schedule the writer or to answer a request.
constexpr std::chrono::milliseconds kDeadline{30000};

class NoEvents : public SyncEvents {
 public:
  void emit_activity(const Activity&) override {}
  void emit_progress(const TransferProgress&) override {}
};

// A version of a synced file: never shorter than the marker, and of another size for another
// tag (times are whole seconds, so an edit shows by its size).
std::string version(const std::string& rel, const std::string& tag) {
  return rel + " " + tag + " " + std::string(48, '.');
}

// The bytes of an outside twin of a `size`-byte file: the marker first.
std::string twin_bytes(const std::string& rel, std::uintmax_t size) {
  std::string bytes = std::string(kMarker) + " " + rel + " ";
  bytes.resize(static_cast<std::size_t>(size), '#');
  return bytes;
}

void copy_time(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::runtime_error("stat " + from.string());
  const timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + to.string());
  }
}

// Makes `twin` a twin of `item` (a file or a folder, recursively), then adds twins of the
// drive's names below `drive` that the local side does not have.
void make_twin(const fs::path& item, const fs::path& drive, const fs::path& twin) {
  const auto status = fs::symlink_status(item);
  if (fs::is_regular_file(status)) {
    write_file(twin, twin_bytes(twin.filename().string(), fs::file_size(item)));
    copy_time(item, twin);
    return;
  }
  fs::create_directories(twin);
  if (fs::is_directory(status)) {
    for (const auto& entry : fs::directory_iterator(item)) {
      make_twin(entry.path(), drive / entry.path().filename(), twin / entry.path().filename());
    }
  }
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(drive, ec))) return;
  for (const auto& entry : fs::directory_iterator(drive)) {
    const fs::path other = twin / entry.path().filename();
    if (fs::exists(fs::symlink_status(other, ec))) continue;
    make_twin(entry.path(), drive / entry.path().filename(), other);
  }
}

// The drive's files that hold the marker.
std::vector<std::string> files_with_marker(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!fs::is_regular_file(it->symlink_status())) continue;
    if (read_file(it->path()).find(kMarker) != std::string::npos) {
      found.push_back(it->path().lexically_relative(root).generic_string());
    }
  }
  return found;
}

// One trial's folders: the sync folder, the outside tree its links point into, and the folder
// beside it that holds the links while the real items are in place (and the real items while the
// links are). The writer's folder is not watched: a step that opened the real folder before it
// was swapped away keeps acting on that real folder, which is the sync folder's own.
class RaceWorld {
 public:
  // `race_url`: the drive's address the raced pass uses (a proxy in front of the server); the
  // set-up's passes go straight to the server.
  RaceWorld(const ApacheServer& server, const std::string& race_url) : server_(server) {
    fs::create_directories(local_);
    fs::create_directories(outside_);
    fs::create_directories(links_);
    fs::remove_all(remote(""));
    server.make_dir(std::string(kZone).substr(1));
    auto store = StateStore::open_store(dir_.path() / "state" / "state.db");
    if (!store.ok()) throw std::runtime_error("state store: " + store.error().debug());
    auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
    if (!client.ok()) throw std::runtime_error("session: " + client.error().debug());
    auto race_client = WebDavClient::open_session(race_url, server.user(), server.token());
    if (!race_client.ok()) throw std::runtime_error("session: " + race_client.error().debug());
    ctx_ = std::make_unique<PassContext>(PassContext{.client = std::move(client).value(),
                                                     .sync_root = local_,
                                                     .sync_zone = kZone,
                                                     .device_name = "PC test",
                                                     .store = std::move(store).value(),
                                                     .events = std::make_shared<NoEvents>()});
    race_ctx_ = std::make_unique<PassContext>(*ctx_);
    race_ctx_->client = std::move(race_client).value();
  }

  fs::path local(const std::string& rel) const { return local_ / rel; }
  fs::path remote(const std::string& rel) const {
    const fs::path zone = server_.root() / std::string(kZone).substr(1);
    return rel.empty() ? zone : zone / rel;
  }
  const fs::path& outside() const { return outside_; }
  const fs::path& links() const { return links_; }

  void write_local(const std::string& rel, const std::string& tag) const { write_file(local(rel), version(rel, tag)); }
  void write_remote(const std::string& rel, const std::string& tag) const {
    server_.write_file(std::string(kZone).substr(1) + "/" + rel, version(rel, tag));
  }
  void remove_local(const std::string& rel) const { fs::remove_all(local(rel)); }
  void remove_remote(const std::string& rel) const { fs::remove_all(remote(rel)); }

  Result<SyncReport> pass() const { return run_pass(*ctx_); }
  Result<SyncReport> race_pass() const { return run_pass(*race_ctx_); }

 private:
  const ApacheServer& server_;
  TempDir dir_{"tolvrane-link-race"};
  fs::path local_ = dir_.path() / "local";
  fs::path outside_ = dir_.path() / "outside";
  fs::path links_ = dir_.path() / "links";
  std::unique_ptr<PassContext> ctx_;
  std::unique_ptr<PassContext> race_ctx_;
};

// The synced sub-folder and the synced file the writer swaps.
constexpr const char* kFolder = "sub";
constexpr const char* kFile = "f.txt";

struct RaceCase {
  const char* what;
  // f.txt synced before the change; false: it is a new file here.
  bool file_synced;
  // What changed since the last sync, on either side.
  void (*change)(const RaceWorld&);
};

const RaceCase kCases[] = {
    {"conflict: a file of the folder changed on both sides", true,
     [](const RaceWorld& w) {
       w.write_local("sub/c.txt", "v2 edited here");
       w.write_remote("sub/c.txt", "v2, edited on the drive");
     }},
    {"conflict: the file changed on both sides", true,
     [](const RaceWorld& w) {
       w.write_local("f.txt", "v2 edited here");
       w.write_remote("f.txt", "v2, edited on the drive");
     }},
    {"type change: a file of the folder the drive replaced by a folder", true,
     [](const RaceWorld& w) {
       w.remove_remote("sub/t");
       w.write_remote("sub/t/plan.txt", "written on the drive");
     }},
    {"type change: the file the drive replaced by a folder", true,
     [](const RaceWorld& w) {
       w.remove_remote("f.txt");
       w.write_remote("f.txt/plan.txt", "written on the drive");
     }},
    {"type change: a folder of the folder the drive replaced by a file", true,
     [](const RaceWorld& w) {
       w.remove_remote("sub/d");
       w.write_remote("sub/d", "a file on the drive");
     }},
    {"type change: the folder the drive replaced by a file", true,
     [](const RaceWorld& w) {
       w.remove_remote("sub");
       w.write_remote("sub", "a file on the drive");
     }},
    {"type change: a file of the folder replaced here by a folder", true,
     [](const RaceWorld& w) {
       w.remove_local("sub/t");
       w.write_local("sub/t/plan.txt", "written here");
     }},
    {"type change: a folder of the folder replaced here by a file", true,
     [](const RaceWorld& w) {
       w.remove_local("sub/d");
       w.write_local("sub/d", "a file here");
     }},
    {"upload: new files here, in the folder and as the file", false,
     [](const RaceWorld& w) {
       w.write_local("sub/n.txt", "new here");
       w.write_local("f.txt", "new here");
     }},
    {"upload: files changed here, in the folder and the file", true,
     [](const RaceWorld& w) {
       w.write_local("sub/u.txt", "v2 edited here");
       w.write_local("f.txt", "v2 edited here");
     }},
    {"local delete: the drive deleted a file of the folder and the file", true,
     [](const RaceWorld& w) {
       w.remove_remote("sub/x.txt");
       w.remove_remote("f.txt");
     }},
    {"download: the drive changed a file of the folder and the file, and added one", true,
     [](const RaceWorld& w) {
       w.write_remote("sub/x.txt", "v2, edited on the drive");
       w.write_remote("sub/new.txt", "new on the drive");
       w.write_remote("f.txt", "v2, edited on the drive");
     }},
};

struct Tally {
  int trials = 0;
  int raced = 0;          // the writer ran during the pass
  int acted = 0;          // the pass moved, sent, received or deleted something, or set a conflict aside
  int failed_passes = 0;  // the pass ended with an error (no fault by itself)
  int touched = 0;        // anything outside touched, or outside bytes on the drive
  int read = 0;
  int written = 0;
  int renamed = 0;
  int deleted = 0;
  int changed = 0;  // the outside tree's names or bytes differ afterwards
  int uploaded = 0;
  // Why each failed pass failed, by trial: a pass may end on what the writer did, and says so.
  std::vector<std::string> failures;
};

struct TrialOutcome {
  std::vector<OutsideEvent> events;
  std::vector<std::string> changed;
  std::vector<std::string> uploaded;
  std::uint64_t swaps = 0;
  bool from_start = false;       // the writer ran from the pass's start, not from its first step
  std::string pass;              // what the pass reported
  std::vector<std::string> log;  // what it logged, warnings and worse
};

std::vector<std::string> differences(const TreeContent& before, const TreeContent& after) {
  std::vector<std::string> diff;
  for (const auto& [rel, what] : before) {
    const auto now = after.find(rel);
    if (now == after.end()) {
      diff.push_back("gone: " + rel);
    } else if (now->second != what) {
      diff.push_back("changed: " + rel + " (now " + now->second.substr(0, 60) + ")");
    }
  }
  for (const auto& [rel, what] : after) {
    if (!before.contains(rel)) diff.push_back("new: " + rel + " (" + what.substr(0, 60) + ")");
  }
  return diff;
}

void settle_base(const RaceWorld& world, bool file_synced) {
  for (const char* rel : {"sub/x.txt", "sub/c.txt", "sub/u.txt", "sub/t", "sub/d/x.txt", "sub/d/y.txt"}) {
    world.write_local(rel, "v1");
  }
  if (file_synced) world.write_local(kFile, "v1");
  for (int n = 0;; ++n) {
    auto report = world.pass();
    if (!report.ok()) throw std::runtime_error("set-up pass: " + report.error().debug());
    if (*report == SyncReport{}) return;
    if (n == 3) throw std::runtime_error("the set-up does not settle");
  }
}

class LinkRace : public ApacheSuite {
 protected:

  // The writer runs from the pass's start for even seeds (the walk meets it too), and for odd
  // ones from the first request after the drive's listings (the plan saw the real items, and
  // every step meets the writer): the proxy holds that request until the writer is swapping.
  static TrialOutcome run_trial(const RaceCase& c, std::uint64_t seed, Tally& tally) {
    FaultProxy proxy(server_->port());
    RaceWorld world(*server_, proxy.url());
    settle_base(world, c.file_synced);
    c.change(world);

    make_twin(world.local(kFolder), world.remote(kFolder), world.outside() / kFolder);
    make_twin(world.local(kFile), world.remote(kFile), world.outside() / "file" / kFile);
    fs::create_directory_symlink(world.outside() / kFolder, world.links() / kFolder);
    fs::create_symlink(world.outside() / "file" / kFile, world.links() / kFile);
    const TreeContent before = content_of(world.outside());

    TrialOutcome outcome;
    outcome.from_start = seed % 2 == 0;
    {
      // What the pass says of the links it met, kept for the trial's report.
      LogCapture logs;
      OutsideWatch watch(world.outside());
      LinkSwapper writer({{world.local(kFolder), world.links() / kFolder}, {world.local(kFile), world.links() / kFile}},
                         seed);
      std::mutex mutex;  // the writer is started on a proxy thread, stopped on this one
      bool armed = !outcome.from_start;
      bool started = outcome.from_start;
      std::string start_error;
      proxy.set_hold([&](const ProxiedRequest& r, Fault) {
        std::lock_guard lock(mutex);
        if (!armed) return;
        if (r.method == "PROPFIND" && r.head.find("\r\nDepth: 1\r\n") != std::string::npos) return;
        armed = false;
        try {
          writer.start(kDeadline);
          started = true;
        } catch (const std::exception& e) {
          start_error = e.what();
        }
      });
      if (outcome.from_start) writer.start(kDeadline);
      auto report = world.race_pass();
      {
        std::lock_guard lock(mutex);
        armed = false;
        outcome.swaps = writer.stop(kDeadline);
      }
      proxy.set_hold(nullptr);
      if (!start_error.empty()) throw std::runtime_error(start_error);
      outcome.events = watch.take();
      tally.raced += started;
      if (!report.ok()) {
        ++tally.failed_passes;
        outcome.pass = "failed: " + report.error().debug();
      } else {
        const SyncReport& r = *report;
        if (!r.conflicts.empty() || r.received + r.sent + r.renamed + r.deleted_local + r.deleted_remote > 0) {
          ++tally.acted;
        }
        outcome.pass = fmt::format(
            "{} conflicts, {} received, {} sent, {} renamed, {} deleted here, {} deleted on "
            "the drive, {} left out",
            r.conflicts.size(), r.received, r.sent, r.renamed, r.deleted_local, r.deleted_remote, r.left_out.size());
      }
      for (const auto& record : logs.records()) {
        if (record.level >= spdlog::level::warn) outcome.log.push_back(record.message);
      }
    }
    outcome.changed = differences(before, content_of(world.outside()));
    outcome.uploaded = files_with_marker(world.remote(""));
    return outcome;
  }
};

TEST_F(LinkRace, NothingOutsideTheSyncFolderIsTouchedWhileItsItemsAreSwappedForLinks) {
  std::vector<Tally> tallies(std::size(kCases));
  int trial = 0;
  for (std::size_t k = 0; k < std::size(kCases); ++k) {
    const RaceCase& c = kCases[k];
    Tally& tally = tallies[k];
    for (int n = 0; n < kTrialsPerCase; ++n, ++trial) {
      const std::uint64_t seed = 1000 * (k + 1) + static_cast<std::uint64_t>(n);
      const TrialOutcome outcome = run_trial(c, seed, tally);
      ++tally.trials;
      if (outcome.pass.starts_with("failed: ")) {
        tally.failures.push_back(fmt::format("trial {} (seed {}): {}", trial, seed, outcome.pass));
      }
      const bool touched = !outcome.events.empty() || !outcome.changed.empty() || !outcome.uploaded.empty();
      if (!touched) continue;
      ++tally.touched;
      bool read = false, written = false, renamed = false, deleted = false;
      for (const auto& event : outcome.events) {
        read = read || event.read();
        written = written || event.written();
        renamed = renamed || event.renamed();
        deleted = deleted || event.deleted();
      }
      tally.read += read;
      tally.written += written;
      tally.renamed += renamed;
      tally.deleted += deleted;
      tally.changed += !outcome.changed.empty();
      tally.uploaded += !outcome.uploaded.empty();

      std::ostringstream what;
      what << "trial " << trial << " (" << c.what << ", seed " << seed << ", writer from the "
           << (outcome.from_start ? "pass's start" : "first step") << ", " << outcome.swaps
           << " swaps) touched the outside:";
      constexpr std::size_t kShown = 12;
      for (std::size_t i = 0; i < outcome.events.size() && i < kShown; ++i) {
        what << "\n  event " << outcome.events[i].describe();
      }
      if (outcome.events.size() > kShown) what << "\n  … " << outcome.events.size() - kShown << " more events";
      for (const auto& line : outcome.changed) what << "\n  outside " << line;
      for (const auto& path : outcome.uploaded) what << "\n  on the drive with outside bytes: " << path;
      what << "\n  the pass: " << outcome.pass;
      for (std::size_t i = 0; i < outcome.log.size() && i < kShown; ++i) what << "\n  logged: " << outcome.log[i];
      ADD_FAILURE() << what.str();
    }
  }

  // The figures per case, for the record of what the race met.
  std::cout << fmt::format("{:<78} {:>6} {:>5} {:>5} {:>6} {:>7} {:>4} {:>7} {:>7} {:>7} {:>7} {:>8}\n", "case",
                           "trials", "raced", "acted", "failed", "touched", "read", "written", "renamed", "deleted",
                           "changed", "uploaded");
  for (std::size_t k = 0; k < std::size(kCases); ++k) {
    const Tally& t = tallies[k];
    std::cout << fmt::format("{:<78} {:>6} {:>5} {:>5} {:>6} {:>7} {:>4} {:>7} {:>7} {:>7} {:>7} {:>8}\n",
                             kCases[k].what, t.trials, t.raced, t.acted, t.failed_passes, t.touched, t.read, t.written,
                             t.renamed, t.deleted, t.changed, t.uploaded);
  }
  for (std::size_t k = 0; k < std::size(kCases); ++k) {
    for (const auto& failure : tallies[k].failures) std::cout << kCases[k].what << ": pass " << failure << "\n";
  }
}

}  // namespace
}  // namespace tolvrane::test
