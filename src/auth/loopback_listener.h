#pragma once
// A small HTTP/1.1 listener on the loopback addresses for the browser's pairing callback, on
// plain POSIX sockets. It binds 127.0.0.1 at a port the system chooses and the same port on ::1
// (where loopback has IPv6), with no address or port reuse, so no other process can listen on
// that port at either address while it is open. Only connections whose socket belongs to the
// user running the agent are handed over; the others are answered 403. The heads of several
// connections are read at once, each with a size bound and a time-out of its own, so idle
// connections cannot hold back the browser's. A request is handed over with its target and
// answered once. Nothing here logs the request target: it carries the token.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "error.h"

namespace tolvrane {

// One answer: status, the one content type, the body. The listener adds its own framing headers
// (length, no caching, closing of the connection).
struct HttpReply {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
};

// The wire form of a reply, as the listener sends it.
std::string format_reply(const HttpReply& reply);

class LoopbackRequest {
 public:
  LoopbackRequest(int fd, std::string target) : fd_(fd), target_(std::move(target)) {}
  ~LoopbackRequest();
  LoopbackRequest(LoopbackRequest&& other) noexcept;
  LoopbackRequest& operator=(LoopbackRequest&& other) noexcept;
  LoopbackRequest(const LoopbackRequest&) = delete;
  LoopbackRequest& operator=(const LoopbackRequest&) = delete;

  // The request target as sent ("/callback?token=..."); never to be logged.
  const std::string& target() const { return target_; }
  // Sends the reply and closes the connection. A peer that has gone is not an error: the
  // reply is simply lost. Later calls do nothing.
  void answer(const HttpReply& reply);

 private:
  int fd_ = -1;
  std::string target_;
};

class LoopbackListener {
 public:
  // Bounds of one request head and the time a client gets to send it.
  static constexpr std::size_t kMaxHead = 16 * 1024;
  static constexpr std::chrono::milliseconds kHeadTimeout{5000};
  // Connections whose heads are read at once. When they are all taken, the oldest connection of
  // another user gives way to a new one; without such a connection, new ones wait in the queue.
  static constexpr std::size_t kMaxPending = 64;

  // Binds 127.0.0.1 at a system-chosen port, and ::1 at the same port where loopback has IPv6,
  // and listens. The error is the system's text.
  static Result<LoopbackListener> open(std::chrono::milliseconds head_timeout = kHeadTimeout);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The bound port, or none when the bound address is not an IPv4 socket address.
  std::optional<std::uint16_t> port() const;
  // Whether the port is held on ::1 as well.
  bool holds_ipv6() const { return fd6_ >= 0; }
  // The next request, waiting at most `wait` for one; none when no request was complete in
  // time (connections still being read are kept for the next call). A connection of another
  // user, or whose head is too large, malformed or too slow, is answered (or closed) here and
  // not handed over. The error text is the system's.
  Result<std::optional<LoopbackRequest>> next_request(std::chrono::milliseconds wait);
  // Closes the port and the connections being read (also done by the destructor).
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  struct Pending {
    int fd = -1;
    bool own = false;  // the peer's socket belongs to this user
    std::chrono::steady_clock::time_point deadline;
    std::string head;
  };
  enum class Step { Reading, Handed, Dropped };

  LoopbackListener(int fd, int fd6, std::chrono::milliseconds head_timeout)
      : fd_(fd), fd6_(fd6), head_timeout_(head_timeout) {}
  // Takes the connections waiting at `listening`; false with errno set on a failure of the port.
  bool accept_from(int listening);
  // Reads what has arrived on pending_[i]; a complete own request is moved into `out`.
  Step read_pending(std::size_t i, std::optional<LoopbackRequest>& out);
  void drop_pending(std::size_t i);

  int fd_ = -1;   // 127.0.0.1
  int fd6_ = -1;  // ::1, or none
  std::chrono::milliseconds head_timeout_ = kHeadTimeout;
  uid_t owner_ = 0;
  bool refusal_logged_ = false;
  std::vector<Pending> pending_;
};

}  // namespace tolvrane
