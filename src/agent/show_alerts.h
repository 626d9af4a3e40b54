#pragma once
// The showing of a pass's alerts through the notifier port.

#include <vector>

#include "alerts/alerts.h"
#include "session/ports.h"

namespace tolvrane {

// Shows each alert in order. A refusal (or no notification service at all) is a Warn record
// and the next alert is still shown. Never throws.
void show_alerts(Notifier* notifier, const std::vector<Alert>& alerts);

}  // namespace tolvrane
