#pragma once
// Signed self-updates: the manifest at the build's fixed address, the package streamed into an
// unnamed temporary file with a size cap, its signature checked against the build's release key
// before any byte of the executable is written, then the program's own executable replaced
// (temporary file in its folder, fsync, mode 0755, rename). It speaks over the drive client's
// HTTP client, held to the same limits (webdav/http_client.h); the check and the download each
// also have an overall deadline.
//
// The manifest (JSON):
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../tolvrane-drive", "signature": "<signature>"}}}
// "signature" is a signature file's text or its base64 (update_signature.h). Its trusted comment
// must carry "version:<the manifest's version>", so an old signed package cannot be offered as
// a new one, and "file:<the last segment of the package address>", so a signed package of another
// artifact cannot be offered as this platform's; the version must be newer than the running one,
// and the package address https.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/update_signature.h"
#include "webdav/http_client.h"

namespace tolvrane::platform {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdaterConfig {
  std::string endpoint;        // https, path ending in "/latest.json"
  std::string public_key;      // base64 of the public-key file (152 characters)
  std::string current_version;
  std::filesystem::path executable;  // the file an install replaces
  std::size_t max_manifest = 1 << 20;
  std::size_t max_package = std::size_t{512} << 20;
  // Where a package is received; empty: the application's cache folder.
  std::filesystem::path download_folder;
  // The longest a check and a download may take.
  std::chrono::milliseconds check_deadline = http_limits::exchange_deadline;
  std::chrono::milliseconds download_deadline = std::chrono::hours(1);
  // The HTTP client's: its trust store (empty: the system's) and its stall window.
  HttpClientOptions http;
};

// A semantic version: major.minor.patch, an optional pre-release after "-", build data after
// "+" (ignored when comparing).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 as a is older than, equal to, newer than b.
int compare_semver(const SemVer& a, const SemVer& b);

struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
  nlohmann::json raw;
};

// Reads a manifest's text: the offer, none when the version is not newer, or an error.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view text, const SemVer& current);

// A received package: an unnamed temporary file (nothing of it stays on disk once the last holder
// lets go), never held whole in memory.
class UpdatePackage {
 public:
  // An empty package in `folder` (created 0700 when missing).
  static Result<std::shared_ptr<UpdatePackage>> create_in(const std::filesystem::path& folder);
  ~UpdatePackage();
  UpdatePackage(const UpdatePackage&) = delete;
  UpdatePackage& operator=(const UpdatePackage&) = delete;

  Status append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  explicit UpdatePackage(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Download progress: Started (content length, when announced), then one call per chunk.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
};

class Updater {
 public:
  // Checks the fixed configuration: a failure here is a build that must not run.
  static Result<std::shared_ptr<Updater>> create(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }

  // One GET of the manifest (no request is made before this is called).
  Result<std::optional<UpdateOffer>> check() const;
  // The package, returned only once its signature has verified.
  Result<std::shared_ptr<UpdatePackage>> download(const UpdateOffer& offer, const DownloadEvents& events) const;
  // Verifies the signature of `package` for `offer` (also done by download).
  Status verify(const UpdateOffer& offer, std::string_view package) const;
  Status verify(const UpdateOffer& offer, const UpdatePackage& package) const;
  // Replaces the executable with a verified package.
  Status install(const UpdatePackage& verified_package) const;

 private:
  // What the trusted comment of a verified signature must say of `offer`.
  Status check_signed_comment(const UpdateOffer& offer, const UpdateSignature& signature) const;

  // One GET of `url` into `write`, at most `cap` bytes, within `deadline`.
  Status fetch(const std::string& url, std::uint64_t cap, std::chrono::milliseconds deadline,
               const std::function<Status(std::string_view)>& write, const DownloadEvents* events) const;

  Updater(UpdaterConfig config, UpdatePublicKey key, SemVer current, std::shared_ptr<HttpClient> http)
      : config_(std::move(config)), key_(key), current_(std::move(current)), http_(std::move(http)) {}
  UpdaterConfig config_;
  UpdatePublicKey key_;
  SemVer current_;
  std::shared_ptr<HttpClient> http_;
};

// Checks an address for the updater: https, a host, no user part.
bool is_https_address(std::string_view url);

// The file name a package address names: its path's last segment, percent-decoded; empty when
// there is none.
std::string package_file_name(std::string_view url);

// Replaces `target` by `bytes` (or the package's content) in one step: a temporary file in its
// folder, fsync, mode 0755, rename over it, fsync of the folder. A folder that this user cannot
// write is a clear error.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);
Status replace_executable(const std::filesystem::path& target, const UpdatePackage& package);

// The path of the running executable, read once at start-up (before an update may replace it).
std::filesystem::path own_executable();

}  // namespace tolvrane::platform
