#include "sync/door.h"

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "sync/planning.h"
#include "utf8.h"

namespace tolvrane {

namespace {

// The door of a context that was given none: every step is refused, as for a folder gone.
class NoFolder final : public LocalFolder {
 public:
  explicit NoFolder(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const override { return root_; }
  Result<std::optional<LocalFile>> look(std::string_view) const override { return missing(); }
  Result<std::vector<LocalMember>> list(std::string_view) const override { return missing(); }
  Result<LocalOpened> open_file(std::string_view) const override { return missing(); }
  Status make_folder(std::string_view) override { return missing(); }
  Status make_folders(std::string_view) override { return missing(); }
  Result<LocalNewFile> create_file(std::string_view, std::string_view, std::string_view, mode_t) override {
    return missing();
  }
  Status replace(std::string_view, std::string_view) override { return missing(); }
  Status rename_no_replace(std::string_view, std::string_view) override { return missing(); }
  Status remove_file(std::string_view) override { return missing(); }
  Status remove_folder(std::string_view) override { return missing(); }
  Status sync(std::string_view) override { return missing(); }
  Result<bool> held_by_another_program(std::string_view) const override { return missing(); }

 private:
  AppError missing() const {
    return AppError::other(
        fmt::format("Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas de retour.",
                    utf8::sanitized(root_.native())));
  }
  std::filesystem::path root_;
};

std::optional<std::int64_t> as_row_number(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(v);
}

// A file made after its row was read is not the file the row recorded, even with its size and
// time to the nanosecond (renamed away, another given its name and times). In whole seconds, and
// a second apart at least: the row's time, though on the file system's clock, is read a moment
// before the file system stamps, and rounded down, so that a file made just past a second's turn
// may be born in the second after its row.
bool born_after_row(const LocalFile& now, const EntryRow& row) {
  return now.born && *now.born != 0 && row.local_seen_at && *now.born > *row.local_seen_at + 1;
}

}  // namespace

Result<PassContext> with_folder(const PassContext& ctx) {
  PassContext own = ctx;
  if (!own.folder) {
    auto opened = open_local_folder(ctx.sync_root);
    if (!opened.ok()) return std::move(opened).error();
    own.folder = std::move(opened).value();
  }
  return own;
}

LocalFolder& door(const PassContext& ctx) {
  if (ctx.folder) return *ctx.folder;
  static thread_local std::shared_ptr<LocalFolder> none;
  if (!none || none->root() != ctx.sync_root) none = std::make_shared<NoFolder>(ctx.sync_root);
  return *none;
}

std::string rel_in(const PassContext& ctx, const std::filesystem::path& local) {
  // Both spelt alike first ("/a/./b", "/a//b" and "/a/b/" name one folder).
  const std::filesystem::path rel = local.lexically_normal().lexically_relative(ctx.sync_root.lexically_normal());
  if (rel.empty()) return "..";  // not below the root at all
  std::string out = rel.generic_string();
  return out == "." ? std::string() : out;
}

LocalFile local_file_of(const LocalEntry& entry) {
  LocalFile file;
  file.kind = entry.is_dir ? LocalKind::Folder : LocalKind::File;
  file.size = entry.is_dir ? 0 : entry.size;
  file.mtime = entry.mtime;
  file.mtime_ns = entry.mtime_ns;
  file.dev = entry.dev;
  file.ino = entry.ino;
  if (entry.born != 0) file.born = entry.born;
  return file;
}

LocalEntry local_entry_of(const LocalFile& file) {
  if (file.is_folder()) return LocalEntry{0, 0, true};
  LocalEntry entry{file.size, file.mtime, false, file.dev, file.ino, file.mtime_ns};
  if (file.born) entry.born = *file.born;
  return entry;
}

std::optional<LocalFile> local_file_of(const EntryRow& row) {
  if (row.is_dir || !row.local_size || *row.local_size < 0 || !row.local_mtime) return std::nullopt;
  LocalFile file;
  file.size = static_cast<std::uint64_t>(*row.local_size);
  file.mtime = *row.local_mtime;
  file.mtime_ns = row.local_mtime_ns.value_or(0);
  file.dev = static_cast<std::uint64_t>(row.local_dev.value_or(0));
  file.ino = static_cast<std::uint64_t>(row.local_ino.value_or(0));
  file.seen_at = row.local_seen_at;
  return file;
}

void set_local_side(EntryRow& row, const LocalFile& file) {
  row.local_size = as_row_number(file.size);
  row.local_mtime = file.mtime;
  row.local_seen_at = file.seen_at;
  row.local_mtime_ns = file.mtime_ns;
  // Which file it was, where known (a file's identity is never 0, 0).
  if (file.ino != 0) {
    row.local_dev = static_cast<std::int64_t>(file.dev);
    row.local_ino = static_cast<std::int64_t>(file.ino);
  } else {
    row.local_dev.reset();
    row.local_ino.reset();
  }
}

bool unchanged_since_row(const LocalFile& now, const EntryRow& row) {
  return now.is_file() && !born_after_row(now, row) && file_unchanged_since_row(row, now.size, now.mtime, now.mtime_ns);
}

bool still_the_planned_file(const std::optional<LocalFile>& now, const LocalEntry* planned, const EntryRow* row) {
  if (!planned) return !now;
  // A folder in the plan is never the file found now, so a file step over it is skipped.
  if (!now || planned->is_dir || !now->is_file()) return false;
  const LocalFile seen = local_file_of(*planned);
  // The file the walk saw, to the nanosecond (a same-size save within the walk's second moves
  // only those), and not another one made since where the file system says when files are made.
  if (!now->looks_like(seen) || now->mtime_ns != seen.mtime_ns) return false;
  if (now->born && seen.born && *now->born != *seen.born) return false;
  return !row || unchanged_since_row(*now, *row);
}

}  // namespace tolvrane
