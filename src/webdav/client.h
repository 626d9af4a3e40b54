#pragma once
// The drive client: one signed-in WebDAV session. Immutable after open_session; copies share
// one HTTP client and its pool of connections. Every operation blocks the calling thread
// (run it on a worker, never on the GTK main thread) and is safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "webdav/http_client.h"
#include "webdav/progress.h"
#include "webdav/remote_entry.h"

namespace tolvrane {

// What a session holds its own requests to, beside the transport's limits (webdav/http_client.h).
struct SessionLimits {
  // The overall deadline of a request that is not a transfer (listings, MKCOL, DELETE, MOVE,
  // OPTIONS); transfers are held to the transport's least speed instead.
  std::chrono::milliseconds request_deadline = http_limits::exchange_deadline;
  // The largest PROPFIND answer read.
  std::uint64_t listing_limit = std::uint64_t{256} << 20;
};

// What open_session makes a session with; the defaults are the program's, tests and benchmarks
// give their own.
struct SessionOptions {
  HttpClientOptions http;
  SessionLimits limits;
};

// What a request names: folders go out with their trailing "/".
enum class ItemKind { File, Folder };

// What an upload read of the local file when it opened it: it sends exactly `size` bytes.
struct UploadedFile {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // st_mtim.tv_sec of the opened file, read before sending
  std::uint64_t dev = 0;   // st_dev and st_ino of the opened file
  std::uint64_t ino = 0;
  std::int64_t seen_at = 0;  // the clock (whole seconds) just before the file was read
  std::int64_t mtime_ns = 0;  // st_mtim.tv_nsec
};

// What the drive's file must still be for a PUT to land: nothing there (If-None-Match: *), or
// not modified since the given time (If-Unmodified-Since) and, when given, still of that entity
// tag (If-Match, sent verbatim), or of that weak tag (the WebDAV If header, naming the request's
// URL, whose comparison is the weak one: If-Match never matches a weak tag). A server that ignores the conditions takes the
// PUT as if none were sent; one that honours them answers 412, which put_file gives as an `http`
// error of status 412.
struct PutCondition {
  bool must_be_absent = false;
  std::optional<std::int64_t> unmodified_since;
  std::optional<std::string> if_match;
  std::optional<std::string> if_weak_tag;
};
bool is_precondition_failed(const AppError& error);

// Whether a PROPFIND asks for each file's entity tag too. The sync engine needs it to tell
// versions apart; a listing shown to the user does not, and with it the answer is a tenth longer
// and takes the server longer to write.
enum class EntityTags { Ask, Skip };

class WebDavClient {
 public:
  static Result<WebDavClient> open_session(std::string webdav_url, std::string username, std::string token,
                                           SessionOptions options = {});
  // The same session over a transport of the caller's (tests: an in-memory drive).
  static WebDavClient open_session(std::string webdav_url, std::string username, std::string token,
                                   std::shared_ptr<HttpTransport> transport, SessionLimits limits = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& username() const { return username_; }
  const std::string& token() const { return token_; }
  const SessionLimits& limits() const { return limits_; }

  // The absolute URL of a remote path (pieces percent-encoded).
  std::string url_for(std::string_view path) const;

  // GET into `destination` (created or truncated only once a success status has arrived).
  // The destination's missing parent folders are created, unless `parents` says they must
  // already exist (the sync engine's case: a parent gone meanwhile is not to be brought back).
  enum class Parents { Create, MustExist };
  Result<std::uint64_t> get_to_file(std::string_view remote_path, const std::filesystem::path& destination,
                                    const DownloadProgress& on_progress = {},
                                    Parents parents = Parents::Create) const;
  // GET into a file the caller made and opened for writing (a name of its own, created
  // exclusively): the body is written at the descriptor's offset, which stays open; `shown_as`
  // names the file in errors.
  Result<std::uint64_t> get_into(std::string_view remote_path, int fd, const std::filesystem::path& shown_as,
                                 const DownloadProgress& on_progress = {}) const;
  // PUT of a local file with Content-Length, streamed (progress in pieces of at most 4096 bytes).
  // `opened`, when given, receives what was read of the file even when the PUT then fails.
  Result<UploadedFile> put_file(const std::filesystem::path& local_path, std::string_view remote_path,
                                const UploadProgress& on_progress = {}, const PutCondition& condition = {},
                                UploadedFile* opened = nullptr) const;
  // PUT of `size` bytes of the open file `fd` (read from its start with pread, so it can be
  // sent again), streamed as put_file's; fails when the file ends early. Callers that opened the
  // file themselves (the sync engine, through its door) send from the very file they checked.
  Status put_from(int fd, std::uint64_t size, std::string_view remote_path, const UploadProgress& on_progress = {},
                  const PutCondition& condition = {}) const;
  // A file's DELETE can carry the tag conditions of a PUT over it (If-Unmodified-Since, If-Match,
  // If): it then goes only while the drive holds that version, else 412.
  Status delete_path(std::string_view remote_path, ItemKind kind = ItemKind::File,
                     const PutCondition& condition = {}) const;
  Status mkcol(std::string_view remote_path) const;  // always a folder
  Status move_to(std::string_view from, std::string_view to, bool overwrite, ItemKind kind = ItemKind::File) const;
  // The "Allow" header of an OPTIONS answer, or none.
  Result<std::optional<std::string>> allowed_methods(std::string_view remote_path) const;

  // PROPFIND with depth 0 or 1; with depth 1 the listed folder's own entry is removed.
  Result<std::vector<RemoteEntry>> propfind(std::string_view path, std::uint8_t depth,
                                            EntityTags tags = EntityTags::Ask) const;
  // PROPFIND depth 1 of a folder for the sync walk: its members, without its own entry; fails
  // with `protocol` when the answer does not list the folder itself as a folder.
  Result<std::vector<RemoteEntry>> list_folder(std::string_view path) const;
  // PROPFIND of "/" with depth 0: the address answers and accepts the credentials.
  Status check_connection() const;
  // PROPFIND depth 0 of the path: its entry, or none when the answer lists none.
  Result<std::optional<RemoteEntry>> stat(std::string_view path) const;

 private:
  Result<std::vector<RemoteEntry>> propfind_with_self(std::string_view path, std::uint8_t depth,
                                                      EntityTags tags) const;
  friend struct WebDavClientAccess;
  WebDavClient() = default;
  std::string base_url_;
  std::string username_;
  std::string token_;
  // The path part of base_url_ ("" when the address has none); hrefs are read relative to it.
  std::string base_path_;
  std::shared_ptr<HttpTransport> http_;
  SessionLimits limits_;
};

// The session's transport and address path, for the request sender (webdav/request.h), tests
// and benchmarks.
struct WebDavClientAccess {
  static const std::shared_ptr<HttpTransport>& http(const WebDavClient& client) { return client.http_; }
  static const std::string& base_path(const WebDavClient& client) { return client.base_path_; }
};

}  // namespace tolvrane
