#pragma once
// The desktop notification service as the core sees it. The shell gives the platform's
// implementation; tests give a recording one.

#include <string>

#include "error.h"

namespace tolvrane {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification with a title and a body, nothing else. An error carries the
  // service's own description of the refusal.
  virtual Status show(const std::string& title, const std::string& body) = 0;
};

}  // namespace tolvrane
