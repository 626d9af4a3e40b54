/*
 * Starts and talks to the helpers of the end-to-end tests: Xvfb, dbus-daemon and WebKitWebDriver
 * each run as a Child leading its own process group, and Xvfb and dbus-daemon report their display
 * or address as a line on a pipe mapped to descriptor 3. Child keeps its leader unreaped until
 * reap(), so signalling the group can only reach its own members. WebDriver speaks JSON over HTTP
 * to its driver through libcurl, one easy handle per request. The X helpers open a short
 * connection per call to describe windows, send a close request or act as an XDND drag source.
 * run_to_end runs a one-shot command and collects both of its outputs.
 */
#include "e2e/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tolvrane::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Runs only in the forked child. The char* arrays point into local string copies that live until
// execvpe replaces the process image, and `env` becomes the whole environment of the new program.
[[noreturn]] void child_exec(const std::vector<std::string>& argv, const Env& env) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  execvpe(args[0], args.data(), envp.data());
  // Reached only when execvpe failed. 127 is the shell's code for a command that could not be run,
  // and _exit skips the atexit handlers and stdio buffers inherited from the parent.
  _exit(127);
}

// Whether process `pid` holds the listening socket on 127.0.0.1:`port`.
bool listens_on(pid_t pid, int port) {
  char local[32];
  // The kernel prints the local address in hex with a four-digit hex port, so port 4444 becomes
  // "...:115C", matching the field exactly.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  if (FILE* f = std::fopen("/proc/net/tcp", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char addr[64], remote[64], state[8];
      // The sscanf format reads the local address (2nd column), the remote (3rd), the state (4th,
      // where 0A means LISTEN) and the inode (10th), skipping the rest.
      unsigned long inode = 0;
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", addr, remote, state, &inode) == 4 &&
          std::strcmp(addr, local) == 0 && std::strcmp(state, "0A") == 0) {
        // Formatted as the target of a /proc/<pid>/fd symlink, so it can be compared directly with
        // read_symlink's result below.
        inodes.push_back("socket:[" + std::to_string(inode) + "]");
      }
    }
    std::fclose(f);
  }
  // With no listener on that port at all, no process can hold it, so the fd walk is skipped.
  if (inodes.empty()) return false;
  std::error_code ec;
  // With `ec`, a process that has vanished or whose fd folder can't be read gives an empty loop
  // instead of throwing.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

// `happened` is asked before the clock is checked, so even a zero deadline asks once. With a 100
// ms deadline and a 50 ms poll it is asked at about 0, 50 and 100 ms, then false.
bool wait_for_event(const std::function<bool()>& happened, std::chrono::milliseconds deadline,
                    std::chrono::milliseconds poll) {
  const auto until = Clock::now() + deadline;
  while (true) {
    if (happened()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

Child::Child(const std::vector<std::string>& argv, const Env& env, int out_fd_target,
             const std::filesystem::path& log) {
  // Stays {-1, -1} when no pipe is wanted. O_CLOEXEC keeps both ends out of the executed program,
  // except for the copy dup2 puts at `out_fd_target`.
  int fds[2] = {-1, -1};
  if (out_fd_target >= 0 && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // Both the child and the parent call setpgid, so the group exists before either the child execs
  // or the parent signals -pid_, whichever runs first.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // nothing outlives a test that crashed
    // The child reads /dev/null, never the test's terminal.
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    // stdout and stderr both go to the log, opened for appending so several children can share one
    // file, or to /dev/null when no log is given.
    int out = log.empty() ? ::open("/dev/null", O_WRONLY) : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (out_fd_target >= 0) ::dup2(fds[1], out_fd_target);  // dup2 clears close-on-exec
    child_exec(argv, env);
  }
  ::setpgid(pid_, pid_);
  // The parent closes its copy of the write end, so read() sees end-of-file once the child's copy
  // is closed as well.
  if (out_fd_target >= 0) {
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
}

Child::~Child() { stop(); }

// Reads one byte at a time, so nothing past the newline is taken from the pipe. The newline is not
// returned, and a partial line is dropped on end-of-file, error or time-out.
std::optional<std::string> Child::read_line(int timeout_ms) {
  std::string line;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    pollfd p{read_fd_, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // When the remaining time rounds down to 0 ms, poll still waits 1 ms rather than spinning.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char c;
    ssize_t n = ::read(read_fd_, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool Child::ended() {
  if (done_) return true;
  // Starts zeroed so that, when WNOHANG finds nothing to report, si_pid reads 0 and the comparison
  // below gives false.
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place: its pid, and with it the group's number, stay ours.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Reaped by someone else: the number may be another process's by now, never to be signalled.
    if (errno == ECHILD) done_ = true;
    // Errors other than ECHILD leave done_ unchanged, so a leader not yet reaped counts as still
    // running.
    return done_;
  }
  return info.si_pid == pid_;
}

// Kills the group before reaping: the unreaped zombie still holds the leader's pid, and with it
// the group number, so -pid_ reaches only this group's members. A leader killed by SIGKILL reports
// 128 + 9 = 137.
void Child::reap() {
  if (done_) return;
  ::kill(-pid_, SIGKILL);  // anything left in the group
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Set even when waitpid failed and exit_code_ stayed empty, so the number is never signalled
  // again.
  done_ = true;
}

// Checks ended() every 20 ms. On time-out it returns nullopt and leaves the child running;
// otherwise reap() kills what remains of the group. With pid_ <= 0 it goes straight to reap().
std::optional<int> Child::wait_exit(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0 && !ended()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reap();
  return exit_code_;
}

// Closes the pipe first. Then SIGTERM goes to the whole group, the leader gets up to 5 s to end,
// and reap() sends SIGKILL to whatever is left. A second call returns early because done_ is set.
void Child::stop() {
  if (read_fd_ >= 0) {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  // Returns once the leader has been reaped, here or elsewhere; ended() records an ECHILD in
  // done_.
  if (pid_ <= 0 || (ended() && done_)) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reap();
}

// kill with signal 0 only checks whether the pid exists. ESRCH means it is gone, while EPERM (it
// exists but is not ours) falls through to the /proc check for a zombie.
bool process_gone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie is gone as far as we care.
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(stat_path.c_str(), "r");
  // No stat file means the process has already left /proc.
  if (f == nullptr) return true;
  char buf[512] = {0};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  // The command name in parentheses may contain spaces or ')', so the last ')' is used. In "1234
  // (Xvfb) Z ...", ')' is at index 10 and the state 'Z' is at index 12.
  auto close_paren = s.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < s.size() && s[close_paren + 2] == 'Z';
}

// Drains both pipes through one poll, so a child that fills one pipe while the parent blocks on
// the other cannot stall. Output, then exit, must both arrive within the one deadline.
RunResult run_to_end(const std::vector<std::string>& argv, const Env& env, int timeout_ms) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    child_exec(argv, env);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    // poll ignores an entry whose fd is -1, so a stream at end-of-file drops out while the other
    // is still read.
    pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so the end-of-file read happens and the stream is marked closed.
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  for (;;) {
    // Polled with WNOHANG so the deadline still applies to a child that closed its outputs but
    // keeps running.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // -1 marks the time-out apart from any real result, which is 0 to 255 or 128 + signal.
      // Output read so far is kept.
      r.exit_code = -1;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Binding port 0 lets the kernel pick an unused port. The socket is closed before returning, so
// the port is free only at that moment, and a caller must cope with another process taking it.
int free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Every XDG folder and HOME point inside `home`, so the program reads and writes none of the
// user's files. PATH is the only value taken from the test's own environment.
Env base_env(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  Env env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_STATE_HOME"] = (home / "state").string();
  env["XDG_CACHE_HOME"] = (home / "cache").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
  // Keeps GTK from looking for an accessibility bus; LANG gives every run the same locale.
  env["NO_AT_BRIDGE"] = "1";
  env["GTK_A11Y"] = "none";
  env["LANG"] = "C.UTF-8";
  for (const char* d : {"config", "state", "cache", "data", "runtime"}) fs::create_directories(home / d);
  ::chmod((home / "runtime").c_str(), 0700);
  return env;
}

XServer::XServer() {
  Env env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  // -displayfd: the server picks a free display and writes its number once it listens on it, so
  // no number is chosen here and raced for. -noreset: by default the server resets whenever its
  // last client leaves, and the reset closes every connection it has accepted but not yet set
  // up; a client that connects as another leaves (the probe below, find_window's short
  // connections while the program starts) then fails with "cannot open display".
  child_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0",
                                                            "1920x1080x24", "-nolisten", "tcp"},
                                   env, 3);
  // Xvfb writes its display number, for example "99", on descriptor 3 once it listens; this
  // becomes ":99". std::stoi throws on a line that is not a number.
  auto line = child_->read_line(static_cast<int>(kEventDeadline.count()));
  if (!line || line->empty()) throw std::runtime_error("Xvfb did not start");
  number_ = std::stoi(*line);
  // A first client is connected and closed right away to prove the reported display takes clients
  // before any test relies on it.
  if (Display* d = XOpenDisplay(display().c_str())) {
    XCloseDisplay(d);
    return;
  }
  throw std::runtime_error("the display " + display() + " that Xvfb reported takes no client");
}

SessionBus::SessionBus() {
  Env env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  // --nofork keeps the daemon as the Child's group leader, so stopping the Child stops the bus.
  // --print-address=3 writes the address as one line on the pipe.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=3"}, env, 3);
  auto line = child_->read_line(static_cast<int>(kEventDeadline.count()));
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *line;
}

namespace {

// libcurl write callback. It must return the byte count it was given, since a smaller count makes
// curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Each attempt starts the driver on a fresh port and waits until the driver is gone, or holds that
// port itself and answers /status with 200. The listens_on test keeps an answer from another
// process on the port from counting as ours.
WebDriver::WebDriver(const Env& env, const std::filesystem::path& log) {
  // A port found free may be taken by another test's server before the driver binds it; then the
  // driver ends, and an answer on that port is not ours. The port counts once our driver holds it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = free_loopback_port();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"}, env, -1,
        log);
    const bool answered = wait_for_event(
        [&] {
          return process_gone(child_->pid()) ||
                 (listens_on(child_->pid(), port_) && request("GET", "/status", nullptr).status == 200);
        },
        kEventDeadline, std::chrono::milliseconds(100));
    // Checked again because the wait also ends when the driver dies.
    if (answered && !process_gone(child_->pid())) return;
    if (!process_gone(child_->pid())) break;  // alive but silent all that time
    // Destroying the Child reaps the dead driver before the next attempt with a new port.
    child_.reset();
  }
  throw std::runtime_error("WebKitWebDriver did not answer");
}

WebDriver::~WebDriver() {
  // The session is deleted while the driver still runs, since ending it ends the program started
  // through it.
  if (!session_.empty()) delete_session();
  child_.reset();
}

// A fresh curl handle is used for each call. On a transport failure status stays 0 and body stays
// null, so callers see a non-200 answer.
HttpAnswer WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json* body) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  // `payload` must outlive curl_easy_perform, since CURLOPT_POSTFIELDS keeps only the pointer.
  std::string text, payload = body ? body->dump() : "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  // Every command has its answer within the driver's own deadlines (a script's is set at the
  // session's start); this one only ends a wait on a driver that stopped answering at all.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                kEventDeadline + std::chrono::minutes(1))
                                                                .count()));
  // "*" keeps any proxy set in the environment from routing loopback traffic.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  HttpAnswer answer;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    answer.body = nlohmann::json::parse(text, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

void WebDriver::new_session(const std::string& binary, const std::vector<std::string>& args) {
  // A script may run for as long as the tests wait for any event (the driver's default, 30 s, is
  // too short on a loaded machine); the driver then answers with a script time-out of its own.
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}},
          {"timeouts", {{"script", kEventDeadline.count()}}}}}}}};
  HttpAnswer a = request("POST", "/session", &caps);
  if (a.status != 200 || !a.body.contains("value") || !a.body["value"].contains("sessionId")) {
    throw std::runtime_error("new session refused: " + a.body.dump());
  }
  session_ = a.body["value"]["sessionId"].get<std::string>();
}

// session_ is cleared even if the DELETE fails, so the destructor won't send it again.
void WebDriver::delete_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr);
  session_.clear();
}

nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  HttpAnswer a = request("POST", "/session/" + session_ + "/execute/sync", &body);
  if (a.status != 200) throw std::runtime_error("script failed: " + a.body.dump());
  // In a W3C answer, "value" holds the script's result.
  return a.body["value"];
}

// The script answers by calling the callback the driver appends as its last argument.
nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  HttpAnswer a = request("POST", "/session/" + session_ + "/execute/async", &body);
  if (a.status != 200) throw std::runtime_error("async script failed: " + a.body.dump());
  return a.body["value"];
}

void WebDriver::press(const std::vector<std::string>& keys) {
  static const std::string kShift = "\uE008";
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& k : keys) {
    const bool shift = k.starts_with("shift+");
    // Drops the six characters "shift+".
    const std::string key = shift ? k.substr(6) : k;
    if (shift) actions.push_back({{"type", "keyDown"}, {"value", kShift}});
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    if (shift) actions.push_back({{"type", "keyUp"}, {"value", kShift}});
  }
  nlohmann::json body = {
      {"actions", nlohmann::json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
  HttpAnswer a = request("POST", "/session/" + session_ + "/actions", &body);
  if (a.status != 200) throw std::runtime_error("key actions failed: " + a.body.dump());
}

std::string WebDriver::title() {
  HttpAnswer a = request("GET", "/session/" + session_ + "/title", nullptr);
  // Gives an empty string when the answer carries no "value".
  return a.body.value("value", std::string());
}

// Decodes base64 by hand: each accepted character adds 6 bits, and whenever 8 or more are held the
// top byte is emitted. Four characters give 24 bits, or three bytes; two give 12 bits, one byte,
// with 4 bits left unused.
std::string WebDriver::screenshot_png() {
  HttpAnswer a = request("GET", "/session/" + session_ + "/screenshot", nullptr);
  if (a.status != 200 || !a.body.contains("value") || !a.body["value"].is_string()) return {};
  const std::string b64 = a.body["value"].get<std::string>();
  std::string out;
  // Base64 encodes 3 bytes in 4 characters.
  out.reserve(b64.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : b64) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;  // padding and line breaks
    // Bits shifted past the top of `unsigned` are lost, which does no harm: only the lowest `bits`
    // + 8 bits are ever read.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

namespace {

// Closes the connection on every return path. `d` is null when the display could not be opened.
struct XDisplay {
  explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
  Display* d;
};

// Returns nullopt when the window's attributes can't be read, for example because the window is
// gone. Every other field is optional and keeps its default when its property is missing.
std::optional<XWindowInfo> describe(Display* d, Window w) {
  XWindowInfo info;
  info.id = w;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
  info.exists = true;
  info.x = attrs.x;
  info.y = attrs.y;
  info.width = attrs.width;
  info.height = attrs.height;
  info.viewable = attrs.map_state == IsViewable;
  info.screen_width = DisplayWidth(d, DefaultScreen(d));
  info.screen_height = DisplayHeight(d, DefaultScreen(d));
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    info.title = name;
    XFree(name);
  }
  XSizeHints hints;
  long supplied = 0;
  if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
    info.has_min_size = true;
    info.min_width = hints.min_width;
    info.min_height = hints.min_height;
  }
  // With only_if_exists set, an atom never interned on this server gives None, so no window can
  // carry the property and the lookup is skipped.
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1) {
      // Xlib hands format-32 property items back as longs, hence the unsigned long read.
      info.pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
  }
  Atom icon_atom = XInternAtom(d, "_NET_WM_ICON", True);
  if (icon_atom != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Reads at most 65536 values (the length is in 32-bit units).
    if (XGetWindowProperty(d, w, icon_atom, 0, 1 << 16, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      info.icon.assign(values, values + n);
    }
    if (data) XFree(data);
  }
  return info;
}

// Returning 0 keeps an error about a window that vanished mid-query from ending the process, which
// Xlib's default handler would do.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<XWindowInfo> find_window(const std::string& display, const std::string& title) {
  // The handler is process-wide and stays in place after the call.
  XSetErrorHandler(ignore_x_errors);
  XDisplay x(display);
  if (!x.d) return std::nullopt;
  Window root = DefaultRootWindow(x.d), parent, *children = nullptr;
  unsigned int n = 0;
  std::optional<XWindowInfo> found;
  // The program may own other windows of that title (a tray icon's fallback window where no
  // tray service runs): the main window, with the role "main", comes first.
  bool found_main = false;
  // Only the root's direct children are examined.
  if (XQueryTree(x.d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found_main; ++i) {
      auto info = describe(x.d, children[i]);
      // Windows without a minimum size hint are skipped.
      if (!info || info->title != title || !info->has_min_size) continue;
      XTextProperty role{};
      bool is_main = false;
      if (XGetTextProperty(x.d, children[i], &role, XInternAtom(x.d, "WM_WINDOW_ROLE", False)) && role.value) {
        is_main = std::string(reinterpret_cast<const char*>(role.value)) == "main";
        XFree(role.value);
      }
      // The first match is kept unless a later one has the role "main", which replaces it and ends
      // the loop. With children A (no role) and B ("main"), A is found first, then B wins.
      if (!found || is_main) found = info;
      found_main = is_main;
    }
    if (children) XFree(children);
  }
  return found;
}

// nullopt when the display can't be opened or the window no longer exists, so callers can tell
// whether a window is gone.
std::optional<XWindowInfo> window_by_id(const std::string& display, unsigned long id) {
  XSetErrorHandler(ignore_x_errors);
  XDisplay x(display);
  if (!x.d) return std::nullopt;
  return describe(x.d, static_cast<Window>(id));
}

// Delivered to the window itself with an empty event mask, which reaches the client that created
// it. The result says only whether Xlib sent the event, not whether the window closed.
bool send_close_request(const std::string& display, unsigned long id) {
  XDisplay x(display);
  if (!x.d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(id);
  ev.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(x.d, static_cast<Window>(id), False, NoEventMask, &ev);
  XFlush(x.d);
  return sent != 0;
}

}  // namespace tolvrane::e2e

namespace tolvrane::e2e {

// Plays the drag source: it reads the target's XdndAware version, takes XdndSelection with an
// unmapped 1x1 window, then sends Enter and Position at the window's centre, waits for Status,
// sends Drop, waits for Finished, and ends with Leave.
DropOffer offer_drop(const std::string& display, unsigned long id, const std::string& uri_list) {
  DropOffer out;
  XSetErrorHandler(ignore_x_errors);
  XDisplay x(display);
  if (!x.d) return out;
  Display* d = x.d;
  const Window target = static_cast<Window>(id);
  const Atom aware = XInternAtom(d, "XdndAware", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long version = 0;
  // XdndAware holds one atom whose value is the highest protocol version the target speaks.
  if (XGetWindowProperty(d, target, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1) {
    version = static_cast<long>(*reinterpret_cast<Atom*>(data));
  }
  if (data) XFree(data);
  out.target_aware = version > 0;
  if (!out.target_aware) return out;
  // Capped at 5, the highest version this source speaks.
  version = std::min(version, 5L);

  const Window root = DefaultRootWindow(d);
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom uri_type = XInternAtom(d, "text/uri-list", False);
  const Atom selection = XInternAtom(d, "XdndSelection", False);
  XSetSelectionOwner(d, selection, source, CurrentTime);

  auto send = [&](const char* name, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = XInternAtom(d, name, False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(source);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &ev);
    XFlush(d);
  };

  int cx = 0, cy = 0;
  Window child;
  XWindowAttributes attrs;
  XGetWindowAttributes(d, target, &attrs);
  // Centre in root coordinates: an 800x600 window at (100, 50) gives (500, 350).
  XTranslateCoordinates(d, target, root, attrs.width / 2, attrs.height / 2, &cx, &cy, &child);
  const Atom status_atom = XInternAtom(d, "XdndStatus", False);
  const Atom finished_atom = XInternAtom(d, "XdndFinished", False);

  // Waits for the target's answer; serves the dropped data when it is asked for.
  auto wait_for = [&](Atom wanted, int timeout_ms) -> std::optional<XEvent> {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == wanted) return ev;
        if (ev.type == SelectionRequest) {
          out.data_requested = true;
          XSelectionRequestEvent& req = ev.xselectionrequest;
          XChangeProperty(d, req.requestor, req.property, uri_type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
          XEvent notify{};
          notify.xselection.type = SelectionNotify;
          notify.xselection.requestor = req.requestor;
          notify.xselection.selection = req.selection;
          notify.xselection.target = req.target;
          notify.xselection.property = req.property;
          notify.xselection.time = req.time;
          XSendEvent(d, req.requestor, False, NoEventMask, &notify);
          XFlush(d);
        }
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return std::nullopt;
  };

  // The version goes in the top byte of l[1]; with bit 0 clear, the types are the ones listed in
  // l[2] to l[4], here only text/uri-list.
  send("XdndEnter", version << 24, static_cast<long>(uri_type), 0, 0);
  // Root x and y are packed as x << 16 | y, so (500, 350) becomes 32768350. The copy action goes
  // in l[4].
  send("XdndPosition", 0, (static_cast<long>(cx) << 16) | cy, CurrentTime,
       static_cast<long>(XInternAtom(d, "XdndActionCopy", False)));
  if (auto status = wait_for(status_atom, 5000)) {
    out.answered = true;
    // Bit 0 of the status's l[1] says whether the target accepts.
    out.accepted = (status->xclient.data.l[1] & 1) != 0;
  }
  // Dropped whatever the answer: a target that said no must still take nothing.
  send("XdndDrop", 0, CurrentTime, 0, 0);
  // Gives the target up to 2 s to fetch the data and finish before the source window is destroyed.
  wait_for(finished_atom, 2000);
  send("XdndLeave", 0, 0, 0, 0);
  XDestroyWindow(d, source);
  XFlush(d);
  return out;
}

}  // namespace tolvrane::e2e
