#pragma once
// A small HTTP/1.1 server of the tests' own, for answers no real server gives: each request is
// answered by the next scripted step (or by a handler once the steps are used up): a chosen
// status, headers and body, a truncated or stalled body, a cut connection, raw bytes. It listens
// on 127.0.0.1 on a free port, serves each connection on a thread of its own (keep-alive), records
// every request and counts the TCP connections it accepted. Stopped by the destructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvrane::test {

// Makes sure requests to 127.0.0.1 and localhost never go through a proxy named in the
// environment (tests talk to their own servers only).
void ensure_loopback_without_proxy();

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, ...
  bool complete = true;        // false when the body ended early

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string> headers_named(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase (or "Status")
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length to announce; none: the body's size. Announcing more than the body and
  // closing makes a truncated body.
  std::optional<std::size_t> content_length;
  bool send_content_length = true;  // false: no length at all; the body ends with the connection
  bool chunked = false;             // send the body with chunked transfer coding instead
  // Send the head and this many body bytes, then stall: no byte more until the server stops
  // (or stall_for has passed, then the connection is closed).
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall_for = std::chrono::minutes(10);
  // Wait this long before sending anything.
  std::chrono::milliseconds delay{0};
  // When not zero: after the head, the body goes out this many bytes at a time, with a pause of
  // trickle_every before each piece (a slow or hostile server).
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_every{0};
  // When not zero: the body is this many filler bytes made as they are sent, in pieces (chunks,
  // with `chunked`), never held whole: for answers far larger than a test should keep in memory.
  std::uint64_t filler_body = 0;
  bool close_after = false;  // close the connection once the answer is sent
  bool cut = false;          // close the connection without answering
  // When set, these bytes are sent verbatim instead of a built answer.
  std::optional<std::string> raw;

  static ScriptedResponse with_status(int status, std::string body = {});
  static ScriptedResponse redirect(std::string location, int status = 302);
  ScriptedResponse& header(std::string name, std::string value);
};

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Starts listening at once; without a handler, requests past the steps get a 200 with no body.
  ScriptedServer();
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::uint16_t port() const { return port_; }

  // Appends a step: the next request without an answer gets it.
  void push(ScriptedResponse response);
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const { return connections_.load(); }
  void clear_requests();

  // Stops accepting, releases stalled answers, closes every connection and joins the threads.
  void stop();

 private:
  void accept_loop();
  void serve(int fd, std::size_t connection);
  ScriptedResponse next_response(const RecordedRequest& request);
  bool stall(std::chrono::milliseconds how_long);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  std::deque<ScriptedResponse> steps_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tolvrane::test
