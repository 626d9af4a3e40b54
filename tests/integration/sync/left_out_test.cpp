// One item that cannot be synced is left out of the pass with one warning, and listed in the
// pass's report, while everything else goes on: a listed file the server does not serve (404, a
// 5xx, a body cut short or a refused redirect while the zone itself answers), a full local disk,
// a path longer than the system takes, a name taken locally by a FIFO, a folder one side cannot
// read (a drive listing that fails, a local folder without rights), a conflict copy whose name
// the server refuses. Names holding U+FFFD sync like any other.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "fault_proxy.h"
#include "log_capture.h"
#include "pass_helpers.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/pass.h"
#include "world.h"

namespace tolvrane::test {
namespace {

std::vector<std::string> warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.at(spdlog::level::warn, "tolvrane_drive_lib::sync")) out.push_back(record.message);
  return out;
}

std::vector<std::string> keys_of(const std::vector<LeftOutItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.path);
  return out;
}

std::optional<EntryRow> row_of(StateStore& store, const std::string& key) {
  auto loaded = store.load_entries();
  if (!loaded.ok()) return std::nullopt;
  for (const auto& row : loaded->rows) {
    if (row.path == key) return row;
  }
  return std::nullopt;
}

// ---- the server refuses one item ----

struct ItemFault {
  const char* label;
  const char* method;
  const char* path;  // the request's path, as sent
  Fault fault;
  const char* left_out;  // the key left out
  const char* reason;    // "{url}" stands for the drive's address
};

std::string with_url(std::string text, const std::string& url) {
  const auto at = text.find("{url}");
  if (at != std::string::npos) text.replace(at, 5, url);
  return text;
}

class ServerRefusesOneItem : public ::testing::TestWithParam<ItemFault> {};

// Synced a.txt and b.txt; then a.txt changed on the drive, a new file on each side. The one
// request that fails leaves its item out; the others go in the same pass, and the next pass
// without the fault brings everything together.
TEST_P(ServerRefusesOneItem, TheItemIsLeftOutAndTheRestSyncs) {
  const ItemFault c = GetParam();
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  world.write_local("a.txt", "a v1");
  world.write_local("b.txt", "b v1");
  world.converge();
  world.write_remote("a.txt", "a v2 on the drive");
  world.write_local("c-new.txt", "new here");
  world.write_remote("d-new.txt", "new there");
  const auto row_before = row_of(world.store(), "/Equipe/a.txt");
  ASSERT_TRUE(row_before.has_value());

  proxy.set_rule([&](const ProxiedRequest& r) { return r.method == c.method && r.path == c.path ? c.fault : Fault::None; });
  LogCapture logs;
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << c.label << ": " << report.error().debug();
  ASSERT_EQ(report->left_out.size(), 1u) << c.label;
  const std::string reason = with_url(c.reason, proxy.url());
  EXPECT_EQ(report->left_out[0], (LeftOutItem{c.left_out, activity_name(c.left_out), reason})) << c.label;
  const auto warned = warnings(logs);
  ASSERT_EQ(warned.size(), 1u) << c.label;
  EXPECT_EQ(warned[0], std::string(c.left_out) + " ignoré : " + reason) << c.label;

  // What was not refused went through.
  const std::string left = std::string(c.left_out).substr(std::string(kZone).size() + 1);
  if (left != "a.txt") {
    EXPECT_EQ(read_file(world.local("a.txt")), "a v2 on the drive") << c.label;
  }
  if (left != "c-new.txt") {
    EXPECT_EQ(read_file(world.remote("c-new.txt")), "new here") << c.label;
  }
  if (left != "d-new.txt") {
    EXPECT_EQ(read_file(world.local("d-new.txt")), "new there") << c.label;
  }
  if (left == "a.txt") {
    // Not read as "gone": the local file and its row stay as they were.
    EXPECT_EQ(read_file(world.local("a.txt")), "a v1") << c.label;
    EXPECT_EQ(row_of(world.store(), "/Equipe/a.txt"), row_before) << c.label;
  }
  EXPECT_EQ(read_file(world.remote("b.txt")), "b v1");

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.local("a.txt")), "a v2 on the drive");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ServerRefusesOneItem,
    ::testing::Values(ItemFault{"404 on a listed file", "GET", "/Equipe/a.txt", Fault::Answer404, "/Equipe/a.txt",
                                "Introuvable."},
                      ItemFault{"500 on one file's GET", "GET", "/Equipe/a.txt", Fault::Answer500, "/Equipe/a.txt",
                                "Le serveur a répondu 500."},
                      ItemFault{"500 on a new file's GET", "GET", "/Equipe/d-new.txt", Fault::Answer500,
                                "/Equipe/d-new.txt", "Le serveur a répondu 500."},
                      ItemFault{"500 on one file's PUT", "PUT", "/Equipe/c-new.txt", Fault::Answer500,
                                "/Equipe/c-new.txt", "Le serveur a répondu 500."},
                      ItemFault{"a GET body cut short", "GET", "/Equipe/a.txt", Fault::ShortBody, "/Equipe/a.txt",
                                "Réseau indisponible : request or response body error for url ({url}/Equipe/a.txt)"},
                      ItemFault{"a new file's GET redirected to file:", "GET", "/Equipe/d-new.txt",
                                Fault::RedirectToFile, "/Equipe/d-new.txt",
                                "Réseau indisponible : error following redirect for url ({url}/Equipe/d-new.txt)"}),
    [](const ::testing::TestParamInfo<ItemFault>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A folder the drive will not create is one item, but it holds files that stay on this computer
// only: its item says how many (a file already on the drive, and other items, count none).
TEST(ServerRefusesAFolder, ItsItemCountsTheFilesThatStayHere) {
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  world.write_local("Factures/2015.pdf", "a");
  world.write_local("Factures/2016.pdf", "b");
  world.write_local("Factures/anciennes/2014.pdf", "c");
  world.write_local("Factures/anciennes/vides/.keep", "d");
  world.write_local("seul.txt", "e");
  proxy.set_rule([](const ProxiedRequest& r) {
    if (r.method == "MKCOL" && r.path == "/Equipe/Factures/") return Fault::Answer500;
    if (r.method == "PUT" && r.path == "/Equipe/seul.txt") return Fault::Answer500;
    return Fault::None;
  });
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << report.error().debug();
  std::vector<LeftOutItem> left = report->left_out;
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const std::vector<LeftOutItem> expected = {
      {"/Equipe/Factures", "Factures", "Le serveur a répondu 500.", 4},
      {"/Equipe/seul.txt", "seul.txt", "Le serveur a répondu 500.", 0}};
  EXPECT_EQ(left, expected);
  EXPECT_FALSE(fs::exists(world.remote("Factures")));
  EXPECT_TRUE(fs::exists(world.local("Factures/anciennes/2014.pdf")));

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
}

// After a 5xx on one item the zone is asked about once (PROPFIND, depth 0); when it fails too,
// the server is in trouble, not the item, and the pass fails as it always did, losing nothing.
TEST(ServerFailsTheZone, A5xxOnAnItemFailsThePassWhenTheZoneFailsToo) {
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  world.write_local("a.txt", "a v1");
  world.converge();
  world.write_remote("a.txt", "a v2 on the drive");

  bool failed_once = false;
  proxy.set_rule([&](const ProxiedRequest& r) {
    if (r.method == "GET" && r.path == "/Equipe/a.txt") failed_once = true;
    return failed_once && (r.method == "GET" || r.method == "PROPFIND") ? Fault::Answer500 : Fault::None;
  });
  auto report = world.pass();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), AppError::http(500)) << report.error().debug();
  EXPECT_EQ(read_file(world.local("a.txt")), "a v1");
  std::size_t zone_checks = 0;
  for (const auto& [request, fault] : proxy.seen()) {
    if (request.method == "PROPFIND" && request.path == "/Equipe/" && fault == Fault::Answer500) ++zone_checks;
  }
  EXPECT_EQ(zone_checks, 1u);

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
}

// ---- the local side refuses one item ----

// A small tmpfs as the local folder, unmounted at the end; none where mounting is refused.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at_);
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("tolvrane-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      refusal_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  // Gives the file system another size, keeping what it holds.
  bool resize(const char* size) {
    const std::string options = std::string("size=") + size + ",mode=0755";
    return ::mount("tolvrane-test", at_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string refusal_;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A download that does not fit leaves no partial file and is left out; the local edits after it
// (in key order) still go in the same pass, and so does a small download.
TEST(LocalSideRefusesOneItem, AFullDiskLeavesTheDownloadOutAndSendsTheEditsAfterIt) {
  ApacheServer server;
  server.start();
  TempDir tmp("tolvrane-full-disk");
  SmallDisk disk(tmp.path() / "disk", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.refusal();
  SyncWorld world(server, "PC test", "", tmp.path() / "disk");
  world.write_local("b-edit.txt", "b v1");
  world.converge();
  world.write_remote("a-big.bin", std::string(3 << 20, 'x'));
  world.write_local("b-edit.txt", "b v2, edited here");
  world.write_local("c-new.txt", "new here");
  world.write_remote("d-small.txt", "small");

  for (int pass = 0; pass < 2; ++pass) {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << "pass " << pass << ": " << report.error().debug();
    ASSERT_EQ(keys_of(report->left_out), std::vector<std::string>{"/Equipe/a-big.bin"}) << pass;
    EXPECT_NE(report->left_out[0].reason.find(std::system_category().message(ENOSPC)), std::string::npos)
        << report->left_out[0].reason;
    EXPECT_EQ(warnings(logs).size(), 1u) << pass;
    // No partial file, nothing but what was synced.
    EXPECT_EQ(names_in(world.root()),
              (std::vector<std::string>{std::string(kRootMarkerName), "b-edit.txt", "c-new.txt", "d-small.txt"}));
    EXPECT_EQ(read_file(world.remote("b-edit.txt")), "b v2, edited here");
    EXPECT_EQ(read_file(world.remote("c-new.txt")), "new here");
    EXPECT_EQ(read_file(world.local("b-edit.txt")), "b v2, edited here");
    EXPECT_EQ(read_file(world.local("d-small.txt")), "small");
  }
}

// A disk filling up: a drive file that no longer fits is left out without being fetched, pass
// after pass (fetching it would fill the disk again each time), while the rest syncs; once there
// is room again it comes.
TEST(LocalSideRefusesOneItem, AFileThatDoesNotFitIsNotFetchedUntilThereIsRoom) {
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  TempDir tmp("tolvrane-filling-disk");
  SmallDisk disk(tmp.path() / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here: " << disk.refusal();
  SyncWorld world(server, "PC test", proxy.url(), tmp.path() / "disk");
  world.write_remote("a.txt", "small");
  world.converge();
  const std::string big(1200 << 10, 'g');
  const std::string too_big(1 << 20, 't');
  world.write_remote("grand.bin", big);
  auto first = world.pass();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_TRUE(first->left_out.empty());
  ASSERT_EQ(read_file(world.local("grand.bin")), big);

  world.write_remote("trop.bin", too_big);
  world.write_local("b.txt", "sent meanwhile");
  auto fetches = [&] {
    std::size_t n = 0;
    for (const auto& [request, fault] : proxy.seen()) n += request.method == "GET" && request.path == "/Equipe/trop.bin";
    return n;
  };
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << "pass " << pass << ": " << report.error().debug();
    ASSERT_EQ(keys_of(report->left_out), std::vector<std::string>{"/Equipe/trop.bin"}) << pass;
    EXPECT_NE(report->left_out[0].reason.find(std::system_category().message(ENOSPC)), std::string::npos)
        << report->left_out[0].reason;
    EXPECT_EQ(warnings(logs).size(), 1u) << pass;
    EXPECT_EQ(fetches(), 0u) << "pass " << pass << " fetched a file the disk has no room for";
    EXPECT_EQ(names_in(world.root()), (std::vector<std::string>{std::string(kRootMarkerName), "a.txt", "b.txt",
                                                                "grand.bin"}));
  }
  EXPECT_EQ(read_file(world.remote("b.txt")), "sent meanwhile");

  ASSERT_TRUE(disk.resize("8m")) << std::strerror(errno);
  auto roomy = world.pass();
  ASSERT_TRUE(roomy.ok()) << roomy.error().debug();
  EXPECT_TRUE(roomy->left_out.empty());
  EXPECT_EQ(read_file(world.local("trop.bin")), too_big);
  EXPECT_EQ(fetches(), 1u);
}

// A FIFO holding the name of a drive file: the file is left out and never fetched, pass after
// pass, and the FIFO stays.
TEST(LocalSideRefusesOneItem, ADriveFileWhoseNameIsTakenByAFifoIsLeftOutWithoutFetchingIt) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_remote("tube", "drive file");
  world.write_remote("other.txt", "other");
  ASSERT_EQ(::mkfifo(world.local("tube").c_str(), 0644), 0) << std::strerror(errno);

  for (int pass = 0; pass < 2; ++pass) {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    EXPECT_EQ(keys_of(report->left_out), std::vector<std::string>{"/Equipe/tube"}) << pass;
    EXPECT_EQ(warnings(logs).size(), 1u) << pass;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(world.local("tube").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_file(world.local("other.txt")), "other");
  for (const auto& request : server.logged_requests()) {
    EXPECT_FALSE(request.method == "GET" && request.path == "/Equipe/tube") << "the drive file was fetched";
  }
  EXPECT_EQ(read_file(world.remote("tube")), "drive file");
}

// ---- paths longer than the system takes ----

constexpr int kDepth = 22;
const std::string kPiece(200, 'p');

// Makes kDepth folders of kPiece below `root` (4.4 KB of path), each below the last, with
// "profond.txt" in the deepest, through descriptors: the whole path is too long for one call.
bool make_deep_tree(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    if (::mkdirat(fd, kPiece.c_str(), 0755) != 0 && errno != EEXIST) break;
    const int next = ::openat(fd, kPiece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const int file = ::openat(fd, "profond.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  if (file < 0) return false;
  const bool written = ::write(file, "au fond", 7) == 7;
  ::close(file);
  return written;
}

bool deep_file_there(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    const int next = ::openat(fd, kPiece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  struct stat st {};
  const bool there = ::fstatat(fd, "profond.txt", &st, 0) == 0 && st.st_size == 7;
  ::close(fd);
  return there;
}

// Removes what `fd` holds, through descriptors, and closes it.
void empty_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub >= 0) empty_folder(sub);
    }
    ::unlinkat(::dirfd(dir), name.c_str(), is_dir ? AT_REMOVEDIR : 0);
  }
  ::closedir(dir);
}

class DeepTree {
 public:
  explicit DeepTree(fs::path root) : root_(std::move(root)) {}
  ~DeepTree() {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const int sub = ::openat(fd, kPiece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (sub >= 0) empty_folder(sub);
    ::unlinkat(fd, kPiece.c_str(), AT_REMOVEDIR);
    ::close(fd);
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

 private:
  fs::path root_;
};

// The local walk reads a tree deeper than the system's path limit whole; what cannot be sent
// from there is left out, and the rest of the folder syncs, pass after pass.
TEST(LongPaths, ALocalPathLongerThanTheSystemTakesIsLeftOutAndTheRestSyncs) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  DeepTree cleanup(world.root());
  ASSERT_TRUE(make_deep_tree(world.root()));
  world.write_local("court.txt", "court");

  std::string deep_key = kZone;
  for (int i = 0; i < kDepth; ++i) deep_key += "/" + kPiece;
  deep_key += "/profond.txt";
  ASSERT_GT(deep_key.size(), 4300u);
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << "pass " << pass << ": " << report.error().debug();
    ASSERT_FALSE(report->left_out.empty()) << pass;
    for (const auto& item : report->left_out) {
      EXPECT_EQ(deep_key.rfind(item.path, 0), 0u) << "left out something else: " << item.path;
    }
    EXPECT_EQ(warnings(logs).size(), report->left_out.size()) << pass;
    EXPECT_EQ(read_file(world.remote("court.txt")), "court");
    EXPECT_TRUE(deep_file_there(world.root()));
  }
}

// ---- a folder one side cannot read ----

struct ListingFault {
  const char* label;
  Fault fault;
};

class DeepDriveFolder : public ::testing::TestWithParam<ListingFault> {};

// Ten folders of 200 letters; the server fails the listings of paths past 1800 bytes (servers
// answer a 4.3 KB path with a 500, a 403 or a cut connection) while the zone answers. The
// deepest folder it still lists holds one it cannot: that one is left out with one warning, in
// every pass, nothing at or below it is touched on either side and its rows stay, and the rest
// of the zone syncs. Without the fault, everything comes together.
TEST_P(DeepDriveFolder, WhoseListingFailsIsLeftOutAndNothingBelowItIsTouched) {
  const ListingFault c = GetParam();
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  std::string deep;
  for (int i = 0; i < 10; ++i) deep += (i ? "/" : "") + std::string(200, static_cast<char>('a' + i));
  const std::string held = deep.substr(0, 9 * 201 - 1);
  const std::string held_key = std::string(kZone) + "/" + held;
  world.write_local(held + "/milieu.txt", "milieu v1");
  world.write_local(deep + "/profond.txt", "profond v1");
  world.write_local("court.txt", "court v1");
  world.converge();
  auto rows_below = [&] {
    std::vector<EntryRow> rows;
    auto loaded = world.store().load_entries();
    if (loaded.ok()) {
      for (const auto& row : loaded->rows) {
        if (row.path.rfind(held_key, 0) == 0) rows.push_back(row);
      }
    }
    std::sort(rows.begin(), rows.end(), [](const EntryRow& a, const EntryRow& b) { return a.path < b.path; });
    return rows;
  };
  const auto rows_before = rows_below();
  ASSERT_EQ(rows_before.size(), 4u);  // the folder, milieu.txt, the deepest folder, profond.txt

  // Below the folder: a file gone here, a new file on each side; beside it: one edit each way.
  fs::remove(world.local(held + "/milieu.txt"));
  world.write_local(held + "/nouveau-ici.txt", "new here");
  world.write_remote(deep + "/nouveau-la-bas.txt", "new there");
  world.write_local("court.txt", "court v2, edited here");
  world.write_remote("neuf.txt", "new beside it");

  proxy.set_rule([&](const ProxiedRequest& r) {
    return r.method == "PROPFIND" && r.path.size() > 1800 ? c.fault : Fault::None;
  });
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture logs;
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << c.label << ", pass " << pass << ": " << report.error().debug();
    ASSERT_EQ(keys_of(report->left_out), std::vector<std::string>{held_key}) << c.label;
    const auto warned = warnings(logs);
    ASSERT_EQ(warned.size(), 1u) << c.label;
    EXPECT_EQ(warned[0], held_key + " ignoré : " + report->left_out[0].reason) << c.label;
    EXPECT_EQ(read_file(world.remote("court.txt")), "court v2, edited here") << c.label;
    EXPECT_EQ(read_file(world.local("neuf.txt")), "new beside it") << c.label;
    EXPECT_EQ(read_file(world.remote(held + "/milieu.txt")), "milieu v1") << c.label;
    EXPECT_EQ(read_file(world.local(deep + "/profond.txt")), "profond v1") << c.label;
    EXPECT_EQ(read_file(world.remote(deep + "/profond.txt")), "profond v1") << c.label;
    EXPECT_FALSE(fs::exists(world.remote(held + "/nouveau-ici.txt"))) << c.label;
    EXPECT_FALSE(fs::exists(world.local(deep + "/nouveau-la-bas.txt"))) << c.label;
    EXPECT_EQ(rows_below(), rows_before) << c.label;
  }

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
  EXPECT_FALSE(fs::exists(world.remote(held + "/milieu.txt")));
  EXPECT_EQ(read_file(world.remote(held + "/nouveau-ici.txt")), "new here");
  EXPECT_EQ(read_file(world.local(deep + "/nouveau-la-bas.txt")), "new there");
}

INSTANTIATE_TEST_SUITE_P(Listings, DeepDriveFolder,
                         ::testing::Values(ListingFault{"a 500", Fault::Answer500}, ListingFault{"a 403", Fault::Answer403},
                                           ListingFault{"a cut connection", Fault::CutBeforeAnswer}),
                         [](const ::testing::TestParamInfo<ListingFault>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// What a pass run by an unprivileged user gave: its outcome, its warnings, the items left out.
struct UnprivilegedPass {
  std::string skipped;  // why it could not be run that way
  std::string failure;  // empty when the pass succeeded
  std::vector<std::string> warned;
  std::vector<LeftOutItem> left_out;
};

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One pass as a user without rights over what chmod 000 closes: the process itself when it is
// not root, else a child that gives the world's folders (the local folder and the state) to
// "nobody" and becomes that user before it opens anything. Root reads through any mode.
UnprivilegedPass pass_without_privileges(SyncWorld& world, const ApacheServer& server) {
  UnprivilegedPass out;
  auto collect = [&](const Result<SyncReport>& report, const LogCapture& logs) {
    if (!report.ok()) out.failure = report.error().debug();
    if (report.ok()) out.left_out = report->left_out;
    out.warned = warnings(logs);
  };
  if (::geteuid() != 0) {
    LogCapture logs;
    collect(world.pass(), logs);
    return out;
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) {
    out.skipped = "no user \"nobody\" to drop to";
    return out;
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const fs::path folders = world.root().parent_path();
  std::error_code ec;
  (void)::lchown(folders.c_str(), uid, gid);
  for (auto it = fs::recursive_directory_iterator(folders, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)::lchown(it->path().c_str(), uid, gid);
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    out.skipped = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  const fs::path state_db = folders / "state" / "state.db";
  const pid_t child = ::fork();
  if (child < 0) {
    out.skipped = std::string("fork: ") + std::strerror(errno);
    return out;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(77);
    auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
    auto store = StateStore::open_store(state_db);
    std::string text;
    if (!client.ok() || !store.ok()) {
      text = "F\t" + (client.ok() ? store.error().debug() : client.error().debug()) + "\n";
    } else {
      LogCapture logs;
      PassContext ctx{*client, world.root(), kZone, "PC test", *store, std::make_shared<RecordingEvents>()};
      auto report = run_pass(ctx);
      if (!report.ok()) text += "F\t" + report.error().debug() + "\n";
      if (report.ok()) {
        for (const auto& item : report->left_out) text += "L\t" + item.path + "\t" + item.name + "\t" + item.reason + "\n";
      }
      for (const auto& line : warnings(logs)) text += "W\t" + line + "\n";
    }
    ::_exit(write_all(fds[1], text) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    out.skipped = "could not become the user \"nobody\"";
    return out;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.failure = "the pass's process ended with status " + std::to_string(status);
    return out;
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    std::vector<std::string> fields;
    for (std::size_t f = 0;;) {
      const std::size_t tab = line.find('\t', f);
      fields.push_back(line.substr(f, tab - f));
      if (tab == std::string::npos) break;
      f = tab + 1;
    }
    if (fields[0] == "F" && fields.size() >= 2) out.failure = fields[1];
    if (fields[0] == "W" && fields.size() >= 2) out.warned.push_back(fields[1]);
    if (fields[0] == "L" && fields.size() >= 4) out.left_out.push_back(LeftOutItem{fields[1], fields[2], fields[3]});
  }
  return out;
}

// A sub-folder of the local folder its user cannot read: it is left out with one warning while
// the rest syncs, and nothing below it is deleted on the drive, nor its rows; readable again, it
// syncs as before.
TEST(UnreadableLocalFolder, IsLeftOutAndTheRestSyncs) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("verrou/dedans.txt", "inside v1");
  world.write_local("verrou/sous/plus-bas.txt", "deeper v1");
  world.write_local("court.txt", "court v1");
  world.converge();
  auto rows = [&] {
    std::vector<std::string> paths;
    auto loaded = world.store().load_entries();
    if (loaded.ok()) {
      for (const auto& row : loaded->rows) paths.push_back(row.path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const auto rows_before = rows();
  world.write_local("court.txt", "court v2, edited here");
  world.write_remote("neuf.txt", "new on the drive");
  world.write_remote("verrou/la-bas.txt", "new there, below it");
  ASSERT_EQ(::chmod(world.local("verrou").c_str(), 0), 0);

  const UnprivilegedPass got = pass_without_privileges(world, server);
  ASSERT_EQ(::chmod(world.local("verrou").c_str(), 0755), 0);
  if (!got.skipped.empty()) GTEST_SKIP() << got.skipped;
  ASSERT_TRUE(got.failure.empty()) << got.failure;
  const std::string reason = "lecture de " + world.local("verrou").string() + " : Permission denied";
  EXPECT_EQ(got.left_out, (std::vector<LeftOutItem>{{"/Equipe/verrou", "verrou", reason}}));
  EXPECT_EQ(got.warned, std::vector<std::string>{"/Equipe/verrou ignoré : " + reason});
  EXPECT_EQ(read_file(world.remote("court.txt")), "court v2, edited here");
  EXPECT_EQ(read_file(world.local("neuf.txt")), "new on the drive");
  EXPECT_EQ(read_file(world.remote("verrou/dedans.txt")), "inside v1");
  EXPECT_EQ(read_file(world.remote("verrou/sous/plus-bas.txt")), "deeper v1");
  EXPECT_FALSE(fs::exists(world.local("verrou/la-bas.txt")));
  auto rows_after = rows();
  rows_after.erase(std::remove(rows_after.begin(), rows_after.end(), "/Equipe/neuf.txt"), rows_after.end());
  EXPECT_EQ(rows_after, rows_before);

  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.local("verrou/la-bas.txt")), "new there, below it");
}

// ---- conflict copies the server refuses ----

struct CopyRefusal {
  const char* label;
  bool (*refused)(const std::string& name);  // the server's rule for the name of a PUT
  bool lands;                                // whether a shorter name gets through
};

class RefusedConflictCopy : public ::testing::TestWithParam<CopyRefusal> {};

// A 250-byte name changed on both sides: its conflict copy's name (255 bytes) is refused by the
// server. The copy is sent again under a shorter conflict name; refused again, it is left out
// with one warning and stays here. The pass goes on either way, and once the server takes the
// name everything comes together.
TEST_P(RefusedConflictCopy, IsSentUnderAShorterNameOrLeftOut) {
  const CopyRefusal c = GetParam();
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  const std::string name = std::string(246, 'n') + ".txt";
  ASSERT_EQ(name.size(), 250u);
  world.write_remote(name, "v1");
  world.converge();
  world.write_local(name, "edited here");
  world.write_remote(name, "edited on the drive");
  world.write_local("autre.txt", "sent in the same pass");

  proxy.set_rule([&](const ProxiedRequest& r) {
    if (r.method != "PUT") return Fault::None;
    const std::string path = percent_decoded(r.path);
    return c.refused(path.substr(path.rfind('/') + 1)) ? Fault::Answer500 : Fault::None;
  });
  LogCapture logs;
  auto report = world.pass();
  ASSERT_TRUE(report.ok()) << c.label << ": " << report.error().debug();
  ASSERT_EQ(report->conflicts.size(), 1u) << c.label;
  const std::string copy = report->conflicts[0];
  EXPECT_LE(copy.size(), 143u) << copy;
  EXPECT_NE(copy.find("(conflit PC test "), std::string::npos) << copy;
  EXPECT_EQ(read_file(world.local(name)), "edited on the drive") << c.label;
  EXPECT_EQ(read_file(world.local(copy)), "edited here") << c.label;
  EXPECT_EQ(read_file(world.remote("autre.txt")), "sent in the same pass") << c.label;
  if (c.lands) {
    EXPECT_TRUE(report->left_out.empty()) << c.label;
    EXPECT_TRUE(warnings(logs).empty()) << c.label;
    EXPECT_EQ(read_file(world.remote(copy)), "edited here") << c.label;
  } else {
    EXPECT_EQ(keys_of(report->left_out), std::vector<std::string>{std::string(kZone) + "/" + copy}) << c.label;
    EXPECT_EQ(warnings(logs).size(), 1u) << c.label;
    EXPECT_FALSE(fs::exists(world.remote(copy))) << c.label;
  }

  proxy.set_rule({});
  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.remote(copy)), "edited here");
  EXPECT_EQ(read_file(world.remote(name)), "edited on the drive");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedConflictCopy,
    ::testing::Values(CopyRefusal{"names over 246 bytes", [](const std::string& n) { return n.size() > 246; }, true},
                      CopyRefusal{"every conflict copy",
                                  [](const std::string& n) { return n.find("(conflit") != std::string::npos; }, false}),
    [](const ::testing::TestParamInfo<CopyRefusal>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---- names the walks cannot take ----

// A drive name that cannot be a local name and a local name that cannot be a key are left out
// of every pass, each listed once with its reason, and nothing else is touched.
TEST(NamesLeftOut, NamesTheWalksCannotTakeAreListedInEveryPass) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_remote("a\\b.txt", "backslash");
  world.write_local("caf\xE9.txt", "latin-1 name");
  world.write_local("ok.txt", "ok");
  const std::vector<LeftOutItem> expected = {
      {"/Equipe/a\\b.txt", "a\\b.txt", kDriveNameRefused},
      {"/Equipe/caf\xEF\xBF\xBD.txt", "caf\xEF\xBF\xBD.txt", kLocalNameRefused}};
  for (int pass = 0; pass < 2; ++pass) {
    auto report = world.pass();
    ASSERT_TRUE(report.ok()) << report.error().debug();
    EXPECT_EQ(report->left_out, expected) << pass;
  }
  EXPECT_EQ(read_file(world.remote("ok.txt")), "ok");
  EXPECT_EQ(read_file(world.remote("a\\b.txt")), "backslash");
  EXPECT_EQ(read_file(world.local("caf\xE9.txt")), "latin-1 name");
  EXPECT_FALSE(fs::exists(world.local("a\\b.txt")));
}

// ---- U+FFFD ----

// U+FFFD is valid UTF-8: names holding it go both ways like any other.
TEST(ReplacementCharacter, NamesHoldingItSyncBothWays) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  const std::string r = "\xEF\xBF\xBD";
  world.write_local("note " + r + ".txt", "local");
  world.write_remote("r" + r + "sum\xC3\xA9.txt", "drive");
  world.write_remote("dossier " + r + "/dedans.txt", "inside");
  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.remote("note " + r + ".txt")), "local");
  EXPECT_EQ(read_file(world.local("r" + r + "sum\xC3\xA9.txt")), "drive");
  EXPECT_EQ(read_file(world.local("dossier " + r + "/dedans.txt")), "inside");
}

}  // namespace
}  // namespace tolvrane::test
