/*
 * Backs AppError. kKinds, indexed by ErrorKind, gives each kind a diagnostic name, the code the
 * page reads and a message template. message() fills the template with the HTTP status or the text
 * payload, and debug() writes the name followed by the escaped payload. The file also holds the
 * constructors for system errors and for the cleared-during-pass refusal, the conversions from
 * library descriptions, and dump_json.
 */
#include "error.h"

#include <fmt/format.h>

namespace tolvrane {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
  std::string_view message;  // "{}" stands for the payload
};

// info indexes this table by the enum's value, so the rows must follow ErrorKind's order: 13 rows
// for 13 kinds.
constexpr KindInfo kKinds[] = {
    {"Unauthorized", "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué."},
    {"ReadOnly", "read_only",
     "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation."},
    {"NotFound", "not_found", "Introuvable."},
    {"AlreadyExists", "already_exists", "La cible existe déjà."},
    {"MissingParent", "missing_parent", "Dossier parent manquant."},
    {"QuotaExceeded", "quota_exceeded", "Espace de stockage insuffisant."},
    {"Http", "http", "Le serveur a répondu {}."},
    {"Network", "network", "Réseau indisponible : {}"},
    {"Protocol", "protocol", "Réponse WebDAV illisible : {}"},
    {"NotConnected", "not_connected", "Aucun compte connecté."},
    {"Keychain", "keychain", "Trousseau système inaccessible : {}"},
    {"State", "state", "Base d'état locale : {}"},
    {"Other", "other", "{}"},
};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The kinds whose template takes a text payload. Http takes its status instead, and every other
// kind has a fixed message.
bool has_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Network:
    case ErrorKind::Protocol:
    case ErrorKind::Keychain:
    case ErrorKind::State:
    case ErrorKind::Other:
      return true;
    default:
      return false;
  }
}

std::string escape_debug(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

AppError AppError::system(std::string_view context, std::error_code cause, ErrorKind kind) {
  // A kind without a text payload would drop the system's message, so it is turned into Other.
  if (!has_text(kind)) kind = ErrorKind::Other;
  std::string text(context);
  // With the context "ouverture" and ENOENT, the text is "ouverture : " followed by the system's
  // message for ENOENT.
  if (!text.empty()) text += " : ";
  text += cause.message();
  AppError error(kind, std::move(text));
  error.cause_ = cause;
  return error;
}

AppError AppError::cleared_during_pass() {
  AppError error(ErrorKind::State, kClearedDuringPassText);
  error.cleared_ = true;
  return error;
}

int AppError::system_errno() const {
  if (!cause_) return 0;
  const auto& category = cause_.category();
  // Codes from other categories are not errno values, so they give 0.
  if (category == std::system_category() || category == std::generic_category()) return cause_.value();
  return 0;
}

std::string_view AppError::code() const { return info(kind_).code; }

std::string AppError::message() const {
  std::string_view templ = info(kind_).message;
  std::string payload;
  if (kind_ == ErrorKind::Http) {
    payload = std::to_string(status_);
  } else if (has_text(kind_)) {
    payload = text_;
  } else {
    return std::string(templ);
  }
  // Replace by hand: the payload may itself contain braces.
  auto pos = templ.find("{}");
  std::string out(templ.substr(0, pos));
  out += payload;
  out += templ.substr(pos + 2);
  return out;
}

std::string AppError::debug() const {
  std::string out(info(kind_).name);
  if (kind_ == ErrorKind::Http) {
    out += "(" + std::to_string(status_) + ")";
  } else if (has_text(kind_)) {
    out += "(" + escape_debug(text_) + ")";
  }
  return out;
}

std::string error_message(const AppError& error) { return error.message(); }

nlohmann::ordered_json serialize_error(const AppError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = std::string(error.code());
  out["message"] = error.message();
  return out;
}

AppError from_transport_error(std::string description) { return AppError::network(std::move(description)); }
AppError from_sqlite_error(std::string message) { return AppError::state(std::move(message)); }
AppError from_keychain_error(std::string description) { return AppError::keychain(std::move(description)); }

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. Passing false for
  // ensure_ascii keeps non-ASCII characters as raw UTF-8.
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tolvrane
