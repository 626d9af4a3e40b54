/*
 * Supports the desktop end-to-end tests: it builds a private desktop environment, starts the
 * program under WebDriver and reaches its page's message handler, installs fake default
 * applications that record what they open, and runs an HTTPS file server whose self-signed
 * certificate openssl makes on the spot. DrivenProgram waits for the page to be ready and then
 * looks up the window's pid. The destructor ends the session and kills that pid. The update
 * helpers write the environment variables and files a served update needs. The last helpers scan
 * /proc and log files.
 */
#include "e2e/desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "file_helpers.h"
#include "update_keys.h"

namespace tolvrane::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kTitle = "Tolvrane Drive";

}  // namespace

// `home` is built before this body runs, so env starts from it; DISPLAY and the bus address are
// added only once both servers are up, so anything started with env reaches these private ones and
// not the caller's.
Desktop::Desktop() {
  env = base_env(home.path());
  x = std::make_unique<XServer>();
  bus = std::make_unique<SessionBus>();
  env["DISPLAY"] = x->display();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
}

DrivenProgram::DrivenProgram(const Desktop& desktop, const Env& env, const std::string& binary,
                             const std::string& name)
    : display_(desktop.display()) {
  driver_ = std::make_unique<WebDriver>(env, desktop.home.path() / (name + "-webdriver.log"));
  driver_->new_session(binary, {"--automation"});
  // The value is compared with true, so null or any other answer keeps the poll going until the
  // page has loaded and defined its dispatch function.
  wait_for_event([&] {
    return driver_->execute(
               "return document.readyState === 'complete' && typeof window.__tolvrane_dispatch === 'function';") ==
           true;
  });
  // When no window with the title shows up within the deadline, pid_ stays 0 and the destructor
  // kills nothing.
  if (auto pid = wait_for_window(display_, static_cast<int>(kEventDeadline.count()))) pid_ = *pid;
}

DrivenProgram::~DrivenProgram() {
  // Errors from ending the session are swallowed so that the kill below still runs and the
  // destructor never throws.
  try {
    driver_->delete_session();
  } catch (...) {
  }
  // The window's process is killed outright, so no program outlives the test even when ending the
  // session did not stop it.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

json DrivenProgram::invoke(const std::string& cmd, const json& args) {
  // The script resolves with {reply: r} when the program answers and with {thrown: message} when
  // the promise rejects.
  json r = driver_->execute_async(
      "const [cmd, args, done] = arguments;"
      "window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 9000, cmd, args}))"
      "  .then(r => done({reply: r}), e => done({thrown: String((e && e.message) || e)}));",
      json::array({cmd, args}));
  // Only a string reply is parsed as JSON (json::parse throws on a malformed one); anything else,
  // such as {"thrown": "..."}, is returned as the driver gave it.
  if (r.contains("reply") && r["reply"].is_string()) return json::parse(r["reply"].get<std::string>());
  return r;
}

void DrivenProgram::post(const std::string& cmd, const json& args) {
  // The program may end before the driver hears back (a restart): that is no failure here.
  try {
    post_script(cmd, args);
  } catch (const std::exception&) {
  }
}

void DrivenProgram::post_script(const std::string& cmd, const json& args) {
  // The promise and its eventual reply are parked on window.__posted and window.__posted_reply,
  // and the script returns true at once, so execute does not wait for the program.
  driver_->execute(
      "const [cmd, args] = arguments;"
      "window.__posted = window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 9001, cmd, args}))"
      "  .then(r => (window.__posted_reply = r), e => (window.__posted_reply = String(e)));"
      "return true;",
      json::array({cmd, args}));
}

std::optional<pid_t> wait_for_window(const std::string& display, int timeout_ms) {
  std::optional<pid_t> pid;
  wait_for_event(
      [&] {
        // A window whose pid is not yet known (0 or less) does not count, and the poll goes on.
        if (auto w = find_window(display, kTitle); w && w->pid > 0) pid = static_cast<pid_t>(w->pid);
        return pid.has_value();
      },
      std::chrono::milliseconds(timeout_ms));
  return pid;
}

bool wait_window_viewable(const std::string& display, bool viewable, int timeout_ms) {
  return wait_for_event(
      [&] {
        auto w = find_window(display, kTitle);
        // No window counts as a mismatch, so waiting for "not viewable" on a window that does not
        // exist fails at the time-out.
        return w && w->viewable == viewable;
      },
      std::chrono::milliseconds(timeout_ms));
}

fs::path install_fake_handler(const Env& env, const std::string& name, const std::vector<std::string>& mime_types) {
  const fs::path data = env.at("XDG_DATA_HOME");
  const fs::path config = env.at("XDG_CONFIG_HOME");
  const fs::path record = data / (name + ".opened");
  const fs::path script = data / (name + ".sh");
  // The handler script appends its first argument to the record file, one line per call.
  test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  std::string types;
  // Types are joined with a trailing ";" each, e.g. {"text/plain", "x-scheme-handler/https"} gives
  // "text/plain;x-scheme-handler/https;".
  for (const auto& m : mime_types) types += m + ";";
  test::write_file(data / "applications" / (name + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + script.string() +
                       " %u\nMimeType=" + types + "\nNoDisplay=true\n");
  // Appends to the defaults of earlier fake handlers.
  const fs::path list = config / "mimeapps.list";
  std::string text;
  // An existing list is kept whole and new lines go at its end; a missing or empty file starts
  // with the section header.
  if (fs::exists(list)) text = test::read_file(list);
  if (text.empty()) text = "[Default Applications]\n";
  for (const auto& m : mime_types) text += m + "=" + name + ".desktop\n";
  test::write_file(list, text);
  return record;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A file that cannot be opened yields no lines, not an error.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

HttpsFileServer::HttpsFileServer(const fs::path& dir, const fs::path& work, int rate) {
  fs::create_directories(work);
  cert_ = work / "cert.pem";
  const fs::path key = work / "key.pem";
  Env env;
  // openssl and the server run with only this PATH, not the caller's environment.
  env["PATH"] = "/usr/bin:/bin";
  RunResult made = run_to_end({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", key.string(), "-out", cert_.string(), "-days", "1", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                              env, static_cast<int>(kEventDeadline.count()));
  // Startup stops here with openssl's stderr in the message.
  if (made.exit_code != 0) throw std::runtime_error("openssl: " + made.err);
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", (test::source_dir() / "tests/support/e2e/https_server.py").string(),
                               "--dir", dir.string(), "--cert", cert_.string(), "--key", key.string(), "--rate",
                               std::to_string(rate)},
      env, 1, work / "https-server.log");
  // The server's first output line is taken as its port; std::stoi throws if it is not a number.
  auto line = child_->read_line(static_cast<int>(kEventDeadline.count()));
  if (!line || line->empty()) throw std::runtime_error("the https server did not start");
  port_ = std::stoi(*line);
}

std::string HttpsFileServer::url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void install_program_copy(const std::string& executable, const fs::path& at) {
  fs::create_directories(at.parent_path());
  // With the default options copy_file throws when `at` already exists.
  fs::copy_file(executable, at);
  ::chmod(at.c_str(), 0755);
}

void point_updates_at(Env& env, const HttpsFileServer& server, const std::string& public_key) {
  env["TOLVRANE_TEST_UPDATE_ENDPOINT"] = server.url("latest.json");
  env["TOLVRANE_TEST_UPDATE_KEY"] = public_key;
  env["TOLVRANE_TEST_UPDATE_CA"] = server.ca_file().string();
}

void publish_update(const fs::path& serve, const std::string& url, const std::string& version,
                    const std::string& package, const std::string& signature) {
  // The manifest's url is written as given, so the caller must point it at this file, e.g.
  // server.url("tolvrane-drive").
  test::write_file(serve / "tolvrane-drive", package);
  const nlohmann::json manifest = {
      {"version", version},
      {"notes", "Corrections"},
      {"pub_date", "2026-12-16T10:00:00Z"},
      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", test::base64_encode(signature)}}}}}};
  test::write_file(serve / "latest.json", manifest.dump());
}

std::vector<pid_t> processes_running(const fs::path& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The error_code form means an unreadable /proc yields an empty list, not an exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char buffer[PATH_MAX];
    // readlink does not end the text with a NUL, so the string is built from the returned length;
    // processes that have gone or cannot be read (n <= 0) are skipped.
    ssize_t n = ::readlink((entry.path() / "exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) continue;
    std::string exe(buffer, static_cast<std::size_t>(n));
    // The link target is compared as an exact string, so `path` must be the absolute, resolved
    // path of the executable.
    if (exe == path.string()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::vector<std::string> log_lines_with(const fs::path& log, const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : read_lines(log)) {
    // A plain substring match: any line holding `text` anywhere counts.
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace tolvrane::e2e
