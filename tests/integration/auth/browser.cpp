#include "browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

BrowserAnswer browser_get(const std::string& url, int seconds) {
  if (url.rfind("http://127.0.0.1:", 0) != 0) throw std::invalid_argument("loopback addresses only");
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
    _exit(127);
  }
  ::close(out[1]);
  std::string raw;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  BrowserAnswer answer;
  answer.curl_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return answer;
  std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  auto eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  auto space = status_line.find(' ');
  answer.status = std::stoi(status_line.substr(space + 1, 3));
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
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
