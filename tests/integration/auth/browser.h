#pragma once
// curl playing the browser of the pairing: one GET of a loopback address, the answer's status,
// headers and exact body bytes.

#include <cstdint>
#include <map>
#include <string>

namespace tolvrane::test {

struct BrowserAnswer {
  int status = 0;  // 0: no HTTP answer (connection refused, reset, time-out)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int curl_exit = -1;
};

// Whether something accepts connections on 127.0.0.1 at `port`.
bool port_accepts(std::uint16_t port);

// GET `url` (127.0.0.1 or [::1] only) with curl, at most `seconds` seconds.
BrowserAnswer browser_get(const std::string& url, int seconds = 10);

// Whether loopback has IPv6 here (a socket can be bound to ::1).
bool loopback_has_ipv6();

// A TCP connection to 127.0.0.1 or ::1 at `port`, or -1. Plain system calls, so that a forked
// child may use it.
int connect_loopback(bool ipv6, std::uint16_t port);

// Sends `request` on the connection `fd`, reads the answer until the server closes it (at most
// `seconds`) and closes `fd`; the answer's status, 0 when there was none. Plain system calls.
int exchange(int fd, const std::string& request, int seconds = 10);

}  // namespace tolvrane::test
