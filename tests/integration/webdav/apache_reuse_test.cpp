// The test Apache that an ended instance leaves to the next one: the next test must find it as a
// freshly started one, or get an Apache of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apache_server.h"
#include "file_helpers.h"
#include "paths.h"
#include "webdav/client.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::ApacheServer;

// A connection to 127.0.0.1:port, or -1.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// PUTs a small file to `remote`; whether the server took it.
bool put(const ApacheServer& server, const std::string& remote) {
  test::TempDir local;
  test::write_file(local.path() / "f.txt", "contenu\n");
  auto client = WebDavClient::open_session(server.base_url(), server.user(), server.token());
  return client.ok() && client->put_file(local.path() / "f.txt", remote).ok();
}

TEST(ApacheReuse, TheApacheOfAnEndedInstanceComesToTheNextAsAFreshOne) {
  ApacheServer::Options options;
  options.refuse_put = {"lecture seule"};
  std::uint16_t port = 0;
  {
    ApacheServer first(options);
    first.start();
    port = first.port();
    ASSERT_TRUE(put(first, "/laisse.txt"));
    first.write_file("dossier/sous/fichier.txt", "x");
    fs::remove_all(first.root() / "lecture seule");
    ASSERT_FALSE(first.logged_requests().empty());
    // A test that made the served folder unusable and left it so.
    ASSERT_EQ(::chmod(first.root().c_str(), 0), 0);
  }
  ApacheServer next(options);
  next.start();
  EXPECT_EQ(next.port(), port) << "the Apache was not kept for the next instance";
  EXPECT_FALSE(fs::exists(next.root() / "laisse.txt")) << "the last test's files are still served";
  EXPECT_FALSE(fs::exists(next.root() / "dossier"));
  EXPECT_TRUE(fs::is_directory(next.root() / "lecture seule")) << "the folder that refuses PUTs is gone";
  EXPECT_TRUE(next.logged_requests().empty()) << "the last test's requests are still logged";
  EXPECT_TRUE(put(next, "/nouveau.txt")) << "the served folder is still unusable";
  EXPECT_FALSE(put(next, "/lecture seule/refuse.txt"));
  EXPECT_EQ(next.wait_for_logged(2).size(), 2u);
}

TEST(ApacheReuse, InstancesAliveTogetherAreDistinctAndStopClosesThePort) {
  ApacheServer a, b;
  a.start();
  b.start();
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.root(), b.root());
  const std::uint16_t port = a.port();
  a.stop();
  const int fd = connect_to(port);
  EXPECT_LT(fd, 0) << "the port of a stopped Apache still takes connections";
  if (fd >= 0) ::close(fd);
}

TEST(ApacheReuse, AnApacheWithAConnectionStillOpenIsNotHandedOn) {
  std::uint16_t port = 0;
  int held = -1;
  {
    ApacheServer first;
    first.start();
    port = first.port();
    held = connect_to(port);  // a client of the last test that never went
    ASSERT_GE(held, 0);
  }
  ApacheServer next;
  next.start();
  EXPECT_NE(next.port(), port);
  EXPECT_TRUE(put(next, "/a.txt"));
  ::close(held);
}

}  // namespace
}  // namespace tolvrane
