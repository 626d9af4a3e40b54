// Uploads one after another, each file's read-back (the PROPFIND whose answer its row records)
// answered while the next file's PUT goes out. A read-back that fails is reported no later than
// the next upload, exactly as if nothing overlapped: the file it concerns gets neither a row nor
// an activity, and the next passes converge without a copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault_proxy.h"
#include "world.h"

namespace tolvrane::test {
namespace {

struct ReadBackCase {
  const char* label;
  Fault fault;      // the answer to the pass's first read-back
  bool ends_pass;   // a server error that the zone shares ends the pass; one of that path alone skips the file
  bool zone_fails = false;  // the zone's own PROPFIND after the fault gets the same answer
};

class FailingReadBack : public ::testing::TestWithParam<ReadBackCase> {};

bool is_read_back(const ProxiedRequest& r) { return r.method == "PROPFIND" && !r.path.ends_with("/"); }

TEST_P(FailingReadBack, IsReportedByTheNextUploadAndLeavesItsFileWithoutRow) {
  const ReadBackCase c = GetParam();
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  for (const auto& name : names) world.write_local(name, "content of " + name);

  // The first read-back gets the fault, and its answer is held back until the PUT of the file
  // after its own has arrived: the next upload goes out while the read-back is unanswered.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::size_t> faulted_at;
  std::string faulted;
  std::vector<std::string> puts;
  const auto next_put_seen = [&] {
    auto own = std::find(puts.begin(), puts.end(), faulted);
    return own != puts.end() && own + 1 != puts.end();
  };
  proxy.set_rule([&](const ProxiedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "PUT") {
      puts.push_back(r.path);
      arrived.notify_all();
    }
    if (!faulted_at && is_read_back(r)) {
      faulted_at = r.index;
      faulted = r.path;
      return c.fault;
    }
    if (faulted_at && c.zone_fails && r.method == "PROPFIND" && r.path == "/Equipe/") return c.fault;
    return Fault::None;
  });
  bool overlapped = false;
  proxy.set_hold([&](const ProxiedRequest& r, Fault) {
    std::unique_lock lock(mutex);
    if (faulted_at != r.index) return;
    overlapped = arrived.wait_for(lock, std::chrono::seconds(10), next_put_seen);
  });

  auto report = world.pass();
  proxy.set_hold({});
  proxy.set_rule({});
  ASSERT_TRUE(faulted_at.has_value()) << c.label << ": no read-back was sent";
  EXPECT_TRUE(overlapped) << c.label << ": the next PUT did not go out while the read-back was unanswered";

  auto rows = world.store().load_entries();
  ASSERT_TRUE(rows.ok()) << rows.error().debug();
  std::vector<std::string> with_row;
  for (const auto& row : rows->rows) with_row.push_back(row.path);
  EXPECT_EQ(std::count(with_row.begin(), with_row.end(), faulted), 0) << c.label << ": the failed read-back's file has a row";

  std::vector<std::string> reported;
  for (const auto& activity : world.events().activities()) {
    EXPECT_EQ(activity.kind, ActivityKind::Uploaded) << c.label;
    reported.push_back(activity.path);
  }
  if (c.ends_pass) {
    ASSERT_FALSE(report.ok()) << c.label << ": the failure was not reported";
    EXPECT_EQ(report.error().kind(), ErrorKind::Http) << report.error().debug();
    // It ended the pass with the next upload: nothing after the failed file was recorded.
    EXPECT_TRUE(with_row.empty()) << c.label;
    EXPECT_TRUE(reported.empty()) << c.label;
  } else {
    ASSERT_TRUE(report.ok()) << c.label << ": " << report.error().debug();
    EXPECT_EQ(report->sent, names.size() - 1) << c.label;
    // The others were reported in the order they were sent, each once its own row was there.
    std::vector<std::string> expected;
    for (const auto& path : puts) {
      if (path != faulted) expected.push_back(path);
    }
    EXPECT_EQ(reported, expected) << c.label;
    EXPECT_EQ(with_row.size(), names.size() - 1) << c.label;
  }

  world.converge();
  world.expect_consistent();
  Tree expected_tree;
  for (const auto& name : names) expected_tree[name] = "content of " + name;
  EXPECT_EQ(world.local_tree(), expected_tree) << c.label << ": a copy was made or a file lost";
}

// Before its PUT, an upload is noted, and that upload alone. Whatever ends a pass, the notes it
// leaves are of files whose PUT went out and whose row was not written: none of a file it never
// began to send, none of a file recorded.
TEST(UploadNotes, AreLeftOnlyForFilesSentWithoutRow) {
  struct Case {
    const char* label;
    std::size_t faulted_put;  // which PUT (in the order sent) gets a 500; the zone fails with it
    std::size_t puts;         // how many PUTs the pass sends
  };
  const std::vector<Case> cases = {
      {"the pass ends at its first PUT", 0, 1},
      {"the pass ends at its second PUT", 1, 2},
      {"the pass ends at its third PUT", 2, 3},
      {"the pass sends everything", 99, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApacheServer server;
    server.start();
    FaultProxy proxy(server.port());
    SyncWorld world(server, "PC test", proxy.url());
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const auto& name : names) world.write_local(name, "content of " + name);

    std::mutex mutex;
    std::vector<std::string> puts;
    bool failed = false;
    proxy.set_rule([&](const ProxiedRequest& r) {
      std::lock_guard lock(mutex);
      if (r.method == "PUT") {
        puts.push_back(r.path);
        if (puts.size() == c.faulted_put + 1) {
          failed = true;
          return Fault::Answer500;
        }
      }
      if (failed && r.method == "PROPFIND" && r.path == "/Equipe/") return Fault::Answer500;
      return Fault::None;
    });
    auto report = world.pass();
    proxy.set_rule({});
    EXPECT_EQ(report.ok(), c.faulted_put >= names.size());
    ASSERT_EQ(puts.size(), c.puts);

    auto loaded = world.store().load_entries();
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
    std::set<std::string> with_row;
    for (const auto& row : loaded->rows) with_row.insert(row.path);
    std::set<std::string> put_paths;
    for (const auto& path : puts) put_paths.insert(path);
    for (const auto& upload : loaded->uploads) {
      EXPECT_TRUE(put_paths.contains(upload.path)) << upload.path << ": noted, never sent";
      EXPECT_FALSE(with_row.contains(upload.path)) << upload.path << ": noted and recorded";
    }
    if (c.faulted_put < names.size()) {
      // The PUT that failed may have left part of its file on the drive: its note stays.
      ASSERT_EQ(loaded->uploads.size(), 1u);
      EXPECT_EQ(loaded->uploads[0].path, puts.back());
    } else {
      EXPECT_TRUE(loaded->uploads.empty());
    }

    world.converge();
    world.expect_consistent();
    Tree expected;
    for (const auto& name : names) expected[name] = "content of " + name;
    EXPECT_EQ(world.local_tree(), expected);
    EXPECT_EQ(world.remote_tree(), expected);
    auto after = world.store().load_entries();
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->uploads.empty()) << "a note outlived the pass that sent its file";
  }
}

// The agent killed (or quit) while the first of two uploads is under way: only that file was
// noted, as only its PUT went out. Another device then cuts the second file on the drive down to a
// strict beginning of the local one: a version of its own, kept beside the local one, never taken
// for an upload of this device cut short and sent over.
TEST(UploadNotes, AKillDuringTheFirstOfTwoUploadsLeavesNoNoteOfTheSecond) {
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld world(server, "PC test", proxy.url());
  const std::vector<std::string> names = {"a.txt", "b.txt"};
  for (const auto& name : names) world.write_local(name, name + " v1");
  world.converge();
  const std::string appended = " and a line appended on this device";
  for (const auto& name : names) world.write_local(name, name + " v1" + appended);

  // The first PUT is held (and never reaches the drive) until the pass is killed.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::size_t> held_at;
  std::string held;
  bool killed = false;
  proxy.set_rule([&](const ProxiedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method != "PUT" || held_at) return Fault::None;
    held_at = r.index;
    held = r.path;
    changed.notify_all();
    return Fault::Answer500;
  });
  proxy.set_hold([&](const ProxiedRequest& r, Fault) {
    std::unique_lock lock(mutex);
    if (held_at == r.index) changed.wait_for(lock, std::chrono::seconds(60), [&] { return killed; });
  });

  // The pass runs in a process of its own, as the agent would (its own session and store
  // connection), killed while its first PUT is held.
  const fs::path state_db = world.root().parent_path() / "state" / "state.db";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    auto client = WebDavClient::open_session(proxy.url(), server.user(), server.token());
    auto store = StateStore::open_store(state_db);
    if (!client.ok() || !store.ok()) ::_exit(3);
    PassContext ctx{*client, world.root(), kZone, "PC test", *store, std::make_shared<RecordingEvents>()};
    auto report = run_pass(ctx);
    ::_exit(report.ok() ? 0 : 1);
  }
  bool caught = false;
  {
    std::unique_lock lock(mutex);
    caught = changed.wait_for(lock, std::chrono::seconds(60), [&] { return held_at.has_value(); });
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  {
    std::lock_guard lock(mutex);
    killed = true;
  }
  changed.notify_all();
  proxy.set_hold({});
  proxy.set_rule({});
  ASSERT_TRUE(caught) << "the pass sent no PUT";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the pass ended before it was killed";

  const std::string first = held.substr(held.rfind('/') + 1);
  const std::string second = first == "a.txt" ? "b.txt" : "a.txt";
  auto loaded = world.store().load_entries();
  ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  for (const auto& upload : loaded->uploads) {
    EXPECT_NE(upload.path, std::string(kZone) + "/" + second) << "noted, though its PUT never went out";
  }

  // Another device's version of the second file: the first part of the local one.
  const std::string local_second = second + " v1" + appended;
  const std::string other_device = local_second.substr(0, local_second.size() - 10);
  world.write_remote(second, other_device);

  world.converge();
  world.expect_consistent();
  EXPECT_EQ(read_file(world.local(first)), first + " v1" + appended);
  const std::string stem = second.substr(0, second.find('.'));
  const auto copies = conflict_copies(world.local_tree(), stem);
  ASSERT_EQ(copies.size(), 1u) << "the other device's version was not kept beside the local one";
  const std::multiset<std::string> both = {read_file(world.local(second)), read_file(world.local(copies[0]))};
  EXPECT_EQ(both, (std::multiset<std::string>{local_second, other_device}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailingReadBack,
    ::testing::Values(ReadBackCase{"a server error the zone shares ends the pass", Fault::Answer500, true, true},
                      ReadBackCase{"a server error of that path alone skips its file", Fault::Answer500, false},
                      ReadBackCase{"a refusal of that path skips its file", Fault::Answer409, false}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace tolvrane::test
