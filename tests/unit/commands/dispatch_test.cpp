/*
 * Tests command dispatch: the command table's names and threads, invoke_handler's answers through
 * a fixture holding a real state store and recording doubles, the refusal texts of CommandArgs,
 * and WorkerPool. QueueExecutor runs each spawned task on a thread of its own but only queues
 * main-thread work. A test can thus see that a task's answer arrives only once pump runs the
 * queue, with the calls made in the order invoke, join_tasks, pump.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "commands/dispatch.h"
#include "doubles.h"
#include "config/settings.h"
#include "paths.h"
#include "state/store.h"

using namespace tolvrane;
using json = nlohmann::ordered_json;

namespace {

// Runs tasks on a real thread, and holds main-thread work until the test pumps it, so a test can
// see that a task's answer waits for the main thread.
class QueueExecutor final : public CommandExecutor {
 public:
  // Joins any threads the test left running, since destroying a still-joinable std::thread calls
  // std::terminate.
  ~QueueExecutor() override {
    for (auto& t : threads_) t.join();
  }
  // Each task gets a fresh thread at once. spawned_ counts the calls, so a test can tell a
  // main-thread command from one run as a task.
  void spawn(std::function<void()> task) override {
    spawned_++;
    threads_.emplace_back(std::move(task));
  }
  void to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    main_.push_back(std::move(fn));
  }
  // Clearing after the joins keeps the destructor from joining the same threads again, which
  // std::thread would refuse by throwing.
  void join_tasks() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // The queue is swapped out under the lock and run outside it, so work that queues more
  // main-thread work does not block on mutex_. Such new work waits for the next pump.
  void pump() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard lock(mutex_);
      q.swap(main_);
    }
    for (auto& fn : q) fn();
  }
  int spawned_ = 0;

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::deque<std::function<void()>> main_;
};

// Each test gets its own temporary folder with a fresh state.db, and settings carrying fixed
// addresses and a device name.
struct Fixture : ::testing::Test {
  test::TempDir dir;
  QueueExecutor executor;
  std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
  AppHandle app;

  void SetUp() override {
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(store.ok());
    Settings s = default_settings();
    s.webdav_url = "https://dav.example.org";
    s.app_url = "https://app.example.org";
    s.device_name = "poste-test";
    app.state = std::make_shared<AppState>(s, *store);
    app.events = std::make_shared<test::RecordingEventSink>();
    app.opener = opener;
  }

  // Invokes and returns the answer, if one came before the main thread was pumped.
  std::optional<CommandAnswer> call(const std::string& name, json args = json::object(), bool* handled = nullptr) {
    // got stays empty unless the handler replies before invoke_handler returns; the returned bool
    // says whether the name was known.
    std::optional<CommandAnswer> got;
    bool h = invoke_handler(app, executor, Invocation{name, std::move(args), [&got](CommandAnswer a) { got = a; }});
    if (handled) *handled = h;
    return got;
  }
};

}  // namespace

// The table holds 21 names. The nine listed here must run on the main thread and every other one
// as a task, and the table must start with get_session and end with get_sync_status.
TEST(CommandTable, TwentyOneNamesAndWhereTheyRun) {
  const std::vector<std::string> main_thread = {"get_session", "get_sync_status", "reveal_sync_root",
                                                "set_zone_writable", "disconnect", "set_notifications",
                                                "set_hosts", "set_sync_root", "set_sync_zone"};
  std::set<std::string> names;
  int on_main = 0;
  for (const auto& info : command_table()) {
    names.insert(std::string(info.name));
    bool expected_main =
        std::find(main_thread.begin(), main_thread.end(), std::string(info.name)) != main_thread.end();
    EXPECT_EQ(info.runs == RunsOn::MainThread, expected_main) << info.name;
    on_main += info.runs == RunsOn::MainThread;
  }
  // The twenty of the page's first release and local_copy, which the details drawer asks.
  EXPECT_EQ(names.size(), 21u);
  EXPECT_TRUE(names.count("local_copy"));
  EXPECT_EQ(on_main, 9);
  EXPECT_EQ(command_table().front().name, "get_session");
  EXPECT_EQ(command_table().back().name, "get_sync_status");
}

// Names match only exactly: a change of case, an added space, a hyphen or an unknown name is not
// handled and gets no answer. command_not_found_text builds the text for such a name.
TEST_F(Fixture, NamesThatAreNotHandled) {
  for (const char* name : {"GET_SESSION", "get_session ", " get_session", "get-session", "", "nope",
                           "plugin:dialog|open", std::string(5000, 'a').c_str()}) {
    bool handled = true;
    auto answer = call(name, json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(answer.has_value()) << name;
  }
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
}

// A main-thread command answers during the call itself and spawns nothing. The ordered json keeps
// the nine keys in the order the handler writes them.
TEST_F(Fixture, GetSessionAnswersAtOnceWithTheNineKeys) {
  auto answer = call("get_session");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok);
  std::vector<std::string> keys;
  for (auto it = answer->value.begin(); it != answer->value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "username", "org", "webdavUrl", "appUrl", "deviceName",
                                            "syncRoot", "syncZone", "notifications"}));
  EXPECT_EQ(answer->value["connected"], false);
  EXPECT_TRUE(answer->value["username"].is_null());
  EXPECT_EQ(answer->value["webdavUrl"], "https://dav.example.org");
  EXPECT_EQ(answer->value["deviceName"], "poste-test");
  EXPECT_EQ(executor.spawned_, 0);
}

TEST_F(Fixture, GetSyncStatusAnswersTheStoredStatus) {
  // The answer mirrors the stored status: phase in lower case, message, lastSync, and a leftOut
  // list that is empty when nothing was left out.
  app.state->status.set(SyncStatus{SyncPhase::Error, std::string("Réseau indisponible : x"), 1700000000});
  // Arguments given as an array instead of an object do not stop a command that reads no key.
  auto answer = call("get_sync_status", json::array());  // keys it does not read are ignored
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, json::parse(R"({"phase":"error","message":"Réseau indisponible : x","lastSync":1700000000,"leftOut":[]})"));
  app.state->status.set(SyncStatus{SyncPhase::Idle, std::string("1 élément laissé de côté"), 1700000000,
                                   {{"/Equipe/a.txt", "a.txt", "Le serveur a répondu 500."}}});
  answer = call("get_sync_status");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value, json::parse(R"({"phase":"idle","message":"1 élément laissé de côté","lastSync":1700000000,)"
                                       R"("leftOut":[{"path":"/Equipe/a.txt","name":"a.txt","reason":"Le serveur a répondu 500."}]})"));
}

// Three cases in turn. Without a sync_root the answer has code "other" and nothing is opened. A
// set root is handed to the opener and the answer is null. A refusing opener's text comes back
// prefixed with "ouverture du dossier : ".
TEST_F(Fixture, RevealSyncRoot) {
  auto none = call("reveal_sync_root");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->ok);
  EXPECT_EQ(none->value, json::parse(R"({"code":"other","message":"Aucun dossier local choisi."})"));
  EXPECT_TRUE(opener->paths.empty());

  app.state->settings.lock()->sync_root = dir.path() / "Mes documents";
  auto opened = call("reveal_sync_root");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->ok);
  EXPECT_TRUE(opened->value.is_null());
  EXPECT_EQ(opener->paths, std::vector<std::filesystem::path>{dir.path() / "Mes documents"});

  opener->refuse = true;
  auto refused = call("reveal_sync_root");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->value,
            json::parse(R"({"code":"other","message":"ouverture du dossier : aucune application pour ce dossier"})"));
}

// sync_now is handled and spawns one task, but its answer goes through to_main, so it is absent
// until pump runs.
TEST_F(Fixture, SyncNowRunsAsATaskAndAnswersOnTheMainThread) {
  bool handled = false;
  auto early = call("sync_now", json::object(), &handled);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(early.has_value());
  EXPECT_EQ(executor.spawned_, 1);

  std::optional<CommandAnswer> got;
  ASSERT_TRUE(invoke_handler(app, executor, Invocation{"sync_now", json::object(), [&](CommandAnswer a) { got = a; }}));
  // Joining first shows that a finished task alone does not deliver the answer.
  executor.join_tasks();
  EXPECT_FALSE(got.has_value()) << "answered before the main thread ran";
  executor.pump();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ok);
  EXPECT_TRUE(got->value.is_null());
  // Not configured: the pass reports the disabled state and nothing else.
  EXPECT_EQ(app.state->status.get().phase, SyncPhase::Disabled);
}

// With no state the handler still answers, refusing with a plain string that names the command.
TEST_F(Fixture, MissingStateIsRefusedWithAPlainText) {
  app.state.reset();
  auto answer = call("get_session");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  ASSERT_TRUE(answer->value.is_string());
  EXPECT_NE(answer->value.get<std::string>().find("get_session"), std::string::npos);
}

// Every refusal reads "invalid args `key` for command `name`: " followed by the reason: a missing
// key, a wrong JSON type, or arguments that are not an object. optional_boolean takes null and
// absence as nullopt but refuses any other type.
TEST(CommandArgs, Refusals) {
  const json args = json::parse(R"({"path":"/Z","enabled":"yes","writable":1,"flag":true,"nothing":null})");
  struct Case {
    std::function<void(const CommandArgs&)> read;
    const char* text;
  };
  const Case cases[] = {
      {[](const CommandArgs& a) { a.string("folder"); },
       "invalid args `folder` for command `cmd`: command cmd missing required key folder"},
      {[](const CommandArgs& a) { a.string("flag"); },
       "invalid args `flag` for command `cmd`: invalid type: boolean, expected a string"},
      {[](const CommandArgs& a) { a.string("nothing"); },
       "invalid args `nothing` for command `cmd`: invalid type: null, expected a string"},
      {[](const CommandArgs& a) { a.boolean("enabled"); },
       "invalid args `enabled` for command `cmd`: invalid type: string, expected a boolean"},
      {[](const CommandArgs& a) { a.boolean("gone"); },
       "invalid args `gone` for command `cmd`: command cmd missing required key gone"},
      {[](const CommandArgs& a) { a.optional_boolean("writable"); },
       "invalid args `writable` for command `cmd`: invalid type: number, expected a boolean or null"},
  };
  // One reader serves every case, so a refusal must leave it usable for the successful reads after
  // the loop.
  CommandArgs reader("cmd", args);
  for (const auto& c : cases) {
    try {
      c.read(reader);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ArgumentRefusal& r) {
      EXPECT_EQ(r.text, c.text);
    }
  }
  EXPECT_EQ(reader.string("path"), "/Z");
  EXPECT_TRUE(reader.boolean("flag"));
  EXPECT_EQ(reader.optional_boolean("nothing"), std::nullopt);
  EXPECT_EQ(reader.optional_boolean("absent"), std::nullopt);
  EXPECT_EQ(reader.optional_boolean("flag"), std::optional<bool>(true));

  // A payload that is not an object: every key is refused, naming it.
  const json raw = json::binary({1, 2, 3});
  CommandArgs bytes("list_dir", raw);
  try {
    bytes.string("path");
    ADD_FAILURE();
  } catch (const ArgumentRefusal& r) {
    EXPECT_EQ(r.text, "invalid args `path` for command `list_dir`: the arguments are not a JSON object");
  }
}

// Twelve tasks on a three-thread pool must all run, and none of them on the test's own thread.
TEST(WorkerPool, RunsTasksOnOtherThreads) {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> seen;
  int done = 0;
  {
    WorkerPool pool(3);
    for (int i = 0; i < 12; ++i) {
      pool.spawn([&] {
        std::lock_guard lock(m);
        seen.insert(std::this_thread::get_id());
        ++done;
        cv.notify_all();
      });
    }
    // The lock is taken after spawning, so tasks may already have finished. The predicate is
    // checked before any wait, and the ten-second cap turns a hang into a failed count.
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 12; });
  }
  EXPECT_EQ(done, 12);
  EXPECT_FALSE(seen.count(std::this_thread::get_id()));
}
