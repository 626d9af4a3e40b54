/*
 * Starts gnome-keyring's secrets component in a private dbus-run-session under a fresh HOME and
 * runtime folder, and takes the session's bus address from the first line its shell prints. The
 * session leads its own process group and lives as long as the test holds the write end of its
 * standard input. Closing that end and signalling the group end it; keyring daemons that left the
 * group are then found by their HOME in /proc and ended before the temporary folder is removed.
 */
#include "private_keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvrane::test {

namespace {

// The daemon's unlock password comes from echo; a failed start exits before printing, which the
// constructor sees as no address; cat then reads the test's pipe until it closes.
const char kScript[] =
    "echo -n tolvrane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 1\n"
    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    // Lives as long as the test holds the other end of standard input.
    "exec cat >/dev/null\n";

// The keyring daemons started with this HOME. gnome-keyring-daemon leaves its starter's process
// group, so ending the session's group does not reach it; left alone, it ends on its own a moment
// after the bus and may write its keyring files again into a folder already removed.
std::vector<pid_t> daemons_of(const std::filesystem::path& home) {
  std::vector<pid_t> out;
  const std::string wanted = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("gnome-keyring", 0) != 0) continue;
    std::ifstream environ(e.path() / "environ", std::ios::binary);
    const std::string env{std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    // environ holds NUL-separated "NAME=value" strings; the whole string must equal the wanted
    // one, so a HOME that only begins with the same path does not match.
    while (start < env.size()) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (env.compare(start, end - start, wanted) == 0) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  const auto home = dir_.path() / "home";
  const auto runtime = dir_.path() / "runtime";
  std::filesystem::create_directories(home / ".local/share");
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);

  // The child gets only these variables, so the test's own bus and HOME never reach the keyring;
  // PATH falls back when unset.
  std::vector<std::string> env_strings = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      std::string("PATH=") + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin"),
  };
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {"dbus-run-session", "--", "sh", "-c", kScript};
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Both pipes are close-on-exec; the copies dup2 puts on 0 and 1 do not carry that flag, so only
  // those ends survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // setpgid runs in both child and parent so the group exists before any kill of -pid, whichever
  // runs first; _exit(127) ends a child whose exec failed.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  ::close(in[0]);
  ::close(out[1]);
  // Kept open for the object's life: closing it ends cat and with it the session.
  keep_alive_fd_ = in[1];

  std::string line;
  // Reads until a newline, 20 seconds, end of output or a failed poll; the time left is recomputed
  // before each poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto eol = line.find('\n');
  // An empty first line means the address variable was empty. The group is ended and reaped here
  // because the destructor does not run when the constructor throws.
  if (eol == std::string::npos || eol == 0) {
    ::close(keep_alive_fd_);
    keep_alive_fd_ = -1;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("gnome-keyring did not start in its private session");
  }
  address_ = line.substr(0, eol);
}

PrivateKeyring::~PrivateKeyring() {
  if (keep_alive_fd_ >= 0) {
    ::close(keep_alive_fd_);
    keep_alive_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Not our children: ask them to end and watch them go before the folder is removed.
  const auto daemons = daemons_of(dir_.path() / "home");
  for (pid_t pid : daemons) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : daemons) {
    // Signal 0 only tests that the process exists; one 10-second deadline is shared by all
    // daemons, and any still running after it gets SIGKILL.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
}

std::string absent_bus_address() { return "unix:path=/nonexistent/tolvrane-no-bus"; }

}  // namespace tolvrane::test
