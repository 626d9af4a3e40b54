#pragma once
// The one error type of the program, and Result<T>, the value-or-error that every
// fallible operation returns. Errors are values: nothing throws across modules.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace tolvrane {

enum class ErrorKind : std::uint8_t {
  Unauthorized,
  ReadOnly,
  NotFound,
  AlreadyExists,
  MissingParent,
  QuotaExceeded,
  Http,
  Network,
  Protocol,
  NotConnected,
  Keychain,
  State,
  Other,
};

// The text of the `state` error that refuses a write tied to a generation that a clear_store
// has since ended (the state database emptied while a pass ran).
inline constexpr const char* kClearedDuringPassText =
    "la base a été vidée pendant la synchronisation ; écriture abandonnée";

class AppError {
 public:
  static AppError unauthorized() { return AppError(ErrorKind::Unauthorized); }
  static AppError read_only() { return AppError(ErrorKind::ReadOnly); }
  static AppError not_found() { return AppError(ErrorKind::NotFound); }
  static AppError already_exists() { return AppError(ErrorKind::AlreadyExists); }
  static AppError missing_parent() { return AppError(ErrorKind::MissingParent); }
  static AppError quota_exceeded() { return AppError(ErrorKind::QuotaExceeded); }
  static AppError http(std::uint16_t status) {
    AppError e(ErrorKind::Http);
    e.status_ = status;
    return e;
  }
  static AppError network(std::string text) { return AppError(ErrorKind::Network, std::move(text)); }
  static AppError protocol(std::string text) { return AppError(ErrorKind::Protocol, std::move(text)); }
  static AppError not_connected() { return AppError(ErrorKind::NotConnected); }
  static AppError keychain(std::string text) { return AppError(ErrorKind::Keychain, std::move(text)); }
  static AppError state(std::string text) { return AppError(ErrorKind::State, std::move(text)); }
  static AppError other(std::string text) { return AppError(ErrorKind::Other, std::move(text)); }

  // A system call that failed: "{context} : {the system's message}" (the message alone when
  // there is no context), of kind `other` unless a text kind is given (`state` for the state
  // database's own folder), with the call's error code kept as the cause. Every system error
  // becomes an AppError through here, so the rules that tell one item's failure from the whole
  // pass's read the cause, never the text.
  static AppError system(std::string_view context, std::error_code cause, ErrorKind kind = ErrorKind::Other);
  static AppError system(std::string_view context, int err, ErrorKind kind = ErrorKind::Other) {
    return system(context, std::error_code(err, std::system_category()), kind);
  }
  // The `state` error of a write refused because the table was emptied since the pass read it.
  static AppError cleared_during_pass();

  ErrorKind kind() const { return kind_; }
  // The HTTP status of an Http error; 0 for every other kind.
  std::uint16_t status() const { return status_; }
  // The text payload of Network, Protocol, Keychain, State and Other; empty otherwise.
  const std::string& text() const { return text_; }

  // The short code the page reads ("not_found", "http", ...).
  std::string_view code() const;
  // The French message the user sees, payload in place.
  std::string message() const;
  // Diagnostic rendering: kind name, then the payload in parentheses.
  std::string debug() const;

  // The error code of the system call behind the error; empty when it came from elsewhere.
  const std::error_code& cause() const { return cause_; }
  // Its errno value, 0 when the error came from no system call.
  int system_errno() const;
  // Whether the error is the refusal of a write into a table emptied during the pass.
  bool cleared_during_pass_cause() const { return cleared_; }

  // Two errors are the same when the user sees the same: kind, status and text (the cause
  // only explains them).
  bool operator==(const AppError& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && text_ == other.text_;
  }

 private:
  explicit AppError(ErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::uint16_t status_ = 0;
  bool cleared_ = false;
  std::string text_;
  std::error_code cause_;
};

// The message of an error (never fails).
std::string error_message(const AppError& error);
// {"code": ..., "message": ...}, in that order and nothing else.
nlohmann::ordered_json serialize_error(const AppError& error);
// Conversions from the libraries' own descriptions.
AppError from_transport_error(std::string description);
AppError from_sqlite_error(std::string message);
AppError from_keychain_error(std::string description);

// Every JSON text the program writes goes through here: invalid UTF-8 (a file name that
// is not UTF-8) is replaced by U+FFFD instead of throwing.
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  AppError& error() & { return std::get<1>(v_); }
  const AppError& error() const& { return std::get<1>(v_); }
  AppError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  AppError& error() & { return error_; }
  const AppError& error() const& { return error_; }
  AppError&& error() && { return std::move(error_); }

 private:
  AppError error_ = AppError::other({});
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tolvrane

// Propagates the error of an expression returning Result<...>.
#define TOLVRANE_TRY(expr)                       \
  do {                                           \
    auto tolvrane_try_result_ = (expr);          \
    if (!tolvrane_try_result_.ok()) {            \
      return std::move(tolvrane_try_result_).error(); \
    }                                            \
  } while (false)
