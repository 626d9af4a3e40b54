// Two devices (two local folders, two state databases) syncing one zone of the same Apache: what
// one device does must never make the other lose a version. Each case sets both devices up in
// agreement, changes things on one side or both, and ends with all three trees equal, every
// version that no one replaced still there, and passes with nothing left to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "fault_proxy.h"
#include "world.h"

namespace tolvrane::test {
namespace {

struct Devices {
  ApacheServer& server;
  SyncWorld& a;
  SyncWorld& b;
};

struct TwoDeviceCase {
  const char* label;
  // Brings both devices in agreement, then changes what the case is about.
  std::function<void(Devices&)> act;
  // Versions that someone replaced or deleted: they need not survive.
  std::set<std::string> gone;
  // Checks once both devices settled.
  std::function<void(Devices&)> settled;
};

class TwoDevices : public ::testing::TestWithParam<TwoDeviceCase> {};

void converge_both(Devices& d) {
  for (int round = 0; round < 3; ++round) {
    const int a = d.a.converge();
    const int b = d.b.converge();
    if (a == 0 && b == 0) return;
  }
  ADD_FAILURE() << "the two devices did not settle";
}

TEST_P(TwoDevices, NoVersionIsLost) {
  const TwoDeviceCase& c = GetParam();
  ApacheServer server;
  server.start();
  SyncWorld a(server, "PC A");
  SyncWorld b(server, "PC B");
  Devices d{server, a, b};
  c.act(d);
  std::multiset<std::string> before = a.versions();
  for (const auto& v : b.versions()) before.insert(v);

  converge_both(d);
  a.expect_consistent();
  b.expect_consistent();
  EXPECT_EQ(a.local_tree(), b.local_tree()) << c.label << ": the devices differ";
  a.expect_versions_kept(before, c.gone);
  b.expect_versions_kept(before, c.gone);
  if (c.settled) c.settled(d);
}

std::vector<TwoDeviceCase> two_device_cases() {
  std::vector<TwoDeviceCase> cases;
  cases.push_back({
      "an edit in the second its download was recorded survives a later drive edit",
      [](Devices& d) {
        d.a.write_local("f.txt", "version 1 from A");
        d.a.converge();
        d.b.converge();  // B downloads f.txt: its time is the second its row is written in
        edit_in_same_second(d.b.local("f.txt"), "version 2 on B!!");
        d.a.write_local("f.txt", "version 3 from A, longer");
        d.a.converge();
      },
      {"version 1 from A"},
      [](Devices& d) {
        EXPECT_EQ(conflict_copies(d.b.remote_tree(), "f").size(), 1u);
        EXPECT_EQ(read_file(d.b.remote("f.txt")), "version 3 from A, longer");
      },
  });
  cases.push_back({
      "an edit in the second its upload was recorded survives a later drive edit",
      [](Devices& d) {
        d.a.write_local("f.txt", "version 1 from A");
        // Saved just before its upload, in the same second: a time a little ahead of the clock
        // makes that second hold the whole pass, however fast it runs.
        set_time(d.a.local("f.txt"), timespec{std::time(nullptr) + 2, 0});
        d.a.converge();
        edit_in_same_second(d.a.local("f.txt"), "version 2 on A!!");
        d.b.converge();
        d.b.write_local("f.txt", "version 3 from B, longer");
        d.b.converge();
      },
      {"version 1 from A"},
      [](Devices& d) { EXPECT_EQ(conflict_copies(d.a.remote_tree(), "f").size(), 1u); },
  });
  cases.push_back({
      "a file shortened on one device and appended to on the other keeps both",
      [](Devices& d) {
        d.a.write_local("journal.txt", "line 1\nline 2\n");
        d.a.converge();
        d.b.converge();
        d.b.write_local("journal.txt", "line 1\n");
        d.b.converge();
        std::ofstream(d.a.local("journal.txt"), std::ios::app) << "line 3\n";
      },
      {"line 1\nline 2\n"},
      [](Devices& d) {
        EXPECT_EQ(read_file(d.a.remote("journal.txt")), "line 1\n");
        const auto copies = conflict_copies(d.a.remote_tree(), "journal");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(d.a.remote(copies[0])), "line 1\nline 2\nline 3\n");
      },
  });
  // Another writer's edit on the drive of the same size, saved within the second the drive's
  // file was last written (the second both rows recorded): neither size nor time tells it.
  for (const bool edited_here : {false, true}) {
    cases.push_back({
        edited_here ? "a same-second drive edit meeting a local edit gives a conflict copy"
                    : "a same-second drive edit of the same size is downloaded",
        [edited_here](Devices& d) {
          d.a.write_local("f.txt", "version 1 from A");
          d.a.converge();
          d.b.converge();
          edit_in_same_second(d.a.remote("f.txt"), "version 2 online");
          if (edited_here) d.a.write_local("f.txt", "version 3 on A, edited here");
        },
        {"version 1 from A"},
        [edited_here](Devices& d) {
          EXPECT_EQ(read_file(d.a.remote("f.txt")), "version 2 online");
          EXPECT_EQ(conflict_copies(d.a.remote_tree(), "f").size(), edited_here ? 1u : 0u);
        },
    });
  }
  // cp -p, tar, rsync -t: another file takes a vanished one's size and time; made before or after
  // the old one goes (after, it is often given the old one's inode number), it is sent, not moved.
  for (const bool deleted_first : {false, true}) {
    cases.push_back({
        deleted_first ? "a file made after a deleted one with its size and time is sent even under its inode number"
                      : "a new file given a deleted file's size and time is sent, not moved",
        [deleted_first](Devices& d) {
          d.a.write_local("x.txt", "bytes of x");
          d.a.converge();
          const timespec t = time_of(d.a.local("x.txt"));
          if (deleted_first) fs::remove(d.a.local("x.txt"));
          d.a.write_local("y.txt", "bytes of y");
          set_time(d.a.local("y.txt"), t);
          if (!deleted_first) fs::remove(d.a.local("x.txt"));
          d.a.converge();
          d.b.converge();
          d.b.write_local("other.txt", "an edit elsewhere on B");
        },
        {"bytes of x"},
        [](Devices& d) {
          EXPECT_EQ(read_file(d.a.remote("y.txt")), "bytes of y");
          EXPECT_EQ(read_file(d.b.local("y.txt")), "bytes of y");
          EXPECT_FALSE(fs::exists(d.a.remote("x.txt")));
        },
    });
  }
  // A file renamed away, and another given its name, its size and its time to the nanosecond (a
  // copy keeping times, an archive unpacked): only its birth after the row tells it is new.
  cases.push_back({
      "a new file given a renamed file's name, size and time is sent",
      [](Devices& d) {
        d.a.write_local("x.txt", "bytes of x");
        d.a.converge();
        d.b.converge();
        // Made two seconds after the row at least: a second's turn alone tells nothing.
        const std::time_t synced = std::time(nullptr);
        while (std::time(nullptr) <= synced + 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::rename(d.a.local("x.txt"), d.a.local("t.txt"));
        const timespec t = time_of(d.a.local("t.txt"));
        fs::remove(d.a.local("t.txt"));
        d.a.write_local("x.txt", "bytes of y");
        set_time(d.a.local("x.txt"), t);
        d.a.converge();
        d.b.converge();
        d.b.write_local("other.txt", "an edit elsewhere on B");
      },
      {"bytes of x"},
      [](Devices& d) {
        EXPECT_EQ(read_file(d.a.remote("x.txt")), "bytes of y");
        EXPECT_EQ(read_file(d.b.local("x.txt")), "bytes of y");
      },
  });
  // Renamed, then saved again with the same size in the second its row was read: the rename is
  // that very file, but its bytes are no longer those the drive holds under the old name.
  cases.push_back({
      "a file renamed and edited in the second of its row is sent, not moved",
      [](Devices& d) {
        d.a.write_local("x.txt", "bytes of x");
        const std::time_t made = std::time(nullptr);
        while (std::time(nullptr) <= made) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A time a little ahead of the clock: the pass that records the row runs in its second.
        set_time(d.a.local("x.txt"), timespec{std::time(nullptr) + 2, 0});
        d.a.converge();
        d.b.converge();
        fs::rename(d.a.local("x.txt"), d.a.local("y.txt"));
        edit_in_same_second(d.a.local("y.txt"), "bytes of y");
        d.a.converge();
        d.b.converge();
      },
      {"bytes of x"},
      [](Devices& d) {
        EXPECT_EQ(read_file(d.a.remote("y.txt")), "bytes of y");
        EXPECT_EQ(read_file(d.b.local("y.txt")), "bytes of y");
        EXPECT_FALSE(fs::exists(d.a.remote("x.txt")));
      },
  });
  return cases;
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.label;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoDevices, ::testing::ValuesIn(two_device_cases()), case_name<TwoDeviceCase>);

// Both devices and the drive agree on one file: written on A and sent. Fresh, the pass to come
// lists it within the second of its write (Apache gives it a weak tag); otherwise its time is put
// a minute back, as most files are when edited (a strong tag), and B fetches it.
void agree_on_one_file(SyncWorld& a, SyncWorld& b, const std::string& name, const std::string& bytes, bool fresh) {
  a.write_local(name, bytes);
  a.converge();
  if (fresh) return;
  set_time(a.remote(name), timespec{std::time(nullptr) - 60, 0});
  a.converge();
  b.converge();
}

// Another device's edit landing on the drive while a pass sends its own over the same file: the
// pass must neither go over it nor record it as its own. It ends as a conflict copy, both versions
// on both devices and the drive.
struct RaceCase {
  const char* label;
  bool after_put;  // landed once the server took the PUT (else between the listing and the PUT)
  std::string other;  // the other device's bytes
  // The drive's version was written just before the pass listed it: Apache lists it with a weak
  // tag, which no If-Match can carry.
  bool fresh = false;
};

class TwoDevicesRacing : public ::testing::TestWithParam<RaceCase> {};

TEST_P(TwoDevicesRacing, NeitherVersionIsLost) {
  const RaceCase& c = GetParam();
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld a(server, "PC A", proxy.url());
  SyncWorld b(server, "PC B");
  agree_on_one_file(a, b, "f.txt", "version 1 from A", c.fresh);

  const std::string mine = "version 2 on A, longer";
  a.write_local("f.txt", mine);
  std::atomic<bool> landed{false};
  std::string put_head;
  auto land = [&](const ProxiedRequest& r, Fault) {
    if (r.method != "PUT" || landed.exchange(true)) return;
    put_head = r.head;
    if (c.after_put || c.other.size() != read_file(a.remote("f.txt")).size()) {
      write_file(a.remote("f.txt"), c.other);
    } else {
      edit_in_same_second(a.remote("f.txt"), c.other);
    }
  };
  if (c.after_put) {
    proxy.set_after_upstream(land);
  } else {
    proxy.set_hold(land);
  }
  auto raced = a.pass();
  proxy.set_hold({});
  proxy.set_after_upstream({});
  ASSERT_TRUE(raced.ok()) << raced.error().debug();
  ASSERT_TRUE(landed) << "no PUT was sent";
  if (c.fresh) {
    EXPECT_NE(put_head.find("\r\nIf: <"), std::string::npos) << "the listing gave no weak tag:\n" << put_head;
  }
  EXPECT_EQ(read_file(a.remote("f.txt")), c.other) << "the PUT went over the other edit";

  Devices d{server, a, b};
  converge_both(d);
  a.expect_consistent();
  b.expect_consistent();
  EXPECT_EQ(a.local_tree(), b.local_tree());
  a.expect_versions_kept({mine, c.other});
  b.expect_versions_kept({mine, c.other});
  EXPECT_EQ(conflict_copies(a.remote_tree(), "f").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoDevicesRacing,
    ::testing::Values(RaceCase{"between the listing and the PUT, same size and second", false, "version 3 from B"},
                      RaceCase{"between the listing and the PUT over a version written just before", false,
                               "version 3 from B", true},
                      RaceCase{"just after the PUT, of another size", true, "version 3 from B, of another size"},
                      // The refused PUT sent nothing: the next pass must not take the other
                      // device's shorter version for a cut-off upload of this device's.
                      RaceCase{"between the listing and the PUT, a beginning of its bytes", false, "version 2 on A"},
                      // Not to be taken for a cut-off upload of this device's: the PUT arrived whole.
                      RaceCase{"just after the PUT, a beginning of its bytes", true, "version 2 on A"}),
    case_name<RaceCase>);

// A rename whose MOVE the server refuses is sent whole under the new name, then the old name is
// deleted on the drive: never once another device's edit landed there meanwhile.
TEST(TwoDevicesRacing, AnEditOfTheOldNameAfterARefusedMoveIsKept) {
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld a(server, "PC A", proxy.url());
  SyncWorld b(server, "PC B");
  a.write_local("x.txt", "bytes of x");
  a.converge();
  b.converge();

  fs::rename(a.local("x.txt"), a.local("y.txt"));
  const std::string other = "version of x from B";
  proxy.set_rule([](const ProxiedRequest& r) { return r.method == "MOVE" ? Fault::Answer409 : Fault::None; });
  std::atomic<bool> landed{false};
  proxy.set_hold([&](const ProxiedRequest& r, Fault) {
    // While the new name is sent (the refusal may have been the other device's lock).
    if (r.method == "PUT" && !landed.exchange(true)) write_file(a.remote("x.txt"), other);
  });
  auto raced = a.pass();
  proxy.set_hold({});
  proxy.set_rule({});
  ASSERT_TRUE(raced.ok()) << raced.error().debug();
  ASSERT_TRUE(fs::exists(a.remote("x.txt"))) << "the old name was deleted with the other edit";
  EXPECT_EQ(read_file(a.remote("x.txt")), other);

  Devices d{server, a, b};
  converge_both(d);
  a.expect_consistent();
  b.expect_consistent();
  EXPECT_EQ(a.local_tree(), b.local_tree());
  a.expect_versions_kept({"bytes of x", other});
  b.expect_versions_kept({"bytes of x", other});
}

// Another device's edit landing on the drive between a pass's last check of a file and its DELETE
// of it: the DELETE holds to the version the pass saw, and the edit is kept on both devices.
struct DeleteRaceCase {
  const char* label;
  bool fresh;       // the drive's version written just before the pass (a weak tag)
  bool via_rename;  // the old name of a rename whose MOVE was refused (else a local delete)
};

class TwoDevicesDeleteRacing : public ::testing::TestWithParam<DeleteRaceCase> {};

TEST_P(TwoDevicesDeleteRacing, TheEditIsKept) {
  const DeleteRaceCase& c = GetParam();
  ApacheServer server;
  server.start();
  FaultProxy proxy(server.port());
  SyncWorld a(server, "PC A", proxy.url());
  SyncWorld b(server, "PC B");
  agree_on_one_file(a, b, "x.txt", "bytes of x", c.fresh);

  if (c.via_rename) {
    fs::rename(a.local("x.txt"), a.local("y.txt"));
    proxy.set_rule([](const ProxiedRequest& r) { return r.method == "MOVE" ? Fault::Answer409 : Fault::None; });
  } else {
    fs::remove(a.local("x.txt"));
  }
  const std::string other = "bytes of B";  // the same size, in the same second
  std::atomic<bool> landed{false};
  std::string delete_head;
  proxy.set_hold([&](const ProxiedRequest& r, Fault) {
    if (r.method != "DELETE" || landed.exchange(true)) return;
    delete_head = r.head;
    edit_in_same_second(a.remote("x.txt"), other);
  });
  auto raced = a.pass();
  proxy.set_hold({});
  proxy.set_rule({});
  ASSERT_TRUE(raced.ok()) << raced.error().debug();
  ASSERT_TRUE(landed) << "no DELETE was sent";
  if (c.fresh) {
    EXPECT_NE(delete_head.find("\r\nIf: <"), std::string::npos) << "the listing gave no weak tag:\n" << delete_head;
  }
  ASSERT_TRUE(fs::exists(a.remote("x.txt"))) << "the DELETE took the other edit";
  EXPECT_EQ(read_file(a.remote("x.txt")), other);

  Devices d{server, a, b};
  converge_both(d);
  a.expect_consistent();
  b.expect_consistent();
  EXPECT_EQ(a.local_tree(), b.local_tree());
  a.expect_versions_kept({other});
  b.expect_versions_kept({other});
  if (c.via_rename) a.expect_versions_kept({"bytes of x"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoDevicesDeleteRacing,
    ::testing::Values(DeleteRaceCase{"a file deleted here", false, false},
                      DeleteRaceCase{"a file deleted here just after it was written", true, false},
                      DeleteRaceCase{"the old name of a refused move", false, true}),
    case_name<DeleteRaceCase>);

}  // namespace
}  // namespace tolvrane::test
