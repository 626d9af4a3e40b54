#include "webdav/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "ascii.h"

namespace tolvrane {

namespace {

constexpr std::size_t kPieceSize = 4096;
constexpr long kReceiveBuffer = 128 * 1024;
// Bodies of error answers are dropped; past this much the exchange is cut short (the status
// is what counts, and nobody reads the rest).
constexpr std::uint64_t kDroppedBodyLimit = 64 * 1024;

// Kept-alive connections unused for this long are closed.
constexpr auto kIdleLimit = std::chrono::seconds(90);
constexpr std::size_t kMaxIdleHandles = 16;

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() && ascii::equals_ignoring_case(url.substr(0, scheme.size()), scheme);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// A Content-Length value: decimal digits that fit a signed 64-bit count, or a list of such values
// that are all the same; none for anything else.
std::optional<std::uint64_t> parse_length_value(std::string_view value) {
  std::optional<std::uint64_t> result;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view item = trim_blanks(value.substr(0, comma));
    if (item.empty() || item.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    if (result && *result != n) return std::nullopt;
    result = n;
    if (comma == std::string_view::npos) return result;
    value.remove_prefix(comma + 1);
  }
}

// Whether the head frames its body in a way that can be read: without Transfer-Encoding, every
// Content-Length must be a readable length and all must agree. Otherwise the body's end cannot
// be known, and reading it until the connection closes could take a cut body for a whole one.
bool framing_readable(const HttpResponseHead& head) {
  std::optional<std::uint64_t> length;
  for (auto& [name, value] : head.headers) {
    if (ascii::equals_ignoring_case(name, "Transfer-Encoding")) return true;
  }
  for (auto& [name, value] : head.headers) {
    if (!ascii::equals_ignoring_case(name, "Content-Length")) continue;
    auto n = parse_length_value(value);
    if (!n || (length && *length != *n)) return false;
    length = n;
  }
  return true;
}

void global_init_once() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// State of one exchange, seen by curl's callbacks.
struct Transfer {
  BodySink* sink = nullptr;
  const FileBody* file_body = nullptr;
  std::uint64_t file_offset = 0;
  bool file_ended_early = false;

  HttpResponseHead current;       // the head being read
  bool reading_head = false;
  std::optional<HttpResponseHead> final_head;  // the last complete head with a status of 200 or more
  bool success_body = false;      // the body now arriving belongs to a 2xx answer
  std::uint64_t dropped = 0;
  bool dropped_too_much = false;
  std::optional<AppError> sink_error;
  bool unreadable_framing = false;  // a head whose Content-Length cannot be read
  CURL* handle = nullptr;
};

// Called once a connection is up and before each request goes out on it, a redirect's included:
// plain http carries the token as it is, so it may go only to this computer, by the address's
// name and by the address actually connected to (a proxy is another computer). Nothing has been
// sent when this refuses.
int on_connected(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  if (curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    t->sink_error = clear_text_refusal("(adresse illisible)");
    return CURL_PREREQFUNC_ABORT;
  }
  if (is_https(url)) return CURL_PREREQFUNC_OK;
  if (!leaves_machine_in_clear(url) && primary_ip != nullptr && is_loopback_host(primary_ip)) {
    return CURL_PREREQFUNC_OK;
  }
  t->sink_error = clear_text_refusal(url);
  return CURL_PREREQFUNC_ABORT;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  try {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      t->current = HttpResponseHead{};
      t->reading_head = true;
      t->success_body = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        long status = 0;
        for (char c : code) {
          if (c < '0' || c > '9') break;
          status = status * 10 + (c - '0');
        }
        t->current.status = status;
      }
      return line.size();
    }
    if (!t->reading_head) return line.size();  // trailers after a body
    if (trim_blanks(line).empty()) {
      t->reading_head = false;
      if (t->current.status >= 200) {
        if (!framing_readable(t->current)) {
          t->unreadable_framing = true;
          return 0;
        }
        t->final_head = t->current;
        t->dropped = 0;
        if (t->current.status <= 299) {
          t->success_body = true;
          if (t->sink) {
            Status s = t->sink->on_head(*t->final_head);
            if (!s.ok()) {
              t->sink_error = std::move(s).error();
              return 0;
            }
          }
        }
      }
      return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->current.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                      std::string(trim_blanks(line.substr(colon + 1))));
    }
    return line.size();
  } catch (const std::exception& e) {
    t->sink_error = AppError::other(e.what());
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->success_body || t->sink == nullptr) {
    t->dropped += n;
    if (t->final_head && t->final_head->status >= 400 && t->dropped > kDroppedBodyLimit) {
      t->dropped_too_much = true;
      return 0;
    }
    return n;
  }
  try {
    Status s = t->sink->on_data(std::string_view(data, n));
    if (!s.ok()) {
      t->sink_error = std::move(s).error();
      return 0;
    }
  } catch (const std::exception& e) {
    t->sink_error = AppError::other(e.what());
    return 0;
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const FileBody& body = *t->file_body;
  const size_t room = size * count;
  const std::uint64_t start = t->file_offset;
  size_t filled = 0;
  // One read for all the room curl offers (its upload buffer), not one per piece: a 1 GiB file
  // read 4096 bytes at a time cost a quarter of a million system calls. The pieces are what the
  // progress observer is told about, below.
  while (filled < room && start + filled < body.size) {
    size_t want = std::min<std::uint64_t>(room - filled, body.size - (start + filled));
    ssize_t got = ::pread(body.fd, buffer + filled, want, static_cast<off_t>(start + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      t->file_ended_early = true;
      return CURL_READFUNC_ABORT;
    }
    filled += static_cast<size_t>(got);
  }
  t->file_offset = start + filled;
  // Progress in pieces of at most 4096 bytes, in order, as if each had been read by itself.
  if (body.progress && *body.progress) {
    for (std::uint64_t done = start; done < t->file_offset;) {
      done = std::min<std::uint64_t>(done + kPieceSize, t->file_offset);
      try {
        (*body.progress)(done, body.size);
      } catch (const std::exception& e) {
        t->sink_error = AppError::other(e.what());
        return CURL_READFUNC_ABORT;
      }
    }
  }
  return filled;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // curl rewinds an upload to send it again (a redirect, a kept connection that died).
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->file_body->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->file_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

std::string unbuildable_request_text(const std::string& url) {
  return "requête impossible à construire pour l'adresse (" + url + ")";
}

namespace {

// Whether curl refused the server's certificate (not a failure of the network itself).
bool certificate_refused(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

// `redirected`: the last head that arrived was a redirect's; `reason`: curl's own detailed text.
std::string transport_text(CURLcode code, bool answered, bool redirected, const std::string& url,
                           const char* reason) {
  // A refused certificate is told apart from an outage, with the TLS library's reason: the user
  // must see that the server, or someone in between, showed a certificate that cannot be trusted.
  if (certificate_refused(code)) {
    return std::string("certificat du serveur refusé : ") + (reason[0] != '\0' ? reason : curl_easy_strerror(code)) +
           " (" + url + ")";
  }
  std::string what;
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      what = "error following redirect";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A redirect to a scheme that is refused (anything but https from an https drive).
      if (answered || redirected) {
        what = "error following redirect";
        break;
      }
      return unbuildable_request_text(url);
    case CURLE_URL_MALFORMAT:
      return unbuildable_request_text(url);
    case CURLE_BAD_CONTENT_ENCODING:
      what = "error decoding response body";
      break;
    default:
      what = answered ? "request or response body error" : "error sending request";
  }
  return what + " for url (" + url + ")";
}

}  // namespace

struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (ascii::equals_ignoring_case(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
  if (header("Transfer-Encoding")) return std::nullopt;
  auto value = header("Content-Length");
  if (!value) return std::nullopt;
  return parse_length_value(*value);
}

std::string status_text(long status) {
  std::string code = std::to_string(status);
  std::string_view reason = reason_phrase(status);
  return code + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

bool is_loopback_host(std::string_view host) {
  if (ascii::equals_ignoring_case(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool leaves_machine_in_clear(std::string_view url) {
  constexpr std::string_view plain = "http://";
  if (url.size() < plain.size() || !ascii::equals_ignoring_case(url.substr(0, plain.size()), plain)) return false;
  global_init_once();
  // The host as curl itself reads it (user names, ports, numeric forms of an address).
  CURLU* u = curl_url();
  if (u == nullptr) return true;
  char* host = nullptr;
  const bool read = curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
                    curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr;
  const bool loopback = read && is_loopback_host(host);
  curl_free(host);
  curl_url_cleanup(u);
  return !loopback;
}

AppError clear_text_refusal(std::string_view url) {
  return AppError::other("Connexion non chiffrée refusée vers " + std::string(url) +
                         " : hors de cet ordinateur, le jeton passerait en clair sur le réseau ; seule une adresse "
                         "https:// est acceptée.");
}

Result<std::string> parse_request_url(const std::string& url) {
  global_init_once();
  // The client's own one-line text; the parser's reason is not part of it.
  const auto invalid = [] { return AppError::other("requête invalide : adresse illisible"); };
  CURLU* u = curl_url();
  if (u == nullptr) return invalid();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return invalid();
  }
  char* out = nullptr;
  rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  std::string result = out ? out : "";
  curl_free(out);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return invalid();
  return result;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  global_init_once();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->share_ = std::make_unique<Share>();
  CURLSH* sh = curl_share_init();
  if (sh == nullptr) return AppError::other("client HTTP : curl_share_init failed");
  client->share_->handle = sh;
  CURLSHcode rc = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_USERDATA, client->share_.get());
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return AppError::other(std::string("client HTTP : ") + curl_share_strerror(rc));
  return client;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  // Every easy handle leaves the share before the share goes.
  for (auto& idle : idle_) curl_easy_cleanup(static_cast<CURL*>(idle.handle));
  idle_.clear();
  if (share_ && share_->handle) curl_share_cleanup(share_->handle);
}

// Each easy handle keeps its own connections (curl does not support one connection cache used
// by concurrent threads); handles go back to the pool after each exchange and the most recently
// used one is taken first, so consecutive requests ride on the same connection and parallel ones
// get a handle, and a connection, each.
void* HttpClient::acquire() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back().handle;
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::release(void* handle) {
  curl_easy_reset(static_cast<CURL*>(handle));
  auto now = std::chrono::steady_clock::now();
  std::vector<void*> expired;
  {
    std::lock_guard lock(pool_mutex_);
    // Handles left idle past the connections' idle limit go, with their connections; the
    // oldest sit first.
    while (!idle_.empty() && now - idle_.front().since > kIdleLimit) {
      expired.push_back(idle_.front().handle);
      idle_.erase(idle_.begin());
    }
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back({handle, now});
      handle = nullptr;
    }
  }
  if (handle) expired.push_back(handle);
  for (void* h : expired) curl_easy_cleanup(static_cast<CURL*>(h));
}

HttpExchange HttpClient::perform(const HttpRequest& request, BodySink* sink) {
  HttpExchange out;
  // A header line is never built from raw bytes: a CR or LF would end it and start another
  // header (or the body) of the sender's choosing, a NUL would cut it short. The value is not
  // repeated: it may be a credential.
  for (const auto& line : request.headers) {
    if (line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) continue;
    const std::size_t colon = line.find(':');
    const std::string_view name = std::string_view(line).substr(0, colon == std::string::npos ? 0 : colon);
    const bool named = !name.empty() && name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
    out.failure = AppError::other(std::string("requête invalide : ") +
                                  (named ? "l'en-tête « " + std::string(name) + " »" : std::string("un en-tête")) +
                                  " contient un retour chariot, un saut de ligne ou un caractère nul");
    return out;
  }
  if (leaves_machine_in_clear(request.url)) {
    out.failure = clear_text_refusal(request.url);
    return out;
  }
  CURL* h = static_cast<CURL*>(acquire());
  if (h == nullptr) {
    out.failure = AppError::network("error sending request for url (" + request.url + ")");
    return out;
  }
  Transfer t;
  t.sink = sink;
  t.file_body = request.file_body;
  t.handle = h;

  curl_slist* headers = nullptr;
  for (auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // curl would otherwise add "Expect: 100-continue" to large bodies and wait for it.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https drive never falls back to http: a redirect there would send upload bodies in clear
  // and take download bodies from anyone on the way.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_slist* resolve = nullptr;
  for (const auto& entry : options_.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  if (resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(http_limits::connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, http_limits::least_bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_window.count()));
  if (request.deadline.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLimit.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  char reason[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "TolvraneDrive/" TOLVRANE_VERSION);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Bodies arrive in pieces this large at most (curl's own default is 16 KiB): a 1 GiB download
  // then costs an eighth of the reads and writes.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);

  if (request.file_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.file_body->size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_opened_ += static_cast<std::uint64_t>(connects);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  release(h);

  const bool redirected = t.final_head.has_value() && t.final_head->status >= 300 && t.final_head->status <= 399;
  bool answered = t.final_head.has_value() && !(redirected && rc != CURLE_OK);
  if (answered) out.head = t.final_head;
  if (rc == CURLE_OK) {
    if (!out.head) out.failure = AppError::network("error sending request for url (" + request.url + ")");
    return out;
  }
  if (t.unreadable_framing) {
    // The head could not be read as an answer: nothing arrived that can be judged.
    out.head.reset();
    out.failure = AppError::network("error sending request for url (" + request.url + ")");
  } else if (t.sink_error) {
    out.failure = std::move(t.sink_error);
  } else if (t.dropped_too_much) {
    // The status is known and its body was of no interest.
  } else if (t.file_ended_early) {
    out.failure = AppError::network("error sending request for url (" + request.url + ")");
  } else {
    out.failure = AppError::network(transport_text(rc, answered, redirected, request.url, reason));
  }
  return out;
}

}  // namespace tolvrane
