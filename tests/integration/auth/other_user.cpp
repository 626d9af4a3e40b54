/*
 * Creates a temporary system account and runs a function in a forked child under that account,
 * with one pipe in each direction. OtherUser runs useradd and reads back the new uid and gid; a
 * uid of 0 marks failure. AsUser's child puts its pipe ends on descriptors 3 and 4, closes every
 * other descriptor, gives up root and exits with the function's result. The parent talks through
 * tell and hear, then calls finish, which closes the child's input and reaps it within about 10
 * seconds.
 */
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tolvrane::test {

namespace {

int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

std::string OtherUser::unavailable_reason() {
  if (::geteuid() != 0) return "creating a test user needs root (running as uid " + std::to_string(::geteuid()) + ")";
  if (run_quietly("{ command -v useradd && command -v userdel; }") != 0) return "useradd/userdel are not installed";
  return "";
}

OtherUser::OtherUser() : name_("tolvpair" + std::to_string(::getpid())) {
  if (run_quietly("useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " + name_) != 0) {
    error_ = "useradd " + name_ + " failed";
    return;
  }
  const passwd* entry = ::getpwnam(name_.c_str());
  // uid_ stays 0 on every failure, which is what ok() reports; an account that came back with uid
  // 0 counts as a failure too.
  if (entry == nullptr || entry->pw_uid == 0) {
    error_ = "the new user " + name_ + " cannot be found";
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

OtherUser::~OtherUser() {
  if (::getpwnam(name_.c_str()) != nullptr) run_quietly("userdel " + name_);
  // --user-group made a group of the same name; groupdel runs only when that group still exists
  // after userdel.
  if (::getgrnam(name_.c_str()) != nullptr) run_quietly("groupdel " + name_);
}

bool write_line(int fd, const std::string& line) {
  std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One byte per read, so nothing after the newline is taken from the pipe; on end of file or an
// error the partial line is returned, so an empty result can also mean the parent closed its end.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

AsUser::AsUser(const OtherUser& user, std::function<int(int, int)> body) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only the two pipes go with the child: an inherited copy of a listening socket of the
    // parent would keep its port open after the parent closed it.
    int in = ::fcntl(down[0], F_DUPFD, 100);
    int out = ::fcntl(up[1], F_DUPFD, 100);
    if (in < 0 || out < 0 || ::dup2(in, 3) != 3 || ::dup2(out, 4) != 4 || ::close_range(5, ~0U, 0) != 0) _exit(121);
    // setgroups and setgid need root, so they come before setuid; exit codes 121 and 120 tell the
    // two setup failures apart.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid_) != 0 || ::setuid(user.uid_) != 0 ||
        ::geteuid() != user.uid_) {
      _exit(120);
    }
    _exit(body(3, 4));
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid_ < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return;
  }
  // The parent closed the child's ends above, so hear sees end of file once the child exits, and
  // the child's read_line sees it once finish closes to_child_.
  to_child_ = down[1];
  from_child_ = up[0];
}

AsUser::~AsUser() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

void AsUser::tell(const std::string& line) {
  if (to_child_ >= 0) write_line(to_child_, line);
}

std::string AsUser::hear(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (auto eol = buffered_.find('\n'); eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (from_child_ < 0 || left.count() <= 0) return "";
    pollfd p{from_child_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char buffer[256];
    ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

int AsUser::finish() {
  if (pid_ <= 0) return -1;
  if (to_child_ >= 0) {
    ::close(to_child_);
    to_child_ = -1;
  }
  // At most 10 seconds: a child stuck on a listener that stopped answering is killed.
  int status = 0;
  // The pidfd becomes readable when the child ends, and revents still 0 after the poll means 10
  // seconds passed; without a pidfd, waitpid below waits with no limit.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (p.revents == 0) ::kill(pid_, SIGKILL);
  }
  pid_t waited = ::waitpid(pid_, &status, 0);
  // Cleared so the destructor neither kills nor waits again; a second finish returns -1.
  pid_ = -1;
  if (waited <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tolvrane::test
