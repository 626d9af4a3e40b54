/*
 * Reads XML held in memory as a stream of events, and offers helpers for qualified names,
 * namespace declarations and entity references. PullReader keeps three pieces of state: a byte
 * position, a stack of open element names and a sticky failure flag. next() skips white-space
 * runs, hands out trimmed text, or passes markup to read_markup, which sends it on to the end-tag
 * or start-tag reader or skips it. Names, text and attributes in events are views into the input,
 * so the input must outlive the reader and every event. Text is never unescaped here; callers pass
 * it to unescape, which resolves each reference through resolve_reference.
 */
#include "webdav/xml_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "utf8.h"

namespace tolvrane::xml {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes at which the scan of a tag stops: one look-up instead of a chain of comparisons.
constexpr unsigned char kEndsName = 1;       // white space, ">", "/", "<"
constexpr unsigned char kAttributeMark = 2;  // a quote, ">", "/", "<"
// Built at compile time. ">", "/" and "<" carry both bits, so both the name scan and the attribute
// scan stop at them; quotes stop only the attribute scan, and white space stops only the name
// scan.
constexpr std::array<unsigned char, 256> kTagBytes = [] {
  std::array<unsigned char, 256> t{};
  for (const unsigned char c : {' ', '\t', '\r', '\n'}) t[c] |= kEndsName;
  for (const unsigned char c : {'>', '/', '<'}) t[c] |= kEndsName | kAttributeMark;
  for (const unsigned char c : {'"', '\''}) t[c] |= kAttributeMark;
  return t;
}();
// The cast to unsigned char makes bytes of 0x80 and above index entries 128 to 255 instead of a
// negative position.
bool tag_byte_is(char c, unsigned char what) { return (kTagBytes[static_cast<unsigned char>(c)] & what) != 0; }

// A name as it may appear in a one-line message: shortened at a character boundary, control
// characters replaced.
std::string printable(std::string_view name) {
  constexpr std::size_t kMax = 60;
  const std::size_t end = utf8::prefix(name, kMax).size();
  std::string out;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Bytes of 0x80 and above are kept, so multibyte UTF-8 characters before the cut pass through
    // unchanged.
    out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  if (end < name.size()) out += "...";
  return out;
}

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// `name` is the text between "&" and ";". Named entities are matched by length first; the resolved
// character is appended to `out`, and on failure `error` is set and `out` is left as it was.
bool resolve_reference(std::string_view name, std::string& out, std::string& error) {
  if (name.empty()) {
    error = "empty entity reference \"&;\"";
    return false;
  }
  if (name[0] != '#') {
    switch (name.size()) {
      case 2:
        if (name == "lt") return out.push_back('<'), true;
        if (name == "gt") return out.push_back('>'), true;
        break;
      case 3:
        if (name == "amp") return out.push_back('&'), true;
        break;
      case 4:
        if (name == "apos") return out.push_back('\''), true;
        if (name == "quot") return out.push_back('"'), true;
        break;
      default:
        break;
    }
    error = "unknown entity \"&" + printable(name) + ";\"";
    return false;
  }
  // Only a lowercase "x" marks hex; "#X41" falls into the decimal branch and fails on "X".
  // Example: "#x41" gives digits "41", value 0x41, and appends "A".
  const bool hex = name.size() > 1 && name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  std::uint32_t value = 0;
  // "#" or "#x" with no digits leaves `digits` empty and is refused. A sign such as "#-5" fails as
  // a non-digit.
  bool ok = !digits.empty();
  for (const char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      ok = false;
      break;
    }
    value = value * (hex ? 16 : 10) + d;
    // Checked after every digit, so `value` stays at or below 0x10FFFF * 16 + 15 and can never
    // overflow 32 bits.
    if (value > 0x10FFFF) {
      ok = false;
      break;
    }
  }
  // Zero and the UTF-16 surrogate range are not Unicode scalar values, so they are refused even
  // below 0x10FFFF.
  if (!ok || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
    error = "invalid character reference \"&" + printable(name) + ";\"";
    return false;
  }
  utf8::append(value, out);
  return true;
}

}  // namespace

// Example: "D:href" gives "href", and "a:b:c" gives "b:c", because only the first colon splits.
std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

void namespace_declarations(std::string_view attributes, std::string_view uri, std::vector<NamespaceDeclaration>& out) {
  // Attribute by attribute: a name, "=", a quoted value skipped whole, so that what a value holds
  // (" xmlns:D='urn:x'", say) is never taken for an attribute of its own.
  const std::size_t n = attributes.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && is_xml_space(attributes[i])) ++i;
    if (i >= n) return;
    const std::size_t name_start = i;
    while (i < n && attributes[i] != '=' && attributes[i] != '"' && attributes[i] != '\'' && !is_xml_space(attributes[i])) {
      ++i;
    }
    const std::string_view name = attributes.substr(name_start, i - name_start);
    while (i < n && is_xml_space(attributes[i])) ++i;
    // A name with no "=" (a bare word, for instance) ends the list, because the attributes after
    // it cannot be lined up.
    if (name.empty() || i >= n || attributes[i] != '=') return;
    ++i;
    while (i < n && is_xml_space(attributes[i])) ++i;
    if (i >= n || (attributes[i] != '"' && attributes[i] != '\'')) return;
    // The value closes at the next quote of the same kind, so a value in double quotes may hold
    // single quotes.
    const std::size_t close = attributes.find(attributes[i], i + 1);
    if (close == std::string_view::npos) return;
    const std::string_view value = attributes.substr(i + 1, close - i - 1);
    i = close + 1;

    if (!name.starts_with("xmlns")) continue;
    std::string_view prefix;
    // A name of exactly "xmlns" keeps the empty prefix and declares the default namespace.
    if (name.size() > 5) {
      if (name[5] != ':' || name.size() == 6) continue;  // "xmlnsfoo", or "xmlns:" with no prefix
      prefix = name.substr(6);
    }
    bool matches = value == uri;
    // Values are unescaped only when they contain "&". A value that fails to unescape counts as
    // not matching instead of ending the list.
    if (!matches && value.find('&') != std::string_view::npos) {
      std::string resolved;
      std::string error;
      matches = unescape(value, resolved, error) && resolved == uri;
    }
    // `prefix` is a view into `attributes`.
    out.push_back({prefix, matches, value.empty()});
  }
}

// On failure, `out` may already hold the text before the bad reference.
bool unescape(std::string_view raw, std::string& out, std::string& error) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const void* amp = std::memchr(raw.data() + pos, '&', raw.size() - pos);
    if (amp == nullptr) {
      out.append(raw.substr(pos));
      return true;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(amp) - raw.data());
    out.append(raw.substr(pos, at - pos));
    const std::size_t semi = raw.find(';', at + 1);
    if (semi == std::string_view::npos) {
      error = "\"&\" without a terminating \";\"";
      return false;
    }
    if (!resolve_reference(raw.substr(at + 1, semi - at - 1), out, error)) return false;
    pos = semi + 1;
  }
  return true;
}

// A UTF-8 byte-order mark is three bytes.
PullReader::PullReader(std::string_view input) : in_(input) {
  if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

EventKind PullReader::fail(std::string message) {
  failed_ = true;
  error_ = std::move(message);
  return EventKind::Error;
}

EventKind PullReader::next(Event& event) {
  if (failed_) return EventKind::Error;
  while (pos_ < in_.size()) {
    if (in_[pos_] == '<') {
      const EventKind kind = read_markup(event);
      // Comments, processing instructions, the document type declaration and empty CDATA sections
      // come back as End, and reading goes on.
      if (kind == EventKind::End) continue;  // markup without an event
      return kind;
    }
    // Between two tags there is mostly white space alone (a line break, an indent): skipped
    // before anything is searched.
    std::size_t b = pos_;
    while (b < in_.size() && is_xml_space(in_[b])) ++b;
    if (b == in_.size() || in_[b] == '<') {
      pos_ = b;
      continue;
    }
    const void* lt = std::memchr(in_.data() + b, '<', in_.size() - b);
    // Example: "  ab \n<x>" gives the Text "ab" and leaves pos_ on "<", so the next call reads the
    // tag.
    const std::size_t end = lt == nullptr ? in_.size() : static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data());
    std::size_t e = end;
    pos_ = end;
    while (e > b && is_xml_space(in_[e - 1])) --e;
    if (b < e) {
      event.kind = EventKind::Text;
      event.name = {};
      event.text = in_.substr(b, e - b);
      event.attributes = {};
      return EventKind::Text;
    }
  }
  // End comes back even while elements are still open; checking that the document is complete is
  // the caller's job.
  event.kind = EventKind::End;
  event.name = {};
  event.text = {};
  return EventKind::End;
}

bool PullReader::skip_past(std::string_view terminator) {
  const std::size_t at = in_.find(terminator, pos_);
  if (at == std::string_view::npos) return false;
  // On failure pos_ is left where it was; every caller then fails anyway.
  pos_ = at + terminator.size();
  return true;
}

// Starts just after "<!DOCTYPE" and leaves pos_ after its closing ">". A "]" with no open "[" is
// ignored.
bool PullReader::skip_doctype() {
  // Quoted literals and the internal subset in brackets may hold ">"; nothing inside is read.
  int depth = 0;
  char quote = 0;
  for (; pos_ < in_.size(); ++pos_) {
    const char c = in_[pos_];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      ++pos_;
      return true;
    }
  }
  return false;
}

// Returns End for markup that yields no event (it is skipped and reading goes on).
EventKind PullReader::read_markup(Event& event) {
  const std::string_view rest = in_.substr(pos_);
  const std::size_t start = pos_;
  // rest[0] is always "<" here, because next() calls this only at a "<".
  if (rest.size() >= 2 && rest[1] == '/') return read_end_tag(event);
  if (rest.size() >= 2 && rest[1] == '?') {
    pos_ += 2;
    if (!skip_past("?>")) return fail("unterminated processing instruction at byte " + std::to_string(start));
    return EventKind::End;
  }
  if (rest.size() >= 2 && rest[1] == '!') {
    if (rest.starts_with("<!--")) {
      pos_ += 4;
      if (!skip_past("-->")) return fail("unterminated comment at byte " + std::to_string(start));
      return EventKind::End;
    }
    if (rest.starts_with("<![CDATA[")) {
      pos_ += 9;
      const std::size_t content = pos_;
      if (!skip_past("]]>")) return fail("unterminated CDATA section at byte " + std::to_string(start));
      // pos_ - 3 is where "]]>" begins, the end of the content.
      const std::string_view text = trim_xml_space(in_.substr(content, pos_ - 3 - content));
      if (text.empty()) return EventKind::End;
      event.kind = EventKind::CData;
      event.name = {};
      event.text = text;
      event.attributes = {};
      return EventKind::CData;
    }
    if (rest.starts_with("<!DOCTYPE")) {
      pos_ += 9;
      if (!skip_doctype()) return fail("unterminated document type declaration at byte " + std::to_string(start));
      return EventKind::End;
    }
    // Input that ends partway through "<!DOCTYPE" or "<![CDATA[" (for example a final "<!DOC") is
    // reported as truncated, not as unknown markup.
    if (rest.size() < 9 && (std::string_view("<!DOCTYPE").starts_with(rest) ||
                            std::string_view("<![CDATA[").starts_with(rest))) {
      return fail("unexpected end of input inside markup at byte " + std::to_string(start));
    }
    return fail("unknown markup declaration at byte " + std::to_string(start));
  }
  return read_start_tag(event);
}

EventKind PullReader::read_end_tag(Event& event) {
  const std::size_t start = pos_;
  // Nearly always the open element's name and ">" straight after: checked in place, before any
  // search. Anything else takes the full reading below, with its messages.
  if (!open_.empty()) {
    const std::string_view open = open_.back();
    const std::size_t close = start + 2 + open.size();
    // The close < size test keeps both the ">" check and the compare within the input. Example:
    // with "D:href" open, "</D:href>" has ">" at start + 8.
    if (close < in_.size() && in_[close] == '>' && in_.compare(start + 2, open.size(), open) == 0) {
      pos_ = close + 1;
      open_.pop_back();
      event.kind = EventKind::EndTag;
      event.name = in_.substr(start + 2, open.size());
      event.text = {};
      event.attributes = {};
      return EventKind::EndTag;
    }
  }
  const void* gt = std::memchr(in_.data() + pos_, '>', in_.size() - pos_);
  if (gt == nullptr) return fail("unexpected end of input inside an end tag at byte " + std::to_string(start));
  const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(gt) - in_.data());
  // Trailing white space before ">" is dropped; leading white space stays and then fails the
  // match.
  std::string_view name = in_.substr(start + 2, close - start - 2);
  while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
  pos_ = close + 1;
  if (open_.empty()) {
    return fail("end tag </" + printable(name) + "> at byte " + std::to_string(start) + " has no open element");
  }
  if (open_.back() != name) {
    return fail("end tag </" + printable(name) + "> at byte " + std::to_string(start) + " does not match <" +
                printable(open_.back()) + ">");
  }
  open_.pop_back();
  event.kind = EventKind::EndTag;
  event.name = name;
  event.text = {};
  event.attributes = {};
  return EventKind::EndTag;
}

EventKind PullReader::read_start_tag(Event& event) {
  const std::size_t start = pos_;
  std::size_t i = pos_ + 1;
  const std::size_t n = in_.size();
  while (i < n && !tag_byte_is(in_[i], kEndsName)) ++i;
  const std::string_view name = in_.substr(start + 1, i - start - 1);
  if (i == n) return fail("unexpected end of input inside a tag at byte " + std::to_string(start));
  // "<>" and "< a" both give an empty name.
  if (name.empty()) return fail("malformed tag at byte " + std::to_string(start));
  // The attributes are not read here; only their quoting matters, for a ">" or "/" inside a value.
  const std::size_t attributes_start = i;
  for (; i < n; ++i) {
    const char c = in_[i];
    if (!tag_byte_is(c, kAttributeMark)) continue;
    if (c == '"' || c == '\'') {
      const void* close = std::memchr(in_.data() + i + 1, c, n - i - 1);
      // A quote that is never closed falls through to the end-of-input message.
      if (close == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(close) - in_.data());
    } else if (c == '>') {
      pos_ = i + 1;
      // Only start tags are pushed. Empty tags never are, so they never wait for an end tag.
      open_.push_back(name);
      event.kind = EventKind::StartTag;
      event.name = name;
      event.text = {};
      event.attributes = in_.substr(attributes_start, i - attributes_start);
      return EventKind::StartTag;
    } else if (c == '/') {
      // A "/" as the last byte means the input was cut short.
      if (i + 1 == n) break;
      // Outside quotes, "/" must come right before ">"; "<a b/c>" fails.
      if (in_[i + 1] != '>') return fail("malformed tag <" + printable(name) + "> at byte " + std::to_string(start));
      pos_ = i + 2;
      event.kind = EventKind::EmptyTag;
      event.name = name;
      event.text = {};
      // The attribute view stops before the "/", so it holds only what lies between the name and
      // "/>".
      event.attributes = in_.substr(attributes_start, i - attributes_start);
      return EventKind::EmptyTag;
    } else if (c == '<') {
      return fail("\"<\" inside the tag <" + printable(name) + "> at byte " + std::to_string(start));
    }
  }
  return fail("unexpected end of input inside the tag <" + printable(name) + "> at byte " + std::to_string(start));
}

}  // namespace tolvrane::xml
