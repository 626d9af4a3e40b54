#pragma once
// An in-memory drive behind the drive client's transport: a small model of the WebDAV semantics
// the engine relies on, so that a real WebDavClient (requests, multistatus reader, conditions and
// status rules all real) runs against it in microseconds.
//
// What it models: PROPFIND depth 0 and 1 (207 multistatus with resourcetype, getcontentlength,
// getlastmodified and getetag, hrefs below "/dav" with lower-case escapes as Apache writes them),
// GET (the body in pieces), PUT and DELETE with If-None-Match: *, If-Match, If-Unmodified-Since
// and the If header's tag list (412 when one fails), MKCOL (405 on an existing name, 409 under a
// missing parent), MOVE with Destination and Overwrite, OPTIONS. Times come from a clock of its
// own in whole seconds; every write gives the file a new entity tag, strong or weak as set.
//
// Faults are matched by method and path (the nth such request, or every one): a status, a body
// cut short, a transport failure, and a hook run just before the request is answered (to change
// the drive between a pass's planning and its acting). Every request is logged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webdav/client.h"
#include "webdav/http_client.h"

namespace tolvrane::test {

class DriveTwin final : public HttpTransport, public std::enable_shared_from_this<DriveTwin> {
 public:
  // The address the client is given; its path "/dav" is stripped from hrefs by the reader.
  static constexpr const char* kBaseUrl = "http://127.0.0.1:9/dav";

  static std::shared_ptr<DriveTwin> create();
  // A client of this drive, the whole drive client above it real.
  WebDavClient client();

  HttpExchange perform(const HttpRequest& request, BodySink* sink) override;

  // --- The drive's content, as another device or the server's own disk would change it ----------
  // Paths are drive paths ("/Equipe/a.txt", "/" the root), without a trailing "/".
  void put(const std::string& path, std::string bytes);  // parents made as needed; new time and tag
  void make_folder(const std::string& path);             // parents made as needed
  void remove(const std::string& path);                  // with everything below it
  bool exists(const std::string& path) const;
  bool is_folder(const std::string& path) const;
  std::optional<std::string> bytes(const std::string& path) const;
  std::optional<std::string> etag(const std::string& path) const;
  std::optional<std::int64_t> mtime(const std::string& path) const;
  // Every path below `folder` (not itself), sorted; files with their bytes, folders as none.
  std::map<std::string, std::optional<std::string>> tree(const std::string& folder) const;

  // Tags of files written from now on: strong ("..."), weak (W/"..."), or none at all. set_weak
  // changes one file's tag form in place (Apache calls a tag weak within the second of the write).
  enum class Tags { Strong, Weak, None };
  void set_tags(Tags tags);
  void set_weak(const std::string& path, bool weak);

  // The drive's clock (seconds since 1970); a write is stamped with it.
  std::int64_t now() const;
  void advance(std::int64_t seconds);

  // --- Faults --------------------------------------------------------------------------------
  enum class FaultKind {
    Status,     // answered with `status`, nothing done
    CutBody,    // GET: the head announces the whole length, `keep` bytes arrive, then the
                // connection drops; PUT: `keep` bytes read, then the connection drops (nothing stored)
    Transport,  // no answer at all (the connection refused or dropped before the head)
    HookOnly,   // only `before` runs, then the request is answered as usual
  };
  struct Fault {
    std::string method;  // "GET", "PUT", ...; empty: any
    std::string path;    // the drive path, trailing "/" ignored; empty: any
    int nth = 0;         // 1: the first matching request once added, 2: the second, ...; 0: every one
    FaultKind kind = FaultKind::Status;
    long status = 500;
    std::uint64_t keep = 0;
    // Run just before the request is answered (the drive's lock not held: it may change the drive
    // through the methods above, or the local folder).
    std::function<void()> before = {};
  };
  void add_fault(Fault fault);
  // Shorthands.
  void fail(std::string method, std::string path, long status, int nth = 0);
  void before(std::string method, std::string path, std::function<void()> hook, int nth = 1);
  // Every fault and hook dropped (the drive serves as usual again, go_down too).
  void clear_faults();
  // From now on every request is answered with `status` (a server gone wrong); none: served again.
  void go_down(std::optional<long> status);

  // --- The log -------------------------------------------------------------------------------
  struct Logged {
    std::string method;
    std::string path;  // decoded, trailing "/" kept as sent
    std::vector<std::string> headers;
    long status = 0;  // 0: no answer (transport failure)
  };
  std::vector<Logged> log() const;
  // How many requests of `method` (any when empty) named `path` (trailing "/" ignored; any when empty).
  std::size_t count(std::string_view method, std::string_view path = {}) const;
  // The requests that change the drive (PUT, DELETE, MKCOL, MOVE), "METHOD path" each.
  std::vector<std::string> writes() const;
  void clear_log();

 private:
  DriveTwin() = default;
  struct Node {
    bool folder = false;
    std::string bytes;
    std::int64_t mtime = 0;
    std::string etag;  // "" when the drive gives none
  };
  struct Answer {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  struct ArmedFault {
    Fault fault;
    int seen = 0;
  };

  Answer answer(const HttpRequest& request, const std::string& path, const FileBody* body,
                std::optional<std::uint64_t> cut_put);
  Answer propfind(const std::string& path, const std::optional<std::string>& depth, bool tags) const;
  bool conditions_hold(const std::string& path, const std::vector<std::string>& headers) const;
  void stamp(Node& node);
  void make_parents(const std::string& path);
  std::optional<std::string> path_of_url(std::string_view url, bool* trailing_slash = nullptr) const;

  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_{{"/", Node{true, {}, 0, {}}}};
  std::int64_t clock_ = 1'800'000'000;
  std::uint64_t writes_ = 0;
  Tags tags_ = Tags::Strong;
  std::vector<ArmedFault> faults_;
  std::optional<long> down_;
  std::vector<Logged> log_;
};

}  // namespace tolvrane::test
