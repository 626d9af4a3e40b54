// The owner of the other end of a loopback connection, read from the kernel by both sources.
#include "auth/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "browser.h"
#include "other_user.h"

namespace tolvrane {
namespace {

// How the two ends meet: the listener's family, and the address the client connects to.
struct Route {
  const char* name;
  bool listen_v6;
  int client_family;
  const char* client_address;
};

const Route kRoutes[] = {
    {"IPv4", false, AF_INET, "127.0.0.1"},
    {"IPv6", true, AF_INET6, "::1"},
    {"IPv6 socket to the IPv4 address", false, AF_INET6, "::ffff:127.0.0.1"},
};

const OwnerSource kSources[] = {OwnerSource::SocketDiag, OwnerSource::ProcNet};

const char* source_name(OwnerSource s) { return s == OwnerSource::SocketDiag ? "socket diagnostics" : "/proc/net"; }

// Loopback listener on a port the kernel picks; the destructor closes it, so each route's listener
// is gone when its loop iteration ends.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listening(bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-filled, so the port stays 0 and bind lets the kernel choose a free one, which
    // getsockname reads back below.
    sockaddr_storage storage{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // EXPECT rather than ASSERT: a failure is recorded and the constructor carries on, leaving a
    // socket whose later calls fail in their own checks.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), len), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    // The length is an in/out argument of getsockname, so it is reset to the whole storage before
    // the call, not left at the bound address's size.
    len = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listening() { ::close(fd); }
  // The peer address is not asked for, only the new socket; SOCK_CLOEXEC keeps it out of any
  // program the test's child runs.
  int accept_one() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A client socket of `route` connected to `port`, or -1 (plain system calls: a child uses it).
int connect_route(const Route& route, std::uint16_t port) {
  // Uses no gtest assertion and reports failure only by returning -1, because the child process of
  // the other-user test calls it too.
  int fd = ::socket(route.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  // The client's family comes from the route, not the listener: for the third route an AF_INET6
  // socket reaches the IPv4 listener through the mapped address ::ffff:127.0.0.1.
  if (route.client_family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, route.client_address, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, route.client_address, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A failed connect closes its socket, so -1 leaves no open descriptor behind.
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The IPv4 route always runs; both routes with an AF_INET6 client, the mapped one included, need
// IPv6 on loopback and are skipped without it.
bool route_available(const Route& route) { return route.client_family == AF_INET || test::loopback_has_ipv6(); }

TEST(LoopbackPeerOwner, OwnConnectionsAreThisUsersAndClosedOnesNobodys) {
  for (const Route& route : kRoutes) {
    if (!route_available(route)) continue;
    SCOPED_TRACE(route.name);
    Listening listening(route.listen_v6);
    int client = connect_route(route, listening.port);
    ASSERT_GE(client, 0);
    int accepted = listening.accept_one();
    ASSERT_GE(accepted, 0);
    // Both sources must report the same owner, the effective uid of this process, for the accepted
    // end.
    for (OwnerSource source : kSources) {
      EXPECT_EQ(loopback_peer_owner(accepted, source), std::optional<uid_t>(::geteuid())) << source_name(source);
    }
    // The call without a source must agree with both explicit ones.
    EXPECT_EQ(loopback_peer_owner(accepted), std::optional<uid_t>(::geteuid()));
    // Once the peer has closed its socket the kernel keeps no owner for it (a closed connection
    // reads as uid 0, which must not pass for root's).
    ::close(client);
    for (OwnerSource source : kSources) {
      EXPECT_EQ(loopback_peer_owner(accepted, source), std::nullopt) << source_name(source);
    }
    ::close(accepted);
  }
}

// A listening socket, a socket never connected and the invalid descriptor -1 each give no owner
// from either source.
TEST(LoopbackPeerOwner, NotAConnectedLoopbackSocket) {
  Listening listening(false);
  int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (OwnerSource source : kSources) {
    EXPECT_EQ(loopback_peer_owner(listening.fd, source), std::nullopt) << source_name(source);
    EXPECT_EQ(loopback_peer_owner(unconnected, source), std::nullopt) << source_name(source);
    EXPECT_EQ(loopback_peer_owner(-1, source), std::nullopt) << source_name(source);
  }
  ::close(unconnected);
}

TEST(LoopbackPeerOwner, ConnectionOfAnotherUserIsTheirs) {
  // Skipped, not failed, when the helper gives a non-empty reason why no other user can be used.
  if (auto reason = test::OtherUser::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  test::OtherUser user;
  ASSERT_TRUE(user.ok()) << user.error();
  for (const Route& route : kRoutes) {
    if (!route_available(route)) continue;
    SCOPED_TRACE(route.name);
    Listening listening(route.listen_v6);
    const std::uint16_t port = listening.port;
    // The lambda runs as the other user and talks to the parent over the two descriptors: it
    // connects, reports the outcome, then blocks until told to finish.
    test::AsUser other(user, [&](int from_parent, int to_parent) {
      int fd = connect_route(route, port);
      test::write_line(to_parent, fd >= 0 ? "connected" : "refused");
      test::read_line(from_parent);  // holds the connection until the parent is done
      return 0;
    });
    // The parent accepts only after the child reports "connected", so the queued connection is
    // there to accept.
    ASSERT_EQ(other.hear(), "connected");
    int accepted = listening.accept_one();
    ASSERT_GE(accepted, 0);
    for (OwnerSource source : kSources) {
      EXPECT_EQ(loopback_peer_owner(accepted, source), std::optional<uid_t>(user.uid())) << source_name(source);
    }
    // "fin" unblocks the child's read; it then returns 0, which finish must report.
    other.tell("fin");
    EXPECT_EQ(other.finish(), 0);
    ::close(accepted);
  }
}

}  // namespace
}  // namespace tolvrane
