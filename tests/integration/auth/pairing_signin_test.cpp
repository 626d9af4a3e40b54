// The browser sign-in from start to end, with curl as the browser and a real Apache drive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <regex>

#include "account_world.h"
#include "agent/scheduler.h"
#include "auth/pairing.h"
#include "auth/signin.h"
#include "browser.h"
#include "commands/dispatch.h"

namespace tolvrane {
namespace {

using namespace std::chrono_literals;
using test::AccountWorld;
using test::browser_get;

// The browser the pairing opens: the address is recorded (thread-safe), nothing is launched.
class BrowserOpener final : public Opener {
 public:
  // The address is recorded before refuse is checked, so wait_for_url returns it even when opening
  // fails, as the refused-browser case needs.
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    opened_.notify_all();
    if (refuse) return AppError::other("aucun navigateur");
    return {};
  }
  Status open_path(const std::filesystem::path&) override { return AppError::other("non"); }
  // Waits at most 10 seconds and returns the latest address, or an empty string when none came.
  std::string wait_for_url() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 10s, [&] { return !urls_.empty(); });
    return urls_.empty() ? "" : urls_.back();
  }
  std::size_t opened_count() {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }
  // The port of the last opened address, 0 when none was opened.
  std::uint16_t last_port() {
    std::lock_guard lock(mutex_);
    std::smatch m;
    // Matches port only as a query parameter, e.g. "…/device?port=41234&state=…" gives 41234.
    static const std::regex port(R"([?&]port=(\d+))");
    if (urls_.empty() || !std::regex_search(urls_.back(), m, port)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::vector<std::string> urls_;
};

struct Opened {
  std::uint16_t port = 0;
  std::string state;
  std::string callback(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/callback?" + query;
  }
};

Opened parse(const std::string& url) {
  std::smatch m;
  // The whole address is pinned: a single slash before auth, even when app_url ends in "//" as in
  // the first test, and a state of exactly 64 lower-case hex digits.
  static const std::regex form(R"(^https://app\.example\.org/auth/device\?port=(\d+)&state=([0-9a-f]{64})&name=(.*)$)");
  EXPECT_TRUE(std::regex_match(url, m, form)) << url;
  // A failed match has already been reported by EXPECT_TRUE; the default Opened has port 0 and an
  // empty state.
  if (m.empty()) return {};
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

struct Pairing {
  AccountWorld& world;
  std::shared_ptr<BrowserOpener> browser = std::make_shared<BrowserOpener>();
  ThreadPerJob blocking;
  std::promise<Result<SessionInfo>> promise;
  // Members are initialised in declaration order, so the promise exists before outcome takes its
  // future, and the opener is set before the constructor body starts the pairing.
  std::future<Result<SessionInfo>> outcome = promise.get_future();

  explicit Pairing(AccountWorld& w, bool refuse = false) : world(w) {
    browser->refuse = refuse;
    world.app.opener = browser;
    // The callback captures this, so the Pairing must outlive the pairing's end; result() waits
    // for it.
    connect_with_browser(world.app, blocking, [this](Result<SessionInfo> r) { promise.set_value(std::move(r)); });
  }
  Opened opened() {
    Opened o = parse(browser->wait_for_url());
    world.secrets.insert(o.state);
    return o;
  }
  Result<SessionInfo> result() {
    EXPECT_EQ(outcome.wait_for(20s), std::future_status::ready);
    return outcome.get();
  }
};

TEST(BrowserSignIn, CallbackSignsInWithTheOrganisation) {
  AccountWorld world;
  world.drive.write_file("Docs/a.txt", "x");
  {
    auto s = world.state().settings.lock();
    // Trailing "//" and a name with spaces: the opened address must carry "Poste%20de%20travail",
    // and parse() checks that the slashes are gone.
    s->app_url = "https://app.example.org//";
    s->device_name = "Poste de travail";
  }
  Pairing pairing(world);
  std::string url = pairing.browser->wait_for_url();
  EXPECT_NE(url.find("&name=Poste%20de%20travail"), std::string::npos) << url;
  Opened opened = pairing.opened();
  ASSERT_TRUE(test::port_accepts(opened.port));

  // An empty query is a request without a token; it gets 404 and the pairing keeps waiting.
  EXPECT_EQ(browser_get(opened.callback("")).status, 404);  // a stray request: the wait goes on
  auto answer = browser_get(opened.callback("token=" + world.drive.token() + "&state=" + opened.state +
                                            "&username=alice%40example.org&org=Acme+SA"));
  EXPECT_EQ(answer.status, 200);
  auto info = pairing.result();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(info->username, std::optional<std::string>("alice@example.org"));
  EXPECT_EQ(info->org, std::optional<std::string>("Acme SA"));
  EXPECT_NE(world.saved_settings().find("\"org\": \"Acme SA\""), std::string::npos);
  EXPECT_EQ(world.credentials->entries().size(), 1u);
  EXPECT_FALSE(test::port_accepts(opened.port));
  // The sign-in starts a pass, which brings Docs/a.txt into the rows.
  world.wait_for_pass();
  EXPECT_EQ(world.rows().count("/Docs/a.txt"), 1u);
}

TEST(BrowserSignIn, CallbackWithoutOrganisationRemovesTheEarlierOne) {
  AccountWorld world;
  // Both are stored beforehand; a callback without org leaves org empty rather than keeping
  // Ancienne.
  world.state().settings.lock()->org = "Ancienne";
  world.state().settings.lock()->username = "alice@example.org";
  Pairing pairing(world);
  Opened opened = pairing.opened();
  EXPECT_EQ(browser_get(opened.callback("token=" + world.drive.token() + "&state=" + opened.state +
                                        "&username=alice@example.org"))
                .status,
            200);
  auto info = pairing.result();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->org, std::nullopt);
  world.wait_for_pass();
}

TEST(BrowserSignIn, FailuresBeforeTheCompletionChangeNothing) {
  AccountWorld world;
  {
    auto s = world.state().settings.lock();
    s->org = "Acme";
    s->username = "old@example.org";
  }
  // page_status is the callback page's status; it is not checked when query is empty, since no
  // request is sent then.
  struct Case {
    const char* name;
    bool refuse_browser;
    std::function<std::string(const Opened&)> query;  // empty: no callback is sent
    int page_status;
    std::string error;
  };
  // Every case reuses the same world, so credentials, a session or changed settings left by one
  // failure would also show in the cases after it. The wrong state has the length and digits of a
  // real one, so only its value differs; a refused token still gets the 200 page, and the failure
  // shows only in the pairing's result.
  const Case cases[] = {
      {"browser cannot be opened", true, {}, 0, "ouverture du navigateur : aucun navigateur"},
      {"wrong state", false, [&](const Opened&) { return "token=" + world.drive.token() + "&state=" + std::string(64, 'a') + "&username=alice@example.org"; },
       400, "La réponse du navigateur ne correspond pas à la demande (état invalide)."},
      {"no user name", false, [&](const Opened& o) { return "token=" + world.drive.token() + "&state=" + o.state; },
       400, "callback sans username"},
      {"token refused", false, [](const Opened& o) { return "token=faux&state=" + o.state + "&username=alice@example.org"; },
       200, "Identifiants refusés. Le jeton a peut-être été révoqué."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing pairing(world, c.refuse_browser);
    // With a refused browser the address is still recorded, so opened() returns and the listener's
    // port can be checked afterwards.
    Opened opened = pairing.opened();
    if (c.query) {
      EXPECT_EQ(browser_get(opened.callback(c.query(opened))).status, c.page_status);
    }
    auto info = pairing.result();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), c.error);
    EXPECT_FALSE(test::port_accepts(opened.port));
    Settings now = settings(world.state());
    EXPECT_EQ(now.org, std::optional<std::string>("Acme"));  // a pairing clears nothing beforehand
    EXPECT_EQ(now.username, std::optional<std::string>("old@example.org"));
    EXPECT_TRUE(world.credentials->entries().empty());
    EXPECT_FALSE(session(world.state()).ok());
  }
}

// Only an http(s) address goes to the browser: any other scheme would hand the pairing state to
// whatever program claims it. Nothing is opened, nothing listens, nothing changes.
TEST(BrowserSignIn, OnlyAWebAddressIsOpened) {
  AccountWorld world;
  world.state().settings.lock()->org = "Acme";
  for (const char* app_url : {"file:///home/ana/.bashrc", "tolvrane://ouvrir", "ms-settings:privacy",
                              "javascript:alert(1)", "//app.example.org", ""}) {
    SCOPED_TRACE(app_url);
    world.state().settings.lock()->app_url = app_url;
    Pairing pairing(world);
    EXPECT_EQ(pairing.browser->opened_count(), 0u);
    if (std::uint16_t port = pairing.browser->last_port(); port != 0) {
      // Opened all the same: a callback of another pairing ends the wait at once.
      browser_get("http://127.0.0.1:" + std::to_string(port) + "/?token=t&state=autre&username=u");
    }
    auto info = pairing.result();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), ErrorKind::Other);
    EXPECT_EQ(info.error().message(), kBadAppAddressText);
    Settings now = settings(world.state());
    EXPECT_EQ(now.org, std::optional<std::string>("Acme"));
    // The configured address is left as it was, neither cleared nor rewritten.
    EXPECT_EQ(now.app_url, app_url);
    EXPECT_TRUE(world.credentials->entries().empty());
    EXPECT_FALSE(session(world.state()).ok());
  }
}

// The same e-mail in another organisation is another account: the rows go.
TEST(BrowserSignIn, OrganisationSwitchClearsTheRows) {
  struct Case {
    std::optional<std::string> stored_org;
    std::string callback_org;  // "" = no org in the callback
    bool cleared;
  };
  // Rows are cleared only when a stored org and a callback org both exist and differ; no stored
  // org, or no org in the callback, keeps them.
  const Case cases[] = {
      {"Acme", "&org=Autre", true},
      {"Acme", "&org=Acme", false},
      {std::nullopt, "&org=Autre", false},
      {"Acme", "", false},
  };
  AccountWorld world;
  world.drive.write_file("Docs/a.txt", "x");
  // A first sign-in and pass, so that rows exist before the cases run.
  ASSERT_TRUE(connect_with_token(world.app, "alice@example.org", world.drive.token()).ok());
  world.wait_for_pass();
  // Without a zone the sign-ins below start no pass, which would otherwise rewrite the rows.
  world.state().settings.lock()->sync_zone.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback_org);
    // The marker row is put back each round, since a clearing case removes it; its count shows
    // whether the rows were cleared.
    ASSERT_TRUE(world.state().store.put_dir("/Docs/marque").ok());
    // Set again each round because every sign-in stores the org of its callback.
    world.state().settings.lock()->org = c.stored_org;
    Pairing pairing(world);
    Opened opened = pairing.opened();
    EXPECT_EQ(browser_get(opened.callback("token=" + world.drive.token() + "&state=" + opened.state +
                                          "&username=alice@example.org" + c.callback_org))
                  .status,
              200);
    ASSERT_TRUE(pairing.result().ok());
    EXPECT_EQ(world.rows().count("/Docs/marque"), c.cleared ? 0u : 1u);
  }
}

// A pairing waits on threads of its own: with a single command worker, other task commands are
// still answered while the browser is awaited.
TEST(BrowserSignIn, WaitingHoldsNoCommandWorker) {
  AccountWorld world;
  auto browser = std::make_shared<BrowserOpener>();
  world.app.opener = browser;

  // spawn runs tasks on a pool of one worker; work sent to to_main is queued and runs only when
  // the test thread calls drain.
  struct OneWorker final : CommandExecutor {
    WorkerPool pool{1};
    std::mutex mutex;
    std::vector<std::function<void()>> to_run;
    void spawn(std::function<void()> task) override { pool.spawn(std::move(task)); }
    void to_main(std::function<void()> fn) override {
      std::lock_guard lock(mutex);
      to_run.push_back(std::move(fn));
    }
    void drain() {
      std::vector<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        now.swap(to_run);
      }
      for (auto& fn : now) fn();
    }
  } executor;

  std::atomic<bool> pairing_answered{false}, status_answered{false};
  CommandAnswer pairing_answer;
  // The pairing command is started first; if it held the only worker, sync_now below could not be
  // answered.
  ASSERT_TRUE(invoke_handler(world.app, executor,
                             Invocation{"connect_with_browser", nlohmann::ordered_json::object(),
                                        [&](CommandAnswer a) { pairing_answer = std::move(a); pairing_answered = true; }}));
  Opened opened = parse(browser->wait_for_url());
  world.secrets.insert(opened.state);
  ASSERT_TRUE(invoke_handler(world.app, executor,
                             Invocation{"sync_now", nlohmann::ordered_json::object(),
                                        [&](CommandAnswer) { status_answered = true; }}));
  // Up to 200 rounds of 10 ms, about 2 seconds, running the queued main-thread work each round.
  for (int i = 0; i < 200 && !status_answered; ++i) {
    executor.drain();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(status_answered.load());
  // The pairing is still waiting for its callback, so the answer above did not come from it.
  EXPECT_FALSE(pairing_answered.load());

  EXPECT_EQ(browser_get(opened.callback("token=" + world.drive.token() + "&state=" + opened.state +
                                        "&username=alice@example.org"))
                .status,
            200);
  // Up to 500 rounds, about 5 seconds, for the pairing's answer to pass through the main-thread
  // queue.
  for (int i = 0; i < 500 && !pairing_answered; ++i) {
    executor.drain();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(pairing_answered.load());
  EXPECT_TRUE(pairing_answer.ok);
  EXPECT_EQ(pairing_answer.value["connected"], true);
  world.wait_for_pass();
}

}  // namespace
}  // namespace tolvrane
