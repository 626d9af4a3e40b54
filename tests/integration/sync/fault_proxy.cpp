/*
 * Runs a loopback HTTP proxy in front of an upstream server on a fixed local port and applies a
 * chosen fault to each request. The constructor binds a free loopback port and starts an acceptor
 * thread, which polls the listener and starts one worker thread per accepted connection to run
 * serve. Each worker reads a request head and asks the rule for a fault. Under mutex_ it records
 * the request in seen_, then runs the hold hook outside the lock. It then either answers the
 * client itself, or forwards the request upstream with Connection: close, buffers the answer and
 * delivers it according to the fault. The destructor sets stopping_, ends the accept loop, then
 * joins every worker.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tolvrane::test {

namespace {

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. Returns false on error or a zero return, possibly after part of
// the data went out.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads until the blank line that ends an HTTP head; whatever came after it stays in `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
  // Bytes left over from an earlier read are searched before any new recv.
  std::string buffer = std::move(rest);
  rest.clear();
  char chunk[16384];
  while (true) {
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      // end + 4 keeps the blank line: "GET / HTTP/1.1\r\nHost: x\r\n\r\nabc" yields a head ending
      // in "\r\n\r\n" and rest "abc".
      head = buffer.substr(0, end + 4);
      rest = buffer.substr(end + 4);
      return true;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    throw std::runtime_error("proxy socket");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into port_.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("proxy bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once port_ is set and the listener is listening.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  // Set first so accept_loop leaves within one 100 ms poll, and running workers stop looping.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before workers_ is taken, so no worker can be added after the swap.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock so the joins run without holding mutex_, which each worker's
    // serve takes itself.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    w.join();
  }
}

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::set_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

void FaultProxy::set_hold(Hold hold) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(hold);
}

void FaultProxy::set_after_upstream(Hold hook) {
  std::lock_guard lock(mutex_);
  after_upstream_ = std::move(hook);
}

std::vector<std::pair<ProxiedRequest, Fault>> FaultProxy::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FaultProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout makes the loop recheck stopping_ regularly; a timeout or error simply loops
    // again.
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    // client is captured by value; the worker closes it when serve returns.
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void FaultProxy::serve(int client) {
  std::string rest;
  while (!stopping_) {
    std::string head;
    if (!read_head(client, head, rest)) {
      break;
    }
    // Request line and the headers the proxy has to look at.
    ProxiedRequest request;
    {
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      request.method = head.substr(0, sp1);
      // "PUT /a%20b HTTP/1.1" gives method "PUT" and path "/a%20b", still percent-encoded.
      request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      request.head = head;
    }
    std::size_t content_length = 0;
    bool expect_continue = false;
    std::string forwarded;
    {
      std::size_t pos = head.find("\r\n") + 2;
      forwarded = head.substr(0, pos);
      // Stops before the trailing "\r\n" so the blank line is not parsed as a header.
      while (pos < head.size() - 2) {
        auto eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        std::string name = lower(line.substr(0, colon));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-length") {
          // The header is still forwarded; this count decides how many body bytes are streamed
          // below.
          content_length = std::stoull(value);
        } else if (name == "expect") {
          // Dropped from the forwarded head; the proxy itself sends 100 Continue, and only for
          // forwarded requests.
          expect_continue = lower(value) == "100-continue";
          continue;
        } else if (name == "connection" || name == "keep-alive") {
          // Replaced by "Connection: close", so upstream closes after answering and the answer
          // loop ends at EOF.
          continue;
        }
        forwarded += line + "\r\n";
      }
      forwarded += "Connection: close\r\n\r\n";
    }
    Fault fault = Fault::None;
    Hold hold;
    Hold after_upstream;
    {
      std::lock_guard lock(mutex_);
      // Assigned under the lock, so concurrent connections get distinct 0-based indices.
      request.index = seen_.size();
      if (rule_) {
        fault = rule_(request);
      }
      seen_.emplace_back(request, fault);
      // Copied under the lock so they can run after it is released; a blocking hold stalls only
      // this connection.
      hold = hold_;
      after_upstream = after_upstream_;
    }
    if (hold) {
      hold(request, fault);
    }
    // These faults are answered locally. Nothing reaches upstream and no 100 Continue is sent.
    if (fault == Fault::Answer500 || fault == Fault::Answer409 || fault == Fault::Answer404 ||
        fault == Fault::Answer412 || fault == Fault::Answer403 || fault == Fault::ShortBody ||
        fault == Fault::RedirectToFile) {
      std::string answer;
      if (fault == Fault::ShortBody) {
        // Announces 1000 bytes but sends only 10 before closing.
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789";
      } else if (fault == Fault::RedirectToFile) {
        answer = "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        const char* status = fault == Fault::Answer500   ? "500 Internal Server Error"
                             : fault == Fault::Answer409 ? "409 Conflict"
                             : fault == Fault::Answer412 ? "412 Precondition Failed"
                             : fault == Fault::Answer403 ? "403 Forbidden"
                                                         : "404 Not Found";
        answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      send_all(client, answer);
      // The body (if any) is not forwarded. It is read and dropped until the client closes, so
      // that closing with it unread does not reset the connection before the answer is read.
      ::shutdown(client, SHUT_WR);
      char sink[4096];
      for (;;) {
        pollfd p{client, POLLIN, 0};
        // Draining ends when the client closes, on a read error, or after 2 s without data.
        if (::poll(&p, 1, 2000) <= 0 || ::read(client, sink, sizeof sink) <= 0) break;
      }
      break;
    }
    if (fault == Fault::TruncatedBody) {
      // A 1000-byte body becomes Content-Length: 500, and the loop below then streams only 500
      // bytes. The search runs on a lowered copy because header case varies; offsets still match
      // because lowering keeps the length.
      content_length /= 2;
      const std::string lowered = lower(forwarded);
      const auto at = lowered.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        const auto eol = forwarded.find("\r\n", at + 2);
        forwarded.replace(at + 2, eol - at - 2, "Content-Length: " + std::to_string(content_length));
      }
    }
    if (expect_continue) {
      send_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::string body = std::move(rest);
    rest.clear();
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_port_);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (upstream >= 0) ::close(upstream);
      break;
    }
    bool ok = send_all(upstream, forwarded);
    // Body: what already arrived, then the remainder, streamed.
    std::size_t sent = 0;
    if (ok && !body.empty()) {
      // Capped at content_length so bytes past the (possibly halved) body are not forwarded.
      std::size_t take = std::min(body.size(), content_length);
      ok = send_all(upstream, body.data(), take);
      sent = take;
    }
    char chunk[65536];
    while (ok && sent < content_length) {
      // Never asks for more than what remains of this request's body.
      ssize_t n = ::recv(client, chunk, std::min(sizeof chunk, content_length - sent), 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      ok = send_all(upstream, chunk, static_cast<std::size_t>(n));
      sent += static_cast<std::size_t>(n);
    }
    if (!ok) {
      ::close(upstream);
      break;
    }
    // The whole answer (Apache closes after it).
    std::string answer;
    while (true) {
      ssize_t n = ::recv(upstream, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      answer.append(chunk, static_cast<std::size_t>(n));
      // With no fault, answers over 1 MiB are passed on as they arrive. Faulted answers are kept
      // whole because they must be cut or paced.
      if (fault == Fault::None && answer.size() > (1u << 20)) {
        if (!send_all(client, answer)) {
          break;
        }
        answer.clear();
      }
    }
    ::close(upstream);
    if (after_upstream) {
      after_upstream(request, fault);
    }
    // Upstream has handled the request, but the client gets no answer, only the close.
    if (fault == Fault::CutBeforeAnswer || fault == Fault::TruncatedBody) {
      break;
    }
    if (fault == Fault::CutMidAnswer) {
      // Sends the first half, rounded down: an 801-byte answer yields 400 bytes.
      send_all(client, answer.data(), answer.size() / 2);
      break;
    }
    if (fault == Fault::Slow) {
      const std::size_t piece = 16384;
      // Sends 16384-byte pieces with 5 ms pauses, stopping early if the proxy is stopping or a
      // send fails.
      for (std::size_t at = 0; at < answer.size() && !stopping_; at += piece) {
        if (!send_all(client, answer.data() + at, std::min(piece, answer.size() - at))) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      break;
    }
    send_all(client, answer);
    break;  // Apache closed; so does the proxy
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
}

}  // namespace tolvrane::test
