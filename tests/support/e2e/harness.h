#pragma once
// What the end-to-end tests of the desktop shell start and speak to: a private X server, a
// private session bus, WebKitWebDriver on a free loopback port driving the real executable, and
// the X server's view of the program's window. Everything is stopped by its owner's destructor.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tolvrane::e2e {

using Env = std::map<std::string, std::string>;

// How long an end-to-end test waits for what it expects (a window, a page loaded, a script's
// answer, a file written, a helper started) before it fails. A wait ends as soon as its event
// comes, so the deadline costs nothing when things go well; it is long because the tests must hold
// on a machine loaded several times over, where a step of a second alone can take a minute.
inline constexpr std::chrono::milliseconds kEventDeadline = std::chrono::minutes(3);

// Asks `happened` every `poll` until it answers true (then true) or `deadline` has passed on the
// clock (then false): the time spent asking counts, however slow each question is.
bool wait_for_event(const std::function<bool()>& happened, std::chrono::milliseconds deadline = kEventDeadline,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// A child process in its own process group; stopped (TERM, then KILL) with its group. Only
// Child reaps it (wait_exit, stop): the group is signalled while its leader's pid is still held,
// so that a number the system has handed to another process since is never signalled.
class Child {
 public:
  // `out_fd_target`: when >= 0, the child's descriptor of that number is the write end of a pipe
  // whose read end `read_fd()` gives (for -displayfd and --print-address).
  Child(const std::vector<std::string>& argv, const Env& env, int out_fd_target = -1,
        const std::filesystem::path& log = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  int read_fd() const { return read_fd_; }
  // Reads one line from read_fd within the time-out.
  std::optional<std::string> read_line(int timeout_ms);
  // Its exit code (128 + signal when killed) once it has ended, within the time-out; what is
  // left of its group is killed then.
  std::optional<int> wait_exit(int timeout_ms);
  void stop();

 private:
  // Whether the leader has ended (left a zombie, not yet reaped).
  bool ended();
  // Kills what is left of the group, then reaps the leader (once).
  void reap();
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::optional<int> exit_code_;
  bool done_ = false;  // reaped (here, or elsewhere): its number is not ours to signal any more
};

// Waits for a process that is not our child (or is): true when it has ended.
bool process_gone(pid_t pid);

// Runs a command to its end; exit code and both outputs.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult run_to_end(const std::vector<std::string>& argv, const Env& env, int timeout_ms);

int free_loopback_port();
Env base_env(const std::filesystem::path& home);

class XServer {
 public:
  XServer();
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  std::unique_ptr<Child> child_;
  int number_ = -1;
};

class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> child_;
  std::string address_;
};

struct HttpAnswer {
  long status = 0;
  nlohmann::json body;
};

class WebDriver {
 public:
  WebDriver(const Env& env, const std::filesystem::path& log);
  ~WebDriver();
  // Starts the program through the driver; the program runs until the session ends.
  void new_session(const std::string& binary, const std::vector<std::string>& args);
  void delete_session();
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  std::string title();
  // Presses keys on the real keyboard of the view (WebDriver key actions), one after another:
  // each string is one key, a character or a WebDriver key code ("\uE004" Tab), pressed and
  // released; a key given as "shift+K" is pressed with Shift held.
  void press(const std::vector<std::string>& keys);
  // The view's own rendering of the page, as PNG bytes (empty when the driver refuses).
  std::string screenshot_png();
  HttpAnswer request(const std::string& method, const std::string& path, const nlohmann::json* body);

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string session_;
};

// The program's top-level window as the X server sees it.
struct XWindowInfo {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool has_min_size = false;
  bool viewable = false;
  int screen_width = 0, screen_height = 0;
  long pid = 0;
  bool exists = false;
  // _NET_WM_ICON: width, height, then one ARGB value per pixel, for each image.
  std::vector<unsigned long> icon;
};

// The top-level window titled `title` that carries size hints (GTK's own leader window has none).
std::optional<XWindowInfo> find_window(const std::string& display, const std::string& title);
std::optional<XWindowInfo> window_by_id(const std::string& display, unsigned long id);
// Sends WM_DELETE_WINDOW, as a window manager does for the close button.
bool send_close_request(const std::string& display, unsigned long id);

// Drags `uri_list` (text/uri-list) over the middle of the window and drops it, speaking XDND as a
// file manager does.
struct DropOffer {
  bool target_aware = false;    // the window says it speaks XDND
  bool answered = false;        // it answered the position with a status
  bool accepted = false;        // that status accepted the drop
  bool data_requested = false;  // it asked for the dropped data
};
DropOffer offer_drop(const std::string& display, unsigned long id, const std::string& uri_list);

}  // namespace tolvrane::e2e
