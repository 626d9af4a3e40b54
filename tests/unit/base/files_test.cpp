// The files-and-folders base: atomic replace, durable writes, rename without replace, the
// application's folders.
#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "env.h"
#include "file_helpers.h"
#include "paths.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using files::rename_no_replace;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

// Each call either moves the entry or, when the destination name is taken, fails with
// AlreadyExists and leaves both source and destination as they were.
TEST(RenameNoReplace, MovesOntoAFreeNameOnly) {
  test::TempDir dir;
  auto a = dir.path() / "a";
  auto b = dir.path() / "b";
  write_file(a, "first");
  ASSERT_TRUE(rename_no_replace(a, b).ok());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_file(b), "first");

  write_file(a, "second");
  auto refused = rename_no_replace(a, b);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(a), "second");
  EXPECT_EQ(read_file(b), "first");

  // A folder moves too (a local folder set aside in a conflict).
  fs::create_directory(dir.path() / "d");
  write_file(dir.path() / "d" / "x", "x");
  ASSERT_TRUE(rename_no_replace(dir.path() / "d", dir.path() / "e").ok());
  EXPECT_EQ(read_file(dir.path() / "e" / "x"), "x");

  // A missing source is an Other error, not AlreadyExists, and creates nothing at the destination.
  auto missing = rename_no_replace(dir.path() / "nothing", dir.path() / "z");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(fs::exists(dir.path() / "z"));
}


#if defined(__x86_64__)
// The filter first checks the architecture tag of each system call, so the write number it
// compares against belongs to the build target. On any other target the value is 0 and the filter
// is never installed.
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Runs `body` in a child process in which every write(2) but those on the report pipe answers 0
// without writing (a seccomp filter returning "errno 0"), as a full or broken device may; the
// child's report is `body`'s text. None when the child has not reported within a deadline that a
// loaded machine cannot reach (the body looped), "unsupported" when the filter cannot be set.
std::optional<std::string> with_writes_answering_zero(const std::function<std::string()>& body) {
  int report[2];
  // O_CLOEXEC keeps the pipe out of any program the body might start, so only this child holds the
  // write end.
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe: " + files::system_message(errno);
  const pid_t child = ::fork();
  // In the child, the read end is closed and the filter installed before body runs, so the body's
  // writes meet the filter while the report write still goes through.
  if (child == 0) {
    ::close(report[0]);
    const auto fd = static_cast<std::uint32_t>(report[1]);
    // Trace: a foreign architecture jumps from the second instruction five ahead to the allow at
    // the end, and any call other than write jumps three ahead to the same allow. A write on the
    // report descriptor skips one, also to the allow. Every other write reaches the errno return
    // with 0, which the caller sees as 0 bytes written. Only the low 32 bits of the descriptor
    // argument are compared.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    std::string text = "unsupported";
    // Setting no-new-privileges first lets an unprivileged process install a filter; if either
    // call fails, the report stays "unsupported".
    if (kAuditArch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
      text = body();
    }
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent's write end was closed just above, so reading sees end of file once the child
  // exits. A failed fork still closes the read end before reporting.
  if (child < 0) {
    ::close(report[0]);
    return "fork: " + files::system_message(errno);
  }
  std::string text;
  bool ended = false;
  // The deadline bounds the wait: poll gets only the milliseconds left, and a remainder of zero or
  // less ends the loop with the child unfinished.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{report[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll is retried; any other poll error gives up as if the deadline had passed.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    // A read of 0 is end of file, which comes only after the child's _exit closes its end; a
    // failed read simply loops back to poll.
    if (n == 0) ended = true;
  }
  ::close(report[0]);
  // A child still running is killed, and waitpid reaps it in every case.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ended) return std::nullopt;
  return text;
}

// A write that takes nothing is an error, never a reason to write again for ever: the file is not
// replaced and no temporary file is left.
TEST(WriteAll, AWriteThatTakesNothingIsAnIoError) {
  test::TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  write_file(target, "old");
  // The body runs under the filter: write_all on a descriptor to /dev/null must stop with EIO
  // rather than retry a write that takes 0 bytes, and atomic_replace must then refuse. The report
  // string joins both results.
  const auto report = with_writes_answering_zero([&] {
    std::string out;
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool written = files::write_all(fd, "abc");
    out += written ? "written" : (errno == EIO ? "EIO" : "errno " + std::to_string(errno));
    ::close(fd);
    const Status replaced = files::atomic_replace(target, "new");
    out += replaced.ok() ? " replaced" : " refused";
    return out;
  });
  // No report means the deadline passed, which here can only come from a loop retrying the
  // zero-byte write.
  ASSERT_TRUE(report.has_value()) << "a write answering 0 was tried again for ever";
  if (*report == "unsupported") GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(*report, "EIO refused");
  // The child worked on the real folder, so the parent sees the file unchanged and the folder
  // holding only that file.
  EXPECT_EQ(read_file(target), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1U) << "a temporary file was left";
}

// The second replace keeps the 0600 mode set on the first file; the mode is masked with 07777 to
// drop the file-type bits before comparing. A single entry in the folder means no temporary file
// was left behind.
TEST(AtomicReplace, NewContentPermissionsKeptNoTemporaryLeft) {
  test::TempDir dir;
  const fs::path file = dir.path() / "réglages.json";
  ASSERT_TRUE(files::atomic_replace(file, "un").ok());
  EXPECT_EQ(read_file(file), "un");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(files::atomic_replace(file, "deux").ok());
  EXPECT_EQ(read_file(file), "deux");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Replacing through a symbolic link writes the link's target and leaves the link itself a link.
TEST(AtomicReplace, LinkIsReplacedAtItsTarget) {
  test::TempDir dir;
  write_file(dir.path() / "real" / "f", "ancien");
  fs::create_symlink(dir.path() / "real" / "f", dir.path() / "link");
  ASSERT_TRUE(files::atomic_replace(dir.path() / "link", "nouveau").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(dir.path() / "real" / "f"), "nouveau");
}

TEST(AtomicReplace, MissingFolderFailsWithTheTarget) {
  test::TempDir dir;
  const fs::path file = dir.path() / "absent" / "f";
  auto status = files::atomic_replace(file, "x");
  ASSERT_FALSE(status.ok());
  // Write failures read "écriture de", the path, " : " and the system's message for the errno,
  // here the one for a missing folder.
  EXPECT_EQ(status.error().message(), "écriture de " + file.string() + " : " + files::system_message(ENOENT));
}

TEST(DurableWrites, FileAndFolderSyncOrSayWhy) {
  test::TempDir dir;
  write_file(dir.path() / "f", "x");
  EXPECT_TRUE(files::sync_file(dir.path() / "f").ok());
  EXPECT_TRUE(files::sync_folder(dir.path()).ok());
  auto missing = files::sync_file(dir.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "écriture de " + (dir.path() / "absent").string() + " : No such file or directory");
  // Syncing a folder that is really a regular file fails.
  EXPECT_FALSE(files::sync_folder(dir.path() / "f").ok());  // not a folder
}

// An XDG variable counts only when it holds an absolute path. Relative, empty or unset values all
// fall back to the matching folder under HOME, with the application's identifier appended.
TEST(AppFolders, ConfigAndCacheFollowXdgThenHome) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(*files::config_dir(), fs::path("/x/config/com.tolvrane.drive"));
    EXPECT_EQ(*files::cache_dir(), fs::path("/x/cache/com.tolvrane.drive"));
  }
  for (const char* ignored : {"relative/dir", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv config("XDG_CONFIG_HOME", ignored);
    ScopedEnv cache("XDG_CACHE_HOME", ignored);
    EXPECT_EQ(*files::config_dir(), fs::path("/home/u/.config/com.tolvrane.drive"));
    EXPECT_EQ(*files::cache_dir(), fs::path("/home/u/.cache/com.tolvrane.drive"));
  }
}

// The environment is set directly here, so the original values are saved first and put back at the
// end.
TEST(AppFolders, LogFolderFromTheEnvironment) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  std::string saved_state = old_state ? old_state : "";
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";

  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  // The log folder is the logs subfolder of the application folder under XDG_STATE_HOME, or under
  // .local/state in HOME when that variable is relative or unset.
  EXPECT_EQ(*files::log_dir(), fs::path("/x/state/com.tolvrane.drive/logs"));
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*files::log_dir(), fs::path("/home/u/.local/state/com.tolvrane.drive/logs"));
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(*files::log_dir(), fs::path("/home/u/.local/state/com.tolvrane.drive/logs"));

  if (old_state) ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

// With neither variable set there is no base for the log folder, so log_dir fails with a fixed
// message instead of returning a relative path.
TEST(AppFolders, LogFolderWithoutAnyHomeIsAnError) {
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto dir = files::log_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "dossier des journaux introuvable : HOME non défini");
}

// Every missing ancestor down to the last folder is made with mode 0700 under each umask,
// including 0777, which would otherwise leave no permission at all. The existing folder above is
// left untouched.
TEST(PrivateFolders, MadeWithEveryMissingAncestorWhateverTheUmask) {
  test::TempDir dir;
  const unsigned outside = test::mode_of(dir.path());
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    test::ScopedUmask umask(mask);
    fs::remove_all(dir.path() / "a");
    ASSERT_TRUE(files::make_private_folder(dir.path() / "a" / "b" / "c").ok());
    for (const fs::path& made : {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"}) {
      EXPECT_EQ(test::mode_of(made), 0700u) << made;
    }
    EXPECT_EQ(test::mode_of(dir.path()), outside) << "a folder it did not make is left as it is";
  }
  // A folder that exists is used as it is, a shared one (as /tmp) above all; only the agent's own
  // folders are narrowed, at start-up.
  fs::create_directories(dir.path() / "shared");
  ::chmod((dir.path() / "shared").c_str(), 01777);
  // An existing folder, here a shared one with the sticky bit, keeps its mode; only the new folder
  // made inside it is 0700.
  ASSERT_TRUE(files::make_private_folder(dir.path() / "shared").ok());
  ASSERT_TRUE(files::make_private_folder(dir.path() / "shared" / "mine").ok());
  EXPECT_EQ(test::mode_of(dir.path() / "shared"), 01777u);
  EXPECT_EQ(test::mode_of(dir.path() / "shared" / "mine"), 0700u);
  // A file where the folder should be, or where an ancestor should be.
  write_file(dir.path() / "file", "x");
  for (const fs::path& blocked : {dir.path() / "file", dir.path() / "file" / "sub"}) {
    Status made = files::make_private_folder(blocked);
    ASSERT_FALSE(made.ok()) << blocked;
    // Whether the file is the target itself or one of its ancestors, the error reads "création
    // de", the path and the text for ENOTDIR.
    EXPECT_EQ(made.error().message(), "création de " + blocked.string() + " : Not a directory");
  }
}

// make_own_folders_private narrows the agent's and the web view's files and folders, made here
// under a loose umask, to 0600 and 0700. Missing own folders are created at 0700. A symbolic link
// inside is neither followed nor changed, and the folder above the agent's own keeps its mode.
TEST(PrivateFolders, AtStartUpTheOwnFoldersAndEverythingInThemAreNarrowed) {
  test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
  ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  test::ScopedUmask umask(022);
  const fs::path own_config = dir.path() / "config" / "com.tolvrane.drive";
  const fs::path own_state = dir.path() / "state" / "com.tolvrane.drive";
  // The web view's folders, under the program's name.
  const fs::path view_data = dir.path() / "data" / "tolvrane-drive";
  // What an older version left under a umask of 022 (the cache folder does not exist yet).
  struct Entry {
    fs::path path;
    bool folder;
    unsigned before;
    unsigned after;
  };
  const std::vector<Entry> entries = {
      {own_config, true, 0755, 0700},
      {own_config / "settings.json", false, 0644, 0600},
      {own_config / "state.db", false, 0664, 0600},
      {own_config / "state.db-wal", false, 0644, 0600},
      {own_config / "settings.json.illisible", false, 0600, 0600},
      {own_state, true, 0755, 0700},
      {own_state / "logs", true, 0777, 0700},
      {own_state / "logs" / "tolvrane-drive.log", false, 0644, 0600},
      {view_data, true, 0755, 0700},
      {view_data / "localstorage", true, 0755, 0700},
      {view_data / "localstorage" / "tolvrane_index.localstorage", false, 0644, 0600},
  };
  for (const auto& e : entries) {
    if (e.folder) {
      fs::create_directories(e.path);
    } else {
      write_file(e.path, "x");
    }
    ::chmod(e.path.c_str(), e.before);
  }
  // A link inside points at a file that is not the agent's: neither is changed.
  write_file(dir.path() / "elsewhere.txt", "x");
  ::chmod((dir.path() / "elsewhere.txt").c_str(), 0644);
  fs::create_symlink(dir.path() / "elsewhere.txt", own_config / "link.txt");
  ::chmod((dir.path() / "config").c_str(), 0755);

  ASSERT_TRUE(files::make_own_folders_private().ok());
  for (const auto& e : entries) EXPECT_EQ(test::mode_of(e.path), e.after) << e.path;
  EXPECT_EQ(test::mode_of(dir.path() / "cache" / "com.tolvrane.drive"), 0700u) << "made when missing";
  EXPECT_EQ(test::mode_of(dir.path() / "cache" / "tolvrane-drive"), 0700u) << "the web view's, made when missing";
  EXPECT_EQ(test::mode_of(dir.path() / "elsewhere.txt"), 0644u);
  EXPECT_TRUE(fs::is_symlink(own_config / "link.txt"));
  EXPECT_EQ(test::mode_of(dir.path() / "config"), 0755u) << "the folder above the agent's own is not the agent's";

  // An own folder that is a link to a folder elsewhere is neither changed nor walked.
  test::TempDir moved;
  ::chmod(moved.path().c_str(), 0755);
  write_file(moved.path() / "other.txt", "x");
  ::chmod((moved.path() / "other.txt").c_str(), 0644);
  fs::remove_all(dir.path() / "cache" / "com.tolvrane.drive");
  fs::create_symlink(moved.path(), dir.path() / "cache" / "com.tolvrane.drive");
  // On this second run the cache folder is a link to a folder elsewhere, and that folder and its
  // file must keep their modes.
  ASSERT_TRUE(files::make_own_folders_private().ok());
  EXPECT_EQ(test::mode_of(moved.path()), 0755u);
  EXPECT_EQ(test::mode_of(moved.path() / "other.txt"), 0644u);
}

}  // namespace
}  // namespace tolvrane
