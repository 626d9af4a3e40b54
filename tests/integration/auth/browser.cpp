/*
 * Reaches loopback servers the way a browser or a raw client would, for the sign-in tests. Probes
 * tell whether a port accepts connections and whether ::1 can be bound. connect_loopback opens a
 * socket whose descriptor, or -1, is then handed to exchange. exchange writes a raw request,
 * closes the socket and returns only the status code. browser_get runs curl in a child process and
 * parses its raw output into a status, headers and body.
 */
#include "browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvrane::test {

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool loopback_has_ipv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The address is zeroed, so this binds ::1 on an ephemeral port. It succeeds only when the
  // loopback has IPv6, and the socket is closed without listening.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int connect_loopback(bool ipv6, std::uint16_t port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};  // also bounds the connect itself
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int exchange(int fd, const std::string& request, int seconds) {
  // A -1 from connect_loopback lands here and yields status 0.
  if (fd < 0) return 0;
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Partial sends resume at the offset. MSG_NOSIGNAL keeps a peer that has closed from raising
    // SIGPIPE.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Only the first 63 bytes are kept, enough for the status line. The rest is read and dropped
  // until the peer closes or the timeout ends the loop.
  char answer[64] = {};
  std::size_t got = 0;
  char rest[4096];
  for (;;) {
    ssize_t n = ::recv(fd, rest, sizeof rest, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && got < sizeof answer - 1; ++i) answer[got++] = rest[i];
  }
  ::close(fd);
  // "HTTP/1.1 403 ..."
  if (got < 12 || answer[0] != 'H' || answer[8] != ' ') return 0;
  int status = 0;
  // Example: with "HTTP/1.1 403 Forbidden", bytes 9 to 11 give 4, then 40, then 403. Any non-digit
  // there gives 0.
  for (int i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

BrowserAnswer browser_get(const std::string& url, int seconds) {
  // Any other prefix throws before a process is started.
  if (url.rfind("http://127.0.0.1:", 0) != 0 && url.rfind("http://[::1]:", 0) != 0) {
    throw std::invalid_argument("loopback addresses only");
  }
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::string limit = std::to_string(seconds);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // --globoff: the test's targets are sent exactly as written; --noproxy: never through a proxy.
    execlp("curl", "curl", "-s", "-i", "--globoff", "--noproxy", "*", "--max-time", limit.c_str(), url.c_str(),
           static_cast<char*>(nullptr));
    // _exit keeps the forked copy from running the parent's exit handlers when curl cannot be
    // started.
    _exit(127);
  }
  ::close(out[1]);
  // The parent closed its own write end first, so EOF arrives once curl exits. Otherwise this read
  // would never end.
  std::string raw;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  BrowserAnswer answer;
  // -1 when curl ended by a signal. If the output cannot be parsed, status stays 0.
  answer.curl_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto head_end = raw.find("\r\n\r\n");
  // Output that does not start with "HTTP/" or has no blank line returns with only curl_exit set.
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return answer;
  std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  auto eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  auto space = status_line.find(' ');
  // Example: "HTTP/1.1 302 Found" gives 302.
  answer.status = std::stoi(status_line.substr(space + 1, 3));
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lower-cased so lookups ignore case, and a repeated header keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.headers[name] = value;
    }
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  return answer;
}

}  // namespace tolvrane::test
