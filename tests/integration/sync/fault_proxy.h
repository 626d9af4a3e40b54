#pragma once
// An HTTP proxy on 127.0.0.1 in front of the test's Apache that can break chosen requests: answer
// 500, cut the connection before or in the middle of the answer, or slow the answer down. One
// request per connection (it asks Apache to close), which is all a failure test needs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvrane::test {

enum class Fault {
  None,
  Answer500,       // a 500 without forwarding the request
  CutBeforeAnswer, // the request reaches Apache, the client sees the connection close
  CutMidAnswer,    // half of Apache's answer, then the connection closes
  Slow,            // Apache's answer in small pieces with pauses (for killing a transfer midway)
  // Apache gets the first half of the request's body as the whole body (so it stores half a
  // file under the real name), the client a cut connection: a server that writes a PUT body
  // straight into its target, interrupted midway.
  TruncatedBody,
  Answer409,  // a 409 without forwarding the request
  Answer404,  // a 404 without forwarding the request (a listed file the server cannot serve)
  Answer412,  // a 412 without forwarding the request (a condition the server judged unmet)
  Answer403,  // a 403 without forwarding the request (a server refusing a path it finds too long)
  // Without forwarding: a 200 announcing 1000 bytes of body, 10 of them, then the connection closes.
  ShortBody,
  // Without forwarding: a 302 to a file: address, which the client must refuse to follow.
  RedirectToFile,
};

struct ProxiedRequest {
  std::string method;
  std::string path;  // as sent (percent-encoded)
  std::size_t index = 0;  // 0-based position among all requests
  std::string head;  // the request line and headers, as received
};

class FaultProxy {
 public:
  using Rule = std::function<Fault(const ProxiedRequest&)>;

  explicit FaultProxy(std::uint16_t upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string url() const;
  void set_rule(Rule rule);
  // Called with each request and its fault once the rule gave it, outside the proxy's lock and
  // before anything is answered or forwarded: a test can hold a request back there (until some
  // other request arrived, say).
  using Hold = std::function<void(const ProxiedRequest&, Fault)>;
  void set_hold(Hold hold);
  // Called once Apache has answered a forwarded request, before the client gets any of the
  // answer: a test can change things while the request is done on the server but not yet for
  // the client.
  void set_after_upstream(Hold hook);
  // The requests seen so far, with the fault each was given.
  std::vector<std::pair<ProxiedRequest, Fault>> seen() const;

 private:
  void accept_loop();
  void serve(int client);

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Rule rule_;
  Hold hold_;
  Hold after_upstream_;
  std::vector<std::pair<ProxiedRequest, Fault>> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tolvrane::test
