#pragma once
// What the shell's end-to-end tests share beyond the harness: a private desktop (X server,
// session bus, temporary home), the program driven through WebKitWebDriver with calls through its
// own channel, fake default handlers that record what they are asked to open, and an HTTPS file
// server on 127.0.0.1 whose certificate is made at test time.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "paths.h"

namespace tolvrane::e2e {

struct Desktop {
  Desktop();
  test::TempDir home;
  Env env;
  std::unique_ptr<XServer> x;
  std::unique_ptr<SessionBus> bus;
  std::string display() const { return x->display(); }
  std::filesystem::path config_dir() const { return home.path() / "config" / "com.tolvrane.drive"; }
  std::filesystem::path log_file() const {
    return home.path() / "state" / "com.tolvrane.drive" / "logs" / "tolvrane-drive.log";
  }
};

// The program started by WebKitWebDriver with "--automation"; killed with its window when done.
class DrivenProgram {
 public:
  DrivenProgram(const Desktop& desktop, const Env& env, const std::string& binary, const std::string& name);
  ~DrivenProgram();
  WebDriver& driver() { return *driver_; }
  // One call through the page's own channel: the parsed reply, or {"thrown": text}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Posts a call and does not wait for its answer (one that never comes, or comes much later).
  void post(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  pid_t pid() const { return pid_; }

 private:
  void post_script(const std::string& cmd, const nlohmann::json& args);
  std::string display_;
  std::unique_ptr<WebDriver> driver_;
  pid_t pid_ = 0;
};

// The pid of the program's window once it exists (within `timeout_ms`).
std::optional<pid_t> wait_for_window(const std::string& display, int timeout_ms);
// Whether the program's window is mapped, once it is (or not, after `timeout_ms`).
bool wait_window_viewable(const std::string& display, bool viewable, int timeout_ms);

// A desktop entry named `name` that is the default handler of `mime_types` (also "x-scheme-handler/…")
// in this home, and appends each address it is given to the returned file, one per line.
std::filesystem::path install_fake_handler(const Env& env, const std::string& name,
                                           const std::vector<std::string>& mime_types);
std::vector<std::string> read_lines(const std::filesystem::path& path);

// Serves the files of `dir` over https on 127.0.0.1 (at `rate` bytes per second; 0 = full speed).
class HttpsFileServer {
 public:
  HttpsFileServer(const std::filesystem::path& dir, const std::filesystem::path& work, int rate = 0);
  std::string url(const std::string& name) const;
  const std::filesystem::path& ca_file() const { return cert_; }

 private:
  std::filesystem::path cert_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A copy of the program `executable` at `at` (its folder made), that an update may replace.
void install_program_copy(const std::string& executable, const std::filesystem::path& at);
// Points a program's updater at `server`'s latest.json, with the server's own authority trusted
// and `public_key` (a release key's setting) as the release key: the variables go into `env`.
void point_updates_at(Env& env, const HttpsFileServer& server, const std::string& public_key);
// Writes `package` into `serve` under this platform's file name (the one its signature must name)
// and a latest.json offering it as `version` at `url` with `signature` (a signature file's text).
void publish_update(const std::filesystem::path& serve, const std::string& url, const std::string& version,
                    const std::string& package, const std::string& signature);

// Every pid whose executable is `path`.
std::vector<pid_t> processes_running(const std::filesystem::path& path);
// Lines of the log file that hold `text`.
std::vector<std::string> log_lines_with(const std::filesystem::path& log, const std::string& text);

}  // namespace tolvrane::e2e
