#include "commands/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "session/ports.h"
#include "files.h"
#include "sync/ignore.h"
#include "utf8.h"

namespace tolvrane {

namespace {

constexpr const char* kFallbackName = "fichier";
// Far beyond any real folder; only a folder of "name (2)" ... "name (9999)" would reach it.
constexpr unsigned kMaxCounter = 10000;

std::string shown(const std::filesystem::path& p) { return utf8::sanitized(p.native()); }

// Remote paths the browser's write commands accept: not the drive's root, no "." or ".." piece.
Status check_entry_path(std::string_view path) {
  bool only_slashes = path.find_first_not_of('/') == std::string_view::npos;
  bool dot_piece = false;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    dot_piece = dot_piece || piece == "." || piece == "..";
    start = end + 1;
  }
  if (only_slashes || dot_piece) {
    return AppError::other(fmt::format("Chemin distant invalide : « {} »", utf8::sanitized(path)));
  }
  return {};
}

// A name for the body while it arrives: the ignore rule skips it (it begins with ".tolvrane"),
// it never ends like the engine's ".tolvrane-part" files, and it is random so that two commands
// fetching the same name never share it.
Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& folder) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return AppError::other(fmt::format("écriture dans {} : {}", shown(folder), files::system_message(errno)));
  }
  return folder / fmt::format(".tolvrane-dl-{:016x}", random);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// GET of `remote` into a temporary file of `folder`, flushed to disk. The file is removed again
// on any failure, so a refused or cut transfer leaves nothing behind.
Result<std::filesystem::path> fetch_to_temporary(const WebDavClient& client, std::string_view remote,
                                                 const std::filesystem::path& folder,
                                                 WebDavClient::Parents parents) {
  auto temp = temporary_sibling(folder);
  if (!temp.ok()) return std::move(temp).error();
  auto got = client.get_to_file(remote, *temp, {}, parents);
  if (got.ok()) {
    if (Status synced = files::sync_file(*temp); !synced.ok()) {
      remove_quietly(*temp);
      return std::move(synced).error();
    }
    return temp;
  }
  remove_quietly(*temp);
  return std::move(got).error();
}

Status open_with_default(const AppHandle& app, const std::filesystem::path& file, const std::string& name) {
  auto refused = [&](const std::string& why) {
    return AppError::other(fmt::format("Aucune application n'a pu ouvrir « {} » : {}", name, why));
  };
  if (!app.opener) return refused("aucun lanceur disponible");
  Status opened = app.opener->open_path(file);
  if (!opened.ok()) return refused(opened.error().message());
  return {};
}

// Where `path` lies in the local folder: only for a path below the synced zone whose every piece
// below the zone is a plain local name. Whether anything is there is not looked at.
std::optional<std::filesystem::path> local_place(const Settings& s, std::string_view path) {
  if (!s.sync_root || !s.sync_zone) return std::nullopt;
  const std::string& zone = *s.sync_zone;
  if (path.size() <= zone.size() || path.substr(0, zone.size()) != zone || path[zone.size()] != '/') {
    return std::nullopt;
  }
  std::filesystem::path local = *s.sync_root;
  std::string_view rest = path.substr(zone.size());
  bool below = false;
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (!is_plain_local_name(piece)) return std::nullopt;
    local /= std::string(piece);
    below = true;
  }
  if (!below) return std::nullopt;  // the zone's own folder is the root, not an entry's copy
  return local;
}

// The synchronised local copy of `path`, when the file lies in the synced zone, every piece below
// the zone is a plain local name and the copy is an existing regular file.
std::optional<std::filesystem::path> synced_copy(const Settings& s, std::string_view path) {
  auto place = local_place(s, path);
  if (!place) return std::nullopt;
  const std::filesystem::path& local = *place;
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return local;
}

// The file name of a local path as the file system reads it ("." pieces and trailing "/"
// ignored); none for "", a root, or a path that ends in "..".
std::optional<std::string> local_file_name(std::string_view local_path) {
  std::string_view last;
  for (std::size_t start = 0; start <= local_path.size();) {
    std::size_t end = local_path.find('/', start);
    if (end == std::string_view::npos) end = local_path.size();
    std::string_view piece = local_path.substr(start, end - start);
    start = end + 1;
    if (!piece.empty() && piece != ".") last = piece;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

}  // namespace

bool is_plain_local_name(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  for (unsigned char c : piece) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::string local_name_for(std::string_view remote_path) {
  const auto slash = remote_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  return is_plain_local_name(last) ? std::string(last) : std::string(kFallbackName);
}

std::string numbered_name(const std::string& name, unsigned counter) {
  const std::filesystem::path p(name);
  const std::string stem = p.stem().native();
  const std::string extension = p.extension().native();
  return fmt::format("{} ({}){}", stem, counter, extension);
}

Result<std::filesystem::path> open_file(const AppHandle& app, AppState& state, std::string_view path) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  const std::string name = local_name_for(path);
  const Settings copy = settings(state);

  if (auto local = synced_copy(copy, path)) {
    TOLVRANE_TRY(open_with_default(app, *local, name));
    return *local;
  }

  if (!app.known_folders) return AppError::other("dossier de cache introuvable : aucun dossier connu");
  auto cache = app.known_folders->cache_dir();
  if (!cache.ok()) return AppError::other("dossier de cache introuvable : " + cache.error().message());
  const std::filesystem::path folder = *cache / "apercu";
  const std::filesystem::path destination = folder / name;

  auto temp = fetch_to_temporary(*client, path, folder, WebDavClient::Parents::Create);
  if (!temp.ok()) return std::move(temp).error();
  // A preview is a throw-away copy: a newer one of the same name replaces the older.
  if (::rename(temp->c_str(), destination.c_str()) != 0) {
    const int err = errno;
    remove_quietly(*temp);
    return AppError::other(fmt::format("écriture de {} : {}", shown(destination), files::system_message(err)));
  }
  TOLVRANE_TRY(open_with_default(app, destination, name));
  return destination;
}

Result<std::filesystem::path> download_file(const AppHandle& app, AppState& state, std::string_view path) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  const Settings copy = settings(state);
  std::filesystem::path folder;
  // The sync folder is never created here: brought back empty (a disk unplugged, the folder
  // removed), the next pass would read every file missing from it as deleted by the user.
  auto parents = WebDavClient::Parents::MustExist;
  if (copy.sync_root) {
    folder = *copy.sync_root;
  } else {
    parents = WebDavClient::Parents::Create;
    if (!app.known_folders) return AppError::other("dossier de téléchargement introuvable : aucun dossier connu");
    auto downloads = app.known_folders->downloads_dir();
    if (!downloads.ok()) {
      return AppError::other("dossier de téléchargement introuvable : " + downloads.error().message());
    }
    folder = *downloads;
  }
  const std::string name = local_name_for(path);

  auto temp = fetch_to_temporary(*client, path, folder, parents);
  if (!temp.ok()) return std::move(temp).error();

  // Never over an existing file: in the sync folder that would replace a synchronised file and
  // spread the loss to the drive.
  for (unsigned counter = 1; counter <= kMaxCounter; ++counter) {
    const std::filesystem::path target = folder / (counter == 1 ? name : numbered_name(name, counter));
    Status placed = files::rename_no_replace(*temp, target);
    if (placed.ok()) {
      (void)files::sync_folder(folder);
      return target;
    }
    if (placed.error().kind() != ErrorKind::AlreadyExists) {
      remove_quietly(*temp);
      return AppError::other(fmt::format("écriture de {} : {}", shown(target), placed.error().message()));
    }
  }
  remove_quietly(*temp);
  return AppError::other(fmt::format("écriture de {} : aucun nom libre", shown(folder / name)));
}

Result<std::string> upload_file(AppState& state, std::string_view folder, std::string_view local_path) {
  const auto file_name = local_file_name(local_path);
  if (!file_name) return AppError::other(fmt::format("Chemin de fichier invalide : {}", utf8::sanitized(local_path)));
  std::string_view base = folder;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string remote = fmt::format("{}/{}", base, utf8::sanitized(*file_name));

  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  // put_file announces the size read when it opened the file and sends exactly that many bytes;
  // a file that ends early fails the request instead of leaving a short copy on the drive.
  auto sent = client->put_file(std::filesystem::path(std::string(local_path)), remote);
  if (!sent.ok()) return std::move(sent).error();
  return remote;
}

Status rename_entry(AppState& state, std::string_view from, std::string_view to) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  TOLVRANE_TRY(check_entry_path(from));
  TOLVRANE_TRY(check_entry_path(to));
  return client->move_to(from, to, false);
}

Status delete_entry(AppState& state, std::string_view path) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  TOLVRANE_TRY(check_entry_path(path));
  return client->delete_path(path);
}

Status create_folder(AppState& state, std::string_view path) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  TOLVRANE_TRY(check_entry_path(path));
  Status made = client->mkcol(path);
  // A folder request ends with "/", so a name taken by a file reads as a folder that is not
  // there (404). The name is asked for once more as it is: taken, it is the name that exists.
  if (!made.ok() && made.error().kind() == ErrorKind::NotFound) {
    auto taken = client->stat(path);
    if (taken.ok() && taken->has_value()) return AppError::already_exists();
  }
  return made;
}

std::optional<LocalCopy> local_copy(AppState& state, std::string_view path) {
  const Settings copy = settings(state);
  auto place = local_place(copy, path);
  if (!place) return std::nullopt;
  // The entry itself, not what a link there points to: the engine never syncs through links.
  struct stat st {};
  if (::lstat(place->c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return LocalCopy{*place, false};
  if (S_ISDIR(st.st_mode)) return LocalCopy{*place, true};
  return std::nullopt;
}

bool folder_holds_files(const std::filesystem::path& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return errno != ENOENT && errno != ENOTDIR;
  bool holds = false;
  while (!holds) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      holds = errno != 0;  // a read that fails midway: ask rather than not
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || is_ignored(name)) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    holds = type == DT_REG || type == DT_DIR;
  }
  ::closedir(dir);
  return holds;
}

namespace {

CommandAnswer answer_path(const Result<std::filesystem::path>& done) {
  if (!done.ok()) return CommandAnswer::failure(done.error());
  return CommandAnswer::resolve(done->native());
}

CommandAnswer answer_null(const Status& done) {
  if (!done.ok()) return CommandAnswer::failure(done.error());
  return CommandAnswer::resolve(nullptr);
}

}  // namespace

CommandAnswer open_file_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "open_file");
  return answer_path(open_file(app, state, args.string("path")));
}

CommandAnswer download_file_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "download_file");
  return answer_path(download_file(app, state, args.string("path")));
}

CommandAnswer upload_file_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "upload_file");
  const std::string folder = args.string("folder");
  const std::string local_path = args.string("localPath");
  auto remote = upload_file(state, folder, local_path);
  if (!remote.ok()) return CommandAnswer::failure(remote.error());
  return CommandAnswer::resolve(*remote);
}

CommandAnswer rename_entry_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "rename_entry");
  const std::string from = args.string("from");
  const std::string to = args.string("to");
  return answer_null(rename_entry(state, from, to));
}

CommandAnswer delete_entry_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "delete_entry");
  return answer_null(delete_entry(state, args.string("path")));
}

CommandAnswer local_copy_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "local_copy");
  auto found = local_copy(state, args.string("path"));
  if (!found) return CommandAnswer::resolve(nullptr);
  nlohmann::ordered_json answer;
  // A local path that is not UTF-8 cannot be written as the page's text: shown with U+FFFD.
  answer["path"] = shown(found->path);
  answer["isDir"] = found->is_dir;
  return CommandAnswer::resolve(std::move(answer));
}

CommandAnswer create_folder_command(const AppHandle& app, const CommandArgs& args) {
  AppState& state = command_state(app, "create_folder");
  return answer_null(create_folder(state, args.string("path")));
}

}  // namespace tolvrane
