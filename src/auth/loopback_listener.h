#pragma once
// A small HTTP/1.1 listener on 127.0.0.1 for the browser's pairing callback, on plain POSIX
// sockets. It binds the IPv4 loopback address only, at a port the system chooses, and sets no
// address or port reuse, so no other process can share the port while it is open. Each request
// head is read with a size bound and a time-out of its own; the request is handed over with its
// target and answered once. Nothing here logs the request target: it carries the token.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  // Binds 127.0.0.1 at a system-chosen port and listens. The error is the system's text.
  static Result<LoopbackListener> open(std::chrono::milliseconds head_timeout = kHeadTimeout);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The bound port, or none when the bound address is not an IPv4 socket address.
  std::optional<std::uint16_t> port() const;
  // The next request, waiting at most `wait` for a connection; none when nothing arrived in
  // time. A connection whose head is too large, malformed or too slow is answered (or closed)
  // here and not handed over. The error text is the system's.
  Result<std::optional<LoopbackRequest>> next_request(std::chrono::milliseconds wait);
  // Closes the port (also done by the destructor).
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  LoopbackListener(int fd, std::chrono::milliseconds head_timeout) : fd_(fd), head_timeout_(head_timeout) {}
  int fd_ = -1;
  std::chrono::milliseconds head_timeout_ = kHeadTimeout;
};

}  // namespace tolvrane
