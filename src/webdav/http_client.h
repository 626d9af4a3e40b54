#pragma once
// The transport under the drive client: a pool of libcurl easy handles, each with its kept-alive
// connection, shared by every copy of a session and safe to use from any thread; consecutive
// requests reuse the same TCP connection. It knows nothing of WebDAV: it runs one exchange and
// reports what arrived.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "webdav/progress.h"

namespace tolvrane {

// The head of a final answer (status 200 or more; redirects that were followed are not kept).
struct HttpResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), its value without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length: Content-Length when the body is not chunked, else none.
  std::optional<std::uint64_t> content_length() const;
};

// Receives the body of a success answer (2xx) as it arrives; bodies of other answers are
// read and dropped without reaching it. An error stops the exchange and is reported as is.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, when the head of a success answer has arrived, before any byte of its body.
  virtual Status on_head(const HttpResponseHead&) { return {}; }
  virtual Status on_data(std::string_view piece) = 0;
};

// A body read from an open file: exactly `size` bytes from its start, one read for each buffer
// the transport asks for; `progress` hears of it in pieces of at most 4096 bytes. A file that
// ends early fails the exchange.
struct FileBody {
  int fd = -1;
  std::uint64_t size = 0;
  const UploadProgress* progress = nullptr;
};

struct HttpRequest {
  std::string method;
  std::string url;                   // a URL that curl accepted (see parse_request_url)
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;             // a small body held in memory, or
  const FileBody* file_body = nullptr;
  // The longest the whole exchange may take; zero: no limit (transfers, which are held to a
  // least speed instead).
  std::chrono::milliseconds deadline{0};
};

// What came of one exchange.
struct HttpExchange {
  // Set once the head of the final answer arrived (whatever its status).
  std::optional<HttpResponseHead> head;
  // A transport failure (a Network error with the client's one-line text), the sink's error, or
  // Other "requête invalide : ..." for a header line holding CR, LF or NUL (nothing was sent).
  std::optional<AppError> failure;
};

// The URL as curl holds it (normalised), or Other "requête invalide : ..." when it does not parse.
Result<std::string> parse_request_url(const std::string& url);
// The transport failure of a request that cannot be built for `url` (a scheme curl does not
// speak, an address it cannot parse).
std::string unbuildable_request_text(const std::string& url);
// "207 Multi-Status"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

// Whether `host`, as an address names it, is this computer: "localhost", an IPv4 address of
// 127.0.0.0/8, or ::1 (with or without its brackets).
bool is_loopback_host(std::string_view host);
// Whether an exchange with `url` would carry the account's credentials in clear to another
// computer: plain http to a host that is not this computer's, or an http address whose host
// cannot be read. https, and http to this computer, do not.
bool leaves_machine_in_clear(std::string_view url);
// The refusal of such an exchange (kind other).
AppError clear_text_refusal(std::string_view url);

// One exchange at a time, from any thread: the drive client's view of its transport. The real
// one is HttpClient (libcurl); tests put an in-memory drive in its place.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpExchange perform(const HttpRequest& request, BodySink* sink) = 0;
  // TCP connections opened so far (diagnostics for tests and benchmarks).
  virtual std::uint64_t connections_opened() const { return 0; }
};

// The limits every exchange over HTTP is held to, the drive client's and the updater's alike.
namespace http_limits {
// To establish each new connection: name resolution, TCP connection, TLS handshake, proxy tunnel.
// Past it the request fails as a transport failure. A reachable server, drive or update server,
// connects well within it; an unreachable one must not hold a pass that long.
inline constexpr std::chrono::seconds connect_timeout{10};
// A transfer slower than this on average over the stall window fails: a server that trickles a
// byte a second would otherwise hold the pass, or the update check, for ever.
inline constexpr long least_bytes_per_second = 1024;
inline constexpr std::chrono::seconds stall_window{120};
// The overall deadline of an exchange that is not a transfer (a listing, a folder made, an update
// manifest fetched).
inline constexpr std::chrono::minutes exchange_deadline{5};
}  // namespace http_limits

// What an HttpClient is made with; the defaults are what the program uses, tests and benchmarks
// give their own.
struct HttpClientOptions {
  // The span over which an exchange must move at least http_limits::least_bytes_per_second on
  // average, or fail.
  std::chrono::seconds stall_window = http_limits::stall_window;
  // The certificate authorities trusted instead of the system's (a test's own); empty: the
  // system's. Verification itself is never turned off.
  std::string ca_file;
  // Host names resolved to the given addresses, in curl's "host:port:address" form (a test's own
  // names for its servers on 127.0.0.1); empty: the system's resolver alone.
  std::vector<std::string> resolve;
};

class HttpClient final : public HttpTransport {
 public:
  // Builds the client (its DNS and TLS session caches); Other "client HTTP : ..." when curl cannot.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpExchange perform(const HttpRequest& request, BodySink* sink) override;

  std::uint64_t connections_opened() const override { return connections_opened_.load(); }

 private:
  struct Share;
  explicit HttpClient(HttpClientOptions options);
  void* acquire();
  void release(void* handle);

  const HttpClientOptions options_;
  std::unique_ptr<Share> share_;
  std::mutex pool_mutex_;
  struct Idle {
    void* handle;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;  // most recently used last
  std::atomic<std::uint64_t> connections_opened_{0};
};

}  // namespace tolvrane
