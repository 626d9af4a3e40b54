/*
 * Reads, checks and writes the user's settings file. load_settings finds the path, reads the file
 * only if it is a regular file, requires UTF-8, and then hands the text to parse_settings.
 * parse_settings accepts either an object keyed by name or a positional array in kKeys order and
 * turns it into a Settings record. Any failure falls back to default_settings; when the file
 * exists but cannot be used, a copy is first kept beside it. save_settings checks that every text
 * is UTF-8, formats the record in kKeys order and replaces the file atomically inside a private
 * folder.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "files.h"
#include "json_limit.h"
#include "log.h"
#include "utf8.h"

// The service's default hosts; the build may replace them.
#ifndef TOLVRANE_DEFAULT_WEBDAV_HOST
#define TOLVRANE_DEFAULT_WEBDAV_HOST "drive.tolvrane.com"
#endif
#ifndef TOLVRANE_DEFAULT_APP_HOST
#define TOLVRANE_DEFAULT_APP_HOST "app.tolvrane.com"
#endif

namespace tolvrane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFileName = "settings.json";
// The device name used when none of device_name_from's four sources qualifies.
constexpr const char* kFallbackDeviceName = "Poste de travail";

// The keys, in the order of the record and of the file.
constexpr std::array<const char*, 10> kKeys = {
    "webdavUrl", "appUrl",     "username",       "org",            "syncRoot",
    "syncZone",  "deviceName", "forcedWritable", "forcedReadonly", "notifications",
};
// Each Field value is an index into kKeys. read_field's switch and the array form of the file both
// depend on the two lists staying in the same order.
enum Field { WebdavUrl, AppUrl, Username, Org, SyncRoot, SyncZone, DeviceName, ForcedWritable, ForcedReadonly, Notifications };

// A linear search that returns the key's kKeys index, or -1 for a key the record does not know;
// the parse callback drops the key when it gets -1.
int field_of(const std::string& key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (key == kKeys[i]) return static_cast<int>(i);
  }
  return -1;
}

// The type names are worded to fit into the French fault messages. All three JSON number kinds
// read "un nombre", so the user never sees the reader's split between integer, unsigned and float.
const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "un objet";
    case json::value_t::array: return "un tableau";
    case json::value_t::string: return "une chaîne";
    case json::value_t::boolean: return "un booléen";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "un nombre";
    default: return "une valeur inconnue";
  }
}

// For example, where "appUrl", expected "une chaîne" and found 3 give "appUrl : type incorrect
// (attendu : une chaîne, trouvé : un nombre)".
std::string wrong_type(const std::string& where, const char* expected, const json& found) {
  return std::string(where) + " : type incorrect (attendu : " + expected + ", trouvé : " + type_name(found) + ")";
}

// Reads one field's value into the record; returns a description of the fault, or "".
std::string read_field(Settings& out, int field, const std::string& where, const json& value) {
  // Required texts refuse null; only a string is accepted.
  auto text = [&](std::string& dest) -> std::string {
    if (!value.is_string()) return wrong_type(where, "une chaîne", value);
    dest = value.get<std::string>();
    return "";
  };
  // Null clears the field. format_settings writes null for an absent value, so such a value reads
  // back as absent.
  auto optional_text = [&](std::optional<std::string>& dest) -> std::string {
    if (value.is_null()) {
      dest.reset();
      return "";
    }
    if (!value.is_string()) return wrong_type(where, "une chaîne ou null", value);
    dest = value.get<std::string>();
    return "";
  };
  // The destination is cleared only after the array check. The first element that is not a string
  // stops the read, and the fault names its index, for example "forcedWritable[2]".
  auto list = [&](std::vector<std::string>& dest) -> std::string {
    if (!value.is_array()) return wrong_type(where, "un tableau de chaînes", value);
    dest.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& element = value[i];
      if (!element.is_string()) {
        return wrong_type(where + "[" + std::to_string(i) + "]", "une chaîne", element);
      }
      dest.push_back(element.get<std::string>());
    }
    return "";
  };
  switch (field) {
    case WebdavUrl: return text(out.webdav_url);
    case AppUrl: return text(out.app_url);
    case Username: return optional_text(out.username);
    case Org: return optional_text(out.org);
    // The value is read as optional text first, and sync_root is touched only when there is no
    // fault.
    case SyncRoot: {
      std::optional<std::string> root;
      std::string fault = optional_text(root);
      if (fault.empty()) {
        if (root) {
          out.sync_root = fs::path(*root);
        } else {
          out.sync_root.reset();
        }
      }
      return fault;
    }
    case SyncZone: return optional_text(out.sync_zone);
    case DeviceName: return text(out.device_name);
    case ForcedWritable: return list(out.forced_writable);
    case ForcedReadonly: return list(out.forced_readonly);
    case Notifications:
      if (!value.is_boolean()) return wrong_type(where, "un booléen", value);
      out.notifications = value.get<bool>();
      return "";
    default: return "";
  }
}

// The reader's own text without its "[json.exception....] " prefix.
std::string reader_description(const std::exception& error) {
  std::string what = error.what();
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return "JSON invalide : " + what;
}

// A device name from one environment value, when it qualifies.
std::optional<std::string> usable_name(const char* value) {
  // A null value means the environment variable is not set.
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!utf8::valid(text) || utf8::blank(text)) return std::nullopt;
  return std::string(text);
}

std::string system_host_name() {
  std::array<char, 256> buffer{};
  // One byte is held back from gethostname, so the zero left by buffer{} still ends the string
  // when a long name is cut. On failure the result is empty, and default_settings passes an empty
  // result on as not set.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

// Stops at the first text that is not valid UTF-8 and puts that field's name in `fault`. The sync
// root is checked through its native bytes.
bool all_texts_valid(const Settings& s, std::string& fault) {
  auto check = [&](const std::string& value, const std::string& where) {
    if (utf8::valid(value)) return true;
    fault = where + " n'est pas un texte UTF-8 valide";
    return false;
  };
  auto check_optional = [&](const std::optional<std::string>& value, const char* where) {
    return !value || check(*value, where);
  };
  auto check_list = [&](const std::vector<std::string>& values, const char* where) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!check(values[i], std::string(where) + "[" + std::to_string(i) + "]")) return false;
    }
    return true;
  };
  return check(s.webdav_url, "webdavUrl") && check(s.app_url, "appUrl") && check_optional(s.username, "username") &&
         check_optional(s.org, "org") && (!s.sync_root || check(s.sync_root->native(), "le chemin syncRoot")) &&
         check_optional(s.sync_zone, "syncZone") && check(s.device_name, "deviceName") &&
         check_list(s.forced_writable, "forcedWritable") && check_list(s.forced_readonly, "forcedReadonly");
}

// Reads a regular file whole; none on any failure.
std::optional<std::string> read_regular_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or a device before fstat refuses it as not
  // regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  std::array<char, 8192> buffer{};
  for (;;) {
    // A read interrupted by a signal is retried. A return of 0 marks the end of the file, and any
    // other failure drops the whole content.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<fs::path> settings_path() {
  auto dir = files::config_dir();
  if (!dir) return std::move(dir).error();
  return *dir / kFileName;
}

Result<Settings> parse_settings(std::string_view text) {
  auto reject = [](std::string description) -> Result<Settings> { return AppError::other(std::move(description)); };
  // The byte order mark is checked before parsing, so it gets its own message instead of a reader
  // fault.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return reject("le texte commence par une marque d'ordre des octets (BOM)");
  }

  if (auto fault = json_nesting_fault(text)) return reject(*fault);

  // Top-level keys seen so far, to refuse a key of the record given twice; keys the record
  // does not know are dropped with their value.
  std::set<std::string> seen;
  std::string duplicate;
  // Only the top-level object's keys are examined. Returning false makes the library drop an
  // unknown key together with its value, so a duplicate unknown key is never counted.
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key || depth != 1) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (field_of(key) < 0) return false;
    // Only the first repeated key is remembered, and parsing goes on to the end.
    if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    return true;
  };

  json root;
  try {
    // With ignore_comments false, a comment is a parse error. allow_exceptions makes every fault a
    // json::exception, which is caught below.
    root = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& error) {
    return reject(reader_description(error));
  }
  // The duplicate is reported only after a successful parse, so a syntax fault in the same text
  // wins.
  if (!duplicate.empty()) return reject("champ " + duplicate + " en double");

  Settings out;
  if (root.is_object()) {
    // Only these three keys are required. The other fields keep Settings' defaults: optionals
    // empty, lists empty, notifications true.
    for (int required : {WebdavUrl, AppUrl, DeviceName}) {
      if (!root.contains(kKeys[required])) return reject(std::string("champ ") + kKeys[required] + " manquant");
    }
    // Fields are read in kKeys order, not file order, so the fault reported is the first one in
    // key order.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = root.find(kKeys[i]);
      if (it == root.end()) continue;
      std::string fault = read_field(out, static_cast<int>(i), kKeys[i], *it);
      if (!fault.empty()) return reject(fault);
    }
    return out;
  }
  if (root.is_array()) {
    // The array form is positional. Its first seven elements run from webdavUrl to deviceName and
    // cover all the required fields. Missing trailing elements keep their defaults: 8 elements set
    // forcedWritable and leave forcedReadonly empty and notifications true.
    if (root.size() < 7) {
      return reject("tableau de " + std::to_string(root.size()) + " éléments : au moins 7 attendus");
    }
    if (root.size() > kKeys.size()) {
      return reject("tableau de " + std::to_string(root.size()) + " éléments : au plus 10 attendus");
    }
    for (std::size_t i = 0; i < root.size(); ++i) {
      std::string where = std::string("élément ") + std::to_string(i) + " (" + kKeys[i] + ")";
      std::string fault = read_field(out, static_cast<int>(i), where, root[i]);
      if (!fault.empty()) return reject(fault);
    }
    return out;
  }
  // Any other top level, such as the text 42, ends with "trouvé : un nombre)".
  return reject(std::string("type incorrect (attendu : un objet ou un tableau, trouvé : ") + type_name(root) + ")");
}

std::string device_name_from(const char* computer_name, const char* system_host, const char* host_name,
                             const char* name) {
  for (const char* candidate : {computer_name, system_host, host_name, name}) {
    if (auto usable = usable_name(candidate)) return *usable;
  }
  return kFallbackDeviceName;
}

Settings default_settings() {
  Settings out;
  out.webdav_url = std::string("https://") + TOLVRANE_DEFAULT_WEBDAV_HOST;
  out.app_url = std::string("https://") + TOLVRANE_DEFAULT_APP_HOST;
  // An empty host name is passed as null, so it counts as not set.
  const std::string host = system_host_name();
  out.device_name = device_name_from(std::getenv("COMPUTERNAME"), host.empty() ? nullptr : host.c_str(),
                                    std::getenv("HOSTNAME"), std::getenv("NAME"));
  return out;
}

namespace {

// The next settings change rewrites settings.json from the defaults, which would erase the
// user's forced zones and addresses: an unusable file is first kept beside it, once (an older
// copy is never replaced).
void keep_unusable_copy(const fs::path& path, const std::string& content) {
  // O_EXCL lets the first kept copy win over later ones, and O_NOFOLLOW refuses a symbolic link
  // placed at that name.
  const fs::path aside = path.parent_path() / "settings.json.illisible";
  int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // EEXIST is silent because after the first time an existing copy is the normal case.
    if (errno != EEXIST) {
      logging::logger("tolvrane_drive_lib::config")
          .warn("copie de settings.json impossible ({}) : {}", aside.string(), std::strerror(errno));
    }
    return;
  }
  bool ok = files::write_all(fd, content);
  // fsync runs even after a failed write, and the copy counts as good only when both succeed.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    // A partial copy is worse than none: the next start tries again.
    ::unlink(aside.c_str());
    logging::logger("tolvrane_drive_lib::config").warn("copie de settings.json impossible ({})", aside.string());
  }
}

}  // namespace

Settings load_settings() {
  auto path = settings_path();
  // A missing path or an unreadable or non-regular file gives the defaults with no copy and no log
  // record.
  if (!path) return default_settings();
  auto content = read_regular_file(*path);
  if (!content) return default_settings();
  // The UTF-8 check comes before parsing, because the record may only hold valid text.
  if (!utf8::valid(*content)) {
    keep_unusable_copy(*path, *content);
    return default_settings();
  }
  auto parsed = parse_settings(*content);
  if (!parsed) {
    logging::logger("tolvrane_drive_lib::config")
        .warn("settings.json illisible ({}) — réinitialisation", parsed.error().text());
    keep_unusable_copy(*path, *content);
    return default_settings();
  }
  return std::move(parsed).value();
}

std::string format_settings(const Settings& s) {
  // ordered_json keeps insertion order, so the keys are written in kKeys order. Absent optionals
  // are written as null, so the text reads back through parse_settings into the same record.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  doc["webdavUrl"] = s.webdav_url;
  doc["appUrl"] = s.app_url;
  doc["username"] = optional(s.username);
  doc["org"] = optional(s.org);
  doc["syncRoot"] = s.sync_root ? nlohmann::ordered_json(s.sync_root->native()) : nlohmann::ordered_json(nullptr);
  doc["syncZone"] = optional(s.sync_zone);
  doc["deviceName"] = s.device_name;
  doc["forcedWritable"] = nlohmann::ordered_json::array();
  for (const auto& zone : s.forced_writable) doc["forcedWritable"].push_back(zone);
  doc["forcedReadonly"] = nlohmann::ordered_json::array();
  for (const auto& zone : s.forced_readonly) doc["forcedReadonly"].push_back(zone);
  doc["notifications"] = s.notifications;
  return dump_json(doc, 2);
}

Status save_settings(const Settings& settings) {
  auto path_result = settings_path();
  if (!path_result) return std::move(path_result).error();
  const fs::path path = *path_result;
  const fs::path dir = path.parent_path();

  // The folder is created before the record is checked, so it can exist even when the save is
  // refused.
  TOLVRANE_TRY(files::make_private_folder(dir));

  std::string fault;
  // dump_json would silently replace invalid bytes with U+FFFD and save an altered value, so such
  // a record is refused instead.
  if (!all_texts_valid(settings, fault)) return AppError::other("sérialisation des réglages : " + fault);
  const std::string text = format_settings(settings);

  // Written beside the file and renamed over it, so that a crash leaves either the old or the
  // new settings, never a truncated file; the user's alone, whatever mode an older one had.
  return files::atomic_replace(path, text, files::kPrivateFileMode);
}

}  // namespace tolvrane
