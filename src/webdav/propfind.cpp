#include "webdav/propfind.h"

#include <algorithm>
#include <cstring>

#include "ascii.h"
#include "utf8.h"
#include "webdav/charset.h"
#include "webdav/http_date.h"
#include "webdav/xml_reader.h"

namespace tolvrane {

#define TOLVRANE_PROPFIND_HEAD              \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" \
  "<D:propfind xmlns:D=\"DAV:\">\n"              \
  "  <D:prop>\n"                                 \
  "    <D:displayname/>\n"                       \
  "    <D:resourcetype/>\n"                      \
  "    <D:getcontentlength/>\n"                  \
  "    <D:getlastmodified/>\n"
#define TOLVRANE_PROPFIND_TAIL \
  "  </D:prop>\n"               \
  "</D:propfind>"
constexpr char kPropfindBodyText[] = TOLVRANE_PROPFIND_HEAD TOLVRANE_PROPFIND_TAIL;
constexpr char kPropfindTaggedBodyText[] = TOLVRANE_PROPFIND_HEAD "    <D:getetag/>\n" TOLVRANE_PROPFIND_TAIL;
#undef TOLVRANE_PROPFIND_HEAD
#undef TOLVRANE_PROPFIND_TAIL
const std::string_view kPropfindBody(kPropfindBodyText, sizeof kPropfindBodyText - 1);
const std::string_view kPropfindTaggedBody(kPropfindTaggedBodyText, sizeof kPropfindTaggedBodyText - 1);
static_assert(sizeof kPropfindBodyText - 1 == 197);
static_assert(sizeof kPropfindTaggedBodyText - 1 == 214);

namespace {

// Unicode white space trimmed. The texts read here nearly always begin and end with an ASCII
// character that is no white space, and then there is nothing to decode.
std::string_view trim_unicode_space(std::string_view text) {
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
  };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  return utf8::trim_white_space(text);
}

std::optional<std::int64_t> parse_last_modified(std::string_view text) {
  text = trim_unicode_space(text);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return parse_http_date(text);
}

// An entity tag is sent back as it stands in an If-Match header: one that no header could carry
// (a control character, a byte beyond ASCII) or that is too long is read as none.
std::optional<std::string> parse_etag(std::string_view text) {
  if (text.empty() || text.size() > kMaxETagBytes) return std::nullopt;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return std::nullopt;
  }
  return std::string(text);
}

// Whether a propstat's status line ("HTTP/1.1 200 OK") says its properties were found.
bool status_found(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return false;
  const std::string_view code = line.substr(space + 1, 3);
  return code[0] == '2' && code[1] >= '0' && code[1] <= '9' && code[2] >= '0' && code[2] <= '9' &&
         (line.size() == space + 4 || line[space + 4] == ' ');
}

// How much of a decoded, normalised path is the WebDAV address's own path: 0 when the path is
// not below it, npos when it is that path itself.
std::size_t base_length(std::string_view path, std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || !path.starts_with(base)) return 0;
  if (path.size() == base.size()) return std::string_view::npos;
  return path[base.size()] == '/' ? base.size() : 0;
}

enum class Target { None, Href, DisplayName, ContentLength, LastModified, ETag, Status };

// The names the reader acts on.
enum class Known {
  Other,
  Response,
  PropStat,
  Status,
  ResourceType,
  Collection,
  Href,
  DisplayName,
  ContentLength,
  LastModified,
  ETag
};

Known known_name(std::string_view local) {
  // Nearly each of them has a length of its own: two comparisons at most.
  switch (local.size()) {
    case 4:
      return local == "href" ? Known::Href : Known::Other;
    case 6:
      return local == "status" ? Known::Status : Known::Other;
    case 7:
      return local == "getetag" ? Known::ETag : Known::Other;
    case 8:
      return local == "response" ? Known::Response : local == "propstat" ? Known::PropStat : Known::Other;
    case 10:
      return local == "collection" ? Known::Collection : Known::Other;
    case 11:
      return local == "displayname" ? Known::DisplayName : Known::Other;
    case 12:
      return local == "resourcetype" ? Known::ResourceType : Known::Other;
    case 15:
      return local == "getlastmodified" ? Known::LastModified : Known::Other;
    case 16:
      return local == "getcontentlength" ? Known::ContentLength : Known::Other;
    default:
      return Known::Other;
  }
}

// A qualified name cut at its first ":"; without one, the prefix is empty (the default namespace).
struct QualifiedName {
  std::string_view prefix;
  std::string_view local;
};

QualifiedName split_name(std::string_view qualified) {
  // Names are short: a plain loop beats a call to memchr.
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    if (qualified[i] == ':') return {qualified.substr(0, i), qualified.substr(i + 1)};
  }
  return {{}, qualified};
}

// The namespaces in force while reading: which prefixes stand for DAV:. A prefix that no
// element declared is read as DAV: (servers leave them out), and so is the default namespace
// where xmlns="" undeclared it; a prefix bound to any other namespace never names a DAV: element.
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
      const bool dav = d.matches || (d.empty && d.prefix.empty());
      if (prefix_is_dav(d.prefix) != dav) scopes_.push_back({depth_, d.prefix, dav});
    }
  }
  void close() {
    while (!scopes_.empty() && scopes_.back().depth == depth_) scopes_.pop_back();
    if (depth_ > 0) --depth_;
  }
  // Whether an element of this prefix is of DAV:.
  bool is_dav(std::string_view prefix) const { return scopes_.empty() || prefix_is_dav(prefix); }

 private:
  bool prefix_is_dav(std::string_view prefix) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->prefix == prefix) return it->dav;
    }
    return true;
  }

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
  bool replaced = false;
  return percent_decode(text, replaced);
}

std::string percent_decode(std::string_view text, bool& replaced) {
  replaced = false;
  std::string bytes;
  if (std::memchr(text.data(), '%', text.size()) == nullptr) {
    bytes.assign(text);
  } else {
    // Decoding only shortens: written in place into a buffer of the text's size.
    bytes.resize(text.size());
    char* out = bytes.data();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[i];
      if (c == '%' && i + 2 < n) {
        const int hi = ascii::hex_value(text[i + 1]);
        const int lo = ascii::hex_value(text[i + 2]);
        if (hi >= 0 && lo >= 0) {
          *out++ = static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      *out++ = c;
    }
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  }
  if (utf8::valid(bytes)) return bytes;
  replaced = true;
  return utf8::sanitized(bytes);
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = trim_unicode_space(text);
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

namespace {

// The entry of a finished response, written into `entry` (a fresh one); false without an href.
bool build_entry(PendingEntry&& pending, std::string_view base_path, RemoteEntry& entry) {
  if (!pending.href) return false;
  std::string_view part = *pending.href;
  if (const std::size_t scheme = part.find("://"); scheme != std::string_view::npos) {
    const std::size_t slash = part.find('/', scheme + 3);
    part = slash == std::string_view::npos ? std::string_view("/") : part.substr(slash);
  }
  bool replaced = false;
  std::string decoded = percent_decode(part, replaced);
  std::size_t end = decoded.size();
  while (end > 0 && decoded[end - 1] == '/') --end;
  // Below the address's own path, the part above it is dropped: the root of the drive is "/".
  const std::size_t drop = end == 0 ? std::string_view::npos : base_length(std::string_view(decoded).substr(0, end), base_path);

  if (drop == std::string_view::npos) {
    entry.path = "/";
  } else {
    // The decoded text becomes the path itself: no second copy.
    decoded.resize(end);
    decoded.erase(0, drop);
    entry.path = std::move(decoded);
  }
  const std::string_view path = entry.path;
  if (pending.displayname && !pending.displayname->empty()) {
    entry.name = std::move(*pending.displayname);
  } else if (path != "/") {
    const std::size_t last = path.rfind('/');
    entry.name.assign(last == std::string_view::npos ? path : path.substr(last + 1));
  }
  entry.path_replaced = replaced;
  entry.is_dir = pending.collection;
  if (!pending.collection) {
    entry.size = pending.size;
    entry.etag = std::move(pending.etag);
  }
  entry.lastModified = pending.lastModified;
  return true;
}

// After the first few responses, room for as many more as the rest of the answer holds at their
// length, and a little over: growing the list by doubling moved every entry read so far each time.
// Never more room than the answer's own size, whatever its first responses were like.
constexpr std::size_t kEntriesBeforeSizing = 16;

void reserve_for_answer(std::vector<RemoteEntry>& entries, std::string_view text, std::string_view last_tag) {
  const auto read = static_cast<std::size_t>(last_tag.data() + last_tag.size() - text.data());
  if (read >= text.size()) return;
  const std::size_t expected = entries.size() + (text.size() - read) / (read / entries.size() + 1);
  entries.reserve(std::min(expected + expected / 8, text.size() / sizeof(RemoteEntry)));
}

}  // namespace

std::optional<RemoteEntry> finish_response(const PendingEntry& pending, std::string_view base_path) {
  return finish_response(PendingEntry(pending), base_path);
}

std::optional<RemoteEntry> finish_response(PendingEntry&& pending, std::string_view base_path) {
  std::optional<RemoteEntry> entry(std::in_place);
  if (!build_entry(std::move(pending), base_path, *entry)) return std::nullopt;
  return entry;
}

Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text, std::string_view base_path) {
  xml::PullReader reader(text);
  xml::Event ev;
  std::vector<RemoteEntry> entries;
  std::optional<PendingEntry> current;
  Target target = Target::None;
  bool in_resourcetype = false;
  // The entity tag read in the open propstat, kept only if its status says it was found (a
  // server may list the property it lacks, in a 404 propstat).
  bool in_propstat = false;
  // Its status line, read only when an entity tag depends on it; none (empty) means found.
  std::string_view propstat_status;
  std::optional<std::string> propstat_etag;
  // The entity tag's text so far: all of its pieces, as for an href (comments split a text,
  // CDATA sections are text), judged whole after each piece.
  std::string etag_text;
  const auto take_etag_piece = [&](std::string_view piece) {
    etag_text.append(piece);
    (in_propstat ? propstat_etag : current->etag) = parse_etag(etag_text);
  };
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
        const QualifiedName name = split_name(ev.name);
        const Known known = known_name(name.local);
        // A name the reader acts on counts only in DAV: (its prefix looked up only then).
        if (known == Known::Other || !scopes.is_dav(name.prefix)) break;
        switch (known) {
          case Known::Response:
            current.emplace();
            in_propstat = false;
            break;
          case Known::PropStat:
            in_propstat = true;
            propstat_status = {};
            propstat_etag.reset();
            break;
          case Known::Status:
            if (in_propstat) target = Target::Status;
            break;
          case Known::ETag:
            target = Target::ETag;
            etag_text.clear();
            break;
          case Known::ResourceType:
            in_resourcetype = true;
            break;
          case Known::Collection:
            if (in_resourcetype && current) current->collection = true;
            break;
          case Known::Href:
            target = Target::Href;
            // The text of an href is all of its pieces: runs split by comments, CDATA sections.
            if (current) current->href.reset();
            break;
          case Known::DisplayName:
            target = Target::DisplayName;
            break;
          case Known::ContentLength:
            target = Target::ContentLength;
            break;
          case Known::LastModified:
            target = Target::LastModified;
            break;
          case Known::Other:
            break;
        }
        break;
      }
      case xml::EventKind::EmptyTag:
        scopes.open(ev.attributes);
        if (in_resourcetype && current) {
          const QualifiedName name = split_name(ev.name);
          if (known_name(name.local) == Known::Collection && scopes.is_dav(name.prefix)) current->collection = true;
        }
        scopes.close();
        break;
      case xml::EventKind::EndTag: {
        const QualifiedName name = split_name(ev.name);
        Known known = known_name(name.local);
        if ((known == Known::Response || known == Known::ResourceType || known == Known::PropStat) &&
            !scopes.is_dav(name.prefix)) {
          known = Known::Other;
        }
        scopes.close();
        if (known == Known::PropStat) {
          if (in_propstat && propstat_etag && current && (propstat_status.empty() || status_found(propstat_status))) {
            current->etag = std::move(propstat_etag);
          }
          propstat_etag.reset();
          in_propstat = false;
          target = Target::None;
        } else if (known == Known::Response) {
          if (current) {
            // Built where it is kept: an entry is large, and moving it twice per response showed.
            if (!build_entry(std::move(*current), base_path, entries.emplace_back())) entries.pop_back();
            if (entries.size() == kEntriesBeforeSizing) reserve_for_answer(entries, text, ev.name);
          }
          current.reset();
        } else if (known == Known::ResourceType) {
          in_resourcetype = false;
        } else {
          target = Target::None;
        }
        break;
      }
      case xml::EventKind::CData:
        // Character data as it stands; only an href and an entity tag take it (as a piece of
        // their text).
        if (target == Target::Href && current) {
          if (current->href) {
            current->href->append(ev.text);
          } else {
            current->href.emplace(ev.text);
          }
        } else if (target == Target::ETag && current) {
          take_etag_piece(ev.text);
        }
        break;
      case xml::EventKind::Text: {
        if (target == Target::None || !current) break;
        // A status line is read as it stands (it is never unescaped).
        if (target == Target::Status) {
          propstat_status = ev.text;
          break;
        }
        // Only a text with a reference needs unescaping; the others are taken as they stand.
        std::string_view value = ev.text;
        if (std::memchr(value.data(), '&', value.size()) != nullptr) {
          scratch.clear();
          if (!xml::unescape(ev.text, scratch, error)) {
            return AppError::protocol(error + " in the text at byte " + std::to_string(ev.text.data() - text.data()));
          }
          value = scratch;
        }
        switch (target) {
          case Target::Href:
            if (current->href) {
              current->href->append(value);
            } else {
              current->href.emplace(value);
            }
            break;
          case Target::DisplayName:
            if (current->displayname) {
              current->displayname->assign(value);
            } else {
              current->displayname.emplace(value);
            }
            break;
          case Target::ContentLength:
            current->size = parse_content_length(value);
            break;
          case Target::LastModified:
            current->lastModified = parse_last_modified(value);
            break;
          case Target::ETag:
            take_etag_piece(value);
            break;
          case Target::Status:
          case Target::None:
            break;
        }
        break;
      }
    }
  }
}

}  // namespace tolvrane
