// The drive client against a real Apache mod_dav server.

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "apache_server.h"
#include "apache_suite.h"
#include "paths.h"
#include "webdav/client.h"
#include "webdav/request.h"
#include "file_helpers.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using tolvrane::test::read_file;
using tolvrane::test::write_file;
using test::ApacheServer;
using test::TempDir;

// One Apache for the whole suite; every test works in a folder of its own.
class Apache : public test::ApacheSuite {
 protected:
  // The folder that test_folder() names is created on the shared server before each test body
  // runs, and every remote path below is built under it, so tests sharing one Apache never touch
  // each other's files.
  void SetUp() override {
    folder_ = test_folder();
    server_->make_dir(folder_);
  }

  // Each call opens a new session; an empty token stands for the server's own, so
  // client("not-the-token") yields a session that opens fine but sends a token the server does not
  // know.
  WebDavClient client(const std::string& token = "") const {
    auto c = WebDavClient::open_session(server_->base_url() + "/", server_->user(),
                                        token.empty() ? server_->token() : token);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  // Maps a remote path onto the file Apache serves: "/x/a.bin" becomes root/"x/a.bin". Without
  // relative_path() the leading "/" would make operator/ discard the server root and return
  // "/x/a.bin" itself.
  fs::path on_disk(const std::string& remote) const { return server_->root() / fs::path(remote).relative_path(); }

  std::string folder_;
  TempDir local_;
};

TEST_F(Apache, PutAndGetRoundTrip) {
  auto c = client();
  std::string content = "bonjour\n";
  // Appends 2000 bytes of i*7 cut to a char. Because 7 is odd, every 256 consecutive values of i
  // give every byte value, including zero and bytes above 0x7F. The whole content is 8 + 2000 =
  // 2008 bytes.
  for (int i = 0; i < 2000; ++i) content += static_cast<char>(i * 7);
  write_file(local_.path() / "a.bin", content);
  auto up = c.put_file(local_.path() / "a.bin", folder_ + "/a.bin");
  ASSERT_TRUE(up.ok()) << up.error().debug();
  EXPECT_EQ(up->size, content.size());
  EXPECT_EQ(read_file(on_disk(folder_ + "/a.bin")), content);

  auto got = c.get_to_file(folder_ + "/a.bin", local_.path() / "back.bin");
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(*got, content.size());
  EXPECT_EQ(read_file(local_.path() / "back.bin"), content);

  // Replacing it.
  write_file(local_.path() / "a.bin", "short");
  // Writing "short" over the same path checks that PUT replaces the file: the server copy must be
  // exactly those 5 bytes, with no tail left from the 2008 before.
  ASSERT_TRUE(c.put_file(local_.path() / "a.bin", folder_ + "/a.bin").ok());
  EXPECT_EQ(read_file(on_disk(folder_ + "/a.bin")), "short");
}

TEST_F(Apache, NamesThatNeedEscapingRoundTrip) {
  auto c = client();
  // The names contain space, #, %, &, +, ;, =, comma, @, :, brackets, braces, a quote and
  // non-ASCII letters, all of which a URL must escape or treats specially. The folder name adds a
  // space, # and é.
  const std::string names[] = {
      "rapport final.txt", "été à Noël.txt", "n°#1.txt", "100% sûr.txt", "a&b.txt", "c+d.txt",
      "e;f.txt",           "mi=x,y@z:w.txt", "[crochets] {accolades}.txt", "quote'apos.txt", "ünï çødé ☃.txt",
  };
  ASSERT_TRUE(c.mkcol(folder_ + "/dossier #2 é").ok());
  for (const auto& name : names) {
    std::string remote = folder_ + "/dossier #2 é/" + name;
    write_file(local_.path() / "src", "content of " + name);
    auto up = c.put_file(local_.path() / "src", remote);
    ASSERT_TRUE(up.ok()) << name << ": " << up.error().debug();
    EXPECT_EQ(read_file(on_disk(remote)), "content of " + name) << name;
    auto got = c.get_to_file(remote, local_.path() / "dst");
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().debug();
    EXPECT_EQ(read_file(local_.path() / "dst"), "content of " + name) << name;
  }
  // The server holds exactly these names, nothing double-encoded.
  std::set<std::string> on_server;
  // Names on disk are compared raw: a name escaped twice would be stored as, say, "100%25 sûr.txt"
  // and would not match the set.
  for (auto& e : fs::directory_iterator(on_disk(folder_ + "/dossier #2 é"))) on_server.insert(e.path().filename());
  EXPECT_EQ(on_server, std::set<std::string>(std::begin(names), std::end(names)));
}

TEST_F(Apache, MkcolStatuses) {
  auto c = client();
  ASSERT_TRUE(c.mkcol(folder_ + "/new").ok());
  EXPECT_TRUE(fs::is_directory(on_disk(folder_ + "/new")));
  // A second MKCOL on the same path and an MKCOL under a folder that does not exist must come back
  // as these two distinct AppErrors, not as a generic failure.
  EXPECT_EQ(c.mkcol(folder_ + "/new").error(), AppError::already_exists());
  EXPECT_EQ(c.mkcol(folder_ + "/missing/child").error(), AppError::missing_parent());
}

TEST_F(Apache, PutUnderAMissingParent) {
  auto c = client();
  write_file(local_.path() / "f", "x");
  EXPECT_EQ(c.put_file(local_.path() / "f", folder_ + "/nowhere/f").error(), AppError::missing_parent());
}

TEST_F(Apache, MoveRenamesAndOverwritesOnlyWhenAsked) {
  auto c = client();
  server_->write_file(folder_ + "/a.txt", "A");
  server_->write_file(folder_ + "/b.txt", "B");
  // With overwrite false, a MOVE onto an existing file fails, and both files keep their contents,
  // which the two reads below check.
  EXPECT_EQ(c.move_to(folder_ + "/a.txt", folder_ + "/b.txt", false).error(), AppError::already_exists());
  EXPECT_EQ(read_file(on_disk(folder_ + "/a.txt")), "A");
  EXPECT_EQ(read_file(on_disk(folder_ + "/b.txt")), "B");

  // The destination name has spaces and accents, so the target path must be escaped just as the
  // request path is.
  ASSERT_TRUE(c.move_to(folder_ + "/a.txt", folder_ + "/c d é.txt", false).ok());
  EXPECT_FALSE(fs::exists(on_disk(folder_ + "/a.txt")));
  EXPECT_EQ(read_file(on_disk(folder_ + "/c d é.txt")), "A");

  ASSERT_TRUE(c.move_to(folder_ + "/c d é.txt", folder_ + "/b.txt", true).ok());
  EXPECT_EQ(read_file(on_disk(folder_ + "/b.txt")), "A");

  // Moving a source that does not exist is not_found, even with a free destination.
  EXPECT_EQ(c.move_to(folder_ + "/gone.txt", folder_ + "/x.txt", false).error(), AppError::not_found());
}

TEST_F(Apache, DeleteAFolderWithItsContents) {
  auto c = client();
  server_->write_file(folder_ + "/tree/a/b/f.txt", "deep");
  server_->write_file(folder_ + "/tree/g.txt", "g");
  ASSERT_TRUE(c.delete_path(folder_ + "/tree").ok());
  EXPECT_FALSE(fs::exists(on_disk(folder_ + "/tree")));
  // Deleting the same folder a second time is not_found; the assert below checks that removing the
  // child left the test's own folder in place.
  EXPECT_EQ(c.delete_path(folder_ + "/tree").error(), AppError::not_found());
  ASSERT_TRUE(fs::exists(on_disk(folder_)));
}

TEST_F(Apache, OptionsGivesTheAllowHeader) {
  auto c = client();
  auto allow = c.allowed_methods(folder_);
  ASSERT_TRUE(allow.ok()) << allow.error().debug();
  // allowed_methods gives a Result holding an optional header, hence ok(), then has_value(), then
  // **allow to reach the text.
  ASSERT_TRUE(allow->has_value());
  EXPECT_THAT(**allow, ::testing::HasSubstr("PROPFIND"));
  EXPECT_THAT(**allow, ::testing::HasSubstr("MOVE"));
  // Apache offers MKCOL and PUT only where nothing exists yet.
  EXPECT_THAT(**allow, ::testing::Not(::testing::HasSubstr("MKCOL")));
  auto absent = c.allowed_methods(folder_ + "/absent");
  ASSERT_TRUE(absent.ok() && absent->has_value());
  EXPECT_THAT(**absent, ::testing::HasSubstr("MKCOL"));
}

TEST_F(Apache, AWrongTokenIsUnauthorized) {
  auto c = client("not-the-token");
  write_file(local_.path() / "f", "x");
  // All three operations must map the refusal to unauthorized. The checks that follow show a
  // failed GET creates no local file and a failed MKCOL creates no folder.
  EXPECT_EQ(c.mkcol(folder_ + "/x").error(), AppError::unauthorized());
  EXPECT_EQ(c.put_file(local_.path() / "f", folder_ + "/f").error(), AppError::unauthorized());
  EXPECT_EQ(c.get_to_file(folder_ + "/f", local_.path() / "g").error(), AppError::unauthorized());
  EXPECT_FALSE(fs::exists(local_.path() / "g"));
  EXPECT_FALSE(fs::exists(on_disk(folder_ + "/x")));
}

TEST_F(Apache, GetOfAMissingFileCreatesNothing) {
  auto c = client();
  write_file(local_.path() / "keep", "mine");
  // The destination already exists; the 404 must leave its bytes unchanged, so nothing may be
  // written into it before the status is known.
  EXPECT_EQ(c.get_to_file(folder_ + "/absent", local_.path() / "keep").error(), AppError::not_found());
  EXPECT_EQ(read_file(local_.path() / "keep"), "mine");
}

TEST_F(Apache, ConsecutiveRequestsUseOneConnection) {
  auto c = client();
  write_file(local_.path() / "f", "x");
  auto before = WebDavClientAccess::http(c)->connections_opened();
  ASSERT_TRUE(c.mkcol(folder_ + "/d").ok());
  ASSERT_TRUE(c.put_file(local_.path() / "f", folder_ + "/d/f").ok());
  ASSERT_TRUE(c.get_to_file(folder_ + "/d/f", local_.path() / "g").ok());
  EXPECT_FALSE(c.mkcol(folder_ + "/d").ok());
  ASSERT_TRUE(c.move_to(folder_ + "/d/f", folder_ + "/d/h", false).ok());
  ASSERT_TRUE(c.delete_path(folder_ + "/d").ok());
  // Six requests, one of them failing, must together add exactly one connection, so even an error
  // response leaves the connection usable for the next request.
  EXPECT_EQ(WebDavClientAccess::http(c)->connections_opened() - before, 1u);
}

TEST_F(Apache, ListingAtDepthOneAndZero) {
  auto c = client();
  server_->write_file(folder_ + "/a.txt", "12345");
  server_->write_file(folder_ + "/vide.txt", "");
  server_->make_dir(folder_ + "/sous dossier");
  server_->write_file(folder_ + "/sous dossier/deep.txt", "not listed at depth 1");
  // Taken after the writes, so the server's modification time should lie within the 120-second
  // margin used below.
  auto now = static_cast<std::int64_t>(std::time(nullptr));

  auto listed = c.propfind(folder_ + "/", 1);
  ASSERT_TRUE(listed.ok()) << listed.error().debug();
  std::map<std::string, RemoteEntry> by_path;
  for (auto& e : *listed) by_path[e.path] = e;
  // A depth-1 listing of the folder must leave out the folder itself and the file two levels down,
  // so exactly a.txt, vide.txt and "sous dossier" remain.
  ASSERT_EQ(by_path.size(), 3u);
  // The map would merge two entries with the same path, so the raw count is checked as well.
  ASSERT_EQ(listed->size(), 3u);
  const auto& a = by_path.at(folder_ + "/a.txt");
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_FALSE(a.is_dir);
  EXPECT_EQ(a.size, 5u);
  ASSERT_TRUE(a.lastModified.has_value());
  EXPECT_NEAR(static_cast<double>(*a.lastModified), static_cast<double>(now), 120.0);
  EXPECT_EQ(by_path.at(folder_ + "/vide.txt").size, 0u);
  const auto& sub = by_path.at(folder_ + "/sous dossier");
  EXPECT_TRUE(sub.is_dir);
  EXPECT_EQ(sub.name, "sous dossier");
  // A folder has no size at all, while the empty vide.txt has size 0, so the two are never
  // mistaken for each other.
  EXPECT_EQ(sub.size, std::nullopt);

  // Depth 0 returns the target alone, under the path as asked, without a trailing slash.
  auto self = c.propfind(folder_, 0);
  ASSERT_TRUE(self.ok());
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ(self->at(0).path, folder_);
  EXPECT_TRUE(self->at(0).is_dir);

  auto file = c.stat(folder_ + "/a.txt");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->size, 5u);
  // stat of a missing path is an error, not an empty optional.
  EXPECT_EQ(c.stat(folder_ + "/absent").error(), AppError::not_found());
  EXPECT_EQ(c.propfind(folder_ + "/absent", 1).error(), AppError::not_found());

  // The root of the drive lists this test's folder, and never itself.
  auto root = c.propfind("/", 1);
  ASSERT_TRUE(root.ok());
  bool seen = false;
  for (auto& e : *root) {
    EXPECT_NE(e.path, "/");
    seen = seen || e.path == folder_;
  }
  EXPECT_TRUE(seen);
}

// The entity tag tells apart two versions of one size within one second, which size and time
// cannot, and a PUT sent with If-Match of the tag it saw lands only over that very version.
TEST_F(Apache, EntityTagsTellSameSecondVersionsApartAndGuardAPut) {
  auto c = client();
  const std::string path = folder_ + "/t.txt";
  // Written long ago, so that the server's tags are strong (a version of the last second has a
  // weak one).
  const auto stamp = [&](long nanoseconds) {
    // Sets both access and modification time to 100 seconds ago with the given nanoseconds. The
    // two versions below therefore differ only by half a second inside the same whole second, and
    // both are 5 bytes.
    const timespec t{static_cast<time_t>(std::time(nullptr) - 100), nanoseconds};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, on_disk(path).c_str(), times, 0), 0);
  };
  server_->write_file(path, "12345");
  stamp(0);
  auto first = c.stat(path);
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_TRUE((*first)->etag.has_value());
  EXPECT_FALSE((*first)->etag->starts_with("W/")) << *(*first)->etag;

  server_->write_file(path, "54321");
  stamp(500000000);
  auto second = c.stat(path);
  ASSERT_TRUE(second.ok() && second->has_value());
  // Size and whole-second time are equal, so only the tag can tell the two versions apart.
  EXPECT_EQ((*second)->size, (*first)->size);
  EXPECT_EQ((*second)->lastModified, (*first)->lastModified);
  ASSERT_TRUE((*second)->etag.has_value());
  EXPECT_NE((*second)->etag, (*first)->etag);

  // The listing gives files their tags, and folders none.
  server_->make_dir(folder_ + "/sub");
  auto listed = c.propfind(folder_ + "/", 1);
  ASSERT_TRUE(listed.ok()) << listed.error().debug();
  // t.txt is the only file in the folder at this point, so each non-folder entry must carry the
  // second version's tag.
  for (const auto& e : *listed) {
    if (e.is_dir) {
      EXPECT_EQ(e.etag, std::nullopt) << e.path;
    } else {
      EXPECT_EQ(e.etag, (*second)->etag) << e.path;
    }
  }

  write_file(local_.path() / "mine.txt", "mine!");
  PutCondition stale{false, (*first)->lastModified, (*first)->etag, {}};
  // stale carries the first version's time and tag while the server holds the second, so the PUT
  // must fail on its precondition and "54321" must stay.
  auto refused = c.put_file(local_.path() / "mine.txt", path, {}, stale);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_precondition_failed(refused.error())) << refused.error().debug();
  EXPECT_EQ(read_file(on_disk(path)), "54321");

  PutCondition current{false, (*second)->lastModified, (*second)->etag, {}};
  auto taken = c.put_file(local_.path() / "mine.txt", path, {}, current);
  ASSERT_TRUE(taken.ok()) << taken.error().debug();
  EXPECT_EQ(read_file(on_disk(path)), "mine!");

  // Within the second after a write Apache lists the file with a weak tag, which no If-Match
  // matches; the If header compares it weakly, and still refuses another version's.
  auto fresh = c.stat(path);
  ASSERT_TRUE(fresh.ok() && *fresh && (*fresh)->etag) << "no tag";
  // The PUT just above made the file new, so its tag is now weak; the assertion message points to
  // a run slow enough to pass the second.
  ASSERT_TRUE((*fresh)->etag->starts_with("W/")) << *(*fresh)->etag << " (written over a second ago?)";
  write_file(local_.path() / "later.txt", "later");
  // Builds the weak form of the second version's tag: any "W/" is stripped, then "W/" is put in
  // front, so a strong "\"abc\"" becomes "W/\"abc\"".
  const std::string older_weak = "W/" + (*second)->etag->substr((*second)->etag->starts_with("W/") ? 2 : 0);
  // The tag now goes in the fourth member and the third is empty. This is the weakly compared
  // condition, and it must still reject another version's tag.
  PutCondition weak_stale{false, (*fresh)->lastModified, {}, older_weak};
  auto weak_refused = c.put_file(local_.path() / "later.txt", path, {}, weak_stale);
  ASSERT_FALSE(weak_refused.ok());
  EXPECT_TRUE(is_precondition_failed(weak_refused.error())) << weak_refused.error().debug();
  EXPECT_EQ(read_file(on_disk(path)), "mine!");
  // The fresh weak tag itself is accepted, and "later" replaces "mine!".
  PutCondition weak_current{false, (*fresh)->lastModified, {}, (*fresh)->etag};
  auto weak_taken = c.put_file(local_.path() / "later.txt", path, {}, weak_current);
  ASSERT_TRUE(weak_taken.ok()) << weak_taken.error().debug();
  EXPECT_EQ(read_file(on_disk(path)), "later");
}

TEST_F(Apache, EscapedNamesRoundTripThroughTheListing) {
  auto c = client();
  const std::string names[] = {"rapport final.txt", "été à Noël", "n°#1.txt", "100% sûr.txt", "a&b+c;d.txt",
                               "x=y,z@w:v!.txt", "[b] {c} ^`|.txt"};
  ASSERT_TRUE(c.mkcol(folder_ + "/à trier #1").ok());
  std::set<std::string> expected;
  for (const auto& name : names) {
    // Each file's content is its own name, so what comes back from a listed path shows which name
    // that path really points to.
    write_file(local_.path() / "f", name);
    ASSERT_TRUE(c.put_file(local_.path() / "f", folder_ + "/à trier #1/" + name).ok()) << name;
    expected.insert(folder_ + "/à trier #1/" + name);
  }
  auto listed = c.propfind(folder_ + "/à trier #1", 1);
  ASSERT_TRUE(listed.ok()) << listed.error().debug();
  std::set<std::string> paths;
  for (auto& e : *listed) {
    paths.insert(e.path);
    // Each listed path is usable as it is for the next request.
    ASSERT_TRUE(c.get_to_file(e.path, local_.path() / "back").ok()) << e.path;
    EXPECT_EQ(read_file(local_.path() / "back"), e.name);
  }
  EXPECT_EQ(paths, expected);
}

TEST_F(Apache, CheckConnectionAndAWrongToken) {
  EXPECT_TRUE(client().check_connection().ok());
  EXPECT_EQ(client("wrong").check_connection().error(), AppError::unauthorized());
  EXPECT_EQ(client("wrong").propfind(folder_, 1).error(), AppError::unauthorized());
}

// ---------------------------------------------------------------------------------------------

std::uint64_t status_kib(const std::string& key) {
  // Finds the line "key:" and parses its number; stoull skips the leading whitespace and stops at
  // " kB". For example, "VmHWM:\t 51200 kB" gives 51200. Returns 0 if the key is missing.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Streams both files and compares them piece by piece.
bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // Reads 1 MiB at a time from each file. A different count or different bytes means the files
  // differ.
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    // The loop stops once a read came up short. The files match only if both reached the end at
    // the same time.
    if (fa.gcount() == 0 || !fa || !fb) return fa.eof() == fb.eof();
  }
}

TEST_F(Apache, A200MegabyteFileStreamsBothWaysInLittleMemory) {
  // 200 MiB is 209715200 bytes, written as 200 blocks of 131072 eight-byte words.
  constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
  auto big = local_.path() / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // An xorshift step from a fixed seed fills each block with varied bytes that never repeat
    // block after block.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < kSize; written += block.size() * 8) {
      for (auto& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ASSERT_EQ(fs::file_size(big), kSize);

  // Peak memory from here on: reset the high-water mark where the kernel allows it.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  std::uint64_t baseline = std::max(status_kib("VmRSS"), status_kib("VmHWM"));

  auto c = client();
  std::uint64_t last_sent = 0;
  // The progress callback keeps the last count, so its final call must report every byte.
  auto up = c.put_file(big, folder_ + "/big.bin", [&](std::uint64_t sent, std::uint64_t) { last_sent = sent; });
  ASSERT_TRUE(up.ok()) << up.error().debug();
  EXPECT_EQ(up->size, kSize);
  EXPECT_EQ(last_sent, kSize);
  ASSERT_EQ(fs::file_size(on_disk(folder_ + "/big.bin")), kSize);

  std::uint64_t last_done = 0;
  auto got = c.get_to_file(folder_ + "/big.bin", local_.path() / "back.bin",
                           [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                             last_done = done;
                             // Every progress call must already know the full size from the
                             // response.
                             EXPECT_EQ(total, kSize);
                           });
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(*got, kSize);
  EXPECT_EQ(last_done, kSize);

  std::uint64_t peak = status_kib("VmHWM");
  std::printf("memory: %llu KiB before, peak %llu KiB\n", static_cast<unsigned long long>(baseline),
              static_cast<unsigned long long>(peak));
  // The growth above the baseline, floored at zero, must stay under 32 MiB (32 × 1024 KiB). That
  // is far below the 200 MiB file, so neither direction may hold the file in memory.
  EXPECT_LT(peak - std::min(peak, baseline), 32u * 1024) << "peak " << peak << " KiB, before " << baseline << " KiB";

  // The comparison runs after the peak was read, so its two 1 MiB buffers stay out of the
  // measurement.
  EXPECT_TRUE(same_content(big, on_disk(folder_ + "/big.bin")));
  EXPECT_TRUE(same_content(big, local_.path() / "back.bin"));
}

// ---------------------------------------------------------------------------------------------
// An address with a path: the server serves the drive under /dav.

TEST(ApacheUnderAPrefix, RequestsGoBelowTheAddressPath) {
  ApacheServer::Options options;
  options.prefix = "/dav";
  ApacheServer server(options);
  std::string url = server.start();
  ASSERT_THAT(url, ::testing::EndsWith("/dav"));
  // Paths like "/zone" are given relative to the address; the file lands at root/zone on disk, so
  // "/dav" exists only in the URL.
  auto c = WebDavClient::open_session(url + "/", server.user(), server.token());
  ASSERT_TRUE(c.ok());
  TempDir local;
  write_file(local.path() / "f", "under a prefix");
  ASSERT_TRUE(c->mkcol("/zone").ok());
  ASSERT_TRUE(c->put_file(local.path() / "f", "/zone/f é.txt").ok());
  EXPECT_EQ(read_file(server.root() / "zone" / "f é.txt"), "under a prefix");
  ASSERT_TRUE(c->get_to_file("/zone/f é.txt", local.path() / "g").ok());
  EXPECT_EQ(read_file(local.path() / "g"), "under a prefix");
  ASSERT_TRUE(c->move_to("/zone/f é.txt", "/zone/g.txt", false).ok());
  EXPECT_TRUE(fs::exists(server.root() / "zone" / "g.txt"));

  // Listings come back relative to the address, ready for the next request.
  ASSERT_TRUE(c->check_connection().ok());
  // The address's own root is listed as "/", not "/dav", so listed paths can go straight into the
  // next request.
  auto root = c->stat("/");
  ASSERT_TRUE(root.ok() && root->has_value());
  EXPECT_EQ((*root)->path, "/");
  auto zones = c->propfind("/", 1);
  ASSERT_TRUE(zones.ok()) << zones.error().debug();
  // The depth-1 listing of "/" holds only "/zone"; the prefix folder itself never appears as an
  // entry.
  ASSERT_EQ(zones->size(), 1u);
  EXPECT_EQ(zones->at(0).path, "/zone");
  auto listed = c->propfind(zones->at(0).path, 1);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).path, "/zone/g.txt");
  ASSERT_TRUE(c->get_to_file(listed->at(0).path, local.path() / "h").ok());
  EXPECT_EQ(read_file(local.path() / "h"), "under a prefix");
  ASSERT_TRUE(c->delete_path(listed->at(0).path).ok());
  EXPECT_FALSE(fs::exists(server.root() / "zone" / "g.txt"));

  // At least ten requests were made above: MKCOL, PUT, GET, MOVE, the connection check, stat, two
  // listings, GET and DELETE. Each must carry the prefix once, never doubled, and end below 300.
  auto logged = server.wait_for_logged(10);
  ASSERT_GE(logged.size(), 10u);
  for (auto& r : logged) {
    EXPECT_THAT(r.path, ::testing::StartsWith("/dav")) << r.method;
    EXPECT_THAT(r.path, ::testing::Not(::testing::HasSubstr("/dav/dav"))) << r.method;
    EXPECT_LT(r.status, 300) << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace tolvrane
