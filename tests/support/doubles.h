#pragma once
// The test doubles of the desktop ports (session/ports.h), one set for every test: they record
// what the core asked of the desktop and can be told to refuse.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "error.h"
#include "session/ports.h"

namespace tolvrane::test {

// Records every notification; the titles in `refused_titles` are refused ("refusé : <title>"),
// those in `refusals` with the reason given, and those in `throwing` throw std::runtime_error
// with the text given. shown() is what was accepted, calls() every title asked for.
class RecordingNotifier final : public Notifier {
 public:
  Status show(const std::string& title, const std::string& body) override;
  std::vector<NotificationText> shown() const;
  std::vector<std::string> calls() const;
  void clear();

  std::set<std::string> refused_titles;
  std::map<std::string, std::string> refusals;
  std::map<std::string, std::string> throwing;

 private:
  mutable std::mutex mutex_;
  std::vector<NotificationText> shown_;
  std::vector<std::string> calls_;
};

// Records every address and path it is asked to open; with `refuse`, paths are refused
// ("aucune application pour ce dossier").
class RecordingOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::filesystem::path& path) override;

  std::vector<std::string> urls;
  std::vector<std::filesystem::path> paths;
  bool refuse = false;
};

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// Records every event sent to the page, from any thread.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::vector<EmittedEvent> events() const;
  std::vector<std::string> names() const;
  // The payloads of the "sync:status" events, in order.
  std::vector<nlohmann::ordered_json> statuses() const;
  void clear();
  // Called after each event is recorded, on the emitting thread; may throw (a failing window).
  std::function<void(std::string_view, const nlohmann::ordered_json&)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

// Known folders at fixed paths; with `fail`, both are refused ("dossier introuvable").
class FixedKnownFolders final : public KnownFolders {
 public:
  FixedKnownFolders(std::filesystem::path cache_folder, std::filesystem::path downloads_folder)
      : cache(std::move(cache_folder)), downloads(std::move(downloads_folder)) {}
  Result<std::filesystem::path> cache_dir() override;
  Result<std::filesystem::path> downloads_dir() override;

  std::filesystem::path cache;
  std::filesystem::path downloads;
  bool fail = false;
};

// A settable Unix-seconds clock. clock() is the port; it reads this clock's current time and stays
// valid after the FakeClock is gone.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t now = 0) : now_(std::make_shared<std::atomic<std::int64_t>>(now)) {}
  void set(std::int64_t now) { now_->store(now); }
  void advance(std::int64_t seconds) { now_->fetch_add(seconds); }
  std::int64_t now() const { return now_->load(); }
  Clock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

}  // namespace tolvrane::test
