#pragma once
// A small forward-only XML pull reader over text held in memory. It builds no tree, resolves no
// namespace, reads no DTD, expands no entity beyond the five predefined ones and never touches
// the network. Text is handed out raw (trimmed) and unescaped only when the caller asks.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvrane::xml {

enum class EventKind {
  StartTag,  // <name ...>
  EmptyTag,  // <name .../>, one event
  EndTag,    // </name>
  Text,      // a run of character data between two pieces of markup, trimmed, not empty
  CData,     // the content of a CDATA section, trimmed, not empty (never unescaped)
  End,       // the end of the input (open elements are allowed)
  Error,     // malformed input; error() describes it and every later call returns Error again
};

struct Event {
  EventKind kind = EventKind::End;
  std::string_view name;  // the qualified name of a tag
  std::string_view text;  // the raw (escaped) text of a Text event, the content of a CData event
  std::string_view attributes;  // a tag's raw attributes, between its name and its end
};

// One namespace declaration of a tag: xmlns="uri" (an empty prefix) or xmlns:prefix="uri", and
// whether the URI (its references resolved) is `uri`, or empty (xmlns="" undeclares the default).
struct NamespaceDeclaration {
  std::string_view prefix;
  bool matches = false;
  bool empty = false;
};
// Appends the declarations among a start or empty tag's raw attributes, in their order, each
// compared with `uri`. Only attribute names declare: text inside a quoted value never does.
// Attributes that cannot be read end the list.
void namespace_declarations(std::string_view attributes, std::string_view uri, std::vector<NamespaceDeclaration>& out);

// The part of a qualified name after its first ":", or the whole name.
std::string_view local_name(std::string_view qualified);

// Appends the text with its entity and character references resolved. Returns false with a
// one-line description in `error` for an unknown entity, a "&" without ";", or a reference that is
// signed, empty, zero or no Unicode scalar value.
bool unescape(std::string_view raw, std::string& out, std::string& error);

class PullReader {
 public:
  // A byte-order mark at the start of the text is skipped.
  explicit PullReader(std::string_view input);

  // The next event. Comments, processing instructions, the XML declaration and the document
  // type declaration produce none; an empty CDATA section neither.
  EventKind next(Event& event);

  // The description of the error after next() returned Error.
  const std::string& error() const { return error_; }

 private:
  EventKind fail(std::string message);
  EventKind read_markup(Event& event);
  EventKind read_end_tag(Event& event);
  EventKind read_start_tag(Event& event);
  bool skip_past(std::string_view terminator);
  bool skip_doctype();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::string error_;
  bool failed_ = false;
};

}  // namespace tolvrane::xml
