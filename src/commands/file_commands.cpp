#include "commands/file_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "session/ports.h"
#include "files.h"
#include "sync/local_folder.h"
#include "sync/local_walk.h"
#include "sync/paths.h"
#include "sync/reserved_names.h"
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

// The body of a download while it arrives, in a file made for it in `folder`, the preview folder
// or the Downloads folder, created with its missing parents (the sync folder is reached through
// its door instead: fetch_into_sync_folder). Its name is one of the engine's own
// (kBrowserDownloadPrefix) with a random part; it is created exclusively, so nothing of that name
// made by someone else (a link planted there) is ever opened. Flushed to disk; removed again on
// any failure, so that a refused or cut transfer leaves nothing behind.
struct Temporary {
  files::UniqueFd folder;
  std::string name;
};

Result<Temporary> fetch_to_temporary(const WebDavClient& client, std::string_view remote,
                                     const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return AppError::system(fmt::format("création de {}", shown(folder)), ec);
  auto dir = files::open_folder_below(folder, {}, false);
  if (!dir.ok()) return std::move(dir).error();
  auto made = files::create_temporary_in(dir->get(), folder, kBrowserDownloadPrefix, "", mode);
  if (!made.ok()) return std::move(made).error();
  Temporary temp{std::move(dir).value(), made->name};
  const std::filesystem::path shown_as = folder / made->name;
  int err = 0;
  // An exact mode is not the umask's to narrow or widen.
  if (mode != 0666 && ::fchmod(made->fd.get(), mode) != 0) err = errno;
  Status got;
  if (err == 0) {
    auto body = client.get_into(remote, made->fd.get(), shown_as);
    if (!body.ok()) got = std::move(body).error();
  }
  if (err == 0 && got.ok() && ::fsync(made->fd.get()) != 0) err = errno;
  if (::close(made->fd.release()) != 0 && err == 0 && got.ok()) err = errno;
  if (err != 0 || !got.ok()) {
    (void)::unlinkat(temp.folder.get(), temp.name.c_str(), 0);
    if (!got.ok()) return std::move(got).error();
    return AppError::system(fmt::format("écriture de {}", shown(shown_as)), err);
  }
  return temp;
}

// A file of the drive never takes a name the engine keeps for itself (its marker: a folder that
// lost its own would pass for a synced one).
Status check_not_engine_name(const std::string& name) {
  if (!is_engine_name(name)) return {};
  return AppError::other(
      fmt::format("« {} » est un nom réservé à Tolvrane Drive : le fichier n'est pas téléchargé.", utf8::sanitized(name)));
}

// Nor does the browser make one: an entry of such a name drops out of every pass.
Status check_not_engine_target(std::string_view path, std::string_view refused) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!is_engine_name(name)) return {};
  return AppError::other(fmt::format("« {} » est un nom réservé à Tolvrane Drive : {}", utf8::sanitized(name), refused));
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

// What lies at the place where a pass keeps `path` in the sync folder (synced_rel_for), so that
// the page finds every file the engine syncs: looked at through the folder's door, the last piece
// itself (a link there is no synchronised copy) and never through a link on the way. None
// outside the synced zone, for the zone's own folder (the root is not an entry's copy), for what
// no pass syncs, and when nothing can be read there.
struct SyncedPlace {
  std::shared_ptr<LocalFolder> folder;
  std::string rel;
  LocalFile file;
  std::filesystem::path full_path() const { return folder->full_path(rel); }
};

std::optional<SyncedPlace> synced_place(const Settings& s, std::string_view path) {
  if (!s.sync_root || !s.sync_zone) return std::nullopt;
  auto rel = synced_rel_for(*s.sync_zone, path);
  if (!rel) return std::nullopt;
  auto folder = open_local_folder(*s.sync_root);
  if (!folder.ok()) return std::nullopt;
  auto seen = (*folder)->look(*rel);
  if (!seen.ok() || !seen->has_value()) return std::nullopt;
  return SyncedPlace{std::move(folder).value(), std::move(*rel), **seen};
}

// A download into the sync folder, through its door: the body goes to a new file of the engine's
// own form at the top of the folder, flushed, then renamed without replacing to `name` or the
// first free "name (2).ext", ...: a synchronised file is never replaced, which would spread the
// loss to the drive. Nothing is left behind on a failure.
Result<std::filesystem::path> fetch_into_sync_folder(const WebDavClient& client, std::string_view remote,
                                                     LocalFolder& folder, const std::string& name) {
  auto made = folder.create_file("", kBrowserDownloadPrefix, "");
  if (!made.ok()) return std::move(made).error();
  const std::string temp = made->name;
  const std::filesystem::path shown_as = folder.full_path(temp);
  Status got;
  auto body = client.get_into(remote, made->fd.get(), shown_as);
  if (!body.ok()) got = std::move(body).error();
  int err = 0;
  if (got.ok() && ::fsync(made->fd.get()) != 0) err = errno;
  if (::close(made->fd.release()) != 0 && err == 0 && got.ok()) err = errno;
  if (err != 0 || !got.ok()) {
    (void)folder.remove_file(temp);
    if (!got.ok()) return std::move(got).error();
    return AppError::system(fmt::format("écriture de {}", shown(shown_as)), err);
  }
  for (unsigned counter = 1; counter <= kMaxCounter; ++counter) {
    const std::string candidate = counter == 1 ? name : numbered_name(name, counter);
    Status placed = folder.rename_no_replace(temp, candidate);
    if (placed.ok()) {
      (void)folder.sync("");
      return folder.full_path(candidate);
    }
    if (placed.error().kind() != ErrorKind::AlreadyExists) {
      (void)folder.remove_file(temp);
      return AppError::other(
          fmt::format("écriture de {} : {}", shown(folder.full_path(candidate)), placed.error().message()));
    }
  }
  (void)folder.remove_file(temp);
  return AppError::other(fmt::format("écriture de {} : aucun nom libre", shown(folder.full_path(name))));
}

// Whether `root`, which could not be opened, is there as a folder all the same (one the user may
// not read): looked at from its parent, through the parent's door.
bool folder_there_but_closed(const std::filesystem::path& root) {
  std::filesystem::path normal = root.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  const std::string name = normal.filename().native();
  if (name.empty() || name == "." || name == "..") return false;
  auto parent = open_local_folder(normal.parent_path());
  if (!parent.ok()) return false;
  auto seen = (*parent)->look(name);
  return seen.ok() && seen->has_value() && (*seen)->is_folder();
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

std::string synced_name_for(std::string_view remote_path) {
  const std::string last = last_piece(remote_path);
  return is_syncable_name(last) ? last : std::string(kFallbackName);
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

  // The synchronised copy itself, handed to the desktop by its path inside the sync folder: what
  // the user changes there is what the next pass sends.
  if (auto place = synced_place(copy, path); place && place->file.is_file()) {
    const std::filesystem::path local = place->full_path();
    TOLVRANE_TRY(open_with_default(app, local, utf8::sanitized(last_piece(place->rel))));
    return local;
  }

  if (!app.known_folders) return AppError::other("dossier de cache introuvable : aucun dossier connu");
  auto cache = app.known_folders->cache_dir();
  if (!cache.ok()) return AppError::other("dossier de cache introuvable : " + cache.error().message());
  const std::filesystem::path folder = *cache / "apercu";
  const std::filesystem::path destination = folder / name;
  TOLVRANE_TRY(check_not_engine_name(name));

  // The user's alone, whatever the umask: the cache is no place to share a drive's file.
  auto temp = fetch_to_temporary(*client, path, folder, files::kPrivateFileMode);
  if (!temp.ok()) return std::move(temp).error();
  // A preview is a throw-away copy: a newer one of the same name replaces the older (a link
  // there is replaced, never followed).
  if (::renameat(temp->folder.get(), temp->name.c_str(), temp->folder.get(), name.c_str()) != 0) {
    const int err = errno;
    (void)::unlinkat(temp->folder.get(), temp->name.c_str(), 0);
    return AppError::system(fmt::format("écriture de {}", shown(destination)), err);
  }
  TOLVRANE_TRY(open_with_default(app, destination, name));
  return destination;
}

Result<std::filesystem::path> download_file(const AppHandle& app, AppState& state, std::string_view path) {
  auto client = session(state);
  if (!client.ok()) return std::move(client).error();
  const Settings copy = settings(state);
  if (copy.sync_root) {
    // Written into the sync folder, a file takes the name a pass gives it.
    const std::string name = synced_name_for(path);
    TOLVRANE_TRY(check_not_engine_name(name));
    // While the passes are paused because the folder lost its marker (a disk not mounted leaves
    // an empty folder), a file put there would make the folder pass for the synced one.
    TOLVRANE_TRY(check_root_marker_present(*copy.sync_root, state.store));
    // The sync folder is never created here: brought back empty (a disk unplugged, the folder
    // removed), the next pass would read every file missing from it as deleted by the user.
    auto folder = open_local_folder(*copy.sync_root);
    if (!folder.ok()) return std::move(folder).error();
    return fetch_into_sync_folder(*client, path, **folder, name);
  }

  if (!app.known_folders) return AppError::other("dossier de téléchargement introuvable : aucun dossier connu");
  auto downloads = app.known_folders->downloads_dir();
  if (!downloads.ok()) {
    return AppError::other("dossier de téléchargement introuvable : " + downloads.error().message());
  }
  const std::filesystem::path folder = *downloads;
  // Outside the sync folder, the stricter rule of names written there.
  const std::string name = local_name_for(path);
  TOLVRANE_TRY(check_not_engine_name(name));

  auto temp = fetch_to_temporary(*client, path, folder, 0666);
  if (!temp.ok()) return std::move(temp).error();
  const int dir = temp->folder.get();

  // Never over an existing file: the user's earlier copy stays.
  for (unsigned counter = 1; counter <= kMaxCounter; ++counter) {
    const std::string candidate = counter == 1 ? name : numbered_name(name, counter);
    const std::filesystem::path target = folder / candidate;
    Status placed = files::rename_no_replace_at(dir, temp->name.c_str(), dir, candidate.c_str());
    if (placed.ok()) {
      (void)::fsync(dir);
      return target;
    }
    if (placed.error().kind() != ErrorKind::AlreadyExists) {
      (void)::unlinkat(dir, temp->name.c_str(), 0);
      return AppError::other(fmt::format("écriture de {} : {}", shown(target), placed.error().message()));
    }
  }
  (void)::unlinkat(dir, temp->name.c_str(), 0);
  return AppError::other(fmt::format("écriture de {} : aucun nom libre", shown(folder / name)));
}

Result<std::string> upload_file(AppState& state, std::string_view folder, std::string_view local_path) {
  const auto file_name = local_file_name(local_path);
  if (!file_name) return AppError::other(fmt::format("Chemin de fichier invalide : {}", utf8::sanitized(local_path)));
  TOLVRANE_TRY(check_not_engine_target(*file_name, "le fichier n'est pas envoyé."));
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
  TOLVRANE_TRY(check_not_engine_target(to, "l'élément n'est pas renommé."));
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
  TOLVRANE_TRY(check_not_engine_target(path, "le dossier n'est pas créé."));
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
  auto place = synced_place(settings(state), path);
  // The entry itself, not what a link there points to: the engine never syncs through links.
  if (!place || !(place->file.is_file() || place->file.is_folder())) return std::nullopt;
  return LocalCopy{place->full_path(), place->file.is_folder()};
}

bool folder_holds_files(const std::filesystem::path& root) {
  auto folder = open_local_folder(root);
  if (!folder.ok()) return folder_there_but_closed(root);
  auto members = (*folder)->list("");
  if (!members.ok()) return true;  // a listing that fails midway: ask rather than not
  for (const LocalMember& member : *members) {
    if (is_ignored(member.name)) continue;
    if (member.file.is_file() || member.file.is_folder()) return true;
  }
  return false;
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
