#pragma once
// A private D-Bus bus started by the tests with their own configuration, and a recording
// notification service of their own on it (recording_server.py). One bus per test process:
// the process's shared session connection, which the notification library uses, is bound to
// the first bus it meets.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "paths.h"

namespace tolvrane::test {

using namespace std::chrono_literals;

// A child process of the tests, stopped (SIGTERM, then SIGKILL) when released.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& output) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = output.string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec. The child ends with the tests even
      // when they crash.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      execv(args[0], args.data());
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system's Python, which has the GObject bindings (a Python earlier on PATH may not).
inline std::string python() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "/usr/bin/python3";
}

class NotificationServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("tolvrane-notifier");
    const auto socket = dir_->path() / "bus";
    {
      std::ofstream config(dir_->path() / "bus.conf");
      config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:path=" << socket.string() << "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n";
    }
    bus_ = new Child({"/usr/bin/dbus-daemon", "--config-file=" + (dir_->path() / "bus.conf").string(), "--nofork",
                      "--nopidfile"},
                     dir_->path() / "bus.log");
    ASSERT_TRUE(bus_->started()) << "dbus-daemon did not start";
    address_ = "unix:path=" + socket.string();
    // Everything in this process that talks to "the session bus" talks to this one.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    for (int i = 0; i < 500 && !control_; ++i) {
      if (std::filesystem::exists(socket)) {
        control_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
      }
      if (!control_) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(control_, nullptr) << read_file(dir_->path() / "bus.log");
    // The process's shared session connection (the one the library uses) would end the
    // process when the bus goes away at the end of the suite.
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session_, nullptr);
    g_dbus_connection_set_exit_on_close(session_, FALSE);
    // The agent runs its main loop all along; so do these tests, for the bus's signals.
    loop_ = g_main_loop_new(nullptr, FALSE);
    loop_thread_ = new std::thread([] { g_main_loop_run(loop_); });
    start_server();
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (loop_) {
      g_main_loop_quit(loop_);
      loop_thread_->join();
      delete loop_thread_;
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    if (control_) g_object_unref(control_);
    control_ = nullptr;
    delete bus_;
    bus_ = nullptr;
    if (session_) g_object_unref(session_);
    session_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::remove(records_path());
    std::filesystem::remove(refuse_path());
    std::filesystem::remove(caps_path());
  }

  static std::filesystem::path records_path() { return dir_->path() / "records.jsonl"; }
  static std::filesystem::path refuse_path() { return dir_->path() / "refuse"; }
  static std::filesystem::path caps_path() { return dir_->path() / "caps"; }

  static bool service_owned() {
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  static void start_server() {
    server_ = new Child({python(), (source_dir() / "tests/integration/platform/recording_server.py").string(),
                         records_path().string(), refuse_path().string(), caps_path().string()},
                        dir_->path() / "server.log");
    ASSERT_TRUE(server_->started());
    for (int i = 0; i < 1000 && !service_owned(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service_owned()) << read_file(dir_->path() / "server.log");
  }

  static void stop_server() {
    delete server_;
    server_ = nullptr;
    for (int i = 0; i < 500 && service_owned(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(service_owned());
  }

  static std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    std::ifstream in(records_path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  static void refuse(const std::string& title) { std::ofstream(refuse_path()) << title << "\n"; }
  // The capabilities the service advertises from now on (instead of "body" alone).
  static void advertise(const std::vector<std::string>& caps) {
    std::ofstream out(caps_path());
    for (const auto& c : caps) out << c << "\n";
  }

  static inline TempDir* dir_ = nullptr;
  static inline Child* bus_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline std::string address_;
  static inline GDBusConnection* control_ = nullptr;
  static inline GDBusConnection* session_ = nullptr;
  static inline GMainLoop* loop_ = nullptr;
  static inline std::thread* loop_thread_ = nullptr;
};

}  // namespace tolvrane::test
