#pragma once
// Captures every log record while alive (level, target, message), for tests that check records.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvrane::test {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogRecord> records() const;
  // Records of one level (and one target, when given).
  std::vector<LogRecord> at(spdlog::level::level_enum level, const std::string& target = "") const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tolvrane::test
