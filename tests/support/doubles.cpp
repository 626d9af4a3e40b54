/*
 * Test doubles that record what the core asks of the desktop and answer with an error, or throw,
 * when a test has told them to. The notifier and the event sink guard their records with a mutex
 * and hand out copies, so a test can read them while other threads keep calling.
 */
#include "doubles.h"

#include <stdexcept>

namespace tolvrane::test {

Status RecordingNotifier::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  calls_.push_back(title);
  // The title is recorded in calls() first, then the lists decide in this order: throwing, then
  // refusals, then refused_titles; only a title none of them names reaches shown().
  if (auto thrown = throwing.find(title); thrown != throwing.end()) throw std::runtime_error(thrown->second);
  if (auto refused = refusals.find(title); refused != refusals.end()) return AppError::other(refused->second);
  if (refused_titles.count(title)) return AppError::other("refusé : " + title);
  shown_.push_back({title, body});
  return {};
}

std::vector<NotificationText> RecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::string> RecordingNotifier::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingNotifier::clear() {
  std::lock_guard lock(mutex_);
  shown_.clear();
  calls_.clear();
}

Status RecordingOpener::open_url(const std::string& url) {
  urls.push_back(url);
  return {};
}

Status RecordingOpener::open_path(const std::filesystem::path& path) {
  // The path is recorded even when it is refused.
  paths.push_back(path);
  if (refuse) return AppError::other("aucune application pour ce dossier");
  return {};
}

void RecordingEventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::function<void(std::string_view, const nlohmann::ordered_json&)> hook;
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    // The hook is copied under the lock and called after the lock is released, so it may call
    // events() or emit again without deadlock, and an exception from it leaves the event already
    // recorded.
    hook = on_emit;
  }
  if (hook) hook(event, payload);
}

std::vector<EmittedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingEventSink::names() const {
  std::vector<std::string> out;
  for (auto& e : events()) out.push_back(e.name);
  return out;
}

std::vector<nlohmann::ordered_json> RecordingEventSink::statuses() const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& e : events()) {
    if (e.name == "sync:status") out.push_back(e.payload);
  }
  return out;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

Result<std::filesystem::path> FixedKnownFolders::cache_dir() {
  if (fail) return AppError::other("dossier introuvable");
  return cache;
}

Result<std::filesystem::path> FixedKnownFolders::downloads_dir() {
  if (fail) return AppError::other("dossier introuvable");
  return downloads;
}

}  // namespace tolvrane::test
