/*
 * Turns a DavRequest into an HTTP exchange for a WebDavClient and maps the answer to a result.
 * send_request checks the base address and the request path, builds the URL, adds Basic
 * credentials and the request's own headers, and performs the exchange through the client's HTTP
 * transport, handing the body to the optional sink. Statuses outside 2xx become AppError values
 * through status_error. base64 supplies the credentials header, and check_request_path is also
 * usable on its own.
 */
#include "webdav/request.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "log.h"
#include "webdav/client.h"

namespace tolvrane {

namespace {

constexpr std::string_view kLogTarget = "tolvrane_drive_lib::webdav";

// Standard base64 with "=" padding. Example: "ab" leaves two bytes, v = 0x616200, giving "YWI=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per three bytes, rounded up: 5 bytes give 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One remaining byte yields two characters and "=="; two bytes yield three characters and "=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}


// 405 and 412 both read as already_exists; any status not listed keeps its raw code.
AppError status_error(long status) {
  switch (status) {
    case 401: return AppError::unauthorized();
    case 403: return AppError::read_only();
    case 404: return AppError::not_found();
    case 405: return AppError::already_exists();
    case 409: return AppError::missing_parent();
    case 412: return AppError::already_exists();
    case 507: return AppError::quota_exceeded();
    default: return AppError::http(static_cast<std::uint16_t>(status));
  }
}


}  // namespace

Status check_request_path(std::string_view path) {
  std::size_t start = 0;
  // `<=` makes the piece after the last "/" (possibly empty) get checked too: "a/.." fails, while
  // "a/.b" and "a//b" pass.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") {
      return AppError::other("requête invalide : le chemin « " + std::string(path) + " » contient un élément « " +
                             std::string(piece) + " »");
    }
    start = end + 1;
  }
  return {};
}


Result<HttpResponseHead> send_request(const WebDavClient& client, const DavRequest& request, BodySink* sink) {
  // Control bytes, DEL included, are refused before the address is turned into a URL.
  for (unsigned char c : client.base_url()) {
    if (c < 0x20 || c == 0x7F) {
      return AppError::other("requête invalide : l'adresse WebDAV contient un caractère de contrôle");
    }
  }
  TOLVRANE_TRY(check_request_path(request.path));
  auto url = parse_request_url(client.url_for(request.path));
  if (!url.ok()) return std::move(url).error();
  const auto& http = WebDavClientAccess::http(client);
  if (!http) return AppError::other("requête invalide : aucun client HTTP");

  // Only http and https go out; curl would refuse the rest, this says it like the other failures.
  std::string_view u = *url;
  if (u.substr(0, 7) != "http://" && u.substr(0, 8) != "https://") {
    return AppError::network(unbuildable_request_text(*url));
  }

  HttpRequest req;
  req.method = request.method;
  req.url = *url;
  req.headers.reserve(request.headers.size() + 2);
  // Credentials are "username:token", base64-encoded.
  req.headers.push_back("Authorization: Basic " + base64(client.username() + ":" + client.token()));
  req.headers.push_back("Accept: */*");
  for (auto& h : request.headers) req.headers.push_back(h);
  req.body = request.body;
  req.file_body = request.file_body;
  // Transfers are held to a least speed; everything else also to an overall deadline.
  if (request.method != "GET" && request.method != "PUT") req.deadline = client.limits().request_deadline;

  HttpExchange exchange = http->perform(req, sink);
  // Without a head, the transport failed before any status arrived, and `failure` holds why.
  if (!exchange.head) return std::move(*exchange.failure);

  long status = exchange.head->status;
  logging::logger(kLogTarget).info("{} {} → {}", request.method, *url, status_text(status));
  // A 412 answering a conditional ("If-") header stays a plain HTTP 412 rather than
  // already_exists, so callers can tell a failed precondition apart.
  if (status == 412 && std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const std::string& h) { return h.rfind("If-", 0) == 0; })) {
    return AppError::http(412);
  }
  if (status < 100 || status > 299) return status_error(status);
  // A 2xx head can still carry a failure from later in the exchange, and that failure wins.
  if (exchange.failure) return std::move(*exchange.failure);
  return std::move(*exchange.head);
}


}  // namespace tolvrane
