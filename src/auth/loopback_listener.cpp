/*
 * Serves one-shot HTTP requests on the loopback ports. open binds and listens; next_request
 * accepts connections into pending_, reads their heads without blocking and hands the first
 * complete request of this user to a LoopbackRequest, which owns the socket from then on. Every
 * socket is non-blocking, so all waiting goes through one poll over the listening sockets and the
 * pending connections, bounded by the caller's wait and each pending deadline. Rejected
 * connections get a plain status through refuse and are closed. Every reply is built by
 * format_reply.
 */
#include "auth/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "auth/peer_owner.h"
#include "files.h"
#include "log.h"

namespace tolvrane {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return files::system_message(err); }

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Unknown";
  }
}

// Milliseconds for poll, rounded down and never negative: a deadline already past gives 0, which
// makes poll return at once.
int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Sends all of `bytes` within the head time-out; a peer that went away or stalls ends it quietly.
void send_all(int fd, std::string_view bytes) {
  // The deadline is the class's fixed kHeadTimeout, not a listener's own head_timeout_.
  const auto deadline = Clock::now() + LoopbackListener::kHeadTimeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE, and that
    // error ends the send at the final return.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int left = millis_until(deadline);
      // The socket is non-blocking, so a full send buffer is waited out with poll until the
      // deadline.
      if (left == 0 || ::poll(&p, 1, left) <= 0) return;
      continue;
    }
    return;
  }
}

// Where the blank line that ends a head starts, if it has arrived.
std::size_t head_end(const std::string& head) {
  // A bare LF head end is accepted too. The position is that of the blank line's first character,
  // so resizing to it keeps only the request line and headers.
  auto end = head.find("\r\n\r\n");
  if (end == std::string::npos) end = head.find("\n\n");
  return end;
}

// The target of "METHOD SP target SP HTTP/x.y"; none when the line has another shape.
std::optional<std::string> request_target(std::string_view head) {
  auto eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  auto second = line.find(' ', first + 1);
  // A double space, a missing space or a line not ending in an HTTP version gives none: "GET  /
  // HTTP/1.1" and "GET /a b HTTP/1.1" are both refused.
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  std::string_view version = line.substr(second + 1);
  if (version.substr(0, 5) != "HTTP/") return std::nullopt;
  std::string_view target = line.substr(first + 1, second - first - 1);
  for (char c : target) {
    // Controls, spaces and DEL are refused; bytes from 0x80 up pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return std::string(target);
}

void refuse(int fd, std::uint16_t status) {
  HttpReply reply;
  reply.status = status;
  reply.content_type = "text/plain; charset=utf-8";
  send_all(fd, format_reply(reply));
}

}  // namespace

std::string format_reply(const HttpReply& reply) {
  // A status not listed still goes out with its number, e.g. "HTTP/1.1 500 Unknown".
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  if (!reply.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", reply.content_type);
  out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  // The pages answer a URL that carried the token: nothing may keep them.
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

LoopbackRequest::~LoopbackRequest() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackRequest::LoopbackRequest(LoopbackRequest&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)) {}

LoopbackRequest& LoopbackRequest::operator=(LoopbackRequest&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed before the other's is taken, so it does not stay open.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
  }
  return *this;
}

// Shutting down the write side before close lets the browser see the end of the body. Setting fd_
// to -1 makes later calls and the destructor do nothing.
void LoopbackRequest::answer(const HttpReply& reply) {
  if (fd_ < 0) return;
  send_all(fd_, format_reply(reply));
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
}

Result<LoopbackListener> LoopbackListener::open(std::chrono::milliseconds head_timeout) {
  // The port is chosen on 127.0.0.1; if another process already holds it on ::1, another port.
  constexpr int kAttempts = 16;
  constexpr int kBacklog = 64;
  // Each attempt owns its sockets through listener, so a return or a continue closes them in its
  // destructor.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return AppError::other(errno_text(errno));
    LoopbackListener listener(fd, -1, head_timeout);
    // No SO_REUSEADDR and no SO_REUSEPORT: the port is ours alone while it is open.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, which is read back through port() after bind.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return AppError::other(errno_text(errno));
    auto port = listener.port();
    if (!port) return AppError::other(errno_text(EAFNOSUPPORT));

    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd6 < 0 && errno != EAFNOSUPPORT) return AppError::other(errno_text(errno));
    if (fd6 >= 0) {
      listener.fd6_ = fd6;
      int only_v6 = 1;
      // IPV6_V6ONLY keeps the IPv6 socket from taking IPv4-mapped connections; IPv4 is served by
      // fd alone.
      if (::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6) != 0) {
        return AppError::other(errno_text(errno));
      }
      sockaddr_in6 addr6{};
      addr6.sin6_family = AF_INET6;
      addr6.sin6_port = htons(*port);
      addr6.sin6_addr = in6addr_loopback;
      if (::bind(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) != 0) {
        const int err = errno;
        if (err == EADDRINUSE) continue;
        // Loopback without IPv6: there is no ::1 for anyone to listen on.
        if (err != EADDRNOTAVAIL) return AppError::other(errno_text(err));
        ::close(fd6);
        listener.fd6_ = -1;
      }
    }
    if (::listen(fd, kBacklog) != 0) return AppError::other(errno_text(errno));
    if (listener.fd6_ >= 0 && ::listen(listener.fd6_, kBacklog) != 0) return AppError::other(errno_text(errno));
    // The effective uid of this process is what accept_from compares each peer's owner against.
    listener.owner_ = ::geteuid();
    return listener;
  }
  return AppError::other(errno_text(EADDRINUSE));
}

LoopbackListener::~LoopbackListener() { close(); }

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      fd6_(std::exchange(other.fd6_, -1)),
      head_timeout_(other.head_timeout_),
      owner_(other.owner_),
      refusal_logged_(other.refusal_logged_),
      pending_(std::exchange(other.pending_, {})) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    fd6_ = std::exchange(other.fd6_, -1);
    head_timeout_ = other.head_timeout_;
    owner_ = other.owner_;
    refusal_logged_ = other.refusal_logged_;
    pending_ = std::exchange(other.pending_, {});
  }
  return *this;
}

void LoopbackListener::close() {
  for (auto& p : pending_) ::close(p.fd);
  pending_.clear();
  for (int* fd : {&fd_, &fd6_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

std::optional<std::uint16_t> LoopbackListener::port() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  if (storage.ss_family != AF_INET) return std::nullopt;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

void LoopbackListener::drop_pending(std::size_t i) {
  ::close(pending_[i].fd);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool LoopbackListener::accept_from(int listening) {
  for (;;) {
    // The first connection of another user in pending_ is its oldest, since new ones are appended
    // at the back.
    auto foreign = std::find_if(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.own; });
    if (pending_.size() >= kMaxPending && foreign == pending_.end()) return true;  // left in the queue
    int conn = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // A client that gave up between the poll and the accept, or a transient shortage.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued; try again a little later instead of spinning.
        ::poll(nullptr, 0, 50);
        return true;
      }
      return false;
    }
    // foreign is still valid here because pending_ has not changed since it was found, and when
    // the list is full the check above ensured it is not end().
    if (pending_.size() >= kMaxPending) drop_pending(static_cast<std::size_t>(foreign - pending_.begin()));
    // The owner is read while the peer is surely still connected; a peer that is already gone
    // (or whose owner cannot be told) is not this user.
    const bool own = loopback_peer_owner(conn) == std::optional<uid_t>(owner_);
    if (!own && !refusal_logged_) {
      refusal_logged_ = true;
      logging::logger("tolvrane_drive_lib::commands")
          .warn("appairage : connexion refusée, elle ne vient pas de l'utilisateur de Tolvrane Drive ou son auteur "
                "ne peut pas être établi");
    }
    // Each connection gets its own deadline from its acceptance. Foreign connections are read too,
    // so they can be answered 403 once their head arrives.
    pending_.push_back(Pending{conn, own, Clock::now() + head_timeout_, {}});
  }
}

LoopbackListener::Step LoopbackListener::read_pending(std::size_t i, std::optional<LoopbackRequest>& out) {
  Pending& p = pending_[i];
  char buffer[2048];
  for (;;) {
    // Leaves room for a terminator just past kMaxHead. The size check below keeps head under
    // kMaxHead before each read, so room is at least 5: 16383 bytes read gives min(2048, 5) = 5.
    std::size_t room = std::min(sizeof buffer, kMaxHead + 4 - p.head.size());
    ssize_t n = ::recv(p.fd, buffer, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Reading;
    if (n <= 0) {
      // Gone before a whole head: nothing to answer if it sent nothing.
      if (!p.head.empty()) refuse(p.fd, 400);
      drop_pending(i);
      return Step::Dropped;
    }
    p.head.append(buffer, static_cast<std::size_t>(n));
    if (auto end = head_end(p.head); end != std::string::npos) {
      // Anything sent after the blank line, such as a body, is discarded.
      p.head.resize(end);
      std::optional<std::string> target = request_target(p.head);
      if (!p.own) {
        refuse(p.fd, 403);
      } else if (!target) {
        refuse(p.fd, 400);
      } else {
        out.emplace(p.fd, std::move(*target));
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));  // the fd now belongs to the request
        return Step::Handed;
      }
      drop_pending(i);
      return Step::Dropped;
    }
    // Reached only when no head end has arrived yet.
    if (p.head.size() >= kMaxHead) {
      refuse(p.fd, 431);
      drop_pending(i);
      return Step::Dropped;
    }
  }
}

Result<std::optional<LoopbackRequest>> LoopbackListener::next_request(std::chrono::milliseconds wait) {
  if (fd_ < 0) return AppError::other(errno_text(EBADF));
  const auto deadline = Clock::now() + wait;
  std::vector<pollfd> fds;
  for (;;) {
    // Heads that did not arrive in time are answered 408.
    for (std::size_t i = pending_.size(); i-- > 0;) {
      if (Clock::now() >= pending_[i].deadline) {
        refuse(pending_[i].fd, 408);
        drop_pending(i);
      }
    }
    // While every slot holds an own connection, the listening sockets are left out of poll, so new
    // connections wait in the kernel queue instead of waking the loop.
    const bool room = pending_.size() < kMaxPending ||
                      std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.own; });
    fds.clear();
    if (room) {
      fds.push_back(pollfd{fd_, POLLIN, 0});
      if (fd6_ >= 0) fds.push_back(pollfd{fd6_, POLLIN, 0});
    }
    const std::size_t first_pending = fds.size();
    auto until = deadline;
    for (const auto& p : pending_) {
      fds.push_back(pollfd{p.fd, POLLIN, 0});
      // poll wakes at the nearest pending deadline, so a slow head is answered 408 at the top of
      // the next round even when the caller's wait is longer.
      until = std::min(until, p.deadline);
    }
    int ready = ::poll(fds.data(), fds.size(), millis_until(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return AppError::other(errno_text(errno));
    }
    // From the last connection down, so that dropping one leaves the indices still to visit.
    for (std::size_t i = pending_.size(); i-- > 0;) {
      // fds and pending_ line up here, because nothing has changed pending_ since fds was built.
      if (fds[first_pending + i].revents == 0) continue;
      std::optional<LoopbackRequest> request;
      if (read_pending(i, request) == Step::Handed) return request;
    }
    for (std::size_t k = 0; k < first_pending; ++k) {
      // An error or invalid state on a listening socket ends the call with EIO's text.
      if ((fds[k].revents & (POLLERR | POLLNVAL)) != 0) return AppError::other(errno_text(EIO));
      if ((fds[k].revents & POLLIN) != 0 && !accept_from(fds[k].fd)) return AppError::other(errno_text(errno));
    }
    // The deadline is checked only after a round, so a wait of 0 still makes one poll, which
    // returns at once.
    if (millis_until(deadline) == 0) return std::optional<LoopbackRequest>();
  }
}

}  // namespace tolvrane
