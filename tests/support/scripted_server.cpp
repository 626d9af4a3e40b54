/*
 * Serves HTTP/1.1 on a kernel-chosen loopback port: an acceptor thread polls the listening socket
 * and gives each connection its own worker thread, which parses requests, records them and
 * answers. Answers come first from the queue filled by push, in order across all connections, then
 * from the handler, else a default ScriptedResponse. A response can also wait, cut the connection,
 * send raw bytes, stream a generated body, trickle, or stop partway. One mutex guards the queue,
 * handler, records and list of open sockets; stop() wakes waits, joins the acceptor, shuts the
 * sockets down and joins the workers.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tolvrane::test {

namespace {

// ASCII case-insensitive equality, used for header names and for values such as "chunked".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends, and a carriage return at the end.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reason phrases for the codes tests use; any other code gets "Status".
std::string_view standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
// loop, EINTR retries, and a zero or failed send gives false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns only when both names are already present; otherwise both are appended, so a value naming
// only one gets both.
void add_loopback(const char* name) {
  const char* current = std::getenv(name);
  std::string value = current ? current : "";
  if (value.find("127.0.0.1") != std::string::npos && value.find("localhost") != std::string::npos) return;
  value += value.empty() ? "127.0.0.1,localhost" : ",127.0.0.1,localhost";
  ::setenv(name, value.c_str(), 1);
}

}  // namespace

// Set once per process in both spellings, so that clients reading either skip a configured proxy
// for the loopback server.
void ensure_loopback_without_proxy() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_loopback("no_proxy");
    add_loopback("NO_PROXY");
  });
}

// The first header with that name, ignoring case; headers_named gives all of them in the order
// received.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

ScriptedResponse ScriptedResponse::with_status(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::redirect(std::string location, int status) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// An empty handler: once the queue is empty, requests get a default ScriptedResponse.
ScriptedServer::ScriptedServer() : ScriptedServer(Handler{}) {}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  ensure_loopback_without_proxy();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back with getsockname below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket and port_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::push(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(response));
}

void ScriptedServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ScriptedServer::stop() {
  // exchange makes stop run once: the destructor's call after an explicit stop returns at once.
  if (stopping_.exchange(true)) return;
  // Wakes workers waiting in stall, which then return false and drop their connection.
  stopped_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // shutdown, not close: the worker's pending recv or send ends, and the worker still owns and
    // closes the descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, since each worker takes the mutex to record
    // requests and drop its descriptor; the acceptor is already joined, so none are added now.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

bool ScriptedServer::stall(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  // True when the whole time passed, false as soon as stop came; the predicate makes a stop that
  // came before the wait end it at once.
  return !stopped_cv_.wait_for(lock, how_long, [this] { return stopping_.load(); });
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop see stopping_ soon after stop.
    int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Connection numbers start at 1 and go on each recorded request, so a test can tell which
    // requests shared a connection.
    std::size_t number = ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

// A queued step wins over the handler; the handler is copied and called outside the lock, so it
// may call push or set_handler without deadlock.
ScriptedResponse ScriptedServer::next_response(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!steps_.empty()) {
      ScriptedResponse r = std::move(steps_.front());
      steps_.pop_front();
      return r;
    }
    handler = handler_;
  }
  if (handler) return handler(request);
  return ScriptedResponse{};
}

void ScriptedServer::serve(int fd, std::size_t connection) {
  std::string buffer;
  // Reads more bytes into the buffer; false at the end of the connection or on stop.
  auto fill = [&]() -> bool {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n == 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      char chunk[65536];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      // One call adds at most 64 KiB; bytes past the current request stay in the buffer for the
      // next one.
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  };

  bool open = true;
  while (open && !stopping_) {
    std::size_t head_end;
    // Reads until the blank line that ends the head; anything after it in the buffer is body or a
    // pipelined request.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;

    RecordedRequest req;
    req.connection = connection;
    std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    {
      auto sp1 = request_line.find(' ');
      // "GET /a HTTP/1.1" gives method "GET" and target "/a" (from 4, length 6 - 3 - 1 = 2); with
      // no space the whole line is the method and the target stays empty.
      auto sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
      req.method = request_line.substr(0, sp1);
      if (sp1 != std::string::npos) req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      pos = next + 2;
      auto colon = line.find(':');
      // Lines without a colon are skipped; the name is kept as sent, the value trimmed.
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }

    // Answered before the body is read, because a client that asked for 100-continue waits for it
    // before sending the body.
    if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto te = req.header("Transfer-Encoding");
    if (te && iequals(*te, "chunked")) {
      while (true) {
        std::size_t eol;
        while ((eol = buffer.find("\r\n")) == std::string::npos) {
          if (!fill()) break;
        }
        if (eol == std::string::npos) {
          req.complete = false;
          open = false;
          break;
        }
        // Each chunk is a hex size line, that many bytes and CRLF; size 0 ends the body, so
        // "5\r\nhello\r\n0\r\n\r\n" gives "hello".
        std::size_t size = std::strtoul(buffer.substr(0, eol).c_str(), nullptr, 16);
        buffer.erase(0, eol + 2);
        while (buffer.size() < size + 2) {
          if (!fill()) break;
        }
        // A connection that ends midway leaves the request marked incomplete; it is still recorded
        // but gets no answer.
        if (buffer.size() < size + 2) {
          req.complete = false;
          open = false;
          break;
        }
        req.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("Content-Length")) {
      std::size_t want = std::strtoull(cl->c_str(), nullptr, 10);
      while (buffer.size() < want) {
        if (!fill()) break;
      }
      // With neither header the body stays empty; a short body keeps what arrived.
      std::size_t take = std::min(want, buffer.size());
      req.body = buffer.substr(0, take);
      buffer.erase(0, take);
      if (take < want) {
        req.complete = false;
        open = false;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    if (!open) break;

    ScriptedResponse r = next_response(req);
    // A delay cut short by stop drops the connection without answering; cut answers nothing at
    // all.
    if (r.delay.count() > 0 && !stall(r.delay)) break;
    if (r.cut) break;
    // Raw bytes replace the whole response, status line included.
    if (r.raw) {
      if (!send_all(fd, *r.raw)) break;
      if (r.close_after) break;
      continue;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                      (r.reason.empty() ? std::string(standard_reason(r.status)) : r.reason) + "\r\n";
    for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    bool close_after = r.close_after;
    if (r.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (r.send_content_length) {
      out += "Content-Length: " +
             std::to_string(r.content_length.value_or(r.filler_body > 0 ? r.filler_body : r.body.size())) + "\r\n";
    } else {
      // Without a length or chunking the body ends only at close, so the connection must close
      // after it.
      out += "Connection: close\r\n";
      close_after = true;
    }
    // A client's own Connection: close also ends the connection after this response.
    if (auto c = req.header("Connection"); c && iequals(*c, "close")) close_after = true;
    out += "\r\n";
    // A filler body of filler_body 'x' bytes goes out in 64 KiB pieces, each its own chunk when
    // chunked, and stops between pieces on stop.
    if (r.filler_body > 0) {
      const std::string piece(64 * 1024, 'x');
      bool sent = send_all(fd, out);
      for (std::uint64_t left = r.filler_body; sent && left > 0 && !stopping_;) {
        const std::string_view data(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
        if (r.chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", data.size());
          sent = send_all(fd, size) && send_all(fd, data) && send_all(fd, "\r\n");
        } else {
          sent = send_all(fd, data);
        }
        left -= data.size();
      }
      if (sent && r.chunked) sent = send_all(fd, "0\r\n\r\n");
      if (!sent || close_after) break;
      continue;
    }
    std::string body = r.body;
    // The body becomes one chunk plus the closing zero chunk, or only "0\r\n\r\n" when empty; with
    // stall_after it is sent uncoded.
    if (r.chunked && !r.stall_after) {
      std::string coded;
      if (!body.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        coded = size + body + "\r\n";
      }
      body = coded + "0\r\n\r\n";
    }
    // Sends the head and the first stall_after body bytes, waits stall_for or until stop, then
    // drops the connection.
    if (r.stall_after) {
      out += body.substr(0, std::min(*r.stall_after, body.size()));
      if (!send_all(fd, out)) break;
      stall(r.stall_for);
      break;
    }
    // Each piece of trickle_bytes waits trickle_every first: 10 bytes at 4 go out as 4, 4 and 2.
    if (r.trickle_bytes > 0) {
      bool sent = send_all(fd, out);
      for (std::size_t at = 0; sent && at < body.size(); at += r.trickle_bytes) {
        sent = stall(r.trickle_every) && send_all(fd, body.substr(at, r.trickle_bytes));
      }
      if (!sent) break;
      if (close_after) break;
      continue;
    }
    out += body;
    if (!send_all(fd, out)) break;
    if (r.content_length && *r.content_length > r.body.size()) break;  // truncated: end it here
    if (close_after) break;
  }

  {
    std::lock_guard lock(mutex_);
    // Taken off the list before close, so stop cannot shut down a descriptor number reused after
    // the close.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace tolvrane::test
