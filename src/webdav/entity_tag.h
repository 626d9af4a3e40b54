#pragma once
// The drive's entity tags (getetag, ETag) and the one rule for weak ones.

#include <string_view>

namespace tolvrane {

// A tag as the server wrote it, viewed: W/"..." is weak, anything else is taken as strong.
class EntityTag {
 public:
  explicit EntityTag(std::string_view text) : text_(text) {}

  bool weak() const { return text_.starts_with("W/"); }
  // The tag without its weak mark. A server may call a version's tag weak while it is new (as
  // Apache does within the second of the last write) and strong later: both name one version.
  std::string_view opaque() const { return weak() ? text_.substr(2) : text_; }
  bool same_version(const EntityTag& other) const { return opaque() == other.opaque(); }
  // W/"..." with nothing after its closing quote: only such a weak tag can stand in an If
  // header's list (compared weakly there; If-Match compares strongly and never matches it).
  bool listable_weak() const {
    return text_.size() >= 4 && text_.starts_with("W/\"") && text_.back() == '"' &&
           text_.substr(3, text_.size() - 4).find('"') == std::string_view::npos;
  }

 private:
  std::string_view text_;
};

}  // namespace tolvrane
