/*
 * Collects log records in memory while a LogCapture lives: construction makes its spdlog sink the
 * only one the logging module writes to, and destruction empties that list. Readers copy the
 * records under the sink's own mutex, so a test may read while other threads still log.
 */
#include "log_capture.h"

#include "log.h"

namespace tolvrane::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<LogRecord> records;
  std::mutex records_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(records_mutex);
    records.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                       std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::set_sinks({sink_}); }

LogCapture::~LogCapture() { logging::set_sinks({}); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->records_mutex);
  return sink_->records;
}

// Filters a copy taken through records(); an empty target matches every logger name.
std::vector<LogRecord> LogCapture::at(spdlog::level::level_enum level, const std::string& target) const {
  std::vector<LogRecord> out;
  for (auto& r : records()) {
    if (r.level == level && (target.empty() || r.target == target)) out.push_back(r);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->records_mutex);
  sink_->records.clear();
}

}  // namespace tolvrane::test
