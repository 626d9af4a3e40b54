// The libnotify notifier against a real notification service: a private D-Bus bus started by
// these tests with their own configuration, and a recording service of their own on it.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alerts.h"
#include "log_capture.h"
#include "paths.h"
#include "platform/notifier_libnotify.h"

// Starts a dbus-daemon child on a private socket with a permissive session configuration, points
// DBUS_SESSION_BUS_ADDRESS at it, and launches a Python recording service that owns the
// notification name; `environ`, declared here, hands the test process's environment to every
// spawned child. The bus, a control connection, the shared session connection and a GLib main-loop
// thread live for the whole suite in static members. Each test calls the libnotify notifier, then
// reads the service's JSON-lines record file to check exactly what was sent. SetUp clears the
// record and refuse files between tests; refuse() makes the service reject one title, and
// stop_server/start_server take the service name off the bus and put it back.
extern char** environ;

namespace tolvrane::test {
namespace {

using namespace std::chrono_literals;

// A child process of the tests, stopped (SIGTERM, then SIGKILL) when released.
class Child {
 public:
  // `argv` is taken by value, so the char pointers into its strings stay valid until posix_spawn
  // has copied them; stdout is opened in append mode on `output` and stderr is duplicated onto it,
  // so both streams land in one log.
  Child(std::vector<std::string> argv, const std::filesystem::path& output) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves pid_ at -1, so started() reports false and stop() does nothing.
    if (rc != 0) pid_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }

  // SIGTERM first, then a poll every 10 ms for up to 500 rounds (about 5 s) before SIGKILL and a
  // blocking wait; pid_ is reset, so a later call, such as the destructor's after an explicit
  // stop, is a no-op.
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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

class LibnotifyNotifierTest : public ::testing::Test {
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
    // dbus-daemon creates its socket some time after it starts, so the connection is only tried
    // once the socket file exists, checked every 10 ms for up to about 5 s.
    for (int i = 0; i < 500 && !control_; ++i) {
      if (std::filesystem::exists(socket)) {
        // These flags make the connection authenticate as a client and register on the bus, which
        // it needs before it can call org.freedesktop.DBus methods such as NameHasOwner.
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

  // The recording service is stopped while the bus is still up, and each pointer is reset to null
  // so a second teardown finds nothing left to release.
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

  // Removing an absent file is not an error, so each test starts with no records and no refused
  // title whether or not the previous one wrote them.
  void SetUp() override {
    std::filesystem::remove(records_path());
    std::filesystem::remove(refuse_path());
  }

  static std::filesystem::path records_path() { return dir_->path() / "records.jsonl"; }
  static std::filesystem::path refuse_path() { return dir_->path() / "refuse"; }

  // Any failed call, including the 5000 ms timeout, yields a null reply and counts as "not owned".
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

  // The script gets the record and refuse paths as arguments; owning the notification name can
  // take a while after launch, so the name is polled every 10 ms for up to about 10 s, and the
  // service's log is printed if it never appears.
  static void start_server() {
    server_ = new Child({python(), (source_dir() / "tests/integration/notifier/recording_server.py").string(),
                         records_path().string(), refuse_path().string()},
                        dir_->path() / "server.log");
    ASSERT_TRUE(server_->started());
    for (int i = 0; i < 1000 && !service_owned(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service_owned()) << read_file(dir_->path() / "server.log");
  }

  // Waits up to about 5 s for the name to lose its owner, so the next show() really finds no
  // service.
  static void stop_server() {
    delete server_;
    server_ = nullptr;
    for (int i = 0; i < 500 && service_owned(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(service_owned());
  }

  // One JSON object per nonempty line, in the order the service recorded them; a missing file
  // gives an empty vector.
  static std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    std::ifstream in(records_path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Replaces the file's content, so only the last title given is refused.
  static void refuse(const std::string& title) { std::ofstream(refuse_path()) << title << "\n"; }

  static inline TempDir* dir_ = nullptr;
  static inline Child* bus_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline std::string address_;
  static inline GDBusConnection* control_ = nullptr;
  static inline GDBusConnection* session_ = nullptr;
  static inline GMainLoop* loop_ = nullptr;
  static inline std::thread* loop_thread_ = nullptr;
};

TEST_F(LibnotifyNotifierTest, SendsTitleAndBodyAndNothingElse) {
  auto notifier = make_libnotify_notifier();
  // Two conflicted paths give the plural summary checked below ("2 conflits").
  const auto text = notification_text(ConflictsAlert{{"a", "b"}});
  auto shown = notifier->show(text.title, text.body);
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  // From a worker thread too, as the passes do.
  std::thread([&] {
    auto again = notifier->show("La synchronisation ne passe plus", "ligne 1\nligne 2");
    EXPECT_TRUE(again.ok()) << again.error().message();
  }).join();

  auto sent = records();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["app"], "Tolvrane Drive");
  EXPECT_EQ(sent[0]["summary"], "2 conflits — rien n'a été perdu");
  EXPECT_EQ(sent[0]["body"],
            "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) ».");
  EXPECT_EQ(sent[0]["icon"], "");
  EXPECT_EQ(sent[0]["replaces"], 0);
  EXPECT_EQ(sent[0]["actions"], nlohmann::json::array());
  EXPECT_EQ(sent[0]["timeout"], -1);
  for (const auto& hint : sent[0]["hints"]) EXPECT_EQ(hint, "sender-pid") << "only the library's own hint";
  EXPECT_EQ(sent[1]["body"], "ligne 1\nligne 2");
}

TEST_F(LibnotifyNotifierTest, RefusalBecomesAWarningAndTheNextAlertIsShown) {
  LogCapture logs;
  auto notifier = make_libnotify_notifier();
  refuse("La synchronisation a repris");

  auto refused = notifier->show("La synchronisation a repris", "Le drive est de nouveau à jour.");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_NE(refused.error().text().find("notification refusée pour le test"), std::string::npos)
      << refused.error().text();

  // The refuse file is still present, so the resumed alert, with the title refused above, fails
  // inside show_alerts and produces the one warning, while the conflict alert after it is still
  // shown.
  show_alerts(notifier.get(), {ResumedAlert{}, ConflictsAlert{{"plan (conflit poste 2026-12-16 10-04).pdf"}}});
  auto sent = records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["summary"], "Conflit — rien n'a été perdu");
  EXPECT_EQ(sent[0]["body"],
            "Ce fichier a changé des deux côtés. Votre version est à côté, sous « plan (conflit poste 2026-12-16 "
            "10-04).pdf ».");
  auto warnings = logs.at(spdlog::level::warn, "tolvrane_drive_lib::alerts");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 returns 0 only when the message starts with this prefix.
  EXPECT_EQ(warnings[0].message.rfind("notification refusée par le système : ", 0), 0u);
  EXPECT_NE(warnings[0].message.find("notification refusée pour le test"), std::string::npos);
}

TEST_F(LibnotifyNotifierTest, NoServiceIsARefusalAndARestartedServiceIsUsedAgain) {
  auto notifier = make_libnotify_notifier();
  ASSERT_TRUE(notifier->show("avant", "le service tourne").ok());
  stop_server();

  auto refused = notifier->show("pendant", "aucun service");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(refused.error().text().empty());

  start_server();
  auto shown = notifier->show("après", "le service est revenu");
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  auto sent = records();
  // The "avant" and "après" notifications: the restarted service appends to the same record file,
  // and the call made while no service ran left nothing in it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["summary"], "après");
}

}  // namespace
}  // namespace tolvrane::test
