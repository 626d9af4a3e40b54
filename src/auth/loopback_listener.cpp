#include "auth/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "files.h"

namespace tolvrane {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Unknown";
  }
}

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Sends all of `bytes` within the head time-out; a peer that went away or stalls ends it quietly.
void send_all(int fd, std::string_view bytes) {
  const auto deadline = Clock::now() + LoopbackListener::kHeadTimeout;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int left = millis_until(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return;
      continue;
    }
    return;
  }
}

enum class HeadOutcome { Complete, TooLarge, Malformed, TimedOut, Closed };

// Reads up to the blank line that ends the head, at most kMaxHead bytes, before the deadline.
HeadOutcome read_head(int fd, std::string& head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[2048];
  for (;;) {
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) end = head.find("\n\n");
    if (end != std::string::npos) {
      head.resize(end);
      return HeadOutcome::Complete;
    }
    if (head.size() >= LoopbackListener::kMaxHead) return HeadOutcome::TooLarge;
    pollfd p{fd, POLLIN, 0};
    int left = millis_until(deadline);
    if (left == 0) return HeadOutcome::TimedOut;
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return HeadOutcome::TimedOut;
    std::size_t room = std::min(sizeof buffer, LoopbackListener::kMaxHead + 4 - head.size());
    ssize_t n = ::recv(fd, buffer, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return head.empty() ? HeadOutcome::Closed : HeadOutcome::Malformed;
    head.append(buffer, static_cast<std::size_t>(n));
  }
}

// The target of "METHOD SP target SP HTTP/x.y"; none when the line has another shape.
std::optional<std::string> request_target(std::string_view head) {
  auto eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  std::string_view version = line.substr(second + 1);
  if (version.substr(0, 5) != "HTTP/") return std::nullopt;
  std::string_view target = line.substr(first + 1, second - first - 1);
  for (char c : target) {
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
  }
  return *this;
}

void LoopbackRequest::answer(const HttpReply& reply) {
  if (fd_ < 0) return;
  send_all(fd_, format_reply(reply));
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
}

Result<LoopbackListener> LoopbackListener::open(std::chrono::milliseconds head_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return AppError::system({}, errno);
  LoopbackListener listener(fd, head_timeout);
  // No SO_REUSEADDR and no SO_REUSEPORT: the port is ours alone while it is open.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return AppError::system({}, errno);
  if (::listen(fd, 16) != 0) return AppError::system({}, errno);
  return listener;
}

LoopbackListener::~LoopbackListener() { close(); }

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), head_timeout_(other.head_timeout_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    head_timeout_ = other.head_timeout_;
  }
  return *this;
}

void LoopbackListener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<std::uint16_t> LoopbackListener::port() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  if (storage.ss_family != AF_INET) return std::nullopt;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

Result<std::optional<LoopbackRequest>> LoopbackListener::next_request(std::chrono::milliseconds wait) {
  if (fd_ < 0) return AppError::system({}, EBADF);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, millis_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return AppError::system({}, errno);
    }
    if (ready == 0) return std::optional<LoopbackRequest>();
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return AppError::system({}, EIO);
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // A client that gave up between the poll and the accept, or a transient shortage.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
        if (millis_until(deadline) == 0) return std::optional<LoopbackRequest>();
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued; try again a little later instead of spinning.
        ::poll(nullptr, 0, std::min(50, millis_until(deadline)));
        return std::optional<LoopbackRequest>();
      }
      return AppError::system({}, errno);
    }
    std::string head;
    HeadOutcome outcome = read_head(conn, head, head_timeout_);
    std::optional<std::string> target;
    if (outcome == HeadOutcome::Complete) target = request_target(head);
    if (target) return std::optional<LoopbackRequest>(LoopbackRequest(conn, std::move(*target)));
    if (outcome == HeadOutcome::TooLarge) refuse(conn, 431);
    else if (outcome == HeadOutcome::TimedOut) refuse(conn, 408);
    else if (outcome != HeadOutcome::Closed) refuse(conn, 400);
    ::close(conn);
    if (millis_until(deadline) == 0) return std::optional<LoopbackRequest>();
  }
}

}  // namespace tolvrane
