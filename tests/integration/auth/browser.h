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

// GET `url` (127.0.0.1 only) with curl, at most `seconds` seconds.
BrowserAnswer browser_get(const std::string& url, int seconds = 10);

}  // namespace tolvrane::test
