#include "auth/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvrane {

namespace {

// One end of a connection: the address as 16 bytes (IPv4 as ::ffff:a.b.c.d) and the port.
struct End {
  in6_addr addr{};
  std::uint16_t port = 0;  // host order
  bool v4 = false;         // an IPv4 address, plain or mapped
};

struct Connection {
  End local;  // our accepted socket
  End peer;   // the socket that connected to us
};

End mapped_v4(const void* addr4, std::uint16_t port) {
  End end;
  end.addr.s6_addr[10] = 0xFF;
  end.addr.s6_addr[11] = 0xFF;
  std::memcpy(&end.addr.s6_addr[12], addr4, 4);
  end.port = port;
  end.v4 = true;
  return end;
}

std::optional<End> end_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    return mapped_v4(&a->sin_addr, ntohs(a->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    End end;
    end.addr = a->sin6_addr;
    end.port = ntohs(a->sin6_port);
    end.v4 = IN6_IS_ADDR_V4MAPPED(&a->sin6_addr);
    return end;
  }
  return std::nullopt;
}

std::optional<Connection> connection_of(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
  auto l = end_of(local);
  auto p = end_of(peer);
  if (!l || !p || l->v4 != p->v4) return std::nullopt;
  return Connection{*l, *p};
}

bool same_end(const End& a, const End& b) {
  return a.port == b.port && std::memcmp(&a.addr, &b.addr, sizeof a.addr) == 0;
}

// States of a socket that is still a live, owned connection. A closed connection lingering in
// TIME_WAIT is reported with uid 0 by the kernel (and a FIN_WAIT2 one may be such a shell too):
// the socket's inode, zero once its owner has closed it, tells those apart.
bool live_state(unsigned state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

void put_address(__be32* out, const End& end) {
  if (end.v4) {
    std::memcpy(out, &end.addr.s6_addr[12], 4);
  } else {
    std::memcpy(out, end.addr.s6_addr, 16);
  }
}

End end_from_diag(std::uint8_t family, const __be32* addr, __be16 port) {
  if (family == AF_INET) return mapped_v4(addr, ntohs(port));
  End end;
  std::memcpy(end.addr.s6_addr, addr, 16);
  end.port = ntohs(port);
  end.v4 = IN6_IS_ADDR_V4MAPPED(&end.addr);
  return end;
}

// An exact lookup of the peer's socket on the netlink socket `nl`: its own end is our peer,
// its remote end is us.
std::optional<uid_t> ask_diag(int nl, const Connection& c) {
  timeval limit{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = c.peer.v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(c.peer.port);
  request.body.id.idiag_dport = htons(c.local.port);
  put_address(request.body.id.idiag_src, c.peer);
  put_address(request.body.id.idiag_dst, c.local);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  do {
    got = ::recv(nl, buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;

  std::size_t left = static_cast<std::size_t>(got);
  const char* at = buffer;
  while (left >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > left) return std::nullopt;
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg m;
      std::memcpy(&m, at + NLMSG_HDRLEN, sizeof m);
      // The lookup may fall back to a listening socket at the peer's address: only the very
      // connection to us counts.
      if (!same_end(end_from_diag(m.idiag_family, m.id.idiag_src, m.id.idiag_sport), c.peer)) return std::nullopt;
      if (!same_end(end_from_diag(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport), c.local)) return std::nullopt;
      if (!live_state(m.idiag_state) || m.idiag_inode == 0) return std::nullopt;
      return static_cast<uid_t>(m.idiag_uid);
    }
    std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= left) break;
    at += step;
    left -= step;
  }
  return std::nullopt;
}

std::optional<uid_t> owner_by_diag(const Connection& c) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  auto uid = ask_diag(nl, c);
  ::close(nl);
  return uid;
}

// An address and port as /proc/net/tcp{,6} print them: the address's 32-bit words in memory
// order as upper-case hexadecimal, then the port.
std::string proc_end(const End& end, bool as_v4) {
  std::uint32_t words[4];
  std::memcpy(words, end.addr.s6_addr, 16);
  if (as_v4) return fmt::format("{:08X}:{:04X}", words[3], end.port);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3], end.port);
}

std::optional<uid_t> owner_in_table(const char* table, const Connection& c, bool as_v4) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  const std::string want_local = proc_end(c.peer, as_v4);
  const std::string want_remote = proc_end(c.local, as_v4);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (local != want_local || remote != want_remote) continue;
    try {
      if (!live_state(static_cast<unsigned>(std::stoul(state, nullptr, 16))) || inode == "0") return std::nullopt;
      return static_cast<uid_t>(std::stoul(uid));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> owner_by_proc(const Connection& c) {
  if (!c.peer.v4) return owner_in_table("/proc/net/tcp6", c, false);
  // An IPv6 socket that reached our IPv4 address through a mapped address is listed with the
  // IPv6 ones.
  if (auto uid = owner_in_table("/proc/net/tcp", c, true)) return uid;
  return owner_in_table("/proc/net/tcp6", c, false);
}

bool is_loopback(const End& end) {
  if (end.v4) return end.addr.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&end.addr);
}

}  // namespace

std::optional<uid_t> loopback_peer_owner(int fd, OwnerSource source) {
  auto connection = connection_of(fd);
  if (!connection || !is_loopback(connection->local) || !is_loopback(connection->peer)) return std::nullopt;
  return source == OwnerSource::SocketDiag ? owner_by_diag(*connection) : owner_by_proc(*connection);
}

std::optional<uid_t> loopback_peer_owner(int fd) {
  if (auto uid = loopback_peer_owner(fd, OwnerSource::SocketDiag)) return uid;
  return loopback_peer_owner(fd, OwnerSource::ProcNet);
}

}  // namespace tolvrane
