/*
 * Turns each WebDAV operation into a DavRequest (method, path, headers, optional body) that
 * send_request sends, with the answer's body going to one of two sinks: MultistatusSink buffers a
 * PROPFIND answer up to the session's listing limit, and FileSink streams a GET into a file.
 * url_for percent-encodes paths against base_url_, folders go out with a trailing slash, and a
 * PutCondition becomes If-None-Match, If-Unmodified-Since, If-Match or If headers. Listings pass
 * through propfind_with_self, which decodes the body by its charset and parses it relative to
 * base_path_; propfind and list_folder then drop the folder's own entry. open_session fills the
 * session once, and every operation is const.
 */
#include "webdav/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "files.h"
#include "log.h"
#include "utf8.h"
#include "webdav/charset.h"
#include "webdav/http_date.h"
#include "webdav/propfind.h"
#include "webdav/request.h"

namespace tolvrane {

namespace {

constexpr std::string_view kLogTarget = "tolvrane_drive_lib::webdav";

// Escapes controls, DEL and every byte of 0x80 or above (so each byte of a multi-byte UTF-8
// character), plus the listed delimiters; "é" (0xC3 0xA9) becomes "%C3%A9", and '%' itself becomes
// "%25", so a path is always taken literally.
bool must_encode(unsigned char c) {
  if (c <= 0x1F || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '%': case '<': case '>': case '?':
    case '[': case '\\': case ']': case '^': case '`':
    case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// The decoded path part of the WebDAV address ("" when it has none or only "/"): hrefs are read
// relative to it.
std::string address_path(const std::string& base_url) {
  std::string_view rest = base_url;
  auto scheme = rest.find("://");
  if (scheme == std::string_view::npos) return {};
  rest.remove_prefix(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest.remove_prefix(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string decoded = percent_decode(rest);
  while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

// Keeps the body of a 200 or 207 answer; any other success status is refused afterwards. An
// answer past the listing limit fails instead of growing without bound.
class MultistatusSink final : public BodySink {
 public:
  explicit MultistatusSink(std::uint64_t limit) : limit_(limit) {}
  Status on_head(const HttpResponseHead& head) override {
    // Decided per head, so a body of any other status is dropped unread; propfind_with_self then
    // refuses that status.
    keep_ = head.status == 200 || head.status == 207;
    if (keep_) {
      // A declared Content-Length over the limit fails before any of the body is read.
      if (auto length = head.content_length(); length && *length > limit_) return too_large();
    }
    return {};
  }
  Status on_data(std::string_view piece) override {
    if (!keep_) return {};
    // The room left is limit minus the body so far, clamped at zero so the subtraction cannot
    // wrap. With a limit of 10 and 8 bytes held, a 3-byte piece fails, while a 2-byte piece fits
    // exactly.
    if (piece.size() > limit_ - std::min<std::uint64_t>(limit_, body.size())) return too_large();
    body.append(piece);
    return {};
  }
  std::string body;

 private:
  AppError too_large() const {
    // The default limit of 256 << 20 reads "256 Mio"; a limit of 1000 reads "1000 octets".
    const bool whole_mib = limit_ % (1u << 20) == 0;
    return AppError::protocol("réponse PROPFIND de plus de " +
                              (whole_mib ? std::to_string(limit_ >> 20) + " Mio" : std::to_string(limit_) + " octets"));
  }
  bool keep_ = false;
  const std::uint64_t limit_;
};

// Requests on a folder name it with its trailing "/": some servers refuse MKCOL or DELETE of a
// folder URL without it (409), and every server accepts it.
std::string folder_path(std::string_view path) {
  std::string folder(path);
  // An empty path becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string item_path(std::string_view path, ItemKind kind) {
  return kind == ItemKind::Folder ? folder_path(path) : std::string(path);
}

// Writes a success answer's body into the destination, which it creates (or truncates) only
// once that answer's head has arrived.
class FileSink final : public BodySink {
 public:
  FileSink(const std::filesystem::path& destination, const DownloadProgress& progress, bool create_parents)
      : destination_(destination), progress_(progress), create_parents_(create_parents) {}
  // Into a descriptor the caller opened and keeps.
  FileSink(int fd, const std::filesystem::path& shown_as, const DownloadProgress& progress)
      : destination_(shown_as), progress_(progress), create_parents_(false), fd_(fd), owned_(false) {}
  // Only a descriptor this sink opened is closed; get_into's stays with its caller.
  ~FileSink() override {
    if (fd_ >= 0 && owned_) ::close(fd_);
  }

  Status on_head(const HttpResponseHead& head) override {
    // Empty when the answer gives no Content-Length; progress receives it as it is.
    total_ = head.content_length();
    // Opening at the head means nothing is created or truncated before an answer's head arrives.
    return open();
  }

  Status on_data(std::string_view piece) override {
    if (!files::write_all(fd_, piece)) return write_error(errno);
    written_ += piece.size();
    if (progress_) progress_(written_, total_);
    return {};
  }

  // For a caller's descriptor only the count is returned. An owned file is opened here if no head
  // opened it, so a successful GET always leaves a file, and close's error is reported because
  // close can report a failed write.
  Result<std::uint64_t> finish() {
    if (!owned_) return written_;
    if (fd_ < 0) TOLVRANE_TRY(open());
    int fd = fd_;
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time,
    // even when close fails.
    fd_ = -1;
    if (::close(fd) != 0) return write_error(errno);
    return written_;
  }

 private:
  Status open() {
    // Idempotent: a second head does not reopen, and so does not truncate, the file.
    if (fd_ >= 0) return {};
    auto parent = destination_.parent_path();
    if (create_parents_ && !parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return AppError::system("création de " + parent.string(), ec);
    }
    // O_TRUNC replaces an existing file's contents; the mode 0666 is narrowed by the umask.
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return write_error(errno);
    return {};
  }
  AppError write_error(int error) const {
    return AppError::system("écriture de " + destination_.string(), error);
  }

  // References only: the path and the callback must outlive the sink, as the callers' own
  // parameters do.
  const std::filesystem::path& destination_;
  const DownloadProgress& progress_;
  bool create_parents_;
  int fd_ = -1;
  bool owned_ = true;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> total_;
};

}  // namespace

Result<WebDavClient> WebDavClient::open_session(std::string webdav_url, std::string username, std::string token,
                                                SessionOptions options) {
  // A failure to build the HTTP client is returned as the session's error.
  auto http = HttpClient::create(std::move(options.http));
  if (!http.ok()) return std::move(http).error();
  return open_session(std::move(webdav_url), std::move(username), std::move(token), std::move(*http), options.limits);
}

WebDavClient WebDavClient::open_session(std::string webdav_url, std::string username, std::string token,
                                        std::shared_ptr<HttpTransport> transport, SessionLimits limits) {
  WebDavClient client;
  while (!webdav_url.empty() && webdav_url.back() == '/') webdav_url.pop_back();
  client.base_url_ = std::move(webdav_url);
  client.username_ = std::move(username);
  client.token_ = std::move(token);
  client.base_path_ = address_path(client.base_url_);
  client.http_ = std::move(transport);
  client.limits_ = limits;
  return client;
}

std::string WebDavClient::url_for(std::string_view path) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string joined;
  joined.reserve(path.size() + 16);
  for (unsigned char c : path) {
    // '/' is kept as it is, so a path's separators survive: "/a b/é" gives base_url_ +
    // "/a%20b/%C3%A9".
    if (c != '/' && must_encode(c)) {
      joined += '%';
      joined += kHex[c >> 4];
      joined += kHex[c & 15];
    } else {
      joined += static_cast<char>(c);
    }
  }
  if (!joined.empty() && joined.front() == '/') return base_url_ + joined;
  // A path without a leading slash gets one, so "a" and "/a" name the same URL.
  return base_url_ + "/" + joined;
}

Result<std::uint64_t> WebDavClient::get_to_file(std::string_view remote_path, const std::filesystem::path& destination,
                                                const DownloadProgress& on_progress, Parents parents) const {
  FileSink sink(destination, on_progress, parents == Parents::Create);
  DavRequest req{"GET", std::string(remote_path), {}, {}, nullptr};
  // On failure the error is returned at once; the sink's destructor still closes a file it opened,
  // which is left as written so far.
  auto head = send_request(*this, req, &sink);
  if (!head.ok()) return std::move(head).error();
  return sink.finish();
}

namespace {

// `url`: the request's own, which the If header names, so that its tag is held to that resource
// alone (untagged, Apache holds a DELETE's parent to it too, and answers 424).
void add_condition(DavRequest& req, const PutCondition& condition, const std::string& url) {
  // Absence excludes the other conditions: only If-None-Match is sent.
  if (condition.must_be_absent) {
    req.headers.push_back("If-None-Match: *");
    return;
  }
  if (condition.unmodified_since) {
    // When the time cannot be formatted, the header is left out and the request goes without that
    // condition.
    if (auto date = format_http_date(*condition.unmodified_since)) {
      req.headers.push_back("If-Unmodified-Since: " + *date);
    }
  }
  if (condition.if_match) req.headers.push_back("If-Match: " + *condition.if_match);
  if (condition.if_weak_tag) req.headers.push_back("If: <" + url + "> ([" + *condition.if_weak_tag + "])");
}

}  // namespace

bool is_precondition_failed(const AppError& error) {
  // Only an HTTP error of status 412 counts, not a protocol or system error.
  return error.kind() == ErrorKind::Http && error.status() == 412;
}

Result<std::uint64_t> WebDavClient::get_into(std::string_view remote_path, int fd,
                                             const std::filesystem::path& shown_as,
                                             const DownloadProgress& on_progress) const {
  // This sink does not own fd, so finish leaves it open and returns the bytes written.
  FileSink sink(fd, shown_as, on_progress);
  DavRequest req{"GET", std::string(remote_path), {}, {}, nullptr};
  auto head = send_request(*this, req, &sink);
  if (!head.ok()) return std::move(head).error();
  return sink.finish();
}

Result<UploadedFile> WebDavClient::put_file(const std::filesystem::path& local_path, std::string_view remote_path,
                                            const UploadProgress& on_progress, const PutCondition& condition,
                                            UploadedFile* opened) const {
  auto read_error = [&](int error) {
    return AppError::system("lecture de " + local_path.string(), error);
  };
  // O_NONBLOCK so that a FIFO in place of the file cannot block the open.
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return read_error(errno);
  // Closes the descriptor on every return, including after the upload.
  const files::UniqueFd closer(fd);
  struct stat st{};
  // The clock is read before fstat, so seen_at never falls after the metadata it goes with.
  const auto seen_at = static_cast<std::int64_t>(std::time(nullptr));
  if (::fstat(fd, &st) != 0) return read_error(errno);
  // A directory gives EISDIR; other non-regular files (a FIFO, a device) give a plain error.
  if (S_ISDIR(st.st_mode)) return read_error(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return AppError::other("lecture de " + local_path.string() + " : ce n'est pas un fichier ordinaire");
  }
  UploadedFile uploaded;
  // The size is fixed here; put_from sends exactly this many bytes even if the file grows
  // meanwhile.
  uploaded.size = static_cast<std::uint64_t>(st.st_size);
  uploaded.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  uploaded.dev = static_cast<std::uint64_t>(st.st_dev);
  uploaded.ino = static_cast<std::uint64_t>(st.st_ino);
  uploaded.seen_at = seen_at;
  uploaded.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  // Filled before the PUT, so the caller has the metadata even when the upload fails.
  if (opened) *opened = uploaded;

  TOLVRANE_TRY(put_from(fd, uploaded.size, remote_path, on_progress, condition));
  return uploaded;
}

Status WebDavClient::put_from(int fd, std::uint64_t size, std::string_view remote_path,
                              const UploadProgress& on_progress, const PutCondition& condition) const {
  FileBody body{fd, size, &on_progress};
  DavRequest req{"PUT", std::string(remote_path), {}, {}, &body};
  // The If header names the same path the request goes to, through the same url_for.
  add_condition(req, condition, url_for(req.path));
  // No sink: the answer's body is not kept.
  auto head = send_request(*this, req, nullptr);
  if (!head.ok()) return std::move(head).error();
  return {};
}

Status WebDavClient::delete_path(std::string_view remote_path, ItemKind kind, const PutCondition& condition) const {
  DavRequest req{"DELETE", item_path(remote_path, kind), {}, {}, nullptr};
  // A must_be_absent condition is ignored for a DELETE: no header of it is sent.
  if (!condition.must_be_absent) add_condition(req, condition, url_for(req.path));
  auto head = send_request(*this, req, nullptr);
  if (!head.ok()) return std::move(head).error();
  return {};
}

Status WebDavClient::mkcol(std::string_view remote_path) const {
  auto head = send_request(*this, DavRequest{"MKCOL", folder_path(remote_path), {}, {}, nullptr}, nullptr);
  if (!head.ok()) return std::move(head).error();
  return {};
}

Status WebDavClient::move_to(std::string_view from, std::string_view to, bool overwrite, ItemKind kind) const {
  // The destination is checked before any request goes out.
  TOLVRANE_TRY(check_request_path(to));
  DavRequest req{"MOVE", item_path(from, kind), {}, {}, nullptr};
  // The destination is absolute, encoded like the request's own URL, and carries a folder's
  // trailing slash.
  req.headers.push_back("Destination: " + url_for(item_path(to, kind)));
  req.headers.push_back(overwrite ? "Overwrite: T" : "Overwrite: F");
  auto head = send_request(*this, req, nullptr);
  if (!head.ok()) return std::move(head).error();
  return {};
}

Result<std::optional<std::string>> WebDavClient::allowed_methods(std::string_view remote_path) const {
  auto head = send_request(*this, DavRequest{"OPTIONS", std::string(remote_path), {}, {}, nullptr}, nullptr);
  if (!head.ok()) return std::move(head).error();
  auto allow = head->header("Allow");
  if (!allow) return std::optional<std::string>();
  // Any byte outside visible ASCII, blank and tab (a CR, a UTF-8 byte) makes the header count as
  // absent.
  for (unsigned char c : *allow) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*allow));
}

Result<std::vector<RemoteEntry>> WebDavClient::propfind_with_self(std::string_view path, std::uint8_t depth,
                                                                 EntityTags tags) const {
  // A listing (depth 1) is always of a folder.
  DavRequest req{"PROPFIND", depth == 0 ? std::string(path) : folder_path(path), {},
                 tags == EntityTags::Ask ? kPropfindTaggedBody : kPropfindBody, nullptr};
  // Depth 0 keeps the path as given, so a file can be asked about.
  req.headers.push_back("Depth: " + std::to_string(depth));
  req.headers.push_back("Content-Type: application/xml; charset=utf-8");
  MultistatusSink sink(limits_.listing_limit);
  auto head = send_request(*this, req, &sink);
  if (!head.ok()) return std::move(head).error();
  if (head->status != 207 && head->status != 200) {
    return AppError::protocol("PROPFIND a répondu " + status_text(head->status) + " au lieu de 207");
  }
  // The body is moved, so an answer already in valid UTF-8 is not copied.
  std::string text = decode_owned_body(std::move(sink.body), head->header("Content-Type"));
  auto& log = logging::logger(kLogTarget);
  // Checked first so the text's prefix is not built when debug logging is off.
  if (log.should_log(spdlog::level::debug)) {
    log.debug("PROPFIND {} ← {}", path, utf8::prefix(text, 1400));
  }
  // Hrefs are parsed relative to the address path, which makes them comparable with the paths
  // callers pass.
  return parse_multistatus(text, base_path_);
}

Result<std::vector<RemoteEntry>> WebDavClient::propfind(std::string_view path, std::uint8_t depth,
                                                       EntityTags tags) const {
  auto entries = propfind_with_self(path, depth, tags);
  if (!entries.ok()) return std::move(entries).error();
  // At depth 0 the only entry is the path itself and is kept.
  if (depth != 0) {
    const std::string self = normalize_path(path);
    // Compared through normalize_path on both sides, so the path's own form does not matter.
    std::erase_if(*entries, [&](const RemoteEntry& e) { return normalize_path(e.path) == self; });
  }
  return entries;
}

Result<std::vector<RemoteEntry>> WebDavClient::list_folder(std::string_view path) const {
  auto entries = propfind_with_self(path, 1, EntityTags::Ask);
  if (!entries.ok()) return std::move(entries).error();
  // A real listing always answers for the folder itself. An empty or foreign answer (a proxy's
  // page, a cut body, a path that is now a file) must not read as an empty folder: the sync
  // pass would take every file below it as deleted on the drive.
  const std::string self = normalize_path(path);
  bool self_is_folder = false;
  bool self_seen = false;
  // Removes every entry naming the folder, noting whether any was seen and whether any of them was
  // a folder.
  std::erase_if(*entries, [&](const RemoteEntry& e) {
    if (normalize_path(e.path) != self) return false;
    self_seen = true;
    self_is_folder = self_is_folder || e.is_dir;
    return true;
  });
  if (!self_seen) {
    return AppError::protocol("la liste de " + self + " ne mentionne pas ce dossier");
  }
  if (!self_is_folder) {
    return AppError::protocol(self + " n'est pas un dossier");
  }
  return entries;
}

Status WebDavClient::check_connection() const {
  // Depth 0 on "/" without tags: success only needs the request to succeed, whatever entries come
  // back.
  auto entries = propfind("/", 0, EntityTags::Skip);
  if (!entries.ok()) return std::move(entries).error();
  return {};
}

Result<std::optional<RemoteEntry>> WebDavClient::stat(std::string_view path) const {
  auto entries = propfind(path, 0, EntityTags::Ask);
  if (!entries.ok()) return std::move(entries).error();
  // An answer listing no entry reads as no such item, not as an error.
  if (entries->empty()) return std::optional<RemoteEntry>();
  return std::optional<RemoteEntry>(std::move(entries->front()));
}

}  // namespace tolvrane
