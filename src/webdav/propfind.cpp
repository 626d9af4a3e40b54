#include "webdav/propfind.h"

#include <cstring>

#include "utf8.h"
#include "webdav/charset.h"
#include "webdav/http_date.h"
#include "webdav/xml_reader.h"

namespace tolvrane {

constexpr char kPropfindBodyText[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:displayname/>\n"
    "    <D:resourcetype/>\n"
    "    <D:getcontentlength/>\n"
    "    <D:getlastmodified/>\n"
    "  </D:prop>\n"
    "</D:propfind>";
const std::string_view kPropfindBody(kPropfindBodyText, sizeof kPropfindBodyText - 1);
static_assert(sizeof kPropfindBodyText - 1 == 197);

namespace {

std::optional<std::int64_t> parse_last_modified(std::string_view text) {
  text = utf8::trim_white_space(text);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return parse_http_date(text);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes the WebDAV address's own path from a decoded, normalised path.
std::string_view relative_to_base(std::string_view path, std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || !path.starts_with(base)) return path;
  if (path.size() == base.size()) return "/";
  if (path[base.size()] == '/') return path.substr(base.size());
  return path;
}

enum class Target { None, Href, DisplayName, ContentLength, LastModified };

// The namespaces in force while reading: which prefixes stand for DAV:. A prefix that no
// element declared is read as DAV: (servers leave them out); a prefix bound to any other
// namespace never names a DAV: element.
class NamespaceScopes {
 public:
  // Before an element's own name is judged: its declarations.
  void open(std::string_view attributes) {
    ++depth_;
    if (attributes.find("xmlns") == std::string_view::npos) return;
    // Servers repeat the same declarations on every response: read them once.
    if (attributes != last_attributes_) {
      found_.clear();
      xml::namespace_declarations(attributes, "DAV:", found_);
      last_attributes_ = attributes;
    }
    // A declaration that changes nothing (a prefix bound to DAV: where it already reads as DAV:)
    // needs no scope.
    for (const auto& d : found_) {
      if (prefix_is_dav(d.prefix) != d.matches) scopes_.push_back({depth_, d.prefix, d.matches});
    }
  }
  void close() {
    while (!scopes_.empty() && scopes_.back().depth == depth_) scopes_.pop_back();
    if (depth_ > 0) --depth_;
  }
  bool is_dav(std::string_view qualified) const {
    if (scopes_.empty()) return true;
    const std::size_t colon = qualified.find(':');
    return prefix_is_dav(colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon));
  }

 private:
  bool prefix_is_dav(std::string_view prefix) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->prefix == prefix) return it->dav;
    }
    return true;
  }

 public:

 private:
  struct Scope {
    std::size_t depth;
    std::string_view prefix;
    bool dav;
  };
  std::size_t depth_ = 0;
  std::vector<Scope> scopes_;
  std::vector<xml::NamespaceDeclaration> found_;  // the declarations of last_attributes_
  std::string_view last_attributes_;
};

}  // namespace

std::string normalize_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string("/") : std::string(path);
}

std::string percent_decode(std::string_view text) {
  if (std::memchr(text.data(), '%', text.size()) == nullptr) {
    std::string out;
    utf8::append_sanitized(text, out);
    return out;
  }
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  utf8::append_sanitized(bytes, out);
  return out;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<RemoteEntry> finish_response(const PendingEntry& pending, std::string_view base_path) {
  if (!pending.href) return std::nullopt;
  std::string_view part = *pending.href;
  if (const std::size_t scheme = part.find("://"); scheme != std::string_view::npos) {
    const std::size_t slash = part.find('/', scheme + 3);
    part = slash == std::string_view::npos ? std::string_view("/") : part.substr(slash);
  }
  const std::string decoded = percent_decode(part);
  std::string_view trimmed = decoded;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Below the address's own path, the part above it is dropped: the root of the drive is "/".
  std::string_view path = trimmed.empty() ? std::string_view("/") : trimmed;
  path = relative_to_base(path, base_path);

  RemoteEntry entry;
  entry.path.assign(path);
  if (pending.displayname && !pending.displayname->empty()) {
    entry.name = *pending.displayname;
  } else if (path != "/") {
    const std::size_t last = path.rfind('/');
    entry.name.assign(last == std::string_view::npos ? path : path.substr(last + 1));
  }
  entry.is_dir = pending.collection;
  if (!pending.collection) entry.size = pending.size;
  entry.lastModified = pending.lastModified;
  return entry;
}

Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text, std::string_view base_path) {
  xml::PullReader reader(text);
  xml::Event ev;
  std::vector<RemoteEntry> entries;
  std::optional<PendingEntry> current;
  Target target = Target::None;
  bool in_resourcetype = false;
  NamespaceScopes scopes;
  std::string scratch;
  std::string error;

  for (;;) {
    switch (reader.next(ev)) {
      case xml::EventKind::Error:
        return AppError::protocol(reader.error());
      case xml::EventKind::End:
        return entries;
      case xml::EventKind::StartTag: {
        scopes.open(ev.attributes);
        const std::string_view name = xml::local_name(ev.name);
        // A name the reader acts on counts only in DAV: (resolved only then: it costs).
        const auto dav = [&] { return scopes.is_dav(ev.name); };
        if (name == "response") {
          if (dav()) current.emplace();
        } else if (name == "resourcetype") {
          if (dav()) in_resourcetype = true;
        } else if (name == "collection") {
          if (in_resourcetype && current && dav()) current->collection = true;
        } else if (name == "href") {
          if (dav()) {
            target = Target::Href;
            // The text of an href is all of its pieces: runs split by comments, CDATA sections.
            if (current) current->href.reset();
          }
        } else if (name == "displayname") {
          if (dav()) target = Target::DisplayName;
        } else if (name == "getcontentlength") {
          if (dav()) target = Target::ContentLength;
        } else if (name == "getlastmodified") {
          if (dav()) target = Target::LastModified;
        }
        break;
      }
      case xml::EventKind::EmptyTag:
        scopes.open(ev.attributes);
        if (in_resourcetype && current && scopes.is_dav(ev.name) && xml::local_name(ev.name) == "collection") {
          current->collection = true;
        }
        scopes.close();
        break;
      case xml::EventKind::EndTag: {
        std::string_view name = xml::local_name(ev.name);
        if ((name == "response" || name == "resourcetype") && !scopes.is_dav(ev.name)) name = {};
        scopes.close();
        if (name == "response") {
          if (current) {
            if (auto entry = finish_response(*current, base_path)) entries.push_back(std::move(*entry));
          }
          current.reset();
        } else if (name == "resourcetype") {
          in_resourcetype = false;
        } else {
          target = Target::None;
        }
        break;
      }
      case xml::EventKind::CData:
        // Character data as it stands; only an href takes it (as a piece of its text).
        if (target == Target::Href && current) {
          if (current->href) {
            current->href->append(ev.text);
          } else {
            current->href = std::string(ev.text);
          }
        }
        break;
      case xml::EventKind::Text: {
        if (target == Target::None || !current) break;
        scratch.clear();
        if (!xml::unescape(ev.text, scratch, error)) {
          return AppError::protocol(error + " in the text at byte " + std::to_string(ev.text.data() - text.data()));
        }
        switch (target) {
          case Target::Href:
            if (current->href) {
              *current->href += scratch;
            } else {
              current->href = scratch;
            }
            break;
          case Target::DisplayName:
            current->displayname = scratch;
            break;
          case Target::ContentLength:
            current->size = parse_content_length(scratch);
            break;
          case Target::LastModified:
            current->lastModified = parse_last_modified(scratch);
            break;
          case Target::None:
            break;
        }
        break;
      }
    }
  }
}

}  // namespace tolvrane
