/*
 * Checks for, downloads, verifies and installs new versions of the running program from an https
 * manifest. Updater::create checks the configuration once (endpoint form, public key, current
 * version, absolute executable path) and keeps the parsed key and version. check fetches the
 * manifest into memory, and read_manifest yields an offer only for a newer version; download
 * streams the package through fetch's CappedSink into an unnamed UpdatePackage file and verifies
 * it before returning it; install copies that file over the executable through replace_with.
 * Verification ties the signed trusted comment's version and file name to the offer.
 */
#include "platform/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "ascii.h"
#include "files.h"
#include "json_limit.h"
#include "log.h"

namespace tolvrane::platform {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

spdlog::logger& log() { return logging::logger("tolvrane_drive_lib::updater"); }

using files::system_message;

// At most 19 digits keeps the value below 10^19, under the 64-bit limit of about 1.8*10^19, so out
// * 10 never overflows; "0" is accepted, "01" is not.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One pre-release identifier against another: numeric ones by value and below textual ones.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

// Keeps the body of a success answer, counted as it streams: an announced length over the cap is
// refused before any byte is kept, and a body without one (chunked) is cut at the cap, not after.
class CappedSink final : public BodySink {
 public:
  CappedSink(std::uint64_t cap, const std::function<Status(std::string_view)>& write, const DownloadEvents* events)
      : cap_(cap), write_(write), events_(events) {}

  Status on_head(const HttpResponseHead& head) override {
    const std::optional<std::uint64_t> announced = head.content_length();
    // An announced length over the cap fails before any byte is written; started receives the
    // announced length, or none for a body without one.
    if (announced && *announced > cap_) return too_large();
    if (events_ != nullptr && events_->started) events_->started(announced);
    return {};
  }

  Status on_data(std::string_view piece) override {
    // received_ never exceeds cap_, so the subtraction cannot wrap; with cap 100 and 90 received,
    // a piece of 11 bytes is refused and one of 10 accepted.
    if (piece.size() > cap_ - received_) return too_large();
    TOLVRANE_TRY(write_(piece));
    received_ += piece.size();
    if (events_ != nullptr && events_->progress && !piece.empty()) events_->progress(piece.size());
    return {};
  }

 private:
  AppError too_large() const { return AppError::other(fmt::format("réponse trop volumineuse (plus de {} octets)", cap_)); }

  const std::uint64_t cap_;
  std::uint64_t received_ = 0;
  // Held by reference: the function given to the constructor must outlive the sink, as it does
  // inside fetch for the whole exchange.
  const std::function<Status(std::string_view)>& write_;
  const DownloadEvents* events_;
};

// A missing key and a value that is not a string both read as absent, so a numeric "version"
// counts as missing.
std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

AppError manifest_error(std::string_view why) {
  return AppError::other("manifeste de mise à jour illisible : " + std::string(why));
}

}  // namespace

// Build metadata after '+' is dropped, then the pre-release after the first '-' is split off;
// "1.2.3-rc.1+b5" gives 1, 2, 3 and "rc.1".
std::optional<SemVer> parse_semver(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (!parse_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release is newer than its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Pre-release identifiers are compared dot by dot; if all shared ones are equal, the shorter
  // list is lower: "rc" < "rc.1".
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    std::size_t dx = x.find('.'), dy = y.find('.');
    int c = compare_identifier(x.substr(0, dx), y.substr(0, dy));
    if (c != 0) return c;
    if (dx == std::string_view::npos || dy == std::string_view::npos) {
      if (dx == dy) return 0;
      return dx == std::string_view::npos ? -1 : 1;
    }
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

bool is_https_address(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string package_file_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const std::size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  std::string_view segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && ascii::hex_value(segment[i + 1]) >= 0 &&
        ascii::hex_value(segment[i + 2]) >= 0) {
      name += static_cast<char>(ascii::hex_value(segment[i + 1]) * 16 + ascii::hex_value(segment[i + 2]));
      i += 2;
    } else {
      name += segment[i];
    }
  }
  return name;
}

Result<std::optional<UpdateOffer>> read_manifest(std::string_view text, const SemVer& current) {
  // Copying or printing the parsed value recurses once per level: a deep nest is refused unread.
  if (auto fault = json_nesting_fault(text)) return manifest_error(*fault);
  // Parsing without exceptions: invalid JSON comes back as a discarded value, handled below.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return manifest_error("JSON attendu");
  auto version = optional_text(doc, "version");
  if (!version) return manifest_error("version absente");
  auto parsed = parse_semver(*version);
  if (!parsed) return manifest_error("version « " + *version + " » non reconnue");
  // An equal or older version is a success with no offer, decided before the platforms are read,
  // so such a manifest need not list this platform.
  if (compare_semver(*parsed, current) <= 0) return std::optional<UpdateOffer>{};

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return manifest_error("plateformes absentes");
  auto entry = platforms->find(std::string(kUpdatePlatform));
  if (entry == platforms->end() || !entry->is_object()) {
    return manifest_error(fmt::format("aucun paquet pour {}", kUpdatePlatform));
  }
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature) return manifest_error("adresse ou signature du paquet absente");
  if (!is_https_address(*url)) return AppError::other("adresse du paquet refusée (https exigé) : " + *url);
  // An empty name is refused here because check_signed_comment later requires the signed file name
  // to equal it.
  if (package_file_name(*url).empty()) return manifest_error("adresse du paquet sans nom de fichier");

  UpdateOffer offer;
  offer.version = *version;
  offer.date = optional_text(doc, "pub_date");
  offer.body = optional_text(doc, "notes");
  offer.url = *url;
  offer.signature = *signature;
  offer.raw = std::move(doc);
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::shared_ptr<Updater>> Updater::create(UpdaterConfig config) {
  // "{{" is refused in the endpoint, so no unfilled placeholder is ever fetched literally.
  if (!is_https_address(config.endpoint) || config.endpoint.find("{{") != std::string::npos) {
    return AppError::other("adresse du manifeste de mise à jour invalide (https exigé) : " + config.endpoint);
  }
  std::string_view path = config.endpoint;
  path = path.substr(0, path.find_first_of("?#"));
  constexpr std::string_view suffix = "/latest.json";
  if (path.size() < suffix.size() || path.substr(path.size() - suffix.size()) != suffix) {
    return AppError::other("adresse du manifeste de mise à jour invalide (chemin /latest.json attendu) : " +
                           config.endpoint);
  }
  auto key = parse_update_public_key(config.public_key);
  if (!key.ok()) return key.error();
  auto current = parse_semver(config.current_version);
  if (!current) return AppError::other("version du programme non reconnue : " + config.current_version);
  if (config.executable.empty() || !config.executable.is_absolute()) {
    return AppError::other("chemin du programme inconnu");
  }
  auto http = HttpClient::create(config.http);
  if (!http.ok()) return std::move(http).error();
  return std::shared_ptr<Updater>(new Updater(std::move(config), *key, *current, std::move(*http)));
}

// Every address fetched is https (the endpoint is checked here, a package's address by the
// manifest's reader and again by download); the HTTP client then follows redirects over https
// only, always verifies TLS, and holds the exchange to its least speed.
Status Updater::fetch(const std::string& url, std::uint64_t cap, std::chrono::milliseconds deadline,
                      const std::function<Status(std::string_view)>& write, const DownloadEvents* events) const {
  auto request_url = parse_request_url(url);
  if (!request_url.ok()) return std::move(request_url).error();
  HttpRequest request;
  request.method = "GET";
  request.url = *request_url;
  request.deadline = deadline;
  CappedSink sink(cap, write, events);
  HttpExchange exchange = http_->perform(request, &sink);
  // A transport failure takes precedence; no head means no answer at all, and any status but 200
  // becomes an HTTP error.
  if (exchange.failure) return std::move(*exchange.failure);
  if (!exchange.head) return AppError::network("error sending request for url (" + request.url + ")");
  if (exchange.head->status != 200) return AppError::http(static_cast<std::uint16_t>(exchange.head->status));
  return {};
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  std::string text;
  // The whole manifest is kept in memory, bounded by max_manifest through the sink; no download
  // events are sent.
  TOLVRANE_TRY(fetch(
      config_.endpoint, config_.max_manifest, config_.check_deadline,
      [&text](std::string_view piece) -> Status {
        text.append(piece);
        return {};
      },
      nullptr));
  auto offer = read_manifest(text, current_);
  if (offer.ok() && offer->has_value()) (*offer)->current_version = config_.current_version;
  return offer;
}

Status Updater::check_signed_comment(const UpdateOffer& offer, const UpdateSignature& signature) const {
  // The version that was signed is the one offered, so an older signed package cannot pose as
  // this one.
  std::string signed_version = trusted_field(signature.trusted_comment, "version");
  if (signed_version != offer.version) {
    return AppError::other(fmt::format("la version signée ({}) n'est pas la version annoncée ({})",
                                       signed_version.empty() ? "aucune" : signed_version, offer.version));
  }
  // Compared again with the current version here, whatever the offer's origin, so an equal or
  // older signed version is never accepted.
  auto parsed = parse_semver(signed_version);
  if (!parsed || compare_semver(*parsed, current_) <= 0) {
    return AppError::other("la version signée n'est pas plus récente que " + config_.current_version);
  }
  // The file that was signed is the one this platform's entry names: a correctly signed package
  // of another artifact (another platform's program, an installer) is not this program.
  const std::string signed_file = trusted_field(signature.trusted_comment, "file");
  const std::string offered_file = package_file_name(offer.url);
  // A comment without a "file" field is refused even when the offered name would be acceptable.
  if (signed_file.empty() || signed_file != offered_file) {
    return AppError::other(fmt::format("le fichier signé ({}) n'est pas le paquet annoncé ({})",
                                       signed_file.empty() ? "aucun" : signed_file, offered_file));
  }
  return {};
}

Status Updater::verify(const UpdateOffer& offer, std::string_view package) const {
  auto signature = parse_update_signature(offer.signature);
  if (!signature.ok()) return signature.error();
  TOLVRANE_TRY(verify_update(key_, *signature, package));
  return check_signed_comment(offer, *signature);
}

Status Updater::verify(const UpdateOffer& offer, const UpdatePackage& package) const {
  auto signature = parse_update_signature(offer.signature);
  if (!signature.ok()) return signature.error();
  TOLVRANE_TRY(verify_update_file(key_, *signature, package.fd(), package.size()));
  return check_signed_comment(offer, *signature);
}

Result<std::shared_ptr<UpdatePackage>> Updater::download(const UpdateOffer& offer, const DownloadEvents& events) const {
  if (!is_https_address(offer.url)) return AppError::other("adresse du paquet refusée (https exigé) : " + offer.url);
  // The signature is read first: a broken one is known before the download.
  auto signature = parse_update_signature(offer.signature);
  if (!signature.ok()) return signature.error();
  // Without a configured folder the package goes to the cache folder.
  fs::path folder = config_.download_folder;
  if (folder.empty()) {
    auto cache = files::cache_dir();
    if (!cache.ok()) return cache.error();
    folder = *cache;
  }
  auto package = UpdatePackage::create_in(folder);
  if (!package.ok()) return package.error();
  UpdatePackage& received = **package;
  // Each piece is appended to the unnamed file as it arrives, and the events report its start and
  // progress.
  TOLVRANE_TRY(fetch(
      offer.url, config_.max_package, config_.download_deadline,
      [&received](std::string_view piece) { return received.append(piece); }, &events));
  Status verified = verify(offer, received);
  // On failure the package pointer is dropped, its descriptor closed, and the unnamed file
  // disappears with it.
  if (!verified.ok()) {
    log().warn("mise à jour {} refusée : {}", offer.version, verified.error().message());
    return verified.error();
  }
  return package;
}

Status Updater::install(const UpdatePackage& verified_package) const {
  // Expects a package returned by download, which has already passed verify.
  TOLVRANE_TRY(replace_executable(config_.executable, verified_package));
  log().info("mise à jour installée dans {}", config_.executable.string());
  return {};
}

Result<std::shared_ptr<UpdatePackage>> UpdatePackage::create_in(const fs::path& folder) {
  TOLVRANE_TRY(files::make_private_folder(folder));
  // An unnamed file: nothing is left behind, whatever becomes of the process.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, files::kPrivateFileMode);
  // These are the errors a file system or kernel without O_TMPFILE reports; any other error is
  // reported as is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / ".tolvrane-update-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    // errno is that of the last call that failed, open or mkostemp.
    return AppError::system(fmt::format("création de {}", folder.string()), errno);
  }
  return std::shared_ptr<UpdatePackage>(new UpdatePackage(fd));
}

UpdatePackage::~UpdatePackage() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes at offset size_, so size_ is both the file's length and what verification and install
// read up to; partial writes loop, and a zero-byte write becomes EIO so the loop cannot spin.
Status UpdatePackage::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return AppError::system("écriture du paquet de mise à jour", n < 0 ? errno : EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

// The temporary file in the folder of `target` that `fill` writes, then made executable, durable
// and renamed over `target`.
Status replace_with(const fs::path& target, const std::function<bool(int fd)>& fill) {
  // The write check comes first, so a system-wide installation gets a clear message before
  // anything is created.
  const fs::path dir = target.parent_path();
  if (::access(dir.c_str(), W_OK) != 0) {
    return AppError::other(fmt::format(
        "installation impossible : le dossier {} n'est pas modifiable par cet utilisateur ({}) ; une installation "
        "pour tout le système se met à jour par le gestionnaire de paquets",
        dir.string(), system_message(errno)));
  }
  // The temporary file sits in the target's own folder so the final rename stays on one file
  // system; mkstemp fills in the X's.
  std::string temp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return AppError::system(fmt::format("création de {}", temp), errno);
  // errno is saved before close and unlink can change it.
  auto fail = [&](std::string what) -> Status {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return AppError::system(fmt::format("{} de {}", what, temp), saved);
  };
  if (!fill(fd)) return fail("écriture");
  // 0755 makes the new program executable; fsync before the rename keeps a crash from leaving the
  // target name on incomplete data.
  if (::fchmod(fd, 0755) != 0) return fail("droits");
  if (::fsync(fd) != 0) return fail("synchronisation");
  // close can report a write error deferred until then, so its result is checked.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return AppError::system(fmt::format("écriture de {}", temp), saved);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return AppError::system(fmt::format("remplacement de {}", target.string()), saved);
  }
  // The rename is done; a failure to make it durable is reported, not undone.
  return files::sync_folder(dir);
}

}  // namespace

Status replace_executable(const fs::path& target, std::string_view bytes) {
  return replace_with(target, [bytes](int fd) { return files::write_all(fd, bytes); });
}

Status replace_executable(const fs::path& target, const UpdatePackage& package) {
  return replace_with(target, [&package](int fd) {
    // Copied in pieces: the package is never held whole in memory.
    std::vector<char> buffer(std::size_t{1} << 20);
    // A read of zero bytes means the file is shorter than its recorded size; errno is set to EIO
    // so the caller reports it.
    for (std::uint64_t done = 0; done < package.size();) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), package.size() - done));
      const ssize_t got = ::pread(package.fd(), buffer.data(), want, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) errno = EIO;
        return false;
      }
      if (!files::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
      done += static_cast<std::uint64_t>(got);
    }
    return true;
  });
}

fs::path own_executable() {
  // Resolved once per process through /proc/self/exe; readlink does not terminate the text, so its
  // count n bounds the path, and an empty path from a failure is kept as well.
  static const fs::path path = [] {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return fs::path();
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
  }();
  return path;
}

}  // namespace tolvrane::platform
