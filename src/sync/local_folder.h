#pragma once
// The sync folder through one door. Every step the engine and the file commands take inside the
// sync folder (create, open, replace, rename, set aside, list, delete) goes through a LocalFolder:
// the real one acts relative to folders opened piece by piece from the root's descriptor and never
// follows a link at any piece; the tests' twin keeps a tree in memory.
//
// Items are named by their path relative to the root: plain pieces joined by "/", no leading or
// trailing "/", "" for the root itself (see local_rel_for in sync/paths.h). A relative path with
// an empty, "." or ".." piece is refused with a `protocol` error before anything is touched.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "files.h"

struct statx;

namespace tolvrane {

enum class LocalKind { File, Folder, Link, Other };

// What a local item looked like when it was read, in one value: the walk's entry, what an upload
// opened and a row's local side all hold or convert to it. Read by one statx without following a
// link (or one fstat-like statx of an open descriptor).
struct LocalFile {
  LocalKind kind = LocalKind::File;
  std::uint64_t size = 0;    // files only; 0 for the rest
  std::int64_t mtime = 0;    // st_mtim.tv_sec, a time before 1970 read as 0
  std::int64_t mtime_ns = 0;  // its nanoseconds
  // Which file it is; not part of what it looks like (a rename keeps them, a copy does not).
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // When the file was made, whole seconds, where the file system keeps it.
  std::optional<std::int64_t> born;
  // When it was read (just before), on the file system's clock, whole seconds; none when unknown.
  std::optional<std::int64_t> seen_at;

  bool is_file() const { return kind == LocalKind::File; }
  bool is_folder() const { return kind == LocalKind::Folder; }
  // What the planner compares: the kind and, for a file, its size and whole-second time.
  bool looks_like(const LocalFile& other) const {
    return kind == other.kind && (kind != LocalKind::File || (size == other.size && mtime == other.mtime));
  }
  // The very same file: dev and inode too.
  bool same_file(const LocalFile& other) const { return looks_like(other) && dev == other.dev && ino == other.ino; }
};

// The one conversion from what the system reports.
LocalFile local_file_from(const struct statx& sx);

// A member of a listed folder.
struct LocalMember {
  std::string name;  // the name as stored (bytes, not necessarily UTF-8)
  LocalFile file;
};

// A new file made by the folder for the caller to fill: its name (random, created exclusively)
// and the descriptor it is written through.
struct LocalNewFile {
  std::string name;
  files::UniqueFd fd;
};

// A file opened for reading (uploads, comparisons): its descriptor and what the opened file
// itself looks like (read from the descriptor, so it is the file whose bytes are read).
struct LocalOpened {
  files::UniqueFd fd;
  LocalFile file;
};

// Errors keep their system cause (`AppError::system`, errno) so the item-failure rule can read
// it: a link met at any piece is ELOOP (or ENOTDIR where a piece is no folder), a missing piece
// ENOENT, a name taken EEXIST. Texts name the full path ("suppression de {chemin} : …").
class LocalFolder {
 public:
  virtual ~LocalFolder() = default;

  // The root as given (for texts, the opener and what lies outside this interface).
  virtual const std::filesystem::path& root() const = 0;
  // root() / rel, for texts and for handing a file to another program.
  std::filesystem::path full_path(std::string_view rel) const { return rel.empty() ? root() : root() / rel; }

  // What `rel` is now; none when nothing is there (a missing parent too). The last piece is read
  // without following it (a link reads as Link); a link in a parent piece fails with ELOOP.
  virtual Result<std::optional<LocalFile>> look(std::string_view rel) const = 0;
  // The members of the folder `rel`, in no particular order ("." and ".." left out). Fails when
  // `rel` is no folder, or is reached through a link.
  virtual Result<std::vector<LocalMember>> list(std::string_view rel) const = 0;
  // Opens the regular file `rel` for reading without following a link at any piece.
  virtual Result<LocalOpened> open_file(std::string_view rel) const = 0;

  // Makes the folder `rel` (its parent must exist); Ok when a folder is already there.
  virtual Status make_folder(std::string_view rel) = 0;
  // Makes the missing folders of `rel` (and `rel` itself), none through a link.
  virtual Status make_folders(std::string_view rel) = 0;
  // A new file in the folder `folder_rel`: `prefix`, 16 random lower-case hex digits, `suffix`,
  // created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) with `mode` less the umask.
  virtual Result<LocalNewFile> create_file(std::string_view folder_rel, std::string_view prefix,
                                           std::string_view suffix, mode_t mode = 0666) = 0;
  // Renames `from` over `to` (renameat within or across folders, replacing a file at `to`).
  virtual Status replace(std::string_view from, std::string_view to) = 0;
  // Renames `from` to `to` only when `to` is free (AlreadyExists / EEXIST otherwise).
  virtual Status rename_no_replace(std::string_view from, std::string_view to) = 0;
  // Removes the file (or link, never what it points to) `rel`.
  virtual Status remove_file(std::string_view rel) = 0;
  // Removes the empty folder `rel` (ENOTEMPTY when it holds anything).
  virtual Status remove_folder(std::string_view rel) = 0;
  // Makes the file's data and the folder's entries durable (fsync of the file `rel`, or of the
  // folder `rel`).
  virtual Status sync(std::string_view rel) = 0;
  // Whether another program holds the file `rel` locked (flock or a POSIX record lock): its next
  // writes would go to a file replaced under it.
  virtual Result<bool> held_by_another_program(std::string_view rel) const = 0;
};

// The sync folder at `root` (an absolute path; a link at the root itself is followed, as the
// user chose it). Fails with the folder-missing text when it is not a folder.
Result<std::shared_ptr<LocalFolder>> open_local_folder(const std::filesystem::path& root);

}  // namespace tolvrane
