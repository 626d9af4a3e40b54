/*
 * Keeps one registry, under one mutex, of named loggers and the sink list they share; set_sinks
 * puts a new list into every logger, and logger() builds missing ones from the current list.
 */
#include "log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>
#include <string>

namespace tolvrane::logging {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  for (auto& [name, lg] : r.loggers) {
    // Each existing logger gets the new list, so old and later loggers write to the same sinks.
    lg->sinks() = r.sinks;
  }
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    lg->set_level(spdlog::level::info);
    // Flushing at Info sends each record at the default level to the sinks at once.
    lg->flush_on(spdlog::level::info);
    it = r.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  return *it->second;
}

}  // namespace tolvrane::logging
