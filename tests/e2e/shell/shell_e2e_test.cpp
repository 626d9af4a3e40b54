// The real executable under a private X server, driven through WebKitWebDriver: the window as the
// X server sees it, the close rule, the page under its policy, and the command channel.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "assets/assets.h"
#include "session/app_state.h"
#include "config/settings.h"
#include "e2e/harness.h"
#include "paths.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;

namespace {

// The title that both the X window and the page carry; windows are looked up by it.
constexpr const char* kTitle = "Tolvrane Drive";

// Counts connections on a loopback port: the page must never reach it.
class ConnectionCounter {
 public:
  // Binding port 0 on the loopback address lets the system pick a free port, and getsockname reads
  // the chosen one back into port_.
  ConnectionCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Polls with a 50 ms timeout, so stop_ is seen within that time. Each accepted connection is
    // counted and closed at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++count_;
            ::close(c);
          }
        }
      }
    });
  }
  // The thread is joined before the socket is closed, so it never polls a closed descriptor.
  ~ConnectionCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// Settings with every field set and notifications off; GetSessionAnswersTheSessionInfo expects
// these same values back.
Settings test_settings() {
  Settings s;
  s.webdav_url = "https://dav.example.org/remote";
  s.app_url = "https://app.example.org";
  s.username = "ana@example.org";
  s.org = "Atelier Nord";
  s.sync_root = "/home/ana/Tolvrane";
  s.sync_zone = "/Projets";
  s.device_name = "poste-e2e";
  s.notifications = false;
  return s;
}

// The suite's shared state: a temporary home, a private X server, a session bus, the WebDriver and
// the env handed to them.
struct World {
  test::TempDir home{"tolvrane-e2e"};
  std::unique_ptr<XServer> x;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<WebDriver> driver;
  Env env;
};

World* world = nullptr;

// The web processes that serve the program's view: descendants of `pid` named by WebKit.
std::vector<pid_t> web_processes_of(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The name is taken between the first "(" and the last ")", since a name can itself contain
    // parentheses. After ") " come the state and then the parent pid.
    const auto open = stat.find('('), close = stat.rfind(')');
    // Lines too short to hold the fields after the name are skipped.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t self = static_cast<pid_t>(std::stol(n));
    parent[self] = ppid;
    name[self] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [p, comm] : name) {
    // The name in stat is cut to 15 characters, hence "WebKitWebProces".
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs the parents until pid 1, or until a parent missing from the map gives 0. For example,
    // a web process whose parent is a helper started by pid is found on the second step.
    for (pid_t up = parent[p]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == pid) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

}  // namespace

class ShellEndToEnd : public ::testing::Test {
 protected:
  // settings.json is written before the program starts, so the program comes up with
  // test_settings. The X server and the bus must exist before the WebDriver, whose env carries
  // their addresses. The driver then starts the program with "--automation".
  static void SetUpTestSuite() {
    world = new World();
    world->env = base_env(world->home.path());
    const auto config = world->home.path() / "config" / "com.tolvrane.drive";
    std::filesystem::create_directories(config);
    std::ofstream(config / "settings.json") << format_settings(test_settings());

    world->x = std::make_unique<XServer>();
    world->bus = std::make_unique<SessionBus>();
    world->env["DISPLAY"] = world->x->display();
    world->env["DBUS_SESSION_BUS_ADDRESS"] = world->bus->address();
    world->driver = std::make_unique<WebDriver>(world->env, world->home.path() / "webdriver.log");
    world->driver->new_session(TOLVRANE_EXECUTABLE, {"--automation"});
    wait_for_page();
  }

  static void TearDownTestSuite() {
    // The session is deleted first; then the program is found through its window's pid and killed.
    if (world && world->driver) world->driver->delete_session();
    // The program outlives a close request; make sure nothing of it outlives the tests.
    if (world && world->x) {
      if (auto w = find_window(world->x->display(), kTitle); w && w->pid > 0) ::kill(static_cast<pid_t>(w->pid), SIGKILL);
    }
    delete world;
    world = nullptr;
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite.
  static WebDriver& driver() { return *world->driver; }
  static const std::string display() { return world->x->display(); }

  static void wait_for_page() {
    // The page counts as up once it has loaded and the bundle has set __tolvrane_dispatch.
    if (!wait_until("document.readyState === 'complete' && typeof window.__tolvrane_dispatch === 'function'")) {
      FAIL() << "the page did not come up";
    }
  }

  // Whether the page's expression `condition` became true before the deadline.
  static bool wait_until(const std::string& condition) {
    // A script error counts as not yet, so a page being replaced does not end the wait.
    return wait_for_event([&] {
      try {
        return driver().execute("return " + condition + ";") == true;
      } catch (const std::exception&) {
        return false;  // a page being replaced refuses scripts for a moment
      }
    });
  }

  // One call through the page's own channel; the parsed reply, or {"thrown": text}.
  static json invoke(const std::string& cmd, const json& args = json::object()) {
    // Posts one message with id 9000 through the WebKit handler that the page itself uses, and
    // parses the reply text its promise gives. A rejection comes back as {"thrown": text}, and a
    // reply that is not a text comes back as the raw {"reply": ...}.
    json r = driver().execute_async(
        "const [cmd, args, done] = arguments;"
        "window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 9000, cmd, args}))"
        "  .then(r => done({reply: r}), e => done({thrown: String((e && e.message) || e)}));",
        json::array({cmd, args}));
    if (r.contains("reply") && r["reply"].is_string()) return json::parse(r["reply"].get<std::string>());
    return r;
  }

  // The exact refusal shape expected: ok false with the error text.
  static json refused(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
};

TEST_F(ShellEndToEnd, TheWindowAsTheXServerSeesIt) {
  std::optional<XWindowInfo> w;
  // Polls until the X server lists a window with the title.
  wait_for_event([&] { return (w = find_window(display(), kTitle)).has_value(); });
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->title, "Tolvrane Drive");
  EXPECT_TRUE(w->viewable);
  EXPECT_EQ(w->width, 1180);
  EXPECT_EQ(w->height, 760);
  EXPECT_TRUE(w->has_min_size);
  EXPECT_EQ(w->min_width, 940);
  EXPECT_EQ(w->min_height, 600);
  // The window is centred: on a screen 1920 pixels wide, x is (1920 - 1180) / 2 = 370.
  EXPECT_EQ(w->x, (w->screen_width - 1180) / 2);
  EXPECT_EQ(w->y, (w->screen_height - 760) / 2);
  EXPECT_GT(w->pid, 0);
  EXPECT_EQ(driver().title(), "Tolvrane Drive");

  // The default window icon: the 16 x 16 image of the embedded icon.
  auto rgba = assets::default_window_icon();
  // The icon property holds a width, a height, then one value per pixel, so a 16 × 16 icon needs 2
  // + 256 entries.
  ASSERT_GE(w->icon.size(), 2u + 256u);
  EXPECT_EQ(w->icon[0], 16u);
  EXPECT_EQ(w->icon[1], 16u);
  int differing = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    // Rebuilds each pixel from its RGBA bytes as ARGB: the bytes 10 20 30 ff become 0xff102030.
    const unsigned long argb = (static_cast<unsigned long>(rgba[4 * i + 3]) << 24) |
                               (static_cast<unsigned long>(rgba[4 * i]) << 16) |
                               (static_cast<unsigned long>(rgba[4 * i + 1]) << 8) | rgba[4 * i + 2];
    // Each value is masked to 32 bits before the comparison, because property items are held in
    // unsigned long.
    differing += (w->icon[2 + i] & 0xffffffffUL) != argb;
  }
  EXPECT_EQ(differing, 0);
}

TEST_F(ShellEndToEnd, TheDocumentRunsTheBundleUnderThePolicy) {
  // The bundle's channel is set up before the first render commits: mounting comes a little later.
  wait_until("document.getElementById('root').childElementCount > 0");
  json page = driver().execute(
      "return {href: location.href, root: document.getElementById('root').childElementCount,"
      " scripts: [...document.scripts].map(s => ({src: s.getAttribute('src'), inline: !s.src}))};");
  EXPECT_EQ(page["href"].get<std::string>().rfind("tolvrane://localhost/", 0), 0u) << page;
  EXPECT_GT(page["root"].get<int>(), 0) << "the bundle did not mount the page";
  ASSERT_FALSE(page["scripts"].empty());
  // Every script of the document comes from a file; none is inline.
  for (const auto& s : page["scripts"]) EXPECT_FALSE(s["inline"].get<bool>()) << page;

  // An inline script added to the document does not run; the violation report carries the policy
  // exactly as the header delivered it.
  json inline_run = driver().execute_async(
      "const done = arguments[0];"
      "document.addEventListener('securitypolicyviolation', e => done({ran: window.__inline_ran === true,"
      "  directive: e.effectiveDirective, policy: e.originalPolicy}), {once: true});"
      "const s = document.createElement('script'); s.textContent = 'window.__inline_ran = true';"
      "document.body.appendChild(s);"
      "setTimeout(() => done({ran: window.__inline_ran === true, timeout: true}), 3000);");
  // The appended script must not run, and a violation naming script-src-elem must arrive before
  // the 3 s fallback fires.
  EXPECT_EQ(inline_run["ran"], false) << inline_run;
  EXPECT_FALSE(inline_run.contains("timeout")) << inline_run;
  EXPECT_EQ(inline_run.value("directive", ""), "script-src-elem") << inline_run;

  // The header the embedded asset table gives for index.html. The report's originalPolicy must
  // equal it exactly, and it must start with kContentSecurityPolicy.
  const auto header = assets::AssetTable::embedded().policy_header("/index.html");
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(inline_run.value("policy", ""), *header);
  EXPECT_EQ(header->rfind(std::string(assets::kContentSecurityPolicy), 0), 0u) << *header;
  // Scripts are allowed from the page's own origin and by sha256 hash.
  const auto script_dir = header->find("script-src 'self' 'sha256-");
  EXPECT_NE(script_dir, std::string::npos) << *header;
}

TEST_F(ShellEndToEnd, ThePageReachesNoNetworkAddress) {
  // A listener on a free loopback port that counts every connection made to it.
  ConnectionCounter counter;
  const std::string http = "http://127.0.0.1:" + std::to_string(counter.port()) + "/";
  const std::string https = "https://127.0.0.1:" + std::to_string(counter.port()) + "/";
  // Fetches the port over http and over https, then waits for two violation reports, with at most
  // 100 checks 50 ms apart (about 5 s).
  json fetched = driver().execute_async(
      "const [a, b, done] = arguments; const directives = [];"
      "document.addEventListener('securitypolicyviolation', e => directives.push(e.effectiveDirective));"
      "const tryFetch = u => fetch(u).then(() => 'answered', e => 'refused: ' + e.name);"
      "const settle = (r, left) => (directives.length >= 2 || left <= 0) ? done({r, directives})"
      "  : setTimeout(() => settle(r, left - 1), 50);"
      "Promise.all([tryFetch(a), tryFetch(b)]).then(r => settle(r, 100));",
      json::array({http, https}));
  // Both fetches must fail, and both reports must name connect-src.
  ASSERT_TRUE(fetched["r"].is_array()) << fetched;
  for (const auto& r : fetched["r"]) EXPECT_EQ(r.get<std::string>().rfind("refused", 0), 0u) << fetched;
  // Refused by the policy itself, before any connection.
  EXPECT_EQ(fetched["directives"], json::parse(R"(["connect-src","connect-src"])")) << fetched;

  // Navigations and new windows away from the page's origin are refused too.
  driver().execute("window.open(arguments[0]); location.href = arguments[0]; return true;", json::array({http}));
  // Leaves 1.5 s for the refused navigation and new window before the address is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  json href = driver().execute("return location.href;");
  EXPECT_EQ(href.get<std::string>().rfind("tolvrane://localhost/", 0), 0u) << href;
  // No connection at all reached the port, whether from fetches, navigation or the new window.
  EXPECT_EQ(counter.count(), 0);
  // The channel still answers the page.
  EXPECT_EQ(invoke("get_session")["ok"], true);
}

TEST_F(ShellEndToEnd, GetSessionAnswersTheSessionInfo) {
  // The expected record: the test settings with connected false.
  SessionInfo want;
  Settings s = test_settings();
  want.connected = false;
  want.username = s.username;
  want.org = s.org;
  want.webdav_url = s.webdav_url;
  want.app_url = s.app_url;
  want.device_name = s.device_name;
  want.sync_root = s.sync_root->string();
  want.sync_zone = s.sync_zone;
  want.notifications = false;
  json reply = invoke("get_session");
  EXPECT_EQ(reply["ok"], true) << reply;
  // Both sides go through nlohmann json, whose objects keep their keys sorted, so this compares
  // values only. The key order is checked in the page below, where Object.keys keeps the order of
  // the reply text.
  EXPECT_EQ(reply["value"].dump(), json::parse(dump_json(to_json(want))).dump());
  // Key order is part of the record.
  json keys = driver().execute_async(
      "const done = arguments[0];"
      "window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 1, cmd: 'get_session', args: {}}))"
      "  .then(r => done(Object.keys(JSON.parse(r).value)));");
  EXPECT_EQ(keys, json::parse(R"(["connected","username","org","webdavUrl","appUrl","deviceName","syncRoot","syncZone","notifications"])"));
}

TEST_F(ShellEndToEnd, PluginCommandsOutsideThePermissionsAreRefused) {
  // Plugin commands outside the permissions; each is refused with the ACL text that names it.
  for (const char* cmd : {"plugin:dialog|save", "plugin:process|exit", "plugin:notification|notify",
                          "plugin:notification|request_permission", "plugin:notification|is_permission_granted",
                          "plugin:window|hide", "plugin:window|close"}) {
    EXPECT_EQ(invoke(cmd, {{"title", "x"}}), refused(std::string("Command ") + cmd + " not allowed by ACL")) << cmd;
  }
  // An allowed plugin command still answers, with the build's version.
  EXPECT_EQ(invoke("plugin:app|version"), (json{{"ok", true}, {"value", TOLVRANE_VERSION}}));
}

TEST_F(ShellEndToEnd, TheChannelsOwnRefusals) {
  // Command names must match exactly: GET_SESSION is not get_session.
  EXPECT_EQ(invoke("no_such_command"), refused("Command no_such_command not found"));
  EXPECT_EQ(invoke("GET_SESSION"), refused("Command GET_SESSION not found"));
  // A missing url key is refused with the argument error text.
  EXPECT_EQ(invoke("plugin:opener|open_url", json::object()),
            refused("invalid args `url` for command `open_url`: command open_url missing required key url"));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            refused("Not allowed to open url file:///etc/passwd"));
  // Only the refusal itself is checked here.
  EXPECT_EQ(invoke("reveal_sync_root")["ok"], false);
}

// Events reach the page only while it listens to them ("plugin:event|listen").
TEST_F(ShellEndToEnd, SyncNowAnswersAndTheStatusEventReachesThePage) {
  // Wraps the page's dispatcher so that each event is recorded in window.__seen before the
  // original handles it.
  driver().execute(
      "window.__seen = []; const orig = window.__tolvrane_dispatch;"
      "window.__tolvrane_dispatch = (name, payload) => { window.__seen.push([name, payload]); orig(name, payload); };"
      "return true;");
  json listened = invoke("plugin:event|listen", {{"event", "sync:status"}});
  ASSERT_EQ(listened["ok"], true) << listened;
  // Listening answers an unsigned id, which is used later to unlisten.
  ASSERT_TRUE(listened["value"].is_number_unsigned()) << listened;
  EXPECT_EQ(invoke("sync_now"), json::parse(R"({"ok":true,"value":null})"));
  json seen;
  wait_for_event([&] { return !(seen = driver().execute("return window.__seen;")).empty(); });
  ASSERT_FALSE(seen.empty()) << "no sync:status event reached the page";
  EXPECT_EQ(seen[0][0], "sync:status");
  // The payload arrives as JSON text. Its phase must be "disabled", and it must equal what
  // get_sync_status answers.
  json payload = json::parse(seen[0][1].get<std::string>());
  EXPECT_EQ(payload["phase"], "disabled") << payload;
  EXPECT_EQ(invoke("get_sync_status")["value"], payload);

  // Once the page stops listening, no more status event reaches it. Listening again, the event
  // of the next pass is the first the page sees: the pass's before would have come first.
  EXPECT_EQ(invoke("plugin:event|unlisten", {{"event", "sync:status"}, {"eventId", listened["value"]}})["ok"], true);
  // A pass runs while the page is not listening, then the page listens again and one more pass
  // runs; only that last pass's event may show.
  driver().execute("window.__seen = []; return true;");
  EXPECT_EQ(invoke("sync_now")["ok"], true);
  ASSERT_EQ(invoke("plugin:event|listen", {{"event", "sync:status"}})["ok"], true);
  EXPECT_EQ(invoke("sync_now")["ok"], true);
  json count = 0;
  // Waits until at least one event is recorded, then requires exactly one.
  wait_for_event([&] { return (count = driver().execute("return window.__seen.length;")) != 0; });
  EXPECT_EQ(count, 1) << "an event reached the page while it did not listen";
}

TEST_F(ShellEndToEnd, AReplyForAPageThatReloadedMeanwhileIsDropped) {
  // The window's pid is kept so the program can be checked to outlive the reload.
  auto w = find_window(display(), kTitle);
  ASSERT_TRUE(w.has_value());
  // The task's answer comes back after the page that asked for it is gone.
  driver().execute(
      "window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 1, cmd: 'sync_now', args: {}}));"
      "window.webkit.messageHandlers.tolvrane.postMessage(JSON.stringify({id: 2, cmd: 'get_session', args: {}}));"
      "window.__before_reload = true; setTimeout(() => location.reload(), 0); return true;");
  // The old page answers too until the reload replaces it: wait for the new one.
  ASSERT_TRUE(wait_until("window.__before_reload !== true")) << "the page did not reload";
  // The new page must set up its dispatcher before anything is invoked.
  wait_for_page();
  // The program is still running after replies went to a page that was gone.
  EXPECT_FALSE(process_gone(static_cast<pid_t>(w->pid)));
  // The new page's own calls are answered as usual.
  EXPECT_EQ(invoke("sync_now"), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(invoke("get_session")["ok"], true);
}

TEST_F(ShellEndToEnd, AFileDroppedOnTheWindowDoesNotNavigateThePage) {
  // A temporary HTML file, offered as a drop on the window.
  test::TempDir dropped{"tolvrane-drop"};
  const auto file = dropped.path() / "page.html";
  std::ofstream(file) << "<html><body>dropped</body></html>";
  auto w = find_window(display(), kTitle);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(driver().execute("window.__before_drop = true; return true;"), true);

  // The offer is a text/uri-list, whose lines end with CR LF.
  DropOffer offer = offer_drop(display(), w->id, "file://" + file.string() + "\r\n");
  // The window must announce XDND; without that, a refused drop would prove nothing.
  ASSERT_TRUE(offer.target_aware) << "the window does not speak XDND: the drop proves nothing";
  EXPECT_TRUE(offer.answered);
  // The window answers the offer but refuses it, and never asks for the data.
  EXPECT_FALSE(offer.accepted);
  EXPECT_FALSE(offer.data_requested);
  // After 1 s the page must still be the bundle's, with its marker intact, so no navigation took
  // place.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  json page = driver().execute("return {href: location.href, same: window.__before_drop === true};");
  EXPECT_EQ(page["href"].get<std::string>().rfind("tolvrane://localhost/", 0), 0u) << page;
  EXPECT_EQ(page["same"], true) << page;
  EXPECT_EQ(invoke("get_session")["ok"], true);
}

TEST_F(ShellEndToEnd, MalformedMessagesAreRefusedAndTheProgramLivesOn) {
  // Each message as the page's script posts it; every one gets an answer that is a refusal.
  json answers = driver().execute_async(
      "const done = arguments[0]; const post = m => window.webkit.messageHandlers.tolvrane.postMessage(m)"
      "  .then(r => { try { const v = JSON.parse(r); return v.ok === false && typeof v.error === 'string'"
      "    ? 'refused' : 'answered: ' + r; } catch (e) { return 'unreadable: ' + r; } },"
      "        e => 'rejected');"
      "const deep = '{\"id\":1,\"cmd\":\"get_session\",\"args\":{\"a\":' + '['.repeat(300000) +"
      "  ']'.repeat(300000) + '}}';"
      "const huge = JSON.stringify({id: 1, cmd: 'no_such_command', args: {blob: 'x'.repeat(32 << 20)}});"
      "Promise.all([post({cmd: 'get_session'}), post(42), post('not json'), post('{\"id\":\"x\"}'),"
      "  post('{\"cmd\":[1]}'), post(deep), post(huge), post('x'.repeat(16 << 20))]).then(done);");
  ASSERT_TRUE(answers.is_array()) << answers;
  // Eight posts in all: a plain object, the number 42, a text that is not JSON, a text id with no
  // cmd, a cmd that is an array, 300000 nested arrays, a 32 MiB blob argument (32 << 20
  // characters), and 16 MiB of a single letter.
  ASSERT_EQ(answers.size(), 8u) << answers;
  EXPECT_EQ(answers[0], "rejected");  // not a text: refused by the channel itself
  EXPECT_EQ(answers[1], "rejected");
  // Every message from the third on must come back as ok false with a string error.
  for (std::size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i], "refused") << i;
  // The program still answers normally afterwards.
  EXPECT_EQ(invoke("get_session")["ok"], true);
}

// Near the end: the window stays hidden afterwards.
TEST_F(ShellEndToEnd, ACloseRequestHidesTheWindowAndTheProgramLivesOn) {
  auto w = find_window(display(), kTitle);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->viewable);
  // The close request goes to the window found above, which has to be showing first.
  ASSERT_TRUE(send_close_request(display(), w->id));
  std::optional<XWindowInfo> after;
  // Polls until the window is gone from the screen or no longer found.
  wait_for_event([&] {
    after = window_by_id(display(), w->id);
    return after && !after->viewable;
  });
  // The window must still exist, only hidden.
  ASSERT_TRUE(after.has_value() && after->exists) << "the window was destroyed";
  EXPECT_FALSE(after->viewable);
  // A call answered through the main loop after the close was handled there: an end that the
  // close had set going would have come first.
  EXPECT_EQ(invoke("get_session")["ok"], true);
  // The program's process is still there.
  EXPECT_FALSE(process_gone(static_cast<pid_t>(w->pid)));
}

// Last: ending the page's process also ends the driver's session.
TEST_F(ShellEndToEnd, ThePageIsLoadedAgainWhenItsProcessEnds) {
  auto w = find_window(display(), kTitle);
  ASSERT_TRUE(w.has_value());
  const pid_t program = static_cast<pid_t>(w->pid);
  // Every WebKit web process under the program is killed at once.
  const auto killed = web_processes_of(program);
  ASSERT_FALSE(killed.empty()) << "no web process found under the program";
  for (pid_t p : killed) ::kill(p, SIGKILL);

  // The program lives on and starts a new web process for the page it loads again.
  std::vector<pid_t> fresh;
  // Polls every 100 ms for a web process under the program that is not in the killed list.
  wait_for_event(
      [&] {
        for (pid_t p : web_processes_of(program)) {
          if (std::find(killed.begin(), killed.end(), p) == killed.end()) fresh.push_back(p);
        }
        return !fresh.empty();
      },
      kEventDeadline, std::chrono::milliseconds(100));
  // The program's log, read to explain a failure and to find the lines for the stop and the
  // reload.
  std::ifstream in(world->home.path() / "state" / "com.tolvrane.drive" / "logs" / "tolvrane-drive.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_FALSE(fresh.empty()) << "no new web process\n" << log.str();
  EXPECT_FALSE(process_gone(program));
  // The log must mention both the stop and the reload.
  EXPECT_NE(log.str().find("s'est arrêté"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("rechargement"), std::string::npos) << log.str();
  auto still = window_by_id(display(), w->id);
  // The same window survives the loss of its web process.
  EXPECT_TRUE(still && still->exists);
}

TEST(ShellStartup, WithoutADisplayTheProgramExitsWith101) {
  test::TempDir home{"tolvrane-e2e-nodisplay"};
  // No X server is started and no DISPLAY is set here, unlike the suite, so the program has
  // nowhere to open its window.
  Env env = base_env(home.path());
  RunResult r = run_to_end({TOLVRANE_EXECUTABLE}, env, 60000);
  EXPECT_EQ(r.exit_code, 101) << r.err;
  // stderr must carry the start-up error text.
  EXPECT_NE(r.err.find("erreur au lancement de Tolvrane Drive"), std::string::npos) << r.err;
}
