// One item that cannot be synced is left out of the pass with one warning, and listed in the
// pass's report, while everything else goes on: a listed file the server does not serve (404, or
// a 5xx while the zone itself answers), a full local disk, a path longer than the system takes,
// a name taken locally by a FIFO. Names holding U+FFFD sync like any other.

#include <fcntl.h>
#include <sys/mount.h>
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
#include "sync/local_walk.h"
#include "sync/paths.h"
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
  const char* reason;
};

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
  EXPECT_EQ(report->left_out[0], (LeftOutItem{c.left_out, activity_name(c.left_out), c.reason})) << c.label;
  const auto warned = warnings(logs);
  ASSERT_EQ(warned.size(), 1u) << c.label;
  EXPECT_EQ(warned[0], std::string(c.left_out) + " ignoré : " + c.reason) << c.label;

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
                                "/Equipe/c-new.txt", "Le serveur a répondu 500."}),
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
