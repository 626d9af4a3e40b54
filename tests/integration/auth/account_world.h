#pragma once
// What the sign-in tests run against: a real Apache drive, a local folder and zone already
// chosen, a state database, settings.json in a private configuration folder, the credential
// store of the tests and a capture of every log record (which must never hold a secret).

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "apache_server.h"
#include "doubles.h"
#include "log_capture.h"
#include "memory_credentials.h"
#include "paths.h"
#include "session/app_handle.h"

namespace tolvrane::test {

class AccountWorld {
 public:
  explicit AccountWorld(ApacheServer::Options drive = {});
  ~AccountWorld();

  ApacheServer drive;
  TempDir dir{"tolvrane-signin"};
  std::filesystem::path local;  // the local folder
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  AppHandle app;
  LogCapture logs;

  AppState& state() { return *app.state; }
  // settings.json as written, or "" when there is none.
  std::string saved_settings() const;
  // Waits until the pass started by a sign-in has ended (status idle or error, no pass running).
  void wait_for_pass(std::chrono::seconds limit = std::chrono::seconds(20));
  // The paths of the state database's rows.
  std::set<std::string> rows() const;
  // Texts that no log record may contain (tokens, pairing states); checked on destruction.
  std::set<std::string> secrets;
};

}  // namespace tolvrane::test
