/*
 * Simulates a WebDAV drive in memory and answers HTTP requests itself. Tests seed and inspect the
 * tree through put, make_folder, remove, tree and the accessors, and they arm faults or take the
 * drive down. perform maps each request URL to a normalized drive path, applies the faults, lets
 * answer carry out the method against nodes_ under mutex_, streams a success body to the sink and
 * appends the exchange to log_. Every write goes through stamp, which takes the mtime from the
 * settable clock and derives the entity tag from a running write counter.
 */
#include "drive_twin.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "webdav/entity_tag.h"
#include "webdav/http_date.h"
#include "webdav/propfind.h"

namespace tolvrane::test {

namespace {

// Drive addresses must carry this prefix after the host; path_of_url strips it and href_of puts it
// back.
constexpr std::string_view kDavPath = "/dav";
constexpr std::size_t kPiece = 4096;

std::string normalized(std::string_view path) { return normalize_path(path); }

// True only for paths strictly inside `folder`: "/a/b" is below "/a", while "/a" itself and "/ab"
// are not.
bool below(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// "/a/b" gives "/a"; "/a" and a path without any slash give "/".
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
}

// The name is matched case-insensitively and must be followed directly by the colon; the first
// match wins, and only leading spaces are cut from the value.
std::optional<std::string> header(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.size() <= name.size() || h[name.size()] != ':') continue;
    if (!std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    std::string_view value(h);
    value.remove_prefix(name.size() + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// Apache's form of an href: every byte but the unreserved ones and "/" escaped, in lower case.
std::string href_of(std::string_view path, bool folder) {
  // Each half of a byte indexes this table: a space (0x20) becomes "%20", so "/a b" gives
  // "/dav/a%20b".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kDavPath);
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (folder && out.back() != '/') out += '/';
  return out;
}

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// client() calls shared_from_this(), which works only on a twin owned by a std::shared_ptr, as
// built here.
std::shared_ptr<DriveTwin> DriveTwin::create() { return std::shared_ptr<DriveTwin>(new DriveTwin()); }

WebDavClient DriveTwin::client() { return WebDavClient::open_session(kBaseUrl, "marie", "jeton", shared_from_this()); }

// --- Content -------------------------------------------------------------------------------------

void DriveTwin::stamp(Node& node) {
  // Each write passes here, whether a test or a request makes it; the counter advances for folders
  // and untagged drives too.
  node.mtime = clock_;
  ++writes_;
  if (node.folder || tags_ == Tags::None) {
    node.etag.clear();
    return;
  }
  // When the counter reaches 10 for a 255-byte file, the tag is "a-ff" in quotes, with W/ before
  // it when tags are weak; the counter makes each write's tag new even when the content is the
  // same.
  node.etag = fmt::format("{}\"{:x}-{:x}\"", tags_ == Tags::Weak ? "W/" : "", writes_, node.bytes.size());
}

// Climbs until it meets an existing ancestor, then creates and stamps the missing folders on the
// way back, outermost first.
void DriveTwin::make_parents(const std::string& path) {
  std::string parent = parent_of(path);
  if (nodes_.contains(parent)) return;
  make_parents(parent);
  Node folder;
  folder.folder = true;
  stamp(folder);
  nodes_[parent] = folder;
}

// Test seeding: no conditions and no parent checks apply, missing folders are created, and an
// existing node is replaced with a fresh stamp.
void DriveTwin::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  make_parents(path);
  Node& node = nodes_[normalized(path)];
  node.folder = false;
  node.bytes = std::move(bytes);
  stamp(node);
}

void DriveTwin::make_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  make_parents(path);
  Node& node = nodes_[normalized(path)];
  node.folder = true;
  node.bytes.clear();
  stamp(node);
}

void DriveTwin::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string p = normalized(path);
  std::erase_if(nodes_, [&](const auto& item) { return item.first == p || below(item.first, p); });
}

bool DriveTwin::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return nodes_.contains(normalized(path));
}

bool DriveTwin::is_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normalized(path));
  return it != nodes_.end() && it->second.folder;
}

std::optional<std::string> DriveTwin::bytes(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normalized(path));
  if (it == nodes_.end() || it->second.folder) return std::nullopt;
  return it->second.bytes;
}

std::optional<std::string> DriveTwin::etag(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normalized(path));
  if (it == nodes_.end() || it->second.etag.empty()) return std::nullopt;
  return it->second.etag;
}

std::optional<std::int64_t> DriveTwin::mtime(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normalized(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.mtime;
}

// Covers all depths strictly below `folder`, with the folder itself excluded; folders map to
// nullopt and files to their bytes.
std::map<std::string, std::optional<std::string>> DriveTwin::tree(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::optional<std::string>> out;
  const std::string f = normalized(folder);
  for (const auto& [path, node] : nodes_) {
    if (!below(path, f)) continue;
    out[path] = node.folder ? std::nullopt : std::optional<std::string>(node.bytes);
  }
  return out;
}

void DriveTwin::set_tags(Tags tags) {
  std::lock_guard lock(mutex_);
  tags_ = tags;
}

// Changes only this node's current tag; its next stamp follows the drive-wide setting again.
void DriveTwin::set_weak(const std::string& path, bool weak) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normalized(path));
  if (it == nodes_.end() || it->second.etag.empty()) return;
  std::string& tag = it->second.etag;
  if (tag.starts_with("W/")) tag.erase(0, 2);
  if (weak) tag.insert(0, "W/");
}

std::int64_t DriveTwin::now() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

void DriveTwin::advance(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  clock_ += seconds;
}

// --- Faults and log ------------------------------------------------------------------------------

void DriveTwin::add_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  // Normalized so that it matches perform()'s normalized request path; an empty path stays empty
  // and matches any path.
  fault.path = fault.path.empty() ? std::string() : normalized(fault.path);
  faults_.push_back(ArmedFault{std::move(fault), 0});
}

void DriveTwin::fail(std::string method, std::string path, long status, int nth) {
  add_fault(Fault{std::move(method), std::move(path), nth, FaultKind::Status, status});
}

// For a HookOnly fault, the hook runs and the request then goes on to the drive as usual.
void DriveTwin::before(std::string method, std::string path, std::function<void()> hook, int nth) {
  add_fault(Fault{std::move(method), std::move(path), nth, FaultKind::HookOnly, 0, 0, std::move(hook)});
}

void DriveTwin::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  // Also brings the drive back up.
  down_.reset();
}

void DriveTwin::go_down(std::optional<long> status) {
  std::lock_guard lock(mutex_);
  // nullopt brings the drive back up; a status is given to every later request unless a Transport
  // or CutBody fault fires.
  down_ = status;
}

std::vector<DriveTwin::Logged> DriveTwin::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// An empty method or path matches any; logged paths are normalized before they are compared.
std::size_t DriveTwin::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  const std::string p = path.empty() ? std::string() : normalized(path);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const Logged& l) {
    return (method.empty() || l.method == method) && (p.empty() || normalized(l.path) == p);
  }));
}

// Listed in log order as "METHOD path", e.g. "PUT /a.txt"; statuses are not looked at, so refused
// writes are listed too.
std::vector<std::string> DriveTwin::writes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : log_) {
    if (l.method == "PUT" || l.method == "DELETE" || l.method == "MKCOL" || l.method == "MOVE") {
      out.push_back(l.method + " " + l.path);
    }
  }
  return out;
}

void DriveTwin::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// --- The exchange --------------------------------------------------------------------------------

std::optional<std::string> DriveTwin::path_of_url(std::string_view url, bool* trailing_slash) const {
  // The host is not checked, and the query and fragment are dropped; a path outside kDavPath, such
  // as "/davx", gives nullopt.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = url.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with(kDavPath)) return std::nullopt;
  path.remove_prefix(kDavPath.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  std::string decoded = percent_decode(path);
  // Noted before normalizing and used for the log only; the bare root never counts as trailing.
  if (trailing_slash) *trailing_slash = decoded.size() > 1 && decoded.back() == '/';
  return normalized(decoded);
}

HttpExchange DriveTwin::perform(const HttpRequest& request, BodySink* sink) {
  bool trailing = false;
  const auto path = path_of_url(request.url, &trailing);
  std::vector<std::function<void()>> hooks;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    // Every matching fault counts the request, even after an earlier fault has decided the answer,
    // so each nth counts that fault's own matches.
    for (auto& armed : faults_) {
      const Fault& f = armed.fault;
      if (!f.method.empty() && f.method != request.method) continue;
      if (!f.path.empty() && (!path || *path != f.path)) continue;
      ++armed.seen;
      // nth 0 fires on every match; nth 2 fires only on the second matching request and never
      // after it.
      if (f.nth != 0 && armed.seen != f.nth) continue;
      if (f.before) hooks.push_back(f.before);
      // The hooks of all firing faults run, but only the first firing fault that is not HookOnly
      // shapes the answer.
      if (f.kind != FaultKind::HookOnly && !fault) fault = f;
    }
  }
  // Hooks run outside the lock, so a hook may call the twin itself without deadlock.
  for (auto& hook : hooks) hook();

  HttpExchange out;
  Logged logged{request.method, path ? *path + (trailing ? "/" : "") : request.url, request.headers, 0};
  // Each return below goes through finish, so every request is logged once, with status 0 when no
  // head was made.
  auto finish = [&](HttpExchange exchange) {
    logged.status = exchange.head ? exchange.head->status : 0;
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(logged));
    return exchange;
  };

  {
    std::lock_guard lock(mutex_);
    // While the drive is down, every request gets the down status, which also replaces a Status
    // fault; a Transport or CutBody fault still wins over it.
    if (down_ && !(fault && fault->kind != FaultKind::Status)) fault = Fault{{}, {}, 0, FaultKind::Status, *down_};
  }
  if (fault && fault->kind == FaultKind::Transport) {
    out.failure = AppError::network("error sending request for url (" + request.url + ")");
    return finish(std::move(out));
  }
  // Answered before the tree is consulted, so a faulted PUT or DELETE changes nothing.
  if (fault && fault->kind == FaultKind::Status) {
    out.head = HttpResponseHead{fault->status, {{"Content-Length", "0"}}};
    return finish(std::move(out));
  }
  if (!path) {
    out.head = HttpResponseHead{404, {}};
    return finish(std::move(out));
  }
  std::optional<std::uint64_t> cut_put;
  // On a PUT the cut limits the upload: only `keep` bytes are read, and the exchange fails with
  // the tree unchanged.
  if (fault && fault->kind == FaultKind::CutBody && request.method == "PUT") cut_put = fault->keep;
  Answer answer = this->answer(request, *path, request.file_body, cut_put);
  if (answer.status == 0) {
    out.failure = AppError::network("error sending request for url (" + request.url + ")");
    return finish(std::move(out));
  }
  const bool cut = fault && fault->kind == FaultKind::CutBody && request.method != "PUT";
  // The full length is announced even when the body is cut below.
  answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
  out.head = HttpResponseHead{answer.status, answer.headers};
  // Non-2xx answers and calls without a sink get the head only.
  if (answer.status < 200 || answer.status > 299 || !sink) return finish(std::move(out));

  // A success body reaches the sink in pieces, a small one in two, so that every reader meets
  // more than one piece; a cut body stops after `keep` bytes with the transport's failure.
  std::string_view body = answer.body;
  if (cut) body = body.substr(0, std::min<std::uint64_t>(fault->keep, body.size()));
  if (Status s = sink->on_head(*out.head); !s.ok()) {
    out.failure = std::move(s).error();
    return finish(std::move(out));
  }
  // A 5-byte body goes as 3 bytes then 2, a 1-byte body as one piece, and an empty one reaches
  // only on_head; a 10000-byte body goes as 4096, 4096 and 1808.
  const std::size_t piece = body.size() <= kPiece ? std::max<std::size_t>(1, (body.size() + 1) / 2) : kPiece;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (Status s = sink->on_data(body.substr(at, piece)); !s.ok()) {
      out.failure = std::move(s).error();
      return finish(std::move(out));
    }
  }
  // The truncated body is delivered first, and then the exchange ends with a network error.
  if (cut) out.failure = AppError::network("request or response body error for url (" + request.url + ")");
  return finish(std::move(out));
}

DriveTwin::Answer DriveTwin::answer(const HttpRequest& request, const std::string& path, const FileBody* body,
                                    std::optional<std::uint64_t> cut_put) {
  const std::string& method = request.method;
  // The body of a PUT is read before the lock is taken: the file is the engine's.
  std::string sent;
  if (method == "PUT") {
    if (!body) return Answer{400, {}, {}};
    const std::uint64_t want = cut_put ? std::min(*cut_put, body->size) : body->size;
    sent.resize(want);
    std::uint64_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(body->fd, sent.data() + got, want - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Answer{};  // the file ended early: the transport fails the exchange
      got += static_cast<std::uint64_t>(n);
      // Progress steps by kPiece within each read and is measured against the full file size: a
      // single 10000-byte read reports 4096, 8192 and 10000 of 10000.
      if (body->progress && *body->progress) {
        for (std::uint64_t done = got - static_cast<std::uint64_t>(n); done < got;) {
          done = std::min<std::uint64_t>(done + kPiece, got);
          (*body->progress)(done, body->size);
        }
      }
    }
    // A cut upload stops here, before the tree is touched, so the file keeps its old content.
    if (cut_put) return Answer{};
  }

  std::lock_guard lock(mutex_);
  auto it = nodes_.find(path);
  const bool found = it != nodes_.end();

  if (method == "PROPFIND") {
    // Only the properties asked for: the entity tags when the body names them.
    return propfind(path, header(request.headers, "Depth"), request.body.find("getetag") != std::string_view::npos);
  }
  if (method == "OPTIONS") {
    return Answer{200, {{"Allow", "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, MKCOL, MOVE"}}, {}};
  }
  if (method == "GET") {
    if (!found) return Answer{404, {}, {}};
    if (it->second.folder) return Answer{200, {{"Content-Type", "text/html"}}, "<html></html>"};
    Answer a{200, {{"Content-Type", "application/octet-stream"}}, it->second.bytes};
    if (!it->second.etag.empty()) a.headers.emplace_back("ETag", it->second.etag);
    if (auto date = format_http_date(it->second.mtime)) a.headers.emplace_back("Last-Modified", *date);
    return a;
  }
  if (method == "PUT") {
    if (found && it->second.folder) return Answer{405, {}, {}};
    auto parent = nodes_.find(parent_of(path));
    // Unlike put(), PUT creates no parents: a missing parent, or a file in its place, gives 409.
    if (parent == nodes_.end() || !parent->second.folder) return Answer{409, {}, {}};
    if (!conditions_hold(path, request.headers)) return Answer{412, {}, {}};
    Node& node = nodes_[path];
    node.folder = false;
    node.bytes = std::move(sent);
    stamp(node);
    // 201 for a new file and 204 for a replaced one; either way the stamp gives a new tag and
    // mtime.
    return Answer{found ? 204L : 201L, {}, {}};
  }
  if (method == "DELETE") {
    if (!found) return Answer{404, {}, {}};
    // Deleting a folder removes its whole subtree; only the root is refused.
    if (path == "/") return Answer{403, {}, {}};
    if (!conditions_hold(path, request.headers)) return Answer{412, {}, {}};
    std::erase_if(nodes_, [&](const auto& item) { return item.first == path || below(item.first, path); });
    return Answer{204, {}, {}};
  }
  if (method == "MKCOL") {
    // Any existing node, file or folder, gives 405.
    if (found) return Answer{405, {}, {}};
    auto parent = nodes_.find(parent_of(path));
    if (parent == nodes_.end() || !parent->second.folder) return Answer{409, {}, {}};
    Node& node = nodes_[path];
    node.folder = true;
    stamp(node);
    return Answer{201, {}, {}};
  }
  if (method == "MOVE") {
    if (!found) return Answer{404, {}, {}};
    auto destination_header = header(request.headers, "Destination");
    // The Destination must be a full URL under kDavPath; its host is not compared.
    auto destination = destination_header ? path_of_url(*destination_header) : std::nullopt;
    if (!destination) return Answer{400, {}, {}};
    if (*destination == path || below(*destination, path)) return Answer{403, {}, {}};
    auto parent = nodes_.find(parent_of(*destination));
    if (parent == nodes_.end() || !parent->second.folder) return Answer{409, {}, {}};
    const bool taken = nodes_.contains(*destination);
    // Overwrite defaults to T; only an explicit F over a taken destination gives 412.
    if (taken && header(request.headers, "Overwrite").value_or("T") == "F") return Answer{412, {}, {}};
    // The old destination subtree is removed first, so none of it survives beside the moved nodes.
    std::erase_if(nodes_, [&](const auto& item) { return item.first == *destination || below(item.first, *destination); });
    // The nodes are collected and reinserted after the loop, so renamed keys are not met again
    // while erasing.
    std::vector<std::pair<std::string, Node>> moved;
    for (auto n = nodes_.begin(); n != nodes_.end();) {
      if (n->first == path || below(n->first, path)) {
        // Only the prefix changes: moving "/a" to "/b" turns "/a/x" into "/b/x"; bytes, tags and
        // mtimes are kept, since nothing is stamped.
        moved.emplace_back(*destination + n->first.substr(path.size()), std::move(n->second));
        n = nodes_.erase(n);
      } else {
        ++n;
      }
    }
    for (auto& [p, node] : moved) nodes_[p] = std::move(node);
    return Answer{taken ? 204L : 201L, {}, {}};
  }
  return Answer{405, {}, {}};
}

DriveTwin::Answer DriveTwin::propfind(const std::string& path, const std::optional<std::string>& depth,
                                      bool tags) const {
  // Any other Depth, or none at all, gets 403.
  if (!depth || (*depth != "0" && *depth != "1")) return Answer{403, {}, {}};
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return Answer{404, {}, {}};
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  auto add = [&](const std::string& p, const Node& node) {
    xml += "<D:response>\n<D:href>" + xml_text(href_of(p, node.folder)) + "</D:href>\n<D:propstat>\n<D:prop>\n";
    xml += node.folder ? "<D:resourcetype><D:collection/></D:resourcetype>\n" : "<D:resourcetype/>\n";
    if (!node.folder) xml += "<D:getcontentlength>" + std::to_string(node.bytes.size()) + "</D:getcontentlength>\n";
    if (auto date = format_http_date(node.mtime)) xml += "<D:getlastmodified>" + *date + "</D:getlastmodified>\n";
    if (tags && !node.folder && !node.etag.empty()) xml += "<D:getetag>" + xml_text(node.etag) + "</D:getetag>\n";
    xml += "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
  };
  add(path, it->second);
  // Depth 1 adds only the direct children, in path order; a file lists itself alone.
  if (*depth == "1" && it->second.folder) {
    for (const auto& [p, node] : nodes_) {
      if (below(p, path) && parent_of(p) == path) add(p, node);
    }
  }
  xml += "</D:multistatus>\n";
  return Answer{207, {{"Content-Type", "application/xml; charset=utf-8"}}, std::move(xml)};
}

// The conditions of a PUT or DELETE over `path`, as a server that honours them weighs them.
bool DriveTwin::conditions_hold(const std::string& path, const std::vector<std::string>& headers) const {
  auto it = nodes_.find(path);
  const Node* node = it == nodes_.end() ? nullptr : &it->second;
  // Only "*" is weighed: it fails when anything exists at the path.
  if (auto none_match = header(headers, "If-None-Match"); none_match && *none_match == "*" && node) return false;
  // Fails on an absent or untagged node, even for "*".
  if (auto match = header(headers, "If-Match")) {
    // The strong comparison: a weak tag on either side never matches.
    if (!node || node->etag.empty()) return false;
    if (*match != "*" && (EntityTag(*match).weak() || EntityTag(node->etag).weak() || *match != node->etag)) {
      return false;
    }
  }
  if (auto since = header(headers, "If-Unmodified-Since")) {
    auto date = parse_http_date(*since);
    // A later mtime fails the condition; an unparsable date or an absent node passes.
    if (node && date && node->mtime > *date) return false;
  }
  if (auto list = header(headers, "If")) {
    // "<url> ([tag]) ([tag] ...)": true when one parenthesised list holds; a tag there is compared
    // weakly with the tagged resource's own (this drive knows no lock tokens).
    std::string_view text = *list;
    const Node* tagged = node;
    if (text.starts_with("<")) {
      const auto end = text.find('>');
      if (end == std::string_view::npos) return false;
      auto resource = path_of_url(text.substr(1, end - 1));
      auto t = resource ? nodes_.find(*resource) : nodes_.end();
      // A URL outside the drive, or an unknown path, leaves no tagged node, so every tag test
      // against it is false.
      tagged = t == nodes_.end() ? nullptr : &t->second;
      text.remove_prefix(end + 1);
    }
    bool any = false;
    // Each parenthesised list is one alternative, and every condition inside it must hold.
    for (auto open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
      const auto close = text.find(')', open);
      if (close == std::string_view::npos) return false;
      std::string_view group = text.substr(open + 1, close - open - 1);
      bool holds = true;
      bool negate = false;
      for (std::size_t at = 0; at < group.size();) {
        if (group[at] == ' ') {
          ++at;
        } else if (group.substr(at).starts_with("Not")) {
          negate = true;
          at += 3;
        } else if (group[at] == '[') {
          const auto end = group.find(']', at);
          if (end == std::string_view::npos) return false;
          const std::string_view tag = group.substr(at + 1, end - at - 1);
          bool same = tagged && !tagged->etag.empty() && EntityTag(tag).same_version(EntityTag(tagged->etag));
          holds = holds && (negate ? !same : same);
          negate = false;
          at = end + 1;
        } else if (group[at] == '<') {
          const auto end = group.find('>', at);
          if (end == std::string_view::npos) return false;
          holds = holds && negate;  // no lock token is ever current here
          negate = false;
          at = end + 1;
        } else {
          // Any other text in a list makes the conditions fail, as does an unclosed bracket.
          return false;
        }
      }
      any = any || holds;
    }
    // An If header with no list at all fails too.
    if (!any) return false;
  }
  return true;
}

}  // namespace tolvrane::test
