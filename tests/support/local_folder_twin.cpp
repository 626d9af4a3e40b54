/*
 * Keeps a local folder tree in memory as Nodes owned by their parent's members map, and answers
 * the calls a program makes on a real folder: looks, listings, opens, creates, renames and
 * removals, failing with errno codes as a file system would. Each of these calls first runs the
 * hooks registered with before for its operation and path, then works under mutex_, then is
 * recorded in log_ with its errno through logged. Tests can thus change the tree at exact moments
 * and ask afterwards what touched a path. The user-side methods (write, link, erase, swap_for_link
 * and the like) change the tree directly, with no hooks and no logging. Files made by create_file
 * keep their bytes in a memfd until settle copies them into the node.
 */
#include "local_folder_twin.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace tolvrane::test {

// One entry of the tree; which fields matter depends on kind: bytes and memfd for files, target
// for links, members for folders. A node is owned by the unique_ptr in its parent's members, or by
// parked_ while swapped out.
struct LocalFolderTwin::Node {
  LocalKind kind = LocalKind::File;
  std::string bytes;   // a file's
  std::string target;  // a link's
  // A folder's members by their compared name (folded in the case-folding variant), each with
  // the name as stored.
  std::map<std::string, std::pair<std::string, std::unique_ptr<Node>>> members;
  timespec mtime{};
  // born is taken from the first mtime and never changes; ino comes from a counter, so each node
  // this twin makes gets its own number.
  std::int64_t born = 0;
  std::uint64_t ino = 0;
  int memfd = -1;  // a file made by create_file, until it is renamed into place
  // Only read by held_by_another_program; no other call refuses a locked file.
  bool locked = false;

  // A created file dropped before it was settled still has its memfd closed here.
  ~Node() {
    if (memfd >= 0) ::close(memfd);
  }
};

// Where a relative path leads: its parent folder (none when a parent piece is missing), the
// name of its last piece and the node there (none when nothing is).
struct LocalFolderTwin::Found {
  Node* parent = nullptr;
  std::string name;
  Node* node = nullptr;
};

namespace {

// The default clock; make_node, settle and file_of read time only through clock.
timespec real_time() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// The pieces of a relative path; none when one is empty, "." or "..".
std::optional<std::vector<std::string>> pieces_of(std::string_view rel) {
  std::vector<std::string> out;
  // The empty path is the top folder, zero pieces rather than a failure, whereas "a//b", "./a" or
  // "a/" give nullopt.
  if (rel.empty()) return out;
  for (std::size_t start = 0;;) {
    const std::size_t end = rel.find('/', start);
    const std::string_view piece = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    out.emplace_back(piece);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// True when rel is top itself or inside it by whole pieces: "a/b" is below "a", "ab" is not, and
// an empty top holds every path.
bool at_or_below(std::string_view rel, std::string_view top) {
  if (top.empty()) return true;
  return rel == top || (rel.size() > top.size() && rel.starts_with(top) && rel[top.size()] == '/');
}

// The operations touched leaves out when reads are not wanted; open_file is not among them, so
// opens are listed either way.
bool is_read(std::string_view op) { return op == "look" || op == "list" || op == "sync" || op == "held"; }

}  // namespace

// make_node for the top folder reads clock, so the top's mtime and born come from the real time.
LocalFolderTwin::LocalFolderTwin(std::filesystem::path root, Case names)
    : clock(real_time), root_(std::move(root)), case_(names), top_(make_node(LocalKind::Folder)) {}

LocalFolderTwin::~LocalFolderTwin() = default;

std::unique_ptr<LocalFolderTwin::Node> LocalFolderTwin::make_node(LocalKind kind) const {
  auto node = std::make_unique<Node>();
  node->kind = kind;
  node->mtime = clock();
  node->born = node->mtime.tv_sec;
  node->ino = next_ino_++;
  return node;
}

// Maps ASCII capitals and the two-byte capitals C3 80..C3 9E up by 0x20, except C3 97: "Été" (C3
// 89 74 C3 A9) folds to "été" (C3 A9 74 C3 A9). Other letters keep their case.
std::string LocalFolderTwin::fold(std::string_view name) const {
  if (case_ == Case::Sensitive) return std::string(name);
  // ASCII letters, and the Latin-1 letters of U+00C0..U+00DE (two bytes, C3 80..C3 9E) but ×.
  std::string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC3 && i + 1 < out.size()) {
      auto d = static_cast<unsigned char>(out[i + 1]);
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
      // The byte after C3 is stepped over whether or not it changed, so it is never taken as an
      // ASCII letter.
      ++i;
    }
  }
  return out;
}

// The message joins the verb with full_path(rel), and err travels in the error so that logged can
// record it.
AppError LocalFolderTwin::failure(std::string_view verb, std::string_view rel, int err) const {
  return AppError::system(fmt::format("{} {}", verb, full_path(rel).string()), err);
}

// Walks every piece but the last through folders by folded name: a missing piece gives ENOENT, a
// link ELOOP, anything else that is not a folder ENOTDIR. The last piece may be absent (node null)
// with parent still set, which the create calls rely on. The empty path is a protocol error unless
// root_allowed, and then yields the top with no parent.
Result<LocalFolderTwin::Found> LocalFolderTwin::resolve(std::string_view rel, std::string_view verb,
                                                        bool root_allowed) const {
  auto pieces = pieces_of(rel);
  if (!pieces) return AppError::protocol(fmt::format("chemin local invalide : {}", rel));
  Found found;
  if (pieces->empty()) {
    if (!root_allowed) return AppError::protocol("chemin local vide");
    found.node = top_.get();
    return found;
  }
  Node* folder = top_.get();
  for (std::size_t i = 0; i + 1 < pieces->size(); ++i) {
    auto it = folder->members.find(fold((*pieces)[i]));
    if (it == folder->members.end()) return failure(verb, rel, ENOENT);
    Node* next = it->second.second.get();
    // Links are never followed: one before the last piece fails outright.
    if (next->kind == LocalKind::Link) return failure(verb, rel, ELOOP);
    if (next->kind != LocalKind::Folder) return failure(verb, rel, ENOTDIR);
    folder = next;
  }
  found.parent = folder;
  found.name = pieces->back();
  auto it = folder->members.find(fold(found.name));
  // In the folding variant, asking for "README" finds a stored "Readme"; found.name keeps the
  // spelling asked for, not the stored one.
  if (it != folder->members.end()) found.node = it->second.second.get();
  return found;
}

// Copies a created file's memfd into bytes, stamps mtime as the moment writing ended, and closes
// the memfd, so later writes through the creator's duplicate no longer reach the node. When fstat
// fails, bytes and mtime stay as they were but the memfd is still closed.
void LocalFolderTwin::settle(Node& node) const {
  if (node.memfd < 0) return;
  struct stat st {};
  if (::fstat(node.memfd, &st) == 0) {
    node.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // pread works from explicit offsets, independent of the file offset the creator's duplicate
    // shares; an error or a zero read stops with what was read so far.
    while (got < node.bytes.size()) {
      const ssize_t n = ::pread(node.memfd, node.bytes.data() + got, node.bytes.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    node.bytes.resize(got);
    node.mtime = clock();
  }
  ::close(node.memfd);
  node.memfd = -1;
}

// While a created file is unsettled, its size is read live from the memfd, so a look sees what has
// been written without settling it. Folders and links report size 0, a negative mtime second reads
// as 0, and seen_at is the clock at the call.
LocalFile LocalFolderTwin::file_of(const Node& node) const {
  LocalFile f;
  f.kind = node.kind;
  std::uint64_t size = node.bytes.size();
  if (node.memfd >= 0) {
    struct stat st {};
    if (::fstat(node.memfd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  }
  f.size = node.kind == LocalKind::File ? size : 0;
  f.mtime = node.mtime.tv_sec < 0 ? 0 : node.mtime.tv_sec;
  f.mtime_ns = node.mtime.tv_nsec;
  f.dev = kDevice;
  f.ino = node.ino;
  f.born = node.born;
  f.seen_at = clock().tv_sec;
  return f;
}

// Counts matches and collects the due hooks under the lock, then runs them after releasing it, so
// a hook can call back into the twin. An empty op or rel matches anything; nth 0 fires on every
// match and nth 2 only on the second one.
void LocalFolderTwin::run_hooks(std::string_view op, std::string_view rel) const {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& hook : hooks_) {
      if (!hook.op.empty() && hook.op != op) continue;
      if (!hook.rel.empty() && hook.rel != rel) continue;
      ++hook.seen;
      if (hook.nth == 0 || hook.seen == hook.nth) due.push_back(hook.run);
    }
  }
  for (auto& run : due) run();
}

template <typename T>
T LocalFolderTwin::logged(std::string_view op, std::string_view rel, std::string_view to, T result) const {
  int err = 0;
  if (!result.ok()) {
    const AppError& e = result.error();
    err = e.kind() == ErrorKind::AlreadyExists ? EEXIST : e.system_errno() != 0 ? e.system_errno() : EIO;
  }
  std::lock_guard lock(mutex_);
  log_.push_back(Logged{std::string(op), std::string(rel), std::string(to), err});
  return result;
}

// --- Reading ------------------------------------------------------------------------------------

Result<std::optional<LocalFile>> LocalFolderTwin::look(std::string_view rel) const {
  // Hooks run before the lock is taken, so the look sees whatever state the hook left.
  run_hooks("look", rel);
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lecture de");
  Result<std::optional<LocalFile>> out = std::optional<LocalFile>();
  if (!found.ok()) {
    // A missing parent, or a file on the way, is nothing there; a link on the way is a failure.
    const int err = found.error().system_errno();
    if (err != ENOENT && err != ENOTDIR) out = std::move(found).error();
  } else if (found->node) {
    out = std::optional<LocalFile>(file_of(*found->node));
  }
  return logged("look", rel, {}, std::move(out));
}

Result<std::vector<LocalMember>> LocalFolderTwin::list(std::string_view rel) const {
  run_hooks("list", rel);
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lecture de");
  Result<std::vector<LocalMember>> out = std::vector<LocalMember>();
  if (!found.ok()) {
    out = std::move(found).error();
  } else if (!found->node) {
    out = failure("lecture de", rel, ENOENT);
  } else if (found->node->kind == LocalKind::Link) {
    out = failure("lecture de", rel, ELOOP);
  } else if (found->node->kind != LocalKind::Folder) {
    out = failure("lecture de", rel, ENOTDIR);
  } else {
    // Members come in folded-name order, each under its stored name.
    for (const auto& [key, member] : found->node->members) out->push_back(LocalMember{member.first, file_of(*member.second)});
  }
  return logged("list", rel, {}, std::move(out));
}

// Returns a fresh memfd holding a copy of the bytes, rewound to the start, so reading it never
// changes the twin. The file is settled first, so opening a created file cuts off its creator's
// writes.
Result<LocalOpened> LocalFolderTwin::open_file(std::string_view rel) const {
  run_hooks("open_file", rel);
  std::lock_guard lock(mutex_);
  auto opened = [&]() -> Result<LocalOpened> {
    auto found = resolve(rel, "ouverture de", false);
    if (!found.ok()) return std::move(found).error();
    if (!found->node) return failure("ouverture de", rel, ENOENT);
    if (found->node->kind == LocalKind::Link) return failure("ouverture de", rel, ELOOP);
    if (found->node->kind == LocalKind::Folder) return failure("ouverture de", rel, EISDIR);
    if (found->node->kind != LocalKind::File) return failure("ouverture de", rel, EINVAL);
    settle(*found->node);
    files::UniqueFd fd(::memfd_create("twin-open", MFD_CLOEXEC));
    // Failures after the file was found are reported as a read, with the errno of the failing
    // call.
    if (fd.get() < 0) return failure("lecture de", rel, errno);
    if (!files::write_all(fd.get(), found->node->bytes) || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
      return failure("lecture de", rel, errno);
    }
    return LocalOpened{std::move(fd), file_of(*found->node)};
  }();
  return logged("open_file", rel, {}, std::move(opened));
}

Result<bool> LocalFolderTwin::held_by_another_program(std::string_view rel) const {
  run_hooks("held", rel);
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lecture de", false);
  Result<bool> out = false;
  if (!found.ok()) {
    out = std::move(found).error();
  } else {
    // False when nothing is there or the entry is not a file; only a failed resolve is an error.
    out = found->node && found->node->kind == LocalKind::File && found->node->locked;
  }
  return logged("held", rel, {}, std::move(out));
}

// Changes nothing in the tree: it checks that a non-link exists at rel (the top included), so the
// sync shows in the log with its outcome.
Status LocalFolderTwin::sync(std::string_view rel) {
  run_hooks("sync", rel);
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "écriture de");
  Status out;
  if (!found.ok()) {
    out = std::move(found).error();
  } else if (!found->node) {
    out = failure("écriture de", rel, ENOENT);
  } else if (found->node->kind == LocalKind::Link) {
    out = failure("écriture de", rel, ELOOP);
  }
  return logged("sync", rel, {}, std::move(out));
}

// --- Changing -----------------------------------------------------------------------------------

Status LocalFolderTwin::make_folder(std::string_view rel) {
  run_hooks("make_folder", rel);
  std::lock_guard lock(mutex_);
  auto made = [&]() -> Status {
    auto found = resolve(rel, "création de", false);
    if (!found.ok()) return std::move(found).error();
    // An existing folder counts as made; a file or link there fails with EEXIST.
    if (found->node) return found->node->kind == LocalKind::Folder ? Status{} : Status(failure("création de", rel, EEXIST));
    found->parent->members[fold(found->name)] = {found->name, make_node(LocalKind::Folder)};
    found->parent->mtime = clock();
    return {};
  }();
  return logged("make_folder", rel, {}, std::move(made));
}

// Creates each missing piece in turn; folders made before a failure stay. An empty rel succeeds
// with nothing made.
Status LocalFolderTwin::make_folders(std::string_view rel) {
  run_hooks("make_folders", rel);
  std::lock_guard lock(mutex_);
  auto made = [&]() -> Status {
    auto pieces = pieces_of(rel);
    if (!pieces) return AppError::protocol(fmt::format("chemin local invalide : {}", rel));
    Node* folder = top_.get();
    for (const auto& piece : *pieces) {
      auto it = folder->members.find(fold(piece));
      if (it == folder->members.end()) {
        it = folder->members.emplace(fold(piece), std::make_pair(piece, make_node(LocalKind::Folder))).first;
        folder->mtime = clock();
      }
      Node* next = it->second.second.get();
      if (next->kind == LocalKind::Link) return failure("création de", rel, ELOOP);
      if (next->kind != LocalKind::Folder) return failure("création de", rel, ENOTDIR);
      folder = next;
    }
    return {};
  }();
  return logged("make_folders", rel, {}, std::move(made));
}

// The mode is ignored. The name is prefix, 16 random hex digits and suffix, drawn again until no
// member folds to it. The caller gets a duplicate of the node's memfd and writes through it until
// something settles the node.
Result<LocalNewFile> LocalFolderTwin::create_file(std::string_view folder_rel, std::string_view prefix,
                                                  std::string_view suffix, mode_t) {
  run_hooks("create_file", folder_rel);
  std::lock_guard lock(mutex_);
  std::string name;
  auto made = [&]() -> Result<LocalNewFile> {
    auto found = resolve(folder_rel, "création de");
    if (!found.ok()) return std::move(found).error();
    if (!found->node) return failure("création de", folder_rel, ENOENT);
    if (found->node->kind == LocalKind::Link) return failure("création de", folder_rel, ELOOP);
    if (found->node->kind != LocalKind::Folder) return failure("création de", folder_rel, ENOTDIR);
    // One generator per thread, seeded once.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    do {
      name = fmt::format("{}{:016x}{}", prefix, random(), suffix);
    } while (found->node->members.contains(fold(name)));
    auto node = make_node(LocalKind::File);
    node->memfd = ::memfd_create("twin-new", MFD_CLOEXEC);
    if (node->memfd < 0) return failure("création de", folder_rel, errno);
    files::UniqueFd fd(::dup(node->memfd));
    if (fd.get() < 0) return failure("création de", folder_rel, errno);
    found->node->members[fold(name)] = {name, std::move(node)};
    found->node->mtime = clock();
    return LocalNewFile{name, std::move(fd)};
  }();
  // name is set inside made, so the logged path is built only after made has run.
  const std::string rel = folder_rel.empty() ? name : std::string(folder_rel) + "/" + name;
  return logged("create_file", rel, {}, std::move(made));
}

Status LocalFolderTwin::rename(std::string_view from, std::string_view to, bool replace, std::string_view op) {
  run_hooks(op, from);
  std::lock_guard lock(mutex_);
  auto renamed = [&]() -> Status {
    auto source = resolve(from, "renommage de", false);
    if (!source.ok()) return std::move(source).error();
    if (!source->node) return failure("renommage de", from, ENOENT);
    auto target = resolve(to, "renommage de", false);
    if (!target.ok()) return std::move(target).error();
    Node* moving = source->node;
    Node* there = target->node;
    // Onto itself: only a change of case in the case-folding variant is a rename.
    const bool same_name = there == moving && source->parent == target->parent && source->name == target->name;
    // Without replace, an existing target fails with already_exists, and so does renaming a node
    // onto its own name; with replace, renaming onto itself goes ahead and stores the entry again.
    if (there && !replace && (there != moving || same_name)) return AppError::already_exists();
    if (there && there != moving) {
      if (there->kind == LocalKind::Folder && moving->kind != LocalKind::Folder) return failure("renommage de", to, EISDIR);
      if (there->kind != LocalKind::Folder && moving->kind == LocalKind::Folder) return failure("renommage de", to, ENOTDIR);
      if (there->kind == LocalKind::Folder && !there->members.empty()) return failure("renommage de", to, ENOTEMPTY);
    }
    // A folder cannot go inside itself.
    if (moving->kind == LocalKind::Folder && at_or_below(fold(to), fold(from)) && fold(to) != fold(from)) {
      return failure("renommage de", to, EINVAL);
    }
    // Settling first fixes a created file's content as written so far and cuts off its creator's
    // descriptor.
    settle(*moving);
    auto entry = source->parent->members.find(fold(source->name));
    // Erasing before storing lets a case-only rename reuse the same key with the new spelling; a
    // replaced target is destroyed when its slot is overwritten.
    std::unique_ptr<Node> node = std::move(entry->second.second);
    source->parent->members.erase(entry);
    target->parent->members[fold(target->name)] = {target->name, std::move(node)};
    source->parent->mtime = target->parent->mtime = clock();
    return {};
  }();
  // Logged with both from and to, so touched finds the rename by either path.
  return logged(op, from, to, std::move(renamed));
}

Status LocalFolderTwin::replace(std::string_view from, std::string_view to) { return rename(from, to, true, "replace"); }

Status LocalFolderTwin::rename_no_replace(std::string_view from, std::string_view to) {
  return rename(from, to, false, "rename_no_replace");
}

// Removes files and links but not folders; a created file's memfd is closed by ~Node as it goes.
Status LocalFolderTwin::remove_file(std::string_view rel) {
  run_hooks("remove_file", rel);
  std::lock_guard lock(mutex_);
  auto removed = [&]() -> Status {
    auto found = resolve(rel, "suppression de", false);
    if (!found.ok()) return std::move(found).error();
    if (!found->node) return failure("suppression de", rel, ENOENT);
    if (found->node->kind == LocalKind::Folder) return failure("suppression de", rel, EISDIR);
    found->parent->members.erase(fold(found->name));
    found->parent->mtime = clock();
    return {};
  }();
  return logged("remove_file", rel, {}, std::move(removed));
}

// Only an empty folder can be removed; the top is refused by resolve.
Status LocalFolderTwin::remove_folder(std::string_view rel) {
  run_hooks("remove_folder", rel);
  std::lock_guard lock(mutex_);
  auto removed = [&]() -> Status {
    auto found = resolve(rel, "suppression de", false);
    if (!found.ok()) return std::move(found).error();
    if (!found->node) return failure("suppression de", rel, ENOENT);
    if (found->node->kind != LocalKind::Folder) return failure("suppression de", rel, ENOTDIR);
    if (!found->node->members.empty()) return failure("suppression de", rel, ENOTEMPTY);
    found->parent->members.erase(fold(found->name));
    found->parent->mtime = clock();
    return {};
  }();
  return logged("remove_folder", rel, {}, std::move(removed));
}

// --- The user's side ----------------------------------------------------------------------------

void LocalFolderTwin::mkdirs(const std::string& rel) {
  std::lock_guard lock(mutex_);
  const auto pieces = pieces_of(rel);
  if (!pieces) throw std::runtime_error("not a relative path: " + rel);
  Node* folder = top_.get();
  for (const auto& piece : *pieces) {
    // operator[] inserts an empty entry for a missing piece, filled on the next line.
    auto& member = folder->members[fold(piece)];
    if (!member.second) member = {piece, make_node(LocalKind::Folder)};
    if (member.second->kind != LocalKind::Folder) throw std::runtime_error("not a folder on the way: " + rel);
    folder = member.second.get();
  }
}

// Creates the parent folders and the file as needed, then replaces its bytes. Settling first
// closes any open memfd, so a later settle cannot overwrite the bytes written here.
void LocalFolderTwin::write(const std::string& rel, std::string bytes) {
  std::lock_guard lock(mutex_);
  const auto slash = rel.rfind('/');
  if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
  auto found = resolve(rel, "écriture de");
  if (!found.ok()) throw std::runtime_error("write " + rel + ": " + found.error().message());
  if (found->node && found->node->kind != LocalKind::File) throw std::runtime_error("not a file: " + rel);
  if (!found->node) {
    found->parent->members[fold(found->name)] = {found->name, make_node(LocalKind::File)};
    found->node = found->parent->members[fold(found->name)].second.get();
  }
  settle(*found->node);
  found->node->bytes = std::move(bytes);
  found->node->mtime = clock();
}

// The target is stored verbatim and never resolved; anything already at rel makes the call throw.
void LocalFolderTwin::link(const std::string& rel, std::string target) {
  std::lock_guard lock(mutex_);
  const auto slash = rel.rfind('/');
  if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
  auto found = resolve(rel, "lien de");
  if (!found.ok() || found->node) throw std::runtime_error("cannot make the link " + rel);
  auto node = make_node(LocalKind::Link);
  node->target = std::move(target);
  found->parent->members[fold(found->name)] = {found->name, std::move(node)};
}

// Does nothing when the path is bad or empty or nothing is there; otherwise removes any kind, a
// folder with all its contents.
void LocalFolderTwin::erase(const std::string& rel) {
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "suppression de");
  if (found.ok() && found->node && found->parent) found->parent->members.erase(fold(found->name));
}

// Settles first, so the bytes include writes made through a created file's descriptor, and that
// descriptor stops reaching the node.
std::optional<std::string> LocalFolderTwin::bytes(const std::string& rel) const {
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lecture de");
  if (!found.ok() || !found->node || found->node->kind != LocalKind::File) return std::nullopt;
  settle(*found->node);
  return found->node->bytes;
}

std::optional<LocalKind> LocalFolderTwin::kind(const std::string& rel) const {
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lecture de");
  if (!found.ok() || !found->node) return std::nullopt;
  return found->node->kind;
}

// Flattens the tree into paths under their stored names: files give their bytes, folders nullopt
// and links "-> " plus their target, e.g. {"a": nullopt, "a/b": "hi", "l": "-> a"}. Every file
// visited is settled.
std::map<std::string, std::optional<std::string>> LocalFolderTwin::tree() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::optional<std::string>> out;
  std::function<void(const Node&, const std::string&)> walk = [&](const Node& folder, const std::string& prefix) {
    for (const auto& [key, member] : folder.members) {
      const std::string rel = prefix + member.first;
      Node& node = *member.second;
      switch (node.kind) {
        case LocalKind::File:
          settle(node);
          out[rel] = node.bytes;
          break;
        case LocalKind::Folder:
          out[rel] = std::nullopt;
          walk(node, rel + "/");
          break;
        default:
          out[rel] = "-> " + node.target;
      }
    }
  };
  walk(*top_, "");
  return out;
}

// Settles first, so a later settle cannot overwrite the given time.
void LocalFolderTwin::set_mtime(const std::string& rel, timespec t) {
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lecture de");
  if (found.ok() && found->node) {
    settle(*found->node);
    found->node->mtime = t;
  }
}

void LocalFolderTwin::set_locked(const std::string& rel, bool locked) {
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lecture de");
  if (found.ok() && found->node) found->node->locked = locked;
}

// Parks the node in parked_ under rel as spelled and puts a new link node in its slot under the
// same stored name; swap_back needs the same spelling.
void LocalFolderTwin::swap_for_link(const std::string& rel, std::string target) {
  std::lock_guard lock(mutex_);
  auto found = resolve(rel, "lien de");
  if (!found.ok() || !found->node || !found->parent) throw std::runtime_error("nothing to swap at " + rel);
  auto& member = found->parent->members[fold(found->name)];
  parked_[rel] = std::move(member.second);
  auto node = make_node(LocalKind::Link);
  node->target = std::move(target);
  member.second = std::move(node);
}

void LocalFolderTwin::swap_back(const std::string& rel) {
  std::lock_guard lock(mutex_);
  auto parked = parked_.find(rel);
  auto found = resolve(rel, "lien de");
  if (parked == parked_.end() || !found.ok() || !found->parent) throw std::runtime_error("nothing parked at " + rel);
  // Whatever is at rel now is replaced by the parked node, and the parent must still exist.
  found->parent->members[fold(found->name)] = {found->name, std::move(parked->second)};
  parked_.erase(parked);
}

// Hooks stay for the twin's whole life, each with its own count of matches starting at 0.
void LocalFolderTwin::before(std::string op, std::string rel, std::function<void()> hook, int nth) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(Hook{std::move(op), std::move(rel), std::move(hook), nth, 0});
}

std::vector<LocalFolderTwin::Logged> LocalFolderTwin::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Successful calls at or below rel, matched by source or by destination; failed ones never count.
// With reads false, look, list, sync and held are left out; an empty rel matches everything.
std::vector<LocalFolderTwin::Logged> LocalFolderTwin::touched(const std::string& rel, bool reads) const {
  std::lock_guard lock(mutex_);
  std::vector<Logged> out;
  for (const auto& l : log_) {
    if (l.error != 0 || (!reads && is_read(l.op))) continue;
    if (at_or_below(l.rel, rel) || (!l.to.empty() && at_or_below(l.to, rel))) out.push_back(l);
  }
  return out;
}

// Hooks and their counts are kept; only the record of calls is emptied.
void LocalFolderTwin::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace tolvrane::test
